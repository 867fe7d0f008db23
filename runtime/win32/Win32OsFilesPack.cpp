// The packer's file services (Win32): file dates by path, link resolution,
// carrying attributes over, directory sync, hidden work directories.
#include "WinApi.h"

#include <cstdio>
#include <vector>

#include "../DosDate.h"
#include "../OsFiles.h"

namespace rtl {

namespace {

// Opens the file or directory itself, or what a link names, for reading its
// attributes only; everyone may go on using it meanwhile.
HANDLE OpenForQuery(const std::string& name) {
  return ::CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The attributes SetFileAttributesA accepts; the others (directory, reparse
// point, compressed, ...) belong to the file system.
constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE;

}  // namespace

std::int32_t GetFileDate(const std::string& name) {
  const win32::TOwnedFile file(OpenForQuery(name));
  FILETIME written{};
  if (!file.Valid() || !::GetFileTime(file.Get(), nullptr, nullptr, &written)) {
    win32::KeepLastError();
    return NoDosDate;
  }
  return win32::FileTimeToDos(written);
}

std::optional<std::time_t> GetFileWriteTime(const std::string& name) {
  const win32::TOwnedFile file(OpenForQuery(name));
  FILETIME written{};
  if (!file.Valid() || !::GetFileTime(file.Get(), nullptr, nullptr, &written)) {
    win32::KeepLastError();
    return std::nullopt;
  }
  // 100-nanosecond ticks since 1601-01-01, which lies 11644473600 s before 1970.
  const std::uint64_t ticks = (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
  return static_cast<std::time_t>(static_cast<std::int64_t>(ticks / 10000000u) - 11644473600);
}

std::string ResolvePath(const std::string& name) {
  const win32::TOwnedFile file(OpenForQuery(name));
  if (!file.Valid()) {
    win32::KeepLastError();
    return {};
  }
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleA(file.Get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      win32::KeepLastError();
      return {};
    }
    if (n < buffer.size()) {
      std::string path(buffer.data(), n);
      // The answer has the long-path prefix: \\?\C:\dir\file or \\?\UNC\server\share\file.
      if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + path.substr(8);
      if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
      return path;
    }
    buffer.resize(n + 1);
  }
}

bool CopyFileMode(const std::string& from, const std::string& to, bool* ownerKept) {
  if (ownerKept != nullptr) *ownerKept = true;
  // What Windows keeps of a file's mode are its attribute bits; access rules
  // come from the directory the new file was made in.
  const DWORD attr = ::GetFileAttributesA(from.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    win32::KeepLastError();
    return false;
  }
  DWORD settable = attr & SettableAttributes;
  if (settable == 0) settable = FILE_ATTRIBUTE_NORMAL;
  if (::SetFileAttributesA(to.c_str(), settable)) return true;
  win32::KeepLastError();
  return false;
}

bool GetFileIdentity(const std::string& name, TFileIdentity& identity) {
  const win32::TOwnedFile file(OpenForQuery(name));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info)) {
    win32::KeepLastError();
    return false;
  }
  identity.Volume = info.dwVolumeSerialNumber;
  identity.Index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  identity.Links = info.nNumberOfLinks;
  return true;
}

namespace win32 {

bool StampOf(HANDLE h, TFileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  stamp.Id.Volume = info.dwVolumeSerialNumber;
  stamp.Id.Index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  stamp.Id.Links = info.nNumberOfLinks;
  stamp.Size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  stamp.WriteTime = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                              info.ftLastWriteTime.dwLowDateTime);
  // A disk file that is no directory; devices and pipes have other types.
  stamp.Regular = ::GetFileType(h) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return true;
}

}  // namespace win32

bool GetFileStamp(const std::string& name, TFileStamp& stamp) {
  const win32::TOwnedFile file(OpenForQuery(name));
  if (!file.Valid() || !win32::StampOf(file.Get(), stamp)) {
    win32::KeepLastError();
    return false;
  }
  return true;
}

bool IsClaimedElsewhere(int code) { return code == ERROR_LOCK_VIOLATION; }

TDirectorySharing GetDirectorySharing(const std::string&) { return TDirectorySharing::Private; }

bool ReplaceNeedsTargetClosed() { return true; }

bool CanWriteFile(const std::string& name) {
  const DWORD attr = ::GetFileAttributesA(name.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    win32::KeepLastError();
    return false;
  }
  if ((attr & FILE_ATTRIBUTE_READONLY) == 0) return true;
  win32::KeepError(ERROR_ACCESS_DENIED);
  return false;
}

bool SyncDirectory(const std::string&) {
  // A rename made with MOVEFILE_WRITE_THROUGH (ReplaceFile) is on disk when
  // it returns; a directory has no flush of its own here.
  return true;
}

}  // namespace rtl
