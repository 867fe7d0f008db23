// Operating-system file services, local time and the last-error code (POSIX).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "../Classes.h"
#include "../FileSearch.h"
#include "../OsFiles.h"
#include "../Platform.h"
#include "PosixShare.h"

namespace rtl {

namespace {

thread_local int LastErrorCode = 0;

bool Fail() {
  LastErrorCode = errno;
  return false;
}

int FailCode() {
  LastErrorCode = errno;
  return errno != 0 ? errno : -1;
}

bool IsDirectory(const std::string& name) {
  struct stat info {};
  return stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string WithSlash(const std::string& dir) { return dir.empty() || dir.back() == '/' ? dir : dir + '/'; }

}  // namespace

namespace platform {

// The C library reads the time zone again under a lock of its own, which
// ThreadSanitizer does not see; this one makes the order of the workers'
// conversions visible to it (and costs next to nothing beside a file's
// date).
namespace {
std::mutex LocalTimeLock;
}  // namespace

bool BreakDownLocal(std::time_t t, std::tm& fields) {
  const std::lock_guard lock(LocalTimeLock);
  return localtime_r(&t, &fields) != nullptr;
}

std::optional<std::time_t> MakeLocal(std::tm fields) {
  // mktime answers -1 both for failure and for one second before 1970; no
  // DOS date-time names that second, so -1 is always a failure here.
  std::unique_lock lock(LocalTimeLock);
  const std::time_t t = mktime(&fields);
  lock.unlock();
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::optional<std::time_t> Now() {
  const std::time_t t = time(nullptr);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

void SetLastError(int code) { LastErrorCode = code; }

}  // namespace platform

const TPathStyle& NativePathStyle() {
  static constexpr TPathStyle style{'/', false};
  return style;
}

int LastError() { return LastErrorCode; }

bool DeleteFile(const std::string& name) { return unlink(name.c_str()) == 0 || Fail(); }

bool MoveFile(const std::string& oldName, const std::string& newName) {
  if (renameat2(AT_FDCWD, oldName.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return Fail();
  // A file system without RENAME_NOREPLACE: link() refuses an existing
  // target atomically. Directories cannot be linked; for them the check and
  // the rename are two steps.
  if (link(oldName.c_str(), newName.c_str()) == 0) {
    if (unlink(oldName.c_str()) == 0) return true;
    const int saved = errno;
    unlink(newName.c_str());
    errno = saved;
    return Fail();
  }
  if (errno != EPERM || !IsDirectory(oldName)) return Fail();
  struct stat info {};
  if (lstat(newName.c_str(), &info) == 0) {
    errno = EEXIST;
    return Fail();
  }
  return rename(oldName.c_str(), newName.c_str()) == 0 || Fail();
}

bool ReplaceFile(const std::string& oldName, const std::string& newName) {
  return rename(oldName.c_str(), newName.c_str()) == 0 || Fail();
}

bool CreateDirectory(const std::string& dir) { return mkdir(dir.c_str(), 0777) == 0 || Fail(); }

bool RemoveDirectory(const std::string& dir) { return rmdir(dir.c_str()) == 0 || Fail(); }

std::string GetCurrentDirectory() {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      Fail();
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

bool SetCurrentDirectory(const std::string& dir) { return chdir(dir.c_str()) == 0 || Fail(); }

int SetFileAttributes(const std::string& name, std::int32_t attr) {
  // Read-only is the absence of write permission: setting it takes write
  // away from everyone, clearing it gives it back to the owner only.
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) return FailCode();
  mode_t mode = info.st_mode & 07777;
  if ((attr & faReadOnly) != 0) {
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  } else {
    mode |= S_IWUSR;
  }
  if (mode == (info.st_mode & 07777)) return 0;
  return chmod(name.c_str(), mode) == 0 ? 0 : FailCode();
}

int SetFileDate(const std::string& name, std::int32_t dosDateTime) {
  TFileHandle handle = TFileHandle::Open(name, fmOpenReadWrite | fmShareDenyNone);
  if (!handle.Valid()) return LastErrorCode != 0 ? LastErrorCode : -1;
  if (!handle.SetLastWriteDos(dosDateTime)) return LastErrorCode != 0 ? LastErrorCode : -1;
  return 0;
}

std::string GetTempPath() {
  // As the system's own temporary-path call does: a TMPDIR that is set is
  // the answer even when it cannot be used, so that the failure to use it
  // names it instead of files going elsewhere unasked.
  const char* env = getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return WithSlash(env);
  return "/tmp/";
}

std::string CreateUniqueTempFile(const std::string& dir) {
  std::string name = WithSlash(dir) + "ovlXXXXXX.tmp";
  const int fd = mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd == -1) {
    Fail();
    return {};
  }
  close(fd);
  return name;
}

std::string CreateUniqueTempDirectory(const std::string& dir) {
  std::string name = WithSlash(dir) + "ovlXXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    Fail();
    return {};
  }
  return name;
}

// ---- TFileView -------------------------------------------------------------

class TFileViewImpl {
public:
  TFileViewImpl(int fd, void* address, std::size_t length) : Fd(fd), Address(address), Length(length) {}
  ~TFileViewImpl() {
    munmap(Address, Length);
    close(Fd);
  }
  TFileViewImpl(const TFileViewImpl&) = delete;
  TFileViewImpl& operator=(const TFileViewImpl&) = delete;

  // The descriptor stays open so that the sharing holds while the view lives.
  const int Fd;
  void* const Address;
  const std::size_t Length;
};

TFileView::TFileView(const std::string& fileName, std::uint16_t shareMode) {
  const int fd = posix::OpenShared(fileName, static_cast<std::uint16_t>((shareMode & 0xF0u) | fmOpenRead));
  if (fd == -1) {
    Fail();
    return;
  }
  struct stat info {};
  const bool known = fstat(fd, &info) == 0;
  if (!known || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    // An empty file has nothing to map; neither has a device or a FIFO.
    if (known) errno = EINVAL;
    Fail();
    close(fd);
    return;
  }
  const auto length = static_cast<std::size_t>(info.st_size);
  void* address = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) {
    Fail();
    close(fd);
    return;
  }
  Impl = std::make_unique<TFileViewImpl>(fd, address, length);
}

TFileView::~TFileView() = default;

const std::uint8_t* TFileView::Data() const { return Impl ? static_cast<const std::uint8_t*>(Impl->Address) : nullptr; }

std::int64_t TFileView::Size() const { return Impl ? static_cast<std::int64_t>(Impl->Length) : 0; }

}  // namespace rtl
