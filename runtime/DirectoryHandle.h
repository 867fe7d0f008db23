// An open directory, and operations on the names inside it.
//
// A path string is resolved again by the system at every use, so a level
// swapped for a link between two uses sends the second one elsewhere. A
// TDirectoryHandle is resolved once: every operation below works on the
// directory it holds, and subdirectories are opened from it one level at a
// time without following a link, so a tree can be walked and written from
// a trusted top down while others change it.
//
//   rtl::TDirectoryHandle top = rtl::TDirectoryHandle::Open("/srv/out", true);
//   rtl::TDirectoryHandle sub = top.OpenSub("a", true);   // "a" no link
//   rtl::TFileHandle file = sub.CreateFile(".new");        // exclusive
//   ... write, set date ...
//   sub.Rename(".new", sub, "file");                      // atomic replace
//
// POSIX: a descriptor opened with O_DIRECTORY; openat, mkdirat, renameat,
// unlinkat and fstatat relative to it, O_NOFOLLOW for every level and file.
// Windows: each level opened with FILE_FLAG_OPEN_REPARSE_POINT and refused
// when it is a reparse point (a symbolic link or junction), held without
// FILE_SHARE_DELETE so that it can be neither renamed nor removed while it
// is open; names inside it are then used by its full path, which the held
// levels keep meaning the same directory.
//
// Results only, no exceptions: an invalid handle, false or a kind of None,
// with LastError() holding the reason. A name is one level: it holds no
// separator and is never "." or "..". Names are plain: "*" and "?" are
// characters like any other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Classes.h"
#include "OsFiles.h"

namespace rtl {

// What a name in a directory is, the name itself (a link is not followed).
enum class TEntryKind { None, File, Directory, Link, Other };

struct TEntryStatus {
  TEntryKind Kind = TEntryKind::None;
  // The permission bits (rwx for owner, group, others; POSIX) or 0444/0666
  // for a read-only/writable file (Windows).
  std::uint32_t Mode = 0;
  std::int64_t Size = 0;
  // The last-write time as a local DOS date-time; NoDosDate when it has no
  // DOS form.
  std::int32_t Date = -1;
};

// The error code LastError() reports for a level or file that is a link
// (ELOOP on POSIX, ERROR_CANT_ACCESS_FILE on Windows), so that callers can
// tell "a link stood there" from other failures.
int LinkRefusedError();
// The error code LastError() reports for a name that is taken (EEXIST,
// ERROR_ALREADY_EXISTS).
int ExistsError();

class TDirectoryHandleImpl;

class TDirectoryHandle {
public:
  TDirectoryHandle();  // invalid
  ~TDirectoryHandle();
  TDirectoryHandle(TDirectoryHandle&&) noexcept;
  TDirectoryHandle& operator=(TDirectoryHandle&&) noexcept;

  // Opens the directory at path; links in path are followed (the caller
  // names the directory it trusts). With create, every missing level of
  // path is made first (mode 0777 under the umask).
  static TDirectoryHandle Open(const std::string& path, bool create);

  bool Valid() const { return Impl != nullptr; }
  // The path this handle was reached by, for messages: Open's path, then
  // "/" (or "\") and each level's name.
  const std::string& Path() const;

  // Opens the subdirectory name. A link there is never followed: the open
  // fails with LinkRefusedError(). With create, a missing name is made
  // first (0777 under the umask); a name that exists is used as it is.
  TDirectoryHandle OpenSub(const std::string& name, bool create) const;
  // Makes the subdirectory name with the given mode; false (an "exists"
  // error) when the name is taken by anything.
  bool MakeDirectory(const std::string& name, std::uint32_t mode) const;

  // The kind, mode and size of name, without following a link; Kind None
  // when there is no such name (or it cannot be examined; see LastError()).
  TEntryStatus Status(const std::string& name) const;

  // Creates the new file name for reading and writing; fails when name
  // exists in any form (a link there included). The mode is 0666 under the
  // umask. The handle has no sharing restrictions.
  TFileHandle CreateFile(const std::string& name) const;
  // Opens the existing file name for reading; a link there is refused with
  // LinkRefusedError().
  TFileHandle OpenFile(const std::string& name) const;
  // Opens the existing file name so that it can be flushed and given its
  // permission bits (Windows needs write access for both; a file marked
  // read-only cannot be opened so); a link there is refused as by OpenFile.
  TFileHandle OpenFileToFinish(const std::string& name) const;
  // Which file name is, the name itself (a link is not followed); false,
  // with LastError() set, when there is none. Links is not filled in.
  bool Identity(const std::string& name, TFileIdentity& identity) const;

  // Moves name to toName in the directory to, replacing what stands there
  // when it is a file or a link (the link itself, never its target); within
  // one file system only. False when the move is refused.
  bool Rename(const std::string& name, const TDirectoryHandle& to, const std::string& toName) const;
  // Moves the file name to toName in the directory to when nothing stands
  // there; fails (an "exists" error) when anything does, a link included.
  // POSIX: a hard link made, then name removed: unlike a rename between
  // two directories it takes no lock of the whole file system, so many
  // threads can place new files at once. Within one file system only.
  bool MoveNew(const std::string& name, const TDirectoryHandle& to, const std::string& toName) const;
  // Removes the file (or the link itself) name.
  bool DeleteFile(const std::string& name) const;
  // Removes the empty subdirectory name (a link there is not followed).
  bool RemoveDirectory(const std::string& name) const;
  // Makes this directory's entries (renames done in it) durable.
  bool Sync() const;

  // The file system (POSIX: the device; Windows: the volume) this
  // directory lies on: two directories with the same value can rename
  // files between them. 0 when it cannot be told.
  std::uint64_t FileSystem() const;
  // The bytes this process may still write on that file system; -1 when it
  // cannot be told.
  std::int64_t FreeSpace() const;
  // Makes everything written on that file system so far durable, in one
  // call (Linux: syncfs); false, with LastError() set, where the system has
  // no such call (Windows: flush file by file).
  bool SyncFileSystem() const;

  // The permission bits of an open file (POSIX: the low 9 bits of mode;
  // Windows: read-only when mode has no write bit).
  static bool SetFileMode(TFileHandle& file, std::uint32_t mode);
  // Whether a file given mode can no longer be opened by OpenFileToFinish
  // (Windows: no write bit makes it read-only), so that the bits must wait
  // until it has been flushed.
  static bool ModeBarsFinish(std::uint32_t mode);

private:
  std::unique_ptr<TDirectoryHandleImpl> Impl;
};

}  // namespace rtl
