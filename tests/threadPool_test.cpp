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

// Results handed over several at once and taken in runs: without waiting
// a slot not yet filled gives nothing, a run ends before a failure (raised
// when its own slot is taken) or at its length, and a widened ring keeps
// the slots filled ahead of the consumer.
TEST(OrderedHandOver, RunsOfFilledSlotsComeAtOnceUpToAFailure) {
  using THandOver = rtl::TOrderedHandOver<int>;
  THandOver results(4);
  std::vector<int> run;
  EXPECT_EQ(results.TakeRun(0, 10, false, run), 0u);
  results.Put(0, 0);
  EXPECT_EQ(results.TakeRun(0, 10, false, run), 1u);
  // 5 and 6 sit in the slots of 1 and 2 of the ring of four.
  std::vector<THandOver::TResult> ahead(2);
  ahead[0].Index = 6;
  ahead[0].Value = 60;
  ahead[1].Index = 5;
  ahead[1].Value = 50;
  results.FillAll(ahead);
  results.Widen(8);
  EXPECT_EQ(results.Capacity(), 8u);
  std::vector<THandOver::TResult> rest(4);
  for (int i = 0; i < 4; ++i) {
    rest[static_cast<std::size_t>(i)].Index = static_cast<std::uint64_t>(i + 1);
    if (i + 1 == 3) {
      rest[static_cast<std::size_t>(i)].Error = std::make_exception_ptr(rtl::EReadError("the third"));
    } else {
      rest[static_cast<std::size_t>(i)].Value = (i + 1) * 10;
    }
  }
  results.FillAll(rest);
  EXPECT_EQ(results.TakeRun(1, 10, true, run), 2u) << "up to the failure";
  try {
    results.TakeRun(3, 10, true, run);
    ADD_FAILURE() << "nothing raised";
  } catch (const rtl::EReadError& e) {
    EXPECT_EQ(e.Message(), "the third");
  }
  EXPECT_EQ(results.TakeRun(4, 2, true, run), 2u) << "at most the length asked";
  EXPECT_EQ(results.TakeRun(6, 10, true, run), 1u);
  EXPECT_EQ(run, (std::vector<int>{0, 10, 20, 40, 50, 60}));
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
