// Carriers as toolchains leave them: COFF symbol and string tables behind
// the last section, certificate tables of signed programs, the image
// checksum. Fixture shapes first, then programs built here by mingw-w64 and
// signed by osslsigncode where those are installed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "PeBuilder.h"
#include "TestDirs.h"
#include "carrierTool.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "peCarrier.h"
#include "runtime/Classes.h"

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using testsupport::WriteFileText;
using Blob = std::vector<std::uint8_t>;
using namespace std::string_literals;

namespace {

// Builds small PE files whose header fields point at symbol tables or a certificate behind the
// image, then checks how an archive shares that space with them. The reading tests compare three
// ways in: the overlay stream, the index and the extracting reader. The packing tests run
// PackCarrier on a file in a temporary directory, then reread its header fields, last bytes and
// entry names, and compare checksums with a separate plain computation. The last test gives
// FinishPackedCarrier an output stream that merely claims a size. The fixed header offsets fit
// only the fixture's layout.
std::uint32_t Get32(const Blob& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
         static_cast<std::uint32_t>(b.at(at + 2)) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// Appends v lowest byte first, so 3 becomes 03 00 00 00.
void Append32(Blob& b, std::uint32_t v) {
  const std::size_t at = b.size();
  b.resize(at + 4);
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets in images of the fixture builder (e_lfanew 0x80, PE32).
constexpr std::size_t SymbolPointerAt = 0x80 + 4 + 8;
// Skips the 4-byte PE signature, then 12 bytes of the COFF header, which gives 0x90.
constexpr std::size_t SymbolCountAt = 0x80 + 4 + 12;
// The 24 covers the signature and the 20-byte COFF header. The checksum lies 64 bytes into the
// optional header, at 0xD8.
constexpr std::size_t CheckSumAt = 0x80 + 24 + 64;
// Data directories start 96 bytes into a PE32 optional header and take 8 bytes each. Number 4 is
// the certificate table, so its offset is at 0x118 and its size 4 bytes later.
constexpr std::size_t SecurityAt = 0x80 + 24 + 96 + 8 * 4;
constexpr std::uint32_t ImageEnd = 0x400;  // overlay start of SampleConsoleProgram

// count symbol records of 18 bytes and a string table holding strings.
Blob SymbolTables(std::uint32_t count, const std::string& strings) {
  Blob b(std::size_t{18} * count);
  // Counting bytes make a shifted or partly copied table show up when it is compared later.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  // The length field counts its own 4 bytes. With 3 records and 15 bytes of strings it holds 19,
  // and the whole blob has 54 + 19 = 73 bytes.
  Append32(b, static_cast<std::uint32_t>(4 + strings.size()));
  b.insert(b.end(), strings.begin(), strings.end());
  return b;
}

// One stored entry "a.txt" holding "abc", with the end mark.
Blob OneEntryArchive() {
  // A name is preceded by its length byte, and a zero length byte is the end mark. The whole
  // archive takes 18 bytes.
  Blob b = {5, 'a', '.', 't', 'x', 't'};
  Append32(b, 3);
  Append32(b, 0x5ACF6BCA);
  b.insert(b.end(), {'a', 'b', 'c', 0});
  return b;
}

// Takes a by value, so the caller's blob stays as it was and can serve in further cases.
Blob Concat(Blob a, const Blob& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> EntryNames(const std::string& carrier) {
  auto stream = TExeCfgArrayReader::OpenOverlay(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  std::vector<std::string> names;
  // A carrier without an overlay stream gives the same empty list as an archive without entries.
  if (!stream) return names;
  for (ovl::TEntryHeader entry; ovl::ReadEntryHeader(*stream, entry);) {
    names.push_back(entry.Name);
    // The next header starts behind the payload, so without this step the loop would read payload
    // bytes as a header.
    ovl::SkipPayload(*stream, entry);
  }
  return names;
}

// The PE checksum as the format defines it, written out plainly.
std::uint32_t ReferenceCheckSum(const Blob& file, std::size_t checkSumAt) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    // The checksum field is left out of its own sum. The loop steps by 2 and the field's offset is
    // even, so exactly two words are skipped.
    if (i >= checkSumAt && i < checkSumAt + 4) continue;
    // In a file of odd length the last byte is summed as a word with a zero high byte.
    sum += static_cast<std::uint32_t>(file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0));
    // Adds the carry back in at the low end: 0xFFFF + 2 = 0x10001 becomes 1 + 1 = 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + file.size());
}

// ---- What readers see ---------------------------------------------------------------

TEST(PeCarrierReading, SymbolAndCertificateTablesEndTheArchive) {
  struct Case {
    const char* fault;
    std::uint32_t symbolPointer, symbolCount, certificateOffset, certificateSize;
    Blob overlay;
    std::vector<std::string> names;
  };
  const Blob stripped = SymbolTables(0, "0123456789");  // 14 bytes, as strip leaves them
  // The s suffix keeps the embedded zero bytes. A plain literal would end at the first one and
  // leave just "/4".
  const Blob symbols = SymbolTables(3, "/4\0.debug_info\0"s);
  const Blob archive = OneEntryArchive();
  // Read as an archive, its first byte 0x30 would announce a name of 48 characters, so a reader
  // that overlooks the certificate does not stop quietly.
  const Blob certificate(0x40, 0x30);
  // File offset of whatever follows the given blob when that blob opens the overlay. For the
  // 18-byte archive this is 0x412.
  const auto at = [](const Blob& before) { return ImageEnd + static_cast<std::uint32_t>(before.size()); };
  // A table counts only if it lies wholly in the file and behind the image. In the row with
  // at(archive) - 4 the pointer hits the bytes a, b, c, 0, which read as a string table of
  // 0x636261 bytes, far more than the file has, so the archive stays readable. The certificate of
  // 0x4000 bytes at ImageEnd + 2 is ignored for the same reason.
  const Case cases[] = {
      {"a stripped program's string table read as entries", ImageEnd, 0, 0, 0, stripped, {}},
      {"symbols of a debug build read as entries", ImageEnd, 3, 0, 0, symbols, {}},
      {"symbols kept behind the end mark hide the archive", at(archive), 3, 0, 0, Concat(archive, symbols), {"a.txt"}},
      {"a pointer beyond the file taken for a table", 0x100000, 3, 0, 0, archive, {"a.txt"}},
      {"a string table reaching past the end taken for a table", at(archive) - 4, 0, 0, 0, archive, {"a.txt"}},
      {"a pointer inside the image taken for an overlay table", 0x200, 0, 0, 0, archive, {"a.txt"}},
      {"a signed program without archive read its certificate", 0, 0, ImageEnd, 0x40, certificate, {}},
      {"an archive signed after packing lost", 0, 0, at(archive), 0x40, Concat(archive, certificate), {"a.txt"}},
      {"a certificate entry beyond the file cut the archive", 0, 0, ImageEnd + 2, 0x4000, archive, {"a.txt"}},
      {"symbols and certificate of a signed debug build",
       ImageEnd,
       3,
       at(symbols),
       0x40,
       Concat(symbols, certificate),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TTempDir dir;
    testsupport::TPeImage image = testsupport::ProgramWithOverlay(c.overlay);
    image.PointerToSymbolTable = c.symbolPointer;
    image.NumberOfSymbols = c.symbolCount;
    image.CertificateOffset = c.certificateOffset;
    image.CertificateSize = c.certificateSize;
    WriteFileBytes(dir / "c.exe", testsupport::BuildPe(image));
    EXPECT_EQ(EntryNames(dir / "c.exe"), c.names);
    // The index and the extracting reader must agree with the stream on where the archive ends.
    const ovl::TExeCfgArrayIndex index(dir / "c.exe");
    std::vector<std::string> indexed;
    for (const auto& entry : index.Entries()) indexed.push_back(entry.Name);
    EXPECT_EQ(indexed, c.names) << "the index";
    const TExeCfgArrayReader reader(dir / "c.exe");
    if (c.names.empty()) {
      // The root has to exist even when there is nothing to extract, since is_empty throws on a
      // missing path.
      EXPECT_TRUE(fs::is_empty(reader.GetRoot()));
    }
    for (const auto& name : c.names) EXPECT_TRUE(fs::exists(reader.GetFileName(name))) << name;
  }
}

TEST(PeCarrierReading, ChecksumOfOddAndEvenLengths) {
  // The lengths cover an even file, an odd one that is one byte longer, and an odd one well over
  // 64 KiB.
  for (const std::size_t length : {std::size_t{0x400}, std::size_t{0x401}, std::size_t{0x1FFFF}}) {
    SCOPED_TRACE(length);
    Blob file = testsupport::BuildPe(testsupport::SampleConsoleProgram());
    // Padding with 0xFF gives words of 0xFFFF, which force carries in the longest file.
    file.resize(length, 0xFF);
    rtl::TMemoryStream stream;
    stream.WriteBuffer(file);
    EXPECT_EQ(ovl::PeCheckSum(stream, CheckSumAt), ReferenceCheckSum(file, CheckSumAt));
  }
}

// ---- Packing --------------------------------------------------------------------------

class PeCarrierPacking : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directory(dir.Path() / "in");
    WriteFileText(dir / "in/a.txt", "first file\n");
    WriteFileText(dir / "in/b.txt", std::string(5000, 'b'));
  }
  void Pack(std::vector<std::string> paths, ovl::TPackOptions options = {}) {
    options.Events.Warning = [this](const std::string& text) { Warnings.push_back(text); };
    ovl::PackCarrier(carrier, paths, options);
  }
  std::vector<std::string> Warnings;
  TTempDir dir;
  const std::string carrier = dir / "c.exe";
};

TEST_F(PeCarrierPacking, SymbolTablesFollowTheArchiveThroughPackRepackAndEmptying) {
  const Blob tables = SymbolTables(3, "/4\0.debug_info\0"s);
  testsupport::TPeImage image = testsupport::ProgramWithOverlay(tables);
  image.PointerToSymbolTable = ImageEnd;
  image.NumberOfSymbols = 3;
  image.CheckSum = 0x1234;
  const Blob original = testsupport::BuildPe(image);
  WriteFileBytes(carrier, original);

  struct Step {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  const Step steps[] = {
      {"packed", {dir / "in/a.txt"}, {"a.txt"}},
      {"repacked with other files", {dir / "in/*.txt"}, {"a.txt", "b.txt"}},
      {"emptied", {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Pack(step.paths);
    const Blob packed = ReadFileBytes(carrier);
    EXPECT_EQ(EntryNames(carrier), step.names);
    const std::uint32_t pointer = Get32(packed, SymbolPointerAt);
    ASSERT_EQ(pointer + tables.size(), packed.size()) << "the tables end the file";
    EXPECT_EQ(Blob(packed.begin() + static_cast<std::ptrdiff_t>(pointer), packed.end()), tables);
    EXPECT_EQ(Get32(packed, SymbolCountAt), 3u);
    // Behind the end mark, an empty archive included: with the tables
    // right behind the image a reader that knows nothing of them (an older
    // build, the program's own reader) read them as entries and failed.
    EXPECT_EQ(packed.at(pointer - 1), 0) << "no end mark in front of the tables";
    if (step.names.empty()) {
      EXPECT_EQ(pointer, ImageEnd + 1);
    }
    EXPECT_EQ(Get32(packed, CheckSumAt), ReferenceCheckSum(packed, CheckSumAt));
  }
  EXPECT_EQ(ReadFileBytes(carrier).size(), original.size() + 1) << "emptied: as before packing, and the end mark";
  // The tables are no other tool's data behind the image.
  EXPECT_EQ(Warnings, std::vector<std::string>{});
}

TEST_F(PeCarrierPacking, APointerThatDescribesNothingInTheFileIsCleared) {
  struct Case {
    const char* fault;
    std::uint32_t pointer;
    Blob overlay;
  };
  Blob longStrings = SymbolTables(0, "");
  longStrings[0] = 0xFF;  // string table of 255 bytes in a file that ends after 4
  // The count is 2 in every row, so the records alone need 36 bytes. From ImageEnd + 4 they would
  // reach 0x428, while the file of the second row ends at 0x40A.
  const Case cases[] = {
      {"pointer beyond the file", 0x100000, {}},
      {"symbol records reaching past the end", ImageEnd + 4, Blob(10, 1)},
      {"string table reaching past the end", ImageEnd, longStrings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    testsupport::TPeImage image = testsupport::ProgramWithOverlay(c.overlay);
    image.PointerToSymbolTable = c.pointer;
    image.NumberOfSymbols = 2;
    WriteFileBytes(carrier, testsupport::BuildPe(image));
    Pack({dir / "in/a.txt"});
    const Blob packed = ReadFileBytes(carrier);
    // Pointer and count are cleared together, so the header no longer describes symbols at all.
    EXPECT_EQ(Get32(packed, SymbolPointerAt), 0u);
    EXPECT_EQ(Get32(packed, SymbolCountAt), 0u);
    EXPECT_EQ(EntryNames(carrier), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(packed.back(), 0) << "the file ends with the end mark";
    EXPECT_EQ(Get32(packed, CheckSumAt), 0u) << "an unset checksum stays unset";
  }
}

// Found by fuzzing whole carriers: an overlay start that the rule puts
// inside the headers or before the end of another section's raw data was
// packed with exit code 0, the archive overwriting the section table or
// the section's bytes; one far behind the end (a 1 KiB file whose last
// section claims to end near 2 GiB) became a 2 GiB file. Packing refuses
// them before anything is written; reading keeps the rule.
TEST_F(PeCarrierPacking, AnOverlayStartThatWouldOverwriteTheImageOrLieFarBehindItIsRefused) {
  struct Case {
    const char* Fault;
    Blob File;
    std::string Why;  // the message behind "peCarrier : <carrier> cannot be packed: "
  };
  testsupport::TPeImage inHeader = testsupport::SampleConsoleProgram();
  inHeader.Sections[0].PointerToRawData = 0x100;
  inHeader.Sections[0].SizeOfRawData = 0x80;
  // The sample's one section header is at 0x80 + 248; its raw size at +16.
  Blob farBehind = testsupport::BuildPe(testsupport::SampleConsoleProgram());
  constexpr std::uint32_t claimed = 2000000000 - 0x200;  // behind its raw pointer 0x200
  for (std::size_t i = 0; i < 4; ++i) farBehind.at(0x80 + 248 + 16 + i) = static_cast<std::uint8_t>(claimed >> (8 * i));
  const Case cases[] = {
      {"sections out of file order", testsupport::BuildPe(testsupport::SectionsOutOfFileOrder()),
       "its overlay would start at byte 1024, before the end of the raw data of section \".text\" (bytes 1024 to "
       "1536), "
       "and the archive would overwrite it"},
      {"a section ending inside the headers", testsupport::BuildPe(inHeader),
       "its overlay would start at byte 384, inside its headers (which end at byte 416), and the archive would "
       "overwrite them"},
      {"an image claiming to end far behind the file", farBehind,
       "its last section claims to end at byte 2000000000, far behind the end of the file (1024 bytes); the header is "
       "damaged, and the packed carrier would be filled up to there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    WriteFileBytes(carrier, c.File);
    const auto overlay = TExeCfgArrayReader::OpenOverlay(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    ASSERT_NE(overlay, nullptr) << "reading keeps the overlay rule";
    const std::int64_t start = overlay->Position();
    for (const bool empty : {false, true}) {
      try {
        Pack(empty ? std::vector<std::string>{} : std::vector<std::string>{dir / "in/*.txt"});
        ADD_FAILURE() << "packed";
      } catch (const ovl::EPeCarrierError& e) {
        EXPECT_EQ(std::string(e.what()), "peCarrier : " + carrier + " cannot be packed: " + c.Why);
      }
      EXPECT_EQ(ReadFileBytes(carrier), c.File);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2) << "left behind";
    }
    EXPECT_EQ(TExeCfgArrayReader::OpenOverlay(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite)->Position(), start);
  }
}

TEST_F(PeCarrierPacking, ASignedCarrierIsRefusedUntouchedAndStrippedOnRequest) {
  const Blob certificate(0x48, 0x30);
  testsupport::TPeImage image = testsupport::ProgramWithOverlay(certificate);
  image.CertificateOffset = ImageEnd;
  image.CertificateSize = 0x48;
  image.CheckSum = 1;
  const Blob signedProgram = testsupport::BuildPe(image);
  WriteFileBytes(carrier, signedProgram);

  try {
    Pack({dir / "in/a.txt"});
    ADD_FAILURE() << "a signed carrier was packed";
  } catch (const ovl::EPeCarrierError& e) {
    EXPECT_EQ(std::string(e.what()), "peCarrier : " + carrier +
                                         " is signed, and packing would destroy its signature: sign it after "
                                         "packing (--strip-signature removes the signature and packs)");
  }
  EXPECT_EQ(ReadFileBytes(carrier), signedProgram);
  // The two are the folder in and the carrier, so a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2) << "left something";

  ovl::TPackOptions strip;
  strip.StripSignature = true;
  Pack({dir / "in/a.txt"}, strip);
  const Blob packed = ReadFileBytes(carrier);
  // Offset and size of the directory entry must both be zero, or the header would still announce a
  // signature.
  EXPECT_EQ(Get32(packed, SecurityAt), 0u);
  EXPECT_EQ(Get32(packed, SecurityAt + 4), 0u);
  EXPECT_EQ(EntryNames(carrier), std::vector<std::string>{"a.txt"});
  // The certificate consists of 0x30 bytes, so a final zero can only come from the archive's end
  // mark.
  EXPECT_EQ(packed.back(), 0) << "the certificate is gone";
  EXPECT_EQ(Get32(packed, CheckSumAt), ReferenceCheckSum(packed, CheckSumAt));
}

// An output that already stands near 2 GiB: nothing may be written.
class TFarOutput : public rtl::TStream {
public:
  explicit TFarOutput(std::int64_t size) : FSize(size) {}
  std::int64_t Read(std::span<std::uint8_t>) override { return 0; }
  // Counts the attempt and reports failure, so a caller that writes too early is noticed even if
  // it handles the error.
  std::int64_t Write(std::span<const std::uint8_t>) override {
    ++Writes;
    return -1;
  }
  // Keeps no position. Seeking from the end answers with the claimed size, which is how the stream
  // passes for a file of nearly 2 GiB without holding any data.
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    return origin == rtl::TSeekOrigin::End ? FSize + offset : offset;
  }
  void SetSize(std::int64_t) override {}
  int Writes = 0;

private:
  std::int64_t FSize;
};

TEST(PeCarrierPackingLimits, SymbolTablesThatWouldTakeTheCarrierTo2GiBAreRefused) {
  const Blob tables = SymbolTables(2, "abcd");  // 44 bytes
  testsupport::TPeImage image = testsupport::ProgramWithOverlay(tables);
  image.PointerToSymbolTable = ImageEnd;
  image.NumberOfSymbols = 2;
  TTempDir dir;
  WriteFileBytes(dir / "c.exe", testsupport::BuildPe(image));
  // With the 44 bytes of tables the first value ends at 0x80000000, one past the largest signed
  // 32-bit number, and the second 34 past it. The sums are done in 64 bits so that they cannot
  // wrap.
  for (const std::int64_t archiveEnd : {std::int64_t{0x7FFFFFFF} - 44 + 1, std::int64_t{0x7FFFFFFF} - 10}) {
    SCOPED_TRACE(archiveEnd);
    auto carrier = TExeCfgArrayReader::OpenOverlay(dir / "c.exe", rtl::fmOpenRead);
    TFarOutput out(archiveEnd);
    try {
      ovl::FinishPackedCarrier(*carrier, out, {});
      ADD_FAILURE() << "the tables were written";
    } catch (const ovl::EPeCarrierError& e) {
      EXPECT_EQ(std::string(e.what()),
                "peCarrier : " + (dir / "c.exe") + " would reach 2 GiB with its symbol tables behind the archive");
    }
    // The refusal has to come before the first write, not after part of the tables has gone out.
    EXPECT_EQ(out.Writes, 0);
  }
}

}  // namespace
