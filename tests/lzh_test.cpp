// Tests of the LZH codec: exact streams, the encoder's match choices, the
// model, safe decoding of damaged and truncated streams, callbacks and
// failures, round trips over generated inputs and the corpus.
#include "lzh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Allocation failure injection: while armed, every allocation as large as
// the codec's table block fails. All forms are replaced, out of line and
// never cloned, so that every allocation of the test program pairs malloc
// with free (and a tool that interposes its own allocator, like valgrind,
// takes all of them).
#if defined(__clang__)
#define OUT_OF_LINE [[gnu::noinline]]
#else
#define OUT_OF_LINE [[gnu::noipa]]
#endif

namespace {
bool FailTableAllocations = false;

void* Allocate(std::size_t size) {
  if (FailTableAllocations && size >= sizeof(ovl::lzh_detail::TTables)) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

OUT_OF_LINE void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) {
    return p;
  }
  throw std::bad_alloc();
}
OUT_OF_LINE void* operator new[](std::size_t size) { return operator new(size); }
OUT_OF_LINE void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
OUT_OF_LINE void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
OUT_OF_LINE void operator delete(void* p) noexcept { std::free(p); }
OUT_OF_LINE void operator delete[](void* p) noexcept { std::free(p); }
OUT_OF_LINE void operator delete(void* p, std::size_t) noexcept { std::free(p); }
OUT_OF_LINE void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
OUT_OF_LINE void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
OUT_OF_LINE void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace ovl::lzh_detail;
using Bytes = std::vector<std::uint8_t>;

Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (const int v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The input side of a call: hands out Data one byte per call, then 0 for
// ever; counts the calls.
struct TSource {
  std::span<const std::uint8_t> Data;
  std::size_t Pos = 0;
  int Calls = 0;

  auto Callback() {
    return [this](std::uint8_t* buffer, std::uint16_t wanted, std::uint16_t& actual) {
      ++Calls;
      EXPECT_EQ(wanted, 1);
      if (Pos < Data.size()) {
        *buffer = Data[Pos++];
        actual = 1;
      } else {
        actual = 0;
      }
    };
  }
};

struct TSink {
  Bytes Data;
  int Calls = 0;

  auto Callback() {
    return [this](const std::uint8_t* buffer, std::uint16_t count, std::uint16_t& actual) {
      ++Calls;
      EXPECT_EQ(count, 1);
      Data.push_back(*buffer);
      actual = count;
    };
  }
};

struct TEncoded {
  Bytes Stream;
  std::int32_t Consumed = -1;
  int ReadCalls = 0;
};

TEncoded EncodeAll(std::span<const std::uint8_t> input, TLZH& lzh) {
  TSource source{input};
  TSink sink;
  TEncoded result;
  lzh.Encode(result.Consumed, source.Callback(), sink.Callback());
  EXPECT_EQ(sink.Calls, static_cast<int>(sink.Data.size()));
  result.Stream = std::move(sink.Data);
  result.ReadCalls = source.Calls;
  return result;
}

TEncoded EncodeAll(std::span<const std::uint8_t> input) {
  TLZH lzh;
  return EncodeAll(input, lzh);
}

struct TDecoded {
  Bytes Output;
  int ReadCalls = 0;
};

TDecoded DecodeAll(std::span<const std::uint8_t> stream, std::int32_t size) {
  TSource source{stream};
  TSink sink;
  TLZH lzh;
  lzh.Decode(size, source.Callback(), sink.Callback());
  return {std::move(sink.Data), source.Calls};
}

// One coded item: a literal (Symbol < 256) or a match of Symbol - 253 bytes.
struct TToken {
  int Symbol = 0;
  int Position = -1;
  int CodeLength = 0;  // bits of the Huffman code, as read
  long EndBit = 0;     // stream bits consumed up to the end of this item
  bool operator==(const TToken& o) const { return Symbol == o.Symbol && Position == o.Position; }
};

TToken Lit(int byte) { return {byte, -1}; }
TToken Match(int length, int position) { return {length + 253, position}; }
int Length(const TToken& t) { return t.Symbol < 256 ? 1 : t.Symbol - 253; }

void PrintTo(const TToken& t, std::ostream* os) {
  if (t.Symbol < 256) {
    *os << "Lit(" << t.Symbol << ")";
  } else {
    *os << "Match(" << Length(t) << ", " << t.Position << ")";
  }
}

// Reads a stream back into its items with the codec's own model and bit
// reader, for tests of what the encoder chose.
std::vector<TToken> ParseTokens(std::span<const std::uint8_t> stream, std::int64_t size) {
  const auto tables = AllocTables();
  StartModel(*tables);
  TSource source{stream};
  auto read = source.Callback();
  TBitReader<decltype(read)> in{read};
  const auto bitsRead = [&] { return 8L * source.Calls - in.InBitCount; };
  std::vector<TToken> tokens;
  for (std::int64_t count = 0; count < size;) {
    TToken t;
    const long start = bitsRead();
    t.Symbol = DecodeChar(*tables, in);
    t.CodeLength = static_cast<int>(bitsRead() - start);
    if (t.Symbol >= 256) {
      t.Position = DecodePosition(in);
    }
    t.EndBit = bitsRead();
    count += Length(t);
    tokens.push_back(t);
  }
  return tokens;
}

// Writes items as the encoder would, for decoder tests with hand-made
// streams (position values the encoder never produces).
Bytes BuildStream(const std::vector<TToken>& tokens) {
  const auto tables = AllocTables();
  StartModel(*tables);
  TSink sink;
  auto write = sink.Callback();
  TBitWriter<decltype(write)> out{write};
  for (const TToken& t : tokens) {
    const TCode code = CodeOf(*tables, t.Symbol);
    out.PutCode(code.Length, code.Bits);
    UpdateModel(*tables, t.Symbol);
    if (t.Symbol >= 256) {
      const auto high = static_cast<std::size_t>(t.Position >> 6);
      out.PutCode(PositionTables.EncodeLength[high], static_cast<std::uint32_t>(PositionTables.EncodeCode[high]) << 24);
      out.PutCode(6, static_cast<std::uint32_t>(t.Position & 63) << 26);
    }
  }
  out.FlushBits();
  return sink.Data;
}

Bytes RandomBytes(std::size_t n, std::uint32_t seed, int alphabet = 256) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(gen() % static_cast<std::uint32_t>(alphabet));
  }
  return out;
}

// Word salad: compressible like text, with matches at all distances.
Bytes PseudoText(std::size_t n, std::uint32_t seed) {
  static const char* const Words[] = {"the ",      "codec ",   "ring ",   "of ", "tree ",   "and ", "match ",  "a ",
                                      "position ", "Huffman ", "symbol ", "\n",  "length ", "bit ", "stream, "};
  std::mt19937 gen(seed);
  Bytes out;
  while (out.size() < n) {
    const std::string w = Words[gen() % std::size(Words)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

// -------------------------------------------------------------------------

TEST(LzhStream, KnownInputsCodeToKnownStreams) {
  struct Case {
    const char* Name;
    Bytes Input;
    Bytes Stream;
    int EncodeReads;
  };
  Bytes alternating;
  for (int i = 0; i < 60; ++i) {
    alternating.push_back(i % 2 == 0 ? 0x61 : 0x62);
  }
  const Case cases[] = {
      {"empty input writes nothing", {}, {}, 1},
      {"three 9-bit literals and five filler bits", Text("abc"), B({0xF6, 0xFB, 0xBD, 0xE0}), 7},
      {"8-bit code fills a byte, no flush byte", B({0x74}), B({0x00}), 3},
      {"single 9-bit literal", B({0x61}), B({0xF6, 0x80}), 3},
      {"match overlapping its own output", Bytes(40, 0x61), B({0xF6, 0xD8, 0x00, 0x00}), 43},
      {"match of 9 at position value 2", Text("abcabcabcabc"), B({0xF6, 0xFB, 0xBD, 0xF2, 0x40, 0x20}), 17},
      {"full look-ahead, match of 58 at value 1", alternating, B({0xF6, 0xFB, 0xB0, 0xC0, 0x20}), 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TEncoded e = EncodeAll(c.Input);
    EXPECT_EQ(e.Stream, c.Stream);
    EXPECT_EQ(e.Consumed, static_cast<std::int32_t>(c.Input.size()));
    EXPECT_EQ(e.ReadCalls, c.EncodeReads);

    const TDecoded d = DecodeAll(c.Stream, static_cast<std::int32_t>(c.Input.size()));
    EXPECT_EQ(d.Output, c.Input);
    // The reader keeps 9 to 16 bits buffered: exactly one byte past the data.
    EXPECT_EQ(d.ReadCalls, c.Input.empty() ? 0 : static_cast<int>(c.Stream.size()) + 1);
  }
}

TEST(LzhStream, PositionPrefixCodeIsTheCanonicalTable) {
  struct Group {
    int FirstHigh;
    int LastHigh;
    int Length;
    int FirstCode;
    int Step;
  };
  const Group groups[] = {{0, 0, 3, 0x00, 0x20},   {1, 3, 4, 0x20, 0x10},   {4, 11, 5, 0x50, 0x08},
                          {12, 23, 6, 0x90, 0x04}, {24, 47, 7, 0xC0, 0x02}, {48, 63, 8, 0xF0, 0x01}};
  for (const Group& g : groups) {
    for (int h = g.FirstHigh; h <= g.LastHigh; ++h) {
      SCOPED_TRACE("upper six bits " + std::to_string(h));
      const auto hi = static_cast<std::size_t>(h);
      const int code = g.FirstCode + (h - g.FirstHigh) * g.Step;
      EXPECT_EQ(PositionTables.EncodeLength[hi], g.Length);
      EXPECT_EQ(PositionTables.EncodeCode[hi], code);
      // Every byte that starts with this code decodes to it.
      for (int b = code; b < code + g.Step; ++b) {
        EXPECT_EQ(PositionTables.DecodeValue[static_cast<std::size_t>(b)], h);
        EXPECT_EQ(PositionTables.DecodeLength[static_cast<std::size_t>(b)], g.Length);
      }
    }
  }
}

TEST(LzhModel, StartingCodesAreNineBitsBelow116AndEightFrom116) {
  const auto tables = AllocTables();
  StartModel(*tables);
  for (int s = 0; s < SymbolCount; ++s) {
    EXPECT_EQ(CodeOf(*tables, s).Length, s < 116 ? 9 : 8) << "symbol " << s;
  }
  EXPECT_EQ(CodeOf(*tables, 97).Bits, 0b111101101u << 23);
  EXPECT_EQ(CodeOf(*tables, 116).Bits, 0u);
}

// Checks the model's structure: nodes sorted by frequency, the root at 626,
// children in even/odd pairs that point back, each internal frequency the
// sum of its children, each symbol in exactly one leaf.
void ExpectValidModel(const TTables& t) {
  std::vector<int> leafOf(SymbolCount, -1);
  for (int i = 0; i < NodeCount; ++i) {
    ASSERT_LE(t.HuffFreq[i], t.HuffFreq[i + 1]) << "slot " << i;
    const int c = t.HuffChild[i];
    if (c >= LeafBase) {
      ASSERT_LT(c - LeafBase, SymbolCount);
      ASSERT_EQ(leafOf[static_cast<std::size_t>(c - LeafBase)], -1);
      leafOf[static_cast<std::size_t>(c - LeafBase)] = i;
      ASSERT_EQ(t.HuffParent[c], i);
      ASSERT_GE(t.HuffFreq[i], 1);
    } else {
      ASSERT_EQ(c % 2, 0);
      ASSERT_LT(c + 1, i);
      ASSERT_EQ(t.HuffParent[c], i);
      ASSERT_EQ(t.HuffParent[c + 1], i);
      ASSERT_EQ(t.HuffFreq[i], t.HuffFreq[c] + t.HuffFreq[c + 1]);
    }
  }
  ASSERT_EQ(t.HuffFreq[NodeCount], 0xFFFF);
  ASSERT_EQ(t.HuffParent[RootNode], 0);
}

TEST(LzhModel, RebuildsAtSymbol32455AndHalvesEveryLeaf) {
  const auto tables = AllocTables();
  TTables& t = *tables;
  StartModel(t);
  std::mt19937 gen(5);
  std::geometric_distribution<int> skewed(0.05);
  int rebuilds = 0;
  for (int n = 1; n <= 100000; ++n) {
    const int s = skewed(gen) % SymbolCount;
    if (t.HuffFreq[RootNode] != MaxFreq) {
      UpdateModel(t, s);
      continue;
    }
    if (rebuilds == 0) {
      EXPECT_EQ(n, 32455);
    }
    ++rebuilds;
    std::array<int, SymbolCount> before{};
    for (int i = 0; i < NodeCount; ++i) {
      if (t.HuffChild[i] >= LeafBase) {
        before[static_cast<std::size_t>(t.HuffChild[i] - LeafBase)] = t.HuffFreq[i];
      }
    }
    UpdateModel(t, s);
    ASSERT_NO_FATAL_FAILURE(ExpectValidModel(t));
    for (int sym = 0; sym < SymbolCount; ++sym) {
      const int expected = (before[static_cast<std::size_t>(sym)] + 1) / 2 + (sym == s ? 1 : 0);
      EXPECT_EQ(t.HuffFreq[t.HuffParent[sym + LeafBase]], expected) << "symbol " << sym;
    }
  }
  EXPECT_GE(rebuilds, 3);
  ExpectValidModel(t);
}

// Nine symbols whose counts grow like the Fibonacci numbers (325 times 1,
// 1, 2, 3, 5, ...; 28,600 in all, below the rebuild) stack the tree into a
// chain above the 305 symbols still at count 1, whose codes then pass 16
// bits. Ends with each of those rare symbols once.
std::vector<int> FibonacciSkewedSymbols() {
  std::vector<int> symbols;
  long a = 1;
  long b = 1;
  for (int s = 0; s < 9; ++s) {
    symbols.insert(symbols.end(), static_cast<std::size_t>(325 * a), FirstLengthSymbol + s);
    const long next = a + b;
    a = b;
    b = next;
  }
  std::mt19937 gen(11);
  std::shuffle(symbols.begin(), symbols.end(), gen);
  for (int s = 0; s < SymbolCount; ++s) {
    if (s < FirstLengthSymbol || s >= FirstLengthSymbol + 9) {
      symbols.push_back(s);
    }
  }
  return symbols;
}

TEST(LzhModel, CodesLongerThan16BitsAreWrittenWholeAndReadBack) {
  const std::vector<int> symbols = FibonacciSkewedSymbols();
  const auto tables = AllocTables();
  StartModel(*tables);
  TSink sink;
  auto write = sink.Callback();
  TBitWriter<decltype(write)> out{write};
  int longest = 0;
  for (const int s : symbols) {
    const TCode code = CodeOf(*tables, s);
    longest = std::max(longest, code.Length);
    out.PutCode(code.Length, code.Bits);
    UpdateModel(*tables, s);
  }
  out.FlushBits();
  EXPECT_GT(longest, 16);

  StartModel(*tables);
  TSource source{sink.Data};
  auto read = source.Callback();
  TBitReader<decltype(read)> in{read};
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    ASSERT_EQ(DecodeChar(*tables, in), symbols[i]) << "symbol #" << i;
  }
}

// An input that does the same through Encode: 31,000 runs of one byte each,
// of 3 to 11 bytes, the lengths in Fibonacci proportions (per 88 runs: 34 of
// 3, 21 of 11, 13 of 4, 8 of 5, 5 of 6, 3 of 7, 2 of 8, one each of 9 and
// 10), then the byte 0xFF: 180,310 bytes. Every run codes as one match of
// its own length, so nine length symbols take almost all counts, each of
// the 31 run bytes is one literal, and the 274 other symbols stay at 1
// until the final 0xFF, whose code is 18 bits.
//
// A match for a run of byte a can only start in an earlier run of a. It
// reaches the run's length n when the window holds n or more bytes of such
// a run, and goes on into the next run only if an earlier a-run of n or more
// bytes was followed by the same byte. So:
// - the 31 values go in blocks that visit each once, block b stepping by
//   b mod 30 + 1 (31 is prime), which makes every ordered pair of values
//   recur only after 30 blocks, 930 runs or at least 5,308 bytes: farther
//   back than the window reaches;
// - each value takes the length table at stride 53 (close to 88 / golden
//   ratio; offset 19 per value), so its 11-byte runs are never more than 5
//   of its runs (1,182 bytes) apart;
// - the first block gives each value 12 bytes, a literal and a match of 11
//   overlapping itself.
Bytes SkewedRuns() {
  constexpr int Values = 31;
  const std::pair<int, int> shares[] = {{3, 34}, {11, 21}, {4, 13}, {5, 8}, {6, 5}, {7, 3}, {8, 2}, {9, 1}, {10, 1}};
  std::vector<int> lengths;
  for (const auto& [length, count] : shares) {
    lengths.insert(lengths.end(), static_cast<std::size_t>(count), length);
  }
  const auto period = static_cast<int>(lengths.size());
  const auto value = [](int v) { return static_cast<std::uint8_t>('A' + v); };
  Bytes out;
  for (int v = 0; v < Values; ++v) {
    out.insert(out.end(), 12, value(v));
  }
  for (int block = 1; block <= 1000; ++block) {
    const int step = block % (Values - 1) + 1;
    for (int j = 0; j < Values; ++j) {
      const int v = j * step % Values;
      const int n = lengths[static_cast<std::size_t>((53 * block + 19 * v) % period)];
      out.insert(out.end(), static_cast<std::size_t>(n), value(v));
    }
  }
  out.push_back(0xFF);
  return out;
}

TEST(LzhCodec, SkewedRunLengthsMakeEncodeWriteAnEighteenBitCode) {
  const Bytes input = SkewedRuns();
  const auto size = static_cast<std::int32_t>(input.size());
  const TEncoded e = EncodeAll(input);
  ASSERT_EQ(DecodeAll(e.Stream, size).Output, input);
  // The decoder's model stays in step with the encoder's and walks each
  // code bit by bit, so the bits it takes for a symbol are the code the
  // encoder wrote.
  const std::vector<TToken> tokens = ParseTokens(e.Stream, size);
  const auto literals = std::count_if(tokens.begin(), tokens.end(), [](const TToken& t) { return t.Symbol < 256; });
  EXPECT_EQ(literals, 32) << "a run did not code as one match";
  const auto longest = std::max_element(tokens.begin(), tokens.end(),
                                        [](const TToken& a, const TToken& b) { return a.CodeLength < b.CodeLength; });
  EXPECT_EQ(longest->CodeLength, 18);
  EXPECT_EQ(*longest, Lit(0xFF));
}

TEST(LzhEncoder, ChoosesMatchesByTheTreeRules) {
  Bytes unique60;
  for (int k = 0; k < 60; ++k) {
    unique60.push_back(static_cast<std::uint8_t>(0x40 + k));
  }
  Bytes thrice = unique60;
  thrice.push_back('#');
  thrice.insert(thrice.end(), unique60.begin(), unique60.end());
  thrice.push_back('$');
  thrice.insert(thrice.end(), unique60.begin(), unique60.end());
  thrice.push_back('%');
  std::vector<TToken> thriceTokens;
  for (const auto b : unique60) {
    thriceTokens.push_back(Lit(b));
  }
  for (const TToken t : {Lit('#'), Match(60, 60), Lit('$'), Match(60, 60), Lit('%')}) {
    thriceTokens.push_back(t);
  }

  struct Case {
    const char* Name;
    Bytes Input;
    std::vector<TToken> Tokens;
  };
  const Case cases[] = {
      {"nearer of two equal matches on the path wins",
       Text("abcd1abcd2abcd3"),
       {Lit('a'), Lit('b'), Lit('c'), Lit('d'), Lit('1'), Match(4, 4), Lit('2'), Match(4, 4), Lit('3')}},
      {"longer match beats a nearer shorter one",
       Text("abcdefXabczabcdefZ"),
       {Lit('a'), Lit('b'), Lit('c'), Lit('d'), Lit('e'), Lit('f'), Lit('X'), Match(3, 6), Lit('z'), Match(6, 10),
        Lit('Z')}},
      {"a 60-byte match replaces its node, so the newer copy is found", thrice, thriceTokens},
      {"match cut to the bytes left", Bytes(10, 0), {Lit(0), Match(9, 0)}},
      {"tail shorter than 3 bytes goes as literals",
       B({'a', 'b', 0, 'a', 'b'}),
       {Lit('a'), Lit('b'), Lit(0), Lit('a'), Lit('b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TEncoded e = EncodeAll(c.Input);
    EXPECT_EQ(ParseTokens(e.Stream, static_cast<std::int64_t>(c.Input.size())), c.Tokens);
    EXPECT_EQ(DecodeAll(e.Stream, static_cast<std::int32_t>(c.Input.size())).Output, c.Input);
  }
}

TEST(LzhEncoder, WindowReachesBack4036Bytes) {
  // A 3-byte pattern, filler that matches nothing, and the pattern again at
  // distance 4036 (position value 4035, the farthest) or 4037 (out of reach).
  struct Case {
    int Distance;
    TToken Expected;
  };
  const Case cases[] = {{4036, Match(3, 4035)}, {4037, Lit(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE("distance " + std::to_string(c.Distance));
    Bytes input = B({1, 2, 3});
    std::mt19937 gen(9);
    while (input.size() < static_cast<std::size_t>(c.Distance)) {
      input.push_back(static_cast<std::uint8_t>(0x80 + gen() % 128));
    }
    input.insert(input.end(), {1, 2, 3});
    const TEncoded e = EncodeAll(input);
    const std::vector<TToken> tokens = ParseTokens(e.Stream, static_cast<std::int64_t>(input.size()));
    std::size_t at = 0;
    auto t = tokens.begin();
    for (; t != tokens.end() && at < static_cast<std::size_t>(c.Distance); ++t) {
      at += static_cast<std::size_t>(Length(*t));
    }
    ASSERT_EQ(at, static_cast<std::size_t>(c.Distance));
    ASSERT_NE(t, tokens.end());
    EXPECT_EQ(*t, c.Expected);
    EXPECT_EQ(DecodeAll(e.Stream, static_cast<std::int32_t>(input.size())).Output, input);
  }
}

TEST(LzhDecoder, AnyPositionValueCopiesFromTheRingModulo4096) {
  // The ring at the start: spaces below 4036, zero from there on.
  const auto expectedOutput = [](const std::vector<TToken>& tokens) {
    std::array<std::uint8_t, RingSize> ring{};
    std::fill(ring.begin(), ring.begin() + RingStart, RingFill);
    int r = RingStart;
    Bytes out;
    for (const TToken& t : tokens) {
      const int start = r - (t.Symbol < 256 ? 0 : t.Position + 1);
      for (int k = 0; k < Length(t); ++k) {
        const std::uint8_t b = t.Symbol < 256 ? static_cast<std::uint8_t>(t.Symbol)
                                              : ring[static_cast<std::size_t>((start + k) & RingMask)];
        out.push_back(b);
        ring[static_cast<std::size_t>(r)] = b;
        r = (r + 1) & RingMask;
      }
    }
    return out;
  };
  const std::vector<TToken> literals = {Lit('A'), Lit('B'), Lit('C'), Lit('D'), Lit('E'), Lit('F'), Lit('G'), Lit('H')};
  for (const int v : {0, 7, 100, 4035, 4036, 4040, 4043, 4044, 4090, 4095}) {
    SCOPED_TRACE("position value " + std::to_string(v));
    std::vector<TToken> tokens = literals;
    tokens.push_back(Match(60, v));
    tokens.push_back(Lit('Z'));
    const Bytes expected = expectedOutput(tokens);
    const Bytes stream = BuildStream(tokens);
    const TDecoded d = DecodeAll(stream, static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(d.Output, expected);
    EXPECT_EQ(d.ReadCalls, static_cast<int>(stream.size()) + 1);
  }
}

TEST(LzhDecoder, TruncatedStreamDecodesTheCompleteItemsThenZeroBits) {
  const Bytes input = PseudoText(20000, 1);
  const TEncoded e = EncodeAll(input);
  const auto size = static_cast<std::int32_t>(input.size());
  const std::vector<TToken> tokens = ParseTokens(e.Stream, size);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, e.Stream.size() / 3,
                                e.Stream.size() / 2, e.Stream.size() - 2, e.Stream.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::span<const std::uint8_t> kept(e.Stream.data(), cut);
    const TDecoded d = DecodeAll(kept, size);
    EXPECT_GE(d.Output.size(), input.size());
    EXPECT_LE(d.Output.size(), input.size() + 59);

    // Bytes the callback does not deliver count as 0x00.
    Bytes padded(kept.begin(), kept.end());
    padded.resize(cut + 64 + input.size(), 0);
    EXPECT_EQ(DecodeAll(padded, size).Output, d.Output);

    // Every item that ends before the cut decodes to the input.
    std::size_t intact = 0;
    for (const TToken& t : tokens) {
      if (t.EndBit > static_cast<long>(8 * cut)) {
        break;
      }
      intact += static_cast<std::size_t>(Length(t));
    }
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(intact), d.Output.begin()));
  }
}

TEST(LzhDecoder, DamagedStreamsStayWithinSizePlus59) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    const Bytes stream = RandomBytes(gen() % 3000, seed);
    const auto size = static_cast<std::int32_t>(gen() % 20000);
    const TDecoded d = DecodeAll(stream, size);
    EXPECT_GE(d.Output.size(), static_cast<std::size_t>(size));
    EXPECT_LE(d.Output.size(), static_cast<std::size_t>(size) + 59);
    EXPECT_EQ(DecodeAll(stream, size).Output, d.Output) << "damaged input must decode the same every time";
  }
}

// Decoding through callbacks that hold the data in chunks, as the container
// does: the reader holds one chunk of the stream and loads the next when
// it is asked for a byte beyond it, and stops the call the second time the
// stream has run out; the writer collects a chunk and flushes it when a
// byte arrives for a full chunk, and stops the call at the first byte
// beyond a limit. Loads, flushes and stops go to one log in the order they
// happen. The lending kind also lends what it holds (the bytes of the
// loaded chunk, the room before the flush or the limit).
struct TStop {};

struct TChunked {
  TChunked(std::span<const std::uint8_t> stream, std::size_t readChunk, std::size_t writeChunk, std::size_t limit)
      : Stream(stream), ReadChunk(readChunk), WriteChunk(writeChunk), Limit(limit), Pending(writeChunk) {}

  std::span<const std::uint8_t> Stream;
  std::size_t ReadChunk;
  std::size_t WriteChunk;
  std::size_t Limit;
  std::size_t Loaded = 0;  // end of the loaded bytes
  std::size_t Pos = 0;     // next byte to hand out
  int EndsOfInput = 0;
  Bytes Pending;
  std::size_t Fill = 0;
  Bytes Output;  // flushed bytes
  std::vector<std::string> Log;

  std::size_t Written() const { return Output.size() + Fill; }

  void Flush() {
    Output.insert(Output.end(), Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Fill));
    Fill = 0;
  }

  void ReadByte(std::uint8_t* b, std::uint16_t& actual) {
    if (Pos == Loaded) {
      Log.push_back("load at " + std::to_string(Pos));
      Loaded = std::min(Pos + ReadChunk, Stream.size());
      if (Pos == Loaded) {
        actual = 0;
        if (++EndsOfInput > 1) {
          Log.push_back("stop: input ran out again");
          throw TStop{};
        }
        return;
      }
    }
    *b = Stream[Pos++];
    actual = 1;
  }

  void WriteByte(std::uint8_t b) {
    if (Written() + 1 > Limit) {
      Log.push_back("stop: beyond the limit");
      throw TStop{};
    }
    if (Fill == WriteChunk) {
      Log.push_back("flush " + std::to_string(Fill));
      Flush();
    }
    Pending[Fill++] = b;
  }
};

template <bool Lend>
struct TChunkedReader {
  TChunked& C;
  void operator()(std::uint8_t* b, std::uint16_t wanted, std::uint16_t& actual) {
    EXPECT_EQ(wanted, 1);
    C.ReadByte(b, actual);
  }
  std::span<const std::uint8_t> Lent() const requires Lend { return C.Stream.subspan(C.Pos, C.Loaded - C.Pos); }
  void Take(std::size_t n) requires Lend {
    ASSERT_LE(C.Pos + n, C.Loaded);
    C.Pos += n;
  }
};

template <bool Lend>
struct TChunkedWriter {
  TChunked& C;
  void operator()(const std::uint8_t* b, std::uint16_t count, std::uint16_t&) {
    EXPECT_EQ(count, 1);
    C.WriteByte(*b);
  }
  std::span<std::uint8_t> Room() const requires Lend {
    const std::size_t beforeLimit = C.Limit > C.Written() ? C.Limit - C.Written() : 0;
    return {C.Pending.data() + C.Fill, std::min(C.WriteChunk - C.Fill, beforeLimit)};
  }
  void Put(std::size_t n) requires Lend {
    ASSERT_LE(C.Fill + n, C.WriteChunk);
    C.Fill += n;
  }
};

static_assert(ovl::LendingReader<TChunkedReader<true>&> && !ovl::LendingReader<TChunkedReader<false>&>);
static_assert(ovl::LendingWriter<TChunkedWriter<true>&> && !ovl::LendingWriter<TChunkedWriter<false>&>);

template <bool Lend>
TChunked DecodeChunked(std::span<const std::uint8_t> stream, std::int32_t size, std::size_t readChunk,
                       std::size_t writeChunk, std::size_t limit) {
  TChunked c(stream, readChunk, writeChunk, limit);
  TChunkedReader<Lend> read{c};
  TChunkedWriter<Lend> write{c};
  TLZH lzh;
  try {
    lzh.Decode(size, read, write);
  } catch (const TStop&) {
  }
  c.Flush();
  return c;
}

// The bulk path takes bytes and room only where the byte-by-byte path would
// have found them without a load or flush, so both give the same bytes and
// the same loads, flushes and stops in the same order, on any stream.
TEST(LzhDecoder, LendingCallbacksGiveTheSameBytesAndTrafficAsPlainOnes) {
  // Noise in the middle: enough symbols for a rebuild of the model.
  Bytes text = PseudoText(60000, 5);
  const Bytes noise = RandomBytes(50000, 9);
  const Bytes more = PseudoText(30000, 6);
  text.insert(text.end(), noise.begin(), noise.end());
  text.insert(text.end(), more.begin(), more.end());
  const Bytes textStream = EncodeAll(text).Stream;
  ASSERT_GT(ParseTokens(textStream, static_cast<std::int64_t>(text.size())).size(), 32455u)
      << "no rebuild of the model";
  const Bytes skewed = SkewedRuns();  // an 18-bit code at its end
  const Bytes skewedStream = EncodeAll(skewed).Stream;
  Bytes flipped = textStream;
  for (std::size_t i = 1000; i < flipped.size(); i += 7919) {
    flipped[i] ^= 0x10;
  }
  std::vector<TToken> farMatches;
  for (int i = 0; i < 400; ++i) {
    farMatches.push_back(Lit('a' + i % 26));
    farMatches.push_back(Match(3 + i % 58, 4095 - i % 97));
  }
  const Bytes farStream = BuildStream(farMatches);
  const auto textSize = static_cast<std::int32_t>(text.size());
  constexpr std::size_t NoLimit = SIZE_MAX;
  struct Case {
    const char* Name;
    std::span<const std::uint8_t> Stream;
    std::int32_t Size;
    std::size_t Limit;
  };
  const Case cases[] = {
      {"valid stream", textStream, textSize, NoLimit},
      {"valid stream, limit at the size", textStream, textSize, static_cast<std::size_t>(textSize)},
      {"18-bit code", skewedStream, static_cast<std::int32_t>(skewed.size()), NoLimit},
      {"size beyond the coded data", textStream, textSize + 5000, NoLimit},
      {"size beyond the coded data, limit", textStream, textSize + 5000, static_cast<std::size_t>(textSize) + 5000},
      {"limit below the size", textStream, textSize, 100001},
      {"truncated", std::span<const std::uint8_t>(textStream).first(textStream.size() / 2), textSize, NoLimit},
      {"truncated, limit at the size", std::span<const std::uint8_t>(textStream).first(textStream.size() / 2), textSize,
       static_cast<std::size_t>(textSize)},
      {"bits flipped", flipped, textSize, NoLimit},
      {"bits flipped, limit at the size", flipped, textSize, static_cast<std::size_t>(textSize)},
      {"position values up to 4095", farStream, 30000, NoLimit},
  };
  const std::size_t readChunks[] = {1, 7, 8, 9, 100, 32768};
  const std::size_t writeChunks[] = {1, 59, 60, 61, 1000, 32768};
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(readChunks); ++i) {
      // Every read chunk with every write chunk would take long; the two
      // lists pair up once straight and once reversed.
      for (const std::size_t writeChunk : {writeChunks[i], writeChunks[std::size(writeChunks) - 1 - i]}) {
        const std::size_t readChunk = readChunks[i];
        SCOPED_TRACE(std::string(c.Name) + ", read chunk " + std::to_string(readChunk) + ", write chunk " +
                     std::to_string(writeChunk));
        const TChunked plain = DecodeChunked<false>(c.Stream, c.Size, readChunk, writeChunk, c.Limit);
        const TChunked lent = DecodeChunked<true>(c.Stream, c.Size, readChunk, writeChunk, c.Limit);
        EXPECT_TRUE(lent.Output == plain.Output);
        EXPECT_EQ(lent.Log, plain.Log);
        EXPECT_EQ(lent.EndsOfInput, plain.EndsOfInput);
      }
    }
  }
  // The valid stream still decodes to its input.
  EXPECT_TRUE(DecodeChunked<true>(textStream, textSize, 32768, 32768, NoLimit).Output == text);
}

TEST(LzhDecoder, SizeZeroOrNegativeCallsNoCallback) {
  const Bytes stream = B({0xF6, 0xFB, 0xBD, 0xE0});
  for (const std::int32_t size : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(size);
    const TDecoded d = DecodeAll(stream, size);
    EXPECT_EQ(d.ReadCalls, 0);
    EXPECT_TRUE(d.Output.empty());
  }
}

struct TCallbackFailure {
  int Call;
};

TEST(LzhCodec, CallbackExceptionPassesOutAndTheNextCallWorks) {
  const Bytes input = PseudoText(5000, 2);
  const Bytes stream = EncodeAll(input).Stream;
  struct Case {
    const char* Name;
    bool Encoding;
    bool FailRead;
    int FailAt;
  };
  const Case cases[] = {
      {"encode, first read", true, true, 1}, {"encode, read in a coding cycle", true, true, 2000},
      {"encode, write", true, false, 100},   {"decode, first read", false, true, 1},
      {"decode, read", false, true, 500},    {"decode, write", false, false, 3000},
  };
  TLZH lzh;  // one object throughout: a failed call leaves nothing behind
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TSource source{c.Encoding ? std::span<const std::uint8_t>(input) : std::span<const std::uint8_t>(stream)};
    TSink sink;
    auto baseRead = source.Callback();
    auto baseWrite = sink.Callback();
    auto read = [&](std::uint8_t* b, std::uint16_t n, std::uint16_t& actual) {
      if (c.FailRead && source.Calls + 1 == c.FailAt) {
        throw TCallbackFailure{c.FailAt};
      }
      baseRead(b, n, actual);
    };
    auto write = [&](const std::uint8_t* b, std::uint16_t n, std::uint16_t& actual) {
      if (!c.FailRead && sink.Calls + 1 == c.FailAt) {
        throw TCallbackFailure{c.FailAt};
      }
      baseWrite(b, n, actual);
    };
    std::int32_t consumed = 12345;
    try {
      if (c.Encoding) {
        lzh.Encode(consumed, read, write);
      } else {
        lzh.Decode(static_cast<std::int32_t>(input.size()), read, write);
      }
      ADD_FAILURE() << "no exception";
    } catch (const TCallbackFailure& f) {
      EXPECT_EQ(f.Call, c.FailAt);
    }
    EXPECT_EQ(consumed, 12345);
    const TEncoded again = EncodeAll(input, lzh);
    EXPECT_EQ(again.Stream, stream);
    EXPECT_EQ(again.Consumed, static_cast<std::int32_t>(input.size()));
  }
}

// Whether the replacement above is the allocator in use (a tool may put its
// own in its place).
bool AllocationFailureCanBeInjected() {
  FailTableAllocations = true;
  void* const p = operator new(sizeof(TTables), std::nothrow);
  FailTableAllocations = false;
  operator delete(p);
  return p == nullptr;
}

TEST(LzhCodec, TableAllocationFailureRaisesBeforeAnyCallback) {
  if (!AllocationFailureCanBeInjected()) {
    GTEST_SKIP() << "another allocator replaces the test's operator new";
  }
  TLZH lzh;
  int calls = 0;
  auto read = [&](std::uint8_t*, std::uint16_t, std::uint16_t& actual) {
    ++calls;
    actual = 0;
  };
  auto write = [&](const std::uint8_t*, std::uint16_t, std::uint16_t&) { ++calls; };
  for (const bool encoding : {true, false}) {
    SCOPED_TRACE(encoding ? "Encode" : "Decode");
    std::int32_t consumed = 77;
    FailTableAllocations = true;
    try {
      if (encoding) {
        lzh.Encode(consumed, read, write);
      } else {
        lzh.Decode(10, read, write);
      }
      FailTableAllocations = false;
      ADD_FAILURE() << "no exception";
    } catch (const ElzhException& e) {
      FailTableAllocations = false;
      EXPECT_STREQ(e.what(), "LZH : Cannot get memory for dictionary tables");
      EXPECT_STREQ(e.ClassName(), "ElzhException");
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(consumed, 77);
  }
  const TEncoded e = EncodeAll(Text("abc"), lzh);  // tables obtained afresh
  EXPECT_EQ(e.Stream, B({0xF6, 0xFB, 0xBD, 0xE0}));
}

TEST(LzhCodec, RoundTripsEdgeSizesDeterministically) {
  struct Generator {
    const char* Name;
    Bytes (*Make)(std::size_t n);
  };
  const Generator generators[] = {
      {"random", [](std::size_t n) { return RandomBytes(n, 17); }},
      {"zeros", [](std::size_t n) { return Bytes(n, 0); }},
      {"spaces like the ring fill", [](std::size_t n) { return Bytes(n, 0x20); }},
      {"three-letter alphabet", [](std::size_t n) { return RandomBytes(n, 23, 3); }},
      {"text", [](std::size_t n) { return PseudoText(n, 29); }},
  };
  const std::size_t sizes[] = {1,   2,    3,    4,    59,   60,   61,   62,   119,  120,
                               121, 4035, 4036, 4037, 4095, 4096, 4097, 4155, 8192, 40000};
  TLZH reused;
  for (const Generator& g : generators) {
    for (const std::size_t n : sizes) {
      SCOPED_TRACE(std::string(g.Name) + ", " + std::to_string(n) + " bytes");
      const Bytes input = g.Make(n);
      const TEncoded e = EncodeAll(input);
      EXPECT_EQ(e.Consumed, static_cast<std::int32_t>(n));
      EXPECT_EQ(EncodeAll(input, reused).Stream, e.Stream);
      const TDecoded d = DecodeAll(e.Stream, static_cast<std::int32_t>(n));
      ASSERT_EQ(d.Output, input);
      EXPECT_EQ(d.ReadCalls, static_cast<int>(e.Stream.size()) + 1);
    }
  }
}

TEST(LzhCodec, CorpusRoundTripsWithinTheWindow) {
  const std::filesystem::path dir(OVL_CORPUS_DIR);
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "compression corpus not found at " << dir;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream f(entry.path(), std::ios::binary);
    const Bytes input{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const auto size = static_cast<std::int32_t>(input.size());
    const TEncoded e = EncodeAll(input);
    EXPECT_EQ(e.Consumed, size);
    const TDecoded d = DecodeAll(e.Stream, size);
    EXPECT_TRUE(d.Output == input);
    EXPECT_EQ(d.ReadCalls, static_cast<int>(e.Stream.size()) + 1);
    const std::vector<TToken> tokens = ParseTokens(e.Stream, size);
    EXPECT_TRUE(std::all_of(tokens.begin(), tokens.end(), [](const TToken& t) { return t.Position < RingStart; }));
  }
}

}  // namespace
