#include "fileSys.h"

#include <utility>

// Fixed message of the mapped stream's refusals.
static constexpr const char* SMappedReadOnly = "Mapped file stream is read-only";

TFileSystem* OSFileSystem = nullptr;
TFileSystem* CurrentFileSystem = nullptr;

namespace {

// The Windows form of names the base class is defined on.
constexpr rtl::TPathStyle WindowsStyle{'\\', true};

// Attempts made for one temporary name before giving up.
constexpr int TempNameAttempts = 20;

// Whether name is rooted: it has a drive part, or, where names have no drive
// parts (POSIX), it begins with the separator. A rooted name is never joined
// to the current directory.
bool IsRooted(const std::string& name, const rtl::TPathStyle& style) {
  if (!style.DriveParts) return !name.empty() && name.front() == style.Delimiter;
  return !ovl::DrivePart(name, style).empty();
}

// The position of the dot that starts name's extension, or npos.
std::size_t ExtensionStart(const std::string& name, const rtl::TPathStyle& style) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return dot;
  const std::size_t dirLength = ovl::DirectoryPart(name, style).size();
  return dot >= dirLength ? dot : std::string::npos;
}

std::string ChangeExtension(const std::string& name, const std::string& ext, const rtl::TPathStyle& style) {
  const std::size_t dot = ExtensionStart(name, style);
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

bool IsSelfOrParent(const rtl::TSearchRec& rec) {
  return (rec.Attr & rtl::faDirectory) != 0 && !rec.Name.empty() && rec.Name.front() == '.';
}

}  // namespace

std::string ovl::DrivePart(const std::string& name, const rtl::TPathStyle& style) {
  if (!style.DriveParts) return {};
  const char sep = style.Delimiter;
  if (name.size() >= 2 && name[1] == ':') return name.substr(0, 2);
  if (name.size() >= 2 && name[0] == sep && name[1] == sep) {
    // \\server\share: up to the separator after the share name.
    const std::size_t afterServer = name.find(sep, 2);
    if (afterServer == std::string::npos) return name;
    const std::size_t afterShare = name.find(sep, afterServer + 1);
    return afterShare == std::string::npos ? name : name.substr(0, afterShare);
  }
  return {};
}

std::string ovl::DirectoryPart(const std::string& name, const rtl::TPathStyle& style) {
  const std::size_t last = style.DriveParts ? name.find_last_of(std::string{style.Delimiter, ':'})
                                            : name.rfind(style.Delimiter);
  return last == std::string::npos ? std::string() : name.substr(0, last + 1);
}

// ---- TFileSystem ------------------------------------------------------------

TFileSystem::~TFileSystem() {
  OwnedObject.reset();
  if (CurrentFileSystem == this) CurrentFileSystem = OSFileSystem;
  if (OSFileSystem == this) {
    if (CurrentFileSystem == this) CurrentFileSystem = nullptr;
    OSFileSystem = nullptr;
  }
}

bool TFileSystem::DoChangeDir(const std::string&) { return false; }
bool TFileSystem::DoDeleteDir(const std::string&) { return false; }

void TFileSystem::AddRef() { ++FRefCount; }

void TFileSystem::Release() {
  // Counted file systems live on the heap; the last reference owns them.
  if (--FRefCount <= 0) delete this;
}

std::unique_ptr<TFileMapping> TFileSystem::MapFile(const std::string&, TFileSystem&) { return nullptr; }

bool TFileSystem::RemoveFile(const std::string&) { return false; }

bool TFileSystem::HasFile(const std::string& name) { return GetFileDate(name) != rtl::NoDosDate; }

bool TFileSystem::HasDir(const std::string& name) {
  const std::int32_t attr = GetAttributes(name);
  return attr != ovl::NoAttributes && (attr & rtl::faDirectory) != 0;
}

std::string TFileSystem::GetBackupName(const std::string& name) {
  const rtl::TPathStyle style = PathStyle();
  const std::size_t dot = ExtensionStart(name, style);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  if (ext.empty()) {
    ext = ".~";
  } else {
    if (ext.size() > 1) ext.erase(1, 1);
    ext.insert(1, 1, '~');
  }
  return ChangeExtension(name, ext, style);
}

std::int32_t TFileSystem::SearchFirst(const std::string&, std::int32_t, rtl::TSearchRec&) { return -1; }
void TFileSystem::SearchClose(rtl::TSearchRec&) {}
std::string TFileSystem::FoundName(const rtl::TSearchRec&) { return {}; }

std::string TFileSystem::FindName(const std::string& pattern) {
  ovl::TSearchGuard search(*this);
  return SearchFirst(pattern, ovl::AnyFileMask, search.Rec) == 0 ? FoundName(search.Rec) : std::string();
}

std::int32_t TFileSystem::GetAttributes(const std::string& name) {
  ovl::TSearchGuard search(*this);
  return SearchFirst(name, ovl::AnyFileMask, search.Rec) == 0 ? search.Rec.Attr : ovl::NoAttributes;
}

std::int32_t TFileSystem::SetAttributes(const std::string&, std::int32_t) { return -1; }

std::int32_t TFileSystem::GetFileDate(const std::string& name) {
  ovl::TSearchGuard search(*this);
  return SearchFirst(name, ovl::AnyFileMask, search.Rec) == 0 ? search.Rec.Time : rtl::NoDosDate;
}

std::int32_t TFileSystem::SetFileDate(const std::string&, std::int32_t) { return -1; }
std::string TFileSystem::GetCurDir() { return {}; }

bool TFileSystem::ChangeDir(const std::string& dir) {
  std::string e = ExpandName(dir);
  if (e == ovl::NothingLeftName) return false;
  const rtl::TPathStyle style = PathStyle();
  // A root (C:\, or / in the POSIX form) keeps its separator.
  if (!e.empty() && e != ovl::DrivePart(e, style) + style.Delimiter && e.back() == style.Delimiter) e.pop_back();
  return HasDir(e) && DoChangeDir(e);
}

bool TFileSystem::MakeDir(const std::string&) { return false; }

bool TFileSystem::DeleteDir(const std::string& dir) {
  const std::string e = ExpandName(dir);
  // Empty means: the search found something, and only directories whose
  // names begin with "." (the self and parent entries).
  bool empty = false;
  {
    ovl::TSearchGuard search(*this);
    if (SearchFirst(e + PathStyle().Delimiter + "*.*", ovl::AnyFileMask, search.Rec) == 0) {
      empty = true;
      do {
        if (!IsSelfOrParent(search.Rec)) {
          empty = false;
          break;
        }
      } while (SearchNext(search.Rec) == 0);
    }
  }
  return empty && DoDeleteDir(e);
}

std::string TFileSystem::ExpandName(const std::string& name) {
  const rtl::TPathStyle style = PathStyle();
  const char sep = style.Delimiter;

  // See doc/file-names.md#expanding-a-name.
  // Joining: a name without a root goes behind the current directory. In
  // the Windows form a name that begins with "\" has no drive part and is
  // joined too, so the result holds a doubled separator.
  std::string r;
  if (IsRooted(name, style)) {
    r = name;
  } else {
    const std::string dir = GetCurDir();
    r = dir.empty() || dir.back() == sep ? dir + name : dir + sep + name;
  }
  // Above a POSIX root is the root itself, as the system has it.
  const bool posixRoot = !style.DriveParts && IsRooted(r, style);

  // Parent steps: each "\.." removes itself and the segment in front of it.
  // A segment that begins with two dots counts as one step; the dot put back
  // in front of a third dot makes "..." climb two levels, "...." three.
  const std::string up{sep, '.', '.'};
  for (std::size_t p = r.find(up); p != std::string::npos; p = r.find(up)) {
    const std::size_t before = p == 0 ? std::string::npos : r.rfind(sep, p - 1);
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    r.erase(start, p + up.size() - start);
    if (r.empty()) return posixRoot ? std::string(1, sep) : ovl::NothingLeftName;
    if (start >= r.size()) break;
    if (r[start] == '.') {
      r.insert(start, 1, '.');
    } else if (r[start] == sep) {
      r.erase(start, 1);
    }
  }

  // Current-directory steps: "\." at the end or before a separator goes;
  // the first "\." that starts a longer segment ends them.
  const std::string here{sep, '.'};
  for (std::size_t q = r.find(here); q != std::string::npos; q = r.find(here)) {
    if (q + here.size() != r.size() && r[q + here.size()] != sep) break;
    r.erase(q, here.size());
  }
  // "/." is the POSIX root, not nothing.
  if (r.empty() && posixRoot) r.assign(1, sep);
  return r;
}

std::int32_t TFileSystem::CurrentDosDateTime() { return rtl::NoDosDate; }
std::int32_t TFileSystem::Reserved() { return 0; }
rtl::TPathStyle TFileSystem::PathStyle() const { return WindowsStyle; }

TFileSystem* SetCurrentFileSystem(TFileSystem* fs) {
  TFileSystem* const old = CurrentFileSystem;
  if (fs == old) return old;
  CurrentFileSystem = fs;
  if (fs != nullptr) fs->AddRef();
  if (old != nullptr) old->Release();
  return old;
}

// ---- TOSFileSystem ------------------------------------------------------------

void TOSFileSystem::Release() {}

std::unique_ptr<TFileMapping> TOSFileSystem::MapFile(const std::string& name, TFileSystem& target) {
  if (&target != this) return TFileSystem::MapFile(name, target);
  auto mapping = std::make_unique<TFileMapping>();
  mapping->Source = {this, ExpandName(name)};
  mapping->Target = mapping->Source;
  return mapping;
}

std::unique_ptr<rtl::TStream> TOSFileSystem::OpenStream(const std::string& name, std::uint16_t mode) {
  if (mode == rtl::fmCreate) RemoveFile(name);
  if ((mode & 0x0Fu) == rtl::fmOpenRead) {
    // A file that cannot be mapped (or is empty) is read through a plain
    // file stream, which also raises the open error for a missing one.
    try {
      auto mapped = std::make_unique<TMappedFileMemoryStream>(name, 0, 0, static_cast<std::uint16_t>(mode & 0xF0u));
      if (mapped->Mapped()) return mapped;
    } catch (const std::exception&) {
    }
  }
  return std::make_unique<rtl::TFileStream>(name, mode);
}

bool TOSFileSystem::Rename(const std::string& oldName, const std::string& newName) {
  return rtl::MoveFile(oldName, newName);
}

namespace {

// Describes the entry name leads to: its last component is looked up as
// itself, never as a mask.
std::int32_t FindExact(const std::string& name, rtl::TSearchRec& rec) {
  const std::string dir = ovl::DirectoryPart(name, rtl::NativePathStyle());
  return rtl::FindName(dir, name.substr(dir.size()), ovl::AnyFileMask, rec);
}

// Describes the first match of name, whose last component is a mask (a
// name without wildcards matches itself); its directory part is a path,
// never a pattern ("a?/x" is the directory named "a?"). Every query by
// name answers for this first match.
std::int32_t FindFirstMatch(const std::string& name, rtl::TSearchRec& rec) {
  const std::string dir = ovl::DirectoryPart(name, rtl::NativePathStyle());
  return rtl::FindFirst(dir, name.substr(dir.size()), ovl::AnyFileMask, rec);
}

}  // namespace

std::int32_t TOSFileSystem::GetAttributes(const std::string& name) {
  ovl::TSearchGuard search(*this);
  return FindFirstMatch(name, search.Rec) == 0 ? search.Rec.Attr : ovl::NoAttributes;
}

bool TOSFileSystem::RemoveFile(const std::string& name) {
  if (rtl::DeleteFile(name)) return true;
  if (!rtl::IsAccessDenied(rtl::LastError())) return false;
  // Clear the read-only attribute and try once more. Not through a link:
  // its attributes are those of what it points to, outside the name given.
  {
    ovl::TSearchGuard search(*this);
    if (FindExact(name, search.Rec) == 0 && (search.Rec.Attr & rtl::faSymLink) != 0) return false;
  }
  SetAttributes(name, 0);
  return rtl::DeleteFile(name);
}

bool TOSFileSystem::HasFile(const std::string& name) {
  ovl::TSearchGuard search(*this);
  return FindFirstMatch(ExpandName(name), search.Rec) == 0 && (search.Rec.Attr & rtl::faDirectory) == 0 &&
         search.Rec.Time != rtl::NoDosDate;
}

std::string TOSFileSystem::GetTempName(const std::string& ext) {
  const std::string tempDir = rtl::GetTempPath();
  const rtl::TPathStyle style = PathStyle();
  if (ext == "\\" || ext == std::string(1, style.Delimiter)) {
    // The directory is made in one step, with a name unique across
    // processes and a mode that lets only its owner in.
    for (int attempt = 0; attempt < TempNameAttempts; ++attempt) {
      std::string dir = rtl::CreateUniqueTempDirectory(tempDir);
      if (!dir.empty()) return dir;
    }
    return {};
  }
  for (int attempt = 0; attempt < TempNameAttempts; ++attempt) {
    std::string file = rtl::CreateUniqueTempFile(tempDir);
    if (file.empty()) continue;
    if (ext.empty()) return file;
    RemoveFile(file);
    std::string renamed = ChangeExtension(file, ext.front() == '.' ? ext : "." + ext, style);
    if (GetAttributes(renamed) == ovl::NoAttributes) return renamed;
  }
  return {};
}

std::int32_t TOSFileSystem::SearchFirst(const std::string& pattern, std::int32_t attrMask, rtl::TSearchRec& rec) {
  return rtl::FindFirst(pattern, attrMask, rec);
}

std::int32_t TOSFileSystem::SearchNext(rtl::TSearchRec& rec) { return rtl::FindNext(rec); }
void TOSFileSystem::SearchClose(rtl::TSearchRec& rec) { rtl::FindClose(rec); }

std::int32_t TOSFileSystem::SetAttributes(const std::string& name, std::int32_t attr) {
  return rtl::SetFileAttributes(name, attr);
}

std::int32_t TOSFileSystem::GetFileDate(const std::string& name) {
  ovl::TSearchGuard search(*this);
  if (FindFirstMatch(name, search.Rec) != 0 || (search.Rec.Attr & rtl::faDirectory) != 0) {
    return rtl::NoDosDate;
  }
  return search.Rec.Time;
}

std::int32_t TOSFileSystem::SetFileDate(const std::string& name, std::int32_t dateTime) {
  return rtl::SetFileDate(name, dateTime);
}

std::string TOSFileSystem::GetCurDir() { return rtl::GetCurrentDirectory(); }
bool TOSFileSystem::ChangeDir(const std::string& dir) { return rtl::SetCurrentDirectory(dir); }
bool TOSFileSystem::MakeDir(const std::string& dir) { return rtl::CreateDirectory(dir); }
bool TOSFileSystem::DeleteDir(const std::string& dir) { return rtl::RemoveDirectory(dir); }

std::string TOSFileSystem::ExpandName(const std::string& name) {
  std::string result = TFileSystem::ExpandName(name);
  ovl::TSearchGuard search(*this);
  if (FindFirstMatch(result, search.Rec) == 0) {
    result = ovl::DirectoryPart(result, PathStyle()) + search.Rec.Name;
  }
  return result;
}

std::int32_t TOSFileSystem::CurrentDosDateTime() { return rtl::CurrentDosDateTime(); }
rtl::TPathStyle TOSFileSystem::PathStyle() const { return rtl::NativePathStyle(); }

// ---- TMappedFileMemoryStream --------------------------------------------------

TMappedFileMemoryStream::TMappedFileMemoryStream(const std::string& fileName, std::uint32_t offset, std::uint32_t count,
                                                 std::uint16_t shareMode) {
  auto view = std::make_unique<rtl::TFileView>(fileName, static_cast<std::uint16_t>(shareMode & 0xF0u));
  if (view->Data() == nullptr || offset >= view->Size()) return;
  std::int64_t length = view->Size() - offset;
  if (count != 0 && count < length) length = count;
  View = std::move(view);
  // The view is read-only; the stream never writes through this pointer.
  SetPointer(const_cast<std::uint8_t*>(View->Data()) + offset, length);
}

TMappedFileMemoryStream::~TMappedFileMemoryStream() {
  // Detach the view before it is unmapped; the memory stream frees nothing of it.
  SetPointer(nullptr, 0);
}

std::int64_t TMappedFileMemoryStream::Write(std::span<const std::uint8_t>) { throw rtl::EWriteError(rtl::SWriteError); }

void TMappedFileMemoryStream::SetSize(std::int64_t) { throw rtl::EStreamError(SMappedReadOnly); }

// ---- start-up and shut-down ---------------------------------------------------

namespace {
// Zero before any dynamic initialisation runs.
int UnitUsers = 0;
}  // namespace

ovl::TFileSysUnit::TFileSysUnit() noexcept {
  if (UnitUsers++ != 0) return;
  CurrentFileSystem = nullptr;
  // Owned by the unit; destroyed at shut-down below.
  OSFileSystem = new TOSFileSystem;
  SetCurrentFileSystem(OSFileSystem);
}

ovl::TFileSysUnit::~TFileSysUnit() {
  if (--UnitUsers != 0) return;
  // Whatever its count; the bookkeeping of the first destruction empties
  // both globals when they name the same file system.
  delete CurrentFileSystem;
  delete OSFileSystem;
}
