// Work directories as a hard kill leaves them, for the sweep tests.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A work directory of stem in parent (runtime/WorkDirectory.h) whose maker
// has ended without removing it: made by the runtime probe, a process of its
// own that ends at once. Its path; empty when the probe did not run.
std::filesystem::path MakeStaleWorkDirectory(const std::filesystem::path& parent, const std::string& stem);

}  // namespace testsupport
