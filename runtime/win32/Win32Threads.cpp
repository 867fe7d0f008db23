// The processors a thread pool may count on, and the threads still starting
// (Win32).
#include "WinApi.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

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

namespace {

// The threads that have reached their thread-attach notification: the
// loader sends it on the new thread once the system has set the thread up,
// before the thread's own code. Filled by the TLS callback below, so plain
// data with a static lock: the callback may run before any constructor of
// this program. A thread that ends is taken out again (its identifier may
// be given to a new one).
constexpr std::size_t StartedCapacity = 256;
SRWLOCK StartedLock = SRWLOCK_INIT;
DWORD Started[StartedCapacity];
std::size_t StartedCount = 0;

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  const DWORD id = ::GetCurrentThreadId();
  ::AcquireSRWLockExclusive(&StartedLock);
  if (reason == DLL_THREAD_ATTACH && StartedCount < StartedCapacity) {
    Started[StartedCount++] = id;
  } else if (reason == DLL_THREAD_DETACH) {
    for (std::size_t i = 0; i < StartedCount; ++i) {
      if (Started[i] == id) {
        Started[i] = Started[--StartedCount];
        break;
      }
    }
  }
  ::ReleaseSRWLockExclusive(&StartedLock);
}

bool HasStarted(DWORD id) {
  ::AcquireSRWLockShared(&StartedLock);
  bool found = false;
  for (std::size_t i = 0; i < StartedCount && !found; ++i) found = Started[i] == id;
  ::ReleaseSRWLockShared(&StartedLock);
  return found;
}

// The C runtime's TLS directory calls every callback placed between its
// .CRT$XLA and .CRT$XLZ markers, for the program and each thread.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK OvlThreadEventCallback = OnThreadEvent;

// True when every thread of the process but the calling one has started;
// also when the threads cannot be listed (there is nothing to wait for).
bool OthersStarted() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == win32::InvalidHandle()) return true;
  const DWORD process = ::GetCurrentProcessId(), self = ::GetCurrentThreadId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  bool all = true;
  for (BOOL more = ::Thread32First(snapshot, &entry); more && all; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self) all = HasStarted(entry.th32ThreadID);
  }
  ::CloseHandle(snapshot);
  return all;
}

}  // namespace

void AwaitThreadStarts(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!OthersStarted() && std::chrono::steady_clock::now() < end) ::Sleep(1);
}

}  // namespace rtl
