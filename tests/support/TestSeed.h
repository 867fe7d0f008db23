// The seed of a randomised test. A failure names it (SCOPED_TRACE with
// SeedTrace), the run's output and XML report name it even when the case
// crashes, and OVL_TEST_SEED=<seed> runs the case again with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace testsupport {

inline std::string SeedTrace(std::uint32_t seed) {
  return "seed " + std::to_string(seed) + " (OVL_TEST_SEED=" + std::to_string(seed) + " reruns it)";
}

// OVL_TEST_SEED when it is set, else a fresh seed; recorded as the test's
// property "seed" and printed.
inline std::uint32_t TestSeed() {
  std::uint32_t seed = 0;
  if (const char* given = std::getenv("OVL_TEST_SEED"); given != nullptr && *given != '\0') {
    seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  } else {
    seed = static_cast<std::uint32_t>(std::random_device{}());
  }
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::printf("[   SEED   ] %s\n", SeedTrace(seed).c_str());
  std::fflush(stdout);
  return seed;
}

}  // namespace testsupport
