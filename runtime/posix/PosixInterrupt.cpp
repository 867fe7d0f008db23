// Clean-up on interruption (POSIX): SIGINT, SIGTERM, SIGHUP, SIGPIPE and
// SIGXFSZ, where the host left them at their default action, remove the
// registered paths (runtime/Interrupt.cpp keeps them), then end the
// process with the signal's usual status. Signals the host ignores or handles itself are
// left alone; the actions replaced are put back exactly when the last
// registration goes.
//
// The handler may run at any instruction of the program, so it touches only
// the preallocated slots and async-signal-safe calls: openat, getdents64
// through syscall, unlinkat, close, sigaction, raise.
#include <csignal>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../Platform.h"

namespace rtl {

namespace {

constexpr std::size_t PathCapacity = 4096;
constexpr int MaxDepth = 128;  // a 255-byte entry name nests at most 127 levels
// SIGPIPE (a reader of the output that went away: "ovlunpack -v | head")
// and SIGXFSZ (a file past ulimit -f) end a run as SIGTERM does.
constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

struct TLinuxDirent64 {
  ino64_t Inode;
  off64_t Offset;
  unsigned short RecordLength;
  unsigned char Type;
  char Name[1];
};

// Empties the directory open as dirFd and closes it.
void RemoveContents(int dirFd, int depth) {
  alignas(8) char buffer[4096];
  bool removedAny = false;
  for (;;) {
    const long got = syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
    if (got <= 0) {
      // Entries were removed while reading; go over the directory again
      // until a pass removes nothing.
      if (!removedAny) break;
      removedAny = false;
      lseek(dirFd, 0, SEEK_SET);
      continue;
    }
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const TLinuxDirent64*>(buffer + at);
      at += entry->RecordLength;
      const char* name = entry->Name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (unlinkat(dirFd, name, 0) == 0) {
        removedAny = true;
        continue;
      }
      // Not a file (or a link): a directory. O_NOFOLLOW keeps the walk inside the tree.
      if (depth < MaxDepth) {
        const int child = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) RemoveContents(child, depth + 1);
      }
      if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0) removedAny = true;
    }
  }
  close(dirFd);
}

// C language linkage, as the system calls it, and internal linkage: a
// function of C linkage names one global symbol whatever namespace holds
// it, and this one is nobody else's.
extern "C" {
static void OnInterrupt(int signal) {
  platform::RemoveRegisteredPaths();
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}
}

}  // namespace

std::size_t platform::InterruptPathCapacity() { return PathCapacity; }

namespace {

// What InstallInterruptHandlers found for each of Signals, and whether it
// replaced it. Changed only with the registry's lock held.
struct TSaved {
  bool Replaced = false;
  struct sigaction Previous = {};
};
TSaved Saved[std::size(Signals)];

bool IsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == OnInterrupt;
}

}  // namespace

void platform::InstallInterruptHandlers() {
  for (std::size_t i = 0; i < std::size(Signals); ++i) {
    struct sigaction current = {};
    Saved[i].Replaced = false;
    if (sigaction(Signals[i], nullptr, &current) != 0) continue;
    // Ignored (nohup, background jobs) stays ignored; a handler of the
    // host's own stays the one that runs.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int other : Signals) sigaddset(&action.sa_mask, other);
    Saved[i].Previous = current;
    Saved[i].Replaced = sigaction(Signals[i], &action, nullptr) == 0;
  }
}

void platform::RestoreInterruptHandlers() {
  for (std::size_t i = 0; i < std::size(Signals); ++i) {
    if (!Saved[i].Replaced) continue;
    Saved[i].Replaced = false;
    struct sigaction current = {};
    // A handler the host set meanwhile stays.
    if (sigaction(Signals[i], nullptr, &current) == 0 && IsOurs(current)) {
      sigaction(Signals[i], &Saved[i].Previous, nullptr);
    }
  }
}

void platform::RemoveInterruptPath(const char* path, TCleanupKind kind) {
  if (kind == TCleanupKind::EmptyDirectory) {
    rmdir(path);
    return;
  }
  if (kind == TCleanupKind::File) {
    unlink(path);
    return;
  }
  const int dirFd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd >= 0) RemoveContents(dirFd, 0);
  rmdir(path);
}

}  // namespace rtl
