// Work directories (Win32): the lock is a file "lock" inside the directory,
// held open with no sharing (and deleted on close) while the process lives.
// A sweep deletes the lock file first: while its process lives the system
// refuses (sharing violation), and a directory whose lock file could be
// deleted, or has none, is stale. A maker that creates its lock file
// between a sweep's look and its removal makes the sweep's removal of the
// contents fail on the open lock file, so the directory stays the maker's;
// a maker whose directory a sweep removed first cannot create its lock
// file, and makes another directory.
//
// The marker "owner.win32" (doc/work-directories.md) is one line:
//   ovl-work-directory win32 <stem> <volume serial> <file index> <pid> <creation time>
// the creation time being the maker's (GetProcessTimes, 100 ns units), so
// that a process id used again does not pass for the maker. The access
// rules of a Windows directory come from its parent, so no owner is
// checked here; the marker, the levels and the maker decide.
#include "WinApi.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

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
constexpr const char* MarkerName = "owner.win32";
constexpr DWORD MarkerLimit = 512;

HANDLE CreateLock(const std::string& dir) {
  return ::CreateFileA((dir + LockName).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// The directory itself, never a link's target, open so that nobody can
// rename or delete it while the handle lives (no FILE_SHARE_DELETE).
HANDLE OpenDirectoryPinned(const std::string& dir) {
  return ::CreateFileA(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

struct TDirectoryId {
  unsigned long long Volume = 0, Index = 0;
};

bool IdentityOf(HANDLE h, TDirectoryId& id, bool& isDirectory) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  id.Volume = info.dwVolumeSerialNumber;
  id.Index = static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  return true;
}

unsigned long long FileTimeValue(const FILETIME& t) {
  return static_cast<unsigned long long>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

// The creation time of a process open as h; 0 when the system does not tell it.
unsigned long long CreationOf(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  return ::GetProcessTimes(h, &created, &exited, &kernel, &user) ? FileTimeValue(created) : 0;
}

// Whether the maker named by a marker still runs; a process this user may
// not look at runs.
bool MakerRuns(unsigned long pid, unsigned long long created) {
  if (pid == 0) return false;
  const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  const unsigned long long now = CreationOf(h);
  ::CloseHandle(h);
  return running && (created == 0 || now == 0 || now == created);
}

// Writes the marker into the new directory; false with the reason kept.
bool WriteMarker(const std::string& dir, const std::string& stem) {
  const win32::TOwnedFile pinned(OpenDirectoryPinned(dir));
  TDirectoryId id;
  bool isDirectory = false;
  if (!pinned.Valid() || !IdentityOf(pinned.Get(), id, isDirectory)) {
    win32::KeepLastError();
    return false;
  }
  char text[MarkerLimit];
  const int length = std::snprintf(text, sizeof text, "ovl-work-directory win32 %s %llu %llu %lu %llu\n", stem.c_str(),
                                   id.Volume, id.Index, ::GetCurrentProcessId(), CreationOf(::GetCurrentProcess()));
  if (length <= 0 || static_cast<DWORD>(length) + 1 >= MarkerLimit) {
    win32::KeepError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const win32::TOwnedFile marker(::CreateFileA((dir + "\\" + MarkerName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!marker.Valid() || !::WriteFile(marker.Get(), text, static_cast<DWORD>(length), &written, nullptr) ||
      written != static_cast<DWORD>(length)) {
    win32::KeepLastError();
    return false;
  }
  return true;
}

struct TMaker {
  unsigned long Pid = 0;
  unsigned long long Created = 0;
};

// Whether the marker of dir (pinned as id) names this stem and this very
// directory; it must be a plain file of one name.
bool ReadMarker(const std::string& dir, const TDirectoryId& id, const std::string& stem, TMaker& maker) {
  const win32::TOwnedFile marker(::CreateFileA((dir + "\\" + MarkerName).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!marker.Valid() || !::GetFileInformationByHandle(marker.Get(), &info)) return false;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1 || info.nFileSizeHigh != 0 || info.nFileSizeLow >= MarkerLimit) {
    return false;
  }
  char text[MarkerLimit];
  DWORD n = 0;
  if (!::ReadFile(marker.Get(), text, sizeof text - 1, &n, nullptr) || n == 0) return false;
  text[n] = '\0';
  char kindStem[MarkerLimit];
  unsigned long long volume = 0, index = 0;
  int used = 0;
  if (std::sscanf(text, "ovl-work-directory win32 %511s %llu %llu %lu %llu\n%n", kindStem, &volume, &index, &maker.Pid,
                  &maker.Created, &used) != 5 ||
      static_cast<DWORD>(used) != n) {
    return false;
  }
  return stem == kindStem && volume == id.Volume && index == id.Index;
}

// Whether dir holds this platform's marker for it and otherwise only its
// lock and levels of the kind.
bool ProvesKind(const std::string& dir, const TDirectoryId& id, const TWorkKind& kind, TMaker& maker) {
  WIN32_FIND_DATAA data{};
  const HANDLE h = ::FindFirstFileA((dir + "\\*").c_str(), &data);
  if (h == win32::InvalidHandle()) return false;
  bool marked = false, onlyLevels = true;
  do {
    const std::string_view name = data.cFileName;
    if (name == "." || name == "..") continue;
    if (name == MarkerName) {
      marked = ReadMarker(dir, id, kind.Stem, maker);
    } else if (name != LockName + 1 && (!kind.IsLevel || !kind.IsLevel(name))) {
      onlyLevels = false;
    }
  } while (onlyLevels && ::FindNextFileA(h, &data));
  ::FindClose(h);
  return marked && onlyLevels;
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
    auto lock = std::make_unique<TWorkDirectoryLock>(h);
    if (!WriteMarker(name, stem)) {
      const int code = win32::KeepLastError();
      lock.reset();
      RemoveContents(name, 0);
      ::RemoveDirectoryA(name.c_str());
      win32::KeepError(static_cast<DWORD>(code));
      return made;
    }
    made.Dir = std::move(name);
    made.Lock = std::move(lock);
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

std::size_t SweepWorkDirectories(const std::string& parent, const TWorkKind& kind) {
  const std::string base = win32::WithDelimiter(parent);
  WIN32_FIND_DATAA data{};
  const HANDLE h = ::FindFirstFileA((base + "." + kind.Stem + "-*").c_str(), &data);
  if (h == win32::InvalidHandle()) {
    win32::KeepLastError();
    return 0;
  }
  std::size_t removed = 0;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
    const std::string dir = base + data.cFileName;
    // Pinned while it is looked at and emptied: nobody renames another
    // directory into its place meanwhile. Removed by name only when empty.
    bool emptied = false;
    {
      const win32::TOwnedFile pinned(OpenDirectoryPinned(dir));
      TDirectoryId id;
      bool isDirectory = false;
      TMaker maker;
      if (!pinned.Valid() || !IdentityOf(pinned.Get(), id, isDirectory) || !isDirectory) continue;
      if (!ProvesKind(dir, id, kind, maker) || MakerRuns(maker.Pid, maker.Created)) continue;
      // Refused (sharing violation) while the owner holds it.
      if (!::DeleteFileA((dir + LockName).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) continue;
      emptied = RemoveContents(dir, 0);
    }
    if (emptied && ::RemoveDirectoryA(dir.c_str())) ++removed;
  } while (::FindNextFileA(h, &data));
  ::FindClose(h);
  return removed;
}

}  // namespace rtl
