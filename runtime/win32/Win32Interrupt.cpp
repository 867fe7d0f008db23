// Clean-up on interruption (Win32): a console control handler removes the
// registered paths when Ctrl-C, Ctrl-Break, closing the console, logoff or
// shutdown ends the process.
//
// The system runs the handler on a thread of its own while the program goes
// on, so the slots are filled completely before they are marked ready and
// the handler reads only ready slots. After the clean-up the handler
// declines the event, and the system's default handler ends the process as
// it would have (exit status STATUS_CONTROL_C_EXIT for Ctrl-C).
#include "WinApi.h"

#include <atomic>
#include <cstring>

#include "../Interrupt.h"

namespace rtl {

namespace {

constexpr int SlotCount = 16;
constexpr std::size_t PathCapacity = MAX_PATH + 1;
constexpr int MaxDepth = 128;  // a 255-byte entry name nests at most 127 levels

struct TSlot {
  std::atomic<bool> Used{false};
  std::atomic<bool> Ready{false};
  TCleanupKind Kind = TCleanupKind::File;
  char Path[PathCapacity] = {};
};

TSlot Slots[SlotCount];
std::atomic<bool> HandlerInstalled{false};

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

void RemoveSlot(const TSlot& slot) {
  if (!slot.Ready.load()) return;
  if (slot.Kind == TCleanupKind::File) {
    RemoveFileForced(slot.Path);
    return;
  }
  std::string dir = slot.Path;
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  RemoveTree(dir, 0);
}

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      for (const auto& slot : Slots) RemoveSlot(slot);
      break;
    default: break;
  }
  return FALSE;
}

void InstallHandler() {
  if (HandlerInstalled.exchange(true)) return;
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

} // namespace

TInterruptCleanup::TInterruptCleanup(const std::string& path, TCleanupKind kind) {
  if (path.empty() || path.size() >= PathCapacity) return;
  InstallHandler();
  for (int i = 0; i < SlotCount; ++i) {
    bool expected = false;
    if (!Slots[i].Used.compare_exchange_strong(expected, true)) continue;
    Slots[i].Kind = kind;
    std::memcpy(Slots[i].Path, path.c_str(), path.size() + 1);
    Slots[i].Ready.store(true);
    Slot = i;
    return;
  }
}

TInterruptCleanup::~TInterruptCleanup() {
  if (Slot < 0) return;
  Slots[Slot].Ready.store(false);
  Slots[Slot].Used.store(false);
}

} // namespace rtl
