// Little-endian values read from a byte buffer, as PE headers and archive
// entries store them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtl {

// The 16-bit value at bytes[at], bytes[at + 1] (both must be in range).
inline std::uint16_t Load16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The 32-bit value at bytes[at] to bytes[at + 3] (all must be in range).
inline std::uint32_t Load32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace rtl
