#include "archiveCheck.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "LZRW1.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "runtime/Classes.h"
#include "runtime/SysUtils.h"
#include "toolOptions.h"
#include "toolOutput.h"

namespace ovl::tools {
namespace {

std::unique_ptr<TCarrierStream> OpenArchive(const std::string& carrierName) {
  return TExeCfgArrayReader::OpenOverlay(carrierName, rtl::fmOpenRead | rtl::fmShareDenyWrite);
}

}  // namespace

std::string DosDateText(std::int32_t value) {
  if (value == -1) return "-";
  const auto bits = static_cast<std::uint32_t>(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (bits >> 25), (bits >> 21) & 0xFu,
                (bits >> 16) & 0x1Fu, (bits >> 11) & 0x1Fu, (bits >> 5) & 0x3Fu, (bits & 0x1Fu) * 2);
  return text;
}

void ListArchive(const std::string& carrierName, bool withRatio, const TEntryFilter& filter, std::ostream& out) {
  TExeCfgArrayIndex archive(carrierName);
  // size, stored, [ratio], method, date, name
  auto row = [&](const std::string& size, const std::string& stored, const std::string& ratio, const char* method,
                 const std::string& date, const std::string& name) {
    char text[96];
    std::snprintf(text, sizeof text, "%12s %12s ", size.c_str(), stored.c_str());
    std::string line = text;
    if (withRatio) {
      std::snprintf(text, sizeof text, "%7s ", ratio.c_str());
      line += text;
    }
    std::snprintf(text, sizeof text, "%-9s %-19s  ", method, date.c_str());
    out << line << text << name << "\n";
  };
  row("Size", "Stored", "Ratio", "Method", "Date", "Name");
  std::int64_t size = 0, stored = 0, entries = 0;
  for (const TIndexEntry& e : archive.Entries()) {
    if (!filter.Takes(e.Name)) continue;
    ++entries;
    stored += e.Length();
    if (e.OriginalSize > 0) size += e.OriginalSize;
    row(e.OriginalSize < 0 ? "?" : std::to_string(e.OriginalSize), std::to_string(e.Length()),
        RatioText(e.OriginalSize, e.Length()), MethodName(e.Method), DosDateText(e.Date), ListedName(e.Name));
  }
  row(std::to_string(size), std::to_string(stored), RatioText(size, stored), "", "",
      std::to_string(entries) + (entries == 1 ? " entry" : " entries"));
}

TTestResult TestArchive(const std::string& carrierName, const TEntryFilter& filter,
                        const std::function<void(const std::string&)>& damaged,
                        const std::function<void(const std::string&, std::int64_t, std::int64_t)>& whole) {
  auto source = OpenArchive(carrierName);
  TTestResult result;
  if (source == nullptr) return result;
  std::string previous;
  for (;;) {
    TEntryHeader h;
    try {
      if (!ReadEntryHeader(*source, h)) break;
    } catch (const rtl::EReadError&) {
      ++result.Damaged;
      damaged(previous.empty() ? std::string("the archive is cut short in its first entry's header")
                               : "the archive is cut short in the header after \"" + previous + "\"");
      break;
    }
    const std::string name = ListedName(h.Name);
    previous = name;
    const std::int64_t remaining = source->Size() - source->Position();
    if (!filter.Takes(h.Name) && h.Length() <= remaining) {
      SkipPayload(*source, h);
      continue;
    }
    ++result.Entries;
    if (h.Length() > remaining) {
      ++result.Damaged;
      damaged(name + ": cut short: its size word gives " + std::to_string(h.Length()) + " bytes, the archive holds " +
              std::to_string(remaining < 0 ? 0 : remaining) + " more");
      break;
    }
    rtl::TMemoryStream payload;
    if (h.Length() > 0) payload.CopyFrom(*source, h.Length());
    if (!h.Compressed()) {
      whole(name, h.Length(), h.Length());
      continue;
    }
    const TContainerCheck check = CheckContainer(payload.Bytes());
    if (!check.HasHeader) {
      ++result.Damaged;
      damaged(name + ": flagged compressed, but its payload holds no container header");
    } else if (!check.Damage.empty()) {
      ++result.Damaged;
      damaged(name + ": " + check.Damage);
    } else {
      whole(name, check.Size, h.Length());
    }
  }
  return result;
}

int LookAtArchive(const std::string& carrierName, bool test, const TEntryFilter& filter, TReport& report) {
  const rtl::TErrorContext context((test ? "while testing the carrier \"" : "while listing the carrier \"") +
                                   carrierName + "\"");
  if (!test) {
    ListArchive(carrierName, report.Verbose(), filter, std::cout);
    return 0;
  }
  const TTestResult result = TestArchive(
      carrierName, filter, [&report](const std::string& text) { report.Error(text); },
      [&report](const std::string& name, std::int64_t size, std::int64_t stored) {
        report.FileDone(name, size, stored);
      });
  report.Finish();
  std::cout << carrierName << ": " << result.Entries << (result.Entries == 1 ? " entry" : " entries") << ", "
            << (result.Damaged == 0 ? std::string("all whole") : std::to_string(result.Damaged) + " damaged") << "\n";
  return result.Damaged == 0 ? 0 : ExitDamaged;
}

}  // namespace ovl::tools
