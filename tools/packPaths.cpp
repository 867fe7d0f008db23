#include "packPaths.h"

#include <cctype>

#include "cfgArray.h"
#include "fileSys.h"
#include "runtime/FileNames.h"
#include "runtime/FileSearch.h"
#include "runtime/OsFiles.h"

namespace ovl::tools {
namespace {

// Ends a walk at its first file.
struct TFirstFound {
  std::string Path;
};

// The first file the walk of path would store, or "" when none.
std::string FirstMatch(const std::string& path) {
  try {
    WalkPath(path, [](const TFoundFile& file) { throw TFirstFound{file.Path}; });
  } catch (const TFirstFound& found) {
    return found.Path;
  } catch (const std::exception&) {
    // A directory the walk cannot read: the pack itself will say so.
  }
  return {};
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A file below dir whose name meets mask in another letter case, or "".
std::string OtherCaseMatch(const std::string& dir, const std::string& mask) {
  const std::string lowerMask = Lower(mask);
  try {
    WalkPath(dir + "*", [&](const TFoundFile& file) {
      const std::size_t cut = file.Path.find_last_of(rtl::NativePathStyle().Delimiter);
      const std::string name = cut == std::string::npos ? file.Path : file.Path.substr(cut + 1);
      if (rtl::MatchesMask(Lower(name), lowerMask)) throw TFirstFound{file.Path};
    });
  } catch (const TFirstFound& found) {
    return found.Path;
  } catch (const std::exception&) {
  }
  return {};
}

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

void CheckPackPaths(std::span<const std::string> paths, const std::function<void(const std::string&)>& warn) {
  for (const std::string& path : paths) {
    // As the walk splits it: on Windows "/" separates as "\\" does.
    const std::string native = rtl::NativePathName(path);
    const std::string dir = DirectoryPart(native, rtl::NativePathStyle());
    const std::string mask = native.substr(dir.size());
    // A directory given whole: its name taken as a mask would match files of
    // that name below the current directory, which is never what was meant.
    // Told before any walk, which could be long.
    if (mask.find_first_of("*?") == std::string::npos && IsDirectory(native)) {
      const std::string dirName = AsDirectory(native);
      warn(WithoutTrailingDelimiter(native) + " is a directory; to pack its files give " + dirName + "* or " + dirName +
           "*.*");
    } else if (!dir.empty() && !IsDirectory(dir)) {
      warn(path + ": the directory " + dir + " does not exist");
    } else if (FirstMatch(path).empty()) {
      const std::string other = OtherCaseMatch(dir, mask);
      warn(path + ": no file matches" +
           (other.empty() ? std::string() : " (" + other + " differs only in letter case)"));
    }
  }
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
