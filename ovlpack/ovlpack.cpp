// ovlpack [options] nosic [soubor1 [soubor2]..]: writes the files matching
// each path into a new archive in the carrier's overlay, replacing the old
// one. With the carrier alone the archive is removed. Prints nothing on
// success but the warnings about paths that store nothing. Options, exit
// codes: --help and doc/ovlpack.1.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "carrierTool.h"
#include "packPaths.h"
#include "runtime/SysUtils.h"
#include "toolOptions.h"
#include "toolOutput.h"

namespace {

const ovl::tools::TProgram Program{"ovlpack", "Pouziti: ovlpack nosic [soubor1 [soubor2]..]",
                                   "nosic [soubor1 [soubor2]..]",
                                   "  nosic    the carrier: the Windows program (.exe, .dll) to store the files in\n"
                                   "  soubor   a file path with a mask: what to store (quote it)\n",
                                   "\nEach soubor is a directory part and a mask with * and ? (*.* matches every\n"
                                   "name): the matching files of that directory and of all its subdirectories are\n"
                                   "stored under their path below it. Quote masks: ovlpack expands them itself.\n"
                                   "A path that stores nothing is named on standard error; so is a run that leaves\n"
                                   "the carrier with an empty archive although paths were given.\n"
                                   "With SOURCE_DATE_EPOCH set in the environment (or --source-date-epoch), a\n"
                                   "date later than it is stored as it, and dates are taken in UTC, so that one\n"
                                   "tree gives the same carrier in any time zone and after any checkout.\n"
                                   "-n stores files whose names end in one of its suffixes (letter case ignored)\n"
                                   "as they are, as zip -n does: for data that will not shrink, such as .gz or\n"
                                   "PNG files, it saves the try; the entry may differ from the default one.\n"
                                   "\nExit codes:\n"
                                   "  0  done (warnings do not change it), or the usage line shown\n"
                                   "  1  a failure, reported on standard error; the carrier is as it was\n"
                                   "  2  a mistake on the command line\n"};

// Seconds since 1970-01-01 00:00 UTC as SOURCE_DATE_EPOCH gives them: only
// decimal digits (the reproducible-builds rule), at most 12 of them.
std::optional<std::int64_t> EpochSeconds(const std::string& text) {
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(text);
}

const char* const EpochWanted = "a whole number of seconds since 1970-01-01 00:00 UTC";

// -n's value as zip -n takes it: suffixes separated by ":" or ";", each
// added to suffixes; empty parts are passed over. An error text when the
// value names none.
std::string AddSuffixes(const std::string& value, std::vector<std::string>& suffixes) {
  std::size_t added = 0;
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t end = std::min(value.find_first_of(":;", start), value.size());
    if (end > start) {
      suffixes.push_back(value.substr(start, end - start));
      ++added;
    }
    start = end + 1;
  }
  return added != 0 ? std::string() : "needs suffixes such as .gz:.png, not \"" + value + "\"";
}

int Pack(std::span<const std::string> args) {
  ovl::TPackOptions options;
  bool epochGiven = false;
  const ovl::tools::TOption own[] = {
      ovl::tools::CountOption("-j", "N", "threads that compress files (default 0: one per processor)", options.Threads,
                              0, 1024),
      ovl::tools::FlagOption("--strip-signature", "pack a signed carrier, dropping its signature",
                             options.StripSignature),
      ovl::tools::CodePageOption(options.CodePage),
      {"-n", "SUFFIXES", "store files ending in these (.gz:.png) as they are",
       [&options](const std::string& value) { return AddSuffixes(value, options.StoredSuffixes); }},
      {"--source-date-epoch", "SECONDS", "reproducible dates, as SOURCE_DATE_EPOCH (see below)",
       [&options, &epochGiven](const std::string& value) {
         options.SourceDateEpoch = EpochSeconds(value);
         epochGiven = true;
         return options.SourceDateEpoch ? std::string()
                                        : "needs " + std::string(EpochWanted) + ", not \"" + value + "\"";
       }},
  };
  const ovl::tools::TCommandLine line(Program, own, args);
  if (line.Finished()) return line.ExitCode();
  const auto operands = line.Operands();
  if (operands.empty() || operands[0] == "/?") {
    std::cout << Program.Usage << "\n";
    return 0;
  }
  // The environment's value counts where the command line gives none; a
  // malformed one fails the run, as the reproducible-builds rule asks, and
  // an empty one is no value.
  const char* const environment = std::getenv("SOURCE_DATE_EPOCH");
  if (!epochGiven && environment != nullptr && *environment != '\0') {
    options.SourceDateEpoch = EpochSeconds(environment);
    if (!options.SourceDateEpoch) {
      return line.Mistake("SOURCE_DATE_EPOCH needs " + std::string(EpochWanted) + ", not \"" + environment + "\"");
    }
  }
  const std::string& carrier = operands[0];
  const auto paths = operands.subspan(1);

  ovl::tools::TReport report({Program.Name, line.Quiet, line.Verbose, rtl::StandardErrorIsTerminal()});
  for (const std::string& operand : line.MisplacedOptions()) {
    report.Warning(ovl::tools::TCommandLine::MisplacedWarning(operand));
  }
  options.Events = report.Events();
  ovl::tools::TStoredNames stored;
  options.Events.FileDone = [&](const std::string& name, std::int64_t size, std::int64_t storedSize) {
    report.FileDone(name, size, storedSize);
    const std::string twice = stored.Add(name);
    if (!twice.empty()) report.Warning(twice);
  };
  // Told from the pack's own walk of each path, before any file is reported.
  options.PathWalked = [&report](const std::string& path, const ovl::TWalkSummary& walk) {
    const std::string text = ovl::tools::PackPathWarning(path, walk);
    if (!text.empty()) report.Warning(text);
  };
  {
    const rtl::TErrorContext context("while packing into the carrier \"" + carrier + "\"");
    ovl::PackCarrier(carrier, paths, options);
  }
  report.Finish();
  if (!paths.empty() && report.Files() == 0) {
    report.Warning(carrier + ": nothing matched the paths given, so the carrier now holds an empty archive");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Pack); }
