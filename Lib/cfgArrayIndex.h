// Looking into an archive without extracting it: the entries' headers are
// read once, payloads are read only when an entry is asked for.
//
//   ovl::TExeCfgArrayIndex archive(carrierPath);       // headers only
//   for (const ovl::TIndexEntry& e : archive.Entries()) ...
//   std::vector<std::uint8_t> ini = archive.ReadBytes("sub\\app.ini");
//   auto stream = archive.OpenEntry("data/table.bin");  // a TStream
//   archive.Extract("docs\\*", targetDir);
//
// Names are looked up with the archive's own rules: "\" and "/" both
// separate, letters compare without regard to case as Windows compares
// them (A-Z and a-z only; other bytes, those of a code page among them,
// compare as they are), and of several entries of one name the later one
// wins, as it does when the archive is extracted. Names and patterns are
// given as the host writes them and go into the entry code page first
// (SetEntryCodePage; on POSIX "čeština.txt" finds the entry stored in 1250).
//
// Damaged archives are refused with the reader's errors: a header or a
// payload cut short when the index is made (EReadError "Stream read
// error"), a damaged container when that entry is read or extracted
// (ELzrw1Exception). Nothing is ever read outside the source stream.
//
// One thread at a time: entry streams read the index's source.
// Costs and the comparison with TExeCfgArrayReader: doc/archive-reader.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cfgArray.h"
#include "runtime/Classes.h"

namespace ovl {

// How an entry's payload is stored: as the file's own bytes, or as a
// container of either codec. Unknown: flagged compressed, but the payload
// is too short for a container header or has another signature (reading it
// raises the container's error).
enum class TEntryMethod : std::uint8_t { Stored, Good, Fast, Unknown };

// The name of a method for listings: "stored", "LZH", "LZRW1/KH", "unknown".
const char* MethodName(TEntryMethod method);

// One entry as the index saw it: its header and what its payload states.
struct TIndexEntry : TEntryHeader {
  TEntryMethod Method = TEntryMethod::Stored;
  // The file's size: the payload length when stored, the container's size
  // field when compressed (as stated, not yet checked); -1 for Unknown.
  std::int64_t OriginalSize = 0;
};

class TCfgArrayIndex {
public:
  // Reads every entry's header from source, which stands at the first entry
  // (or is nullptr: no entries), seeking over the payloads; the index keeps
  // the stream until it goes. Raises EReadError "Stream read error" for a
  // header or payload cut short by the end of the stream.
  explicit TCfgArrayIndex(std::unique_ptr<rtl::TStream> source);
  virtual ~TCfgArrayIndex();
  TCfgArrayIndex(const TCfgArrayIndex&) = delete;
  TCfgArrayIndex& operator=(const TCfgArrayIndex&) = delete;

  // Every entry in archive order, also those of a name that a later entry
  // replaces and those whose names the reader would pass over.
  const std::vector<TIndexEntry>& Entries() const { return FEntries; }

  // The entry the name stands for (the last of that name), or nullptr.
  const TIndexEntry* Find(std::string_view name) const;
  bool Exists(std::string_view name) const { return Find(name) != nullptr; }
  // Find, or ECfgArrayError "cfgArray : no entry named <name>".
  const TIndexEntry& Get(std::string_view name) const;

  // The entry's file in memory; a compressed one is expanded and checked
  // against its container's size field. Raises ELzrw1Exception for a
  // damaged container.
  std::vector<std::uint8_t> ReadBytes(const TIndexEntry& entry);
  std::vector<std::uint8_t> ReadBytes(std::string_view name) { return ReadBytes(Get(name)); }

  // A read-only stream of the entry's file, positioned at 0. A stored
  // entry is a view of the source's bytes (nothing copied); a compressed
  // one is expanded into memory now. The stream reads through the index,
  // which must outlive it. Raises as ReadBytes.
  std::unique_ptr<rtl::TStream> OpenEntry(const TIndexEntry& entry);
  std::unique_ptr<rtl::TStream> OpenEntry(std::string_view name) { return OpenEntry(Get(name)); }

  // Writes the entry's file to dest at its position and returns the bytes
  // written: a stored payload is copied, a compressed one expanded, which
  // checks that it expands to its size field. Raises EReadError for a
  // payload the source cannot deliver and ELzrw1Exception for a damaged
  // container.
  std::int64_t ExpandEntry(const TIndexEntry& entry, rtl::TStream& dest);

  // Extracts the entry's file below dir (a native directory path, created
  // when missing) as the reader would: the entry's directories are made,
  // the file created (an existing one replaced) and given the stored date,
  // all through directory handles that never follow a link below dir
  // (TTargetTree::Write).
  // A name the reader would pass over is passed over here too: false, and
  // the passed-over event is told. Raises EFCreateError for a file that
  // cannot be created, and what ExpandEntry raises.
  bool Extract(const TIndexEntry& entry, const std::string& dir);
  // Extracts every entry whose name matches pattern ("*" any run of
  // characters, separators included; "?" one character; names compare as
  // in Find), the last entry of each name only, in archive order. Returns
  // the count extracted. Raises as Extract, after the entries before.
  std::size_t Extract(std::string_view pattern, const std::string& dir);

  // Told of each entry Extract passes over; nobody by default.
  void SetOnPassedOver(TPassedOverEvent event) { OnPassedOver = std::move(event); }

  // Whether name matches pattern by the rules of Extract.
  static bool NameMatches(std::string_view pattern, std::string_view name);

private:
  struct TTarget;
  bool ExtractTo(const TIndexEntry& entry, TTarget& target);
  // The payload as a stream of its own: a view of the source, no copy.
  std::unique_ptr<rtl::TStream> PayloadView(const TIndexEntry& entry);

  std::unique_ptr<rtl::TStream> Source;
  rtl::TMemoryStream* SourceMemory = nullptr;  // Source when its bytes are in memory (a mapped carrier)
  std::vector<TIndexEntry> FEntries;
  std::unordered_map<std::string, std::size_t> ByName;  // folded name -> last entry of it
  TPassedOverEvent OnPassedOver;
};

// The index of a carrier's overlay archive. The carrier is read through a
// file stream (never mapped) and stays open for the index's life, shared
// for reading only: others may read it but not write it meanwhile through
// the sharing modes. A program that writes or cuts it in place all the same
// (cp, truncate) makes the next call that reads it raise EPeCarrierError
// "... changed while it was being read ..." instead of killing the host.
class TExeCfgArrayIndex : public TCfgArrayIndex {
public:
  // Raises what TExeCfgArrayReader::OpenOverlay raises (EFOpenError,
  // EReadError, ECfgArrayError), then what TCfgArrayIndex raises. A carrier
  // with no section with raw data gives an empty index.
  explicit TExeCfgArrayIndex(const std::string& carrierPath);
};

}  // namespace ovl
