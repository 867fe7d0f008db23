// Worker threads: the one pool and the one ordered hand-over that packing,
// unpacking and the container's block coding share.
//
// A run hands jobs to a TThreadPool and takes their results, in order,
// from a TOrderedHandOver: slot i is filled by whichever thread did job i
// (with its value, or with what it raised), and the consumer takes slot 0,
// 1, 2, ... waiting for each; a failure is raised again, whole (its class
// and its text), when its slot is taken, so the first failure in order is
// the one reported, as one thread would have reported it. The hand-over's
// stop flag is the run's one stop: set when the consumer gives up, jobs
// that have not started yet see it and do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "SysUtils.h"

namespace rtl {

// The processors in this process's affinity mask, at least 1.
unsigned AvailableProcessors();

// Returns once every other thread of the process has started running its
// own code, or when limit has passed. For a program that ends while a
// thread it did not create and cannot join may still be starting, as
// GoogleTest's thread-exit watcher (Windows): wine 8 kills the process
// with SIGSEGV when the process ends while one of its threads is still
// being set up. Windows only; elsewhere it returns at once.
void AwaitThreadStarts(std::chrono::milliseconds limit);

// The worker threads for a run of jobs jobs that was asked for asked
// threads (0: one per processor available), never more than there are
// jobs; none when that comes to one, as the calling thread then does the
// work alone.
unsigned WorkerThreads(unsigned asked, std::uint64_t jobs);

// A fixed number of threads that run the jobs given to Submit, oldest
// first. With no threads Submit runs the job itself, there and then.
// Destroying the pool runs what is still queued, then joins the threads.
class TThreadPool {
public:
  explicit TThreadPool(unsigned threads);
  ~TThreadPool();
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  unsigned Threads() const { return static_cast<unsigned>(Workers.size()); }
  // A job raises nothing: what it fails with goes to its hand-over slot
  // (TOrderedHandOver::Run). One that raises ends the process.
  void Submit(std::function<void()> job);

private:
  void Work();

  std::mutex Mutex;
  std::condition_variable JobReady;
  std::deque<std::function<void()>> Queue;
  bool Closing = false;
  std::vector<std::thread> Workers;
};

// Results of numbered jobs handed to one consumer in order. The slots form
// a ring of capacity slots: job i's slot is free again once job i -
// capacity has been taken, and the consumer starts no job further ahead.
template <class T>
class TOrderedHandOver {
public:
  explicit TOrderedHandOver(std::size_t capacity) : Slots(capacity == 0 ? 1 : capacity) {}
  TOrderedHandOver(const TOrderedHandOver&) = delete;
  TOrderedHandOver& operator=(const TOrderedHandOver&) = delete;

  void Put(std::uint64_t i, T value) { Fill(i, std::move(value), nullptr); }
  void Fail(std::uint64_t i, std::exception_ptr error) { Fill(i, std::nullopt, std::move(error)); }
  // Job i's work: what make returns, or what it raises, goes to slot i.
  template <class Make>
  void Run(std::uint64_t i, Make&& make) noexcept {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(make());
    } catch (...) {
      error = std::current_exception();
    }
    Fill(i, std::move(value), std::move(error));
  }

  // Waits for slot i, frees it and gives its value, or raises its failure.
  T Take(std::uint64_t i) {
    std::unique_lock lock(Mutex);
    Filled.wait(lock, [&] { return SlotOf(i).Full && SlotOf(i).Index == i; });
    TSlot& slot = SlotOf(i);
    slot.Full = false;
    std::optional<T> value = std::move(slot.Value);
    const std::exception_ptr error = std::move(slot.Error);
    slot.Value.reset();
    slot.Error = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // Slot first and the filled slots right behind it, at most max, in one
  // go: their values are appended to out and their count returned. Waits
  // for slot first when wait is set, else gives 0 while it is not filled.
  // A failure ends the run before its slot; a failure at first is raised.
  std::size_t TakeRun(std::uint64_t first, std::size_t max, bool wait, std::vector<T>& out) {
    std::unique_lock lock(Mutex);
    const auto ready = [&](std::uint64_t i) { return SlotOf(i).Full && SlotOf(i).Index == i; };
    if (wait) {
      Filled.wait(lock, [&] { return ready(first); });
    } else if (!ready(first)) {
      return 0;
    }
    std::size_t taken = 0;
    std::exception_ptr error;
    for (std::uint64_t i = first; taken < max && ready(i); ++i) {
      TSlot& slot = SlotOf(i);
      if (slot.Error) {
        if (taken > 0) break;  // raised when its own slot is taken
        error = std::move(slot.Error);
        slot.Error = nullptr;
        slot.Full = false;
        break;
      }
      out.push_back(std::move(*slot.Value));
      slot.Value.reset();
      slot.Full = false;
      ++taken;
    }
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return taken;
  }

  // Room for at least capacity slots ahead of the consumer: a run whose
  // number of jobs grows as it goes widens the ring before it starts a job
  // beyond it. Filled slots move to their places in the wider ring.
  void Widen(std::size_t capacity) {
    const std::lock_guard lock(Mutex);
    if (capacity <= Slots.size()) return;
    std::vector<TSlot> wider(capacity);
    for (TSlot& slot : Slots) {
      if (slot.Full) wider[static_cast<std::size_t>(slot.Index % capacity)] = std::move(slot);
    }
    Slots = std::move(wider);
  }
  std::size_t Capacity() {
    const std::lock_guard lock(Mutex);
    return Slots.size();
  }

  // The results of several jobs under one lock and one wake-up of the
  // consumer: each of results fills the slot of its Index.
  struct TResult {
    std::uint64_t Index = 0;
    std::optional<T> Value;
    std::exception_ptr Error;
  };
  void FillAll(std::vector<TResult>& results) {
    const std::lock_guard lock(Mutex);
    for (TResult& result : results) Place(result.Index, std::move(result.Value), std::move(result.Error));
    Filled.notify_all();
  }

  void Stop() noexcept { Stopping.store(true, std::memory_order_relaxed); }
  bool Stopped() const noexcept { return Stopping.load(std::memory_order_relaxed); }
  // For work that polls the stop itself.
  const std::atomic<bool>& StopFlag() const noexcept { return Stopping; }

private:
  struct TSlot {
    std::optional<T> Value;
    std::exception_ptr Error;
    std::uint64_t Index = 0;
    bool Full = false;
  };

  TSlot& SlotOf(std::uint64_t i) { return Slots[static_cast<std::size_t>(i % Slots.size())]; }

  void Fill(std::uint64_t i, std::optional<T> value, std::exception_ptr error) {
    // Told under the lock: once the consumer sees the slot full it may take
    // the last slot and destroy the hand-over, which this thread then no
    // longer touches.
    const std::lock_guard lock(Mutex);
    Place(i, std::move(value), std::move(error));
    Filled.notify_all();
  }
  void Place(std::uint64_t i, std::optional<T> value, std::exception_ptr error) {
    TSlot& slot = SlotOf(i);
    if (slot.Full) AssertionFailed("hand-over slot reused before it was taken", __FILE__, __LINE__);
    slot.Value = std::move(value);
    slot.Error = std::move(error);
    slot.Index = i;
    slot.Full = true;
  }

  std::vector<TSlot> Slots;
  std::mutex Mutex;
  std::condition_variable Filled;
  std::atomic<bool> Stopping{false};
};

}  // namespace rtl
