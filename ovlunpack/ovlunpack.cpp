// ovlunpack [options] nosic [adresar]: extracts the carrier's overlay
// archive into a directory (the current one by default), creating it with
// every missing level; files of the same relative path are replaced, others
// stay. Prints nothing on success. A file that could not be copied ends the
// run with a message and exit code 1. Options, exit codes: --help and
// doc/ovlunpack.1.
#include <iostream>
#include <span>
#include <string>

#include "carrierTool.h"
#include "runtime/SysUtils.h"
#include "toolOptions.h"
#include "toolOutput.h"

namespace {

const ovl::tools::TProgram Program{"ovlunpack", "Pouziti: ovlunpack nosic [adresar]", "nosic [adresar]",
                                   "\nExit codes:\n"
                                   "  0  done, or the usage line shown\n"
                                   "  1  a failure, reported on standard error\n"
                                   "  2  a mistake on the command line\n"};

int Unpack(std::span<const std::string> args) {
  ovl::TUnpackOptions options;
  const ovl::tools::TOption own[] = {
      ovl::tools::CountOption("-j", "N", "threads that expand entries (default 0: one per core)", options.Threads, 0,
                              1024),
      ovl::tools::CountOption("--codepage", "N", "Windows code page of the stored names (default 1252)",
                              options.CodePage, 1, 65535),
  };
  const ovl::tools::TCommandLine line(Program, own, args);
  if (line.Finished()) return line.ExitCode();
  const auto operands = line.Operands();
  if (operands.empty() || operands.size() > 2 || operands[0] == "/?") {
    std::cout << Program.Usage << "\n";
    return 0;
  }
  const std::string& carrier = operands[0];
  const std::string target = operands.size() == 2 ? operands[1] : ".";

  ovl::tools::TReport report({Program.Name, line.Quiet, line.Verbose, rtl::StandardErrorIsTerminal()});
  options.Events = report.Events();
  bool copied = false;
  {
    const rtl::TErrorContext context("while unpacking the carrier \"" + carrier + "\" into \"" + target + "\"");
    copied = ovl::UnpackCarrier(carrier, target, options);
  }
  report.Finish();
  if (!copied) {
    std::cerr << "ovlunpack: some files could not be copied to " << target << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Unpack); }
