#include "toolOptions.h"

#include <algorithm>
#include <iostream>
#include <string_view>

#include "ovlVersion.h"
#include "runtime/CodePages.h"
#include "runtime/FileNames.h"

namespace ovl::tools {
namespace {

const char* const HelpLine = "--help";
const char* const VersionLine = "--version";

// The options every program knows besides its own, for --help: -q and
// -v are members of TCommandLine, --help and --version end the run.
std::vector<TOption> Everyone(std::span<const TOption> own, bool& quiet, bool& verbose, bool& help, bool& version) {
  std::vector<TOption> all(own.begin(), own.end());
  all.push_back(FlagOption("-q", "quiet: no warnings and no progress display", quiet));
  all.push_back(FlagOption("-v", "verbose: a line for each file and a summary at the end", verbose));
  all.push_back(FlagOption(HelpLine, "this text", help));
  all.push_back(FlagOption(VersionLine, "the program's version", version));
  return all;
}

const TOption* Named(std::span<const TOption> options, std::string_view name) {
  for (const TOption& o : options) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

// One option and its value as an argument spells them: "--codepage=1250",
// "--codepage" (the value in the next argument), or one letter of a
// cluster of short options ("-qj4": -q, then -j with "4").
struct TStep {
  const TOption* Option = nullptr;
  bool Attached = false;  // the value is in Value; else, for an option with a value, the next argument holds it
  std::string Value;
};

// Splits arg (an argument that begins with "-" and is not "--") into its
// options: a long one, or short ones clustered as getopt clusters them:
// letters are flags until one that takes a value, which takes the rest of
// the argument, or the next argument when nothing is left. Empty when some
// part is no option; unknown then names it for the message, quoted
// ("\"-z\" in \"-lz\"").
std::vector<TStep> Split(std::span<const TOption> options, const std::string& arg, std::string& unknown) {
  std::vector<TStep> steps;
  if (arg.starts_with("--")) {
    const std::size_t equals = arg.find('=');
    const TOption* o = Named(options, std::string_view(arg).substr(0, equals));
    // A flag takes no "=value": "--strip-signature=yes" is no option.
    if (o == nullptr || (equals != std::string::npos && o->Value.empty())) {
      unknown = "\"" + arg + "\"";
      return {};
    }
    if (equals == std::string::npos) return {{o, false, {}}};
    return {{o, true, arg.substr(equals + 1)}};
  }
  for (std::size_t i = 1; i < arg.size(); ++i) {
    const TOption* o = Named(options, std::string{'-', arg[i]});
    if (o == nullptr) {
      unknown = "\"" + std::string{'-', arg[i]} + "\"";
      if (arg.size() > 2) unknown += " in \"" + arg + "\"";
      return {};
    }
    if (o->Value.empty()) {
      steps.push_back({o, false, {}});
      continue;
    }
    if (i + 1 < arg.size()) {
      steps.push_back({o, true, arg.substr(i + 1)});
    } else {
      steps.push_back({o, false, {}});
    }
    break;
  }
  return steps;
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

TOption CodePageOption(unsigned& target) {
  std::string help = "Windows code page of the names (default " + std::to_string(rtl::SystemEntryCodePage()) +
                     "; also utf-8)";
  return {
      "--codepage", "N", std::move(help), [&target](const std::string& v) {
        std::string lower(v);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
        const bool digits = !v.empty() && v.size() <= 9 &&
                            std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        const unsigned long n = lower == "utf-8" || lower == "utf8" ? rtl::Utf8CodePage : digits ? std::stoul(v) : 0;
        if (n == 0 || n > 65535 || !rtl::KnownCodePage(static_cast<unsigned>(n))) {
          return "needs one of the code pages " + rtl::KnownCodePagesText() + ", not \"" + v + "\"";
        }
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
  bool unused = false;
  std::vector<TOption> all = Everyone(own, unused, unused, unused, unused);
  all.push_back(FlagOption("--", "ends the options (for a carrier named \"-...\")", unused));
  // Options longer than this put their help on a line of their own, so
  // that every line fits an 80-column terminal.
  constexpr std::size_t WidestColumn = 17;
  const auto left = [](const TOption& o) { return o.Name + (o.Value.empty() ? "" : " " + o.Value); };
  std::size_t width = 0;
  for (const TOption& o : all) {
    if (left(o).size() <= WidestColumn) width = std::max(width, left(o).size());
  }

  std::string text = std::string(program.Usage) + "\n";
  text += program.Placeholders;
  text += "\n" + std::string(program.Name) + " [options] " + program.Operands + "\n";
  text += "Options (recognised only before the carrier; short ones cluster: -qj4):\n";
  for (const TOption& o : all) {
    std::string column = left(o);
    if (column.size() > width) {
      text += "  " + column + "\n";
      column.clear();
    }
    column.resize(width, ' ');
    text += "  " + column + "  " + o.Help + "\n";
  }
  text += program.Afterword;
  return text;
}

std::string TCommandLine::MisplacedWarning(const std::string& operand) {
  return "\"" + operand + "\" after the carrier is taken as a path, not as an option; options go before the carrier";
}

int TCommandLine::Mistake(const std::string& what) const {
  std::cerr << ProgramName << ": " << what << " (" << ProgramName << " --help lists the options)\n";
  return ExitCommandLine;
}

TCommandLine::TCommandLine(const TProgram& program, std::span<const TOption> own, std::span<const std::string> args)
    : ProgramName(program.Name) {
  bool help = false, version = false;
  const std::vector<TOption> all = Everyone(own, Quiet, Verbose, help, version);
  auto mistake = [&](const std::string& what) {
    Code = Mistake(what);
    Done = true;
  };
  std::size_t at = 0;
  while (at < args.size()) {
    const std::string& arg = args[at];
    // "-" alone, like every argument that does not begin with "-", is the carrier.
    if (arg.size() < 2 || arg[0] != '-') break;
    ++at;
    ++OptionCount;
    if (arg == "--") break;
    std::string unknown;
    const std::vector<TStep> steps = Split(all, arg, unknown);
    if (steps.empty()) {
      mistake("unknown option " + unknown);
      return;
    }
    for (const TStep& step : steps) {
      std::string value = step.Value;
      if (!step.Option->Value.empty() && !step.Attached) {
        if (at == args.size()) {
          mistake(step.Option->Name + " needs a value (" + step.Option->Value + ")");
          return;
        }
        value = args[at++];
      }
      const std::string wrong = step.Option->Set(value);
      if (!wrong.empty()) {
        mistake(step.Option->Name + " " + wrong);
        return;
      }
    }
  }
  if (help) {
    std::cout << HelpText(program, own);
  } else if (version) {
    std::cout << program.Name << " " << OvlVersion << "\n";
  }
  Done = help || version;
  Rest = args.subspan(at);
  // Operands after the carrier that the program would take as options.
  for (std::size_t i = 1; i < Rest.size(); ++i) {
    const std::string& operand = Rest[i];
    std::string unknown;
    if (operand.size() >= 2 && operand[0] == '-' && operand != "--" && !Split(all, operand, unknown).empty()) {
      Misplaced.push_back(operand);
    }
  }
}

}  // namespace ovl::tools
