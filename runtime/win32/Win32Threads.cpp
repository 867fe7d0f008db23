// The processors a thread pool may count on (Win32).
#include "WinApi.h"

#include "../ThreadPool.h"

namespace rtl {

unsigned AvailableProcessors() {
  // The mask covers the process's processor group (64 processors at most).
  DWORD_PTR process = 0, system = 0;
  unsigned count = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++count;
  }
  return count > 0 ? count : 1;
}

}  // namespace rtl
