// ovlunpack nosic [adresar]: extracts the carrier's overlay archive into a
// directory (the current one by default), creating it with every missing
// level; files of the same relative path are replaced, others stay. Prints
// nothing on success. A file that could not be copied ends the run with a
// message and exit code 1.
#include <iostream>
#include <span>
#include <string>

#include "carrierTool.h"
#include "runtime/SysUtils.h"

namespace {

int Unpack(std::span<const std::string> args) {
  if (args.empty() || args.size() > 2 || args[0] == "/?") {
    std::cout << "Pouziti: ovlunpack nosic [adresar]\n";
    return 0;
  }
  const std::string target = args.size() == 2 ? args[1] : ".";
  if (!ovl::UnpackCarrier(args[0], target)) {
    std::cerr << "ovlunpack: some files could not be copied to " << target << "\n";
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Unpack); }
