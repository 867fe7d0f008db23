// What the portable half of the runtime asks of its backend (runtime/posix or
// runtime/win32). Internal to the runtime; the library never includes it.
#pragma once

#include <ctime>
#include <optional>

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

} // namespace rtl::platform
