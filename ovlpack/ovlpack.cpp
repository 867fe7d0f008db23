// ovlpack nosic [soubor1 [soubor2]..]: writes the matching files into the
// carrier's overlay archive.
#include <iostream>
#include <span>
#include <string>

#include "runtime/SysUtils.h"

namespace {

int Pack(std::span<const std::string> args) {
  if (args.empty() || args[0] == "/?") {
    std::cout << "Pouziti: ovlpack nosic [soubor1 [soubor2]..]\n";
    return 0;
  }
  std::cerr << "ovlpack: packing is not built yet\n";
  return 1;
}

} // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Pack); }
