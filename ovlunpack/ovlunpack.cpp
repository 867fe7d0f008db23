// ovlunpack [options] nosic [adresar]: extracts the carrier's overlay
// archive into a directory (the current one by default), creating it with
// every missing level; files of the same relative path are replaced, others
// stay. Prints nothing on success. A file that could not be copied ends the
// run with a message and exit code 1. -l, -1, --json, -t and -p look at the
// archive instead. Options, exit codes: --help and doc/ovlunpack.1.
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

// One set of texts serves twice: TCommandLine gets the whole object, and Unpack prints Usage alone
// when the operands give it nothing to do. The exit codes listed here are a contract with Unpack's
// return values, so a change to either has to be made in both.
const ovl::tools::TProgram Program{"ovlunpack", "Pouziti: ovlunpack nosic [adresar]", "nosic [adresar]",
                                   "  nosic    the carrier: the Windows program (.exe, .dll) that holds the files\n"
                                   "  adresar  the directory to extract into (default: the current directory)\n",
                                   "\n-l lists the archive: size, stored size, method (stored, LZH, LZRW1/KH), the\n"
                                   "stored date and the name of each entry, then the totals; with -v the ratio too.\n"
                                   "-1 lists the names only, one per line. --json (with -l or -t) writes one JSON\n"
                                   "object per line and entry: name (UTF-8), size, stored_size, method, date (ISO\n"
                                   "8601, local time as stored) and whole, testing every entry to tell it.\n"
                                   "-p writes the files of the entries to standard output, in archive order.\n"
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
                                   "  3  -t or --json found a damaged entry\n"
                                   "  11 an -i or -x pattern matched no entry (each is named); the rest was done\n"};

// Why the operands or the options do not go together, or "".
std::string Clash(bool list, bool test, bool print, bool json, bool names, bool verbose, std::size_t operands) {
  // -l and -1 count as one look, since -1 only narrows the listing: "-l -1" gives 1 and passes,
  // "-l -t" gives 2 and is refused.
  const int looks = int{list || names} + int{test} + int{print};
  if (looks > 1) return "-l, -t and -p do not go together";
  if (json && names) return "--json and -1 do not go together";
  // Past this check --json implies -l, -t or both refused above, which is why Unpack can pick the
  // look branch without testing json itself.
  if (json && looks == 0) return "--json goes with -l or -t";
  if (print && verbose) return "-p and -v do not go together (-v would write into the files' bytes)";
  // Two or more looks have already returned, so 1 here means any look at all. With 0 a second
  // operand is fine: it is the target directory.
  if (looks == 1 && operands > 1) return "-l, -t and -p take the carrier only";
  return {};
}

// Runs in three stages: the command line is parsed and checked, then either LookAtArchive reads
// the archive or UnpackCarrier extracts it, and last the exit code is settled. Mistakes return
// before a report exists or the carrier is named to either call.
int Unpack(std::span<const std::string> args) {
  ovl::TUnpackOptions options;
  bool list = false, test = false, print = false, json = false, names = false, never = false, older = false;
  ovl::tools::TEntryFilter filter;
  // The entries are tied to the locals above, which hold the user's choices only once the
  // TCommandLine below has been built from this table. Reading a flag before that would give its
  // default.
  const ovl::tools::TOption own[] = {
      ovl::tools::FlagOption("-l", "list the archive, extract nothing", list),
      ovl::tools::FlagOption("-1", "list the names only, one per line", names),
      ovl::tools::FlagOption("--json", "with -l or -t: a JSON object per entry and line", json),
      ovl::tools::FlagOption("-t", "test the archive: expand every entry in memory, extract nothing", test),
      ovl::tools::FlagOption("-p", "write the files to standard output, extract nothing", print),
      ovl::tools::ListOption("-i", "PATTERN", "only the entries whose names match (repeatable)", filter.Include),
      ovl::tools::ListOption("-x", "PATTERN", "leave out the entries whose names match (repeatable)", filter.Exclude),
      ovl::tools::FlagOption("-n", "never replace an existing file", never),
      ovl::tools::FlagOption("-u", "replace an existing file only when its entry is newer", older),
      ovl::tools::CountOption("-j", "N", "threads that expand entries (default 0: one per processor)", options.Threads,
                              0, 1024),
      ovl::tools::CodePageOption(options.CodePage),
  };
  const ovl::tools::TCommandLine line(Program, own, args);
  if (line.Finished()) return line.ExitCode();
  const auto operands = line.Operands();
  // The emptiness test has to come first, as operands[0] is read in the same condition. Three or
  // more operands are answered like none: usage line, exit code 0.
  if (operands.empty() || operands.size() > 2 || operands[0] == "/?") {
    std::cout << Program.Usage << "\n";
    return 0;
  }
  const std::string clash = Clash(list, test, print, json, names, line.Verbose, operands.size());
  if (!clash.empty()) return line.Mistake(clash);
  // Tested apart from Clash because these two concern replacing files. With a look, a single -n or
  // -u is accepted and has no effect.
  if (never && older) return line.Mistake("-n and -u do not go together");
  const std::string& carrier = operands[0];
  ovl::tools::TReport report({Program.Name, line.Quiet, line.Verbose, rtl::StandardErrorIsTerminal()});
  for (const std::string& operand : line.MisplacedOptions()) {
    report.Warning(ovl::tools::TCommandLine::MisplacedWarning(operand));
  }
  // Patterns that matched nothing are named after the run, which did all
  // else it was asked; a failure or damage outranks them.
  const auto unmatched = [&filter, &report](int code) {
    const std::vector<std::string> none = filter.Unmatched();
    for (const std::string& pattern : none) report.Warning(pattern + " matches no entry");
    return code == 0 && !none.empty() ? ovl::tools::ExitUnmatched : code;
  };
  if (list || test || print || names) {
    ovl::SetEntryCodePage(options.CodePage);  // names as the listing shows them
    // The order decides where flags overlap: json comes first because it accompanies -l or -t, and
    // names precedes the List fallback so that "-l -1" prints names only. Test and print can't
    // both be set after Clash.
    const auto look = json    ? ovl::tools::TLook::Json
                      : names ? ovl::tools::TLook::Names
                      : test  ? ovl::tools::TLook::Test
                      : print ? ovl::tools::TLook::Print
                              : ovl::tools::TLook::List;
    return unmatched(ovl::tools::LookAtArchive(carrier, look, filter, report));
  }
  const std::string target = operands.size() == 2 ? operands[1] : ".";
  options.Events = report.Events();
  // Select stays unset without patterns. The lambda refers to the local filter, which outlives the
  // UnpackCarrier call.
  if (!filter.Empty()) options.Select = [&filter](const std::string& name) { return filter.Takes(name); };
  const auto rule = never   ? ovl::tools::TReplaceRule::Never
                    : older ? ovl::tools::TReplaceRule::Older
                            : ovl::tools::TReplaceRule::Always;
  // Replace is likewise set only for -n or -u. The decision rests on the rule and the two dates;
  // the entry's name is ignored.
  if (rule != ovl::tools::TReplaceRule::Always) {
    options.Replace = [rule](const std::string&, std::int32_t entryDate, std::int32_t fileDate) {
      return ovl::tools::Replaces(rule, entryDate, fileDate);
    };
  }
  // Declared outside the block so that the result survives it, while the error context covers the
  // unpacking alone.
  bool copied = false;
  {
    const rtl::TErrorContext context("while unpacking the carrier \"" + carrier + "\" into \"" + target + "\"");
    copied = ovl::UnpackCarrier(carrier, target, options);
  }
  report.Finish();
  // Code 1 is returned without asking unmatched, so a leftover pattern can't turn a failed copy
  // into ExitUnmatched.
  if (!copied) {
    std::cerr << "ovlunpack: some files could not be copied to " << target << "\n";
    return 1;
  }
  return unmatched(0);
}

}  // namespace

// Unpack catches nothing itself, so an exception from the library passes through it to RunProgram.
int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Unpack); }
