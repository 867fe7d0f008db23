#include "entryFilter.h"

#include <algorithm>

#include "cfgArray.h"
#include "cfgArrayIndex.h"

namespace ovl::tools {

bool TEntryFilter::Takes(std::string_view storedName) const {
  if (Empty()) return true;
  // The pattern goes into the names' code page, as the index's lookups do.
  const auto matches = [storedName](const std::string& pattern) {
    return TCfgArrayIndex::NameMatches(StoredEntryName(pattern), storedName);
  };
  if (!Include.empty() && std::none_of(Include.begin(), Include.end(), matches)) return false;
  return std::none_of(Exclude.begin(), Exclude.end(), matches);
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
