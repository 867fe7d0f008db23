// Operating-system file services used by the library's file system layer.
// Results only, no exceptions: false / an error code / an empty string, with
// LastError() holding the reason.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace rtl {

class TFileHandle;

// How native names are formed on this platform: the separator, and whether
// names carry drive parts ("C:", "\\server\share").
struct TPathStyle {
  char Delimiter;
  bool DriveParts;
};
const TPathStyle& NativePathStyle();

// The reason of the last failed call of this layer (errno on POSIX).
int LastError();
// Whether an error code of LastError() means that access was denied
// (EACCES or EPERM on POSIX, ERROR_ACCESS_DENIED on Windows).
bool IsAccessDenied(int code);

bool DeleteFile(const std::string& name);
// Fails when newName exists.
bool MoveFile(const std::string& oldName, const std::string& newName);
// Replaces newName atomically by oldName (both in one directory).
bool ReplaceFile(const std::string& oldName, const std::string& newName);
// Whether ReplaceFile refuses a newName that is open (Windows): then it
// must be closed first.
bool ReplaceNeedsTargetClosed();
bool CreateDirectory(const std::string& dir);
bool RemoveDirectory(const std::string& dir);
std::string GetCurrentDirectory();
bool SetCurrentDirectory(const std::string& dir);
// Applies the attribute bits the platform keeps (read-only on POSIX);
// 0 or an error code.
int SetFileAttributes(const std::string& name, std::int32_t attr);
// Opens the file for reading and writing, shared with everyone, and sets its
// last-write time only; 0 or an error code (-1 when none is known).
int SetFileDate(const std::string& name, std::int32_t dosDateTime);

// The temporary-files directory (TMPDIR when set, whether or not it exists;
// else /tmp) with a trailing separator.
std::string GetTempPath();
// A new empty file, or a new empty directory only its owner may enter, with
// a name unique across processes inside dir; empty on failure.
std::string CreateUniqueTempFile(const std::string& dir);
std::string CreateUniqueTempDirectory(const std::string& dir);

// A read-only view of a whole file. Empty (Data() null) when the file cannot
// be opened or mapped, or is empty.
class TFileViewImpl;
class TFileView {
public:
  TFileView(const std::string& fileName, std::uint16_t shareMode);
  ~TFileView();
  TFileView(const TFileView&) = delete;
  TFileView& operator=(const TFileView&) = delete;
  const std::uint8_t* Data() const;
  std::int64_t Size() const;

private:
  std::unique_ptr<TFileViewImpl> Impl;
};

// ---- Services of the packer's safe carrier replacement ----------------------

// The last-write time of the file (a link: of its target) as a local DOS
// date-time; NoDosDate (-1) when it cannot be read or has no DOS form.
std::int32_t GetFileDate(const std::string& name);
// The last-write time of the file (a link: of its target) in seconds since
// 1970 UTC, whole seconds (rounded down); nothing when it cannot be read.
std::optional<std::time_t> GetFileWriteTime(const std::string& name);
// The path with every link resolved (the file must exist); empty on failure.
std::string ResolvePath(const std::string& name);
// Gives the file `to` the permission bits of `from`, and its owner and group
// as far as the system lets this process (only a privileged process may give
// a file away; a set-group-ID directory gives new files its group); false
// when the bits fail. ownerKept, when given, tells whether `to` has the
// owner and group of `from` now (always on Windows, which keeps no owner
// here).
bool CopyFileMode(const std::string& from, const std::string& to, bool* ownerKept = nullptr);
// Makes the directory's entries (a rename done in it) durable.
bool SyncDirectory(const std::string& dir);

// Which file a name leads to, links followed: device and inode on POSIX,
// volume serial number and file index on Windows; two names lead to one
// file when Volume and Index agree. Links counts the file's names (hard
// links).
struct TFileIdentity {
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;
  std::uint32_t Links = 0;
  bool SameFile(const TFileIdentity& other) const { return Volume == other.Volume && Index == other.Index; }
};
// false, with LastError() set, when the name leads to nothing.
bool GetFileIdentity(const std::string& name, TFileIdentity& identity);

// A file as it is at one moment: who it is, its length, its last-write time
// and whether it is a regular file (no directory, device, FIFO or socket).
// Two stamps of one file agree while nobody has written to it, cut it or
// put another file in its place.
struct TFileStamp {
  TFileIdentity Id;
  std::int64_t Size = 0;
  std::int64_t WriteTime = 0;  // in the system's own unit (ns on POSIX, 100 ns on Windows)
  bool Regular = false;
  bool Same(const TFileStamp& other) const {
    return Id.SameFile(other.Id) && Size == other.Size && WriteTime == other.WriteTime;
  }
};
// The stamp of what name leads to (links followed); false with LastError()
// set when it leads to nothing.
bool GetFileStamp(const std::string& name, TFileStamp& stamp);
// The stamp of the file an open handle reads, whatever its name leads to
// by now; false with LastError() set for a closed handle.
bool GetHandleStamp(const TFileHandle& handle, TFileStamp& stamp);
// Whether others could rename or replace what this process makes inside a
// directory (links followed). POSIX: the directory may be written by others,
// or by a group other than this user's private group, and is not sticky
// (with the sticky bit set only the owner of an entry may rename or delete
// it). Windows: never reported; the
// directory's access rules decide. Unknown: the directory cannot be looked
// at (LastError() holds why).
enum class TDirectorySharing { Private, WritableByOthers, Unknown };
TDirectorySharing GetDirectorySharing(const std::string& dir);

// Whether an error code of TFileHandle::TryClaim means that another handle
// holds the claim (EWOULDBLOCK on POSIX, ERROR_LOCK_VIOLATION on Windows).
bool IsClaimedElsewhere(int code);
// Whether this process may write the file (POSIX: access W_OK; Windows: the
// read-only attribute); false with LastError() set when not.
bool CanWriteFile(const std::string& name);

// ---- The running program ---------------------------------------------------------

// The full path of the running program's executable file, so that it can
// read its own overlay; empty on failure.
std::string ProgramFileName();

}  // namespace rtl
