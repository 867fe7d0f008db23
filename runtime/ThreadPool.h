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
    TSlot& slot = Slots[static_cast<std::size_t>(i % Slots.size())];
    std::unique_lock lock(Mutex);
    Filled.wait(lock, [&] { return slot.Full && slot.Index == i; });
    slot.Full = false;
    std::optional<T> value = std::move(slot.Value);
    const std::exception_ptr error = std::move(slot.Error);
    slot.Value.reset();
    slot.Error = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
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

  void Fill(std::uint64_t i, std::optional<T> value, std::exception_ptr error) {
    TSlot& slot = Slots[static_cast<std::size_t>(i % Slots.size())];
    // Told under the lock: once the consumer sees the slot full it may take
    // the last slot and destroy the hand-over, which this thread then no
    // longer touches.
    const std::lock_guard lock(Mutex);
    if (slot.Full) AssertionFailed("hand-over slot reused before it was taken", __FILE__, __LINE__);
    slot.Value = std::move(value);
    slot.Error = std::move(error);
    slot.Index = i;
    slot.Full = true;
    Filled.notify_all();
  }

  std::vector<TSlot> Slots;
  std::mutex Mutex;
  std::condition_variable Filled;
  std::atomic<bool> Stopping{false};
};

}  // namespace rtl
