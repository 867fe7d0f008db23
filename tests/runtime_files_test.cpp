// File streams and their sharing, directory search and the operating-system
// file services of the runtime layer (POSIX behaviour).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FindAll.h"
#include "ShareCases.h"
#include "TestDirs.h"
#include "runtime/Classes.h"
#include "runtime/DosDate.h"
#include "runtime/FileSearch.h"
#include "runtime/HandleStreams.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

using namespace rtl;
using testsupport::Bytes;
using testsupport::FindAll;
using testsupport::ReadFileText;
using testsupport::TFound;
using testsupport::TTempDir;
using testsupport::WriteFileText;
namespace fs = std::filesystem;

namespace {

// Permission bits do not stop the superuser, so tests about refused access have to know whether
// they run as root.
bool RunningAsRoot() { return std::system("test \"$(id -u)\" = 0") == 0; }

// A prefix for a shell command; the space at its end separates it from the program. Supplementary
// groups are cleared as well, since rights held through them would outlive the change of user and
// group.
constexpr const char* DropToNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// Whether the probe can run without privileges on files in dir: directly
// when we are no superuser, else as nobody through setpriv.
bool UnprivilegedProbeAvailable(const TTempDir& dir) {
  if (!RunningAsRoot()) return true;
  // The check runs as the user the probe will have: that user must be able to execute the probe,
  // including reaching it through its parent directories, and to write into dir, where the result
  // goes. A missing setpriv fails the command too, so callers skip in that case.
  const std::string check = std::string(DropToNobody) + "sh -c \"test -x '" OVL_RUNTIME_PROBE "' && test -w '" +
                            dir.Path().string() + "'\"";
  return std::system((check + " 2>/dev/null").c_str()) == 0;
}

// Runs the probe program in a process of its own; as root it can also run
// as the unprivileged user nobody. Returns what the probe reported.
std::string RunProbe(const TTempDir& dir, const std::vector<std::string>& args, bool unprivileged = false) {
  const fs::path result = dir.Path() / "probe-result";
  // The name is the same for each run, so a report left by an earlier probe must go first or it
  // could be read as the answer of this one.
  fs::remove(result);
  std::string command;
  if (unprivileged && RunningAsRoot()) {
    // The file is created here and opened to everyone, so that the probe can write its report into
    // it after giving up root.
    WriteFileText(result, "");
    fs::permissions(result, fs::perms::all);
    command = DropToNobody;
  }
  command += "'" OVL_RUNTIME_PROBE "'";
  for (std::size_t i = 0; i < args.size(); ++i) {
    command += " '" + args[i] + "'";
    // The result path follows the third argument, so callers pass at least three: {"open", f,
    // "40", "new"} becomes open f 40 <result> new. Arguments stand in single quotes and must not
    // contain one.
    if (i == 2) command += " '" + result.string() + "'";
  }
  // A probe that fails yields its command line as the text, which then appears in the message of a
  // failed comparison.
  if (std::system(command.c_str()) != 0 || !fs::exists(result)) return "probe did not run: " + command;
  return ReadFileText(result);
}

// Gives lower-case digits without a prefix, the form in which the probe gets its numbers: 64
// becomes "40".
std::string Hex(unsigned value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// Whether a TFileStream open succeeds; the failure must be EFOpenError (or
// EFCreateError for create) naming the file.
bool Opens(const std::string& name, std::uint16_t mode) {
  try {
    // The stream ends with this block, so a successful open no longer holds the file when Opens
    // returns. With fmCreate the file is left empty.
    TFileStream s(name, mode);
    return true;
  } catch (const EFileStreamError& e) {
    EXPECT_NE(e.Message().find("\"" + name + "\""), std::string::npos) << e.Message();
    // Other exception types are not caught and fail the calling test.
    EXPECT_STREQ(e.ClassName(), mode == fmCreate ? "EFCreateError" : "EFOpenError");
    return false;
  }
}

}  // namespace

// ---- file streams -----------------------------------------------------------

TEST(FileStream, CreateWriteSeekReadAndSetSize) {
  TTempDir dir;
  const std::string name = dir / "f.bin";
  {
    // The inner block closes the stream before the file is read back and then created anew; the
    // open stream would still hold its sharing.
    TFileStream s(name, fmCreate);
    s.WriteBuffer(Bytes("hello, world"));
    EXPECT_EQ(s.Size(), 12);
    // Seek returns the new position from the start: 12 - 5 = 7.
    EXPECT_EQ(s.Seek(-5, TSeekOrigin::End), 7);
    std::vector<std::uint8_t> five(5);
    s.ReadBuffer(five);
    EXPECT_EQ(std::string(five.begin(), five.end()), "world");
    // Reading five bytes from 7 ended at 12, and 12 - 7 = 5.
    EXPECT_EQ(s.Seek(-7, TSeekOrigin::Current), 5);
    std::vector<std::uint8_t> rest(100);
    // 100 bytes are asked for and 7 are left between 5 and 12. At the end Read returns 0 and does
    // not raise.
    EXPECT_EQ(s.Read(rest), 7) << "a short read only at the end";
    EXPECT_EQ(s.Read(rest), 0);

    // Position 3 lies inside the new size of 5, yet SetSize moves it to 5.
    s.SetPosition(3);
    s.SetSize(5);
    EXPECT_EQ(s.Size(), 5);
    EXPECT_EQ(s.Position(), 5) << "the position follows the new end";
    // Growing from 5 to 8 fills the gap with zero bytes, which the comparison after the block
    // checks.
    s.SetSize(8);
    EXPECT_EQ(s.Size(), 8);
    // A target before the start is reported by the result -1, not by an exception.
    EXPECT_EQ(s.Seek(-1, TSeekOrigin::Beginning), -1);
    EXPECT_TRUE(s.Handle().Flush());
    EXPECT_EQ(s.FileName(), name);
  }
  // The length is given because a string built from the literal alone would end at the first zero
  // byte and hold just "hello".
  EXPECT_EQ(ReadFileText(name), std::string("hello\0\0\0", 8));
  {
    TFileStream s(name, fmCreate);
    EXPECT_EQ(s.Size(), 0) << "create empties an existing file";
  }
}

// Through its buffer the writer gives the file what plain writes would
// have: pieces short and long, a seek back that writes over, a cut; a
// write the disk refuses comes out when the buffer is written.
TEST(WriteBehindStream, GivesTheFileWhatPlainWritesWouldAndRaisesARefusedOne) {
  TTempDir dir;
  const std::string name = dir / "w.bin";
  {
    auto file = std::make_unique<TFileStream>(name, fmCreate);
    file->WriteBuffer(Bytes("head"));
    TWriteBehindStream s(std::move(file), 16, 32);
    EXPECT_EQ(s.Position(), 4);
    s.WriteBuffer(Bytes("abc"));
    s.WriteBuffer(Bytes(std::string(40, 'x')));  // past the buffer: straight through
    s.WriteBuffer(Bytes("-to-be-cut"));
    EXPECT_EQ(s.Position(), 57);
    EXPECT_EQ(s.Seek(4, TSeekOrigin::Beginning), 4);
    s.WriteBuffer(Bytes("ABC"));
    EXPECT_EQ(s.Position(), 7);
    s.SetSize(47);
    EXPECT_EQ(s.Position(), 47);
    EXPECT_EQ(s.Size(), 47);
  }
  EXPECT_EQ(ReadFileText(name), "headABC" + std::string(40, 'x'));
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TWriteBehindStream full(std::make_unique<TFileStream>("/dev/full", fmOpenWrite), 16, 0);
  EXPECT_EQ(full.Write(Bytes("kept")), 4) << "held in the buffer";
  EXPECT_THROW(full.Drain(), EWriteError);
  EXPECT_EQ(full.Write(Bytes(std::string(40, 'y'))), 0);
}

TEST(FileStream, OpenFailuresNameTheFileAndTheReason) {
  TTempDir dir;
  // The expected texts are built with SysErrorMessage because the wording comes from the system.
  // The directory case matters on its own: POSIX lets a directory be opened for reading, so the
  // stream has to turn it down with EISDIR.
  struct Case {
    const char* Name;
    std::string File;
    std::uint16_t Mode;
    const char* Class;
    std::string Message;
  } const cases[] = {
      {"missing file", dir / "none", fmOpenRead, "EFOpenError",
       "Cannot open file \"" + (dir / "none") + "\". " + SysErrorMessage(ENOENT)},
      {"create in a missing directory", dir / "no/f", fmCreate, "EFCreateError",
       "Cannot create file \"" + (dir / "no/f") + "\". " + SysErrorMessage(ENOENT)},
      {"a directory", dir.Path().string(), fmOpenRead | fmShareDenyNone, "EFOpenError",
       "Cannot open file \"" + dir.Path().string() + "\". " + SysErrorMessage(EISDIR)},
      {"access 3 is no open mode", dir / "f", 0x0003, "EFOpenError",
       "Cannot open file \"" + (dir / "f") + "\". " + SysErrorMessage(EINVAL)},
      {"sharing 0x50 is no open mode", dir / "f", 0x0050, "EFOpenError",
       "Cannot open file \"" + (dir / "f") + "\". " + SysErrorMessage(EINVAL)},
      {"high bits are no open mode", dir / "f", 0x0100, "EFOpenError",
       "Cannot open file \"" + (dir / "f") + "\". " + SysErrorMessage(EINVAL)},
  };
  // The file has to exist for the cases with a bad mode. They expect EINVAL, so the mode must be
  // what stops them and not a missing file.
  WriteFileText(dir / "f", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      TFileStream s(c.File, c.Mode);
      ADD_FAILURE() << "opened";
    } catch (const EFileStreamError& e) {
      EXPECT_STREQ(e.ClassName(), c.Class);
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(FileStream, RefusedWritesReadsAndSizesRaiseOrReportFailure) {
  TTempDir dir;
  const std::string name = dir / "f";
  WriteFileText(name, "data");
  // Both streams here deny nothing, so the writer further down can open the file while the reader
  // is still alive.
  TFileStream reader(name, fmOpenRead | fmShareDenyNone);
  // The plain calls report failure by a negative count; the Buffer calls turn the same failure
  // into an exception.
  EXPECT_LT(reader.Write(Bytes("x")), 0);
  EXPECT_THROW(reader.WriteBuffer(Bytes("x")), EWriteError);
  try {
    reader.SetSize(0);
    FAIL() << "a read-only stream cannot be cut";
  } catch (const EOSError& e) {
    // rfind with position 0 tests for a prefix; the number and the text after it are left open.
    EXPECT_EQ(e.Message().rfind("System Error.  Code: ", 0), 0u) << e.Message();
  }
  // A negative size is refused with the same exception as a cut without write access.
  EXPECT_THROW(reader.SetSize(-1), EOSError);
  EXPECT_EQ(ReadFileText(name), "data");

  TFileStream writer(name, fmOpenWrite | fmShareDenyNone);
  std::vector<std::uint8_t> buffer(4);
  EXPECT_LT(writer.Read(buffer), 0) << "write access does not read";
  EXPECT_THROW(writer.ReadBuffer(buffer), EReadError);
}

TEST(FileStream, AFifoDoesNotHangTheOpen) {
  TTempDir dir;
  const std::string fifo = dir / "fifo";
  if (std::system(("mkfifo '" + fifo + "'").c_str()) != 0) GTEST_SKIP() << "mkfifo unavailable";
  // A blocking open of a FIFO for reading waits until someone opens it for writing. Nobody does so
  // here, so the test would hang if the stream opened it that way.
  TFileStream s(fifo, fmOpenRead | fmShareDenyNone);
  std::vector<std::uint8_t> buffer(4);
  EXPECT_EQ(s.Read(buffer), 0) << "no writer: end of data";
}

// ---- sharing ----------------------------------------------------------------

TEST(Sharing, SecondOpenInTheSameProcessFollowsTheModes) {
  TTempDir dir;
  const std::string name = dir / "shared";
  for (const auto& c : testsupport::ShareCases) {
    SCOPED_TRACE(c.Name);
    // Cases with a text in NotOnPosix do not apply here.
    if (c.NotOnPosix != nullptr) continue;
    // Written anew for each case, since a create in the case before may have emptied the file.
    WriteFileText(name, "keep me");
    {
      TFileStream holder(name, c.Held);
      EXPECT_EQ(Opens(name, c.Asked), c.Opens);
    }
    // A holder opened with fmCreate has emptied the file itself, so its content says nothing about
    // the second open.
    if (c.Held != fmCreate) {
      EXPECT_EQ(ReadFileText(name), "keep me") << "a refused create empties nothing";
    }
    // The holder is gone by now. The mode that may have been refused above has to work alone,
    // which shows that the refusal came from the holder and not from the mode.
    EXPECT_TRUE(Opens(name, c.Asked)) << "the holder's close ends its sharing";
  }
}

TEST(Sharing, SecondOpenInAnotherProcessFollowsTheModes) {
  TTempDir dir;
  const std::string name = dir / "shared";
  for (const auto& c : testsupport::ShareCases) {
    SCOPED_TRACE(c.Name);
    if (c.NotOnPosix != nullptr) continue;
    WriteFileText(name, "keep me");
    // The holder lives to the end of the loop body, so the probe runs while the file is held.
    TFileStream holder(name, c.Held);
    const std::string result = RunProbe(dir, {"open", name, Hex(c.Asked)});
    if (c.Opens) {
      EXPECT_EQ(result, "ok");
    } else {
      const char* cls = c.Asked == fmCreate ? "EFCreateError" : "EFOpenError";
      const char* verb = c.Asked == fmCreate ? "create" : "open";
      // A sharing conflict is reported as EACCES, like missing permission, and the message names
      // the file just as for an open in the same process.
      EXPECT_EQ(result, std::string(cls) + ": Cannot " + verb + " file \"" + name + "\". " + SysErrorMessage(EACCES));
      if (c.Held != fmCreate) {
        EXPECT_EQ(ReadFileText(name), "keep me");
      }
    }
  }
}

TEST(Sharing, BelongsToTheFileNotToTheNameItWasOpenedBy) {
  // A carrier reached through a link must not be taken as a source either.
  TTempDir dir;
  const std::string name = dir / "carrier.exe";
  WriteFileText(name, "x");
  WriteFileText(dir / "other", "y");
  fs::create_symlink(name, dir / "soft.exe");
  fs::create_hard_link(name, dir / "hard.exe");
  // No sharing is named in this mode, and the opens below show that it then shuts out even a
  // reader that denies nothing.
  TFileStream holder(name, fmOpenReadWrite);
  EXPECT_FALSE(Opens(dir / "soft.exe", fmOpenRead | fmShareDenyNone));
  EXPECT_FALSE(Opens(dir / "hard.exe", fmOpenRead | fmShareDenyNone));
  // The counter-check: a different file in the same directory can be opened, even exclusively.
  EXPECT_TRUE(Opens(dir / "other", fmOpenRead | fmShareExclusive));
}

TEST(Sharing, AFileHeldByAnotherDescriptorIsStillHeldAfterAnUnrelatedClose) {
  // Classic POSIX record locks would be dropped here: they belong to the
  // process and go with the first close of any descriptor on the file.
  TTempDir dir;
  const std::string name = dir / "f";
  WriteFileText(name, "x");
  TFileStream holder(name, fmOpenRead | fmShareExclusive);
  EXPECT_FALSE(Opens(name, fmOpenRead | fmShareDenyNone));
  { std::ifstream other(name); }
  EXPECT_FALSE(Opens(name, fmOpenRead | fmShareDenyNone));
  // The same question from another process: a record kept just in this process could refuse the
  // open above although the system's lock was already gone.
  EXPECT_NE(RunProbe(dir, {"open", name, Hex(fmOpenRead | fmShareDenyNone)}), "ok");
}

TEST(Sharing, WriteOnlyAccessToAnUnreadableFileStillShares) {
  // Only a user without read permission takes the write-only path.
  TTempDir dir;
  // The unprivileged user has to enter the directory and write its result there.
  fs::permissions(dir.Path(), fs::perms::all);
  if (!UnprivilegedProbeAvailable(dir)) GTEST_SKIP() << "cannot run the probe as an unprivileged user";
  const std::string name = dir / "wo";
  WriteFileText(name, "old");
  fs::permissions(name, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  // The probe writes its fourth argument into the file, which is how the test sees that the
  // write-only open really gave access.
  EXPECT_EQ(RunProbe(dir, {"open", name, Hex(fmOpenWrite | fmShareDenyNone), "new"}, true), "ok");
  // The owner needs read access back so that the test can read the file when it does not run as
  // root. The add option leaves the write bits of the others in place, so nobody can still write
  // but not read.
  fs::permissions(name, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(ReadFileText(name), "new");

  TFileStream holder(name, fmOpenRead | fmShareDenyWrite);
  // Now a reader denies writing. The refusal must come before "bad" reaches the file, so the
  // content is checked as well.
  EXPECT_NE(RunProbe(dir, {"open", name, Hex(fmOpenWrite | fmShareDenyNone), "bad"}, true), "ok");
  EXPECT_EQ(ReadFileText(name), "new");
}

TEST(Sharing, ReadOnlyPermissionRefusesWritersEvenWithoutSharing) {
  TTempDir dir;
  fs::permissions(dir.Path(), fs::perms::all);
  if (!UnprivilegedProbeAvailable(dir)) GTEST_SKIP() << "cannot run the probe as an unprivileged user";
  const std::string name = dir / "ro";
  WriteFileText(name, "x");
  fs::permissions(name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // No stream holds the file here, so EACCES can come from the permissions alone; the read-only
  // open that follows confirms it.
  EXPECT_EQ(RunProbe(dir, {"open", name, Hex(fmOpenReadWrite | fmShareDenyNone)}, true),
            "EFOpenError: Cannot open file \"" + name + "\". " + SysErrorMessage(EACCES));
  EXPECT_EQ(RunProbe(dir, {"open", name, Hex(fmOpenRead | fmShareDenyNone)}, true), "ok");
}

// ---- directory search -------------------------------------------------------

namespace {

// The order of the records is kept, so that callers can compare the order of a search too.
std::vector<std::string> Names(const std::vector<TFound>& found) {
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.Name);
  return names;
}

}  // namespace

TEST(Search, MasksFollowTheWildcardRules) {
  // A mask has to cover the whole name: "*a*b" takes "xayb" but not "xaybz", where the z is left
  // over. The last case guards the running time: a matcher that tries each star against each
  // position by plain recursion would need an exponential number of steps for it.
  struct Case {
    const char* Name;
    const char* Mask;
    bool Matches;
  } const cases[] = {
      {"readme", "*.*", true},  // "*.*" takes names without a dot
      {"a.b.c", "*.*", true},
      {".profile", "*.*", true},
      {"..", "*.*", true},
      {"a.txt", "*.txt", true},
      {"a.txt.bak", "*.txt", false},
      {"a.txt", "*.TXT", false},  // case-sensitive here
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abbc", "a?c", false},
      {"a", "a.*", true},  // "x.*" takes "x" itself
      {"ab", "a.*", false},
      {"a.", "a.*", true},
      {"abc", "abc", true},
      {"abcd", "abc", false},
      {"", "*", true},
      {"x", "", false},
      {"xaybz", "*a*b", false},
      {"xayb", "*a*b", true},
      {"file[1]", "file[1]", true},
      {"file1", "file[1]", false},  // no bracket classes
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a*b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " ~ " + c.Mask);
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Matches);
  }
}

TEST(Search, EntriesComeInByteOrderWithSelfAndParent) {
  TTempDir dir;
  // The name "\xC3\xA9" is one letter in UTF-8 but two bytes, both above 0x7F. It must sort behind
  // the ASCII names, which holds only if bytes are compared as unsigned.
  for (const char* name : {"b", "B", "a", "_x", "Z9", "\xC3\xA9", ".hidden", "a.txt"}) WriteFileText(dir / name, "");
  fs::create_directory(dir / "sub");
  // A directory itself promises no order, so the search has to sort. By byte value '.' (0x2E)
  // comes before 'B' (0x42), '_' (0x5F) and 'a' (0x61).
  EXPECT_EQ(Names(FindAll(dir / "*.*")),
            (std::vector<std::string>{".", "..", ".hidden", "B", "Z9", "_x", "a", "a.txt", "b", "sub", "\xC3\xA9"}));
  // The entries "." and ".." are directories too and go together with "sub".
  EXPECT_EQ(Names(FindAll(dir / "*", faAnyFile & ~faDirectory)),
            (std::vector<std::string>{".hidden", "B", "Z9", "_x", "a", "a.txt", "b", "\xC3\xA9"}))
      << "a mask without the directory bit skips directories";
  // "?" stands for one byte: "." fits, while ".." and the two-byte name do not.
  EXPECT_EQ(Names(FindAll(dir / "?")), (std::vector<std::string>{".", "B", "a", "b"}));
}

TEST(Search, RecordsDescribeSizeTimeAndAttributes) {
  TTempDir dir;
  WriteFileText(dir / "file", "12345");
  WriteFileText(dir / "ro", "1");
  // Taking away the write bits is what makes the record of this file read-only below.
  fs::permissions(dir / "ro", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::create_directory(dir / "sub");
  // The high half 0x585D holds 44 years since 1980, month 2 and day 29; the low half 0x6DBD holds
  // hour 13, minute 45 and 29 units of two seconds.
  const std::int32_t when = 0x585D6DBD;  // 2024-02-29 13:45:58
  {
    TFileHandle h = TFileHandle::Open(dir / "file", fmOpenReadWrite | fmShareDenyNone);
    ASSERT_TRUE(h.Valid());
    ASSERT_TRUE(h.SetLastWriteDos(when));
    // The low five bits count units of two seconds, and 31 of them would be 62 seconds. The
    // refused call must not disturb the time already set, which is compared below.
    EXPECT_FALSE(h.SetLastWriteDos(0x585D6DBF)) << "seconds field 31 is no time";
  }
  const auto found = FindAll(dir / "*");
  // "." and ".." take the first two places, so the entries made here start at index 2.
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[2].Name, "file");
  EXPECT_EQ(found[2].Attr, 0);
  EXPECT_EQ(found[2].Size, 5);
  EXPECT_EQ(found[2].Time, when);
  EXPECT_EQ(found[3].Name, "ro");
  EXPECT_EQ(found[3].Attr, faReadOnly);
  EXPECT_EQ(found[4].Name, "sub");
  EXPECT_EQ(found[4].Attr, faDirectory);
  // The size of a directory is given as 0, whatever the file system says about it.
  EXPECT_EQ(found[4].Size, 0);
  EXPECT_TRUE(IsValidDosDateTime(found[4].Time));
}

TEST(Search, PatternsNamingOneEntryOrNothing) {
  TTempDir dir;
  fs::create_directory(dir / "d");
  WriteFileText(dir / "d/file.txt", "abc");
  // A pattern with a trailing separator has an empty mask, which matches no name, so it ends in
  // ENOENT like a search without a match. A file used as a directory gives ENOTDIR instead, so
  // callers can tell the two apart.
  struct Case {
    const char* Name;
    std::string Pattern;
    int Code;
    std::vector<std::string> Found;
  } const cases[] = {
      {"one file by its name", dir / "d/file.txt", 0, {"file.txt"}},
      {"a directory by its name", dir / "d", 0, {"d"}},
      {"self by its name", dir / "d/.", 0, {"."}},
      {"missing name", dir / "d/nothing", ENOENT, {}},
      {"no match", dir / "d/*.ini", ENOENT, {}},
      {"empty mask (trailing separator)", dir / "d/", ENOENT, {}},
      {"missing directory", dir / "none/*.*", ENOENT, {}},
      {"a file as directory", dir / "d/file.txt/*", ENOTDIR, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts at a value that is no expected code, so a search that leaves it unset fails the
    // check.
    int code = -1;
    EXPECT_EQ(Names(FindAll(c.Pattern, faAnyFile, &code)), c.Found);
    EXPECT_EQ(code, c.Code);
  }
}

TEST(Search, PatternWithoutDirectoryPartSearchesTheCurrentDirectory) {
  TTempDir dir;
  WriteFileText(dir / "here.txt", "");
  const std::string saved = GetCurrentDirectory();
  ASSERT_TRUE(SetCurrentDirectory(dir.Path().string()));
  const auto found = Names(FindAll("*.txt"));
  // The current directory belongs to the whole process, so it is set back before the temporary
  // directory goes away and before other tests run.
  ASSERT_TRUE(SetCurrentDirectory(saved));
  EXPECT_EQ(found, std::vector<std::string>{"here.txt"});
}

TEST(Search, LinksAreDescribedByTheirTargetAndMarked) {
  TTempDir dir;
  WriteFileText(dir / "target", "123456");
  fs::create_directory(dir / "subdir");
  fs::create_symlink(dir / "target", dir / "to-file");
  fs::create_symlink(dir / "subdir", dir / "to-dir");
  fs::create_symlink(dir / "gone", dir / "dangling");
  const auto found = FindAll(dir / "*");
  // The result of find_if is dereferenced without a check, so this may be asked only for names
  // that the search returned.
  auto byName = [&](const std::string& name) {
    return *std::find_if(found.begin(), found.end(), [&](const TFound& f) { return f.Name == name; });
  };
  EXPECT_EQ(byName("to-file").Attr, faSymLink);
  EXPECT_EQ(byName("to-file").Size, 6);
  // A link to a directory carries both bits. A caller that tests faDirectory alone will therefore
  // follow it.
  EXPECT_EQ(byName("to-dir").Attr, faSymLink | faDirectory);
  // Without a target there is nothing to describe, so just these two bits are checked: marked as a
  // link, and not taken for a directory.
  EXPECT_EQ(byName("dangling").Attr & (faSymLink | faDirectory), faSymLink);
}

TEST(Search, AWalkThroughLinksToParentsEnds) {
  // A naive walk that descends into every directory, links included.
  TTempDir dir;
  fs::create_directories(dir / "a/b");
  WriteFileText(dir / "a/b/file", "x");
  fs::create_directory_symlink(dir / "a", dir / "a/b/up");     // to a parent
  fs::create_directory_symlink(dir.Path(), dir / "a/b/root");  // to the walk's root
  fs::create_directory_symlink(".", dir / "a/self");           // to itself
  fs::create_directory_symlink(dir / "a/b", dir / "side");     // to a sibling: fine
  std::vector<std::string> files;
  int entered = 0;
  bool looped = false;
  // A std::function, because the lambda calls itself by this name.
  std::function<void(const std::string&, int)> walk = [&](const std::string& path, int depth) {
    // These limits end the test if the search does not: without them a loop would run on until the
    // path became too long. The failure is recorded once, although many calls may return here.
    if (++entered > 100 || depth > 20) {
      if (!looped) ADD_FAILURE() << "the walk loops at " << path;
      looped = true;
      return;
    }
    TSearchRec rec;
    for (int r = FindFirst(path + "/*.*", faAnyFile, rec); r == 0; r = FindNext(rec)) {
      // Skips "." and "..", which are directories and would lead the walk round in circles by
      // themselves.
      if (rec.Name[0] == '.') continue;
      // Links to directories have this bit too, so the walk enters them. That it ends depends on
      // FindFirst failing for a path that comes back to a directory it already passed through.
      if ((rec.Attr & faDirectory) != 0) {
        walk(path + "/" + rec.Name, depth + 1);
      } else {
        // Cuts off the root, so that the names can be compared whatever the temporary directory is
        // called.
        files.push_back(path.substr(dir.Path().string().size()) + "/" + rec.Name);
      }
    }
    FindClose(rec);
  };
  walk(dir.Path().string(), 0);
  std::sort(files.begin(), files.end());
  // The file appears twice because "side" is a second way to a/b that repeats nothing; "up",
  // "root" and "self" add no files.
  EXPECT_EQ(files, (std::vector<std::string>{"/a/b/file", "/side/file"}));
  int code = 0;
  FindAll(dir / "a/b/up/b/*", faAnyFile, &code);
  // "up" leads back to a, which the path has already passed. The system itself would resolve so
  // short a chain of links, so the ELOOP is the search's own answer.
  EXPECT_EQ(code, ELOOP);
  // The five are ".", "..", "file", "root" and "up".
  EXPECT_EQ(Names(FindAll(dir / "a/b/../b/*")).size(), 5u) << "\"..\" steps back and is no repetition";
}

// ---- operating-system file services ------------------------------------------

TEST(OsFiles, MoveRefusesAnExistingTargetReplaceDoesNot) {
  TTempDir dir;
  WriteFileText(dir / "a", "A");
  WriteFileText(dir / "b", "B");
  // The POSIX rename would silently replace the target, so the refusal has to be made by MoveFile.
  // Both files are read afterwards to show that neither was touched.
  EXPECT_FALSE(MoveFile(dir / "a", dir / "b"));
  EXPECT_EQ(LastError(), EEXIST);
  EXPECT_EQ(ReadFileText(dir / "a"), "A");
  EXPECT_EQ(ReadFileText(dir / "b"), "B");
  EXPECT_TRUE(MoveFile(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(ReadFileText(dir / "c"), "A");
  fs::create_directory(dir / "d");
  EXPECT_TRUE(MoveFile(dir / "d", dir / "e")) << "directories move too";
  // The source comes first, as for MoveFile: b then holds the "A" that a passed on to c.
  EXPECT_TRUE(ReplaceFile(dir / "c", dir / "b"));
  EXPECT_EQ(ReadFileText(dir / "b"), "A");
  EXPECT_FALSE(MoveFile(dir / "none", dir / "x"));
  EXPECT_EQ(LastError(), ENOENT);
}

TEST(OsFiles, FilesAndDirectories) {
  TTempDir dir;
  EXPECT_TRUE(CreateDirectory(dir / "d"));
  EXPECT_FALSE(CreateDirectory(dir / "d"));
  EXPECT_EQ(LastError(), EEXIST);
  WriteFileText(dir / "d/f", "x");
  EXPECT_FALSE(RemoveDirectory(dir / "d")) << "not empty";
  // Deleting as a file and removing as a directory are kept apart: DeleteFile refuses a directory,
  // which is still there for RemoveDirectory below.
  EXPECT_FALSE(DeleteFile(dir / "d")) << "a directory is no file";
  EXPECT_TRUE(DeleteFile(dir / "d/f"));
  EXPECT_FALSE(DeleteFile(dir / "d/f"));
  EXPECT_EQ(LastError(), ENOENT);
  EXPECT_TRUE(RemoveDirectory(dir / "d"));

  const std::string saved = GetCurrentDirectory();
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(SetCurrentDirectory(dir.Path().string()));
  // The system reports the current directory with links resolved, so the expected path must be
  // made canonical; the temporary directory may itself lie behind a link.
  EXPECT_EQ(fs::path(GetCurrentDirectory()), fs::canonical(dir.Path()));
  ASSERT_TRUE(SetCurrentDirectory(saved));
  EXPECT_FALSE(SetCurrentDirectory(dir / "none"));
  EXPECT_EQ(NativePathStyle().Delimiter, '/');
  EXPECT_FALSE(NativePathStyle().DriveParts);
}

TEST(OsFiles, ReadOnlyAttributeIsTheAbsenceOfWritePermission) {
  TTempDir dir;
  const std::string name = dir / "f";
  WriteFileText(name, "x");
  // This is mode 0662, chosen so that each of the three classes has a write bit to lose.
  fs::permissions(name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_write);
  // The result becomes 0440. faArchive is passed along to show that it changes nothing in the
  // permissions.
  EXPECT_EQ(SetFileAttributes(name, faReadOnly | faArchive), 0);
  EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::group_read)
      << "every write bit goes, nothing else changes";
  EXPECT_EQ(FindAll(name).at(0).Attr, faReadOnly);
  // 0440 becomes 0640 and not 0662: the bits taken from group and others are not remembered.
  EXPECT_EQ(SetFileAttributes(name, 0), 0);
  EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "only the owner gets write back";
  EXPECT_EQ(FindAll(name).at(0).Attr, 0);
  // The error code is the return value itself, and 0 means success.
  EXPECT_EQ(SetFileAttributes(dir / "none", 0), ENOENT);
}

TEST(OsFiles, SetFileDateChangesOnlyTheLastWriteTime) {
  TTempDir dir;
  const std::string name = dir / "f";
  WriteFileText(name, "x");
  // The high half 0x4A8F holds 37 years since 1980, month 4 and day 15; the low half 0x5C21 holds
  // hour 11, minute 33 and one unit of two seconds.
  const std::int32_t when = 0x4A8F5C21;  // 2017-04-15 11:33:02
  // Gives the access time a known value far from the present. Where touch does not support this,
  // that part of the test is left out.
  const bool haveAccessTime = std::system(("touch -a -d @1000000000 '" + name + "'").c_str()) == 0;
  EXPECT_EQ(SetFileDate(name, when), 0);
  EXPECT_EQ(FindAll(name).at(0).Time, when);
  if (haveAccessTime) {
    const std::string out = dir / "atime";
    // %X prints the access time in seconds since 1970.
    ASSERT_EQ(std::system(("stat -c %X '" + name + "' > '" + out + "'").c_str()), 0);
    EXPECT_EQ(ReadFileText(out), "1000000000\n") << "the access time stays";
  }
  EXPECT_EQ(SetFileDate(name, NoDosDate), EINVAL) << "no date is never set";
  // 0x4A9F holds year 2017, month 4 and day 31, a day that April does not have.
  EXPECT_EQ(SetFileDate(name, 0x4A9F5C21), EINVAL) << "month 0 is never set";
  // The refused dates leave the time set before in place.
  EXPECT_EQ(FindAll(name).at(0).Time, when);
  EXPECT_EQ(SetFileDate(dir / "none", when), ENOENT);
  EXPECT_EQ(ReadFileText(name), "x");
}

TEST(OsFiles, SetFileDateOfAReadOnlyFileIsRefused) {
  TTempDir dir;
  fs::permissions(dir.Path(), fs::perms::all);
  if (!UnprivilegedProbeAvailable(dir)) GTEST_SKIP() << "cannot run the probe as an unprivileged user";
  const std::string name = dir / "ro";
  WriteFileText(name, "x");
  fs::permissions(name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The probe takes the date in hexadecimal and answers with the error number. The time is read
  // back afterwards, because a call could report an error and still have changed it.
  EXPECT_EQ(RunProbe(dir, {"setdate", name, "4a8f5c21"}, true), "error " + std::to_string(EACCES));
  EXPECT_NE(FindAll(name).at(0).Time, 0x4A8F5C21);
}

TEST(OsFiles, TemporaryNamesAreNewAndPrivate) {
  TTempDir dir;
  const std::string temp = GetTempPath();
  ASSERT_FALSE(temp.empty());
  // The separator at the end lets a name be appended directly.
  EXPECT_EQ(temp.back(), '/');
  EXPECT_TRUE(fs::is_directory(temp));

  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    const std::string file = CreateUniqueTempFile(dir.Path().string());
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(fs::is_regular_file(file));
    // The file exists, empty, when its name is returned, so the name is already taken for anyone
    // else.
    EXPECT_EQ(fs::file_size(file), 0u);
    // Access is limited to the owner: 0600 for the file here and 0700 for the directory below.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::path(file).parent_path(), dir.Path());
    // The base is given with a separator at its end here and without one above; both forms must
    // work.
    const std::string sub = CreateUniqueTempDirectory(dir.Path().string() + "/");
    ASSERT_FALSE(sub.empty());
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_EQ(fs::status(sub).permissions(), fs::perms::owner_all);
    names.insert(file);
    names.insert(sub);
  }
  // Three rounds with one file and one directory each; a repeated name would make the set smaller.
  EXPECT_EQ(names.size(), 6u);
  // Failure is shown by an empty string, not by an exception, so callers have to check for it.
  EXPECT_EQ(CreateUniqueTempFile(dir / "none"), "");
  EXPECT_EQ(CreateUniqueTempDirectory(dir / "none"), "");
}

TEST(OsFiles, FileViewMapsTheWholeFileAndHoldsItsSharing) {
  TTempDir dir;
  const std::string name = dir / "f";
  WriteFileText(name, "mapped bytes");
  WriteFileText(dir / "empty", "");
  {
    TFileView view(name, fmShareDenyWrite);
    ASSERT_NE(view.Data(), nullptr);
    // Mapped bytes have no terminating zero, so the string is built with the length from Size.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.Data()), static_cast<std::size_t>(view.Size())),
              "mapped bytes");
    EXPECT_FALSE(Opens(name, fmOpenReadWrite | fmShareDenyNone)) << "deny-write holds while the view lives";
    // The view only reads, so a second reader may deny writing while it is open.
    EXPECT_TRUE(Opens(name, fmOpenRead | fmShareDenyWrite));
  }
  EXPECT_TRUE(Opens(name, fmOpenReadWrite | fmShareDenyNone));
  {
    TFileView view(name, fmShareDenyNone);
    // With fmShareDenyNone the view keeps no writer out, although the file is mapped.
    EXPECT_TRUE(Opens(name, fmOpenReadWrite | fmShareDenyNone));
  }
  // An empty file gives the same result as a missing one or a directory: POSIX cannot map zero
  // bytes. Callers that treat a null Data as an error have to look at empty files separately.
  for (const std::string& missing : {dir / "empty", dir / "none", dir.Path().string()}) {
    SCOPED_TRACE(missing);
    TFileView view(missing, fmShareDenyNone);
    EXPECT_EQ(view.Data(), nullptr);
    EXPECT_EQ(view.Size(), 0);
  }
  TFileStream exclusive(name, fmOpenRead | fmShareExclusive);
  // The view follows sharing in the other direction as well: an exclusive stream keeps it from
  // opening.
  TFileView refused(name, fmShareDenyNone);
  EXPECT_EQ(refused.Data(), nullptr);
}

namespace {
// Serves as the body of a program for RunProgram. The device can be opened like a file, so the
// failure comes from the write, and the exception leaves this function before the return.
int WriteToAFullDevice(std::span<const std::string>) {
  TFileStream full("/dev/full", fmOpenWrite);
  const std::uint8_t byte = 1;
  full.WriteBuffer({&byte, 1});
  return 0;
}
}  // namespace

// "Stream write error" names no file: the top-level report gets a line
// with the file and the system's reason after it (/dev/full answers every
// write with ENOSPC).
TEST(FileStream, AFailedWriteIsNamedAfterTheReport) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // argv needs writable characters, as main receives them, and ends with a null pointer that the
  // count of 1 leaves out.
  char program[] = "ovlpack";
  char* argv[] = {program, nullptr};
  testing::internal::CaptureStderr();
  // The exception must not get past RunProgram: it becomes exit code 1 and a text on stderr, which
  // has to be captured before the call.
  EXPECT_EQ(RunProgram(1, argv, WriteToAFullDevice), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The two lines are searched for as one piece, so nothing may come between them, while text
  // before and after is left open.
  EXPECT_NE(err.find("Stream write error.\nwriting \"/dev/full\": " + SysErrorMessage(ENOSPC) + "\n"),
            std::string::npos)
      << err;
}
