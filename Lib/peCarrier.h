// What a carrier's PE headers say about the bytes behind its image, and
// how a packed carrier keeps its headers true: the COFF symbol and string
// tables that toolchains leave behind the last section, the certificate
// table of a signed program, and the image checksum. Layout and rules:
// doc/pe-carrier.md.
//
//   file:  [ image up to the overlay start ][ archive ][ symbols ][ certificate ]
//
// The archive is what lies between the overlay start and the first of the
// symbol table and the certificate table that the headers place there.
//
// Failures: EPeCarrierError for a carrier that cannot be packed as it is
// (its messages begin "peCarrier : "); stream errors pass through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Classes.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

namespace ovl {

RTL_EXCEPTION_CLASS(EPeCarrierError, rtl::Exception);

// Fields of a carrier's headers beyond the section table, with the file
// offsets at which they stand. A field the headers do not have has the
// offset -1.
struct TPeLayout {
  std::int64_t FileSize = 0;
  std::int64_t OverlayStart = 0;  // end of the image, as the overlay rule gives it

  // COFF file header: PointerToSymbolTable and NumberOfSymbols.
  std::int64_t SymbolPointerAt = -1;
  std::uint32_t SymbolPointer = 0;
  std::uint32_t SymbolCount = 0;
  // End of the string table behind the symbols when the pointer describes
  // whole tables inside the file (its 4-byte size field included); else -1.
  std::int64_t SymbolsEnd = -1;

  // Optional header CheckSum; 0 means not set.
  std::int64_t CheckSumAt = -1;
  std::uint32_t CheckSum = 0;

  // End of the section table: the headers a packer must never write over.
  std::int64_t SectionTableEnd = 0;
  int SectionCount = 0;
  // The first section in table order with raw data that ends behind the
  // overlay start (sections out of file order, or a section inside the
  // headers): a packer would write the archive over its bytes. -1: none.
  int SectionBehindOverlay = -1;

  // Security data directory (index 4): file offset and size of the
  // certificate table; SecurityAt is -1 when the header has no such entry.
  std::int64_t SecurityAt = -1;
  std::uint32_t CertificateOffset = 0;
  std::uint32_t CertificateSize = 0;

  // The symbol and string tables lie at or after the overlay start and
  // inside the file: they are kept when the carrier is packed.
  bool SymbolsBehindImage() const;
  // The symbol pointer is set and not inside the image, but describes no
  // whole tables inside the file (a damaged or hand-made header).
  bool SymbolsLost() const;
  // A certificate table at or after the overlay start, inside the file.
  bool SignedBehindImage() const;
  // A security entry that points at or after the overlay start but at no
  // whole table inside the file.
  bool CertificateLost() const;
  // Where the archive ends for a reader: the first of the kept symbol
  // tables and the certificate table, else the end of the file (never
  // before the overlay start unless the file is shorter).
  std::int64_t ArchiveEnd() const;
};

// Reads the fields of TPeLayout from file, a PE image whose NT headers
// begin at ntOffset and whose overlay starts at overlayStart (both as
// OpenOverlay found them; the signatures and the optional header magic are
// checked already). Fields the optional header is too short for are left
// absent. Raises EReadError "Stream read error" when file is too short for
// the headers; damaged values are reported through the layout, never raised.
TPeLayout ReadPeLayout(rtl::TStream& file, std::int64_t ntOffset, std::int64_t overlayStart);

// The PE image checksum of the whole stream: 16-bit one's-complement sum of
// its little-endian words with the CheckSum field (at checkSumAt) counted as
// zero, plus the stream's length. Raises EReadError when the stream cannot
// be read to its end.
std::uint32_t PeCheckSum(rtl::TStream& file, std::int64_t checkSumAt);

// A carrier opened by OpenOverlay: a file stream whose readable end is the
// end of the archive (TPeLayout::ArchiveEnd), so that a reader walking
// entries from the overlay start meets the end of the stream where the
// symbol or certificate table begins. Writes are not bounded. ReadAt reads
// the whole file, for the packer that moves the symbol tables.
class TCarrierStream : public rtl::TFileStream {
public:
  TCarrierStream(const std::string& fileName, std::uint16_t mode) : rtl::TFileStream(fileName, mode) {}

  std::int64_t Read(std::span<std::uint8_t> buffer) override;
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;
  // The archive's end once the layout is set (the file stream's own Size
  // asks the system for the whole file).
  std::int64_t Size() override;

  // Sets the layout; reads and the end from here on are bounded by its
  // ArchiveEnd.
  void SetLayout(const TPeLayout& layout);
  const TPeLayout& Layout() const { return FLayout; }
  // Exactly buffer.size() bytes from offset, past the archive's end too;
  // EReadError when short. The position afterwards is unspecified.
  void ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer);
  // For a reader that holds the carrier open for long (the archive index):
  // from here on reads go through a read-ahead buffer, and every read of
  // the file first checks that it is as it was now (its size and write
  // time unchanged: nobody wrote it or cut it in place), raising
  // EPeCarrierError "peCarrier : <file> changed while it was being read
  // ..." when it is not. Writes are not allowed any more.
  void WatchForChanges();

  std::int64_t Write(std::span<const std::uint8_t> buffer) override;

private:
  void CheckUnchanged();
  std::int64_t BufferedRead(std::span<std::uint8_t> buffer);

  TPeLayout FLayout;
  std::int64_t End = -1;  // -1: not bounded
  bool Watched = false;
  rtl::TFileStamp Stamp;
  // While watched: the position, and the bytes of the file from BufferAt.
  std::int64_t At = 0;
  std::vector<std::uint8_t> Buffer;
  std::int64_t BufferAt = 0;
};

// ---- Packing ------------------------------------------------------------------

// How the packer treats what follows the image.
struct TCarrierPackRules {
  // Drop the certificate table and its directory entry instead of refusing
  // a signed carrier.
  bool StripSignature = false;
};

// Refuses a carrier that the packer would damage: a signed one (its
// certificate table behind the image) unless rules.StripSignature; one
// whose overlay start lies inside its headers or before the end of
// another section's raw data (the archive would overwrite them); one whose
// overlay start lies far behind its end (a damaged header: the new carrier
// would be filled with zeros up to it, to 2 GiB). Raises EPeCarrierError
// naming carrierName and why; call it before anything is written. Readers
// keep the overlay rule as it is.
void CheckCarrierForPacking(TCarrierStream& carrier, const std::string& carrierName, const TCarrierPackRules& rules);

// Completes a new carrier whose image and archive are written to out (out
// stands at the archive's end and ends there): appends the kept symbol and
// string tables and points the COFF header at them (count unchanged), an
// empty archive getting its end mark first, so that every reader sees an
// empty archive and none takes the tables for one;
// clears pointer and count when the old ones describe nothing inside the
// file; removes the security directory entry of a stripped signature or
// one that describes nothing inside the file;
// recomputes the checksum when it was set. Reads what it moves from
// carrier. Raises EPeCarrierError when the tables would take the carrier
// to 2 GiB, and the streams' errors.
void FinishPackedCarrier(TCarrierStream& carrier, rtl::TStream& out, const TCarrierPackRules& rules);

}  // namespace ovl
