/*
 * Rewrites path separators to the platform's one delimiter and tells which single names Windows
 * cannot hold. The name check looks at characters first, then at the last character, then at
 * device names, and returns the first reason that applies as a static text the caller must not
 * free. Nothing here keeps state or asks the file system.
 */
#include "FileNames.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "CodePages.h"
#include "OsFiles.h"

namespace rtl {
namespace {

constexpr const char* SReasonDevice = "its name is a device name on Windows";
constexpr const char* SReasonForbidden = "its name holds a character Windows forbids";
constexpr const char* SReasonTrailing = "its name ends in a dot or a space, which Windows drops";

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Expects the part before the extension. A digit 1 to 9 must follow COM or LPT, so "com1" matches
// but "COM0" and "COM10" do not.
bool IsDeviceName(std::string_view base) {
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (SameLetters(base, device)) return true;
  }
  if (base.size() == 4 && (SameLetters(base.substr(0, 3), "COM") || SameLetters(base.substr(0, 3), "LPT"))) {
    return base[3] >= '1' && base[3] <= '9';
  }
  return false;
}

}  // namespace

std::string NativePathName(std::string name) {
  const std::string_view delimiters = NativeDelimiters();
  const char delimiter = NativePathStyle().Delimiter;
  std::replace_if(
      name.begin(), name.end(), [&](char c) { return delimiters.find(c) != std::string_view::npos; }, delimiter);
  return name;
}

const char* WindowsRefusedName(std::string_view level) {
  for (const char c : level) {
    const auto byte = static_cast<unsigned char>(c);
    // A NUL byte is not reported here, and bytes from 0x80 up pass, so UTF-8 names are not refused
    // for their letters.
    if ((byte >= 1 && byte < 0x20) || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return SReasonForbidden;
    }
  }
  // Comes before the device test, so "CON." is reported for its trailing dot.
  if (!level.empty() && (level.back() == '.' || level.back() == ' ')) return SReasonTrailing;
  // The device is the part before the first dot, trailing spaces dropped
  // ("aux.txt", "NUL .tar.gz").
  std::string_view base = level.substr(0, level.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return IsDeviceName(base) ? SReasonDevice : nullptr;
}

bool CodePageAvailable(unsigned codePage) { return KnownCodePage(codePage); }

}  // namespace rtl
