// Archives for tests, built byte by byte and read back strictly: the one
// builder and the one parser the tests share. The parser walks with the
// library's entry API (ovl::ReadEntryHeader), the format's one reader;
// the builder writes the fields by hand so damaged archives can be made.
// Format: doc/archive-format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Classes.h"

namespace testsupport {

using TArchiveBlob = std::vector<std::uint8_t>;

// No date stored: the field holds 0xFFFFFFFF.
inline constexpr std::int32_t NoEntryDate = -1;

struct TArchiveEntry {
  std::string Name;
  std::uint32_t SizeWord = 0;  // bit 31 compressed, bits 0..30 the payload's length
  std::int32_t Date = NoEntryDate;
  TArchiveBlob Payload;  // as stored: the file's bytes or its container
};

// An entry holding bytes (or text) as they are.
TArchiveEntry StoredEntry(const std::string& name, std::span<const std::uint8_t> bytes, std::int32_t date);
TArchiveEntry StoredEntry(const std::string& name, std::string_view text, std::int32_t date);
// An entry holding the container that Tlzrw1 writes in its default mode.
TArchiveEntry PackedEntry(const std::string& name, std::span<const std::uint8_t> bytes, std::int32_t date);

// Each entry as its length byte, name, size word, date (little-endian) and
// payload, then the end mark (a 0 byte) unless endMark is false.
TArchiveBlob ArchiveBytes(const std::vector<TArchiveEntry>& entries, bool endMark = true);

struct TParsedArchive {
  std::vector<TArchiveEntry> Entries;
  bool EndMark = false;  // a 0 byte closed it
  std::size_t End = 0;   // offset just past the archive (and its end mark)

  std::vector<std::string> Names() const;
};

// The archive from start (or from the stream's position) to its end mark or
// the end of the bytes; every header and payload must be whole, else
// EReadError "Stream read error".
TParsedArchive ParseArchive(std::span<const std::uint8_t> file, std::size_t start);
TParsedArchive ParseArchive(rtl::TStream& stream);

// The file's bytes as the entry gives them back (ovl::ExpandPayload).
TArchiveBlob ExpandEntry(const TArchiveEntry& entry);

}  // namespace testsupport
