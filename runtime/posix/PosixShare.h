// Opening a file with the sharing of a classic open mode (POSIX backend).
#pragma once

#include <cstdint>
#include <string>

namespace rtl::posix {

// A descriptor on fileName with the access of mode, its sharing enforced
// against every other open made through here; -1 with errno set on failure
// (EACCES when the sharing of another open refuses this one, EINVAL for a
// mode that is no open mode, EISDIR for a directory).
int OpenShared(const std::string& fileName, std::uint16_t mode);

// Closes fd, keeping errno as it was.
void CloseKeepingErrno(int fd);

}  // namespace rtl::posix
