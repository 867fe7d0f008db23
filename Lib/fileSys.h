// The file system layer: an abstract, reference-counted file system with 28
// operations, the operating-system file system and its memory-mapped read
// stream, and the two unit globals OSFileSystem and CurrentFileSystem.
//
// Operations report failure through their results only (false, -1, an empty
// string, none, or a platform error code); streams they hand out raise the
// runtime's stream errors.
//
// Names. The base class works on the Windows form of names: "\" separates,
// and a name may start with a drive part ("C:", or "\\server\share"). A file
// system tells its form through PathStyle(); every name algorithm here and
// in fileUtils uses the separator and drive rule of the file system at hand.
// TOSFileSystem answers the platform's native form, which on POSIX is "/"
// with no drive parts; there a name that begins with "/" is absolute and
// takes the place of a drive-rooted name.
// The rules, with examples: doc/file-names.md.
//
// Lifetime. Before any code of a unit that includes this header runs its
// static initialisers, OSFileSystem exists and is current; it is destroyed
// after the last of them has run its static destructors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/Classes.h"
#include "runtime/DosDate.h"
#include "runtime/FileSearch.h"
#include "runtime/OsFiles.h"

class TFileSystem;

namespace ovl {

// The marker ExpandName returns when its parent steps removed the whole
// name: one character with the code 1. No entry bears that name.
inline const std::string NothingLeftName = "\x01";

// Attribute value "nothing found", and the all-entries search mask.
inline constexpr std::int32_t NoAttributes = -1;
inline constexpr std::int32_t AnyFileMask = 63;

// Where a name of a mapping lives: the file system (not owned, not counted)
// and the expanded name within it.
struct TFileSystemName {
  TFileSystem* FileSystem = nullptr;
  std::string Name;
};

// The drive part of name under style: its first two characters when the
// second is ':', the "\\server\share" prefix of a name that begins with two
// separators (the whole name when no separator follows the share), else
// empty. Always empty for a style without drive parts.
std::string DrivePart(const std::string& name, const rtl::TPathStyle& style);

// The directory part of name: everything up to and including its last
// separator, or its last ':' where the style has drive parts; empty when
// there is neither.
std::string DirectoryPart(const std::string& name, const rtl::TPathStyle& style);

}  // namespace ovl

// The answer of MapFile: a plain value holder owned by whoever receives it.
struct TFileMapping {
  ovl::TFileSystemName Source;
  ovl::TFileSystemName Target;  // a copy of Source in every mapping made here
};

// The abstract file system. A new one has the reference count 0; Release
// destroys it when the count drops to 0 or below, so a counted file system
// must live on the heap. Destroying one (through Release or delete) corrects
// the globals: a current file system hands over to OSFileSystem, and
// OSFileSystem going away empties both globals.
class TFileSystem {
public:
  TFileSystem() = default;
  virtual ~TFileSystem();
  TFileSystem(const TFileSystem&) = delete;
  TFileSystem& operator=(const TFileSystem&) = delete;

  // The primitive ChangeDir calls once its checks have passed; false here.
  virtual bool DoChangeDir(const std::string& dir);
  // The primitive DeleteDir calls once the directory was found empty; false here.
  virtual bool DoDeleteDir(const std::string& dir);
  virtual void AddRef();
  // Subtracts one reference; destroys the file system at 0 or below.
  virtual void Release();
  // None here. The caller owns the mapping.
  virtual std::unique_ptr<TFileMapping> MapFile(const std::string& name, TFileSystem& target);
  // A stream over the file in the given open mode (rtl::fmCreate, or access
  // and sharing bits). The caller owns it. Raises the runtime's stream errors.
  virtual std::unique_ptr<rtl::TStream> OpenStream(const std::string& name, std::uint16_t mode) = 0;
  virtual bool Rename(const std::string& oldName, const std::string& newName) = 0;
  // False here.
  virtual bool RemoveFile(const std::string& name);
  // GetFileDate(name) != -1.
  virtual bool HasFile(const std::string& name);
  // GetAttributes(name) != -1 with the directory bit.
  virtual bool HasDir(const std::string& name);
  // "\" asks for a new empty directory, "" for a new empty file, anything
  // else for a free name with that extension.
  virtual std::string GetTempName(const std::string& ext) = 0;
  // The name with its extension turned into a backup extension:
  // config.ini -> config.~ni, readme -> readme.~, a.b.c -> a.b.~.
  virtual std::string GetBackupName(const std::string& name);
  // 0 and rec filled from the first entry, or non-zero (-1 here) when
  // nothing matches. Call SearchClose on rec in every case.
  virtual std::int32_t SearchFirst(const std::string& pattern, std::int32_t attrMask, rtl::TSearchRec& rec);
  virtual std::int32_t SearchNext(rtl::TSearchRec& rec) = 0;
  // Nothing here.
  virtual void SearchClose(rtl::TSearchRec& rec);
  // Empty here.
  virtual std::string FoundName(const rtl::TSearchRec& rec);
  // FoundName of the first match of pattern, or empty.
  virtual std::string FindName(const std::string& pattern);
  // The attributes of the first match of name, or -1.
  virtual std::int32_t GetAttributes(const std::string& name);
  // 0 on success; -1 here.
  virtual std::int32_t SetAttributes(const std::string& name, std::int32_t attr);
  // The DOS date-time of the first match of name, or -1.
  virtual std::int32_t GetFileDate(const std::string& name);
  // 0 on success; -1 here.
  virtual std::int32_t SetFileDate(const std::string& name, std::int32_t dateTime);
  // Empty here.
  virtual std::string GetCurDir();
  // Expands dir, refuses the nothing-left marker, drops one trailing
  // separator (not a root's) and calls DoChangeDir when HasDir agrees.
  virtual bool ChangeDir(const std::string& dir);
  // False here.
  virtual bool MakeDir(const std::string& dir);
  // Expands dir and calls DoDeleteDir when a search finds nothing in it but
  // directories whose names begin with ".".
  virtual bool DeleteDir(const std::string& dir);
  // Joins a name without a root to GetCurDir, then resolves its parent
  // steps ("..", and "..." climbing two levels) and current-directory steps.
  // The nothing-left marker when the parent steps remove everything.
  virtual std::string ExpandName(const std::string& name);
  // -1 here.
  virtual std::int32_t CurrentDosDateTime();
  // 0; nothing calls it.
  virtual std::int32_t Reserved();

  // Ours: the separator and drive rule of this file system's names. The
  // base class answers the Windows form {'\\', true}.
  virtual rtl::TPathStyle PathStyle() const;

  std::int32_t RefCount() const { return FRefCount; }

private:
  std::int32_t FRefCount = 0;

protected:
  // An object destroyed with the file system, before the globals are
  // corrected. No file system here sets it.
  std::unique_ptr<rtl::TComponent> OwnedObject;
};

// The file system over the operating system's files, in its native form of
// names. Release does nothing: the unit alone creates and destroys
// OSFileSystem.
class TOSFileSystem : public TFileSystem {
public:
  TOSFileSystem() = default;
  ~TOSFileSystem() override = default;

  void Release() override;
  // A mapping of (this, ExpandName(name)) when target is this file system.
  std::unique_ptr<TFileMapping> MapFile(const std::string& name, TFileSystem& target) override;
  // Reading opens (access bits 0) get a TMappedFileMemoryStream, or a
  // TFileStream when the file cannot be mapped or is empty; others get a
  // TFileStream. fmCreate first removes an existing file, read-only or not.
  std::unique_ptr<rtl::TStream> OpenStream(const std::string& name, std::uint16_t mode) override;
  // Fails when newName exists.
  bool Rename(const std::string& oldName, const std::string& newName) override;
  // Deletes read-only files too.
  bool RemoveFile(const std::string& name) override;
  // A file (not a directory) with a DOS date-time; the name is expanded.
  bool HasFile(const std::string& name) override;
  // "\" (or this file system's separator): a new, empty directory that only
  // its owner may enter, inside the temporary-files directory, without a
  // trailing separator. "": a new empty file there. Another ext: a name
  // ending in ext (a dot is put in front when ext lacks one) under which
  // nothing exists. Empty when every attempt failed.
  std::string GetTempName(const std::string& ext) override;
  std::int32_t SearchFirst(const std::string& pattern, std::int32_t attrMask, rtl::TSearchRec& rec) override;
  std::int32_t SearchNext(rtl::TSearchRec& rec) override;
  void SearchClose(rtl::TSearchRec& rec) override;
  std::int32_t SetAttributes(const std::string& name, std::int32_t attr) override;
  // The entry's attributes; its last component is a name, never a mask (a
  // directory "a?" is not "a!"), as for HasFile, GetFileDate and RemoveFile.
  std::int32_t GetAttributes(const std::string& name) override;
  // -1 for a directory or when nothing is found; the name is not expanded.
  std::int32_t GetFileDate(const std::string& name) override;
  // Sets the last-write time only; 0 or the platform's error code.
  std::int32_t SetFileDate(const std::string& name, std::int32_t dateTime) override;
  std::string GetCurDir() override;
  // The platform's calls directly: no expansion, no checks.
  bool ChangeDir(const std::string& dir) override;
  bool MakeDir(const std::string& dir) override;
  bool DeleteDir(const std::string& dir) override;
  // The base expansion, then the last component as the directory lists it
  // (the first match, for a pattern).
  std::string ExpandName(const std::string& name) override;
  std::int32_t CurrentDosDateTime() override;
  rtl::TPathStyle PathStyle() const override;
};

// A read-only memory stream over a file's memory map. Reading, seeking, the
// size and the position are the memory stream's. The map is never written:
// Write raises EWriteError "Stream write error" (so WriteBuffer and CopyFrom
// into it fail alike), SetSize raises EStreamError "Mapped file stream is
// read-only". A file that cannot be opened or mapped, or is empty, leaves
// the stream empty (no memory, size 0) without raising.
class TMappedFileMemoryStream : public rtl::TMemoryStream {
public:
  // Maps count bytes of the file from offset (count 0: to the end), opened
  // for reading with the sharing bits of shareMode.
  TMappedFileMemoryStream(const std::string& fileName, std::uint32_t offset, std::uint32_t count,
                          std::uint16_t shareMode);
  ~TMappedFileMemoryStream() override;

  std::int64_t Write(std::span<const std::uint8_t> buffer) override;
  void SetSize(std::int64_t newSize) override;

  // Whether the stream holds a view of the file.
  bool Mapped() const { return View != nullptr; }

private:
  std::unique_ptr<rtl::TFileView> View;  // the file and its read-only map
};

namespace ovl {

// Closes a search of a file system when it goes out of scope, also when an
// exception passes: start the search on Rec, and the guard calls SearchClose.
class TSearchGuard {
public:
  explicit TSearchGuard(TFileSystem& fs) : FS(fs) {}
  ~TSearchGuard() { FS.SearchClose(Rec); }
  TSearchGuard(const TSearchGuard&) = delete;
  TSearchGuard& operator=(const TSearchGuard&) = delete;

  rtl::TSearchRec Rec;

private:
  TFileSystem& FS;
};

}  // namespace ovl

// Makes fs (or none) current, taking a reference on it and releasing the
// previous one; returns the previous one, which the release may have
// destroyed unless the caller holds a reference of its own. Passing the
// current file system changes nothing.
TFileSystem* SetCurrentFileSystem(TFileSystem* fs);

// The operating-system file system (a TOSFileSystem), from start-up until
// shut-down; none afterwards. Every caller uses it directly.
extern TFileSystem* OSFileSystem;
// The current file system; holds one reference.
extern TFileSystem* CurrentFileSystem;

namespace ovl {

// Start-up and shut-down of the unit. Every unit that includes this header
// holds one of these objects, constructed before that unit's own statics:
// the first one starts the unit, the last one to go shuts it down.
class TFileSysUnit {
public:
  TFileSysUnit() noexcept;
  ~TFileSysUnit();
  TFileSysUnit(const TFileSysUnit&) = delete;
  TFileSysUnit& operator=(const TFileSysUnit&) = delete;
};
static const TFileSysUnit FileSysUnitInstance;

}  // namespace ovl
