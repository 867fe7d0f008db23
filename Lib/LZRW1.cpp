// Compressed stream container. Format and the rules for malformed
// containers: ../doc/container.md.
#include "LZRW1.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "LZRW1KH.h"
#include "lzh.h"
#include "runtime/ThreadPool.h"

namespace {

constexpr const char* SGetMemory = "Lzrw1 (de)compression : Failed to get memory for I/O buffers !";
constexpr const char* SInputSize = "Lzrw1 compression : Failed to obtain the size of the input stream !";
constexpr const char* SInitInput = "Lzrw1 (de)compression : Failed to initialize input stream !";
constexpr const char* SInitOutput = "Lzrw1 (de)compression : Failed to initialize output stream !";
constexpr const char* SWriteError = "Lzrw1 : Error writing to output stream !";
constexpr const char* SReadError = "Lzrw1 : Error reading from input stream !";
constexpr const char* SReadErrorFast = "Lzrw1 : Error reading from input stream ! (LZRW1/KH)";
constexpr const char* SReadErrorGood = "Lzrw1 : Error reading from input stream ! (LZH)";
constexpr const char* SNoHeader = "Lzrw1 decompression : input stream contains no valid header !";
constexpr const char* SSizeMismatchFast =
    "Lzrw1 (decompression LZRW1/KH) : Original and compressed sizes do not match !";
constexpr const char* SSizeMismatchGood = "Lzrw1 (LZH decompression) : Original and compressed sizes do not match !";
constexpr const char* SAdviseMemory = "Lzrw1 advise : Error getting I/O buffers";
constexpr const char* SAdviseSize = "Lzrw1 advise : can not get size of inputstream !";
constexpr const char* SAdviseInit = "Lzrw1 edvise : can not initialize the input stream!";
constexpr const char* SAdviseRead = "Lzrw1 advise : input stream read error !";
// Our own: see ../doc/container.md#malformed-containers and #size-limit.
constexpr const char* SBlockLength = "Lzrw1 (decompression LZRW1/KH) : block length out of range !";
constexpr const char* STooLarge = "Lzrw1 compression : input stream too large (2 GiB or more) !";
// What CheckContainer finds wrong; each %s takes one argument in order.
constexpr const char* SCheckExpandsTo = "expands to %s bytes, its container states %s";
constexpr const char* SCheckEndsEarly = "its coded data ends %s bytes before its payload does";
constexpr const char* SCheckRunsPast = "its coded data runs past the end of its payload";
constexpr const char* SCheckBytesBehind = "%s bytes after the container's last block";

// ../doc/container.md#header
constexpr std::uint32_t FastSignature = 0x4C5A5257;  // "WRZL"
constexpr std::uint32_t GoodSignature = 0x4C5A4821;  // "!HZL"
constexpr std::int32_t HeaderFieldSize = 4;
constexpr std::int32_t LengthFieldSize = 2;
// One chunk of input, one stream request, one expanded Fast block.
constexpr std::uint16_t ChunkSize = 32768;
// The longest Fast entry: a stored block, flag byte plus a full chunk.
constexpr std::uint16_t MaxBlockLength = ChunkSize + 1;
// Room for CompressBlock's overrun past its input length.
constexpr std::size_t BufferSize = ChunkSize + 16;
// Advise: smaller inputs always go to LZH (../doc/container.md#advise).
constexpr std::int64_t AdviseMinimum = 3 * static_cast<std::int64_t>(ChunkSize);

static_assert(BufferSize >= ChunkSize + TLZR::DestSlack);
static_assert(MaxBlockLength <= BufferSize);

void PutLe32(std::uint8_t* dst, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) dst[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* src) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(src[i]) << (8 * i);
  return value;
}

// A read count that is negative, or more than was asked (which no sound
// stream returns), is a failure of the stream.
bool ReadFailed(std::int64_t count, std::size_t asked) {
  return count < 0 || static_cast<std::uint64_t>(count) > asked;
}

}  // namespace

// The two work buffers of one call, lent to the object for the call's length.
struct Tlzrw1::TBuffers {
  TBuffers(Tlzrw1& owner, const char* failMessage)
      : Owner(owner), In(new (std::nothrow) std::uint8_t[BufferSize]),
        Out(new (std::nothrow) std::uint8_t[BufferSize]) {
    rtl::FailIf<ELzrw1Exception>(!In || !Out, failMessage);
    Owner.InBuf = In.get();
    Owner.OutBuf = Out.get();
    Owner.InputEnded = false;
  }
  ~TBuffers() {
    Owner.InBuf = nullptr;
    Owner.OutBuf = nullptr;
  }
  TBuffers(const TBuffers&) = delete;
  TBuffers& operator=(const TBuffers&) = delete;

  std::span<std::uint8_t> InSpan() const { return {In.get(), BufferSize}; }
  std::span<std::uint8_t> OutSpan() const { return {Out.get(), BufferSize}; }

  Tlzrw1& Owner;
  std::unique_ptr<std::uint8_t[]> In;
  std::unique_ptr<std::uint8_t[]> Out;
};

Tlzrw1::Tlzrw1(rtl::TComponent* owner)
    : rtl::TComponent(owner), Lzh(std::make_unique<TLZH>()), Lzr(std::make_unique<TLZR>()) {}

Tlzrw1::~Tlzrw1() = default;

rtl::TStream& Tlzrw1::Input() const {
  if (FInputStream == nullptr) rtl::AssertionFailed("InputStream is not set", __FILE__, __LINE__);
  return *FInputStream;
}

rtl::TStream& Tlzrw1::Output() const {
  if (FOutputStream == nullptr) rtl::AssertionFailed("OutputStream is not set", __FILE__, __LINE__);
  return *FOutputStream;
}

void Tlzrw1::CheckRead(std::int64_t returned, std::int64_t asked) {
  rtl::FailIf<ELzrw1Exception>(returned != asked, SReadError);
}

void Tlzrw1::CheckWrite(std::int64_t returned, std::int64_t asked) {
  rtl::FailIf<ELzrw1Exception>(returned != asked, SWriteError);
}

// Refills in requests of ChunkSize. LZH asks for one byte at a time, so the
// move of unread bytes to the front only serves larger requests.
inline void Tlzrw1::GetBytes(std::uint8_t* dest, std::uint16_t count, std::uint16_t& delivered) {
  if (ReadIndex >= ReadFill) {
    if (InputEnded) {
      delivered = 0;
      return;
    }
    const std::int64_t got = Input().Read({InBuf, ChunkSize});
    rtl::FailIf<ELzrw1Exception>(ReadFailed(got, ChunkSize), SReadErrorGood);
    ReadFill = static_cast<std::int32_t>(got);
    if (got == 0) {
      InputEnded = true;
      delivered = 0;
      return;
    }
    ReadIndex = 0;
  } else if (ReadFill - ReadIndex < count) {
    const auto unread = static_cast<std::size_t>(ReadFill - ReadIndex);
    std::memmove(InBuf, InBuf + ReadIndex, unread);
    const std::size_t room = ChunkSize - unread;
    const std::int64_t got = Input().Read({InBuf + unread, room});
    rtl::FailIf<ELzrw1Exception>(ReadFailed(got, room), SReadErrorGood);
    ReadFill = static_cast<std::int32_t>(unread) + static_cast<std::int32_t>(got);
    ReadIndex = 0;
  }
  const auto n = static_cast<std::uint16_t>(std::min<std::int32_t>(count, ReadFill - ReadIndex));
  std::memcpy(dest, InBuf + ReadIndex, n);
  ReadIndex = static_cast<std::uint16_t>(ReadIndex + n);
  delivered = n;
}

// Writes go out in pieces of exactly ChunkSize, then one final remainder
// written by the flush (count 0), even when that remainder is empty.
inline void Tlzrw1::PutBytes(const std::uint8_t* source, std::uint16_t count, std::uint16_t& accepted) {
  if (count == 0 || WriteFill + count > ChunkSize) {
    CheckWrite(Output().Write({OutBuf, WriteFill}), WriteFill);
    BytesWritten += WriteFill;
    WriteFill = 0;
  }
  if (count != 0) {
    std::memcpy(OutBuf + WriteFill, source, count);
    WriteFill = static_cast<std::uint16_t>(WriteFill + count);
  }
  accepted = count;
}

// Refills and flushes are left to GetBytes and PutBytes.
inline void Tlzrw1::GetByte(std::uint8_t* dest, std::uint16_t count, std::uint16_t& delivered) {
  if (count == 1 && ReadIndex < ReadFill) {
    *dest = InBuf[ReadIndex++];
    delivered = 1;
  } else {
    GetBytes(dest, count, delivered);
  }
}

inline void Tlzrw1::PutByte(const std::uint8_t* source, std::uint16_t count, std::uint16_t& accepted) {
  if (count == 1 && WriteFill < ChunkSize) {
    OutBuf[WriteFill++] = *source;
    accepted = 1;
  } else {
    PutBytes(source, count, accepted);
  }
}

std::int32_t Tlzrw1::Compress() {
  const TCompressMode mode = FCompressMode == TCompressMode::Auto ? Advise() : FCompressMode;
  const TBuffers buffers(*this, SGetMemory);
  const std::uint32_t signature = mode == TCompressMode::Fast ? FastSignature : GoodSignature;

  const std::int64_t size = Input().Size();
  rtl::FailIf<ELzrw1Exception>(size < 0, SInputSize);
  // The size field is 32-bit signed; a larger input could not be expanded again.
  rtl::FailIf<ELzrw1Exception>(size > std::numeric_limits<std::int32_t>::max(), STooLarge);
  UncompressedSize = static_cast<std::int32_t>(size);

  rtl::FailIf<ELzrw1Exception>(Input().Seek(0, rtl::TSeekOrigin::Current) < 0, SInitInput);
  rtl::FailIf<ELzrw1Exception>(Output().Seek(0, rtl::TSeekOrigin::Current) < 0, SInitOutput);

  std::uint8_t field[HeaderFieldSize];
  PutLe32(field, signature);
  CheckWrite(Output().Write(field), HeaderFieldSize);
  BytesWritten = HeaderFieldSize;
  PutLe32(field, static_cast<std::uint32_t>(UncompressedSize));
  CheckWrite(Output().Write(field), HeaderFieldSize);
  BytesWritten += HeaderFieldSize;

  if (mode == TCompressMode::Fast)
    CompressFast();
  else
    CompressGood();
  // An input just below 2 GiB that does not shrink can still overflow the result.
  rtl::FailIf<ELzrw1Exception>(BytesWritten > std::numeric_limits<std::int32_t>::max(), STooLarge);
  return static_cast<std::int32_t>(BytesWritten);
}

// ../doc/container.md#fast-payload: the last chunk is shorter than ChunkSize
// and always written, even when empty.
void Tlzrw1::CompressFast() {
  if (FBlockPool != nullptr && FBlockPool->Threads() > 0) {
    CompressFastParallel();
    return;
  }
  const std::span<const std::uint8_t> in(InBuf, BufferSize);
  const std::span<std::uint8_t> out(OutBuf, BufferSize);
  std::int64_t chunk = 0;
  do {
    chunk = Input().Read({InBuf, ChunkSize});
    rtl::FailIf<ELzrw1Exception>(ReadFailed(chunk, ChunkSize), SReadErrorFast);
    const std::uint16_t length = Lzr->CompressBlock(in, out, static_cast<std::uint16_t>(chunk));
    std::uint8_t field[LengthFieldSize] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
    CheckWrite(Output().Write(field), LengthFieldSize);
    CheckWrite(Output().Write({OutBuf, length}), length);
    BytesWritten += LengthFieldSize + length;
  } while (chunk == ChunkSize);
}

namespace {

// The blocks of a Fast container in batches, read by the calling thread and
// coded by it and its helpers on the pool, each block with whichever codec
// the thread holds (a block's coding starts from an empty hash table, so it
// depends on that block alone), then written in order. A helper that starts
// late, even after the container is done, finds nothing left to claim: it
// holds the shared state alive and touches nothing else.
struct TBlockBatches {
  explicit TBlockBatches(std::size_t slots)
      : Slots(slots), In(slots * BufferSize), Out(slots * BufferSize), InLength(slots), Coded(slots) {}

  std::span<std::uint8_t> InSpan(std::size_t block) { return {In.data() + block % Slots * BufferSize, BufferSize}; }
  std::span<std::uint8_t> OutSpan(std::size_t block) { return {Out.data() + block % Slots * BufferSize, BufferSize}; }
  void Code(std::size_t block, TLZR& coder) {
    Coded.Run(block, [&] { return coder.CompressBlock(InSpan(block), OutSpan(block), InLength[block % Slots]); });
  }
  // The next block of the batch for the calling thread; false when all are taken.
  bool Claim(std::size_t& block) {
    const std::lock_guard lock(Mutex);
    if (Next == End) return false;
    block = Next++;
    return true;
  }

  const std::size_t Slots;  // blocks in a batch
  std::vector<std::uint8_t> In;
  std::vector<std::uint8_t> Out;
  std::vector<std::uint16_t> InLength;
  rtl::TOrderedHandOver<std::uint16_t> Coded;  // the coded length of each block
  std::mutex Mutex;
  std::size_t Next = 0;   // the next block to code
  std::size_t End = 0;    // one past the last block read
  unsigned Enlisted = 0;  // helpers queued or coding
  std::vector<std::unique_ptr<TLZR>> SpareCoders;
};

void HelpCoding(TBlockBatches& batches) {
  std::unique_ptr<TLZR> coder;
  {
    const std::lock_guard lock(batches.Mutex);
    if (!batches.SpareCoders.empty()) {
      coder = std::move(batches.SpareCoders.back());
      batches.SpareCoders.pop_back();
    }
  }
  if (!coder) {
    try {
      coder = std::make_unique<TLZR>();
    } catch (...) {
      // No table for one more codec: the calling thread codes the blocks.
      const std::lock_guard lock(batches.Mutex);
      --batches.Enlisted;
      return;
    }
  }
  for (;;) {
    std::size_t block = 0;
    {
      const std::lock_guard lock(batches.Mutex);
      if (batches.Next == batches.End) {
        // Leaving under the lock that found nothing: the next batch enlists
        // a helper in this one's place.
        --batches.Enlisted;
        batches.SpareCoders.push_back(std::move(coder));
        return;
      }
      block = batches.Next++;
    }
    batches.Code(block, *coder);
  }
}

}  // namespace

// Two batches in flight: while the helpers code one, the calling thread
// reads the next into the other half of the slots, and writes one out
// while the helpers code the next.
void Tlzrw1::CompressFastParallel() {
  rtl::TThreadPool& pool = *FBlockPool;
  const unsigned helpers = std::min(FBlockHelpers, pool.Threads());
  const std::size_t batch = std::size_t{helpers + 1} * 4;
  const auto batches = std::make_shared<TBlockBatches>(2 * batch);
  bool last = false;
  // Reads the batch that begins at block first into its slots; its count.
  const auto read = [&](std::size_t first) {
    std::size_t count = 0;
    while (count < batch && !last) {
      const std::int64_t chunk = Input().Read(batches->InSpan(first + count).first(ChunkSize));
      rtl::FailIf<ELzrw1Exception>(ReadFailed(chunk, ChunkSize), SReadErrorFast);
      batches->InLength[(first + count) % batches->Slots] = static_cast<std::uint16_t>(chunk);
      ++count;
      last = chunk != ChunkSize;
    }
    return count;
  };
  // Offers the blocks before end to the coders, enlisting helpers for count.
  const auto offer = [&](std::size_t end, std::size_t count) {
    unsigned enlist = 0;
    {
      const std::lock_guard lock(batches->Mutex);
      batches->End = end;
      const auto wanted = static_cast<unsigned>(std::min<std::size_t>(helpers, count - 1));
      enlist = wanted > batches->Enlisted ? wanted - batches->Enlisted : 0;
      batches->Enlisted += enlist;
    }
    for (unsigned h = 0; h < enlist; ++h) pool.Submit([batches] { HelpCoding(*batches); });
  };
  std::size_t first = 0;
  std::size_t count = read(0);
  offer(count, count);
  while (count > 0) {
    // The next batch's slots were written out in the last round.
    const std::size_t next = first + count;
    const std::size_t nextCount = last ? 0 : read(next);
    for (std::size_t block = 0; batches->Claim(block);) batches->Code(block, *Lzr);
    if (nextCount > 0) offer(next + nextCount, nextCount);
    for (std::size_t block = first; block < next; ++block) {
      const std::uint16_t length = batches->Coded.Take(block);
      std::uint8_t field[LengthFieldSize] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
      CheckWrite(Output().Write(field), LengthFieldSize);
      CheckWrite(Output().Write(batches->OutSpan(block).first(length)), length);
      BytesWritten += LengthFieldSize + length;
    }
    first = next;
    count = nextCount;
  }
}

void Tlzrw1::CompressGood() {
  ReadFill = 0;
  ReadIndex = 0;
  WriteFill = 0;
  std::int32_t consumed = 0;
  Lzh->Encode(
      consumed,
      [this](std::uint8_t* dest, std::uint16_t count, std::uint16_t& delivered) { GetByte(dest, count, delivered); },
      [this](const std::uint8_t* source, std::uint16_t count, std::uint16_t& accepted) {
        PutByte(source, count, accepted);
      });
  std::uint16_t accepted = 0;
  PutBytes(nullptr, 0, accepted);
}

bool ovl::ReadContainerHeader(std::span<const std::uint8_t> bytes, TContainerHeader& header) {
  if (bytes.size() < ContainerHeaderSize) return false;
  const std::uint32_t signature = GetLe32(bytes.data());
  if (signature != FastSignature && signature != GoodSignature) return false;
  header.Mode = signature == FastSignature ? TCompressMode::Fast : TCompressMode::Good;
  header.Size = static_cast<std::int32_t>(GetLe32(bytes.data() + HeaderFieldSize));
  return true;
}

std::int32_t Tlzrw1::Decompress() {
  const TBuffers buffers(*this, SGetMemory);
  rtl::FailIf<ELzrw1Exception>(Input().Seek(0, rtl::TSeekOrigin::Current) < 0, SInitInput);
  rtl::FailIf<ELzrw1Exception>(Output().Seek(0, rtl::TSeekOrigin::Current) < 0, SInitOutput);

  std::uint8_t field[HeaderFieldSize];
  CheckRead(Input().Read(field), HeaderFieldSize);
  const std::uint32_t signature = GetLe32(field);
  rtl::FailIf<ELzrw1Exception>(signature != FastSignature && signature != GoodSignature, SNoHeader);

  BytesWritten = 0;
  if (signature == FastSignature)
    DecompressFast();
  else
    DecompressGood();
  // Both paths stop before the total passes the 32-bit size field.
  return static_cast<std::int32_t>(BytesWritten);
}

// A size field smaller than what the entries expand to stops the expansion
// before the block that would pass it: a few bytes of container can claim a
// small size and expand without bound (../doc/container.md#size-field).
void Tlzrw1::DecompressFast() {
  std::uint8_t field[HeaderFieldSize];
  CheckRead(Input().Read(field), HeaderFieldSize);
  UncompressedSize = static_cast<std::int32_t>(GetLe32(field));

  const std::span<std::uint8_t> out(OutBuf, ChunkSize);
  std::uint16_t expanded = ChunkSize;
  while (expanded == ChunkSize) {
    std::uint8_t lengthField[LengthFieldSize];
    CheckRead(Input().Read(lengthField), LengthFieldSize);
    const auto length = static_cast<std::uint16_t>(lengthField[0] | lengthField[1] << 8);
    rtl::FailIf<ELzrw1Exception>(length > MaxBlockLength, SBlockLength);
    CheckRead(Input().Read({InBuf, length}), length);
    // The codec refuses a block that would expand beyond out (ChunkSize bytes).
    expanded = Lzr->DecompressBlock({InBuf, length}, out, length);
    rtl::FailIf<ELzrw1Exception>(BytesWritten + expanded > UncompressedSize, SSizeMismatchFast);
    CheckWrite(Output().Write({OutBuf, expanded}), expanded);
    BytesWritten += expanded;
  }
  rtl::FailIf<ELzrw1Exception>(BytesWritten != UncompressedSize, SSizeMismatchFast);
}

// The size field and the coded data must agree (../doc/container.md#size-field):
// - LZH decodes at least the size field's bytes and a damaged stream up to 59
//   more; those are not written, the first byte beyond the size stops it.
// - LZH reads at most one byte past the end of valid coded data. When the
//   input runs out a second time the coded data ended before the size field's
//   bytes came out: without this stop a 12-byte container claiming 2 GiB
//   would expand to 2 GiB of filler decoded from zero bits.
void Tlzrw1::DecompressGood() {
  std::uint8_t field[HeaderFieldSize];
  CheckRead(Input().Read(field), HeaderFieldSize);
  UncompressedSize = static_cast<std::int32_t>(GetLe32(field));

  ReadFill = 0;
  ReadIndex = 0;
  WriteFill = 0;
  // The callbacks also lend the unread part of the input buffer and the
  // room left in the output buffer before the next flush or the size
  // field's end, so that the codec reads and writes them in bulk; every
  // refill, flush and stop above stays in the callbacks.
  struct TSource {
    Tlzrw1& Owner;
    int EndsOfInput = 0;

    // Writes what was collected, then raises the mismatch.
    [[noreturn]] static void Mismatch(Tlzrw1& owner) {
      std::uint16_t flushed = 0;
      owner.PutBytes(nullptr, 0, flushed);
      rtl::Raise<ELzrw1Exception>(SSizeMismatchGood);
    }

    void operator()(std::uint8_t* dest, std::uint16_t count, std::uint16_t& delivered) {
      Owner.GetByte(dest, count, delivered);
      if (delivered == 0 && ++EndsOfInput > 1) Mismatch(Owner);
    }
    std::span<const std::uint8_t> Lent() const {
      return {Owner.InBuf + Owner.ReadIndex, static_cast<std::size_t>(std::max(Owner.ReadFill - Owner.ReadIndex, 0))};
    }
    void Take(std::size_t n) { Owner.ReadIndex = static_cast<std::uint16_t>(Owner.ReadIndex + n); }
  };
  struct TSink {
    Tlzrw1& Owner;

    void operator()(const std::uint8_t* source, std::uint16_t count, std::uint16_t& accepted) {
      if (Owner.BytesWritten + Owner.WriteFill + count > Owner.UncompressedSize) TSource::Mismatch(Owner);
      Owner.PutByte(source, count, accepted);
    }
    std::span<std::uint8_t> Room() const {
      const std::int64_t beforeSize = Owner.UncompressedSize - (Owner.BytesWritten + Owner.WriteFill);
      const std::int64_t room = std::min<std::int64_t>(ChunkSize - Owner.WriteFill, beforeSize);
      return {Owner.OutBuf + Owner.WriteFill, static_cast<std::size_t>(std::max<std::int64_t>(room, 0))};
    }
    void Put(std::size_t n) { Owner.WriteFill = static_cast<std::uint16_t>(Owner.WriteFill + n); }
  };
  TSource source{*this};
  TSink sink{*this};
  Lzh->Decode(UncompressedSize, source, sink);
  std::uint16_t accepted = 0;
  PutBytes(nullptr, 0, accepted);
  rtl::FailIf<ELzrw1Exception>(BytesWritten != UncompressedSize, SSizeMismatchGood);
}

TCompressMode Tlzrw1::Advise() {
  rtl::TStream& input = Input();
  const std::int64_t start = input.Seek(0, rtl::TSeekOrigin::Current);
  const TBuffers buffers(*this, SAdviseMemory);
  const std::int64_t size = input.Size();
  rtl::FailIf<ELzrw1Exception>(size < 0, SAdviseSize);
  rtl::FailIf<ELzrw1Exception>(input.Seek(0, rtl::TSeekOrigin::Beginning) < 0, SAdviseInit);

  // From here on every exit puts the input back where the caller had it.
  TCompressMode result = TCompressMode::Good;
  try {
    if (size < AdviseMinimum) {
      FCompressMode = TCompressMode::Good;
    } else {
      constexpr std::int64_t ChunkMask = ~static_cast<std::int64_t>(ChunkSize - 1);
      const std::int64_t offsets[] = {(size / 3) & ChunkMask, (2 * size / 3) & ChunkMask};
      std::int64_t readTotal = 0;
      std::int64_t codedTotal = 0;
      for (const std::int64_t offset : offsets) {
        input.Seek(offset, rtl::TSeekOrigin::Beginning);
        const std::int64_t got = input.Read({InBuf, ChunkSize});
        rtl::FailIf<ELzrw1Exception>(ReadFailed(got, ChunkSize), SAdviseRead);
        readTotal += got;
        codedTotal += Lzr->CompressBlock(buffers.InSpan(), buffers.OutSpan(), static_cast<std::uint16_t>(got));
      }
      // 64-bit so that a large Threshold cannot overflow; division truncates.
      if (codedTotal < FThreshold * readTotal / 100) result = TCompressMode::Fast;
    }
  } catch (...) {
    input.Seek(start, rtl::TSeekOrigin::Beginning);
    throw;
  }
  input.Seek(start, rtl::TSeekOrigin::Beginning);
  return result;
}

// ---- Checking a container ---------------------------------------------------------

namespace {

// An output that keeps nothing and counts what it is given.
class TCountingSink : public rtl::TStream {
public:
  std::int64_t Read(std::span<std::uint8_t>) override { return 0; }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override {
    Pos += static_cast<std::int64_t>(buffer.size());
    if (Pos > End) End = Pos;
    return static_cast<std::int64_t>(buffer.size());
  }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    const std::int64_t base = origin == rtl::TSeekOrigin::Beginning ? 0
                              : origin == rtl::TSeekOrigin::Current ? Pos
                                                                    : End;
    if (base + offset < 0) return -1;
    return Pos = base + offset;
  }
  void SetSize(std::int64_t newSize) override { End = newSize; }

private:
  std::int64_t Pos = 0, End = 0;
};

// Decodes an LZH stream that should give size bytes, counting what the
// decoder asks for: a whole stream gives exactly size bytes and is read to
// its end and one byte beyond. Returns what is wrong, or "".
std::string CheckLzhStream(std::span<const std::uint8_t> coded, std::int32_t size) {
  std::size_t asked = 0;
  std::int64_t written = 0;
  try {
    TLZH codec;
    codec.Decode(
        size,
        [&](std::uint8_t* buffer, std::uint16_t wanted, std::uint16_t& actual) {
          actual = 0;
          if (wanted == 1 && asked < coded.size()) {
            *buffer = coded[asked];
            actual = 1;
          }
          ++asked;
        },
        [&](const std::uint8_t*, std::uint16_t count, std::uint16_t& actual) {
          written += count;
          actual = count;
        });
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  if (written != size) return rtl::FormatText(SCheckExpandsTo, {std::to_string(written), std::to_string(size)});
  if (asked < coded.size() + 1 && size > 0) {
    return rtl::FormatText(SCheckEndsEarly, {std::to_string(coded.size() + 1 - asked)});
  }
  if (asked > coded.size() + 1) return SCheckRunsPast;
  return {};
}

}  // namespace

ovl::TContainerCheck ovl::CheckContainer(std::span<const std::uint8_t> container) {
  TContainerCheck check;
  TContainerHeader header;
  // A size field that cannot be a length counts as no header at all.
  if (!ReadContainerHeader(container, header) || header.Size < 0) return check;
  check.HasHeader = true;
  check.Size = header.Size;
  if (header.Mode == TCompressMode::Good) {
    check.Damage = CheckLzhStream(container.subspan(ContainerHeaderSize), header.Size);
    return check;
  }
  rtl::TSpanStream input(container);
  TCountingSink sink;
  try {
    Tlzrw1 expander;
    expander.SetInputStream(&input);
    expander.SetOutputStream(&sink);
    expander.Decompress();
  } catch (const rtl::Exception& e) {
    check.Damage = e.Message();
    return check;
  }
  // A Fast container is read block by block and stops behind its last
  // one; bytes after it belong to no block.
  if (input.Position() != input.Size()) {
    check.Damage = rtl::FormatText(SCheckBytesBehind, {std::to_string(input.Size() - input.Position())});
  }
  return check;
}
