#include "cfgArray.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "ExeHdr.h"
#include "LZRW1.h"
#include "fileUtils.h"
#include "peCarrier.h"
#include "runtime/ByteOrder.h"
#include "runtime/DirectoryHandle.h"
#include "runtime/DosDate.h"
#include "runtime/FileNames.h"
#include "runtime/FileSearch.h"
#include "runtime/Interrupt.h"
#include "runtime/OsFiles.h"
#include "runtime/WorkDirectory.h"

using namespace ovl;

namespace {

// Fixed messages of ECfgArrayError; each %s takes one argument in order.
constexpr const char* SNotPeImage = "cfgArray : %s is no PE image";
constexpr const char* SUnknownPeKind = "cfgArray : %s is a PE image of an unknown kind (optional header magic %s)";
constexpr const char* SCarrierTooLarge = "cfgArray : %s reaches 2 GiB, too large for a carrier";
constexpr const char* SEntryNameTooLong = "cfgArray : entry name longer than 255 bytes: %s";
constexpr const char* SNameTooLong = "cfgArray : the entry name of %s would be longer than 255 bytes";
constexpr const char* SBackslashInName = "cfgArray : %s has a backslash in its name, which an entry name cannot keep";
constexpr const char* SFileTooLarge = "cfgArray : %s is 2 GiB or larger, too large for an entry";
constexpr const char* SArchiveFull = "cfgArray : adding %s would take the carrier to 2 GiB";
constexpr const char* SChanged = "cfgArray : %s changed while it was being packed";
constexpr const char* SAbandoned = "cfgArray : the packing of %s was abandoned";
// Warnings of the walk: "<path>: <why>".
constexpr const char* SSpecialFile = "%s: a device, FIFO or socket, passed over";
constexpr const char* SDanglingLink = "%s: a link to nothing, passed over";
constexpr const char* SLinkLoop = "%s: a link back to a directory above it, passed over";

template <class E = ovl::ECfgArrayError>
void Guard(bool ok, const char* format, std::initializer_list<std::string_view> args) {
  if (!ok) throw E(rtl::FormatText(format, args));
}

using rtl::Load16;
using rtl::Load32;

using rtl::SeekTo;

std::string Hex16(std::uint16_t value) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
  return text;
}

// The directory part of a native path, up to and including its last
// separator (or drive colon); empty when it has none.
std::size_t DirectoryPartLength(const std::string& path) {
  const rtl::TPathStyle& style = rtl::NativePathStyle();
  const std::string separators = style.DriveParts ? std::string{style.Delimiter, ':'} : std::string{style.Delimiter};
  const std::size_t cut = path.find_last_of(separators);
  return cut == std::string::npos ? 0 : cut + 1;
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
    if (got < 0) throw rtl::EReadError(rtl::SReadError);
    Guard(got > 0, SChanged, {name});
    to.WriteBuffer({buffer.data(), static_cast<std::size_t>(got)});
    left -= got;
  }
  std::uint8_t more = 0;
  Guard(from.Read({&more, 1}) == 0, SChanged, {name});
}

// The message for an entry passed over, and why.
constexpr const char* SEntryPassedOver = "cfgArray : entry \"%s\" passed over: %s\n";
constexpr const char* SReasonColon = "its name has a colon";
constexpr const char* SReasonParent = "its name has a \"..\" level";
constexpr const char* SReasonAbsolute = "its name begins with a separator";
constexpr const char* SReasonNul = "its name holds a NUL byte";
constexpr const char* SReasonEmptyLevel = "its name has an empty level";
constexpr const char* SReasonCurrent = "its name has a \".\" level";
constexpr const char* SReasonDotDirectory =
    "it lies in a directory whose name begins with \".\", which is never copied";
constexpr const char* SReasonCodePage = "its name is no text of the archive's code page";
constexpr const char* SNotInCodePage = "cfgArray : the name of %s cannot be written in code page %s";
constexpr const char* SUnknownCodePage = "cfgArray : code page %s cannot be converted on this system";

// The code page of entry names for the whole process.
std::atomic<unsigned> NameCodePage{DefaultCodePage};

bool IsEntrySeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// ---- Entry primitives ---------------------------------------------------------

std::string ReadName(rtl::TStream& stream) {
  std::uint8_t length = 0;
  if (stream.Read({&length, 1}) != 1) return {};
  std::string name(length, '\0');
  stream.ReadBuffer({reinterpret_cast<std::uint8_t*>(name.data()), name.size()});
  return name;
}

std::int32_t ReadInt(rtl::TStream& stream) {
  std::array<std::uint8_t, 4> bytes{};
  stream.ReadBuffer(bytes);
  return static_cast<std::int32_t>(Load32(bytes, 0));
}

void WriteName(rtl::TStream& stream, const std::string& name) {
  Guard(name.size() <= MaxNameLength, SEntryNameTooLong, {name});
  const auto length = static_cast<std::uint8_t>(name.size());
  stream.WriteBuffer({&length, 1});
  stream.WriteBuffer({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

void WriteInt(rtl::TStream& stream, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  stream.WriteBuffer(bytes);
}

// ---- Overlay start --------------------------------------------------------------

// See doc/archive-format.md#where-the-overlay-begins.
std::unique_ptr<TCarrierStream> TExeCfgArrayReader::OpenOverlay(const std::string& fileName, std::uint16_t mode) {
  using namespace ExeHdr;
  auto stream = std::make_unique<TCarrierStream>(fileName, mode);
  Guard(stream->Size() <= MaxArchiveOffset, SCarrierTooLarge, {fileName});

  std::array<std::uint8_t, DosHeaderSize> dos{};
  SeekTo(*stream, 0);
  stream->ReadBuffer(dos);
  Guard(Load16(dos, offsetof(TImageDosHeader, e_magic)) == DosSignature, SNotPeImage, {fileName});
  const auto lfanew = static_cast<std::int32_t>(Load32(dos, offsetof(TImageDosHeader, e_lfanew)));
  Guard(lfanew >= 0, SNotPeImage, {fileName});

  std::array<std::uint8_t, NtHeaders32Size> nt{};
  SeekTo(*stream, lfanew);
  stream->ReadBuffer(nt);
  Guard(Load32(nt, offsetof(TImageNtHeaders32, Signature)) == NtSignature, SNotPeImage, {fileName});
  constexpr std::size_t fileHeader = offsetof(TImageNtHeaders32, FileHeader);
  const std::uint16_t sections = Load16(nt, fileHeader + offsetof(TImageFileHeader, NumberOfSections));
  const std::uint16_t magic = Load16(nt, OptionalHeaderOffset + offsetof(TImageOptionalHeader32, Magic));

  // A 32-bit image keeps the classic rule: the table right behind 248 bytes
  // of NT headers, whatever size of optional header the file states. A
  // PE32+ optional header is longer, so there the stated size is the only
  // way to the table.
  std::int64_t table = 0;
  if (magic == OptionalMagic32) {
    table = std::int64_t{lfanew} + std::int64_t{NtHeaders32Size};
  } else if (magic == OptionalMagic64) {
    table = std::int64_t{lfanew} + std::int64_t{OptionalHeaderOffset} +
            Load16(nt, fileHeader + offsetof(TImageFileHeader, SizeOfOptionalHeader));
  } else {
    throw ovl::ECfgArrayError(rtl::FormatText(SUnknownPeKind, {fileName, Hex16(magic)}));
  }

  // The last section in table order with raw data decides, not the largest
  // end of raw data; sections without raw data are passed over.
  std::array<std::uint8_t, SectionHeaderSize> section{};
  for (int i = sections - 1; i >= 0; --i) {
    SeekTo(*stream, table + std::int64_t{SectionHeaderSize} * i);
    stream->ReadBuffer(section);
    const std::uint32_t pointer = Load32(section, offsetof(TImageSectionHeader, PointerToRawData));
    const std::uint32_t size = Load32(section, offsetof(TImageSectionHeader, SizeOfRawData));
    if (pointer == 0 || size == 0) continue;
    // A 32-bit sum, as the image's own offsets are; an end at 2 GiB or more
    // could only give a carrier the format cannot address.
    const std::uint32_t overlay = pointer + size;
    Guard(overlay <= MaxArchiveOffset, SCarrierTooLarge, {fileName});
    // Symbol and certificate tables behind the image end the archive.
    stream->SetLayout(ReadPeLayout(*stream, lfanew, overlay));
    SeekTo(*stream, overlay);
    return stream;
  }
  return nullptr;
}

// ---- Walking entries ------------------------------------------------------------

namespace ovl {

bool ReadEntryHeader(rtl::TStream& source, TEntryHeader& header) {
  header.Name = ReadName(source);
  if (header.Name.empty()) return false;
  header.SizeWord = static_cast<std::uint32_t>(ReadInt(source));
  header.Date = ReadInt(source);
  header.PayloadOffset = source.Position();
  return true;
}

void SkipPayload(rtl::TStream& source, const TEntryHeader& header) {
  // A payload cut short is a read error, as for an entry that is read.
  const std::int64_t end = header.PayloadOffset + header.Length();
  if (end > source.Size()) throw rtl::EReadError(rtl::SReadError);
  SeekTo(source, end);
}

void ExpandPayload(rtl::TStream& source, const TEntryHeader& header, rtl::TStream& dest) {
  const std::uint32_t length = header.Length();
  if (length == 0) return;
  // A payload cut short is a read error before anything is written.
  const std::int64_t end = header.PayloadOffset + length;
  if (end > source.Size()) throw rtl::EReadError(rtl::SReadError);
  // Read through a bounded view of the source, not a copy: the memory taken
  // is the container's buffers, whatever the payload's length.
  rtl::TSubStream payload(source, header.PayloadOffset, length);
  if (header.Compressed()) {
    Tlzrw1 container;
    container.SetInputStream(&payload);
    container.SetOutputStream(&dest);
    container.Decompress();
  } else {
    dest.CopyFrom(payload, length);
  }
  SeekTo(source, end);
}

// The colon and ".." rules keep a name inside the directory on Windows; on POSIX
// a leading separator, a NUL (which would cut the name short at the system)
// and empty or "." levels would land elsewhere than the name says. A
// directory level that begins with "." is never entered by CopyTree or
// DeleteTree, so its files would be lost and the tree left behind; the
// writer never stores one. Dot-named files are fine.
const char* RefusedEntryName(std::string_view name) {
  if (name.empty()) return SReasonEmptyLevel;
  if (name.find(':') != std::string_view::npos) return SReasonColon;
  if (IsEntrySeparator(name.front())) return SReasonAbsolute;
  if (name.find('\0') != std::string_view::npos) return SReasonNul;
  const char* reason = nullptr;
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < name.size() && !IsEntrySeparator(name[end])) ++end;
    const std::string_view level = name.substr(start, end - start);
    const bool last = end == name.size();
    if (level == "..") return SReasonParent;  // wins over the others, as the first rule
    if (reason == nullptr) {
      if (level.empty()) {
        reason = SReasonEmptyLevel;
      } else if (level == ".") {
        reason = SReasonCurrent;
      } else if (!last && level.front() == '.') {
        reason = SReasonDotDirectory;
      } else {
        reason = rtl::RefusedNativeName(level);  // Windows: devices, forbidden characters, trailing dot or space
      }
    }
    if (last) return reason;
    start = end + 1;
  }
}

void SetEntryCodePage(unsigned codePage) {
  Guard(rtl::CodePageAvailable(codePage), SUnknownCodePage, {std::to_string(codePage)});
  NameCodePage = codePage;
}

unsigned EntryCodePage() { return NameCodePage; }

const char* HostEntryName(std::string_view stored, std::string& hostName) {
  if (rtl::NameFromCodePage(stored, NameCodePage, hostName) != rtl::TNameConversion::Done) return SReasonCodePage;
  return RefusedEntryName(hostName);
}

std::string StoredEntryName(std::string_view hostName) {
  std::string stored;
  if (rtl::NameToCodePage(hostName, NameCodePage, stored) != rtl::TNameConversion::Done) stored.assign(hostName);
  return stored;
}

std::string ListedName(std::string_view stored) {
  std::string hostName;
  if (rtl::NameFromCodePage(stored, NameCodePage, hostName) != rtl::TNameConversion::Done) hostName.assign(stored);
  return PrintableName(hostName);
}

std::string PrintableName(std::string_view name) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"') {
      text += "\\x";
      text += digits[byte >> 4];
      text += digits[byte & 0xF];
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace ovl

// ---- Writer ---------------------------------------------------------------------

namespace ovl {

void WalkPath(const std::string& argument, const std::function<void(const TFoundFile&)>& found,
              const std::function<void(const std::string&)>& warning) {
  // "dir/*.ini" on Windows: the directory part ends at the last of either separator.
  const std::string path = rtl::NativePathName(argument);
  const std::size_t rootLength = DirectoryPartLength(path);
  const std::string mask = path.substr(rootLength);
  const char delimiter = rtl::NativePathStyle().Delimiter;
  const auto warn = [&](const char* format, const std::string& name) {
    if (warning) warning(rtl::FormatText(format, {name}));
  };
  // The directories on the way down, by identity: a linked directory that
  // leads to one of them would make the walk loop.
  std::vector<rtl::TFileIdentity> onPath;
  // Depth-first pre-order: the directory's matching files, then each
  // subdirectory completely, in search order. Subdirectories are searched
  // with "*.*" whatever the mask; only files meet the mask.
  const std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                               const std::string& prefix) {
    rtl::TFileIdentity self;
    const bool known = rtl::GetFileIdentity(dir.empty() ? std::string(".") : dir, self);
    if (known) onPath.push_back(self);
    for (TSearch files(dir, mask); files.Found; files.Next()) {
      const rtl::TSearchRec& rec = files.Rec;
      if ((rec.Attr & rtl::faDirectory) != 0) continue;
      // A device or FIFO could be read for ever or block the run; a link
      // to nothing has no bytes.
      if ((rec.Attr & rtl::faSpecial) != 0) {
        warn(SSpecialFile, dir + rec.Name);
      } else if ((rec.Attr & rtl::faBrokenLink) != 0) {
        warn(SDanglingLink, dir + rec.Name);
      } else {
        found(TFoundFile{dir + rec.Name, prefix + rec.Name, rootLength, rec.Size});
      }
    }
    // Dot-named directories ("." and ".." among them) are never entered.
    for (TSearch dirs(dir, "*.*"); dirs.Found; dirs.Next()) {
      const rtl::TSearchRec& rec = dirs.Rec;
      if ((rec.Attr & rtl::faDirectory) == 0) continue;
      if (rec.Name.empty() || rec.Name.front() == '.') continue;
      const std::string sub = dir + rec.Name;
      if ((rec.Attr & rtl::faSymLink) != 0) {
        rtl::TFileIdentity target;
        if (!rtl::GetFileIdentity(sub, target)) continue;
        const bool loops = std::any_of(onPath.begin(), onPath.end(),
                                       [&](const rtl::TFileIdentity& up) { return up.SameFile(target); });
        if (loops) {
          warn(SLinkLoop, sub);
          continue;
        }
      }
      walk(sub + delimiter, prefix + rec.Name + "\\");
    }
    if (known) onPath.pop_back();
  };
  walk(path.substr(0, rootLength), {});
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
      throw rtl::EFCreateError(
          rtl::FormatText("Cannot create file \"%s\". %s", {Dir, rtl::SysErrorMessage(rtl::LastError())}));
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

// The source as the container reads it, with a way to stop the work.
class TWatchedSource : public rtl::TStream {
public:
  TWatchedSource(rtl::TStream& base, const std::atomic<bool>* abandon, const std::string& name)
      : Base(base), Abandon(abandon), Name(name) {}
  std::int64_t Read(std::span<std::uint8_t> buffer) override {
    Guard(Abandon == nullptr || !Abandon->load(std::memory_order_relaxed), SAbandoned, {Name});
    return Base.Read(buffer);
  }
  std::int64_t Write(std::span<const std::uint8_t>) override { return -1; }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override { return Base.Seek(offset, origin); }
  std::int64_t Size() override { return Base.Size(); }
  void SetSize(std::int64_t) override { throw rtl::EStreamError(rtl::SWriteError); }

private:
  rtl::TStream& Base;
  const std::atomic<bool>* Abandon;
  const std::string& Name;
};

}  // namespace

std::int64_t TPreparedEntry::MemoryHeld() const {
  const auto* spill = dynamic_cast<const TSpillStream*>(Container.get());
  const auto* bytes = dynamic_cast<const rtl::TMemoryStream*>(Source.get());
  return (spill != nullptr ? spill->MemoryHeld() : 0) + (bytes != nullptr ? Length : 0);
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
    Guard(fileName.find('\\', file.RootLength) == std::string::npos, SBackslashInName, {fileName});
  }
  std::string name;
  const unsigned codePage = NameCodePage;
  Guard(rtl::NameToCodePage(file.EntryName, codePage, name) == rtl::TNameConversion::Done, SNotInCodePage,
        {fileName, std::to_string(codePage)});
  Guard(name.size() <= MaxNameLength, SNameTooLong, {fileName});

  auto entry = std::make_unique<TPreparedEntry>();
  entry->Name = std::move(name);
  entry->SourcePath = fileName;
  if (!source) source = std::make_unique<rtl::TFileStream>(fileName, rtl::fmOpenRead | rtl::fmShareDenyNone);
  const std::int64_t size = source->Size();
  if (size < 0) throw rtl::EReadError(rtl::SReadError);
  Guard(size <= MaxArchiveOffset, SFileTooLarge, {fileName});

  auto container = std::make_unique<TSpillStream>(settings.SpillDirectory, settings.MemoryLimit);
  TWatchedSource watched(*source, settings.Abandon, fileName);
  Tlzrw1 coder;
  coder.SetCompressMode(TCompressMode::Auto);
  constexpr std::int64_t BlockThreadsMinimum = std::int64_t{4} << 20;
  coder.SetBlockThreads(size >= BlockThreadsMinimum ? settings.BlockThreads : 1);
  coder.SetInputStream(&watched);
  coder.SetOutputStream(container.get());
  const std::int64_t packedLength = coder.Compress();
  // The container read to the end of the file: a file that grew or shrank
  // since its length was taken ends elsewhere, and its container would
  // state a length its payload does not hold.
  Guard(source->Position() == size, SChanged, {fileName});
  entry->Date = rtl::GetFileDate(fileName);
  entry->Size = size;

  // Stored compressed only when strictly shorter; equal lengths stay raw.
  entry->Compressed = packedLength < size;
  if (entry->Compressed) {
    entry->Length = container->Size();
    entry->Container = std::move(container);
  } else {
    entry->Length = size;
    if (size <= settings.MemoryLimit) {
      // A short stored file waits for its turn as bytes, not as an open
      // file: a run of many incompressible files would otherwise hold as
      // many descriptors. Read again to its end, so what is kept is what
      // was stated.
      auto bytes = std::make_unique<rtl::TMemoryStream>();
      SeekTo(*source, 0);
      CopyStated(*source, *bytes, size, fileName);
      entry->Source = std::move(bytes);
    } else {
      entry->Source = std::move(source);
    }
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
    Guard(entryEnd < MaxArchiveOffset, SArchiveFull, {entry.SourcePath});  // room for the end mark too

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

// ---- Reader -------------------------------------------------------------------------

namespace ovl {

std::string PassedOverMessage(std::string_view name, const char* reason) {
  return rtl::FormatText(SEntryPassedOver, {PrintableName(name), reason});
}

std::string NativeEntryName(std::string_view name) {
  const char delimiter = rtl::NativePathStyle().Delimiter;
  std::string native(name);
  std::replace_if(native.begin(), native.end(), IsEntrySeparator, delimiter);
  return native;
}

void WriteEntryFile(const std::string& path, std::int32_t date, const std::function<void(rtl::TStream&)>& write) {
  {
    // Create mode empties a file of an earlier entry of the same name.
    rtl::TFileStream file(path, rtl::fmCreate);
    write(file);
  }
  // The date through a second open, after the stream is closed, so that
  // nothing written through the stream can touch it afterwards; a date
  // that is no DOS date-time, or a refusal, leaves the file's time alone.
  rtl::TFileHandle handle = rtl::TFileHandle::Open(path, rtl::fmOpenReadWrite | rtl::fmShareCompat);
  if (handle.Valid()) handle.SetLastWriteDos(date);
}

}  // namespace ovl

namespace {

// The stem of the readers' work directories in the temporary-files
// directory: ".ovlreader-<unique>", swept by every reader and by ovlunpack
// once their owner is gone.
constexpr const char* ReaderStem = "ovlreader";
constexpr const char* FilesLevel = "files";
constexpr const char* STempDirUnusable = "cfgArray : the temporary-files directory %s cannot be used: %s";

// The temporary-files directory without its trailing separator (a root
// keeps it).
std::string TempParent() {
  std::string dir = rtl::GetTempPath();
  const char delimiter = rtl::NativePathStyle().Delimiter;
  while (dir.size() > 1 && (dir.back() == delimiter || dir.back() == '/') && dir[dir.size() - 2] != ':') {
    dir.pop_back();
  }
  return dir;
}

// A stream over a file the reader created through a directory handle.
class THandleStream : public rtl::TStream {
public:
  explicit THandleStream(rtl::TFileHandle& handle) : Handle(handle) {}
  std::int64_t Read(std::span<std::uint8_t> buffer) override { return Handle.Read(buffer); }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override { return Handle.Write(buffer); }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override { return Handle.Seek(offset, origin); }
  void SetSize(std::int64_t newSize) override {
    if (!Handle.Truncate(newSize)) rtl::RaiseOSError(rtl::LastError());
  }

private:
  rtl::TFileHandle& Handle;
};

[[noreturn]] void CannotCreate(const std::string& path) {
  throw rtl::EFCreateError("Cannot create file \"" + path + "\". " + rtl::SysErrorMessage(rtl::LastError()));
}

}  // namespace

// The reader's temporary directory: a work directory (runtime/WorkDirectory.h)
// in the temporary-files directory, locked while the reader lives, so that
// the tree of a reader killed outright is swept by the next one; deleted
// with everything in it when the reader goes, or when its constructor fails
// after the directory was made (the member is destroyed then too), and by
// SIGINT, SIGTERM and SIGHUP while it exists when the reader asked for that.
// Extraction works through Handle, the directory opened once without
// following a link, so that nobody who may write the temporary-files
// directory can send the files elsewhere by putting a link in its place.
class TCfgArrayReader::TTempTree {
public:
  TTempTree(rtl::TWorkDirectory work, bool cleanUpOnInterrupt) : Work(std::move(work)) {
    if (cleanUpOnInterrupt) Cleanup = std::make_unique<rtl::TInterruptCleanup>(Work.Path(), rtl::TCleanupKind::Tree);
  }
  ~TTempTree() {
    Handle = rtl::TDirectoryHandle();
    Work.Remove();  // never follows a link out of the tree; what is left stays
  }
  TTempTree(const TTempTree&) = delete;
  TTempTree& operator=(const TTempTree&) = delete;

  rtl::TWorkDirectory Work;
  rtl::TDirectoryHandle Handle;  // open during extraction only

private:
  std::unique_ptr<rtl::TInterruptCleanup> Cleanup;
};

std::size_t ovl::SweepReaderTrees() { return rtl::SweepWorkDirectories(TempParent(), ReaderStem); }

TCfgArrayReader::TCfgArrayReader(std::unique_ptr<rtl::TStream> source, const ovl::TReaderOptions& options) {
  if (!source) return;
  const std::string parent = TempParent();
  rtl::SweepWorkDirectories(parent, ReaderStem);
  rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(parent, ReaderStem);
  if (!work.Valid()) {
    throw ovl::ECfgArrayError(rtl::FormatText(STempDirUnusable, {parent, rtl::SysErrorMessage(rtl::LastError())}));
  }
  const std::string name = work.Path().substr(work.Path().find_last_of(rtl::NativePathStyle().Delimiter) + 1);
  Tree = std::make_unique<TTempTree>(std::move(work), options.CleanUpOnInterrupt);
  const char delimiter = rtl::NativePathStyle().Delimiter;
  // The files go in a level of their own, apart from what the work
  // directory holds itself (its lock file on Windows), so that no entry
  // name can meet it.
  Root = Tree->Work.Path() + delimiter + FilesLevel + delimiter;
  // Opened from its parent, refusing a link, right after it was made.
  Tree->Handle = rtl::TDirectoryHandle::Open(parent, false).OpenSub(name, false).OpenSub(FilesLevel, true);
  if (!Tree->Handle.Valid()) {
    throw ovl::ECfgArrayError(rtl::FormatText(STempDirUnusable, {parent, rtl::SysErrorMessage(rtl::LastError())}));
  }
  Extract(*source, options);
  Tree->Handle = rtl::TDirectoryHandle();
}

TCfgArrayReader::~TCfgArrayReader() = default;

std::string TCfgArrayReader::GetFileName(const std::string& name) const { return Root + NativeEntryName(name); }

std::string TCfgArrayReader::GetRoot() const { return Root; }

// Entries in archive order until the end mark or the end of the stream,
// each written through the directory handles of its levels.
void TCfgArrayReader::Extract(rtl::TStream& source, const ovl::TReaderOptions& options) {
  using namespace ovl;
  TEntryTreeWriter writer(Tree->Handle, Root);
  for (TEntryHeader entry; ReadEntryHeader(source, entry);) {
    std::string hostName;
    if (const char* reason = HostEntryName(entry.Name, hostName)) {
      if (options.OnPassedOver) options.OnPassedOver(entry.Name, reason);
      SkipPayload(source, entry);
      continue;
    }
    writer.Write(NativeEntryName(hostName), entry.Date,
                 [&](rtl::TStream& file) { ExpandPayload(source, entry, file); });
  }
}

namespace ovl {

TEntryTreeWriter::TEntryTreeWriter(const rtl::TDirectoryHandle& root, std::string rootPath)
    : Root(root), RootPath(std::move(rootPath)) {
  AddTrailingBackslash(RootPath, rtl::NativePathStyle().Delimiter);
}

TEntryTreeWriter::~TEntryTreeWriter() = default;

void TEntryTreeWriter::Write(const std::string& relative, std::int32_t date,
                             const std::function<void(rtl::TStream&)>& write) {
  const char delimiter = rtl::NativePathStyle().Delimiter;
  const std::string path = RootPath + relative;
  const std::size_t cut = relative.rfind(delimiter);
  const std::string dir = cut == std::string::npos ? std::string() : relative.substr(0, cut);
  const std::string file = relative.substr(cut == std::string::npos ? 0 : cut + 1);
  if (dir.empty()) {
    OpenDir.clear();
    DirHandle = rtl::TDirectoryHandle();
  } else if (dir != OpenDir || !DirHandle.Valid()) {
    // Level by level from the root, made where missing, never through a link.
    OpenDir.clear();
    const rtl::TDirectoryHandle* at = &Root;
    rtl::TDirectoryHandle level;
    for (std::size_t from = 0; from <= dir.size();) {
      const std::size_t to = std::min(dir.find(delimiter, from), dir.size());
      level = at->OpenSub(dir.substr(from, to - from), true);
      if (!level.Valid()) CannotCreate(path);
      at = &level;
      from = to + 1;
    }
    DirHandle = std::move(level);
    OpenDir = dir;
  }
  const rtl::TDirectoryHandle& in = dir.empty() ? Root : DirHandle;

  // A later entry of the same name replaces the earlier file.
  in.DeleteFile(file);
  rtl::TFileHandle handle = in.CreateFile(file);
  if (!handle.Valid()) CannotCreate(path);
  {
    THandleStream stream(handle);
    write(stream);
  }
  handle.Close();
  // The date through a second open, after the file is closed, so that
  // nothing written can touch it afterwards; a date that is no DOS
  // date-time, or a refusal, leaves the file's time alone.
  if (rtl::IsValidDosDateTime(date)) {
    rtl::TFileHandle again = in.OpenFile(file);
    if (!again.Valid() || !again.SetLastWriteDos(date)) {
      // Setting a time may need write access (Windows); the levels held
      // open keep the path meaning this file.
      again = rtl::TFileHandle::Open(path, rtl::fmOpenReadWrite | rtl::fmShareCompat);
      if (again.Valid()) again.SetLastWriteDos(date);
    }
  }
}

}  // namespace ovl

TExeCfgArrayReader::TExeCfgArrayReader(const std::string& carrierPath, const ovl::TReaderOptions& options)
    : TCfgArrayReader(OpenOverlay(carrierPath, rtl::fmOpenRead | rtl::fmShareDenyWrite), options) {}
