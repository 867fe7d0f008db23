#include "CodePages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "CodePageTables.h"

namespace rtl {
namespace {

using codepages::TRange;
using codepages::TTable;

const TTable* FindTable(unsigned codePage) {
  for (const TTable& table : codepages::Tables) {
    if (table.CodePage == codePage) return &table;
  }
  return nullptr;
}

// The character of a double-byte code, or 0 for none.
char16_t DoubleByte(const TTable& table, std::uint16_t code) {
  const auto after = std::upper_bound(table.Ranges.begin(), table.Ranges.end(), code,
                                      [](std::uint16_t c, const TRange& range) { return c < range.First; });
  if (after == table.Ranges.begin()) return 0;
  const TRange& range = *(after - 1);
  const unsigned offset = code - range.First;
  if (offset >= (range.Count & (codepages::RunBit - 1u))) return 0;
  if ((range.Count & codepages::RunBit) != 0) return static_cast<char16_t>(range.Value + offset);
  return table.Values[range.Value + offset];
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The next character of well-formed UTF-8 at text[at], advancing at; false
// for an ill-formed sequence (overlong, a surrogate, past U+10FFFF, cut).
bool NextUtf8(std::string_view text, std::size_t& at, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    c = lead;
    ++at;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, c = lead & 0x07;
  } else {
    return false;
  }
  if (text.size() - at < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return false;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
  at += length;
  return true;
}

// A page's codes by character, for writing: built on first use, once per
// page, kept for the process.
using TReverse = std::vector<std::pair<char16_t, std::uint16_t>>;

std::unique_ptr<const TReverse> BuildReverse(const TTable& table) {
  auto reverse = std::make_unique<TReverse>();
  for (unsigned b = 0x80; b < 0x100; ++b) {
    if (table.High[b - 0x80] != 0) reverse->emplace_back(table.High[b - 0x80], static_cast<std::uint16_t>(b));
  }
  for (const TRange& range : table.Ranges) {
    const unsigned count = range.Count & (codepages::RunBit - 1u);
    for (unsigned i = 0; i < count; ++i) {
      const auto code = static_cast<std::uint16_t>(range.First + i);
      if (std::binary_search(table.Secondary.begin(), table.Secondary.end(), code)) continue;
      reverse->emplace_back(DoubleByte(table, code), code);
    }
  }
  std::sort(reverse->begin(), reverse->end());
  return reverse;
}

const TReverse& Reverse(const TTable& table) {
  static std::mutex lock;
  static std::array<std::unique_ptr<const TReverse>, codepages::TableCount> built;
  const auto index = static_cast<std::size_t>(&table - codepages::Tables);
  const std::lock_guard<std::mutex> guard(lock);
  if (!built[index]) built[index] = BuildReverse(table);
  return *built[index];
}

}  // namespace

bool KnownCodePage(unsigned codePage) { return codePage == Utf8CodePage || FindTable(codePage) != nullptr; }

std::string KnownCodePagesText() {
  std::vector<unsigned> pages;
  for (const TTable& table : codepages::Tables) pages.push_back(table.CodePage);
  std::sort(pages.begin(), pages.end());
  std::string text;
  for (const unsigned page : pages) text += std::to_string(page) + ", ";
  return text + std::to_string(Utf8CodePage) + " (utf-8)";
}

bool CodePageToUtf8(std::string_view stored, unsigned codePage, std::string& utf8) {
  if (codePage == Utf8CodePage) {
    utf8.assign(stored);
    return true;
  }
  const TTable* table = FindTable(codePage);
  if (table == nullptr) return false;
  std::string out;
  out.reserve(stored.size() * 3);
  for (std::size_t at = 0; at < stored.size(); ++at) {
    const auto byte = static_cast<unsigned char>(stored[at]);
    char16_t c = byte < 0x80 ? byte : table->High[byte - 0x80];
    if (c == 0 && byte >= 0x80) {
      if (table->Ranges.empty() || at + 1 == stored.size()) return false;
      c = DoubleByte(*table, static_cast<std::uint16_t>(byte << 8 | static_cast<unsigned char>(stored[++at])));
      if (c == 0) return false;
    }
    AppendUtf8(c, out);
  }
  utf8 = std::move(out);
  return true;
}

bool Utf8ToCodePage(std::string_view utf8, unsigned codePage, std::string& stored) {
  if (codePage == Utf8CodePage) {
    stored.assign(utf8);
    return true;
  }
  const TTable* table = FindTable(codePage);
  if (table == nullptr) return false;
  const TReverse* reverse = nullptr;
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t c = 0;
    if (!NextUtf8(utf8, at, c)) return false;
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (c > 0xFFFF) return false;  // no page holds a character outside the BMP
    if (reverse == nullptr) reverse = &Reverse(*table);
    const auto found = std::lower_bound(reverse->begin(), reverse->end(),
                                        std::make_pair(static_cast<char16_t>(c), std::uint16_t{0}));
    if (found == reverse->end() || found->first != c) return false;
    if (found->second > 0xFF) out += static_cast<char>(found->second >> 8);
    out += static_cast<char>(found->second & 0xFF);
  }
  stored = std::move(out);
  return true;
}

}  // namespace rtl
