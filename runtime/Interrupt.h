// Clean-up on interruption.
//
// A program that is ended by SIGINT, SIGTERM or SIGHUP (on POSIX also
// SIGPIPE, a closed output pipe, and SIGXFSZ, ulimit -f) unwinds nothing, so a
// temporary file or directory it made would stay behind. While a
// TInterruptCleanup lives, such a signal first removes its path (a file, or
// a directory tree, never following links), then ends the process with the
// signal's usual status. Destroying the guard forgets the path; removing it
// in the normal way stays the owner's job.
//
// A good guest in its host program:
// - only signals the host left at their default action are caught; a
//   signal the host ignores stays ignored, and one the host handles goes to
//   the host's handler alone (such a host ends in order, so the owners'
//   destructors remove their paths);
// - the handlers are installed when the first guard appears and the
//   previous actions put back exactly when the last one goes (unless the
//   host has replaced them meanwhile: then the host's stay);
// - any number of guards may live at once.
// On Windows the console control handler is registered at start-up, below
// any handler the host adds later: a host handler that takes the event
// keeps the paths; when every host handler declines, the paths go before
// the system ends the process.
#pragma once

#include <string>

namespace rtl {

// EmptyDirectory: a directory removed only when it is empty, after every
// file and tree (the levels a run made above its work directory).
enum class TCleanupKind { File, Tree, EmptyDirectory };

class TInterruptCleanup {
public:
  TInterruptCleanup(const std::string& path, TCleanupKind kind);
  ~TInterruptCleanup();
  TInterruptCleanup(const TInterruptCleanup&) = delete;
  TInterruptCleanup& operator=(const TInterruptCleanup&) = delete;

  // Whether the path was registered: not empty and not longer than the
  // platform's longest path.
  bool Registered() const { return Node != nullptr; }

  // How many guards live at this moment (for tests and diagnostics).
  static int LiveCount();

  struct TNode;

private:
  TNode* Node = nullptr;
};

}  // namespace rtl
