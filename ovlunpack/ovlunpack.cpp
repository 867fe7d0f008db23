// ovlunpack nosic [adresar]: extracts the carrier's overlay archive into a
// directory (the current one by default).
#include <iostream>
#include <span>
#include <string>

#include "runtime/SysUtils.h"

namespace {

int Unpack(std::span<const std::string> args) {
  if (args.empty() || args.size() > 2 || args[0] == "/?") {
    std::cout << "Pouziti: ovlunpack nosic [adresar]\n";
    return 0;
  }
  std::cerr << "ovlunpack: unpacking is not built yet\n";
  return 1;
}

} // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Unpack); }
