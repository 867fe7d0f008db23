#include "cfgArray.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iostream>
#include <string_view>

#include "ExeHdr.h"
#include "LZRW1.h"
#include "runtime/FileSearch.h"
#include "runtime/Interrupt.h"
#include "runtime/OsFiles.h"
#include "fileUtils.h"

namespace {

// Fixed messages of ECfgArrayError; each %s takes one argument in order.
constexpr const char* SNotPeImage = "cfgArray : %s is no PE image";
constexpr const char* SUnknownPeKind = "cfgArray : %s is a PE image of an unknown kind (optional header magic %s)";
constexpr const char* SCarrierTooLarge = "cfgArray : %s reaches 2 GiB, too large for a carrier";
constexpr const char* SNoRawSection = "cfgArray : %s has no section with raw data to carry an archive";
constexpr const char* SEntryNameTooLong = "cfgArray : entry name longer than 255 bytes: %s";
constexpr const char* SNameTooLong = "cfgArray : the entry name of %s would be longer than 255 bytes";
constexpr const char* SBackslashInName = "cfgArray : %s has a backslash in its name, which an entry name cannot keep";
constexpr const char* SFileTooLarge = "cfgArray : %s is 2 GiB or larger, too large for an entry";
constexpr const char* SArchiveFull = "cfgArray : adding %s would take the carrier to 2 GiB";
constexpr const char* SNoWorkDirectory = "cfgArray : cannot make a work directory beside %s: %s";
constexpr const char* SNotDurable = "cfgArray : cannot flush the new carrier %s to disk: %s";
constexpr const char* SNoMode = "cfgArray : cannot give the new carrier the permissions of %s: %s";
constexpr const char* SNotReplaced = "cfgArray : cannot put the new carrier in place of %s: %s";

// The message with each %s replaced by the next argument.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string text;
  auto arg = args.begin();
  for (std::size_t at = 0; at < format.size(); ++at) {
    if (format[at] == '%' && at + 1 < format.size() && format[at + 1] == 's' && arg != args.end()) {
      text += *arg++;
      ++at;
    } else {
      text += format[at];
    }
  }
  return text;
}

template <class E = ECfgArrayError>
void Guard(bool ok, const char* format, std::initializer_list<std::string_view> args) {
  if (!ok) throw E(Format(format, args));
}

std::string LastErrorText() { return rtl::SysErrorMessage(rtl::LastError()); }

std::uint16_t Load16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t Load32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void SeekTo(rtl::TStream& stream, std::int64_t position) {
  // A position the stream refuses cannot hold the next header either.
  if (stream.Seek(position, rtl::TSeekOrigin::Beginning) != position) throw rtl::EReadError(rtl::SReadError);
}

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
  explicit TSearch(const std::string& pattern) { Found = rtl::FindFirst(pattern, rtl::faAnyFile, Rec) == 0; }
  ~TSearch() { rtl::FindClose(Rec); }
  TSearch(const TSearch&) = delete;
  TSearch& operator=(const TSearch&) = delete;

  rtl::TSearchRec Rec;
  bool Found = false;
  void Next() { Found = rtl::FindNext(Rec) == 0; }
};

} // namespace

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
std::unique_ptr<rtl::TFileStream> TExeCfgArrayReader::OpenOverlay(const std::string& fileName, std::uint16_t mode) {
  using namespace ExeHdr;
  auto stream = std::make_unique<rtl::TFileStream>(fileName, mode);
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
    throw ECfgArrayError(Format(SUnknownPeKind, {fileName, Hex16(magic)}));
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
    SeekTo(*stream, overlay);
    return stream;
  }
  return nullptr;
}

// ---- Writer ---------------------------------------------------------------------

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
  const std::size_t dirLength = DirectoryPartLength(path);
  RootLength = dirLength;
  AddDirectory(path.substr(0, dirLength), {}, path.substr(dirLength));
}

// Depth-first pre-order: the directory's matching files, then each
// subdirectory completely, in search order. Subdirectories are searched
// with "*.*" whatever the mask; only files meet the mask.
void TCfgArrayWriter::AddDirectory(const std::string& dir, const std::string& prefix, const std::string& mask) {
  for (TSearch files(dir + mask); files.Found; files.Next()) {
    if ((files.Rec.Attr & rtl::faDirectory) == 0) AddFile(prefix, dir + files.Rec.Name);
  }
  // Dot-named directories ("." and ".." among them) are never entered, nor
  // linked ones, so a walk cannot loop or leave its tree.
  const char delimiter = rtl::NativePathStyle().Delimiter;
  for (TSearch dirs(dir + "*.*"); dirs.Found; dirs.Next()) {
    const rtl::TSearchRec& rec = dirs.Rec;
    if ((rec.Attr & rtl::faDirectory) == 0 || (rec.Attr & rtl::faSymLink) != 0) continue;
    if (rec.Name.empty() || rec.Name.front() == '.') continue;
    AddDirectory(dir + rec.Name + delimiter, prefix + rec.Name + "\\", mask);
  }
}

void TCfgArrayWriter::AddFile(const std::string& prefix, const std::string& fileName) {
  // Where "\" is no separator, a backslash inside a file or directory name
  // would come back as a directory level: refuse it.
  if (rtl::NativePathStyle().Delimiter != '\\') {
    Guard(fileName.find('\\', RootLength) == std::string::npos, SBackslashInName, {fileName});
  }
  const std::string name = prefix + fileName.substr(DirectoryPartLength(fileName));
  Guard(name.size() <= MaxNameLength, SNameTooLong, {fileName});

  rtl::TFileStream source(fileName, rtl::fmOpenRead | rtl::fmShareDenyNone);
  const std::int64_t size = source.Size();
  if (size < 0) throw rtl::EReadError(rtl::SReadError);
  Guard(size <= MaxArchiveOffset, SFileTooLarge, {fileName});

  // From here on the entry is being written: on any failure go back to
  // where it began, so the archive ends with the last complete entry.
  const std::int64_t entryStart = Stream->Position();
  try {
    WriteName(*Stream, name);
    rtl::TMemoryStream packed;
    Tlzrw1 container;
    container.SetCompressMode(TCompressMode::Auto);
    container.SetInputStream(&source);
    container.SetOutputStream(&packed);
    const std::int64_t packedLength = container.Compress();
    const std::int32_t date = rtl::GetFileDate(fileName);

    // Stored compressed only when strictly shorter; equal lengths stay raw.
    const bool compressed = packedLength < size;
    const std::int64_t payload = compressed ? packed.Size() : size;
    const std::int64_t entryEnd = Stream->Position() + 8 + payload;
    Guard(entryEnd < MaxArchiveOffset, SArchiveFull, {fileName});  // room for the end mark too

    const auto length = static_cast<std::uint32_t>(payload);
    WriteInt(*Stream, static_cast<std::int32_t>(compressed ? length | CompressedFlag : length));
    WriteInt(*Stream, date);
    // Exactly the length the size word states: a source that changed size
    // since must not leave a payload of another length.
    rtl::TStream& from = compressed ? static_cast<rtl::TStream&>(packed) : source;
    if (payload > 0) {
      SeekTo(from, 0);
      Stream->CopyFrom(from, payload);
    }
  } catch (...) {
    Stream->Seek(entryStart, rtl::TSeekOrigin::Beginning);
    throw;
  }
}

// ---- Safe replacement of a carrier -------------------------------------------------

namespace {

// The dot-named directory beside the carrier in which the new carrier is
// built. It is removed, with whatever it holds, when the run leaves it,
// also through SIGINT, SIGTERM or SIGHUP.
class TWorkDirectory {
public:
  explicit TWorkDirectory(const std::string& besideFile)
      : Dir(rtl::CreateHiddenWorkDirectory(besideFile.substr(0, DirectoryPartLength(besideFile)), "ovlpack")),
        Cleanup(Dir, rtl::TCleanupKind::Tree) {
    Guard(!Dir.empty(), SNoWorkDirectory, {besideFile, LastErrorText()});
    NewFile = Dir + rtl::NativePathStyle().Delimiter + "carrier";
  }
  ~TWorkDirectory() {
    rtl::DeleteFile(NewFile);  // gone already after a successful rename
    rtl::RemoveDirectory(Dir);
  }
  TWorkDirectory(const TWorkDirectory&) = delete;
  TWorkDirectory& operator=(const TWorkDirectory&) = delete;

  const std::string Dir;
  std::string NewFile;

private:
  rtl::TInterruptCleanup Cleanup;
};

} // namespace

void PackCarrier(const std::string& carrierName, std::span<const std::string> paths) {
  // A linked carrier is replaced where it really lives, as writing in place
  // would have changed it there.
  const std::string resolved = rtl::ResolvePath(carrierName);
  const std::string carrierPath = resolved.empty() ? carrierName : resolved;
  auto carrier = TExeCfgArrayReader::OpenOverlay(carrierPath, rtl::fmOpenReadWrite | rtl::fmShareCompat);
  Guard(carrier != nullptr, SNoRawSection, {carrierName});
  const std::int64_t overlayStart = carrier->Position();

  TWorkDirectory work(carrierPath);
  auto newFile = std::make_unique<rtl::TFileStream>(work.NewFile, rtl::fmCreate);
  rtl::TFileStream& out = *newFile;
  // An image whose last section ends behind the file's end gets the gap
  // filled with zeros, as writing at the overlay start in place would.
  const std::int64_t kept = std::min(overlayStart, carrier->Size());
  if (kept > 0) {
    SeekTo(*carrier, 0);
    out.CopyFrom(*carrier, kept);
  }
  SeekTo(out, overlayStart);

  {
    TCfgArrayWriter writer(std::move(newFile));
    for (const std::string& path : paths) writer.Add(path);
    writer.Finish();
    // Each call before its guard: the reason must be read after the failure.
    const bool flushed = out.Handle().Flush();
    Guard(flushed, SNotDurable, {carrierName, LastErrorText()});
  }
  const bool moded = rtl::CopyFileMode(carrierPath, work.NewFile);
  Guard(moded, SNoMode, {carrierName, LastErrorText()});
  // Windows replaces no file that is still open (access denied), so the
  // carrier is closed for the rename.
  carrier.reset();
  const bool replaced = rtl::ReplaceFile(work.NewFile, carrierPath);
  Guard(replaced, SNotReplaced, {carrierName, LastErrorText()});
  // The carrier is new and complete from here on; a directory that cannot be
  // synced (some file systems refuse) only leaves the rename's durability to
  // the system.
  rtl::SyncDirectory(carrierPath.substr(0, DirectoryPartLength(carrierPath)));
}

// ---- Reader -------------------------------------------------------------------------

namespace {

// The message for an entry passed over, and why.
constexpr const char* SEntryPassedOver = "cfgArray : entry \"%s\" passed over: %s\n";
constexpr const char* SReasonColon = "its name has a colon";
constexpr const char* SReasonParent = "its name has a \"..\" level";
constexpr const char* SReasonAbsolute = "its name begins with a separator";
constexpr const char* SReasonNul = "its name holds a NUL byte";
constexpr const char* SReasonEmptyLevel = "its name has an empty level";
constexpr const char* SReasonCurrent = "its name has a \".\" level";
constexpr const char* SReasonDotDirectory = "it lies in a directory whose name begins with \".\", which is never copied";

bool IsEntrySeparator(char c) { return c == '\\' || c == '/'; }

// Why the entry name must not be extracted, or nullptr when it may. The
// colon and ".." rules keep a name inside the directory on Windows; on POSIX
// a leading separator, a NUL (which would cut the name short at the system)
// and empty or "." levels would land elsewhere than the name says. A
// directory level that begins with "." is never entered by CopyTree or
// DeleteTree, so its files would be lost and the tree left behind; the
// writer never stores one. Dot-named files are fine.
const char* RefusedEntryName(std::string_view name) {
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
      }
    }
    if (last) return reason;
    start = end + 1;
  }
}

// The name with both separators turned into the native one.
std::string NativeEntryName(std::string_view name) {
  const char delimiter = rtl::NativePathStyle().Delimiter;
  std::string native(name);
  std::replace_if(native.begin(), native.end(), IsEntrySeparator, delimiter);
  return native;
}

// The name as it can be shown: control bytes and the quote as \xNN.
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

// Consumes length payload bytes of an entry that is passed over; a payload
// cut short is a read error as for any other entry.
void SkipPayload(rtl::TStream& source, std::uint32_t length) {
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (std::uint32_t left = length; left > 0;) {
    const auto n = std::min<std::uint32_t>(left, chunk.size());
    source.ReadBuffer({chunk.data(), n});
    left -= n;
  }
}

} // namespace

// The reader's temporary directory: deleted with everything in it when the
// reader goes, or when its constructor fails after the directory was made
// (the member is destroyed then too), and by SIGINT, SIGTERM and SIGHUP
// while it exists.
class TCfgArrayReader::TTempTree {
public:
  explicit TTempTree(std::string dir) : Dir(std::move(dir)), Cleanup(Dir, rtl::TCleanupKind::Tree) {}
  ~TTempTree() {
    try {
      DeleteTree(*OSFileSystem, Dir);
    } catch (...) {
      // A destructor: whatever is left stays.
    }
  }
  TTempTree(const TTempTree&) = delete;
  TTempTree& operator=(const TTempTree&) = delete;

  const std::string Dir;

private:
  rtl::TInterruptCleanup Cleanup;
};

TCfgArrayReader::TCfgArrayReader(std::unique_ptr<rtl::TStream> source) {
  if (!source) return;
  std::string dir = OSFileSystem->GetTempName("\\");
  if (dir.empty()) rtl::AssertionFailed("Assertion failure", "Lib\\cfgArray", 218);
  Tree = std::make_unique<TTempTree>(dir);
  Root = dir + rtl::NativePathStyle().Delimiter;
  Extract(*source);
}

TCfgArrayReader::~TCfgArrayReader() = default;

std::string TCfgArrayReader::GetFileName(const std::string& name) const { return Root + NativeEntryName(name); }

std::string TCfgArrayReader::GetRoot() const { return Root; }

// Entries in archive order until the end mark or the end of the stream.
void TCfgArrayReader::Extract(rtl::TStream& source) {
  // The directory made for the entry before: archives keep the files of one
  // directory together, and nobody else can remove a directory in this
  // private tree, so only a change of directory needs ForcePath's searches.
  std::string madeDir;
  for (;;) {
    const std::string name = ReadName(source);
    if (name.empty()) return;
    const auto sizeWord = static_cast<std::uint32_t>(ReadInt(source));
    const std::int32_t date = ReadInt(source);
    const std::uint32_t length = sizeWord & ~CompressedFlag;
    if (const char* reason = RefusedEntryName(name)) {
      std::cerr << Format(SEntryPassedOver, {PrintableName(name), reason}) << std::flush;
      SkipPayload(source, length);
      continue;
    }

    const std::string path = GetFileName(name);
    const std::string dir = path.substr(0, DirectoryPartLength(path));
    if (dir != madeDir) madeDir = ForcePath(*OSFileSystem, dir) ? dir : std::string();
    {
      // Create mode empties a file of an earlier entry of the same name.
      rtl::TFileStream file(path, rtl::fmCreate);
      if ((sizeWord & CompressedFlag) != 0) {
        if (length > 0) {
          rtl::TMemoryStream packed;
          packed.CopyFrom(source, length);
          packed.SetPosition(0);
          Tlzrw1 container;
          container.SetInputStream(&packed);
          container.SetOutputStream(&file);
          container.Decompress();
        }
      } else if (length > 0) {
        file.CopyFrom(source, length);
      }
    }
    // The date through a second open, after the stream is closed, so that
    // nothing written through the stream can touch it afterwards; a date
    // that is no DOS date-time, or a refusal, leaves the file's time alone.
    rtl::TFileHandle handle = rtl::TFileHandle::Open(path, rtl::fmOpenReadWrite | rtl::fmShareCompat);
    if (handle.Valid()) handle.SetLastWriteDos(date);
  }
}

TExeCfgArrayReader::TExeCfgArrayReader(const std::string& carrierPath)
    : TCfgArrayReader(OpenOverlay(carrierPath, rtl::fmOpenRead | rtl::fmShareDenyWrite)) {}

bool UnpackCarrier(const std::string& carrierName, const std::string& target) {
  const TExeCfgArrayReader reader(carrierName);
  const std::string source = reader.GetFileName({});
  if (source.empty()) return true;
  return CopyTree(*OSFileSystem, source, *OSFileSystem, target);
}
