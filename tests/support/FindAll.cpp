/*
 * Runs a whole search and collects its entries in order.
 */
#include "FindAll.h"

namespace testsupport {

std::vector<TFound> FindAll(const std::string& pattern, std::int32_t mask, int* code) {
  std::vector<TFound> found;
  rtl::TSearchRec rec;
  int result = rtl::FindFirst(pattern, mask, rec);
  // Stored before the loop, since FindNext overwrites result.
  if (code != nullptr) *code = result;
  while (result == 0) {
    found.push_back({rec.Name, rec.Attr, rec.Size, rec.Time});
    result = rtl::FindNext(rec);
  }
  rtl::FindClose(rec);
  rtl::FindClose(rec);  // harmless twice
  return found;
}

}  // namespace testsupport
