// Work directories that a process owns while it lives, and the sweep that
// removes the ones a hard kill left behind.
//
// A work directory is a new dot-named directory "." + stem + "-" + a unique
// suffix, only its owner may enter it, and it carries a lock that its
// process holds for as long as the TWorkDirectory lives: on POSIX an
// exclusive flock on the directory itself, on Windows a file "lock" inside
// it held open with no sharing. The system lets the lock go when the
// process ends in whatever way, so a directory whose lock is free belongs to
// no running process.
//
//   rtl::SweepWorkDirectories(dir, "ovlpack");        // what kills left here
//   rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(dir, "ovlpack");
//   if (!work.Valid()) ... rtl::LastError() ...
//   ... files in work.Path() ...
//   // the destructor (or Remove) deletes the tree, then lets the lock go
//
// Results only, no exceptions: Valid() false / false / a count, with
// LastError() holding the reason.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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
  // is let go all the same). Harmless when not Valid.
  bool Remove();

private:
  std::string Dir;
  std::unique_ptr<TWorkDirectoryLock> Lock;
};

// Removes, with everything in them, the work directories of stem inside
// parent (empty: the current directory) whose lock is free: the ones left by
// processes that ended without removing them. Only directories of this
// user are looked at (on POSIX; on Windows the directory's access rules
// decide); a link is never followed, and a directory whose lock is held is
// never touched. Returns how many were removed; one that cannot be removed
// is passed over.
std::size_t SweepWorkDirectories(const std::string& parent, const std::string& stem);

}  // namespace rtl
