// The argument checks of TDirectoryHandle shared by both backends.
#include "DirectoryCheck.h"

namespace rtl::directory {

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(Separators) == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool Usable(bool valid, const std::string& name) {
  if (!valid) return RefuseHandle();
  if (!PlainName(name)) return RefuseName();
  return true;
}

}  // namespace rtl::directory
