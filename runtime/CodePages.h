// The Windows code pages of archive entry names, built in: no converter of
// the system is asked, so a name means the same on every system and in a
// fully static program. The tables (CodePageTables.cpp) are made by
// generators/codepages.py from the mappings Windows uses, including its
// mapping of the bytes the published single-byte files leave undefined
// (0x81 in 1252 is U+0081): every byte string of a single-byte page is a
// name, and converts back to the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace rtl {

// Names stored as UTF-8: taken as they are, never converted.
inline constexpr unsigned Utf8CodePage = 65001;
// The code page of entry names where the system has none of its own
// (POSIX): that of Western Windows, the one most archives are written in.
inline constexpr unsigned DefaultCodePage = 1252;

// Whether codePage is one of the built-in pages (874, 437, 850, 852, 866,
// 1250-1258, 932, 936, 949, 950) or Utf8CodePage.
bool KnownCodePage(unsigned codePage);
// The pages KnownCodePage takes, ascending, for messages:
// "437, 850, ..., 1258, 65001 (utf-8)".
std::string KnownCodePagesText();

// The bytes of a name in codePage as UTF-8 in utf8. False when they are no
// text of the page (only a double-byte page has such strings: a lead byte
// without a trail, or a code the page leaves undefined) or the page is not
// known. UTF-8 names are copied as they are.
bool CodePageToUtf8(std::string_view stored, unsigned codePage, std::string& utf8);
// The UTF-8 name in codePage's bytes in stored. False when the page has no
// code for one of its characters, when utf8 is no well-formed UTF-8, or the
// page is not known. UTF-8 names are copied as they are.
bool Utf8ToCodePage(std::string_view utf8, unsigned codePage, std::string& stored);

}  // namespace rtl
