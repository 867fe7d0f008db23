// The carrier fixtures: their bytes, read back at the offsets the format
// gives (doc/pe-carrier.md), and, where a PE loader is at hand, a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "PeBuilder.h"
#include "TestDirs.h"
#include "Wine.h"

using namespace testsupport;

namespace {

// Assembles four little-endian bytes. Each byte is widened before its shift, because a promoted
// int would overflow when a high byte such as 0xEE moves up by 24. The bounds-checked at() makes a
// fixture that is too short fail the test with an exception instead of reading past its end.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
         static_cast<std::uint32_t>(b.at(at + 2)) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}
std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// Pointer comes first here, although the section header stores the size (+16) before the pointer
// (+20). So {0x200, 0} in the tables below means a raw pointer with no raw bytes.
struct RawFields {
  std::uint32_t Pointer, Size;
};

}  // namespace

TEST(PeBuilder, PresetsHaveTheDocumentedShapes) {
  struct Case {
    const char* Name;
    TPeImage Image;
    std::size_t FileSize;
    std::uint32_t NtOffset;
    std::vector<RawFields> Raw;  // per table entry
    // Follows the last table entry whose raw pointer and raw size are both nonzero, not the
    // highest end in the file. With {0x400, 0x200}, {0x200, 0x200} it is 0x200 + 0x200 = 0x400,
    // though the file runs to 0x600. It is -1 when no entry qualifies.
    std::int64_t OverlayStart;
  } const cases[] = {
      {"sample console program", SampleConsoleProgram(), 0x400, 0x80, {{0x200, 0x200}}, 0x400},
      {"trailing section with raw size 0 and a raw pointer",
       TrailingBssProgram(),
       0x600,
       0x80,
       {{0x200, 0x200}, {0x400, 0x200}, {0x800, 0}},
       0x600},
      {"last entries without raw data",
       LastEntryWithoutRawData(),
       0x600,
       0x40,
       {{0x200, 0x200}, {0x400, 0x200}, {0, 0x200}, {0, 0}},
       0x600},
      {"bytes behind the last section", ProgramWithOverlay({1, 2, 3, 4, 5}), 0x405, 0x80, {{0x200, 0x200}}, 0x400},
      {"table order differs from file order",
       SectionsOutOfFileOrder(),
       0x600,
       0x80,
       {{0x400, 0x200}, {0x200, 0x200}},
       0x400},
      {"no section with raw data", NoRawDataImage(), 0x200, 0x80, {{0x200, 0}, {0, 0x200}}, -1},
      {"no sections", NoSectionsImage(), 0x200, 0x80, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto file = BuildPe(c.Image);
    EXPECT_EQ(file.size(), c.FileSize);
    EXPECT_EQ(U16(file, 0), 0x5A4D);
    // Fatal, since every later offset in this iteration is computed from NtOffset.
    ASSERT_EQ(U32(file, 60), c.NtOffset);
    EXPECT_EQ(U32(file, c.NtOffset), 0x00004550u);
    EXPECT_EQ(U16(file, c.NtOffset + 4), 0x014C) << "i386";
    // Also fatal: the loop below reads one header per expected entry, so a differing count would
    // make it read something other than section headers.
    ASSERT_EQ(U16(file, c.NtOffset + 6), c.Raw.size());
    EXPECT_EQ(U16(file, c.NtOffset + 20), 224) << "SizeOfOptionalHeader";
    EXPECT_EQ(U16(file, c.NtOffset + 24), 0x010B) << "PE32 magic";
    for (std::size_t i = 0; i < c.Raw.size(); ++i) {
      SCOPED_TRACE("section " + std::to_string(i));
      // The section table starts after the 4-byte signature, the 20-byte file header and the
      // 224-byte optional header, 248 in all. With NtOffset 0x80, entry 1 lies at 128 + 248 + 40 =
      // 416.
      const std::size_t h = c.NtOffset + 248 + 40 * i;
      EXPECT_EQ(U32(file, h + 16), c.Raw[i].Size);
      EXPECT_EQ(U32(file, h + 20), c.Raw[i].Pointer);
    }
    EXPECT_EQ(OverlayStartOf(file), c.OverlayStart);
  }
  const auto withOverlay = BuildPe(ProgramWithOverlay({1, 2, 3, 4, 5}));
  EXPECT_EQ(std::vector<std::uint8_t>(withOverlay.begin() + 0x400, withOverlay.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(PeBuilder, ProgramsAreWellFormedImagesWhoseEntryReturns42) {
  struct Case {
    const char* Name;
    TPeImage Image;
  } const cases[] = {
      {"sample", SampleConsoleProgram()},
      {"trailing bss", TrailingBssProgram()},
      {"out of file order", SectionsOutOfFileOrder()},
      {"64-bit", Pe32PlusProgram()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto file = BuildPe(c.Image);
    const std::uint32_t nt = U32(file, 60);
    const std::uint16_t count = U16(file, nt + 6);
    const std::uint16_t optionalSize = U16(file, nt + 20);
    const std::size_t opt = nt + 24;
    const bool plus = c.Image.Pe32Plus;
    EXPECT_EQ(U16(file, opt), plus ? 0x020B : 0x010B);
    // The 64-bit header is 16 bytes longer because its four stack and heap sizes double in width.
    // The fields read below at 16, 32, 36, 56, 60, 68 and 70 keep their offsets in both layouts.
    EXPECT_EQ(optionalSize, plus ? 240 : 224);
    EXPECT_EQ(U32(file, opt + 32), 0x1000u) << "SectionAlignment";
    EXPECT_EQ(U32(file, opt + 36), 0x200u) << "FileAlignment";
    EXPECT_EQ(U16(file, opt + 68), 3) << "console subsystem";
    EXPECT_EQ(U16(file, opt + 70), 0) << "DllCharacteristics";
    const std::uint32_t sizeOfHeaders = U32(file, opt + 60);
    EXPECT_EQ(sizeOfHeaders % 0x200, 0u);
    EXPECT_GE(sizeOfHeaders, nt + 24 + optionalSize + 40u * count);
    // In the 64-bit layout ImageBase is eight bytes wide and starts at 24, so offset 28 would give
    // only its upper half.
    if (!plus) {
      EXPECT_EQ(U32(file, opt + 28), 0x400000u) << "ImageBase";
    }

    // Find the entry point through the real section table (after the
    // optional header) and check the code bytes there.
    const std::uint32_t entry = U32(file, opt + 16);
    std::uint32_t imageEnd = 0x1000;
    bool found = false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t h = nt + 24 + optionalSize + 40 * i;
      const std::uint32_t vsize = U32(file, h + 8), va = U32(file, h + 12);
      const std::uint32_t rawSize = U32(file, h + 16), raw = U32(file, h + 20);
      EXPECT_EQ(va % 0x1000, 0u);
      EXPECT_EQ(raw % 0x200, 0u);
      EXPECT_EQ(rawSize % 0x200, 0u);
      if (i > 0) {
        EXPECT_EQ(va, imageEnd) << "sections follow each other in memory";
      }
      // Rounds the section's end up to the next page: va 0x1000 with vsize 0x10 gives 0x2000. That
      // is where the next section must start and, after the last one, what SizeOfImage must equal.
      imageEnd = (va + vsize + 0xFFF) / 0x1000 * 0x1000;
      if (entry >= va && entry < va + vsize && rawSize != 0) {
        // Turns the entry's memory address into a file offset by keeping its distance from the
        // section start. An entry at va + 0x10 is found at raw + 0x10.
        const std::size_t at = raw + (entry - va);
        EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at),
                                            file.begin() + static_cast<std::ptrdiff_t>(at + 6)),
                  ProgramCode());
        found = true;
      }
    }
    EXPECT_TRUE(found) << "the entry point lies in a section with raw data";
    EXPECT_EQ(U32(file, opt + 56), imageEnd) << "SizeOfImage";
  }
}

TEST(PeBuilder, BrokenVariantsForRefusalTests) {
  TPeImage image = SampleConsoleProgram();
  image.DosSignature = false;
  image.PeSignature = false;
  const auto broken = BuildPe(image);
  EXPECT_NE(U16(broken, 0), 0x5A4D);
  EXPECT_EQ(U32(broken, 0x80), 0u);
  // OverlayStartOf gives the same 0x400 as for the intact sample, so its result says nothing about
  // whether the signatures are valid.
  EXPECT_EQ(OverlayStartOf(broken), 0x400) << "the signatures are all that differ";

  const auto plus = BuildPe(Pe32PlusProgram());
  EXPECT_EQ(U16(plus, 0x80 + 4), 0x8664);
  EXPECT_EQ(U16(plus, 0x80 + 24), 0x020B);

  const auto text = NotAPeFile();
  EXPECT_GE(text.size(), 0x200u);
  EXPECT_NE(U16(text, 0), 0x5A4D);
}

TEST(PeBuilder, ProgramsRunWhereALoaderIsAvailable) {
  if (std::system("command -v wine >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PE loader (wine) here";
  // These assignments prefix the command. The empty override disables mscoree and mshtml, which
  // keeps Wine from offering to install Mono or Gecko while it sets up a prefix.
  const std::string env = WineEnvironment() + "WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ";
  TTempDir dir;
  ASSERT_TRUE(WriteSampleCarrier(dir / "sample.exe"));
  WriteFileBytes(dir / "overlay.exe", BuildPe(ProgramWithOverlay(std::vector<std::uint8_t>(3000, 0xEE))));
  WriteFileBytes(dir / "bss.exe", BuildPe(TrailingBssProgram()));
  WriteFileBytes(dir / "order.exe", BuildPe(SectionsOutOfFileOrder()));
  for (const char* name : {"sample.exe", "overlay.exe", "bss.exe", "order.exe"}) {
    SCOPED_TRACE(name);
    const std::string code = dir / "code";
    // The shell's own status is that of echo, so the assertion below only shows that the code file
    // was written. The program's result travels through that file, and a timeout shows up there as
    // 124.
    const std::string command = env + "timeout 120 wine '" + (dir / name) + "' >/dev/null 2>&1; echo $? > '" + code +
                                "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(code);
    int exitCode = -1;
    in >> exitCode;
    EXPECT_EQ(exitCode, 42);
  }
}
