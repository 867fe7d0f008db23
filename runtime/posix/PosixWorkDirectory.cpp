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
//
// The marker "owner.posix" (doc/work-directories.md) is one line:
//   ovl-work-directory posix <stem> <st_dev> <st_ino> <pid> <start>
// <start> is the maker's start time in clock ticks after boot (Linux
// /proc/<pid>/stat, field 22), 0 where unknown; with it a pid used again by
// another process does not keep a dead maker's directory for ever.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "../Platform.h"
#include "../WorkDirectory.h"

namespace rtl {

class TWorkDirectoryLock {
public:
  TWorkDirectoryLock(int fd, dev_t device, ino_t inode) : Fd(fd), Device(device), Inode(inode) {}
  // Lets the lock go; a descriptor that names another file by now (the
  // host closed ours and opened something) is not ours to close.
  ~TWorkDirectoryLock() {
    if (StillOurs()) close(Fd);
  }
  TWorkDirectoryLock(const TWorkDirectoryLock&) = delete;
  TWorkDirectoryLock& operator=(const TWorkDirectoryLock&) = delete;

  bool IsTheDirectory(int fd) const {
    struct stat info {};
    return fstat(fd, &info) == 0 && info.st_dev == Device && info.st_ino == Inode;
  }
  bool StillOurs() const { return IsTheDirectory(Fd); }

  const int Fd;
  const dev_t Device;
  const ino_t Inode;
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

constexpr const char* MarkerName = "owner.posix";
constexpr mode_t DirectoryMode = 0700;
constexpr mode_t MarkerMode = 0600;
constexpr std::size_t MarkerLimit = 512;

// The start time of process pid (clock ticks after boot), 0 where the
// system does not tell it.
unsigned long long ProcessStart(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return 0;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The name in parentheses may hold spaces and ')': fields count from the last ')'.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return 0;
  for (int field = 2; *at != '\0' && field < 22; ++at) {
    if (*at == ' ') ++field;
  }
  unsigned long long start = 0;
  return std::sscanf(at, "%llu", &start) == 1 ? start : 0;
}

// Whether the maker named by a marker still runs. A process of another
// user answers EPERM, and runs.
bool MakerRuns(long pid, unsigned long long start) {
  if (pid <= 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const unsigned long long now = ProcessStart(static_cast<pid_t>(pid));
  return start == 0 || now == 0 || now == start;
}

std::string MarkerText(const std::string& stem, const struct stat& dir) {
  char text[MarkerLimit];
  const pid_t pid = getpid();
  std::snprintf(text, sizeof text, "ovl-work-directory posix %s %llu %llu %ld %llu\n", stem.c_str(),
                static_cast<unsigned long long>(dir.st_dev), static_cast<unsigned long long>(dir.st_ino),
                static_cast<long>(pid), ProcessStart(pid));
  return text;
}

// Writes the marker into the new directory fd; false with errno set.
bool WriteMarker(int fd, const std::string& stem, const struct stat& dir) {
  const std::string text = MarkerText(stem, dir);
  if (text.size() + 1 >= MarkerLimit) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int marker = openat(fd, MarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, MarkerMode);
  if (marker == -1) return false;
  // The umask must not take the owner's bits away.
  bool written = fchmod(marker, MarkerMode) == 0 &&
                 write(marker, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int code = errno;
  if (close(marker) != 0) written = false;
  errno = code;
  return written;
}

// The maker named by the marker of the directory open as fd (described by
// dir), when the directory proves to be a work directory of the kind made
// by this user on POSIX.
struct TMaker {
  long Pid = 0;
  unsigned long long Start = 0;
};
bool ReadMarker(int fd, const struct stat& dir, const std::string& stem, TMaker& maker) {
  const int marker = openat(fd, MarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (marker == -1) return false;
  struct stat info {};
  char text[MarkerLimit];
  ssize_t n = -1;
  // Made exclusively by this user's maker: one name, its mode, its owner.
  if (fstat(marker, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1 &&
      (info.st_mode & 07777) == MarkerMode && info.st_size < static_cast<off_t>(MarkerLimit)) {
    n = read(marker, text, sizeof text - 1);
  }
  close(marker);
  if (n <= 0) return false;
  text[n] = '\0';
  char kindStem[MarkerLimit];
  unsigned long long device = 0, inode = 0;
  int used = 0;
  if (std::sscanf(text, "ovl-work-directory posix %511s %llu %llu %ld %llu\n%n", kindStem, &device, &inode, &maker.Pid,
                  &maker.Start, &used) != 5 ||
      used != n) {
    return false;
  }
  // The marker names this very directory: one moved in from elsewhere does not count.
  return stem == kindStem && device == static_cast<unsigned long long>(dir.st_dev) &&
         inode == static_cast<unsigned long long>(dir.st_ino);
}

// Whether the directory open as fd holds this platform's marker for it and
// otherwise only levels of the kind.
bool ProvesKind(int fd, const struct stat& dir, const TWorkKind& kind, TMaker& maker) {
  const int listFd = dup(fd);
  DIR* list = listFd == -1 ? nullptr : fdopendir(listFd);
  if (list == nullptr) {
    if (listFd != -1) close(listFd);
    return false;
  }
  bool marked = false, onlyLevels = true;
  while (const dirent* entry = readdir(list)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == MarkerName) {
      marked = ReadMarker(fd, dir, kind.Stem, maker);
    } else if (!kind.IsLevel || !kind.IsLevel(name)) {
      onlyLevels = false;
      break;
    }
  }
  closedir(list);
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
      // Mode 0700 whatever the umask, and the marker that proves it ours.
      if (fchmod(fd, DirectoryMode) != 0 || !WriteMarker(fd, stem, locked)) {
        const int code = errno;
        RemoveContents(fd, 0);
        rmdir(name.c_str());
        close(fd);
        platform::SetLastError(code);
        return made;
      }
      made.Dir = std::move(name);
      made.Lock = std::make_unique<TWorkDirectoryLock>(fd, locked.st_dev, locked.st_ino);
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
  // lock is still held, so no sweep can come between. A descriptor closed
  // behind our back is never used: the path must still lead to the
  // directory made (a sweep leaves it alone meanwhile: its maker runs).
  int fd = Lock->Fd;
  int reopened = -1;
  if (!Lock->StillOurs()) {
    reopened = OpenDirectoryAt(AT_FDCWD, Dir.c_str());
    if (reopened == -1 || !Lock->IsTheDirectory(reopened)) {
      if (reopened != -1) close(reopened);
      Lock.reset();
      platform::SetLastError(ENOENT);
      return false;
    }
    fd = reopened;
  }
  bool removed = RemoveContents(fd, 0);
  if (rmdir(Dir.c_str()) != 0) {
    platform::SetLastError(errno);
    removed = false;
  }
  if (reopened != -1) close(reopened);
  Lock.reset();
  return removed;
}

std::size_t SweepWorkDirectories(const std::string& parent, const TWorkKind& kind) {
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
  const std::string prefix = "." + kind.Stem + "-";
  const uid_t me = geteuid();
  std::size_t removed = 0;
  while (const dirent* entry = readdir(list)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat named {};
    if (fstatat(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(named.st_mode) || named.st_uid != me || (named.st_mode & 07777) != DirectoryMode) continue;
    const int fd = OpenDirectoryAt(parentFd, name);
    if (fd == -1) continue;
    struct stat opened {};
    TMaker maker;
    // The descriptor must be of the directory looked at, the directory
    // must prove to be of the kind, and then the lock and the maker decide.
    // Emptied through the descriptor; the name is removed only empty, so a
    // directory renamed into its place meanwhile stays whole.
    if (fstat(fd, &opened) == 0 && SameFile(opened, named) && ProvesKind(fd, opened, kind, maker) && TryLock(fd) &&
        !MakerRuns(maker.Pid, maker.Start)) {
      if (RemoveContents(fd, 0) && unlinkat(parentFd, name, AT_REMOVEDIR) == 0) ++removed;
    }
    close(fd);
  }
  closedir(list);
  close(parentFd);
  return removed;
}

}  // namespace rtl
