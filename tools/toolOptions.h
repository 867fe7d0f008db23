// The command line of both programs: options first, then the carrier and
// what follows it. Options are recognised only before the carrier (the
// first argument that does not begin with "-", or the one after "--"), so
// every argument from the carrier on is taken as it stands, as it always
// was. "-j4" and "-j 4", "--codepage=1250" and "--codepage 1250" are alike,
// and short options cluster as getopt clusters them: "-lv" is -l -v, "-qj4"
// is -q -j 4 (a letter that takes a value takes the rest of the argument).
//
//   ovl::TPackOptions pack;
//   const ovl::tools::TOption own[] = {ovl::tools::CountOption("-j", "...", pack.Threads, 0, 1024)};
//   ovl::tools::TCommandLine line(Program, own, args);
//   if (line.Finished()) return line.ExitCode();   // --help, --version, a mistake
//   ... line.Operands() ...
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ovl::tools {

// Exit codes besides 0 (done) and 1 (a failure, reported on standard error).
inline constexpr int ExitCommandLine = 2;  // a mistake on the command line, named on standard error
inline constexpr int ExitDamaged = 3;      // ovlunpack -t: some entry is damaged
// ovlunpack: an -i or -x pattern matched no entry (unzip's code for
// "filename not matched"); the run did all else it was asked.
inline constexpr int ExitUnmatched = 11;

// What --help and the reports say about a program.
struct TProgram {
  const char* Name;      // "ovlpack"
  const char* Usage;     // the usage line, without its line break
  const char* Operands;  // what comes after the options, for --help ("nosic [soubor1 ...]")
  // --help's lines after the usage line that say in English what its
  // placeholders stand for ("nosic: the carrier, ..."), each ending in "\n".
  const char* Placeholders;
  const char* Afterword;  // --help's text after the options: notes and exit codes, lines ending in "\n"
};

// One option of a program. Set is called with the value (empty for a flag)
// and returns an empty text when it took it, else what is wrong with it.
struct TOption {
  std::string Name;   // "-j", "--codepage"
  std::string Value;  // the value's placeholder for --help ("N"); empty for a flag
  std::string Help;   // one line for --help
  std::function<std::string(const std::string& value)> Set;
};

// A flag that sets flag to true.
TOption FlagOption(std::string name, std::string help, bool& flag);
// A whole number from low to high (decimal) stored in value.
TOption CountOption(std::string name, std::string value, std::string help, unsigned& target, unsigned low,
                    unsigned high);
// --codepage N: the Windows code page of the stored names, one the runtime
// has a table for, or "utf-8" (65001), stored in target.
TOption CodePageOption(unsigned& target);
// A text, each occurrence appended to list (repeatable options).
TOption ListOption(std::string name, std::string value, std::string help, std::vector<std::string>& list);

// The parsed command line. Besides the program's own options it knows -q,
// -v, --help and --version, and "--" that ends the options.
class TCommandLine {
public:
  // Parses args (without the program name). --help and --version print
  // their text on standard output; a mistake (an unknown option, a missing
  // or wrong value) prints "<program>: <what>" and a pointer to --help on
  // standard error. Raises nothing.
  TCommandLine(const TProgram& program, std::span<const TOption> own, std::span<const std::string> args);

  // True when the run ends here (help or version shown, or a mistake), with ExitCode().
  bool Finished() const { return Done; }
  int ExitCode() const { return Code; }
  // The carrier and everything after it.
  std::span<const std::string> Operands() const { return Rest; }
  // Whether any option (or "--") came before the carrier.
  bool HadOptions() const { return OptionCount > 0; }
  // Operands after the carrier that spell options of the program ("-l",
  // "-qj4", "--codepage=1250"): taken as paths, as every operand is, but
  // most likely meant as options.
  const std::vector<std::string>& MisplacedOptions() const { return Misplaced; }
  // The warning for one of them.
  static std::string MisplacedWarning(const std::string& operand);

  // Reports a mistake the program found in the operands as the parser
  // reports its own; returns ExitCommandLine.
  int Mistake(const std::string& what) const;

  bool Quiet = false;    // -q: no warnings, no progress display
  bool Verbose = false;  // -v: a line per file and a summary

private:
  const char* ProgramName;
  bool Done = false;
  int Code = 0;
  std::size_t OptionCount = 0;
  std::span<const std::string> Rest;
  std::vector<std::string> Misplaced;
};

// The text --help prints: the usage line, what its placeholders stand for,
// each option on a line, then the program's afterword.
std::string HelpText(const TProgram& program, std::span<const TOption> own);

}  // namespace ovl::tools
