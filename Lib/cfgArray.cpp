#include "cfgArray.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "ExeHdr.h"
#include "LZRW1.h"
#include "fileUtils.h"
#include "peCarrier.h"
#include "runtime/ByteOrder.h"
#include "runtime/CodePages.h"
#include "runtime/DirectoryHandle.h"
#include "runtime/DosDate.h"
#include "runtime/FileNames.h"
#include "runtime/Interrupt.h"
#include "runtime/OsFiles.h"
#include "runtime/WorkDirectory.h"
#include "targetTree.h"

using namespace ovl;

namespace {

// Fixed messages of ECfgArrayError; each %s takes one argument in order.
constexpr const char* SNotPeImage = "cfgArray : %s is no PE image";
constexpr const char* SUnknownPeKind = "cfgArray : %s is a PE image of an unknown kind (optional header magic %s)";
constexpr const char* SCarrierTooLarge = "cfgArray : %s reaches 2 GiB, too large for a carrier";
constexpr const char* SEntryNameTooLong = "cfgArray : entry name longer than 255 bytes: %s";
using rtl::Load16;
using rtl::Load32;

using rtl::SeekTo;

std::string Hex16(std::uint16_t value) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
  return text;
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
constexpr const char* SReasonCodePage =
    "its name cannot be converted from the archive's code page (try the one it was written in with --codepage)";
constexpr const char* SUnknownCodePage = "cfgArray : code page %s is none of the known ones: %s";

// The code page of entry names for the whole process; 0 until one is set,
// standing for rtl::SystemEntryCodePage() (a constant, so that readers
// made during static initialisation find it).
std::atomic<unsigned> ChosenCodePage{0};

bool IsEntrySeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// ---- Entry primitives ---------------------------------------------------------

namespace ovl {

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
  rtl::FailIf<ovl::ECfgArrayError>(name.size() > MaxNameLength, SEntryNameTooLong, {name});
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

}  // namespace ovl

// ---- Overlay start --------------------------------------------------------------

// See doc/archive-format.md#where-the-overlay-begins.
std::unique_ptr<TCarrierStream> TExeCfgArrayReader::OpenOverlay(const std::string& fileName, std::uint16_t mode) {
  using namespace ExeHdr;
  auto stream = std::make_unique<TCarrierStream>(fileName, mode);
  rtl::FailIf<ovl::ECfgArrayError>(stream->Size() > MaxArchiveOffset, SCarrierTooLarge, {fileName});

  std::array<std::uint8_t, DosHeaderSize> dos{};
  SeekTo(*stream, 0);
  stream->ReadBuffer(dos);
  rtl::FailIf<ovl::ECfgArrayError>(Load16(dos, offsetof(TImageDosHeader, e_magic)) != DosSignature, SNotPeImage,
                                   {fileName});
  const auto lfanew = static_cast<std::int32_t>(Load32(dos, offsetof(TImageDosHeader, e_lfanew)));
  rtl::FailIf<ovl::ECfgArrayError>(lfanew < 0, SNotPeImage, {fileName});

  std::array<std::uint8_t, NtHeaders32Size> nt{};
  SeekTo(*stream, lfanew);
  stream->ReadBuffer(nt);
  rtl::FailIf<ovl::ECfgArrayError>(Load32(nt, offsetof(TImageNtHeaders32, Signature)) != NtSignature, SNotPeImage,
                                   {fileName});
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
    rtl::Raise<ovl::ECfgArrayError>(SUnknownPeKind, {fileName, Hex16(magic)});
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
    rtl::FailIf<ovl::ECfgArrayError>(overlay > MaxArchiveOffset, SCarrierTooLarge, {fileName});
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
  ExpandView(payload, header, dest);
  SeekTo(source, end);
}

void ExpandView(rtl::TStream& payload, const TEntryHeader& header, rtl::TStream& dest) {
  if (header.Length() == 0) return;
  if (header.Compressed()) {
    Tlzrw1 container;
    container.SetInputStream(&payload);
    container.SetOutputStream(&dest);
    container.Decompress();
  } else {
    dest.CopyFrom(payload, header.Length());
  }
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
  rtl::FailIf<ovl::ECfgArrayError>(!rtl::CodePageAvailable(codePage), SUnknownCodePage,
                                   {std::to_string(codePage), rtl::KnownCodePagesText()});
  ChosenCodePage = codePage;
}

unsigned ChosenEntryCodePage(unsigned asked) {
  if (asked == 0) return EntryCodePage();
  rtl::FailIf<ovl::ECfgArrayError>(!rtl::CodePageAvailable(asked), SUnknownCodePage,
                                   {std::to_string(asked), rtl::KnownCodePagesText()});
  return asked;
}

unsigned EntryCodePage() {
  const unsigned chosen = ChosenCodePage;
  return chosen != 0 ? chosen : rtl::SystemEntryCodePage();
}

const char* HostEntryName(std::string_view stored, std::string& hostName) {
  return HostEntryName(stored, EntryCodePage(), hostName);
}

const char* HostEntryName(std::string_view stored, unsigned codePage, std::string& hostName) {
  if (rtl::NameFromCodePage(stored, codePage, hostName) != rtl::TNameConversion::Done) return SReasonCodePage;
  return RefusedEntryName(hostName);
}

std::string StoredEntryName(std::string_view hostName) { return StoredEntryName(hostName, EntryCodePage()); }

std::string StoredEntryName(std::string_view hostName, unsigned codePage) {
  std::string stored;
  if (rtl::NameToCodePage(hostName, codePage, stored) != rtl::TNameConversion::Done) stored.assign(hostName);
  return stored;
}

std::string ListedName(std::string_view stored) {
  std::string hostName;
  if (rtl::NameFromCodePage(stored, EntryCodePage(), hostName) != rtl::TNameConversion::Done) hostName.assign(stored);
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

}  // namespace ovl

namespace {

// The stem of the readers' work directories in the temporary-files
// directory: ".ovlreader-<unique>", swept by every reader and by ovlunpack
// once their owner is gone.
constexpr const char* ReaderStem = "ovlreader";
constexpr const char* FilesLevel = "files";
constexpr const char* STempDirUnusable = "cfgArray : the temporary-files directory %s cannot be used: %s";
constexpr const char* STempDirShared =
    "cfgArray : the temporary-files directory %s cannot be used: others may write it and it is not sticky, so they "
    "could put files of their own in place of the extracted ones (make it sticky with chmod +t, or set TMPDIR to a "
    "directory of your own)";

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

// What a reader's work directory holds at its top: the level of the files.
const rtl::TWorkKind ReaderKind{ReaderStem, [](std::string_view name) { return name == FilesLevel; }};

std::size_t ovl::SweepReaderTrees() { return rtl::SweepWorkDirectories(TempParent(), ReaderKind); }

TCfgArrayReader::TCfgArrayReader(std::unique_ptr<rtl::TStream> source, const ovl::TReaderOptions& options) {
  ovl::ChosenEntryCodePage(options.CodePage);  // a page without a table is refused before anything is made
  if (!source) return;
  const std::string parent = TempParent();
  // The host opens the extracted files by the names handed out: whoever may
  // rename the reader's directory there could put a link in its place.
  rtl::FailIf<ovl::ECfgArrayError>(rtl::GetDirectorySharing(parent) == rtl::TDirectorySharing::WritableByOthers,
                                   STempDirShared, {parent});
  rtl::SweepWorkDirectories(parent, ReaderKind);
  rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(parent, ReaderStem);
  if (!work.Valid()) rtl::Raise<ovl::ECfgArrayError>(STempDirUnusable, {parent, rtl::LastErrorText()});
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
    rtl::Raise<ovl::ECfgArrayError>(STempDirUnusable, {parent, rtl::LastErrorText()});
  }
  Extract(*source, options);
  Tree->Handle = rtl::TDirectoryHandle();
}

TCfgArrayReader::~TCfgArrayReader() = default;

std::string TCfgArrayReader::GetFileName(const std::string& name) const { return Root + NativeEntryName(name); }

std::string TCfgArrayReader::GetRoot() const { return Root; }

// The headers in archive order until the end mark or the end of the
// stream (a payload cut short raises before anything is written), the names
// passed over told in that order, then the files written on the worker
// pool, each expanded from its own view of the source.
void TCfgArrayReader::Extract(rtl::TStream& source, const ovl::TReaderOptions& options) {
  using namespace ovl;
  const unsigned codePage = ChosenEntryCodePage(options.CodePage);
  auto* memory = dynamic_cast<rtl::TMemoryStream*>(&source);
  std::mutex sourceLock;  // each read of a source that is not in memory
  std::vector<TFileToWrite> files;
  for (TEntryHeader entry; ReadEntryHeader(source, entry);) {
    SkipPayload(source, entry);
    std::string hostName;
    if (const char* reason = HostEntryName(entry.Name, codePage, hostName)) {
      if (options.OnPassedOver) options.OnPassedOver(entry.Name, reason);
      continue;
    }
    TFileToWrite file;
    file.Levels = SplitLevels(hostName);
    file.Date = entry.Date;
    file.Cost = entry.Length();
    file.Write = [&source, &sourceLock, memory, entry](rtl::TStream& dest) {
      std::unique_ptr<rtl::TStream> payload;
      if (memory != nullptr) {
        payload = std::make_unique<rtl::TSpanStream>(
            memory->Bytes().subspan(static_cast<std::size_t>(entry.PayloadOffset), entry.Length()));
      } else {
        payload = std::make_unique<rtl::TLockedSubStream>(source, sourceLock, entry.PayloadOffset, entry.Length());
      }
      ExpandView(*payload, entry, dest);
    };
    files.push_back(std::move(file));
  }
  WriteFiles(Tree->Handle, Root, std::move(files), options.Threads);
}

TExeCfgArrayReader::TExeCfgArrayReader(const std::string& carrierPath, const ovl::TReaderOptions& options)
    : TCfgArrayReader(OpenOverlay(carrierPath, rtl::fmOpenRead | rtl::fmShareDenyWrite), options) {}
