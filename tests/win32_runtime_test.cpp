// The Win32 backend of the runtime layer: what it must do the Windows way
// (sharing by the system, DOS wildcards, attribute bits as the system keeps
// them, Win32 error codes, backslash names). Built for Windows only; run
// under wine by tests/wine/run-windows-tests.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

using namespace rtl;
using testsupport::FindAll;
using testsupport::ReadFileText;
using testsupport::TFound;
using testsupport::TTempDir;
using testsupport::WriteFileText;
namespace fs = std::filesystem;

namespace {

// Win32 error codes the backend passes on unchanged.
constexpr int ErrorFileNotFound = 2;
// Differs from code 2 by where the name breaks off: a search for d\nothing in an existing d gives
// 2, one for none\*.* gives 3 because the directory itself is missing.
constexpr int ErrorPathNotFound = 3;
constexpr int ErrorAccessDenied = 5;
constexpr int ErrorSharingViolation = 32;
constexpr int ErrorInvalidParameter = 87;
constexpr int ErrorDirNotEmpty = 145;
constexpr int ErrorAlreadyExists = 183;

// FILE_ATTRIBUTE_NORMAL, beyond the classic six bits.
constexpr std::int32_t AttrNormal = 0x80;

// dir\name in the Windows form.
std::string In(const TTempDir& dir, const std::string& name) { return dir.Path().string() + "\\" + name; }

// Gives bare digits without a prefix, so 0x0140 becomes "140"; the probe receives modes in this
// form.
std::string Hex(unsigned value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Runs the runtime probe in a process of its own (cmd.exe quoting).
std::string RunProbe(const TTempDir& dir, const std::vector<std::string>& args) {
  const std::string result = In(dir, "probe-result");
  // Callers run the probe repeatedly in one directory; an old result left here would pass for the
  // answer of a probe that wrote none.
  fs::remove(result);
  // std::system hands the line to cmd.exe, which strips the first and the last quote of a line
  // with several quoted parts. The extra outer pair is there to be stripped, leaving the quotes
  // around the program and each argument intact.
  std::string command = "\"\"" + Native(OVL_BIN_DIR "/tests/runtime_probe.exe") + "\"";
  for (std::size_t i = 0; i < args.size(); ++i) {
    command += " \"" + args[i] + "\"";
    // The result file goes in as the fourth argument, so {"open", name, "40"} runs as open, name,
    // 40, result. At least three arguments are needed, or the probe is never told where to write.
    if (i == 2) command += " \"" + result + "\"";
  }
  command += "\"";
  // A failed run comes back as text that matches no expected answer, so the caller's comparison
  // fails and shows the command. A refused open must therefore still end the probe with exit code
  // 0.
  if (std::system(command.c_str()) != 0 || !fs::exists(result)) return "probe did not run: " + command;
  return ReadFileText(result);
}

// Tries the open and lets go at once: the stream closes on return, so a success holds nothing
// against later opens. A refusal must name the file in quotes, and callers may read LastError
// right after a false.
bool Opens(const std::string& name, std::uint16_t mode) {
  try {
    TFileStream s(name, mode);
    return true;
  } catch (const EFileStreamError& e) {
    EXPECT_NE(e.Message().find("\"" + name + "\""), std::string::npos) << e.Message();
    return false;
  }
}

// Drops the order, which a directory search does not promise.
std::set<std::string> NameSet(const std::vector<TFound>& found) {
  std::set<std::string> names;
  for (const auto& f : found) names.insert(f.Name);
  return names;
}

}  // namespace

// ---- sharing -------------------------------------------------------------------

TEST(Win32Sharing, SecondOpenInTheSameProcessFollowsTheModes) {
  TTempDir dir;
  const std::string name = In(dir, "shared");
  for (const auto& c : testsupport::ShareCases) {
    SCOPED_TRACE(c.Name);
    if (c.NotOnWindows != nullptr) continue;
    // Written anew for each case, because a create, by the holder or by the second open, empties
    // the file.
    WriteFileText(name, "keep me");
    {
      // The inner block closes the holder before the text is read back; a holder that denies
      // reading would otherwise block the check itself.
      TFileStream holder(name, c.Held);
      EXPECT_EQ(Opens(name, c.Asked), c.Opens);
      if (!c.Opens) {
        EXPECT_EQ(LastError(), ErrorSharingViolation);
      }
    }
    // A holder opened with fmCreate has emptied the file itself, so the text can only be checked
    // for the others. This also requires that no case in the table lets a create succeed beside
    // such a holder.
    if (c.Held != fmCreate) {
      EXPECT_EQ(ReadFileText(name), "keep me") << "a refused create empties nothing";
    }
  }
}

TEST(Win32Sharing, SecondOpenInAnotherProcessFollowsTheModes) {
  TTempDir dir;
  const std::string name = In(dir, "shared");
  for (const auto& c : testsupport::ShareCases) {
    SCOPED_TRACE(c.Name);
    if (c.NotOnWindows != nullptr) continue;
    WriteFileText(name, "keep me");
    // Must stay open until the probe has answered, so it lives to the end of the round.
    TFileStream holder(name, c.Held);
    const std::string result = RunProbe(dir, {"open", name, Hex(c.Asked)});
    if (c.Opens) {
      EXPECT_EQ(result, "ok");
    } else {
      // The other process's LastError cannot be read from here, so the whole message is compared.
      // A refused open gives EFOpenError: Cannot open file "...\shared". followed by the system's
      // text for code 32.
      const char* cls = c.Asked == fmCreate ? "EFCreateError" : "EFOpenError";
      const char* verb = c.Asked == fmCreate ? "create" : "open";
      EXPECT_EQ(result, std::string(cls) + ": Cannot " + verb + " file \"" + name + "\". " +
                            SysErrorMessage(ErrorSharingViolation));
    }
  }
}

TEST(Win32Sharing, ModesThatAreNoOpenModesAreRefused) {
  TTempDir dir;
  const std::string name = In(dir, "f");
  WriteFileText(name, "x");
  // The file exists and nobody holds it, so the refusal can come only from the mode, and the code
  // must be 87 rather than a sharing or access error.
  for (const std::uint16_t mode : {std::uint16_t{0x0003}, std::uint16_t{0x0050}, std::uint16_t{0x0140}}) {
    SCOPED_TRACE(Hex(mode));
    EXPECT_FALSE(TFileHandle::Open(name, mode).Valid());
    EXPECT_EQ(LastError(), ErrorInvalidParameter);
  }
}

// ---- directory search -------------------------------------------------------------

TEST(Win32Search, MasksFollowTheDosWildcardRules) {
  struct Case {
    const char* Name;
    const char* Mask;
    bool Matches;
  } const cases[] = {
      {"readme", "*.*", true},
      {"a.b.c", "*.*", true},  // "*.*" is every name
      {"a.txt", "*.TXT", true},
      {"A.TXT", "a.txt", true},  // letters without case
      {"a.txt.bak", "*.txt", false},
      {"a.b.txt", "*.txt", true},  // "*." stops at the last dot
      {"abc", "*.", true},
      {"a.b", "*.", false},  // "x." takes names without extension
      {"abc", "a?c", true},
      {"ac", "a?c", false},  // "?" inside the name: one character
      {"a.txt", "a??.txt", true},
      {"abc.txt", "a??.txt", true},  // at a dot a run of "?" takes nothing
      {"abcd.txt", "a??.txt", false},
      {"ab", "ab???", true},  // nor at the end
      {"a", "a.*", true},
      {"ab", "a.*", false},  // "x.*" takes "x" itself
      {"abc", "abc", true},
      {"abcd", "abc", false},
      {"xaybz", "*a*b", false},
      {"xayb", "*a*b", true},
      {"file[1]", "file[1]", true},
      {"file1", "file[1]", false},                                                            // no bracket classes
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a*b", false},  // not exponential
  };
  // Needs no files, only strings. In the last row the name has no b, so a matcher that retried
  // every way of splitting it among the stars would seem to hang instead of failing.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " ~ " + c.Mask);
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Matches);
  }
}

TEST(Win32Search, RecordsCarryTheSystemsAttributeBits) {
  TTempDir dir;
  WriteFileText(In(dir, "file"), "12345");
  WriteFileText(In(dir, "ro"), "1");
  WriteFileText(In(dir, "hid"), "22");
  ASSERT_TRUE(CreateDirectory(In(dir, "sub")));
  // SetFileAttributes returns 0 for success and the Win32 code otherwise, unlike the calls here
  // that return bool and leave the code in LastError.
  ASSERT_EQ(SetFileAttributes(In(dir, "file"), 0), 0);
  ASSERT_EQ(SetFileAttributes(In(dir, "ro"), faReadOnly | faArchive), 0);
  ASSERT_EQ(SetFileAttributes(In(dir, "hid"), faHidden), 0);
  // High word 0x585D: year 1980 + 44, month 2, day 29. Low word 0x6DBD: hour 13, minute 45, and 29
  // for the seconds, which count in steps of two, hence 58.
  const std::int32_t when = 0x585D6DBD;  // 2024-02-29 13:45:58
  {
    // The handle is closed before the search, since Windows may bring the time in the directory
    // entry up to date only then.
    TFileHandle h = TFileHandle::Open(In(dir, "file"), fmOpenReadWrite | fmShareDenyNone);
    ASSERT_TRUE(h.Valid());
    ASSERT_TRUE(h.SetLastWriteDos(when));
    // Field 31 would mean 62 seconds. The refusal must also leave the earlier time in place, which
    // the search below confirms by finding it unchanged.
    EXPECT_FALSE(h.SetLastWriteDos(0x585D6DBF)) << "seconds field 31 is no time";
    EXPECT_EQ(LastError(), ErrorInvalidParameter);
  }
  std::vector<TFound> found = FindAll(In(dir, "*"));
  EXPECT_EQ(NameSet(found), (std::set<std::string>{".", "..", "file", "hid", "ro", "sub"}));
  for (const TFound& f : found) {
    SCOPED_TRACE(f.Name);
    if (f.Name == "file") {
      // Windows says normal once every bit is cleared; wine keeps archive.
      EXPECT_EQ(f.Attr & ~(AttrNormal | faArchive), 0);
      EXPECT_EQ(f.Size, 5);
      EXPECT_EQ(f.Time, when);
    } else if (f.Name == "ro") {
      // Compared whole because the archive bit was set explicitly; the other branches mask it out,
      // as the system may set or keep it by itself.
      EXPECT_EQ(f.Attr, faReadOnly | faArchive);
    } else if (f.Name == "hid") {
      EXPECT_EQ(f.Attr & ~faArchive, faHidden);
    } else if (f.Name == "sub") {
      EXPECT_EQ(f.Attr & ~faArchive, faDirectory);
      EXPECT_EQ(f.Size, 0);
      // The test never sets this time, so only its form can be checked.
      EXPECT_TRUE(IsValidDosDateTime(f.Time));
    }
  }
  // A cleared hidden or directory bit excludes entries that carry it: hid goes for the first, and
  // sub, "." and ".." for the second. The read-only file stays, as its bit is still in the mask.
  EXPECT_EQ(NameSet(FindAll(In(dir, "*"), faAnyFile & ~(faHidden | faDirectory))),
            (std::set<std::string>{"file", "ro"}))
      << "a mask without hidden and directory bits skips both";
  EXPECT_EQ(SetFileAttributes(In(dir, "none"), 0), ErrorFileNotFound);
}

TEST(Win32Search, PatternsNamingOneEntryOrNothing) {
  TTempDir dir;
  ASSERT_TRUE(CreateDirectory(In(dir, "d")));
  WriteFileText(In(dir, "d\\Report.txt"), "abc");
  struct Case {
    const char* Name;
    std::string Pattern;
    int Code;
    std::vector<std::string> Found;
  } const cases[] = {
      {"a file by another case gives the stored name", In(dir, "d\\REPORT.TXT"), 0, {"Report.txt"}},
      {"a directory by its name", In(dir, "d"), 0, {"d"}},
      {"\"..\" steps back and is no repetition", In(dir, "d\\..\\d\\Report.txt"), 0, {"Report.txt"}},
      {"missing name", In(dir, "d\\nothing"), ErrorFileNotFound, {}},
      {"no match", In(dir, "d\\*.ini"), ErrorFileNotFound, {}},
      {"missing directory", In(dir, "none\\*.*"), ErrorPathNotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts at a value no row expects, so a search that leaves the code unset fails even in the
    // rows that want 0.
    int code = -1;
    std::vector<std::string> names;
    for (const TFound& f : FindAll(c.Pattern, faAnyFile, &code)) names.push_back(f.Name);
    EXPECT_EQ(names, c.Found);
    EXPECT_EQ(code, c.Code);
  }
}

// ---- operating-system file services ------------------------------------------------

TEST(Win32OsFiles, NamesErrorsAndDirectories) {
  EXPECT_EQ(NativePathStyle().Delimiter, '\\');
  EXPECT_TRUE(NativePathStyle().DriveParts);
  EXPECT_TRUE(IsAccessDenied(ErrorAccessDenied));
  EXPECT_FALSE(IsAccessDenied(ErrorSharingViolation));
  EXPECT_NE(SysErrorMessage(ErrorFileNotFound), "");
  // Windows ends its message texts with a line break; it has to be trimmed, because the text is
  // built into longer messages.
  EXPECT_NE(SysErrorMessage(ErrorFileNotFound).back(), '\n');
  try {
    RaiseOSError(ErrorAccessDenied);
  } catch (const EOSError& e) {
    // The wording is compared exactly, including the two blanks before "Code" and the line break
    // before the system's text.
    EXPECT_EQ(e.Message(), "System Error.  Code: 5.\n" + SysErrorMessage(ErrorAccessDenied));
  }

  TTempDir dir;
  EXPECT_TRUE(CreateDirectory(In(dir, "d")));
  // LastError is read directly after each refused call, before another call can overwrite it.
  EXPECT_FALSE(CreateDirectory(In(dir, "d")));
  EXPECT_EQ(LastError(), ErrorAlreadyExists);
  WriteFileText(In(dir, "d\\f"), "x");
  EXPECT_FALSE(RemoveDirectory(In(dir, "d")));
  EXPECT_EQ(LastError(), ErrorDirNotEmpty);
  EXPECT_FALSE(DeleteFile(In(dir, "d")));
  EXPECT_TRUE(DeleteFile(In(dir, "d\\f")));
  EXPECT_FALSE(DeleteFile(In(dir, "d\\f")));
  EXPECT_EQ(LastError(), ErrorFileNotFound);
  EXPECT_TRUE(RemoveDirectory(In(dir, "d")));

  // The current directory belongs to the whole process. It is put back before dir is destroyed,
  // since Windows does not remove a directory that is still some process's current one.
  const std::string saved = GetCurrentDirectory();
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(SetCurrentDirectory(dir.Path().string()));
  EXPECT_EQ(fs::path(GetCurrentDirectory()), dir.Path());
  ASSERT_TRUE(SetCurrentDirectory(saved));
  EXPECT_FALSE(SetCurrentDirectory(In(dir, "none")));
  EXPECT_EQ(LastError(), ErrorFileNotFound);
}

TEST(Win32OsFiles, MoveRefusesAnExistingTargetReplaceDoesNot) {
  TTempDir dir;
  WriteFileText(In(dir, "a"), "A");
  WriteFileText(In(dir, "b"), "B");
  EXPECT_FALSE(MoveFile(In(dir, "a"), In(dir, "b")));
  EXPECT_EQ(LastError(), ErrorAlreadyExists);
  EXPECT_EQ(ReadFileText(In(dir, "b")), "B");
  // Uses the same source again, so the refused move above must have left "a" in place.
  EXPECT_TRUE(ReplaceFile(In(dir, "a"), In(dir, "b")));
  EXPECT_FALSE(fs::exists(In(dir, "a")));
  EXPECT_EQ(ReadFileText(In(dir, "b")), "A");
}

// (Windows also refuses SetFileDate on it with access denied; wine running
// as root lets the open for writing through, so that is not checked here.)
TEST(Win32OsFiles, ReadOnlyFilesRefuseDeletion) {
  TTempDir dir;
  const std::string name = In(dir, "ro");
  WriteFileText(name, "x");
  ASSERT_EQ(SetFileAttributes(name, faReadOnly), 0);
  EXPECT_FALSE(DeleteFile(name));
  EXPECT_TRUE(IsAccessDenied(LastError()));
  // The bit is cleared to show that it alone stood in the way, and so that the file can be
  // removed.
  ASSERT_EQ(SetFileAttributes(name, 0), 0);
  EXPECT_TRUE(DeleteFile(name));
}

TEST(Win32OsFiles, SetFileDateSetsTheLastWriteTimeOnly) {
  TTempDir dir;
  const std::string name = In(dir, "f");
  WriteFileText(name, "x");
  struct Case {
    const char* Fault;
    std::int32_t Date;
    int Result;
  } const cases[] = {
      {"a date of 2017 is set", 0x4A8F5C21, 0},
      {"beyond 2038: the date needs a 64-bit time", static_cast<std::int32_t>(0xF39F5C21u), 0},  // 2101-12-31
      {"no date is never set", NoDosDate, ErrorInvalidParameter},
      {"month 0 is never set", 0x4A1F5C21, ErrorInvalidParameter},
  };
  // Holds the last date that was accepted. The two refused rows must leave the file at 0xF39F5C21
  // from the second row, so a refusal that still wrote something would show.
  std::int32_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fault);
    EXPECT_EQ(SetFileDate(name, c.Date), c.Result);
    if (c.Result == 0) last = c.Date;
    // Read back in two ways, through a directory search and through GetFileDate, which must agree.
    EXPECT_EQ(FindAll(name).at(0).Time, last);
    EXPECT_EQ(GetFileDate(name), last);
  }
  EXPECT_EQ(SetFileDate(In(dir, "none"), 0x4A8F5C21), ErrorFileNotFound);
  EXPECT_EQ(GetFileDate(In(dir, "none")), NoDosDate);
  EXPECT_EQ(ReadFileText(name), "x");
  // The year field is 121, so 1980 + 121 = 2101. From 2044 on the top bit is set and the value is
  // negative as int32_t, so the conversion must not treat negative as invalid, nor squeeze the
  // seconds into 32 bits.
  const auto back = DosDateTimeToUnix(static_cast<std::int32_t>(0xF39F5C21u));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(UnixToDosDateTime(*back), static_cast<std::int32_t>(0xF39F5C21u));
}

TEST(Win32OsFiles, TemporaryNamesAreNewAndUnique) {
  TTempDir dir;
  const std::string temp = GetTempPath();
  ASSERT_FALSE(temp.empty());
  // The closing backslash lets callers append a file name directly.
  EXPECT_EQ(temp.back(), '\\');
  EXPECT_TRUE(fs::is_directory(temp));

  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // The file already exists, empty, when the name is returned; that is what reserves the name
    // against the next call.
    const std::string file = CreateUniqueTempFile(dir.Path().string());
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(fs::path(file).parent_path(), dir.Path());
    const std::string sub = CreateUniqueTempDirectory(dir.Path().string());
    ASSERT_FALSE(sub.empty());
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_TRUE(fs::is_empty(sub));
    EXPECT_EQ(fs::path(sub).parent_path(), dir.Path());
    EXPECT_EQ(sub.find('/'), std::string::npos) << "names in the Windows form";
    names.insert(file);
    names.insert(sub);
  }
  // Three rounds with two names each; a repeated name would collapse in the set and give fewer
  // than 6.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(CreateUniqueTempFile(In(dir, "none")), "");
  EXPECT_EQ(CreateUniqueTempDirectory(In(dir, "none")), "");
  // Speaks for the directory call just above, the last one to fail. The code is 3 because the
  // parent is missing.
  EXPECT_EQ(LastError(), ErrorPathNotFound);
}

TEST(Win32OsFiles, FileViewMapsTheWholeFileAndHoldsItsSharing) {
  TTempDir dir;
  const std::string name = In(dir, "f");
  WriteFileText(name, "mapped bytes");
  WriteFileText(In(dir, "empty"), "");
  {
    TFileView view(name, fmShareDenyWrite);
    ASSERT_NE(view.Data(), nullptr);
    // The mapped bytes carry no closing zero, so the length has to come from Size().
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.Data()), static_cast<std::size_t>(view.Size())),
              "mapped bytes");
    // The second open itself shares everything, so only the view's own deny-write can refuse it.
    EXPECT_FALSE(Opens(name, fmOpenReadWrite | fmShareDenyNone)) << "deny-write holds while the view lives";
    EXPECT_TRUE(Opens(name, fmOpenRead | fmShareDenyWrite));
  }
  EXPECT_TRUE(Opens(name, fmOpenReadWrite | fmShareDenyNone));
  // Windows cannot map a file of length zero, so an empty file looks just like a missing one or a
  // directory: null data and size 0, without an exception. Callers must test Data() before reading
  // and cannot tell the three apart by it.
  for (const std::string& missing : {In(dir, "empty"), In(dir, "none"), dir.Path().string()}) {
    SCOPED_TRACE(missing);
    TFileView view(missing, fmShareDenyNone);
    EXPECT_EQ(view.Data(), nullptr);
    EXPECT_EQ(view.Size(), 0);
  }
}
