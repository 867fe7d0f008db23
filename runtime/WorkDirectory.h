// Work directories that a process owns while it lives, and the sweep that
// removes the ones a hard kill left behind.
//
// A work directory is a new dot-named directory "." + stem + "-" + a unique
// suffix, only its owner may enter it (POSIX: mode 0700), and it carries a
// lock that its process holds for as long as the TWorkDirectory lives: on
// POSIX an exclusive flock on the directory itself, on Windows a file
// "lock" inside it held open with no sharing. The system lets the lock go
// when the process ends in whatever way, so a directory whose lock is free
// belongs to no running process, unless its owner closed the lock itself
// (a daemon that closes the descriptors it inherited).
//
// Its maker also writes a marker into it, created exclusively: the
// platform's marker name, the stem, the directory's own identity (device
// and inode; volume and file index) and the maker's process. A sweep
// removes only what proves to be such a directory of its own kind
// (doc/work-directories.md):
//   - a directory, never a link, named for the stem; on POSIX owned by this
//     user with mode 0700;
//   - holding this platform's marker, a regular file of one name, owned by
//     this user (mode 0600), that names this stem and this very directory;
//   - holding nothing at its top but the marker, the lock and the levels
//     the kind makes (TWorkKind::IsLevel);
//   - whose lock is free and whose maker no longer runs.
// Anything else of the name, a directory renamed there by someone who may
// write the parent among them, is left alone. A POSIX and a Windows run in
// one shared folder leave each other's directories alone: each sweeps only
// those with its own platform's marker.
//
//   const rtl::TWorkKind kind{"ovlpack", [](std::string_view n) { return n == "carrier"; }};
//   rtl::SweepWorkDirectories(dir, kind);             // what kills left here
//   rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(dir, kind.Stem);
//   if (!work.Valid()) ... rtl::LastError() ...
//   ... files in work.Path() ...
//   // the destructor (or Remove) deletes the tree, then lets the lock go
//
// Results only, no exceptions: Valid() false / false / a count, with
// LastError() holding the reason.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rtl {

class TWorkDirectoryLock;

class TWorkDirectory {
public:
  TWorkDirectory();  // none (not Valid)
  // Deletes the directory with everything in it, as Remove.
  ~TWorkDirectory();
  TWorkDirectory(TWorkDirectory&&) noexcept;
  TWorkDirectory& operator=(TWorkDirectory&&) noexcept;

  // Makes the directory inside parent (empty: the current directory) and
  // takes its lock. A name that a sweep of another process takes hold of in
  // the moment between making and locking is given up for a new one. Not
  // Valid, with LastError() set, when no directory can be made there.
  static TWorkDirectory Create(const std::string& parent, const std::string& stem);

  bool Valid() const { return Lock != nullptr; }
  // The directory's path: parent, separator, name (no trailing separator).
  const std::string& Path() const { return Dir; }

  // Deletes the directory with everything in it, never following a link
  // out of it, then lets the lock go; false when something stayed (the lock
  // is let go all the same). Harmless when not Valid. A lock that the host
  // closed behind this object's back (its descriptor may name another file
  // by now) is never used: the directory is reached again by its path, and
  // only when it is still the one made.
  bool Remove();

private:
  std::string Dir;
  std::unique_ptr<TWorkDirectoryLock> Lock;
};

// A kind of work directory: its stem, and which names its maker puts at
// the directory's top (the runtime's own marker and lock aside).
struct TWorkKind {
  std::string Stem;
  std::function<bool(std::string_view name)> IsLevel;
};

// Removes, with everything in them, the work directories of the kind
// inside parent (empty: the current directory) that their makers left:
// only those that prove to be of the kind (see above), whose lock is free
// and whose maker has ended. A link is never followed. Returns how many
// were removed; one that cannot be removed is passed over.
std::size_t SweepWorkDirectories(const std::string& parent, const TWorkKind& kind);

}  // namespace rtl
