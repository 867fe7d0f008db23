// ovlpack nosic [soubor1 [soubor2]..]: writes the files matching each path
// into a new archive in the carrier's overlay, replacing the old one. With
// the carrier alone the archive is removed. Prints nothing on success.
#include <iostream>
#include <span>
#include <string>

#include "carrierTool.h"
#include "runtime/SysUtils.h"

namespace {

int Pack(std::span<const std::string> args) {
  if (args.empty() || args[0] == "/?") {
    std::cout << "Pouziti: ovlpack nosic [soubor1 [soubor2]..]\n";
    return 0;
  }
  ovl::PackCarrier(args[0], args.subspan(1));
  return 0;
}

} // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Pack); }
