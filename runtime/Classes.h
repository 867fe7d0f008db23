// Byte streams and the component base class.
//
// TStream mirrors the classic stream model the archive and container code is
// written against: Read/Write move "up to" the count and return what moved
// (negative on failure); ReadBuffer/WriteBuffer move exactly the count or
// raise EReadError/EWriteError. Sizes and positions are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "SysUtils.h"

namespace rtl {

enum class TSeekOrigin : int { Beginning = 0, Current = 1, End = 2 };

class TStream {
public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to buffer.size() bytes; returns the count read (0 at the end),
  // negative on failure.
  virtual std::int64_t Read(std::span<std::uint8_t> buffer) = 0;
  // Writes up to buffer.size() bytes; returns the count written, negative on failure.
  virtual std::int64_t Write(std::span<const std::uint8_t> buffer) = 0;
  // Returns the new position, negative on failure.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  // The stream's size; negative when it cannot be told. The default seeks to
  // the end and back.
  virtual std::int64_t Size();
  // Ends the stream at newSize (grows or cuts it).
  virtual void SetSize(std::int64_t newSize) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  void SetPosition(std::int64_t pos) { Seek(pos, TSeekOrigin::Beginning); }

  // Exactly buffer.size() bytes or EReadError "Stream read error".
  void ReadBuffer(std::span<std::uint8_t> buffer);
  // Exactly buffer.size() bytes or EWriteError "Stream write error".
  void WriteBuffer(std::span<const std::uint8_t> buffer);
  // Copies count bytes from source's position; count 0 rewinds source and
  // copies all of it. Returns the count copied. Short reads raise EReadError.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// Moves stream to position from its beginning, or raises EReadError
// "Stream read error" when the stream refuses: a position that cannot be
// reached cannot hold what was to be read there.
void SeekTo(TStream& stream, std::int64_t position);

// A stream over a block of memory. The memory is owned (a growing buffer)
// unless a descendant attaches memory of its own with SetPointer. Seeking
// past the end is allowed (a later Write fills the gap with zeros), before
// the start is refused. On attached memory Write returns -1 and SetSize
// raises EStreamError: that memory is never written, resized or freed here.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override = default;

  std::int64_t Read(std::span<std::uint8_t> buffer) override;
  std::int64_t Write(std::span<const std::uint8_t> buffer) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return FSize; }
  void SetSize(std::int64_t newSize) override;
  void Clear();

  const std::uint8_t* Memory() const { return Data; }
  std::uint8_t* Memory() { return Data; }
  std::span<const std::uint8_t> Bytes() const { return {Data, static_cast<std::size_t>(FSize)}; }
  // The capacity of owned memory; 0 while foreign memory is attached.
  std::int64_t Capacity() const { return static_cast<std::int64_t>(Storage.size()); }

protected:
  // Attaches memory the stream does not own (size bytes at data, position 0).
  // Passing nullptr/0 detaches it.
  void SetPointer(std::uint8_t* data, std::int64_t size);

private:
  std::vector<std::uint8_t> Storage;
  std::uint8_t* Data = nullptr;
  std::int64_t FSize = 0;
  std::int64_t FPosition = 0;
  bool Foreign = false;
};

// A read-only stream over bytes it does not own (a mapped file, a buffer):
// no copy is made, and the bytes must outlive the stream. Write returns -1
// and SetSize raises EStreamError.
class TSpanStream : public TMemoryStream {
public:
  explicit TSpanStream(std::span<const std::uint8_t> bytes) {
    // Attached memory is never written through (see TMemoryStream).
    SetPointer(const_cast<std::uint8_t*>(bytes.data()), static_cast<std::int64_t>(bytes.size()));
  }
};

// A read-only view of Length bytes of another stream, from Offset on: its
// positions run from 0 to Length, and nothing before or behind the window
// can be read through it. Each Read seeks the base stream first, so several
// views of one base may be read in turn on one thread (not at once from
// several). A base shorter than the window gives short reads (ReadBuffer
// then raises EReadError). Write returns -1; SetSize raises EStreamError.
class TSubStream : public TStream {
public:
  TSubStream(TStream& base, std::int64_t offset, std::int64_t length);

  std::int64_t Read(std::span<std::uint8_t> buffer) override;
  std::int64_t Write(std::span<const std::uint8_t> buffer) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return Length; }
  void SetSize(std::int64_t newSize) override;

private:
  TStream& Base;
  const std::int64_t Offset;
  const std::int64_t Length;
  std::int64_t FPosition = 0;
};

// A TSubStream whose reads hold lock, which every view of base read from
// several threads shares: each read is a seek of the base and a read, one
// view at a time; whatever the reader does between its reads runs at once.
class TLockedSubStream : public TSubStream {
public:
  TLockedSubStream(TStream& base, std::mutex& lock, std::int64_t offset, std::int64_t length)
      : TSubStream(base, offset, length), Lock(lock) {}

  std::int64_t Read(std::span<std::uint8_t> buffer) override;

private:
  std::mutex& Lock;
};

// Open modes: 0xFFFF creates; otherwise access in the low 4 bits and sharing
// in bits 4 to 7.
inline constexpr std::uint16_t fmCreate = 0xFFFF;
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmOpenWrite = 0x0001;
inline constexpr std::uint16_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint16_t fmShareCompat = 0x0000;
inline constexpr std::uint16_t fmShareExclusive = 0x0010;
inline constexpr std::uint16_t fmShareDenyWrite = 0x0020;
inline constexpr std::uint16_t fmShareDenyRead = 0x0030;
inline constexpr std::uint16_t fmShareDenyNone = 0x0040;

class TFileHandleImpl;
class TDirectoryHandle;
struct TFileStamp;

// An open operating-system file with the sharing of its open mode enforced
// between all opens made through this class (in one process and across
// processes). Moves only; closes on destruction. Never raises.
class TFileHandle {
public:
  TFileHandle() = default;
  ~TFileHandle();
  TFileHandle(TFileHandle&&) noexcept;
  TFileHandle& operator=(TFileHandle&&) noexcept;

  // Opens (or with fmCreate creates/empties) the file. On failure the handle
  // is invalid and LastError() holds the reason: a sharing conflict is
  // EACCES, a mode that is no open mode EINVAL, a directory EISDIR. A create
  // refused by the sharing leaves the file as it was.
  static TFileHandle Open(const std::string& fileName, std::uint16_t mode);

  bool Valid() const { return Impl != nullptr; }
  std::int64_t Read(std::span<std::uint8_t> buffer);
  std::int64_t Write(std::span<const std::uint8_t> buffer);
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin);
  bool Truncate(std::int64_t size);
  bool Flush();  // to stable storage
  // The file's length now; -1 (LastError() set) when the system cannot tell.
  std::int64_t FileSize();
  // Starts writing the range's data to the disk without waiting for it, so
  // that a later Flush has less left to do; where the system has no such
  // call it does nothing. False only for a refusal.
  bool StartWriteBack(std::int64_t offset, std::int64_t length);
  // The last-write time from a local DOS date-time; false when the value is
  // no valid DOS date-time or the system refuses.
  bool SetLastWriteDos(std::int32_t dosDateTime);
  // Takes this handle's claim on the file, held until the handle closes:
  // one holder at a time among the handles of every process that ask for
  // one, by the file itself, so that every name leading to it (hard links
  // too) meets the same claim. Nobody who does not ask is hindered: reads
  // and writes go on as before. POSIX: an exclusive flock on the open file;
  // Windows: an exclusive lock on one byte far beyond any data (LockFileEx).
  // false with LastError() set: IsClaimedElsewhere(LastError()) when
  // another handle holds it, another code when the file system has no such
  // locks.
  bool TryClaim();
  void Close();

private:
  friend class TDirectoryHandle;  // hands out files it opens relative to a directory
  friend bool GetHandleStamp(const TFileHandle& handle, TFileStamp& stamp);
  std::unique_ptr<TFileHandleImpl> Impl;
};

// A stream over a file opened with TFileHandle. Opening failures raise
// EFOpenError (EFCreateError for fmCreate) naming the file and the reason:
// 'Cannot open file "<name>". <reason>' ('Cannot create file ...'). SetSize
// leaves the position at the new end; a refused SetSize raises EOSError.
class TFileStream : public TStream {
public:
  TFileStream(const std::string& fileName, std::uint16_t mode);
  ~TFileStream() override = default;

  std::int64_t Read(std::span<std::uint8_t> buffer) override;
  std::int64_t Write(std::span<const std::uint8_t> buffer) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t newSize) override;

  const std::string& FileName() const { return Name; }
  // The stream forgets where it stands: the caller may move the handle's
  // position.
  TFileHandle& Handle() {
    Pos = -1;
    return FHandle;
  }

private:
  std::string Name;
  TFileHandle FHandle;
  // The handle's position as the stream moved it (-1: not known), so that
  // asking for it, or seeking to where it is, costs no call of the system.
  std::int64_t Pos = 0;
};

// Component base class: a component created with an owner through
// CreateOwned is destroyed by that owner; one created without an owner
// belongs to whoever created it.
class TComponent {
public:
  explicit TComponent(TComponent* owner = nullptr) : FOwner(owner) {}
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  std::size_t ComponentCount() const { return Components.size(); }

  // Creates a T owned by owner; the result stays valid until owner dies.
  template <class T, class... Args>
  static T& CreateOwned(TComponent& owner, Args&&... args) {
    auto made = std::make_unique<T>(&owner, std::forward<Args>(args)...);
    T& result = *made;
    owner.Components.push_back(std::move(made));
    return result;
  }

private:
  TComponent* FOwner;
  std::vector<std::unique_ptr<TComponent>> Components;
};

}  // namespace rtl
