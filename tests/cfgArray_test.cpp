// The archive format, the overlay rule, the writer's walk and entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "ExpectRaises.h"
#include "GeneratedTree.h"
#include "ImageShape.h"
#include "LZRW1.h"
#include "PeBuilder.h"
#include "TestDirs.h"
#include "cfgArray.h"
#include "runtime/Classes.h"
#include "runtime/FileSearch.h"
#include "runtime/OsFiles.h"

namespace fs = std::filesystem;
using ovl::ReadInt;
using ovl::ReadName;
using ovl::WriteInt;
using ovl::WriteName;
using testsupport::ExpandEntry;
using testsupport::ExpectRaises;
using testsupport::MakeImage;
using testsupport::ParseArchive;
using testsupport::PlainImage;
using testsupport::Put16;
using testsupport::Put32;
using testsupport::ReadFileBytes;
using testsupport::TImageShape;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using testsupport::WriteFileText;
using Blob = std::vector<std::uint8_t>;

namespace {

// ---- Fixtures ---------------------------------------------------------------

using TEntry = testsupport::TArchiveEntry;
using TArchive = testsupport::TParsedArchive;

// The seed fixes the bytes: std::mt19937 gives the same sequence on every platform, so a test that
// depends on how such data compresses behaves the same on each run.
Blob RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Blob b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Yields an empty string when n is zero or negative.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Writes an archive with the writer into a plain file that holds `prefix`
// bytes before the archive, and returns the file's bytes.
void Pack(const std::string& file, std::size_t prefix, const std::vector<std::string>& paths) {
  // The file must exist with its prefix before it is opened for reading and writing. The 0xEE
  // filler stands in for the image that precedes an archive.
  WriteFileBytes(file, Blob(prefix, 0xEE));
  auto stream = std::make_unique<rtl::TFileStream>(file, rtl::fmOpenReadWrite);
  // The writer gets no start offset of its own. The position of the stream handed over is where
  // the archive begins.
  stream->SetPosition(static_cast<std::int64_t>(prefix));
  // Ownership of the stream moves here, so the file is closed by the time Pack returns and the
  // caller can read it back whole.
  TCfgArrayWriter writer(std::move(stream));
  for (const auto& p : paths) writer.Add(p);
  writer.Finish();
}

// The output lies in the test directory itself, beside src and not in it, so a walk over src never
// meets the archive being written.
Blob PackToBytes(const TTempDir& dir, std::size_t prefix, const std::vector<std::string>& paths) {
  Pack(dir / "out.bin", prefix, paths);
  return ReadFileBytes(dir / "out.bin");
}

// A memory stream that shows its last contents after the writer freed it,
// and can refuse the one write that crosses FailAt.
class TProbeStream : public rtl::TMemoryStream {
public:
  // The sink is held by reference and filled only in the destructor. It must be declared before
  // the writer that owns this stream, and it shows nothing until that writer is gone. A failAt of
  // INT64_MAX means that no write is cut.
  TProbeStream(Blob& sink, std::int64_t failAt) : Sink(sink), FailAt(failAt) {}
  ~TProbeStream() override { Sink.assign(Bytes().begin(), Bytes().end()); }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override {
    const std::int64_t at = Position();
    const auto n = static_cast<std::int64_t>(buffer.size());
    // The write has to start below FailAt and end above it. One that ends exactly there passes,
    // and so does the next, which starts at FailAt, so a test must choose an offset inside a
    // single write.
    if (!Failed && at < FailAt && at + n > FailAt) {
      // The fault strikes once. Later writes succeed, which the writer needs in order to take back
      // the broken entry and still put down its end mark.
      Failed = true;
      // The bytes up to FailAt are really stored and the short count is returned, as on a disk
      // that fills up in the middle of a write.
      return TMemoryStream::Write(buffer.first(static_cast<std::size_t>(FailAt - at)));
    }
    return TMemoryStream::Write(buffer);
  }

private:
  Blob& Sink;
  std::int64_t FailAt;
  bool Failed = false;
};

// A stream that pretends to stand Base bytes into a file (position and size
// shifted), to meet the 2 GiB limits without writing 2 GiB.
class TFarStream : public rtl::TStream {
public:
  TFarStream(Blob& sink, std::int64_t base) : Sink(sink), Base(base) {}
  ~TFarStream() override { Sink.assign(Inner.Bytes().begin(), Inner.Bytes().end()); }
  std::int64_t Read(std::span<std::uint8_t> buffer) override { return Inner.Read(buffer); }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override { return Inner.Write(buffer); }
  // Only offsets counted from the beginning carry Base and need it taken off. Relative ones pass
  // unchanged. The result gets Base added again, unless it is negative, which is a failure to hand
  // on as it is. With Base 1000, a seek to 1010 moves the inner stream to 10 and reports 1010.
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    if (origin == rtl::TSeekOrigin::Beginning) offset -= Base;
    const std::int64_t at = Inner.Seek(offset, origin);
    return at < 0 ? at : at + Base;
  }
  std::int64_t Size() override { return Inner.Size() + Base; }
  // Cutting the stream comes in with the shifted size too, so Base is taken off here as in Seek,
  // or the inner stream would be grown to nearly 2 GiB.
  void SetSize(std::int64_t size) override { Inner.SetSize(size - Base); }

private:
  rtl::TMemoryStream Inner;
  Blob& Sink;
  std::int64_t Base;
};

// ---- Overlay rule -------------------------------------------------------------

TEST(OpenOverlay, FindsTheEndOfTheLastSectionInTableOrderWithRawData) {
  struct Case {
    const char* Fault;
    TImageShape Shape;
    std::int64_t Start;  // -1: no section with raw data
  };
  TImageShape bssLast = PlainImage();
  // The expected start stays 0x600 + 0x200 = 0x800, taken from .data, the last entry that has both
  // a raw pointer and a raw size.
  bssLast.Sections.push_back({0x800, 0});  // raw pointer, no raw size
  // The last table entry ends at 0x400 + 0x100 = 0x500, although the first one reaches 0x800.
  // Taking the maximum would give the wrong start.
  TImageShape orderDiffers{{{0x600, 0x200}, {0x400, 0x100}}, 0x800};
  TImageShape overlayBehind = PlainImage();
  overlayBehind.Length = 0x900;
  TImageShape optionalSizeIgnored = PlainImage();
  // A stated size of 0 would move the table to nt + 24 if the reader believed it. For PE32 it must
  // still look at nt + 248.
  optionalSizeIgnored.OptionalSize = 0;
  // Ends at 0x600 + 0x300 = 0x900 in a file of 0xA00 bytes, so a reader that fell back to the
  // file's length would be caught.
  TImageShape pe64{{{0x400, 0x200}, {0x600, 0x300}}, 0xA00, 0x20B, 240};
  // The 256 differs from the usual 240, so a reader with a fixed PE32+ distance would look 16
  // bytes too early and miss the section header.
  TImageShape pe64Odd{{{0x400, 0x200}}, 0x600, 0x20B, 256};
  // One section has a size without a pointer, the other a pointer without a size. Neither counts
  // as raw data, since both values must be non-zero.
  TImageShape noRaw{{{0, 0x200}, {0x400, 0}}, 0x800};
  TImageShape noSections{{}, 0x400};
  // The section claims 0x400 + 0x1000 = 0x1400 in a file of 0x800 bytes. The start is the computed
  // one and is not cut back to the file's length.
  TImageShape pastEnd{{{0x400, 0x1000}}, 0x800};
  const Case cases[] = {
      {"no overlay yet: start at the file's end", PlainImage(), 0x800},
      {"trailing section without raw data is passed over", bssLast, 0x800},
      {"table order decides, not the largest raw end", orderDiffers, 0x500},
      {"bytes already behind the last section", overlayBehind, 0x800},
      {"PE32 table stays at e_lfanew + 248 whatever the stated size", optionalSizeIgnored, 0x800},
      {"PE32+ table after the stated optional header", pe64, 0x900},
      {"PE32+ with a larger optional header", pe64Odd, 0x600},
      {"no section has raw data", noRaw, -1},
      {"no sections at all", noSections, -1},
      {"last section ends behind the file: the rule's start all the same", pastEnd, 0x1400},
  };
  TTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    WriteFileBytes(dir / "c.exe", MakeImage(c.Shape));
    auto stream = TExeCfgArrayReader::OpenOverlay(dir / "c.exe", rtl::fmOpenRead | rtl::fmShareDenyWrite);
    if (c.Start < 0) {
      // A well-formed image without raw data is no error at this level: the answer is a null
      // stream, and the caller decides what to make of it.
      EXPECT_EQ(stream, nullptr);
    } else {
      // Must be an ASSERT, because the next line dereferences the stream.
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream->Position(), c.Start);
    }
  }
}

// The same rule on images laid out by BuildPe. MakeImage places its fields by the offsets the
// reader is expected to use, so a mistake shared by those two would show up here.
TEST(OpenOverlay, LoadableProgramsOfTheFixtureBuilder) {
  struct Case {
    const char* Fault;
    testsupport::TPeImage Image;
    std::int64_t Start;
  };
  const Case cases[] = {
      {"plain console program", testsupport::SampleConsoleProgram(), 0x400},
      {"trailing .bss with a raw pointer beyond the file", testsupport::TrailingBssProgram(), 0x600},
      {"last entries without raw data", testsupport::LastEntryWithoutRawData(), 0x600},
      {"table order differs from file order", testsupport::SectionsOutOfFileOrder(), 0x400},
      {"an overlay already there", testsupport::ProgramWithOverlay(Blob(100, 1)), 0x400},
      {"64-bit program", testsupport::Pe32PlusProgram(), 0x400},
  };
  TTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    WriteFileBytes(dir / "c.exe", testsupport::BuildPe(c.Image));
    auto stream = TExeCfgArrayReader::OpenOverlay(dir / "c.exe", rtl::fmOpenRead | rtl::fmShareDenyWrite);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Position(), c.Start);
  }
}

// Two kinds of refusal are told apart. A file that ends before the headers do raises the stream's
// own read error, without a path. A file that can be read but is unsuitable raises ECfgArrayError
// with the path in the message.
TEST(OpenOverlay, RefusesWhatIsNoCarrierWithItsMessage) {
  struct Case {
    const char* Fault;
    std::function<Blob()> Make;
    bool ReadError;  // EReadError "Stream read error" instead of ovl::ECfgArrayError
    std::string Message;
  };
  // Builds a maker that starts from a fresh PlainImage on each call, so one case's damage cannot
  // leak into the next. The patch is captured by value because the inner lambda outlives the call.
  auto patched = [](std::function<void(Blob&)> patch) {
    return [patch] {
      Blob b = MakeImage(PlainImage());
      patch(b);
      return b;
    };
  };
  // Placeholder for the carrier's path, which is not known until the temporary directory exists.
  const std::string name = "%F";
  // The last row patches the raw pointer of the second section: 0x7FFFFE00 plus its size of 0x200
  // is exactly 0x80000000, the first end that is too large. In the e_lfanew row the same
  // 0x80000000 is negative when read as a signed 32-bit number.
  const Case cases[] = {
      {"too short for the DOS header",
       [] {
         return Blob{'M', 'Z', 0, 0};
       },
       true, "Stream read error"},
      {"NT headers cut off",
       [] {
         Blob b = MakeImage(PlainImage());
         // The NT headers start at 0x80 and the part up to the table takes 248 bytes, to offset
         // 376. At 256 bytes the signature is still there but the headers are not complete.
         b.resize(0x100);
         return b;
       },
       true, "Stream read error"},
      {"section table cut off",
       [] {
         Blob b = MakeImage(PlainImage());
         // Leaves 50 of the table's 80 bytes: the first section header is whole and the second is
         // cut after 10 bytes.
         b.resize(0x80 + 248 + 50);
         return b;
       },
       true, "Stream read error"},
      {"a text file", [] { return testsupport::NotAPeFile(); }, false, "cfgArray : %F is no PE image"},
      {"MZ without PE signature", patched([](Blob& b) { b[0x80] = 'N'; }), false, "cfgArray : %F is no PE image"},
      {"negative e_lfanew", patched([](Blob& b) { Put32(b, 60, 0x80000000u); }), false, "cfgArray : %F is no PE image"},
      {"ROM image magic", patched([](Blob& b) { Put16(b, 0x80 + 24, 0x107); }), false,
       "cfgArray : %F is a PE image of an unknown kind (optional header magic 0x0107)"},
      {"section ending at 2 GiB", patched([](Blob& b) { Put32(b, 0x80 + 248 + 40 + 20, 0x7FFFFE00u); }), false,
       "cfgArray : %F reaches 2 GiB, too large for a carrier"},
  };
  TTempDir dir;
  const std::string file = dir / "c.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    WriteFileBytes(file, c.Make());
    std::string message = c.Message;
    // The read errors carry no path, so the placeholder may be absent and the result of find has
    // to be tested before replacing.
    if (const auto at = message.find(name); at != std::string::npos) message.replace(at, name.size(), file);
    auto open = [&] { TExeCfgArrayReader::OpenOverlay(file, rtl::fmOpenReadWrite); };
    if (c.ReadError) {
      ExpectRaises<rtl::EReadError>(open, message);
    } else {
      ExpectRaises<ovl::ECfgArrayError>(open, message);
    }
  }
}

TEST(OpenOverlay, RefusesACarrierOf2GiB) {
  TTempDir dir;
  const std::string file = dir / "big.exe";
  WriteFileBytes(file, MakeImage(PlainImage()));
  // The sections still end at 0x800, so it is the file's own length that reaches the limit here,
  // where the table above did it with a section end.
  fs::resize_file(file, 0x80000000u);  // sparse
  ExpectRaises<ovl::ECfgArrayError>([&] { TExeCfgArrayReader::OpenOverlay(file, rtl::fmOpenReadWrite); },
                                    "cfgArray : " + file + " reaches 2 GiB, too large for a carrier");
}

TEST(OpenOverlay, MissingFileIsAnOpenError) {
  TTempDir dir;
  EXPECT_THROW(TExeCfgArrayReader::OpenOverlay(dir / "none.exe", rtl::fmOpenRead), rtl::EFOpenError);
}

// ---- Entry primitives -----------------------------------------------------------

TEST(EntryPrimitives, WriteAndReadBack) {
  rtl::TMemoryStream s;
  // The length goes into one byte, so 255 is the longest name that can be written.
  const std::string longest(255, 'n');
  WriteName(s, "sub\\file.ini");
  WriteInt(s, -2);
  WriteInt(s, 0x12345678);
  WriteName(s, longest);
  // An empty name is a single zero byte, the same byte that ends an archive.
  WriteName(s, "");
  EXPECT_EQ(s.Bytes()[0], 12);
  // The first name takes bytes 0 to 12 (its length byte and 12 characters) and -2 takes bytes 13
  // to 16, so the second number starts at 17.
  EXPECT_EQ(Blob(s.Bytes().begin() + 17, s.Bytes().begin() + 21), (Blob{0x78, 0x56, 0x34, 0x12}));  // little-endian
  s.SetPosition(0);
  EXPECT_EQ(ReadName(s), "sub\\file.ini");
  EXPECT_EQ(ReadInt(s), -2);
  EXPECT_EQ(ReadInt(s), 0x12345678);
  EXPECT_EQ(ReadName(s), longest);
  EXPECT_EQ(ReadName(s), "");                 // the end mark
  EXPECT_EQ(ReadName(s), "");                 // the end of the stream reads as one too
  EXPECT_THROW(ReadInt(s), rtl::EReadError);  // but a number must be whole
}

TEST(EntryPrimitives, NameCutShortIsAReadErrorAndTooLongANameIsRefused) {
  rtl::TMemoryStream s;
  // The length byte promises five characters and only two follow. Unlike a stream that ends before
  // the length byte, this must not pass for an end mark.
  const std::uint8_t cut[] = {5, 'a', 'b'};
  s.Write(cut);
  s.SetPosition(0);
  ExpectRaises<rtl::EReadError>([&] { ReadName(s); }, "Stream read error");

  rtl::TMemoryStream t;
  ExpectRaises<ovl::ECfgArrayError>([&] { WriteName(t, std::string(256, 'x')); },
                                    "cfgArray : entry name longer than 255 bytes: " + std::string(256, 'x'));
  // The length is checked before anything is written, so a refused name leaves no stray length
  // byte in the archive.
  EXPECT_EQ(t.Size(), 0);
}

// RefusedEntryName returns null for a name that may be extracted and otherwise the reason as text.
// Where a name breaks several rules the table fixes which one is reported: "..\x:y" is refused for
// its colon, and ".\.." for the ".." level and not for the "." before it.
TEST(EntryApi, NameRulesDecideWhatMayBeExtracted) {
  const std::string parent = "its name has a \"..\" level";
  const std::string dotDir = "it lies in a directory whose name begins with \".\", which is never copied";
  const std::string empty = "its name has an empty level";
  const std::string current = "its name has a \".\" level";
  struct Case {
    std::string Name;
    std::string Reason;  // empty: may be extracted
  };
  // A leading dot is judged by where it stands. As the last level "..foo" is a file and allowed,
  // while in "a\..foo\b" it is a directory and refused. Both separators count, so "a/../b" fares
  // like "a\..\b".
  const Case cases[] = {
      {"plain.txt", ""},
      {"a\\b\\c.txt", ""},
      {"a/b/c.txt", ""},
      {".hidden", ""},  // dot-named files are stored and extracted
      {"dir\\.profile", ""},
      {"..foo", ""},  // a file whose name only begins with two dots
      {"a..b\\c", ""},
      {"name with spaces", ""},
      {"..", parent},
      {"a\\..\\b", parent},
      {"a/../b", parent},
      {"..\\x:y", "its name has a colon"},  // the colon rule comes first
      {"c:x", "its name has a colon"},
      {"\\abs", "its name begins with a separator"},
      {"/abs", "its name begins with a separator"},
      {std::string("a\0b", 3), "its name holds a NUL byte"},
      {"", empty},
      {"a\\\\b", empty},
      {"a\\", empty},
      {".", current},
      {"a/./b", current},
      {".git\\config", dotDir},
      {"a\\..foo\\b", dotDir},
      {".\\..", parent},  // ".." wins over an earlier "." level
  };
  for (const Case& c : cases) {
    // Some names are empty or hold a NUL byte, so the trace shows them in escaped form.
    SCOPED_TRACE(ovl::PrintableName(c.Name));
    const char* reason = ovl::RefusedEntryName(c.Name);
    // Null is turned into an empty string first, since building a std::string from a null pointer
    // is undefined.
    EXPECT_EQ(reason == nullptr ? std::string() : std::string(reason), c.Reason);
  }
  // The explicit length of 5 covers a, the quote, b and the two unprintable bytes. The quote is
  // escaped as well, as \x22, so a printed name can stand between quotes.
  EXPECT_EQ(ovl::PrintableName(std::string("a\"b\x01\x7F", 5)), "a\\x22b\\x01\\x7F");
}

TEST(EntryApi, WalksHeadersSkipsAndExpandsPayloads) {
  // One raw, one compressed (the container of repeated text), one empty.
  const std::string text = Repeat("entry api ", 500);
  rtl::TMemoryStream packedText;
  {
    // Fills itself and rewinds in its constructor, because the container reads its input from the
    // current position.
    struct TView : rtl::TMemoryStream {
      explicit TView(const std::string& t) {
        Write({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
        SetPosition(0);
      }
    } in(text);
    Tlzrw1 container;
    container.SetCompressMode(TCompressMode::Good);
    container.SetInputStream(&in);
    container.SetOutputStream(&packedText);
    container.Compress();
  }
  const Blob packed(packedText.Memory(), packedText.Memory() + packedText.Size());
  rtl::TMemoryStream archive;
  // Lays down one entry by hand in the archive's order: name, size word, date, payload. The size
  // word is passed apart from the payload because it also carries the compressed flag. The cast
  // only changes the type for WriteInt and keeps the bits.
  auto entry = [&](const std::string& name, std::uint32_t sizeWord, std::int32_t date, const Blob& payload) {
    WriteName(archive, name);
    WriteInt(archive, static_cast<std::int32_t>(sizeWord));
    WriteInt(archive, date);
    archive.Write(payload);
  };
  entry("raw.txt", 3, 0x5A21'6C00, Blob{'a', 'b', 'c'});
  entry("dir\\packed.txt", static_cast<std::uint32_t>(packed.size()) | ovl::CompressedFlag, -1, packed);
  entry("empty", 0, 7, {});
  // The empty name is the end mark on which the loop below stops.
  WriteName(archive, {});

  archive.SetPosition(0);
  std::vector<std::string> seen;
  // One length byte, the 7 characters of "raw.txt" and 8 bytes for size word and date put the
  // first payload at offset 16.
  std::int64_t expectedOffset = 1 + 7 + 8;
  // ReadEntryHeader reads from wherever the stream stands, so each turn has to consume the
  // payload, by skipping or expanding it, before the next header is read. The position checks in
  // the body guard this.
  for (ovl::TEntryHeader h; ovl::ReadEntryHeader(archive, h);) {
    seen.push_back(h.Name);
    if (h.Name == "raw.txt") {
      EXPECT_EQ(h.PayloadOffset, expectedOffset);
      EXPECT_EQ(h.Date, 0x5A21'6C00);
      ovl::SkipPayload(archive, h);  // skipped, not read
      EXPECT_EQ(archive.Position(), h.PayloadOffset + 3);
    } else {
      rtl::TMemoryStream out;
      ovl::ExpandPayload(archive, h, out);
      const std::string got(reinterpret_cast<const char*>(out.Memory()), static_cast<std::size_t>(out.Size()));
      EXPECT_EQ(got, h.Name == "empty" ? std::string() : text);
      // Expanding must stop exactly at the payload's end, for a compressed entry too. A decoder
      // that read ahead would leave the next header misaligned.
      EXPECT_EQ(archive.Position(), h.PayloadOffset + h.Length());
      EXPECT_EQ(h.Compressed(), h.Name != "empty");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"raw.txt", "dir\\packed.txt", "empty"}));

  // A payload cut short is a read error whether it is skipped or expanded.
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip" : "expand");
    rtl::TMemoryStream cut;
    WriteName(cut, "cut");
    WriteInt(cut, 10);
    WriteInt(cut, 0);
    cut.Write(Blob{1, 2, 3});
    cut.SetPosition(0);
    ovl::TEntryHeader h;
    ASSERT_TRUE(ovl::ReadEntryHeader(cut, h));
    rtl::TMemoryStream out;
    ExpectRaises<rtl::EReadError>([&] { skip ? ovl::SkipPayload(cut, h) : ovl::ExpandPayload(cut, h, out); },
                                  "Stream read error");
  }
}

// ---- Writer ---------------------------------------------------------------------------

// Paths below the test's src directory with their contents; a path ending
// in "/" is an empty directory.
using TTree = std::vector<std::pair<std::string, std::string>>;

void MakeTree(const TTempDir& dir, const TTree& tree) {
  for (const auto& [path, text] : tree) {
    const fs::path p = dir.Path() / "src" / path;
    // For "empty/" the parent path is src/empty itself, so the directory is made here and the test
    // for the trailing slash then keeps a file from being written into it.
    fs::create_directories(p.parent_path());
    if (!path.ends_with('/')) WriteFileText(p, text);
  }
}

TEST(Writer, WalksAsTheFormatSays) {
  struct Case {
    const char* Fault;
    TTree Tree;
    std::vector<std::string> Paths;  // below the test's src directory
    std::vector<std::string> Names;
  };
  // b.txt is created before a.txt, so the expected names show that the walk sorts and does not
  // return files in the order they were made.
  const TTree mixed{{"b.txt", "b"},     {"a.txt", "a"},   {"a/x.txt", "x"},
                    {"a/z/y.txt", "y"}, {"c/w.ini", "w"}, {"empty/", ""}};
  // Paths are what Add is called with and Names the entries expected, in order. Names in the
  // archive are relative to the directory part of the path and use backslashes.
  const Case cases[] = {
      {"depth-first pre-order, files of a directory first",
       mixed,
       {"*"},
       {"a.txt", "b.txt", "a\\x.txt", "a\\z\\y.txt", "c\\w.ini"}},
      {"the mask meets files only; directories walked whatever it is", mixed, {"*.ini"}, {"c\\w.ini"}},
      {"a mask matching nothing adds nothing", mixed, {"*.none"}, {}},
      {"dir/name.ext takes name.ext from every subdirectory too",
       {{"a.ini", "1"}, {"s/a.ini", "2"}, {"s/d/a.ini", "3"}, {"s/b.ini", "4"}},
       {"a.ini"},
       {"a.ini", "s\\a.ini", "s\\d\\a.ini"}},
      {"a directory without mask: only files of that name below its parent",
       {{"data/f.txt", "f"}, {"other/data", "d"}},
       {"data"},
       {"other\\data"}},
      {"dot-named directories never entered, dot-named files added",
       {{".git/config", "c"}, {".hidden.txt", "h"}, {"v.txt", "v"}, {"x/.y/z.txt", "z"}},
       {"*.txt"},
       {".hidden.txt", "v.txt"}},
      {"the same file twice gives two entries in call order", {{"a.txt", "a"}}, {"a.txt", "a.txt"}, {"a.txt", "a.txt"}},
      {"no Add at all", mixed, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    TTempDir dir;
    MakeTree(dir, c.Tree);
    std::vector<std::string> paths;
    for (const auto& p : c.Paths) paths.push_back(dir / ("src/" + p));
    // The 16 bytes of prefix make the archive start away from offset 0, so a writer that took the
    // file's beginning for its start would be caught.
    const Blob out = PackToBytes(dir, 16, paths);
    const TArchive archive = ParseArchive(out, 16);
    EXPECT_EQ(archive.Names(), c.Names);
    // When nothing was added no end mark is written either, so the file stays at its prefix
    // length.
    EXPECT_EQ(archive.EndMark, !c.Names.empty());  // only after an entry
    EXPECT_EQ(archive.End, out.size());            // nothing after it
    for (const auto& e : archive.Entries) {
      // Turns the stored name back into a path of the host to find the source file, whose bytes
      // must match the expanded payload.
      std::string native = e.Name;
      std::replace(native.begin(), native.end(), '\\', '/');
      const Blob original = ReadFileBytes(dir.Path() / "src" / native);
      EXPECT_EQ(ExpandEntry(e), original) << e.Name;
    }
  }
}

// What the walk of a path tells besides its files: enough to name a path
// that stores nothing without a second walk. Paths below the test's src.
TEST(Writer, TheWalkSummarySaysWhatAPathThatStoresNothingMet) {
  struct Case {
    const char* Fault;
    std::string Path;
    std::size_t Files;
    bool Searched, NamesDirectory;
    std::string OtherCase;  // below src, "" for none
  };
  // "a" sorts before "c.ini": a file of the directory itself still comes
  // first in walk order, before any file of its subdirectories.
  // Where masks ignore letter case (Windows) a name in another case is a
  // match, and there is no other-case file to tell of.
  const bool foldsCase = rtl::MatchesMask("a", "A");
  const TTree tree{{"a/b.ini", "b"}, {"c.ini", "c"}, {"d/e.TXT", "e"}, {"sub/", ""}};
  const Case cases[] = {
      {"files counted", "*.ini", 2, true, false, ""},
      {"no match, no name in another case", "*.none", 0, true, false, ""},
      {"another case: the directory's own file before its subdirectory's", "*.INI", foldsCase ? 2u : 0u, true, false,
       foldsCase ? "" : "c.ini"},
      {"another case found below", "*.txt", foldsCase ? 1u : 0u, true, false, foldsCase ? "" : "d/e.TXT"},
      {"a directory given as a plain name", "sub", 0, true, true, ""},
      {"a wildcard mask names no directory", "su?", 0, true, false, ""},
      {"a directory part that does not exist", "nosuch/*", 0, false, false, ""},
  };
  TTempDir dir;
  MakeTree(dir, tree);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    ovl::TWalkSummary walk;
    std::size_t handed = 0;
    ovl::WalkPath(
        dir / ("src/" + c.Path), [&](const ovl::TFoundFile&) { ++handed; }, {}, &walk);
    EXPECT_EQ(walk.Files, c.Files);
    EXPECT_EQ(handed, c.Files);
    EXPECT_EQ(walk.DirectorySearched, c.Searched);
    EXPECT_EQ(walk.NamesDirectory, c.NamesDirectory);
    EXPECT_EQ(walk.OtherCase, c.OtherCase.empty() ? std::string() : (dir.Path() / "src" / c.OtherCase).string());
  }
}

TEST(Writer, BareMaskSearchesTheCurrentDirectory) {
  TTempDir dir;
  MakeTree(dir, {{"a.txt", "a"}, {"s/b.txt", "b"}});
  // The current directory belongs to the whole process. It is put back before the expectation
  // runs, so that later tests do not start inside a temporary directory that is gone.
  const std::string before = rtl::GetCurrentDirectory();
  ASSERT_TRUE(rtl::SetCurrentDirectory(dir / "src"));
  const Blob out = PackToBytes(dir, 0, {"*.txt"});
  rtl::SetCurrentDirectory(before);
  EXPECT_EQ(ParseArchive(out, 0).Names(), (std::vector<std::string>{"a.txt", "s\\b.txt"}));
}

// The size word's flag records which form was kept. Every row must also expand to the original
// bytes, whichever form it was.
TEST(Writer, StoresCompressedOnlyWhenStrictlyShorter) {
  struct Case {
    const char* Fault;
    Blob Content;
    bool Compressed;
  };
  // 44 characters 400 times, 17600 bytes of plain repetition.
  const std::string text = Repeat("the quick brown fox jumps over the lazy dog\n", 400);
  const Case cases[] = {
      {"compressible text", Blob(text.begin(), text.end()), true},
      {"a large compressible file (Fast chosen)", Blob(300000, 'q'), true},
      {"random bytes: the container is longer", RandomBytes(5000, 7), false},
      {"a single byte", Blob{'x'}, false},
      {"a zero-length file: size word 0, no payload", Blob{}, false},
  };
  TTempDir dir;
  fs::create_directories(dir.Path() / "src");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    WriteFileBytes(dir / "src/f.bin", c.Content);
    const TArchive archive = ParseArchive(PackToBytes(dir, 0, {dir / "src/f.bin"}), 0);
    ASSERT_EQ(archive.Entries.size(), 1u);
    const TEntry& e = archive.Entries[0];
    EXPECT_EQ((e.SizeWord & ovl::CompressedFlag) != 0, c.Compressed);
    if (c.Compressed) {
      EXPECT_LT(e.Payload.size(), c.Content.size());
    }
    EXPECT_EQ(ExpandEntry(e), c.Content);
  }
}

// Text followed by random bytes: the container's length minus the file's
// grows with the random tail, and for some cut of the text it meets 0.
Blob FileAsLongAsItsContainer() {
  // Looks for content whose container is exactly as long as the content itself. The repeated
  // letters save bytes and each stretch of noise costs some, so a longer tail moves the difference
  // from below zero to above it, and bisection finds the crossing. Because the difference can jump
  // over zero, up to 64 slightly different text lengths are tried.
  const std::string text(200, 'a');
  const Blob noise = RandomBytes(50000, 11);
  for (std::size_t cut = 0; cut < 64; ++cut) {
    auto make = [&](std::size_t tail) {
      Blob b(text.begin(), text.end() - static_cast<std::ptrdiff_t>(cut));
      b.insert(b.end(), noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(tail));
      return b;
    };
    // Container length minus input length: negative when compression gains, zero for the tie that
    // is wanted.
    auto excess = [&](std::size_t tail) {
      struct TView : rtl::TMemoryStream {
        explicit TView(const Blob& b) {
          Write(b);
          SetPosition(0);
        }
      } in(make(tail));
      rtl::TMemoryStream out;
      Tlzrw1 container;
      container.SetCompressMode(TCompressMode::Auto);
      container.SetInputStream(&in);
      container.SetOutputStream(&out);
      return static_cast<std::int64_t>(container.Compress()) - in.Size();
    };
    std::size_t low = 0, high = noise.size();  // excess(low) < 0 <= excess(high)
    // Bisection needs a gain at one end and none at the other. A cut without that is left out.
    if (excess(low) >= 0 || excess(high) < 0) continue;
    // Keeps excess(low) < 0 <= excess(high) while halving the range, and ends with high = low + 1.
    // From 50000 that takes about 16 compressions.
    while (high - low > 1) {
      const std::size_t mid = (low + high) / 2;
      (excess(mid) < 0 ? low : high) = mid;
    }
    // If the difference goes from -1 to 1 between two neighbouring tails there is no tie for this
    // cut, and the next one is tried.
    if (excess(high) == 0) return make(high);
  }
  throw std::runtime_error("no tail length gives a tie");
}

TEST(Writer, AContainerAsLongAsTheFileIsStoredRaw) {
  TTempDir dir;
  fs::create_directories(dir.Path() / "src");
  const Blob content = FileAsLongAsItsContainer();
  WriteFileBytes(dir / "src/tie.bin", content);
  const TArchive archive = ParseArchive(PackToBytes(dir, 0, {dir / "src/tie.bin"}), 0);
  ASSERT_EQ(archive.Entries.size(), 1u);
  // An equal length is no gain, so the raw bytes are kept. Comparing the size word with the plain
  // length checks length and flag at once.
  EXPECT_EQ(archive.Entries[0].SizeWord, content.size());  // flag clear
  EXPECT_EQ(archive.Entries[0].Payload, content);
}

TEST(Writer, StoresTheFilesDateAndTakesHiddenReadOnlyAndLinkedFilesAndDirectories) {
  TTempDir dir;
  MakeTree(dir, {{"ro.txt", "read only"}, {"target/t.txt", "through the link"}});
  // The DOS date layout: 45 years after 1980, month 6, day 15, hour 13, minute 30, and seconds in
  // units of two, so 10 stands for 20. An odd number of seconds could not be compared exactly.
  constexpr std::int32_t date = (45 << 25) | (6 << 21) | (15 << 16) | (13 << 11) | (30 << 5) |
                                10;  // 2025-06-15 13:30:20
  ASSERT_EQ(rtl::SetFileDate(dir / "src/ro.txt", date), 0);
  fs::permissions(dir.Path() / "src/ro.txt", fs::perms::owner_read);
  fs::create_symlink(dir.Path() / "src/target/t.txt", dir.Path() / "src/link.txt");
  fs::create_directory_symlink(dir.Path() / "src/target", dir.Path() / "src/linkdir");
  const TArchive archive = ParseArchive(PackToBytes(dir, 0, {dir / "src/*.txt"}), 0);
  // A linked directory is entered like any other (its files were lost
  // without a word when links were never followed).
  ASSERT_EQ(archive.Names(), (std::vector<std::string>{"link.txt", "ro.txt", "linkdir\\t.txt", "target\\t.txt"}));
  // The entry for link.txt holds the bytes of the file it points to; nothing in the archive tells
  // that it was a link.
  EXPECT_EQ(ExpandEntry(archive.Entries[0]), ReadFileBytes(dir.Path() / "src/target/t.txt"));
  EXPECT_EQ(archive.Entries[1].Date, date);
}

TEST(Writer, CutsALongerOldArchiveAndAnEmptyRunRemovesIt) {
  TTempDir dir;
  MakeTree(dir, {{"a.txt", "a"}});
  const std::string file = dir / "c.bin";
  // The 0xEE bytes play the image and the 0x55 bytes after them an old archive far longer than the
  // new one, so a writer that failed to shorten the file would leave old bytes behind the end
  // mark.
  Blob old(100, 0xEE);
  old.resize(5000, 0x55);  // an old archive behind the overlay start at 100
  for (const bool add : {true, false}) {
    SCOPED_TRACE(add ? "one entry" : "no Add");
    WriteFileBytes(file, old);
    {
      auto stream = std::make_unique<rtl::TFileStream>(file, rtl::fmOpenReadWrite);
      stream->SetPosition(100);
      TCfgArrayWriter writer(std::move(stream));
      if (add) writer.Add(dir / "src/a.txt");
      writer.Finish();
    }
    const Blob out = ReadFileBytes(file);
    // With the entry: 100 of prefix, 1 length byte, 5 of name, 8 for size word and date, 1 byte of
    // payload and 1 end mark make 116. Without an Add the file is cut back to the prefix and gets
    // no end mark.
    EXPECT_EQ(out.size(), add ? 100u + 1 + 5 + 8 + 1 + 1 : 100u);
    EXPECT_EQ(ParseArchive(out, 100).Names(), add ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
  }
}

TEST(Writer, RefusesWhatTheFormatCannotHoldAndKeepsTheEntriesBefore) {
  struct Case {
    const char* Fault;
    std::string BadFile;  // below src; comes after ok.txt in search order
    std::string Message;  // %F: the bad file's path
    std::vector<std::string> Kept;
  };
  // With "d\" in front the entry name has 2 + 253 = 255 bytes and just fits. With "dd\" it has 256
  // and is refused.
  const std::string name253(253, 'n');
  // Kept follows from the search order. The file "p\q.txt" lies in src and is met before any
  // directory, so the long name under d is not there yet. The directories dd and "r\s" come after
  // d, so it is.
  const Case cases[] = {
      {"a name one byte over 255",
       "dd/" + name253,
       "cfgArray : the entry name of %F would be longer than 255 bytes",
       {"ok.txt", "d\\" + name253}},
      {"a backslash in a file name",
       "p\\q.txt",
       "cfgArray : %F has a backslash in its name, which an entry name cannot keep",
       {"ok.txt"}},
      {"a backslash in a directory name",
       "r\\s/t.txt",
       "cfgArray : %F has a backslash in its name, which an entry name cannot keep",
       {"ok.txt", "d\\" + name253}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    TTempDir dir;
    MakeTree(dir, {{"ok.txt", "fine"}, {"d/" + name253, "255 bytes of name are fine"}, {c.BadFile, "bad"}});
    Blob out;
    std::string message = c.Message;
    message.replace(message.find("%F"), 2, dir / ("src/" + c.BadFile));
    ExpectRaises<ovl::ECfgArrayError>(
        [&] {
          // Finish is never called. The exception destroys the writer on its way out of the
          // lambda, and the archive left behind must still be closed with an end mark and readable
          // up to the bad entry.
          TCfgArrayWriter writer(std::make_unique<TProbeStream>(out, INT64_MAX));
          writer.Add(dir / "src/*");
        },
        message);
    const TArchive archive = ParseArchive(out, 0);
    EXPECT_TRUE(archive.EndMark);
    EXPECT_EQ(archive.End, out.size());
    EXPECT_EQ(archive.Names(), c.Kept);
  }
}

TEST(Writer, AFailedEntryIsTakenBackBeforeTheEndMark) {
  TTempDir dir;
  const Blob big = RandomBytes(40000, 3);
  MakeTree(dir, {{"a.txt", "first"}});
  WriteFileBytes(dir / "src/b.bin", big);
  // The whole entry of a.txt: length byte, 5 of name, 8 for size word and date, 5 bytes of
  // "first", 19 in all.
  const std::int64_t firstEntry = 1 + 5 + 8 + 5;
  // The first offset, 22, falls inside the name of b.bin. The second, 19 + 14 + 20000 = 20033,
  // falls in the middle of its payload, which random bytes keep at its full 40000.
  for (const std::int64_t failAt : {firstEntry + 3, firstEntry + 1 + 5 + 8 + 20000}) {
    SCOPED_TRACE(failAt);
    Blob out;
    ExpectRaises<rtl::EWriteError>(
        [&] {
          TCfgArrayWriter writer(std::make_unique<TProbeStream>(out, failAt));
          writer.Add(dir / "src/*");
        },
        "Stream write error");
    const TArchive archive = ParseArchive(out, 0);
    EXPECT_EQ(archive.Names(), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(archive.EndMark);
    // The stream must have been cut back to the end of a.txt's entry before the end mark was
    // written. Otherwise the remains of b.bin would follow it.
    EXPECT_EQ(archive.End, out.size());
  }
}

TEST(Writer, AnEntryThatWouldTakeTheCarrierTo2GiBIsRefused) {
  TTempDir dir;
  MakeTree(dir, {{"a.txt", "a"}});
  WriteFileBytes(dir / "src/b.bin", RandomBytes(100, 1));
  // a.txt's entry (15 bytes) fits below 2 GiB with the end mark; b.bin's does not.
  const std::int64_t base = 0x7FFFFFFF - 15 - 1 - 50;
  Blob out;
  ExpectRaises<ovl::ECfgArrayError>(
      [&] {
        TCfgArrayWriter writer(std::make_unique<TFarStream>(out, base));
        writer.Add(dir / "src/*");
      },
      "cfgArray : adding " + (dir / "src/b.bin") + " would take the carrier to 2 GiB");
  EXPECT_EQ(ParseArchive(out, 0).Names(), std::vector<std::string>{"a.txt"});
  // Nothing of the refused entry was written: just a.txt's entry and the end mark.
  EXPECT_EQ(out.size(), 15u + 1);
}

TEST(Writer, SourceThatCannotBeReadStopsBeforeItsEntry) {
  TTempDir dir;
  MakeTree(dir, {{"a.txt", "a"}, {"b.txt", "b"}});
  fs::permissions(dir.Path() / "src/b.txt", fs::perms::none);
  // Permissions do not stop root, so the open would succeed and the test could prove nothing. It
  // is skipped there.
  if (std::ifstream(dir.Path() / "src/b.txt").good()) GTEST_SKIP() << "this process reads every file (root)";
  Blob out;
  EXPECT_THROW(
      {
        TCfgArrayWriter writer(std::make_unique<TProbeStream>(out, INT64_MAX));
        writer.Add(dir / "src/*");
      },
      rtl::EFOpenError);
  const TArchive archive = ParseArchive(out, 0);
  // b.txt fails when it is opened, before its header is written, so there is no half entry to take
  // back.
  EXPECT_EQ(archive.Names(), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(archive.EndMark);
}

// ---- Sources that change ----------------------------------------

// A source whose length read is not the length it stated: today's file
// that grows or shrinks between the two.
class TLyingStream : public rtl::TMemoryStream {
public:
  TLyingStream(const Blob& bytes, std::int64_t stated) : Stated(stated) {
    // Stores the real bytes and rewinds, so reading delivers these while Size keeps to the stated
    // length.
    WriteBuffer(bytes);
    SetPosition(0);
  }
  std::int64_t Size() override { return Stated; }

private:
  std::int64_t Stated;
};

TEST(Writer, ASourceThatChangedWhileItWasPackedIsRefused) {
  struct Case {
    const char* Fault;
    std::size_t Real;
    std::int64_t Stated;
  };
  const Case cases[] = {
      {"grew after its length was taken (compressible)", 5000, 4000},
      {"shrank after its length was taken (compressible)", 4000, 5000},
      {"grew, large enough for two codec runs", 200000, 150000},
      {"shrank to nothing", 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    // One repeated letter compresses well, so these cases go through the encoder. The stored form
    // is tested separately below.
    const Blob bytes(c.Real, 'q');
    // No such file exists. The content comes from the stream handed in, and the path serves for
    // the message.
    const ovl::TFoundFile file{"dir/f.txt", "f.txt", 4, c.Stated};
    ExpectRaises<ovl::ECfgArrayError>([&] { ovl::PrepareEntry(file, std::make_unique<TLyingStream>(bytes, c.Stated)); },
                                      "cfgArray : dir/f.txt changed while it was being packed");
  }
  // A stored file read again when its entry is written.
  Blob random(3000);
  std::mt19937 rng(12);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const ovl::TFoundFile file{"dir/r.bin", "r.bin", 4, 3000};
  auto entry = ovl::PrepareEntry(file, std::make_unique<TLyingStream>(random, 3000));
  // The second half depends on the raw form, in which the entry keeps a source for WriteEntry to
  // read. Random bytes see to that.
  ASSERT_FALSE(entry->Compressed);
  random.resize(2000);
  // Swaps in a source that still states 3000 bytes but yields 2000. The size word is already
  // settled, so a short payload would spoil every entry after it.
  entry->Source = std::make_unique<TLyingStream>(random, 3000);
  // Declared before the writer on purpose: destruction runs in reverse, and the probe stream
  // writes into it when the writer goes.
  Blob out;
  TCfgArrayWriter writer(std::make_unique<TProbeStream>(out, INT64_MAX));
  ExpectRaises<ovl::ECfgArrayError>([&] { writer.WriteEntry(*entry); },
                                    "cfgArray : dir/r.bin changed while it was being packed");
}

// TPrepareSettings::StoredSuffixes (ovlpack -n): a name ending in one of
// them is stored as it is, without a try, however well it would compress;
// other names are tried as always.
TEST(Writer, AStoredSuffixStoresTheFileAsItIs) {
  struct Case {
    const char* Fault;
    std::string Name;
    std::vector<std::string> Suffixes;
    bool Stored;
  };
  const Case cases[] = {
      {"the suffix, in another letter case", "dir/a.TXT", {".gz", ".txt"}, true},
      {"a suffix is the end of the name, as zip's: gz matches .tgz", "dir/b.tgz", {"gz"}, true},
      {"a name that is the suffix alone", "dir/.gz", {".gz"}, true},
      {"another suffix: tried, compressed", "dir/c.txt", {".gz"}, false},
      {"the suffix inside the name", "dir/d.gz.txt", {".gz"}, false},
      {"no suffixes: every file is tried", "dir/e.gz", {}, false},
  };
  const std::string text = Repeat("compresses well, ", 300);
  const Blob bytes(text.begin(), text.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const ovl::TFoundFile file{c.Name, c.Name.substr(4), 4, static_cast<std::int64_t>(bytes.size())};
    ovl::TPrepareSettings settings;
    settings.StoredSuffixes = c.Suffixes;
    // Held as bytes (short) and as the open source (beyond MemoryLimit).
    for (const std::int64_t limit : {std::int64_t{1} << 20, std::int64_t{100}}) {
      settings.MemoryLimit = limit;
      auto entry = ovl::PrepareEntry(file, std::make_unique<TLyingStream>(bytes, bytes.size()), settings);
      EXPECT_EQ(entry->Compressed, !c.Stored);
      if (!c.Stored) continue;
      EXPECT_EQ(entry->Length, static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(entry->Container, nullptr);
      Blob out;
      {
        TCfgArrayWriter writer(std::make_unique<TProbeStream>(out, INT64_MAX));
        writer.WriteEntry(*entry);
        writer.Finish();
      }
      const TArchive archive = ParseArchive(out, 0);
      ASSERT_EQ(archive.Entries.size(), 1u);
      EXPECT_EQ(archive.Entries[0].SizeWord, bytes.size());  // flag clear
      EXPECT_EQ(archive.Entries[0].Payload, bytes);
    }
  }
  // A stored file is still checked against the length it stated.
  ovl::TPrepareSettings settings;
  settings.StoredSuffixes = {".gz"};
  const ovl::TFoundFile file{"dir/f.gz", "f.gz", 4, 4000};
  ExpectRaises<ovl::ECfgArrayError>(
      [&] { ovl::PrepareEntry(file, std::make_unique<TLyingStream>(Blob(5000, 'q'), 4000), settings); },
      "cfgArray : dir/f.gz changed while it was being packed");
}

// A source that delivers bytes for ever, as /dev/zero does, telling the
// furthest offset read.
class TEndlessStream : public rtl::TStream {
public:
  explicit TEndlessStream(std::int64_t stated) : Stated(stated) {}
  std::int64_t Read(std::span<std::uint8_t> buffer) override {
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    At += static_cast<std::int64_t>(buffer.size());
    Furthest = std::max(Furthest, At);
    return static_cast<std::int64_t>(buffer.size());
  }
  std::int64_t Write(std::span<const std::uint8_t>) override { return -1; }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    At = origin == rtl::TSeekOrigin::Beginning ? offset
         : origin == rtl::TSeekOrigin::End     ? Stated + offset
                                               : At + offset;
    return At;
  }
  std::int64_t Size() override { return Stated; }
  void SetSize(std::int64_t) override {}
  std::int64_t* FurthestTo = nullptr;
  ~TEndlessStream() override {
    if (FurthestTo != nullptr) *FurthestTo = Furthest;
  }

private:
  const std::int64_t Stated;
  std::int64_t At = 0;
  std::int64_t Furthest = 0;
};

// A file that the walk saw as a regular file and that was swapped for a
// link to /dev/zero before it was opened made ovlpack run until the disk
// was full. The opened file must be a regular file of the length the walk
// listed, and no more than that length and one byte is ever read.
TEST(Writer, ASourceIsReadAsTheWalkSawIt) {
  std::int64_t furthest = -1;
  {
    auto endless = std::make_unique<TEndlessStream>(100000);
    endless->FurthestTo = &furthest;
    const ovl::TFoundFile file{"dir/z.bin", "z.bin", 4, 100000};
    ExpectRaises<ovl::ECfgArrayError>([&] { ovl::PrepareEntry(file, std::move(endless)); },
                                      "cfgArray : dir/z.bin changed while it was being packed");
  }
  EXPECT_EQ(furthest, 100001) << "read beyond the length stated and one byte";

  if (rtl::NativePathStyle().DriveParts) GTEST_SKIP() << "devices, FIFOs and /proc are POSIX cases";
  TTempDir dir;
  const fs::path src = dir.Path() / "src";
  fs::create_directories(src);
  testsupport::WriteFileText(src / "longer.txt", "ten bytes!");
  fs::create_symlink("/dev/zero", src / "zero.bin");
  ASSERT_EQ(std::system(("mkfifo '" + (src / "fifo.bin").string() + "'").c_str()), 0);
  fs::create_symlink("/proc/self/status", src / "status");
  fs::create_symlink("/proc/self/mem", src / "mem");
  struct Case {
    const char* Fault;
    const char* Name;
    std::int64_t Seen;  // the length the walk listed
    std::string Message;
  };
  const auto path = [&](const char* name) { return (src / name).string(); };
  const Case cases[] = {
      {"swapped for a link to /dev/zero", "zero.bin", 5,
       "cfgArray : " + path("zero.bin") + " changed while it was being packed"},
      {"swapped for a FIFO", "fifo.bin", 5, "cfgArray : " + path("fifo.bin") + " changed while it was being packed"},
      {"swapped for another file", "longer.txt", 5,
       "cfgArray : " + path("longer.txt") + " changed while it was being packed"},
      {"a file of /proc, listed with no length", "status", 0,
       "cfgArray : " + path("status") +
           " is listed with a length of 0 but holds bytes (a file of /proc or /sys?), so it cannot be packed as it "
           "stands: copy it to a file first"},
      {"a read that fails names the file and the reason", "mem", 0,
       "cfgArray : cannot read " + path("mem") + ": Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const ovl::TFoundFile file{path(c.Name), c.Name, src.string().size() + 1, c.Seen};
    try {
      ovl::PrepareEntry(file);
      ADD_FAILURE() << "prepared";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

}  // namespace
