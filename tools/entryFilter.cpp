#include "entryFilter.h"

#include <algorithm>

#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "runtime/FileNames.h"

namespace ovl::tools {

bool TEntryFilter::Takes(std::string_view storedName) {
  if (Empty()) return true;
  IncludeMatched.resize(Include.size());
  ExcludeMatched.resize(Exclude.size());
  // Every pattern is tried, not only up to the first match, so that each
  // one learns whether it matched something. Names are matched in the
  // host's form, as the index matches them (a double-byte code page's trail
  // bytes are no letters); a name that is no text of the code page as it
  // is stored.
  std::string hostName;
  if (rtl::NameFromCodePage(storedName, EntryCodePage(), hostName) != rtl::TNameConversion::Done) {
    hostName.assign(storedName);
  }
  const auto tally = [&hostName](const std::vector<std::string>& patterns, std::vector<bool>& matched) {
    bool any = false;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (TCfgArrayIndex::NameMatches(patterns[i], hostName)) {
        matched[i] = true;
        any = true;
      }
    }
    return any;
  };
  const bool included = tally(Include, IncludeMatched) || Include.empty();
  const bool excluded = tally(Exclude, ExcludeMatched);
  return included && !excluded;
}

std::vector<std::string> TEntryFilter::Unmatched() const {
  std::vector<std::string> unmatched;
  const auto collect = [&unmatched](const char* option, const std::vector<std::string>& patterns,
                                    const std::vector<bool>& matched) {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (i >= matched.size() || !matched[i]) unmatched.push_back(std::string(option) + " \"" + patterns[i] + "\"");
    }
  };
  collect("-i", Include, IncludeMatched);
  collect("-x", Exclude, ExcludeMatched);
  return unmatched;
}

bool Replaces(TReplaceRule rule, std::int32_t entryDate, std::int32_t fileDate) {
  switch (rule) {
    case TReplaceRule::Always: return true;
    case TReplaceRule::Never: return false;
    case TReplaceRule::Older:
      if (entryDate == -1) return false;
      if (fileDate == -1) return true;
      // DOS date-times order as unsigned numbers: year, month, day, hour,
      // minute, seconds from the top bit down (doc/dos-date-time.md).
      return static_cast<std::uint32_t>(fileDate) < static_cast<std::uint32_t>(entryDate);
  }
  return true;
}

}  // namespace ovl::tools
