// What the portable half of the runtime asks of its backend (runtime/posix or
// runtime/win32). Internal to the runtime; the library never includes it.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>

#include "Interrupt.h"

namespace rtl::platform {

// The local calendar fields of a point in time; false when the system cannot
// tell them.
bool BreakDownLocal(std::time_t t, std::tm& fields);
// The point in time that local calendar fields name (tm_isdst chosen by the
// system); nothing when the system cannot tell it.
std::optional<std::time_t> MakeLocal(std::tm fields);
// The current time; nothing on failure.
std::optional<std::time_t> Now();

// Records the reason of a failed call for LastError().
void SetLastError(int code);

// Clean-up on interruption. runtime/Interrupt.cpp keeps the registered
// paths; the backend catches the interruption and removes them.
//
// The longest path the backend removes, plus its terminating NUL; longer
// paths are not registered.
std::size_t InterruptPathCapacity();
// Makes the interruptions of Interrupt.h call RemoveRegisteredPaths() before
// they end the process, where the host program left them at their default
// action. Called when the first registration that wants handlers appears.
void InstallInterruptHandlers();
// Puts back what InstallInterruptHandlers replaced, exactly as it was, for
// each interruption whose handler is still ours. Called when the last
// registration that wanted handlers goes.
void RestoreInterruptHandlers();
// Removes a file, or a directory tree without following links. Called only
// from RemoveRegisteredPaths(), so under POSIX inside a signal handler:
// async-signal-safe calls only, no allocation.
void RemoveInterruptPath(const char* path, TCleanupKind kind);
// For the backend's handler (defined in runtime/Interrupt.cpp): removes
// every path registered at this moment. Async-signal-safe; allocates nothing.
void RemoveRegisteredPaths();

}  // namespace rtl::platform
