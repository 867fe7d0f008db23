#include "targetTree.h"

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "runtime/DosDate.h"
#include "runtime/FileNames.h"
#include "runtime/HandleStreams.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"
#include "runtime/ThreadPool.h"

namespace ovl {
namespace {

// Fixed messages. Place's and Prepare's are complete warnings "<file>:
// <why>"; Write raises the runtime's create error. Each %s takes one
// argument in order.
constexpr const char* SLevelIsLink = "%s: passed over: %s is a link, which is never followed";
constexpr const char* SNoDirectory = "%s: cannot make or open the directory %s: %s";
constexpr const char* SFileIsLink = "%s: passed over: it is a link, which is never written through";
constexpr const char* SFileIsDirectory = "%s: passed over: a directory stands there";
constexpr const char* SFileIsOther = "%s: passed over: something other than a file stands there";
constexpr const char* SFileIsCarrier = "%s: passed over: it is the carrier being unpacked";
constexpr const char* SNotFlushed = "%s: cannot flush the file to disk: %s";
constexpr const char* SNotReplaced = "%s: cannot put the new file in place: %s";
constexpr const char* SCannotCreate = "Cannot create file \"%s\". %s";

using rtl::LastErrorText;

bool Fail(std::string& message, std::string text) {
  message = std::move(text);
  return false;
}

}  // namespace

std::vector<std::string> SplitLevels(std::string_view name) {
  std::vector<std::string> levels;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      levels.emplace_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return levels;
}

std::string JoinLevels(std::string top, const std::vector<std::string>& levels, std::size_t count) {
  const char delimiter = rtl::NativePathStyle().Delimiter;
  for (std::size_t i = 0; i < count && i < levels.size(); ++i) {
    if (!top.empty() && top.back() != delimiter && top.back() != '/') top += delimiter;
    top += levels[i];
  }
  return top;
}

TTargetTree::TTargetTree(const rtl::TDirectoryHandle& top, std::string topPath)
    : Top(top), TopPath(topPath.empty() ? top.Path() : std::move(topPath)) {}

const rtl::TDirectoryHandle* TTargetTree::Reach(const std::vector<std::string>& levels, bool create) {
  const std::size_t depth = levels.size() - 1;
  std::size_t same = 0;
  while (same < Handles.size() && same < depth && Names[same] == levels[same]) ++same;
  // A level found missing by a look-up stays missing for the look-ups
  // after it (the entries of one directory).
  if (!create && same == Handles.size() && same < depth && !Missing.empty() && levels[same] == Missing) {
    FailedLevel = same;
    return nullptr;
  }
  Missing.clear();
  Names.resize(same);
  Handles.resize(same);
  for (std::size_t i = same; i < depth; ++i) {
    const rtl::TDirectoryHandle& parent = i == 0 ? Top : Handles.back();
    rtl::TDirectoryHandle next = parent.OpenSub(levels[i], create);
    if (!next.Valid()) {
      FailedLevel = i;
      FailedCode = rtl::LastError();
      if (!create) Missing = levels[i];
      return nullptr;
    }
    Names.push_back(levels[i]);
    Handles.push_back(std::move(next));
  }
  return depth == 0 ? &Top : &Handles.back();
}

rtl::TEntryStatus TTargetTree::Existing(const std::vector<std::string>& levels) {
  const rtl::TDirectoryHandle* dir = Reach(levels, false);
  return dir == nullptr ? rtl::TEntryStatus{} : dir->Status(levels.back());
}

void TTargetTree::Write(const std::vector<std::string>& levels, std::int32_t date,
                        const std::function<void(rtl::TStream&)>& write) {
  const std::string path = JoinLevels(TopPath, levels);
  const rtl::TDirectoryHandle* in = Reach(levels, true);
  if (in == nullptr) throw rtl::EFCreateError(rtl::FormatText(SCannotCreate, {path, rtl::SysErrorMessage(FailedCode)}));
  const std::string& file = levels.back();
  // A later entry of the same name replaces the earlier file.
  in->DeleteFile(file);
  rtl::TFileHandle handle = in->CreateFile(file);
  if (!handle.Valid()) throw rtl::EFCreateError(rtl::FormatText(SCannotCreate, {path, LastErrorText()}));
  {
    rtl::THandleStream stream(handle);
    write(stream);
  }
  handle.Close();
  // The date through a second open, after the file is closed, so that
  // nothing written can touch it afterwards.
  if (rtl::IsValidDosDateTime(date)) {
    rtl::TFileHandle again = in->OpenFile(file);
    if (!again.Valid() || !again.SetLastWriteDos(date)) {
      // Setting a time may need write access (Windows); the levels held
      // open keep the path meaning this file.
      again = rtl::TFileHandle::Open(path, rtl::fmOpenReadWrite | rtl::fmShareCompat);
      if (again.Valid()) again.SetLastWriteDos(date);
    }
  }
}

void TTargetTree::Prepare(rtl::TFileHandle& file, TWorkFile& work, const std::vector<std::string>& levels) {
  const rtl::TEntryStatus old = Existing(levels);
  if (old.Kind != rtl::TEntryKind::File) return;
  work.ModeGiven = old.Mode;
  work.ModeApplied = !rtl::TDirectoryHandle::ModeBarsFinish(old.Mode) &&
                     rtl::TDirectoryHandle::SetFileMode(file, old.Mode);
}

bool TTargetTree::Finish(TWorkFile& work, const std::string& display, std::string& message) {
  if (!work.ModeGiven || work.Flushed) return true;
  rtl::TFileHandle file = work.Dir->OpenFileToFinish(work.Name);
  if (!file.Valid() || !file.Flush()) return Fail(message, rtl::FormatText(SNotFlushed, {display, LastErrorText()}));
  if (!work.ModeApplied) work.ModeApplied = rtl::TDirectoryHandle::SetFileMode(file, *work.ModeGiven);
  work.Flushed = true;
  return true;
}

bool TTargetTree::Place(TWorkFile& work, const std::vector<std::string>& levels, const std::string& display,
                        std::string& message) {
  const rtl::TDirectoryHandle* dir = Reach(levels, true);
  if (dir == nullptr) {
    const std::string level = JoinLevels(TopPath, levels, FailedLevel + 1);
    if (FailedCode == rtl::LinkRefusedError()) return Fail(message, rtl::FormatText(SLevelIsLink, {display, level}));
    return Fail(message, rtl::FormatText(SNoDirectory, {display, level, rtl::SysErrorMessage(FailedCode)}));
  }
  const std::string& name = levels.back();
  // Twice at most: once more when something appeared at the name while a
  // new file was moved in.
  for (bool again = false;; again = true) {
    const rtl::TEntryStatus old = dir->Status(name);
    switch (old.Kind) {
      case rtl::TEntryKind::Link: return Fail(message, rtl::FormatText(SFileIsLink, {display}));
      case rtl::TEntryKind::Directory: return Fail(message, rtl::FormatText(SFileIsDirectory, {display}));
      case rtl::TEntryKind::Other: return Fail(message, rtl::FormatText(SFileIsOther, {display}));
      case rtl::TEntryKind::File:
        if (Protected) {
          rtl::TFileIdentity standing;
          if (dir->Identity(name, standing) && standing.SameFile(*Protected)) {
            return Fail(message, rtl::FormatText(SFileIsCarrier, {display}));
          }
        }
        // Appeared, or changed its bits, since Prepare looked.
        if (work.ModeGiven != old.Mode || !work.Flushed) {
          work.ModeGiven = old.Mode;
          work.ModeApplied = false;
          work.Flushed = false;
          if (!Finish(work, display, message)) return false;
        }
        break;
      case rtl::TEntryKind::None:
        // Nothing to replace: moved in without a rename, which many threads
        // can do at once.
        if (work.Dir->MoveNew(work.Name, *dir, name)) {
          work.Name.clear();
          return true;
        }
        // A file system without hard links is served by the rename.
        if (rtl::LastError() != rtl::ExistsError()) break;
        if (again) return Fail(message, rtl::FormatText(SNotReplaced, {display, LastErrorText()}));
        continue;
    }
    break;
  }
  if (!work.Dir->Rename(work.Name, *dir, name)) {
    return Fail(message, rtl::FormatText(SNotReplaced, {display, LastErrorText()}));
  }
  work.Name.clear();
  return true;
}

namespace {

// Names a file system might take for one: ASCII letters in one case, and
// every byte above 0x7F alike (letters of other scripts have cases too, on
// Windows). Two names with one key are written in turn; names that only
// share a key by this rough rule merely lose being written at once.
std::string CollisionKey(const std::vector<std::string>& levels) {
  std::string key;
  for (const std::string& level : levels) {
    for (const char c : level) {
      const auto byte = static_cast<unsigned char>(c);
      key += byte >= 0x80 ? '\x80' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    key += '\0';
  }
  return key;
}

// Jobs of a few files each: a pool job costs about as much as creating a
// small file, and files of one directory share a writer's chain.
constexpr std::size_t JobFiles = 16;
constexpr std::uint64_t JobBytes = std::uint64_t{1} << 20;

}  // namespace

void WriteFiles(const rtl::TDirectoryHandle& top, const std::string& topPath, std::vector<TFileToWrite> files,
                unsigned threads) {
  // Groups of one key, in the order of their first file; jobs of groups in
  // that order.
  std::vector<std::vector<std::size_t>> groups;
  {
    std::unordered_map<std::string, std::size_t> groupOf;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto [it, added] = groupOf.try_emplace(CollisionKey(files[i].Levels), groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(i);
    }
  }
  std::vector<std::vector<std::size_t>> jobs;
  std::size_t jobFiles = JobFiles;
  std::uint64_t jobBytes = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (jobFiles >= JobFiles || jobBytes >= JobBytes) {
      jobs.emplace_back();
      jobFiles = 0;
      jobBytes = 0;
    }
    jobs.back().push_back(g);
    for (const std::size_t i : groups[g]) {
      ++jobFiles;
      jobBytes += files[i].Cost;
    }
  }

  const unsigned workers = rtl::WorkerThreads(threads, jobs.size());
  if (workers == 0) {
    TTargetTree writer(top, topPath);
    for (const TFileToWrite& file : files) writer.Write(file.Levels, file.Date, file.Write);
    return;
  }

  // Writers not in use; a job takes one and gives it back.
  std::mutex writersLock;
  std::vector<std::unique_ptr<TTargetTree>> writers;
  const auto runJob = [&](std::size_t j) {
    std::unique_ptr<TTargetTree> writer;
    {
      const std::lock_guard guard(writersLock);
      if (!writers.empty()) {
        writer = std::move(writers.back());
        writers.pop_back();
      }
    }
    if (!writer) writer = std::make_unique<TTargetTree>(top, topPath);
    struct TGiveBack {
      std::mutex& Lock;
      std::vector<std::unique_ptr<TTargetTree>>& Free;
      std::unique_ptr<TTargetTree>& Writer;
      ~TGiveBack() {
        const std::lock_guard guard(Lock);
        Free.push_back(std::move(Writer));
      }
    } giveBack{writersLock, writers, writer};
    for (const std::size_t g : jobs[j]) {
      for (const std::size_t i : groups[g]) writer->Write(files[i].Levels, files[i].Date, files[i].Write);
    }
    return true;
  };

  const std::size_t window = std::size_t{4} * workers;
  rtl::TOrderedHandOver<bool> done(window);
  // Declared after what its jobs use, so that it is joined before those go.
  std::optional<rtl::TThreadPool> pool(std::in_place, workers);
  std::size_t submitted = 0;
  const auto submit = [&] {
    const std::size_t j = submitted++;
    pool->Submit([&done, &runJob, j] { done.Run(j, [&] { return done.Stopped() || runJob(j); }); });
  };
  try {
    while (submitted < jobs.size() && submitted < window) submit();
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      done.Take(j);
      if (submitted < jobs.size()) submit();
    }
  } catch (...) {
    done.Stop();
    pool.reset();  // the jobs queued see the stop; those running end
    throw;
  }
}

}  // namespace ovl
