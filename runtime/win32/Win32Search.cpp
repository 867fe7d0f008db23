// Directory search (Win32): FindFirstFileA / FindNextFileA, in the order the
// file system lists the entries (NTFS: by name, case-insensitively; FAT: as
// stored), with the system's wildcard rules applied by the system.
//
// An entry that is a reparse point (a symbolic link or a junction) keeps the
// system's attribute bits, FILE_ATTRIBUTE_REPARSE_POINT being faSymLink, but
// its size, time and directory bit are those of what it points to; when the
// target cannot be opened (a dangling link) the link describes itself. A
// pattern whose directory part passes through one directory twice (only
// links can do that) is refused with ERROR_CANT_RESOLVE_FILENAME, the
// system's own code for a name that loops.
#include "WinApi.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "../DosDate.h"
#include "../FileSearch.h"

namespace rtl {

class TSearchState {
public:
  TSearchState(HANDLE h, std::string dir, std::int32_t attrMask) : H(h), Dir(std::move(dir)), AttrMask(attrMask) {}
  ~TSearchState() { ::FindClose(H); }
  TSearchState(const TSearchState&) = delete;
  TSearchState& operator=(const TSearchState&) = delete;

  const HANDLE H;
  const std::string Dir;  // the pattern's directory part, with its delimiter
  const std::int32_t AttrMask;
};

TSearchRec::TSearchRec() = default;
TSearchRec::~TSearchRec() = default;
TSearchRec::TSearchRec(TSearchRec&&) noexcept = default;
TSearchRec& TSearchRec::operator=(TSearchRec&&) noexcept = default;

namespace {

constexpr std::int32_t Selective = faHidden | faSysFile | faVolumeID | faDirectory;

bool Excluded(const WIN32_FIND_DATAA& data, std::int32_t attrMask) {
  return (static_cast<std::int32_t>(data.dwFileAttributes) & Selective & ~attrMask) != 0;
}

// Replaces the link's own size, time and directory bit by its target's.
void DescribeTarget(const std::string& path, WIN32_FIND_DATAA& data) {
  const win32::TOwnedFile target(::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!target.Valid() || !::GetFileInformationByHandle(target.Get(), &info)) return;
  data.dwFileAttributes = (data.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) |
                          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  data.ftLastWriteTime = info.ftLastWriteTime;
  data.nFileSizeHigh = info.nFileSizeHigh;
  data.nFileSizeLow = info.nFileSizeLow;
}

void Fill(const TSearchState& state, WIN32_FIND_DATAA& data, TSearchRec& rec) {
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) DescribeTarget(state.Dir + data.cFileName, data);
  rec.Attr = static_cast<std::int32_t>(data.dwFileAttributes);
  rec.Size = (rec.Attr & faDirectory) != 0
                 ? 0
                 : static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                             data.nFileSizeLow);
  rec.Time = win32::FileTimeToDos(data.ftLastWriteTime);
  rec.Name = data.cFileName;
}

// Moves on from the entry in data to the first one the mask keeps.
int Advance(TSearchState& state, WIN32_FIND_DATAA& data, TSearchRec& rec, bool current) {
  if (!current && !::FindNextFileA(state.H, &data)) return win32::KeepLastError();
  while (Excluded(data, state.AttrMask)) {
    if (!::FindNextFileA(state.H, &data)) return win32::KeepLastError();
  }
  Fill(state, data, rec);
  return 0;
}

// Who a directory is: its volume and its file index there.
struct TDirId {
  DWORD Volume, IndexHigh, IndexLow;
  bool operator==(const TDirId&) const = default;
};

// Whether the directory part names some directory twice on its way down,
// which only links to a parent or to itself can make ("a\up\*.*" with
// a\up -> a). ".." steps back lexically; a component that cannot be looked
// at is left for the search itself to report.
bool RevisitsDirectory(const std::string& dir) {
  std::size_t start = 0;
  // The root ("C:\", "\\server\share\", "\") is where the walk begins.
  if (dir.size() >= 2 && dir[1] == ':') {
    start = dir.size() > 2 && (dir[2] == '\\' || dir[2] == '/') ? 3 : 2;
  } else if (dir.rfind("\\\\", 0) == 0 || dir.rfind("//", 0) == 0) {
    start = dir.find_first_of("\\/", 2);
    start = start == std::string::npos ? dir.size() : dir.find_first_of("\\/", start + 1);
    start = start == std::string::npos ? dir.size() : start + 1;
  } else if (!dir.empty() && (dir[0] == '\\' || dir[0] == '/')) {
    start = 1;
  }
  std::string prefix = dir.substr(0, start);
  std::vector<TDirId> seen;
  while (start < dir.size()) {
    std::size_t end = dir.find_first_of("\\/", start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    prefix = (prefix.empty() || prefix.back() == ':' ? prefix : win32::WithDelimiter(prefix)) + part;
    if (part == ".") continue;
    if (part == "..") {
      if (!seen.empty()) seen.pop_back();
      continue;
    }
    const win32::TOwnedFile handle(::CreateFileA(prefix.c_str(), FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.Valid() || !::GetFileInformationByHandle(handle.Get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return false;
    }
    const TDirId id{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
    seen.push_back(id);
  }
  return false;
}

}  // namespace

int FindFirst(const std::string& pattern, std::int32_t attrMask, TSearchRec& rec) {
  rec.Handle.reset();
  const auto cut = pattern.find_last_of("\\/:");
  std::string dir = cut == std::string::npos ? "" : pattern.substr(0, cut + 1);
  if (RevisitsDirectory(dir)) {
    win32::KeepError(ERROR_CANT_RESOLVE_FILENAME);
    return ERROR_CANT_RESOLVE_FILENAME;
  }
  WIN32_FIND_DATAA data{};
  const HANDLE h = ::FindFirstFileA(pattern.c_str(), &data);
  if (h == win32::InvalidHandle()) return win32::KeepLastError();
  auto state = std::make_unique<TSearchState>(h, std::move(dir), attrMask);
  const int code = Advance(*state, data, rec, true);
  if (code == 0) rec.Handle = std::move(state);
  return code;
}

// Windows names never hold * or ?, so a directory part cannot be read as a
// pattern, and a name without them is looked up as itself.
int FindFirst(const std::string& dir, const std::string& mask, std::int32_t attrMask, TSearchRec& rec) {
  return FindFirst(win32::WithDelimiter(dir) + mask, attrMask, rec);
}

int FindName(const std::string& dir, const std::string& name, std::int32_t attrMask, TSearchRec& rec) {
  if (name.find_first_of("*?") != std::string::npos) {
    rec.Handle.reset();
    win32::KeepError(ERROR_INVALID_NAME);
    return ERROR_INVALID_NAME;
  }
  return FindFirst(win32::WithDelimiter(dir) + name, attrMask, rec);
}

int FindNext(TSearchRec& rec) {
  if (!rec.Handle) {
    win32::KeepError(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  WIN32_FIND_DATAA data{};
  return Advance(*rec.Handle, data, rec, false);
}

void FindClose(TSearchRec& rec) { rec.Handle.reset(); }

// ---- Wildcards -------------------------------------------------------------
//
// The rules FindFirstFileA applies to a mask, in the form the system itself
// gives them: before matching, each '?' becomes DosQm, a '*' before a '.'
// becomes DosStar, and a '.' before '?', '*' or the end becomes DosDot.
//   '*'      any run of characters
//   DosQm    one character, except that at a '.' or at the end of the name
//            a run of DosQm matches nothing ("a??.txt" takes "a.txt")
//   DosStar  any run of characters that does not pass the name's last '.'
//   DosDot   a '.', or nothing at the end of the name ("*." takes "abc")
// Letters compare without regard to case, in the ANSI code page.

namespace {

enum class TMaskKind { Literal, Star, DosQm, DosStar, DosDot };

struct TMaskItem {
  TMaskKind Kind;
  char Ch;
};

std::vector<TMaskItem> ParseMask(const std::string& mask) {
  std::vector<TMaskItem> items;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const char c = mask[i];
    const char next = i + 1 < mask.size() ? mask[i + 1] : '\0';
    if (c == '?') {
      items.push_back({TMaskKind::DosQm, c});
    } else if (c == '*') {
      items.push_back({next == '.' ? TMaskKind::DosStar : TMaskKind::Star, c});
    } else if (c == '.' && (next == '?' || next == '*' || next == '\0')) {
      items.push_back({TMaskKind::DosDot, c});
    } else {
      items.push_back({TMaskKind::Literal, c});
    }
  }
  return items;
}

// Upper case by the system's table (kernel32, so that the programs need no
// user32); the text unchanged if the system refuses.
std::string Upper(const std::string& s) {
  if (s.empty()) return s;
  std::string upper(s.size(), '\0');
  const int n = ::LCMapStringA(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, s.data(), static_cast<int>(s.size()),
                               upper.data(), static_cast<int>(upper.size()));
  return n == static_cast<int>(s.size()) ? upper : s;
}

// Memoised over (mask item, name position), so no mask can make it
// exponential: each pair is decided once.
class TMatcher {
public:
  TMatcher(const std::vector<TMaskItem>& items, const std::string& name)
      : Items(items), Name(name), LastDot(name.rfind('.')), Memo((items.size() + 1) * (name.size() + 1), Unknown) {}

  bool Match(std::size_t m, std::size_t n) {
    const std::size_t at = m * (Name.size() + 1) + n;
    if (Memo[at] == Unknown) Memo[at] = Decide(m, n) ? Yes : No;
    return Memo[at] == Yes;
  }

private:
  static constexpr char Unknown = 0, No = 1, Yes = 2;

  bool Decide(std::size_t m, std::size_t n) {
    const std::size_t end = Name.size();
    if (m == Items.size()) return n == end;
    const TMaskItem& item = Items[m];
    switch (item.Kind) {
      case TMaskKind::Literal: return n < end && Name[n] == item.Ch && Match(m + 1, n + 1);
      case TMaskKind::Star:
        for (std::size_t k = n; k <= end; ++k) {
          if (Match(m + 1, k)) return true;
        }
        return false;
      case TMaskKind::DosStar: {
        const std::size_t limit = LastDot != std::string::npos && LastDot >= n ? LastDot : end;
        for (std::size_t k = n; k <= limit; ++k) {
          if (Match(m + 1, k)) return true;
        }
        return false;
      }
      case TMaskKind::DosQm:
        if (n < end && Name[n] != '.') return Match(m + 1, n + 1);
        {
          std::size_t after = m;
          while (after < Items.size() && Items[after].Kind == TMaskKind::DosQm) ++after;
          return Match(after, n);
        }
      case TMaskKind::DosDot:
        if (n == end) return Match(m + 1, n);
        return Name[n] == '.' && Match(m + 1, n + 1);
    }
    return false;
  }

  const std::vector<TMaskItem>& Items;
  const std::string& Name;
  const std::size_t LastDot;
  std::string Memo;
};

}  // namespace

bool MatchesMask(const std::string& name, const std::string& mask) {
  const std::string upperName = Upper(name);
  const std::vector<TMaskItem> items = ParseMask(Upper(mask));
  return TMatcher(items, upperName).Match(0, 0);
}

}  // namespace rtl
