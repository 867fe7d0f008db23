// The handle behind a TFileHandle (Win32 backend). Internal to
// runtime/win32.
#pragma once

#include "WinApi.h"

namespace rtl {

class TFileHandleImpl {
public:
  explicit TFileHandleImpl(HANDLE h) : H(h) {}
  ~TFileHandleImpl() { ::CloseHandle(H); }
  TFileHandleImpl(const TFileHandleImpl&) = delete;
  TFileHandleImpl& operator=(const TFileHandleImpl&) = delete;

  const HANDLE H;
};

}  // namespace rtl
