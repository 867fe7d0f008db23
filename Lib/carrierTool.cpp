#include "carrierTool.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <string_view>
#include <vector>

#include "cfgArray.h"
#include "fileSys.h"
#include "fileUtils.h"
#include "runtime/FileNames.h"
#include "runtime/HandleStreams.h"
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

using rtl::LastErrorText;

// The read buffer of the walk over the old archive.
constexpr std::size_t OverlayReadBufferSize = std::size_t{256} << 10;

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
// Workers start on files as the walk finds them. Each job takes the
// largest file found and not yet taken, so that one long file does not
// end the run alone; once that is a short one, the job takes a batch of
// short files in walk order instead (at most BatchFiles, about BatchWeight
// of work), so that a file of a hundred bytes does not cost a hand-over of
// its own. The calling thread walks and, between the files it finds,
// writes the entries that are ready, strictly in walk order, taking
// finished entries in runs; once the walks are over it writes the rest,
// waiting for each. The first failure in walk order is raised as one
// thread would have raised it, abandoning the work on later files.
//
// Memory stays bounded: a container longer than SpillLimit goes to a spill
// file in the work directory (a stored file that long stays an open file,
// read when its entry is written), and while the prepared entries waiting
// for their turn hold more than the budget, workers take only the next
// files in walk order, at most four per worker ahead of the writer.
//
// Without workers (-j 1, one processor) the calling thread prepares each
// file as the walk finds it and writes it at once. The threads start with
// the second file found, or with a first one long enough for the Fast
// mode's blocks: a run of one short file starts none.

// The new carrier's write buffer, and how much of it is written before
// its write-out to the disk is started.
constexpr std::size_t OutputBuffer = std::size_t{1} << 20;
constexpr std::int64_t WriteBehind = std::int64_t{8} << 20;
constexpr std::int64_t SpillLimit = std::int64_t{1} << 20;
constexpr std::int64_t WaitingBudget = std::int64_t{40} << 20;
// What a waiting entry costs besides the payload bytes it holds (its name,
// its bookkeeping, for a long stored file an open descriptor).
constexpr std::int64_t EntryCost = std::int64_t{4} << 10;
// A file this long may have its Fast blocks coded on the pool's idle
// threads (as PrepareEntry decides).
constexpr std::int64_t LongFile = std::int64_t{4} << 20;
// One job's batch of short files: at most this many, and about this much
// work, counting each file's opening as FileWeight bytes.
constexpr std::size_t BatchFiles = 64;
constexpr std::int64_t BatchWeight = std::int64_t{256} << 10;
constexpr std::int64_t FileWeight = std::int64_t{4} << 10;
// The writer takes at most this many finished entries at once.
constexpr std::size_t TakeRunLength = 256;

std::int64_t Weight(std::int64_t size) { return size + FileWeight; }

// Raises EFOpenError for the carrier itself found as a source.
void CheckNotCarrier(const TFoundFile& file, const rtl::TFileIdentity* carrier) {
  rtl::TFileIdentity source;
  if (carrier != nullptr && rtl::GetFileIdentity(file.Path, source) && source.SameFile(*carrier)) {
    throw rtl::EFOpenError(rtl::FormatText(SCannotOpen, {file.Path, SIsTheCarrier}));
  }
}

// The scheduling of the files on the pool. File k (in walk order) is
// handed over at slot k; the walk adds files, the writer takes them.
class TPackPipeline {
public:
  TPackPipeline(unsigned threads, const std::string& spillDir, std::optional<std::int64_t> sourceDateEpoch,
                const std::vector<std::string>& storedSuffixes, const rtl::TFileIdentity* carrier)
      : Prepared(InitialSlots), Slots(InitialSlots), Carrier(carrier),
        MaxWorkers(rtl::WorkerThreads(threads, std::numeric_limits<std::uint64_t>::max())) {
    Settings.SpillDirectory = spillDir;
    Settings.MemoryLimit = SpillLimit;
    Settings.Abandon = &Prepared.StopFlag();
    Settings.SourceDateEpoch = sourceDateEpoch;
    Settings.StoredSuffixes = storedSuffixes;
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

  // The walk's next file.
  void AddFile(const TFoundFile& file) {
    bool submit = false;
    {
      const std::lock_guard lock(Mutex);
      const std::size_t k = Items.size();
      Items.push_back({file});
      BySize.push({file.Size, k});
      ++UntakenFiles;
      UntakenWeight += Weight(file.Size);
      if (Items.size() > Slots) {
        Slots *= 2;
        Prepared.Widen(Slots);
      }
      if (!Pool && MaxWorkers > 0 && (Items.size() >= 2 || file.Size >= LongFile)) {
        Pool = std::make_unique<rtl::TThreadPool>(MaxWorkers);
        Settings.BlockPool = Pool.get();
        Threads = Pool->Threads();
      }
      // A job for a batch's worth, or for a long file at once.
      submit = Active < Threads &&
               (UntakenFiles >= BatchFiles || UntakenWeight >= BatchWeight || file.Size >= LongFile);
      if (submit) ++Active;
    }
    if (submit) Pool->Submit([this] { Work(); });
  }

  // The walks are over: what is left goes to as many jobs as it can use.
  void WalkDone() {
    std::size_t jobs = 0;
    {
      const std::lock_guard lock(Mutex);
      Walking = false;
      jobs = std::min<std::size_t>(Threads - Active, UntakenFiles);
      Active += static_cast<unsigned>(jobs);
    }
    for (; jobs > 0; --jobs) Pool->Submit([this] { Work(); });
  }

  // Files found so far (the walk's thread only).
  std::size_t Files() const { return Items.size(); }
  const TFoundFile& File(std::size_t k) const { return Items[k].File; }

  // Appends the prepared entry of file k and those finished right behind
  // it to out; gives their count. wait: waits for file k (raising its
  // failure), else gives 0 while it is not ready. Without threads the
  // calling thread prepares file k here.
  std::size_t TakeRun(std::size_t k, bool wait, std::deque<std::unique_ptr<TPreparedEntry>>& out) {
    if (Threads == 0) {
      if (!wait && MaxWorkers > 0 && Walking) return 0;  // the threads may yet start
      CheckNotCarrier(Items[k].File, Carrier);
      out.push_back(PrepareEntry(Items[k].File, Settings));
      return 1;
    }
    Run.clear();
    const std::size_t taken = Prepared.TakeRun(k, TakeRunLength, wait, Run);
    for (auto& entry : Run) out.push_back(std::move(entry));
    return taken;
  }

  // The files before next are written: their memory counts no more, later
  // ones may start.
  void Written(std::size_t next) {
    if (Threads == 0) return;
    {
      const std::lock_guard lock(Mutex);
      for (; Next < next; ++Next) Waiting -= Items[Next].Cost;
    }
    WorkerWake.notify_all();
  }

private:
  struct TItem {
    TFoundFile File;
    bool Taken = false;
    std::int64_t Cost = 0;  // what its entry holds until it is written
  };
  // Largest first; among equal sizes, walk order.
  struct TBySize {
    std::int64_t Size;
    std::size_t Index;
    bool operator<(const TBySize& other) const { return Size != other.Size ? Size < other.Size : Index > other.Index; }
  };

  void Take(std::size_t k, std::vector<std::size_t>& batch) {
    Items[k].Taken = true;
    --UntakenFiles;
    UntakenWeight -= Weight(Items[k].File.Size);
    batch.push_back(k);
  }

  // The next files to prepare, under the lock; false when none is left to
  // take now. Waits while the budget lets only walk order go on.
  bool Pick(std::unique_lock<std::mutex>& lock, std::vector<std::size_t>& batch, unsigned& helpers) {
    for (;;) {
      if (Prepared.Stopped()) return false;
      while (WalkCursor < Items.size() && Items[WalkCursor].Taken) ++WalkCursor;
      if (WalkCursor == Items.size()) return false;
      if (Waiting >= WaitingBudget) {
        // Over budget: only the files the writer will need next.
        if (WalkCursor <= Next + 4 * std::size_t{Threads}) {
          Take(WalkCursor, batch);
          return true;
        }
        WorkerWake.wait(lock);
        continue;
      }
      while (Items[BySize.top().Index].Taken) BySize.pop();
      // Once the walks are over, batches shrink with what is left so that
      // the last ones spread over the threads.
      const std::int64_t limit = Walking ? BatchWeight
                                         : std::clamp<std::int64_t>(UntakenWeight / (2 * std::int64_t{Threads}),
                                                                    FileWeight, BatchWeight);
      const std::size_t largest = BySize.top().Index;
      const std::int64_t size = Items[largest].File.Size;
      if (Weight(size) >= limit) {
        Take(largest, batch);
        // The threads no other file will need lend themselves to its
        // blocks (the last long files of a run, a lone long file).
        if (size >= LongFile) {
          const unsigned busy = Walking ? Active
                                        : std::min<unsigned>(Threads, 1 + static_cast<unsigned>(std::min<std::size_t>(
                                                                              UntakenFiles, Threads)));
          helpers = Threads > busy ? Threads - busy : 0;
        }
        return true;
      }
      std::int64_t weight = 0;
      for (std::size_t k = WalkCursor; k < Items.size() && batch.size() < BatchFiles; ++k) {
        if (Items[k].Taken) continue;
        const std::int64_t w = Weight(Items[k].File.Size);
        if (!batch.empty() && weight + w > limit) break;
        Take(k, batch);
        weight += w;
      }
      return true;
    }
  }

  // One job: batches while there are files to take.
  void Work() {
    std::vector<std::size_t> batch;
    std::vector<const TFoundFile*> files;
    std::vector<rtl::TOrderedHandOver<std::unique_ptr<TPreparedEntry>>::TResult> results;
    std::unique_lock lock(Mutex);
    for (;;) {
      batch.clear();
      unsigned helpers = 0;
      if (!Pick(lock, batch, helpers)) {
        --Active;
        return;
      }
      TPrepareSettings settings = Settings;
      settings.BlockHelpers = helpers;
      files.clear();
      for (const std::size_t k : batch) files.push_back(&Items[k].File);
      lock.unlock();
      results.clear();
      for (std::size_t n = 0; n < batch.size(); ++n) {
        auto& result = results.emplace_back();
        result.Index = batch[n];
        try {
          CheckNotCarrier(*files[n], Carrier);
          result.Value.emplace(PrepareEntry(*files[n], settings));
        } catch (...) {
          result.Error = std::current_exception();
        }
      }
      lock.lock();
      // Counted before the entries are handed over, so that Written finds
      // their cost.
      for (const auto& result : results) {
        const std::int64_t cost = EntryCost + (result.Value ? (*result.Value)->MemoryHeld() : 0);
        Items[static_cast<std::size_t>(result.Index)].Cost = cost;
        Waiting += cost;
      }
      lock.unlock();
      Prepared.FillAll(results);
      lock.lock();
    }
  }

  static constexpr std::size_t InitialSlots = 1024;
  rtl::TOrderedHandOver<std::unique_ptr<TPreparedEntry>> Prepared;
  std::size_t Slots;
  const rtl::TFileIdentity* Carrier;
  const unsigned MaxWorkers;  // threads the run may start
  TPrepareSettings Settings;
  std::vector<std::unique_ptr<TPreparedEntry>> Run;  // the writer's
  std::mutex Mutex;
  std::condition_variable WorkerWake;
  // Under the lock (Items grows only on the walk's thread, which may read
  // it without the lock; an item's File never changes once added).
  std::deque<TItem> Items;
  std::priority_queue<TBySize> BySize;  // untaken files, and some taken ones not yet popped
  std::size_t WalkCursor = 0;
  std::size_t Next = 0;  // the file the writer waits for
  std::int64_t Waiting = 0;
  std::size_t UntakenFiles = 0;
  std::int64_t UntakenWeight = 0;
  bool Walking = true;
  unsigned Threads = 0;                    // of the pool, once it has started
  unsigned Active = 0;                     // jobs queued or running
  std::unique_ptr<rtl::TThreadPool> Pool;  // last: its jobs are done and its threads joined first
};

// The calling thread's half: the entries written in walk order, each
// warning of the walk at its place among them. While the walks go on, the
// reports wait (each path is told what its walk saw before any file of the
// run is reported), then come in the same order.
class TOrderedWriter {
public:
  TOrderedWriter(TCfgArrayWriter& writer, TPackPipeline& pipeline, const TToolEvents& events)
      : Writer(writer), Pipeline(pipeline), Events(events) {}

  // A warning of the walk, told before the next file found.
  void Warning(std::string text) { Warnings.push_back({Pipeline.Files(), std::move(text)}); }

  // Writes the entries that are ready; wait: all of them, waiting for each.
  void Write(bool wait) {
    for (;;) {
      while (!Warnings.empty() && Warnings.front().first == NextFile) {
        Tell({true, std::move(Warnings.front().second), 0, 0});
        Warnings.pop_front();
      }
      if (NextFile == Pipeline.Files()) return;
      if (Ready.empty()) {
        if (WrittenTold != NextFile) {
          Pipeline.Written(NextFile);
          WrittenTold = NextFile;
        }
        const rtl::TErrorContext context("while storing the file \"" + Pipeline.File(NextFile).Path + "\"");
        if (Pipeline.TakeRun(NextFile, wait, Ready) == 0) return;
      }
      const std::unique_ptr<TPreparedEntry> entry = std::move(Ready.front());
      Ready.pop_front();
      {
        const rtl::TErrorContext context("while storing the file \"" + Pipeline.File(NextFile).Path + "\"");
        Writer.WriteEntry(*entry);
      }
      ++NextFile;
      Tell({false, entry->Name, entry->Size, entry->Length});
    }
  }

  // The reports from here on go out at once, those held first.
  void StopHolding() {
    Holding = false;
    for (TReport& report : Held) Tell(std::move(report));
    Held.clear();
  }

private:
  struct TReport {
    bool IsWarning;
    std::string Text;  // the warning, or the entry's name
    std::int64_t Size, Length;
  };
  void Tell(TReport report) {
    if (Holding) {
      Held.push_back(std::move(report));
    } else if (report.IsWarning) {
      if (Events.Warning) Events.Warning(report.Text);
    } else if (Events.FileDone) {
      Events.FileDone(report.Text, report.Size, report.Length);
    }
  }

  TCfgArrayWriter& Writer;
  TPackPipeline& Pipeline;
  const TToolEvents& Events;
  std::deque<std::pair<std::size_t, std::string>> Warnings;  // before file first
  std::deque<std::unique_ptr<TPreparedEntry>> Ready;         // files NextFile, NextFile + 1, ...
  std::size_t NextFile = 0;
  std::size_t WrittenTold = 0;
  bool Holding = true;
  std::vector<TReport> Held;
};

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
// it. The carrier is left at the overlay start. The walk reads through a
// buffer: a header is a few small reads, and a carrier of 100,000 tiny
// entries would otherwise cost 400,000 calls of the system.
std::int64_t ForeignOverlayBytes(TCarrierStream& carrier, std::int64_t overlayStart) {
  const std::int64_t end = carrier.Size();
  if (end <= overlayStart) return 0;
  bool archive = false;
  try {
    rtl::TBufferedReadStream headers(carrier, OverlayReadBufferSize);
    SeekTo(headers, overlayStart);
    for (TEntryHeader entry; ReadEntryHeader(headers, entry);) SkipPayload(headers, entry);
    archive = headers.Position() == end;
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
    // The archive's small pieces go out in large writes, and the disk
    // starts taking them while the run goes on, so that the flush at the
    // end has less left to wait for.
    TCfgArrayWriter writer(std::make_unique<rtl::TWriteBehindStream>(std::move(newFile), OutputBuffer, WriteBehind));
    // As writer.Add, the files prepared on worker threads while the walks go on.
    TPackPipeline pipeline(options.Threads, work.Dir(), options.SourceDateEpoch, options.StoredSuffixes,
                           identified ? &carrierId : nullptr);
    TOrderedWriter ordered(writer, pipeline, options.Events);
    std::vector<std::pair<std::string, TWalkSummary>> walked;
    const auto tellWalks = [&] {
      if (options.PathWalked) {
        for (const auto& [path, summary] : walked) options.PathWalked(path, summary);
      }
      walked.clear();
      ordered.StopHolding();
    };
    WritingNewCarrier(carrierName, [&] {
      try {
        for (const std::string& path : paths) {
          TWalkSummary summary;
          WalkPath(
              path,
              [&](const TFoundFile& file) {
                pipeline.AddFile(file);
                ordered.Write(false);
              },
              [&](const std::string& text) { ordered.Warning(text); }, options.PathWalked ? &summary : nullptr);
          walked.emplace_back(path, std::move(summary));
        }
      } catch (...) {
        // What was done before the failure is told as it would have been.
        tellWalks();
        throw;
      }
      pipeline.WalkDone();
      tellWalks();
      ordered.Write(true);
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
