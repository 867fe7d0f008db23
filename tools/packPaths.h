// The mistakes in ovlpack's path arguments that would otherwise pass in
// silence: a directory given where a mask belongs, a directory part that
// does not exist, a mask that matches nothing.
#pragma once

#include <functional>
#include <span>
#include <string>

namespace ovl::tools {

// Checks each path as TCfgArrayWriter::Add will walk it and hands a warning
// text ("<path>: <why>", complete) to warn for each one that will store
// nothing. Reads the directories only; raises nothing.
void CheckPackPaths(std::span<const std::string> paths, const std::function<void(const std::string&)>& warn);

}  // namespace ovl::tools
