#include "Wine.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"

namespace testsupport {

std::string WineEnvironment() {
  const std::filesystem::path wine = std::filesystem::path(OVL_BIN_DIR) / "wine";
  std::filesystem::create_directories(wine / "tmp");
  return "TMPDIR='" + (wine / "tmp").string() + "' WINEPREFIX='" + (wine / "prefix").string() + "' ";
}

std::string WineCannotRun(TWineProgram kind) {
  static std::mutex lock;
  static std::map<TWineProgram, std::string> answers;
  const std::lock_guard guard(lock);
  if (const auto known = answers.find(kind); known != answers.end()) return known->second;
  const bool wide = kind == TWineProgram::Bits64;
  const char* const what = wide ? "a 64-bit program" : "a 32-bit program";
  std::string why;
  if (std::system("command -v wine >/dev/null 2>&1") != 0) {
    why = "wine is not installed";
  } else {
    // A console program of the fixture builder that returns 42 at once.
    const TTempDir dir;
    WriteFileBytes(dir.Path() / "probe.exe", BuildPe(wide ? Pe32PlusProgram() : SampleConsoleProgram()));
    const TRun run = RunShell(WineEnvironment() + "WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= timeout 120 wine " +
                                  Quote((dir.Path() / "probe.exe").string()) + " </dev/null",
                              dir.Path());
    if (run.Code != 42) {
      std::istringstream err(run.Err);
      std::string first;
      std::getline(err, first);
      why = std::string("wine cannot run ") + what + " here (exit code " + std::to_string(run.Code) +
            (first.empty() ? std::string() : ": " + first) + ")" +
            (wide ? "; its 64-bit loader (wine64) is missing" : "; its 32-bit part (wine32) is missing");
    }
  }
  answers.emplace(kind, why);
  return why;
}

}  // namespace testsupport
