// Streams over an open file handle, and a read buffer over any stream.
//
// THandleStream passes every call to the handle it borrows (a file made
// through a directory handle has no TFileStream of its own). The two
// buffered streams serve code that moves a file front to back in small
// pieces, where each piece would otherwise cost a call of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Classes.h"

namespace rtl {

// A stream over a borrowed file handle, which must outlive it. A refused
// SetSize raises EOSError.
class THandleStream final : public TStream {
public:
  explicit THandleStream(TFileHandle& handle) : Handle(handle) {}
  std::int64_t Read(std::span<std::uint8_t> buffer) override;
  std::int64_t Write(std::span<const std::uint8_t> buffer) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  void SetSize(std::int64_t newSize) override;

private:
  TFileHandle& Handle;
};

// A read-only stream over another through a buffer of its own: reads of
// the buffer's size or more go straight through. The base's size is taken
// once; the base must outlive the stream and not change meanwhile.
class TBufferedReadStream final : public TStream {
public:
  TBufferedReadStream(TStream& base, std::size_t bufferSize);
  std::int64_t Read(std::span<std::uint8_t> bytes) override;
  std::int64_t Write(std::span<const std::uint8_t> bytes) override;  // refused: -1
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return BaseSize; }
  void SetSize(std::int64_t newSize) override;  // raises EStreamError

private:
  TStream& Base;
  std::vector<std::uint8_t> Buffer;
  std::int64_t BaseSize = 0;
  std::int64_t Pos = 0;
  std::int64_t BufStart = 0;
  std::size_t Fill = 0;
};

// A write-only stream into a borrowed file handle from its position, front
// to back, through a borrowed buffer (reused from file to file). A failed
// write of the handle is kept (Error(), the system's code), so that the
// caller can tell a full disk from whatever else the writer raised for
// it; every write after it is refused. Only the position can be asked.
class TBufferedWriteStream final : public TStream {
public:
  TBufferedWriteStream(TFileHandle& file, std::span<std::uint8_t> buffer) : File(file), Buffer(buffer) {}

  std::int64_t Read(std::span<std::uint8_t> bytes) override;  // refused: -1
  std::int64_t Write(std::span<const std::uint8_t> bytes) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return FWritten + static_cast<std::int64_t>(Fill); }
  void SetSize(std::int64_t newSize) override;  // raises EStreamError

  // Writes what the buffer holds; false (Error() set) on failure.
  bool Drain();
  int Error() const { return FError; }
  // The bytes the handle has taken.
  std::int64_t Written() const { return FWritten; }

private:
  TFileHandle& File;
  std::span<std::uint8_t> Buffer;
  std::size_t Fill = 0;
  std::int64_t FWritten = 0;
  int FError = 0;
};

// A file written mostly front to back in small pieces (an archive's names,
// words and payloads), through a buffer of its own: each piece would
// otherwise cost a call of the system. Seeking, reading and sizing write
// the buffer out first; asking for the position costs nothing. Every
// WriteBehind bytes that reach the file, their write-out to the disk is
// started (TFileHandle::StartWriteBack), so that the flush at the end
// waits for less. A failed write of the buffer is a short Write, or
// EWriteError from the call that wrote it out. The destructor drops what
// the buffer still holds: Drain (or SetSize, Seek) writes it.
class TWriteBehindStream final : public TStream {
public:
  TWriteBehindStream(std::unique_ptr<TFileStream> file, std::size_t bufferSize, std::int64_t writeBehind);

  std::int64_t Read(std::span<std::uint8_t> bytes) override;
  std::int64_t Write(std::span<const std::uint8_t> bytes) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t newSize) override;

  // Writes what the buffer holds; raises EWriteError when the file takes
  // less.
  void Drain();
  TFileStream& File() { return *Base; }

private:
  bool WriteOut();
  void Written(std::int64_t end);

  std::unique_ptr<TFileStream> Base;
  std::vector<std::uint8_t> Buffer;
  std::size_t Fill = 0;
  std::int64_t Pos = 0;  // of the buffer's first byte in the file
  const std::int64_t WriteBehind;
  std::int64_t BehindFrom = 0;  // the first byte whose write-out has not been started
};

}  // namespace rtl
