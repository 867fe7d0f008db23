// The worker pool and the ordered hand-over that packing, unpacking and the
// container's block coding share.
#include "runtime/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "runtime/SysUtils.h"

namespace {

TEST(ThreadPool, RunsEveryJobOnItsOwnThreadsAndTheQueuedOnesBeforeItGoes) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> ran{0};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  {
    rtl::TThreadPool pool(3);
    EXPECT_EQ(pool.Threads(), 3u);
    // The first jobs hold every thread, so the rest wait in the queue
    // until the pool is being destroyed.
    for (int i = 0; i < 3; ++i) pool.Submit([&, released] { released.wait(); });
    for (int i = 0; i < 100; ++i) {
      pool.Submit([&] {
        const std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
        ++ran;
      });
    }
    EXPECT_EQ(ran.load(), 0);
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), 3u);
  EXPECT_EQ(seen.count(caller), 0u);
}

TEST(ThreadPool, WithoutThreadsSubmitRunsTheJobThereAndThen) {
  rtl::TThreadPool pool(0);
  EXPECT_EQ(pool.Threads(), 0u);
  std::thread::id ranOn;
  pool.Submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Jobs finishing in any order on the pool; the consumer takes results in
// order, and the first failure in order comes out whole at its own slot
// (its class and its text), after every result before it.
TEST(OrderedHandOver, TakesInOrderAndRaisesAFailureWholeAtItsSlot) {
  constexpr std::size_t Jobs = 200;
  constexpr std::size_t Failing = 137;
  rtl::TOrderedHandOver<std::string> results(16);  // a ring: slots are used again
  rtl::TThreadPool pool(4);
  std::size_t submitted = 0;
  const auto submit = [&](std::size_t i) {
    pool.Submit([&results, i] {
      // Later jobs of a window tend to finish first.
      std::this_thread::sleep_for(std::chrono::microseconds((16 - i % 16) * 20));
      results.Run(i, [i]() -> std::string {
        if (i == Failing) throw rtl::EFOpenError("Cannot open file \"x\". No such file or directory");
        if (i > Failing) throw rtl::EReadError("a later failure, never seen");
        return std::to_string(i);
      });
    });
  };
  for (; submitted < 16; ++submitted) submit(submitted);
  std::size_t i = 0;
  try {
    for (; i < Jobs; ++i) {
      EXPECT_EQ(results.Take(i), std::to_string(i));
      if (submitted < Jobs) submit(submitted++);
    }
    ADD_FAILURE() << "nothing raised";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(i, Failing);
    EXPECT_EQ(typeid(e), typeid(rtl::EFOpenError));
    EXPECT_EQ(e.Message(), "Cannot open file \"x\". No such file or directory");
  }
  results.Stop();
  EXPECT_TRUE(results.Stopped());
}

TEST(OrderedHandOver, ATakeWaitsForItsSlotWhileLaterOnesAreFull) {
  rtl::TOrderedHandOver<int> results(4);
  results.Put(2, 20);
  results.Put(1, 10);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    results.Put(0, 0);
  });
  EXPECT_EQ(results.Take(0), 0);
  EXPECT_EQ(results.Take(1), 10);
  EXPECT_EQ(results.Take(2), 20);
  late.join();
  results.Put(4, 40);  // the slot of 0, free again
  EXPECT_EQ(results.Take(4), 40);
}

// The worker threads a run starts: none when one thread would do it all.
TEST(WorkerThreads, NoneWhenOneThreadDoesTheWork) {
  struct TCase {
    unsigned Asked;
    std::uint64_t Jobs;
    unsigned Workers;
  };
  for (const TCase& c :
       {TCase{1, 100, 0}, TCase{4, 100, 4}, TCase{4, 3, 3}, TCase{4, 1, 0}, TCase{4, 0, 0}, TCase{32, 1000, 32}}) {
    EXPECT_EQ(rtl::WorkerThreads(c.Asked, c.Jobs), c.Workers) << c.Asked << " asked, " << c.Jobs << " jobs";
  }
  const unsigned available = rtl::AvailableProcessors();
  EXPECT_GE(available, 1u);
  EXPECT_EQ(rtl::WorkerThreads(0, 1000), available > 1 ? std::min(available, 1000u) : 0u);
}

}  // namespace
