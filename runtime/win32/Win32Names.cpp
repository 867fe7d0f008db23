// File names on Windows: "\" and "/" both separate, the names Windows
// cannot hold are refused, and names pass in the system's ANSI code page.
// An entry name in another code page goes through the wide-character API:
// stored bytes -> UTF-8 (the built-in tables) -> UTF-16 -> the ANSI code
// page, never with a best-fit substitute, and back the same way.
#include <string>

#include "../CodePages.h"
#include "../FileNames.h"
#include "WinApi.h"

namespace rtl {
namespace {

// UTF-8 is taken only when well formed; the system's names as the ANSI
// entry points take them (an undefined byte is its private-use character).
bool Widen(UINT codePage, std::string_view from, std::wstring& wide) {
  wide.clear();
  if (from.empty()) return true;
  const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
  const int size = static_cast<int>(from.size());
  const int n = ::MultiByteToWideChar(codePage, flags, from.data(), size, nullptr, 0);
  if (n <= 0) return false;
  wide.resize(static_cast<std::size_t>(n));
  return ::MultiByteToWideChar(codePage, flags, from.data(), size, wide.data(), n) == n;
}

bool Narrow(UINT codePage, const std::wstring& wide, std::string& to) {
  to.clear();
  if (wide.empty()) return true;
  // UTF-8 holds every character and takes neither flag nor default character.
  const bool utf8 = codePage == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL lost = FALSE;
  BOOL* lostPtr = utf8 ? nullptr : &lost;
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0, nullptr, lostPtr);
  if (n <= 0 || lost) return false;
  to.resize(static_cast<std::size_t>(n));
  return ::WideCharToMultiByte(codePage, flags, wide.data(), size, to.data(), n, nullptr, lostPtr) == n && !lost;
}

bool IsAscii(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string_view NativeDelimiters() { return "\\/"; }

const char* RefusedNativeName(std::string_view level) { return WindowsRefusedName(level); }

unsigned SystemEntryCodePage() { return ::GetACP(); }

TNameConversion NameToCodePage(std::string_view hostName, unsigned codePage, std::string& stored) {
  if (!KnownCodePage(codePage)) return TNameConversion::UnknownCodePage;
  if (codePage == ::GetACP() || IsAscii(hostName)) {
    stored.assign(hostName);
    return TNameConversion::Done;
  }
  std::wstring wide;
  std::string utf8;
  if (!Widen(CP_ACP, hostName, wide) || !Narrow(CP_UTF8, wide, utf8)) return TNameConversion::Unconvertible;
  return Utf8ToCodePage(utf8, codePage, stored) ? TNameConversion::Done : TNameConversion::Unconvertible;
}

TNameConversion NameFromCodePage(std::string_view stored, unsigned codePage, std::string& hostName) {
  if (!KnownCodePage(codePage)) return TNameConversion::UnknownCodePage;
  if (codePage == ::GetACP() || IsAscii(stored)) {
    hostName.assign(stored);
    return TNameConversion::Done;
  }
  std::string utf8;
  std::wstring wide;
  if (!CodePageToUtf8(stored, codePage, utf8) || !Widen(CP_UTF8, utf8, wide) || !Narrow(CP_ACP, wide, hostName)) {
    return TNameConversion::Unconvertible;
  }
  return TNameConversion::Done;
}

}  // namespace rtl
