// LZRW1/KH: the encoder probes one hash slot per position and keeps only the
// latest position per slot; runs of 16 or more equal bytes are found by a
// direct scan before any hashing. Format and its invariants: doc/lzrw1kh-block.md.
//
// The encoder's scans compare 8 bytes at a time and the decoder moves 16
// bytes at a time where the bytes allow it, but every decision is the one the
// plain byte-at-a-time reading of the method makes, so the encoded bytes are
// the same (tests/LZRW1KH_test.cpp holds that reading and compares). The two
// spans of a call must not overlap.
#include "LZRW1KH.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

constexpr const char* SNoHashMemory = "LZRW1KH : no memory for HASH table";
constexpr const char* SCorruptBlock = "LZRW1KH : corrupt block";

// doc/lzrw1kh-block.md#block-layout
constexpr std::uint8_t FlagStored = 0x80;
constexpr std::uint8_t FlagCompressed = 0x40;
constexpr unsigned ItemsPerGroup = 16;
// doc/lzrw1kh-block.md#items
constexpr std::uint32_t MinRun = 16;
constexpr std::uint32_t MaxRun = 4095;
constexpr std::uint32_t MinMatch = 3;
constexpr std::uint32_t MaxMatch = 18;
constexpr std::uint32_t Window = 4096;  // distances are 1..Window - 1
constexpr std::size_t HashSlots = 4096;
constexpr std::int16_t EmptySlot = -1;
// The expanded form of any block this codec writes; a block that claims more is malformed.
constexpr std::size_t MaxExpanded = TLZR::MaxBlock;

#if defined(__GNUC__)
#define LZR_COLD __attribute__((cold, noinline))
#define LZR_FORCE_INLINE __attribute__((always_inline)) inline
#else
#define LZR_COLD
#define LZR_FORCE_INLINE inline
#endif

// The one exit of the decoder's hot loop for every kind of malformed block.
[[noreturn]] LZR_COLD void CorruptBlock() { throw ELzrw1KHCompressor(SCorruptBlock); }

#define LZR_REQUIRE(cond)                                         \
  do {                                                            \
    if (!(cond)) rtl::AssertionFailed(#cond, __FILE__, __LINE__); \
  } while (false)

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Number of equal leading bytes in two 8-byte loads whose XOR is `diff`; 8 when they are equal.
unsigned EqualLeadingBytes(std::uint64_t diff) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(diff)) / 8;
  } else {
    return static_cast<unsigned>(std::countl_zero(diff)) / 8;
  }
}

// Length of the run of src[0] from src on, at most `limit` (>= 16) bytes,
// or 0 when it is shorter than MinRun: a short run is no run item, so its
// exact length never matters.
std::uint32_t RunLength(const std::uint8_t* src, std::uint32_t limit) {
  if (src[1] != src[0]) return 0;
  const std::uint64_t pattern = std::uint64_t{src[0]} * 0x0101010101010101ULL;
  if (((Load64(src) ^ pattern) | (Load64(src + 8) ^ pattern)) != 0) return 0;
  std::uint32_t n = MinRun;
  while (n + 8 <= limit) {
    const std::uint64_t diff = Load64(src + n) ^ pattern;
    if (diff != 0) return n + EqualLeadingBytes(diff);
    n += 8;
  }
  while (n < limit && src[n] == src[0]) ++n;
  return n;
}

void StoreBigEndian16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The table slot of the three bytes at p: doc/lzrw1kh-block.md#hash. Only
// bits 4 to 15 of the product survive, so 16-bit arithmetic gives the same
// slot, which lets the compiler work on many positions per instruction.
std::uint32_t HashSlot(const std::uint8_t* p) {
  const auto h = static_cast<std::uint16_t>(p[0] << 8 ^ p[1] << 4 ^ p[2]);
  return static_cast<std::uint16_t>(h * 40543u) >> 4;
}

}  // namespace

// Beside each slot's position the table keeps the first bytes found there
// (written where at least 18 bytes remain). Whether a match exists then
// needs no load from the candidate's position: that load would lengthen the
// chain of dependent loads (slot, table, candidate) that every mispredicted
// literal-or-copy decision has to wait for. A slot's bytes are only read
// when its position lies in the window, so were written in this block.
struct TLZR::THashTable {
  std::int16_t Position[HashSlots];
  std::uint32_t Prefix[HashSlots];
};

TLZR::TLZR() : HashTable(new (std::nothrow) THashTable[1]()) {
  if (!HashTable) throw ELzrw1KHCompressor(SNoHashMemory);
}

TLZR::~TLZR() = default;

template <bool NearEnd>
inline bool TLZR::GetMatch(const std::uint8_t* source, std::uint32_t pos, std::uint32_t length, THashTable& hashTable,
                           std::uint32_t slot, std::uint32_t& matchPos, std::uint32_t& matchLength) {
  const std::uint8_t* const p = source + pos;
  // Loaded before the table stores, which the compiler must assume may alias the input.
  const std::uint64_t word = NearEnd ? 0 : Load64(p);
  std::uint32_t prefix = 0;
  if constexpr (!NearEnd) std::memcpy(&prefix, p, sizeof prefix);
  // Read as unsigned, an empty slot (EmptySlot, 0xFFFF) lies "after" every position, so
  // one unsigned compare rejects both an empty slot and one out of the window.
  const std::uint32_t candidate = static_cast<std::uint16_t>(hashTable.Position[slot]);
  hashTable.Position[slot] = static_cast<std::int16_t>(pos);
  const std::uint32_t inWindow = 0u - static_cast<std::uint32_t>(pos - candidate < Window);  // all ones or 0

  std::uint32_t n = 0;
  if constexpr (!NearEnd) {
    // At least MaxMatch bytes remain. Whether there is a match is as hard to
    // predict as the data, so the window test and the compare of the first
    // three bytes are folded into one branch.
    constexpr std::uint32_t FirstThree = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
    const std::uint32_t seen = hashTable.Prefix[slot];
    hashTable.Prefix[slot] = prefix;
    if ((((seen ^ prefix) & FirstThree) | ~inWindow) != 0) return false;
    const std::uint8_t* const c = source + candidate;
    std::uint64_t diff = Load64(c) ^ word;
    n = EqualLeadingBytes(diff);
    if (n == 8) {
      // c < p, so c + 17 < p + 17 < length.
      static_assert(MaxMatch == 18, "the scan below covers 8 + 8 + 2 bytes");
      if ((diff = Load64(c + 8) ^ Load64(p + 8)) != 0) {
        n = 8 + EqualLeadingBytes(diff);
      } else {
        n = 16 + (c[16] == p[16] ? 1u + (c[17] == p[17]) : 0u);
      }
    }
  } else {
    if (inWindow == 0) return false;
    const std::uint8_t* const c = source + candidate;
    const std::uint32_t limit = std::min(MaxMatch, length - pos);
    while (n < limit && c[n] == p[n]) ++n;
    if (n < MinMatch) return false;
  }
  matchPos = candidate;
  matchLength = n;
  return true;
}

std::uint16_t TLZR::CompressBlock(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                  std::uint16_t length) {
  LZR_REQUIRE(length <= MaxBlock && source.size() >= length && dest.size() >= length + DestSlack);
  THashTable& table = HashTable[0];  // a local: stores through dst could alias the member
  std::fill_n(table.Position, HashSlots, EmptySlot);

  const std::uint8_t* const src = source.data();
  std::uint8_t* const dst = dest.data();
  const std::uint32_t len = length;

  dst[0] = FlagCompressed;
  std::uint32_t controlAt = 1;  // reserved place of the current group's control word
  std::uint32_t out = 3;
  std::uint32_t in = 0;
  std::uint32_t control = 0;  // the current group's bits so far, first item highest
  unsigned items = 0;

  const std::uint32_t farEnd = len > MaxMatch ? len - MaxMatch : 0;  // below it the word scans stay inside
  // Slots of the positions [slotsFrom, slotsFrom + SlotBatch), worked out
  // ahead in one vectorisable pass. A mispredicted literal-or-copy decision
  // restarts the encoder at another position, and finding that position's
  // slot by a load instead of a hash shortens every restart.
  constexpr std::uint32_t SlotBatch = 1024;
  std::uint16_t slots[SlotBatch];
  std::uint32_t slotsFrom = 0;

  // One item. The run test comes first; a shorter run than MinRun goes to
  // the match search like any other position.
  auto emit = [&]<bool NearEnd>() {
    if (items == ItemsPerGroup) {
      StoreBigEndian16(dst + controlAt, control);
      controlAt = out;
      out += 2;
      items = 0;
      control = 0;
    }
    std::uint32_t bit = 1;
    const std::uint32_t run = (!NearEnd || len - in >= MinRun) ? RunLength(src + in, std::min(MaxRun, len - in)) : 0;
    std::uint32_t matchPos = 0;
    std::uint32_t matchLength = 0;
    if (run != 0) {
      const std::uint32_t extra = run - MinRun;
      dst[out] = 0;
      dst[out + 1] = static_cast<std::uint8_t>(extra >> 8);
      dst[out + 2] = static_cast<std::uint8_t>(extra);
      dst[out + 3] = src[in];
      out += 4;
      in += run;
    } else if ((!NearEnd || len - in >= MinMatch) &&  // at len - 2 and len - 1 no match fits: no hashing past the input
               GetMatch<NearEnd>(src, in, len, table, NearEnd ? HashSlot(src + in) : slots[in - slotsFrom], matchPos,
                                 matchLength)) {
      StoreBigEndian16(dst + out, (in - matchPos) << 4 | (matchLength - MinMatch));
      out += 2;
      in += matchLength;
    } else {
      dst[out++] = src[in++];
      bit = 0;
    }
    control = control * 2 + bit;
    ++items;
  };

  // The attempt ends as soon as it is longer than the input: the block is
  // then stored. Writing one more item after reaching the length is what
  // needs the 6 bytes of slack (a control word and a run item).
  while (in < farEnd && out <= len) {
    slotsFrom = in;
    const std::uint32_t batchEnd = std::min(in + SlotBatch, farEnd);
    for (std::uint32_t i = in; i < batchEnd; ++i) slots[i - in] = static_cast<std::uint16_t>(HashSlot(src + i));
    while (in < batchEnd && out <= len) emit.template operator()<false>();
  }
  while (in < len && out <= len) emit.template operator()<true>();
  StoreBigEndian16(dst + controlAt, control << (ItemsPerGroup - items));

  if (out > len) {
    dst[0] = FlagStored;
    if (len != 0) std::memcpy(dst + 1, src, len);
    return static_cast<std::uint16_t>(len + 1);
  }
  return static_cast<std::uint16_t>(out);
}

namespace {

// The state of expanding one block. [start, op) is expanded, oend is the
// limit of the output, ip the next encoded byte and end the encoded length.
// bits holds the current group's remaining control bits from bit 31 down
// (the low half stays 0); left counts its items still to come.
struct TExpansion {
  const std::uint8_t* ip;
  const std::uint8_t* end;
  std::uint8_t* start;
  std::uint8_t* op;
  std::uint8_t* oend;
  std::uint32_t bits;
  unsigned left;
};

// One item, or a stretch of literals, with every limit checked exactly.
// CheckInput false: the caller knows that the encoded bytes of the item are there.
template <bool CheckInput>
LZR_FORCE_INLINE void ExpandItem(TExpansion& x) {
  if ((x.bits & 0x80000000u) == 0) {
    std::size_t n = std::min<unsigned>(static_cast<unsigned>(std::countl_zero(x.bits)), x.left);
    if constexpr (CheckInput) n = std::min<std::size_t>(n, static_cast<std::size_t>(x.end - x.ip));
    if (static_cast<std::size_t>(x.oend - x.op) < n) CorruptBlock();
    std::memcpy(x.op, x.ip, n);
    x.op += n;
    x.ip += n;
    x.bits <<= n;
    x.left -= static_cast<unsigned>(n);
    return;
  }
  if (CheckInput && x.end - x.ip < 2) CorruptBlock();
  const std::uint32_t distance = std::uint32_t{x.ip[0]} << 4 | x.ip[1] >> 4;
  if (distance == 0) {
    if (CheckInput && x.end - x.ip < 4) CorruptBlock();
    const std::size_t count = (std::size_t{x.ip[1]} << 8 | x.ip[2]) + MinRun;
    if (static_cast<std::size_t>(x.oend - x.op) < count) CorruptBlock();
    std::memset(x.op, x.ip[3], count);
    x.op += count;
    x.ip += 4;
  } else {
    const std::size_t count = (x.ip[1] & 0x0Fu) + MinMatch;
    if (distance > static_cast<std::size_t>(x.op - x.start)) CorruptBlock();
    if (static_cast<std::size_t>(x.oend - x.op) < count) CorruptBlock();
    const std::uint8_t* const from = x.op - distance;
    if (distance >= 8) {
      // Each 8-byte chunk reads only bytes already final, so whole chunks
      // give what the byte-at-a-time copy gives.
      std::size_t i = 0;
      for (; i + 8 <= count; i += 8) std::memcpy(x.op + i, from + i, 8);
      for (; i < count; ++i) x.op[i] = from[i];
    } else {
      for (std::size_t i = 0; i < count; ++i) x.op[i] = from[i];
    }
    x.op += count;
    x.ip += 2;
  }
  x.bits <<= 1;
  --x.left;
}

// A group whose encoded bytes are all there, even if it held 16 run items,
// with 18 more bytes to spare. Each step takes the stretch of literals before
// the next 1 bit (perhaps none) with one 16-byte move, and then that 1-bit
// item, which is most often a copy from 16 or more back: so there is no
// branch on whether an item is a literal, which is as hard to predict as the
// text itself.
LZR_FORCE_INLINE void ExpandGroupFast(TExpansion& x) {
  constexpr std::ptrdiff_t StepRoom = 16 + 18;  // a stretch of literals and a copy, moved whole
  while (x.left != 0) {
    if (x.oend - x.op < StepRoom) [[unlikely]] {
      ExpandItem<false>(x);
      continue;
    }
    const unsigned literals = std::min<unsigned>(static_cast<unsigned>(std::countl_zero(x.bits)), x.left);
    std::memcpy(x.op, x.ip, 16);
    x.op += literals;
    x.ip += literals;
    x.bits <<= literals;
    x.left -= literals;
    if (x.left == 0) break;

    const std::uint32_t word = std::uint32_t{x.ip[0]} << 8 | x.ip[1];
    const std::uint32_t distance = word >> 4;
    if (distance < 16) [[unlikely]] {
      ExpandItem<false>(x);  // a run, or a copy that overlaps its own output
      continue;
    }
    if (distance > static_cast<std::size_t>(x.op - x.start)) CorruptBlock();
    // 16 or more back, so neither chunk overlaps what it writes.
    const std::uint8_t* const from = x.op - distance;
    std::memcpy(x.op, from, 16);
    std::memcpy(x.op + 16, from + 16, 2);
    x.op += (word & 0x0Fu) + MinMatch;
    x.ip += 2;
    x.bits <<= 1;
    --x.left;
  }
}

}  // namespace

std::uint16_t TLZR::DecompressBlock(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> dest,
                                    std::uint16_t length) {
  LZR_REQUIRE(encoded.size() >= length);
  if (length <= 1) return 0;
  const std::uint8_t* ip = encoded.data();
  const std::uint8_t* const end = ip + length;
  std::uint8_t* const start = dest.data();
  std::uint8_t* const oend = start + std::min(dest.size(), MaxExpanded);

  if (ip[0] == FlagStored) {
    const std::size_t n = length - 1u;
    if (n > static_cast<std::size_t>(oend - start)) CorruptBlock();
    std::memcpy(start, ip + 1, n);
    return static_cast<std::uint16_t>(n);
  }

  // The longest group (its control word and 16 run items) and the 18 bytes
  // the fast path may read at its last item.
  constexpr std::ptrdiff_t RoomyGroup = 2 + 4 * ItemsPerGroup + 18;
  TExpansion x{ip + 1, end, start, start, oend, 0, 0};
  while (x.ip < x.end) {
    if (x.end - x.ip < 2) CorruptBlock();
    x.bits = (std::uint32_t{x.ip[0]} << 8 | x.ip[1]) << 16;
    x.left = ItemsPerGroup;
    const bool roomy = x.end - x.ip >= RoomyGroup;
    x.ip += 2;
    if (roomy) {
      ExpandGroupFast(x);
    } else {
      while (x.left != 0 && x.ip < x.end) ExpandItem<true>(x);
    }
  }
  return static_cast<std::uint16_t>(x.op - start);
}
