// Programs as real toolchains leave them, packed with the built ovlpack:
// mingw-w64 builds (32 and 64 bit, with debug information and stripped)
// keep their section names, their symbols, their output and their exit
// code under wine through packing, repacking and emptying, and their files
// unpack; programs signed by osslsigncode are refused, read as empty, and
// can be signed after packing. Each part is skipped, saying why, when its
// tools are not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestDirs.h"
#include "Wine.h"
#include "carrierTool.h"
#include "cfgArray.h"
#include "peCarrier.h"
#include "runtime/Classes.h"

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::TRun;
using testsupport::TTempDir;
using testsupport::WriteFileText;
using Blob = std::vector<std::uint8_t>;

namespace {

const std::string Pack = std::string(OVL_BIN_DIR) + "/ovlpack/ovlpack";
const std::string Unpack = std::string(OVL_BIN_DIR) + "/ovlunpack/ovlunpack";
const std::string WineRun = std::string(OVL_SOURCE_DIR) + "/tests/wine/wine-run.sh";

// The answer is the exit status of the shell's command -v, which is 0 when the name resolves. Its
// output goes to /dev/null, so that a missing tool shows up as a skip message and not as noise.
bool Installed(const std::string& program) {
  return std::system(("command -v " + Quote(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs line in dir, with the output in the scratch directory beside it.
TRun RunIn(const TTempDir& dir, const std::string& line) {
  // create_directories accepts a directory that is already there, so this can run before each
  // command.
  fs::create_directories(dir.Path() / ".scratch");
  // Because of the cd, the commands in these tests can use plain relative names. When it fails,
  // the && keeps line from running in some other directory.
  return testsupport::RunShell("cd " + Quote(dir.Path().string()) + " && " + line, dir.Path() / ".scratch");
}

const char* const HelloSource = R"(#include <stdio.h>
static const char* greeting = "packed and still running";
int main(int argc, char** argv) {
  printf("%s with %d argument(s), first %s\n", greeting, argc - 1, argc > 1 ? argv[1] : "none");
  return 23;
}
)";

// What the tools and the system say about a program: its section names
// (objdump -h), its symbol table (objdump -t, without the file name line),
// and its run under wine.
struct TView {
  std::vector<std::string> Sections;
  std::string Symbols;
  // No exit status is negative, so -1 cannot pass for the result of a run.
  int Code = -1;
  std::string Out;
};

struct TToolchain {
  const char* Arch;  // i686, x86_64
  bool Stripped;     // built with -g, then stripped by the toolchain's strip
  std::string Tool(const std::string& name) const { return std::string(Arch) + "-w64-mingw32-" + name; }
};

// googletest finds this overload by argument-dependent lookup and uses it to print the parameter
// in its messages; without it the struct would appear as raw bytes.
void PrintTo(const TToolchain& t, std::ostream* os) { *os << t.Arch << (t.Stripped ? " stripped" : " debug"); }

// Test names may hold only letters, digits and underscores, so this cannot share the text of
// PrintTo, which has a space: {"i686", true} becomes i686_stripped.
std::string Name(const ::testing::TestParamInfo<TToolchain>& info) {
  return std::string(info.param.Arch) + (info.param.Stripped ? "_stripped" : "_debug");
}

// Each test gets a directory of its own with a freshly built app.exe. Packing changes that file in
// place, while View and Unpacked report on whatever app.exe is at the moment of the call, so a
// test must take its reference view before it packs.
class MingwProgram : public ::testing::TestWithParam<TToolchain> {
protected:
  void SetUp() override {
    const TToolchain& t = GetParam();
    // GTEST_SKIP returns from SetUp, and googletest then does not run the test body.
    if (!Installed(t.Tool("gcc")) || !Installed(t.Tool("objdump"))) GTEST_SKIP() << t.Tool("gcc") << " not installed";
    if (!Installed("wine")) GTEST_SKIP() << "wine not installed";
    WriteFileText(dir / "hello.c", HelloSource);
    // With -g the program has sections such as .debug_info, whose names are longer than the 8
    // bytes a PE section header offers. They are kept in the string table behind the symbol table,
    // so objdump can show them only if that table survives packing.
    TRun built = RunIn(dir, Quote(t.Tool("gcc")) + " -g -O1 -o app.exe hello.c");
    ASSERT_EQ(built.Code, 0) << built.Err;
    if (t.Stripped) {
      built = RunIn(dir, Quote(t.Tool("strip")) + " app.exe");
      ASSERT_EQ(built.Code, 0) << built.Err;
    }
    fs::create_directories(dir.Path() / "in/sub");
    fs::create_directories(dir.Path() / "more");
    WriteFileText(dir / "in/a.txt", "first\n");
    WriteFileText(dir / "in/sub/b.ini", std::string(3000, 'b'));
    WriteFileText(dir / "more/c.txt", "third\n");
  }

  TView View() {
    const TToolchain& t = GetParam();
    TView view;
    const TRun headers = RunIn(dir, Quote(t.Tool("objdump")) + " -h app.exe");
    EXPECT_EQ(headers.Code, 0) << headers.Err;
    std::istringstream lines(headers.Out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string index, name;
      // A section's row starts with its number, as in "0 .text 00001a00", and yields ".text". The
      // headings and the row of flags below each section start with a word and fall out here.
      if (words >> index >> name && !index.empty() && std::all_of(index.begin(), index.end(), ::isdigit)) {
        view.Sections.push_back(name);
      }
    }
    const TRun symbols = RunIn(dir, Quote(t.Tool("objdump")) + " -t app.exe | tail -n +3");
    EXPECT_EQ(symbols.Code, 0) << symbols.Err;
    view.Symbols = symbols.Out;
    // The argument "one" makes the output depend on argc and argv too, so a packed program that
    // lost its command line would differ.
    const TRun run = RunIn(dir, testsupport::WineEnvironment() + Quote(WineRun) + " app.exe one");
    view.Code = run.Code;
    view.Out = run.Out;
    return view;
  }

  // These are EXPECT checks, so one call reports each part that differs instead of stopping at the
  // first.
  void ExpectSameView(const TView& before) {
    const TView now = View();
    EXPECT_EQ(now.Sections, before.Sections);
    EXPECT_EQ(now.Symbols, before.Symbols);
    EXPECT_EQ(now.Code, before.Code);
    EXPECT_EQ(now.Out, before.Out);
  }

  std::map<std::string, Blob> Unpacked() {
    // Files left by an earlier call would otherwise be counted as entries of the present app.exe.
    fs::remove_all(dir.Path() / "out");
    const TRun run = RunIn(dir, Quote(Unpack) + " app.exe out");
    EXPECT_EQ(run.Code, 0) << run.Err;
    // A program without entries may leave no out directory at all; that counts as an empty result,
    // not as a failure.
    return fs::exists(dir.Path() / "out") ? testsupport::TreeFiles(dir.Path() / "out") : std::map<std::string, Blob>{};
  }

  TTempDir dir;
};

TEST_P(MingwProgram, StaysWholeThroughPackingRepackingAndEmptying) {
  // The program runs under wine before and after each step.
  const std::string noWine = testsupport::WineCannotRun(
      std::string(GetParam().Arch) == "x86_64" ? testsupport::TWineProgram::Bits64 : testsupport::TWineProgram::Bits32);
  if (!noWine.empty()) GTEST_SKIP() << noWine;
  const Blob original = ReadFileBytes(dir / "app.exe");
  const TView before = View();
  ASSERT_EQ(before.Code, 23) << before.Out;
  ASSERT_EQ(before.Out, "packed and still running with 1 argument(s), first one\r\n");
  ASSERT_FALSE(before.Sections.empty());
  EXPECT_EQ(Unpacked().size(), 0u) << "the program's symbol tables read as entries";

  {
    SCOPED_TRACE("packed");
    const TRun run = RunIn(dir, Quote(Pack) + " app.exe 'in/*'");
    ASSERT_EQ(run.Code, 0) << run.Err;
    ExpectSameView(before);
    const auto files = Unpacked();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("a.txt"), ReadFileBytes(dir / "in/a.txt"));
    EXPECT_EQ(files.at("sub/b.ini"), ReadFileBytes(dir / "in/sub/b.ini"));
  }
  {
    SCOPED_TRACE("repacked with other files");
    const TRun run = RunIn(dir, Quote(Pack) + " app.exe 'more/*' in/a.txt");
    ASSERT_EQ(run.Code, 0) << run.Err;
    ExpectSameView(before);
    const auto files = Unpacked();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("c.txt"), ReadFileBytes(dir / "more/c.txt"));
    EXPECT_EQ(files.at("a.txt"), ReadFileBytes(dir / "in/a.txt"));
  }
  {
    SCOPED_TRACE("emptied");
    const TRun run = RunIn(dir, Quote(Pack) + " app.exe");
    ASSERT_EQ(run.Code, 0) << run.Err;
    ExpectSameView(before);
    EXPECT_EQ(Unpacked().size(), 0u);
    // The end mark at the overlay start, so that every reader sees an empty
    // archive, and the linker's tables right behind it (none: the file is
    // the linker's again).
    const Blob emptied = ReadFileBytes(dir / "app.exe");
    const auto overlay = TExeCfgArrayReader::OpenOverlay(dir / "app.exe", rtl::fmOpenRead | rtl::fmShareDenyWrite);
    ASSERT_NE(overlay, nullptr);
    const auto start = static_cast<std::size_t>(overlay->Position());
    if (start == original.size()) {
      EXPECT_EQ(emptied, original);
    } else {
      ASSERT_EQ(emptied.size(), original.size() + 1);
      EXPECT_EQ(emptied.at(start), 0) << "no end mark";
      EXPECT_EQ(Blob(emptied.begin() + static_cast<std::ptrdiff_t>(start) + 1, emptied.end()),
                Blob(original.begin() + static_cast<std::ptrdiff_t>(start), original.end()));
    }
  }
}

TEST_P(MingwProgram, TheLinkersChecksumIsTheOneComputedHere) {
  const Blob file = ReadFileBytes(dir / "app.exe");
  rtl::TMemoryStream stream;
  stream.WriteBuffer(file);
  // Offset 60 of a DOS header holds the position of the PE header, low byte first. Two of its
  // bytes are read, which is enough for a position below 65536: 0x80 and 0x00 give 128.
  const std::size_t nt = std::size_t{file[60]} | std::size_t{file[61]} << 8;
  // The signature and the COFF header take 4 + 20 bytes, and CheckSum lies 64 bytes into the
  // optional header in both the 32-bit and the 64-bit layout. With nt = 128 the field is at 216.
  const std::size_t at = nt + 24 + 64;
  const std::uint32_t stored = std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 |
                               std::uint32_t{file[at + 2]} << 16 | std::uint32_t{file[at + 3]} << 24;
  ASSERT_NE(stored, 0u) << "the linker set no checksum";
  // The position is passed along because the field must not count towards its own sum.
  EXPECT_EQ(ovl::PeCheckSum(stream, static_cast<std::int64_t>(at)), stored);
}

INSTANTIATE_TEST_SUITE_P(Toolchains, MingwProgram,
                         ::testing::Values(TToolchain{"i686", false}, TToolchain{"i686", true},
                                           TToolchain{"x86_64", false}, TToolchain{"x86_64", true}),
                         Name);

// ---- Signed programs ---------------------------------------------------------------

class SignedProgram : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"i686-w64-mingw32-gcc", "osslsigncode", "openssl"}) {
      if (!Installed(tool)) GTEST_SKIP() << tool << " not installed";
    }
    const std::string noWine = testsupport::WineCannotRun(testsupport::TWineProgram::Bits32);
    if (!noWine.empty()) GTEST_SKIP() << noWine;
    WriteFileText(dir / "hello.c", HelloSource);
    TRun run = RunIn(dir, "i686-w64-mingw32-gcc -g -O1 -o plain.exe hello.c");
    ASSERT_EQ(run.Code, 0) << run.Err;
    run = RunIn(dir,
                "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                "-subj /CN=ovlpack-test");
    ASSERT_EQ(run.Code, 0) << run.Err;
    WriteFileText(dir / "a.txt", "first\n");
  }
  // Signs in into out with the test certificate.
  void Sign(const std::string& in, const std::string& out) {
    const TRun run = RunIn(dir,
                           "osslsigncode sign -certs cert.pem -key key.pem -in " + Quote(in) + " -out " + Quote(out));
    ASSERT_EQ(run.Code, 0) << run.Out << run.Err;
  }
  bool Verifies(const std::string& file) {
    return RunIn(dir, "osslsigncode verify -CAfile cert.pem -in " + Quote(file)).Code == 0;
  }
  TTempDir dir;
};

TEST_F(SignedProgram, IsRefusedUntouchedReadsAsEmptyAndIsStrippedOnRequest) {
  Sign("plain.exe", "app.exe");
  ASSERT_TRUE(Verifies("app.exe"));
  const Blob signedProgram = ReadFileBytes(dir / "app.exe");

  TRun run = RunIn(dir, Quote(Pack) + " app.exe a.txt");
  EXPECT_EQ(run.Code, 1);
  EXPECT_NE(run.Err.find("app.exe is signed, and packing would destroy its signature: sign it after packing"),
            std::string::npos)
      << run.Err;
  // A refusal must come before the first write: the file is compared byte for byte, signature
  // included.
  EXPECT_EQ(ReadFileBytes(dir / "app.exe"), signedProgram);
  EXPECT_TRUE(Verifies("app.exe"));

  run = RunIn(dir, Quote(Unpack) + " app.exe out");
  EXPECT_EQ(run.Code, 0) << run.Err;
  // Both outcomes mean that nothing was unpacked: no directory, or an empty one.
  EXPECT_TRUE(!fs::exists(dir.Path() / "out") || fs::is_empty(dir.Path() / "out")) << "the certificate was unpacked";

  run = RunIn(dir, Quote(Pack) + " --strip-signature app.exe a.txt");
  EXPECT_EQ(run.Code, 0) << run.Err;
  // The signature was given up on request, so verification has to fail now, while the program must
  // still run and list its sections.
  EXPECT_FALSE(Verifies("app.exe"));
  run = RunIn(dir, testsupport::WineEnvironment() + Quote(WineRun) + " app.exe");
  EXPECT_EQ(run.Code, 23) << run.Out;
  run = RunIn(dir, "i686-w64-mingw32-objdump -h app.exe");
  EXPECT_EQ(run.Code, 0) << run.Err;
  run = RunIn(dir, Quote(Unpack) + " app.exe out2 && cat out2/a.txt");
  EXPECT_EQ(run.Out, "first\n") << run.Err;
}

TEST_F(SignedProgram, SignedAfterPackingVerifiesAndReadsAsBefore) {
  // Here the signature is put on a file that already holds entries, so the unpacker has to find
  // them with the certificate data present as well.
  TRun run = RunIn(dir, "cp plain.exe packed.exe && " + Quote(Pack) + " packed.exe a.txt");
  ASSERT_EQ(run.Code, 0) << run.Err;
  Sign("packed.exe", "app.exe");
  EXPECT_TRUE(Verifies("app.exe"));
  run = RunIn(dir, Quote(Unpack) + " app.exe out && cat out/a.txt");
  EXPECT_EQ(run.Out, "first\n") << run.Err;
  // Exactly one file shows that the certificate is not taken for a further entry.
  EXPECT_EQ(testsupport::TreeFiles(dir.Path() / "out").size(), 1u);
  run = RunIn(dir, testsupport::WineEnvironment() + Quote(WineRun) + " app.exe");
  EXPECT_EQ(run.Code, 23) << run.Out;
}

}  // namespace
