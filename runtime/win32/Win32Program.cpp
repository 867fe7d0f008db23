// The running program's own executable file (Win32) and whether its
// standard error is a console.
#include "WinApi.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <vector>

#include "../OsFiles.h"
#include "../SysUtils.h"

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

void SetStandardOutputBinary() { _setmode(_fileno(stdout), _O_BINARY); }

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace rtl
