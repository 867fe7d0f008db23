// Template implementation of TLZH; included at the end of lzh.h.
//
// Layout of the work: one heap block (TTables) per call holds the ring, the
// match tree and the Huffman model, so a call's working set is a few
// contiguous cache lines instead of seven scattered blocks. The per-call
// state (bit buffers, match result) lives in a local object next to the
// inlined callbacks, so the compiler keeps it in registers in the hot loops.
// Format rules and constants: doc/lzh-stream.md.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "lzh.h"

// The match search is the encoder's hot loop and has to inline into it;
// GCC keeps it out of line otherwise, which costs about a tenth of the
// encoder's speed.
#if defined(__GNUC__)
#define LZH_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define LZH_ALWAYS_INLINE inline
#endif

namespace ovl::lzh_detail {

inline constexpr int RingSize = 4096;  // doc/lzh-stream.md#ring
inline constexpr int RingMask = RingSize - 1;
inline constexpr int LookAhead = 60;               // longest match
inline constexpr int MatchThreshold = 2;           // longest match still sent as literals
inline constexpr int NilNode = RingSize;           // empty tree link; also the scratch parent slot
inline constexpr int TreeRootBase = RingSize + 1;  // root slot of first byte b is TreeRootBase + b
inline constexpr int Left = 0;                     // link index: smaller strings
inline constexpr int Right = 1;                    // link index: larger strings
inline constexpr int SymbolCount = 314;            // 256 literals + lengths 3..60
inline constexpr int NodeCount = 2 * SymbolCount - 1;
inline constexpr int RootNode = NodeCount - 1;
inline constexpr int LeafBase = NodeCount;  // HuffChild >= LeafBase marks a leaf of symbol value - LeafBase
inline constexpr int FirstLengthSymbol = 256;
inline constexpr std::uint16_t MaxFreq = 0x8000;
inline constexpr int RingStart = RingSize - LookAhead;
inline constexpr std::uint8_t RingFill = 0x20;
// Entries 4096 + k repeat position k (k < 59) so that a 60-byte key starting
// anywhere in the ring is contiguous.
inline constexpr int RingMirror = LookAhead - 1;
inline constexpr int RingEntries = RingSize + RingMirror;
// The match compare loads 8 bytes at a time from offsets up to 59, so it
// can look up to 7 bytes past the last mirror byte; those bytes never decide
// a result (lengths are cut at 60) but are kept defined.
inline constexpr int RingSlack = 8;

// Position prefix code: upper six bits of a position value -> code length.
// The codes are canonical for these lengths, assigned in increasing order.
inline constexpr int PositionLengthOf(int high) {
  return high < 1 ? 3 : high < 4 ? 4 : high < 12 ? 5 : high < 24 ? 6 : high < 48 ? 7 : 8;
}

struct TPositionTables {
  std::array<std::uint8_t, 64> EncodeLength{};   // bits of the prefix of each upper-six-bit value
  std::array<std::uint8_t, 64> EncodeCode{};     // the prefix, left-aligned in a byte
  std::array<std::uint8_t, 256> DecodeValue{};   // next eight stream bits -> upper six bits
  std::array<std::uint8_t, 256> DecodeLength{};  // next eight stream bits -> prefix length
};

inline constexpr TPositionTables MakePositionTables() {
  TPositionTables t;
  int code = 0;  // left-aligned in 8 bits
  for (int high = 0; high < 64; ++high) {
    const int length = PositionLengthOf(high);
    t.EncodeLength[static_cast<std::size_t>(high)] = static_cast<std::uint8_t>(length);
    t.EncodeCode[static_cast<std::size_t>(high)] = static_cast<std::uint8_t>(code);
    const int span = 1 << (8 - length);
    for (int b = code; b < code + span; ++b) {
      t.DecodeValue[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(high);
      t.DecodeLength[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(length);
    }
    code += span;
  }
  return t;
}

inline constexpr TPositionTables PositionTables = MakePositionTables();

// All tables of one call. Sizes follow the format's tables; the ring has
// RingSlack extra bytes at its end. The links come first: the match search
// then reaches both the links and the ring from one base address with no
// extra step (the ring's offset folds into the load).
struct TTables {
  // TreeLinks[n][Left] / [Right]: the left and right links of ring position
  // n (0..4095); TreeRootBase + b is the root slot of the strings whose first
  // byte is b, of which only the right link is used.
  std::uint16_t TreeLinks[TreeRootBase + 256][2];
  std::uint8_t Ring[RingEntries + RingSlack];
  std::uint16_t TreeParent[RingSize + 1];             // 4096 absorbs writes aimed at NilNode's parent
  std::uint16_t HuffFreq[NodeCount + 1];              // NodeCount holds the 0xFFFF sentinel
  std::uint16_t HuffParent[NodeCount + SymbolCount];  // LeafBase + s: the slot holding symbol s
  std::uint16_t HuffChild[NodeCount];
};

// Obtains the tables of one call; raises ElzhException
// "LZH : Cannot get memory for dictionary tables" when that fails.
std::unique_ptr<TTables> AllocTables();

// Fills the ring for the start of a call: spaces below RingStart, zero from
// there to the end of the table, so that what the encoder writes depends on
// the input alone and a damaged stream decodes to the same bytes every time.
inline void InitRing(TTables& t) {
  std::memset(t.Ring, RingFill, RingStart);
  std::memset(t.Ring + RingStart, 0, sizeof t.Ring - RingStart);
}

// The adaptive Huffman model. Nodes sit in HuffFreq order (ascending), the
// children of an internal node in an even/odd slot pair; see
// doc/lzh-stream.md#model.
inline void StartModel(TTables& t) {
  for (int s = 0; s < SymbolCount; ++s) {
    t.HuffFreq[s] = 1;
    t.HuffChild[s] = static_cast<std::uint16_t>(s + LeafBase);
    t.HuffParent[s + LeafBase] = static_cast<std::uint16_t>(s);
  }
  for (int i = 0, j = SymbolCount; j < NodeCount; i += 2, ++j) {
    t.HuffFreq[j] = static_cast<std::uint16_t>(t.HuffFreq[i] + t.HuffFreq[i + 1]);
    t.HuffChild[j] = static_cast<std::uint16_t>(i);
    t.HuffParent[i] = t.HuffParent[i + 1] = static_cast<std::uint16_t>(j);
  }
  t.HuffFreq[NodeCount] = 0xFFFF;
  t.HuffParent[RootNode] = 0;
}

// Halves every leaf frequency (rounding up, so none drops to 0) and rebuilds
// the internal nodes; an internal node goes after nodes of equal frequency.
inline void RebuildModel(TTables& t) {
  std::uint16_t* const freq = t.HuffFreq;
  std::uint16_t* const child = t.HuffChild;
  int j = 0;
  for (int i = 0; i < NodeCount; ++i) {
    if (child[i] >= LeafBase) {
      freq[j] = static_cast<std::uint16_t>((freq[i] + 1) / 2);
      child[j] = child[i];
      ++j;
    }
  }
  for (int i = 0, k = 0; j < NodeCount; i += 2, ++j) {
    const auto f = static_cast<std::uint16_t>(freq[i] + freq[i + 1]);
    // Slot 0 holds the least frequent leaf, below f, so the scan stops at 0 at the latest.
    for (k = j - 1; freq[k] > f; --k) {
    }
    ++k;
    const auto moved = static_cast<std::size_t>(j - k);
    std::memmove(&freq[k + 1], &freq[k], moved * sizeof freq[0]);
    std::memmove(&child[k + 1], &child[k], moved * sizeof child[0]);
    freq[k] = f;
    child[k] = static_cast<std::uint16_t>(i);
  }
  for (int i = 0; i < NodeCount; ++i) {
    const int c = child[i];
    t.HuffParent[c] = static_cast<std::uint16_t>(i);
    if (c < LeafBase) {
      t.HuffParent[c + 1] = static_cast<std::uint16_t>(i);
    }
  }
}

// CountPathFrom's default for what to do when two slots trade their
// contents: nothing.
struct TIgnoreMoves {
  void operator()(int, int) const {}
};

// Counts one occurrence at node k and at each node above it up to the root.
// A node that now outweighs the nodes above it in the array trades places
// with the last of them, which keeps the array sorted; moved(k, l) is told
// of every such trade.
template <class OnMove = TIgnoreMoves>
inline void CountPathFrom(TTables& t, int k, OnMove&& moved = {}) {
  std::uint16_t* const freq = t.HuffFreq;
  std::uint16_t* const parent = t.HuffParent;
  std::uint16_t* const child = t.HuffChild;
  do {
    const auto f = static_cast<std::uint16_t>(freq[k] + 1);
    freq[k] = f;
    if (f > freq[k + 1]) {
      // l is the last slot holding less than f. The slots above k hold
      // f - 1 up to some point, and flat statistics make that run long
      // (hundreds of slots), so search it by doubling steps and then halving
      // instead of slot by slot; the array is sorted and the sentinel at
      // NodeCount bounds the search.
      int l = k + 1;
      int above = l + 1;  // first slot known to hold f or more, once found
      for (int step = 1; freq[above] < f;) {
        l = above;
        step *= 2;
        above = l + step < NodeCount ? l + step : NodeCount;
      }
      while (above - l > 1) {
        const int mid = (l + above) / 2;
        (freq[mid] < f ? l : above) = mid;
      }
      freq[k] = freq[l];
      freq[l] = f;
      const int a = child[k];
      const int b = child[l];
      parent[a] = static_cast<std::uint16_t>(l);
      if (a < LeafBase) {
        parent[a + 1] = static_cast<std::uint16_t>(l);
      }
      child[l] = static_cast<std::uint16_t>(a);
      parent[b] = static_cast<std::uint16_t>(k);
      if (b < LeafBase) {
        parent[b + 1] = static_cast<std::uint16_t>(k);
      }
      child[k] = static_cast<std::uint16_t>(b);
      moved(k, l);
      k = l;
    }
    k = parent[k];
  } while (k != 0);
}

// Counts one occurrence of symbol s (see CountPathFrom).
inline void UpdateModel(TTables& t, int s) {
  if (t.HuffFreq[RootNode] == MaxFreq) {
    RebuildModel(t);
  }
  CountPathFrom(t, t.HuffParent[s + LeafBase]);
}

// The code of symbol s, root first, left-aligned in 32 bits, and its length.
// The tree is a Huffman tree for its leaf counts (sibling property), whose
// total stays at most MaxFreq with every leaf at 1 or more; a leaf at depth d
// needs a total of at least Fibonacci(d + 1), so d stays below 23 and fits.
// Codes longer than 16 bits occur only with strongly skewed counts; they are
// written whole, bit for bit, like shorter ones.
struct TCode {
  std::uint32_t Bits;
  int Length;
};

inline TCode CodeOf(const TTables& t, int s) {
  std::uint32_t code = 0;
  int length = 0;
  int k = t.HuffParent[s + LeafBase];
  do {
    code = (code >> 1) | (static_cast<std::uint32_t>(k & 1) << 31);
    ++length;
    k = t.HuffParent[k];
  } while (k != RootNode);
  return {code, length};
}

// CodeOf(t, s) followed by UpdateModel(t, s), with one walk up the leaf's
// path instead of two. Counting a node changes no link as long as it does
// not outweigh the node above it in the array; on text about nine updates
// in ten move no node at all. So the walk collects the code bits and counts
// the nodes together until the first node that has to move. The rest of
// the code is read from there on the links as they still are, and only
// then is the rest of the path counted. The rebuild comes before any
// counting, as in UpdateModel.
inline TCode CodeOfAndUpdate(TTables& t, int s) {
  std::uint16_t* const freq = t.HuffFreq;
  const std::uint16_t* const parent = t.HuffParent;
  if (freq[RootNode] == MaxFreq) {
    const TCode code = CodeOf(t, s);
    UpdateModel(t, s);
    return code;
  }
  std::uint32_t code = 0;
  int length = 0;
  int k = parent[s + LeafBase];
  while (k != RootNode) {
    const auto f = static_cast<std::uint16_t>(freq[k] + 1);
    if (f > freq[k + 1]) {
      for (int n = k; n != RootNode; n = parent[n]) {
        code = (code >> 1) | (static_cast<std::uint32_t>(n & 1) << 31);
        ++length;
      }
      CountPathFrom(t, k);
      return {code, length};
    }
    freq[k] = f;
    code = (code >> 1) | (static_cast<std::uint32_t>(k & 1) << 31);
    ++length;
    k = parent[k];
  }
  // The root is never moved: the sentinel above it outweighs any count.
  ++freq[RootNode];
  return {code, length};
}

inline std::uint64_t Load8(const std::uint8_t* at) {
  std::uint64_t x;
  std::memcpy(&x, at, 8);
  return x;
}

// Eight bytes in stream order as a number (the first byte highest), so that
// comparing two of them compares the strings.
inline std::uint64_t InStringOrder(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    // Compilers turn this into one byte-swap instruction.
    x = ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
    x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
    return (x << 32) | (x >> 32);
  } else {
    return x;
  }
}

// MSB-first bit writer. OutBits holds OutBitCount (0..7 between calls)
// pending bits left-aligned; full bytes leave at once.
template <class W>
struct TBitWriter {
  W& Write;
  std::uint64_t OutBits = 0;
  int OutBitCount = 0;

  // Appends the top n (1..32) bits of code.
  void PutCode(int n, std::uint32_t code) {
    OutBits |= (static_cast<std::uint64_t>(code) << 32) >> OutBitCount;
    OutBitCount += n;
    while (OutBitCount >= 8) {
      PutByte(static_cast<std::uint8_t>(OutBits >> 56));
      OutBits <<= 8;
      OutBitCount -= 8;
    }
  }

  // The pending bits followed by zero bits; nothing else marks the end.
  void FlushBits() {
    if (OutBitCount != 0) {
      PutByte(static_cast<std::uint8_t>(OutBits >> 56));
      OutBits = 0;
      OutBitCount = 0;
    }
  }

  void PutByte(std::uint8_t b) {
    std::uint16_t actual = 0;
    Write(&b, std::uint16_t{1}, actual);
  }
};

// MSB-first bit reader over the read callback, or over bytes that the
// reader lends (see LendingReader).
//
// Through the callback it tops up one byte at a time while 8 bits or fewer
// are buffered, exactly before each read of the stream, so it asks for at
// most one byte beyond the coded data. A byte that the callback does not
// deliver (truncated stream) counts as 0x00.
//
// From lent bytes it tops up to 56 bits or more at once (RefillFrom). That
// only takes bytes earlier than the callback would; the callback is asked
// for the next byte at the same point of the stream as ever, since it is
// asked only while 8 bits or fewer are buffered.
template <class R>
struct TBitReader {
  R& Read;
  std::uint64_t InBits = 0;  // left-aligned; the bits behind the InBitCount valid ones are zero
  int InBitCount = 0;

  void Refill() {
    while (InBitCount <= 8) {
      std::uint8_t b = 0;
      std::uint16_t actual = 0;
      Read(&b, std::uint16_t{1}, actual);
      if (actual != 1) {
        b = 0;
      }
      InBits |= static_cast<std::uint64_t>(b) << (56 - InBitCount);
      InBitCount += 8;
    }
  }

  int GetBit() {
    Refill();
    const auto bit = static_cast<int>(InBits >> 63);
    InBits <<= 1;
    --InBitCount;
    return bit;
  }

  int GetByte() {
    Refill();
    const auto byte = static_cast<int>(InBits >> 56);
    InBits <<= 8;
    InBitCount -= 8;
    return byte;
  }

  // Tops the buffer up to 56..63 bits with whole bytes from src, which must
  // hold at least 8 readable bytes; returns how many it took.
  std::size_t RefillFrom(const std::uint8_t* src) {
    const std::uint64_t next = InStringOrder(Load8(src));
    const int taken = (63 - InBitCount) / 8;
    InBits |= next >> InBitCount;
    InBitCount += 8 * taken;
    InBits &= ~std::uint64_t{0} << (64 - InBitCount);
    return static_cast<std::size_t>(taken);
  }

  void Skip(int n) {
    InBits <<= n;
    InBitCount -= n;
  }
};

// The match finder: one binary search tree per first byte, keyed by the
// 60-byte strings at the ring positions in the window; see
// doc/lzh-stream.md#match-search.
//
// The walk is the encoder's hot loop. Its speed comes from a short chain of
// dependent steps per node and few mispredicted branches, without changing
// a single result:
// - a node's two links sit side by side (TreeLinks[n][Left/Right]) and come
//   in one load; the walk fetches both children ahead and picks one by a
//   conditional move, since the direction is a coin toss for the CPU;
// - bytes 1..7 of the key stay in a register and are compared with those of
//   a node at once, which settles the direction and the length at most
//   nodes; only a node that shares them all goes on to the next bytes;
// - the best match so far is a running maximum of one number, kept only for
//   the position the encoder codes next.
struct TMatchTree {
  TTables& T;
  int MatchPosition = 0;
  int MatchLength = 0;
  // Where the last walk found a full match, else NilNode (see InsertNode).
  int LastFull = NilNode;

  void InitTree() {
    for (int i = TreeRootBase; i < TreeRootBase + 256; ++i) {
      T.TreeLinks[i][Right] = NilNode;
    }
    // The walk reads the links and bytes of a missing child ahead of time.
    T.TreeLinks[NilNode][Left] = T.TreeLinks[NilNode][Right] = NilNode;
    for (int i = 0; i <= RingSize; ++i) {
      T.TreeParent[i] = NilNode;
    }
  }

  // Left link in the low half, right link in the high half.
  std::uint32_t LoadLinks(int n) const {
    std::uint32_t both;
    std::memcpy(&both, T.TreeLinks[n], sizeof both);
    if constexpr (std::endian::native == std::endian::little) {
      return both;
    } else {
      return (both << 16) | (both >> 16);
    }
  }

  // All ones when yes, else zero.
  static std::uint64_t MaskOf(bool yes) { return std::uint64_t{0} - std::uint64_t{yes}; }

  // mask ? a : b for a mask of all ones or all zeros, without a branch:
  // compilers turn a plain ?: on a coin toss into a jump, which the CPU
  // guesses wrong half of the time.
  template <class U>
  static U Pick(std::uint64_t mask, U a, U b) {
    return static_cast<U>(b ^ ((a ^ b) & static_cast<U>(mask)));
  }

  // Seven string bytes as a number that compares as the strings do (the
  // first byte highest, the top byte zero): the first different byte is the
  // highest one that differs, and the sign of a difference of two such
  // numbers tells which string is larger.
  static std::uint64_t StringWord(const std::uint8_t* at) { return InStringOrder(Load8(at)) >> 8; }

  // Compares the key with another string from byte `from` on, eight bytes
  // at a time: the index of the first difference, or LookAhead when the
  // bytes from there to 59 all agree. larger tells whether the key is the
  // larger string (not set for a full match).
  static int CompareFrom(const std::uint8_t* key, const std::uint8_t* other, int from, bool& larger) {
    for (int i = from; i < LookAhead; i += 8) {
      const std::uint64_t x = Load8(key + i);
      const std::uint64_t y = Load8(other + i);
      if (x != y) {
        larger = InStringOrder(x) > InStringOrder(y);
        return std::min(i + FirstDifferentByte(x ^ y), LookAhead);
      }
    }
    return LookAhead;
  }

  // The index of the first different byte of two loaded words, from their
  // exclusive or.
  static int FirstDifferentByte(std::uint64_t d) {
    if constexpr (std::endian::native == std::endian::little) {
      return std::countr_zero(d) / 8;
    } else {
      return std::countl_zero(d) / 8;
    }
  }

  // Inserts position r. With WantMatch it also leaves the longest match for
  // r's key in MatchLength / MatchPosition (length 0 when none of 3 bytes or
  // more): among equal lengths below 60 the nearer match wins. The first
  // 60-byte match on the path ends the walk, and r replaces that node, with
  // or without WantMatch. The encoder wants the match only of the position
  // it codes next; every position goes into the tree.
  //
  // Long repeats code as runs of full matches: when the last walk found one
  // at p, the next position's key likely equals p + 1's. If it does and
  // p + 1 is in the tree, the walk would end there (the tree holds no two
  // equal keys, and a search for a key in the tree reaches it), so r takes
  // its place at once, and the result is the walk's.
  template <bool WantMatch>
  LZH_ALWAYS_INLINE void InsertNode(int r) {
    const std::uint8_t* const ring = T.Ring;
    const std::uint8_t* const key = ring + r;
    if (LastFull != NilNode) {
      const int q = (LastFull + 1) & RingMask;
      bool larger = false;
      if (T.TreeParent[q] != NilNode && CompareFrom(key, ring + q, 0, larger) == LookAhead) {
        FullMatch<WantMatch>(r, q);
        return;
      }
    }
    T.TreeLinks[r][Left] = T.TreeLinks[r][Right] = NilNode;
    const int root = TreeRootBase + key[0];
    int p = T.TreeLinks[root][Right];
    if (p == NilNode) {
      AttachLeaf(r, root, Right);
      SetMatch<WantMatch>(NoMatch);
      return;
    }
    // Bytes 1..7 of the key as a number in string order (StringWord); byte
    // 0 is shared by the whole tree of this first byte.
    const std::uint64_t keyWord = StringWord(key + 1);
    const std::uint8_t* const bytes1 = ring + 1;
    int best = NoMatch;
    // The walk looks one level ahead: while node p is compared, the links
    // and bytes 1..7 of both its children are already on their way.
    std::uint32_t links = LoadLinks(p);
    std::uint64_t word = StringWord(bytes1 + p);  // p's bytes 1..7
    for (;;) {
      const int left = static_cast<int>(links & 0xFFFF);
      const int right = static_cast<int>(links >> 16);
      const std::uint32_t leftLinks = LoadLinks(left);
      const std::uint32_t rightLinks = LoadLinks(right);
      const std::uint64_t leftWord = StringWord(bytes1 + left);
      const std::uint64_t rightWord = StringWord(bytes1 + right);

      int length;             // of the prefix the key shares with p
      std::uint64_t toRight;  // all ones when the key is the larger string
      if (keyWord != word) [[likely]] {
        // The zero top byte puts the first difference among bytes 1..7 at
        // byte (leading zero bits) / 8 of the key; the difference is
        // negative exactly when the key is larger.
        length = std::countl_zero(keyWord ^ word) / 8;
        toRight = static_cast<std::uint64_t>(static_cast<std::int64_t>(word - keyWord) >> 63);
      } else {
        bool larger = false;
        length = CompareFrom(key, ring + p, 8, larger);
        toRight = MaskOf(larger);
        if (length == LookAhead) {
          FullMatch<WantMatch>(r, p);
          return;
        }
      }
      if constexpr (WantMatch) {
        best = std::max(best, MatchKey(length, r, p));
      }
      const int next = Pick(toRight, right, left);
      if (next == NilNode) {
        AttachLeaf(r, p, static_cast<int>(toRight & 1));
        SetMatch<WantMatch>(best);
        return;
      }
      p = next;
      links = Pick(toRight, rightLinks, leftLinks);
      word = Pick(toRight, rightWord, leftWord);
    }
  }

  // A match of `length` bytes for the key at r found at node p, as a number
  // that orders matches the way the walk chooses them: longer first, then
  // nearer (length * 4096 + 4095 - position value).
  static int MatchKey(int length, int r, int p) { return (length << 12) | ((p - r) & RingMask); }

  // Below the key of every match of 3 bytes or more.
  static constexpr int NoMatch = ((MatchThreshold + 1) << 12) - 1;

  template <bool WantMatch>
  void SetMatch(int best) {
    if constexpr (WantMatch) {
      MatchLength = best > NoMatch ? best >> 12 : 0;
      MatchPosition = RingMask - (best & RingMask);
    }
  }

  // r becomes a leaf: the child of p on side dir.
  void AttachLeaf(int r, int p, int dir) {
    T.TreeLinks[p][dir] = static_cast<std::uint16_t>(r);
    T.TreeParent[r] = static_cast<std::uint16_t>(p);
    LastFull = NilNode;
  }

  // r's key equals p's: r takes p's place, which is the match.
  template <bool WantMatch>
  void FullMatch(int r, int p) {
    TakePlaceOf(r, p);
    LastFull = p;
    SetMatch<WantMatch>(MatchKey(LookAhead, r, p));
  }

  // r's key equals p's in all 60 bytes: r takes p's place, p leaves the
  // tree, so that the tree never holds two equal strings.
  void TakePlaceOf(int r, int p) {
    std::uint16_t(*const link)[2] = T.TreeLinks;
    std::uint16_t* const parent = T.TreeParent;
    const auto node = static_cast<std::uint16_t>(r);
    const int up = parent[p];
    parent[r] = static_cast<std::uint16_t>(up);
    link[r][Left] = link[p][Left];
    link[r][Right] = link[p][Right];
    parent[link[p][Left]] = node;
    parent[link[p][Right]] = node;
    link[up][link[up][Right] == p ? Right : Left] = node;
    parent[p] = NilNode;
  }

  // Removes position p from the tree if it is there. A node with at most one
  // subtree gives way to it; a node with two gives way to the rightmost node
  // of its left subtree. Which case applies is a coin toss for the CPU, so
  // the cases that need no walk down to that rightmost node share one path
  // without branches: q takes p's right subtree only when p had two, and
  // otherwise its own right link is written back unchanged.
  void DeleteNode(int p) {
    std::uint16_t(*const link)[2] = T.TreeLinks;
    std::uint16_t* const parent = T.TreeParent;
    if (parent[p] == NilNode) {
      return;
    }
    const int smaller = link[p][Left];
    const int larger = link[p][Right];
    const bool both = (smaller != NilNode) & (larger != NilNode);
    int q = Pick(MaskOf(smaller == NilNode), larger, smaller);
    if (both & (link[smaller][Right] != NilNode)) {
      do {
        q = link[q][Right];
      } while (link[q][Right] != NilNode);
      const int above = parent[q];
      const int below = link[q][Left];
      link[above][Right] = static_cast<std::uint16_t>(below);
      parent[below] = static_cast<std::uint16_t>(above);
      link[q][Left] = static_cast<std::uint16_t>(smaller);
      parent[smaller] = static_cast<std::uint16_t>(q);
    }
    link[q][Right] = Pick(MaskOf(both), link[p][Right], link[q][Right]);
    // NilNode's entry absorbs this when p had no right subtree; when that
    // subtree is q itself, the next line puts it right.
    parent[larger] = static_cast<std::uint16_t>(q);
    const int up = parent[p];
    parent[q] = static_cast<std::uint16_t>(up);
    link[up][link[up][Right] == p ? Right : Left] = static_cast<std::uint16_t>(q);
    parent[p] = NilNode;
  }
};

// The encoder's greedy parse: fills the ring from takeByte(c) (false at the
// end of the input), keeps every position of the window in the match tree
// and hands each item to the coder, coder.Literal(byte) or
// coder.Match(length, position value). Returns the number of input bytes
// taken, modulo 2^32 (a stream beyond 2 GiB reports the low 32 bits).
//
// Position s is always r + 60: a new byte enters the ring just behind the
// look-ahead, in the slot of the oldest position, whose node leaves the
// tree first.
template <class TakeByte, class Coder>
std::uint32_t Parse(TTables& t, TakeByte&& takeByte, Coder&& coder) {
  TMatchTree tree{t};
  tree.InitTree();
  InitRing(t);
  int s = 0;
  int r = RingStart;
  int len = 0;  // bytes in the look-ahead
  for (std::uint8_t c = 0; len < LookAhead && takeByte(c); ++len) {
    t.Ring[r + len] = c;
  }
  auto inputCount = static_cast<std::uint32_t>(len);
  for (int i = 1; i <= LookAhead; ++i) {
    tree.InsertNode<false>(r - i);
  }
  tree.InsertNode<true>(r);

  while (len > 0) {
    if (tree.MatchLength > len) {
      tree.MatchLength = len;
    }
    if (tree.MatchLength <= MatchThreshold) {
      tree.MatchLength = 1;
      coder.Literal(t.Ring[r]);
    } else {
      coder.Match(tree.MatchLength, tree.MatchPosition);
    }
    // The item covers m positions. Each step reads the next byte into the
    // slot of the oldest position, whose node leaves the tree, until a read
    // reports the end of the input; from then on, for the rest of the item,
    // the look-ahead drains instead. The match is wanted only of the last
    // position, which is coded next.
    const int m = tree.MatchLength;
    bool reading = true;
    const auto step = [&] {
      std::uint8_t c = 0;
      reading = reading && takeByte(c);
      tree.DeleteNode(s);
      if (reading) {
        t.Ring[s] = c;
        if (s < RingMirror) {
          t.Ring[s + RingSize] = c;
        }
        ++inputCount;
      } else {
        --len;
      }
      s = (s + 1) & RingMask;
      r = (r + 1) & RingMask;
    };
    // m never exceeds len, so the look-ahead cannot run empty before the
    // last step.
    for (int i = 1; i < m; ++i) {
      step();
      tree.InsertNode<false>(r);
    }
    step();
    if (len != 0) {
      tree.InsertNode<true>(r);
    }
  }
  return inputCount;
}

// Codes the parse's items: a literal or a match length through the
// adaptive model, a position through the fixed prefix code and its six raw
// bits.
template <class W>
struct TItemCoder {
  TTables& T;
  TBitWriter<W> Out;

  void Literal(std::uint8_t c) {
    const TCode code = CodeOfAndUpdate(T, c);
    Out.PutCode(code.Length, code.Bits);
  }

  void Match(int length, int position) {
    const TCode code = CodeOfAndUpdate(T, FirstLengthSymbol - 1 - MatchThreshold + length);
    Out.PutCode(code.Length, code.Bits);
    const auto v = static_cast<unsigned>(position);
    const unsigned high = v >> 6;
    Out.PutCode(PositionTables.EncodeLength[high], static_cast<std::uint32_t>(PositionTables.EncodeCode[high]) << 24);
    Out.PutCode(6, (v & 63u) << 26);
  }
};

}  // namespace ovl::lzh_detail

template <ReadCallback R, WriteCallback W>
void TLZH::Encode(std::int32_t& consumed, R&& read, W&& write) {
  using namespace ovl::lzh_detail;
  const std::unique_ptr<TTables> tables = AllocTables();
  TTables& t = *tables;
  StartModel(t);
  TItemCoder<W> coder{t, {write}};
  const auto takeByte = [&read](std::uint8_t& c) {
    std::uint16_t actual = 0;
    read(&c, std::uint16_t{1}, actual);
    return actual != 0;
  };
  const std::uint32_t inputCount = Parse(t, takeByte, coder);
  coder.Out.FlushBits();
  consumed = static_cast<std::int32_t>(inputCount);
}

namespace ovl::lzh_detail {

// A code is at most 22 bits long (doc/lzh-stream.md#model); the tree's
// height can never pass SymbolCount - 1, which bounds the path arrays below
// whatever the counts.
inline constexpr int MaxCodeLength = 22;
// Bits an item takes at most: its code and a position (8 + 6 bits).
inline constexpr int MaxItemBits = MaxCodeLength + 14;

// The top TopBits levels of the model as a table, so that the decoder
// walks the first levels of a code with one lookup: the next TopBits stream
// bits give the slots that the walk passes from the root's child down to
// depth TopBits, or to a leaf above that. An entry stays right as long as no
// slot whose children it read trades its contents with another slot; on
// text that happens about once in 250 symbols at these levels, and the
// table is rebuilt before its next use.
inline constexpr int TopBits = 5;

struct TTopTable {
  struct TEntry {
    std::uint16_t Path[TopBits];
    std::uint8_t Depth;  // slots in Path, and the bits they take
  };
  std::array<TEntry, 1 << TopBits> Entries;
  std::array<bool, NodeCount> Read{};  // the table was built from this slot's children
  bool Stale = true;

  void Build(const TTables& t) {
    Read.fill(false);
    for (std::size_t prefix = 0; prefix < Entries.size(); ++prefix) {
      TEntry& e = Entries[prefix];
      int c = t.HuffChild[RootNode];
      int depth = 0;
      do {
        const int node = c + static_cast<int>((prefix >> (TopBits - 1 - depth)) & 1);
        e.Path[depth++] = static_cast<std::uint16_t>(node);
        c = t.HuffChild[node];
        if (depth < TopBits) {
          Read[static_cast<std::size_t>(node)] = true;
        }
      } while (c < LeafBase && depth < TopBits);
      e.Depth = static_cast<std::uint8_t>(depth);
    }
    Stale = false;
  }

  // For CountPathFrom: a trade of slot contents.
  void operator()(int k, int l) {
    if (Read[static_cast<std::size_t>(k)] || Read[static_cast<std::size_t>(l)]) {
      Stale = true;
    }
  }
};

// UpdateModel(t, s) for a symbol whose leaf the decoder has just reached
// through the slots path[0..depth) (the leaf's slot last). As long as no
// node has to move, each node's parent is the slot before it on the path,
// so the counts need no walk up the parent links: most symbols move no node
// at all. From the first node that has to move on, CountPathFrom does the
// rest. The rebuild comes before any counting, as in UpdateModel.
inline void CountDecoded(TTables& t, int s, const std::uint16_t* path, int depth, TTopTable& top) {
  std::uint16_t* const freq = t.HuffFreq;
  if (freq[RootNode] == MaxFreq) {
    RebuildModel(t);
    top.Stale = true;
    CountPathFrom(t, t.HuffParent[s + LeafBase], top);
    return;
  }
  for (int i = depth - 1; i >= 0; --i) {
    const int k = path[i];
    const auto f = static_cast<std::uint16_t>(freq[k] + 1);
    if (f > freq[k + 1]) {
      CountPathFrom(t, k, top);
      return;
    }
    freq[k] = f;
  }
  // The root is never moved: the sentinel above it outweighs any count.
  ++freq[RootNode];
}

// Walks the model from the root one stream bit at a time, so codes of any
// length decode; counts the symbol. The table is kept up to date, not used.
template <class R>
int DecodeChar(TTables& t, TBitReader<R>& in, TTopTable& top) {
  std::uint16_t path[SymbolCount];
  int depth = 0;
  int c = t.HuffChild[RootNode];
  while (c < LeafBase) {
    const int node = c + in.GetBit();
    path[depth++] = static_cast<std::uint16_t>(node);
    c = t.HuffChild[node];
  }
  c -= LeafBase;
  CountDecoded(t, c, path, depth, top);
  return c;
}

// DecodeChar for a caller that keeps no table of its own (a stream parser
// outside Decode).
template <class R>
int DecodeChar(TTables& t, TBitReader<R>& in) {
  TTopTable top;
  return DecodeChar(t, in, top);
}

// DecodeChar on a buffer that holds at least MaxCodeLength bits: the first
// levels come from the table, the rest straight from the buffer.
template <class R>
int DecodeCharBuffered(TTables& t, TBitReader<R>& in, TTopTable& top) {
  if (top.Stale) {
    top.Build(t);
  }
  std::uint16_t path[SymbolCount];
  std::uint64_t bits = in.InBits;
  const TTopTable::TEntry& e = top.Entries[static_cast<std::size_t>(bits >> (64 - TopBits))];
  std::memcpy(path, e.Path, sizeof e.Path);
  int depth = e.Depth;
  bits <<= depth;
  int c = t.HuffChild[path[depth - 1]];
  while (c < LeafBase) {
    const int node = c + static_cast<int>(bits >> 63);
    bits <<= 1;
    path[depth++] = static_cast<std::uint16_t>(node);
    c = t.HuffChild[node];
  }
  in.InBits = bits;
  in.InBitCount -= depth;
  c -= LeafBase;
  CountDecoded(t, c, path, depth, top);
  return c;
}

// The first byte holds the prefix and 8 - length raw bits; length - 2 more
// bits complete the six raw bits.
template <class R>
int DecodePosition(TBitReader<R>& in) {
  int b = in.GetByte();
  const int high = PositionTables.DecodeValue[static_cast<std::size_t>(b)];
  for (int n = PositionTables.DecodeLength[static_cast<std::size_t>(b)] - 2; n > 0; --n) {
    b = b * 2 + in.GetBit();
  }
  return (high << 6) | (b & 63);
}

// DecodePosition on a buffer that holds at least 14 bits: the prefix and
// the six raw bits behind it in one step.
template <class R>
int DecodePositionBuffered(TBitReader<R>& in) {
  const auto b = static_cast<std::size_t>(in.InBits >> 56);
  const int length = PositionTables.DecodeLength[b];
  const auto low = static_cast<int>((in.InBits << length) >> 58);
  in.Skip(length + 6);
  return (PositionTables.DecodeValue[b] << 6) | low;
}

// The bytes a reader lends and the room a writer lends, empty for plain
// callbacks, and the counts used of them.
template <class R>
std::span<const std::uint8_t> LentBytes(R& read) {
  if constexpr (ovl::LendingReader<R>) {
    return read.Lent();
  } else {
    return {};
  }
}

template <class R>
void TakeLent(R& read, std::size_t n) {
  if constexpr (ovl::LendingReader<R>) {
    read.Take(n);
  }
}

template <class W>
std::span<std::uint8_t> LentRoom(W& write) {
  if constexpr (ovl::LendingWriter<W>) {
    return write.Room();
  } else {
    return {};
  }
}

template <class W>
void PutLent(W& write, std::size_t n) {
  if constexpr (ovl::LendingWriter<W>) {
    write.Put(n);
  }
}

// The decoder's ring and its next position.
struct TDecodeRing {
  std::uint8_t* const Ring;
  int R = RingStart;

  void Put(std::uint8_t b) {
    Ring[R] = b;
    R = (R + 1) & RingMask;
  }

  // Appends the next byte of a match at position value v and returns it.
  // Any value up to 4095 is accepted; the source may overlap the copy, so
  // matches go byte by byte.
  std::uint8_t CopyByte(int v) {
    const std::uint8_t b = Ring[(R - v - 1) & RingMask];
    Put(b);
    return b;
  }

  // Appends a whole match to the ring and to dst.
  void CopyMatch(int v, int length, std::uint8_t* dst) {
    for (int k = 0; k < length; ++k) {
      dst[k] = CopyByte(v);
    }
  }
};

}  // namespace ovl::lzh_detail

// Decodes in two modes that give the same bytes and make the same callback
// calls at the same points:
// - the bulk loop, while the reader lends at least 8 bytes and the writer
//   room for a whole match: items go from the lent bytes to the lent room
//   with no callback and no check inside an item;
// - otherwise one item through the callbacks, byte by byte (near the end of
//   the lent bytes or room, at the end of the stream, and always for plain
//   callbacks).
// The bulk loop takes at least 8 lent bytes before an item of at most
// MaxItemBits bits, so the callback would not have been asked for a byte
// during that item either.
template <ReadCallback R, WriteCallback W>
void TLZH::Decode(std::int32_t size, R&& read, W&& write) {
  using namespace ovl::lzh_detail;
  static_assert(MaxItemBits + 8 <= 56);
  const std::unique_ptr<TTables> tables = AllocTables();
  TTables& t = *tables;
  TBitReader<R> in{read};
  StartModel(t);
  InitRing(t);
  TDecodeRing ring{t.Ring};
  TTopTable top;
  // 64-bit: a damaged stream may overshoot a size near the 32-bit limit.
  std::int64_t count = 0;
  // The stop test comes only before a symbol, so a match is always written
  // whole: a damaged stream may end up to LookAhead - 1 bytes past size.
  while (count < size) {
    const std::span<const std::uint8_t> lent = LentBytes(read);
    const std::span<std::uint8_t> room = LentRoom(write);
    const std::uint8_t* src = lent.data();  // next lent byte
    const std::uint8_t* const srcEnd = src + lent.size();
    std::uint8_t* dst = room.data();  // next byte of room
    std::uint8_t* const dstEnd = dst + room.size();
    while (count < size && srcEnd - src >= 8 && dstEnd - dst >= LookAhead) {
      src += in.RefillFrom(src);
      const int c = DecodeCharBuffered(t, in, top);
      if (c < FirstLengthSymbol) {
        ring.Put(static_cast<std::uint8_t>(c));
        *dst++ = static_cast<std::uint8_t>(c);
        ++count;
      } else {
        const int v = DecodePositionBuffered(in);
        const int length = c - FirstLengthSymbol + 1 + MatchThreshold;
        ring.CopyMatch(v, length, dst);
        dst += length;
        count += length;
      }
    }
    TakeLent(read, static_cast<std::size_t>(src - lent.data()));
    PutLent(write, static_cast<std::size_t>(dst - room.data()));
    if (count >= size) {
      break;
    }

    const int c = DecodeChar(t, in, top);
    std::uint8_t b = static_cast<std::uint8_t>(c);
    std::uint16_t actual = 0;
    if (c < FirstLengthSymbol) {
      ring.Put(b);
      write(&b, std::uint16_t{1}, actual);
      ++count;
    } else {
      const int v = DecodePosition(in);
      const int length = c - FirstLengthSymbol + 1 + MatchThreshold;
      for (int k = 0; k < length; ++k) {
        b = ring.CopyByte(v);
        write(&b, std::uint16_t{1}, actual);
      }
      count += length;
    }
  }
}
