#include "Classes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "OsFiles.h"

namespace rtl {

// ---- TStream ---------------------------------------------------------------

void SeekTo(TStream& stream, std::int64_t position) {
  if (stream.Seek(position, TSeekOrigin::Beginning) != position) throw EReadError(SReadError);
}

std::int64_t TStream::Size() {
  const std::int64_t pos = Seek(0, TSeekOrigin::Current);
  if (pos < 0) return -1;
  const std::int64_t end = Seek(0, TSeekOrigin::End);
  if (Seek(pos, TSeekOrigin::Beginning) < 0) return -1;
  return end;
}

void TStream::ReadBuffer(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return;
  if (Read(buffer) != static_cast<std::int64_t>(buffer.size())) throw EReadError(SReadError);
}

void TStream::WriteBuffer(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return;
  if (Write(buffer) != static_cast<std::int64_t>(buffer.size())) throw EWriteError(SWriteError);
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == 0) {
    if (source.Seek(0, TSeekOrigin::Beginning) != 0) throw EReadError(SReadError);
    count = source.Size();
  }
  if (count < 0) throw EReadError(SReadError);
  // Fixed chunks keep the copy's memory small whatever the streams' sizes.
  // Left uninitialised: every byte written out was read in first, and an
  // unpacking run copies through here twice per file, mostly small ones.
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (std::int64_t left = count; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, std::ssize(chunk)));
    const std::span<std::uint8_t> part(chunk.data(), n);
    source.ReadBuffer(part);
    WriteBuffer(part);
    left -= static_cast<std::int64_t>(n);
  }
  return count;
}

// ---- TMemoryStream ---------------------------------------------------------

std::int64_t TMemoryStream::Read(std::span<std::uint8_t> buffer) {
  if (FPosition >= FSize) return 0;
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(FSize - FPosition, std::ssize(buffer)));
  if (n > 0) std::memcpy(buffer.data(), Data + FPosition, n);
  FPosition += static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::int64_t TMemoryStream::Write(std::span<const std::uint8_t> buffer) {
  // Attached memory belongs to someone else (a read-only file view, say).
  if (Foreign) return -1;
  if (buffer.empty()) return 0;
  const auto count = static_cast<std::int64_t>(buffer.size());
  if (count > std::numeric_limits<std::int64_t>::max() - FPosition) return -1;
  const std::int64_t end = FPosition + count;
  if (end > FSize) SetSize(end);
  std::memcpy(Data + FPosition, buffer.data(), buffer.size());
  FPosition = end;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::Beginning: base = 0; break;
    case TSeekOrigin::Current: base = FPosition; break;
    case TSeekOrigin::End: base = FSize; break;
    default: return -1;
  }
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) return -1;
  // Beyond the end is allowed: a later Write fills the gap with zeros.
  FPosition = base + offset;
  return FPosition;
}

TSubStream::TSubStream(TStream& base, std::int64_t offset, std::int64_t length)
    : Base(base), Offset(offset), Length(length < 0 ? 0 : length) {}

std::int64_t TSubStream::Read(std::span<std::uint8_t> buffer) {
  if (FPosition >= Length || buffer.empty()) return 0;
  const auto count = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), Length - FPosition));
  if (Base.Seek(Offset + FPosition, TSeekOrigin::Beginning) != Offset + FPosition) return -1;
  const std::int64_t got = Base.Read(buffer.first(count));
  if (got > 0) FPosition += got;
  return got;
}

std::int64_t TSubStream::Write(std::span<const std::uint8_t>) { return -1; }

std::int64_t TSubStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::Beginning: base = 0; break;
    case TSeekOrigin::Current: base = FPosition; break;
    case TSeekOrigin::End: base = Length; break;
    default: return -1;
  }
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) return -1;
  // Beyond the end is allowed, as on the other streams; reads there give 0.
  FPosition = base + offset;
  return FPosition;
}

std::int64_t TLockedSubStream::Read(std::span<std::uint8_t> buffer) {
  const std::lock_guard guard(Lock);
  return TSubStream::Read(buffer);
}

void TSubStream::SetSize(std::int64_t) { throw EStreamError("Cannot change the size of a stream view"); }

void TMemoryStream::SetSize(std::int64_t newSize) {
  if (Foreign) throw EStreamError("Cannot change the size of attached memory");
  if (newSize < 0) throw EStreamError("Invalid stream size");
  if (static_cast<std::uint64_t>(newSize) > Storage.max_size()) throw std::bad_alloc();
  const auto wanted = static_cast<std::size_t>(newSize);
  if (wanted > Storage.size()) {
    // Geometric growth keeps a run of small writes linear overall.
    Storage.resize(std::max(wanted, Storage.size() + Storage.size() / 2));
  }
  if (newSize > FSize) {
    std::fill(Storage.begin() + static_cast<std::ptrdiff_t>(FSize),
              Storage.begin() + static_cast<std::ptrdiff_t>(newSize), std::uint8_t{0});
  }
  Data = Storage.data();
  FSize = newSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  std::vector<std::uint8_t>().swap(Storage);
  Data = nullptr;
  FSize = 0;
  FPosition = 0;
  Foreign = false;
}

void TMemoryStream::SetPointer(std::uint8_t* data, std::int64_t size) {
  std::vector<std::uint8_t>().swap(Storage);
  Foreign = data != nullptr;
  Data = data;
  FSize = data != nullptr && size > 0 ? size : 0;
  FPosition = 0;
}

// ---- TFileStream -----------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, std::uint16_t mode)
    : Name(fileName), FHandle(TFileHandle::Open(fileName, mode)) {
  if (FHandle.Valid()) return;
  const std::string reason = LastErrorText();
  if (mode == fmCreate) throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
  throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
}

// A failing read or write names the file and the system's reason for the
// top-level report, since "Stream read error" and "Stream write error" do
// not. A short read is the end of the file, no failure.
std::int64_t TFileStream::Read(std::span<std::uint8_t> buffer) {
  const std::int64_t n = FHandle.Read(buffer);
  if (n < 0) {
    Pos = -1;
    NoteFailure("reading \"" + Name + "\": " + LastErrorText());
  } else if (Pos >= 0) {
    Pos += n;
  }
  return n;
}

std::int64_t TFileStream::Write(std::span<const std::uint8_t> buffer) {
  const std::int64_t n = FHandle.Write(buffer);
  if (n < 0) {
    Pos = -1;
  } else if (Pos >= 0) {
    Pos += n;
  }
  if (n != static_cast<std::int64_t>(buffer.size())) {
    NoteFailure("writing \"" + Name + "\": " + LastErrorText());
  }
  return n;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (Pos >= 0 &&
      ((origin == TSeekOrigin::Current && offset == 0) || (origin == TSeekOrigin::Beginning && offset == Pos))) {
    return Pos;
  }
  const std::int64_t result = FHandle.Seek(offset, origin);
  Pos = result;  // -1 on failure
  return result;
}

std::int64_t TFileStream::Size() {
  const std::int64_t size = FHandle.FileSize();
  return size >= 0 ? size : TStream::Size();
}

void TFileStream::SetSize(std::int64_t newSize) {
  if (!FHandle.Truncate(newSize)) RaiseOSError(LastError());
  // As with the classic handle stream, the position ends up at the new end.
  Pos = FHandle.Seek(newSize, TSeekOrigin::Beginning);
}

// ---- TComponent ------------------------------------------------------------

TComponent::~TComponent() {
  // Newest first, so a component never outlives one created before it that
  // it may refer to.
  while (!Components.empty()) {
    auto last = std::move(Components.back());
    Components.pop_back();
    last.reset();
  }
}

}  // namespace rtl
