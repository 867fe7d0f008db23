// ovlunpack -l, -t and -p: looking at a carrier's archive without
// extracting anything.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "cfgArrayIndex.h"
#include "entryFilter.h"
#include "toolOutput.h"

namespace ovl::tools {

// Writes the listing of the archive's entries that filter takes to out: a heading, one line per entry
// (original size, stored size, [ratio,] method, stored date, name), and a
// totals line, read as the archive index reads it: the size of
// a compressed entry is its container's size field. An archive cut short
// (or bytes that are no archive) lists the entries before the cut, then
// raises EReadError "Stream read error" with a context line that says at
// which entry and offset it stops and why. Raises what OpenOverlay raises.
void ListArchive(const std::string& carrierName, bool withRatio, TEntryFilter& filter, std::ostream& out);

// ovlunpack -l1: the name of each entry that filter takes, one per line, as
// the listing shows it. Raises as ListArchive.
void ListNames(const std::string& carrierName, TEntryFilter& filter, std::ostream& out);

// What a test found.
struct TTestResult {
  std::int64_t Entries = 0;  // entries looked at, damaged ones included
  std::int64_t Damaged = 0;
};

// One entry as a test found it.
struct TEntryCheck {
  std::string Name;  // as stored
  std::int32_t Date = -1;
  TEntryMethod Method = TEntryMethod::Stored;
  std::int64_t Size = -1;   // the file's length, -1 when the payload cannot tell it
  std::int64_t Stored = 0;  // the payload's length as its size word gives it
  std::string Damage;       // what is wrong with it; empty when it is whole
};

// What TestArchive does, entry by entry: each entry that filter takes goes
// to each (a damaged one with its Damage); a header cut short, which ends
// the walk with no entry to name, goes to cutShort, and so does a first
// entry that cannot be read whole: the bytes are no archive (the text says
// why, never showing the "name"). Raises what OpenOverlay raises.
TTestResult CheckArchive(const std::string& carrierName, TEntryFilter& filter,
                         const std::function<void(const TEntryCheck&)>& each,
                         const std::function<void(const std::string&)>& cutShort);

// Expands every entry that filter takes in memory and checks it: the payload is all there (the
// size word fits the archive); a compressed one has a container header,
// expands without error to exactly its size field and ends where the
// payload ends (the container's CheckContainer). A header or payload cut short ends the test
// there (what follows cannot be found). Each damaged entry goes to damaged
// ("<name>: <what is wrong>"), each whole one to whole (name as PrintableName
// shows it, size, stored size). Raises what OpenOverlay raises.
TTestResult TestArchive(const std::string& carrierName, TEntryFilter& filter,
                        const std::function<void(const std::string&)>& damaged,
                        const std::function<void(const std::string&, std::int64_t, std::int64_t)>& whole);

// The object --json writes for an entry, on one line without its line
// break: {"name":"sub\\a.ini","size":4,"stored_size":4,"method":"stored",
// "date":"2026-12-31T23:59:58","whole":true}, the name in UTF-8, "size"
// null when the payload cannot tell it, "date" null when the entry has
// none, and "damage" with the reason after "whole":false.
std::string EntryJson(const TEntryCheck& check);

// Writes the file of each entry that filter takes to out, in archive order
// (every entry of a name, the replaced ones too). Raises what the index
// raises, and ELzrw1Exception for a damaged container (the entries before
// it are written).
void PrintEntries(const std::string& carrierName, TEntryFilter& filter, rtl::TStream& out);

// What ovlunpack does with a carrier besides extracting it.
enum class TLook {
  List,   // -l
  Names,  // -l1: names only
  Json,   // -l --json, -t --json: EntryJson of each entry (every one tested)
  Test,   // -t
  Print,  // -p: the files' bytes
};

// ovlunpack -l, -l1, --json, -t or -p on the carrier: the listing; or the
// test with each damaged entry named through report.Error (also with -q), a
// line per whole one with -v, and "<carrier>: N entries, all whole" or
// "..., M damaged" on standard output; or the JSON lines (a header cut
// short named through report.Error); or the files' bytes on standard
// output. Returns 0, or ExitDamaged when -t or --json found damage. Raises
// what ListArchive, CheckArchive and PrintEntries raise, with a context
// line for the report.
int LookAtArchive(const std::string& carrierName, TLook look, TEntryFilter& filter, TReport& report);

// A DOS date-time's own fields as "YYYY-MM-DD hh:mm:ss" (no time zone
// applied), "-" for -1.
std::string DosDateText(std::int32_t value);

}  // namespace ovl::tools
