#include "archiveCheck.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "LZRW1.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "runtime/Classes.h"
#include "runtime/CodePages.h"
#include "runtime/DosDate.h"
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

void ListArchive(const std::string& carrierName, bool withRatio, TEntryFilter& filter, std::ostream& out) {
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

void ListNames(const std::string& carrierName, TEntryFilter& filter, std::ostream& out) {
  TExeCfgArrayIndex archive(carrierName);
  for (const TIndexEntry& e : archive.Entries()) {
    if (filter.Takes(e.Name)) out << ListedName(e.Name) << "\n";
  }
}

void PrintEntries(const std::string& carrierName, TEntryFilter& filter, rtl::TStream& out) {
  TExeCfgArrayIndex archive(carrierName);
  for (const TIndexEntry& e : archive.Entries()) {
    if (filter.Takes(e.Name)) archive.ExpandEntry(e, out);
  }
}

std::string EntryJson(const TEntryCheck& check) {
  // UTF-8 on every system, whatever the host's own names are in (the
  // Windows ANSI code page there); a name that is no text of the code page
  // keeps its bytes, which JsonString shows as U+FFFD where they are no UTF-8.
  std::string utf8;
  const bool converted = rtl::CodePageToUtf8(check.Name, EntryCodePage(), utf8);
  std::string json = "{\"name\":" + JsonString(converted ? utf8 : check.Name);
  json += ",\"size\":" + (check.Size < 0 ? std::string("null") : std::to_string(check.Size));
  json += ",\"stored_size\":" + std::to_string(check.Stored);
  json += ",\"method\":" + JsonString(MethodName(check.Method));
  json += ",\"date\":";
  if (rtl::IsValidDosDateTime(check.Date)) {
    std::string date = DosDateText(check.Date);
    date[10] = 'T';  // ISO 8601: local time as stored, no zone
    json += JsonString(date);
  } else {
    json += "null";
  }
  json += check.Damage.empty() ? ",\"whole\":true" : ",\"whole\":false,\"damage\":" + JsonString(check.Damage);
  return json + "}";
}

TTestResult CheckArchive(const std::string& carrierName, TEntryFilter& filter,
                         const std::function<void(const TEntryCheck&)>& each,
                         const std::function<void(const std::string&)>& cutShort) {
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
      cutShort(previous.empty() ? std::string("the archive is cut short in its first entry's header")
                                : "the archive is cut short in the header after \"" + previous + "\"");
      break;
    }
    previous = ListedName(h.Name);
    const std::int64_t remaining = source->Size() - source->Position();
    if (!filter.Takes(h.Name) && h.Length() <= remaining) {
      SkipPayload(*source, h);
      continue;
    }
    ++result.Entries;
    TEntryCheck check{h.Name, h.Date,     h.Compressed() ? TEntryMethod::Unknown : TEntryMethod::Stored,
                      -1,     h.Length(), {}};
    if (h.Length() > remaining) {
      ++result.Damaged;
      check.Damage = "cut short: its size word gives " + std::to_string(h.Length()) + " bytes, the archive holds " +
                     std::to_string(remaining < 0 ? 0 : remaining) + " more";
      each(check);
      break;
    }
    rtl::TMemoryStream payload;
    if (h.Length() > 0) payload.CopyFrom(*source, h.Length());
    if (!h.Compressed()) {
      check.Size = h.Length();
      each(check);
      continue;
    }
    const TContainerCheck container = CheckContainer(payload.Bytes());
    TContainerHeader header;
    if (container.HasHeader && ReadContainerHeader(payload.Bytes(), header)) {
      check.Method = header.Mode == TCompressMode::Good ? TEntryMethod::Good : TEntryMethod::Fast;
      check.Size = container.Size;
    }
    if (!container.HasHeader) {
      check.Damage = "flagged compressed, but its payload holds no container header";
    } else {
      check.Damage = container.Damage;
    }
    if (!check.Damage.empty()) ++result.Damaged;
    each(check);
  }
  return result;
}

TTestResult TestArchive(const std::string& carrierName, TEntryFilter& filter,
                        const std::function<void(const std::string&)>& damaged,
                        const std::function<void(const std::string&, std::int64_t, std::int64_t)>& whole) {
  return CheckArchive(
      carrierName, filter,
      [&](const TEntryCheck& check) {
        if (check.Damage.empty()) {
          whole(ListedName(check.Name), check.Size, check.Stored);
        } else {
          damaged(ListedName(check.Name) + ": " + check.Damage);
        }
      },
      damaged);
}

int LookAtArchive(const std::string& carrierName, TLook look, TEntryFilter& filter, TReport& report) {
  const char* const doing = look == TLook::Test    ? "while testing the carrier \""
                            : look == TLook::Print ? "while printing the files of the carrier \""
                                                   : "while listing the carrier \"";
  const rtl::TErrorContext context(doing + carrierName + "\"");
  switch (look) {
    case TLook::List: ListArchive(carrierName, report.Verbose(), filter, std::cout); return 0;
    case TLook::Names: ListNames(carrierName, filter, std::cout); return 0;
    case TLook::Print: {
      TStandardOutputStream out;
      PrintEntries(carrierName, filter, out);
      out.Flush();
      return 0;
    }
    case TLook::Json: {
      const TTestResult result = CheckArchive(
          carrierName, filter, [](const TEntryCheck& check) { std::cout << EntryJson(check) << "\n"; },
          [&report](const std::string& text) {
            std::cout.flush();
            report.Error(text);
          });
      return result.Damaged == 0 ? 0 : ExitDamaged;
    }
    case TLook::Test: break;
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
