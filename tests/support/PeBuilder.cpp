// PE image writer for fixtures; field values in doc/pe-carrier.md.
#include "PeBuilder.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr std::uint32_t DosHeaderSize = 64;
constexpr std::uint32_t FileHeaderSize = 20;
constexpr std::uint32_t OptionalHeader32Size = 224;
constexpr std::uint32_t OptionalHeader64Size = 240;
constexpr std::uint32_t SectionHeaderSize = 40;
constexpr std::uint32_t DataDirectoryCount = 16;
constexpr std::uint64_t ImageBase64 = 0x140000000;

// Rounds up by integer division, so an exact multiple stays as it is and 0 stays 0: 0x1A0 with
// alignment 0x200 gives 0x200. The alignment must not be 0.
std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Writes little-endian values at absolute offsets into a vector it merely refers to, so the vector
// must outlive the writer. The wider writes go byte by byte through U8, which makes the result
// independent of the host's byte order.
class TWriter {
public:
  explicit TWriter(std::vector<std::uint8_t>& bytes) : Bytes(bytes) {}
  void U8(std::size_t at, std::uint8_t v) { Grow(at + 1)[at] = v; }
  void U16(std::size_t at, std::uint16_t v) {
    for (std::size_t i = 0; i < 2; ++i) U8(at + i, static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void U32(std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) U8(at + i, static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void U64(std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) U8(at + i, static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Put(std::size_t at, const std::vector<std::uint8_t>& data) {
    // Leaves before Grow, so a section without bytes whose pointer lies past the end, such as
    // 0x800 in TrailingBssProgram, does not lengthen the file.
    if (data.empty()) return;
    Grow(at + data.size());
    std::copy(data.begin(), data.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }

private:
  std::vector<std::uint8_t>& Grow(std::size_t size) {
    if (Bytes.size() < size) Bytes.resize(size);
    return Bytes;
  }
  std::vector<std::uint8_t>& Bytes;
};

// A real-mode stub that prints a line and exits with code 1 when the file is
// started under DOS: push cs; pop ds; mov dx, 0Eh; mov ah, 9; int 21h;
// mov ax, 4C01h; int 21h; then the '$'-terminated text at offset 0Eh.
std::vector<std::uint8_t> DosStub() {
  // The code is 14 bytes long, which is why the text that follows starts at offset 0Eh. With its
  // 31 text bytes the stub takes 45.
  std::vector<std::uint8_t> stub = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
  const std::string text = "This program needs Windows.\r\r\n$";
  stub.insert(stub.end(), text.begin(), text.end());
  return stub;
}

// Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
// into the sign of an int. The index is unchecked, so b must reach at + 4 bytes.
std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TPeSection Text() {
  TPeSection s;
  s.Name = ".text";
  s.Bytes = ProgramCode();
  s.Characteristics = PeCode;
  return s;
}

TPeSection Data(std::string name = ".data") {
  TPeSection s;
  s.Name = std::move(name);
  s.Bytes = {'f', 'i', 'x', 't', 'u', 'r', 'e'};
  return s;
}

}  // namespace

std::vector<std::uint8_t> ProgramCode() { return {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3}; }

std::vector<std::uint8_t> BuildPe(const TPeImage& image) {
  // The copy is a non-const lvalue and so picks the other overload; the computed layout goes away
  // with it and the caller's image stays as it was.
  TPeImage copy = image;
  return BuildPe(copy);
}

// Works in two passes: the first settles the addresses and raw ranges and with them the file
// length, the second writes headers, table and bytes. The settled values stay in image, where
// non-zero fields count as given, so building the same image again keeps the first layout.
std::vector<std::uint8_t> BuildPe(TPeImage& image) {
  if (image.NtOffset < DosHeaderSize) throw std::invalid_argument("e_lfanew inside the DOS header");
  const std::uint32_t optionalSize = image.Pe32Plus ? OptionalHeader64Size : OptionalHeader32Size;
  const std::uint32_t optionalAt = image.NtOffset + 4 + FileHeaderSize;
  const std::uint32_t tableAt = optionalAt + optionalSize;
  const auto count = static_cast<std::uint32_t>(image.Sections.size());
  // For the default NtOffset 0x80 and one section in a 32-bit image: optional header at 0x98,
  // table at 0x178, its end at 0x1A0, so the headers take 0x200 bytes.
  const std::uint32_t sizeOfHeaders = AlignUp(tableAt + SectionHeaderSize * count, PeFileAlignment);

  // Lay out what was left to the builder, in table order.
  std::uint32_t nextRaw = sizeOfHeaders;
  std::uint32_t nextVirtual = AlignUp(sizeOfHeaders, PeSectionAlignment);
  std::uint32_t fileEnd = sizeOfHeaders;
  for (auto& s : image.Sections) {
    // A ninth byte would fall on the VirtualSize field, which starts 8 bytes into the table entry.
    if (s.Name.size() > 8) throw std::invalid_argument("section name longer than 8 bytes");
    if (s.VirtualAddress == 0) s.VirtualAddress = nextVirtual;
    // At least 1, so that even an empty section takes up an address range and the next one does
    // not get the same address.
    if (s.VirtualSize == 0) s.VirtualSize = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(s.Bytes.size()));
    nextVirtual = std::max(nextVirtual, AlignUp(s.VirtualAddress + s.VirtualSize, PeSectionAlignment));
    if (s.PointerToRawData == 0 && s.SizeOfRawData == 0 && !s.Bytes.empty()) {
      s.PointerToRawData = nextRaw;
      s.SizeOfRawData = AlignUp(static_cast<std::uint32_t>(s.Bytes.size()), PeFileAlignment);
    }
    // A section with just one of the two fields takes no room in the file here. In
    // TrailingBssProgram .text ends at 0x400 and .data at 0x600; .bss with pointer 0x800 and size
    // 0 leaves the end at 0x600.
    if (s.PointerToRawData != 0 && s.SizeOfRawData != 0) {
      nextRaw = std::max(nextRaw, AlignUp(s.PointerToRawData + s.SizeOfRawData, PeFileAlignment));
      fileEnd = std::max(fileEnd, s.PointerToRawData + s.SizeOfRawData);
    }
    if (!s.Bytes.empty()) fileEnd = std::max(fileEnd, s.PointerToRawData + static_cast<std::uint32_t>(s.Bytes.size()));
  }

  // Zero-filled, so padding and each header field not written below read as 0.
  std::vector<std::uint8_t> file(fileEnd, 0);
  TWriter w(file);

  // DOS header and stub.
  if (image.DosSignature) w.U16(0, 0x5A4D);  // "MZ"
  w.U16(2, 0x90);                            // bytes in the last page
  w.U16(4, 3);                               // pages
  w.U16(8, 4);                               // header paragraphs
  w.U16(12, 0xFFFF);                         // maximum extra paragraphs
  w.U16(16, 0xB8);                           // initial SP
  w.U16(24, 0x40);                           // relocation table offset
  w.U32(60, image.NtOffset);
  const auto stub = DosStub();
  // The stub ends at 64 + 45 = 109, which fits below the default 0x80; with NtOffset 0x40 it is
  // left out, as it would run into the NT headers.
  if (image.NtOffset >= DosHeaderSize + stub.size()) w.Put(DosHeaderSize, stub);

  // NT signature and file header.
  if (image.PeSignature) w.U32(image.NtOffset, 0x00004550);  // "PE\0\0"
  const std::uint32_t fh = image.NtOffset + 4;
  w.U16(fh + 0, image.Pe32Plus ? 0x8664 : 0x014C);
  w.U16(fh + 2, static_cast<std::uint16_t>(count));
  w.U32(fh + 8, image.PointerToSymbolTable);
  w.U32(fh + 12, image.NumberOfSymbols);
  w.U16(fh + 16, static_cast<std::uint16_t>(optionalSize));
  // Relocations stripped, executable; 32-bit machine or large-address aware.
  w.U16(fh + 18, image.Pe32Plus ? 0x0023 : 0x0103);

  // Optional header.
  std::uint32_t sizeOfCode = 0, sizeOfData = 0, sizeOfBss = 0, baseOfCode = 0, baseOfData = 0;
  std::uint32_t sizeOfImage = AlignUp(sizeOfHeaders, PeSectionAlignment);
  for (const auto& s : image.Sections) {
    if ((s.Characteristics & 0x20) != 0) {
      sizeOfCode += s.SizeOfRawData;
      if (baseOfCode == 0) baseOfCode = s.VirtualAddress;
    } else {
      if (baseOfData == 0) baseOfData = s.VirtualAddress;
      if ((s.Characteristics & 0x80) != 0) {
        sizeOfBss += AlignUp(s.VirtualSize, PeFileAlignment);
      } else {
        sizeOfData += s.SizeOfRawData;
      }
    }
    sizeOfImage = std::max(sizeOfImage, AlignUp(s.VirtualAddress + s.VirtualSize, PeSectionAlignment));
  }
  const std::uint32_t o = optionalAt;
  w.U16(o + 0, image.Pe32Plus ? 0x020B : 0x010B);
  w.U8(o + 2, 1);  // linker version 1.0
  w.U32(o + 4, sizeOfCode);
  w.U32(o + 8, sizeOfData);
  w.U32(o + 12, sizeOfBss);
  w.U32(o + 16, image.EntryPoint != 0 ? image.EntryPoint : baseOfCode);
  w.U32(o + 20, baseOfCode);
  if (image.Pe32Plus) {
    // The 8-byte image base fills the space that baseOfData and the 4-byte base share in the
    // 32-bit form, so both forms agree again from offset 32.
    w.U64(o + 24, ImageBase64);
  } else {
    w.U32(o + 24, baseOfData);
    w.U32(o + 28, PeImageBase);
  }
  w.U32(o + 32, PeSectionAlignment);
  w.U32(o + 36, PeFileAlignment);
  w.U16(o + 40, image.Pe32Plus ? 6 : 4);  // operating system version
  w.U16(o + 48, image.Pe32Plus ? 6 : 4);  // subsystem version
  w.U32(o + 56, sizeOfImage);
  w.U32(o + 60, sizeOfHeaders);
  w.U32(o + 64, image.CheckSum);
  w.U16(o + 68, image.Subsystem);
  // Stack and heap: reserve 1 MiB, commit 4 KiB each.
  if (image.Pe32Plus) {
    // Four sizes of 8 bytes instead of 4 push what follows back by 16: the directory count moves
    // from 92 to 108.
    w.U64(o + 72, 0x100000);
    w.U64(o + 80, 0x1000);
    w.U64(o + 88, 0x100000);
    w.U64(o + 96, 0x1000);
    w.U32(o + 108, DataDirectoryCount);
    w.U32(o + 112 + 8 * 4, image.CertificateOffset);
    w.U32(o + 116 + 8 * 4, image.CertificateSize);
  } else {
    w.U32(o + 72, 0x100000);
    w.U32(o + 76, 0x1000);
    w.U32(o + 80, 0x100000);
    w.U32(o + 84, 0x1000);
    w.U32(o + 92, DataDirectoryCount);
    w.U32(o + 96 + 8 * 4, image.CertificateOffset);
    w.U32(o + 100 + 8 * 4, image.CertificateSize);
  }

  // Section table and section bytes.
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& s = image.Sections[i];
    const std::uint32_t h = tableAt + SectionHeaderSize * i;
    for (std::size_t c = 0; c < s.Name.size(); ++c) w.U8(h + c, static_cast<std::uint8_t>(s.Name[c]));
    w.U32(h + 8, s.VirtualSize);
    w.U32(h + 12, s.VirtualAddress);
    w.U32(h + 16, s.SizeOfRawData);
    w.U32(h + 20, s.PointerToRawData);
    w.U32(h + 36, s.Characteristics);
    w.Put(s.PointerToRawData, s.Bytes);
  }
  // Goes after the highest raw end, which need not be where OverlayStartOf points:
  // SectionsOutOfFileOrder gives a file of 0x600 bytes but a start of 0x400.
  file.insert(file.end(), image.Overlay.begin(), image.Overlay.end());
  return file;
}

std::int64_t OverlayStartOf(const std::vector<std::uint8_t>& file) {
  const std::uint32_t nt = Get32(file, 60);
  const std::uint32_t count = static_cast<std::uint32_t>(file.at(nt + 6)) | static_cast<std::uint32_t>(file.at(nt + 7))
                                                                                << 8;
  // Walks back from the last entry; the test before the decrement lets the unsigned index stop at
  // 0 and skips the loop for an empty table.
  for (std::uint32_t i = count; i-- > 0;) {
    // 248 is 4 + 20 + 224, so the table is looked for behind a 32-bit optional header.
    const std::size_t h = nt + 248 + SectionHeaderSize * std::size_t{i};
    const std::uint32_t size = Get32(file, h + 16);
    const std::uint32_t pointer = Get32(file, h + 20);
    if (size != 0 && pointer != 0) return std::int64_t{pointer} + size;
  }
  return -1;
}

TPeImage SampleConsoleProgram() {
  TPeImage image;
  image.Sections = {Text()};
  return image;
}

TPeImage TrailingBssProgram() {
  TPeImage image;
  TPeSection bss;
  bss.Name = ".bss";
  bss.VirtualSize = 0x100;
  bss.PointerToRawData = 0x800;  // beyond the file: only a rule that reads it finds it
  bss.Characteristics = PeUninitialised;
  image.Sections = {Text(), Data(), bss};
  return image;
}

TPeImage LastEntryWithoutRawData() {
  TPeImage image;
  // With the default 0x80 the four headers would end at 0x218 and the header area would grow to
  // 0x400; here they end at 0x1D8.
  image.NtOffset = 0x40;  // no stub, so four section headers fit in 0x200 bytes
  TPeSection tls = Data(".tls");
  tls.Bytes.clear();
  tls.VirtualSize = 0x20;
  tls.SizeOfRawData = PeFileAlignment;  // a size but no pointer: still no raw data
  TPeSection reloc = Data(".reloc");
  reloc.Bytes.clear();
  reloc.VirtualSize = 0x10;
  image.Sections = {Text(), Data(), tls, reloc};
  return image;
}

TPeImage ProgramWithOverlay(std::vector<std::uint8_t> overlay) {
  TPeImage image = SampleConsoleProgram();
  image.Overlay = std::move(overlay);
  return image;
}

TPeImage SectionsOutOfFileOrder() {
  TPeImage image;
  TPeSection text = Text();
  // Given by hand because the automatic layout follows table order and would put .text first.
  text.PointerToRawData = 0x400;
  text.SizeOfRawData = PeFileAlignment;
  TPeSection data = Data();
  data.PointerToRawData = 0x200;
  data.SizeOfRawData = PeFileAlignment;
  image.Sections = {text, data};
  return image;
}

TPeImage NoRawDataImage() {
  TPeImage image;
  TPeSection bss;
  bss.Name = ".bss";
  bss.VirtualSize = 0x100;
  bss.PointerToRawData = PeFileAlignment;
  bss.Characteristics = PeUninitialised;
  TPeSection tls = Data(".tls");
  tls.Bytes.clear();
  tls.SizeOfRawData = PeFileAlignment;
  image.Sections = {bss, tls};
  return image;
}

TPeImage NoSectionsImage() { return TPeImage{}; }

TPeImage Pe32PlusProgram() {
  TPeImage image = SampleConsoleProgram();
  image.Pe32Plus = true;
  return image;
}

std::vector<std::uint8_t> NotAPeFile() {
  const std::string line = "This is a plain text file and no program at all.\n";
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < 1024) bytes.insert(bytes.end(), line.begin(), line.end());
  return bytes;
}

bool WriteSampleCarrier(const std::string& path) {
  const auto bytes = BuildPe(SampleConsoleProgram());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write stays in the stream's state, so this one test covers them all.
  return static_cast<bool>(out.flush());
}

}  // namespace testsupport
