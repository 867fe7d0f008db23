// Work directories (POSIX): the lock is an exclusive flock on the directory
// itself, taken through a descriptor that the process keeps open.
//
// Why the directory and not a lock file inside: a directory that exists has
// its lock, so there is no moment in which a sweep could find a live
// directory without one. Making and locking are still two steps, so both
// sides lock without waiting and whoever holds the lock owns the directory:
// a sweep that wins removes it, and the maker, refused, makes another. A
// maker that locks a directory a sweep has just removed sees that its path
// no longer leads to the locked directory, and makes another too.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../Platform.h"
#include "../WorkDirectory.h"

namespace rtl {

class TWorkDirectoryLock {
public:
  explicit TWorkDirectoryLock(int fd) : Fd(fd) {}
  ~TWorkDirectoryLock() { close(Fd); }  // lets the lock go
  TWorkDirectoryLock(const TWorkDirectoryLock&) = delete;
  TWorkDirectoryLock& operator=(const TWorkDirectoryLock&) = delete;

  const int Fd;
};

namespace {

constexpr int MaxDepth = 256;
constexpr int Attempts = 100;

int OpenDirectoryAt(int at, const char* name) {
  int fd = -1;
  do {
    fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

bool TryLock(int fd) {
  int result = 0;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result == -1 && errno == EINTR);
  return result == 0;
}

// Empties the directory open as fd (which stays open). Entries are removed
// through the directory's descriptor, so a link is removed itself and
// never followed; false when something stayed.
bool RemoveContents(int fd, int depth) {
  const int listFd = dup(fd);
  if (listFd == -1) return false;
  DIR* list = fdopendir(listFd);
  if (list == nullptr) {
    close(listFd);
    return false;
  }
  rewinddir(list);
  bool all = true;
  while (const dirent* entry = readdir(list)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (unlinkat(fd, name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      all = false;
      continue;
    }
    const int child = depth < MaxDepth ? OpenDirectoryAt(fd, name) : -1;
    if (child == -1) {
      all = false;
      continue;
    }
    const bool emptied = RemoveContents(child, depth + 1);
    close(child);
    if (!emptied || unlinkat(fd, name, AT_REMOVEDIR) != 0) all = false;
  }
  closedir(list);
  return all;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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
  std::string prefix = parent;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  prefix += "." + stem + "-";
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    std::string name = prefix + "XXXXXX";
    if (mkdtemp(name.data()) == nullptr) break;  // mode 0700
    const int fd = OpenDirectoryAt(AT_FDCWD, name.c_str());
    if (fd == -1) continue;  // removed by a sweep already
    if (!TryLock(fd)) {
      const int code = errno;
      close(fd);
      if (code == EWOULDBLOCK) continue;  // a sweep holds it and removes it
      // No locks on this file system: a directory that could not be told
      // from a stale one is no work directory.
      rmdir(name.c_str());
      platform::SetLastError(code);
      return made;
    }
    struct stat locked {
    }, named{};
    if (fstat(fd, &locked) == 0 && lstat(name.c_str(), &named) == 0 && SameFile(locked, named)) {
      made.Dir = std::move(name);
      made.Lock = std::make_unique<TWorkDirectoryLock>(fd);
      return made;
    }
    // A sweep had it and removed it before the lock was ours.
    close(fd);
  }
  platform::SetLastError(errno != 0 ? errno : EEXIST);
  return made;
}

bool TWorkDirectory::Remove() {
  if (!Lock) return true;
  // Emptied through the locked descriptor, then removed by name while the
  // lock is still held, so no sweep can come between.
  bool removed = RemoveContents(Lock->Fd, 0);
  if (rmdir(Dir.c_str()) != 0) {
    platform::SetLastError(errno);
    removed = false;
  }
  Lock.reset();
  return removed;
}

std::size_t SweepWorkDirectories(const std::string& parent, const std::string& stem) {
  const int parentFd = OpenDirectoryAt(AT_FDCWD, parent.empty() ? "." : parent.c_str());
  if (parentFd == -1) {
    platform::SetLastError(errno);
    return 0;
  }
  const int listFd = dup(parentFd);
  DIR* list = listFd == -1 ? nullptr : fdopendir(listFd);
  if (list == nullptr) {
    if (listFd != -1) close(listFd);
    close(parentFd);
    return 0;
  }
  const std::string prefix = "." + stem + "-";
  const uid_t me = geteuid();
  std::size_t removed = 0;
  while (const dirent* entry = readdir(list)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat named {};
    if (fstatat(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(named.st_mode) || named.st_uid != me) continue;
    const int fd = OpenDirectoryAt(parentFd, name);
    if (fd == -1) continue;
    struct stat opened {};
    // The lock decides; the descriptor must be of the directory looked at.
    if (fstat(fd, &opened) == 0 && SameFile(opened, named) && TryLock(fd)) {
      if (RemoveContents(fd, 0) && unlinkat(parentFd, name, AT_REMOVEDIR) == 0) ++removed;
    }
    close(fd);
  }
  closedir(list);
  close(parentFd);
  return removed;
}

}  // namespace rtl
