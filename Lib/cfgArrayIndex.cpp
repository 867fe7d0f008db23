#include "cfgArrayIndex.h"

#include <algorithm>
#include <array>

#include "LZRW1.h"
#include "fileSys.h"
#include "fileUtils.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"
#include "targetTree.h"

namespace ovl {
namespace {

constexpr const char* SNoSuchEntry = "cfgArray : no entry named %s";

// The form names are compared in: one separator, ASCII letters in lower
// case. Windows compares file names without regard to case; bytes above
// 0x7F belong to a code page the archive does not name, so they compare
// as they are.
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

// An entry's expanded file, owned by the stream that reads it.
struct TOwnedBytes {
  std::vector<std::uint8_t> Bytes;
};
class TExpandedStream : private TOwnedBytes, public rtl::TSpanStream {
public:
  explicit TExpandedStream(std::vector<std::uint8_t> bytes)
      : TOwnedBytes{std::move(bytes)}, rtl::TSpanStream(TOwnedBytes::Bytes) {}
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

TCfgArrayIndex::TCfgArrayIndex(std::unique_ptr<rtl::TStream> source) : Source(std::move(source)) {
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
    ByName[Folded(entry.Name)] = FEntries.size();  // a later entry of the name wins
    FEntries.push_back(std::move(entry));
    entry = TIndexEntry();
    // The view read the header through the source: back behind the payload.
    if (Source->Seek(FEntries.back().PayloadOffset + FEntries.back().Length(), rtl::TSeekOrigin::Beginning) < 0) {
      throw rtl::EReadError(rtl::SReadError);
    }
  }
}

TCfgArrayIndex::~TCfgArrayIndex() = default;

const TIndexEntry* TCfgArrayIndex::Find(std::string_view name) const {
  const auto it = ByName.find(Folded(StoredEntryName(name)));
  return it == ByName.end() ? nullptr : &FEntries[it->second];
}

const TIndexEntry& TCfgArrayIndex::Get(std::string_view name) const {
  const TIndexEntry* entry = Find(name);
  if (entry == nullptr) rtl::Raise<ECfgArrayError>(SNoSuchEntry, {PrintableName(name)});
  return *entry;
}

std::unique_ptr<rtl::TStream> TCfgArrayIndex::PayloadView(const TIndexEntry& entry) {
  // The constructor made sure that the payload lies inside the source.
  if (SourceMemory != nullptr) {
    const auto offset = static_cast<std::size_t>(entry.PayloadOffset);
    return std::make_unique<rtl::TSpanStream>(SourceMemory->Bytes().subspan(offset, entry.Length()));
  }
  return std::make_unique<rtl::TSubStream>(*Source, entry.PayloadOffset, entry.Length());
}

std::int64_t TCfgArrayIndex::ExpandEntry(const TIndexEntry& entry, rtl::TStream& dest) {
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

std::vector<std::uint8_t> TCfgArrayIndex::ReadBytes(const TIndexEntry& entry) {
  if ((!entry.Compressed() || entry.Length() == 0) && SourceMemory != nullptr) {
    const auto bytes = SourceMemory->Bytes().subspan(static_cast<std::size_t>(entry.PayloadOffset), entry.Length());
    return {bytes.begin(), bytes.end()};
  }
  rtl::TMemoryStream file;
  ExpandEntry(entry, file);
  const auto bytes = file.Bytes();
  return {bytes.begin(), bytes.end()};
}

std::unique_ptr<rtl::TStream> TCfgArrayIndex::OpenEntry(const TIndexEntry& entry) {
  if (!entry.Compressed() || entry.Length() == 0) return PayloadView(entry);
  return std::make_unique<TExpandedStream>(ReadBytes(entry));
}

// A caller's directory, opened (made when missing) when the first file is
// written into it, and the writer of the files below it.
struct TCfgArrayIndex::TTarget {
  explicit TTarget(const std::string& dir) : Dir(dir) {}
  TTargetTree& Writer() {
    if (!FWriter) {
      Root = rtl::TDirectoryHandle::Open(Dir, true);
      if (!Root.Valid()) {
        throw rtl::EFCreateError("Cannot create file \"" + Dir + "\". " + rtl::SysErrorMessage(rtl::LastError()));
      }
      FWriter = std::make_unique<TTargetTree>(Root, Dir);
    }
    return *FWriter;
  }
  const std::string Dir;
  rtl::TDirectoryHandle Root;
  std::unique_ptr<TTargetTree> FWriter;
};

bool TCfgArrayIndex::Extract(const TIndexEntry& entry, const std::string& dir) {
  TTarget target(dir);
  return ExtractTo(entry, target);
}

bool TCfgArrayIndex::ExtractTo(const TIndexEntry& entry, TTarget& target) {
  std::string hostName;
  if (const char* reason = HostEntryName(entry.Name, hostName)) {
    if (OnPassedOver) OnPassedOver(entry.Name, reason);
    return false;
  }
  target.Writer().Write(SplitLevels(hostName), entry.Date, [&](rtl::TStream& file) { ExpandEntry(entry, file); });
  return true;
}

std::size_t TCfgArrayIndex::Extract(std::string_view hostPattern, const std::string& dir) {
  const std::string pattern = StoredEntryName(hostPattern);
  TTarget target(dir);
  std::size_t extracted = 0;
  for (std::size_t i = 0; i < FEntries.size(); ++i) {
    const TIndexEntry& entry = FEntries[i];
    if (ByName.at(Folded(entry.Name)) != i || !NameMatches(pattern, entry.Name)) continue;
    if (ExtractTo(entry, target)) ++extracted;
  }
  return extracted;
}

bool TCfgArrayIndex::NameMatches(std::string_view pattern, std::string_view name) {
  // Greedy with one backtrack point: the last "*" seen and where in name
  // its run currently ends.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, starEnd = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starEnd = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || FoldChar(pattern[p]) == FoldChar(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++starEnd;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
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

TExeCfgArrayIndex::TExeCfgArrayIndex(const std::string& carrierPath)
    : TCfgArrayIndex(OpenCarrierOverlay(carrierPath)) {}

}  // namespace ovl
