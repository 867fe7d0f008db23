// ovlunpack -l and -t: looking at a carrier's archive without extracting
// anything.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "entryFilter.h"
#include "toolOutput.h"

namespace ovl::tools {

// Writes the listing of the archive's entries that filter takes to out: a heading, one line per entry
// (original size, stored size, [ratio,] method, stored date, name), and a
// totals line, from the archive's index (TExeCfgArrayIndex): the size of
// a compressed entry is its container's size field. Raises what the index
// raises: what OpenOverlay raises, EReadError "Stream read error" for an
// archive cut short.
void ListArchive(const std::string& carrierName, bool withRatio, const TEntryFilter& filter, std::ostream& out);

// What a test found.
struct TTestResult {
  std::int64_t Entries = 0;  // entries looked at, damaged ones included
  std::int64_t Damaged = 0;
};

// Expands every entry that filter takes in memory and checks it: the payload is all there (the
// size word fits the archive); a compressed one has a container header,
// expands without error to exactly its size field and ends where the
// payload ends (the container's CheckContainer). A header or payload cut short ends the test
// there (what follows cannot be found). Each damaged entry goes to damaged
// ("<name>: <what is wrong>"), each whole one to whole (name as PrintableName
// shows it, size, stored size). Raises what OpenOverlay raises.
TTestResult TestArchive(const std::string& carrierName, const TEntryFilter& filter,
                        const std::function<void(const std::string&)>& damaged,
                        const std::function<void(const std::string&, std::int64_t, std::int64_t)>& whole);

// ovlunpack -l or -t on the carrier: the listing, or the test with each
// damaged entry named through report.Error (also with -q), a line per whole
// one with -v, and "<carrier>: N entries, all whole" or "..., M damaged"
// on standard output. Returns 0, or ExitDamaged when -t found damage.
// Raises what ListArchive and TestArchive raise, with a context line for
// the report.
int LookAtArchive(const std::string& carrierName, bool test, const TEntryFilter& filter, TReport& report);

// A DOS date-time's own fields as "YYYY-MM-DD hh:mm:ss" (no time zone
// applied), "-" for -1.
std::string DosDateText(std::int32_t value);

}  // namespace ovl::tools
