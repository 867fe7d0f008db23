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
#include <initializer_list>
#include <limits>
#include <utility>

#include "../Classes.h"

namespace rtl::posix {

namespace {

// The markers sit just below the largest offset a lock can name.
constexpr off_t LockBase = std::numeric_limits<off_t>::max() - 16;

enum class TMarker : off_t { AccessRead = 0, AccessWrite = 1, DenyRead = 2, DenyWrite = 3 };

int Fcntl(int fd, int command, struct flock& lock) {
  int result = 0;
  do {
    result = fcntl(fd, command, &lock);
  } while (result == -1 && errno == EINTR);
  return result;
}

// The markers of one phase as bits (1 << marker), so that each run of
// neighbouring markers costs one system call.
using TMarkerSet = unsigned;

constexpr TMarkerSet Bit(TMarker marker) { return 1u << static_cast<unsigned>(marker); }

// Calls step(first, count) for each run of neighbouring markers in the set,
// lowest first, until a step answers false.
template <class Step>
bool ForEachRun(TMarkerSet set, Step step) {
  for (unsigned marker = 0; (set >> marker) != 0;) {
    if (((set >> marker) & 1u) == 0) {
      ++marker;
      continue;
    }
    unsigned end = marker;
    while (((set >> end) & 1u) != 0) ++end;
    if (!step(static_cast<off_t>(marker), static_cast<off_t>(end - marker))) return false;
    marker = end;
  }
  return true;
}

struct flock MarkerLock(off_t first, off_t count, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = LockBase + first;
  lock.l_len = count;
  return lock;
}

// A descriptor that cannot read cannot hold a shared lock; it takes the
// markers exclusively instead, which can only refuse more opens, never fewer.
bool TakeMarkers(int fd, TMarkerSet set, bool readable) {
  return ForEachRun(set, [&](off_t first, off_t count) {
    auto lock = MarkerLock(first, count, readable ? F_RDLCK : F_WRLCK);
    if (Fcntl(fd, F_OFD_SETLK, lock) == 0) return true;
    if (errno == EAGAIN) errno = EACCES;
    return false;
  });
}

// false with errno EACCES when another open holds one of the markers.
bool MarkersFree(int fd, TMarkerSet set) {
  return ForEachRun(set, [&](off_t first, off_t count) {
    auto lock = MarkerLock(first, count, F_WRLCK);
    if (Fcntl(fd, F_OFD_GETLK, lock) != 0) return false;
    if (lock.l_type == F_UNLCK) return true;
    errno = EACCES;
    return false;
  });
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

}  // namespace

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
  int flags = common | (parts.WantWrite ? O_RDWR : O_RDONLY);
  int fd = OpenRaw(fileName, flags);
  if (fd == -1 && errno == EACCES && !parts.WantRead) {
    // Write access to a file we may not read: the shared read
    // locks need a readable descriptor, so fall back to write-only.
    readable = false;
    flags = common | O_WRONLY;
    fd = OpenRaw(fileName, flags);
  }
  if (fd == -1) return -1;

  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) errno = EISDIR;
    CloseKeepingErrno(fd);
    return -1;
  }
  // F_SETFL takes only the status flags of its argument, and the open set
  // none but O_NONBLOCK, so no F_GETFL is needed to keep the others. On a
  // regular file O_NONBLOCK changes no read or write, and the call is
  // spared (a pack opens every file it stores).
  if (!S_ISREG(info.st_mode) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    CloseKeepingErrno(fd);
    return -1;
  }

  // Wanting X is tested against DENY_X, denying X against ACCESS_X.
  const auto both = [&](bool part, TMarker own, TMarker opposite) {
    return part ? std::pair{Bit(own), Bit(opposite)} : std::pair{0u, 0u};
  };
  TMarkerSet take = 0;
  TMarkerSet test = 0;
  for (const auto& [mine, theirs] : {both(parts.WantRead, TMarker::AccessRead, TMarker::DenyRead),
                                     both(parts.WantWrite, TMarker::AccessWrite, TMarker::DenyWrite),
                                     both(parts.DenyRead, TMarker::DenyRead, TMarker::AccessRead),
                                     both(parts.DenyWrite, TMarker::DenyWrite, TMarker::AccessWrite)}) {
    take |= mine;
    test |= theirs;
  }
  const bool ok = TakeMarkers(fd, take, readable) && MarkersFree(fd, test);
  if (!ok) {
    CloseKeepingErrno(fd);
    return -1;
  }
  // A file that is empty already is left alone: on ext4 truncating even an
  // empty file makes its close start writing its data out at once, which
  // cost the reader's temporary tree a disk write per file.
  if (parts.Create && info.st_size != 0) {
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

}  // namespace rtl::posix
