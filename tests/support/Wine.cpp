/*
 * Makes the tmp directory in the build tree, then returns both assignments with their paths in
 * single quotes.
 */
#include "Wine.h"

#include <filesystem>

namespace testsupport {

std::string WineEnvironment() {
  const std::filesystem::path wine = std::filesystem::path(OVL_BIN_DIR) / "wine";
  std::filesystem::create_directories(wine / "tmp");
  return "TMPDIR='" + (wine / "tmp").string() + "' WINEPREFIX='" + (wine / "prefix").string() + "' ";
}

}  // namespace testsupport
