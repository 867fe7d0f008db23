// Additions to the operating-system file services of OsFiles.h.
#include <cerrno>
#include <cstring>

#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

namespace rtl {

bool IsAccessDenied(int code) { return code == EACCES || code == EPERM; }

std::string SysErrorMessage(int code) { return std::strerror(code); }

}  // namespace rtl
