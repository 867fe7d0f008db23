// Work directories (Win32): the lock is a file "lock" inside the directory,
// held open with no sharing (and deleted on close) while the process lives.
// A sweep deletes the lock file first: while its process lives the system
// refuses (sharing violation), and a directory whose lock file could be
// deleted, or has none, is stale. A maker that creates its lock file
// between a sweep's look and its removal makes the sweep's removal of the
// contents fail on the open lock file, so the directory stays the maker's;
// a maker whose directory a sweep removed first cannot create its lock
// file, and makes another directory.
#include "WinApi.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "../WorkDirectory.h"

namespace rtl {

class TWorkDirectoryLock {
public:
  explicit TWorkDirectoryLock(HANDLE h) : File(h) {}
  win32::TOwnedFile File;  // closing it lets the lock go
};

namespace {

constexpr int MaxDepth = 128;
constexpr DWORD Attempts = 100;

bool IsDots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

bool RemoveFileForced(const std::string& path) {
  if (::DeleteFileA(path.c_str())) return true;
  ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return ::DeleteFileA(path.c_str()) != 0;
}

// Empties dir; a reparse point (link or junction) is removed itself, never
// entered. False when something stayed.
bool RemoveContents(const std::string& dir, int depth) {
  WIN32_FIND_DATAA data{};
  const HANDLE h = ::FindFirstFileA((dir + "\\*").c_str(), &data);
  if (h == win32::InvalidHandle()) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  bool all = true;
  do {
    if (IsDots(data.cFileName)) continue;
    const std::string path = dir + '\\' + data.cFileName;
    const bool isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!isDir) {
      all = RemoveFileForced(path) && all;
    } else if (isLink) {
      all = ::RemoveDirectoryA(path.c_str()) != 0 && all;
    } else {
      all = depth < MaxDepth && RemoveContents(path, depth + 1) && ::RemoveDirectoryA(path.c_str()) != 0 && all;
    }
  } while (::FindNextFileA(h, &data));
  ::FindClose(h);
  return all;
}

constexpr const char* LockName = "\\lock";

HANDLE CreateLock(const std::string& dir) {
  return ::CreateFileA((dir + LockName).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

}  // namespace

TWorkDirectory::TWorkDirectory() = default;
TWorkDirectory::TWorkDirectory(TWorkDirectory&&) noexcept = default;

TWorkDirectory& TWorkDirectory::operator=(TWorkDirectory&& other) noexcept {
  if (this != &other) {
    Remove();
    Dir = std::move(other.Dir);
    Lock = std::move(other.Lock);
  }
  return *this;
}

TWorkDirectory::~TWorkDirectory() { Remove(); }

TWorkDirectory TWorkDirectory::Create(const std::string& parent, const std::string& stem) {
  TWorkDirectory made;
  const std::string base = win32::WithDelimiter(parent) + "." + stem + "-";
  const DWORD seed = ::GetTickCount() ^ (::GetCurrentProcessId() << 12);
  DWORD next = 0;
  for (DWORD attempt = 0; attempt < Attempts; ++attempt) {
    std::string name = win32::CreateNewDirectory(0x10000, [&](DWORD i) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08lX", static_cast<unsigned long>(seed + (next + i) * 0x9E3779B1u));
      return base + suffix;
    });
    if (name.empty()) return made;  // reason kept
    ++next;
    const HANDLE h = CreateLock(name);
    if (h == win32::InvalidHandle()) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) continue;  // a sweep removed it
      RemoveContents(name, 0);
      ::RemoveDirectoryA(name.c_str());
      win32::KeepError(code);
      return made;
    }
    made.Dir = std::move(name);
    made.Lock = std::make_unique<TWorkDirectoryLock>(h);
    return made;
  }
  win32::KeepError(ERROR_FILE_EXISTS);
  return made;
}

bool TWorkDirectory::Remove() {
  if (!Lock) return true;
  // The lock file goes with its handle; a sweep that comes between removes
  // what this would have removed.
  Lock.reset();
  bool removed = RemoveContents(Dir, 0);
  if (!::RemoveDirectoryA(Dir.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    win32::KeepLastError();
    removed = false;
  }
  return removed;
}

std::size_t SweepWorkDirectories(const std::string& parent, const std::string& stem) {
  const std::string base = win32::WithDelimiter(parent);
  WIN32_FIND_DATAA data{};
  const HANDLE h = ::FindFirstFileA((base + "." + stem + "-*").c_str(), &data);
  if (h == win32::InvalidHandle()) {
    win32::KeepLastError();
    return 0;
  }
  std::size_t removed = 0;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
    const std::string dir = base + data.cFileName;
    // Refused (sharing violation) while the owner lives.
    if (!::DeleteFileA((dir + LockName).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) continue;
    if (RemoveContents(dir, 0) && ::RemoveDirectoryA(dir.c_str())) ++removed;
  } while (::FindNextFileA(h, &data));
  ::FindClose(h);
  return removed;
}

}  // namespace rtl
