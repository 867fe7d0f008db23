// ovlunpack [options] nosic [adresar]: extracts the carrier's overlay
// archive into a directory (the current one by default), creating it with
// every missing level; files of the same relative path are replaced, others
// stay. Prints nothing on success. A file that could not be copied ends the
// run with a message and exit code 1. Options, exit codes: --help and
// doc/ovlunpack.1.
#include <iostream>
#include <span>
#include <string>

#include "archiveCheck.h"
#include "carrierTool.h"
#include "cfgArray.h"
#include "runtime/SysUtils.h"
#include "toolOptions.h"
#include "toolOutput.h"

namespace {

const ovl::tools::TProgram Program{"ovlunpack", "Pouziti: ovlunpack nosic [adresar]", "nosic [adresar]",
                                   "\n-l lists the archive: size, stored size, method (stored, LZH, LZRW1/KH), the\n"
                                   "stored date and the name of each entry, then the totals; with -v the ratio too.\n"
                                   "-t expands every entry in memory and checks it against its size word and its\n"
                                   "container's size field, naming each damaged entry. The archive holds no\n"
                                   "checksum, so a test finds damage only where it breaks the structure: a payload\n"
                                   "cut short, a container that does not expand to its size; a changed bit inside\n"
                                   "compressed data only sometimes, a changed byte in a stored entry never.\n"
                                   "-i and -x match the whole entry name: * any run of characters, separators\n"
                                   "included, ? one character, \\ and / alike, ASCII letters in either case.\n"
                                   "\nExit codes:\n"
                                   "  0  done, or the usage line shown; -t: every entry is whole\n"
                                   "  1  a failure, reported on standard error; also files that did not arrive\n"
                                   "  2  a mistake on the command line\n"
                                   "  3  -t found a damaged entry\n"};

int Unpack(std::span<const std::string> args) {
  ovl::TUnpackOptions options;
  bool list = false, test = false, never = false, older = false;
  ovl::tools::TEntryFilter filter;
  const ovl::tools::TOption own[] = {
      ovl::tools::FlagOption("-l", "list the archive, extract nothing", list),
      ovl::tools::FlagOption("-t", "test the archive: expand every entry in memory, extract nothing", test),
      ovl::tools::ListOption("-i", "PATTERN", "only the entries whose names match (repeatable)", filter.Include),
      ovl::tools::ListOption("-x", "PATTERN", "leave out the entries whose names match (repeatable)", filter.Exclude),
      ovl::tools::FlagOption("-n", "never replace an existing file", never),
      ovl::tools::FlagOption("-u", "replace an existing file only when its entry is newer", older),
      ovl::tools::CountOption("-j", "N", "threads that expand entries (default 0: one per processor)", options.Threads,
                              0, 1024),
      ovl::tools::CountOption(
          "--codepage", "N",
          "Windows code page of the stored names (default " + std::to_string(ovl::DefaultCodePage) + ")",
          options.CodePage, 1, 65535),
  };
  const ovl::tools::TCommandLine line(Program, own, args);
  if (line.Finished()) return line.ExitCode();
  const auto operands = line.Operands();
  if (operands.empty() || operands.size() > 2 || operands[0] == "/?") {
    std::cout << Program.Usage << "\n";
    return 0;
  }
  if ((list || test) && (operands.size() > 1 || (list && test))) {
    return line.Mistake(list && test ? "-l and -t do not go together" : "-l and -t take the carrier only");
  }
  if (never && older) return line.Mistake("-n and -u do not go together");
  const std::string& carrier = operands[0];
  ovl::tools::TReport report({Program.Name, line.Quiet, line.Verbose, rtl::StandardErrorIsTerminal()});
  if (list || test) {
    ovl::SetEntryCodePage(options.CodePage);  // names as the listing shows them
    return ovl::tools::LookAtArchive(carrier, test, filter, report);
  }

  const std::string target = operands.size() == 2 ? operands[1] : ".";
  options.Events = report.Events();
  if (!filter.Empty()) options.Select = [&filter](const std::string& name) { return filter.Takes(name); };
  const auto rule = never   ? ovl::tools::TReplaceRule::Never
                    : older ? ovl::tools::TReplaceRule::Older
                            : ovl::tools::TReplaceRule::Always;
  if (rule != ovl::tools::TReplaceRule::Always) {
    options.Replace = [rule](const std::string&, std::int32_t entryDate, std::int32_t fileDate) {
      return ovl::tools::Replaces(rule, entryDate, fileDate);
    };
  }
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
