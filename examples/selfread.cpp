// selfread [name [carrier]]: a program that carries its own files.
//
// At start it extracts the archive in its own executable's overlay (or in
// the carrier named) into a private temporary directory, prints the
// embedded file `name` (config.ini when none is given) and ends; the
// directory goes with the reader, before the program ends.
//
//   ovlpack selfread.exe config.ini    (once, where the program is built)
//   selfread                           (prints config.ini from its own overlay)
//
// Exit codes: 0 printed, 3 no such file embedded, 1 an exception (reported
// by the runtime's handler).
#include <fstream>
#include <iostream>
#include <span>
#include <string>

#include "cfgArray.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

namespace {

constexpr int NotEmbedded = 3;

int Run(std::span<const std::string> args) {
  const std::string name = !args.empty() ? args[0] : "config.ini";
  const std::string carrier = args.size() > 1 ? args[1] : rtl::ProgramFileName();
  if (carrier.empty()) rtl::RaiseOSError(rtl::LastError());

  const TExeCfgArrayReader reader(carrier);
  if (!reader.GetRoot().empty()) std::cerr << "selfread: extracted into " << reader.GetRoot() << "\n";
  std::ifstream in(reader.GetFileName(name), std::ios::binary);
  if (!in) {
    std::cout << "selfread: " << name << " is not embedded\n";
    return NotEmbedded;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::cout << text;
  return 0;
}

} // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Run); }
