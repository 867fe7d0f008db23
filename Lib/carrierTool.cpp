#include "carrierTool.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "cfgArray.h"
#include "fileSys.h"
#include "fileUtils.h"
#include "runtime/FileNames.h"
#include "runtime/Interrupt.h"
#include "runtime/OsFiles.h"
#include "runtime/WorkDirectory.h"

namespace ovl {
namespace {

// Fixed messages of ECfgArrayError raised here; each %s takes one argument
// in order.
constexpr const char* SNoRawSection = "cfgArray : %s has no section with raw data to carry an archive";
constexpr const char* SNoWorkDirectory = "cfgArray : cannot make a work directory beside %s: %s";
constexpr const char* SNotDurable = "cfgArray : cannot flush the new carrier %s to disk: %s";
constexpr const char* SNoMode = "cfgArray : cannot give the new carrier the permissions of %s: %s";
constexpr const char* SNotReplaced = "cfgArray : cannot put the new carrier in place of %s: %s";

void Guard(bool ok, const char* format, std::initializer_list<std::string_view> args) {
  if (!ok) throw ovl::ECfgArrayError(rtl::FormatText(format, args));
}

std::string LastErrorText() { return rtl::SysErrorMessage(rtl::LastError()); }

std::string DirectoryOf(const std::string& path) { return ovl::DirectoryPart(path, rtl::NativePathStyle()); }

void SeekTo(rtl::TStream& stream, std::int64_t position) {
  if (stream.Seek(position, rtl::TSeekOrigin::Beginning) != position) throw rtl::EReadError(rtl::SReadError);
}

// The dot-named work directory beside the carrier in which the new carrier
// is built, locked while this process lives. Work directories that earlier
// runs left behind (a hard kill removes nothing) are swept first. The
// directory is removed, with whatever it holds, when the run leaves it,
// also through SIGINT, SIGTERM or SIGHUP.
class TPackWorkDirectory {
public:
  explicit TPackWorkDirectory(const std::string& besideFile)
      : Work(MakeWork(besideFile)), Cleanup(Work.Path(), rtl::TCleanupKind::Tree) {
    NewFile = Work.Path() + rtl::NativePathStyle().Delimiter + "carrier";
  }
  TPackWorkDirectory(const TPackWorkDirectory&) = delete;
  TPackWorkDirectory& operator=(const TPackWorkDirectory&) = delete;

  std::string NewFile;

private:
  static rtl::TWorkDirectory MakeWork(const std::string& besideFile) {
    const std::string dir = DirectoryOf(besideFile);
    rtl::SweepWorkDirectories(dir, WorkStem);
    rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(dir, WorkStem);
    Guard(work.Valid(), SNoWorkDirectory, {besideFile, LastErrorText()});
    return work;
  }

  static constexpr const char* WorkStem = "ovlpack";
  rtl::TWorkDirectory Work;
  rtl::TInterruptCleanup Cleanup;
};

} // namespace

void PackCarrier(const std::string& carrierName, std::span<const std::string> paths, const TPackOptions& options) {
  SetEntryCodePage(options.CodePage);
  // A linked carrier is replaced where it really lives, as writing in place
  // would have changed it there.
  const std::string resolved = rtl::ResolvePath(carrierName);
  const std::string carrierPath = resolved.empty() ? carrierName : resolved;
  auto carrier = TExeCfgArrayReader::OpenOverlay(carrierPath, rtl::fmOpenReadWrite | rtl::fmShareCompat);
  Guard(carrier != nullptr, SNoRawSection, {carrierName});
  const std::int64_t overlayStart = carrier->Position();
  const TCarrierPackRules peRules{options.StripSignature};
  CheckCarrierForPacking(*carrier, carrierName, peRules);

  TPackWorkDirectory work(carrierPath);
  auto newFile = std::make_unique<rtl::TFileStream>(work.NewFile, rtl::fmCreate);
  rtl::TFileStream& out = *newFile;
  // An image whose last section ends behind the file's end gets the gap
  // filled with zeros, as writing at the overlay start in place would.
  const std::int64_t kept = std::min(overlayStart, carrier->Size());
  if (kept > 0) {
    SeekTo(*carrier, 0);
    out.CopyFrom(*carrier, kept);
  }
  SeekTo(out, overlayStart);

  {
    TCfgArrayWriter writer(std::move(newFile));
    // As writer.Add, with each file reported when its entry is written.
    for (const std::string& path : paths) {
      WalkPath(path, [&](const TFoundFile& file) {
        const rtl::TErrorContext context("while storing the file \"" + file.Path + "\"");
        const auto entry = PrepareEntry(file);
        writer.WriteEntry(*entry);
        if (options.Events.FileDone) options.Events.FileDone(entry->Name, entry->Size, entry->Length);
      });
    }
    writer.Finish();
    FinishPackedCarrier(*carrier, out, peRules);
    // Each call before its guard: the reason must be read after the failure.
    const bool flushed = out.Handle().Flush();
    Guard(flushed, SNotDurable, {carrierName, LastErrorText()});
  }
  const bool moded = rtl::CopyFileMode(carrierPath, work.NewFile);
  Guard(moded, SNoMode, {carrierName, LastErrorText()});
  // Windows replaces no file that is still open (access denied), so the
  // carrier is closed for the rename.
  carrier.reset();
  const bool replaced = rtl::ReplaceFile(work.NewFile, carrierPath);
  Guard(replaced, SNotReplaced, {carrierName, LastErrorText()});
  // The carrier is new and complete from here on; a directory that cannot be
  // synced (some file systems refuse) only leaves the rename's durability to
  // the system.
  rtl::SyncDirectory(DirectoryOf(carrierPath));
}

} // namespace ovl
