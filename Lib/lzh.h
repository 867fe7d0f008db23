// LZH codec (LZHUF): LZSS over a 4096-byte ring with a binary-tree match
// search, feeding an adaptive Huffman coder over 314 symbols and a fixed
// prefix code for match positions. Bit stream format: doc/lzh-stream.md.
//
// The codec pulls and pushes one byte per callback call. The callbacks are
// template parameters so that the container's buffered callbacks inline into
// the hot loops instead of costing an indirect call per byte. A decoder's
// callbacks may also lend the bytes and the room they hold in memory; the
// decoder then works on those in bulk and calls the callbacks only at their
// edges, at the same points of the stream as it would one byte at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/SysUtils.h"

RTL_EXCEPTION_CLASS(ElzhException, rtl::Exception);

// read(buffer, wanted, actual): fill up to wanted bytes at buffer and report
// the count in actual. The codec always asks for exactly one byte. Encode
// takes any non-zero count as a byte and 0 as the end of input (and asks
// again later, so 0 must stay 0); Decode uses 0x00 for anything but exactly 1.
template <class F>
concept ReadCallback = requires(F f, std::uint8_t* buffer, std::uint16_t wanted, std::uint16_t& actual) {
  f(buffer, wanted, actual);
};

// write(buffer, count, actual): take count bytes from buffer. The codec
// always passes exactly one byte and never looks at actual; it never passes
// 0 (the container's own final flush uses that).
template <class F>
concept WriteCallback = requires(F f, const std::uint8_t* buffer, std::uint16_t count, std::uint16_t& actual) {
  f(buffer, count, actual);
};

namespace ovl {

// A read callback that can also lend the bytes it holds in memory: Lent()
// gives the bytes that its next calls would deliver one by one with no
// other effect, and Take(n) tells it that the first n of them have been
// used, as if by n calls. Decode then takes them in bulk.
template <class F>
concept LendingReader = ReadCallback<F> && requires(F f, std::size_t n) {
  { f.Lent() } -> std::convertible_to<std::span<const std::uint8_t>>;
  f.Take(n);
};

// A write callback that can also lend room in memory: Room() gives space
// for bytes that its next calls would take one by one with no other effect,
// and Put(n) tells it that the first n bytes of that space were written, as
// if by n calls. Decode then writes there in bulk.
template <class F>
concept LendingWriter = WriteCallback<F> && requires(F f, std::size_t n) {
  { f.Room() } -> std::convertible_to<std::span<std::uint8_t>>;
  f.Put(n);
};

}  // namespace ovl

// Each call is self-contained: it obtains its tables, starts a fresh model
// and releases the tables when it returns or throws, so one object serves
// any number of calls (one at a time) and each stream stands alone.
//
// Both operations raise ElzhException "LZH : Cannot get memory for
// dictionary tables" before calling either callback when the tables cannot
// be obtained. An exception thrown by a callback passes out unchanged.
class TLZH {
public:
  // Codes every byte read delivers until it reports 0, writes the coded bytes
  // (the last partial byte included) and on normal completion sets consumed
  // to the number of input bytes taken; consumed is left alone on an
  // exception.
  template <ReadCallback R, WriteCallback W>
  void Encode(std::int32_t& consumed, R&& read, W&& write);

  // Decodes until at least size bytes have been written: exactly size for a
  // valid stream, at most size + 59 for a damaged one; nothing for a size of
  // 0 or less. Asks for exactly one byte past the end of a valid stream;
  // bytes the callback does not deliver count as 0x00. Callbacks that lend
  // bytes or room (ovl::LendingReader, ovl::LendingWriter) are used in bulk where they
  // can; the calls made of them and the bytes written stay the same.
  template <ReadCallback R, WriteCallback W>
  void Decode(std::int32_t size, R&& read, W&& write);
};

// The implementation lives in lzhImpl.h (templates).
#include "lzhImpl.h"
