// Sharing between opens with open-file-description locks.
//
// Each open takes shared locks on marker bytes far beyond any real data:
// one per access it wants (ACCESS_READ, ACCESS_WRITE) and one per access it
// denies others (DENY_READ, DENY_WRITE). Then it tests whether another open
// holds the opposite marker: wanting X conflicts with DENY_X, denying X with
// ACCESS_X. Setting before testing means two racing opens may both fail but
// never both succeed. The locks belong to the open file description, so they
// hold across processes, are not shared with later opens in the same
// process (unlike classic POSIX record locks), are not lost when another
// descriptor on the same file is closed, and go away by themselves when the
// file is closed or the process dies. They never touch the data bytes, so
// programs that do not take part are not hindered.
#include "PosixShare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "../Classes.h"

namespace rtl::posix {

namespace {

// The markers sit just below the largest offset a lock can name.
constexpr off_t LockBase = std::numeric_limits<off_t>::max() - 16;

enum class TMarker : off_t { AccessRead = 0, AccessWrite = 1, DenyRead = 2, DenyWrite = 3 };

struct flock MarkerLock(TMarker marker, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = LockBase + static_cast<off_t>(marker);
  lock.l_len = 1;
  return lock;
}

int Fcntl(int fd, int command, struct flock& lock) {
  int result = 0;
  do {
    result = fcntl(fd, command, &lock);
  } while (result == -1 && errno == EINTR);
  return result;
}

// A descriptor that cannot read cannot hold a shared lock; it takes the
// marker exclusively instead, which can only refuse more opens, never fewer.
bool TakeMarker(int fd, TMarker marker, bool readable) {
  auto lock = MarkerLock(marker, readable ? F_RDLCK : F_WRLCK);
  if (Fcntl(fd, F_OFD_SETLK, lock) == 0) return true;
  if (errno == EAGAIN) errno = EACCES;
  return false;
}

// false with errno EACCES when another open holds the marker.
bool MarkerFree(int fd, TMarker marker) {
  auto lock = MarkerLock(marker, F_WRLCK);
  if (Fcntl(fd, F_OFD_GETLK, lock) != 0) return false;
  if (lock.l_type == F_UNLCK) return true;
  errno = EACCES;
  return false;
}

struct TModeParts {
  bool Create;
  bool WantRead, WantWrite;
  bool DenyRead, DenyWrite;
};

bool DecodeMode(std::uint16_t mode, TModeParts& parts) {
  if (mode == fmCreate) {
    parts = {true, true, true, true, true};
    return true;
  }
  const unsigned access = mode & 0x0Fu;
  const unsigned share = mode & 0xF0u;
  if (access > fmOpenReadWrite || share > fmShareDenyNone || (mode & 0xFF00u) != 0) return false;
  parts.Create = false;
  parts.WantRead = access != fmOpenWrite;
  parts.WantWrite = access != fmOpenRead;
  // Compatible mode shares nothing, like exclusive.
  parts.DenyRead = share == fmShareCompat || share == fmShareExclusive || share == fmShareDenyRead;
  parts.DenyWrite = share == fmShareCompat || share == fmShareExclusive || share == fmShareDenyWrite;
  return true;
}

int OpenRaw(const std::string& fileName, int flags) {
  int fd = -1;
  do {
    fd = open(fileName.c_str(), flags, 0666);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

} // namespace

void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

int OpenShared(const std::string& fileName, std::uint16_t mode) {
  TModeParts parts{};
  if (!DecodeMode(mode, parts)) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK keeps a FIFO that matches a mask from hanging the open; it is
  // cleared again below. O_TRUNC is never used: a create that the sharing
  // refuses must leave the file as it was, so emptying waits for the locks.
  const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (parts.Create ? O_CREAT : 0);
  bool readable = true;
  int fd = OpenRaw(fileName, common | (parts.WantWrite ? O_RDWR : O_RDONLY));
  if (fd == -1 && errno == EACCES && !parts.WantRead) {
    // Write access to a file we may not read: the shared read
    // locks need a readable descriptor, so fall back to write-only.
    readable = false;
    fd = OpenRaw(fileName, common | O_WRONLY);
  }
  if (fd == -1) return -1;

  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) errno = EISDIR;
    CloseKeepingErrno(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    CloseKeepingErrno(fd);
    return -1;
  }

  const bool ok = (!parts.WantRead || TakeMarker(fd, TMarker::AccessRead, readable)) &&
                  (!parts.WantWrite || TakeMarker(fd, TMarker::AccessWrite, readable)) &&
                  (!parts.DenyRead || TakeMarker(fd, TMarker::DenyRead, readable)) &&
                  (!parts.DenyWrite || TakeMarker(fd, TMarker::DenyWrite, readable)) &&
                  (!parts.WantRead || MarkerFree(fd, TMarker::DenyRead)) &&
                  (!parts.WantWrite || MarkerFree(fd, TMarker::DenyWrite)) &&
                  (!parts.DenyRead || MarkerFree(fd, TMarker::AccessRead)) &&
                  (!parts.DenyWrite || MarkerFree(fd, TMarker::AccessWrite));
  if (!ok) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (parts.Create) {
    int result = 0;
    do {
      result = ftruncate(fd, 0);
    } while (result == -1 && errno == EINTR);
    if (result != 0) {
      CloseKeepingErrno(fd);
      return -1;
    }
  }
  return fd;
}

} // namespace rtl::posix
