// Files written into a directory tree from a directory opened once: each
// file's levels are opened one by one from that handle, made where missing
// and never through a link, so that someone who may write in or beside the
// tree cannot send a file elsewhere by putting a link in a level's place,
// before or during the run. The archive reader, the archive index and the
// unpacker all write through this unit; a rule of path safety lives here
// once.
//
// Three ways in:
//   - Write: a file created in place and written through a callback (the
//     reader's own temporary tree, the index's Extract).
//   - WriteFiles: many of those at once, on the worker pool.
//   - Place: a file finished elsewhere (a work file, expanded, dated and
//     given the replaced file's bits beforehand) renamed over whatever file
//     stands at its path, so that the old file is replaced whole or not at
//     all. Expanding is the caller's step; placing is this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Classes.h"
#include "runtime/DirectoryHandle.h"

namespace ovl {

// The levels of a host entry name: "\" and "/" both separate them.
std::vector<std::string> SplitLevels(std::string_view name);
// The native path of the first count levels below top (a trailing
// separator of top is allowed), as messages show it.
std::string JoinLevels(std::string top, const std::vector<std::string>& levels, std::size_t count = SIZE_MAX);

// A finished file in a work directory waiting to be placed.
struct TWorkFile {
  const rtl::TDirectoryHandle* Dir = nullptr;
  std::string Name;                        // in Dir; empty when none exists (placed, or never made)
  std::optional<std::uint32_t> ModeGiven;  // the bits of the file it replaces (Prepare)
  bool ModeApplied = false;                // ModeGiven given to it already
  bool Flushed = false;                    // on disk with those bits (Finish)
};

// The directories of the tree reached last (level by level from its top)
// and what is written into them. Entries of one directory stand together in
// an archive, so most files reuse the whole chain. One per thread; the top's
// handle must outlive it.
class TTargetTree {
public:
  // topPath: the top's path as messages show it (a trailing separator is
  // allowed); empty takes the handle's own.
  explicit TTargetTree(const rtl::TDirectoryHandle& top, std::string topPath = {});

  // What stands at levels now, links not followed. Kind None when nothing
  // does, and when one of the directories is missing, is a link or cannot
  // be opened (placing names those).
  rtl::TEntryStatus Existing(const std::vector<std::string>& levels);

  // Creates the file at levels, making its directories; an earlier file of
  // the name (or a link there, never its target) is removed first. The
  // content goes through write; then the file is closed and given date
  // through a second open, so that nothing written can touch it afterwards
  // (a date that is no DOS date-time, or a refusal, leaves the time of
  // writing). Raises EFCreateError 'Cannot create file "<path>". <reason>'
  // when a level or the file cannot be made (a link, a file where a
  // directory must be), and what write raises.
  void Write(const std::vector<std::string>& levels, std::int32_t date,
             const std::function<void(rtl::TStream&)>& write);

  // Readies a work file (open as file) to replace what stands at levels:
  // when a file stands there, the work file is to take its permission bits
  // (work.ModeGiven), given now where the system lets a file so marked be
  // flushed still, else by Finish after the flush. A new file replaces
  // nothing and needs no flush.
  void Prepare(rtl::TFileHandle& file, TWorkFile& work, const std::vector<std::string>& levels);
  // Flushes a work file that Prepare found to replace a file to disk with
  // those bits, so that a crash after its rename leaves the old file or the
  // new, never a short one. The flushes of many files are best made at
  // once (from several threads, or by one flush of the file system): their
  // waits overlap. False with message (display: the target path for
  // messages) when the flush fails.
  static bool Finish(TWorkFile& work, const std::string& display, std::string& message);
  // The file Place never replaces (the carrier being unpacked, by whatever
  // name the archive reaches it): an entry that would is passed over.
  void Protect(const rtl::TFileIdentity& file) { Protected = file; }

  // Puts work in place at levels: the directories opened (made where
  // missing, never through a link), the name itself checked (a link, a
  // directory, anything other than a file, or the protected file there is
  // left alone), a file that appeared or changed its bits since Prepare
  // handled as Finish does, the work file renamed over it. True when placed (work.Name is cleared); else
  // message names the path and why, and the work file stays.
  bool Place(TWorkFile& work, const std::vector<std::string>& levels, const std::string& display, std::string& message);

private:
  // The directory of levels (all but the last), made where missing when
  // create; nullptr when a level cannot be opened (FailedLevel, FailedCode).
  const rtl::TDirectoryHandle* Reach(const std::vector<std::string>& levels, bool create);

  const rtl::TDirectoryHandle& Top;
  std::string TopPath;
  std::vector<std::string> Names;
  std::vector<rtl::TDirectoryHandle> Handles;
  std::string Missing;  // the level after Handles that a look-up did not find
  std::size_t FailedLevel = 0;
  int FailedCode = 0;
  std::optional<rtl::TFileIdentity> Protected;
};

// A file for WriteFiles: its levels, date and content, as TTargetTree::Write
// takes them; Cost (its bytes, roughly) groups small files into one job.
struct TFileToWrite {
  std::vector<std::string> Levels;
  std::int32_t Date = -1;
  std::function<void(rtl::TStream&)> Write;
  std::uint64_t Cost = 0;
};

// Writes files below top as TTargetTree::Write writes each, on worker
// threads of a pool (threads as rtl::WorkerThreads takes it: 0 one per
// processor the process may run on; none, and the calling thread writes
// them in order, when that comes to one). Each worker has a TTargetTree of
// its own, so write callbacks run at once and must allow that. Files whose
// names a file system could take for one (the same but for letter case)
// are written in their order by one job, so the later one wins, as one at
// a time. Raises what the first failing file raises, in the order of files,
// once the work still running has stopped; every file before it has been
// written, files after it may have been too.
void WriteFiles(const rtl::TDirectoryHandle& top, const std::string& topPath, std::vector<TFileToWrite> files,
                unsigned threads = 0);

}  // namespace ovl
