// reader_bench carrier tree target [runs]: what the extracting reader costs
// against cp -r of the same tree, as a program meets them.
//
//   cp      std::system("cp -r tree target/cp-N"): a shell and cp, so the
//           row also holds starting two processes (the "sh -c true" row
//           tells how much);
//   reader  TExeCfgArrayReader on the carrier (extracts every entry into
//           its temporary directory), timed to the end of the constructor;
//           the tree's removal by the destructor is not timed, as the cp
//           copies are removed outside the timing too;
//   index   TExeCfgArrayIndex on the carrier and Extract("*", target/ix-N).
//
// Runs interleave the rows, the order turning each run, so all see the same
// machine state; the page cache holds the tree and the carrier after the
// first run. Prints median and range of each in milliseconds and the ratios
// of the medians to cp. bench/reader_bench.sh makes the tree (1,000 files
// of 10 KB) and its carrier.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchSeries.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"

namespace {

using bench::Ms;
using bench::TClock;
using bench::TSeries;

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: reader_bench carrier tree target [runs]\n");
    return 2;
  }
  const std::string carrier = argv[1];
  const std::string tree = argv[2];
  const std::filesystem::path target = argv[3];
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 15;
  try {
    TSeries shell{"sh -c true", {}}, cp{"cp -r", {}}, reader{"reader (extract all)", {}},
        index{"index Extract(\"*\")", {}};
    std::size_t extracted = 0;
    for (int run = 0; run < runs; ++run) {
      const std::string cpDir = (target / ("cp-" + std::to_string(run))).string();
      const std::string ixDir = (target / ("ix-" + std::to_string(run))).string();
      std::vector<std::function<void()>> rows = {
          [&] {
            const auto t0 = TClock::now();
            if (std::system("sh -c true") != 0) throw std::runtime_error("sh -c true failed");
            shell.Ms.push_back(Ms(TClock::now() - t0));
          },
          [&] {
            const std::string command = "cp -r " + Quoted(tree) + " " + Quoted(cpDir);
            const auto t0 = TClock::now();
            if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
            cp.Ms.push_back(Ms(TClock::now() - t0));
          },
          [&] {
            const auto t0 = TClock::now();
            const TExeCfgArrayReader whole(carrier);
            reader.Ms.push_back(Ms(TClock::now() - t0));
          },
          [&] {
            const auto t0 = TClock::now();
            ovl::TExeCfgArrayIndex archive(carrier);
            extracted = archive.Extract("*", ixDir);
            index.Ms.push_back(Ms(TClock::now() - t0));
          },
      };
      std::rotate(rows.begin(), rows.begin() + run % static_cast<int>(rows.size()), rows.end());
      for (const auto& row : rows) row();
      std::filesystem::remove_all(cpDir);
      std::filesystem::remove_all(ixDir);
    }
    std::printf("carrier %s: %zu entries extracted\n", carrier.c_str(), extracted);
    const double peer = cp.Median();
    shell.Print(24, 2, "cp", peer);
    cp.Print(24, 2, "cp", peer);
    reader.Print(24, 2, "cp", peer);
    index.Print(24, 2, "cp", peer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reader_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
