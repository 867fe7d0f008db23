// Clean-up on interruption.
//
// A program that is ended by SIGINT, SIGTERM or SIGHUP unwinds nothing, so a
// temporary file or directory it made would stay behind. While a
// TInterruptCleanup lives, such a signal first removes its path (a file, or
// a directory tree, never following links), then ends the process with the
// signal's usual status. Destroying the guard forgets the path; removing it
// in the normal way stays the owner's job.
#pragma once

#include <string>

namespace rtl {

enum class TCleanupKind { File, Tree };

class TInterruptCleanup {
public:
  TInterruptCleanup(const std::string& path, TCleanupKind kind);
  ~TInterruptCleanup();
  TInterruptCleanup(const TInterruptCleanup&) = delete;
  TInterruptCleanup& operator=(const TInterruptCleanup&) = delete;

  // Whether the path could be registered (there is room for a few at a time).
  bool Registered() const { return Slot >= 0; }

private:
  int Slot = -1;
};

} // namespace rtl
