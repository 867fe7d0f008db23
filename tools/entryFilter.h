// ovlunpack's -i, -x, -n and -u: which entries a run takes, and which
// existing files they replace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::tools {

// Entries by name: those matching one of Include (all when it is empty)
// and none of Exclude. Patterns match the whole name as the archive's own
// lookups do (TCfgArrayIndex::NameMatches: "*" any run, separators
// included; "?" one character; "\" and "/" alike; ASCII letters without
// regard to case); a pattern is put into the names' code page first.
// Each pattern remembers whether some name asked about matched it, so that
// a run can name the patterns that matched nothing (ExitUnmatched).
struct TEntryFilter {
  std::vector<std::string> Include, Exclude;

  bool Empty() const { return Include.empty() && Exclude.empty(); }
  // name as stored in the archive. Not for several threads at once.
  bool Takes(std::string_view storedName);
  // The patterns that no name given to Takes matched, as the options
  // spell them ("-i '*.cfg'"), in command-line order: -i first, then -x.
  std::vector<std::string> Unmatched() const;

private:
  std::vector<bool> IncludeMatched, ExcludeMatched;
};

// What to do with a file that is already where an entry goes.
enum class TReplaceRule { Always, Never, Older };

// Whether an entry of entryDate replaces a file of fileDate (DOS
// date-times, -1 for none): Always; Never; Older when the file's date is
// before the entry's (an entry without a date replaces nothing, a file
// without one is replaced).
bool Replaces(TReplaceRule rule, std::int32_t entryDate, std::int32_t fileDate);

}  // namespace ovl::tools
