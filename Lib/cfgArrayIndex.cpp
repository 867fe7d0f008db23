#include "cfgArrayIndex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "LZRW1.h"
#include "fileSys.h"
#include "fileUtils.h"
#include "runtime/FileNames.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"
#include "targetTree.h"

namespace ovl {
namespace {

constexpr const char* SNoSuchEntry = "cfgArray : no entry named %s";
constexpr const char* SNoViewCompressed =
    "cfgArray : entry %s is compressed: only ReadBytes or OpenEntry give its file";
constexpr const char* SNoViewNotInMemory = "cfgArray : the archive of entry %s is not in memory";
constexpr const char* SDirectoryUnreadable = "cfgArray : the directory %s cannot be read";
constexpr const char* SFileTooLarge = "cfgArray : %s is 2 GiB or more, more than an archive can hold";

// The files of an index of a directory tree are opened for reading only
// and never keep others from writing them: the tree is being worked on.
constexpr std::uint16_t FileMode = rtl::fmOpenRead | rtl::fmShareDenyNone;
constexpr const char* SOverMemoryLimit =
    "cfgArray : the entry %s is %s bytes, more than the %s this index may hold in memory (ExpandEntry or Extract "
    "write it elsewhere)";

// The form names are compared in: one separator, ASCII letters in lower
// case. Windows compares file names without regard to case. Names are
// compared in the host's form, where other characters are bytes above 0x7F
// (in UTF-8 never a lone ASCII byte, as the trail byte of a double-byte
// code page can be: ア is 83 41 in 932 and ヂ 83 61), which compare as they
// are.
char FoldChar(char c) {
  if (c == '/') return '\\';
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

std::string Folded(std::string_view name) {
  std::string key(name.size(), '\0');
  std::transform(name.begin(), name.end(), key.begin(), FoldChar);
  return key;
}

// The characters of a host name for "?": a UTF-8 sequence is one (a lead
// byte and its continuation bytes), any other byte one of its own.
std::vector<std::string_view> Characters(std::string_view name) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t end = at + 1;
    if (static_cast<unsigned char>(name[at]) >= 0xC0) {
      while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
    }
    out.push_back(name.substr(at, end - at));
    at = end;
  }
  return out;
}

bool SameCharacter(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldChar(x) == FoldChar(y); });
}

// NameMatches on host names: "?" takes one character, however many bytes.
bool HostNameMatches(std::string_view patternText, std::string_view nameText) {
  const auto pattern = Characters(patternText);
  const auto name = Characters(nameText);
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, starEnd = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == "*") {
      star = p++;
      starEnd = n;
    } else if (p < pattern.size() && (pattern[p] == "?" || SameCharacter(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++starEnd;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == "*") ++p;
  return p == pattern.size();
}

// An entry's expanded file, owned by the stream that reads it.
struct TOwnedBytes {
  std::vector<std::uint8_t> Bytes;
};
class TExpandedStream : private TOwnedBytes, public rtl::TSpanStream {
public:
  explicit TExpandedStream(std::vector<std::uint8_t> bytes)
      : TOwnedBytes{std::move(bytes)}, rtl::TSpanStream(TOwnedBytes::Bytes) {}
};

// Takes an expansion into a vector that grows with what arrives, up to the
// size the container states. The stated size is a claim of the archive, so
// it is not allocated up front: twelve bytes of payload may state 2 GiB
// (found by reader_fuzz); the vector starts at a guess from the payload's
// length and doubles from there, never past the stated size.
class TGrowingBufferStream : public rtl::TStream {
public:
  TGrowingBufferStream(std::vector<std::uint8_t>& bytes, std::size_t limit, std::size_t guess)
      : Bytes(bytes), Limit(limit) {
    Bytes.reserve(std::min(limit, guess));
  }
  std::int64_t Read(std::span<std::uint8_t>) override { return -1; }
  std::int64_t Write(std::span<const std::uint8_t> bytes) override {
    const std::size_t n = std::min(bytes.size(), Limit - std::min(Limit, FPosition));
    const std::size_t inside = std::min(n, Bytes.size() - std::min(Bytes.size(), FPosition));
    if (inside > 0) std::memcpy(Bytes.data() + FPosition, bytes.data(), inside);
    if (n > inside) {
      const std::size_t need = FPosition + n;
      if (need > Bytes.capacity()) Bytes.reserve(std::min(Limit, std::max(need, 2 * Bytes.capacity())));
      if (FPosition > Bytes.size()) Bytes.resize(FPosition);
      Bytes.insert(Bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(inside),
                   bytes.begin() + static_cast<std::ptrdiff_t>(n));
    }
    FPosition += n;
    return static_cast<std::int64_t>(n);
  }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    const std::int64_t base = origin == rtl::TSeekOrigin::Current ? static_cast<std::int64_t>(FPosition)
                              : origin == rtl::TSeekOrigin::End   ? static_cast<std::int64_t>(Bytes.size())
                                                                  : 0;
    if (base + offset < 0) return -1;
    FPosition = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(Bytes.size()); }
  void SetSize(std::int64_t) override { throw rtl::EStreamError("Cannot change the size of an expansion buffer"); }

private:
  std::vector<std::uint8_t>& Bytes;
  std::size_t Limit;
  std::size_t FPosition = 0;
};

}  // namespace

const char* MethodName(TEntryMethod method) {
  switch (method) {
    case TEntryMethod::Stored: return "stored";
    case TEntryMethod::Good: return "LZH";
    case TEntryMethod::Fast: return "LZRW1/KH";
    case TEntryMethod::Unknown: break;
  }
  return "unknown";
}

TCfgArrayIndex::TCfgArrayIndex(const TIndexOptions& options) : FCodePage(ChosenEntryCodePage(options.CodePage)) {}

TCfgArrayIndex::TCfgArrayIndex(std::unique_ptr<rtl::TStream> source, const TIndexOptions& options)
    : FCodePage(ChosenEntryCodePage(options.CodePage)), Source(std::move(source)) {
  if (!Source) return;
  SourceMemory = dynamic_cast<rtl::TMemoryStream*>(Source.get());
  for (TIndexEntry entry; ReadEntryHeader(*Source, entry);) {
    // Checks that the whole payload is there before anything looks at it.
    SkipPayload(*Source, entry);
    entry.Method = TEntryMethod::Stored;
    entry.OriginalSize = entry.Length();
    // A flagged entry without payload is an empty file, as the reader makes it.
    if (entry.Compressed() && entry.Length() > 0) {
      entry.Method = TEntryMethod::Unknown;
      entry.OriginalSize = -1;
      if (entry.Length() >= ContainerHeaderSize) {
        std::array<std::uint8_t, ContainerHeaderSize> header{};
        PayloadView(entry)->ReadBuffer(header);
        if (TContainerHeader container; ReadContainerHeader(header, container)) {
          entry.Method = container.Mode == TCompressMode::Fast ? TEntryMethod::Fast : TEntryMethod::Good;
          entry.OriginalSize = container.Size;
        }
      }
    }
    AddEntry(std::move(entry));
    entry = TIndexEntry();
    // The view read the header through the source: back behind the payload.
    if (Source->Seek(FEntries.back().PayloadOffset + FEntries.back().Length(), rtl::TSeekOrigin::Beginning) < 0) {
      throw rtl::EReadError(rtl::SReadError);
    }
  }
}

TCfgArrayIndex::~TCfgArrayIndex() = default;

void TCfgArrayIndex::AddEntry(TIndexEntry entry) {
  // Every code page keeps the ASCII bytes as they are, and so do the host's
  // names: most names need no conversion at all.
  const bool ascii = std::all_of(entry.Name.begin(), entry.Name.end(), [](char c) { return (c & 0x80) == 0; });
  if (!entry.HostName.empty()) {
  } else if (ascii) {
    entry.HostName = entry.Name;
  } else if (rtl::NameFromCodePage(entry.Name, FCodePage, entry.HostName) != rtl::TNameConversion::Done) {
    entry.HostName = entry.Name;
  }
  ByName[Folded(entry.HostName)] = FEntries.size();  // a later entry of the name wins
  FEntries.push_back(std::move(entry));
}

void TCfgArrayIndex::AddFile(TIndexEntry entry, const std::string& hostName, std::string path) {
  entry.Name = StoredEntryName(hostName, FCodePage);
  entry.HostName = hostName;
  entry.Method = TEntryMethod::Stored;
  entry.OriginalSize = entry.Length();
  Files.push_back(std::move(path));
  AddEntry(std::move(entry));
}

const std::string* TCfgArrayIndex::FileOf(const TIndexEntry& entry) const {
  if (Files.empty() || &entry < FEntries.data() || &entry >= FEntries.data() + FEntries.size()) return nullptr;
  return &Files[static_cast<std::size_t>(&entry - FEntries.data())];
}

const TIndexEntry* TCfgArrayIndex::Find(std::string_view name) const {
  const auto it = ByName.find(Folded(name));
  return it == ByName.end() ? nullptr : &FEntries[it->second];
}

const TIndexEntry& TCfgArrayIndex::Get(std::string_view name) const {
  const TIndexEntry* entry = Find(name);
  if (entry == nullptr) rtl::Raise<ECfgArrayError>(SNoSuchEntry, {PrintableName(name)});
  return *entry;
}

std::unique_ptr<rtl::TStream> TCfgArrayIndex::PayloadView(const TIndexEntry& entry) const {
  // The constructor made sure that the payload lies inside the source.
  if (SourceMemory != nullptr) {
    const auto offset = static_cast<std::size_t>(entry.PayloadOffset);
    return std::make_unique<rtl::TSpanStream>(SourceMemory->Bytes().subspan(offset, entry.Length()));
  }
  return std::make_unique<rtl::TLockedSubStream>(*Source, SourceLock, entry.PayloadOffset, entry.Length());
}

std::span<const std::uint8_t> TCfgArrayIndex::MemoryBytes() const {
  if (SourceMemory != nullptr) return SourceMemory->Bytes();
  if (MapPath.empty()) return {};
  // Mapped once, by whichever thread asks first; the file is open already
  // (denying writers), so a second open for reading sees the same file.
  std::call_once(MapOnce, [&] {
    auto mapped = OSFileSystem->OpenStream(MapPath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    if (dynamic_cast<rtl::TMemoryStream*>(mapped.get()) != nullptr) Mapping = std::move(mapped);
  });
  return Mapping ? static_cast<const rtl::TMemoryStream&>(*Mapping).Bytes() : std::span<const std::uint8_t>();
}

std::span<const std::uint8_t> TCfgArrayIndex::View(const TIndexEntry& entry) const {
  if (const std::string* file = FileOf(entry)) {
    const std::lock_guard guard(FileViewsLock);
    std::unique_ptr<rtl::TStream>& mapped = FileViews[static_cast<std::size_t>(&entry - FEntries.data())];
    if (!mapped) mapped = OSFileSystem->OpenStream(*file, FileMode);
    if (const auto* memory = dynamic_cast<const rtl::TMemoryStream*>(mapped.get())) return memory->Bytes();
    if (mapped->Size() == 0) return {};
    rtl::Raise<ECfgArrayError>(SNoViewNotInMemory, {PrintableName(entry.Name)});
  }
  if (entry.Compressed() && entry.Length() > 0) {
    rtl::Raise<ECfgArrayError>(SNoViewCompressed, {PrintableName(entry.Name)});
  }
  if (entry.Length() == 0) return {};
  // A read of the payload's first byte through the source, which checks
  // that the carrier is still the file the index was made of (it raises
  // when it was written or cut meanwhile), so that a view never shows
  // another file's bytes at the entry's place.
  if (SourceMemory == nullptr) {
    std::uint8_t first = 0;
    PayloadView(entry)->ReadBuffer({&first, 1});
  }
  const std::span<const std::uint8_t> bytes = MemoryBytes();
  if (bytes.empty()) rtl::Raise<ECfgArrayError>(SNoViewNotInMemory, {PrintableName(entry.Name)});
  // A file that shrank since the index was made cannot hold the payload.
  if (static_cast<std::uint64_t>(entry.PayloadOffset) + entry.Length() > bytes.size()) {
    throw rtl::EReadError(rtl::SReadError);
  }
  return bytes.subspan(static_cast<std::size_t>(entry.PayloadOffset), entry.Length());
}

std::int64_t TCfgArrayIndex::ExpandEntry(const TIndexEntry& entry, rtl::TStream& dest) const {
  if (const std::string* file = FileOf(entry)) {
    rtl::TFileStream source(*file, FileMode);
    const std::int64_t size = source.Size();
    return size == 0 ? 0 : dest.CopyFrom(source, size);
  }
  if (entry.Length() == 0) return 0;  // also flagged: an empty file, as the reader makes it
  const auto view = PayloadView(entry);
  if (!entry.Compressed()) {
    return dest.CopyFrom(*view, entry.Length());
  }
  // The container reads only through the view, so a damaged one cannot
  // reach into the next entry; Decompress checks its size field.
  Tlzrw1 container;
  container.SetInputStream(view.get());
  container.SetOutputStream(&dest);
  return container.Decompress();
}

std::vector<std::uint8_t> TCfgArrayIndex::ReadBytes(const TIndexEntry& entry) const {
  // An expansion bomb is refused by what its container states: the
  // expansion checks that it ends there.
  const std::int64_t held = entry.Compressed() ? entry.OriginalSize : entry.Length();
  rtl::FailIf<ECfgArrayError>(MemoryLimit > 0 && held > MemoryLimit, SOverMemoryLimit,
                              {PrintableName(entry.Name), std::to_string(held), std::to_string(MemoryLimit)});
  if (const std::string* file = FileOf(entry)) {
    rtl::TFileStream source(*file, FileMode);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(source.Size(), 0)));
    source.ReadBuffer(bytes);
    return bytes;
  }
  if (entry.Length() == 0) return {};  // also flagged: an empty file, as the reader makes it
  const auto view = PayloadView(entry);
  if (!entry.Compressed()) {
    std::vector<std::uint8_t> bytes(entry.Length());
    view->ReadBuffer(bytes);
    return bytes;
  }
  // One buffer, expanded into in place: Decompress stops before passing the
  // size the container states and checks that it was reached. Most files
  // shrink less than eightfold, so that guess is mostly the whole buffer.
  // A flagged payload without a container header raises the container's own
  // error, so that is what Unknown entries get.
  std::vector<std::uint8_t> bytes;
  const std::size_t stated = entry.OriginalSize > 0 ? static_cast<std::size_t>(entry.OriginalSize) : 0;
  TGrowingBufferStream file(bytes, stated, 64 * 1024 + 8 * static_cast<std::size_t>(entry.Length()));
  Tlzrw1 container;
  container.SetInputStream(view.get());
  container.SetOutputStream(&file);
  container.Decompress();
  return bytes;
}

std::unique_ptr<rtl::TStream> TCfgArrayIndex::OpenEntry(const TIndexEntry& entry) const {
  if (const std::string* file = FileOf(entry)) return std::make_unique<rtl::TFileStream>(*file, FileMode);
  if (!entry.Compressed() || entry.Length() == 0) return PayloadView(entry);
  return std::make_unique<TExpandedStream>(ReadBytes(entry));
}

TEntryStreamBuf::TEntryStreamBuf(const TCfgArrayIndex& index, const TIndexEntry& entry) {
  std::span<const std::uint8_t> bytes;
  try {
    bytes = index.View(entry);
  } catch (const ECfgArrayError&) {
    Owned = index.ReadBytes(entry);  // compressed, or the archive is not in memory
    bytes = Owned;
  }
  // The get area is only ever read: nothing here writes through it.
  char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  setg(begin, begin, begin + bytes.size());
}

TEntryStreamBuf::pos_type TEntryStreamBuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which) {
  if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
  const off_type base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::cur ? gptr() - eback()
                                                    : egptr() - eback();
  const off_type target = base + offset;
  if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

TEntryStreamBuf::pos_type TEntryStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

std::streamsize TEntryStreamBuf::showmanyc() { return egptr() > gptr() ? egptr() - gptr() : -1; }

TEntryIStream::TEntryIStream(const TCfgArrayIndex& index, const TIndexEntry& entry)
    : std::istream(nullptr), Buffer(index, entry) {
  rdbuf(&Buffer);
}

TEntryIStream::TEntryIStream(const TCfgArrayIndex& index, std::string_view name)
    : TEntryIStream(index, index.Get(name)) {}

namespace {

// The caller's directory, opened (made when missing) when there is a file
// to write into it.
rtl::TDirectoryHandle OpenTarget(const std::string& dir) {
  rtl::TDirectoryHandle root = rtl::TDirectoryHandle::Open(dir, true);
  if (!root.Valid()) {
    throw rtl::EFCreateError("Cannot create file \"" + dir + "\". " + rtl::LastErrorText());
  }
  return root;
}

}  // namespace

bool TCfgArrayIndex::Selected(const TIndexEntry& entry, std::vector<TFileToWrite>& files) const {
  std::string hostName;
  if (const char* reason = HostEntryName(entry.Name, FCodePage, hostName)) {
    if (OnPassedOver) OnPassedOver(entry.Name, reason);
    return false;
  }
  TFileToWrite file;
  file.Levels = SplitLevels(hostName);
  file.Date = entry.Date;
  file.Cost = entry.Length();
  file.Write = [this, &entry](rtl::TStream& dest) { ExpandEntry(entry, dest); };
  files.push_back(std::move(file));
  return true;
}

bool TCfgArrayIndex::Extract(const TIndexEntry& entry, const std::string& dir) {
  std::vector<TFileToWrite> files;
  if (!Selected(entry, files)) return false;
  const rtl::TDirectoryHandle root = OpenTarget(dir);
  WriteFiles(root, dir, std::move(files), 1);
  return true;
}

std::size_t TCfgArrayIndex::Extract(std::string_view pattern, const std::string& dir) {
  std::vector<TFileToWrite> files;
  for (std::size_t i = 0; i < FEntries.size(); ++i) {
    const TIndexEntry& entry = FEntries[i];
    if (ByName.at(Folded(entry.HostName)) != i || !HostNameMatches(pattern, entry.HostName)) continue;
    Selected(entry, files);
  }
  if (files.empty()) return 0;
  const std::size_t count = files.size();
  const rtl::TDirectoryHandle root = OpenTarget(dir);
  WriteFiles(root, dir, std::move(files));
  return count;
}

bool TCfgArrayIndex::NameMatches(std::string_view pattern, std::string_view name) {
  return HostNameMatches(pattern, name);
}

namespace {

// The carrier's archive as a stream positioned at its start and ending
// where the archive must end (before a symbol or certificate table behind
// it). Read, never mapped: a carrier written or cut in place under a
// mapping (cp new.exe app.exe, truncate) killed the host with SIGBUS. The
// stream checks before each read that the file is as it was when opened,
// so such a change raises from the call that meets it.
std::unique_ptr<rtl::TStream> OpenCarrierOverlay(const std::string& carrierPath) {
  constexpr std::uint16_t mode = rtl::fmOpenRead | rtl::fmShareDenyWrite;
  auto overlay = TExeCfgArrayReader::OpenOverlay(carrierPath, mode);
  if (!overlay) return nullptr;
  // A symbol or certificate table right behind the image: no archive.
  if (overlay->Layout().ArchiveEnd() <= overlay->Position()) return nullptr;
  overlay->WatchForChanges();
  return overlay;
}

}  // namespace

TExeCfgArrayIndex::TExeCfgArrayIndex(const std::string& carrierPath, const TIndexOptions& options)
    : TCfgArrayIndex(OpenCarrierOverlay(carrierPath), options) {
  MapPath = carrierPath;
}

TDirectoryIndex::TDirectoryIndex(const std::string& dir, const TIndexOptions& options) : TCfgArrayIndex(options) {
  // The directory as HasDir and the walk take it: without a trailing
  // separator (a root keeps its own).
  const char delimiter = rtl::NativePathStyle().Delimiter;
  std::string path = dir;
  while (path.size() > 1 && (path.back() == delimiter || path.back() == '/') && path[path.size() - 2] != ':') {
    path.pop_back();
  }
  rtl::FailIf<ECfgArrayError>(!OSFileSystem->HasDir(path), SDirectoryUnreadable, {dir});
  std::string mask = path;
  if (mask.back() != delimiter && mask.back() != '/') mask += delimiter;
  mask += '*';
  TWalkSummary summary;
  WalkPath(
      mask,
      [&](const TFoundFile& found) {
        rtl::FailIf<ECfgArrayError>(found.Size > MaxArchiveOffset, SFileTooLarge, {found.Path});
        TIndexEntry entry;
        entry.SizeWord = static_cast<std::uint32_t>(found.Size);
        entry.Date = rtl::GetFileDate(found.Path);
        AddFile(std::move(entry), found.EntryName, found.Path);
      },
      {}, &summary);
  rtl::FailIf<ECfgArrayError>(!summary.DirectorySearched, SDirectoryUnreadable, {dir});
}

std::unique_ptr<TCfgArrayIndex> OpenArchiveIndex(const std::string& path, const TIndexOptions& options) {
  if (OSFileSystem->HasDir(path)) return std::make_unique<TDirectoryIndex>(path, options);
  return std::make_unique<TExeCfgArrayIndex>(path, options);
}

}  // namespace ovl
