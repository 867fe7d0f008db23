// PE images as far as the overlay rule reads them (DOS header with
// e_lfanew, NT headers, the section table, zero-filled raw data), for the
// tests of the overlay rule and of carrier replacement. Unlike BuildPe the
// fields are written exactly as given, loadable or not; the pinned packed
// tree counts on these bytes not changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// Little-endian stores into b at byte offset at.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v);
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v);

struct TSection {
  std::uint32_t Pointer, Size;
};

struct TImageShape {
  std::vector<TSection> Sections;
  std::uint32_t Length = 0x1000;
  std::uint16_t Magic = 0x10B;
  std::uint16_t OptionalSize = 224;
  std::uint32_t Lfanew = 0x80;
};

std::vector<std::uint8_t> MakeImage(const TImageShape& shape);

// .text at 0x400, .data at 0x600, ending at 0x800 = the file's end.
TImageShape PlainImage();

}  // namespace testsupport
