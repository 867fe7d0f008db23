// The writer half of the archive unit: the walk over the files to add, a
// file made ready as an entry (its container, held in memory or spilled),
// and the ordered writing of prepared entries. The format's primitives it
// writes with are in cfgArray.cpp.
#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "LZRW1.h"
#include "cfgArray.h"
#include "runtime/DosDate.h"
#include "runtime/FileNames.h"
#include "runtime/FileSearch.h"
#include "runtime/OsFiles.h"

using namespace ovl;

namespace {

// Fixed messages of ECfgArrayError; each %s takes one argument in order.
constexpr const char* SNameTooLong = "cfgArray : the entry name of %s would be longer than 255 bytes";
constexpr const char* SBackslashInName = "cfgArray : %s has a backslash in its name, which an entry name cannot keep";
constexpr const char* SFileTooLarge = "cfgArray : %s is 2 GiB or larger, too large for an entry";
constexpr const char* SArchiveFull = "cfgArray : adding %s would take the carrier to 2 GiB";
constexpr const char* SChanged = "cfgArray : %s changed while it was being packed";
constexpr const char* SCannotRead = "cfgArray : cannot read %s: %s";
constexpr const char* SNoStatedLength =
    "cfgArray : %s is listed with a length of 0 but holds bytes (a file of /proc or /sys?), so it cannot be packed "
    "as it stands: copy it to a file first";
constexpr const char* SAbandoned = "cfgArray : the packing of %s was abandoned";
constexpr const char* SNotInCodePage =
    "cfgArray : the name of %s cannot be written in code page %s (try another with --codepage)";
// Warnings of the walk: "<path>: <why>".
constexpr const char* SSpecialFile = "%s: a device, FIFO or socket, passed over";
constexpr const char* SDanglingLink = "%s: a link to nothing, passed over";
constexpr const char* SLinkLoop = "%s: a link back to a directory above it, passed over";

using rtl::SeekTo;

// The directory part of a native path, up to and including its last
// separator (or drive colon); empty when it has none.
std::size_t DirectoryPartLength(const std::string& path) {
  const rtl::TPathStyle& style = rtl::NativePathStyle();
  const std::string separators = style.DriveParts ? std::string{style.Delimiter, ':'} : std::string{style.Delimiter};
  const std::size_t cut = path.find_last_of(separators);
  return cut == std::string::npos ? 0 : cut + 1;
}

// text with ASCII letters in lower case, as the letter-case hint compares.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A directory search that is closed on every path out of its scope.
class TSearch {
public:
  // dir is searched as itself, never as a pattern; only mask has wildcards.
  TSearch(const std::string& dir, const std::string& mask) {
    Found = rtl::FindFirst(dir, mask, rtl::faAnyFile, Rec) == 0;
  }
  ~TSearch() { rtl::FindClose(Rec); }
  TSearch(const TSearch&) = delete;
  TSearch& operator=(const TSearch&) = delete;

  rtl::TSearchRec Rec;
  bool Found = false;
  void Next() { Found = rtl::FindNext(Rec) == 0; }
};

// Copies exactly count bytes of a stored source, which must end there.
void CopyStated(rtl::TStream& from, rtl::TStream& to, std::int64_t count, const std::string& name) {
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (std::int64_t left = count; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
    const std::int64_t got = from.Read({buffer.data(), want});
    rtl::FailIf<rtl::EReadError>(got < 0, SCannotRead, {name, rtl::LastErrorText()});
    rtl::FailIf<ovl::ECfgArrayError>(got == 0, SChanged, {name});
    to.WriteBuffer({buffer.data(), static_cast<std::size_t>(got)});
    left -= got;
  }
  std::uint8_t more = 0;
  rtl::FailIf<ovl::ECfgArrayError>(from.Read({&more, 1}) != 0, SChanged, {name});
}

}  // namespace

// ---- Writer ---------------------------------------------------------------------

namespace ovl {

void WalkPath(const std::string& argument, const std::function<void(const TFoundFile&)>& found,
              const std::function<void(const std::string&)>& warning, TWalkSummary* summary) {
  // "dir/*.ini" on Windows: the directory part ends at the last of either separator.
  const std::string path = rtl::NativePathName(argument);
  const std::size_t rootLength = DirectoryPartLength(path);
  const std::string mask = path.substr(rootLength);
  const char delimiter = rtl::NativePathStyle().Delimiter;
  const auto warn = [&](const char* format, const std::string& name) {
    if (warning) warning(rtl::FormatText(format, {name}));
  };
  TWalkSummary seen;
  const bool plainName = !mask.empty() && mask.find_first_of("*?") == std::string::npos;
  // The mask in another letter case is looked for in the directories'
  // second search, which lists every name, while no file matched: a walk
  // of its own would read the whole tree again.
  const bool watchCase = summary != nullptr;
  const std::string lowerMask = AsciiLower(mask);
  // The directories on the way down, by identity: a linked directory that
  // leads to one of them would make the walk loop.
  std::vector<rtl::TFileIdentity> onPath;
  // Depth-first pre-order: the directory's matching files, then each
  // subdirectory completely, in search order. Subdirectories are searched
  // with "*.*" whatever the mask; only files meet the mask. Returns the
  // first file of the tree below dir, in that order, whose name meets the
  // mask in another letter case (while none matched): one of dir's own
  // files comes before any of its subdirectories'.
  const std::function<std::string(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                                      const std::string& prefix) {
    const bool top = prefix.empty();
    rtl::TFileIdentity self;
    const bool known = rtl::GetFileIdentity(dir.empty() ? std::string(".") : dir, self);
    if (known) onPath.push_back(self);
    // A mask that takes every name lists the directory once: its files and
    // its subdirectories come from that one search, in the order two would
    // give (the files, then each subdirectory), and a search of a file's
    // name in another letter case would find nothing the mask missed.
    const bool everyName = mask == "*" || mask == "*.*";
    std::vector<std::pair<std::string, std::int32_t>> subdirectories;  // with one search: name, attributes
    for (TSearch files(dir, everyName ? "*.*" : mask); files.Found; files.Next()) {
      const rtl::TSearchRec& rec = files.Rec;
      if (everyName && top) seen.DirectorySearched = true;
      if ((rec.Attr & rtl::faDirectory) != 0) {
        if (top && plainName) seen.NamesDirectory = true;
        if (everyName) subdirectories.emplace_back(rec.Name, rec.Attr);
        continue;
      }
      // A device or FIFO could be read for ever or block the run; a link
      // to nothing has no bytes.
      if ((rec.Attr & rtl::faSpecial) != 0) {
        warn(SSpecialFile, dir + rec.Name);
      } else if ((rec.Attr & rtl::faBrokenLink) != 0) {
        warn(SDanglingLink, dir + rec.Name);
      } else {
        ++seen.Files;
        found(TFoundFile{dir + rec.Name, prefix + rec.Name, rootLength, rec.Size});
      }
    }
    std::string ownOtherCase, belowOtherCase;
    const auto visit = [&](const std::string& name, std::int32_t attr) {
      if ((attr & rtl::faDirectory) == 0) {
        if (watchCase && seen.Files == 0 && ownOtherCase.empty() &&
            (attr & (rtl::faSpecial | rtl::faBrokenLink)) == 0 && rtl::MatchesMask(AsciiLower(name), lowerMask)) {
          ownOtherCase = dir + name;
        }
        return;
      }
      // Dot-named directories ("." and ".." among them) are never entered.
      if (name.empty() || name.front() == '.') return;
      const std::string sub = dir + name;
      if ((attr & rtl::faSymLink) != 0) {
        rtl::TFileIdentity target;
        if (!rtl::GetFileIdentity(sub, target)) return;
        const bool loops = std::any_of(onPath.begin(), onPath.end(),
                                       [&](const rtl::TFileIdentity& up) { return up.SameFile(target); });
        if (loops) {
          warn(SLinkLoop, sub);
          return;
        }
      }
      std::string below = walk(sub + delimiter, prefix + name + "\\");
      if (belowOtherCase.empty()) belowOtherCase = std::move(below);
    };
    if (everyName) {
      for (const auto& [name, attr] : subdirectories) visit(name, attr);
    } else {
      for (TSearch dirs(dir, "*.*"); dirs.Found; dirs.Next()) {
        if (top) seen.DirectorySearched = true;
        visit(dirs.Rec.Name, dirs.Rec.Attr);
      }
    }
    if (known) onPath.pop_back();
    return ownOtherCase.empty() ? belowOtherCase : ownOtherCase;
  };
  const std::string otherCase = walk(path.substr(0, rootLength), {});
  if (summary != nullptr) {
    seen.OtherCase = seen.Files == 0 ? otherCase : std::string();
    *summary = std::move(seen);
  }
}

namespace {

// A container in memory until it outgrows the limit, then in a file of its
// own in the spill directory, removed with the stream.
class TSpillStream : public rtl::TStream {
public:
  TSpillStream(std::string dir, std::int64_t limit) : Dir(std::move(dir)), Limit(limit) {}
  ~TSpillStream() override {
    if (File) {
      File.reset();
      rtl::DeleteFile(FileName);
    }
  }
  std::int64_t Read(std::span<std::uint8_t> buffer) override { return Current().Read(buffer); }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override {
    if (!File && !Dir.empty() && Memory.Position() + static_cast<std::int64_t>(buffer.size()) > Limit) Spill();
    return Current().Write(buffer);
  }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override { return Current().Seek(offset, origin); }
  std::int64_t Size() override { return Current().Size(); }
  void SetSize(std::int64_t newSize) override { Current().SetSize(newSize); }
  std::int64_t MemoryHeld() const { return File ? 0 : static_cast<std::int64_t>(Memory.Bytes().size()); }

private:
  rtl::TStream& Current() { return File ? static_cast<rtl::TStream&>(*File) : Memory; }
  void Spill() {
    FileName = rtl::CreateUniqueTempFile(Dir);
    if (FileName.empty())
      throw rtl::EFCreateError(rtl::FormatText("Cannot create file \"%s\". %s", {Dir, rtl::LastErrorText()}));
    File = std::make_unique<rtl::TFileStream>(FileName, rtl::fmCreate);
    const std::int64_t position = Memory.Position();
    File->WriteBuffer(Memory.Bytes());
    File->Seek(position, rtl::TSeekOrigin::Beginning);
    Memory.Clear();
  }

  const std::string Dir;
  const std::int64_t Limit;
  rtl::TMemoryStream Memory;
  std::string FileName;
  std::unique_ptr<rtl::TFileStream> File;
};

// The source as the container reads it, with a way to stop the work. Its
// size is the one stated when it was opened, and it delivers at most one
// byte more, so that a source that grows (or is a device in disguise) is
// found changed at once instead of being read until the disk is full. A
// failed read raises EReadError naming the file and the system's reason,
// on whatever thread it happens.
class TWatchedSource : public rtl::TStream {
public:
  TWatchedSource(rtl::TStream& base, std::int64_t stated, const std::atomic<bool>* abandon, const std::string& name)
      : Base(base), Stated(stated), Abandon(abandon), Name(name) {}
  std::int64_t Read(std::span<std::uint8_t> buffer) override {
    rtl::FailIf<ovl::ECfgArrayError>(Abandon != nullptr && Abandon->load(std::memory_order_relaxed), SAbandoned,
                                     {Name});
    const std::int64_t room = std::max<std::int64_t>(0, Stated + 1 - At);
    const auto want = static_cast<std::size_t>(std::min(room, static_cast<std::int64_t>(buffer.size())));
    if (want == 0) return 0;
    const std::int64_t got = Base.Read(buffer.first(want));
    rtl::FailIf<rtl::EReadError>(got < 0, SCannotRead, {Name, rtl::LastErrorText()});
    At += got;
    return got;
  }
  std::int64_t Write(std::span<const std::uint8_t>) override { return -1; }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    const std::int64_t to = origin == rtl::TSeekOrigin::End ? Base.Seek(Stated + offset, rtl::TSeekOrigin::Beginning)
                                                            : Base.Seek(offset, origin);
    if (to >= 0) At = to;
    return to;
  }
  std::int64_t Size() override { return Stated; }
  void SetSize(std::int64_t) override { throw rtl::EStreamError(rtl::SWriteError); }

private:
  rtl::TStream& Base;
  const std::int64_t Stated;
  std::int64_t At = 0;
  const std::atomic<bool>* Abandon;
  const std::string& Name;
};

}  // namespace

std::int64_t TPreparedEntry::MemoryHeld() const {
  const auto* spill = dynamic_cast<const TSpillStream*>(Container.get());
  const auto* bytes = dynamic_cast<const rtl::TMemoryStream*>(Source.get());
  return (spill != nullptr ? spill->MemoryHeld() : 0) + (bytes != nullptr ? Length : 0);
}

std::int32_t ReproducibleDate(std::optional<std::int64_t> fileTime, std::int64_t sourceDateEpoch) {
  if (!fileTime) return rtl::NoDosDate;
  // 1980-01-01 00:00:00 UTC: the first time a DOS date-time holds.
  constexpr std::int64_t DosEpoch = 315532800;
  const std::int64_t t = std::max(std::min(*fileTime, sourceDateEpoch), DosEpoch);
  return rtl::UnixToUtcDosDateTime(static_cast<std::time_t>(t));
}

bool HasStoredSuffix(std::string_view name, const std::vector<std::string>& suffixes) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& suffix) {
    return name.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [&](char a, char b) { return lower(a) == lower(b); });
  });
}

std::unique_ptr<TPreparedEntry> PrepareEntry(const TFoundFile& file, const TPrepareSettings& settings) {
  // Checks of the name come before the open, as they always did.
  return PrepareEntry(file, nullptr, settings);
}

std::unique_ptr<TPreparedEntry> PrepareEntry(const TFoundFile& file, std::unique_ptr<rtl::TStream> source,
                                             const TPrepareSettings& settings) {
  const std::string& fileName = file.Path;
  // Where "\" is no separator, a backslash inside a file or directory name
  // would come back as a directory level: refuse it.
  if (rtl::NativePathStyle().Delimiter != '\\') {
    rtl::FailIf<ovl::ECfgArrayError>(fileName.find('\\', file.RootLength) != std::string::npos, SBackslashInName,
                                     {fileName});
  }
  std::string name;
  const unsigned codePage = EntryCodePage();
  rtl::FailIf<ovl::ECfgArrayError>(rtl::NameToCodePage(file.EntryName, codePage, name) != rtl::TNameConversion::Done,
                                   SNotInCodePage, {fileName, std::to_string(codePage)});
  rtl::FailIf<ovl::ECfgArrayError>(name.size() > MaxNameLength, SNameTooLong, {fileName});

  auto entry = std::make_unique<TPreparedEntry>();
  entry->Name = std::move(name);
  entry->SourcePath = fileName;
  std::int64_t size = -1;
  if (!source) {
    auto opened = std::make_unique<rtl::TFileStream>(fileName, rtl::fmOpenRead | rtl::fmShareDenyNone);
    // Read as the walk saw it: a regular file of the length it listed.
    // One swapped since for a link to a device (/dev/zero) or a FIFO, or
    // for another file, is no longer the file the walk chose.
    rtl::TFileStamp opens;
    rtl::FailIf<rtl::EReadError>(!rtl::GetHandleStamp(opened->Handle(), opens), SCannotRead,
                                 {fileName, rtl::LastErrorText()});
    rtl::FailIf<ovl::ECfgArrayError>(!opens.Regular || opens.Size != file.Size, SChanged, {fileName});
    size = opens.Size;
    source = std::move(opened);
  } else {
    size = source->Size();
    rtl::FailIf<rtl::EReadError>(size < 0, SCannotRead, {fileName, rtl::LastErrorText()});
  }
  rtl::FailIf<ovl::ECfgArrayError>(size > MaxArchiveOffset, SFileTooLarge, {fileName});
  const auto takeDate = [&] {
    entry->Date = settings.SourceDateEpoch
                      ? ReproducibleDate(rtl::GetFileWriteTime(fileName), *settings.SourceDateEpoch)
                      : rtl::GetFileDate(fileName);
    entry->Size = size;
  };
  // The file as it is: a short one waits for its turn as bytes, not as an
  // open file (a run of many incompressible files would otherwise hold as
  // many descriptors), read again to its end so that what is kept is what
  // was stated; a long one is read when its entry is written.
  const auto storeAsItIs = [&] {
    entry->Compressed = false;
    entry->Length = size;
    if (size <= settings.MemoryLimit) {
      auto bytes = std::make_unique<rtl::TMemoryStream>();
      SeekTo(*source, 0);
      CopyStated(*source, *bytes, size, fileName);
      entry->Source = std::move(bytes);
    } else {
      entry->Source = std::move(source);
    }
  };
  if (HasStoredSuffix(fileName, settings.StoredSuffixes)) {
    storeAsItIs();
    takeDate();
    return entry;
  }

  auto container = std::make_unique<TSpillStream>(settings.SpillDirectory, settings.MemoryLimit);
  TWatchedSource watched(*source, size, settings.Abandon, fileName);
  Tlzrw1 coder;
  coder.SetCompressMode(TCompressMode::Auto);
  constexpr std::int64_t BlockHelpersMinimum = std::int64_t{4} << 20;
  if (size >= BlockHelpersMinimum) coder.SetBlockPool(settings.BlockPool, settings.BlockHelpers);
  coder.SetInputStream(&watched);
  coder.SetOutputStream(container.get());
  const std::int64_t packedLength = coder.Compress();
  // The container read to the end of the file: a file that grew or shrank
  // since its length was taken ends elsewhere, and its container would
  // state a length its payload does not hold. Files of /proc list no
  // length and still hold bytes.
  const std::int64_t read = source->Position();
  rtl::FailIf<ovl::ECfgArrayError>(size == 0 && read > 0, SNoStatedLength, {fileName});
  rtl::FailIf<ovl::ECfgArrayError>(read != size, SChanged, {fileName});
  takeDate();

  // Stored compressed only when strictly shorter; equal lengths stay raw.
  if (packedLength < size) {
    entry->Compressed = true;
    entry->Length = container->Size();
    entry->Container = std::move(container);
  } else {
    storeAsItIs();
  }
  return entry;
}

}  // namespace ovl

TCfgArrayWriter::TCfgArrayWriter(std::unique_ptr<rtl::TStream> stream)
    : Start(stream->Position()), Stream(std::move(stream)) {}

TCfgArrayWriter::~TCfgArrayWriter() {
  if (Finished) return;
  try {
    Finish();
  } catch (...) {
    // Already unwinding from the failure that matters.
  }
}

void TCfgArrayWriter::Finish() {
  if (Finished) return;
  Finished = true;
  if (Stream->Position() > Start) WriteName(*Stream, {});
  Stream->SetSize(Stream->Position());
}

void TCfgArrayWriter::Add(const std::string& path) {
  ovl::WalkPath(path, [this](const ovl::TFoundFile& file) {
    const auto entry = ovl::PrepareEntry(file);
    WriteEntry(*entry);
  });
}

void TCfgArrayWriter::WriteEntry(ovl::TPreparedEntry& entry) {
  using namespace ovl;
  // On any failure go back to where the entry began, so the archive ends
  // with the last complete entry.
  const std::int64_t entryStart = Stream->Position();
  try {
    WriteName(*Stream, entry.Name);
    const std::int64_t entryEnd = Stream->Position() + 8 + entry.Length;
    rtl::FailIf<ovl::ECfgArrayError>(entryEnd >= MaxArchiveOffset, SArchiveFull,
                                     {entry.SourcePath});  // room for the end mark too

    const auto length = static_cast<std::uint32_t>(entry.Length);
    WriteInt(*Stream, static_cast<std::int32_t>(entry.Compressed ? length | CompressedFlag : length));
    WriteInt(*Stream, entry.Date);
    // Exactly the length the size word states. A stored source is read a
    // second time here: one that has grown or shrunk since it was prepared
    // fails rather than leave a payload of another length.
    rtl::TStream& from = entry.Compressed ? *entry.Container : *entry.Source;
    if (entry.Length > 0) SeekTo(from, 0);
    if (entry.Compressed) {
      if (entry.Length > 0) Stream->CopyFrom(from, entry.Length);
    } else {
      CopyStated(from, *Stream, entry.Length, entry.SourcePath);
    }
  } catch (...) {
    Stream->Seek(entryStart, rtl::TSeekOrigin::Beginning);
    throw;
  }
}
