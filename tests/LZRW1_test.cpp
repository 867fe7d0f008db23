// Tests of the compressed stream container: exact container bytes, chunking,
// stream traffic, Advise's sampling, every failure message, malformed
// containers, and round trips over generated sizes and the corpus.
#include "LZRW1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LZRW1KH.h"
#include "lzh.h"
#include "runtime/ByteOrder.h"
#include "runtime/ThreadPool.h"

namespace {

// Set to make the container's 32784-byte buffer allocations fail.
bool FailBufferAllocation = false;

}  // namespace

// The container allocates its buffers with nothrow new[]; replacing that form
// lets the tests refuse them without touching any other allocation.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  // 32784 is 32768 + 16. Testing for this one size leaves other nothrow array allocations, such as
  // the codecs' tables, in working order.
  if (FailBufferAllocation && size == 32784) return nullptr;
  // The memory comes from the ordinary new[], so the ordinary delete[] releases it; its exception
  // is turned into the null that the nothrow form promises.
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using TBytes = std::vector<std::uint8_t>;
using rtl::TSeekOrigin;

// The tests compare whole messages, so each text here has to agree with the library's character
// for character.
constexpr const char* SGetMemory = "Lzrw1 (de)compression : Failed to get memory for I/O buffers !";
constexpr const char* SInputSize = "Lzrw1 compression : Failed to obtain the size of the input stream !";
constexpr const char* SInitInput = "Lzrw1 (de)compression : Failed to initialize input stream !";
constexpr const char* SInitOutput = "Lzrw1 (de)compression : Failed to initialize output stream !";
constexpr const char* SWriteError = "Lzrw1 : Error writing to output stream !";
constexpr const char* SReadError = "Lzrw1 : Error reading from input stream !";
// Which read error is raised depends on where the read stands. Reads of the header and of Fast
// entries while expanding give the general text; the input of Fast compression and the payload of
// Good in both directions name their codec.
constexpr const char* SReadErrorFast = "Lzrw1 : Error reading from input stream ! (LZRW1/KH)";
constexpr const char* SReadErrorGood = "Lzrw1 : Error reading from input stream ! (LZH)";
constexpr const char* SNoHeader = "Lzrw1 decompression : input stream contains no valid header !";
constexpr const char* SSizeMismatchFast =
    "Lzrw1 (decompression LZRW1/KH) : Original and compressed sizes do not match !";
constexpr const char* SSizeMismatchGood = "Lzrw1 (LZH decompression) : Original and compressed sizes do not match !";
constexpr const char* SAdviseMemory = "Lzrw1 advise : Error getting I/O buffers";
constexpr const char* SAdviseSize = "Lzrw1 advise : can not get size of inputstream !";
constexpr const char* SAdviseInit = "Lzrw1 edvise : can not initialize the input stream!";
constexpr const char* SAdviseRead = "Lzrw1 advise : input stream read error !";
constexpr const char* SBlockLength = "Lzrw1 (decompression LZRW1/KH) : block length out of range !";
constexpr const char* STooLarge = "Lzrw1 compression : input stream too large (2 GiB or more) !";

// The input bytes that one full Fast entry holds, and the size of the requests with which Good
// reads and writes its payload.
constexpr std::size_t Chunk = 32768;

// A memory stream that records its traffic and refuses on command.
class TTestStream : public rtl::TMemoryStream {
public:
  TTestStream() = default;
  // The calls name the base class, so filling the stream leaves no trace in the records and the
  // counts of a test start at zero.
  explicit TTestStream(const TBytes& data) {
    TMemoryStream::Write(data);
    TMemoryStream::Seek(0, TSeekOrigin::Beginning);
  }

  // Makes Size() answer -1, the way a stream reports that it cannot tell.
  bool RefuseSize = false;
  std::optional<TSeekOrigin> RefuseSeek;  // seeks from this origin fail
  int RefuseReadAt = -1;                  // this read call (from 0) returns -1
  int ShortWriteAt = -1;                  // this write call takes one byte less
  bool ThrowOnRead = false;               // reads raise EReadError
  std::int64_t ReportedSize = -1;         // when not negative, Size() claims it

  // The records include refused reads and short writes; the index of a call is the length of the
  // list before it.
  std::vector<std::size_t> Reads;            // requested counts
  std::vector<std::int64_t> ReadPositions;   // position at each read
  std::vector<std::size_t> Writes;           // offered counts
  std::vector<std::int64_t> SeeksFromStart;  // offsets of seeks from the beginning

  std::int64_t Read(std::span<std::uint8_t> buffer) override {
    // The exception comes before anything is recorded, so a read that throws leaves no entry.
    if (ThrowOnRead) throw rtl::EReadError(rtl::SReadError);
    // The base class is asked for the position, so this neither shows up among the recorded seeks
    // nor fails when seeks from the current position are refused.
    ReadPositions.push_back(TMemoryStream::Seek(0, TSeekOrigin::Current));
    Reads.push_back(buffer.size());
    // The call is already in the list, so its index is the size less one: RefuseReadAt = 0 refuses
    // the first read. The default of -1 matches none.
    if (static_cast<int>(Reads.size()) - 1 == RefuseReadAt) return -1;
    return TMemoryStream::Read(buffer);
  }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override {
    Writes.push_back(buffer.size());
    // A short write really stores all but the last byte. An empty buffer has no byte to leave out,
    // so it is answered with -1.
    if (static_cast<int>(Writes.size()) - 1 == ShortWriteAt)
      return buffer.empty() ? -1 : TMemoryStream::Write(buffer.first(buffer.size() - 1));
    return TMemoryStream::Write(buffer);
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    // An empty optional equals no origin, so by default nothing is refused. Refused seeks are not
    // recorded.
    if (RefuseSeek == origin) return -1;
    if (origin == TSeekOrigin::Beginning) SeeksFromStart.push_back(offset);
    return TMemoryStream::Seek(offset, origin);
  }
  std::int64_t Size() override {
    if (RefuseSize) return -1;
    // A claimed size changes just this answer; reads still end where the real data does. Sizes of
    // gigabytes can thus be tested with little memory.
    return ReportedSize >= 0 ? ReportedSize : TMemoryStream::Size();
  }

  TBytes Contents() const { return {Bytes().begin(), Bytes().end()}; }
};

// Deterministic content: Text compresses (words from a small vocabulary),
// Noise does not.
TBytes Text(std::size_t n, std::uint32_t seed = 1) {
  static const char* const words[] = {"the ",   "container ", "stream ", "of ",   "bytes ", "and ",
                                      "chunk ", "block ",     "LZH ",    "fast ", "good\n", "32768 "};
  TBytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    // A linear congruential sequence on 32 bits. The word is chosen from the upper half, as the
    // low bits of such a sequence repeat after few steps.
    seed = seed * 1103515245u + 12345u;
    for (const char* w = words[(seed >> 16) % std::size(words)]; *w != 0; ++w)
      out.push_back(static_cast<std::uint8_t>(*w));
  }
  // The last word may pass n, so the surplus is cut off.
  out.resize(n);
  return out;
}

// The top byte of each step of a congruential sequence gives the value, again because the low bits
// are poor. The same size and seed always give the same bytes.
TBytes Noise(std::size_t n, std::uint32_t seed = 7) {
  TBytes out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TBytes Le32(std::int32_t v) {
  // The value is made unsigned before shifting, so negative sizes also give their four bytes, low
  // byte first: -1 becomes FF FF FF FF.
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}

// A container starts with one of these signatures, then the size of the input in four bytes, low
// byte first, then the payload of the codec.
const TBytes FastSig = {0x57, 0x52, 0x5A, 0x4C};  // "WRZL"
const TBytes GoodSig = {0x21, 0x48, 0x5A, 0x4C};  // "!HZL"
// A length field of 1 and a block that is the stored flag alone. It expands to nothing and ends a
// Fast container whose last real block was full.
const TBytes EmptyEntry = {0x01, 0x00, 0x80};
// The length 4 counts the flag byte and the three letters.
const TBytes AbcEntry = {0x04, 0x00, 0x80, 0x61, 0x62, 0x63};  // stored "abc"
const TBytes AbcLzh = {0xF6, 0xFB, 0xBD, 0xE0};                // "abc"
const TBytes FortyALzh = {0xF6, 0xD8, 0x00, 0x00};             // 40 x 'a'

// A Fast entry holding one LZRW1/KH block of data.
TBytes FastEntry(const TBytes& data) {
  // Builds an entry without the container class: the block's length in two bytes, low byte first,
  // then the block. For "abc" this gives exactly AbcEntry. The data may have at most 32768 bytes,
  // the limit of a block.
  TLZR lzr;
  TBytes block(data.size() + 16);
  const std::uint16_t n = lzr.CompressBlock(data, block, static_cast<std::uint16_t>(data.size()));
  block.resize(n);
  return Cat({{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}, block});
}

// Neither stream is rewound, so the caller decides where reading and writing begin.
std::int32_t CompressInto(rtl::TStream& in, rtl::TStream& out, TCompressMode mode) {
  Tlzrw1 c;
  c.SetCompressMode(mode);
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  return c.Compress();
}

TBytes Compress(const TBytes& data, TCompressMode mode, std::int32_t* result = nullptr) {
  TTestStream in(data);
  TTestStream out;
  const std::int32_t n = CompressInto(in, out, mode);
  if (result != nullptr) *result = n;
  return out.Contents();
}

// No mode is set, since the signature in the container chooses the codec.
TBytes Decompress(const TBytes& container, std::int32_t* result = nullptr) {
  TTestStream in(container);
  TTestStream out;
  Tlzrw1 c;
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  const std::int32_t n = c.Decompress();
  if (result != nullptr) *result = n;
  return out.Contents();
}

std::string ModeName(TCompressMode mode) {
  switch (mode) {
    case TCompressMode::Good: return "Good";
    case TCompressMode::Fast: return "Fast";
    case TCompressMode::Auto: return "Auto";
  }
  // Reached only with a value outside the enumeration.
  return "?";
}

constexpr TCompressMode AllModes[] = {TCompressMode::Good, TCompressMode::Fast, TCompressMode::Auto};

// ---------------------------------------------------------------------------
// Exact container bytes

TEST(Lzrw1Container, ExactBytes) {
  // Header and payload add up to the sizes expected: the empty Fast container has 4 + 4 + 3 = 11
  // bytes, the empty Good one just its 8. The run of 32 bytes is stored as 32 - 16 = 10 hex in a
  // block of 7 bytes, which is what its length field says.
  const struct Case {
    const char* Name;
    TCompressMode Mode;
    TBytes Input;
    TBytes Expected;
  } cases[] = {
      {"fast empty input is the 11-byte container", TCompressMode::Fast, {}, Cat({FastSig, Le32(0), EmptyEntry})},
      {"fast short input is one stored entry",
       TCompressMode::Fast,
       {0x61, 0x62, 0x63},
       Cat({FastSig, Le32(3), AbcEntry})},
      {"fast run is one coded entry", TCompressMode::Fast, TBytes(32, 0x61),
       Cat({FastSig, Le32(32), {0x07, 0x00, 0x40, 0x80, 0x00, 0x00, 0x00, 0x10, 0x61}})},
      {"good empty input is the bare header", TCompressMode::Good, {}, Cat({GoodSig, Le32(0)})},
      {"good payload is flushed at the end", TCompressMode::Good, {0x61, 0x62, 0x63}, Cat({GoodSig, Le32(3), AbcLzh})},
      {"good single byte filling one code byte", TCompressMode::Good, {0x74}, Cat({GoodSig, Le32(1), {0x00}})},
      {"auto on small input uses good", TCompressMode::Auto, {0x61, 0x62, 0x63}, Cat({GoodSig, Le32(3), AbcLzh})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The returned count must match the bytes in the stream. The count of the expansion starts at
    // -1, so that a result of 0 shows it was really set.
    std::int32_t written = 0;
    const TBytes container = Compress(c.Input, c.Mode, &written);
    EXPECT_EQ(container, c.Expected);
    EXPECT_EQ(written, static_cast<std::int32_t>(c.Expected.size()));
    std::int32_t expanded = -1;
    EXPECT_EQ(Decompress(container, &expanded), c.Input);
    EXPECT_EQ(expanded, static_cast<std::int32_t>(c.Input.size()));
  }
}

TEST(Lzrw1Container, FreshObjectCompressesGood) {
  TTestStream in(TBytes{0x61, 0x62, 0x63});
  TTestStream out;
  // No mode is chosen, so this holds the default in place.
  Tlzrw1 c;
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  c.Compress();
  EXPECT_EQ(out.Contents(), Cat({GoodSig, Le32(3), AbcLzh}));
}

// Each Fast entry expands on its own; all but the last to a full chunk, and
// the last (always present) to less.
TEST(Lzrw1Container, FastChunking) {
  // An entry that expands to less than a chunk is what tells the reader to stop. An input of whole
  // chunks therefore needs one empty entry more, while 32769 bytes end with an entry of one byte.
  const struct Case {
    const char* Name;
    std::size_t Size;
    std::vector<std::size_t> Expansions;
  } cases[] = {
      {"one byte short of a chunk", Chunk - 1, {Chunk - 1}},
      {"exactly one chunk ends with an empty entry", Chunk, {Chunk, 0}},
      {"one byte past a chunk", Chunk + 1, {Chunk, 1}},
      {"two chunks end with an empty entry", 2 * Chunk, {Chunk, Chunk, 0}},
      {"three chunks and one byte", 3 * Chunk + 1, {Chunk, Chunk, Chunk, 1}},
  };
  TLZR lzr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Half text and half noise, so that compressed and stored blocks both occur.
    const TBytes input = Cat({Text(c.Size / 2), Noise(c.Size - c.Size / 2)});
    const TBytes container = Compress(input, TCompressMode::Fast);
    ASSERT_GE(container.size(), 8u);
    EXPECT_EQ(TBytes(container.begin(), container.begin() + 4), FastSig);
    EXPECT_EQ(TBytes(container.begin() + 4, container.begin() + 8), Le32(static_cast<std::int32_t>(c.Size)));
    std::vector<std::size_t> expansions;
    TBytes expanded;
    // The entries are walked by hand from behind the eight header bytes, without the container's
    // own reader, and each block is expanded alone. This shows that no block depends on the one
    // before.
    std::size_t pos = 8;
    while (pos + 2 <= container.size()) {
      const std::size_t length = std::size_t{container[pos]} | std::size_t{container[pos + 1]} << 8;
      // The longest block is a stored chunk with its flag, 32769 bytes. Both checks stand before
      // the span is made, so a wrong length ends the test instead of reading beyond the container.
      ASSERT_LE(length, Chunk + 1);
      ASSERT_LE(pos + 2 + length, container.size());
      const std::span<const std::uint8_t> block(container.data() + pos + 2, length);
      TBytes out(Chunk);
      const std::uint16_t n = lzr.DecompressBlock(block, out, static_cast<std::uint16_t>(length));
      expansions.push_back(n);
      expanded.insert(expanded.end(), out.begin(), out.begin() + n);
      pos += 2 + length;
    }
    // Nothing may be left over behind the last entry.
    EXPECT_EQ(pos, container.size());
    EXPECT_EQ(expansions, c.Expansions);
    EXPECT_EQ(expanded, input);
    if (c.Expansions.back() == 0) {
      EXPECT_EQ(TBytes(container.end() - 3, container.end()), EmptyEntry);
    }
  }
}

// Entries of 0 or 1 bytes expand to nothing, so they end a Fast container
// like the empty entry.
TEST(Lzrw1Container, EntriesShorterThanTwoBytesEndTheContainer) {
  const struct Case {
    const char* Name;
    TBytes Entry;
  } cases[] = {{"length 0", {0x00, 0x00}}, {"length 1 with a coded flag", {0x01, 0x00, 0x40}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A full chunk does not end the container, so the short entry behind it is reached and has to
    // do so.
    const TBytes head = Cat({FastSig, Le32(static_cast<std::int32_t>(Chunk)), FastEntry(TBytes(Chunk, 0)), c.Entry});
    // AbcEntry is bait: had the reader gone on, the output would be three bytes longer and the
    // input would not stand right behind the short entry.
    TTestStream in(Cat({head, AbcEntry}));
    TTestStream out;
    Tlzrw1 z;
    z.SetInputStream(&in);
    z.SetOutputStream(&out);
    EXPECT_EQ(z.Decompress(), static_cast<std::int32_t>(Chunk));
    EXPECT_EQ(in.Position(), static_cast<std::int64_t>(head.size()));
    std::int32_t n = -1;
    EXPECT_TRUE(Decompress(Cat({FastSig, Le32(0), c.Entry}), &n).empty());
    EXPECT_EQ(n, 0);
  }
}

// ---------------------------------------------------------------------------
// Stream traffic

TEST(Lzrw1Traffic, CompressReadsChunksAndGoodWritesFullChunks) {
  for (const TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
    SCOPED_TRACE(ModeName(mode));
    // Noise does not compress, so Good has more than one chunk to write and the rule on full
    // writes is put to use.
    TTestStream in(Noise(100000));
    TTestStream out;
    CompressInto(in, out, mode);
    // The compressor asks for a whole chunk each time, even when less is left; the stream's answer
    // tells it where the input ends.
    for (const std::size_t r : in.Reads) EXPECT_EQ(r, Chunk);
    ASSERT_GE(out.Writes.size(), 3u);
    // Signature and size field are two writes of four bytes. The tests that cut a write short
    // count on this order: 0 and 1 are the header, the payload starts at 2.
    EXPECT_EQ(out.Writes[0], 4u);
    EXPECT_EQ(out.Writes[1], 4u);
    if (mode == TCompressMode::Fast) {
      // Length field, then block, per entry.
      for (std::size_t i = 2; i < out.Writes.size(); i += 2) EXPECT_EQ(out.Writes[i], 2u);
    } else {
      // Good gathers its output in a buffer, so all writes but the last carry a full chunk.
      for (std::size_t i = 2; i + 1 < out.Writes.size(); ++i) EXPECT_EQ(out.Writes[i], Chunk);
      EXPECT_LE(out.Writes.back(), Chunk);
    }
  }
}

TEST(Lzrw1Traffic, DecompressGoodReadsAheadAndWritesFullChunks) {
  const TBytes data = Text(100000);
  const TBytes container = Compress(data, TCompressMode::Good);
  // The trailer is long enough to satisfy the reads that go past the end of the container in full,
  // so the position shows what was requested.
  const TBytes trailer = Noise(3 * Chunk);
  TTestStream in(Cat({container, trailer}));
  TTestStream out;
  Tlzrw1 c;
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  EXPECT_EQ(c.Decompress(), 100000);
  EXPECT_EQ(out.Contents(), data);
  ASSERT_GE(in.Reads.size(), 3u);
  EXPECT_EQ(in.Reads[0], 4u);
  EXPECT_EQ(in.Reads[1], 4u);
  // After the two header reads the payload is fetched in whole chunks, whatever the container
  // still holds. A caller with data behind a Good container therefore cannot go on reading from
  // where the stream stands.
  for (std::size_t i = 2; i < in.Reads.size(); ++i) EXPECT_EQ(in.Reads[i], Chunk);
  // Read ahead in whole requests: the position lies past the container's end.
  const auto requested = static_cast<std::int64_t>(8 + (in.Reads.size() - 2) * Chunk);
  EXPECT_EQ(in.Position(), requested);
  EXPECT_GT(in.Position(), static_cast<std::int64_t>(container.size()));
  for (std::size_t i = 0; i + 1 < out.Writes.size(); ++i) EXPECT_EQ(out.Writes[i], Chunk);
  // 100000 bytes are three chunks of 32768 and 1696 more.
  EXPECT_EQ(out.Writes.back(), 100000 % Chunk);
}

TEST(Lzrw1Traffic, DecompressFastStopsRightAfterTheLastEntry) {
  const TBytes data = Text(2 * Chunk);
  const TBytes container = Compress(data, TCompressMode::Fast);
  TTestStream in(Cat({container, Noise(100)}));
  TTestStream out;
  Tlzrw1 c;
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  EXPECT_EQ(c.Decompress(), static_cast<std::int32_t>(data.size()));
  // Fast reads exactly the length each entry states, so unlike Good it leaves the stream at the
  // first byte behind the container.
  EXPECT_EQ(in.Position(), static_cast<std::int64_t>(container.size()));
  // The closing empty entry is passed on to the output as a write of zero bytes.
  EXPECT_EQ(out.Writes, (std::vector<std::size_t>{Chunk, Chunk, 0}));
}

// ---------------------------------------------------------------------------
// Advise

TEST(Lzrw1Advise, SamplesAtAThirdAndTwoThirdsCutToChunks) {
  const struct Case {
    const char* Name;
    std::size_t Size;
    // Offsets are a third and two thirds of the size, each cut down to a multiple of 32768. For
    // 200000 bytes that is 66666, cut to 65536, and 133333, cut to 131072. For 1.5 GiB twice the
    // size is C0000000 hex, which no longer fits a signed 32-bit number.
    std::vector<std::int64_t> Samples;  // none: too small to sample
  } cases[] = {
      {"98303 bytes is below the sampling limit", 98303, {}},
      {"98304 bytes samples the second and third chunk", 98304, {32768, 65536}},
      {"65536 x 3 + 1 bytes", 65536 * 3 + 1, {65536, 131072}},
      {"offsets are cut down to chunks", 200000, {65536, 131072}},
      {"two thirds computed before cutting", 300000, {98304, 196608}},
      {"two thirds of 1.5 GiB in 64 bits", 0x60000000, {0x20000000, 0x40000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Sizes beyond 400000 are claimed; the samples then read nothing.
    TTestStream in(TBytes(std::min<std::size_t>(c.Size, 400000), 0));
    // The claim goes to Size() alone, so the large case needs no large buffer.
    if (c.Size > 400000) in.ReportedSize = static_cast<std::int64_t>(c.Size);
    // A start other than 0 shows whether the caller's position is put back. The seek itself is
    // then removed from the record.
    in.Seek(1000, TSeekOrigin::Beginning);
    in.SeeksFromStart.clear();
    Tlzrw1 z;
    z.SetCompressMode(TCompressMode::Auto);
    z.SetInputStream(&in);
    const TCompressMode advised = z.Advise();
    // The order expected is a seek to the start, one to each sample and one back to the caller's
    // position, also when the input is too small to sample.
    std::vector<std::int64_t> expectedSeeks{0};
    expectedSeeks.insert(expectedSeeks.end(), c.Samples.begin(), c.Samples.end());
    expectedSeeks.push_back(1000);
    EXPECT_EQ(in.SeeksFromStart, expectedSeeks);
    EXPECT_EQ(in.Position(), 1000);
    // Too small an input also sets the object's mode to Good, while an advice taken from samples
    // is only returned and the mode stays Auto. For the claimed size the samples are not real, so
    // just the seeks are checked.
    if (c.Samples.empty()) {
      EXPECT_EQ(advised, TCompressMode::Good);
      EXPECT_EQ(z.CompressMode(), TCompressMode::Good);
    } else if (c.Size <= 400000) {
      EXPECT_EQ(advised, TCompressMode::Fast);
      EXPECT_EQ(in.Reads, (std::vector<std::size_t>{Chunk, Chunk}));
      EXPECT_EQ(z.CompressMode(), TCompressMode::Auto);
    }
  }
}

TEST(Lzrw1Advise, DecidesOnTheSamplesOnly) {
  // 196608 bytes: samples at 65536 and 131072.
  const auto build = [](bool samplesCompress) {
    // With samplesCompress, chunks 2 and 4 become constant and the rest stays noise; without it,
    // exactly the other way round. Had any other part of the input been looked at, the advice
    // would tip over.
    TBytes data = Noise(6 * Chunk);
    const std::uint8_t fill = samplesCompress ? 0 : 1;
    for (std::size_t i = 0; i < data.size(); ++i) {
      const bool inSample = (i / Chunk == 2) || (i / Chunk == 4);
      if (inSample == samplesCompress) data[i] = fill;
    }
    return data;
  };
  const struct Case {
    const char* Name;
    TBytes Data;
    // A higher threshold lets Fast win more easily: at 0 even constant data gives Good, at 1 it
    // gives Fast, at 99 noise still gives Good, and at 2000000000 noise gives Fast too.
    std::int32_t Threshold;
    TCompressMode Expected;
  } cases[] = {
      {"compressible samples in noise", build(true), 40, TCompressMode::Fast},
      {"noise samples in compressible data", build(false), 40, TCompressMode::Good},
      {"noise never passes any threshold below 100", Noise(6 * Chunk), 99, TCompressMode::Good},
      {"threshold 0 never chooses fast", TBytes(6 * Chunk, 0), 0, TCompressMode::Good},
      {"threshold 1 with runs chooses fast", TBytes(6 * Chunk, 0), 1, TCompressMode::Fast},
      {"huge threshold does not overflow", Noise(6 * Chunk), 2000000000, TCompressMode::Fast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestStream in(c.Data);
    Tlzrw1 z;
    z.SetThreshold(c.Threshold);
    z.SetInputStream(&in);
    EXPECT_EQ(z.Advise(), c.Expected);
  }
}

TEST(Lzrw1Advise, AutoCompressReadsFromTheCallersPosition) {
  // One size below the sampling limit and one above it, where the samples lie at 32768 and 65536.
  for (const std::size_t size : {std::size_t{5000}, std::size_t{4 * Chunk}}) {
    SCOPED_TRACE(size);
    TTestStream in(TBytes(size, 0x20));
    in.Seek(1234, TSeekOrigin::Beginning);
    TTestStream out;
    CompressInto(in, out, TCompressMode::Auto);
    // Reads at the sample offsets belong to Advise; the payload starts at 1234.
    const auto first = std::find(in.ReadPositions.begin(), in.ReadPositions.end(), 1234);
    // The payload's first read is found by its position, 1234, which is no multiple of a chunk and
    // so cannot be a sample's.
    ASSERT_NE(first, in.ReadPositions.end());
    for (auto it = first; it != in.ReadPositions.end(); ++it) EXPECT_GE(*it, 1234);
    const TBytes container = out.Contents();
    // The size field holds the size of the whole stream, not what is left from the caller's
    // position.
    EXPECT_EQ(TBytes(container.begin() + 4, container.begin() + 8), Le32(static_cast<std::int32_t>(size)));
  }
}

TEST(Lzrw1Advise, RestoresThePositionWhenASampleReadFails) {
  TTestStream in(TBytes(4 * Chunk, 0));
  in.Seek(777, TSeekOrigin::Beginning);
  // The first sample is read and the second refused, so the stream stands far from 777 when the
  // error arises.
  in.RefuseReadAt = 1;
  Tlzrw1 z;
  z.SetInputStream(&in);
  EXPECT_THROW(z.Advise(), ELzrw1Exception);
  EXPECT_EQ(in.Position(), 777);
}

// ---------------------------------------------------------------------------
// Failures

enum class TCall { Compress, Decompress, Advise };

// Describes one call: what to run, the input, a function that prepares the streams to misbehave,
// and whether the buffers are refused. The defaults let a case name just what it needs.
struct TScenario {
  TCall Call;
  TCompressMode Mode;
  TBytes Input;
  std::function<void(TTestStream& in, TTestStream& out)> Rig = {};
  bool NoMemory = false;
};

// Runs the scenario; returns what reached the output stream.
TBytes RunScenario(const TScenario& s) {
  TTestStream in(s.Input);
  TTestStream out;
  // The streams are prepared after the input is filled in, so the call counts begin with the
  // codec's own traffic.
  if (s.Rig) s.Rig(in, out);
  Tlzrw1 c;
  c.SetCompressMode(s.Mode);
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  // The destructor clears the flag even when the call throws, which is what most scenarios are
  // for. Otherwise the tests that follow would get no buffers either.
  struct TAllocGuard {
    explicit TAllocGuard(bool on) { FailBufferAllocation = on; }
    ~TAllocGuard() { FailBufferAllocation = false; }
  } guard(s.NoMemory);
  switch (s.Call) {
    case TCall::Compress: c.Compress(); break;
    case TCall::Decompress: c.Decompress(); break;
    case TCall::Advise: c.Advise(); break;
  }
  return out.Contents();
}

// The size field is taken as given and not checked against the entries, so that containers with a
// false size can be built.
TBytes FastContainer(std::int32_t size, std::initializer_list<TBytes> entries) {
  TBytes out = Cat({FastSig, Le32(size)});
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

TEST(Lzrw1Failures, EveryMessage) {
  using M = TCompressMode;
  const TCall C = TCall::Compress, D = TCall::Decompress, A = TCall::Advise;
  const auto refuseSize = [](TTestStream& in, TTestStream&) { in.RefuseSize = true; };
  // Setting up either stream involves a seek from the current position, so refusing that origin is
  // enough to reach the two initialization errors.
  const auto refuseInputSeek = [](TTestStream& in, TTestStream&) { in.RefuseSeek = TSeekOrigin::Current; };
  const auto refuseOutputSeek = [](TTestStream&, TTestStream& out) { out.RefuseSeek = TSeekOrigin::Current; };
  // Counted from 0. While expanding, read 0 is the signature, 1 the size field and 2 the first of
  // the payload; compressing has no header to read, so 0 is already data.
  const auto refuseRead = [](int at) { return [at](TTestStream& in, TTestStream&) { in.RefuseReadAt = at; }; };
  // Also from 0. Compression writes the signature, the size field and then, for Fast, the length
  // field as 2 and the block as 3. Expansion writes data from 0 on.
  const auto shortWrite = [](int at) { return [at](TTestStream&, TTestStream& out) { out.ShortWriteAt = at; }; };
  const TBytes full = Noise(Chunk);
  const TBytes abc = {0x61, 0x62, 0x63};

  // Expanding ignores the mode, so Good stands there with Fast containers too. The overlong entry
  // has the length 02 80, low byte first, which is 32770 and one more than a stored chunk with its
  // flag. The input of 2 GiB exists only as a claimed size.
  const struct Case {
    const char* Name;
    TScenario Scenario;
    const char* Message;
  } cases[] = {
      {"compress: buffers refused", {C, M::Fast, abc, {}, true}, SGetMemory},
      {"decompress: buffers refused", {D, M::Good, FastContainer(0, {EmptyEntry}), {}, true}, SGetMemory},
      {"advise: buffers refused", {A, M::Auto, abc, {}, true}, SAdviseMemory},
      {"compress: input size refused", {C, M::Fast, abc, refuseSize}, SInputSize},
      {"compress: input of 2 GiB",
       {C, M::Fast, abc, [](TTestStream& in, TTestStream&) { in.ReportedSize = 1LL << 31; }},
       STooLarge},
      {"compress: input seek refused", {C, M::Fast, abc, refuseInputSeek}, SInitInput},
      {"compress: output seek refused", {C, M::Good, abc, refuseOutputSeek}, SInitOutput},
      {"compress: signature write short", {C, M::Fast, abc, shortWrite(0)}, SWriteError},
      {"compress: size field write short", {C, M::Good, abc, shortWrite(1)}, SWriteError},
      {"compress fast: length field write short", {C, M::Fast, abc, shortWrite(2)}, SWriteError},
      {"compress fast: block write short", {C, M::Fast, abc, shortWrite(3)}, SWriteError},
      {"compress fast: read fails", {C, M::Fast, abc, refuseRead(0)}, SReadErrorFast},
      {"compress fast: later read fails", {C, M::Fast, Noise(70000), refuseRead(2)}, SReadErrorFast},
      {"compress good: read fails", {C, M::Good, abc, refuseRead(0)}, SReadErrorGood},
      {"compress good: refill fails", {C, M::Good, Noise(40000), refuseRead(1)}, SReadErrorGood},
      {"compress good: full chunk write short", {C, M::Good, Noise(70000), shortWrite(2)}, SWriteError},
      {"compress good: final flush short", {C, M::Good, abc, shortWrite(2)}, SWriteError},
      {"compress auto: advise's size failure", {C, M::Auto, abc, refuseSize}, SAdviseSize},
      {"decompress: input seek refused", {D, M::Good, FastContainer(0, {EmptyEntry}), refuseInputSeek}, SInitInput},
      {"decompress: output seek refused", {D, M::Good, FastContainer(0, {EmptyEntry}), refuseOutputSeek}, SInitOutput},
      {"decompress: empty input", {D, M::Good, {}}, SReadError},
      {"decompress: signature cut short", {D, M::Good, {0x57, 0x52, 0x5A}}, SReadError},
      {"decompress: signature read fails", {D, M::Good, FastContainer(0, {EmptyEntry}), refuseRead(0)}, SReadError},
      {"decompress: unknown signature", {D, M::Good, Cat({{0x57, 0x52, 0x5A, 0x4D}, Le32(0), EmptyEntry})}, SNoHeader},
      {"decompress: signature in the wrong byte order",
       {D, M::Good, Cat({{0x4C, 0x5A, 0x52, 0x57}, Le32(0)})},
       SNoHeader},
      {"decompress fast: size field cut short", {D, M::Good, Cat({FastSig, {0x00, 0x00}})}, SReadError},
      {"decompress good: size field cut short", {D, M::Good, Cat({GoodSig, {0x03}})}, SReadError},
      {"decompress fast: no entries", {D, M::Good, FastContainer(0, {})}, SReadError},
      {"decompress fast: length field cut short", {D, M::Good, FastContainer(0, {{0x01}})}, SReadError},
      {"decompress fast: block cut short", {D, M::Good, FastContainer(3, {{0x04, 0x00, 0x80, 0x61}})}, SReadError},
      {"decompress fast: missing empty entry after a full chunk",
       {D, M::Good, FastContainer(static_cast<std::int32_t>(Chunk), {FastEntry(full)})},
       SReadError},
      {"decompress fast: entry longer than a stored chunk",
       {D, M::Good, FastContainer(0, {{0x02, 0x80}, TBytes(32770, 0x80)})},
       SBlockLength},
      {"decompress fast: entry length 0xFFFF", {D, M::Good, FastContainer(0, {{0xFF, 0xFF}})}, SBlockLength},
      {"decompress fast: size field larger", {D, M::Good, FastContainer(4, {AbcEntry})}, SSizeMismatchFast},
      {"decompress fast: size field smaller", {D, M::Good, FastContainer(2, {AbcEntry})}, SSizeMismatchFast},
      {"decompress fast: negative size field", {D, M::Good, FastContainer(-1, {EmptyEntry})}, SSizeMismatchFast},
      {"decompress fast: output write short", {D, M::Good, FastContainer(3, {AbcEntry}), shortWrite(0)}, SWriteError},
      {"decompress good: size field smaller", {D, M::Good, Cat({GoodSig, Le32(10), FortyALzh})}, SSizeMismatchGood},
      {"decompress good: coded data ends before the size",
       {D, M::Good, Cat({GoodSig, Le32(1000), AbcLzh})},
       SSizeMismatchGood},
      {"decompress good: negative size field", {D, M::Good, Cat({GoodSig, Le32(-3), AbcLzh})}, SSizeMismatchGood},
      {"decompress good: read fails", {D, M::Good, Cat({GoodSig, Le32(3), AbcLzh}), refuseRead(2)}, SReadErrorGood},
      {"decompress good: output write short",
       {D, M::Good, Cat({GoodSig, Le32(3), AbcLzh}), shortWrite(0)},
       SWriteError},
      {"advise: size refused", {A, M::Auto, abc, refuseSize}, SAdviseSize},
      {"advise: seek to the start refused",
       {A, M::Auto, abc, [](TTestStream& in, TTestStream&) { in.RefuseSeek = TSeekOrigin::Beginning; }},
       SAdviseInit},
      {"advise: first sample read fails", {A, M::Auto, TBytes(3 * Chunk), refuseRead(0)}, SAdviseRead},
      {"advise: second sample read fails", {A, M::Auto, TBytes(3 * Chunk), refuseRead(1)}, SAdviseRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      RunScenario(c.Scenario);
      ADD_FAILURE() << "no exception";
    } catch (const ELzrw1Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

// Exceptions of the streams and the codecs are not turned into the container's.
TEST(Lzrw1Failures, PassThroughUnchanged) {
  using M = TCompressMode;
  const auto throwOnRead = [](TTestStream& in, TTestStream&) { in.ThrowOnRead = true; };
  // Nine run items of 4000 bytes: 36000 bytes from one block.
  TBytes overlong = {0x40, 0xFF, 0x80};
  // Each item is a run of 0F90 + 16 = 4000 bytes, and nine of them are announced by the control
  // bits FF 80. That gives 36000 bytes, more than a block may hold.
  for (int i = 0; i < 9; ++i) overlong.insert(overlong.end(), {0x00, 0x0F, 0x90, 0x61});
  // The block has 3 + 9 * 4 = 39 bytes, so the high byte of the length is zero.
  const TBytes overlongEntry = Cat({{static_cast<std::uint8_t>(overlong.size()), 0x00}, overlong});
  // An entry of five bytes whose first item is a copy from distance 1, at a point where nothing
  // has been written yet.
  const TBytes copyBeforeStart = {0x05, 0x00, 0x40, 0x80, 0x00, 0x00, 0x10};

  const struct Case {
    const char* Name;
    TScenario Scenario;
    const char* ClassName;
  } cases[] = {
      {"stream error in compress fast", {TCall::Compress, M::Fast, Text(10), throwOnRead}, "EReadError"},
      {"stream error in compress good", {TCall::Compress, M::Good, Text(10), throwOnRead}, "EReadError"},
      {"stream error in decompress", {TCall::Decompress, M::Good, Text(10), throwOnRead}, "EReadError"},
      {"stream error in advise", {TCall::Advise, M::Good, Text(4 * Chunk), throwOnRead}, "EReadError"},
      {"block expanding beyond a chunk",
       {TCall::Decompress, M::Good, FastContainer(36000, {overlongEntry})},
       "ELzrw1KHCompressor"},
      {"copy before the start of the block",
       {TCall::Decompress, M::Good, FastContainer(3, {copyBeforeStart})},
       "ELzrw1KHCompressor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The container's own exception is caught ahead of the general one, so that a translated error
    // is reported as such. The class name then tells which part raised the exception.
    try {
      RunScenario(c.Scenario);
      ADD_FAILURE() << "no exception";
    } catch (const ELzrw1Exception& e) {
      ADD_FAILURE() << "turned into ELzrw1Exception: " << e.Message();
    } catch (const rtl::Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.ClassName);
    }
  }
}

// Expands container, which must be refused with message; gives what reached
// the output before the refusal.
TBytes RefusedExpansion(const TBytes& container, const char* message) {
  // What was written before the refusal stays in the stream and is returned, as the amount matters
  // as much as the message.
  TTestStream in(container);
  TTestStream out;
  Tlzrw1 z;
  z.SetInputStream(&in);
  z.SetOutputStream(&out);
  try {
    z.Decompress();
    ADD_FAILURE() << "no exception";
  } catch (const ELzrw1Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
  // Given back after an unexpected success too, so the comparison by the caller shows what was
  // expanded.
  return out.Contents();
}

// A size field smaller than the payload's expansion stops the expansion
// before the total passes it. The hostile input: a container of some sixty
// bytes that claims 10 bytes and used to expand to 64 KiB before the
// mismatch was noticed; with longer runs of such entries, without bound.
TEST(Lzrw1Failures, ExpansionStopsAtTheSizeField) {
  const TBytes zeros(Chunk, 0);
  const TBytes fortyA(40, 0x61);
  // Fast checks a block before writing it: with a size of 32768 + 5 the first block goes out whole
  // and the second, which has 32768 bytes where 5 are left, not at all. Good stops at the byte, so
  // 10 of the forty come out before the error.
  const struct Case {
    const char* Name;
    TBytes Container;
    const char* Message;
    TBytes Written;
  } cases[] = {
      {"fast: first block passes the size",
       FastContainer(10, {FastEntry(zeros), FastEntry(zeros), EmptyEntry}),
       SSizeMismatchFast,
       {}},
      {"fast: second block passes the size",
       FastContainer(static_cast<std::int32_t>(Chunk) + 5, {FastEntry(zeros), FastEntry(zeros), EmptyEntry}),
       SSizeMismatchFast, zeros},
      {"fast: negative size writes nothing", FastContainer(-5, {AbcEntry}), SSizeMismatchFast, {}},
      {"good: writes no more than the size", Cat({GoodSig, Le32(10), FortyALzh}), SSizeMismatchGood, TBytes(10, 0x61)},
      {"good: negative size writes nothing", Cat({GoodSig, Le32(-1), FortyALzh}), SSizeMismatchGood, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RefusedExpansion(c.Container, c.Message), c.Written);
  }
  // Coded data that ends long before a huge size field: LZH would go on
  // decoding filler from zero bits up to the size.
  {
    SCOPED_TRACE("good: coded data ends before a huge size");
    // The size claims almost 2 GiB. The three real bytes may be followed by a little filler, but
    // by less than 64 bytes in all.
    const TBytes written = RefusedExpansion(Cat({GoodSig, Le32(0x7FFFFFFF), AbcLzh}), SSizeMismatchGood);
    EXPECT_LT(written.size(), 64u);
    // An ASSERT, because the next line reads three bytes.
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(TBytes(written.begin(), written.begin() + 3), (TBytes{0x61, 0x62, 0x63}));
  }
  // The exact size still expands.
  std::int32_t n = 0;
  EXPECT_EQ(Decompress(Cat({GoodSig, Le32(40), FortyALzh}), &n), fortyA);
  EXPECT_EQ(n, 40);
}

// What a Good container must expand to by the rules of
// ../doc/container.md#size-field, worked out with the LZH decoder's plain
// one-byte callbacks: the bytes written before the first byte beyond the
// size field or the second end of the coded data, and whether it is refused.
struct TGoodExpansion {
  TBytes Written;
  bool Refused = false;
};

TGoodExpansion ExpandGoodByTheRules(const TBytes& payload, std::int32_t size) {
  // A type of its own is thrown out of the callbacks to break off the decoder, so a genuine
  // exception of the decoder is not taken for a refusal.
  struct TStop {};
  TGoodExpansion result;
  std::size_t pos = 0;
  // The first read that finds no more data is answered with zero bytes and decoding goes on, since
  // the decoder may ask ahead of what it needs. The second one ends the expansion.
  int endsOfInput = 0;
  TLZH lzh;
  try {
    lzh.Decode(
        size,
        [&](std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
          // One byte per call, whatever was asked for, so there is no buffer border that could
          // influence the result.
          actual = pos < payload.size() ? 1 : 0;
          if (actual != 0) *b = payload[pos++];
          if (actual == 0 && ++endsOfInput > 1) throw TStop{};
        },
        [&](const std::uint8_t* b, std::uint16_t, std::uint16_t&) {
          // The test comes before the byte is kept, so no more than size bytes are written. It is
          // done in 64 bits with the sign intact, so a negative size refuses the very first byte.
          if (static_cast<std::int64_t>(result.Written.size()) + 1 > size) throw TStop{};
          result.Written.push_back(*b);
        });
  } catch (const TStop&) {
    result.Refused = true;
  }
  // Decoding can also end quietly with too few bytes; that counts as refused as well.
  result.Refused = result.Refused || static_cast<std::int64_t>(result.Written.size()) != size;
  return result;
}

// The container decodes in bulk from its input buffer into its output
// buffer between refills and flushes; damaged and cut payloads of several
// chunks, cut or flipped next to the 32768-byte boundaries of input and
// output, must still write exactly what the rules give and fail the same way.
TEST(Lzrw1Failures, DamagedGoodPayloadsWriteWhatTheRulesGive) {
  // Noise in the middle, so that the payload spans three input chunks.
  const TBytes data = Cat({Text(80000, 3), Noise(70000), Text(80000, 4)});
  const TBytes container = Compress(data, TCompressMode::Good);
  // The eight header bytes are dropped, so a case can damage the payload and set the size field on
  // its own.
  const TBytes payload(container.begin() + 8, container.end());
  // The cuts and flips below reach to two chunks and 5 bytes, so the payload has to be longer than
  // that.
  ASSERT_GT(payload.size(), 2 * Chunk + 100);
  const auto size = static_cast<std::int32_t>(data.size());
  const auto cut = [&](std::size_t n) {
    return TBytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const auto flip = [&](std::size_t at) {
    TBytes p = payload;
    // A single bit is changed, which leaves the length as it was and puts the damage into the
    // codes.
    p[at] ^= 0x04;
    return p;
  };
  const struct Case {
    std::string Name;
    TBytes Payload;
    std::int32_t Size;
  } cases[] = {
      {"intact", payload, size},
      {"size 1 too small", payload, size - 1},
      {"size 100 too large", payload, size + 100},
      {"size ends inside the second output chunk", payload, static_cast<std::int32_t>(Chunk) + 70},
      {"cut at the first input chunk", cut(Chunk), size},
      {"cut one byte before it", cut(Chunk - 1), size},
      {"cut one byte after it", cut(Chunk + 1), size},
      {"cut after two chunks and 5 bytes", cut(2 * Chunk + 5), size},
      {"cut to the last byte", cut(payload.size() - 1), size},
      {"flipped in the first chunk", flip(1000), size},
      {"flipped just before the chunk boundary", flip(Chunk - 3), size},
      {"flipped just after it", flip(Chunk + 2), size},
      {"flipped near the end", flip(payload.size() - 20), size},
  };
  // The expected result comes from the plain expansion above, not from fixed bytes: a flipped bit
  // may give a refusal or other data, and either way both sides must agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TGoodExpansion expected = ExpandGoodByTheRules(c.Payload, c.Size);
    const TBytes damaged = Cat({GoodSig, Le32(c.Size), c.Payload});
    if (expected.Refused) {
      // The comparison is a plain bool, so that a mismatch does not print some 230000 bytes.
      EXPECT_TRUE(RefusedExpansion(damaged, SSizeMismatchGood) == expected.Written);
    } else {
      EXPECT_TRUE(Decompress(damaged) == expected.Written);
    }
  }
}

TEST(Lzrw1Failures, InputPositionedPastItsStartGivesAMismatch) {
  const TBytes data = Text(5000);
  const struct Case {
    TCompressMode Mode;
    const char* Message;
  } cases[] = {{TCompressMode::Fast, SSizeMismatchFast}, {TCompressMode::Good, SSizeMismatchGood}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ModeName(c.Mode));
    TTestStream in(data);
    // Compression starts at byte 100 while the size field still says 5000, so the payload holds
    // 4900 bytes. Nothing is wrong until the container is expanded, where the count falls short.
    in.Seek(100, TSeekOrigin::Beginning);
    TTestStream out;
    CompressInto(in, out, c.Mode);
    const TBytes container = out.Contents();
    EXPECT_EQ(TBytes(container.begin() + 4, container.begin() + 8), Le32(5000));
    try {
      Decompress(container);
      ADD_FAILURE() << "no exception";
    } catch (const ELzrw1Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

// ---------------------------------------------------------------------------
// Round trips

void ExpectRoundTrip(const TBytes& data, TCompressMode mode) {
  // Checks both directions and their counts, then compresses once more: the same input must give
  // the same container.
  std::int32_t written = 0;
  const TBytes container = Compress(data, mode, &written);
  EXPECT_EQ(written, static_cast<std::int32_t>(container.size()));
  std::int32_t expanded = 0;
  EXPECT_TRUE(Decompress(container, &expanded) == data);
  EXPECT_EQ(expanded, static_cast<std::int32_t>(data.size()));
  EXPECT_TRUE(Compress(data, mode) == container) << "encoder not deterministic";
}

TEST(Lzrw1RoundTrip, EdgeSizes) {
  // The sizes lie around one chunk, around 98304, where Advise begins to sample, and one byte past
  // six chunks.
  const std::size_t sizes[] = {0, 1, 32767, 32768, 32769, 98303, 98304, 65536 * 3 + 1};
  for (const std::size_t size : sizes) {
    for (const TCompressMode mode : AllModes) {
      SCOPED_TRACE(std::to_string(size) + " " + ModeName(mode));
      // The size serves as the seed, so the inputs are not just longer and shorter cuts of one
      // text.
      ExpectRoundTrip(Text(size, static_cast<std::uint32_t>(size)), mode);
    }
  }
  SCOPED_TRACE("noise in every mode");
  for (const TCompressMode mode : AllModes) ExpectRoundTrip(Noise(65536 * 3 + 1), mode);
}

TEST(Lzrw1RoundTrip, Corpus) {
  const std::filesystem::path dir = OVL_CORPUS_DIR;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus not found at " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps line ends as they are, where a platform would otherwise convert them.
    std::ifstream file(entry.path(), std::ios::binary);
    const TBytes data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    for (const TCompressMode mode : AllModes) {
      SCOPED_TRACE(entry.path().filename().string() + " " + ModeName(mode));
      ExpectRoundTrip(data, mode);
    }
  }
}

}  // namespace

namespace {

// Fast blocks coded on several threads of a pool: the container is byte for
// byte the one-thread container (each block starts from an empty table), on
// inputs whose last block is short, full, or empty, and it expands back;
// also when the pool is busy with other work and no helper starts before
// the container is done (the calling thread codes every block itself).
TEST(Lzrw1Container, FastBlocksOnSeveralThreadsGiveTheSameBytes) {
  // The sizes cover no data, one short block, 37 full blocks with the closing empty entry, 37 and
  // a short one, and 200 blocks, far more than there are threads.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, 37 * Chunk, 37 * Chunk + 5, 200 * Chunk + 77}) {
    SCOPED_TRACE(size);
    TBytes input = Noise(size);
    for (std::size_t i = 0; i < input.size(); i += 3) input[i] = static_cast<std::uint8_t>(i / 5000);  // some matches
    // Packs the same input with a given pool and number of helpers. The pool is set before
    // Compress and has to outlive that call.
    const auto pack = [&](rtl::TThreadPool* pool, unsigned helpers) {
      rtl::TMemoryStream in, out;
      if (!input.empty()) in.WriteBuffer(input);
      in.SetPosition(0);
      Tlzrw1 c;
      c.SetCompressMode(TCompressMode::Fast);
      c.SetBlockPool(pool, helpers);
      c.SetInputStream(&in);
      c.SetOutputStream(&out);
      c.Compress();
      return TBytes(out.Bytes().begin(), out.Bytes().end());
    };
    // No pool and no helpers: the calling thread does all the work, and its bytes are the measure
    // for the runs below.
    const TBytes single = pack(nullptr, 0);
    for (const unsigned threads : {1u, 2u, 7u}) {
      rtl::TThreadPool pool(threads);
      EXPECT_EQ(pack(&pool, threads), single) << threads << " threads";
    }
    {
      // The only worker is held by a job that waits for the promise, so a helper submitted now
      // cannot start. Compress must return all the same; if it waited for its helper, the test
      // would hang here.
      rtl::TThreadPool busy(1);
      std::promise<void> release;
      // The job holds its own copy of the shared future, so it does not refer to a local variable
      // of this block.
      const std::shared_future<void> released = release.get_future().share();
      busy.Submit([released] { released.wait(); });
      EXPECT_EQ(pack(&busy, 1), single) << "a busy pool";
      // The release stands before the end of the block, where the pool is destroyed while its
      // worker would otherwise still be waiting.
      release.set_value();
    }
    // One expansion is enough, as the containers from the pools were found equal to this one.
    rtl::TMemoryStream packed, expanded;
    packed.WriteBuffer(single);
    packed.SetPosition(0);
    Tlzrw1 d;
    d.SetInputStream(&packed);
    d.SetOutputStream(&expanded);
    d.Decompress();
    EXPECT_EQ(TBytes(expanded.Bytes().begin(), expanded.Bytes().end()), input);
  }
}

// What ovlunpack -t relies on: a whole container of either codec passes,
// and each way of damage that still leaves a header is named.
TEST(Lzrw1Check, NamesEachDamageAndPassesWholeContainers) {
  const TBytes text = Text(100000);
  const TBytes good = Compress(text, TCompressMode::Good);
  const TBytes fast = Compress(text, TCompressMode::Fast);
  // Takes a copy and overwrites bytes 4 to 7, the size field, so the payload stays whole and the
  // size alone is wrong.
  const auto withSize = [](TBytes c, std::int32_t size) {
    const TBytes field = Le32(size);
    std::copy(field.begin(), field.end(), c.begin() + 4);
    return c;
  };
  struct Case {
    const char* Fault;
    TBytes Container;
    bool HasHeader;
    // Empty for a whole container. The texts are compared in full, numbers included.
    std::string Damage;
  };
  const Case cases[] = {
      {"a whole Good container", good, true, ""},
      {"a whole Fast container", fast, true, ""},
      {"an empty Good container", Compress({}, TCompressMode::Good), true, ""},
      {"an empty Fast container", Compress({}, TCompressMode::Fast), true, ""},
      {"no signature", Cat({Le32(0x12345678), Le32(3), AbcLzh}), false, ""},
      {"shorter than a header", Cat({GoodSig, {0x03, 0x00}}), false, ""},
      {"a size field that is no length", Cat({GoodSig, Le32(-1), AbcLzh}), false, ""},
      {"a byte behind a Good stream", Cat({good, {0x00}}), true, "its coded data ends 1 bytes before its payload does"},
      {"a Good stream cut short", TBytes(good.begin(), good.end() - 3), true,
       "expands to 100001 bytes, its container states 100000"},
      {"a Good size field one too large", withSize(good, 100001), true,
       "expands to 100005 bytes, its container states 100001"},
      // Its last two bytes were zeros, which the decoder takes for what is
      // missing: only where the stream ends tells.
      {"a Good stream cut in its trailing zeros", Cat({GoodSig, Le32(40), {0xF6, 0xD8}}), true,
       "its coded data runs past the end of its payload"},
      {"a byte behind a Fast container's last block", Cat({fast, {0x00}}), true,
       "1 bytes after the container's last block"},
      {"a Fast size field one too small", withSize(fast, 99999), true,
       "Lzrw1 (decompression LZRW1/KH) : Original and compressed sizes do not match !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const ovl::TContainerCheck check = ovl::CheckContainer(c.Container);
    EXPECT_EQ(check.HasHeader, c.HasHeader);
    // Without a header there is no size or damage to compare, so those fields are left alone.
    if (!c.HasHeader) continue;
    // The size must be the one stated in the header, even where the payload expands to something
    // else.
    EXPECT_EQ(check.Size, static_cast<std::int32_t>(rtl::Load32(c.Container, 4)));
    EXPECT_EQ(check.Damage, c.Damage);
  }
}

}  // namespace
