/*
 * Puts streams over open files: one that passes calls straight to a handle, one that buffers
 * reads, and two that gather small writes into larger ones. The buffering streams keep their own
 * position, which runs apart from the file's while bytes wait in a buffer. The two writers differ
 * on failure: TBufferedWriteStream keeps its first error and refuses further writes, while
 * TWriteBehindStream keeps the unwritten bytes and can try again. Written bytes reach the file
 * when a buffer fills or is drained, so a writer's last bytes need a final drain.
 */
#include "HandleStreams.h"

#include <algorithm>

#include "OsFiles.h"

namespace rtl {
namespace {

constexpr const char* SReadOnly = "The stream is read only here";
constexpr const char* SFrontToBack = "The stream is written front to back";

}  // namespace

std::int64_t THandleStream::Read(std::span<std::uint8_t> buffer) { return Handle.Read(buffer); }
std::int64_t THandleStream::Write(std::span<const std::uint8_t> buffer) { return Handle.Write(buffer); }
std::int64_t THandleStream::Seek(std::int64_t offset, TSeekOrigin origin) { return Handle.Seek(offset, origin); }
void THandleStream::SetSize(std::int64_t newSize) {
  if (!Handle.Truncate(newSize)) RaiseOSError(LastError());
}

TBufferedReadStream::TBufferedReadStream(TStream& base, std::size_t bufferSize) : Base(base), Buffer(bufferSize) {
  // Taken once, so seeks from the end count from the size the base had at construction.
  BaseSize = Base.Size();
}

std::int64_t TBufferedReadStream::Read(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The buffer holds the base's bytes from BufStart up to BufStart + Fill. With 4096 bytes
    // loaded at 10000, a seek back to 10050 is served without touching the base.
    if (Pos >= BufStart && Pos < BufStart + static_cast<std::int64_t>(Fill)) {
      const auto at = static_cast<std::size_t>(Pos - BufStart);
      const std::size_t n = std::min(bytes.size() - done, Fill - at);
      std::copy_n(Buffer.data() + at, n, bytes.data() + done);
      done += n;
      Pos += static_cast<std::int64_t>(n);
      continue;
    }
    // Seek below only records Pos, so the base must be placed before each read from it.
    if (Base.Seek(Pos, TSeekOrigin::Beginning) != Pos) break;
    const std::span<std::uint8_t> rest = bytes.subspan(done);
    // A request at least as large as the buffer goes directly to the caller's memory, sparing a
    // copy; the buffered range stays as it was.
    if (rest.size() >= Buffer.size()) {
      const std::int64_t n = Base.Read(rest);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      Pos += n;
      continue;
    }
    const std::int64_t n = Base.Read(Buffer);
    // Setting Fill to 0 on failure or at the end empties the range, so old bytes are not served
    // under the new BufStart.
    Fill = n > 0 ? static_cast<std::size_t>(n) : 0;
    BufStart = Pos;
    if (n <= 0) break;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TBufferedReadStream::Write(std::span<const std::uint8_t> /*bytes*/) { return -1; }

std::int64_t TBufferedReadStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t to = offset;
  if (origin == TSeekOrigin::Current) to += Pos;
  if (origin == TSeekOrigin::End) to += BaseSize;
  if (to < 0) return -1;
  // A position past the end is accepted; only a negative one is refused.
  Pos = to;
  return Pos;
}

void TBufferedReadStream::SetSize(std::int64_t /*newSize*/) { throw EStreamError(SReadOnly); }

std::int64_t TBufferedWriteStream::Read(std::span<std::uint8_t> /*bytes*/) { return -1; }

std::int64_t TBufferedWriteStream::Write(std::span<const std::uint8_t> bytes) {
  if (FError != 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Drains only when more bytes need room, so a write that exactly fills the buffer leaves it
    // full. On failure the count covers the bytes already taken into the buffer.
    if (Fill == Buffer.size() && !Drain()) return done == 0 ? -1 : static_cast<std::int64_t>(done);
    const std::size_t n = std::min(bytes.size() - done, Buffer.size() - Fill);
    std::copy_n(bytes.data() + done, n, Buffer.data() + Fill);
    Fill += n;
    done += n;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TBufferedWriteStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Only the position can be asked; the file is written front to back.
  if (offset != 0 || origin != TSeekOrigin::Current) return -1;
  return FWritten + static_cast<std::int64_t>(Fill);
}

void TBufferedWriteStream::SetSize(std::int64_t /*newSize*/) { throw EStreamError(SFrontToBack); }

bool TBufferedWriteStream::Drain() {
  if (FError != 0) return false;
  if (Fill == 0) return true;
  const std::int64_t n = File.Write(Buffer.first(Fill));
  if (n != static_cast<std::int64_t>(Fill)) {
    // After a short write the file may hold part of the buffer, and draining again would write
    // that part twice; the kept error prevents it. It must not be 0, which means no error, so -1
    // stands in when the system gives no reason.
    FError = LastError();
    if (FError == 0) FError = -1;
    return false;
  }
  FWritten += n;
  Fill = 0;
  return true;
}

// ---- TWriteBehindStream ---------------------------------------------------

TWriteBehindStream::TWriteBehindStream(std::unique_ptr<TFileStream> file, std::size_t bufferSize,
                                       std::int64_t writeBehind)
    : Base(std::move(file)), Buffer(bufferSize), WriteBehind(writeBehind) {
  // The file may already stand past its start; write-out is counted from there.
  Pos = Base->Position();
  BehindFrom = Pos;
}

bool TWriteBehindStream::WriteOut() {
  if (Fill == 0) return true;
  const std::int64_t n = Base->Write({Buffer.data(), Fill});
  if (n != static_cast<std::int64_t>(Fill)) {
    // What the file took is gone from the buffer; the rest stays, refused.
    if (n > 0) {
      // If the file takes 60 of 100 bytes, the other 40 move to the front, Fill becomes 40 and Pos
      // grows by 60, so Pos + Fill, the position callers see, does not change.
      std::copy(Buffer.begin() + static_cast<std::ptrdiff_t>(n), Buffer.begin() + static_cast<std::ptrdiff_t>(Fill),
                Buffer.begin());
      Fill -= static_cast<std::size_t>(n);
      Pos += n;
    }
    return false;
  }
  Pos += n;
  Fill = 0;
  Written(Pos);
  return true;
}

// Once WriteBehind bytes lie behind the last start, their write-out starts.
void TWriteBehindStream::Written(std::int64_t end) {
  if (WriteBehind <= 0) return;
  if (end < BehindFrom) {
    BehindFrom = end;  // written again further up: those bytes are due anew
    return;
  }
  // With WriteBehind 1000 and BehindFrom 0, an end at 600 does nothing; an end at 1200 starts
  // write-out of bytes 0 to 1200 and the next count begins at 1200.
  if (end - BehindFrom < WriteBehind) return;
  Base->Handle().StartWriteBack(BehindFrom, end - BehindFrom);
  BehindFrom = end;
}

void TWriteBehindStream::Drain() {
  if (!WriteOut()) throw EWriteError(SWriteError);
}

std::int64_t TWriteBehindStream::Read(std::span<std::uint8_t> bytes) {
  // The file must hold the waiting bytes and stand behind them before it is read. A failed drain
  // throws here, whereas Write reports it by returning 0.
  Drain();
  const std::int64_t n = Base->Read(bytes);
  Pos = Base->Position();
  return n;
}

std::int64_t TWriteBehindStream::Write(std::span<const std::uint8_t> bytes) {
  if (Fill + bytes.size() > Buffer.size()) {
    if (!WriteOut()) return 0;
  }
  if (bytes.size() >= Buffer.size()) {
    // Straight through: the buffer is empty.
    const std::int64_t n = Base->Write(bytes);
    if (n > 0) Pos += n;
    if (n == static_cast<std::int64_t>(bytes.size())) Written(Pos);
    return n;
  }
  std::copy(bytes.begin(), bytes.end(), Buffer.begin() + static_cast<std::ptrdiff_t>(Fill));
  Fill += bytes.size();
  return static_cast<std::int64_t>(bytes.size());
}

std::int64_t TWriteBehindStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Asking for the position is answered from the counters, so it forces no write.
  if (origin == TSeekOrigin::Current && offset == 0) return Pos + static_cast<std::int64_t>(Fill);
  Drain();
  const std::int64_t result = Base->Seek(offset, origin);
  if (result >= 0) {
    Pos = result;
    // Bytes rewritten from an earlier place must be counted for write-out again.
    if (result < BehindFrom) BehindFrom = result;
  }
  return result;
}

std::int64_t TWriteBehindStream::Size() {
  Drain();
  return Base->Size();
}

void TWriteBehindStream::SetSize(std::int64_t newSize) {
  Drain();
  Base->SetSize(newSize);
  // Asks the file where it stands after the size change instead of assuming that Pos still holds.
  Pos = Base->Position();
  if (Pos < BehindFrom) BehindFrom = Pos;
}

}  // namespace rtl
