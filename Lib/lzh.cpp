#include "lzh.h"

#include <new>

namespace {

const char* const SNoTableMemory = "LZH : Cannot get memory for dictionary tables";
// Releasing memory cannot fail here (operator delete does not throw), so
// this text is never raised; it stays with the unit's other text because
// callers of the old interface may match on it.
[[maybe_unused]] const char* const SFreeTableError = "LZH : Error freeing memory for dictionary tables";

}  // namespace

namespace ovl::lzh_detail {

std::unique_ptr<TTables> AllocTables() {
  try {
    return std::make_unique_for_overwrite<TTables>();
  } catch (...) {
    throw ElzhException(SNoTableMemory);
  }
}

}  // namespace ovl::lzh_detail
