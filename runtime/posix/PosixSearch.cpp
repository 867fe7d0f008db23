// Directory search (POSIX).
//
// A search reads the whole directory at once, keeps the names that match the
// mask and sorts them bytewise, so that every machine delivers the same
// order; each name is described when it is delivered.
//
// Symbolic links are described by what they point to (size, time, directory
// bit) and carry faSymLink; a dangling link is described by the link itself.
// So a walk that descends into directories may follow a link to a
// directory. What keeps such a walk finite: a search refuses (ELOOP) a
// directory part that passes through the same directory twice, which is what
// a link to a parent or to the directory itself produces ("a/up/up/*.*"
// with a/up -> a). A walk built on this search therefore ends at the first
// repetition; the packer's walk also stops at a linked directory that leads
// back to one on its path, and the other walks never descend into faSymLink
// entries at all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "../DosDate.h"
#include "../FileSearch.h"
#include "../Platform.h"

namespace rtl {

namespace {

// Searches that keep their directory open to describe its names relative
// to it (a lookup of one name, not of the whole path: a pack's walk
// describes every name it lists). Bounded, so that a walk deep down a
// tree, which holds one search per level, never runs out of descriptors;
// the searches beyond describe by path.
constexpr int MaxHeldDirectories = 64;
std::atomic<int> HeldDirectories{0};

}  // namespace

class TSearchState {
public:
  TSearchState() = default;
  ~TSearchState() {
    if (List != nullptr) {
      closedir(List);
      HeldDirectories.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  TSearchState(const TSearchState&) = delete;
  TSearchState& operator=(const TSearchState&) = delete;

  std::string Dir;  // the pattern's directory part, with its trailing '/'
  std::vector<std::string> Names;
  std::size_t Next = 0;
  std::int32_t AttrMask = 0;
  DIR* List = nullptr;  // the listed directory, while held
};

TSearchRec::TSearchRec() = default;
TSearchRec::~TSearchRec() = default;
TSearchRec::TSearchRec(TSearchRec&&) noexcept = default;
TSearchRec& TSearchRec::operator=(TSearchRec&&) noexcept = default;

namespace {

bool HasWildcards(const std::string& mask) { return mask.find_first_of("*?") != std::string::npos; }

// * matches any run (dots included), ? exactly one character; bytes compare
// exactly (names are case-sensitive here). Iterative with one backtrack
// point, so no mask can make it exponential.
bool Glob(const std::string& name, std::size_t nameEnd, const std::string& mask, std::size_t maskEnd) {
  std::size_t n = 0, m = 0;
  std::size_t starMask = std::string::npos, starName = 0;
  while (n < nameEnd) {
    if (m < maskEnd && (mask[m] == '?' || (mask[m] != '*' && mask[m] == name[n]))) {
      ++n;
      ++m;
    } else if (m < maskEnd && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < maskEnd && mask[m] == '*') ++m;
  return m == maskEnd;
}

struct TDirId {
  dev_t Dev;
  ino_t Ino;
  bool operator==(const TDirId&) const = default;
};

// Whether the directory part names some directory twice on its way down
// (see the top of this file). ".." steps back lexically; a component that
// cannot be looked at is left for the listing itself to report.
bool RevisitsDirectory(const std::string& dir) {
  std::vector<TDirId> seen;
  std::string prefix = !dir.empty() && dir[0] == '/' ? "/" : "";
  std::size_t start = 0;
  while (start < dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += part;
    if (part == ".") continue;
    if (part == "..") {
      if (!seen.empty()) seen.pop_back();
      continue;
    }
    struct stat info {};
    if (stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    const TDirId id{info.st_dev, info.st_ino};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
    seen.push_back(id);
  }
  return false;
}

// Fills rec from the entry; false when it vanished or the mask excludes it.
bool Describe(const TSearchState& state, const std::string& name, TSearchRec& rec) {
  const std::string path = state.List != nullptr ? std::string() : state.Dir + name;
  const auto describe = [&](struct stat& info, bool follow) {
    if (state.List != nullptr) {
      return fstatat(dirfd(state.List), name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    }
    return (follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) == 0;
  };
  struct stat info {};
  if (!describe(info, false)) return false;
  std::int32_t attr = 0;
  if (S_ISLNK(info.st_mode)) {
    attr |= faSymLink;
    struct stat target {};
    if (describe(target, true)) {
      info = target;
    } else {
      attr |= faBrokenLink;
    }
  }
  if (S_ISDIR(info.st_mode)) attr |= faDirectory;
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    attr |= faSpecial;
  }
  if ((info.st_mode & S_IWUSR) == 0) attr |= faReadOnly;
  constexpr std::int32_t selective = faHidden | faSysFile | faVolumeID | faDirectory;
  if ((attr & selective & ~state.AttrMask) != 0) return false;
  rec.Attr = attr;
  rec.Size = (attr & faDirectory) != 0 ? 0 : static_cast<std::int64_t>(info.st_size);
  rec.Time = UnixToDosDateTime(info.st_mtime);
  rec.Name = name;
  return true;
}

int Advance(TSearchRec& rec) {
  TSearchState& state = *rec.Handle;
  while (state.Next < state.Names.size()) {
    const std::string& name = state.Names[state.Next++];
    if (Describe(state, name, rec)) return 0;
  }
  platform::SetLastError(ENOENT);
  return ENOENT;
}

int Refuse(TSearchRec& rec, int code) {
  rec.Handle.reset();
  platform::SetLastError(code);
  return code;
}

}  // namespace

bool MatchesMask(const std::string& name, const std::string& mask) {
  if (Glob(name, name.size(), mask, mask.size())) return true;
  // A mask that ends in ".*" also takes names without that extension: "a.*"
  // matches "a", and "*.*" matches every name, with a dot or without.
  const std::size_t n = mask.size();
  return n >= 2 && mask[n - 2] == '.' && mask[n - 1] == '*' && Glob(name, name.size(), mask, n - 2);
}

namespace {

int Start(const std::string& dir, const std::string& mask, bool exact, std::int32_t attrMask, TSearchRec& rec) {
  auto state = std::make_unique<TSearchState>();
  state->Dir = dir;
  if (!state->Dir.empty() && state->Dir.back() != '/') state->Dir += '/';
  state->AttrMask = attrMask;
  if (mask.empty()) return Refuse(rec, ENOENT);
  if (RevisitsDirectory(state->Dir)) return Refuse(rec, ELOOP);

  if (exact || !HasWildcards(mask)) {
    state->Names.push_back(mask);
  } else {
    DIR* list = opendir(state->Dir.empty() ? "." : state->Dir.c_str());
    if (list == nullptr) return Refuse(rec, errno);
    errno = 0;
    while (const dirent* entry = readdir(list)) {
      if (MatchesMask(entry->d_name, mask)) state->Names.emplace_back(entry->d_name);
      errno = 0;
    }
    const int readError = errno;
    if (readError == 0 && HeldDirectories.fetch_add(1, std::memory_order_relaxed) < MaxHeldDirectories) {
      state->List = list;
    } else {
      if (readError == 0) HeldDirectories.fetch_sub(1, std::memory_order_relaxed);
      closedir(list);
    }
    if (readError != 0) return Refuse(rec, readError);
    std::sort(state->Names.begin(), state->Names.end());
  }
  rec.Handle = std::move(state);
  const int code = Advance(rec);
  if (code != 0) rec.Handle.reset();
  return code;
}

}  // namespace

int FindFirst(const std::string& pattern, std::int32_t attrMask, TSearchRec& rec) {
  const auto cut = pattern.rfind('/');
  if (cut == std::string::npos) return Start({}, pattern, false, attrMask, rec);
  return Start(pattern.substr(0, cut + 1), pattern.substr(cut + 1), false, attrMask, rec);
}

int FindFirst(const std::string& dir, const std::string& mask, std::int32_t attrMask, TSearchRec& rec) {
  return Start(dir, mask, false, attrMask, rec);
}

int FindName(const std::string& dir, const std::string& name, std::int32_t attrMask, TSearchRec& rec) {
  return Start(dir, name, true, attrMask, rec);
}

int FindNext(TSearchRec& rec) {
  if (!rec.Handle) {
    platform::SetLastError(EBADF);
    return EBADF;
  }
  return Advance(rec);
}

void FindClose(TSearchRec& rec) { rec.Handle.reset(); }

}  // namespace rtl
