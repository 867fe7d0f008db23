// The timing rows of the programs that time the library against a peer run
// in the same program (index_bench, reader_bench, expand_bench): each row
// keeps its runs' times and prints their median and range.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using TClock = std::chrono::steady_clock;

inline double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct TSeries {
  std::string Name;
  std::vector<double> Ms;
  double Median() const {
    std::vector<double> s = Ms;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  // "<Name> median <m> ms  range <lo> .. <hi>  (<n> runs)", the name padded
  // to width and the times with digits decimals; then "  / <peerName>
  // <ratio of the medians>" when a peer is named.
  void Print(int width, int digits, const char* peerName = nullptr, double peer = 0) const {
    const auto [lo, hi] = std::minmax_element(Ms.begin(), Ms.end());
    std::printf("%-*s median %9.*f ms  range %9.*f .. %9.*f  (%zu runs)", width, Name.c_str(), digits, Median(), digits,
                *lo, digits, *hi, Ms.size());
    if (peerName) std::printf("  / %s %.2f", peerName, Median() / peer);
    std::printf("\n");
  }
};

}  // namespace bench
