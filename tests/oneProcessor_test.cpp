// Under a one-processor affinity neither packing nor unpacking starts a
// worker thread: the calling thread does the work. Threads are counted in
// /proc/self/task at each file the run reports, on the calling thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"
#include "carrierTool.h"
#include "runtime/ThreadPool.h"

namespace fs = std::filesystem;

namespace {

std::size_t ThreadsNow() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// This thread's affinity cut to one processor of it while the guard lives
// (the library counts the calling thread's mask).
class TOneProcessor {
public:
  TOneProcessor() {
    CPU_ZERO(&Saved);
    if (sched_getaffinity(0, sizeof Saved, &Saved) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &Saved)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    Set = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~TOneProcessor() {
    if (Set) sched_setaffinity(0, sizeof Saved, &Saved);
  }
  TOneProcessor(const TOneProcessor&) = delete;
  TOneProcessor& operator=(const TOneProcessor&) = delete;

  bool Set = false;

private:
  cpu_set_t Saved;
};

TEST(OneProcessor, NeitherPackingNorUnpackingStartsAWorkerThread) {
  const TOneProcessor one;
  ASSERT_TRUE(one.Set) << "cannot set this thread's affinity";
  EXPECT_EQ(rtl::AvailableProcessors(), 1u);
  EXPECT_EQ(rtl::WorkerThreads(0, 1000), 0u);

  testsupport::TTempDir dir;
  fs::create_directories(dir.Path() / "src");
  for (int i = 0; i < 12; ++i) {
    // Some long enough for a Fast container coded in blocks.
    const std::size_t size = i % 4 == 0 ? std::size_t{5} << 20 : 20000;
    std::string text;
    while (text.size() < size)
      text += "line " + std::to_string(text.size() % 977) + " of file " + std::to_string(i) + "\n";
    testsupport::WriteFileText(dir.Path() / "src" / ("f" + std::to_string(i) + ".txt"), text);
  }
  const std::string carrier = dir / "c.exe";
  testsupport::WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay({})));
  const std::vector<std::string> paths{dir / "src/*"};

  // The most threads seen while a run reported its files; the count before
  // it (a sanitizer may keep a thread of its own).
  const std::size_t before = ThreadsNow();
  const auto pack = [&](unsigned threads) {
    std::size_t most = 0;
    ovl::TPackOptions options;
    options.Threads = threads;
    options.Events.FileDone = [&](const std::string&, std::int64_t, std::int64_t) {
      most = std::max(most, ThreadsNow());
    };
    ovl::PackCarrier(carrier, paths, options);
    return most;
  };
  const auto unpack = [&](unsigned threads) {
    std::size_t most = 0;
    ovl::TUnpackOptions options;
    options.Threads = threads;
    options.Events.FileDone = [&](const std::string&, std::int64_t, std::int64_t) {
      most = std::max(most, ThreadsNow());
    };
    fs::remove_all(dir.Path() / "out");
    EXPECT_TRUE(ovl::UnpackCarrier(carrier, dir / "out", options));
    return most;
  };
  EXPECT_EQ(pack(0), before);
  EXPECT_EQ(unpack(0), before);
  // The probe sees workers where a run has them: asked for, they start
  // whatever the affinity.
  EXPECT_GT(pack(4), before);
  EXPECT_GT(unpack(4), before);
}

// The programs as built, counted by a probe preloaded into them that notes
// each thread they start (the affinity is inherited).
TEST(OneProcessor, NeitherProgramStartsAWorkerThread) {
#ifdef OVL_THREAD_PROBE
  const TOneProcessor one;
  ASSERT_TRUE(one.Set) << "cannot set this thread's affinity";
  testsupport::TTempDir dir;
  fs::create_directories(dir.Path() / "src");
  for (int i = 0; i < 8; ++i) {
    testsupport::WriteFileText(dir.Path() / "src" / ("f" + std::to_string(i) + ".txt"),
                               std::string(30000, static_cast<char>('a' + i)));
  }
  const std::string carrier = dir / "c.exe";
  testsupport::WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay({})));
  const auto threadsStarted = [&](const std::string& program, const std::string& args) {
    const fs::path log = dir.Path() / "threads.log";
    fs::remove(log);
    const testsupport::TRun run = testsupport::RunShell("LD_PRELOAD=" + testsupport::Quote(OVL_THREAD_PROBE) +
                                                            " OVL_THREAD_PROBE=" + testsupport::Quote(log.string()) +
                                                            " " + testsupport::Quote(program) + " " + args,
                                                        dir.Path());
    EXPECT_EQ(run.Code, 0) << program << " " << args << "\n" << run.Err;
    return fs::exists(log) ? fs::file_size(log) / 7 : 0;
  };
  const std::string c = testsupport::Quote(carrier);
  const std::string src = testsupport::Quote(dir / "src/*");
  const std::string out = testsupport::Quote(dir / "out");
  EXPECT_EQ(threadsStarted(testsupport::PackerProgram(), c + " " + src), 0u);
  EXPECT_EQ(threadsStarted(testsupport::UnpackerProgram(), c + " " + out), 0u);
  // The probe sees the threads a run starts when asked for them.
  EXPECT_EQ(threadsStarted(testsupport::PackerProgram(), "-j 4 " + c + " " + src), 4u);
  EXPECT_EQ(threadsStarted(testsupport::UnpackerProgram(), "-j 4 " + c + " " + out), 4u);
#else
  GTEST_SKIP() << "a sanitizer build: its runtime must come first, no probe can be preloaded";
#endif
}

}  // namespace
