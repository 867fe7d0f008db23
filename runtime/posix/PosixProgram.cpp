// The running program's own executable file (POSIX: Linux's /proc/self/exe)
// and whether its standard error is a terminal.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "../OsFiles.h"
#include "../Platform.h"
#include "../SysUtils.h"

namespace rtl {

std::string ProgramFileName() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      platform::SetLastError(errno);
      return {};
    }
    // A full buffer may mean a cut name: try again with more room.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void SetStandardOutputBinary() {}

}  // namespace rtl
