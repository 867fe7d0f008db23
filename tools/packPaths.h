// The mistakes in ovlpack's path arguments that would otherwise pass in
// silence: a directory given where a mask belongs, a directory part that
// does not exist, a mask that matches nothing.
#pragma once

#include <string>
#include <unordered_map>

#include "cfgArray.h"

namespace ovl::tools {

// The warning text ("<path>: <why>", complete) for a path that the pack's
// walk (walk, TPackOptions::PathWalked) found to store nothing, or to name
// a directory where a mask belongs; "" when it is fine. Walks nothing
// again; raises nothing.
std::string PackPathWarning(const std::string& path, const TWalkSummary& walk);

// Notices entry names stored more than once: the later entry replaces the
// earlier when the archive is unpacked (on Windows also one that differs
// only in letter case). Entry names with "\" between levels.
class TStoredNames {
public:
  // The warning for name ("" when it is new), and remembers it.
  std::string Add(const std::string& name);

private:
  std::unordered_map<std::string, std::string> Folded;  // folded name -> name as first stored
};

}  // namespace ovl::tools
