// TFileHandle over a POSIX descriptor; sharing in PosixShare.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "../Classes.h"
#include "../DosDate.h"
#include "../OsFiles.h"
#include "../Platform.h"
#include "PosixFileImpl.h"
#include "PosixShare.h"

namespace rtl {

namespace {

// One system call may move at most this much; larger requests loop.
constexpr std::size_t MaxChunk = std::size_t{1} << 30;

std::int64_t Fail() {
  platform::SetLastError(errno);
  return -1;
}

using posix::Failed;
using posix::Refused;

}  // namespace

TFileHandle::~TFileHandle() = default;
TFileHandle::TFileHandle(TFileHandle&&) noexcept = default;
// Assigning over an open handle closes the descriptor it held, through the destructor of
// TFileHandleImpl.
TFileHandle& TFileHandle::operator=(TFileHandle&&) noexcept = default;

TFileHandle TFileHandle::Open(const std::string& fileName, std::uint16_t mode) {
  TFileHandle handle;
  const int fd = posix::OpenShared(fileName, mode);
  if (fd == -1) {
    platform::SetLastError(errno);
    return handle;
  }
  // fmCreate is compared as a whole value before the low four bits are taken as the access, so a
  // newly created file is readable through this handle.
  handle.Impl = std::make_unique<TFileHandleImpl>(fd, mode == fmCreate || (mode & 0x0Fu) != fmOpenWrite);
  return handle;
}

// Returns -1 only when nothing was read. If 1 GiB of a 3 GiB request arrives and the next call
// fails, the result is 1 GiB and the reason is in LastError(). An empty buffer gives 0 without a
// system call.
std::int64_t TFileHandle::Read(std::span<std::uint8_t> buffer) {
  if (!Impl || !Impl->CanRead) {
    errno = EBADF;
    return Fail();
  }
  // Loop so that a short count always means the end of the file.
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = read(Impl->Fd, buffer.data() + done, std::min(buffer.size() - done, MaxChunk));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return Fail();
      platform::SetLastError(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TFileHandle::Write(std::span<const std::uint8_t> buffer) {
  if (!Impl) {
    errno = EBADF;
    return Fail();
  }
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = write(Impl->Fd, buffer.data() + done, std::min(buffer.size() - done, MaxChunk));
    if (n < 0) {
      // An interrupted call moved nothing, so it is repeated from the same offset.
      if (errno == EINTR) continue;
      if (done == 0) return Fail();
      platform::SetLastError(errno);
      break;
    }
    // Ends the loop when no progress is made, instead of spinning; the caller sees a short count.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TFileHandle::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (!Impl) {
    errno = EBADF;
    return Fail();
  }
  int whence = SEEK_SET;
  switch (origin) {
    case TSeekOrigin::Beginning: whence = SEEK_SET; break;
    case TSeekOrigin::Current: whence = SEEK_CUR; break;
    case TSeekOrigin::End: whence = SEEK_END; break;
    default: errno = EINVAL; return Fail();
  }
  // The result is the new position counted from the start, whatever the origin. A position past
  // the end is allowed; one before the start fails.
  const off_t result = lseek(Impl->Fd, static_cast<off_t>(offset), whence);
  return result < 0 ? Fail() : static_cast<std::int64_t>(result);
}

// A larger size extends the file with zero bytes; the file position does not move in either case.
bool TFileHandle::Truncate(std::int64_t size) {
  if (!Impl) return Refused(EBADF);
  if (size < 0) return Refused(EINVAL);
  int result = 0;
  do {
    result = ftruncate(Impl->Fd, static_cast<off_t>(size));
  } while (result == -1 && errno == EINTR);
  return result == 0 || Failed();
}

bool TFileHandle::Flush() {
  if (!Impl) return Refused(EBADF);
  return fsync(Impl->Fd) == 0 || Failed();
}

std::int64_t TFileHandle::FileSize() {
  if (!Impl) {
    errno = EBADF;
    return Fail();
  }
  struct stat info {};
  if (fstat(Impl->Fd, &info) != 0) return Fail();
  return static_cast<std::int64_t>(info.st_size);
}

bool TFileHandle::StartWriteBack(std::int64_t offset, std::int64_t length) {
  if (!Impl) return Refused(EBADF);
#ifdef __linux__
  // Starts the write-out of the range's dirty pages and returns; a file
  // system without the call (EINVAL, ENOSYS) leaves it all to the flush.
  if (sync_file_range(Impl->Fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0 &&
      errno != EINVAL && errno != ENOSYS && errno != ESPIPE) {
    return Failed();
  }
#else
  (void)offset;
  (void)length;
#endif
  return true;
}

bool TFileHandle::SetLastWriteDos(std::int32_t dosDateTime) {
  if (!Impl) return Refused(EBADF);
  const auto when = DosDateTimeToUnix(dosDateTime);
  // A value with no matching time is refused before the file is touched.
  if (!when) return Refused(EINVAL);
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  // tv_nsec stays 0 from the initializer, so the time is set to a whole second.
  times[1].tv_sec = *when;
  return futimens(Impl->Fd, times) == 0 || Failed();
}

bool TFileHandle::TryClaim() {
  if (!Impl) return Refused(EBADF);
  // flock, not a record lock: it needs no write access (a carrier that is
  // running cannot be opened for writing), belongs to the open file, and
  // is apart from the sharing markers' record locks.
  int result = 0;
  do {
    result = flock(Impl->Fd, LOCK_EX | LOCK_NB);
  } while (result == -1 && errno == EINTR);
  return result == 0 || Failed();
}

bool GetHandleStamp(const TFileHandle& handle, TFileStamp& stamp) {
  if (!handle.Impl) return Refused(EBADF);
  struct stat info {};
  if (fstat(handle.Impl->Fd, &info) != 0) return Failed();
  posix::StampOf(info, stamp);
  return true;
}

// Closes the descriptor now rather than at destruction. Later calls find no Impl and fail with
// EBADF; a second Close does nothing.
void TFileHandle::Close() { Impl.reset(); }

}  // namespace rtl
