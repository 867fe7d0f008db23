#include "peCarrier.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "ExeHdr.h"
#include "runtime/ByteOrder.h"

namespace ovl {
namespace {

// Fixed message of EPeCarrierError; %s takes the carrier's name.
constexpr const char* STablesTooLarge = "peCarrier : %s would reach 2 GiB with its symbol tables behind the archive";
constexpr const char* SOverlayInHeaders =
    "peCarrier : %s cannot be packed: its overlay would start at byte %s, inside its headers (which end at byte %s), "
    "and the archive would overwrite them";
constexpr const char* SOverlayInSection =
    "peCarrier : %s cannot be packed: its overlay would start at byte %s, before the end of the raw data of section "
    "%s (bytes %s to %s), and the archive would overwrite it";
constexpr const char* SOverlayFarBehind =
    "peCarrier : %s cannot be packed: its last section claims to end at byte %s, far behind the end of the file "
    "(%s bytes); the header is damaged, and the packed carrier would be filled up to there";
constexpr const char* SChangedWhileRead =
    "peCarrier : %s changed while it was being read (written or cut in place); open it again";
constexpr const char* SSignedCarrier =
    "peCarrier : %s is signed, and packing would destroy its signature: sign it after packing "
    "(--strip-signature removes the signature and packs)";

// Carriers stay below 2 GiB (their offsets are 32-bit signed).
constexpr std::int64_t MaxCarrierSize = 0x7FFFFFFF;
// How far an image may claim to end behind the file's end and still be
// packed (the gap filled with zeros): the largest file alignment a PE
// image may have, so a last section whose raw size was rounded up to it
// and whose file was cut after its data is packed as before.
constexpr std::int64_t MaxGapBehindEnd = 0x10000;
// The end mark of an archive: a zero name length.
constexpr std::uint8_t EndMark = 0;
constexpr auto SymbolRecordBytes = static_cast<std::int64_t>(ExeHdr::SymbolRecordSize);
constexpr auto StringLengthBytes = static_cast<std::int64_t>(ExeHdr::StringTableLengthSize);

using rtl::Load16;
using rtl::Load32;

using rtl::SeekTo;

void Write32At(rtl::TStream& stream, std::int64_t at, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value >> 16),
                                          static_cast<std::uint8_t>(value >> 24)};
  if (stream.Seek(at, rtl::TSeekOrigin::Beginning) != at) throw rtl::EWriteError(rtl::SWriteError);
  stream.WriteBuffer(bytes);
}

}  // namespace

// ---- Layout -----------------------------------------------------------------------

bool TPeLayout::SymbolsBehindImage() const {
  return SymbolPointer != 0 && SymbolPointer >= OverlayStart && SymbolsEnd >= 0;
}

bool TPeLayout::SymbolsLost() const { return SymbolPointer != 0 && SymbolPointer >= OverlayStart && SymbolsEnd < 0; }

bool TPeLayout::CertificateLost() const {
  return CertificateSize != 0 && CertificateOffset >= OverlayStart && !SignedBehindImage();
}

bool TPeLayout::SignedBehindImage() const {
  return CertificateSize != 0 && CertificateOffset >= OverlayStart &&
         std::int64_t{CertificateOffset} + CertificateSize <= FileSize;
}

std::int64_t TPeLayout::ArchiveEnd() const {
  std::int64_t end = FileSize;
  if (SymbolsBehindImage()) end = std::min<std::int64_t>(end, SymbolPointer);
  if (SignedBehindImage()) end = std::min<std::int64_t>(end, CertificateOffset);
  return end;
}

// See doc/pe-carrier.md#what-follows-the-image.
TPeLayout ReadPeLayout(rtl::TStream& file, std::int64_t ntOffset, std::int64_t overlayStart) {
  using namespace ExeHdr;
  TPeLayout layout;
  layout.FileSize = file.Size();
  layout.OverlayStart = overlayStart;

  std::array<std::uint8_t, OptionalHeaderOffset + 2> head{};
  SeekTo(file, ntOffset);
  file.ReadBuffer(head);
  constexpr std::size_t fileHeader = offsetof(TImageNtHeaders32, FileHeader);
  layout.SymbolPointerAt = ntOffset +
                           static_cast<std::int64_t>(fileHeader + offsetof(TImageFileHeader, PointerToSymbolTable));
  layout.SymbolPointer = Load32(head, fileHeader + offsetof(TImageFileHeader, PointerToSymbolTable));
  layout.SymbolCount = Load32(head, fileHeader + offsetof(TImageFileHeader, NumberOfSymbols));
  const std::uint16_t optionalSize = Load16(head, fileHeader + offsetof(TImageFileHeader, SizeOfOptionalHeader));
  const bool pe32Plus = Load16(head, OptionalHeaderOffset) == OptionalMagic64;
  const std::uint16_t sections = Load16(head, fileHeader + offsetof(TImageFileHeader, NumberOfSections));

  // The section table where the overlay rule finds it (doc/pe-carrier.md);
  // a section that ends behind the overlay start lies where the archive
  // goes. Read only as far as the file has it: the rule read every entry
  // up to the deciding one.
  const std::int64_t table = pe32Plus ? ntOffset + std::int64_t{OptionalHeaderOffset} + optionalSize
                                      : ntOffset + std::int64_t{NtHeaders32Size};
  layout.SectionTableEnd = table + std::int64_t{SectionHeaderSize} * sections;
  layout.SectionCount = sections;
  std::array<std::uint8_t, SectionHeaderSize> section{};
  for (int i = 0; i < sections && table + std::int64_t{SectionHeaderSize} * (i + 1) <= layout.FileSize; ++i) {
    SeekTo(file, table + std::int64_t{SectionHeaderSize} * i);
    file.ReadBuffer(section);
    const std::uint32_t pointer = Load32(section, offsetof(TImageSectionHeader, PointerToRawData));
    const std::uint32_t size = Load32(section, offsetof(TImageSectionHeader, SizeOfRawData));
    if (pointer != 0 && size != 0 && std::int64_t{pointer} + size > overlayStart) {
      layout.SectionBehindOverlay = i;
      break;
    }
  }

  // Symbol records, then the string table with its size field; both whole
  // inside the file, or the pointer describes nothing that can be kept.
  if (layout.SymbolPointer != 0) {
    const std::int64_t strings = std::int64_t{layout.SymbolPointer} + SymbolRecordBytes * layout.SymbolCount;
    if (strings + StringLengthBytes <= layout.FileSize) {
      std::array<std::uint8_t, StringLengthBytes> size{};
      SeekTo(file, strings);
      file.ReadBuffer(size);
      const std::int64_t end = strings + Load32(size, 0);
      if (Load32(size, 0) >= StringLengthBytes && end <= layout.FileSize) layout.SymbolsEnd = end;
    }
  }

  // CheckSum sits at the same place in both optional headers; the data
  // directories behind the fields that differ in width. A field counts only
  // inside the stated optional header size (and, for a directory, the stated
  // directory count).
  const std::size_t checkSum = offsetof(TImageOptionalHeader32, CheckSum);
  const std::size_t count = pe32Plus ? offsetof(TImageOptionalHeader64, NumberOfRvaAndSizes)
                                     : offsetof(TImageOptionalHeader32, NumberOfRvaAndSizes);
  const std::size_t directories = pe32Plus ? offsetof(TImageOptionalHeader64, DataDirectory)
                                           : offsetof(TImageOptionalHeader32, DataDirectory);
  const std::size_t security = directories + sizeof(TImageDataDirectory) * SecurityDirectoryIndex;
  std::array<std::uint8_t, OptionalHeader64Size> optional{};
  const std::int64_t optionalAt = ntOffset + std::int64_t{OptionalHeaderOffset};
  const auto readable = static_cast<std::size_t>(std::clamp<std::int64_t>(
      std::min<std::int64_t>(optionalSize, layout.FileSize - optionalAt), 0, std::int64_t{OptionalHeader64Size}));
  SeekTo(file, optionalAt);
  file.ReadBuffer(std::span(optional).first(readable));
  if (readable >= checkSum + 4) {
    layout.CheckSumAt = optionalAt + static_cast<std::int64_t>(checkSum);
    layout.CheckSum = Load32(optional, checkSum);
  }
  if (readable >= security + sizeof(TImageDataDirectory) && Load32(optional, count) > SecurityDirectoryIndex) {
    layout.SecurityAt = optionalAt + static_cast<std::int64_t>(security);
    // The security entry holds a file offset, not an address.
    layout.CertificateOffset = Load32(optional, security);
    layout.CertificateSize = Load32(optional, security + 4);
  }
  return layout;
}

std::uint32_t PeCheckSum(rtl::TStream& file, std::int64_t checkSumAt) {
  SeekTo(file, 0);
  std::uint64_t sum = 0;
  std::int64_t offset = 0;  // of the next byte read
  int pending = -1;         // low byte of a word whose high byte is still to come
  const auto add = [&](std::uint32_t word, std::int64_t at) {
    if (at >= checkSumAt && at < checkSumAt + 4) return;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  };
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    const std::int64_t got = file.Read(chunk);
    if (got < 0) throw rtl::EReadError(rtl::SReadError);
    if (got == 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i, ++offset) {
      if (pending < 0) {
        pending = chunk[i];
      } else {
        add(static_cast<std::uint32_t>(pending) | std::uint32_t{chunk[i]} << 8, offset - 1);
        pending = -1;
      }
    }
  }
  // An odd last byte is a word with a zero high byte.
  if (pending >= 0) add(static_cast<std::uint32_t>(pending), offset - 1);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + static_cast<std::uint64_t>(offset));
}

// ---- Carrier stream ---------------------------------------------------------------

// Large enough that the headers of an archive come in a few reads (the
// index walks them all when it is made), small enough to cost nothing.
constexpr std::size_t ReadAhead = std::size_t{64} << 10;

void TCarrierStream::WatchForChanges() {
  if (Watched) return;
  At = rtl::TFileStream::Seek(0, rtl::TSeekOrigin::Current);
  Watched = At >= 0 && rtl::GetHandleStamp(Handle(), Stamp);
}

std::int64_t TCarrierStream::Write(std::span<const std::uint8_t> buffer) {
  if (Watched) throw rtl::EWriteError(rtl::SWriteError);
  return rtl::TFileStream::Write(buffer);
}

// Serves buffer from the read-ahead bytes where they hold it, else from the
// file, checked first; a request longer than the read-ahead goes straight
// to the file.
std::int64_t TCarrierStream::BufferedRead(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::int64_t offset = At - BufferAt;
    if (offset >= 0 && offset < static_cast<std::int64_t>(Buffer.size())) {
      const std::size_t n = std::min(buffer.size() - done, Buffer.size() - static_cast<std::size_t>(offset));
      std::copy_n(Buffer.begin() + static_cast<std::ptrdiff_t>(offset), n,
                  buffer.begin() + static_cast<std::ptrdiff_t>(done));
      done += n;
      At += static_cast<std::int64_t>(n);
      continue;
    }
    CheckUnchanged();
    if (rtl::TFileStream::Seek(At, rtl::TSeekOrigin::Beginning) != At) {
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    const std::span<std::uint8_t> rest = buffer.subspan(done);
    if (rest.size() >= ReadAhead) {
      const std::int64_t got = rtl::TFileStream::Read(rest);
      if (got < 0) return done > 0 ? static_cast<std::int64_t>(done) : -1;
      At += got;
      return static_cast<std::int64_t>(done) + got;
    }
    Buffer.resize(ReadAhead);
    const std::int64_t got = rtl::TFileStream::Read(Buffer);
    Buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    BufferAt = At;
    if (got <= 0) return got < 0 && done == 0 ? -1 : static_cast<std::int64_t>(done);
  }
  return static_cast<std::int64_t>(done);
}

void TCarrierStream::CheckUnchanged() {
  rtl::TFileStamp now;
  if (!rtl::GetHandleStamp(Handle(), now) || !now.Same(Stamp)) {
    throw EPeCarrierError(rtl::FormatText(SChangedWhileRead, {FileName()}));
  }
}

std::int64_t TCarrierStream::Read(std::span<std::uint8_t> buffer) {
  if (Watched) {
    const std::int64_t room = End < 0 ? static_cast<std::int64_t>(buffer.size()) : std::max<std::int64_t>(0, End - At);
    return BufferedRead(
        buffer.first(static_cast<std::size_t>(std::min(room, static_cast<std::int64_t>(buffer.size())))));
  }
  if (End < 0) return rtl::TFileStream::Read(buffer);
  const std::int64_t position = rtl::TFileStream::Seek(0, rtl::TSeekOrigin::Current);
  if (position < 0) return -1;
  const std::int64_t room = std::max<std::int64_t>(0, End - position);
  return rtl::TFileStream::Read(
      buffer.first(static_cast<std::size_t>(std::min(room, static_cast<std::int64_t>(buffer.size())))));
}

std::int64_t TCarrierStream::Seek(std::int64_t offset, rtl::TSeekOrigin origin) {
  if (Watched) {
    std::int64_t base = 0;
    if (origin == rtl::TSeekOrigin::Current) base = At;
    if (origin == rtl::TSeekOrigin::End) base = End >= 0 ? End : Stamp.Size;
    if (base + offset < 0) return -1;
    return At = base + offset;
  }
  if (End < 0 || origin != rtl::TSeekOrigin::End) return rtl::TFileStream::Seek(offset, origin);
  return rtl::TFileStream::Seek(End + offset, rtl::TSeekOrigin::Beginning);
}

std::int64_t TCarrierStream::Size() {
  if (End >= 0) return End;
  return Watched ? Stamp.Size : rtl::TFileStream::Size();
}

void TCarrierStream::SetLayout(const TPeLayout& layout) {
  FLayout = layout;
  End = layout.ArchiveEnd();
}

void TCarrierStream::ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) {
  if (rtl::TFileStream::Seek(offset, rtl::TSeekOrigin::Beginning) != offset) throw rtl::EReadError(rtl::SReadError);
  for (std::size_t done = 0; done < buffer.size();) {
    const std::int64_t got = rtl::TFileStream::Read(buffer.subspan(done));
    if (got <= 0) throw rtl::EReadError(rtl::SReadError);
    done += static_cast<std::size_t>(got);
  }
}

// ---- Packing ----------------------------------------------------------------------

void CheckCarrierForPacking(TCarrierStream& carrier, const std::string& carrierName, const TCarrierPackRules& rules) {
  const TPeLayout& layout = carrier.Layout();
  const std::string start = std::to_string(layout.OverlayStart);
  // Found by fuzzing whole carriers: sections out of file order, a section
  // ending in the header, a 619-byte file whose last section ends at 2 GB.
  rtl::FailIf<EPeCarrierError>(layout.OverlayStart < layout.SectionTableEnd, SOverlayInHeaders,
                               {carrierName, start, std::to_string(layout.SectionTableEnd)});
  if (layout.SectionBehindOverlay >= 0) {
    std::array<std::uint8_t, ExeHdr::SectionHeaderSize> section{};
    carrier.ReadAt(layout.SectionTableEnd - static_cast<std::int64_t>(ExeHdr::SectionHeaderSize) *
                                                (layout.SectionCount - layout.SectionBehindOverlay),
                   section);
    const std::uint32_t pointer = Load32(section, offsetof(ExeHdr::TImageSectionHeader, PointerToRawData));
    const std::uint32_t size = Load32(section, offsetof(ExeHdr::TImageSectionHeader, SizeOfRawData));
    std::string name(reinterpret_cast<const char*>(section.data()), ExeHdr::SectionNameSize);
    name = name.substr(0, name.find('\0'));
    throw EPeCarrierError(
        rtl::FormatText(SOverlayInSection, {carrierName, start, "\"" + name + "\"", std::to_string(pointer),
                                            std::to_string(std::int64_t{pointer} + size)}));
  }
  rtl::FailIf<EPeCarrierError>(layout.OverlayStart > layout.FileSize + MaxGapBehindEnd, SOverlayFarBehind,
                               {carrierName, start, std::to_string(layout.FileSize)});
  rtl::FailIf<EPeCarrierError>(layout.SignedBehindImage() && !rules.StripSignature, SSignedCarrier, {carrierName});
}

// See doc/pe-carrier.md#a-packed-carrier.
void FinishPackedCarrier(TCarrierStream& carrier, rtl::TStream& out, const TCarrierPackRules& rules) {
  const TPeLayout& layout = carrier.Layout();
  std::int64_t archiveEnd = out.Size();
  if (layout.SymbolsBehindImage()) {
    // An empty archive is written as its end mark here: with nothing at
    // the overlay start a reader that knows no symbol tables (an older
    // build, the program's own reader) would read the tables as entries.
    if (archiveEnd <= layout.OverlayStart) {
      SeekTo(out, archiveEnd);
      out.WriteBuffer(std::span(&EndMark, 1));
      archiveEnd = out.Size();
    }
    rtl::FailIf<EPeCarrierError>(archiveEnd + (layout.SymbolsEnd - layout.SymbolPointer) > MaxCarrierSize,
                                 STablesTooLarge, {carrier.FileName()});
    std::vector<std::uint8_t> tables(static_cast<std::size_t>(layout.SymbolsEnd - layout.SymbolPointer));
    carrier.ReadAt(layout.SymbolPointer, tables);
    SeekTo(out, archiveEnd);
    out.WriteBuffer(tables);
    Write32At(out, layout.SymbolPointerAt, static_cast<std::uint32_t>(archiveEnd));
  } else if (layout.SymbolsLost()) {
    // Nothing whole to keep: the bytes are cut with the old overlay, and a
    // header pointing into the new archive would make tools misread it.
    Write32At(out, layout.SymbolPointerAt, 0);
    Write32At(out, layout.SymbolPointerAt + 4, 0);
  }
  // A stripped signature, or an entry that points behind the image at
  // nothing whole, goes with the old overlay.
  if (layout.SecurityAt >= 0 && ((rules.StripSignature && layout.CertificateSize != 0) || layout.CertificateLost())) {
    Write32At(out, layout.SecurityAt, 0);
    Write32At(out, layout.SecurityAt + 4, 0);
  }
  // The checksum covers the whole file, the new archive included, so a set
  // one is made true again whatever changed.
  if (layout.CheckSum != 0 && layout.CheckSumAt >= 0) {
    Write32At(out, layout.CheckSumAt, PeCheckSum(out, layout.CheckSumAt));
  }
  SeekTo(out, out.Size());
}

}  // namespace ovl
