// The layout of the built-in code-page tables (CodePageTables.cpp, made by
// generators/codepages.py). Internal to the runtime: CodePages.h is the
// service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtl::codepages {

// Double-byte codes First .. First+count-1 (lead byte high, trail byte low).
// With RunBit set in Count they stand for the characters Value, Value+1, ...;
// otherwise for Values[Value], Values[Value+1], ... of their table.
struct TRange {
  std::uint16_t First;
  std::uint16_t Count;
  std::uint16_t Value;
};
inline constexpr std::uint16_t RunBit = 0x8000;

// One code page. Bytes below 0x80 are ASCII in every page. High holds the
// characters of the bytes 0x80-0xFF, 0 for a byte that is no character of
// its own (a lead byte, or undefined). A single-byte page defines all 128.
struct TTable {
  unsigned CodePage;
  const char16_t* High;
  std::span<const TRange> Ranges;            // double-byte codes, sorted; empty in a single-byte page
  std::span<const char16_t> Values;          // the characters of the listed ranges
  std::span<const std::uint16_t> Secondary;  // codes read but never written: another code has their character
};

inline constexpr std::size_t TableCount = 18;
// Sorted as the generator lists them: the single-byte pages, then 932, 936, 949, 950.
extern const TTable Tables[TableCount];

}  // namespace rtl::codepages
