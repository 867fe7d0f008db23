/*
 * Lists a carrier's archive or tests it by expanding its entries in memory. LookAtArchive picks
 * one of the two: ListArchive prints rows taken from the index, while TestArchive walks the
 * overlay stream from header to payload. Each pass of that walk must leave the stream behind the
 * payload, because the next header is read from there. A compressed payload goes through
 * CheckLzhStream or through Tlzrw1 into a TCountingSink, and the decoded bytes are counted, not
 * kept. Findings leave through the two callbacks; TTestResult carries only the counts, from which
 * the exit code is made.
 */
#include "archiveCheck.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "LZRW1.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "lzh.h"
#include "runtime/Classes.h"
#include "runtime/SysUtils.h"
#include "toolOptions.h"
#include "toolOutput.h"

namespace ovl::tools {
namespace {

std::unique_ptr<TCarrierStream> OpenArchive(const std::string& carrierName) {
  return TExeCfgArrayReader::OpenOverlay(carrierName, rtl::fmOpenRead | rtl::fmShareDenyWrite);
}

// An output that keeps nothing and counts what it is given.
class TCountingSink : public rtl::TStream {
public:
  std::int64_t Read(std::span<std::uint8_t>) override { return 0; }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override {
    // End is the furthest position written, not a sum of the calls: after writing 10 bytes,
    // seeking to 4 and writing 3 more, Pos is 7 and Written() still gives 10.
    Pos += static_cast<std::int64_t>(buffer.size());
    if (Pos > End) End = Pos;
    return static_cast<std::int64_t>(buffer.size());
  }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    const std::int64_t base = origin == rtl::TSeekOrigin::Beginning ? 0
                              : origin == rtl::TSeekOrigin::Current ? Pos
                                                                    : End;
    if (base + offset < 0) return -1;
    return Pos = base + offset;
  }
  void SetSize(std::int64_t newSize) override { End = newSize; }
  std::int64_t Written() const { return End; }

private:
  std::int64_t Pos = 0, End = 0;
};

// Decodes an LZH bit stream that should give size bytes, counting what
// the decoder asks for: a whole stream gives exactly size bytes and is read
// to its end and one byte beyond (doc/lzh-stream.md). A damaged stream
// that still decodes to size bytes mostly stops early or runs on, which
// the count tells. Returns what is wrong, or "".
std::string CheckLzhStream(std::span<const std::uint8_t> coded, std::int64_t size) {
  // Comes before the narrowing cast that hands size to the decoder as a std::int32_t. A negative
  // size does not get here, since TestArchive refuses it with the container header.
  if (size > MaxArchiveOffset) return "its container states a size of " + std::to_string(size) + " bytes";
  std::size_t asked = 0;
  std::int64_t written = 0;
  try {
    TLZH codec;
    codec.Decode(
        static_cast<std::int32_t>(size),
        [&](std::uint8_t* buffer, std::uint16_t wanted, std::uint16_t& actual) {
          actual = 0;
          if (wanted == 1 && asked < coded.size()) {
            *buffer = coded[asked];
            actual = 1;
          }
          // Counts requests past the end too, though they get no byte. With 10 coded bytes a whole
          // stream ends at asked = 11; a count of 8 is reported as ending 3 bytes early, and 12
          // means that the decoder ran on.
          ++asked;
        },
        [&](const std::uint8_t*, std::uint16_t count, std::uint16_t& actual) {
          written += count;
          actual = count;
        });
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  if (written != size) {
    return "expands to " + std::to_string(written) + " bytes, its container states " + std::to_string(size);
  }
  // With size 0 an early end is accepted, whatever the decoder left unread; running past the end
  // still counts against it.
  if (asked < coded.size() + 1 && size > 0) {
    return "its coded data ends " + std::to_string(coded.size() + 1 - asked) + " bytes before its payload does";
  }
  if (asked > coded.size() + 1) return "its coded data runs past the end of its payload";
  return {};
}

}  // namespace

std::string DosDateText(std::int32_t value) {
  if (value == -1) return "-";
  // Unsigned, so that the shift for the year brings in no sign bits from 2044 on, where bit 31 is
  // set. For example 0x586F63CA splits into year 44, month 3, day 15, hour 12, minute 30 and 10
  // two-second steps: "2024-03-15 12:30:20".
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
    // A negative size is shown as "?" and would lower the total if it were added. The entry's
    // stored length counts all the same.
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
      // Entries stays as it is, because no whole header was read: a cut in the first header gives
      // 0 entries and 1 damaged.
      ++result.Damaged;
      damaged(previous.empty() ? std::string("the archive is cut short in its first entry's header")
                               : "the archive is cut short in the header after \"" + previous + "\"");
      break;
    }
    const std::string name = ListedName(h.Name);
    // Set ahead of the filter, so that a cut in the next header is located after the entry just
    // before it, even when that one was skipped.
    previous = name;
    const std::int64_t remaining = source->Size() - source->Position();
    // An entry the filter leaves out is skipped only if its payload fits. Behind one that does not
    // fit no next header can be found, so it falls through and is reported as damaged in spite of
    // the filter.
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
    // Also moves source on to the next header, which is why the branches below can simply continue
    // after damage.
    if (h.Length() > 0) payload.CopyFrom(*source, h.Length());
    if (!h.Compressed()) {
      whole(name, h.Length(), h.Length());
      continue;
    }
    // A size field that cannot be a length counts as no header at all.
    TContainerHeader container;
    if (!ReadContainerHeader(payload.Bytes(), container) || container.Size < 0) {
      ++result.Damaged;
      damaged(name + ": flagged compressed, but its payload holds no container header");
      continue;
    }
    if (container.Mode == TCompressMode::Good) {
      const std::string wrong = CheckLzhStream(payload.Bytes().subspan(ContainerHeaderSize), container.Size);
      if (!wrong.empty()) {
        ++result.Damaged;
        damaged(name + ": " + wrong);
      } else {
        whole(name, container.Size, h.Length());
      }
      continue;
    }
    TCountingSink sink;
    // The expander reads the container through the stream from its header on, while the LZH branch
    // passes only the bytes behind the header.
    payload.SetPosition(0);
    try {
      Tlzrw1 expander;
      expander.SetInputStream(&payload);
      expander.SetOutputStream(&sink);
      expander.Decompress();
    } catch (const rtl::Exception& e) {
      ++result.Damaged;
      damaged(name + ": " + e.Message());
      continue;
    }
    // A Fast container is read block by block and stops behind its last
    // one; bytes after it belong to no block.
    if (payload.Position() != payload.Size()) {
      ++result.Damaged;
      damaged(name + ": " + std::to_string(payload.Size() - payload.Position()) +
              " bytes after the container's last block");
      continue;
    }
    whole(name, sink.Written(), h.Length());
  }
  return result;
}

int LookAtArchive(const std::string& carrierName, bool test, const TEntryFilter& filter, TReport& report) {
  // Has to be a named object: a temporary would be gone at the end of this statement, before the
  // work it describes.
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
