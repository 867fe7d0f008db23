#include "StaleWork.h"

#include <cstdlib>

#include "TestDirs.h"
#include "runtime/OsFiles.h"

namespace testsupport {

std::filesystem::path MakeStaleWorkDirectory(const std::filesystem::path& parent, const std::string& stem) {
  namespace fs = std::filesystem;
  const fs::path result = parent.parent_path() / ("stale-" + stem + "-probe-result");
  fs::remove(result);
  std::string probe = std::string(OVL_BIN_DIR) + "/tests/runtime_probe";
  std::string command;
  if (rtl::NativePathStyle().DriveParts) {
    // cmd.exe: the whole line in quotes once more.
    for (char& c : probe) c = c == '/' ? '\\' : c;
    command = "\"\"" + probe + ".exe\" workdir \"" + parent.string() + "\" " + stem + " \"" + result.string() + "\"\"";
  } else {
    command = "'" + probe + "' workdir '" + parent.string() + "' " + stem + " '" + result.string() + "'";
  }
  if (std::system(command.c_str()) != 0 || !fs::exists(result)) return {};
  const std::string path = ReadFileText(result);
  fs::remove(result);
  return path;
}

}  // namespace testsupport
