/*
 * Builds archives for the tests and takes them apart again. StoredEntry and PackedEntry make
 * single entries, and ArchiveBytes joins them into one byte string. ParseArchive walks such bytes,
 * or a stream, back into entries, whose payloads stay as stored until ExpandEntry unpacks one.
 * Size word and date are passed on unchecked, so a test can alter an entry before it is written.
 */
#include "ArchiveFixture.h"

#include "LZRW1.h"
#include "cfgArray.h"

namespace testsupport {

TArchiveEntry StoredEntry(const std::string& name, std::span<const std::uint8_t> bytes, std::int32_t date) {
  return {name, static_cast<std::uint32_t>(bytes.size()), date, TArchiveBlob(bytes.begin(), bytes.end())};
}

TArchiveEntry StoredEntry(const std::string& name, std::string_view text, std::int32_t date) {
  return StoredEntry(name, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, date);
}

TArchiveEntry PackedEntry(const std::string& name, std::span<const std::uint8_t> bytes, std::int32_t date) {
  rtl::TSpanStream in(bytes);
  rtl::TMemoryStream out;
  Tlzrw1 container;
  container.SetInputStream(&in);
  container.SetOutputStream(&out);
  container.Compress();
  TArchiveBlob payload(out.Bytes().begin(), out.Bytes().end());
  // The braces evaluate left to right, so the size is read before the payload is moved away.
  return {name, static_cast<std::uint32_t>(payload.size()) | ovl::CompressedFlag, date, std::move(payload)};
}

TArchiveBlob ArchiveBytes(const std::vector<TArchiveEntry>& entries, bool endMark) {
  TArchiveBlob b;
  for (const auto& e : entries) {
    // One byte holds the length, so a name needs 1 to 255 bytes; an empty one would write the same
    // 0 as the end mark.
    b.push_back(static_cast<std::uint8_t>(e.Name.size()));
    b.insert(b.end(), e.Name.begin(), e.Name.end());
    for (const std::uint32_t v : {e.SizeWord, static_cast<std::uint32_t>(e.Date)}) {
      // Lowest byte first: 0x80000010 is written as 10 00 00 80.
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    b.insert(b.end(), e.Payload.begin(), e.Payload.end());
  }
  if (endMark) b.push_back(0);
  return b;
}

std::vector<std::string> TParsedArchive::Names() const {
  std::vector<std::string> names;
  for (const auto& e : Entries) names.push_back(e.Name);
  return names;
}

TParsedArchive ParseArchive(rtl::TStream& stream) {
  TParsedArchive archive;
  for (;;) {
    const std::int64_t before = stream.Position();
    ovl::TEntryHeader header;
    if (!ovl::ReadEntryHeader(stream, header)) {
      // The end mark is a byte; the end of the stream is none.
      archive.EndMark = stream.Position() > before;
      break;
    }
    // The blob gets its full length first, because ReadBuffer fills exactly the span it is given
    // and raises if the stream ends sooner.
    TArchiveEntry e{header.Name, header.SizeWord, header.Date, TArchiveBlob(header.Length())};
    stream.ReadBuffer(e.Payload);
    archive.Entries.push_back(std::move(e));
  }
  // Offsets count from the start of the stream, not from where parsing began.
  archive.End = static_cast<std::size_t>(stream.Position());
  return archive;
}

TParsedArchive ParseArchive(std::span<const std::uint8_t> file, std::size_t start) {
  rtl::TSpanStream stream(file);
  stream.SetPosition(static_cast<std::int64_t>(start));
  return ParseArchive(stream);
}

TArchiveBlob ExpandEntry(const TArchiveEntry& entry) {
  rtl::TSpanStream source(entry.Payload);
  rtl::TMemoryStream out;
  ovl::TEntryHeader header;
  header.Name = entry.Name;
  header.SizeWord = entry.SizeWord;
  header.Date = entry.Date;
  ovl::ExpandPayload(source, header, out);
  return {out.Bytes().begin(), out.Bytes().end()};
}

}  // namespace testsupport
