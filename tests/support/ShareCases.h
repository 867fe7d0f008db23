// The sharing rules of the open modes as one table, run by the POSIX suite
// (runtime_files_test: the emulation in runtime/posix) and by the Windows
// suite (win32_runtime_test: the system's own sharing), so the emulation is
// held to what Windows does. Each row: a file held open in mode Held, a
// second open in mode Asked, whether it opens. A row that cannot hold on one
// side names the reason in NotOnPosix or NotOnWindows and is left out there.
#pragma once

#include <cstdint>

#include "runtime/Classes.h"

namespace testsupport {

struct TShareCase {
  const char* Name;
  std::uint16_t Held, Asked;
  bool Opens;
  const char* NotOnPosix = nullptr;
  const char* NotOnWindows = nullptr;
};

// Names say which fault a row catches. Windows terms: deny-write is
// FILE_SHARE_READ, deny-read FILE_SHARE_WRITE, deny-none both, compatible
// mode and exclusive neither; fmCreate is CREATE_ALWAYS sharing nothing.
inline constexpr TShareCase ShareCases[] = {
    {"compatible mode shares nothing", rtl::fmOpenRead | rtl::fmShareCompat, rtl::fmOpenRead | rtl::fmShareDenyNone,
     false},
    {"compatible mode against compatible mode", rtl::fmOpenRead, rtl::fmOpenRead, false},
    {"exclusive refuses readers", rtl::fmOpenRead | rtl::fmShareExclusive, rtl::fmOpenRead | rtl::fmShareDenyNone,
     false},
    {"deny-write lets readers in", rtl::fmOpenRead | rtl::fmShareDenyWrite, rtl::fmOpenRead | rtl::fmShareDenyWrite,
     true},
    {"deny-write lets deny-none readers in", rtl::fmOpenRead | rtl::fmShareDenyWrite,
     rtl::fmOpenRead | rtl::fmShareDenyNone, true},
    {"deny-write refuses writers", rtl::fmOpenRead | rtl::fmShareDenyWrite, rtl::fmOpenWrite | rtl::fmShareDenyNone,
     false},
    {"deny-write refuses readers-writers", rtl::fmOpenRead | rtl::fmShareDenyWrite,
     rtl::fmOpenReadWrite | rtl::fmShareDenyNone, false},
    {"a writer refuses a deny-write open", rtl::fmOpenReadWrite | rtl::fmShareDenyNone,
     rtl::fmOpenRead | rtl::fmShareDenyWrite, false},
    {"a reader allows a deny-write open", rtl::fmOpenRead | rtl::fmShareDenyNone,
     rtl::fmOpenRead | rtl::fmShareDenyWrite, true},
    {"deny-none lets writers in", rtl::fmOpenRead | rtl::fmShareDenyNone, rtl::fmOpenReadWrite | rtl::fmShareDenyNone,
     true},
    {"deny-read refuses readers", rtl::fmOpenWrite | rtl::fmShareDenyRead, rtl::fmOpenRead | rtl::fmShareDenyNone,
     false},
    {"deny-read lets writers in", rtl::fmOpenWrite | rtl::fmShareDenyRead, rtl::fmOpenWrite | rtl::fmShareDenyNone,
     true},
    {"a reader refuses a deny-read open", rtl::fmOpenRead | rtl::fmShareDenyNone,
     rtl::fmOpenWrite | rtl::fmShareDenyRead, false},
    {"write-only holder allows a deny-read open", rtl::fmOpenWrite | rtl::fmShareDenyNone,
     rtl::fmOpenWrite | rtl::fmShareDenyRead, true},
    // The packer holds the carrier read-write in compatible mode and opens
    // each source read-only, deny-none (cfgArray's writer).
    {"a carrier held by the packer is no source", rtl::fmOpenReadWrite, rtl::fmOpenRead | rtl::fmShareDenyNone, false},
    {"a carrier held by the packer is no source to a deny-write reader either", rtl::fmOpenReadWrite,
     rtl::fmOpenRead | rtl::fmShareDenyWrite, false},
    {"a carrier held by a reader is not packed", rtl::fmOpenRead | rtl::fmShareDenyWrite, rtl::fmOpenReadWrite, false},
    {"create is exclusive", rtl::fmCreate, rtl::fmOpenRead | rtl::fmShareDenyNone, false},
    {"create is refused by a deny-none reader", rtl::fmOpenRead | rtl::fmShareDenyNone, rtl::fmCreate, false},
};

}  // namespace testsupport
