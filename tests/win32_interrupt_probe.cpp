// The second process of tests/wine/interrupt-test.sh: makes a small tree
// (a read-only file in a subdirectory), registers it for removal on
// interruption, says "ready" and waits to be interrupted.
//
//   win32_interrupt_probe <directory>
#include <chrono>
#include <iostream>
#include <thread>

#include "runtime/Classes.h"
#include "runtime/FileSearch.h"
#include "runtime/Interrupt.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

namespace {

int Body(std::span<const std::string> args) {
  if (args.size() != 1) return 2;
  const std::string dir = args[0];
  if (!rtl::CreateDirectory(dir) || !rtl::CreateDirectory(dir + "\\sub")) return 3;
  {
    rtl::TFileStream file(dir + "\\sub\\f.txt", rtl::fmCreate);
    file.WriteBuffer({reinterpret_cast<const std::uint8_t*>("x"), 1});
  }
  if (rtl::SetFileAttributes(dir + "\\sub\\f.txt", rtl::faReadOnly) != 0) return 3;
  const rtl::TInterruptCleanup guard(dir, rtl::TCleanupKind::Tree);
  if (!guard.Registered()) return 4;
  std::cout << "ready" << std::endl;
  // Long enough for any test run; the interruption ends it much sooner.
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Body); }
