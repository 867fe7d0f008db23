// LZH codec on arbitrary bytes.
//
// Input: two bytes of size (little-endian), one flag byte, then the data.
// The size is taken modulo 1024 unless the flag is 0xFF (all 16 bits) or
// 0xFE (all 16 bits, negative): rare values, so that most runs stay fast
// under the sanitizers.
// - Decode of the data as a coded stream writes nothing for a size of 0 or
//   less and otherwise between size and size + 59 bytes; bytes beyond the
//   data count as 0x00, so decoding the data followed by zeros gives the
//   same bytes.
// - Decoding the data through callbacks that lend their chunks of input and
//   of output room gives the same bytes, and the same chunk loads and
//   flushes in the same order, as decoding through plain callbacks.
// - The data encodes and decodes back to itself, with the decoder asking
//   for exactly one byte beyond the coded stream.
// ASan and UBSan watch every table and buffer access on the way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lzh.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct TDecoded {
  Bytes Output;
  std::size_t ReadCalls = 0;
};

TDecoded DecodeFrom(std::span<const std::uint8_t> stream, std::size_t zeroTail, std::int32_t size) {
  TDecoded d;
  std::size_t pos = 0;
  TLZH lzh;
  lzh.Decode(
      size,
      [&](std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
        ++d.ReadCalls;
        if (pos < stream.size()) {
          *b = stream[pos++];
          actual = 1;
        } else if (pos < stream.size() + zeroTail) {
          ++pos;
          *b = 0;
          actual = 1;
        } else {
          actual = 0;
        }
      },
      [&](const std::uint8_t* b, std::uint16_t count, std::uint16_t&) {
        if (count != 1) std::abort();
        d.Output.push_back(*b);
      });
  return d;
}

// Callbacks over chunks, as the container's: the input arrives a chunk at
// a time, the output leaves a full chunk at a time; each load and flush is
// logged with the bytes written so far (load) or the bytes flushed (flush).
struct TChunked {
  std::span<const std::uint8_t> Stream;
  std::size_t ReadChunk;
  std::size_t WriteChunk;
  std::size_t Loaded = 0;
  std::size_t Pos = 0;
  Bytes Pending;
  std::size_t Fill = 0;
  Bytes Output;
  std::vector<std::size_t> Log;

  void Read(std::uint8_t* b, std::uint16_t& actual) {
    if (Pos == Loaded) {
      Log.push_back(Output.size() + Fill);
      Loaded = std::min(Pos + ReadChunk, Stream.size());
    }
    actual = Pos < Loaded ? 1 : 0;
    if (actual != 0) *b = Stream[Pos++];
  }
  void Write(std::uint8_t b) {
    if (Fill == WriteChunk) Flush();
    Pending[Fill++] = b;
  }
  void Flush() {
    Log.push_back(~Fill);
    Output.insert(Output.end(), Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Fill));
    Fill = 0;
  }
};

struct TPlainReader {
  TChunked& C;
  void operator()(std::uint8_t* b, std::uint16_t, std::uint16_t& actual) { C.Read(b, actual); }
};
struct TLendingReader : TPlainReader {
  std::span<const std::uint8_t> Lent() const { return C.Stream.subspan(C.Pos, C.Loaded - C.Pos); }
  void Take(std::size_t n) {
    if (C.Pos + n > C.Loaded) std::abort();
    C.Pos += n;
  }
};
struct TPlainWriter {
  TChunked& C;
  void operator()(const std::uint8_t* b, std::uint16_t, std::uint16_t&) { C.Write(*b); }
};
struct TLendingWriter : TPlainWriter {
  std::span<std::uint8_t> Room() { return {C.Pending.data() + C.Fill, C.WriteChunk - C.Fill}; }
  void Put(std::size_t n) {
    if (C.Fill + n > C.WriteChunk) std::abort();
    C.Fill += n;
  }
};

template <class R, class W>
TChunked DecodeChunked(std::span<const std::uint8_t> stream, std::int32_t size, std::size_t readChunk,
                       std::size_t writeChunk) {
  TChunked c{stream, readChunk, writeChunk, 0, 0, Bytes(writeChunk), 0, {}, {}};
  R read{{c}};
  W write{{c}};
  TLZH lzh;
  lzh.Decode(size, read, write);
  c.Flush();
  return c;
}

void DecodeArbitrary(std::span<const std::uint8_t> data, std::int32_t size) {
  const TDecoded d = DecodeFrom(data, 0, size);
  if (size <= 0) {
    if (d.ReadCalls != 0 || !d.Output.empty()) std::abort();
    return;
  }
  const auto want = static_cast<std::size_t>(size);
  if (d.Output.size() < want || d.Output.size() > want + 59) std::abort();
  if (DecodeFrom(data, d.ReadCalls, size).Output != d.Output) std::abort();
  // Chunk sizes from the data, so that the boundaries fall everywhere.
  const std::size_t readChunk = 1 + data.size() % 67;
  const std::size_t writeChunk = 1 + (data.empty() ? 0u : data[0] % 131u);
  const TChunked plain = DecodeChunked<TPlainReader, TPlainWriter>(data, size, readChunk, writeChunk);
  const TChunked lent = DecodeChunked<TLendingReader, TLendingWriter>(data, size, readChunk, writeChunk);
  if (lent.Output != plain.Output || lent.Log != plain.Log || plain.Output != d.Output) std::abort();
}

void RoundTrip(std::span<const std::uint8_t> data) {
  Bytes stream;
  std::size_t pos = 0;
  std::int32_t consumed = -1;
  TLZH lzh;
  lzh.Encode(
      consumed,
      [&](std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
        if (pos < data.size()) {
          *b = data[pos++];
          actual = 1;
        } else {
          actual = 0;
        }
      },
      [&](const std::uint8_t* b, std::uint16_t count, std::uint16_t&) {
        if (count != 1) std::abort();
        stream.push_back(*b);
      });
  if (consumed != static_cast<std::int32_t>(data.size())) std::abort();
  const TDecoded d = DecodeFrom(stream, 0, static_cast<std::int32_t>(data.size()));
  if (!std::equal(d.Output.begin(), d.Output.end(), data.begin(), data.end())) std::abort();
  if (d.ReadCalls != (data.empty() ? 0 : stream.size() + 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    RoundTrip({data, size});
    return 0;
  }
  const std::int32_t sizeField = data[0] | (data[1] << 8);
  std::int32_t decodeSize = sizeField & 0x3FF;
  if (data[2] == 0xFF) decodeSize = sizeField;
  if (data[2] == 0xFE) decodeSize = -sizeField;
  const std::span<const std::uint8_t> body(data + 3, size - 3);
  DecodeArbitrary(body, decodeSize);
  RoundTrip(body);
  return 0;
}
