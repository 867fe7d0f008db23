// The checks every TDirectoryHandle operation makes of its arguments before
// it calls the system, the same for both backends (runtime/DirectoryHandle.cpp).
// Internal to the runtime; the library never includes it.
#pragma once

#include <string>

namespace rtl::directory {

// From the backend: the characters that separate the levels of a path.
extern const char Separators[];
// From the backend: keep the reason LastError() reports for an operation on
// an invalid handle, or for a name that is no single level. Both return false.
bool RefuseHandle();
bool RefuseName();

// One level: not empty, not "." or "..", no separator and no NUL. Anything
// else would let a name step out of the directory or into a path of
// several levels.
bool PlainName(const std::string& name);

// Whether valid (the handle is open) holds and name is one level; false
// with the reason kept otherwise, the handle checked first.
bool Usable(bool valid, const std::string& name);

}  // namespace rtl::directory
