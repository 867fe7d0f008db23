// The archive index: what it lists and finds by the archive's name rules,
// the bytes and streams it serves (no read outside an entry's payload), the
// refusals of damaged archives, and extraction to a directory.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveFixture.h"
#include "ExpectRaises.h"
#include "LZRW1.h"
#include "PeBuilder.h"
#include "TestDirs.h"
#include "cfgArrayIndex.h"
#include "runtime/Classes.h"
#include "runtime/DosDate.h"
#include "runtime/OsFiles.h"

namespace fs = std::filesystem;
using namespace testsupport;
using Blob = std::vector<std::uint8_t>;
using ovl::TCfgArrayIndex;
using ovl::TEntryMethod;

namespace {

// Packs a date the DOS way: the high word holds years since 1980, month and day, the low word
// hour, minute and half the seconds. 2001-02-03 04:05:06 gives 21<<9 | 2<<5 | 3 = 0x2A43 and 4<<11
// | 5<<5 | 3 = 0x20A3, so Date1 is 0x2A4320A3. An odd second would be rounded down, so the tests
// use even ones.
constexpr std::int32_t DosDate(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>((year - 1980) << 9 | month << 5 | day) << 16 |
                                   static_cast<std::uint32_t>(hour << 11 | minute << 5 | second / 2));
}
constexpr std::int32_t Date1 = DosDate(2001, 2, 3, 4, 5, 6);
// 58 is the last second of a day that the halved field can state. The value is 0x4F9FBF7D, still
// positive as a signed 32-bit number.
constexpr std::int32_t Date2 = DosDate(2019, 12, 31, 23, 59, 58);
constexpr TCompressMode Good = TCompressMode::Good, Fast = TCompressMode::Fast;

Blob TextBytes(const std::string& s) { return {s.begin(), s.end()}; }

std::unique_ptr<rtl::TStream> MemoryStreamOf(const Blob& bytes) {
  auto s = std::make_unique<rtl::TMemoryStream>();
  s->WriteBuffer(bytes);
  // Writing leaves the position at the end. Without going back to 0 the index would find no bytes
  // to read.
  s->SetPosition(0);
  return s;
}

// Runs the real compressor over data, so the tests' containers are what Tlzrw1 itself writes. The
// container object is declared after both streams and therefore goes before them; it is given
// plain pointers to them.
Blob ContainerOf(const Blob& data, TCompressMode mode) {
  const auto in = MemoryStreamOf(data);
  rtl::TMemoryStream out;
  Tlzrw1 container;
  container.SetCompressMode(mode);
  container.SetInputStream(in.get());
  container.SetOutputStream(&out);
  container.Compress();
  return {out.Bytes().begin(), out.Bytes().end()};
}

// An entry holding data as a container of the given mode.
TArchiveEntry PackedEntry(const std::string& name, const Blob& data, std::int32_t date, TCompressMode mode) {
  Blob c = ContainerOf(data, mode);
  // The size is read before c is moved from, because the items of a braced list are evaluated left
  // to right. The flag is set in the same word as the length, which is why the tests expect
  // Length() without it.
  return {name, static_cast<std::uint32_t>(c.size()) | ovl::CompressedFlag, date, std::move(c)};
}

// Fills a buffer with a pattern whose two periods, 251 and 997, share no factor, so bytes served
// from a wrong offset are very likely to differ. Byte 1000, for example, is 247 ^ 1 = 246. The
// same size gives the same bytes, and a shorter result is a prefix of a longer one.
Blob Varied(std::size_t size) {
  Blob b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i % 251) ^ (i / 997));
  return b;
}

// Asks for Size() bytes from wherever the stream stands, so the stream must still be at its start.
Blob ReadAll(rtl::TStream& s) {
  Blob b(static_cast<std::size_t>(s.Size()));
  s.ReadBuffer(b);
  return b;
}

// The two kinds of source: bytes in memory (a mapped carrier) are served
// as spans, any other stream through bounded views of it.
struct TSourceKind {
  // Names the kind in a failure's trace. The test with several threads also compares it with
  // "memory" to know whether View may be called, so the text must stay as it is.
  const char* Name;
  // Gives a new stream over the bytes at each call; the caller owns it.
  std::function<std::unique_ptr<rtl::TStream>(const Blob&)> Open;
};
// Order matters: the View test takes element 1 as the file stream.
std::vector<TSourceKind> SourceKinds(const TTempDir& dir) {
  // The path is copied into the lambda, so the lambda does not depend on dir as an object, but the
  // directory must exist as long as a stream from it is in use.
  const std::string file = dir / "archive.bin";
  return {{"memory", [](const Blob& b) { return MemoryStreamOf(b); }},
          {"file stream", [file](const Blob& b) -> std::unique_ptr<rtl::TStream> {
             // Each opening rewrites the same file, so an index on the earlier contents must be
             // gone before the next one is opened.
             WriteFileBytes(file, b);
             return std::make_unique<rtl::TFileStream>(file, rtl::fmOpenRead | rtl::fmShareDenyWrite);
           }}};
}

// ---- Listing -------------------------------------------------------------------------

TEST(CfgArrayIndex, ListsEveryEntryInArchiveOrderWithWhatItsPayloadStates) {
  const Blob big = Varied(200000);
  // Compressed once more from the same input as the entry below, to learn the length the index
  // should state. This rests on the compressor giving the same bytes for the same input and mode.
  const Blob goodContainer = ContainerOf(TextBytes(std::string(3000, 'g')), Good);
  const Blob fastContainer = ContainerOf(big, Fast);
  const Blob archive = ArchiveBytes({
      StoredEntry("top.txt", "stored text", Date1),
      PackedEntry("d\\good.txt", TextBytes(std::string(3000, 'g')), Date2, Good),
      PackedEntry("d/fast.bin", big, Date1, Fast),
      {"empty.flag", ovl::CompressedFlag, rtl::NoDosDate, {}},
      {"short.flag", 5 | ovl::CompressedFlag, Date1, TextBytes("WRZL!")},
      {"other.flag", 12 | ovl::CompressedFlag, Date1, TextBytes(std::string("XXXX\x10\0\0\0abcd", 12))},
      StoredEntry("top.txt", "again", Date2),
      StoredEntry("..\\refused", "r", Date1),
  });
  // What one entry should show. Length is the payload's size in the archive, OriginalSize the size
  // of the file it expands to, with -1 where the payload does not tell.
  struct Row {
    std::string Name;
    std::uint32_t Length;
    bool Compressed;
    TEntryMethod Method;
    std::int64_t OriginalSize;
    std::int32_t Date;
  };
  const auto g = static_cast<std::uint32_t>(goodContainer.size());
  const auto f = static_cast<std::uint32_t>(fastContainer.size());
  // One row for each archive entry, in the same order. Both entries named top.txt are listed, and
  // so is the name that extraction would refuse: listing neither merges nor filters.
  const Row expected[] = {
      {"top.txt", 11, false, TEntryMethod::Stored, 11, Date1},
      {"d\\good.txt", g, true, TEntryMethod::Good, 3000, Date2},
      {"d/fast.bin", f, true, TEntryMethod::Fast, 200000, Date1},
      {"empty.flag", 0, true, TEntryMethod::Stored, 0, rtl::NoDosDate},  // an empty file, as the reader makes it
      {"short.flag", 5, true, TEntryMethod::Unknown, -1, Date1},         // too short for a container header
      {"other.flag", 12, true, TEntryMethod::Unknown, -1, Date1},        // no container signature
      {"top.txt", 5, false, TEntryMethod::Stored, 5, Date2},
      {"..\\refused", 1, false, TEntryMethod::Stored, 1, Date1},
  };
  TCfgArrayIndex index(MemoryStreamOf(archive));
  // An ASSERT, because the loop below indexes both lists by the same i and would run past the
  // shorter one.
  ASSERT_EQ(index.Entries().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Row& row = expected[i];
    const ovl::TIndexEntry& e = index.Entries()[i];
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(e.Name, row.Name);
    EXPECT_EQ(e.Length(), row.Length);
    EXPECT_EQ(e.Compressed(), row.Compressed);
    EXPECT_EQ(e.Method, row.Method);
    EXPECT_EQ(e.OriginalSize, row.OriginalSize);
    EXPECT_EQ(e.Date, row.Date);
  }
  EXPECT_STREQ(ovl::MethodName(TEntryMethod::Good), "LZH");
  EXPECT_STREQ(ovl::MethodName(TEntryMethod::Fast), "LZRW1/KH");
}

// An archive may end with its end mark or simply where the stream ends between two entries. Both
// give a normal index, and so does a stream with no bytes or no stream at all; an end in the
// middle of an entry is another matter and raises an error.
TEST(CfgArrayIndex, EndsAtTheEndMarkOrTheEndOfTheStream) {
  struct Case {
    const char* Fault;
    Blob Archive;
    std::vector<std::string> Names;
  };
  Blob junk = ArchiveBytes({StoredEntry("a", "1", Date1)});
  // Seven bytes cannot hold a whole entry, as the size and date words alone take eight. An index
  // that read on past the end mark would therefore fail here instead of listing just "a".
  junk.insert(junk.end(), {5, 'j', 'u', 'n', 'k', '!', 0xFF});
  const Case cases[] = {
      {"no end mark", ArchiveBytes({StoredEntry("a", "1", Date1), StoredEntry("b", "22", Date1)}, false), {"a", "b"}},
      {"whatever follows the end mark is not read", junk, {"a"}},
      {"an empty archive", ArchiveBytes({}), {}},
      {"no bytes at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    TCfgArrayIndex index(MemoryStreamOf(c.Archive));
    std::vector<std::string> names;
    for (const auto& e : index.Entries()) names.push_back(e.Name);
    EXPECT_EQ(names, c.Names);
  }
  // A null stream counts as an empty archive, so callers can list and look up without checking for
  // it first.
  TCfgArrayIndex none(nullptr);
  EXPECT_TRUE(none.Entries().empty());
  EXPECT_FALSE(none.Exists("a"));
}

// ---- Finding names ---------------------------------------------------------------------

TEST(CfgArrayIndex, FindsNamesAsWindowsComparesThemAndTheLaterEntryWins) {
  const Blob archive = ArchiveBytes({
      StoredEntry("Dir\\Sub\\File.TXT", "first", Date1),
      StoredEntry("other.ini", "o", Date1),
      StoredEntry("dir/sub/file.txt", "second", Date2),
      StoredEntry("caf\xC9.txt", "upper E acute", Date1),
  });
  TCfgArrayIndex index(MemoryStreamOf(archive));
  // A lookup is in the host's form: UTF-8 on POSIX, the ANSI code page
  // (1252 under wine) on Windows.
  const auto host = [](const char* posix, const char* windows) {
    // The path delimiter tells the two hosts apart: a backslash means Windows and picks the
    // spelling in the ANSI code page.
    return std::string(rtl::NativePathStyle().Delimiter == '\\' ? windows : posix);
  };
  struct Case {
    const char* Fault;
    std::string Name;
    const char* Expected;  // nullptr: not found
  };
  // The archive holds one name twice, differing in case and separators. Each spelling of it must
  // lead to the later entry, whose content is "second". The accented name is stored with the byte
  // C9, so a lookup for the small letter, E9, must fail: folding covers the ASCII letters alone.
  const Case cases[] = {
      {"the later entry of one name wins", "Dir\\Sub\\File.TXT", "second"},
      {"forward slashes separate as well", "dir/sub/file.txt", "second"},
      {"separators may be mixed", "DIR\\sub/FILE.txt", "second"},
      {"letters compare without regard to case", "OTHER.INI", "o"},
      {"other characters compare as they are", host("caf\xC3\x89.txt", "caf\xC9.txt"), "upper E acute"},
      {"no case folding of other letters", host("caf\xC3\xA9.txt", "caf\xE9.txt"), nullptr},
      {"a directory is no entry", "dir\\sub", nullptr},
      {"no trailing separator match", "other.ini\\", nullptr},
      {"a missing name", "missing", nullptr},
      {"the empty name", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const ovl::TIndexEntry* e = index.Find(c.Name);
    // Exists is checked for the missing names too, so it cannot drift apart from Find.
    EXPECT_EQ(index.Exists(c.Name), c.Expected != nullptr);
    if (c.Expected == nullptr) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    // The content shows which entry was found; the names alone could not tell the two equal ones
    // apart.
    EXPECT_EQ(index.ReadBytes(*e), TextBytes(c.Expected));
  }
  // Unlike Find, which returns null, reading by a name that is not there raises. The control
  // character in the name comes out as the four characters \x01 in the message.
  ExpectRaises([&] { index.ReadBytes("no\\such\x01"); }, "cfgArray : no entry named no\\such\\x01", "ECfgArrayError");
}

// ---- Reading -----------------------------------------------------------------------------

TEST(CfgArrayIndex, ReadsAndStreamsStoredAndCompressedEntries) {
  const Blob big = Varied(150000);
  const Blob small = TextBytes("[section]\nkey=value\n");
  const Blob archive = ArchiveBytes({
      {"stored.bin", static_cast<std::uint32_t>(big.size()), Date1, big},
      PackedEntry("good.txt", small, Date1, Good),
      PackedEntry("fast.bin", big, Date1, Fast),
      {"empty", 0, Date1, {}},
      {"empty.flag", ovl::CompressedFlag, Date1, {}},
  });
  // What each name must read as, whichever way it is stored. An entry of length 0 gives an empty
  // file with or without the compressed flag.
  const std::map<std::string, Blob> expected = {
      {"stored.bin", big}, {"good.txt", small}, {"fast.bin", big}, {"empty", {}}, {"empty.flag", {}}};
  TTempDir dir;
  // The same archive is read from memory and from a file, since the two take different ways to the
  // payload and must not differ in the result.
  for (const TSourceKind& kind : SourceKinds(dir)) {
    SCOPED_TRACE(kind.Name);
    TCfgArrayIndex index(kind.Open(archive));
    for (const auto& [name, bytes] : expected) {
      SCOPED_TRACE(name);
      EXPECT_EQ(index.ReadBytes(name), bytes);
      const auto stream = index.OpenEntry(name);
      EXPECT_EQ(stream->Position(), 0);
      EXPECT_EQ(stream->Size(), static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(ReadAll(*stream), bytes);
      std::uint8_t past = 0;
      // For a stored entry the archive goes on behind the payload, so a view that was not bounded
      // would return the next entry's first byte here.
      EXPECT_EQ(stream->Read({&past, 1}), 0);    // nothing behind the entry's end
      EXPECT_EQ(stream->Write({&past, 1}), -1);  // read-only
      rtl::TMemoryStream sink;
      // The result is the number of bytes written to the sink, that is the expanded size and not
      // the payload's length.
      EXPECT_EQ(index.ExpandEntry(index.Get(name), sink), static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(Blob(sink.Bytes().begin(), sink.Bytes().end()), bytes);
    }
    // Streams of several entries may be read in turn.
    const auto a = index.OpenEntry("stored.bin");
    const auto b = index.OpenEntry("good.txt");
    Blob head(4);
    a->ReadBuffer(head);
    // Reading all of b comes between two reads of a. With the file source, stored.bin is a view of
    // the one shared archive stream, so it must keep a position of its own.
    EXPECT_EQ(ReadAll(*b), small);
    Blob next(4);
    a->ReadBuffer(next);
    // Bytes 4 to 7 of the file: a goes on where its first read stopped.
    EXPECT_EQ(next, Blob(big.begin() + 4, big.begin() + 8));
  }
}

// A compressed entry expands into one buffer of the size its container
// states; a container that gives less or more than it states is refused.
TEST(CfgArrayIndex, ACompressedEntryExpandsIntoOneBufferOfItsStatedSize) {
  const Blob big = Varied(300000);
  Blob claimsMore = ContainerOf(big, Fast);
  // The size field starts at byte 4 with its low byte first. 300000 is 0x493E0, so the low byte
  // goes from E0 to E1 here and from E0 to DF below, with no carry into the next byte.
  claimsMore[4] = static_cast<std::uint8_t>(claimsMore[4] + 1);  // the size field, one byte more than it holds
  Blob claimsLess = ContainerOf(big, Good);
  claimsLess[4] = static_cast<std::uint8_t>(claimsLess[4] - 1);
  const Blob archive = ArchiveBytes({
      PackedEntry("fast.bin", big, Date1, Fast),
      PackedEntry("good.bin", big, Date1, Good),
      {"more.bin", static_cast<std::uint32_t>(claimsMore.size()) | ovl::CompressedFlag, Date1, claimsMore},
      {"less.bin", static_cast<std::uint32_t>(claimsLess.size()) | ovl::CompressedFlag, Date1, claimsLess},
  });
  TCfgArrayIndex index(MemoryStreamOf(archive));
  for (const char* name : {"fast.bin", "good.bin"}) {
    SCOPED_TRACE(name);
    const Blob bytes = index.ReadBytes(name);
    EXPECT_EQ(bytes, big);
    // A buffer grown step by step would normally end with a capacity above its size. Equality
    // shows that the stated size was reserved at the start.
    EXPECT_EQ(bytes.capacity(), big.size());  // allocated once, at the stated size
  }
  ExpectRaises([&] { index.ReadBytes("more.bin"); }, "", "ELzrw1Exception");
  ExpectRaises([&] { index.ReadBytes("less.bin"); }, "", "ELzrw1Exception");
}

// View: a stored entry's bytes where the archive lies, no copy; a
// compressed entry, or an archive read through a stream, has none. The
// istream reads either kind.
TEST(CfgArrayIndex, ViewsStoredEntriesInMemoryAndStreamsEveryEntryAsAStdIstream) {
  const std::string text = "[one]\nkey=1\n\n[two]\nkey=2\n";
  const Blob archive = ArchiveBytes({
      StoredEntry("stored.ini", text, Date1),
      PackedEntry("packed.ini", TextBytes(text), Date1, Good),
      {"empty", 0, Date1, {}},
  });
  TTempDir dir;
  auto source = MemoryStreamOf(archive);
  // Taken before the stream is handed over. Moving the unique_ptr changes the owner and not the
  // stream object, so the pointer stays good for the comparison below.
  const std::uint8_t* memory = static_cast<rtl::TMemoryStream&>(*source).Memory();
  TCfgArrayIndex inMemory(std::move(source));
  const std::span<const std::uint8_t> view = inMemory.View("stored.ini");
  EXPECT_EQ(Blob(view.begin(), view.end()), TextBytes(text));
  // PayloadOffset counts from the start of the archive. Equal addresses prove that no copy was
  // made, which equal contents would not.
  EXPECT_EQ(view.data(), memory + inMemory.Get("stored.ini").PayloadOffset);  // the archive's own bytes
  // An entry without bytes gives an empty span and no error.
  EXPECT_TRUE(inMemory.View("empty").empty());
  ExpectRaises([&] { inMemory.View("packed.ini"); },
               "cfgArray : entry packed.ini is compressed: only ReadBytes or OpenEntry give its file",
               "ECfgArrayError");
  // Element 1 is the file stream, where there is no memory a span could point into.
  TCfgArrayIndex onStream(SourceKinds(dir)[1].Open(archive));
  ExpectRaises([&] { onStream.View("stored.ini"); }, "cfgArray : the archive of entry stored.ini is not in memory",
               "ECfgArrayError");

  // The stream must behave alike over a stored entry and an expanded one, and over both sources,
  // so each of the four pairs goes through the same steps.
  for (const TCfgArrayIndex* index : {&inMemory, &onStream}) {
    for (const char* name : {"stored.ini", "packed.ini"}) {
      SCOPED_TRACE(name);
      ovl::TEntryIStream in(*index, name);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      EXPECT_EQ(lines, (std::vector<std::string>{"[one]", "key=1", "", "[two]", "key=2"}));
      EXPECT_TRUE(in.eof());
      // The loop ended by setting eofbit and failbit. With failbit left set, seekg would do
      // nothing.
      in.clear();
      // "[one]" and its line end take six characters, so offset 6 is where "key=1" begins.
      in.seekg(6);
      EXPECT_EQ(in.tellg(), 6);
      std::string word;
      in >> word;
      EXPECT_EQ(word, "key=1");
      // The last line, "key=2" with its line end, is six characters long as well.
      in.seekg(-6, std::ios_base::end);
      std::getline(in, word);
      EXPECT_EQ(word, "key=2");
      // The text has 25 characters. A seek beyond them sets failbit instead of placing the stream
      // where there is nothing.
      in.seekg(1000);
      EXPECT_TRUE(in.fail());  // no position behind the end
    }
    ovl::TEntryIStream empty(*index, "empty");
    EXPECT_EQ(empty.get(), std::char_traits<char>::eof());
  }
  // A missing name raises from the constructor; the stream does not come up in a failed state as a
  // std::ifstream would.
  ExpectRaises([&] { ovl::TEntryIStream in(inMemory, "missing"); }, "cfgArray : no entry named missing",
               "ECfgArrayError");
}

// Entries, Find, Exists, Get, View, ReadBytes, OpenEntry and ExpandEntry
// from several threads on one index (ThreadSanitizer sees the races):
// every thread gets every entry whole, from memory and through a stream.
TEST(CfgArrayIndex, ReadsFromSeveralThreadsAtOnce) {
  std::vector<TArchiveEntry> entries;
  std::map<std::string, Blob> files;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "dir" + std::to_string(i % 3) + "\\file" + std::to_string(i) + ".bin";
    // Sizes run from 1000 to 162000 bytes, so long and short reads overlap in time.
    Blob data = Varied(static_cast<std::size_t>(1000 + 7000 * i));
    // The contents are prefixes of one pattern, so the first byte is set to the entry's number.
    // Without it, a mix-up of two entries would show just by length.
    data[0] = static_cast<std::uint8_t>(i);
    // i % 3 picks both the directory and the way of storing: dir0 holds stored entries, dir1 Good
    // ones and dir2 Fast ones.
    entries.push_back(i % 3 == 0   ? TArchiveEntry{name, static_cast<std::uint32_t>(data.size()), Date1, data}
                      : i % 3 == 1 ? PackedEntry(name, data, Date1, Good)
                                   : PackedEntry(name, data, Date1, Fast));
    // The archive entry was built from data above, so data may be moved away now and not earlier.
    files[name] = std::move(data);
  }
  const Blob archive = ArchiveBytes(entries);
  TTempDir dir;
  for (const TSourceKind& kind : SourceKinds(dir)) {
    SCOPED_TRACE(kind.Name);
    // Const, so the test also holds the calls below to being const members.
    const TCfgArrayIndex index(kind.Open(archive));
    const bool inMemory = kind.Name == std::string("memory");
    // The threads just count what went wrong. The count is checked once, after all of them have
    // ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them through the joins below.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          for (std::size_t k = 0; k < files.size(); ++k) {
            auto it = files.begin();
            // Each thread walks all 24 files from another start, five further on for each thread:
            // 0, 5, 10, 15, 20, 1, 6, 11. So they tend to be at different entries, of different
            // kinds, at the same moment.
            std::advance(it, static_cast<std::ptrdiff_t>((k + static_cast<std::size_t>(t) * 5) % files.size()));
            const auto& [name, data] = *it;
            if (!index.Exists(name) || index.Find("no\\such") != nullptr) ++wrong;
            const ovl::TIndexEntry& entry = index.Get(name);
            if (index.ReadBytes(entry) != data) ++wrong;
            const auto stream = index.OpenEntry(entry);
            if (ReadAll(*stream) != data) ++wrong;
            rtl::TMemoryStream sink;
            index.ExpandEntry(entry, sink);
            if (Blob(sink.Bytes().begin(), sink.Bytes().end()) != data) ++wrong;
            // View raises for compressed entries and for an archive that is not in memory, so both
            // are left out here.
            if (inMemory && !entry.Compressed()) {
              const auto view = index.View(entry);
              if (Blob(view.begin(), view.end()) != data) ++wrong;
            }
          }
        }
      });
    }
    // The threads use index, files and wrong by reference, so they must end before the loop's
    // scope does.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// A host whose carrier was written or cut in place while its index read it
// (cp new.exe app.exe, truncate) died of SIGBUS: the index mapped the file.
// It reads it instead, and a carrier that is no longer as it was when the
// index was made gives an error from the call that meets the change.
TEST(CfgArrayIndex, ACarrierWrittenOrCutUnderTheIndexGivesAnErrorNotASignal) {
  if (rtl::NativePathStyle().DriveParts) GTEST_SKIP() << "Windows refuses writers of a file the index holds open";
  TTempDir dir;
  const Blob big = Varied(300000);
  const std::string carrier = dir / "c.exe";
  // The payload of 300000 bytes makes up nearly all of the file, so each change below falls into
  // bytes that the index still has to read.
  const Blob file = BuildPe(
      ProgramWithOverlay(ArchiveBytes({{"big.bin", static_cast<std::uint32_t>(big.size()), Date1, big}})));
  struct Case {
    const char* Fault;
    std::function<void()> Change;
  };
  // Overwrites the carrier in place. Opening for in and out keeps the file and its length, where a
  // plain output stream would cut it to nothing first. A smaller size is cut explicitly, a larger
  // one grows the file as it is written.
  const auto rewrite = [&](std::size_t size, std::uint8_t fill) {
    std::ofstream out(carrier, std::ios::binary | std::ios::in | std::ios::out);
    if (size < file.size()) fs::resize_file(carrier, size);
    const Blob bytes(size, fill);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  const Case cases[] = {
      {"cut short in place (truncate)", [&] { fs::resize_file(carrier, 0x400 + 100); }},
      {"another program copied over it (cp), longer", [&] { rewrite(file.size() + 5000, 0x5A); }},
      {"another program copied over it, shorter", [&] { rewrite(0x400 + 200, 0x5A); }},
      {"written in place, same size",
       [&] {
         // The length stays the same in this case, so it cannot give the change away.
         std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a write time of its own
         rewrite(file.size(), 0x33);
       }},
  };
  // One message for each kind of change: the caller learns that the file is no longer the one it
  // opened, not how it was altered.
  const std::string message = "peCarrier : " + carrier +
                              " changed while it was being read (written or cut in place); open it again";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    // The case before has damaged the carrier, so it is written afresh before the index is made.
    WriteFileBytes(carrier, file);
    ovl::TExeCfgArrayIndex index(carrier);
    // Opened before the change on purpose: a stream handed out earlier must report the change as
    // well, not just new calls on the index.
    const auto stream = index.OpenEntry("big.bin");
    c.Change();
    ExpectRaises([&] { index.ReadBytes("big.bin"); }, message, "EPeCarrierError");
    ExpectRaises([&] { ReadAll(*stream); }, message, "EPeCarrierError");
    ExpectRaises([&] { index.View("big.bin"); }, message, "EPeCarrierError");
  }
  // Unchanged, it reads as ever; a stored entry's stream reads the carrier.
  WriteFileBytes(carrier, file);
  ovl::TExeCfgArrayIndex index(carrier);
  EXPECT_EQ(index.ReadBytes("big.bin"), big);
  EXPECT_EQ(ReadAll(*index.OpenEntry("big.bin")), big);
  const auto view = index.View("big.bin");
  EXPECT_EQ(Blob(view.begin(), view.end()), big);
}

// On a carrier, View works although the index is made from a file path, so it has to bring the
// entry's bytes into memory itself. Asking twice must give the same address, which keeps the first
// span good after the second call. A compressed entry has no bytes to show and raises, as it does
// with an archive in memory.
TEST(CfgArrayIndex, AStoredEntryOfACarrierIsViewedInTheCarriersMapping) {
  TTempDir dir;
  const Blob big = Varied(100000);
  const std::string carrier = dir / "c.exe";
  WriteFileBytes(
      carrier, BuildPe(ProgramWithOverlay(ArchiveBytes({{"big.bin", static_cast<std::uint32_t>(big.size()), Date1, big},
                                                        PackedEntry("packed.bin", big, Date1, Fast)}))));
  const ovl::TExeCfgArrayIndex index(carrier);
  const auto first = index.View("big.bin");
  const auto second = index.View("big.bin");
  EXPECT_EQ(first.data(), second.data());  // one mapping, kept
  EXPECT_EQ(Blob(first.begin(), first.end()), big);
  ExpectRaises([&] { index.View("packed.bin"); }, "", "ECfgArrayError");
}

// ReadBytes and OpenEntry of a compressed entry hold the whole file in
// memory, its stated size taken at once: a 2 GiB entry made from 2.4 MB
// took 4.5 GB, which no 32-bit host can hold. The caller may cap it; an entry above the
// cap is refused by what it states, before anything is expanded.
TEST(CfgArrayIndex, AMemoryLimitRefusesLargerEntriesBeforeExpandingThem) {
  TTempDir dir;
  // 1 MiB of one letter: small when packed, yet twice the limit of 524288 bytes set below when
  // expanded.
  const Blob big(1 << 20, 'z');
  const Blob stored = Varied(100000);
  TArchiveEntry bomb = PackedEntry("bomb.bin", big, Date1, Fast);
  // Its size field claims 2 GiB - 1; the container holds 1 MiB.
  for (std::size_t i = 0; i < 4; ++i) bomb.Payload[4 + i] = static_cast<std::uint8_t>(0x7FFFFFFFu >> (8 * i));
  const std::string carrier = dir / "c.exe";
  WriteFileBytes(carrier, BuildPe(ProgramWithOverlay(ArchiveBytes(
                              {PackedEntry("big.bin", big, Date1, Good),
                               bomb,
                               {"stored.bin", static_cast<std::uint32_t>(stored.size()), Date1, stored}}))));
  ovl::TExeCfgArrayIndex index(carrier);
  // 512 << 10 is 524288, the number the messages below must repeat.
  index.SetMemoryLimit(512 << 10);
  const auto refused = [](const std::string& name, const std::string& size, const std::string& limit = "524288") {
    return "cfgArray : the entry " + name + " is " + size + " bytes, more than the " + limit +
           " this index may hold in memory (ExpandEntry or Extract write it elsewhere)";
  };
  ExpectRaises([&] { index.ReadBytes("big.bin"); }, refused("big.bin", "1048576"), "ECfgArrayError");
  // OpenEntry has to expand a compressed entry into memory to stream it, so the limit holds there
  // as in ReadBytes.
  ExpectRaises([&] { index.OpenEntry("big.bin"); }, refused("big.bin", "1048576"), "ECfgArrayError");
  // The message carries the stated 2147483647, not the 1048576 bytes really in the container, so
  // the refusal rests on the size field alone.
  ExpectRaises([&] { index.ReadBytes("bomb.bin"); }, refused("bomb.bin", "2147483647"), "ECfgArrayError");
  index.SetMemoryLimit(50000);
  // The limit concerns the memory a result takes and not compression: ReadBytes copies a stored
  // entry, so 100000 bytes are refused at a limit of 50000.
  ExpectRaises([&] { index.ReadBytes("stored.bin"); }, refused("stored.bin", "100000", "50000"), "ECfgArrayError");
  // A stored entry's stream is a view of the carrier; ExpandEntry writes
  // where the caller says: neither holds the file in memory.
  EXPECT_EQ(ReadAll(*index.OpenEntry("stored.bin")), stored);
  // big.bin is still above the limit, but here the caller supplies the sink and takes on the
  // memory itself.
  rtl::TMemoryStream out;
  EXPECT_EQ(index.ExpandEntry(index.Get("big.bin"), out), static_cast<std::int64_t>(big.size()));
  // At or under the limit, and with none, entries read as ever.
  index.SetMemoryLimit(1 << 20);
  // big.bin is exactly as long as the limit, 1048576 bytes, so the limit itself is still allowed.
  EXPECT_EQ(index.ReadBytes("big.bin"), big);
  // Zero means no limit, not that nothing may be read.
  index.SetMemoryLimit(0);
  EXPECT_EQ(index.ReadBytes("stored.bin"), stored);
}

// ---- Damaged archives ----------------------------------------------------------------------

TEST(CfgArrayIndex, RefusesArchivesCutShortWhenItIsMade) {
  // Made without an end mark, so that the damaged entry appended to it is read as the archive's
  // second one.
  const Blob good = ArchiveBytes({StoredEntry("first.txt", "fine", Date1)}, false);
  // Appends the entries to the intact one and drops the last bytes. An entry lies as name, size
  // word, date and payload, so counting back from the end reaches them in reverse: with a payload
  // of 5000 bytes, dropping 5000 + 2 leaves half of the date and dropping 5000 + 8 + 3 takes three
  // letters off the name.
  auto cut = [&](const std::vector<TArchiveEntry>& entries, std::size_t drop) {
    Blob b = good;
    const Blob rest = ArchiveBytes(entries, false);
    b.insert(b.end(), rest.begin(), rest.end() - static_cast<std::ptrdiff_t>(drop));
    return b;
  };
  const TArchiveEntry raw = StoredEntry("d\\raw.bin", std::string(5000, 'r'), Date1);
  const TArchiveEntry packed = PackedEntry("d\\packed.bin", Blob(5000, 'p'), Date1, Good);
  struct Case {
    const char* Fault;
    Blob Archive;
  };
  const Case cases[] = {
      {"cut inside a stored payload", cut({raw}, 1000)},
      {"cut inside a compressed payload", cut({packed}, 3)},
      {"cut inside the date", cut({raw}, 5000 + 2)},
      {"cut inside the size word", cut({raw}, 5000 + 4 + 1)},
      {"cut inside the name", cut({raw}, 5000 + 8 + 3)},
      {"cut inside the payload of a refused name", cut({StoredEntry("..\\x", std::string(100, 'x'), Date1)}, 1)},
      {"a length that reaches past the stream", cut({{"huge", 0x7FFFFFFF, Date1, TextBytes("tiny")}}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    // Making the index already fails, although its first entry is whole: there is no index of the
    // readable part. A refused name makes no difference, as its payload must be there too.
    ExpectRaises([&] { TCfgArrayIndex index(MemoryStreamOf(c.Archive)); }, "Stream read error", "EReadError");
  }
}

// Damage inside a container, unlike a cut archive, does not stop the index from being made. The
// error comes when the entry is read, and it must leave the other entries readable.
TEST(CfgArrayIndex, ADamagedContainerIsRefusedWhenItsEntryIsReadAndNeverReadsBeyondIt) {
  const Blob big = Varied(70000);
  Blob fast = ContainerOf(big, Fast);
  Blob good = ContainerOf(big, Good);
  Blob wrongSize = ContainerOf(TextBytes("abcdefgh"), Fast);
  // The eight letters give a size field of 8; the other bytes stay as they are, so the claim alone
  // is wrong.
  wrongSize[4] = 9;  // the size field says 9, the payload expands to 8
  // A long entry to stand behind the damaged one, so that a decoder running on past its payload
  // would meet bytes here and not the end of the stream.
  const Blob next = ArchiveBytes({StoredEntry("next", std::string(40000, 'n'), Date1)});
  // Builds an entry that states and holds just the first length bytes of its container, with the
  // next entry right behind. With a container of 1000 bytes and a length of 500, the last 500
  // bytes are cut off and next takes their place.
  auto within = [&](const std::string& name, const Blob& container, std::size_t length) {
    Blob b = ArchiveBytes({{name, static_cast<std::uint32_t>(length) | ovl::CompressedFlag, Date1, container}}, false);
    // The container's bytes beyond the stated length are where the next
    // entry would begin: only the stated length may be read.
    b.resize(b.size() - (container.size() - length));
    b.insert(b.end(), next.begin(), next.end());
    return b;
  };
  struct Case {
    const char* Fault;
    Blob Archive;
    std::string Message;
  };
  const Case cases[] = {
      {"no container signature",
       ArchiveBytes({{"x", 12 | ovl::CompressedFlag, Date1, TextBytes(std::string("XXXX\x08\0\0\0abcd", 12))}}),
       "Lzrw1 decompression : input stream contains no valid header !"},
      {"a payload too short for the header", ArchiveBytes({{"x", 3 | ovl::CompressedFlag, Date1, TextBytes("WRZ")}}),
       "Lzrw1 : Error reading from input stream !"},
      {"a Fast container longer than its payload", within("x", fast, fast.size() / 2),
       "Lzrw1 : Error reading from input stream !"},
      {"a size field that does not match",
       ArchiveBytes({{"x", static_cast<std::uint32_t>(wrongSize.size()) | ovl::CompressedFlag, Date1, wrongSize}}), ""},
      {"a Good container longer than its payload", within("x", good, good.size() / 2), ""},
  };
  TTempDir dir;
  for (const TSourceKind& kind : SourceKinds(dir)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.Name) + ": " + c.Fault);
      TCfgArrayIndex index(kind.Open(c.Archive));
      ExpectRaises([&] { index.ReadBytes("x"); }, c.Message, "ELzrw1Exception");
      ExpectRaises([&] { index.OpenEntry("x"); }, c.Message, "ELzrw1Exception");
      // Just the archives made by within hold this entry. Reading it after two refusals shows that
      // a failed read leaves the index and its source usable.
      if (index.Exists("next")) {
        EXPECT_EQ(index.ReadBytes("next"), TextBytes(std::string(40000, 'n')));
      }
    }
  }
}

// ---- Extraction -------------------------------------------------------------------------------

TEST(CfgArrayIndex, ExtractsEntriesWithTheReadersNameChecksAndDates) {
  const Blob archive = ArchiveBytes({
      StoredEntry("top.txt", "top", Date1),
      PackedEntry("docs\\a.txt", TextBytes(std::string(500, 'a')), Date2, Good),
      StoredEntry("docs/sub/b.md", "bee", Date1),
      StoredEntry("DOCS\\A.TXT", "later a", Date2),
      StoredEntry("docs\\..\\..\\escape", "no", Date1),
      StoredEntry(".git\\config", "no", Date1),
  });
  // Count is the number of files written, so neither a refused name nor the earlier of two equal
  // names adds to it. PassedOver lists the refused names in archive order.
  struct Case {
    const char* Fault;
    std::string Pattern;
    std::size_t Count;
    std::map<std::string, Blob> Files;
    std::vector<std::string> PassedOver;
  };
  const Case cases[] = {
      {"everything: the later of one name, refused names passed over",
       "*",
       3,
       {{"top.txt", TextBytes("top")}, {"DOCS/A.TXT", TextBytes("later a")}, {"docs/sub/b.md", TextBytes("bee")}},
       {"docs\\..\\..\\escape", ".git\\config"}},
      {"a directory's entries, the mask crossing levels",
       "docs/*",
       2,
       {{"DOCS/A.TXT", TextBytes("later a")}, {"docs/sub/b.md", TextBytes("bee")}},
       {"docs\\..\\..\\escape"}},
      {"? takes one character, case does not matter", "Docs\\?.TXT", 1, {{"DOCS/A.TXT", TextBytes("later a")}}, {}},
      {"no match", "*.exe", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    TTempDir target;
    TCfgArrayIndex index(MemoryStreamOf(archive));
    std::vector<std::string> passedOver;
    // The name arrives as a view, so it is copied into a string that can be kept after the call.
    index.SetOnPassedOver([&](std::string_view name, const char*) { passedOver.emplace_back(name); });
    // Extracting into a directory below target leaves a level above it that can be inspected. The
    // directory does not exist yet, so Extract has to make it.
    const std::string dir = (target.Path() / "out").string();
    EXPECT_EQ(index.Extract(c.Pattern, dir), c.Count);
    EXPECT_EQ(passedOver, c.PassedOver);
    if (c.Files.empty()) {
      // With nothing to extract, the directory may be missing or empty; either will do.
      EXPECT_FALSE(fs::exists(dir) && !fs::is_empty(dir));
      continue;
    }
    std::map<std::string, Blob> files;
    for (const auto& [name, bytes] : TreeFiles(dir)) files[name] = bytes;
    // The file of DOCS\A.TXT lands in the directory the first entry made
    // where names differ in case on disk; compare ignoring that.
    std::map<std::string, Blob> expected;
    for (const auto& [name, bytes] : c.Files) expected[name] = bytes;
    // The exact names are compared first. On a disk that ignores case the same file may appear
    // under another spelling, so a mismatch is judged again with the names folded to lower case.
    if (files != expected) {
      std::map<std::string, Blob> folded, foldedExpected;
      auto fold = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
      };
      for (const auto& [n, b] : files) folded[fold(n)] = b;
      for (const auto& [n, b] : expected) foldedExpected[fold(n)] = b;
      EXPECT_EQ(folded, foldedExpected);
    }
    // From out, the name docs\..\..\escape leads into docs, back to out and on to target, so this
    // is where the file would have landed.
    EXPECT_FALSE(fs::exists(target.Path() / "escape"));
  }
  // One entry, with its date.
  TTempDir target;
  TCfgArrayIndex index(MemoryStreamOf(archive));
  // The form that takes an entry reports by its result whether the file was written.
  EXPECT_TRUE(index.Extract(index.Get("docs/sub/b.md"), target.Path().string()));
  EXPECT_EQ(rtl::GetFileDate((target.Path() / "docs" / "sub" / "b.md").string()), Date1);
  // Entries()[1] is docs\a.txt, the earlier of the two equal names, which a lookup by name would
  // not return. Given the entry itself, Extract writes it all the same.
  EXPECT_TRUE(index.Extract(index.Entries()[1], target.Path().string()));
  EXPECT_EQ(rtl::GetFileDate((target.Path() / "docs" / "a.txt").string()), Date2);
  std::string reason;
  index.SetOnPassedOver([&](std::string_view, const char* why) { reason = why; });
  // Entries()[4] is docs\..\..\escape. A refused name gives false and a call to the handler, not
  // an exception.
  EXPECT_FALSE(index.Extract(index.Entries()[4], target.Path().string()));
  EXPECT_EQ(reason, "its name has a \"..\" level");
}

// A directory in the target that is really a link would carry the file out of the target.
// Extraction must raise instead, and nothing may appear in the directory the link points to.
TEST(CfgArrayIndex, ExtractionNeverGoesThroughALinkInTheTarget) {
  TTempDir target, outside;
  std::error_code failed;
  fs::create_directory_symlink(outside.Path(), target.Path() / "docs", failed);
  // Making links can be refused by the system or the file system. The test has nothing to check
  // then and is skipped.
  if (failed) GTEST_SKIP() << "no symbolic links here: " << failed.message();
  TCfgArrayIndex index(MemoryStreamOf(ArchiveBytes({StoredEntry("docs\\a.txt", "through the link", Date1)})));
  // Caught by hand because the message is checked just for naming the file, not as a whole.
  try {
    index.Extract("*", target.Path().string());
    ADD_FAILURE() << "no error";
  } catch (const rtl::EFCreateError& e) {
    EXPECT_NE(e.Message().find("a.txt"), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(fs::is_empty(outside.Path()));
}

// Calls the matcher without an index. A pattern has to cover the name from its first to its last
// character, * may take nothing or run across separators, ? takes exactly one character, and the
// two slashes count as the same.
TEST(CfgArrayIndex, PatternsMatchWholeNames) {
  struct Case {
    const char* Pattern;
    const char* Name;
    bool Matches;
  };
  // For "a*b*c" and "aXXbYYc" the stars take XX and YY; without the final c there is nothing left
  // for the last letter of the pattern. "**" matches the empty name because both stars may be
  // empty, while the empty pattern matches nothing but the empty name.
  const Case cases[] = {
      {"*", "a\\b\\c", true},
      {"a\\*", "a/b/c", true},
      {"a/*.txt", "A\\x\\y.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"*b", "aaab", true},
      {"a\\b", "a/b", true},
      {"a\\b", "a\\bc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Pattern) + " ~ " + c.Name);
    EXPECT_EQ(TCfgArrayIndex::NameMatches(c.Pattern, c.Name), c.Matches);
  }
}

// ---- Carriers -------------------------------------------------------------------------------------

TEST(CfgArrayIndex, OpensTheOverlayOfACarrier) {
  TTempDir dir;
  const std::string carrier = dir / "c.exe";
  struct Case {
    const char* Fault;
    Blob Carrier;
    std::vector<std::string> Names;
  };
  // A program without an overlay, or without a section that has raw data, is a valid carrier with
  // no entries. Just a missing file or one that is no PE file raises, as checked after the loop.
  const Case cases[] = {
      {"an archive in the overlay",
       BuildPe(ProgramWithOverlay(ArchiveBytes({StoredEntry("sub\\file.ini", "ini", Date1)}))),
       {"sub\\file.ini"}},
      {"no overlay", BuildPe(SampleConsoleProgram()), {}},
      {"no section with raw data", BuildPe(NoRawDataImage()), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    // The same path is written again for each case, which works because the index of the case
    // before has let go of it.
    WriteFileBytes(carrier, c.Carrier);
    std::vector<std::string> names;
    {
      // The inner scope ends the index before the exclusive opening below, which could not be had
      // while the index still held the file.
      ovl::TExeCfgArrayIndex index(carrier);
      for (const auto& e : index.Entries()) names.push_back(e.Name);
      // Others may read the carrier meanwhile, not write it.
      EXPECT_NO_THROW(rtl::TFileStream(carrier, rtl::fmOpenRead | rtl::fmShareDenyNone));
    }
    EXPECT_EQ(names, c.Names);
    // Opening for writing with no sharing shows that the index has closed the carrier.
    EXPECT_NO_THROW(rtl::TFileStream(carrier, rtl::fmOpenReadWrite | rtl::fmShareExclusive));
  }
  ExpectRaises([&] { ovl::TExeCfgArrayIndex index(dir / "missing.exe"); }, "", "EFOpenError");
  WriteFileBytes(carrier, NotAPeFile());
  ExpectRaises([&] { ovl::TExeCfgArrayIndex index(carrier); }, "", "ECfgArrayError");
}

}  // namespace

// ---- The index's own code page -----------------------------------------------------------------

// Names come back in the host's form from the index's code page and lookups
// take them so; an index made without one takes the process's.
TEST(CfgArrayIndex, TheCodePageIsTheIndexsOwn) {
  if (rtl::NativePathStyle().DriveParts) GTEST_SKIP() << "host names are UTF-8 on POSIX only";
  const std::string stored = "d\\p\xF8\xEDli\x9A.txt";  // "d\příliš.txt" in 1250
  const Blob archive = ArchiveBytes({StoredEntry(stored, "czech", Date1)});
  ovl::TIndexOptions czech;
  // The page applies to this index alone. It governs the name shown to the host and the lookups,
  // while Name keeps the bytes as they stand in the archive.
  czech.CodePage = 1250;
  TCfgArrayIndex index(MemoryStreamOf(archive), czech);
  EXPECT_EQ(index.CodePage(), 1250u);
  ASSERT_EQ(index.Entries().size(), 1u);
  EXPECT_EQ(index.Entries()[0].Name, stored);
  EXPECT_EQ(index.Entries()[0].HostName, "d\\příliš.txt");
  EXPECT_FALSE(index.Exists("d/PŘÍLIŠ.txt"));  // letters beyond ASCII compare as they are
  // The ASCII letters and the separator differ from the stored name and still match; the accented
  // letters are spelled as stored.
  EXPECT_TRUE(index.Exists("D/příliš.TXT"));
  EXPECT_EQ(index.ReadBytes("d\\příliš.txt"), TextBytes("czech"));
  TTempDir dir;
  EXPECT_EQ(index.Extract("d\\p*", dir / "out"), 1u);
  // The file on disk bears the host's form of the name, UTF-8 here, and not the bytes from the
  // archive.
  EXPECT_EQ(ReadFileBytes(fs::path(dir / "out") / "d" / "příliš.txt"), TextBytes("czech"));

  // Made without a code page: the process's, 1252, where the same bytes read "pøíliš".
  const TCfgArrayIndex western(MemoryStreamOf(archive));
  EXPECT_EQ(western.CodePage(), ovl::EntryCodePage());
  // Of the three bytes beyond ASCII just F8 differs between the pages: ř in 1250, ø in 1252. ED is
  // í and 9A is š in both, and C5 A1 is š in UTF-8.
  EXPECT_EQ(western.Entries()[0].HostName, "d\\pøíli\xC5\xA1.txt");
  EXPECT_FALSE(western.Exists("d\\příliš.txt"));
  ovl::SetEntryCodePage(1250);
  const TCfgArrayIndex afterSwitch(MemoryStreamOf(archive));
  // The setting belongs to the whole process, so it is put back as soon as the index is made; the
  // checks below show that both indexes go on with the page they started with.
  ovl::SetEntryCodePage(ovl::DefaultCodePage);
  EXPECT_TRUE(afterSwitch.Exists("d\\příliš.txt"));
  EXPECT_FALSE(western.Exists("d\\příliš.txt"));  // an index keeps the page it was made with

  ovl::TIndexOptions unknown;
  // A page that is not known is refused when the index is made, before any name could be converted
  // wrongly.
  unknown.CodePage = 4242;
  ExpectRaises([&] { TCfgArrayIndex none(MemoryStreamOf(archive), unknown); }, "", "ECfgArrayError");
}

// ---- An index of a directory tree ----------------------------------------------------------------

// A development build reads its tree as the packed program reads its
// carrier: the same entries in the same order under the same names, sizes
// and dates, the same bytes by every way of reading, the same extraction.
TEST(CfgArrayIndex, ADirectoryTreeIsIndexedAsItsPackedArchiveWouldBe) {
  TTempDir dir;
  const fs::path tree = dir / "assets";
  // Seven files, of which six are indexed: .git/config drops out for its directory, while
  // sub/.hidden stays. The empty file is there to be listed, read and viewed as well.
  const std::map<std::string, std::string> files = {
      {"top.ini", "[top]\n"},
      {"B.txt", "upper first in byte order"},
      {"sub/a.txt", std::string(5000, 'a')},
      {"sub/deeper/c.bin", std::string("\0\1\2\3", 4)},
      {"sub/.hidden", "dot-named files are stored"},
      {".git/config", "dot-named directories are not"},
      {"empty", ""},
  };
  for (const auto& [name, text] : files) {
    fs::create_directories((tree / name).parent_path());
    WriteFileBytes(tree / name, TextBytes(text));
  }
  // The archive ovlpack would make of "assets/*".
  const std::string archiveFile = dir / "archive.bin";
  {
    // The block closes the archive before the index below opens the same file.
    TCfgArrayWriter writer(std::make_unique<rtl::TFileStream>(archiveFile, rtl::fmCreate));
    writer.Add((tree / "*").string());
    writer.Finish();
  }
  TCfgArrayIndex packed(std::make_unique<rtl::TFileStream>(archiveFile, rtl::fmOpenRead));
  const auto index = ovl::OpenArchiveIndex(tree.string());
  // The factory is given a directory here and must choose the index that reads a tree.
  ASSERT_NE(dynamic_cast<const ovl::TDirectoryIndex*>(index.get()), nullptr);
  ASSERT_EQ(index->Entries().size(), packed.Entries().size());
  // Equal counts alone would also hold if both sides missed the same file, so the number is stated
  // as well.
  ASSERT_EQ(index->Entries().size(), 6u);
  for (std::size_t i = 0; i < packed.Entries().size(); ++i) {
    const ovl::TIndexEntry& want = packed.Entries()[i];
    const ovl::TIndexEntry& got = index->Entries()[i];
    SCOPED_TRACE(want.Name);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.HostName, want.HostName);
    EXPECT_EQ(got.OriginalSize, want.OriginalSize);
    EXPECT_EQ(got.Date, want.Date);
    // Files in a tree are not compressed, so the method is compared with Stored and not with that
    // of the packed entry.
    EXPECT_EQ(got.Method, TEntryMethod::Stored);
    const Blob bytes = packed.ReadBytes(want);
    // Each way of reading is held against the bytes from the archive. This one looks the entry up
    // by its host name, so it covers the lookup too.
    EXPECT_EQ(index->ReadBytes(got.HostName), bytes);
    EXPECT_EQ(ReadAll(*index->OpenEntry(got)), bytes);
    const auto view = index->View(got);
    EXPECT_EQ(Blob(view.begin(), view.end()), bytes);
    ovl::TEntryIStream in(*index, got);
    // The buffer iterators take the bytes as they are, where formatted reading would skip white
    // space.
    EXPECT_EQ(Blob(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
  }
  // A separator at the end of the path must not change what is found.
  EXPECT_EQ(ovl::TDirectoryIndex(tree.string() + "/").Entries().size(), packed.Entries().size());
  EXPECT_TRUE(index->Exists("SUB/Deeper\\C.BIN"));
  EXPECT_FALSE(index->Exists(".git\\config"));
  // The line compares the two counts and makes the two trees that the next line compares. The
  // pattern covers the nested and the dot-named file.
  EXPECT_EQ(index->Extract("sub\\*", dir / "from-tree"), packed.Extract("sub\\*", dir / "from-archive"));
  EXPECT_EQ(TreeFiles(dir / "from-tree"), TreeFiles(dir / "from-archive"));

  // A read gives what the file holds now. (On Windows a file cannot be
  // rewritten while a view maps it, so this tree's files are not viewed.)
  const fs::path other = dir / "other";
  fs::create_directories(other);
  WriteFileBytes(other / "top.ini", TextBytes("[top]\n"));
  const ovl::TDirectoryIndex edited(other.string());
  // The new text has 10 bytes where the file had 6 when the index was made, so a read that relied
  // on the size listed then would cut it short.
  WriteFileBytes(other / "top.ini", TextBytes("[changed]\n"));
  EXPECT_EQ(edited.ReadBytes("top.ini"), TextBytes("[changed]\n"));

  // A missing directory raises and does not pass for an empty tree.
  ExpectRaises([&] { ovl::TDirectoryIndex missing(dir / "missing"); },
               "cfgArray : the directory " + (dir / "missing") + " cannot be read", "ECfgArrayError");
}
