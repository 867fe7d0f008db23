#include "fileUtils.h"

namespace {

bool BeginsWithDot(const std::string& name) { return !name.empty() && name.front() == '.'; }

// Whether the search reports dir itself as a symbolic link. The walks look
// at their starting directory this way and do not walk through a link.
bool IsLink(TFileSystem& fs, const std::string& dir) {
  std::string name = dir;
  RemoveTrailingBackslash(name, fs.PathStyle().Delimiter);
  ovl::TSearchGuard search(fs);
  return fs.SearchFirst(name, ovl::AnyFileMask, search.Rec) == 0 && (search.Rec.Attr & rtl::faSymLink) != 0;
}

// One level of DeleteContents. Directories whose names begin with "." are
// passed over (self, parent, and any other such as .svn, as the writer never
// takes them in); a link is removed as an entry, never descended into.
bool DeleteLevel(TFileSystem& fs, const std::string& dir) {
  std::string d = dir;
  AddTrailingBackslash(d, fs.PathStyle().Delimiter);
  bool result = true;
  ovl::TSearchGuard search(fs);
  if (fs.SearchFirst(d + "*.*", ovl::AnyFileMask, search.Rec) != 0) return result;
  do {
    const rtl::TSearchRec& rec = search.Rec;
    const std::string name = d + rec.Name;
    const bool directory = (rec.Attr & rtl::faDirectory) != 0;
    if (directory && BeginsWithDot(rec.Name)) continue;
    if (directory && (rec.Attr & rtl::faSymLink) == 0) {
      // Both are tried: the removal too when emptying failed.
      result = DeleteLevel(fs, name) && result;
      result = fs.DeleteDir(name) && result;
    } else {
      result = fs.RemoveFile(name) && result;
    }
  } while (fs.SearchNext(search.Rec) == 0);
  return result;
}

// CopySingleFile after the search: the date and attributes come from the
// source's search record.
bool CopyFound(TFileSystem& srcFS, const std::string& srcName, const rtl::TSearchRec& found, TFileSystem& dstFS,
               const std::string& dstName) {
  const std::int32_t date = found.Time;
  // faSymLink says how the source was reached; it is no attribute of the copy.
  const std::int32_t attr = found.Attr & ~rtl::faSymLink;
  try {
    const std::unique_ptr<rtl::TStream> source = srcFS.OpenStream(srcName, rtl::fmOpenRead | rtl::fmShareDenyNone);
    std::unique_ptr<rtl::TStream> target = dstFS.OpenStream(dstName, rtl::fmCreate);
    // The copy is closed and stamped also when copying raised; the date
    // goes first, as a read-only attribute would refuse it afterwards.
    const auto finish = [&] {
      target.reset();
      dstFS.SetFileDate(dstName, date);
      dstFS.SetAttributes(dstName, attr);
    };
    try {
      target->CopyFrom(*source, 0);
    } catch (...) {
      finish();
      throw;
    }
    finish();
    return true;
  } catch (...) {
    return false;
  }
}

// One level of CopyTree; the first failure ends the whole copy. A file is
// copied with the record its directory's search delivered, which describes
// it as a search of its own name would, one search fewer per file.
bool CopyLevel(TFileSystem& srcFS, const std::string& srcDir, TFileSystem& dstFS, const std::string& dstDir) {
  std::string s = srcDir;
  AddTrailingBackslash(s, srcFS.PathStyle().Delimiter);
  std::string d = dstDir;
  AddTrailingBackslash(d, dstFS.PathStyle().Delimiter);
  ovl::TSearchGuard search(srcFS);
  if (srcFS.SearchFirst(s + "*.*", ovl::AnyFileMask, search.Rec) != 0) return true;
  do {
    const rtl::TSearchRec& rec = search.Rec;
    if ((rec.Attr & rtl::faDirectory) != 0) {
      // Self, parent and every other dot-named directory stay out of the
      // copy, as they stay out of an archive; so does a linked directory.
      if (BeginsWithDot(rec.Name) || (rec.Attr & rtl::faSymLink) != 0) continue;
      const std::string target = d + rec.Name;
      dstFS.MakeDir(target);
      // A link standing where the directory should be would lead the copy
      // out of the target tree.
      if (IsLink(dstFS, target)) return false;
      if (!CopyLevel(srcFS, s + rec.Name, dstFS, target)) return false;
    } else if (!CopyFound(srcFS, s + rec.Name, rec, dstFS, d + rec.Name)) {
      return false;
    }
  } while (srcFS.SearchNext(search.Rec) == 0);
  return true;
}

bool Force(TFileSystem& fs, std::string p, const rtl::TPathStyle& style) {
  // Nothing left to create (the name climbed above its root).
  if (p == ovl::NothingLeftName) return false;
  if (p.empty()) return true;
  if (p.back() == style.Delimiter) p.pop_back();
  // Roots exist: a bare drive such as C:, a \\server\share prefix (which
  // cannot be searched or made), the POSIX root.
  if (style.DriveParts ? p.size() < 3 : p.empty()) return true;
  if (p.size() <= ovl::DrivePart(p, style).size()) return true;
  if (fs.HasDir(p)) return true;
  const std::string parent = ovl::DirectoryPart(p, style);
  if (parent == p) return true;
  // Without its parent the directory cannot be made. (A file in the way
  // makes the whole call false instead of a true with nothing created.)
  if (!Force(fs, parent, style)) return false;
  return fs.MakeDir(p);
}

}  // namespace

void AddTrailingBackslash(std::string& s) { AddTrailingBackslash(s, '\\'); }

void AddTrailingBackslash(std::string& s, char delimiter) {
  if (!s.empty() && s.back() != delimiter) s.push_back(delimiter);
}

void RemoveTrailingBackslash(std::string& s) { RemoveTrailingBackslash(s, '\\'); }

void RemoveTrailingBackslash(std::string& s, char delimiter) {
  if (!s.empty() && s.back() == delimiter) s.pop_back();
}

bool DeleteContents(TFileSystem& fs, const std::string& dir) {
  if (dir.empty() || IsLink(fs, dir)) return false;
  return DeleteLevel(fs, dir);
}

bool DeleteTree(TFileSystem& fs, const std::string& dir) {
  if (dir.empty()) return false;
  const bool contents = DeleteContents(fs, dir);
  std::string d = dir;
  RemoveTrailingBackslash(d, fs.PathStyle().Delimiter);
  // A link given as dir is refused by the removal of a directory as well.
  const bool itself = fs.DeleteDir(d);
  return contents && itself;
}

bool CopySingleFile(TFileSystem& srcFS, const std::string& srcName, TFileSystem& dstFS, const std::string& dstName) {
  ovl::TSearchGuard search(srcFS);
  if (srcFS.SearchFirst(srcName, ovl::AnyFileMask, search.Rec) != 0) return false;
  return CopyFound(srcFS, srcName, search.Rec, dstFS, dstName);
}

bool CopyTree(TFileSystem& srcFS, const std::string& srcDir, TFileSystem& dstFS, const std::string& dstDir) {
  if (srcDir.empty() || dstDir.empty()) return false;
  ForcePath(dstFS, dstDir);
  if (IsLink(srcFS, srcDir)) return false;
  return CopyLevel(srcFS, srcDir, dstFS, dstDir);
}

bool ForcePath(TFileSystem& fs, const std::string& dir) { return Force(fs, fs.ExpandName(dir), fs.PathStyle()); }
