/*
 * Computes the FNV-1a digest, as a number or as fixed-width hex text.
 */
#include "Digest.h"

#include <cstdio>

namespace testsupport {

std::uint64_t Fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3u;
  }
  return hash;
}

std::string Fnv1a64Hex(std::span<const std::uint8_t> bytes) {
  // Sixteen digits and the terminating zero; %016llx pads small values.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(Fnv1a64(bytes)));
  return text;
}

}  // namespace testsupport
