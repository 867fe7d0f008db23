// File names on Windows: "\" and "/" both separate, the names Windows
// cannot hold are refused, and names pass in the system's ANSI code page.
#include "../FileNames.h"

namespace rtl {

std::string_view NativeDelimiters() { return "\\/"; }

const char* RefusedNativeName(std::string_view level) { return WindowsRefusedName(level); }

bool CodePageAvailable(unsigned /*codePage*/) { return true; }

TNameConversion NameToCodePage(std::string_view hostName, unsigned /*codePage*/, std::string& stored) {
  stored.assign(hostName);
  return TNameConversion::Done;
}

TNameConversion NameFromCodePage(std::string_view stored, unsigned /*codePage*/, std::string& hostName) {
  hostName.assign(stored);
  return TNameConversion::Done;
}

}  // namespace rtl
