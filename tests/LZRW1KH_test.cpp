// LZRW1/KH block codec: exact encoded bytes, byte identity with a plain
// reading of the method, round trips, and refusal of malformed blocks.
#include "LZRW1KH.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "TestSeed.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// A plain, byte-at-a-time reading of the encoder, kept as close to the
// method's description as possible and free of every speed trick. The
// library's encoder must give exactly its bytes.

TBytes ReferenceCompress(const TBytes& in) {
  // The loop below codes one item per pass: a run, a copy or a literal. Items stand in groups of
  // up to 16, each headed by a two-byte control word in which a 1 bit marks a run or copy and a 0
  // bit a literal.
  const std::size_t len = in.size();
  // The method hashes the two bytes after the last-but-two position too; what
  // lies there cannot matter, so the reading uses 0.
  auto at = [&](std::size_t i) -> std::uint32_t { return i < len ? in[i] : 0u; };
  // A block holds at most 32768 bytes, so its positions 0 to 32767 fit a signed 16-bit slot and -1
  // is free to mark a slot not yet used. The table is new for each call, so no match can reach
  // into an earlier block.
  std::vector<std::int16_t> table(4096, -1);
  // The flag byte 40 marks the compressed form; the two zeros hold the place of the first control
  // word, which is known only once its items are coded.
  TBytes out{0x40, 0, 0};
  std::size_t controlAt = 1;
  std::uint32_t control = 0;
  unsigned items = 0;
  std::size_t p = 0;
  auto put = [&](std::size_t byte) { out.push_back(static_cast<std::uint8_t>(byte)); };
  // Coding stops as soon as the output is longer than the input, since the block is then stored
  // anyway. An input of 0 to 2 bytes never enters the loop, because the three bytes already in the
  // output exceed it.
  while (p < len && out.size() <= len) {
    // The full word is written back only when a further item follows. A block that ends with its
    // sixteenth item therefore reserves no empty control word behind it.
    if (items == 16) {
      // Control words are stored with the high byte first, unlike the container's length fields,
      // which start with the low byte.
      out[controlAt] = static_cast<std::uint8_t>(control >> 8);
      out[controlAt + 1] = static_cast<std::uint8_t>(control);
      controlAt = out.size();
      put(0);
      put(0);
      items = 0;
    }
    // The cap of 4095 keeps the stored length at 4095 - 16 = 4079 = 0FEF, so a longer run is
    // split: 4096 equal bytes give one run item and one literal.
    std::size_t run = 1;
    while (run < 4095 && p + run < len && in[p + run] == in[p]) ++run;
    std::uint32_t bit = 1;
    // A run is tried before the hash table and leaves the table untouched, so positions inside or
    // at the start of a run item are not found by later matches.
    if (run >= 16) {
      // A run item starts with a zero byte, and the high half of its next byte is zero as well,
      // because (4095 - 16) / 256 is 15. Read as a copy this would mean distance 0, which no copy
      // has, so the two kinds cannot be confused: 00 0F EF 61 is a run, 00 14 a copy.
      put(0);
      put((run - 16) / 256);
      put((run - 16) % 256);
      put(in[p]);
      p += run;
    } else {
      // Three bytes are mixed into 16 bits, so the product with 40543 stays within 32 bits. Bits 4
      // to 15 of the product choose one of the 4096 slots.
      const std::uint32_t h = ((at(p) * 16) ^ at(p + 1)) * 16 ^ at(p + 2);
      const std::size_t slot = ((h * 40543u) >> 4) & 0x0FFF;
      const int c = table[slot];
      // The slot takes the new position even when the old one gives no match, so the latest
      // position wins. Only positions where an item starts are entered; those skipped inside a
      // copy are not.
      table[slot] = static_cast<std::int16_t>(p);
      std::size_t count = 0;
      // The distance has 12 bits in the copy word, so 4095 is the farthest a copy can reach.
      // Different byte triples can share a slot, which is why the bytes themselves are compared
      // next.
      if (c != -1 && p - static_cast<std::size_t>(c) < 4096) {
        while (count < 18 && p + count < len && in[static_cast<std::size_t>(c) + count] == in[p + count]) ++count;
      }
      // A copy takes two bytes, so it pays from three bytes on. The word holds the distance in its
      // upper 12 bits and count - 3 in the lower four, giving counts of 3 to 18. In "abcabcabcabc"
      // the copy at position 3 has distance 3 and count 9: 3 * 16 + 6 = 54, stored as 00 36.
      if (count >= 3) {
        const std::size_t word = (p - static_cast<std::size_t>(c)) * 16 + count - 3;
        put(word >> 8);
        put(word & 0xFF);
        p += count;
      } else {
        put(in[p]);
        ++p;
        bit = 0;
      }
    }
    // New bits enter at the low end, so after sixteen items the first one sits in the top bit. The
    // mask drops the bits of the group before.
    control = ((control << 1) | bit) & 0xFFFF;
    ++items;
  }
  // A last group that is not full is moved up so that its first item also sits in the top bit:
  // three literals and a copy give the bits 0001 and the word 1000. With no items the control is 0
  // and the shift by 16 leaves it so.
  control <<= 16 - items;
  out[controlAt] = static_cast<std::uint8_t>(control >> 8);
  out[controlAt + 1] = static_cast<std::uint8_t>(control);
  // A compressed form exactly as long as the input is kept; only a longer one gives way to the
  // flag 80 and the plain bytes. That bounds the result at the input's length plus one.
  if (out.size() > len) {
    out.assign(1, 0x80);
    out.insert(out.end(), in.begin(), in.end());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Helpers. Buffers are exactly as large as the codec may use, so that the
// sanitizer build catches any access beyond them.

TBytes Hex(const std::string& text) {
  // Takes hex bytes separated by white space, such as "40 80 00". A piece that is no hex number
  // makes std::stoul throw.
  TBytes bytes;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return bytes;
}

TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

TBytes Repeat(const TBytes& piece, std::size_t times) {
  TBytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Compresses the whole input as one block. The size is passed as 16 bits, which holds the largest
// block of 32768 bytes and its stored form of 32769.
TBytes Encode(TLZR& codec, const TBytes& input) {
  const TBytes source(input);
  TBytes dest(input.size() + TLZR::DestSlack);
  const std::uint16_t n = codec.CompressBlock(source, dest, static_cast<std::uint16_t>(input.size()));
  // The stored form costs one flag byte, so no block may grow by more than that.
  EXPECT_LE(n, input.size() + 1);
  dest.resize(n);
  return dest;
}

// The area has exactly destSize bytes and is cut to the returned length, so a test can compare the
// result directly and can choose how much room the decoder gets.
TBytes Decode(TLZR& codec, const TBytes& block, std::size_t destSize = TLZR::MaxBlock) {
  TBytes dest(destSize);
  const std::uint16_t n = codec.DecompressBlock(block, dest, static_cast<std::uint16_t>(block.size()));
  dest.resize(n);
  return dest;
}

// Shows at most the first 64 bytes, so equal strings do not prove long blocks equal; the bytes are
// compared as well.
std::string HexOf(const TBytes& bytes) {
  std::string s;
  // Room for two digits, the space and the closing zero.
  char buf[4];
  for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
    std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
    s += buf;
  }
  return bytes.size() > 64 ? s + "..." : s;
}

// Bytes with no three-byte sequence repeated within a block: a match can only
// come from a deliberate copy.
TBytes Unrepeating(std::size_t n, std::uint32_t seed) {
  TBytes out;
  for (std::uint32_t i = 0; out.size() < n; ++i) {
    // Each 14-bit value becomes two bytes, the upper with bit 7 set and the lower without. Any
    // three bytes in a row hold one whole pair, and their top bits tell where it starts, so a
    // triple cannot recur until the 16384 values wrap, which is after 32768 bytes, the largest
    // block.
    const std::uint32_t v = (i + seed) & 0x3FFF;
    out.push_back(static_cast<std::uint8_t>(0x80 | (v >> 7)));
    out.push_back(static_cast<std::uint8_t>(v & 0x7F));
  }
  out.resize(n);
  return out;
}

// Needs an alphabet of at least 1, since alphabet - 1 is the upper bound. With 256 letters the sum
// wraps at eight bits and all byte values occur.
TBytes RandomBytes(std::mt19937& rng, std::size_t n, unsigned alphabet) {
  TBytes out(n);
  std::uniform_int_distribution<unsigned> pick(0, alphabet - 1);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + pick(rng));
  return out;
}

class LZRW1KHTest : public ::testing::Test {
protected:
  // One codec for every block of a test: each block must start from a clear table.
  TLZR Codec;

  // The byte comparison comes first: a block that differs from the plain reading is reported as
  // such and not decoded. An ASSERT leaves just this helper, so a caller's loop goes on with its
  // next input.
  void ExpectLikeReference(const TBytes& input) {
    const TBytes encoded = Encode(Codec, input);
    ASSERT_EQ(encoded, ReferenceCompress(input)) << "input size " << input.size() << ": " << HexOf(input);
    // An area just as long as the input leaves the decoder no spare room.
    ASSERT_EQ(Decode(Codec, encoded, input.size()), input);
  }
};

// ---------------------------------------------------------------------------

TEST_F(LZRW1KHTest, EncodesExactBlocks) {
  // Eighteen different letters are the longest copy there is. With 4077 bytes of z behind them the
  // second p18 lies 18 + 4077 = 4095 back, giving the copy word 4095 * 16 + 15 = FFFF; the z run
  // is stored as 4077 - 16 = 0FDD. One more z makes the distance 4096, and the eighteen letters
  // come out as literals.
  const TBytes p18 = Text("QWERTYUIOPASDFGHJK");
  struct Case {
    const char* name;
    TBytes input;
    TBytes encoded;
  } const cases[] = {
      {"empty input is stored", {}, Hex("80")},
      {"three bytes are stored", Text("abc"), Hex("80 61 62 63")},
      {"four equal bytes stored: the copy would make it longer", Text("aaaa"), Hex("80 61 61 61 61")},
      {"compressed form as long as the input is kept", Text("aaaaaa"), Hex("40 40 00 61 00 12")},
      {"32 equal bytes: one run item", TBytes(32, 'a'), Hex("40 80 00 00 00 10 61")},
      {"run of 15 is no run item but a copy from distance 1", TBytes(15, 'a'), Hex("40 40 00 61 00 1B")},
      {"run of 16 is the shortest run item", TBytes(16, 'a'), Hex("40 80 00 00 00 00 61")},
      {"run of 4095 is the longest run item", TBytes(4095, 'a'), Hex("40 80 00 00 0F EF 61")},
      {"run of 4096 continues with a literal", TBytes(4096, 'a'), Hex("40 80 00 00 0F EF 61 61")},
      {"copy overlapping its own output", Text("abcabcabcabc"), Hex("40 10 00 61 62 63 00 36")},
      {"copy capped at 18 bytes, the rest a second copy", Repeat(Text("abcdefghijklmnopqrstuvwxyz"), 2),
       Concat({Hex("40 00 00"), Text("abcdefghijklmnop"), Hex("00 30"), Text("qrstuvwxyz"), Hex("01 AF 01 A5")})},
      {"sixteen items fill a group and reserve no further control word", Repeat(Text("abcdefghijklmno"), 2),
       Concat({Hex("40 00 01"), Text("abcdefghijklmno"), Hex("00 FC")})},
      {"copy from distance 4095", Concat({p18, TBytes(4077, 'z'), p18}),
       Concat({Hex("40 00 00"), TBytes(p18.begin(), p18.begin() + 16), Hex("30 00"),
               TBytes(p18.begin() + 16, p18.end()), Hex("00 0F DD 7A FF FF")})},
      {"nothing from distance 4096", Concat({p18, TBytes(4078, 'z'), p18}),
       Concat({Hex("40 00 00"), TBytes(p18.begin(), p18.begin() + 16), Hex("20 00"),
               TBytes(p18.begin() + 16, p18.end()), Hex("00 0F DE 7A"), TBytes(p18.begin(), p18.begin() + 13),
               Hex("00 00"), TBytes(p18.begin() + 13, p18.end())})},
      {"32768 bytes that do not compress are stored", Unrepeating(32768, 3),
       Concat({Hex("80"), Unrepeating(32768, 3)})},
      {"32768 equal bytes: eight longest runs, a literal, a copy 00 14", TBytes(32768, 'a'),
       Concat({Hex("40 FF 40"), Repeat(Hex("00 0F EF 61"), 8), Hex("61 00 14")})},
  };
  // The hex strings are compared first for a readable difference, then the full bytes. The last
  // case adds up as 8 * 4095 = 32760 bytes of runs, one literal and a copy of 7 from distance 1: 1
  // * 16 + 4 = 14 hex. The runs left the table empty, hence the literal before the copy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexOf(Encode(Codec, c.input)), HexOf(c.encoded));
    EXPECT_EQ(Encode(Codec, c.input), c.encoded);
    EXPECT_EQ(Decode(Codec, c.encoded), c.input);
  }
}

TEST_F(LZRW1KHTest, MatchesPlainReadingOnEdgeData) {
  std::vector<std::pair<std::string, TBytes>> inputs;
  const TBytes sep = Text("<x>");
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u}) {
    inputs.emplace_back("equal bytes, " + std::to_string(n), TBytes(n, 'a'));
    inputs.emplace_back("unrepeating, " + std::to_string(n), Unrepeating(n, 5));
  }
  // The lengths lie around the points where the coding changes: 16 for the first run item, 4095
  // for the longest, 4111 = 4095 + 16 for a rest that is itself a run item, 8190 for two longest
  // runs, and the block limit.
  for (std::size_t run : {15u, 16u, 17u, 4094u, 4095u, 4096u, 4097u, 4111u, 4112u, 8190u, 8191u, 32767u, 32768u}) {
    inputs.emplace_back("run of " + std::to_string(run), TBytes(run, 'r'));
    // The two separators add six bytes, so the runs of 32767 and 32768 are left without
    // surrounding text to stay within a block.
    if (run + 6 <= TLZR::MaxBlock)
      inputs.emplace_back("run of " + std::to_string(run) + " between text", Concat({sep, TBytes(run, 'r'), sep}));
  }
  for (std::size_t distance : {4094u, 4095u, 4096u, 4097u}) {
    // The head uses values from 2000 hex up and the filler values from 7 to at most 2043, so the
    // two share no triple. The second head can match only the first, at exactly the distance
    // wanted.
    const TBytes head = Unrepeating(24, 0x2000);
    inputs.emplace_back("match at distance " + std::to_string(distance),
                        Concat({head, Unrepeating(distance - head.size(), 7), head}));
  }
  std::mt19937 rng(20261220);
  for (std::size_t n : {32767u, 32768u}) {
    inputs.emplace_back("random " + std::to_string(n), RandomBytes(rng, n, 256));
    inputs.emplace_back("four letters " + std::to_string(n), RandomBytes(rng, n, 4));
    inputs.emplace_back("text-like " + std::to_string(n), RandomBytes(rng, n, 20));
  }
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    ExpectLikeReference(input);
  }
}

TEST_F(LZRW1KHTest, MatchesPlainReadingOnRandomBlocks) {
  // The seed goes into the trace, so a failing block can be produced again.
  const std::uint32_t seed = testsupport::TestSeed();
  SCOPED_TRACE(testsupport::SeedTrace(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(0, TLZR::MaxBlock);
  std::uniform_int_distribution<unsigned> alphabet(1, 40);
  for (int i = 0; i < 60; ++i) {
    // Runs of random lengths mixed into few-letter text: runs, copies and
    // literals meet at every kind of boundary.
    TBytes input = RandomBytes(rng, size(rng), alphabet(rng));
    // The step is at least 1, so the loop ends, and the test with at + 1 also holds for an empty
    // input. Runs of up to 4199 bytes pass the cap of 4095 now and then and may overlap the ones
    // before.
    for (std::size_t at = 0; at + 1 < input.size(); at += 1 + rng() % 3000) {
      const std::size_t n = std::min<std::size_t>(rng() % 4200, input.size() - at);
      std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, input[at]);
    }
    ExpectLikeReference(input);
  }
}

TEST_F(LZRW1KHTest, MatchesPlainReadingOnCorpus) {
  const std::filesystem::path dir = OVL_CORPUS_DIR;
  // A missing corpus skips the test instead of failing it.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus missing: " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const TBytes file = testsupport::ReadFileBytes(entry.path());
    // Each file is cut into blocks of the largest size, the last one shorter. An empty file gives
    // no block.
    for (std::size_t at = 0; at < file.size(); at += TLZR::MaxBlock) {
      const auto from = file.begin() + static_cast<std::ptrdiff_t>(at);
      const TBytes block(from,
                         from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(TLZR::MaxBlock, file.size() - at)));
      ExpectLikeReference(block);
    }
  }
}

TEST_F(LZRW1KHTest, BytesAfterTheLengthDoNotMatter) {
  struct Case {
    const char* name;
    TBytes input;
    TBytes tail;
  } const cases[] = {
      {"a run that the tail would lengthen", TBytes(17, 'a'), TBytes(64, 'a')},
      {"a short run that the tail would make a run item", TBytes(10, 'a'), TBytes(64, 'a')},
      {"a match that the tail would lengthen", Text("abcdefghabcdefgh"), Text("ijklmnopqrstuvwxyz")},
      {"hash bytes of the last positions", Text("xyzwxy"), Text("zwxyzw")},
  };
  // The source span goes on past the length passed in, and the result must equal that of a source
  // ending there. For 17 bytes of a followed by 64 more, the run item must still say 17, stored as
  // 17 - 16 = 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes withTail = Concat({c.input, c.tail});
    TBytes dest(withTail.size() + TLZR::DestSlack);
    const std::uint16_t n = Codec.CompressBlock(withTail, dest, static_cast<std::uint16_t>(c.input.size()));
    dest.resize(n);
    EXPECT_EQ(dest, Encode(Codec, c.input));
  }
}

TEST_F(LZRW1KHTest, ExpandsEveryValidBlock) {
  struct Case {
    const char* name;
    TBytes block;
    TBytes expanded;
  } const cases[] = {
      {"length 0 gives nothing", {}, {}},
      {"length 1 gives nothing, stored flag", Hex("80"), {}},
      {"length 1 gives nothing, compressed flag", Hex("40"), {}},
      {"length 1 gives nothing, any flag", Hex("FF"), {}},
      {"a control word and no items", Hex("40 00 00"), {}},
      {"any flag but 80 means compressed", Hex("00 00 00 61"), Text("a")},
      {"bits after the last item are ignored", Hex("40 7F FF 61"), Text("a")},
      {"copy 00 14 is a copy, not a run", Hex("40 40 00 61 00 14"), TBytes(8, 'a')},
      {"longest run the format holds, 4111", Hex("40 80 00 00 0F FF 62"), TBytes(4111, 'b')},
      {"copy from 8 back overlapping its output", Concat({Hex("40 00 80"), Text("abcdefgh"), Hex("00 8F")}),
       Concat({Text("abcdefgh"), Text("abcdefgh"), Text("abcdefgh"), Text("ab")})},
      {"stored block of 32769 bytes gives 32768", Concat({Hex("80"), Unrepeating(32768, 1)}), Unrepeating(32768, 1)},
      {"32768 bytes from runs, the last ending at the limit",
       Concat({Hex("40 FF 00"), Repeat(Hex("00 0F FF 61"), 7), Hex("00 0F 87 61")}), TBytes(32768, 'a')},
  };
  // The limit case adds up as 7 * 4111 = 28777 bytes plus a run of 0F87 + 16 = 3991, which makes
  // exactly 32768. Each block is expanded twice, with ample room and with none to spare.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(Codec, c.block), c.expanded);
    // An area just as long as the expansion is enough.
    EXPECT_EQ(Decode(Codec, c.block, c.expanded.size()), c.expanded);
  }
}

TEST_F(LZRW1KHTest, RefusesMalformedBlocks) {
  // A control word with all its sixteen literals: whatever follows must begin with a second
  // control word, so a single byte behind it is a word cut short.
  const TBytes group16 = Concat({Hex("40 00 00"), Text("abcdefghijklmnop")});
  std::mt19937 rng(7);
  // Compressed input that expands to 32768 bytes; a destination of 32767 must be refused only at
  // the very end of the block.
  const TBytes longBlock = Encode(Codec, RandomBytes(rng, 32768, 12));
  struct Case {
    const char* name;
    TBytes block;
    std::size_t destSize;
  } const cases[] = {
      {"copy before the start of the output", Hex("40 80 00 00 14"), 32768},
      {"copy reaching one byte before the start", Hex("40 40 00 61 00 20"), 32768},
      {"copy from 4095 back early in the block", Hex("40 40 00 61 FF F0"), 32768},
      {"output beyond 32768 bytes from runs", Concat({Hex("40 FF 80"), Repeat(Hex("00 0F FF 61"), 9)}), 40000},
      {"output beyond 32768 bytes from a last literal",
       Concat({Hex("40 FF 00"), Repeat(Hex("00 0F FF 61"), 7), Hex("00 0F 87 61 61")}), 40000},
      {"output beyond the destination, run", Hex("40 80 00 00 00 10 61"), 31},
      {"output beyond the destination, copy", Hex("40 40 00 61 00 1B"), 14},
      {"output beyond the destination, literal", Hex("40 00 00 61 62 63"), 2},
      {"stored block beyond the destination", Concat({Hex("80"), Text("abcdefghij")}), 9},
      {"stored block beyond 32768 bytes", Concat({Hex("80"), TBytes(32769, 'a')}), 40000},
      {"copy before the start, in a long block", Concat({Hex("40 80 00 00 14"), TBytes(100, 'x')}), 32768},
      {"copy from 16 back after 15 literals, in a long block",
       Concat({Hex("40 00 01"), TBytes(15, 'x'), Hex("01 0F"), TBytes(100, 'x')}), 32768},
      {"literals beyond the destination, in a long block", Concat({Hex("40 00 00"), TBytes(100, 'x')}), 10},
      {"a long block one byte beyond the destination", longBlock, 32767},
      {"a copy beyond the destination, in a long block",
       Concat({Hex("40 00 00"), Text("abcdefghijklmnop"), Hex("08 00"), Text("qrst"), Hex("01 4F"), TBytes(100, 'x')}),
       36},
      {"control word cut short", Hex("40 00"), 32768},
      {"second control word cut short", Concat({group16, Hex("00")}), 32768},
      {"copy cut short", Hex("40 40 00 61 00"), 32768},
      {"run cut short", Hex("40 80 00 00 00 10"), 32768},
      {"run with only its first byte", Hex("40 80 00 00"), 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The area has just the case's size. Where that is 40000 the block limit is what must stop the
    // output: nine runs of 4111 give 36999 bytes, which would fit the area but not a block. In the
    // case with 36 bytes, 20 literals and a copy of 18 would need 38.
    TBytes dest(c.destSize);
    try {
      Codec.DecompressBlock(c.block, dest, static_cast<std::uint16_t>(c.block.size()));
      ADD_FAILURE() << "block accepted";
    } catch (const ELzrw1KHCompressor& e) {
      // One message serves all kinds of damage, so callers cannot tell them apart by it.
      EXPECT_EQ(e.Message(), "LZRW1KH : corrupt block");
    }
  }
}

TEST_F(LZRW1KHTest, RefusesArgumentsOutsideTheContract) {
  TBytes source(100, 'a');
  // One byte short of the 100 + 6 that the compressor asks for. Wrong arguments raise an
  // assertion, not the codec's exception for corrupt data.
  TBytes dest(105);
  EXPECT_THROW(Codec.CompressBlock(source, dest, 100), rtl::EAssertionFailed) << "dest without its 6 bytes";
  TBytes big(40000);
  EXPECT_THROW(Codec.CompressBlock(big, big, 32769), rtl::EAssertionFailed) << "block above 32768 bytes";
  EXPECT_THROW(Codec.CompressBlock(source, big, 101), rtl::EAssertionFailed) << "length beyond the source";
  EXPECT_THROW(Codec.DecompressBlock(source, big, 101), rtl::EAssertionFailed) << "length beyond the block";
}

}  // namespace

// The hash table is the codec's one allocation, a nothrow array new; a
// replaced nothrow array allocation lets the test make it fail. The other
// array forms are replaced with it, out of line and never cloned, so that
// every new[] and delete[] of the program still pair up (and a tool that puts
// its own allocator in their place, like valgrind, takes all of them).
#if defined(__clang__)
#define LZR_OUT_OF_LINE [[gnu::noinline]]
#else
// In GCC noipa stops inlining, cloning and other analysis across calls; clang does not have it and
// gets noinline.
#define LZR_OUT_OF_LINE [[gnu::noipa]]
#endif

namespace {
// Only the nothrow array form looks at this flag. It has to be cleared again right after the
// allocation under test, before other code asks for memory that way.
bool FailArrayNew = false;
}

// A size of 0 is raised to 1, because malloc(0) may return null and null must mean failure here.
LZR_OUT_OF_LINE void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (FailArrayNew) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
// This form ignores the flag, so vectors and strings keep working while it is set.
LZR_OUT_OF_LINE void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms give the memory to free, matching the malloc in the two forms of new[] above.
LZR_OUT_OF_LINE void operator delete[](void* p) noexcept { std::free(p); }
LZR_OUT_OF_LINE void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Whether the replacement above is the allocator in use.
bool AllocationFailureCanBeInjected() {
  // The operator is called directly, not through a new expression, since a compiler may drop the
  // allocation of an unused new expression. If another allocator answers, the pointer is not null;
  // it is released and the test is skipped.
  FailArrayNew = true;
  void* const p = operator new[](16, std::nothrow);
  FailArrayNew = false;
  operator delete[](p);
  return p == nullptr;
}

TEST(LZRW1KHConstruction, ReportsMissingHashTableMemory) {
  if (!AllocationFailureCanBeInjected()) GTEST_SKIP() << "another allocator replaces the test's operator new[]";
  FailArrayNew = true;
  // The flag is cleared on both ways out, first of all, so that reporting the result does not run
  // into the refused allocations.
  try {
    TLZR codec;
    FailArrayNew = false;
    ADD_FAILURE() << "constructed without a table";
  } catch (const ELzrw1KHCompressor& e) {
    FailArrayNew = false;
    EXPECT_EQ(e.Message(), "LZRW1KH : no memory for HASH table");
  }
}

}  // namespace
