// Header records of a Windows PE image, as far as locating the overlay and
// what follows the image (symbol tables, certificates) need them.
// Declarations only: the records have the PE/COFF layouts (every field at
// its natural alignment, so the structs need no packing), little-endian in
// the file. Code that reads them takes the bytes from the file and decodes
// each field it uses at the offset given here, so the host's byte order
// never matters. See doc/archive-format.md#where-the-overlay-begins and
// doc/pe-carrier.md#what-follows-the-image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ExeHdr {

// "MZ" as the little-endian 16-bit value at offset 0.
inline constexpr std::uint16_t DosSignature = 0x5A4D;
// "PE\0\0" as the little-endian 32-bit value at e_lfanew.
inline constexpr std::uint32_t NtSignature = 0x00004550;
// Optional header magic of a 32-bit (PE32) and a 64-bit (PE32+) image.
inline constexpr std::uint16_t OptionalMagic32 = 0x010B;
inline constexpr std::uint16_t OptionalMagic64 = 0x020B;
inline constexpr std::size_t DataDirectoryCount = 16;
// Data directory entry of the certificate table; its "address" is a file
// offset. See doc/pe-carrier.md#what-follows-the-image.
inline constexpr std::size_t SecurityDirectoryIndex = 4;
// A COFF symbol record; the string table behind the records begins with its
// own length (4 bytes, counted in it).
inline constexpr std::size_t SymbolRecordSize = 18;
inline constexpr std::size_t StringTableLengthSize = 4;

struct TImageDosHeader {
  std::uint16_t e_magic;
  std::uint16_t e_cblp;
  std::uint16_t e_cp;
  std::uint16_t e_crlc;
  std::uint16_t e_cparhdr;
  std::uint16_t e_minalloc;
  std::uint16_t e_maxalloc;
  std::uint16_t e_ss;
  std::uint16_t e_sp;
  std::uint16_t e_csum;
  std::uint16_t e_ip;
  std::uint16_t e_cs;
  std::uint16_t e_lfarlc;
  std::uint16_t e_ovno;
  std::uint16_t e_res[4];
  std::uint16_t e_oemid;
  std::uint16_t e_oeminfo;
  std::uint16_t e_res2[10];
  std::int32_t e_lfanew;  // file offset of the NT headers
};

struct TImageFileHeader {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};

struct TImageDataDirectory {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};

struct TImageOptionalHeader32 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint32_t BaseOfData;
  std::uint32_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint32_t SizeOfStackReserve;
  std::uint32_t SizeOfStackCommit;
  std::uint32_t SizeOfHeapReserve;
  std::uint32_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
  TImageDataDirectory DataDirectory[DataDirectoryCount];
};

// PE32+: no BaseOfData, and the image base and the stack and heap sizes are
// 64-bit.
struct TImageOptionalHeader64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint64_t SizeOfStackReserve;
  std::uint64_t SizeOfStackCommit;
  std::uint64_t SizeOfHeapReserve;
  std::uint64_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
  TImageDataDirectory DataDirectory[DataDirectoryCount];
};

struct TImageNtHeaders32 {
  std::uint32_t Signature;
  TImageFileHeader FileHeader;
  TImageOptionalHeader32 OptionalHeader;
};

inline constexpr std::size_t SectionNameSize = 8;

struct TImageSectionHeader {
  std::uint8_t Name[SectionNameSize];
  std::uint32_t VirtualSize;  // PhysicalAddress in object files
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};

// The record sizes the format fixes.
inline constexpr std::size_t DosHeaderSize = 64;
inline constexpr std::size_t FileHeaderSize = 20;
inline constexpr std::size_t OptionalHeader32Size = 224;
inline constexpr std::size_t OptionalHeader64Size = 240;
inline constexpr std::size_t NtHeaders32Size = 248;
inline constexpr std::size_t SectionHeaderSize = 40;
// Where the optional header begins inside the NT headers (signature + file header).
inline constexpr std::size_t OptionalHeaderOffset = 4 + FileHeaderSize;

static_assert(sizeof(TImageDosHeader) == DosHeaderSize);
static_assert(offsetof(TImageDosHeader, e_lfanew) == 60);
static_assert(sizeof(TImageFileHeader) == FileHeaderSize);
static_assert(offsetof(TImageFileHeader, NumberOfSections) == 2);
static_assert(offsetof(TImageFileHeader, PointerToSymbolTable) == 8);
static_assert(offsetof(TImageFileHeader, NumberOfSymbols) == 12);
static_assert(offsetof(TImageFileHeader, SizeOfOptionalHeader) == 16);
static_assert(offsetof(TImageOptionalHeader32, CheckSum) == 64);
static_assert(offsetof(TImageOptionalHeader64, CheckSum) == 64);
static_assert(offsetof(TImageOptionalHeader32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(TImageOptionalHeader64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(TImageOptionalHeader32, DataDirectory) == 96);
static_assert(offsetof(TImageOptionalHeader64, DataDirectory) == 112);
static_assert(sizeof(TImageOptionalHeader32) == OptionalHeader32Size);
static_assert(sizeof(TImageOptionalHeader64) == OptionalHeader64Size);
static_assert(sizeof(TImageNtHeaders32) == NtHeaders32Size);
static_assert(offsetof(TImageNtHeaders32, FileHeader) == 4);
static_assert(offsetof(TImageNtHeaders32, OptionalHeader) == OptionalHeaderOffset);
static_assert(sizeof(TImageSectionHeader) == SectionHeaderSize);
static_assert(offsetof(TImageSectionHeader, SizeOfRawData) == 16);
static_assert(offsetof(TImageSectionHeader, PointerToRawData) == 20);

}  // namespace ExeHdr
