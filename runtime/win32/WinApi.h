// The Win32 headers for the backend's sources, and the few helpers they share.
// Internal to runtime/win32.
//
// <windows.h> maps names like DeleteFile or CreateDirectory to their A or W
// entry points by macro. Those names are also this layer's own functions, so
// the macros are removed here; the backend always calls the ...A forms by
// name.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CreateDirectory
#undef CreateFile  // TDirectoryHandle::CreateFile (it was defined as CreateFileA, and callers found none)
#undef DeleteFile
#undef FindFirstFile
#undef FindNextFile
#undef GetCurrentDirectory
#undef GetTempPath
#undef MoveFile
#undef RemoveDirectory
#undef ReplaceFile
#undef SetCurrentDirectory
#undef SetFileAttributes

#include <cstdint>
#include <functional>
#include <string>

namespace rtl {
struct TFileStamp;
}

namespace rtl::win32 {

// INVALID_HANDLE_VALUE without the C cast of the SDK macro.
inline HANDLE InvalidHandle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

// The CreateFileA sharing of the sharing bits (4 to 7) of an open mode:
// compatible and exclusive share nothing. False for bits that are no
// sharing mode.
bool ShareFlags(std::uint16_t mode, DWORD& share);

// A local DOS date-time from a file time in UTC; -1 when it has no DOS form.
std::int32_t FileTimeToDos(const FILETIME& utc);
// The UTC file time a local DOS date-time names; false (with the last error
// set) for a value that is no valid DOS date-time.
bool DosToFileTime(std::int32_t dosDateTime, FILETIME& utc);

// The stamp of the open file h (rtl::TFileStamp); false with the system's
// last error set.
bool StampOf(HANDLE h, TFileStamp& stamp);

// Keeps GetLastError() as the reason LastError() reports: later calls of
// the system (even successful ones) may overwrite the system's own value.
// Returns the code kept.
int KeepLastError();
// Keeps code as the reason LastError() reports.
void KeepError(DWORD code);
// A status result for a failure: the kept code, or -1 when the system gave 0.
inline int FailureCode() {
  const int code = KeepLastError();
  return code != 0 ? code : -1;
}

// Ensures a trailing backslash (or slash) on a non-empty directory name; a
// bare drive ("Z:", its current directory) stays as it is.
std::string WithDelimiter(const std::string& dir);

// Makes a directory under the first of nameOf(0), nameOf(1), ...,
// nameOf(attempts - 1) that is free. CreateDirectoryA fails for a name that
// exists, so the directory made is new and ours alone, also against other
// processes. Its name; empty, with the reason kept, when a failure is no
// "exists" or every name is taken (ERROR_FILE_EXISTS).
std::string CreateNewDirectory(DWORD attempts, const std::function<std::string(DWORD)>& nameOf);

// Owns a handle from CreateFileA (INVALID_HANDLE_VALUE when empty).
class TOwnedFile {
public:
  explicit TOwnedFile(HANDLE h) : H(h) {}
  ~TOwnedFile() {
    if (Valid()) ::CloseHandle(H);
  }
  TOwnedFile(const TOwnedFile&) = delete;
  TOwnedFile& operator=(const TOwnedFile&) = delete;
  bool Valid() const { return H != InvalidHandle(); }
  HANDLE Get() const { return H; }

private:
  HANDLE H;
};

}  // namespace rtl::win32
