// UnpackCarrier: the archive's entries expanded whole into work areas on
// the target's file systems first, then placed.
//
// Outline of a run:
//   1. The archive is walked once, expanding nothing: each entry's name,
//      levels and what it will write. An archive cut short raises here,
//      before the target is even made.
//   2. The target is opened (its missing levels made, and removed again
//      when the run fails before placing). Each target directory an entry
//      goes to gets a work area on its own file system (TWorkAreas): the
//      one in the target's top, one below a level that is another file
//      system (a mount point), or, where a level may not be written, one in
//      the deepest existing directory that may. The free space of each
//      work area's file system is compared with what will be written there.
//   3. Expansion: one job per entry on the pool, each into a file of its
//      own in its worker's directory of the work area (workers do not queue
//      on one directory's lock), dated, given the bits of the file it will
//      replace; the options' Replace is asked there. The results are taken
//      in archive order, and the first failure in that order (a damaged
//      payload, a file that cannot be written: a full disk) ends the run
//      before anything is placed: the work areas go and the target is as
//      it was. So does a signal (the work areas and the levels made are
//      registered for it).
//   4. One barrier: the files that replace files are made durable at once
//      (their writing started as each was expanded, then flushed from the
//      workers together, or by one flush of the file system), so that after
//      a crash each replaced file is old or new.
//   5. Placement (targetTree.h), on the pool, grouped by target directory:
//      each group in archive order from one thread, so no two workers rename
//      into one directory. The entries whose paths meet another entry's
//      (the same name in any letter case, a file where another needs a
//      directory: TIndependence) form one group of their own, so the later
//      entry of a name wins. What fails here (a link, a directory where the
//      file goes, a permission, the carrier itself) is that entry's:
//      named, passed over, the others placed.
//   6. The reports, on the calling thread in archive order.
// Every operation in the target is relative to an open directory handle, so
// a level swapped for a link during the run cannot redirect a write.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LZRW1.h"
#include "carrierTool.h"
#include "cfgArray.h"
#include "runtime/DirectoryHandle.h"
#include "runtime/FileNames.h"
#include "runtime/HandleStreams.h"
#include "runtime/Interrupt.h"
#include "runtime/OsFiles.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkDirectory.h"
#include "targetTree.h"

namespace ovl {
namespace {

// Fixed messages. The ECarrierToolError ones begin "carrierTool : "; the
// others are warnings, complete texts "<file>: <why>" (an entry the archive
// refuses is told in the archive's words, PassedOverMessage). Each %s takes
// one argument in order.
constexpr const char* SNoTarget = "carrierTool : cannot make or open the target directory %s: %s";
constexpr const char* SNoWorkDirectoryIn = "carrierTool : cannot make a work directory in %s: %s";
constexpr const char* SCarrierChanged = "carrierTool : %s changed while it was unpacked";
constexpr const char* SNoRoom = "carrierTool : not enough free space in %s: the archive needs %s bytes, %s are free";
constexpr const char* SExpandingEntry = "while expanding the entry \"%s\"";
constexpr const char* SNoTempFile = "carrierTool : %s: cannot create a file in %s: %s";
constexpr const char* SNotWritten = "carrierTool : %s: cannot write the file: %s";
constexpr const char* SNoWorkArea = "%s: passed over: %s";
constexpr const char* SReadingEntry = "while reading entry %s of the archive, at offset %s";

// The carrier is read through this much memory per thread.
constexpr std::size_t ReadBufferSize = std::size_t{64} << 10;
// Work files are written through this much memory per thread.
constexpr std::size_t OutputBufferSize = std::size_t{256} << 10;
// Entries expanded ahead of the one taken, per worker thread and in all.
constexpr std::size_t WindowPerThread = 16;
constexpr std::size_t WindowBase = 256;
// The workers from which the files that replace files are flushed one by
// one, all at once, rather than by one flush of the file system.
constexpr unsigned FlushesTogether = 8;
using rtl::LastErrorText;

using rtl::SeekTo;

// One entry on its way from the archive to the target.
struct TJob {
  TEntryHeader Header;
  std::uint64_t Sequence = 0;
  const char* Refused = nullptr;  // HostEntryName's reason: nothing is expanded
  bool Skipped = false;           // left out by the options' Select or Replace: nothing is expanded
  std::string HostName;           // the entry's name on this system
  std::vector<std::string> Levels;
  std::string Display;        // the target file's path, for messages
  std::size_t Directory = 0;  // its target directory (TWorkAreas)
  bool Independent = false;   // TIndependence

  // Filled in by the job that expands it.
  TWorkFile Work;  // in the expander's directory of its work area
  std::int64_t Expanded = 0;
  // Filled in by placing it.
  bool Placed = false;
  std::string Failure;  // why it did not reach the target
};

// A dot-named directory that holds expanded files until they are renamed
// into place: a work directory whose lock this process holds, so that the
// next run sweeps it when a hard kill left it. It goes with whatever is
// left in it when the run ends, also through SIGINT, SIGTERM, SIGHUP,
// SIGPIPE or SIGXFSZ.
class TWorkArea {
public:
  // Raises ECarrierToolError when no work directory can be made in host.
  explicit TWorkArea(const rtl::TDirectoryHandle& host) {
    // What it holds: one numbered directory per expander.
    const rtl::TWorkKind kind{WorkStem, [](std::string_view name) {
                                return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
                              }};
    rtl::SweepWorkDirectories(host.Path(), kind);
    Work = rtl::TWorkDirectory::Create(host.Path(), WorkStem);
    if (Work.Valid()) {
      // Reached again through the host's handle, and never through a link.
      const std::string& path = Work.Path();
      const std::size_t cut = path.find_last_of(rtl::NativeDelimiters());
      Dir = host.OpenSub(cut == std::string::npos ? path : path.substr(cut + 1), false);
    }
    if (!Dir.Valid()) rtl::Raise<ECarrierToolError>(SNoWorkDirectoryIn, {host.Path(), LastErrorText()});
    Cleanup = std::make_unique<rtl::TInterruptCleanup>(Work.Path(), rtl::TCleanupKind::Tree);
  }
  ~TWorkArea() {
    Subs.clear();
    Dir = rtl::TDirectoryHandle();
    Work.Remove();
  }
  TWorkArea(const TWorkArea&) = delete;
  TWorkArea& operator=(const TWorkArea&) = delete;

  const rtl::TDirectoryHandle& Handle() const { return Dir; }
  // A directory of its own for one expander, so that threads creating
  // files do not queue for one directory's lock. It lives as long as the
  // work area; nullptr, with LastError() set, when it cannot be made.
  const rtl::TDirectoryHandle* NewExpanderDirectory() {
    const std::lock_guard lock(Mutex);
    const std::string name = std::to_string(Subs.size());
    rtl::TDirectoryHandle sub = Dir.MakeDirectory(name, 0700) ? Dir.OpenSub(name, false) : rtl::TDirectoryHandle();
    if (!sub.Valid()) return nullptr;
    Subs.push_back(std::move(sub));
    return &Subs.back();
  }
  static void Forget(TJob& job) {
    if (job.Work.Name.empty()) return;
    job.Work.Dir->DeleteFile(job.Work.Name);
    job.Work.Name.clear();
  }

  std::int64_t Needed = 0;  // what the entries expanded here write, as the archive tells

private:
  static constexpr const char* WorkStem = "ovlunpack";
  rtl::TWorkDirectory Work;
  rtl::TDirectoryHandle Dir;
  std::unique_ptr<rtl::TInterruptCleanup> Cleanup;
  std::mutex Mutex;
  std::deque<rtl::TDirectoryHandle> Subs;  // a deque: references stay valid
};

// The target directories of a run's entries and the work area each
// expands into: one on the same file system as the directory, so that its
// files can be renamed into place. Found before anything is expanded, from
// the levels that stand already (a level that is missing is made on its
// parent's file system): the work area of the deepest level that is a file
// system of its own (the top, or a mount point), else, where that level
// may not be written, of the first existing level below it that may.
class TWorkAreas {
public:
  explicit TWorkAreas(const rtl::TDirectoryHandle& top) : Top(top) {}

  // The target directory of levels (an entry's levels, the file last).
  std::size_t DirectoryOf(const std::vector<std::string>& levels) {
    std::string key;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) (key += levels[i]) += '\0';
    const auto [at, added] = Index.try_emplace(std::move(key), Directories.size());
    if (added) Directories.push_back({std::vector<std::string>(levels.begin(), levels.end() - 1), nullptr, {}});
    return at->second;
  }

  // Gives every target directory its work area; one that cannot have any
  // gets the reason (its entries are passed over).
  void Assign() {
    for (TDirectory& directory : Directories) Assign(directory);
  }

  TWorkArea* AreaOf(std::size_t directory) const { return Directories[directory].Area; }
  const std::string& FailureOf(std::size_t directory) const { return Directories[directory].Failure; }
  std::size_t Count() const { return Directories.size(); }
  const std::vector<std::unique_ptr<TWorkArea>>& Areas() const { return Made; }
  // The path for messages of the directory a work area was made in.
  const std::string& HostOf(std::size_t area) const { return HostPaths[area]; }

  // Removes every work area with what is left in it.
  void Clear() {
    for (TDirectory& directory : Directories) directory.Area = nullptr;
    Hosts.clear();
    Made.clear();
  }

private:
  struct TDirectory {
    std::vector<std::string> Levels;
    TWorkArea* Area;
    std::string Failure;
  };
  // A host tried: its work area, or why it has none.
  struct THost {
    TWorkArea* Area = nullptr;
    std::string Failure;
  };

  void Assign(TDirectory& directory) {
    // The levels that stand, opened from the top without following a link.
    std::vector<rtl::TDirectoryHandle> chain;
    std::size_t ownRoot = 0;  // in levels reached: 0 the top, i the chain's i-th
    std::uint64_t parentSystem = TopSystem();
    for (const std::string& level : directory.Levels) {
      rtl::TDirectoryHandle next = (chain.empty() ? Top : chain.back()).OpenSub(level, false);
      if (!next.Valid()) break;
      const std::uint64_t system = next.FileSystem();
      if (system != parentSystem) ownRoot = chain.size() + 1;
      parentSystem = system;
      chain.push_back(std::move(next));
    }
    std::string key;
    for (std::size_t i = 0; i < ownRoot; ++i) (key += directory.Levels[i]) += '\0';
    for (std::size_t depth = ownRoot; depth <= chain.size(); ++depth) {
      if (depth > ownRoot) (key += directory.Levels[depth - 1]) += '\0';
      auto [at, added] = Hosts.try_emplace(key);
      THost& host = at->second;
      if (added) {
        const rtl::TDirectoryHandle& dir = depth == 0 ? Top : chain[depth - 1];
        try {
          Made.push_back(std::make_unique<TWorkArea>(dir));
          HostPaths.push_back(dir.Path());
          host.Area = Made.back().get();
        } catch (const ECarrierToolError& e) {
          // Told as the entry's warning, without the unit's tag.
          const std::string_view text = e.what();
          host.Failure = text.substr(std::min(text.size(), text.find(" : ") + 3));
        }
      }
      if (host.Area != nullptr) {
        directory.Area = host.Area;
        directory.Failure.clear();
        return;
      }
      if (directory.Failure.empty()) directory.Failure = host.Failure;
    }
  }

  std::uint64_t TopSystem() {
    if (!TopSystemKnown) {
      TopSystemValue = Top.FileSystem();
      TopSystemKnown = true;
    }
    return TopSystemValue;
  }

  const rtl::TDirectoryHandle& Top;
  bool TopSystemKnown = false;
  std::uint64_t TopSystemValue = 0;
  std::unordered_map<std::string, std::size_t> Index;
  std::vector<TDirectory> Directories;
  std::map<std::string, THost> Hosts;
  std::vector<std::unique_ptr<TWorkArea>> Made;
  std::vector<std::string> HostPaths;
};

// What one thread needs to expand entries: its own read handle of the
// carrier (payloads are read through bounded views of it), an output
// buffer, its own directory in each work area, and its own chain of the
// target's directories to look up what an entry will replace.
class TExpander {
public:
  TExpander(const std::string& carrierName, std::int64_t carrierSize, const rtl::TDirectoryHandle& top,
            const TWorkAreas& areas, const TUnpackOptions& options)
      : File(carrierName, rtl::fmOpenRead | rtl::fmShareDenyWrite), Carrier(File, ReadBufferSize), Areas(areas),
        Replace(options.Replace), Tree(top), Buffer(OutputBufferSize) {
    rtl::FailIf<ECarrierToolError>(Carrier.Size() < carrierSize, SCarrierChanged, {carrierName});
  }

  // Raises what the archive's payload raises, and ECarrierToolError when
  // the work file cannot be made or written (a full disk): the run ends.
  void Expand(TJob& job) {
    if (Keeps(job)) {
      job.Skipped = true;
      return;
    }
    TWorkArea& area = *Areas.AreaOf(job.Directory);
    const rtl::TDirectoryHandle* dir = DirectoryIn(area);
    if (dir == nullptr)
      rtl::Raise<ECarrierToolError>(SNoTempFile, {job.Display, area.Handle().Path(), LastErrorText()});
    job.Work.Dir = dir;
    job.Work.Name = std::to_string(job.Sequence);
    rtl::TFileHandle file = dir->CreateFile(job.Work.Name);
    if (!file.Valid()) {
      job.Work.Name.clear();
      rtl::Raise<ECarrierToolError>(SNoTempFile, {job.Display, dir->Path(), LastErrorText()});
    }
    rtl::TBufferedWriteStream out(file, Buffer);
    try {
      SeekTo(Carrier, job.Header.PayloadOffset);
      ExpandPayload(Carrier, job.Header, out);
      out.Drain();
    } catch (...) {
      if (out.Error() == 0) throw;
    }
    if (out.Error() != 0) rtl::Raise<ECarrierToolError>(SNotWritten, {job.Display, rtl::SysErrorMessage(out.Error())});
    job.Expanded = out.Written();
    // A date that is no DOS date-time leaves the time of extraction.
    file.SetLastWriteDos(job.Header.Date);
    // The bits of the file it replaces. Its flush is the run's barrier
    // (Finish); the disk starts on it now, so that the barrier mostly finds
    // it done.
    Tree.Prepare(file, job.Work, job.Levels);
    if (job.Work.ModeGiven) file.StartWriteBack(0, job.Expanded);
  }

private:
  // Whether the options keep the file at the entry's place (ovlunpack -n,
  // -u): asked before expanding, so that a file kept costs nothing, and
  // only of a file reached through the held directories, as placing would
  // reach it. A link, a directory or a level that is a link is no file to
  // keep: the entry goes on and placing names it, as without the option.
  // One that appears later is replaced as without the option.
  bool Keeps(const TJob& job) {
    if (!Replace) return false;
    const rtl::TEntryStatus old = Tree.Existing(job.Levels);
    return old.Kind == rtl::TEntryKind::File && !Replace(job.Header.Name, job.Header.Date, old.Date);
  }

  // This expander's directory in area, made the first time; nullptr when
  // it cannot be made.
  const rtl::TDirectoryHandle* DirectoryIn(TWorkArea& area) {
    for (const auto& [of, dir] : Dirs) {
      if (of == &area) return dir;
    }
    const rtl::TDirectoryHandle* made = area.NewExpanderDirectory();
    if (made != nullptr) Dirs.emplace_back(&area, made);
    return made;
  }

  rtl::TFileStream File;
  rtl::TBufferedReadStream Carrier;
  const TWorkAreas& Areas;
  std::vector<std::pair<const TWorkArea*, const rtl::TDirectoryHandle*>> Dirs;
  const std::function<bool(const std::string&, std::int32_t, std::int32_t)>& Replace;
  TTargetTree Tree;
  std::vector<std::uint8_t> Buffer;
};

// The expanders of a run, made when a job finds none free (one per thread
// at work at most) and kept for the jobs after it.
class TExpanders {
public:
  TExpanders(const std::string& carrierName, std::int64_t carrierSize, const rtl::TDirectoryHandle& top,
             const TWorkAreas& areas, const TUnpackOptions& options)
      : CarrierName(carrierName), CarrierSize(carrierSize), Top(top), Areas(areas), Options(options) {}

  // Expands job with a free expander; raises what the expansion raises
  // (that expander is dropped with the run).
  void Expand(TJob& job) {
    std::unique_ptr<TExpander> expander;
    {
      const std::lock_guard lock(Mutex);
      if (!Free.empty()) {
        expander = std::move(Free.back());
        Free.pop_back();
      }
    }
    if (!expander) expander = std::make_unique<TExpander>(CarrierName, CarrierSize, Top, Areas, Options);
    expander->Expand(job);
    const std::lock_guard lock(Mutex);
    Free.push_back(std::move(expander));
  }

private:
  const std::string& CarrierName;
  const std::int64_t CarrierSize;
  const rtl::TDirectoryHandle& Top;
  const TWorkAreas& Areas;
  const TUnpackOptions& Options;
  std::mutex Mutex;
  std::vector<std::unique_ptr<TExpander>> Free;
};

// The levels of the target that a run makes, removed again (when empty)
// unless the run gets as far as placing, also by a signal.
class TMadeTarget {
public:
  // Opens target, made with its missing levels; raises ECarrierToolError
  // when it cannot be made or opened.
  explicit TMadeTarget(const std::string& target) {
    std::vector<std::string> missing;
    for (std::string path = target; !path.empty() && !rtl::TDirectoryHandle::Open(path, false).Valid();) {
      missing.push_back(path);
      const std::size_t cut = path.find_last_of(rtl::NativeDelimiters());
      if (cut == std::string::npos || cut == 0) break;
      path.resize(cut);
      while (!path.empty() && path.find_last_of(rtl::NativeDelimiters()) == path.size() - 1) path.pop_back();
    }
    Top = rtl::TDirectoryHandle::Open(target, true);
    if (!Top.Valid()) rtl::Raise<ECarrierToolError>(SNoTarget, {target, LastErrorText()});
    Made = std::move(missing);  // deepest first
    for (const std::string& level : Made) {
      Cleanups.push_back(std::make_unique<rtl::TInterruptCleanup>(level, rtl::TCleanupKind::EmptyDirectory));
    }
  }
  ~TMadeTarget() {
    Cleanups.clear();
    if (Kept) return;
    Top = rtl::TDirectoryHandle();
    for (const std::string& level : Made) rtl::RemoveDirectory(level);
  }
  TMadeTarget(const TMadeTarget&) = delete;
  TMadeTarget& operator=(const TMadeTarget&) = delete;

  const rtl::TDirectoryHandle& Handle() const { return Top; }
  // The run places files: what it made stays.
  void Keep() {
    Kept = true;
    Cleanups.clear();
  }

private:
  rtl::TDirectoryHandle Top;
  std::vector<std::string> Made;
  std::vector<std::unique_ptr<rtl::TInterruptCleanup>> Cleanups;
  bool Kept = false;
};

// Counts jobs of a stage until each is done; the first failure in archive
// order is kept.
class TStage {
public:
  void Add() {
    const std::lock_guard lock(Mutex);
    ++Pending;
  }
  void Done(std::uint64_t sequence, std::string failure = {}) {
    const std::lock_guard lock(Mutex);
    if (!failure.empty() && (Failure.empty() || sequence < FailedAt)) {
      Failure = std::move(failure);
      FailedAt = sequence;
    }
    if (--Pending == 0) AllDone.notify_all();
  }
  // Waits for every job; the first failure, or "".
  std::string Wait() {
    std::unique_lock lock(Mutex);
    AllDone.wait(lock, [this] { return Pending == 0; });
    return Failure;
  }

private:
  std::mutex Mutex;
  std::condition_variable AllDone;
  std::size_t Pending = 0;
  std::string Failure;
  std::uint64_t FailedAt = 0;
};

// Which entries are independent (TJob::Independent): a first walk records
// a digest of every entry's path and of each of its directories' paths,
// letters folded (so that file systems that fold them are served too).
// Eight bytes per entry and per directory; equal digests of different
// paths only cost an entry its independence.
class TIndependence {
public:
  void AddEntry(const std::vector<std::string>& levels) {
    std::uint64_t digest = Start;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      digest = Step(digest, levels[i]);
      (i + 1 < levels.size() ? Directories : Files).push_back(digest);
    }
  }
  void Seal() {
    std::sort(Files.begin(), Files.end());
    std::sort(Directories.begin(), Directories.end());
    Directories.erase(std::unique(Directories.begin(), Directories.end()), Directories.end());
  }
  bool Independent(const std::vector<std::string>& levels) const {
    std::uint64_t digest = Start;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
      digest = Step(digest, levels[i]);
      if (std::binary_search(Files.begin(), Files.end(), digest)) return false;
    }
    digest = Step(digest, levels.back());
    const auto [first, last] = std::equal_range(Files.begin(), Files.end(), digest);
    return last - first == 1 && !std::binary_search(Directories.begin(), Directories.end(), digest);
  }

private:
  static constexpr std::uint64_t Start = 0xCBF29CE484222325ull;  // FNV-1a 64
  static std::uint64_t Step(std::uint64_t digest, const std::string& level) {
    for (const char c : level) {
      const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      digest = (digest ^ static_cast<unsigned char>(folded)) * 0x100000001B3ull;
    }
    return (digest ^ 0x2Fu) * 0x100000001B3ull;  // the separator
  }

  std::vector<std::uint64_t> Files;
  std::vector<std::uint64_t> Directories;
};

// What an entry will write, as the archive tells: a compressed entry its
// container's size field, a stored one its length. Read from the headers'
// stream, which is left at the payload.
std::int64_t WritesOf(rtl::TStream& headers, const TEntryHeader& header) {
  if (!header.Compressed()) return header.Length();
  std::uint8_t bytes[ContainerHeaderSize];
  TContainerHeader container;
  if (header.Length() < ContainerHeaderSize || headers.Read(bytes) != static_cast<std::int64_t>(sizeof bytes) ||
      !ReadContainerHeader(bytes, container) || container.Size < 0) {
    return header.Length();
  }
  return container.Size;
}

}  // namespace

bool UnpackCarrier(const std::string& carrierName, const std::string& targetName, const TUnpackOptions& options) {
  // What readers ended outright (kill -9) left in the temporary-files
  // directory; ovlunpack sweeps it as every reader does.
  SweepReaderTrees();
  SetEntryCodePage(options.CodePage);
  const std::string target = rtl::NativePathName(targetName);
  auto carrier = TExeCfgArrayReader::OpenOverlay(carrierName, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  if (!carrier) return true;
  const std::int64_t archiveStart = carrier->Position();
  const std::int64_t carrierSize = carrier->Size();

  // 1. The whole archive first, expanding nothing.
  std::vector<TJob> jobs;
  TIndependence independence;
  {
    rtl::TBufferedReadStream headers(*carrier, ReadBufferSize);
    SeekTo(headers, archiveStart);
    std::int64_t entryStart = archiveStart;
    try {
      for (TJob job; ReadEntryHeader(headers, job.Header); job = TJob()) {
        job.Sequence = jobs.size();
        job.Refused = HostEntryName(job.Header.Name, job.HostName);
        if (job.Refused == nullptr) {
          job.Levels = SplitLevels(job.HostName);
          independence.AddEntry(job.Levels);
          job.Skipped = options.Select && !options.Select(job.Header.Name);
        }
        std::int64_t writes = 0;
        if (job.Refused == nullptr && !job.Skipped) writes = WritesOf(headers, job.Header);
        SkipPayload(headers, job.Header);
        job.Expanded = writes;  // until it is expanded: what it will write
        jobs.push_back(std::move(job));
        entryStart = headers.Position();
      }
    } catch (...) {
      // An archive cut short: the report says where.
      const rtl::TErrorContext context(
          rtl::FormatText(SReadingEntry, {std::to_string(jobs.size() + 1), std::to_string(entryStart)}));
      throw;
    }
  }
  independence.Seal();

  TMadeTarget made(target);
  const rtl::TDirectoryHandle& top = made.Handle();
  if (jobs.empty()) {
    made.Keep();
    return true;
  }
  rtl::TFileIdentity carrierIdentity;
  const bool carrierKnown = rtl::GetFileIdentity(carrierName, carrierIdentity);

  // 2. The work areas, and the room they need.
  TWorkAreas areas(top);
  std::size_t toExpand = 0;
  for (TJob& job : jobs) {
    if (job.Refused != nullptr || job.Skipped) continue;
    job.Display = PrintableName(JoinLevels(top.Path(), job.Levels));
    job.Directory = areas.DirectoryOf(job.Levels);
    job.Independent = independence.Independent(job.Levels);
  }
  areas.Assign();
  for (TJob& job : jobs) {
    if (job.Refused != nullptr || job.Skipped || areas.AreaOf(job.Directory) == nullptr) continue;
    areas.AreaOf(job.Directory)->Needed += job.Expanded;
    job.Expanded = 0;
    ++toExpand;
  }
  for (std::size_t i = 0; i < areas.Areas().size(); ++i) {
    const TWorkArea& area = *areas.Areas()[i];
    const std::int64_t free = area.Handle().FreeSpace();
    if (free >= 0 && area.Needed > free) {
      rtl::Raise<ECarrierToolError>(SNoRoom, {areas.HostOf(i), std::to_string(area.Needed), std::to_string(free)});
    }
  }

  // 3. Expansion. The pool goes (its jobs done or dropped, its threads
  // joined) before the hand-over and the expanders.
  TExpanders expanders(carrierName, carrierSize, top, areas, options);
  const unsigned workers = rtl::WorkerThreads(options.Threads, toExpand);
  const std::size_t window = WindowBase + WindowPerThread * std::max(workers, 1u);
  rtl::TOrderedHandOver<bool> expanded(window);
  std::optional<rtl::TThreadPool> pool(std::in_place, workers);
  std::vector<TJob*> replacing;
  try {
    std::size_t submitted = 0, taken = 0;
    const auto submitUpTo = [&](std::size_t limit) {
      for (; submitted < jobs.size() && submitted < limit; ++submitted) {
        TJob& job = jobs[submitted];
        if (job.Refused != nullptr || job.Skipped || areas.AreaOf(job.Directory) == nullptr) continue;
        pool->Submit([&expanded, &expanders, &job] {
          if (expanded.Stopped()) return;
          expanded.Run(job.Sequence, [&] {
            expanders.Expand(job);
            return true;
          });
        });
      }
    };
    submitUpTo(window);
    for (; taken < jobs.size(); ++taken) {
      TJob& job = jobs[taken];
      if (job.Refused == nullptr && !job.Skipped && areas.AreaOf(job.Directory) != nullptr) {
        try {
          expanded.Take(job.Sequence);
        } catch (...) {
          // The report names the entry that could not be expanded.
          const rtl::TErrorContext context(rtl::FormatText(SExpandingEntry, {PrintableName(job.Header.Name)}));
          throw;
        }
        if (job.Work.ModeGiven) replacing.push_back(&job);
      }
      submitUpTo(taken + 1 + window);
    }
  } catch (...) {
    expanded.Stop();
    pool.reset();
    throw;
  }

  // 4. The barrier: each file that replaces one is on disk before any
  // rename. Their writing was started as each was expanded; what counts
  // now is how many flushes wait at once, as one journal commit serves all
  // that wait for it. With enough workers they flush the files together;
  // with few, one flush of each work area's file system (where the system
  // has one) serves all of its files, though it writes whatever else waits
  // there too. Measured on /usr/include into a full target: 0.13 s at 15
  // threads, 0.27 s for one syncfs, 0.55 to 13 s one file after the other.
  if (!replacing.empty()) {
    std::vector<const TWorkArea*> synced;
    if (pool->Threads() < FlushesTogether) {
      for (const auto& area : areas.Areas()) {
        if (area->Handle().SyncFileSystem()) synced.push_back(area.get());
      }
    }
    TStage flushes;
    for (TJob* job : replacing) {
      if (job->Work.ModeApplied &&
          std::find(synced.begin(), synced.end(), areas.AreaOf(job->Directory)) != synced.end()) {
        job->Work.Flushed = true;
        continue;
      }
      flushes.Add();
      pool->Submit([&flushes, job] {
        std::string message;
        TTargetTree::Finish(job->Work, job->Display, message);
        flushes.Done(job->Sequence, message.empty() ? std::string() : "carrierTool : " + message);
      });
    }
    const std::string failure = flushes.Wait();
    if (!failure.empty()) throw ECarrierToolError(failure);
  }

  // 5. Placement, grouped by target directory; the entries that meet
  // others in one group of their own.
  made.Keep();
  std::vector<std::vector<TJob*>> groups;
  {
    std::vector<std::size_t> groupOf(areas.Count(), SIZE_MAX);
    std::size_t shared = SIZE_MAX;
    for (TJob& job : jobs) {
      if (job.Refused != nullptr || job.Skipped || areas.AreaOf(job.Directory) == nullptr) continue;
      std::size_t& group = job.Independent ? groupOf[job.Directory] : shared;
      if (group == SIZE_MAX) {
        group = groups.size();
        groups.emplace_back();
      }
      groups[group].push_back(&job);
    }
  }
  {
    TStage placing;
    for (std::vector<TJob*>& group : groups) {
      placing.Add();
      pool->Submit([&placing, &group, &top, carrierKnown, &carrierIdentity] {
        TTargetTree tree(top);
        if (carrierKnown) tree.Protect(carrierIdentity);
        for (TJob* job : group) {
          job->Placed = tree.Place(job->Work, job->Levels, job->Display, job->Failure);
          TWorkArea::Forget(*job);  // gone already when it was renamed
        }
        placing.Done(0);
      });
    }
    placing.Wait();
  }
  areas.Clear();

  // 6. The reports.
  const TToolEvents& events = options.Events;
  const auto fail = [&events](const std::string& message) {
    if (events.Failure) {
      events.Failure(message);
    } else if (events.Warning) {
      events.Warning(message);
    }
  };
  bool allPlaced = true;
  for (const TJob& job : jobs) {
    if (job.Skipped) continue;
    allPlaced = allPlaced && job.Placed;
    if (job.Refused != nullptr) {
      std::string text = PassedOverMessage(job.Header.Name, job.Refused);
      text.pop_back();  // the events' texts have no line break
      fail(text);
    } else if (!areas.FailureOf(job.Directory).empty()) {
      fail(rtl::FormatText(SNoWorkArea, {job.Display, areas.FailureOf(job.Directory)}));
    } else if (!job.Placed) {
      fail(job.Failure);
    } else if (events.FileDone) {
      events.FileDone(job.HostName, job.Expanded, job.Header.Length());
    }
  }
  pool.reset();
  return allPlaced;
}

}  // namespace ovl
