// The processors a thread pool may count on (POSIX).
#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "../ThreadPool.h"

namespace rtl {

unsigned AvailableProcessors() {
  // The mask's size grows until it holds every processor the system has
  // (sched_getaffinity refuses a set smaller than the kernel's).
  for (std::size_t size = 1024; size <= (std::size_t{1} << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    const int count = got ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got) {
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    if (error != EINVAL) break;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

// A POSIX thread that is still starting does not endanger the process's end.
void AwaitThreadStarts(std::chrono::milliseconds) {}

}  // namespace rtl
