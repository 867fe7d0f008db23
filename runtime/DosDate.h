// MS-DOS date-time: a signed 32-bit value, DOS date in the high 16 bits and
// DOS time in the low 16 bits, local time, 2-second resolution. -1 means
// "no date". See doc/dos-date-time.md.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace rtl {

inline constexpr std::int32_t NoDosDate = -1;

// The local DOS date-time of a point in time (seconds since the epoch);
// NoDosDate when it falls outside 1980..2107. Odd seconds round down.
std::int32_t UnixToDosDateTime(std::time_t t);

// The DOS date-time of the UTC calendar fields of a point in time, the same
// in every time zone (reproducible archives); NoDosDate outside 1980..2107.
// Odd seconds round down.
std::int32_t UnixToUtcDosDateTime(std::time_t t);

// The point in time a local DOS date-time names; nothing for a value that is
// no valid DOS date-time (-1, month 0 or 13, day 0 or past the month's end,
// hour 24 or more, minute 60 or more, seconds field 30 or more).
std::optional<std::time_t> DosDateTimeToUnix(std::int32_t dosDateTime);

// Whether the value is a valid DOS date-time in the sense above.
bool IsValidDosDateTime(std::int32_t dosDateTime);

// The current local time as a DOS date-time; NoDosDate on failure.
std::int32_t CurrentDosDateTime();

}  // namespace rtl
