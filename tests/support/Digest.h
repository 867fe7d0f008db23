// A small digest for pinning output: FNV-1a over 64 bits (offset basis
// 0xcbf29ce484222325, prime 0x100000001b3). Not a cryptographic hash; enough
// to tell whether one byte of a stream has changed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace testsupport {

std::uint64_t Fnv1a64(std::span<const std::uint8_t> bytes);
// The digest as 16 lower-case hex digits.
std::string Fnv1a64Hex(std::span<const std::uint8_t> bytes);

}  // namespace testsupport
