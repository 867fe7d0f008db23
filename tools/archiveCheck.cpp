/*
 * Lists, prints and tests the entries of an archive carried behind an image, without writing any
 * of them to files. LookAtArchive picks one of two routes. The listing, the test and the JSON
 * lines walk the open stream header by header, so each step must leave the stream at the next
 * header, while names and printing go through an archive index. A cut archive ends the walk, and
 * StopText rereads the spot to say why. ListArchive then passes the exception on; CheckArchive
 * reports through callbacks and counts instead.
 */
#include "archiveCheck.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "LZRW1.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "runtime/ByteOrder.h"
#include "runtime/Classes.h"
#include "runtime/CodePages.h"
#include "runtime/DosDate.h"
#include "runtime/SysUtils.h"
#include "toolOptions.h"
#include "toolOutput.h"

namespace ovl::tools {
namespace {

// Fixed texts of where a walk of the archive stops before its end mark.
// Each %s takes one argument in order.
constexpr const char* SNoArchive = "the bytes behind the image are no archive: entry 1 at offset %s: %s";
constexpr const char* SArchiveStops = "the archive stops at entry %s at offset %s: %s";
constexpr const char* SNameCut = "a name of %s bytes, past the end of the file";
constexpr const char* SHeaderCut = "a name of %s bytes, then the end of the file within its size word and date";
// Used once the name, size word and date are all there, so that only the payload can be what is
// missing.
constexpr const char* SPayloadCut = "a name of %s bytes, then a size word of %s bytes, past the end of the file";

std::unique_ptr<TCarrierStream> OpenArchive(const std::string& carrierName) {
  return TExeCfgArrayReader::OpenOverlay(carrierName, rtl::fmOpenRead | rtl::fmShareDenyWrite);
}

// 1952006104 as "1,952,006,104".
std::string Grouped(std::uint64_t value) {
  // Works from the right, so a comma already put in never shifts the places still to come:
  // 1952006104 gets commas at 7, 4 and 1, and the loop ends at 1. Up to three digits stay as they
  // are.
  std::string digits = std::to_string(value);
  for (std::size_t at = digits.size(); at > 3;) {
    at -= 3;
    digits.insert(at, ",");
  }
  return digits;
}

// Why the entry number entry (from 1) that starts at offset cannot be read
// whole: its name's length against what the file holds, then its size word.
// The name's bytes themselves are never shown (they may be anything).
std::string StopText(rtl::TStream& source, std::int64_t entry, std::int64_t offset) {
  // Stays the answer when not even the length byte can be read.
  std::string why = "the end of the file";
  std::uint8_t length = 0;
  if (source.Seek(offset, rtl::TSeekOrigin::Beginning) == offset && source.Read({&length, 1}) == 1) {
    const std::int64_t left = source.Size() - offset - 1;
    const std::string name = std::to_string(length);
    std::uint8_t word[4] = {};
    // The 8 below is the size word and the date, 4 bytes each. With offset 100 in a file of 110
    // bytes, left is 9: a length of 20 cuts the name, 5 cuts the header (13 needed), and 1 leaves
    // the payload as the part that is cut.
    if (left < length) {
      why = rtl::FormatText(SNameCut, {name});
    } else if (left < length + 8 || source.Seek(offset + 1 + length, rtl::TSeekOrigin::Beginning) < 0 ||
               source.Read(word) != 4) {
      why = rtl::FormatText(SHeaderCut, {name});
    } else {
      // The flag shares the size word with the length, so it is masked out before the number is
      // shown.
      const std::uint32_t size = rtl::Load32(word, 0) & ~CompressedFlag;
      why = rtl::FormatText(SPayloadCut, {name, Grouped(size)});
    }
  }
  if (entry == 1) return rtl::FormatText(SNoArchive, {std::to_string(offset), why});
  return rtl::FormatText(SArchiveStops, {std::to_string(entry), std::to_string(offset), why});
}

// The method and size a listing shows, read from the container's header.
void LookAtPayload(rtl::TStream& source, const TEntryHeader& header, TEntryMethod& method, std::int64_t& size) {
  method = TEntryMethod::Stored;
  size = header.Length();
  // A flagged entry without payload is an empty file, as the reader makes it.
  if (!header.Compressed() || header.Length() == 0) return;
  // Set before the header is tried, so that a payload too short for one, or one whose header is
  // refused, keeps the unknown method and -1.
  method = TEntryMethod::Unknown;
  size = -1;
  std::array<std::uint8_t, ContainerHeaderSize> bytes{};
  TContainerHeader container;
  // The length is compared first, since a read from a shorter payload would run on into the next
  // entry.
  if (header.Length() >= ContainerHeaderSize && source.Read(bytes) == static_cast<std::int64_t>(bytes.size()) &&
      ReadContainerHeader(bytes, container)) {
    method = container.Mode == TCompressMode::Fast ? TEntryMethod::Fast : TEntryMethod::Good;
    size = container.Size;
  }
}

}  // namespace

std::string DosDateText(std::int32_t value) {
  if (value == -1) return "-";
  // Unsigned, so that the shift by 25 brings in zeros: years from 2044 on set the top bit and
  // would come out negative otherwise.
  const auto bits = static_cast<std::uint32_t>(value);
  char text[32];
  // The seconds are stored halved: a field of 29 prints as 58. The largest year is 1980 + 127 =
  // 2107, so the text is always 19 characters long, which EntryJson relies on.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (bits >> 25), (bits >> 21) & 0xFu,
                (bits >> 16) & 0x1Fu, (bits >> 11) & 0x1Fu, (bits >> 5) & 0x3Fu, (bits & 0x1Fu) * 2);
  return text;
}

void ListArchive(const std::string& carrierName, bool withRatio, TEntryFilter& filter, std::ostream& out) {
  // Without a source the loop is not entered, and the heading and a total of 0 entries are still
  // written.
  auto source = OpenArchive(carrierName);
  // size, stored, [ratio], method, date, name
  auto row = [&](const std::string& size, const std::string& stored, const std::string& ratio, const char* method,
                 const std::string& date, const std::string& name) {
    // Holds only the padded columns; the name goes to out directly, so its length does not matter
    // here.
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
  std::int64_t size = 0, stored = 0, entries = 0, walked = 0;
  // Each entry is listed once it is known whole, so an archive cut short
  // lists what it holds before the cut and then says where and why it stops.
  for (std::int64_t start = source ? source->Position() : 0; source != nullptr; start = source->Position()) {
    TEntryHeader e;
    try {
      if (!ReadEntryHeader(*source, e)) break;
      // Skipping the payload before the row is written is what shows that it is all there.
      SkipPayload(*source, e);
    } catch (const rtl::EReadError&) {
      out.flush();
      // walked counts the entries already passed, those the filter left out included, so walked +
      // 1 is the entry's place in the archive and not in the listing.
      const rtl::TErrorContext context(StopText(*source, walked + 1, start));
      throw;
    }
    ++walked;
    if (!filter.Takes(e.Name)) continue;
    TEntryMethod method = TEntryMethod::Stored;
    std::int64_t original = 0;
    SeekTo(*source, e.PayloadOffset);
    LookAtPayload(*source, e, method, original);
    // The loop takes the next entry's start from the stream's position, so the stream must stand
    // at the payload's end whatever LookAtPayload read.
    SeekTo(*source, e.PayloadOffset + e.Length());
    ++entries;
    stored += e.Length();
    // An unknown size is -1 and must not lower the total; such an entry still adds its stored
    // bytes.
    if (original > 0) size += original;
    row(original < 0 ? "?" : std::to_string(original), std::to_string(e.Length()), RatioText(original, e.Length()),
        MethodName(method), DosDateText(e.Date), ListedName(e.Name));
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
    // Each file is expanded straight into out, so an exception leaves the files before it written.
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
  // Checked before the text is touched: DosDateText gives "-" for -1, which has no character 10 to
  // replace.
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

// Damage inside a payload does not end the walk, because the size word still tells where the next
// header starts. A payload or header that is cut short does end it.
TTestResult CheckArchive(const std::string& carrierName, TEntryFilter& filter,
                         const std::function<void(const TEntryCheck&)>& each,
                         const std::function<void(const std::string&)>& cutShort) {
  auto source = OpenArchive(carrierName);
  TTestResult result;
  if (source == nullptr) return result;
  // The last entry whose header was read, taken by the filter or not, to name the place of a later
  // cut.
  std::string previous;
  for (std::int64_t walked = 0;; ++walked) {
    const std::int64_t start = source->Position();
    TEntryHeader h;
    try {
      if (!ReadEntryHeader(*source, h)) break;
    } catch (const rtl::EReadError&) {
      // Counted without an entry, so bytes that are no archive give 0 entries and 1 damaged.
      ++result.Damaged;
      // Not even the first entry's header: no archive at all.
      cutShort(previous.empty() ? StopText(*source, 1, start)
                                : "the archive is cut short in the header after \"" + previous + "\"");
      break;
    }
    previous = ListedName(h.Name);
    const std::int64_t remaining = source->Size() - source->Position();
    // Comes before the filter, so that bytes that are no archive are reported whatever patterns
    // were given.
    if (walked == 0 && h.Length() > remaining) {
      // The first entry's payload past the end of the file: its "name" is
      // no name, and is not shown.
      ++result.Damaged;
      cutShort(StopText(*source, 1, start));
      break;
    }
    // An entry the filter leaves out is skipped only when its payload fits. Otherwise it falls
    // through and is reported as damaged, since the walk cannot go past it.
    if (!filter.Takes(h.Name) && h.Length() <= remaining) {
      SkipPayload(*source, h);
      continue;
    }
    ++result.Entries;
    // The unknown method and the size of -1 stand until a container header is read.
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
    // Copying also moves the source to the next header, so the branches below can go on without a
    // seek.
    if (h.Length() > 0) payload.CopyFrom(*source, h.Length());
    // A flagged entry without payload is an empty file, as the reader makes
    // it: whole.
    if (!h.Compressed() || h.Length() == 0) {
      check.Method = TEntryMethod::Stored;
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

// Damaged serves twice: for entries with damage, with the name in front, and as cutShort, whose
// text is passed on as it is.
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
  // Each text ends in an open quote, which the carrier's name and the closing quote complete
  // below.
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
            // Puts the JSON lines written so far out ahead of the error.
            std::cout.flush();
            report.Error(text);
          });
      return result.Damaged == 0 ? 0 : ExitDamaged;
    }
    // The test goes on below the switch; the other cases have returned by then.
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
