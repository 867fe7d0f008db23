/*
 * Parses the options in front of the carrier and formats the help text. FlagOption, CountOption
 * and ListOption build TOption entries whose Set writes straight into the caller's variables, so
 * those must outlive the options. The TCommandLine constructor handles the shared options itself,
 * looks the others up with Find and gives the value to Set, where a non-empty answer ends the
 * parse. A program must check Finished() before it uses Operands(), which stays empty after a
 * mistake.
 */
#include "toolOptions.h"

#include <algorithm>
#include <iostream>

#include "ovlVersion.h"

namespace ovl::tools {
namespace {

const char* const HelpLine = "--help";
const char* const VersionLine = "--version";

// Where the option's value is: "-j4" / "--codepage=1250" hold it, "-j 4"
// takes the next argument.
struct TMatch {
  const TOption* Option = nullptr;
  // Tells an empty attached value from a missing one: "--codepage=" gives true with an empty
  // Value, so the next argument is not taken.
  bool Attached = false;
  std::string Value;
};

TMatch Find(std::span<const TOption> options, const std::string& arg) {
  for (const TOption& o : options) {
    if (arg == o.Name) return {&o, false, {}};
    if (o.Value.empty() || !arg.starts_with(o.Name)) continue;
    const bool isLong = o.Name.starts_with("--");
    if (isLong && arg.size() > o.Name.size() && arg[o.Name.size()] == '=') {
      return {&o, true, arg.substr(o.Name.size() + 1)};
    }
    // The first option in the table that fits wins: with "-j" listed ahead of a longer "-jx", the
    // argument "-jx" would become "-j" with the value "x".
    if (!isLong) return {&o, true, arg.substr(o.Name.size())};
  }
  return {};
}

}  // namespace

TOption FlagOption(std::string name, std::string help, bool& flag) {
  return {std::move(name), {}, std::move(help), [&flag](const std::string&) {
            flag = true;
            return std::string();
          }};
}

TOption CountOption(std::string name, std::string value, std::string help, unsigned& target, unsigned low,
                    unsigned high) {
  const std::string wanted = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  return {std::move(name), std::move(value), std::move(help), [&target, low, high, wanted](const std::string& v) {
            // At most 9 digits keep std::stoul and the cast to unsigned in range. Signs, spaces
            // and longer texts such as "0000000004" are refused before the conversion, and target
            // then keeps its value.
            const bool digits = !v.empty() && v.size() <= 9 &&
                                std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
            const unsigned long n = digits ? std::stoul(v) : 0;
            if (!digits || n < low || n > high) return "needs " + wanted + ", not \"" + v + "\"";
            target = static_cast<unsigned>(n);
            return std::string();
          }};
}

TOption ListOption(std::string name, std::string value, std::string help, std::vector<std::string>& list) {
  return {std::move(name), std::move(value), std::move(help), [&list](const std::string& v) {
            if (v.empty()) return std::string("needs a value that is not empty");
            list.push_back(v);
            return std::string();
          }};
}

std::string HelpText(const TProgram& program, std::span<const TOption> own) {
  std::vector<TOption> all(own.begin(), own.end());
  // Only gives FlagOption something to refer to; Set is not called on these entries. The
  // constructor below recognises them by its own comparisons, so a new shared option needs both
  // places.
  bool unused = false;
  all.push_back(FlagOption("-q", "quiet: no warnings and no progress display", unused));
  all.push_back(FlagOption("-v", "verbose: a line for each file and a summary at the end", unused));
  all.push_back(FlagOption(HelpLine, "this text", unused));
  all.push_back(FlagOption(VersionLine, "the program's version", unused));
  all.push_back(FlagOption("--", "ends the options (for a carrier named \"-...\")", unused));
  std::size_t width = 0;
  for (const TOption& o : all) width = std::max(width, o.Name.size() + (o.Value.empty() ? 0 : o.Value.size() + 1));

  std::string text = std::string(program.Usage) + "\n\n";
  text += std::string(program.Name) + " [options] " + program.Operands + "\n";
  text += "Options (recognised only before the carrier):\n";
  for (const TOption& o : all) {
    std::string left = o.Name + (o.Value.empty() ? "" : " " + o.Value);
    left.resize(width, ' ');
    text += "  " + left + "  " + o.Help + "\n";
  }
  text += program.Afterword;
  return text;
}

int TCommandLine::Mistake(const std::string& what) const {
  std::cerr << ProgramName << ": " << what << " (" << ProgramName << " --help lists the options)\n";
  return ExitCommandLine;
}

TCommandLine::TCommandLine(const TProgram& program, std::span<const TOption> own, std::span<const std::string> args)
    : ProgramName(program.Name) {
  std::size_t at = 0;
  auto mistake = [&](const std::string& what) {
    Code = Mistake(what);
    Done = true;
  };
  bool help = false, version = false;
  while (at < args.size()) {
    const std::string& arg = args[at];
    // "-" alone, like every argument that does not begin with "-", is the carrier.
    if (arg.size() < 2 || arg[0] != '-') break;
    // Steps past the argument before "--" can break, so that Rest begins behind it.
    ++at;
    ++OptionCount;
    if (arg == "--") break;
    if (arg == "-q") {
      Quiet = true;
    } else if (arg == "-v") {
      Verbose = true;
    } else if (arg == HelpLine) {
      help = true;
    } else if (arg == VersionLine) {
      version = true;
    } else {
      const TMatch match = Find(own, arg);
      if (match.Option == nullptr) {
        mistake("unknown option \"" + arg + "\"");
        return;
      }
      std::string value = match.Value;
      if (!match.Option->Value.empty() && !match.Attached) {
        if (at == args.size()) {
          mistake(match.Option->Name + " needs a value (" + match.Option->Value + ")");
          return;
        }
        // Taken as it stands even when it begins with "-": "-j -q" hands "-q" to Set.
        value = args[at++];
      }
      const std::string wrong = match.Option->Set(value);
      if (!wrong.empty()) {
        mistake(match.Option->Name + " " + wrong);
        return;
      }
    }
  }
  // Reached only once all options have parsed, so a mistake behind --help is reported in its
  // place; with both given, help wins over version.
  if (help) {
    std::cout << HelpText(program, own);
  } else if (version) {
    std::cout << program.Name << " " << OvlVersion << "\n";
  }
  Done = help || version;
  // A view into the caller's args, which must outlive this object.
  Rest = args.subspan(at);
}

}  // namespace ovl::tools
