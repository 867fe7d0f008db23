#include "carrierTool.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <string_view>
#include <vector>

#include "cfgArray.h"
#include "fileSys.h"
#include "fileUtils.h"
#include "runtime/FileNames.h"
#include "runtime/Interrupt.h"
#include "runtime/OsFiles.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkDirectory.h"

namespace ovl {
namespace {

// Fixed messages of ECarrierToolError; each %s takes one argument in order.
constexpr const char* SNoRawSection = "carrierTool : %s has no section with raw data to carry an archive";
constexpr const char* SNoWorkDirectoryBeside = "carrierTool : cannot make a work directory beside %s: %s";
constexpr const char* SNotDurable = "carrierTool : cannot flush the new carrier %s to disk: %s";
constexpr const char* SNoMode = "carrierTool : cannot give the new carrier the permissions of %s: %s";
constexpr const char* SCarrierNotReplaced = "carrierTool : cannot put the new carrier in place of %s: %s";
constexpr const char* SCarrierNotWritten = "carrierTool : cannot write the new carrier beside %s: %s";
constexpr const char* SBeingPacked = "carrierTool : another process is packing %s; try again when it has finished";
constexpr const char* SCarrierChanged =
    "carrierTool : %s changed while it was being packed (another program wrote or replaced it); it is left as it is "
    "now, without the new archive";
// EFOpenError texts, in the form the file streams give them.
constexpr const char* SCannotOpen = "Cannot open file \"%s\". %s";
constexpr const char* SIsTheCarrier = "It is the carrier being packed";
// Warnings.
constexpr const char* SForeignOverlay =
    "%s: the %s bytes behind the image were no archive of ours (another tool's data?); they are replaced";
constexpr const char* SOwnerNotKept =
    "%s: the new carrier could not be given the old one's owner and group (the system lets only root give a file "
    "away); it now belongs to this user";
constexpr const char* SOtherNames =
    "%s: the carrier has other names (hard links), which keep the old bytes; only this name gets the new carrier";

std::string LastErrorText() { return rtl::SysErrorMessage(rtl::LastError()); }

// "dir/app.exe" on Windows too: the directory part ends at either separator.
std::string DirectoryOf(const std::string& path) {
  return ovl::DirectoryPart(rtl::NativePathName(path), rtl::NativePathStyle());
}

using rtl::SeekTo;

// The dot-named work directory beside the carrier in which the new carrier
// is built, locked while this process lives. Work directories that earlier
// runs left behind (a hard kill removes nothing) are swept first. The
// directory is removed, with whatever it holds, when the run leaves it,
// also through SIGINT, SIGTERM or SIGHUP.
class TPackWorkDirectory {
public:
  explicit TPackWorkDirectory(const std::string& besideFile)
      : Work(MakeWork(besideFile)), Cleanup(Work.Path(), rtl::TCleanupKind::Tree) {
    NewFile = Work.Path() + rtl::NativePathStyle().Delimiter + NewCarrierName;
  }
  const std::string& Dir() const { return Work.Path(); }
  TPackWorkDirectory(const TPackWorkDirectory&) = delete;
  TPackWorkDirectory& operator=(const TPackWorkDirectory&) = delete;

  std::string NewFile;

private:
  static rtl::TWorkDirectory MakeWork(const std::string& besideFile) {
    const std::string dir = DirectoryOf(besideFile);
    // What the pack puts there: the new carrier and spill files.
    const rtl::TWorkKind kind{WorkStem, [](std::string_view name) {
                                return name == NewCarrierName || (name.starts_with("ovl") && name.ends_with(".tmp"));
                              }};
    rtl::SweepWorkDirectories(dir, kind);
    rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(dir, WorkStem);
    rtl::FailIf<ECarrierToolError>(!work.Valid(), SNoWorkDirectoryBeside, {besideFile, LastErrorText()});
    return work;
  }

  static constexpr const char* WorkStem = "ovlpack";
  static constexpr const char* NewCarrierName = "carrier";
  rtl::TWorkDirectory Work;
  rtl::TInterruptCleanup Cleanup;
};

// ---- Preparing files on worker threads ------------------------------------------
//
// The walks run first and list every file (and every warning, at its place)
// in walk order. Workers prepare files, largest first, so that one long
// file does not end the run alone; the calling thread writes the entries
// strictly in walk order, reports warnings and finished files when their
// turn comes, and the first failure in walk order is raised as one thread
// would have raised it, abandoning the work on later files. Memory stays
// bounded: a container longer than SpillLimit goes to a spill file in the
// work directory (a stored file that long stays an open file, read when its
// entry is written), and while the prepared entries waiting for their turn
// hold more than the budget, workers take only the next files in walk
// order, at most four per worker ahead of the writer.

constexpr std::int64_t SpillLimit = std::int64_t{1} << 20;
constexpr std::int64_t WaitingBudget = std::int64_t{40} << 20;
// What a waiting entry costs besides the payload bytes it holds (its name,
// its bookkeeping, for a long stored file an open descriptor).
constexpr std::int64_t EntryCost = std::int64_t{4} << 10;
// At most this many threads code the blocks of one Fast container.
constexpr std::size_t MaxBlockThreads = 8;

struct TWalkItem {
  TFoundFile File;
  std::string Warning;  // not empty: a warning, no file
};

// Raises EFOpenError for the carrier itself found as a source.
void CheckNotCarrier(const TFoundFile& file, const rtl::TFileIdentity* carrier) {
  rtl::TFileIdentity source;
  if (carrier != nullptr && rtl::GetFileIdentity(file.Path, source) && source.SameFile(*carrier)) {
    throw rtl::EFOpenError(rtl::FormatText(SCannotOpen, {file.Path, SIsTheCarrier}));
  }
}

// The scheduling of the files on the pool: one job per file, each
// preparing the file Pick gives it when it starts, its result handed over
// at the file's own slot. Without workers the writer runs each file's job
// itself when it needs the file, in walk order.
class TPackPipeline {
public:
  TPackPipeline(std::vector<TWalkItem>& items, unsigned workers, const std::string& spillDir,
                std::optional<std::int64_t> sourceDateEpoch, const rtl::TFileIdentity* carrier)
      : Items(items), Taken(items.size(), false), Cost(items.size(), 0), Prepared(items.size()), Carrier(carrier),
        Pool(workers) {
    Settings.SpillDirectory = spillDir;
    Settings.MemoryLimit = SpillLimit;
    Settings.Abandon = &Prepared.StopFlag();
    Settings.BlockPool = &Pool;
    Settings.SourceDateEpoch = sourceDateEpoch;
    WorkerCount = Pool.Threads();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].Warning.empty()) {
        Taken[i] = true;
      } else {
        ++UntakenFiles;
      }
    }
    BySize.resize(items.size());
    std::iota(BySize.begin(), BySize.end(), std::size_t{0});
    std::stable_sort(BySize.begin(), BySize.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].File.Size > items[b].File.Size; });
    if (WorkerCount > 0) {
      for (std::size_t n = UntakenFiles; n > 0; --n) Pool.Submit([this] { PrepareNext(); });
    }
  }
  ~TPackPipeline() {
    {
      const std::lock_guard lock(Mutex);
      Prepared.Stop();
    }
    WorkerWake.notify_all();
  }
  TPackPipeline(const TPackPipeline&) = delete;
  TPackPipeline& operator=(const TPackPipeline&) = delete;

  // The prepared entry of item i, waiting for it; raises its failure.
  std::unique_ptr<TPreparedEntry> Take(std::size_t i) {
    if (WorkerCount == 0) PrepareNext();
    return Prepared.Take(i);
  }
  // Item i is written: its memory counts no more, later ones may start.
  void Written(std::size_t i) {
    {
      const std::lock_guard lock(Mutex);
      Waiting -= Cost[i];
      Next = i + 1;
    }
    WorkerWake.notify_all();
  }

private:
  // The next item to prepare under the lock, or Items.size() when none is
  // left; waits while the budget lets only walk order go on.
  std::size_t Pick(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (Prepared.Stopped()) return Items.size();
      while (BigCursor < BySize.size() && Taken[BySize[BigCursor]]) ++BigCursor;
      while (WalkCursor < Taken.size() && Taken[WalkCursor]) ++WalkCursor;
      if (WalkCursor == Taken.size()) return Items.size();
      if (WorkerCount == 0) return WalkCursor;
      if (Waiting < WaitingBudget) return BySize[BigCursor];
      // Over budget: only the files the writer will need next.
      if (WalkCursor <= Next + 4 * WorkerCount) return WalkCursor;
      WorkerWake.wait(lock);
    }
  }

  // One file's job.
  void PrepareNext() {
    std::unique_lock lock(Mutex);
    const std::size_t i = Pick(lock);
    if (i == Items.size()) return;
    Taken[i] = true;
    --UntakenFiles;
    // The other workers that will find no file left when they finish theirs
    // lend themselves to the blocks of a long Fast file (the last files of
    // a run): helper jobs queued behind every file's job, run when a worker
    // is free.
    TPrepareSettings settings = Settings;
    const std::size_t spare = WorkerCount > 1 + UntakenFiles ? WorkerCount - 1 - UntakenFiles : 0;
    settings.BlockHelpers = static_cast<unsigned>(std::min<std::size_t>(spare, MaxBlockThreads - 1));
    lock.unlock();
    Prepared.Run(i, [&] {
      std::unique_ptr<TPreparedEntry> entry;
      try {
        CheckNotCarrier(Items[i].File, Carrier);
        entry = PrepareEntry(Items[i].File, settings);
      } catch (...) {
        Finished(i, EntryCost);
        throw;
      }
      Finished(i, EntryCost + entry->MemoryHeld());
      return entry;
    });
  }
  // Counted before the entry is handed over, so that Written finds its cost.
  void Finished(std::size_t i, std::int64_t cost) {
    const std::lock_guard lock(Mutex);
    Cost[i] = cost;
    Waiting += cost;
  }

  std::vector<TWalkItem>& Items;
  std::vector<bool> Taken;
  std::vector<std::int64_t> Cost;  // what item i's entry holds until it is written
  rtl::TOrderedHandOver<std::unique_ptr<TPreparedEntry>> Prepared;
  const rtl::TFileIdentity* Carrier;
  std::size_t WorkerCount = 0;
  std::vector<std::size_t> BySize;
  TPrepareSettings Settings;
  std::mutex Mutex;
  std::condition_variable WorkerWake;
  std::size_t BigCursor = 0;
  std::size_t WalkCursor = 0;
  std::size_t Next = 0;  // the item the writer waits for
  std::int64_t Waiting = 0;
  std::size_t UntakenFiles = 0;  // files no job has taken yet
  rtl::TThreadPool Pool;         // last: its jobs are done and its threads joined first
};

void WriteItems(TCfgArrayWriter& writer, std::vector<TWalkItem>& items, unsigned threads, const std::string& spillDir,
                std::optional<std::int64_t> sourceDateEpoch, const rtl::TFileIdentity* carrier,
                const TToolEvents& events) {
  std::size_t files = 0;
  for (const TWalkItem& item : items) files += item.Warning.empty() ? 1u : 0u;
  TPackPipeline pipeline(items, rtl::WorkerThreads(threads, files), spillDir, sourceDateEpoch, carrier);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].Warning.empty()) {
      if (events.Warning) events.Warning(items[i].Warning);
    } else {
      const rtl::TErrorContext context("while storing the file \"" + items[i].File.Path + "\"");
      const auto entry = pipeline.Take(i);
      writer.WriteEntry(*entry);
      if (events.FileDone) events.FileDone(entry->Name, entry->Size, entry->Length);
    }
    pipeline.Written(i);
  }
}

// 20000 as "20,000".
std::string GroupedDigits(std::int64_t value) {
  std::string digits = std::to_string(value);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  }
  return digits;
}

// How many bytes lie between the overlay start and the archive's end that
// are no archive of ours (another tool's payload behind the image); 0 for
// none or an archive: entry after entry to the end mark, nothing behind
// it. The carrier is left at the overlay start.
std::int64_t ForeignOverlayBytes(TCarrierStream& carrier, std::int64_t overlayStart) {
  const std::int64_t end = carrier.Size();
  if (end <= overlayStart) return 0;
  bool archive = false;
  try {
    SeekTo(carrier, overlayStart);
    for (TEntryHeader entry; ReadEntryHeader(carrier, entry);) SkipPayload(carrier, entry);
    archive = carrier.Position() == end;
  } catch (const rtl::Exception&) {
  }
  SeekTo(carrier, overlayStart);
  return archive ? 0 : end - overlayStart;
}

// Runs write, a step that writes the new carrier on this thread; a failed
// write there names the carrier and the system's reason ("No space left on
// device") instead of the stream's bare "Stream write error".
template <class Write>
void WritingNewCarrier(const std::string& carrierName, Write write) {
  try {
    write();
  } catch (const rtl::EWriteError&) {
    rtl::Raise<ECarrierToolError>(SCarrierNotWritten, {carrierName, LastErrorText()});
  }
}

}  // namespace

void PackCarrier(const std::string& carrierName, std::span<const std::string> paths, const TPackOptions& options) {
  SetEntryCodePage(options.CodePage);
  // A linked carrier is replaced where it really lives, as writing in place
  // would have changed it there.
  const std::string resolved = rtl::ResolvePath(carrierName);
  const std::string carrierPath = resolved.empty() ? carrierName : resolved;
  // Held against other writers only: programs may go on reading the
  // carrier while it is repacked (on POSIX those that have it open keep
  // reading the old file after the rename). A carrier this process may not
  // write is refused as writing in place would have refused it.
  auto carrier = TExeCfgArrayReader::OpenOverlay(carrierPath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  rtl::FailIf<ECarrierToolError>(carrier == nullptr, SNoRawSection, {carrierName});
  // One packer at a time: the claim is held from here to the rename, so a
  // second packer of this file, by any of its names, fails at once instead
  // of having its archive replaced in silence by the last one to finish. A
  // file system without locks packs unclaimed; the check before the rename
  // still catches a carrier that changed meanwhile.
  if (!carrier->Handle().TryClaim()) {
    rtl::FailIf<ECarrierToolError>(rtl::IsClaimedElsewhere(rtl::LastError()), SBeingPacked, {carrierName});
  }
  // What was read, to be sure before the rename that it is still the carrier.
  rtl::TFileStamp wasRead;
  const bool stamped = rtl::GetHandleStamp(carrier->Handle(), wasRead);
  if (!rtl::CanWriteFile(carrierPath)) {
    throw rtl::EFOpenError(rtl::FormatText(SCannotOpen, {carrierPath, LastErrorText()}));
  }
  // The carrier is known by identity, so that no mask can make it a source
  // of its own archive whatever name leads to it.
  rtl::TFileIdentity carrierId;
  const bool identified = rtl::GetFileIdentity(carrierPath, carrierId);
  if (identified && carrierId.Links > 1 && options.Events.Warning) {
    options.Events.Warning(rtl::FormatText(SOtherNames, {carrierName}));
  }
  const std::int64_t overlayStart = carrier->Position();
  const TCarrierPackRules peRules{options.StripSignature};
  CheckCarrierForPacking(*carrier, carrierName, peRules);
  const std::int64_t foreign = ForeignOverlayBytes(*carrier, overlayStart);

  TPackWorkDirectory work(carrierPath);
  auto newFile = std::make_unique<rtl::TFileStream>(work.NewFile, rtl::fmCreate);
  rtl::TFileStream& out = *newFile;
  // An image whose last section ends behind the file's end gets the gap
  // filled with zeros, as writing at the overlay start in place would.
  const std::int64_t kept = std::min(overlayStart, carrier->Size());
  if (kept > 0) {
    SeekTo(*carrier, 0);
    WritingNewCarrier(carrierName, [&] { out.CopyFrom(*carrier, kept); });
  }
  SeekTo(out, overlayStart);

  {
    TCfgArrayWriter writer(std::move(newFile));
    // As writer.Add, the files prepared on worker threads.
    std::vector<TWalkItem> items;
    for (const std::string& path : paths) {
      TWalkSummary walked;
      WalkPath(
          path,
          [&](const TFoundFile& file) {
            items.push_back({file, {}});
          },
          [&](const std::string& text) {
            TWalkItem warning;
            warning.Warning = text;
            items.push_back(std::move(warning));
          },
          options.PathWalked ? &walked : nullptr);
      if (options.PathWalked) options.PathWalked(path, walked);
    }
    WritingNewCarrier(carrierName, [&] {
      WriteItems(writer, items, options.Threads, work.Dir(), options.SourceDateEpoch, identified ? &carrierId : nullptr,
                 options.Events);
      writer.Finish();
      FinishPackedCarrier(*carrier, out, peRules);
    });
    // Each call before its guard: the reason must be read after the failure.
    const bool flushed = out.Handle().Flush();
    rtl::FailIf<ECarrierToolError>(!flushed, SNotDurable, {carrierName, LastErrorText()});
  }
  bool ownerKept = true;
  const bool moded = rtl::CopyFileMode(carrierPath, work.NewFile, &ownerKept);
  rtl::FailIf<ECarrierToolError>(!moded, SNoMode, {carrierName, LastErrorText()});
  // A carrier written in place or replaced while it was packed (a build
  // step that writes a new program meanwhile) is left as it is now: the
  // rename would put the old program back under the new archive.
  rtl::TFileStamp now;
  rtl::FailIf<ECarrierToolError>(stamped && !(rtl::GetFileStamp(carrierPath, now) && now.Same(wasRead)),
                                 SCarrierChanged, {carrierName});
  // Windows replaces no file that is still open (access denied), so there
  // the carrier, and its claim, go before the rename; elsewhere both are
  // held across it.
  if (rtl::ReplaceNeedsTargetClosed()) carrier.reset();
  const bool replaced = rtl::ReplaceFile(work.NewFile, carrierPath);
  rtl::FailIf<ECarrierToolError>(!replaced, SCarrierNotReplaced, {carrierName, LastErrorText()});
  carrier.reset();
  // The carrier is new and complete from here on; a directory that cannot be
  // synced (some file systems refuse) only leaves the rename's durability to
  // the system.
  rtl::SyncDirectory(DirectoryOf(carrierPath));
  // Said once the new carrier is in place: a failed run replaced nothing.
  if (options.Events.Warning) {
    if (foreign > 0) options.Events.Warning(rtl::FormatText(SForeignOverlay, {carrierName, GroupedDigits(foreign)}));
    if (!ownerKept) options.Events.Warning(rtl::FormatText(SOwnerNotKept, {carrierName}));
  }
}

}  // namespace ovl
