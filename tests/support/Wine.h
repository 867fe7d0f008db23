// Running Windows programs under wine from a test.
#pragma once

#include <string>

namespace testsupport {

// Environment assignments for a shell command line that runs wine: a wine
// prefix of the build tree's own (made on first use) and the wine server's
// directory beside it, so that no run leaves anything in the temporary-files
// directory or the home directory. Ends with a space; put it before the
// command.
std::string WineEnvironment();

}  // namespace testsupport
