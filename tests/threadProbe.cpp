// Preloaded into a built program by oneProcessor_test: each thread the
// program starts adds a line to the file named by OVL_THREAD_PROBE, then
// starts as it would have.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using TCreate = int (*)(void*, const void*, void* (*)(void*), void*);

}  // namespace

// pthread_create's own argument types, without the header that declares it.
extern "C" int pthread_create(void* thread, const void* attr, void* (*start)(void*), void* arg) {
  static const auto real = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  if (const char* log = std::getenv("OVL_THREAD_PROBE")) {
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, "thread\n", 7);
      close(fd);
    }
  }
  return real(thread, attr, start, arg);
}
