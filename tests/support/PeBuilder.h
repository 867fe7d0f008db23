// Builds 32-bit (and, for refusal tests, 64-bit) PE images from a section
// table description, for carrier fixtures. Layout and field values:
// doc/pe-carrier.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr std::uint32_t PeFileAlignment = 0x200;
inline constexpr std::uint32_t PeSectionAlignment = 0x1000;
inline constexpr std::uint32_t PeImageBase = 0x400000;

// Section characteristics.
inline constexpr std::uint32_t PeCode = 0x60000020;           // code, execute, read
inline constexpr std::uint32_t PeData = 0xC0000040;           // initialised data, read, write
inline constexpr std::uint32_t PeUninitialised = 0xC0000080;  // uninitialised data, read, write

struct TPeSection {
  std::string Name;                  // at most 8 bytes
  std::uint32_t VirtualAddress = 0;  // 0: the next free section-aligned address
  std::uint32_t VirtualSize = 0;     // 0: the size of Bytes (at least 1)
  // With both raw fields 0 and Bytes not empty, the section's bytes are placed
  // at the next file-aligned offset after the headers and earlier sections
  // (in table order) and the raw size is Bytes rounded up to the file
  // alignment. Otherwise the fields are written as given, Bytes are stored at
  // PointerToRawData, and the file grows to hold PointerToRawData +
  // SizeOfRawData whenever both are non-zero.
  std::uint32_t PointerToRawData = 0;
  std::uint32_t SizeOfRawData = 0;
  std::vector<std::uint8_t> Bytes;
  std::uint32_t Characteristics = PeData;
};

struct TPeImage {
  bool Pe32Plus = false;                   // 64-bit optional header (magic 0x20B, 240 bytes)
  std::uint32_t NtOffset = 0x80;           // e_lfanew; at least 0x40
  bool DosSignature = true;                // "MZ"
  bool PeSignature = true;                 // "PE\0\0"
  std::uint16_t Subsystem = 3;             // console
  std::uint32_t EntryPoint = 0;            // RVA; 0: the first code section's address
  std::uint32_t PointerToSymbolTable = 0;  // COFF file header; the tables themselves go in Overlay
  std::uint32_t NumberOfSymbols = 0;
  std::uint32_t CheckSum = 0;           // written as given
  std::uint32_t CertificateOffset = 0;  // security data directory (a file offset) and size
  std::uint32_t CertificateSize = 0;
  std::vector<TPeSection> Sections;
  std::vector<std::uint8_t> Overlay;  // appended after everything else
};

// The file's bytes; sections' final raw fields are written back to image
// when it is laid out automatically.
std::vector<std::uint8_t> BuildPe(TPeImage& image);
std::vector<std::uint8_t> BuildPe(const TPeImage& image);

// Where the overlay starts in a built file under the carrier rule (the last
// section in table order with both raw fields non-zero); -1 when none has.
// For cross-checking fixtures only: tests of the reader state their
// expected offsets as numbers.
std::int64_t OverlayStartOf(const std::vector<std::uint8_t>& file);

// Presets. SampleConsoleProgram, ProgramWithOverlay, TrailingBssProgram and
// SectionsOutOfFileOrder are loadable console programs whose entry point
// returns 42 ("mov eax, 42; ret"); the others are shapes for the overlay rule.
std::vector<std::uint8_t> ProgramCode();  // B8 2A 00 00 00 C3
TPeImage SampleConsoleProgram();          // .text only; file 0x400 bytes, overlay at 0x400
TPeImage TrailingBssProgram();            // .text, .data, .bss (raw size 0, raw pointer 0x800); overlay at 0x600
TPeImage LastEntryWithoutRawData();  // e_lfanew 0x40; .text, .data, .tls (raw pointer 0, raw size 0x200), .reloc (both
                                     // 0); overlay at 0x600
TPeImage ProgramWithOverlay(std::vector<std::uint8_t> overlay);  // sample + bytes at 0x400
TPeImage
SectionsOutOfFileOrder();    // table: .text (raw 0x400..0x600), .data (raw 0x200..0x400); overlay at 0x400, file 0x600
TPeImage NoRawDataImage();   // two sections, neither with raw data; no overlay start
TPeImage NoSectionsImage();  // NumberOfSections 0
TPeImage Pe32PlusProgram();  // 64-bit header, same section as the sample
std::vector<std::uint8_t> NotAPeFile();  // text bytes, long enough for the headers

// Writes SampleConsoleProgram() to path; false on failure.
bool WriteSampleCarrier(const std::string& path);

}  // namespace testsupport
