// DOS date-time packing; field layout in doc/dos-date-time.md.
#include "DosDate.h"

#include "Platform.h"

namespace rtl {

namespace {

constexpr int MinYear = 1980;  // year field 0
constexpr int MaxYear = 2107;  // year field 127

struct TDosFields {
  int Year, Month, Day, Hour, Minute, Second;
};

// Splits the value without checking it, so month 0 or 15 comes out as readily as a real one.
// 0x585D6DAF, date 0x585D and time 0x6DAF, gives 2024-02-29 13:45:30.
TDosFields Unpack(std::int32_t dosDateTime) {
  // From 2044 on bit 31 is set and the value is negative; unsigned shifts bring in zeros, not sign
  // bits.
  const auto raw = static_cast<std::uint32_t>(dosDateTime);
  const auto date = raw >> 16;
  const auto time = raw & 0xFFFFu;
  return {MinYear + static_cast<int>(date >> 9), static_cast<int>((date >> 5) & 0x0Fu),
          static_cast<int>(date & 0x1Fu),        static_cast<int>(time >> 11),
          static_cast<int>((time >> 5) & 0x3Fu), static_cast<int>(time & 0x1Fu) * 2};
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1..12, as it indexes the table unchecked.
int DaysInMonth(int year, int month) {
  constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

}  // namespace

bool IsValidDosDateTime(std::int32_t dosDateTime) {
  if (dosDateTime == NoDosDate) return false;
  const TDosFields f = Unpack(dosDateTime);
  // The month test must stay ahead of DaysInMonth, whose index it guards. A seconds field of 30
  // unpacks to 60 and fails.
  return f.Month >= 1 && f.Month <= 12 && f.Day >= 1 && f.Day <= DaysInMonth(f.Year, f.Month) && f.Hour < 24 &&
         f.Minute < 60 && f.Second < 60;
}

std::int32_t UnixToDosDateTime(std::time_t t) {
  std::tm local{};
  if (!platform::BreakDownLocal(t, local)) return NoDosDate;
  const int year = local.tm_year + 1900;
  // The year field has 7 bits: 2108 would give 128, lose that bit in the shift by 16 and read back
  // as 1980.
  if (year < MinYear || year > MaxYear) return NoDosDate;
  // A leap second (tm_sec 60) has no DOS form; it folds into the last pair.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  const auto date = static_cast<std::uint32_t>(((year - MinYear) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  const auto time = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (second / 2));
  return static_cast<std::int32_t>((date << 16) | time);
}

std::optional<std::time_t> DosDateTimeToUnix(std::int32_t dosDateTime) {
  if (!IsValidDosDateTime(dosDateTime)) return std::nullopt;
  const TDosFields f = Unpack(dosDateTime);
  std::tm local{};
  local.tm_year = f.Year - 1900;
  local.tm_mon = f.Month - 1;
  local.tm_mday = f.Day;
  local.tm_hour = f.Hour;
  local.tm_min = f.Minute;
  local.tm_sec = f.Second;
  // The DOS value does not record daylight saving; -1 leaves it to the system, where the initial
  // zero would claim standard time.
  local.tm_isdst = -1;
  return platform::MakeLocal(local);
}

std::int32_t CurrentDosDateTime() {
  const auto now = platform::Now();
  return now ? UnixToDosDateTime(*now) : NoDosDate;
}

}  // namespace rtl
