// File names on POSIX: "/" only, any name the file system takes, and entry
// names converted between UTF-8 and Windows code pages by iconv.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "../FileNames.h"

namespace rtl {
namespace {

constexpr const char* HostCharset = "UTF-8";

bool IsAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One conversion with a descriptor of its own: names are short and rarely
// leave ASCII, and a private descriptor needs no lock between threads.
TNameConversion Convert(std::string_view from, const char* fromCharset, const char* toCharset, std::string& to) {
  if (IsAscii(from)) {
    to.assign(from);
    return TNameConversion::Done;
  }
  const iconv_t cd = iconv_open(toCharset, fromCharset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return TNameConversion::UnknownCodePage;
  std::string in(from);
  std::string out(in.size() * 4 + 4, '\0');  // UTF-8 needs at most 4 bytes a character
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  const std::size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  // A flush for stateful encodings; Windows code pages have no state.
  const bool ok = done != static_cast<std::size_t>(-1) && inLeft == 0 &&
                  iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!ok) return TNameConversion::Unconvertible;
  out.resize(out.size() - outLeft);
  to = std::move(out);
  return TNameConversion::Done;
}

std::string CharsetOf(unsigned codePage) { return "CP" + std::to_string(codePage); }

}  // namespace

std::string_view NativeDelimiters() { return "/"; }

const char* RefusedNativeName(std::string_view /*level*/) { return nullptr; }

bool CodePageAvailable(unsigned codePage) {
  for (const bool toHost : {false, true}) {
    const std::string charset = CharsetOf(codePage);
    const iconv_t cd = toHost ? iconv_open(HostCharset, charset.c_str()) : iconv_open(charset.c_str(), HostCharset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
  }
  return true;
}

TNameConversion NameToCodePage(std::string_view hostName, unsigned codePage, std::string& stored) {
  return Convert(hostName, HostCharset, CharsetOf(codePage).c_str(), stored);
}

TNameConversion NameFromCodePage(std::string_view stored, unsigned codePage, std::string& hostName) {
  return Convert(stored, CharsetOf(codePage).c_str(), HostCharset, hostName);
}

}  // namespace rtl
