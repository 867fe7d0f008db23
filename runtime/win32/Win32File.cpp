// TFileHandle over a Win32 file handle. The system enforces the sharing of
// the open mode itself (CreateFileA's share flags), between processes too.
#include "Win32FileImpl.h"
#include "WinApi.h"

#include <algorithm>

#include "../Classes.h"
#include "../DosDate.h"
#include "../OsFiles.h"

namespace rtl {

namespace win32 {

bool ShareFlags(std::uint16_t mode, DWORD& share) {
  switch (mode & 0xF0u) {
    case fmShareCompat:
    case fmShareExclusive: share = 0; return true;
    case fmShareDenyWrite: share = FILE_SHARE_READ; return true;
    case fmShareDenyRead: share = FILE_SHARE_WRITE; return true;
    case fmShareDenyNone: share = FILE_SHARE_READ | FILE_SHARE_WRITE; return true;
    default: return false;
  }
}

}  // namespace win32

namespace {

// One ReadFile or WriteFile moves at most this much; larger requests loop.
constexpr std::size_t MaxChunk = std::size_t{1} << 30;

std::int64_t Fail() {
  win32::KeepLastError();
  return -1;
}

std::int64_t Refuse(DWORD code) {
  win32::KeepError(code);
  return -1;
}

// Moves buffer with call(at, want, moved) (ReadFile or WriteFile) in pieces
// of at most MaxChunk, so that a short count always means the end of the
// file. A failure before any byte moved is the result (-1); a later one
// ends the count, its reason kept.
template <class TByte, class TCall>
std::int64_t Transfer(std::span<TByte> buffer, const TCall& call) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min(buffer.size() - done, MaxChunk));
    if (!call(buffer.data() + done, want, n)) {
      if (done == 0) return Fail();
      win32::KeepLastError();
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace

TFileHandle::~TFileHandle() = default;
TFileHandle::TFileHandle(TFileHandle&&) noexcept = default;
TFileHandle& TFileHandle::operator=(TFileHandle&&) noexcept = default;

TFileHandle TFileHandle::Open(const std::string& fileName, std::uint16_t mode) {
  TFileHandle handle;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD share = 0;
  DWORD disposition = CREATE_ALWAYS;
  if (mode != fmCreate) {
    const unsigned accessPart = mode & 0x0Fu;
    if (accessPart > fmOpenReadWrite || (mode & 0xFF00u) != 0 || !win32::ShareFlags(mode, share)) {
      Refuse(ERROR_INVALID_PARAMETER);
      return handle;
    }
    access = accessPart == fmOpenRead ? GENERIC_READ : accessPart == fmOpenWrite ? GENERIC_WRITE : access;
    disposition = OPEN_EXISTING;
  }
  const HANDLE h = ::CreateFileA(fileName.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == win32::InvalidHandle()) {
    Fail();
    return handle;
  }
  handle.Impl = std::make_unique<TFileHandleImpl>(h);
  return handle;
}

std::int64_t TFileHandle::Read(std::span<std::uint8_t> buffer) {
  if (!Impl) return Refuse(ERROR_INVALID_HANDLE);
  return Transfer(buffer, [this](std::uint8_t* at, DWORD want, DWORD& n) {
    return ::ReadFile(Impl->H, at, want, &n, nullptr) != FALSE;
  });
}

std::int64_t TFileHandle::Write(std::span<const std::uint8_t> buffer) {
  if (!Impl) return Refuse(ERROR_INVALID_HANDLE);
  return Transfer(buffer, [this](const std::uint8_t* at, DWORD want, DWORD& n) {
    return ::WriteFile(Impl->H, at, want, &n, nullptr) != FALSE;
  });
}

std::int64_t TFileHandle::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (!Impl) return Refuse(ERROR_INVALID_HANDLE);
  DWORD method = FILE_BEGIN;
  switch (origin) {
    case TSeekOrigin::Beginning: method = FILE_BEGIN; break;
    case TSeekOrigin::Current: method = FILE_CURRENT; break;
    case TSeekOrigin::End: method = FILE_END; break;
    default: return Refuse(ERROR_INVALID_PARAMETER);
  }
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  LARGE_INTEGER result{};
  if (!::SetFilePointerEx(Impl->H, distance, &result, method)) return Fail();
  return result.QuadPart;
}

bool TFileHandle::Truncate(std::int64_t size) {
  if (!Impl) return Refuse(ERROR_INVALID_HANDLE) == 0;
  if (size < 0) return Refuse(ERROR_INVALID_PARAMETER) == 0;
  // SetEndOfFile cuts at the file pointer; the pointer is put back after, as
  // a truncation elsewhere leaves it.
  LARGE_INTEGER zero{};
  LARGE_INTEGER saved{};
  LARGE_INTEGER target{};
  target.QuadPart = size;
  if (!::SetFilePointerEx(Impl->H, zero, &saved, FILE_CURRENT) ||
      !::SetFilePointerEx(Impl->H, target, nullptr, FILE_BEGIN)) {
    return Fail() == 0;
  }
  const bool cut = ::SetEndOfFile(Impl->H) != 0;
  if (!cut) win32::KeepLastError();
  ::SetFilePointerEx(Impl->H, saved, nullptr, FILE_BEGIN);
  return cut;
}

bool TFileHandle::Flush() {
  if (!Impl) return Refuse(ERROR_INVALID_HANDLE) == 0;
  return ::FlushFileBuffers(Impl->H) || Fail() == 0;
}

std::int64_t TFileHandle::FileSize() {
  if (!Impl) return Refuse(ERROR_INVALID_HANDLE);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(Impl->H, &size)) return Fail();
  return size.QuadPart;
}

// The system writes back by itself; FlushFileBuffers does the rest.
bool TFileHandle::StartWriteBack(std::int64_t, std::int64_t) {
  return Impl != nullptr || Refuse(ERROR_INVALID_HANDLE) == 0;
}

bool TFileHandle::SetLastWriteDos(std::int32_t dosDateTime) {
  if (!Impl) return Refuse(ERROR_INVALID_HANDLE) == 0;
  FILETIME utc{};
  if (!win32::DosToFileTime(dosDateTime, utc)) return false;
  // Only the last-write time; creation and access times stay.
  return ::SetFileTime(Impl->H, nullptr, nullptr, &utc) || Fail() == 0;
}

bool TFileHandle::TryClaim() {
  if (!Impl) return Refuse(ERROR_INVALID_HANDLE) == 0;
  // One byte just below the largest offset: no reader or writer of the
  // data ever meets it, and a shared-read handle may lock it exclusively.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  if (::LockFileEx(Impl->H, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  win32::KeepLastError();
  return false;
}

bool GetHandleStamp(const TFileHandle& handle, TFileStamp& stamp) {
  if (!handle.Impl) return Refuse(ERROR_INVALID_HANDLE) == 0;
  if (!win32::StampOf(handle.Impl->H, stamp)) return Fail() == 0;
  return true;
}

void TFileHandle::Close() { Impl.reset(); }

}  // namespace rtl
