// The descriptor behind a TFileHandle, and how a failed call is reported
// (POSIX backend). Internal to runtime/posix.
#pragma once

#include <unistd.h>

#include <cerrno>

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
