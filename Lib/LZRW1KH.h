// LZRW1/KH block codec: a single-probe hash-table LZ77 coder with run items.
// One call codes one block of at most 32768 bytes; blocks stand alone.
// Block format: doc/lzrw1kh-block.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "runtime/SysUtils.h"

RTL_EXCEPTION_CLASS(ELzrw1KHCompressor, rtl::Exception);

class TLZR {
  struct THashTable;

public:
  static constexpr std::uint16_t MaxBlock = 32768;  // longest input block
  static constexpr std::size_t DestSlack = 6;       // CompressBlock may write this far past the input length

  // Raises ELzrw1KHCompressor "LZRW1KH : no memory for HASH table".
  TLZR();
  ~TLZR();
  TLZR(const TLZR&) = delete;
  TLZR& operator=(const TLZR&) = delete;

  // Codes source[0, length) into dest and returns the encoded length
  // (1..length + 1). dest must hold at least length + 6 bytes. Only the first
  // length bytes of source are read. A length above MaxBlock or spans shorter
  // than that raise EAssertionFailed; valid arguments cannot fail.
  std::uint16_t CompressBlock(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, std::uint16_t length);

  // Expands encoded[0, length) into dest and returns the number of bytes
  // produced. Raises ELzrw1KHCompressor for a malformed block (a copy before
  // the start of the output, output beyond dest or 32768 bytes, an item
  // running past the encoded length); never reads or writes outside the two
  // spans, which must not overlap. Bytes of dest after the result may be
  // overwritten too, and after a refusal dest holds part of the expansion. A
  // length beyond encoded.size() raises EAssertionFailed.
  std::uint16_t DecompressBlock(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> dest,
                                std::uint16_t length);

private:
  // Probes `slot`, the table slot of the three bytes at source[pos]
  // (pos + 3 <= length), for an earlier occurrence at most 4095 bytes back,
  // and stores pos in that slot whatever it finds. Returns whether a match of
  // 3..18 bytes exists, with its position and length. NearEnd false: at least
  // 18 bytes remain, which allows whole-word compares.
  template <bool NearEnd>
  static bool GetMatch(const std::uint8_t* source, std::uint32_t pos, std::uint32_t length, THashTable& hashTable,
                       std::uint32_t slot, std::uint32_t& matchPos, std::uint32_t& matchLength);

  // 4096 slots, each the position where the match search last ran with that
  // hash (-1: empty), cleared at the start of every block.
  std::unique_ptr<THashTable[]> HashTable;  // one element
};
