#include "ThreadPool.h"

#include <algorithm>
#include <system_error>

namespace rtl {

unsigned WorkerThreads(unsigned asked, std::uint64_t jobs) {
  const unsigned threads = asked != 0 ? asked : AvailableProcessors();
  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(threads, jobs));
  return workers > 1 ? workers : 0;
}

TThreadPool::TThreadPool(unsigned threads) {
  Workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      Workers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // The system gives no more threads: the ones started do the work
      // (none: the callers do it themselves).
      break;
    }
  }
}

TThreadPool::~TThreadPool() {
  {
    const std::lock_guard lock(Mutex);
    Closing = true;
  }
  JobReady.notify_all();
  for (std::thread& worker : Workers) worker.join();
}

namespace {

void RunJob(const std::function<void()>& job) noexcept { job(); }

}  // namespace

void TThreadPool::Submit(std::function<void()> job) {
  if (Workers.empty()) {
    RunJob(job);
    return;
  }
  {
    const std::lock_guard lock(Mutex);
    Queue.push_back(std::move(job));
  }
  JobReady.notify_one();
}

void TThreadPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(Mutex);
      JobReady.wait(lock, [this] { return Closing || !Queue.empty(); });
      if (Queue.empty()) return;  // closing, and nothing left to run
      job = std::move(Queue.front());
      Queue.pop_front();
    }
    RunJob(job);
  }
}

}  // namespace rtl
