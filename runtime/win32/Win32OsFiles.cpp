// Operating-system file services, local time and the last-error code (Win32,
// ANSI entry points).
#include "WinApi.h"

#include <cstdio>
#include <vector>

#include "../Classes.h"
#include "../DosDate.h"
#include "../FileSearch.h"
#include "../OsFiles.h"
#include "../Platform.h"
#include "../SysUtils.h"

namespace rtl {

namespace {

thread_local int LastErrorValue = 0;

// 100-nanosecond ticks between 1601-01-01 (file times) and 1970-01-01.
constexpr std::int64_t EpochTicks = 116444736000000000;
constexpr std::int64_t TicksPerSecond = 10000000;

std::int64_t Ticks(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME FromTicks(std::int64_t ticks) {
  const auto raw = static_cast<std::uint64_t>(ticks);
  return {static_cast<DWORD>(raw & 0xFFFFFFFFu), static_cast<DWORD>(raw >> 32)};
}

bool Fail() {
  win32::KeepLastError();
  return false;
}

// Days from 1970-01-01 to the given proleptic Gregorian date; month may lie
// outside 1..12 (it carries into the year) and day outside the month.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year += month >= 1 ? (month - 1) / 12 : -((12 - month) / 12);
  month = ((month - 1) % 12 + 12) % 12 + 1;
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

namespace win32 {

int KeepLastError() {
  LastErrorValue = static_cast<int>(::GetLastError());
  return LastErrorValue;
}

void KeepError(DWORD code) { LastErrorValue = static_cast<int>(code); }

std::int32_t FileTimeToDos(const FILETIME& utc) {
  FILETIME local{};
  WORD date = 0;
  WORD time = 0;
  if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToDosDateTime(&local, &date, &time)) return NoDosDate;
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(date) << 16) | time);
}

bool DosToFileTime(std::int32_t dosDateTime, FILETIME& utc) {
  if (!IsValidDosDateTime(dosDateTime)) {
    KeepError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const auto raw = static_cast<std::uint32_t>(dosDateTime);
  FILETIME local{};
  if (!::DosDateTimeToFileTime(static_cast<WORD>(raw >> 16), static_cast<WORD>(raw & 0xFFFFu), &local) ||
      !::LocalFileTimeToFileTime(&local, &utc)) {
    return Fail();
  }
  return true;
}

std::string WithDelimiter(const std::string& dir) {
  // A bare drive ("Z:") means that drive's current directory: "Z:" + name
  // is a name there, while "Z:\\" + name would be one in its root.
  const bool bareDrive = dir.size() == 2 && dir[1] == ':';
  return dir.empty() || bareDrive || dir.back() == '\\' || dir.back() == '/' ? dir : dir + '\\';
}

std::string CreateNewDirectory(DWORD attempts, const std::function<std::string(DWORD)>& nameOf) {
  for (DWORD i = 0; i < attempts; ++i) {
    const std::string name = nameOf(i);
    if (::CreateDirectoryA(name.c_str(), nullptr)) return name;
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
      KeepError(code);
      return {};
    }
  }
  KeepError(ERROR_FILE_EXISTS);
  return {};
}

}  // namespace win32

namespace platform {

// Local time goes through the same conversions as the file times of the
// directory search (FileTimeToLocalFileTime and back), so that a file's DOS
// date-time reads the same whichever way it is obtained.
bool BreakDownLocal(std::time_t t, std::tm& fields) {
  const auto seconds = static_cast<std::int64_t>(t);
  if (seconds < -EpochTicks / TicksPerSecond || seconds > (INT64_MAX - EpochTicks) / TicksPerSecond) return false;
  const FILETIME utc = FromTicks(seconds * TicksPerSecond + EpochTicks);
  FILETIME local{};
  SYSTEMTIME st{};
  if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToSystemTime(&local, &st)) return false;
  fields = std::tm{};
  fields.tm_year = st.wYear - 1900;
  fields.tm_mon = st.wMonth - 1;
  fields.tm_mday = st.wDay;
  fields.tm_hour = st.wHour;
  fields.tm_min = st.wMinute;
  fields.tm_sec = st.wSecond;
  fields.tm_wday = st.wDayOfWeek;
  fields.tm_yday = static_cast<int>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - DaysFromCivil(st.wYear, 1, 1));
  fields.tm_isdst = -1;
  return true;
}

std::optional<std::time_t> MakeLocal(std::tm fields) {
  const std::int64_t days = DaysFromCivil(std::int64_t{fields.tm_year} + 1900, std::int64_t{fields.tm_mon} + 1,
                                          fields.tm_mday);
  const std::int64_t localSeconds = days * 86400 + std::int64_t{fields.tm_hour} * 3600 +
                                    std::int64_t{fields.tm_min} * 60 + fields.tm_sec;
  if (localSeconds < -EpochTicks / TicksPerSecond || localSeconds > (INT64_MAX - EpochTicks) / TicksPerSecond) {
    return std::nullopt;
  }
  const FILETIME local = FromTicks(localSeconds * TicksPerSecond + EpochTicks);
  FILETIME utc{};
  if (!::LocalFileTimeToFileTime(&local, &utc)) return std::nullopt;
  return static_cast<std::time_t>((Ticks(utc) - EpochTicks) / TicksPerSecond);
}

std::optional<std::time_t> Now() {
  FILETIME utc{};
  ::GetSystemTimeAsFileTime(&utc);
  return static_cast<std::time_t>((Ticks(utc) - EpochTicks) / TicksPerSecond);
}

void SetLastError(int code) { LastErrorValue = code; }

}  // namespace platform

const TPathStyle& NativePathStyle() {
  static constexpr TPathStyle style{'\\', true};
  return style;
}

int LastError() { return LastErrorValue; }

bool IsAccessDenied(int code) { return code == ERROR_ACCESS_DENIED; }

std::string SysErrorMessage(int code) {
  // The system's own text in the ANSI code page, without the line break the
  // message tables end with.
  char buffer[512] = {};
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Unknown error " + std::to_string(code);
  return text;
}

bool DeleteFile(const std::string& name) { return ::DeleteFileA(name.c_str()) || Fail(); }

bool MoveFile(const std::string& oldName, const std::string& newName) {
  return ::MoveFileA(oldName.c_str(), newName.c_str()) || Fail();
}

bool ReplaceFile(const std::string& oldName, const std::string& newName) {
  // A rename within one volume replaces the target in one step; write-through
  // returns only once the rename is on disk.
  return ::MoveFileExA(oldName.c_str(), newName.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) || Fail();
}

bool CreateDirectory(const std::string& dir) { return ::CreateDirectoryA(dir.c_str(), nullptr) || Fail(); }

bool RemoveDirectory(const std::string& dir) { return ::RemoveDirectoryA(dir.c_str()) || Fail(); }

std::string GetCurrentDirectory() {
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) {
      Fail();
      return {};
    }
    // Too small: n is the size needed, terminating zero included.
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(n + 1);
  }
}

bool SetCurrentDirectory(const std::string& dir) { return ::SetCurrentDirectoryA(dir.c_str()) || Fail(); }

int SetFileAttributes(const std::string& name, std::int32_t attr) {
  return ::SetFileAttributesA(name.c_str(), static_cast<DWORD>(attr)) ? 0 : win32::FailureCode();
}

int SetFileDate(const std::string& name, std::int32_t dosDateTime) {
  TFileHandle handle = TFileHandle::Open(name, fmOpenReadWrite | fmShareDenyNone);
  if (!handle.Valid() || !handle.SetLastWriteDos(dosDateTime)) return LastErrorValue != 0 ? LastErrorValue : -1;
  return 0;
}

std::string GetTempPath() {
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetTempPathA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) {
      Fail();
      return {};
    }
    if (n < buffer.size()) return win32::WithDelimiter(std::string(buffer.data(), n));
    buffer.resize(n + 1);
  }
}

std::string CreateUniqueTempFile(const std::string& dir) {
  char name[MAX_PATH + 1] = {};
  // Unique number 0: the system picks a free name and creates the file.
  if (::GetTempFileNameA(dir.c_str(), "ovl", 0, name) == 0) {
    Fail();
    return {};
  }
  return name;
}

std::string CreateUniqueTempDirectory(const std::string& dir) {
  // Names of the form GetTempFileNameA gives ("ovl" + 4 hex digits + ".tmp"),
  // each new and ours alone (CreateNewDirectory). The temporary-files
  // directory is the user's own, so its default security already keeps
  // others out.
  const std::string base = win32::WithDelimiter(dir);
  const DWORD seed = ::GetTickCount() ^ (::GetCurrentProcessId() << 4);
  return win32::CreateNewDirectory(0xFFFF, [&](DWORD i) {
    const unsigned unique = static_cast<unsigned>((seed + i) % 0xFFFF + 1);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "ovl%04X.tmp", unique);
    return base + suffix;
  });
}

// ---- TFileView -------------------------------------------------------------

class TFileViewImpl {
public:
  TFileViewImpl(HANDLE file, HANDLE mapping, const void* address, std::size_t length)
      : File(file), Mapping(mapping), Address(address), Length(length) {}
  ~TFileViewImpl() {
    ::UnmapViewOfFile(Address);
    ::CloseHandle(Mapping);
    ::CloseHandle(File);
  }
  TFileViewImpl(const TFileViewImpl&) = delete;
  TFileViewImpl& operator=(const TFileViewImpl&) = delete;

  // The file stays open so that its sharing holds while the view lives.
  const HANDLE File;
  const HANDLE Mapping;
  const void* const Address;
  const std::size_t Length;
};

TFileView::TFileView(const std::string& fileName, std::uint16_t shareMode) {
  DWORD share = 0;
  if (!win32::ShareFlags(shareMode, share)) {
    win32::KeepError(ERROR_INVALID_PARAMETER);
    return;
  }
  const HANDLE file = ::CreateFileA(fileName.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win32::InvalidHandle()) {
    Fail();
    return;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size) || size.QuadPart <= 0 || static_cast<std::uint64_t>(size.QuadPart) > SIZE_MAX) {
    // An empty file has nothing to map, and one larger than the address
    // space cannot be viewed whole.
    win32::KeepError(ERROR_INVALID_PARAMETER);
    ::CloseHandle(file);
    return;
  }
  const HANDLE mapping = ::CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    Fail();
    ::CloseHandle(file);
    return;
  }
  const void* address = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (address == nullptr) {
    Fail();
    ::CloseHandle(mapping);
    ::CloseHandle(file);
    return;
  }
  Impl = std::make_unique<TFileViewImpl>(file, mapping, address, static_cast<std::size_t>(size.QuadPart));
}

TFileView::~TFileView() = default;

const std::uint8_t* TFileView::Data() const { return Impl ? static_cast<const std::uint8_t*>(Impl->Address) : nullptr; }

std::int64_t TFileView::Size() const { return Impl ? static_cast<std::int64_t>(Impl->Length) : 0; }

}  // namespace rtl
