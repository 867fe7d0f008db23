// File names on POSIX: "/" only, any name the file system takes, and entry
// names converted between UTF-8 and Windows code pages by the built-in
// tables.
#include <string>

#include "../CodePages.h"
#include "../FileNames.h"

namespace rtl {

std::string_view NativeDelimiters() { return "/"; }

const char* RefusedNativeName(std::string_view /*level*/) { return nullptr; }

unsigned SystemEntryCodePage() { return DefaultCodePage; }

TNameConversion NameToCodePage(std::string_view hostName, unsigned codePage, std::string& stored) {
  if (!KnownCodePage(codePage)) return TNameConversion::UnknownCodePage;
  return Utf8ToCodePage(hostName, codePage, stored) ? TNameConversion::Done : TNameConversion::Unconvertible;
}

TNameConversion NameFromCodePage(std::string_view stored, unsigned codePage, std::string& hostName) {
  if (!KnownCodePage(codePage)) return TNameConversion::UnknownCodePage;
  return CodePageToUtf8(stored, codePage, hostName) ? TNameConversion::Done : TNameConversion::Unconvertible;
}

}  // namespace rtl
