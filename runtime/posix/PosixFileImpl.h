// The descriptor behind a TFileHandle, and how a failed call is reported
// (POSIX backend). Internal to runtime/posix.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "../OsFiles.h"
#include "../Platform.h"

namespace rtl {

namespace posix {

// The Boolean operations' failure: records errno as the reason, answers false.
inline bool Failed() {
  platform::SetLastError(errno);
  return false;
}

// A failure for the reason code (errno set to it as well).
inline bool Refused(int code) {
  errno = code;
  return Failed();
}

// The stamp of a file from its stat record.
inline void StampOf(const struct stat& info, TFileStamp& stamp) {
  stamp.Id.Volume = static_cast<std::uint64_t>(info.st_dev);
  stamp.Id.Index = static_cast<std::uint64_t>(info.st_ino);
  stamp.Id.Links = static_cast<std::uint32_t>(info.st_nlink);
  stamp.Size = static_cast<std::int64_t>(info.st_size);
  stamp.WriteTime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.Regular = S_ISREG(info.st_mode);
}

}  // namespace posix

class TFileHandleImpl {
public:
  TFileHandleImpl(int fd, bool canRead) : Fd(fd), CanRead(canRead) {}
  ~TFileHandleImpl() { close(Fd); }
  TFileHandleImpl(const TFileHandleImpl&) = delete;
  TFileHandleImpl& operator=(const TFileHandleImpl&) = delete;

  const int Fd;
  const bool CanRead;  // false for write-only access, whatever the descriptor allows
};

}  // namespace rtl
