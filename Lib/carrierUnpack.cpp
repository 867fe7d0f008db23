// UnpackCarrier: the archive's entries expanded straight into the target.
//
// Outline of a run:
//   1. The archive is walked once without expanding anything, so that an
//      archive cut short changes nothing in the target.
//   2. The target is opened (made with its missing levels) and a dot-named
//      work directory is made in it.
//   3. Entries go through a window in archive order. Worker threads ask
//      the options' Replace about the file an entry would replace (through
//      the directory handles they hold), expand each entry into a file of
//      its own in the work directory (created exclusively), set its date
//      and, when it is to replace a file, give it that file's permission
//      bits and flush it to disk.
//   4. Each expanded file is put in place by the target's tree
//      (targetTree.h): its directory opened level by level from the
//      target's handle (made when missing, never through a link), the name
//      itself checked, the work file renamed over it. An entry that no
//      other entry can meet (TIndependence) is placed by its worker; the
//      others by the calling thread in archive order, so a later entry of
//      the same name wins whatever the order in which the workers finish.
//      Reports go out on the calling thread in archive order.
// Every operation in the target is relative to an open directory handle, so
// a level swapped for a link during the run cannot redirect a write.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
constexpr const char* SExpandingEntry = "while expanding the entry \"%s\"";
constexpr const char* SNoTempFile = "%s: cannot create a file in %s: %s";
constexpr const char* SNotWritten = "%s: cannot write the file: %s";

// The carrier is read through this much memory per thread.
constexpr std::size_t ReadBufferSize = std::size_t{64} << 10;
// Work files are written through this much memory per thread.
constexpr std::size_t OutputBufferSize = std::size_t{256} << 10;
// Entries read ahead of the one being committed, per worker thread and in all.
constexpr std::size_t WindowPerThread = 16;
constexpr std::size_t WindowBase = 256;

std::string LastErrorText() { return rtl::SysErrorMessage(rtl::LastError()); }

using rtl::SeekTo;

// One entry on its way from the archive to the target.
struct TJob {
  TEntryHeader Header;
  std::uint64_t Sequence = 0;
  const char* Refused = nullptr;  // HostEntryName's reason: nothing is expanded
  bool Skipped = false;           // left out by the options' Select or Replace: nothing is expanded
  std::string HostName;           // the entry's name on this system
  std::vector<std::string> Levels;
  std::string Display;  // the target file's path, for messages

  bool Expanding = false;  // handed to the pool: its slot is taken before its commit

  // Filled in by the job that expands it.
  TWorkFile Work;  // in the expander's directory of the work area
  std::int64_t Expanded = 0;
  std::string Failure;  // why the entry cannot reach the target
  // No other entry of the archive names the same file, one of its
  // directories, or a file where one of its directories must be: the
  // order of placing it does not matter, so its worker places it.
  bool Independent = false;
  bool Placed = false;  // placed by its worker
  std::string Warning;  // its worker's message for the calling thread
};

// The dot-named directory inside the target that holds expanded files until
// they are renamed into place: a work directory whose lock this process
// holds, so that the next run sweeps it when a hard kill left it. It goes
// with whatever is left in it when the run ends, also through SIGINT,
// SIGTERM or SIGHUP.
class TWorkArea {
public:
  explicit TWorkArea(const rtl::TDirectoryHandle& top) {
    // What it holds: one numbered directory per expander.
    const rtl::TWorkKind kind{WorkStem, [](std::string_view name) {
                                return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
                              }};
    rtl::SweepWorkDirectories(top.Path(), kind);
    Work = rtl::TWorkDirectory::Create(top.Path(), WorkStem);
    if (Work.Valid()) {
      // Reached again through the target's handle, and never through a link.
      const std::string& path = Work.Path();
      const std::size_t cut = path.find_last_of(rtl::NativeDelimiters());
      Dir = top.OpenSub(cut == std::string::npos ? path : path.substr(cut + 1), false);
    }
    if (!Dir.Valid()) rtl::Raise<ECarrierToolError>(SNoWorkDirectoryIn, {top.Path(), LastErrorText()});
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
  // work area.
  const rtl::TDirectoryHandle& NewExpanderDirectory() {
    const std::lock_guard lock(Mutex);
    const std::string name = std::to_string(Subs.size());
    rtl::TDirectoryHandle sub = Dir.MakeDirectory(name, 0700) ? Dir.OpenSub(name, false) : rtl::TDirectoryHandle();
    if (!sub.Valid()) rtl::Raise<ECarrierToolError>(SNoWorkDirectoryIn, {Dir.Path(), LastErrorText()});
    Subs.push_back(std::move(sub));
    return Subs.back();
  }
  static void Forget(TJob& job) {
    if (job.Work.Name.empty()) return;
    job.Work.Dir->DeleteFile(job.Work.Name);
    job.Work.Name.clear();
  }

private:
  static constexpr const char* WorkStem = "ovlunpack";
  rtl::TWorkDirectory Work;
  rtl::TDirectoryHandle Dir;
  std::unique_ptr<rtl::TInterruptCleanup> Cleanup;
  std::mutex Mutex;
  std::deque<rtl::TDirectoryHandle> Subs;  // a deque: references stay valid
};

// Puts an expanded entry's file in place through the target's tree
// (TTargetTree::Place), and forgets its work file when it is not placed.
// One per thread.
class TPlacer {
public:
  explicit TPlacer(TTargetTree& tree) : Tree(tree) {}

  // True when placed; else message says why.
  bool Place(TJob& job, std::string& message) {
    bool placed = false;
    if (job.Failure.empty()) {
      placed = Tree.Place(job.Work, job.Levels, job.Display, message);
    } else {
      message = job.Failure;
    }
    TWorkArea::Forget(job);  // gone already when it was renamed
    return placed;
  }

private:
  TTargetTree& Tree;
};

// What one thread needs to expand entries: its own read handle of the
// carrier (payloads are read through bounded views of it), an output
// buffer, and its own chain of the target's directories to look up what an
// entry will replace.
class TExpander {
public:
  TExpander(const std::string& carrierName, std::int64_t carrierSize, const rtl::TDirectoryHandle& top, TWorkArea& work,
            const TUnpackOptions& options)
      : File(carrierName, rtl::fmOpenRead | rtl::fmShareDenyWrite), Carrier(File, ReadBufferSize),
        WorkDir(work.NewExpanderDirectory()), Replace(options.Replace), Tree(top), Placer(Tree),
        Buffer(OutputBufferSize) {
    rtl::FailIf<ECarrierToolError>(Carrier.Size() < carrierSize, SCarrierChanged, {carrierName});
  }

  // Raises what the archive's payload raises: the archive cannot be read
  // further.
  void Expand(TJob& job) {
    if (Keeps(job)) {
      job.Skipped = true;
      return;
    }
    ExpandFile(job);
    // A work file that will not be placed gives its room back at once: on
    // a full disk the entries after it may still fit.
    if (!job.Failure.empty()) TWorkArea::Forget(job);
    if (job.Independent) job.Placed = Placer.Place(job, job.Warning);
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

  void ExpandFile(TJob& job) {
    job.Work.Dir = &WorkDir;
    job.Work.Name = std::to_string(job.Sequence);
    rtl::TFileHandle file = WorkDir.CreateFile(job.Work.Name);
    if (!file.Valid()) {
      job.Work.Name.clear();
      job.Failure = rtl::FormatText(SNoTempFile, {job.Display, WorkDir.Path(), LastErrorText()});
      return;
    }
    rtl::TBufferedWriteStream out(file, Buffer);
    try {
      SeekTo(Carrier, job.Header.PayloadOffset);
      ExpandPayload(Carrier, job.Header, out);
      out.Drain();
    } catch (...) {
      if (out.Error() == 0) throw;
    }
    if (out.Error() != 0) {
      job.Failure = rtl::FormatText(SNotWritten, {job.Display, rtl::SysErrorMessage(out.Error())});
      return;
    }
    job.Expanded = out.Written();
    // A date that is no DOS date-time leaves the time of extraction.
    file.SetLastWriteDos(job.Header.Date);
    // Whole on disk with the bits of the file it replaces; checked again
    // when the entry is placed.
    Tree.Prepare(file, job.Work, job.Levels, job.Display, job.Failure);
  }

  rtl::TFileStream File;
  rtl::TBufferedReadStream Carrier;
  const rtl::TDirectoryHandle& WorkDir;
  const std::function<bool(const std::string&, std::int32_t, std::int32_t)>& Replace;
  TTargetTree Tree;
  TPlacer Placer;
  std::vector<std::uint8_t> Buffer;
};

// The expanders of a run, made when a job finds none free (one per thread
// at work at most) and kept for the jobs after it.
class TExpanders {
public:
  TExpanders(const std::string& carrierName, std::int64_t carrierSize, const rtl::TDirectoryHandle& top,
             TWorkArea& work, const TUnpackOptions& options)
      : CarrierName(carrierName), CarrierSize(carrierSize), Top(top), Work(work), Options(options) {}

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
    if (!expander) expander = std::make_unique<TExpander>(CarrierName, CarrierSize, Top, Work, Options);
    expander->Expand(job);
    const std::lock_guard lock(Mutex);
    Free.push_back(std::move(expander));
  }

private:
  const std::string& CarrierName;
  const std::int64_t CarrierSize;
  const rtl::TDirectoryHandle& Top;
  TWorkArea& Work;
  const TUnpackOptions& Options;
  std::mutex Mutex;
  std::vector<std::unique_ptr<TExpander>> Free;
};

// The calling thread's half: puts expanded entries into the target in
// archive order (or reports those their workers placed), and reports each.
class TCommitter {
public:
  TCommitter(const rtl::TDirectoryHandle& top, const TToolEvents& events) : Events(events), Tree(top), Placer(Tree) {}

  // False when the entry did not reach the target for a reason of the
  // target's, or its name could not be converted (refused names are no
  // failure of the run).
  bool Commit(TJob& job) {
    if (job.Skipped) return true;
    if (job.Refused != nullptr) {
      std::string text = PassedOverMessage(job.Header.Name, job.Refused);
      text.pop_back();  // the events' texts have no line break
      if (!NotInCodePage(job.Refused)) {
        Warn(text);
        return true;
      }
      Fail(text);
      return false;
    }
    std::string message;
    const bool placed = job.Independent ? job.Placed : Placer.Place(job, message);
    if (job.Independent) message = job.Warning;
    if (!placed) Fail(message);
    if (placed && Events.FileDone) Events.FileDone(job.HostName, job.Expanded, job.Header.Length());
    return placed;
  }

private:
  void Warn(const std::string& message) {
    if (Events.Warning) Events.Warning(message);
  }
  void Fail(const std::string& message) {
    if (Events.Failure) {
      Events.Failure(message);
    } else {
      Warn(message);
    }
  }

  const TToolEvents& Events;
  TTargetTree Tree;
  TPlacer Placer;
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

  // The whole archive first, expanding nothing: one cut short reaches
  // nothing, as no entry is put in place before its end is known.
  std::uint64_t entries = 0;
  rtl::TBufferedReadStream headers(*carrier, ReadBufferSize);
  TIndependence independence;
  SeekTo(headers, archiveStart);
  for (TEntryHeader header; ReadEntryHeader(headers, header); ++entries) {
    SkipPayload(headers, header);
    std::string hostName;
    if (HostEntryName(header.Name, hostName) == nullptr) independence.AddEntry(SplitLevels(hostName));
  }
  independence.Seal();
  SeekTo(headers, archiveStart);

  const rtl::TDirectoryHandle top = rtl::TDirectoryHandle::Open(target, true);
  if (!top.Valid()) rtl::Raise<ECarrierToolError>(SNoTarget, {target, LastErrorText()});
  if (entries == 0) return true;
  TWorkArea work(top);
  TCommitter committer(top, options.Events);

  // Jobs live in the window from their header until their commit; the
  // pool goes (its jobs done or dropped, its threads joined) before the
  // hand-over, the window and the expanders.
  TExpanders expanders(carrierName, carrierSize, top, work, options);
  std::deque<std::unique_ptr<TJob>> window;
  const unsigned workers = rtl::WorkerThreads(options.Threads, entries);
  const std::size_t windowSize = WindowBase + WindowPerThread * std::max(workers, 1u);
  rtl::TOrderedHandOver<bool> expanded(windowSize);
  // Without workers each job runs when it is handed to the pool, as its
  // header is read: the window is read and expanded ahead of the commits.
  std::optional<rtl::TThreadPool> pool(std::in_place, workers);
  const auto forgetAll = [&] {
    expanded.Stop();
    pool.reset();
    for (auto& job : window) TWorkArea::Forget(*job);
  };
  bool allPlaced = true;
  bool more = true;
  std::uint64_t sequence = 0;
  try {
    for (;;) {
      while (more && window.size() < windowSize) {
        auto job = std::make_unique<TJob>();
        if (!ReadEntryHeader(headers, job->Header)) {
          more = false;
          break;
        }
        SkipPayload(headers, job->Header);
        job->Sequence = sequence++;
        job->Refused = HostEntryName(job->Header.Name, job->HostName);
        if (job->Refused == nullptr) {
          job->Levels = SplitLevels(job->HostName);
          job->Display = PrintableName(JoinLevels(top.Path(), job->Levels));
          // Replace is asked by the expander (TExpander::Keeps).
          job->Skipped = options.Select && !options.Select(job->Header.Name);
          if (!job->Skipped) {
            // One thread places everything in order itself.
            job->Independent = pool->Threads() > 0 && independence.Independent(job->Levels);
            job->Expanding = true;
            pool->Submit([&expanded, &expanders, &job = *job] {
              if (expanded.Stopped()) return;
              expanded.Run(job.Sequence, [&] {
                expanders.Expand(job);
                return true;
              });
            });
          }
        }
        window.push_back(std::move(job));
      }
      if (window.empty()) break;
      TJob& front = *window.front();
      if (front.Expanding) {
        try {
          expanded.Take(front.Sequence);
        } catch (...) {
          // The report names the entry whose payload could not be expanded.
          const rtl::TErrorContext context(rtl::FormatText(SExpandingEntry, {PrintableName(front.Header.Name)}));
          throw;
        }
      }
      allPlaced = committer.Commit(front) && allPlaced;
      window.pop_front();
    }
  } catch (...) {
    forgetAll();
    throw;
  }
  return allPlaced;
}

}  // namespace ovl
