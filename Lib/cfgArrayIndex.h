// Looking into an archive without extracting it: the entries' headers are
// read once, payloads are read only when an entry is asked for.
//
//   ovl::TExeCfgArrayIndex archive(carrierPath);       // headers only
//   auto assets = ovl::OpenArchiveIndex(carrierOrDirectory);  // the same on a tree
//   for (const ovl::TIndexEntry& e : archive.Entries()) ... e.HostName ...
//   std::vector<std::uint8_t> ini = archive.ReadBytes("sub\\app.ini");
//   std::span<const std::uint8_t> raw = archive.View("data/table.bin");  // stored: no copy
//   ovl::TEntryIStream in(archive, "sub\\app.ini");    // a std::istream
//   auto stream = archive.OpenEntry("data/table.bin");  // a TStream
//   archive.Extract("docs\\*", targetDir);
//
// Names are looked up with the archive's own rules: "\" and "/" both
// separate, letters compare without regard to case as Windows compares
// them (A-Z and a-z only; other bytes, those of a code page among them,
// compare as they are), and of several entries of one name the later one
// wins, as it does when the archive is extracted. The code page of the
// entry names is the index's own (TIndexOptions::CodePage; the process's,
// EntryCodePage, when none is given): names come back in the host's form
// (HostName: UTF-8 on POSIX), and names and patterns are given as the host
// writes them and go into that code page first (an index made with code
// page 1250 finds the entry stored as "p\xF8\xEDli\x9A.txt" by "příliš.txt").
//
// Damaged archives are refused with the reader's errors: a header or a
// payload cut short when the index is made (EReadError "Stream read
// error"), a damaged container when that entry is read or extracted
// (ELzrw1Exception). Nothing is ever read outside the source stream.
//
// Threads: Entries, Find, Exists, Get, View, ReadBytes, OpenEntry and
// ExpandEntry may be called on one index from several threads at once. The
// index changes nothing after it is made but the source stream's position:
// reads of a source that is not in memory take the index's lock for each
// read (a seek and a read), and expanding runs outside it, so entries
// expand in parallel. What OpenEntry returns belongs to the thread that
// reads it. Extract and SetOnPassedOver: one thread at a time.
// Costs and the comparison with TExeCfgArrayReader: doc/archive-reader.md.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cfgArray.h"
#include "runtime/Classes.h"
#include "targetTree.h"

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
  // Name (the header's) as the host writes names, from the index's code
  // page: UTF-8 on POSIX, the system's names on Windows; as stored when it
  // is no text of the code page.
  std::string HostName;
  TEntryMethod Method = TEntryMethod::Stored;
  // The file's size: the payload length when stored, the container's size
  // field when compressed (as stated, not yet checked); -1 for Unknown.
  std::int64_t OriginalSize = 0;
};

// How an index reads names.
struct TIndexOptions {
  // The code page of the archive's entry names; 0, the default: the
  // process's (EntryCodePage) when the index is made. A page without a
  // table raises as SetEntryCodePage.
  unsigned CodePage = 0;
};

class TCfgArrayIndex {
public:
  // Reads every entry's header from source, which stands at the first entry
  // (or is nullptr: no entries), seeking over the payloads; the index keeps
  // the stream until it goes. Raises EReadError "Stream read error" for a
  // header or payload cut short by the end of the stream.
  explicit TCfgArrayIndex(std::unique_ptr<rtl::TStream> source, const TIndexOptions& options = {});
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

  // The entry's file in memory; a compressed one is expanded into one
  // buffer, never past the size its container states (allocated whole when
  // the payload is at least an eighth of it, else grown with what the
  // container gives), and checked against it. Raises ELzrw1Exception for a
  // damaged container.
  std::vector<std::uint8_t> ReadBytes(const TIndexEntry& entry) const;
  std::vector<std::uint8_t> ReadBytes(std::string_view name) const { return ReadBytes(Get(name)); }

  // A stored entry's file without a copy: its bytes where the archive lies
  // in memory (the carrier mapped for reading, on the first call, and kept
  // while the index lives; an archive given as a memory stream), valid as
  // long as the index. Raises ECfgArrayError "cfgArray : entry <name> is
  // compressed: only ReadBytes or OpenEntry give its file" for a compressed
  // one (Method Good, Fast, Unknown), and "cfgArray : the archive of entry
  // <name> is not in memory" for an index made on another kind of stream.
  // Each call first reads the entry's first byte through the carrier's
  // stream, so a carrier written or cut since the index was made raises
  // here as ReadBytes would (EPeCarrierError). A file cut or rewritten in
  // place while a view is read (which the carrier's sharing mode forbids
  // to programs that honour it) makes that read end the process with
  // SIGBUS; ReadBytes never maps.
  std::span<const std::uint8_t> View(const TIndexEntry& entry) const;
  std::span<const std::uint8_t> View(std::string_view name) const { return View(Get(name)); }

  // A read-only stream of the entry's file, positioned at 0. A stored
  // entry is a view of the source's bytes (nothing copied); a compressed
  // one is expanded into memory now. The stream reads through the index,
  // which must outlive it. Raises as ReadBytes.
  std::unique_ptr<rtl::TStream> OpenEntry(const TIndexEntry& entry) const;
  std::unique_ptr<rtl::TStream> OpenEntry(std::string_view name) const { return OpenEntry(Get(name)); }

  // Writes the entry's file to dest at its position and returns the bytes
  // written: a stored payload is copied, a compressed one expanded, which
  // checks that it expands to its size field. Raises EReadError for a
  // payload the source cannot deliver and ELzrw1Exception for a damaged
  // container.
  std::int64_t ExpandEntry(const TIndexEntry& entry, rtl::TStream& dest) const;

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
  // in Find), the last entry of each name only, on the worker pool
  // (WriteFiles: one thread per processor). Returns the count extracted.
  // Raises as Extract, after the entries before.
  std::size_t Extract(std::string_view pattern, const std::string& dir);

  // The most bytes that ReadBytes, and OpenEntry of a compressed entry, may
  // hold in memory for one entry: an entry whose file is larger (a stored
  // entry's length, a compressed one's stated size, taken before anything
  // is read or expanded; 2.4 MB can state 2 GiB) raises ECfgArrayError
  // "cfgArray : the entry <name> is <size> bytes, more than the <limit> this
  // index may hold in memory ...". ExpandEntry and Extract write elsewhere
  // and are not limited. 0, the default: no limit.
  void SetMemoryLimit(std::int64_t bytes) { MemoryLimit = bytes; }

  // Told of each entry Extract passes over; nobody by default.
  void SetOnPassedOver(TPassedOverEvent event) { OnPassedOver = std::move(event); }

  // Whether name matches pattern by the rules of Extract, both in the
  // host's form ("?" one character, however many bytes it takes).
  static bool NameMatches(std::string_view pattern, std::string_view name);

  // The code page of the entry names.
  unsigned CodePage() const { return FCodePage; }

protected:
  // An index of files rather than of an archive's payloads: every entry
  // added with AddFile.
  explicit TCfgArrayIndex(const TIndexOptions& options);
  // Adds an entry for the file at path (stored, its Length and OriginalSize
  // the size given, read from the file when asked for); Name and HostName
  // are filled from hostName.
  void AddFile(TIndexEntry entry, const std::string& hostName, std::string path);

  // The carrier file the source reads (positions are the file's own),
  // mapped by View when the source is no memory stream.
  std::string MapPath;

private:
  // Adds the entry's file to files, or tells that it is passed over.
  bool Selected(const TIndexEntry& entry, std::vector<TFileToWrite>& files) const;
  // The payload as a stream of its own: a view of the source, no copy.
  std::unique_ptr<rtl::TStream> PayloadView(const TIndexEntry& entry) const;
  // The archive's bytes in memory, mapping MapPath on the first call;
  // empty when there is no way to them.
  std::span<const std::uint8_t> MemoryBytes() const;
  // Adds entry, the later entry of a name winning.
  void AddEntry(TIndexEntry entry);
  // The file behind entry in an index of files; nullptr in an archive's.
  const std::string* FileOf(const TIndexEntry& entry) const;

  unsigned FCodePage = 0;

  std::unique_ptr<rtl::TStream> Source;
  rtl::TMemoryStream* SourceMemory = nullptr;  // Source when its bytes are in memory (a mapped carrier)
  mutable std::mutex SourceLock;               // held for each read of a Source that is not in memory
  mutable std::once_flag MapOnce;
  mutable std::unique_ptr<rtl::TStream> Mapping;  // MapPath mapped, for View
  std::vector<TIndexEntry> FEntries;
  std::unordered_map<std::string, std::size_t> ByName;  // folded name -> last entry of it
  TPassedOverEvent OnPassedOver;
  std::vector<std::string> Files;  // an index of files: each entry's path
  mutable std::mutex FileViewsLock;
  mutable std::unordered_map<std::size_t, std::unique_ptr<rtl::TStream>> FileViews;  // entry -> its file mapped
  std::int64_t MemoryLimit = 0;
};

// An entry's file as a standard stream buffer: a stored entry's bytes are
// read where they lie when the archive is in memory (View), a compressed
// one's from its expansion (ReadBytes), held by the buffer. Seeking is
// supported; nothing can be written. The index must outlive the buffer.
class TEntryStreamBuf : public std::streambuf {
public:
  // Raises what ReadBytes raises.
  TEntryStreamBuf(const TCfgArrayIndex& index, const TIndexEntry& entry);

protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
  std::streamsize showmanyc() override;

private:
  std::vector<std::uint8_t> Owned;  // the expanded file, when it is not viewed
};

// A std::istream over an entry's file (binary: no line ends are changed),
// for code that takes standard streams:
//   ovl::TEntryIStream in(archive, "conf\\app.ini");
//   for (std::string line; std::getline(in, line);) ...
class TEntryIStream : public std::istream {
public:
  // Raise what Get and ReadBytes raise.
  TEntryIStream(const TCfgArrayIndex& index, const TIndexEntry& entry);
  TEntryIStream(const TCfgArrayIndex& index, std::string_view name);

private:
  TEntryStreamBuf Buffer;
};

// The index of a carrier's overlay archive. The carrier is read through a
// file stream (never mapped) and stays open for the index's life, shared
// for reading only: others may read it but not write it meanwhile through
// the sharing modes. A program that writes or cuts it in place all the same
// (cp, truncate) makes the next call that reads it raise EPeCarrierError
// "... changed while it was being read ..." instead of killing the host.
// Only View maps it (on its first call), for the views it gives.
class TExeCfgArrayIndex : public TCfgArrayIndex {
public:
  // Raises what TExeCfgArrayReader::OpenOverlay raises (EFOpenError,
  // EReadError, ECfgArrayError), then what TCfgArrayIndex raises. A carrier
  // with no section with raw data gives an empty index.
  explicit TExeCfgArrayIndex(const std::string& carrierPath, const TIndexOptions& options = {});
};

// The index of a directory tree as it stands on disk, for a program run
// before it is packed (a development build): the entries are the files
// that "ovlpack carrier '<dir>/*'" would store, found by the same walk, in
// the same order and under the same names ("\" between levels, in the
// index's code page; a name the code page cannot hold, which would stop the
// pack, keeps its host bytes), so lookups, reads and extraction are those
// of the packed program. Every entry is Stored, with the file's size and
// DOS date when the index was made; a read opens the file then and gives
// what it holds (ReadBytes, OpenEntry, ExpandEntry; View maps it and keeps
// the mapping while the index lives: on Windows a file cannot be rewritten
// while it is mapped). Raises ECfgArrayError "cfgArray : the
// directory <dir> cannot be read" for a path that is no directory it can
// search, and for a file of 2 GiB or more, which no archive can hold.
class TDirectoryIndex : public TCfgArrayIndex {
public:
  explicit TDirectoryIndex(const std::string& dir, const TIndexOptions& options = {});
};

// A directory tree's index when path names a directory, else the carrier's:
// one code path for the packed program and for its build run unpacked.
std::unique_ptr<TCfgArrayIndex> OpenArchiveIndex(const std::string& path, const TIndexOptions& options = {});

}  // namespace ovl
