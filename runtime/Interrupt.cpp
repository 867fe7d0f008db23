// The registry of paths to remove on interruption, shared by the backends.
//
// The handler may run at any instruction of the program (a POSIX signal) or
// on a thread of its own while the program goes on (a Win32 console event).
// So the paths are copied into preallocated slots at registration time, a
// slot is filled completely before it is marked ready, and the handler reads
// ready slots only, through lock-free atomics.
#include "Interrupt.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Platform.h"

namespace rtl {

namespace {

constexpr int SlotCount = 16;
constexpr std::size_t SlotPathCapacity = 4096;  // the largest a backend takes (POSIX PATH_MAX)

static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the slots' flags without locks");

struct TSlot {
  std::atomic<bool> Used{false};
  std::atomic<bool> Ready{false};
  TCleanupKind Kind = TCleanupKind::File;
  char Path[SlotPathCapacity] = {};
};

TSlot Slots[SlotCount];
std::atomic<bool> HandlersInstalled{false};

} // namespace

void platform::RemoveRegisteredPaths() {
  for (const auto& slot : Slots) {
    if (slot.Ready.load()) platform::RemoveInterruptPath(slot.Path, slot.Kind);
  }
}

TInterruptCleanup::TInterruptCleanup(const std::string& path, TCleanupKind kind) {
  if (path.empty() || path.size() >= std::min(SlotPathCapacity, platform::InterruptPathCapacity())) return;
  if (!HandlersInstalled.exchange(true)) platform::InstallInterruptHandlers();
  for (int i = 0; i < SlotCount; ++i) {
    bool expected = false;
    if (!Slots[i].Used.compare_exchange_strong(expected, true)) continue;
    Slots[i].Kind = kind;
    std::memcpy(Slots[i].Path, path.c_str(), path.size() + 1);
    Slots[i].Ready.store(true);
    Slot = i;
    return;
  }
}

TInterruptCleanup::~TInterruptCleanup() {
  if (Slot < 0) return;
  Slots[Slot].Ready.store(false);
  Slots[Slot].Used.store(false);
}

} // namespace rtl
