// A whole directory search in one call, for tests of the runtime's search.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/FileSearch.h"

namespace testsupport {

// One entry as the search record gave it.
struct TFound {
  std::string Name;
  std::int32_t Attr;
  std::int64_t Size;
  std::int32_t Time;
};

// Every entry FindFirst and FindNext deliver for pattern and mask, in their
// order; FindClose is then called twice (it must be harmless). code, when
// given, receives FindFirst's result.
std::vector<TFound> FindAll(const std::string& pattern, std::int32_t mask = rtl::faAnyFile, int* code = nullptr);

}  // namespace testsupport
