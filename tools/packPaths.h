// The mistakes in ovlpack's path arguments that would otherwise pass in
// silence: a directory given where a mask belongs, a directory part that
// does not exist, a mask that matches nothing.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <unordered_map>

namespace ovl::tools {

// Checks each path as TCfgArrayWriter::Add will walk it and hands a warning
// text ("<path>: <why>", complete) to warn for each one that will store
// nothing. Reads the directories only; raises nothing.
void CheckPackPaths(std::span<const std::string> paths, const std::function<void(const std::string&)>& warn);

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
