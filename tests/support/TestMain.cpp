// The main of every GoogleTest program here, in place of gtest_main's.
//
// GoogleTest on Windows starts a watcher thread the first time a thread uses
// one of its thread-local values (SCOPED_TRACE does), and never waits for
// it. A test that ends right after its first SCOPED_TRACE thus ends the
// process while that thread may still be starting, and wine 8 then dies with
// SIGSEGV inside its own start-up of the thread (seen under load:
// GetBackupName.ReplacesTheExtension and
// PeBuilder.ProgramsAreWellFormedImagesWhoseEntryReturns42 crashed after
// they had passed). So the process ends only once every thread has started.
#include <gtest/gtest.h>

#include <chrono>

#include "runtime/ThreadPool.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Bounded: a thread that never starts must not hang the run.
  rtl::AwaitThreadStarts(std::chrono::seconds(10));
  return result;
}
