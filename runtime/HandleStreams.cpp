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
  BaseSize = Base.Size();
}

std::int64_t TBufferedReadStream::Read(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (Pos >= BufStart && Pos < BufStart + static_cast<std::int64_t>(Fill)) {
      const auto at = static_cast<std::size_t>(Pos - BufStart);
      const std::size_t n = std::min(bytes.size() - done, Fill - at);
      std::copy_n(Buffer.data() + at, n, bytes.data() + done);
      done += n;
      Pos += static_cast<std::int64_t>(n);
      continue;
    }
    if (Base.Seek(Pos, TSeekOrigin::Beginning) != Pos) break;
    const std::span<std::uint8_t> rest = bytes.subspan(done);
    if (rest.size() >= Buffer.size()) {
      const std::int64_t n = Base.Read(rest);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      Pos += n;
      continue;
    }
    const std::int64_t n = Base.Read(Buffer);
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
  Pos = to;
  return Pos;
}

void TBufferedReadStream::SetSize(std::int64_t /*newSize*/) { throw EStreamError(SReadOnly); }

std::int64_t TBufferedWriteStream::Read(std::span<std::uint8_t> /*bytes*/) { return -1; }

std::int64_t TBufferedWriteStream::Write(std::span<const std::uint8_t> bytes) {
  if (FError != 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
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
    FError = LastError();
    if (FError == 0) FError = -1;
    return false;
  }
  FWritten += n;
  Fill = 0;
  return true;
}

}  // namespace rtl
