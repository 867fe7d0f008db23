// Additions to the operating-system file services of OsFiles.h.
#include <cerrno>

#include "runtime/OsFiles.h"

namespace rtl {

bool IsAccessDenied(int code) { return code == EACCES || code == EPERM; }

} // namespace rtl
