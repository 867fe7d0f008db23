// File names as the platform takes them: the separators it accepts, the
// names it cannot hold, and the code page of archive entry names.
// Results only, no exceptions. Rules: doc/file-names.md.
#pragma once

#include <string>
#include <string_view>

namespace rtl {

// Every separator the system accepts in a path: "/" on POSIX, "\" and "/"
// on Windows (NativePathStyle().Delimiter first).
std::string_view NativeDelimiters();
// name with every accepted separator turned into NativePathStyle().Delimiter,
// so that splitting at the delimiter finds every level.
std::string NativePathName(std::string name);

// Why Windows cannot hold a file or directory named level (one level, no
// separators), as a fixed text for messages, or nullptr when it can: a
// device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any letter
// case, alone or before an extension), a character Windows forbids
// (< > : " | ? * and the control bytes 1-31), or a last character that is
// a dot or a space. The rule itself, for every platform; RefusedNativeName
// is the platform's answer.
const char* WindowsRefusedName(std::string_view level);
// WindowsRefusedName on Windows; nullptr on POSIX, where such names are
// ordinary.
const char* RefusedNativeName(std::string_view level);

// Converting a name between the host's names and a Windows code page (the
// archive's entry names), with the built-in tables of CodePages.h. On POSIX
// the host's names are UTF-8. On Windows they are in the system's ANSI code
// page: a name in that page passes unchanged, any other is converted through
// the wide-character API, and a name the ANSI code page cannot hold is
// Unconvertible. ASCII passes through everywhere.
enum class TNameConversion {
  Done,
  Unconvertible,    // the name holds something the other side cannot write
  UnknownCodePage,  // no built-in table for the code page
};
// Whether names can be converted to and from codePage (KnownCodePage: the
// same pages on every system).
bool CodePageAvailable(unsigned codePage);
// The code page names are stored in when none is chosen: 1252 on POSIX, the
// system's ANSI code page on Windows, whose names then pass unchanged.
unsigned SystemEntryCodePage();
TNameConversion NameToCodePage(std::string_view hostName, unsigned codePage, std::string& stored);
TNameConversion NameFromCodePage(std::string_view stored, unsigned codePage, std::string& hostName);

}  // namespace rtl
