// Streams, exceptions and the top-level report, components, DOS dates.
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "runtime/Classes.h"
#include "runtime/DosDate.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

using namespace rtl;
using testsupport::Bytes;
using testsupport::TTempDir;

namespace {

// Byte i is (7i + 3) mod 256: index 36 gives 255, index 37 wraps to 6. Because 7 shares no factor
// with 256, the pattern repeats only after 256 bytes, so data shifted by less than that never
// compares equal.
std::vector<std::uint8_t> Iota(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// Built from the iterator range, so zero bytes inside the data stay in the string.
std::string Text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// A stream that only knows Read/Write/Seek, to exercise the defaults of
// TStream (Size by seeking) against a plain memory stream.
class TSeekOnlyStream : public TStream {
public:
  explicit TSeekOnlyStream(std::vector<std::uint8_t> data) {
    Inner.WriteBuffer(data);
    // WriteBuffer leaves Inner at its end; without the rewind a first read would find nothing.
    Inner.SetPosition(0);
  }
  std::int64_t Read(std::span<std::uint8_t> b) override { return Inner.Read(b); }
  std::int64_t Write(std::span<const std::uint8_t> b) override { return Inner.Write(b); }
  std::int64_t Seek(std::int64_t o, TSeekOrigin r) override { return Inner.Seek(o, r); }
  void SetSize(std::int64_t n) override { Inner.SetSize(n); }

private:
  TMemoryStream Inner;
};

}  // namespace

// ---- memory streams ----------------------------------------------------------

TEST(MemoryStream, WritesGrowReadsStopAtTheEndAndSeeksFromEachOrigin) {
  TMemoryStream s;
  const auto data = Iota(1000);
  s.WriteBuffer(data);
  EXPECT_EQ(s.Size(), 1000);
  EXPECT_EQ(s.Position(), 1000);
  EXPECT_GE(s.Capacity(), 1000);

  // 1000 - 10 = 990, which leaves ten bytes for the fifty-byte read that follows.
  EXPECT_EQ(s.Seek(-10, TSeekOrigin::End), 990);
  std::vector<std::uint8_t> tail(50);
  EXPECT_EQ(s.Read(tail), 10) << "a read past the end returns what is there";
  EXPECT_EQ(std::vector<std::uint8_t>(tail.begin(), tail.begin() + 10),
            std::vector<std::uint8_t>(data.end() - 10, data.end()));
  // At the very end a plain Read answers 0 and does not raise; only the exact ReadBuffer treats
  // missing bytes as an error.
  EXPECT_EQ(s.Read(tail), 0);

  EXPECT_EQ(s.Seek(100, TSeekOrigin::Beginning), 100);
  EXPECT_EQ(s.Seek(-40, TSeekOrigin::Current), 60);
  // 60 - 61 would be offset -1. The refusal comes back as a return value, not as an exception, so
  // a caller has to look at it.
  EXPECT_EQ(s.Seek(-61, TSeekOrigin::Current), -1) << "before the start is refused";
  EXPECT_EQ(s.Position(), 60) << "a refused seek leaves the position alone";
  std::vector<std::uint8_t> one(1);
  s.ReadBuffer(one);
  EXPECT_EQ(one[0], data[60]);
}

TEST(MemoryStream, WriteBeyondTheEndFillsTheGapWithZeros) {
  TMemoryStream s;
  s.WriteBuffer(Bytes("ab"));
  // Two bytes are stored, so this seek goes three past the end. It is accepted, and the write then
  // has to fill offsets 2 to 4.
  s.Seek(5, TSeekOrigin::Beginning);
  s.WriteBuffer(Bytes("z"));
  // The explicit length 6 is needed: without it the expected string would end at the first zero
  // byte, as "ab".
  EXPECT_EQ(Text({s.Bytes().begin(), s.Bytes().end()}), std::string("ab\0\0\0z", 6));
}

TEST(MemoryStream, SetSizeCutsAndGrowsAndKeepsThePositionInside) {
  TMemoryStream s;
  s.WriteBuffer(Iota(100));
  // The position stood at 100 after the write; cutting the stream to 10 bytes has to pull it back
  // to the new end.
  s.SetSize(10);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Position(), 10);
  s.SetSize(20);
  EXPECT_EQ(s.Size(), 20);
  // Offset 15 held 15 * 7 + 3 = 108 before the cut, so a leftover byte would show here as a value
  // other than zero.
  EXPECT_EQ(s.Bytes()[15], 0) << "grown bytes are zero even where old data was";
  EXPECT_THROW(s.SetSize(-1), EStreamError);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

namespace {
// The shape of a mapped-file stream: memory that is not the stream's own.
class TAttached : public TMemoryStream {
public:
  // Only the address and the length are handed over, so the vector has to outlive the stream and
  // must not be reallocated while it is attached.
  explicit TAttached(std::vector<std::uint8_t>& memory) {
    SetPointer(memory.data(), static_cast<std::int64_t>(memory.size()));
  }
};
}  // namespace

TEST(MemoryStream, AttachedMemoryIsReadButNeverWrittenOrResized) {
  std::vector<std::uint8_t> memory = Iota(64);
  const auto original = memory;
  TAttached s(memory);
  EXPECT_EQ(s.Size(), 64);
  // Capacity counts the stream's own storage, of which an attached stream has none, although its
  // Size is 64.
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Memory(), memory.data());
  std::vector<std::uint8_t> back(64);
  s.ReadBuffer(back);
  EXPECT_EQ(back, original);
  // Back at the start there are 64 bytes ahead, so the write below is refused because the memory
  // is not the stream's own and not for lack of room.
  s.SetPosition(0);
  // Write reports the refusal as a negative count; WriteBuffer turns the same refusal into an
  // exception.
  EXPECT_LT(s.Write(Bytes("x")), 0);
  EXPECT_THROW(s.WriteBuffer(Bytes("x")), EWriteError);
  EXPECT_THROW(s.SetSize(10), EStreamError);
  EXPECT_EQ(memory, original);
}

// ---- exact reads and writes, copying -----------------------------------------

TEST(Stream, ExactReadAndWriteRaiseTheFixedErrors) {
  TMemoryStream s;
  s.WriteBuffer(Iota(3));
  // Three bytes lie ahead and four are asked for, the smallest shortfall that makes an exact read
  // fail.
  s.SetPosition(0);
  std::vector<std::uint8_t> four(4);
  try {
    s.ReadBuffer(four);
    FAIL() << "a short exact read must raise";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
    EXPECT_STREQ(e.ClassName(), "EReadError");
  }
  std::vector<std::uint8_t> none;
  EXPECT_NO_THROW(s.ReadBuffer(none)) << "reading nothing at the end is no error";

  std::vector<std::uint8_t> memory(2);
  TAttached readOnly(memory);
  try {
    readOnly.WriteBuffer(Bytes("abc"));
    FAIL() << "a refused exact write must raise";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
    EXPECT_STREQ(e.ClassName(), "EWriteError");
  }
}

TEST(Stream, DefaultSizeSeeksToTheEndAndBack) {
  TSeekOnlyStream s(Iota(77));
  // Position 5 is neither end of the stream, so a Size that measured by seeking and forgot to
  // return would leave 77 and be noticed.
  s.SetPosition(5);
  EXPECT_EQ(s.Size(), 77);
  EXPECT_EQ(s.Position(), 5);
}

TEST(Stream, CopyFromStartsAtTheSourcePositionAndZeroMeansEverything) {
  // The length, 204817, is odd, so with chunks of any even size the last one is partial and the
  // copy's final short step is covered too.
  const auto data = Iota(200 * 1024 + 17);  // more than one internal chunk
  TMemoryStream source;
  source.WriteBuffer(data);

  struct Case {
    const char* Name;
    std::int64_t Start, Count, Expected;
  } const cases[] = {
      {"count from the current position", 100, 1000, 1000},
      {"zero rewinds and copies all", 5000, 0, static_cast<std::int64_t>(data.size())},
      {"zero on a source already at its end", static_cast<std::int64_t>(data.size()), 0,
       static_cast<std::int64_t>(data.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream target;
    // Each copy moves the source, so every case sets its own start and does not depend on the one
    // before.
    source.SetPosition(c.Start);
    EXPECT_EQ(target.CopyFrom(source, c.Count), c.Expected);
    // With a count of zero the copy begins at offset 0 whatever Start was; otherwise it begins at
    // Start.
    const std::int64_t from = c.Count == 0 ? 0 : c.Start;
    // This has to stop the test on a mismatch: the std::equal below takes its length from target
    // alone and would run past the end of data if target were too long.
    ASSERT_EQ(target.Size(), c.Expected);
    EXPECT_TRUE(
        std::equal(target.Bytes().begin(), target.Bytes().end(), data.begin() + static_cast<std::ptrdiff_t>(from)));
  }
  // Ten bytes are left and eleven are requested. An explicit count is exact, so the copy raises
  // and does not return a smaller number.
  source.SetPosition(static_cast<std::int64_t>(data.size()) - 10);
  TMemoryStream target;
  EXPECT_THROW(target.CopyFrom(source, 11), EReadError) << "more than is left";
}

// ---- exceptions and the top-level report -------------------------------------

TEST(StreamViews, ASpanIsReadInPlaceAndNeverWritten) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  rtl::TSpanStream s(bytes);
  std::array<std::uint8_t, 8> got{};
  // The buffer has room for eight bytes and the span holds five, so the count returned is the
  // span's length.
  EXPECT_EQ(s.Read(got), 5);
  EXPECT_EQ(s.Memory(), bytes.data());  // no copy
  EXPECT_EQ(s.Write(bytes), -1);
  EXPECT_THROW(s.SetSize(1), rtl::EStreamError);
}

TEST(StreamViews, ASubStreamReadsOnlyItsWindowWhereverTheBaseStands) {
  rtl::TMemoryStream base;
  std::vector<std::uint8_t> all(100);
  // Each byte holds its own offset in the base, so a value read through a view tells directly
  // where it came from.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  // The write leaves the base at its end, offset 100. A view that read from the base's current
  // position would get nothing.
  base.Write(all);
  rtl::TSubStream a(base, 10, 5);
  rtl::TSubStream b(base, 50, 3);
  std::array<std::uint8_t, 2> two{};
  std::array<std::uint8_t, 16> rest{};
  EXPECT_EQ(a.Size(), 5);
  ASSERT_EQ(a.Read(two), 2);
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{10, 11}));
  ASSERT_EQ(b.Read(two), 2);  // the other view moves the base ...
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{50, 51}));
  // Two of the five bytes are already read, so a request for sixteen yields the remaining three,
  // from base offsets 12 to 14.
  ASSERT_EQ(a.Read(rest), 3);  // ... and this one reads on where it stood, never past its end
  EXPECT_EQ(rest[0], 12);
  EXPECT_EQ(rest[2], 14);
  EXPECT_EQ(a.Read(rest), 0);
  EXPECT_EQ(a.Seek(-1, rtl::TSeekOrigin::Beginning), -1);
  // A seek past the window's end is accepted, 5 + 1 = 6, unlike one before its start; reading from
  // there gives 0 bytes.
  EXPECT_EQ(a.Seek(1, rtl::TSeekOrigin::End), 6);
  EXPECT_EQ(a.Read(rest), 0);
  EXPECT_EQ(a.Write(all), -1);
  EXPECT_THROW(a.SetSize(0), rtl::EStreamError);

  // A window that reaches past the base's end reads short, exactly as a
  // file cut off there.
  rtl::TSubStream cut(base, 98, 10);
  // The window claims offsets 98 to 107, but the base ends at 100. Only two of the ten bytes
  // exist, so the exact read must raise.
  EXPECT_THROW(cut.ReadBuffer(std::span<std::uint8_t>(rest).first(10)), rtl::EReadError);
}

TEST(Exceptions, ClassNamesAndAssertionFormat) {
  struct Case {
    // A reference to the base class, so ClassName has to find the real class by virtual dispatch.
    // It also means that the exceptions must be named objects that outlive the loop.
    const Exception& E;
    const char* Name;
  };
  const EFOpenError open("x");
  const EFCreateError create("x");
  const EOSError os("x");
  const EStreamError stream("x");
  for (const Case c :
       {Case{open, "EFOpenError"}, Case{create, "EFCreateError"}, Case{os, "EOSError"}, Case{stream, "EStreamError"}}) {
    EXPECT_STREQ(c.E.ClassName(), c.Name);
  }
  EXPECT_NE(dynamic_cast<const EStreamError*>(&open), nullptr) << "open errors are stream errors";
  try {
    AssertionFailed("Name is empty", "cfgArray.cpp", 42);
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "Name is empty (cfgArray.cpp, line 42)");
  }
  try {
    RaiseOSError(22);
  } catch (const EOSError& e) {
    // The system's text for code 22 is asked for at run time, since its wording depends on the
    // platform; only the fixed prefix is spelled out.
    EXPECT_EQ(e.Message(), "System Error.  Code: 22.\n" + SysErrorMessage(22));
  }
}

TEST(Exceptions, ReportAddsAFullStopOnlyWhenTheMessageLacksOne) {
  struct Case {
    const char* Message;
    const char* Shown;
  } const cases[] = {
      {"Stream read error", "Stream read error."},
      {"Cannot open file \"a\". No such file or directory.", "Cannot open file \"a\". No such file or directory."},
      {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    const std::string report = ExceptionReport(EReadError(c.Message), "ovlpack");
    const std::string head = "Exception EReadError in module ovlpack at ";
    ASSERT_EQ(report.substr(0, head.size()), head);
    // Between head and the first full stop with a line end stands the address, which differs from
    // run to run. The comparison therefore starts two characters later; for an empty message that
    // rest is just ".\n".
    const auto lineEnd = report.find(".\n");
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(report.substr(lineEnd + 2), std::string(c.Shown) + "\n");
    EXPECT_EQ(report.find('\r'), std::string::npos) << "POSIX line ends";
  }
}

namespace {
// The message lacks its final full stop, so the report has to add one after "Gone".
int ThrowingBody(std::span<const std::string>) { throw EFOpenError("Cannot open file \"x\". Gone"); }
// Succeeds only when it gets exactly the arguments after the program name; "b" at index 1 shows
// that argv[0] was left out.
int NormalBody(std::span<const std::string> args) { return args.size() == 2 && args[1] == "b" ? 0 : 3; }
}  // namespace

TEST(Exceptions, RunProgramReportsOnStandardErrorAndEndsWithCodeOne) {
  // A full path, while the report is expected to name only its last part, "ovlpack". The arrays
  // are writable because argv holds plain char pointers.
  char program[] = "/usr/local/bin/ovlpack";
  char a[] = "a";
  char b[] = "b";
  char* argv[] = {program, a, b, nullptr};
  testing::internal::CaptureStderr();
  const int code = RunProgram(3, argv, ThrowingBody);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.rfind("Exception EFOpenError in module ovlpack at ", 0), 0u) << err;
  EXPECT_NE(err.find(".\nCannot open file \"x\". Gone.\n"), std::string::npos) << err;
  // A normal return passes the body's own code through: 0 here, where wrong arguments would have
  // given 3.
  EXPECT_EQ(RunProgram(3, argv, NormalBody), 0);
}

namespace {
int ContextBody(std::span<const std::string> args) {
  // A context whose exception was caught on the way is not reported later.
  try {
    const TErrorContext gone("while doing what succeeded in the end");
    throw EReadError(SReadError);
  } catch (const EReadError&) {
  }
  // The contexts below are destroyed in reverse order when the exception leaves, which gives the
  // report its innermost-first order: inner, passed, outer.
  const TErrorContext outer("while reading the carrier \"app.exe\"");
  // What it describes went well, but the object is still in scope at the throw, so its line
  // appears in the report too.
  const TErrorContext passed("while doing what went well");
  // Called without arguments, the body leaves normally. The contexts are then destroyed without an
  // exception in flight and must leave no line.
  if (args.empty()) return 0;
  const TErrorContext inner("while storing \"a.txt\"");
  throw EReadError(SReadError);
}
}  // namespace

// The report keeps its form; what the program was doing follows it, one
// line per context the exception left, innermost first.
TEST(Exceptions, ContextLinesFollowTheReport) {
  char program[] = "ovlpack";
  char a[] = "a";
  char* argv[] = {program, a, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunProgram(2, argv, ContextBody), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("Exception EReadError in module ovlpack at [0-9A-F]+\\.\n"
                                               "Stream read error\\.\n"
                                               "while storing \"a\\.txt\"\n"
                                               "while doing what went well\n"
                                               "while reading the carrier \"app\\.exe\"\n")))
      << err;
  testing::internal::CaptureStderr();
  // With argc 1 the body gets no arguments and returns 0. The exception it caught on the way must
  // not bring any output.
  EXPECT_EQ(RunProgram(1, argv, ContextBody), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // ThrowingBody has no context of its own, so any "while" line here would have been carried over
  // from a run before it.
  EXPECT_EQ(RunProgram(1, argv, ThrowingBody), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("while"), std::string::npos) << "a context of an earlier run";
}

TEST(ExceptionsDeathTest, AProgramThatThrowsExitsWithCodeOne) {
  char program[] = "prog";
  char* argv[] = {program, nullptr};
  // EXPECT_EXIT runs the statement in a child process. RunProgram returns its code and does not
  // end the process, so std::exit is needed to turn the 1 into an exit status.
  EXPECT_EXIT(std::exit(RunProgram(1, argv, ThrowingBody)), testing::ExitedWithCode(1),
              "Exception EFOpenError in module prog at");
}

// ---- components -------------------------------------------------------------

namespace {
class TProbe : public TComponent {
public:
  TProbe(TComponent* owner, std::vector<int>& log, int id) : TComponent(owner), Log(log), Id(id) {}
  // A derived destructor's body runs before the base class destructor, so an owner logs its id
  // before the components it owns log theirs.
  ~TProbe() override { Log.push_back(Id); }

private:
  std::vector<int>& Log;
  int Id;
};
}  // namespace

TEST(Component, AnOwnerDestroysWhatItOwnsNewestFirst) {
  // Declared outside the block because the probes keep a reference to it and write to it while
  // they are destroyed.
  std::vector<int> log;
  {
    TProbe root(nullptr, log, 0);
    TProbe& child = TComponent::CreateOwned<TProbe>(root, log, 1);
    TComponent::CreateOwned<TProbe>(child, log, 2);
    TComponent::CreateOwned<TProbe>(root, log, 3);
    EXPECT_EQ(child.Owner(), &root);
    // Only direct children count: 1 and 3 belong to root, while 2 belongs to child.
    EXPECT_EQ(root.ComponentCount(), 2u);
    EXPECT_TRUE(log.empty());
  }
  // Root logs 0 first, then its newest child 3, then 1, which in turn destroys its own child 2.
  EXPECT_EQ(log, (std::vector<int>{0, 3, 1, 2}));
}

// ---- DOS date-time ----------------------------------------------------------

namespace {

// Takes the fields as local time in the zone of the process, the same view that the DOS conversion
// uses. std::tm counts years from 1900 and months from 0.
std::time_t Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime find out whether summer time applies on that date; a fixed 0
  // would shift summer dates by an hour in zones that have it.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Packs from the top: seven bits of years since 1980, four of month, five of day, five of hour,
// six of minute and five of seconds halved. Nothing is checked, so the tests can also build dates
// that do not exist. From 2044 on, 64 << 25 sets bit 31 and the result is negative.
constexpr std::int32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(((year - 1980) << 25) | (month << 21) | (day << 16) |
                                                              (hour << 11) | (minute << 5) | (second / 2)));
}

}  // namespace

TEST(DosDate, PacksLocalFieldsAndRoundsOddSecondsDown) {
  // The worked example of doc/dos-date-time.md.
  EXPECT_EQ(Dos(2024, 2, 29, 13, 45, 58), 0x585D6DBD);
  struct Case {
    int Y, Mo, D, H, Mi, S;
  } const cases[] = {
      {1980, 1, 1, 0, 0, 0},      {2024, 2, 29, 13, 45, 58},  {2024, 2, 29, 13, 45, 59},
      {1999, 12, 31, 23, 59, 59}, {2043, 12, 31, 23, 59, 58}, {2044, 1, 1, 0, 0, 0},  // the sign bit
      {2107, 12, 31, 23, 59, 58},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Y) + "-" + std::to_string(c.Mo) + "-" + std::to_string(c.D) + " " +
                 std::to_string(c.H) + ":" + std::to_string(c.Mi) + ":" + std::to_string(c.S));
    const std::time_t t = Local(c.Y, c.Mo, c.D, c.H, c.Mi, c.S);
    const std::int32_t dos = UnixToDosDateTime(t);
    EXPECT_EQ(dos, Dos(c.Y, c.Mo, c.D, c.H, c.Mi, c.S));
    ASSERT_TRUE(IsValidDosDateTime(dos));
    const auto back = DosDateTimeToUnix(dos);
    ASSERT_TRUE(back.has_value());
    // The format stores seconds in steps of two: 13:45:59 packs as 29 and comes back as 58, one
    // second less than t.
    EXPECT_EQ(*back, t - (c.S % 2)) << "round trip to the even second";
  }
}

TEST(DosDate, TimesOutsideTheDosYearsHaveNoDate) {
  // One second before the first moment the format can hold, local time.
  EXPECT_EQ(UnixToDosDateTime(Local(1980, 1, 1, 0, 0, 0) - 1), NoDosDate);
  // Seven bits of year reach 1980 + 127 = 2107, so the first second of 2108 is already outside.
  EXPECT_EQ(UnixToDosDateTime(Local(2108, 1, 1, 0, 0, 0)), NoDosDate);
  EXPECT_EQ(UnixToDosDateTime(0), NoDosDate);
}

// The UTC form of reproducible archives: the same value in every zone,
// the calendar as gmtime gives it, every leap rule (2000 yes, 2100 no)
// and both ends of the DOS years.
TEST(DosDate, UtcFieldsAreTheCalendarsInEveryZone) {
  EXPECT_EQ(UnixToUtcDosDateTime(1700000000), Dos(2023, 11, 14, 22, 13, 20));
  EXPECT_EQ(UnixToUtcDosDateTime(951782400), Dos(2000, 2, 29, 0, 0, 0));
  EXPECT_EQ(UnixToUtcDosDateTime(4107542399), Dos(2100, 2, 28, 23, 59, 58));
  EXPECT_EQ(UnixToUtcDosDateTime(4107542400), Dos(2100, 3, 1, 0, 0, 0));
  EXPECT_EQ(UnixToUtcDosDateTime(315532800), Dos(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(UnixToUtcDosDateTime(315532799), NoDosDate);
  EXPECT_EQ(UnixToUtcDosDateTime(4354819199), Dos(2107, 12, 31, 23, 59, 58));
  EXPECT_EQ(UnixToUtcDosDateTime(4354819200), NoDosDate);
  EXPECT_EQ(UnixToUtcDosDateTime(-86400), NoDosDate);
  // A sweep across the whole range, a week and an hour and a bit apart.
  for (std::int64_t t = 315532800; t < 4354819200; t += 7 * 86400 + 3607) {
    const std::time_t when = static_cast<std::time_t>(t);
    const std::tm* utc = std::gmtime(&when);
    ASSERT_NE(utc, nullptr);
    ASSERT_EQ(UnixToUtcDosDateTime(when),
              Dos(utc->tm_year + 1900, utc->tm_mon + 1, utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec))
        << t;
  }
}

TEST(DosDate, ValuesThatAreNoDateAreRefusedNotGuessed) {
  // A valid value, checked by itself at the end. One case keeps its upper bits and puts 30 into
  // the seconds field, which would mean 60 seconds although it fits in five bits. Months 13 and 15
  // fit in their four bits in the same way, so each field needs a range check.
  const std::int32_t good = Dos(2001, 6, 15, 12, 30, 20);
  struct Case {
    const char* Name;
    std::int32_t Value;
  } const cases[] = {
      {"no date", NoDosDate},
      {"zero", 0},
      {"month 0", Dos(2001, 0, 15, 12, 30, 20)},
      {"month 13", Dos(2001, 13, 15, 12, 30, 20)},
      {"month 15", Dos(2001, 15, 15, 12, 30, 20)},
      {"day 0", Dos(2001, 6, 0, 12, 30, 20)},
      {"day 31 of June", Dos(2001, 6, 31, 12, 30, 20)},
      {"day 32", Dos(2001, 1, 31, 12, 30, 20) + (1 << 16)},
      {"29 February of a common year", Dos(2001, 2, 29, 0, 0, 0)},
      {"29 February 2100", Dos(2100, 2, 29, 0, 0, 0)},
      {"hour 24", Dos(2001, 6, 15, 24, 0, 0)},
      {"minute 60", Dos(2001, 6, 15, 12, 60, 0)},
      {"seconds field 30", (good & ~0x1F) | 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(IsValidDosDateTime(c.Value));
    EXPECT_FALSE(DosDateTimeToUnix(c.Value).has_value());
  }
  // The counterpart of the refused 2100: a century year is a leap year only when it divides by
  // 400.
  EXPECT_TRUE(DosDateTimeToUnix(Dos(2000, 2, 29, 0, 0, 0)).has_value()) << "2000 is a leap year";
  EXPECT_TRUE(DosDateTimeToUnix(good).has_value());
}

TEST(DosDate, CurrentTimeIsAValidDate) {
  const std::int32_t now = CurrentDosDateTime();
  EXPECT_TRUE(IsValidDosDateTime(now));
  const auto t = DosDateTimeToUnix(now);
  ASSERT_TRUE(t.has_value());
  // Packing may drop one second, and the clock is read a second time here, so the two times are
  // compared with a small tolerance.
  EXPECT_LE(std::abs(static_cast<long long>(*t - std::time(nullptr))), 5);
}

namespace {

// A claim on a file is one holder's among all handles that ask, by the file
// whatever its name (a hard link too); reading and writing go on, and the
// claim goes with its handle. The stamp of a handle is the file's as it is.
TEST(FileClaim, OneHolderAtATimeReadersFreeAndTheStampFollowsTheFile) {
  const TTempDir dir;
  const std::string name = dir / "carrier.exe";
  const std::string link = dir / "link.exe";
  testsupport::WriteFileText(name, "the image");
  std::error_code noLink;
  std::filesystem::create_hard_link(name, link, noLink);
  const std::string second = noLink ? name : link;

  TFileHandle first = TFileHandle::Open(name, fmOpenRead | fmShareDenyWrite);
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(first.TryClaim());
  TFileHandle other = TFileHandle::Open(second, fmOpenRead | fmShareDenyWrite);
  ASSERT_TRUE(other.Valid());
  EXPECT_FALSE(other.TryClaim());
  EXPECT_TRUE(IsClaimedElsewhere(LastError())) << LastError();
  // A reader that asks for no claim reads as ever.
  TFileHandle reader = TFileHandle::Open(second, fmOpenRead | fmShareDenyNone);
  ASSERT_TRUE(reader.Valid());
  std::array<std::uint8_t, 9> bytes{};
  EXPECT_EQ(reader.Read(bytes), 9);

  TFileStamp stamp, again, byName;
  ASSERT_TRUE(GetHandleStamp(first, stamp));
  EXPECT_TRUE(stamp.Regular);
  EXPECT_EQ(stamp.Size, 9);
  ASSERT_TRUE(GetFileStamp(second, byName));
  EXPECT_TRUE(byName.Same(stamp));
  first.Close();
  EXPECT_TRUE(other.TryClaim()) << "the claim stayed after its handle closed";
  reader.Close();
  other.Close();
  testsupport::WriteFileText(name, "another image");
  ASSERT_TRUE(GetFileStamp(name, again));
  EXPECT_FALSE(again.Same(stamp)) << "a file written again keeps its stamp";
}

}  // namespace
