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

enum class TWineProgram { Bits32, Bits64 };

// Why wine cannot run a Windows program of that kind here, for a test to
// skip with; "" when it can. Wine without its 64-bit loader refuses every
// 64-bit program ("Bad EXE format"), one without its 32-bit part the
// 32-bit ones. Found by running a console program of the fixture builder
// (it must exit with 42), once per process and kind.
std::string WineCannotRun(TWineProgram kind);

}  // namespace testsupport
