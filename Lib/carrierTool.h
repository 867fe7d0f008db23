// What the two programs do around the archive format: pack a carrier
// safely (a new carrier built beside it, made durable and renamed over
// it) and unpack one into a target directory. The format itself, its
// writer and its reader are cfgArray's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cfgArray.h"
#include "runtime/FileNames.h"  // SystemEntryCodePage
#include "runtime/SysUtils.h"

namespace ovl {

// What the tool unit itself cannot do (a carrier without room for an
// archive, a work directory, target or new carrier that cannot be made or
// put in place, a carrier that changes while it is unpacked); its messages
// begin "carrierTool : ".
RTL_EXCEPTION_CLASS(ECarrierToolError, rtl::Exception);

// How a run reports what it does; the library never prints. Each callback
// may be left empty (nothing is reported) and is called on the thread that
// calls PackCarrier or UnpackCarrier, never from a worker.
struct TToolEvents {
  // A file or entry passed over, or a mistake that would otherwise pass in
  // silence; the text is complete ("<name>: <why>") without a line break.
  std::function<void(const std::string& message)> Warning;
  // A file that did not reach its place, so that the run ends in failure;
  // the text is as for Warning. Without it such files go to Warning.
  std::function<void(const std::string& message)> Failure;
  // One file done: its entry name, its size and its stored (payload) size.
  std::function<void(const std::string& name, std::int64_t size, std::int64_t stored)> FileDone;
};

// Settings of a pack run; the defaults are the plain command line's.
struct TPackOptions {
  // Worker threads that prepare files; 0: one per processor in the affinity
  // mask. One (or a single file shorter than 4 MiB): the calling thread
  // does it all, no worker. A file of 4 MiB or more coded in the Fast mode
  // has its blocks coded on the threads no other file needs.
  unsigned Threads = 0;
  // Pack a signed carrier, dropping its certificate table and directory
  // entry; without it a signed carrier is refused (EPeCarrierError).
  bool StripSignature = false;
  // Windows code page of the entry names (where the host's names are not
  // in it, they are converted; see doc/file-names.md#entry-names-and-code-pages).
  // The run makes it the process's entry code page (SetEntryCodePage).
  unsigned CodePage = rtl::SystemEntryCodePage();
  // Reproducible dates: seconds since 1970 UTC (ovlpack takes them from
  // SOURCE_DATE_EPOCH or --source-date-epoch); every stored date later than
  // this is this one, and dates are taken in UTC, not in the local zone
  // (TPrepareSettings::SourceDateEpoch). Unset: the files' local times.
  std::optional<std::int64_t> SourceDateEpoch;
  // Files whose names end in one of these are stored without a try at
  // compressing them (ovlpack -n; TPrepareSettings::StoredSuffixes).
  std::vector<std::string> StoredSuffixes;
  TToolEvents Events;
  // Each path once its walk is over (before any file of the run is
  // reported), with what the walk saw: how a path that stores nothing is
  // told without walking it again. Called on the calling thread.
  std::function<void(const std::string& path, const TWalkSummary& walk)> PathWalked;
};

// What ovlpack does: a new archive of the files matching each of paths (in
// order, as TCfgArrayWriter::Add) replaces the carrier's overlay; no paths
// leave the carrier cut at its overlay start.
//
// The carrier is never written in place. It is held open for reading,
// denying other writers only, while a new carrier is built beside it (its
// bytes up to the overlay start, then the archive), flushed to disk and
// renamed over it, with the carrier's permission bits and, where the system
// lets this process, its owner and group (a warning says when it does not).
// One packer at a time: the run claims the carrier (TFileHandle::TryClaim,
// by the file, so every name of it counts) from the open to the rename, and
// a second packer fails at once (ECarrierToolError "another process is
// packing ..."). Before the rename the carrier must still be the file that
// was read, with its size and write time; one that another program wrote or
// replaced meanwhile is left as it is now (ECarrierToolError "... changed
// while it was being packed ..."). Bytes behind the image that are no
// archive are replaced with a warning naming their size. Readers may open
// the carrier all the while; on POSIX a reader that has it open keeps
// reading the old file after the rename. On Windows the rename cannot replace a file that is
// still open, so a run that ends while a reader holds the carrier fails
// ("cannot put the new carrier in place", with the system's reason) and
// leaves it as it was. A carrier with other hard links is warned about
// (they keep the old bytes). Any failure, and an interrupting SIGINT,
// SIGTERM or SIGHUP, removes the new file and leaves the carrier as it was;
// after a hard kill the carrier is still whole, old or new, and the work
// directory left behind is removed by the next run beside that carrier
// (rtl::SweepWorkDirectories). A linked carrier is replaced at its target.
// The new file lives in a locked dot-named directory next to the carrier,
// which no walk enters, so no mask can pick it up; the carrier itself, by
// whatever name a mask reaches it, fails as a source (EFOpenError "... It
// is the carrier being packed").
//
// Files are prepared on options.Threads worker threads, which start on
// them as the walk finds them, and written in walk order: the carrier is byte for byte the one a single thread writes,
// and a failure is the one the first failing file in walk order raises. Memory stays bounded whatever the tree:
// containers longer than 1 MiB wait in spill files in the work directory. Warnings (files passed over, hard links) and
// finished files go to options.Events on the calling thread. The COFF symbol and string tables behind the image are
// kept behind the new archive (doc/pe-carrier.md#a-packed-carrier). Raises EPeCarrierError for a signed carrier (unless
// StripSignature), ECarrierToolError when the carrier has no section with raw data, when the new carrier cannot be
// written (naming the system's reason), made durable or put in place, and whatever OpenOverlay, PrepareEntry and
// TCfgArrayWriter::WriteEntry raise.
void PackCarrier(const std::string& carrierName, std::span<const std::string> paths, const TPackOptions& options = {});

// Settings of an unpack run; the defaults are the plain command line's.
struct TUnpackOptions {
  // Worker threads that expand entries; 0: one per processor in the affinity
  // mask. One (or a single entry): the calling thread does it all, no worker.
  unsigned Threads = 0;
  // Windows code page of the stored entry names, as TPackOptions::CodePage.
  unsigned CodePage = rtl::SystemEntryCodePage();
  TToolEvents Events;
  // Which entries reach the target (ovlunpack -i, -x): asked once per entry
  // with its name as stored, before anything of it is expanded; false
  // leaves it out without a message. Empty: every entry.
  std::function<bool(const std::string& name)> Select;
  // Whether an entry replaces the file already at its place (ovlunpack -n,
  // -u): asked with the entry's name as stored, its stored DOS date-time and
  // the file's (-1 for none); false keeps the file without a message.
  // Asked only of a file reached without a link (a link, a directory or a
  // level that is a link is passed over and named as without the option),
  // on the worker threads, several at once. Empty: every such file is
  // replaced.
  std::function<bool(const std::string& name, std::int32_t entryDate, std::int32_t fileDate)> Replace;
};

// What ovlunpack does: extracts the carrier's archive into target, made
// with every missing level. Each entry's file gets its relative path and
// stored date (a date that is no DOS date-time leaves the time of
// extraction); a file of the same path is replaced, other files are left
// alone, and a later entry of a name wins over an earlier one, whatever
// the number of threads.
//
// Nothing reaches the target until every selected entry has expanded
// whole. Each is expanded into a dot-named work directory on the file
// system of its target directory (in target's top; below a level that is
// another file system, in that level; where a level may not be written,
// in the deepest existing directory below it that may), given the
// replaced file's permission bits (a new file the default under the
// umask). A damaged payload, an archive cut short, a file that cannot be
// written (a full disk) or a signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE,
// SIGXFSZ) leaves the target as it was: no file replaced, no new file or
// directory (the levels of target this run made are removed again), no
// work directory; one left by a hard kill is swept by the next run. Before
// anything is expanded the free space of each work directory's file system
// is compared with what the archive says will be written there. Then the
// files that replace files are flushed to disk together, and each file is
// renamed over the old one, grouped by target directory: after a crash a
// replaced file is old or new, never short. Directories are opened level
// by level from target without following links (the target's own path is
// followed), so a link met in the target, as a level or as the file, is
// never written through: that entry is passed over with a warning naming
// it, as is an entry whose place holds a directory or the carrier itself,
// or cannot be written for a permission, and the others are placed. Names
// the archive refuses (RefusedEntryName) are passed over with a warning
// too. "*" and "?" are plain characters; "..foo" is an ordinary name.
//
// Memory grows with the number of entries (their names), not with their
// size. A carrier with no section with raw data extracts nothing and makes
// no target. Returns false when some entry was passed over or could not be
// placed. Raises what OpenOverlay raises, EReadError for an archive cut
// short (with a context line naming the entry and its offset),
// ELzrw1Exception for a damaged compressed payload (with a context line
// naming the entry), ECarrierToolError when the target cannot be made,
// does not have the room, a file cannot be expanded or flushed (naming it
// and the system's reason), or the carrier shrinks while it is unpacked.
bool UnpackCarrier(const std::string& carrierName, const std::string& target, const TUnpackOptions& options = {});

}  // namespace ovl
