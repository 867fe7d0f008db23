// ovllist <carrier>: lists the archive in a carrier's overlay, one entry a
// line: stored name, payload length, whether it is compressed, stored date.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>

#include "cfgArray.h"
#include "runtime/SysUtils.h"

namespace {

// The DOS date-time's own fields, without any time zone conversion.
std::string DosDateText(std::int32_t value) {
  if (value == -1) return "no date";
  const auto bits = static_cast<std::uint32_t>(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (bits >> 25), (bits >> 21) & 0xFu,
                (bits >> 16) & 0x1Fu, (bits >> 11) & 0x1Fu, (bits >> 5) & 0x3Fu, (bits & 0x1Fu) * 2);
  return text;
}

int List(std::span<const std::string> args) {
  if (args.size() != 1) {
    std::cout << "usage: ovllist <carrier>\n";
    return args.empty() ? 0 : 2;
  }
  auto carrier = TExeCfgArrayReader::OpenOverlay(args[0], rtl::fmOpenRead | rtl::fmShareDenyWrite);
  if (carrier == nullptr) {
    std::cout << args[0] << ": no section with raw data, so no archive\n";
    return 0;
  }
  int entries = 0;
  for (ovl::TEntryHeader entry; ovl::ReadEntryHeader(*carrier, entry); ++entries) {
    std::printf("%-40s %10u  %-10s  %s\n", entry.Name.c_str(), entry.Length(), entry.Compressed() ? "compressed" : "stored",
                DosDateText(entry.Date).c_str());
    ovl::SkipPayload(*carrier, entry);
  }
  std::printf("%d entries\n", entries);
  return 0;
}

} // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, List); }
