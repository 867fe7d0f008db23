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

// Checks nothing, so fields may be out of range (month 15, second 62). The unsigned cast matters
// because dates from 2044 on set the top bit and make the value negative; a signed shift would
// carry that sign into the year.
TDosFields Unpack(std::int32_t dosDateTime) {
  const auto raw = static_cast<std::uint32_t>(dosDateTime);
  const auto date = raw >> 16;
  const auto time = raw & 0xFFFFu;
  return {MinYear + static_cast<int>(date >> 9), static_cast<int>((date >> 5) & 0x0Fu),
          static_cast<int>(date & 0x1Fu),        static_cast<int>(time >> 11),
          static_cast<int>((time >> 5) & 0x3Fu), static_cast<int>(time & 0x1Fu) * 2};
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, since it indexes the table unchecked.
int DaysInMonth(int year, int month) {
  constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Only the year is range-checked; the other fields must already fit their bits. 2024-03-15
// 10:30:45 gives date 0x586F and time 0x53D6 (45 / 2 = 22), so 0x586F53D6, which unpacks to second
// 44.
std::int32_t Pack(int year, int month, int day, int hour, int minute, int second) {
  if (year < MinYear || year > MaxYear) return NoDosDate;
  // A leap second (60) has no DOS form; it folds into the last pair.
  if (second > 59) second = 59;
  const auto date = static_cast<std::uint32_t>(((year - MinYear) << 9) | (month << 5) | day);
  const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return static_cast<std::int32_t>((date << 16) | time);
}

}  // namespace

bool IsValidDosDateTime(std::int32_t dosDateTime) {
  if (dosDateTime == NoDosDate) return false;
  const TDosFields f = Unpack(dosDateTime);
  // The month is tested first, so that DaysInMonth is never reached with an index outside its
  // table.
  return f.Month >= 1 && f.Month <= 12 && f.Day >= 1 && f.Day <= DaysInMonth(f.Year, f.Month) && f.Hour < 24 &&
         f.Minute < 60 && f.Second < 60;
}

std::int32_t UnixToDosDateTime(std::time_t t) {
  std::tm local{};
  if (!platform::BreakDownLocal(t, local)) return NoDosDate;
  return Pack(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::int32_t UnixToUtcDosDateTime(std::time_t t) {
  // The civil date of a day count (days since 1970-01-01), by eras of 400
  // years (146097 days), so that no system's time zone or gmtime is asked.
  constexpr std::int64_t SecondsPerDay = 86400;
  const auto seconds = static_cast<std::int64_t>(t);
  std::int64_t days = seconds / SecondsPerDay;
  std::int64_t rest = seconds % SecondsPerDay;
  // Division truncates toward zero, so times before 1970 are moved to the day below: -1 becomes
  // day -1, second 86399.
  if (rest < 0) {
    rest += SecondsPerDay;
    --days;
  }
  // Counting years from March 1 puts the leap day last, so it shifts no other month.
  const std::int64_t z = days + 719468;  // days since 0000-03-01
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 2000-02-29, z is 730484, era 4 and
  // dayOfEra 146096: yearOfEra is 145999 / 365 = 399, dayOfYear 365, shifted 11, hence day 29,
  // month 2, year 399 + 1600 + 1.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // from March 1
  const std::int64_t shifted = (5 * dayOfYear + 2) / 153;                                         // March is 0
  const auto day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  const auto month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  // Tested while still 64 bits wide, before the cast to int could cut off a far year.
  if (year < MinYear || year > MaxYear) return NoDosDate;
  return Pack(static_cast<int>(year), month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
              static_cast<int>(rest % 60));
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
  // A DOS date does not say whether daylight saving time applied; a negative value marks that as
  // unknown.
  local.tm_isdst = -1;
  return platform::MakeLocal(local);
}

std::int32_t CurrentDosDateTime() {
  const auto now = platform::Now();
  return now ? UnixToDosDateTime(*now) : NoDosDate;
}

}  // namespace rtl
