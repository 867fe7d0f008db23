// TDirectoryHandle on Windows. The system has no *at() calls for the
// ordinary file functions, so each level is held open instead: opened with
// FILE_FLAG_OPEN_REPARSE_POINT (the link itself, not its target), refused
// when it is a reparse point (symbolic link, junction, mount point), and
// held without FILE_SHARE_DELETE, which keeps it from being renamed or
// removed, and so from being swapped for a link, while any handle below it
// lives. Names inside a level are then used by its full path, which the
// held levels keep meaning the same directories. A file name that is a
// reparse point is refused the same way.
#include "Win32FileImpl.h"
#include "WinApi.h"

#include <memory>

#include "../DirectoryCheck.h"
#include "../DirectoryHandle.h"

namespace rtl {

// One held level; the levels above stay held while it lives.
class TLevel {
public:
  TLevel(HANDLE h, std::string path, std::shared_ptr<const TLevel> parent)
      : H(h), Path(std::move(path)), Parent(std::move(parent)) {}
  ~TLevel() { ::CloseHandle(H); }
  TLevel(const TLevel&) = delete;
  TLevel& operator=(const TLevel&) = delete;

  const HANDLE H;
  const std::string Path;  // full path, no trailing separator
  const std::shared_ptr<const TLevel> Parent;
};

class TDirectoryHandleImpl {
public:
  explicit TDirectoryHandleImpl(std::shared_ptr<const TLevel> level) : Level(std::move(level)), Path(Level->Path) {}

  const std::shared_ptr<const TLevel> Level;
  const std::string& Path;
};

namespace {

constexpr DWORD LinkError = ERROR_CANT_ACCESS_FILE;

bool Failed() {
  win32::KeepLastError();
  return false;
}

bool Refused(DWORD code) {
  win32::KeepError(code);
  return false;
}

std::string Joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '\\' || last == '/' ? dir + name : dir + "\\" + name;
}

HANDLE OpenLevel(const std::string& path, bool followLinks) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// Whether the open handle is a directory (directory) or else no directory,
// and, unless links were followed to it, no reparse point; the reason kept
// otherwise.
bool IsKind(HANDLE h, bool directory, bool followed) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Failed();
  if (!followed && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Refused(LinkError);
  if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory) return Refused(ERROR_DIRECTORY);
  return true;
}

// A file name in a directory opened, its reparse point itself (not followed).
HANDLE OpenName(const std::string& path, DWORD access, DWORD disposition) {
  return ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// An existing file of a directory (no directory, no reparse point) opened
// with access; InvalidHandle() with the reason kept when it is none.
HANDLE OpenExistingFile(const std::string& path, DWORD access) {
  const HANDLE h = OpenName(path, access, OPEN_EXISTING);
  if (h == win32::InvalidHandle()) {
    Failed();
  } else if (!IsKind(h, false, false)) {
    ::CloseHandle(h);
    return win32::InvalidHandle();
  }
  return h;
}

}  // namespace

namespace directory {

const char Separators[] = "/\\:";
bool RefuseHandle() { return Refused(ERROR_INVALID_HANDLE); }
bool RefuseName() { return Refused(ERROR_INVALID_NAME); }

}  // namespace directory

int LinkRefusedError() { return static_cast<int>(LinkError); }
int ExistsError() { return static_cast<int>(ERROR_ALREADY_EXISTS); }

TDirectoryHandle::TDirectoryHandle() = default;
TDirectoryHandle::~TDirectoryHandle() = default;
TDirectoryHandle::TDirectoryHandle(TDirectoryHandle&&) noexcept = default;
TDirectoryHandle& TDirectoryHandle::operator=(TDirectoryHandle&&) noexcept = default;

const std::string& TDirectoryHandle::Path() const {
  static const std::string none;
  return Impl ? Impl->Path : none;
}

TDirectoryHandle TDirectoryHandle::Open(const std::string& path, bool create) {
  TDirectoryHandle handle;
  char full[MAX_PATH * 4];
  const DWORD length = ::GetFullPathNameA(path.empty() ? "." : path.c_str(), sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) {
    Failed();
    return handle;
  }
  std::string name(full, length);
  while (name.size() > 3 && (name.back() == '\\' || name.back() == '/')) name.pop_back();
  if (create) {
    for (std::size_t cut = name.find_first_of("\\/", 3);; cut = name.find_first_of("\\/", cut + 1)) {
      const std::string level = name.substr(0, cut);
      if (!::CreateDirectoryA(level.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS &&
          ::GetLastError() != ERROR_ACCESS_DENIED) {
        break;
      }
      if (cut == std::string::npos) break;
    }
  }
  const HANDLE h = OpenLevel(name, true);
  if (h == win32::InvalidHandle()) {
    Failed();
    return handle;
  }
  if (!IsKind(h, true, true)) {
    ::CloseHandle(h);
    return handle;
  }
  handle.Impl = std::make_unique<TDirectoryHandleImpl>(std::make_shared<const TLevel>(h, name, nullptr));
  return handle;
}

TDirectoryHandle TDirectoryHandle::OpenSub(const std::string& name, bool create) const {
  TDirectoryHandle handle;
  if (!directory::Usable(Impl != nullptr, name)) return handle;
  const std::string path = Joined(Impl->Path, name);
  // Opened first and made only when missing (see the POSIX side).
  HANDLE h = OpenLevel(path, false);
  if (h == win32::InvalidHandle() && create &&
      (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
    if (!::CreateDirectoryA(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      Failed();
      return handle;
    }
    h = OpenLevel(path, false);
  }
  if (h == win32::InvalidHandle()) {
    Failed();
    return handle;
  }
  if (!IsKind(h, true, false)) {
    ::CloseHandle(h);
    return handle;
  }
  handle.Impl = std::make_unique<TDirectoryHandleImpl>(std::make_shared<const TLevel>(h, path, Impl->Level));
  return handle;
}

bool TDirectoryHandle::MakeDirectory(const std::string& name, std::uint32_t /*mode*/) const {
  if (!directory::Usable(Impl != nullptr, name)) return false;
  return ::CreateDirectoryA(Joined(Impl->Path, name).c_str(), nullptr) || Failed();
}

TEntryStatus TDirectoryHandle::Status(const std::string& name) const {
  TEntryStatus status;
  if (!directory::Usable(Impl != nullptr, name)) return status;
  // The attributes of the name itself: a reparse point is reported, not followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExA(Joined(Impl->Path, name).c_str(), GetFileExInfoStandard, &data)) {
    Failed();
    return status;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    status.Kind = TEntryKind::Link;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.Kind = TEntryKind::Directory;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    status.Kind = TEntryKind::Other;
  } else {
    status.Kind = TEntryKind::File;
  }
  status.Mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
  status.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  status.Date = win32::FileTimeToDos(data.ftLastWriteTime);
  return status;
}

TFileHandle TDirectoryHandle::CreateFile(const std::string& name) const {
  TFileHandle file;
  if (!directory::Usable(Impl != nullptr, name)) return file;
  // CREATE_NEW fails for any name that exists, a link included.
  const HANDLE h = OpenName(Joined(Impl->Path, name), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (h == win32::InvalidHandle()) {
    Failed();
    return file;
  }
  file.Impl = std::make_unique<TFileHandleImpl>(h);
  return file;
}

TFileHandle TDirectoryHandle::OpenFile(const std::string& name) const {
  TFileHandle file;
  if (!directory::Usable(Impl != nullptr, name)) return file;
  const HANDLE h = OpenExistingFile(Joined(Impl->Path, name), GENERIC_READ);
  if (h != win32::InvalidHandle()) file.Impl = std::make_unique<TFileHandleImpl>(h);
  return file;
}

TFileHandle TDirectoryHandle::OpenFileToFinish(const std::string& name) const {
  TFileHandle file;
  if (!directory::Usable(Impl != nullptr, name)) return file;
  // FlushFileBuffers needs GENERIC_WRITE; the attributes FILE_WRITE_ATTRIBUTES.
  const HANDLE h = OpenExistingFile(Joined(Impl->Path, name), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES);
  if (h != win32::InvalidHandle()) file.Impl = std::make_unique<TFileHandleImpl>(h);
  return file;
}

bool TDirectoryHandle::Identity(const std::string& name, TFileIdentity& identity) const {
  if (!directory::Usable(Impl != nullptr, name)) return false;
  const HANDLE h = OpenName(Joined(Impl->Path, name), FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (h == win32::InvalidHandle()) return Failed();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(h, &info) != 0 || Failed();
  ::CloseHandle(h);
  if (!known) return false;
  identity.Volume = info.dwVolumeSerialNumber;
  identity.Index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return true;
}

bool TDirectoryHandle::Rename(const std::string& name, const TDirectoryHandle& to, const std::string& toName) const {
  if (!directory::Usable(Impl && to.Impl, name) || !directory::Usable(true, toName)) return false;
  // MOVEFILE_REPLACE_EXISTING replaces a link there, not its target; no
  // MOVEFILE_COPY_ALLOWED, so the move stays one rename.
  return ::MoveFileExA(Joined(Impl->Path, name).c_str(), Joined(to.Impl->Path, toName).c_str(),
                       MOVEFILE_REPLACE_EXISTING) ||
         Failed();
}

bool TDirectoryHandle::MoveNew(const std::string& name, const TDirectoryHandle& to, const std::string& toName) const {
  if (!directory::Usable(Impl && to.Impl, name) || !directory::Usable(true, toName)) return false;
  // Without MOVEFILE_REPLACE_EXISTING the move fails where anything stands.
  return ::MoveFileExA(Joined(Impl->Path, name).c_str(), Joined(to.Impl->Path, toName).c_str(), 0) || Failed();
}

bool TDirectoryHandle::DeleteFile(const std::string& name) const {
  if (!directory::Usable(Impl != nullptr, name)) return false;
  return ::DeleteFileA(Joined(Impl->Path, name).c_str()) || Failed();
}

bool TDirectoryHandle::RemoveDirectory(const std::string& name) const {
  if (!directory::Usable(Impl != nullptr, name)) return false;
  return ::RemoveDirectoryA(Joined(Impl->Path, name).c_str()) || Failed();
}

// NTFS journals its directory changes itself; a directory handle opened
// for reading cannot be flushed, and nothing more is needed.
bool TDirectoryHandle::Sync() const { return Impl != nullptr || Refused(ERROR_INVALID_HANDLE); }

std::uint64_t TDirectoryHandle::FileSystem() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Impl || !::GetFileInformationByHandle(Impl->Level->H, &info)) return 0;
  return info.dwVolumeSerialNumber;
}

std::int64_t TDirectoryHandle::FreeSpace() const {
  ULARGE_INTEGER available{};
  if (!Impl || !::GetDiskFreeSpaceExA((Impl->Path + "\\").c_str(), &available, nullptr, nullptr)) return -1;
  return static_cast<std::int64_t>(available.QuadPart);
}

bool TDirectoryHandle::SyncFileSystem() const { return Refused(ERROR_NOT_SUPPORTED); }

bool TDirectoryHandle::ModeBarsFinish(std::uint32_t mode) { return (mode & 0222u) == 0; }

bool TDirectoryHandle::SetFileMode(TFileHandle& file, std::uint32_t mode) {
  if (!file.Impl) return Refused(ERROR_INVALID_HANDLE);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(file.Impl->H, FileBasicInfo, &basic, sizeof basic)) return Failed();
  const DWORD readOnly = (mode & 0222u) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
  DWORD attributes = (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) | readOnly;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  if (attributes == basic.FileAttributes) return true;
  basic.FileAttributes = attributes;
  return ::SetFileInformationByHandle(file.Impl->H, FileBasicInfo, &basic, sizeof basic) || Failed();
}

}  // namespace rtl
