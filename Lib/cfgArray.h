// The overlay archive: a flat run of file entries in the bytes that follow
// the last section with raw data of a carrier's PE image. Entry layout, the
// overlay rule and the limits: doc/archive-format.md.
//
//   entry    = name length (1 byte, 1..255), name (entry name, "\" between
//              directories), size word (bit 31: compressed; bits 0..30: payload
//              length L), DOS date-time, L payload bytes
//   end mark = a single 0 byte where the next name length would stand
//
// Failures: ECfgArrayError for what the format or the carrier cannot hold
// (its messages begin "cfgArray : "); the runtime's stream errors
// (EReadError, EWriteError, EFOpenError, EFCreateError, EOSError) and the
// container's ELzrw1Exception pass through unchanged.
//
// Two sources: cfgArray.cpp holds the format (primitives, overlay start,
// entry walk, names) and the reader; cfgArrayWriter.cpp the writer (walk,
// watched source, spill, prepare, write).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fileSys.h"  // its start-up object: OSFileSystem exists before this unit's statics
#include "peCarrier.h"
#include "runtime/Classes.h"
#include "runtime/CodePages.h"
#include "runtime/DirectoryHandle.h"
#include "runtime/SysUtils.h"
#include "runtime/ThreadPool.h"

namespace ovl {

RTL_EXCEPTION_CLASS(ECfgArrayError, rtl::Exception);

// Longest entry name the one-byte length can describe.
inline constexpr std::size_t MaxNameLength = 255;
// Bit 31 of the size word: the payload is a compressed stream container.
inline constexpr std::uint32_t CompressedFlag = 0x80000000u;
// Carriers, stored files and containers all stay below 2 GiB: offsets and
// lengths are 32-bit signed (31 bits in the size word).
inline constexpr std::int64_t MaxArchiveOffset = 0x7FFFFFFF;

// ---- Entry primitives --------------------------------------------------------

// Reads an entry name. A missing length byte (end of stream) or a zero one
// gives the empty name, the end mark; the name's bytes themselves must be
// there, else EReadError "Stream read error".
std::string ReadName(rtl::TStream& stream);
// Reads exactly 4 bytes as a little-endian signed value; EReadError if short.
std::int32_t ReadInt(rtl::TStream& stream);
// Writes the length byte and the name; the empty name writes the end mark.
// A name longer than 255 bytes raises ECfgArrayError and writes nothing.
void WriteName(rtl::TStream& stream, const std::string& name);
// Writes value as 4 little-endian bytes; EWriteError if short.
void WriteInt(rtl::TStream& stream, std::int32_t value);

// ---- Walking an archive ------------------------------------------------------
// Every client that reads entries (the reader, the tools, listings, tests)
// walks them with these, so the format is read in one place:
//
//   for (TEntryHeader h; ReadEntryHeader(source, h);) {
//     if (RefusedEntryName(h.Name) != nullptr) SkipPayload(source, h);
//     else ExpandPayload(source, h, file);
//   }

// One entry's header as it stands in the archive.
struct TEntryHeader {
  std::string Name;
  std::uint32_t SizeWord = 0;      // bit 31 CompressedFlag, bits 0..30 the payload length
  std::int32_t Date = -1;          // DOS date-time as stored; -1 for none
  std::int64_t PayloadOffset = 0;  // stream position of the payload's first byte

  bool Compressed() const { return (SizeWord & CompressedFlag) != 0; }
  std::uint32_t Length() const { return SizeWord & ~CompressedFlag; }
};

// Reads the next entry's name, size word and date; the stream is left at the
// payload. False at the end mark or at the end of the stream (the name's
// length byte missing). Raises EReadError "Stream read error" for a header
// cut short.
bool ReadEntryHeader(rtl::TStream& source, TEntryHeader& header);
// Moves the stream past the payload without reading it. Raises EReadError
// when the payload would reach past the end of the stream.
void SkipPayload(rtl::TStream& source, const TEntryHeader& header);
// Writes the file the entry holds to dest: a stored payload is copied, a
// compressed one expanded through the container. The stream is left past
// the payload. Raises EReadError for a payload cut short and
// ELzrw1Exception for a damaged container.
void ExpandPayload(rtl::TStream& source, const TEntryHeader& header, rtl::TStream& dest);
// The same from payload, a view of the entry's payload alone at its
// position 0 (a container cannot read past it).
void ExpandView(rtl::TStream& payload, const TEntryHeader& header, rtl::TStream& dest);

// Why an entry of this name must not be extracted, or nullptr when it may;
// the reason is a fixed text for messages. "\" and "/" both separate
// levels. Refused: a colon; a ".." level; a leading separator; a NUL byte;
// an empty or "." level; a directory level that begins with "." (walks
// never enter those, so the file could be neither copied nor deleted).
// Dot-named files are fine. On Windows also a level Windows cannot hold (a
// device name, a forbidden character, a trailing dot or space:
// rtl::RefusedNativeName). Rules: doc/archive-reader.md.
const char* RefusedEntryName(std::string_view name);
// The name as messages show it: control bytes and the double quote as \xNN.
std::string PrintableName(std::string_view name);

// Told of an entry that extraction passes over: its name as stored and the
// reason RefusedEntryName gave.
using TPassedOverEvent = std::function<void(std::string_view name, const char* reason)>;
// The tools' message for it, with its line break:
// cfgArray : entry "<PrintableName>" passed over: <reason>
std::string PassedOverMessage(std::string_view name, const char* reason);

// The entry name as a native relative path: "\" and "/" both become the
// native separator.
std::string NativeEntryName(std::string_view name);

// ---- Entry names and the host ----------------------------------------------------
// Entry names are stored in a Windows code page and converted from and to
// the host's names with the runtime's built-in tables
// (doc/file-names.md#entry-names-and-code-pages). The code page is one
// setting of the process, as the ANSI code page is on Windows: every
// writer and walk uses it, and every reader and index made without a code
// page of its own (TReaderOptions::CodePage, TIndexOptions::CodePage). It starts as rtl::SystemEntryCodePage():
// DefaultCodePage on POSIX, the ANSI code page on Windows.

// The code page of entry names on POSIX until a run sets another (the
// programs' --codepage); on Windows that is the ANSI code page.
inline constexpr unsigned DefaultCodePage = rtl::DefaultCodePage;
// Sets the code page of entry names; raises ECfgArrayError "cfgArray : code
// page N is none of the known ones: 437, ..." for a page without a table
// (rtl::KnownCodePage), and keeps the one before.
void SetEntryCodePage(unsigned codePage);
unsigned EntryCodePage();
// The code page an object made with asked takes: asked, or EntryCodePage()
// for 0. Raises as SetEntryCodePage for a page without a table.
unsigned ChosenEntryCodePage(unsigned asked);
// The name an extracted entry gets on the host, in hostName, or why it must
// not be extracted (RefusedEntryName of the converted name, or a stored
// name that is no text of the code page), as a fixed text for messages.
// Every extractor takes entries through this.
const char* HostEntryName(std::string_view stored, std::string& hostName);
// The same in codePage, for an object that has a code page of its own (an
// index, a reader made with one).
const char* HostEntryName(std::string_view stored, unsigned codePage, std::string& hostName);
// A name as the host writes it (a lookup, a pattern) in the code page, for
// comparing with stored names; as given when the code page cannot hold it.
std::string StoredEntryName(std::string_view hostName);
std::string StoredEntryName(std::string_view hostName, unsigned codePage);
// The name as a listing shows it: in the host's names where it converts
// from the code page, else as stored; through PrintableName either way.
std::string ListedName(std::string_view stored);

// ---- Writing an archive in two steps ---------------------------------------------
// A writer's Add is a walk, a PrepareEntry for each file found and a
// WriteEntry of each in walk order. The walk and the writing are ordered
// and touch the archive; PrepareEntry touches only its own file, so files
// may be prepared on other threads while earlier entries are written.

// A file found by a writer's walk.
struct TFoundFile {
  std::string Path;            // as the walk reached it: the path's directory part + levels below
  std::string EntryName;       // the levels below the path's directory, "\" between them
  std::size_t RootLength = 0;  // length of the path's directory part within Path
  // As the search saw it: for scheduling, and the opened file must have
  // it (else it "changed while it was being packed"); never for the entry.
  std::int64_t Size = 0;
};

// What one walk of a path saw besides the files it handed over, so that a
// path that stores nothing can be told from this walk alone.
struct TWalkSummary {
  std::size_t Files = 0;  // files handed to found
  // The search of the path's directory part found entries: it exists and
  // can be read (an existing directory holds "." and ".." on POSIX).
  bool DirectorySearched = false;
  // The mask is a name without wildcards, and the directory part's search
  // for it met a directory: a directory given where a mask belongs.
  bool NamesDirectory = false;
  // With no file found: the first file in walk order whose name meets the
  // mask in another letter case (ASCII letters), its path as found's would
  // be; empty when none.
  std::string OtherCase;
};

// Walks path the way TCfgArrayWriter::Add does and hands each matching
// file to found, in walk order. What the walk passes over goes to warning
// (when set), as "<path>: <why>", at its place in the walk: a special file
// (device, FIFO, socket), a link to nothing, a linked directory that leads
// back to a directory on the current path (same device and inode). When
// summary is given, it is filled when the walk returns. Raises nothing itself; found or warning may raise, and that
// ends the walk.
void WalkPath(const std::string& path, const std::function<void(const TFoundFile&)>& found,
              const std::function<void(const std::string&)>& warning = {}, TWalkSummary* summary = nullptr);

// A file made ready to become an entry: its name, date and payload, decided
// stored or compressed.
struct TPreparedEntry {
  std::string Name;
  std::string SourcePath;
  std::int32_t Date = -1;
  bool Compressed = false;
  std::int64_t Length = 0;  // payload bytes the size word states
  std::int64_t Size = 0;    // the file's own length
  // The payload: the container for a compressed entry (in memory, or in a
  // spill file when it outgrew TPrepareSettings::MemoryLimit); else the
  // source, as its bytes when no longer than MemoryLimit, otherwise the
  // open file, read again from its start when the entry is written.
  std::unique_ptr<rtl::TStream> Container;
  std::unique_ptr<rtl::TStream> Source;
  // Bytes of the payload held in memory.
  std::int64_t MemoryHeld() const;
};

// How PrepareEntry may hold a container. The defaults hold every container
// in memory, whatever its length.
struct TPrepareSettings {
  // Where a container longer than MemoryLimit moves to a file of its own
  // (removed with the entry); empty: never.
  std::string SpillDirectory;
  std::int64_t MemoryLimit = std::int64_t{1} << 20;
  // Set by another thread to stop the work early: PrepareEntry then raises
  // at its next read of the source.
  const std::atomic<bool>* Abandon = nullptr;
  // Where the blocks of a Fast container of a file of 4 MiB or more may be
  // coded besides the calling thread: on up to BlockHelpers threads of
  // BlockPool at once (Tlzrw1::SetBlockPool); the bytes stay the same.
  rtl::TThreadPool* BlockPool = nullptr;
  unsigned BlockHelpers = 0;
  // Reproducible dates (SOURCE_DATE_EPOCH, seconds since 1970 UTC): when
  // set, a file's time later than this is this time, and the DOS date-time
  // is made of the time's UTC calendar fields, so that the same tree gives
  // the same entry in any time zone; a time before 1980 is stored as
  // 1980-01-01 00:00:00. Unset: the file's time in local time, as always.
  // See doc/dos-date-time.md#reproducible-dates.
  std::optional<std::int64_t> SourceDateEpoch;
  // Files whose names end in one of these (".gz"; ASCII letters match in
  // either case) are stored as they are, with no try at compressing them
  // (ovlpack -n, as zip -n): for data known not to shrink, whose try would
  // only be thrown away. Such a file's entry can differ from the one it
  // gets without: that one is compressed whenever it comes out shorter.
  // Empty: every file is tried.
  std::vector<std::string> StoredSuffixes;
};

// Whether name ends in one of suffixes, ASCII letters in either case (see
// TPrepareSettings::StoredSuffixes).
bool HasStoredSuffix(std::string_view name, const std::vector<std::string>& suffixes);

// The date PrepareEntry stores for a file of last-write time fileTime
// (nothing: unreadable) under settings.SourceDateEpoch, which must be set;
// NoDosDate when the file's time cannot be read.
std::int32_t ReproducibleDate(std::optional<std::int64_t> fileTime, std::int64_t sourceDateEpoch);

// Opens file, builds its container (Auto mode) and decides: compressed when
// the container is strictly shorter than the file, else stored. Raises
// ECfgArrayError for a name the format cannot hold (longer than 255 bytes,
// or a backslash in a name where "\" is not the separator), a file of
// 2 GiB or more, or a file whose length read differs from the length it
// stated (it "changed while it was being packed"); EFOpenError for a file
// that cannot be opened, and what the container raises.
std::unique_ptr<TPreparedEntry> PrepareEntry(const TFoundFile& file, const TPrepareSettings& settings = {});
// The same with the source already open (its Size is the length stated).
std::unique_ptr<TPreparedEntry> PrepareEntry(const TFoundFile& file, std::unique_ptr<rtl::TStream> source,
                                             const TPrepareSettings& settings = {});

// Removes from the temporary-files directory the trees of readers that
// were ended outright (kill -9, a crash): the same user's, whose lock no
// live process holds. Every reader does it when it is made; ovlunpack
// does it too. Returns how many trees went.
std::size_t SweepReaderTrees();

// How a reader behaves in its host program.
struct TReaderOptions {
  // Told of each entry passed over; nobody by default, and nothing is
  // printed. The tools print PassedOverMessage.
  TPassedOverEvent OnPassedOver;
  // Register the temporary directory for removal by SIGINT, SIGTERM and
  // SIGHUP (runtime/Interrupt.h: only where the host left them at their
  // default action). false: no handler is installed for this reader.
  bool CleanUpOnInterrupt = true;
  // The code page of the archive's entry names; 0, the default: the
  // process's (EntryCodePage) when the reader is made. Raises as
  // SetEntryCodePage for a page without a table.
  unsigned CodePage = 0;
  // Threads that extract the files (rtl::WorkerThreads: 0, the default,
  // one per processor the process may run on; 1 the calling thread alone).
  // The files are the same for any count.
  unsigned Threads = 0;
};

}  // namespace ovl

// Extracts a whole archive into a private temporary directory when it is
// created, hands out the paths of the extracted files while it lives, and
// deletes the directory with everything in it when it goes.
//
//   TExeCfgArrayReader reader(carrierPath);         // extracts everything
//   std::string ini = reader.GetFileName("sub\\app.ini");
//
// Each file gets the entry's stored date (an invalid one leaves the time of
// extraction); a later entry of the same name replaces an earlier one. An
// entry whose name would not stay inside the directory, or could not be
// copied out of it, is passed over (told to the options' OnPassedOver),
// and extraction goes on: a name with a colon, with an empty, "." or
// ".." level, one that begins with a separator, holds a NUL byte, or has a
// directory level that begins with "." (walks never enter those, so the
// file could neither be copied nor deleted). "\" and "/" both separate.
// Rules and messages: doc/archive-reader.md.
//
// The directory is registered for removal by SIGINT, SIGTERM and SIGHUP
// for the reader's whole life (unless the options say otherwise), so an
// interrupted run leaves nothing either; a host that handles those signals
// itself keeps its handlers, and its readers' destructors remove the trees.
class TCfgArrayReader {
public:
  // Extracts every entry of source, which stands at the first entry; the
  // stream is freed before the constructor returns. nullptr extracts
  // nothing and leaves Root empty. First sweeps the trees of readers that
  // were ended outright (SweepReaderTrees). Root is the level "files" of a
  // locked work directory ".ovlreader-*" in the temporary-files directory,
  // written through directory handles that never follow a link. Raises
  // ECfgArrayError naming the temporary-files directory when it cannot be
  // used or when others may write it and it is not sticky (they could put
  // a link in place of the paths handed out), EReadError "Stream read error" for an
  // archive cut short, EFCreateError for a file that cannot be created,
  // ELzrw1Exception for a damaged compressed payload; the directory is
  // already gone when any of them leaves.
  explicit TCfgArrayReader(std::unique_ptr<rtl::TStream> source, const ovl::TReaderOptions& options = {});
  // Deletes the directory and everything in it; never raises.
  virtual ~TCfgArrayReader();
  TCfgArrayReader(const TCfgArrayReader&) = delete;
  TCfgArrayReader& operator=(const TCfgArrayReader&) = delete;

  // Root + name in native form ("\" and "/" become the file system's
  // separator), whether or not such an entry exists; Root for "".
  virtual std::string GetFileName(const std::string& name) const;
  virtual std::string GetRoot() const;

protected:
  // The temporary directory with a trailing separator, in the native form
  // of OSFileSystem's names ("/" on POSIX); empty without a source.
  std::string Root;

private:
  class TTempTree;
  void Extract(rtl::TStream& source, const ovl::TReaderOptions& options);
  std::unique_ptr<TTempTree> Tree;
};

class TExeCfgArrayReader : public TCfgArrayReader {
public:
  // Extracts the overlay archive of the carrier: OpenOverlay(carrierPath,
  // fmOpenRead | fmShareDenyWrite), then as TCfgArrayReader. A carrier with
  // no section with raw data gives an empty reader. Raises what OpenOverlay
  // raises, then what the base constructor raises.
  explicit TExeCfgArrayReader(const std::string& carrierPath, const ovl::TReaderOptions& options = {});

  // Opens the carrier fileName with the open mode (fmOpenReadWrite for the
  // packer, fmOpenRead | fmShareDenyWrite for the reader) and returns the
  // stream positioned at the overlay start, or nullptr (file closed again)
  // when no section has raw data. 32-bit images follow the classic rule
  // (section table right behind the 248-byte NT headers); 64-bit (PE32+)
  // images take the table from the size of optional header they state.
  // Raises EFOpenError when the file cannot be opened, EReadError "Stream
  // read error" when it is too short for its headers, and ECfgArrayError
  // when it is no PE image, a PE image of another kind, or 2 GiB or larger
  // (or its overlay would start there).
  //
  // The stream ends where the archive ends: at the COFF symbol table or the
  // certificate table when the headers place one behind the image (see
  // TCarrierStream), so a program that carries either and no archive reads
  // as an empty archive.
  static std::unique_ptr<ovl::TCarrierStream> OpenOverlay(const std::string& fileName, std::uint16_t mode);
};

// Writes an archive into a stream that stands at a carrier's overlay start.
//
//   TCfgArrayWriter writer(std::move(carrier));   // positioned at the overlay
//   writer.Add("dir/*.ini");                     // any number of times
//   writer.Finish();                             // end mark, cut, on success
//
// The destructor finishes an unfinished writer (when an exception unwinds
// past it, swallowing a second failure) and then frees the stream. A failed
// Add leaves the stream at the end of the last complete entry, so the
// archive still ends with whole entries and the end mark.
class TCfgArrayWriter {
public:
  // Takes the stream over; Start is its current position. Writes nothing.
  explicit TCfgArrayWriter(std::unique_ptr<rtl::TStream> stream);
  ~TCfgArrayWriter();
  TCfgArrayWriter(const TCfgArrayWriter&) = delete;
  TCfgArrayWriter& operator=(const TCfgArrayWriter&) = delete;

  // path = optional directory part (native separators) + file mask with *
  // and ?. Adds every matching file of that directory and, recursively, of
  // its subdirectories, files of a directory first, then each subdirectory
  // in turn, in the order the search returns them. Subdirectories are walked
  // whatever the mask; dot-named directories are never entered, linked ones
  // are, except one that leads back to a directory on the current path.
  // Special files and links to nothing are passed over (WalkPath). Entry
  // names are the paths below the directory, "\" between levels.
  // Raises EFOpenError for a file that cannot be opened, ECfgArrayError for
  // a name the format cannot hold (longer than 255 bytes, or a backslash in
  // a name where "\" is not the separator) or for a file of 2 GiB or more or
  // one that would take the carrier to 2 GiB; whatever else the container or
  // the stream raises passes through. Entries added before stay.
  void Add(const std::string& path);
  // Appends a prepared entry: name, size word, date and payload. Raises
  // ECfgArrayError when the entry would take the carrier to 2 GiB or when
  // a stored source no longer holds exactly the length stated ("changed
  // while it was being packed"), and what the stream raises; on failure
  // the stream goes back to where the entry began.
  void WriteEntry(ovl::TPreparedEntry& entry);

  // The end mark if anything was written since Start, then the stream ends
  // at the current position. The stream stays open until destruction.
  void Finish();

private:
  std::int64_t Start;
  std::unique_ptr<rtl::TStream> Stream;
  bool Finished = false;
};
