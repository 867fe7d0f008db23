// Compressed stream container: compresses everything after the current
// position of one stream into another as a small self-describing container
// (a 4-byte signature, the input's size, the payload), and expands it again.
//
// Two codecs: Fast codes 32768-byte chunks with LZRW1/KH blocks, Good runs the
// whole input through LZH. Auto lets Advise pick one from two samples of the
// input. Container format: doc/container.md.
//
// Usage:
//   Tlzrw1 c;                       // Good, Threshold 40
//   c.SetCompressMode(TCompressMode::Auto);
//   c.SetInputStream(&in);          // borrowed, never freed
//   c.SetOutputStream(&out);
//   std::int32_t written = c.Compress();
//
// Every failure of the container raises ELzrw1Exception with a fixed message
// beginning "Lzrw1 ". Exceptions of the codecs (ELzrw1KHCompressor,
// ElzhException) and of the streams pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/Classes.h"
#include "runtime/SysUtils.h"

class TLZH;
class TLZR;
namespace rtl {
class TThreadPool;
}

RTL_EXCEPTION_CLASS(ELzrw1Exception, rtl::Exception);

enum class TCompressMode : std::uint8_t {
  Good = 0,  // LZH
  Fast = 1,  // LZRW1/KH
  Auto = 2,  // each Compress asks Advise
};

namespace ovl {

// A container begins with its codec's 4-byte signature and the 4-byte size
// field (the length it expands to), both little-endian
// (doc/container.md#header).
inline constexpr std::size_t ContainerHeaderSize = 8;

struct TContainerHeader {
  TCompressMode Mode = TCompressMode::Good;  // Good (LZH) or Fast (LZRW1/KH)
  std::int32_t Size = 0;                     // the size field as stored
};

// Reads the header at the start of bytes; false when bytes is shorter than
// a header or the signature names neither codec.
bool ReadContainerHeader(std::span<const std::uint8_t> bytes, TContainerHeader& header);

// What CheckContainer found.
struct TContainerCheck {
  // A header of either codec with a size field that can be a length.
  bool HasHeader = false;
  std::int64_t Size = 0;  // the size field: what a whole container expands to
  std::string Damage;     // what is wrong, "" when the container is whole
};

// Expands a container held whole in memory without keeping what it gives
// and tells whether it is whole (ovlunpack -t): it expands without error to
// exactly its size field, and it ends where container ends. A Good stream
// is read to its end and one byte beyond (doc/lzh-stream.md); a Fast
// container stops behind its last block. A damaged stream that still gives
// its size mostly stops early or runs on, which the end tells. A failure of
// the expansion is its Damage, in the failing unit's words; what the memory
// allocator raises passes through.
TContainerCheck CheckContainer(std::span<const std::uint8_t> container);

}  // namespace ovl

class Tlzrw1 : public rtl::TComponent {
public:
  static constexpr std::int32_t DefaultThreshold = 40;

  // CompressMode Good, Threshold 40, one codec of each kind.
  // Raises ELzrw1KHCompressor when the LZRW1/KH codec cannot get its table.
  explicit Tlzrw1(rtl::TComponent* owner = nullptr);
  ~Tlzrw1() override;

  TCompressMode CompressMode() const { return FCompressMode; }
  void SetCompressMode(TCompressMode mode) { FCompressMode = mode; }
  // Percentage for Advise: Fast when the samples shrink below it.
  std::int32_t Threshold() const { return FThreshold; }
  void SetThreshold(std::int32_t percent) { FThreshold = percent; }
  rtl::TStream* InputStream() const { return FInputStream; }
  void SetInputStream(rtl::TStream* stream) { FInputStream = stream; }
  rtl::TStream* OutputStream() const { return FOutputStream; }
  void SetOutputStream(rtl::TStream* stream) { FOutputStream = stream; }
  // Where the 32768-byte blocks of a Fast container are coded besides the
  // calling thread: on up to helpers threads of pool at once (borrowed;
  // none, the default: the calling thread alone). The calling thread codes
  // blocks too and never waits for a helper that has not started, so a
  // pool busy with other work only slows the coding down. Each block is
  // coded on its own, so the container is byte for byte the same whatever
  // the pool.
  void SetBlockPool(rtl::TThreadPool* pool, unsigned helpers) {
    FBlockPool = helpers == 0 ? nullptr : pool;
    FBlockHelpers = FBlockPool == nullptr ? 0 : helpers;
  }

  // Writes a container for InputStream (from its position to its end; the
  // size field holds the size of the whole stream) at the position of
  // OutputStream. In Auto mode asks Advise first. Returns the bytes written,
  // the 8-byte header included. Inputs of 2 GiB or more are refused.
  std::int32_t Compress();

  // Reads a container at the position of InputStream and writes the expanded
  // bytes at the position of OutputStream. Returns the bytes written, which is
  // the size field. A container that expands to more than its size field
  // stops as soon as the total passes it. In Good mode InputStream may be
  // left positioned past the container's end (it is read in 32768-byte
  // requests).
  std::int32_t Decompress();

  // Good or Fast for the content of InputStream; restores its position.
  // Below 98304 bytes: Good, and CompressMode becomes Good. Otherwise two
  // 32768-byte samples at a third and two thirds of the size decide: Fast when
  // they code with LZRW1/KH to less than Threshold percent.
  TCompressMode Advise();

private:
  struct TBuffers;

  // Raise the read or write failure unless returned == asked.
  static void CheckRead(std::int64_t returned, std::int64_t asked);
  static void CheckWrite(std::int64_t returned, std::int64_t asked);

  // The LZH codec's byte source and sink, buffered in 32768-byte requests.
  // GetBytes delivers up to count (1..32768) bytes, 0 at the end of input;
  // PutBytes collects count (0..32768) bytes, count 0 writes what is collected.
  void GetBytes(std::uint8_t* dest, std::uint16_t count, std::uint16_t& delivered);
  void PutBytes(const std::uint8_t* source, std::uint16_t count, std::uint16_t& accepted);
  // The same with the one-byte case (the codec's every call) inline.
  void GetByte(std::uint8_t* dest, std::uint16_t count, std::uint16_t& delivered);
  void PutByte(const std::uint8_t* source, std::uint16_t count, std::uint16_t& accepted);

  void CompressFast();
  void CompressFastParallel();
  void CompressGood();
  void DecompressFast();
  void DecompressGood();

  rtl::TStream& Input() const;
  rtl::TStream& Output() const;

  std::unique_ptr<TLZH> Lzh;
  std::unique_ptr<TLZR> Lzr;
  TCompressMode FCompressMode = TCompressMode::Good;
  rtl::TStream* FInputStream = nullptr;
  rtl::TStream* FOutputStream = nullptr;
  std::int32_t FThreshold = DefaultThreshold;
  rtl::TThreadPool* FBlockPool = nullptr;
  unsigned FBlockHelpers = 0;

  // State of one Compress, Decompress or Advise call.
  std::uint8_t* InBuf = nullptr;   // GetBytes area; lent by TBuffers
  std::uint8_t* OutBuf = nullptr;  // PutBytes area; lent by TBuffers
  std::int64_t BytesWritten = 0;
  std::int32_t UncompressedSize = 0;
  std::int32_t ReadFill = 0;
  std::uint16_t ReadIndex = 0;
  std::uint16_t WriteFill = 0;
  // The input's end was read: LZH keeps asking past it (about 16 times
  // per stream), and asking the stream again would change nothing.
  bool InputEnded = false;
};
