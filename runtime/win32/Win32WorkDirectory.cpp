// Work directories (Win32): the lock is a handle of the directory itself,
// open without FILE_SHARE_DELETE while the process lives. A sweep opens the
// directory asking for DELETE access, which that handle refuses (sharing
// violation) while its process lives; once the sweep's handle is open, with
// DELETE access, a maker's lock handle is refused in turn, so whoever holds
// a handle first owns the directory. Interruption clean-up (Ctrl-C) empties
// a live work directory but cannot remove it while its lock is held; the
// next sweep does.
#include "WinApi.h"

#include <cstdio>
#include <cstring>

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
constexpr DWORD OpenDirectoryFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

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

// The lock: read access shared with readers and writers, deletion shared
// with nobody.
HANDLE OpenLock(const std::string& dir) {
  return ::CreateFileA(dir.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       OpenDirectoryFlags, nullptr);
}

} // namespace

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
    const HANDLE h = OpenLock(name);
    if (h == win32::InvalidHandle()) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_SHARING_VIOLATION || code == ERROR_FILE_NOT_FOUND || code == ERROR_ACCESS_DENIED) {
        continue;  // a sweep holds it and removes it
      }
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
  bool removed = RemoveContents(Dir, 0);
  // The handle refuses the deletion of the directory itself: let it go
  // first. A sweep that comes between finds an empty directory to remove.
  Lock.reset();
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
    // DELETE access: refused while the owner's lock handle is open.
    const win32::TOwnedFile held(::CreateFileA(dir.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, OpenDirectoryFlags, nullptr));
    if (!held.Valid()) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(held.Get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    if (!RemoveContents(dir, 0)) continue;
    // Deleted through the held handle, so nobody can take the name between.
    // (Its one member is named through the DeleteFile macro: set it by position.)
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (::SetFileInformationByHandle(held.Get(), FileDispositionInfo, &disposition, sizeof disposition)) ++removed;
  } while (::FindNextFileA(h, &data));
  ::FindClose(h);
  return removed;
}

} // namespace rtl
