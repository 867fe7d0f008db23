// The descriptor behind a TFileHandle (POSIX backend). Internal to
// runtime/posix.
#pragma once

#include <unistd.h>

namespace rtl {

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
