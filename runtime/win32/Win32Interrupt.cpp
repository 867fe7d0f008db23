// Clean-up on interruption (Win32): a console control handler removes the
// registered paths when Ctrl-C, Ctrl-Break, closing the console, logoff or
// shutdown ends the process (runtime/Interrupt.cpp keeps the paths).
//
// The handler is registered once at start-up, so that it sits below every
// handler the host program adds in its own code: the system calls the
// host's first, and ours only when they all decline the event, that is,
// when the process is about to end without unwinding. With no path
// registered it does nothing.
//
// The system runs the handler on a thread of its own while the program goes
// on; the registry hands it only slots that are filled completely. After the
// clean-up the handler declines the event, and the system's default handler
// ends the process as it would have (exit status STATUS_CONTROL_C_EXIT for
// Ctrl-C).
#include "WinApi.h"

#include <cstring>
#include <string>

#include "../Platform.h"

namespace rtl {

namespace {

constexpr std::size_t PathCapacity = MAX_PATH + 1;
constexpr int MaxDepth = 128;  // a 255-byte entry name nests at most 127 levels

bool IsDots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

void RemoveFileForced(const char* path) {
  if (::DeleteFileA(path)) return;
  ::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileA(path);
}

// Empties the directory and removes it. A reparse point (link or junction)
// is removed itself, never entered, so the walk stays inside the tree.
void RemoveTree(const std::string& dir, int depth) {
  WIN32_FIND_DATAA data{};
  const HANDLE h = ::FindFirstFileA((dir + "\\*").c_str(), &data);
  if (h != win32::InvalidHandle()) {
    do {
      if (IsDots(data.cFileName)) continue;
      const std::string path = dir + '\\' + data.cFileName;
      const bool isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (!isDir) {
        RemoveFileForced(path.c_str());
      } else if (isLink) {
        ::RemoveDirectoryA(path.c_str());
      } else if (depth < MaxDepth) {
        RemoveTree(path, depth + 1);
      }
    } while (::FindNextFileA(h, &data));
    ::FindClose(h);
  }
  if (!::RemoveDirectoryA(dir.c_str())) {
    ::SetFileAttributesA(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryA(dir.c_str());
  }
}

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: platform::RemoveRegisteredPaths(); break;
    default: break;
  }
  return FALSE;
}

}  // namespace

std::size_t platform::InterruptPathCapacity() { return PathCapacity; }

namespace {
// At start-up, before the host's main adds handlers of its own.
struct THandlerAtStartUp {
  THandlerAtStartUp() { ::SetConsoleCtrlHandler(OnControl, TRUE); }
};
const THandlerAtStartUp HandlerAtStartUp;
}  // namespace

void platform::InstallInterruptHandlers() {}
void platform::RestoreInterruptHandlers() {}

void platform::RemoveInterruptPath(const char* path, TCleanupKind kind) {
  if (kind == TCleanupKind::EmptyDirectory) {
    ::RemoveDirectoryA(path);
    return;
  }
  if (kind == TCleanupKind::File) {
    RemoveFileForced(path);
    return;
  }
  std::string dir = path;
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  RemoveTree(dir, 0);
}

}  // namespace rtl
