// The running program's own executable file (Win32).
#include "WinApi.h"

#include <vector>

#include "../OsFiles.h"

namespace rtl {

std::string ProgramFileName() {
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      win32::KeepLastError();
      return {};
    }
    // A full buffer means a cut name (ERROR_INSUFFICIENT_BUFFER): more room.
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace rtl
