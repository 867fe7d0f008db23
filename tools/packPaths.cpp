#include "packPaths.h"

#include "cfgArray.h"
#include "fileSys.h"
#include "runtime/FileNames.h"
#include "runtime/FileSearch.h"
#include "runtime/OsFiles.h"

namespace ovl::tools {
namespace {

// name without the separators it ends in; the root ("/", "C:\\") stays.
std::string WithoutTrailingDelimiter(std::string name) {
  const rtl::TPathStyle& style = rtl::NativePathStyle();
  while (name.size() > 1 && name.back() == style.Delimiter &&
         !(style.DriveParts && name.size() == 3 && name[1] == ':')) {
    name.pop_back();
  }
  return name;
}

// name with one separator at its end.
std::string AsDirectory(const std::string& name) {
  const std::string bare = WithoutTrailingDelimiter(name);
  return bare.back() == rtl::NativePathStyle().Delimiter ? bare : bare + rtl::NativePathStyle().Delimiter;
}

// Whether name is a directory, the root (which has no attributes of its own
// to ask for) included.
bool IsDirectory(const std::string& name) {
  if (name.empty()) return false;
  if (OSFileSystem != nullptr && OSFileSystem->HasDir(WithoutTrailingDelimiter(name))) return true;
  rtl::TSearchRec rec;
  const bool found = rtl::FindFirst(AsDirectory(name) + "*.*", rtl::faAnyFile, rec) == 0;
  rtl::FindClose(rec);
  return found;
}

}  // namespace

std::string PackPathWarning(const std::string& path, const TWalkSummary& walk) {
  // As the walk splits it: on Windows "/" separates as "\\" does.
  const std::string native = rtl::NativePathName(path);
  const std::string dir = DirectoryPart(native, rtl::NativePathStyle());
  const std::string mask = native.substr(dir.size());
  // A directory that the walk saw no entry of may still be one: a drive's
  // root on Windows lists no "." or "..". Asked only then, never walked.
  const auto directoryExists = [&] { return dir.empty() || walk.DirectorySearched || IsDirectory(dir); };
  // A directory given whole: its name taken as a mask matches files of that
  // name below the directory part, which is never what was meant.
  if (walk.NamesDirectory || (mask.empty() && !dir.empty() && directoryExists())) {
    const std::string dirName = AsDirectory(native);
    return WithoutTrailingDelimiter(native) + " is a directory; to pack its files give " + dirName + "* or " + dirName +
           "*.*";
  }
  if (!directoryExists()) return path + ": the directory " + dir + " does not exist";
  if (walk.Files != 0) return {};
  return path + ": no file matches" +
         (walk.OtherCase.empty() ? std::string() : " (" + walk.OtherCase + " differs only in letter case)");
}

std::string TStoredNames::Add(const std::string& name) {
  // Folded as the archive's lookups fold: ASCII letters only.
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto [at, added] = Folded.emplace(folded, name);
  if (added) return {};
  const std::string shown = PrintableName(name);
  if (at->second == name) return shown + ": stored more than once; unpacking keeps the last";
  return shown + ": stored also as " + PrintableName(at->second) +
         "; on Windows, where letter case does not tell names apart, unpacking keeps the last";
}

}  // namespace ovl::tools
