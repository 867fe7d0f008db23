// The LZH encoder as it stood before its speed work (main 4fb6ca9), kept
// unchanged as the reference that the encoder must match byte for byte.
// Used only by fuzz/lzh_encoder_fuzz.cpp and the CTest replay of its seeds;
// nothing else may include it, and nothing in it may change: the point of
// the copy is that it does not move when Lib/lzhImpl.h does.
//
// lzh_reference::Encode(consumed, read, write) takes the same callbacks as
// TLZH::Encode and makes the same calls of them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace lzh_reference {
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
// RingSlack extra bytes at its end.
struct TTables {
  std::uint8_t Ring[RingEntries + RingSlack];
  // TreeLinks[n][Left] / [Right]: the left and right links of ring position
  // n (0..4095); TreeRootBase + b is the root slot of the strings whose first
  // byte is b, of which only the right link is used.
  std::uint16_t TreeLinks[TreeRootBase + 256][2];
  std::uint16_t TreeParent[RingSize + 1];             // 4096 absorbs writes aimed at NilNode's parent
  std::uint16_t HuffFreq[NodeCount + 1];              // NodeCount holds the 0xFFFF sentinel
  std::uint16_t HuffParent[NodeCount + SymbolCount];  // LeafBase + s: the slot holding symbol s
  std::uint16_t HuffChild[NodeCount];
};

inline std::unique_ptr<TTables> AllocTables() { return std::make_unique_for_overwrite<TTables>(); }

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

// The match finder: one binary search tree per first byte, keyed by the
// 60-byte strings at the ring positions in the window; see
// doc/lzh-stream.md#match-search.
//
// The walk is the encoder's hot loop; its speed comes from a short chain of
// dependent steps per node and few mispredicted branches, without changing
// a single result:
// - a node's two links sit side by side (TreeLinks[n][Left/Right]) and come
//   in one load; the walk fetches both children ahead (see InsertNode) and
//   picks one by mask, since the direction is a coin toss for the CPU;
// - the best match so far is a running maximum of one number;
// - bytes are compared eight at a time;
// - the comparison starts at the shorter of the common prefixes with the
//   nearest ancestors passed on the left and on the right: every string in
//   the subtree lies between those two, so it shares at least that prefix
//   with the key. The length found is therefore the same as when comparing
//   from byte 1.
struct TMatchTree {
  TTables& T;
  int MatchPosition = 0;
  int MatchLength = 0;

  void InitTree() {
    for (int i = TreeRootBase; i < TreeRootBase + 256; ++i) {
      T.TreeLinks[i][Right] = NilNode;
    }
    // The walk reads the links of a missing child ahead of time.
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

  static int FirstDifferentByte(std::uint64_t d) {
    if constexpr (std::endian::native == std::endian::little) {
      return std::countr_zero(d) / 8;
    } else {
      return std::countl_zero(d) / 8;
    }
  }

  // Inserts position r and leaves the longest match for its key in
  // MatchLength / MatchPosition (length 0 when none of 3 bytes or more).
  // Among equal lengths below 60 the nearer match wins; the first 60-byte
  // match on the path ends the search and r replaces that node.
  void InsertNode(int r) {
    std::uint16_t(*const link)[2] = T.TreeLinks;
    std::uint16_t* const parent = T.TreeParent;
    const std::uint8_t* const ring = T.Ring;
    const std::uint8_t* const key = ring + r;
    const auto node = static_cast<std::uint16_t>(r);
    link[r][Left] = link[r][Right] = NilNode;
    constexpr int NoMatch = ((MatchThreshold + 1) << 12) - 1;
    int best = NoMatch;
    int p = TreeRootBase + key[0];
    int dir = Right;
    const auto leaf = [&] {
      link[p][dir] = node;
      parent[r] = static_cast<std::uint16_t>(p);
      MatchLength = best > NoMatch ? best >> 12 : 0;
      MatchPosition = RingMask - (best & RingMask);
    };
    if (link[p][Right] == NilNode) {
      leaf();
      return;
    }
    p = link[p][Right];
    // Common prefix with the nearest ancestor below / above the key; byte 0
    // is shared by the whole tree of this first byte.
    int prefixBelow = 1;
    int prefixAbove = 1;
    // The walk looks one level ahead: while node p is being compared, the
    // links and the first string bytes of both its children are already on
    // their way, taken at the prefix bound known before p's comparison
    // (their own bound can only be larger, and the bytes in between are
    // known to agree). The comparison then picks one child by mask; no
    // branch waits on the coin toss of the direction.
    std::uint32_t links = LoadLinks(p);
    int offset = 1;                                 // where `word` was taken
    std::uint64_t word = Load8(ring + p + offset);  // p's bytes at offset
    for (;;) {
      const int bound = prefixBelow < prefixAbove ? prefixBelow : prefixAbove;
      const int left = static_cast<int>(links & 0xFFFF);
      const int right = static_cast<int>(links >> 16);
      const std::uint32_t leftLinks = LoadLinks(left);
      const std::uint32_t rightLinks = LoadLinks(right);
      const std::uint64_t leftWord = Load8(ring + left + bound);
      const std::uint64_t rightWord = Load8(ring + right + bound);

      int i = offset;
      std::uint64_t x = Load8(key + i);
      std::uint64_t y = word;
      while (x == y) {
        i += 8;
        if (i >= LookAhead) {
          goto fullMatch;
        }
        x = Load8(key + i);
        y = Load8(ring + p + i);
      }
      i += FirstDifferentByte(x ^ y);
      if (i >= LookAhead) {
        goto fullMatch;
      }
      // Longer wins, then nearer: one number ordered that way, i * 4096 +
      // (4095 - position value), makes the choice a maximum. Its start
      // rejects lengths below 3.
      best = std::max(best, (i << 12) | ((p - r) & RingMask));
      dir = static_cast<int>(InStringOrder(x) > InStringOrder(y));
      const int toRight = -dir;
      prefixBelow = (i & toRight) | (prefixBelow & ~toRight);
      prefixAbove = (prefixAbove & toRight) | (i & ~toRight);
      const int next = (right & toRight) | (left & ~toRight);
      if (next == NilNode) {
        leaf();
        return;
      }
      p = next;
      const auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(toRight));
      links = (rightLinks & static_cast<std::uint32_t>(toRight)) | (leftLinks & ~static_cast<std::uint32_t>(toRight));
      word = (rightWord & wide) | (leftWord & ~wide);
      offset = bound;
    }
  fullMatch:
    // Full match at p: r takes p's place.
    MatchLength = LookAhead;
    MatchPosition = ((r - p) & RingMask) - 1;
    const int up = parent[p];
    parent[r] = static_cast<std::uint16_t>(up);
    link[r][Left] = link[p][Left];
    link[r][Right] = link[p][Right];
    parent[link[p][Left]] = node;
    parent[link[p][Right]] = node;
    link[up][link[up][Right] == p ? Right : Left] = node;
    parent[p] = NilNode;
  }

  void DeleteNode(int p) {
    std::uint16_t(*const link)[2] = T.TreeLinks;
    std::uint16_t* const parent = T.TreeParent;
    if (parent[p] == NilNode) {
      return;
    }
    int q;
    const int smaller = link[p][Left];
    const int larger = link[p][Right];
    if (smaller == NilNode || larger == NilNode) {
      // At most one subtree, which takes p's place (the sum picks it
      // without a branch, NilNode when there is none).
      q = smaller + larger - NilNode;
    } else {
      // Both subtrees: the rightmost node of the left one takes p's place.
      q = link[p][Left];
      if (link[q][Right] != NilNode) {
        do {
          q = link[q][Right];
        } while (link[q][Right] != NilNode);
        link[parent[q]][Right] = link[q][Left];
        parent[link[q][Left]] = parent[q];
        link[q][Left] = link[p][Left];
        parent[link[p][Left]] = static_cast<std::uint16_t>(q);
      }
      link[q][Right] = link[p][Right];
      parent[link[p][Right]] = static_cast<std::uint16_t>(q);
    }
    const int up = parent[p];
    parent[q] = static_cast<std::uint16_t>(up);
    link[up][link[up][Right] == p ? Right : Left] = static_cast<std::uint16_t>(q);
    parent[p] = NilNode;
  }
};

template <class R, class W>
void Encode(std::int32_t& consumed, R&& read, W&& write) {
  const std::unique_ptr<TTables> tables = AllocTables();
  TTables& t = *tables;
  TBitWriter<W> out{write};
  TMatchTree tree{t};
  // Modular: a stream beyond 2 GiB reports the low 32 bits of its length.
  std::uint32_t inputCount = 0;
  StartModel(t);
  tree.InitTree();
  InitRing(t);

  const auto takeByte = [&read](std::uint8_t& c) {
    std::uint16_t actual = 0;
    read(&c, std::uint16_t{1}, actual);
    return actual != 0;
  };

  int s = 0;
  int r = RingStart;
  int len = 0;
  for (std::uint8_t c = 0; len < LookAhead && takeByte(c); ++len) {
    t.Ring[r + len] = c;
  }
  inputCount = static_cast<std::uint32_t>(len);
  for (int i = 1; i <= LookAhead; ++i) {
    tree.InsertNode(r - i);
  }
  tree.InsertNode(r);

  while (len > 0) {
    if (tree.MatchLength > len) {
      tree.MatchLength = len;
    }
    if (tree.MatchLength <= MatchThreshold) {
      tree.MatchLength = 1;
      const TCode code = CodeOfAndUpdate(t, t.Ring[r]);
      out.PutCode(code.Length, code.Bits);
    } else {
      const int symbol = FirstLengthSymbol - 1 - MatchThreshold + tree.MatchLength;
      const TCode code = CodeOfAndUpdate(t, symbol);
      out.PutCode(code.Length, code.Bits);
      const auto v = static_cast<unsigned>(tree.MatchPosition);
      const unsigned high = v >> 6;
      out.PutCode(PositionTables.EncodeLength[high], static_cast<std::uint32_t>(PositionTables.EncodeCode[high]) << 24);
      out.PutCode(6, (v & 63u) << 26);
    }
    const int m = tree.MatchLength;
    int i = 0;
    for (std::uint8_t c = 0; i < m && takeByte(c); ++i) {
      tree.DeleteNode(s);
      t.Ring[s] = c;
      if (s < RingMirror) {
        t.Ring[s + RingSize] = c;
      }
      s = (s + 1) & RingMask;
      r = (r + 1) & RingMask;
      tree.InsertNode(r);
    }
    inputCount += static_cast<std::uint32_t>(i);
    for (; i < m; ++i) {
      tree.DeleteNode(s);
      s = (s + 1) & RingMask;
      r = (r + 1) & RingMask;
      if (--len != 0) {
        tree.InsertNode(r);
      }
    }
  }
  out.FlushBits();
  consumed = static_cast<std::int32_t>(inputCount);
}

}  // namespace lzh_reference
