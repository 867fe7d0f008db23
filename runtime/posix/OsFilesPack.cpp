// The packer's file services (POSIX): file dates by path, link resolution,
// carrying permission bits over, directory sync, hidden work directories.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../DosDate.h"
#include "../OsFiles.h"
#include "../Platform.h"
#include "PosixFileImpl.h"

namespace rtl {

namespace {

bool Fail() {
  platform::SetLastError(errno);
  return false;
}

}  // namespace

std::int32_t GetFileDate(const std::string& name) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) {
    Fail();
    return NoDosDate;
  }
  return UnixToDosDateTime(info.st_mtime);
}

std::optional<std::time_t> GetFileWriteTime(const std::string& name) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) {
    Fail();
    return std::nullopt;
  }
  return info.st_mtime;
}

std::string ResolvePath(const std::string& name) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(name.c_str(), nullptr), &std::free);
  if (resolved == nullptr) {
    Fail();
    return {};
  }
  return resolved.get();
}

bool CopyFileMode(const std::string& from, const std::string& to, bool* ownerKept) {
  struct stat info {};
  if (stat(from.c_str(), &info) != 0) return Fail();
  // Owner first: a change of owner clears the set-user-ID and set-group-ID
  // bits, which the chmod then puts back. Only a privileged process may give
  // a file away, so a refusal here is no failure.
  if (chown(to.c_str(), info.st_uid, info.st_gid) != 0) {
    (void)chown(to.c_str(), static_cast<uid_t>(-1), info.st_gid);
  }
  if (ownerKept != nullptr) {
    struct stat now {};
    *ownerKept = stat(to.c_str(), &now) == 0 && now.st_uid == info.st_uid && now.st_gid == info.st_gid;
  }
  return chmod(to.c_str(), info.st_mode & 07777) == 0 || Fail();
}

bool GetFileIdentity(const std::string& name, TFileIdentity& identity) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) return Fail();
  identity.Volume = static_cast<std::uint64_t>(info.st_dev);
  identity.Index = static_cast<std::uint64_t>(info.st_ino);
  identity.Links = static_cast<std::uint32_t>(info.st_nlink);
  return true;
}

bool GetFileStamp(const std::string& name, TFileStamp& stamp) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) return Fail();
  posix::StampOf(info, stamp);
  return true;
}

bool IsClaimedElsewhere(int code) { return code == EWOULDBLOCK; }

TDirectorySharing GetDirectorySharing(const std::string& dir) {
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) {
    Fail();
    return TDirectorySharing::Unknown;
  }
  if ((info.st_mode & S_ISVTX) != 0) return TDirectorySharing::Private;
  if ((info.st_mode & S_IWOTH) != 0) return TDirectorySharing::WritableByOthers;
  if ((info.st_mode & S_IWGRP) == 0) return TDirectorySharing::Private;
  // A group that may write counts, unless it is this user's private group
  // (named as the user, the user's own, nobody else listed in it): with a
  // umask of 002 that is how a user's own directories are made.
  const passwd* user = getpwuid(geteuid());
  const group* owners = getgrgid(info.st_gid);
  const bool privateGroup = user != nullptr && owners != nullptr && info.st_gid == user->pw_gid &&
                            std::strcmp(owners->gr_name, user->pw_name) == 0 &&
                            (owners->gr_mem[0] == nullptr ||
                             (std::strcmp(owners->gr_mem[0], user->pw_name) == 0 && owners->gr_mem[1] == nullptr));
  return privateGroup ? TDirectorySharing::Private : TDirectorySharing::WritableByOthers;
}

bool ReplaceNeedsTargetClosed() { return false; }

bool CanWriteFile(const std::string& name) { return access(name.c_str(), W_OK) == 0 || Fail(); }

bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return Fail();
  const bool synced = fsync(fd) == 0 || Fail();
  close(fd);
  return synced;
}

}  // namespace rtl
