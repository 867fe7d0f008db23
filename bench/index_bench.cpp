// index_bench carrier name [runs]: what it costs a program to get one file
// out of a carrier, the two ways the library offers.
//
//   index   TExeCfgArrayIndex on the carrier and Find(name) (open + lookup),
//           then ReadBytes of that entry (read), timed apart;
//   reader  TExeCfgArrayReader on the carrier (extracts everything into a
//           temporary directory) and reading the file it gives back.
//
// Runs interleave the two (reader every fifth run: it is slow), so both
// see the same machine state; the carrier is in the page cache after the
// first run. Prints median and range of each in milliseconds and the
// reader / index ratio of the medians. bench/index_bench.sh makes a
// carrier of a copy of /usr/include and picks a 10 KB entry.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSeries.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"

namespace {

using bench::Ms;
using bench::TClock;
using bench::TSeries;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: index_bench carrier name [runs]\n");
    return 2;
  }
  const std::string carrier = argv[1];
  const std::string name = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 25;
  try {
    TSeries open{"index open + lookup", {}}, read{"index read entry", {}}, reader{"reader (extract all)", {}};
    std::size_t size = 0, entries = 0;
    for (int run = 0; run < runs; ++run) {
      const auto t0 = TClock::now();
      ovl::TExeCfgArrayIndex index(carrier);
      const ovl::TIndexEntry* entry = index.Find(name);
      const auto t1 = TClock::now();
      if (entry == nullptr) {
        std::fprintf(stderr, "index_bench: no entry %s\n", name.c_str());
        return 1;
      }
      const std::vector<std::uint8_t> bytes = index.ReadBytes(*entry);
      const auto t2 = TClock::now();
      open.Ms.push_back(Ms(t1 - t0));
      read.Ms.push_back(Ms(t2 - t1));
      size = bytes.size();
      entries = index.Entries().size();
      if (run % 5 == 0) {
        const auto r0 = TClock::now();
        {
          const TExeCfgArrayReader extracted(carrier);
          std::ifstream in(extracted.GetFileName(name), std::ios::binary);
          const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
          if (text.size() != size) {
            std::fprintf(stderr, "index_bench: the reader gives %zu bytes, the index %zu\n", text.size(), size);
            return 1;
          }
        }
        reader.Ms.push_back(Ms(TClock::now() - r0));
      }
    }
    std::printf("carrier %s: %zu entries; entry %s: %zu bytes (%s)\n", carrier.c_str(), entries, name.c_str(), size,
                ovl::MethodName(ovl::TExeCfgArrayIndex(carrier).Get(name).Method));
    open.Print(22, 3);
    read.Print(22, 3);
    reader.Print(22, 3);
    std::printf("reader / index (open + lookup + read), medians: %.0f\n",
                reader.Median() / (open.Median() + read.Median()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
