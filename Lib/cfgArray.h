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
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/Classes.h"
#include "runtime/SysUtils.h"

RTL_EXCEPTION_CLASS(ECfgArrayError, rtl::Exception);

// Longest entry name the one-byte length can describe.
inline constexpr std::size_t MaxNameLength = 255;
// Bit 31 of the size word: the payload is a compressed stream container.
inline constexpr std::uint32_t CompressedFlag = 0x80000000u;
// Carriers, stored files and containers all stay below 2 GiB: offsets and
// lengths are 32-bit signed (31 bits in the size word).
inline constexpr std::int64_t MaxArchiveOffset = 0x7FFFFFFF;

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
// copied out of it, is passed over with a message on standard error naming
// it, and extraction goes on: a name with a colon, with an empty, "." or
// ".." level, one that begins with a separator, holds a NUL byte, or has a
// directory level that begins with "." (walks never enter those, so the
// file could neither be copied nor deleted). "\" and "/" both separate.
// Rules and messages: doc/archive-reader.md.
//
// The directory is registered for removal by SIGINT, SIGTERM and SIGHUP
// for the reader's whole life, so an interrupted run leaves nothing either.
class TCfgArrayReader {
public:
  // Extracts every entry of source, which stands at the first entry; the
  // stream is freed before the constructor returns. nullptr extracts
  // nothing and leaves Root empty. Raises EAssertionFailed when no
  // temporary directory can be made, EReadError "Stream read error" for an
  // archive cut short, EFCreateError for a file that cannot be created,
  // ELzrw1Exception for a damaged compressed payload; the directory is
  // already gone when any of them leaves.
  explicit TCfgArrayReader(std::unique_ptr<rtl::TStream> source);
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
  void Extract(rtl::TStream& source);
  std::unique_ptr<TTempTree> Tree;
};

class TExeCfgArrayReader : public TCfgArrayReader {
public:
  // Extracts the overlay archive of the carrier: OpenOverlay(carrierPath,
  // fmOpenRead | fmShareDenyWrite), then as TCfgArrayReader. A carrier with
  // no section with raw data gives an empty reader. Raises what OpenOverlay
  // raises, then what the base constructor raises.
  explicit TExeCfgArrayReader(const std::string& carrierPath);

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
  static std::unique_ptr<rtl::TFileStream> OpenOverlay(const std::string& fileName, std::uint16_t mode);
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
  // whatever the mask; dot-named and linked directories are never entered.
  // Entry names are the paths below the directory, "\" between levels.
  // Raises EFOpenError for a file that cannot be opened, ECfgArrayError for
  // a name the format cannot hold (longer than 255 bytes, or a backslash in
  // a name where "\" is not the separator) or for a file of 2 GiB or more or
  // one that would take the carrier to 2 GiB; whatever else the container or
  // the stream raises passes through. Entries added before stay.
  void Add(const std::string& path);

  // The end mark if anything was written since Start, then the stream ends
  // at the current position. The stream stays open until destruction.
  void Finish();

private:
  void AddDirectory(const std::string& dir, const std::string& prefix, const std::string& mask);
  void AddFile(const std::string& prefix, const std::string& fileName);

  std::int64_t Start;
  std::unique_ptr<rtl::TStream> Stream;
  bool Finished = false;
  // Length of the directory part of the current Add's path: what follows it
  // in a file's path is the file's place below that directory.
  std::size_t RootLength = 0;
};

// What ovlpack does: a new archive of the files matching each of paths (in
// order, as TCfgArrayWriter::Add) replaces the carrier's overlay; no paths
// leave the carrier cut at its overlay start.
//
// The carrier is never written in place. It is held open with no sharing
// while a new carrier is built beside it (its bytes up to the overlay start,
// then the archive), flushed to disk and renamed over it, with the carrier's
// permission bits. Any failure, and an interrupting SIGINT, SIGTERM or
// SIGHUP, removes the new file and leaves the carrier as it was; after a
// hard kill the carrier is still whole, old or new. A linked carrier is
// replaced at its target. The new file lives in a dot-named directory next
// to the carrier, which no walk enters, so no mask can pick it up.
// Raises ECfgArrayError when the carrier has no section with raw data,
// when the new carrier cannot be made durable or put in place, and whatever
// OpenOverlay and Add raise.
void PackCarrier(const std::string& carrierName, std::span<const std::string> paths);

// What ovlunpack does: extracts the carrier's archive (TExeCfgArrayReader)
// and copies the extracted tree into target with CopyTree, which creates
// target with every missing level, replaces files of the same relative path
// (with their stored dates) and leaves other files alone. A carrier with no
// section with raw data copies nothing. The temporary tree is gone when
// this returns or raises. Returns false when some file could not be copied
// (the copy stops at the first one); raises what the reader raises.
bool UnpackCarrier(const std::string& carrierName, const std::string& target);
