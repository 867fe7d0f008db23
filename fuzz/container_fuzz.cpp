// Decompress on arbitrary bytes: every malformed container must end in an
// exception of the container, a codec or a stream, never in a read or write
// outside the buffers, and the output never grows past the size field. Small
// inputs also go through Compress and Decompress in both modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "LZRW1.h"

namespace {

std::int32_t SizeField(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(data[4 + i]) << (8 * i);
  return static_cast<std::int32_t>(value);
}

void ExpandArbitrary(const std::uint8_t* data, std::size_t size) {
  rtl::TMemoryStream in;
  in.Write({data, size});
  in.Seek(0, rtl::TSeekOrigin::Beginning);
  rtl::TMemoryStream out;
  Tlzrw1 c;
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  try {
    const std::int32_t n = c.Decompress();
    if (n != out.Size() || n != SizeField(data, size)) std::abort();
  } catch (const rtl::Exception&) {
  }
  // Early stop: nothing beyond the claimed size is ever written.
  if (out.Size() > 0 && out.Size() > SizeField(data, size)) std::abort();
}

void RoundTrip(const std::uint8_t* data, std::size_t size, TCompressMode mode) {
  rtl::TMemoryStream in;
  in.Write({data, size});
  in.Seek(0, rtl::TSeekOrigin::Beginning);
  rtl::TMemoryStream packed;
  Tlzrw1 c;
  c.SetCompressMode(mode);
  c.SetInputStream(&in);
  c.SetOutputStream(&packed);
  if (c.Compress() != packed.Size()) std::abort();
  packed.Seek(0, rtl::TSeekOrigin::Beginning);
  rtl::TMemoryStream out;
  c.SetInputStream(&packed);
  c.SetOutputStream(&out);
  if (c.Decompress() != static_cast<std::int32_t>(size) || out.Size() != static_cast<std::int64_t>(size)) std::abort();
  if (size != 0 && std::memcmp(out.Memory(), data, size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t empty = 0;
  if (data == nullptr) data = &empty;
  ExpandArbitrary(data, size);
  if (size <= 4096) {
    RoundTrip(data, size, TCompressMode::Fast);
    RoundTrip(data, size, TCompressMode::Good);
  }
  return 0;
}
