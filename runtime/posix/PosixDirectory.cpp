// TDirectoryHandle over a directory descriptor: every operation is one
// *at() call relative to it, with O_NOFOLLOW (AT_SYMLINK_NOFOLLOW) so that a
// link is never followed below the directory first opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "../DirectoryCheck.h"
#include "../DirectoryHandle.h"
#include "../DosDate.h"
#include "../Platform.h"
#include "PosixFileImpl.h"
#include "PosixShare.h"

namespace rtl {

// Works on directory entries relative to an open descriptor, so later calls stay with the same
// directory even when it or a parent is renamed. Open resolves a whole path once; OpenSub goes
// down one name and returns a handle with a descriptor of its own, independent of the parent
// handle's lifetime. Operations taking a name pass directory::Usable before the system call, and a
// failed call leaves its errno as the last error. Path is kept as text and can go stale; no call
// reaches a file through it.
class TDirectoryHandleImpl {
public:
  TDirectoryHandleImpl(int fd, std::string path) : Fd(fd), Path(std::move(path)) {}
  ~TDirectoryHandleImpl() { close(Fd); }
  TDirectoryHandleImpl(const TDirectoryHandleImpl&) = delete;
  TDirectoryHandleImpl& operator=(const TDirectoryHandleImpl&) = delete;

  const int Fd;
  const std::string Path;
};

namespace {

using posix::Failed;
using posix::Refused;

// openat, again while a signal interrupts it.
int OpenAt(int dirFd, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = openat(dirFd, name, flags, mode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

// O_NOFOLLOW|O_DIRECTORY on a link gives ELOOP on Linux but ENOTDIR on some
// systems; a look at the name itself tells which it was.
void ReportLinkAs(int dirFd, const char* name) {
  // Saved because fstatat may overwrite errno. Both branches set it again for the Failed() that
  // follows in OpenSub.
  const int code = errno;
  struct stat info {};
  if ((code == ENOTDIR || code == ELOOP) && fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    errno = ELOOP;
  } else {
    errno = code;
  }
}

// An empty dir adds no slash, which would make the result absolute: after Open(""), OpenSub("a")
// has the path "a", and OpenSub("b") on that has "a/b".
std::string Joined(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

namespace directory {

const char Separators[] = "/";
bool RefuseHandle() { return Refused(EBADF); }
bool RefuseName() { return Refused(EINVAL); }

}  // namespace directory

int LinkRefusedError() { return ELOOP; }
int ExistsError() { return EEXIST; }

TDirectoryHandle::TDirectoryHandle() = default;
TDirectoryHandle::~TDirectoryHandle() = default;
TDirectoryHandle::TDirectoryHandle(TDirectoryHandle&&) noexcept = default;
TDirectoryHandle& TDirectoryHandle::operator=(TDirectoryHandle&&) noexcept = default;

const std::string& TDirectoryHandle::Path() const {
  // Static, so that the reference returned for a handle without a directory stays valid.
  static const std::string none;
  return Impl ? Impl->Path : none;
}

TDirectoryHandle TDirectoryHandle::Open(const std::string& path, bool create) {
  TDirectoryHandle handle;
  const std::string name = path.empty() ? std::string(".") : path;
  if (create) {
    // Each missing level from the top down; one that exists is fine, as
    // long as the open below finds a directory.
    for (std::size_t cut = name.find('/', 1);; cut = name.find('/', cut + 1)) {
      // The search starts at index 1 to step over a leading slash: "/x/y" gives "/x", then "/x/y"
      // when no slash is left and substr takes the whole name. After a failed mkdir the loop
      // stops, and the open below decides the result and the error.
      const std::string level = name.substr(0, cut);
      if (!level.empty() && mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) break;
      if (cut == std::string::npos) break;
    }
  }
  // No O_NOFOLLOW here: links in the caller's own path are followed, unlike those met by OpenSub.
  const int fd = OpenAt(AT_FDCWD, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) {
    Failed();
    return handle;
  }
  handle.Impl = std::make_unique<TDirectoryHandleImpl>(fd, path);
  return handle;
}

TDirectoryHandle TDirectoryHandle::OpenSub(const std::string& name, bool create) const {
  TDirectoryHandle handle;
  if (!directory::Usable(Impl != nullptr, name)) return handle;
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Opened first and made only when missing: a tree that stands already
  // costs no failed mkdirat per file, and a level that may not be written
  // but whose directories exist is gone through.
  int fd = OpenAt(Impl->Fd, name.c_str(), flags);
  if (fd == -1 && errno == ENOENT && create) {
    if (mkdirat(Impl->Fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      Failed();
      return handle;
    }
    fd = OpenAt(Impl->Fd, name.c_str(), flags);
  }
  if (fd == -1) {
    ReportLinkAs(Impl->Fd, name.c_str());
    Failed();
    return handle;
  }
  handle.Impl = std::make_unique<TDirectoryHandleImpl>(fd, Joined(Impl->Path, name));
  return handle;
}

bool TDirectoryHandle::MakeDirectory(const std::string& name, std::uint32_t mode) const {
  if (!directory::Usable(Impl != nullptr, name)) return false;
  return mkdirat(Impl->Fd, name.c_str(), static_cast<mode_t>(mode)) == 0 || Failed();
}

TEntryStatus TDirectoryHandle::Status(const std::string& name) const {
  TEntryStatus status;
  if (!directory::Usable(Impl != nullptr, name)) return status;
  struct stat info {};
  if (fstatat(Impl->Fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    Failed();
    return status;
  }
  if (S_ISREG(info.st_mode)) {
    status.Kind = TEntryKind::File;
  } else if (S_ISDIR(info.st_mode)) {
    status.Kind = TEntryKind::Directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.Kind = TEntryKind::Link;
  } else {
    status.Kind = TEntryKind::Other;
  }
  status.Mode = static_cast<std::uint32_t>(info.st_mode) & 0777u;
  status.Size = static_cast<std::int64_t>(info.st_size);
  status.Date = UnixToDosDateTime(info.st_mtime);
  return status;
}

TFileHandle TDirectoryHandle::CreateFile(const std::string& name) const {
  TFileHandle file;
  if (!directory::Usable(Impl != nullptr, name)) return file;
  // O_EXCL makes the check for an existing name and the creation one step; a taken name fails with
  // EEXIST, even when it is a dangling link. The umask narrows 0666.
  const int fd = OpenAt(Impl->Fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd == -1) {
    Failed();
    return file;
  }
  file.Impl = std::make_unique<TFileHandleImpl>(fd, true);
  return file;
}

TFileHandle TDirectoryHandle::OpenFile(const std::string& name) const {
  TFileHandle file;
  if (!directory::Usable(Impl != nullptr, name)) return file;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int fd = OpenAt(Impl->Fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) {
    Failed();
    return file;
  }
  // Looks at the open descriptor, not the name, so what is checked is what will be read even if
  // the name is replaced meanwhile.
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode))
      errno = EISDIR;
    else if (!S_ISREG(info.st_mode))
      errno = EINVAL;
    posix::CloseKeepingErrno(fd);
    Failed();
    return file;
  }
  (void)fcntl(fd, F_SETFL, 0);
  file.Impl = std::make_unique<TFileHandleImpl>(fd, true);
  return file;
}

TFileHandle TDirectoryHandle::OpenFileToFinish(const std::string& name) const {
  // fsync and fchmod need no write access here.
  return OpenFile(name);
}

bool TDirectoryHandle::Identity(const std::string& name, TFileIdentity& identity) const {
  if (!directory::Usable(Impl != nullptr, name)) return false;
  struct stat info {};
  if (fstatat(Impl->Fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Failed();
  identity.Volume = static_cast<std::uint64_t>(info.st_dev);
  identity.Index = static_cast<std::uint64_t>(info.st_ino);
  return true;
}

bool TDirectoryHandle::Rename(const std::string& name, const TDirectoryHandle& to, const std::string& toName) const {
  // The first check covers both handles, so the second needs to look only at toName. An existing
  // target file is replaced.
  if (!directory::Usable(Impl && to.Impl, name) || !directory::Usable(true, toName)) return false;
  return renameat(Impl->Fd, name.c_str(), to.Impl->Fd, toName.c_str()) == 0 || Failed();
}

bool TDirectoryHandle::MoveNew(const std::string& name, const TDirectoryHandle& to, const std::string& toName) const {
  if (!directory::Usable(Impl && to.Impl, name) || !directory::Usable(true, toName)) return false;
  if (linkat(Impl->Fd, name.c_str(), to.Impl->Fd, toName.c_str(), 0) != 0) return Failed();
  // The new name holds the file now; the old one only costs a link.
  (void)unlinkat(Impl->Fd, name.c_str(), 0);
  return true;
}

bool TDirectoryHandle::DeleteFile(const std::string& name) const {
  if (!directory::Usable(Impl != nullptr, name)) return false;
  // Without AT_REMOVEDIR a directory is refused, and a link is removed itself, not its target.
  return unlinkat(Impl->Fd, name.c_str(), 0) == 0 || Failed();
}

bool TDirectoryHandle::RemoveDirectory(const std::string& name) const {
  if (!directory::Usable(Impl != nullptr, name)) return false;
  return unlinkat(Impl->Fd, name.c_str(), AT_REMOVEDIR) == 0 || Failed();
}

bool TDirectoryHandle::Sync() const {
  if (!Impl) return Refused(EBADF);
  // Makes created, renamed and deleted entries durable; the contents of the files need their own
  // Flush.
  return fsync(Impl->Fd) == 0 || Failed();
}

std::uint64_t TDirectoryHandle::FileSystem() const {
  struct stat info {};
  if (!Impl || fstat(Impl->Fd, &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_dev);
}

std::int64_t TDirectoryHandle::FreeSpace() const {
  struct statvfs info {};
  if (!Impl || fstatvfs(Impl->Fd, &info) != 0) return -1;
  // The blocks kept for the superuser are this process's too when it is one.
  const auto blocks = geteuid() == 0 ? info.f_bfree : info.f_bavail;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(blocks) * info.f_frsize);
}

bool TDirectoryHandle::SyncFileSystem() const {
  if (!Impl) return Refused(EBADF);
  return syncfs(Impl->Fd) == 0 || Failed();
}

bool TDirectoryHandle::ModeBarsFinish(std::uint32_t) { return false; }

bool TDirectoryHandle::SetFileMode(TFileHandle& file, std::uint32_t mode) {
  if (!file.Impl) return Refused(EBADF);
  // Set-ID and sticky bits are dropped: 04755 becomes 0755. Unlike a creation mode, the result is
  // not narrowed by the umask.
  return fchmod(file.Impl->Fd, static_cast<mode_t>(mode & 0777u)) == 0 || Failed();
}

}  // namespace rtl
