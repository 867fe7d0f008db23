// A second process for the runtime tests: opens a file through the runtime
// (or sets its date) and writes what happened into a result file, so that the
// test sees the outcome without decoding exit statuses.
//
//   runtime_probe open <file> <mode, hex> <result file> [text to write]
//   runtime_probe setdate <file> <DOS date-time, hex> <result file>
//   runtime_probe workdir <parent> <stem> <result file>
//
// workdir makes a work directory and ends at once without removing it, as
// a hard kill would leave it: its path goes to the result file.
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/Classes.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"
#include "runtime/WorkDirectory.h"

namespace {

std::string Probe(std::span<const std::string> args) {
  const auto number = static_cast<std::uint32_t>(std::stoul(args[2], nullptr, 16));
  if (args[0] == "setdate") {
    const int code = rtl::SetFileDate(args[1], static_cast<std::int32_t>(number));
    return code == 0 ? "ok" : "error " + std::to_string(code);
  }
  try {
    rtl::TFileStream stream(args[1], static_cast<std::uint16_t>(number));
    if (args.size() > 4) {
      stream.WriteBuffer({reinterpret_cast<const std::uint8_t*>(args[4].data()), args[4].size()});
    }
    return "ok";
  } catch (const rtl::Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
}

int Body(std::span<const std::string> args) {
  if (args.size() < 4) return 2;
  if (args[0] == "workdir") {
    const rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(args[1], args[2]);
    std::ofstream(args[3], std::ios::trunc) << (work.Valid() ? work.Path() : std::string());
    std::_Exit(0);  // no destructor runs: the directory stays, its lock goes with the process
  }
  std::ofstream(args[3], std::ios::trunc) << Probe(args);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Body); }
