// Directory search with the classic search record and attribute bits.
//
// A pattern is a directory part followed by a name mask with the wildcards
// * and ? ("*.*" matches every name, names without a dot too). On POSIX the
// entries of a directory are delivered in byte order of their names, "." and
// ".." included, so that every walk sees the same order on every machine.
//
// Symbolic links: an entry that is a link is described by what it points to
// (size, time, directory bit) and carries faSymLink as well; a dangling link
// is described by the link itself and carries faBrokenLink too. The
// packer's walk enters linked directories and stops at one that leads back
// to a directory on its path (by device and inode); other walks never
// descend into an entry that has faSymLink. As a second guard, FindFirst
// refuses with ELOOP a pattern whose directory part passes through the same
// directory twice (a/up/*.* with a/up -> a), so even a walk that follows
// links ends at the first repetition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rtl {

inline constexpr std::int32_t faReadOnly = 0x01;
inline constexpr std::int32_t faHidden = 0x02;
inline constexpr std::int32_t faSysFile = 0x04;
inline constexpr std::int32_t faVolumeID = 0x08;
inline constexpr std::int32_t faDirectory = 0x10;
inline constexpr std::int32_t faArchive = 0x20;
inline constexpr std::int32_t faAnyFile = 0x3F;
// A symbolic link (the Windows reparse-point bit); outside the mask 63.
inline constexpr std::int32_t faSymLink = 0x400;
// Outside the mask 63 too, POSIX only: a device, FIFO or socket (never a
// file to read), and, with faSymLink, a link whose target is missing.
inline constexpr std::int32_t faSpecial = 0x800;
inline constexpr std::int32_t faBrokenLink = 0x1000;

class TSearchState;

struct TSearchRec {
  std::int32_t Time = -1;  // last-write time, local DOS date-time
  std::int64_t Size = 0;
  std::int32_t Attr = 0;
  std::string Name;  // bare name, no path
  std::unique_ptr<TSearchState> Handle;

  TSearchRec();
  ~TSearchRec();
  TSearchRec(TSearchRec&&) noexcept;
  TSearchRec& operator=(TSearchRec&&) noexcept;
};

// Starts a search; 0 and rec filled from the first entry kept, or a system
// error code when nothing matches (the search is then already closed).
// Entries with hidden, system, volume or directory bits that attrMask lacks
// are skipped.
int FindFirst(const std::string& pattern, std::int32_t attrMask, TSearchRec& rec);
// The same with the directory and the mask given apart: dir is a path
// (empty, or ending in a separator; empty is the current directory) and
// never a pattern, whatever characters its names hold; only mask has
// wildcards. Walks use this, so a directory named "a?" is searched as
// itself.
int FindFirst(const std::string& dir, const std::string& mask, std::int32_t attrMask, TSearchRec& rec);
// Describes the one entry name of the directory dir: name is never a mask
// ("a?" finds "a?" only, not "a!"). 0 and rec filled, or an error code.
int FindName(const std::string& dir, const std::string& name, std::int32_t attrMask, TSearchRec& rec);
// The next kept entry: 0, or a system error code at the end.
int FindNext(TSearchRec& rec);
// Releases the search; harmless on a closed or failed record.
void FindClose(TSearchRec& rec);

// Whether name matches the mask under the platform's wildcard rules.
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace rtl
