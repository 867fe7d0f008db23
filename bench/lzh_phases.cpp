// lzh_phases: where the LZH encoder's time goes, split into its two halves.
//
//   lzh_phases [--trials N] [--random MiB] [--only full|search|model] [file...]
//
// For each input (every file named, then the given MiB of random bytes from a
// fixed generator) it times, single-threaded, best of N trials:
// - full:   TLZH::Encode over callbacks like the container's (one byte per
//           call into and out of memory);
// - search: the encoder's parse alone: the ring, the match tree (every
//           position inserted and deleted, as the encoder does) and the
//           greedy choice of items, which it records;
// - model:  the recorded items through the adaptive Huffman coder, the
//           position code and the bit writer alone.
// The model's output must equal the full encoder's, byte for byte, which
// shows that the two halves are the whole encoder. Figures are nanoseconds
// per input byte; search + model against full shows the glue.
//
// With --only the program runs that phase once per input and prints nothing
// but the sizes: for callgrind, whose instruction counts (repeatable on a
// busy machine) then belong to that phase alone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lzh.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace lzh_detail;

// One coded item: a literal (Length 1, Value the byte) or a match (Length
// 3..60, Value the position value).
struct TItem {
  std::uint16_t Length;
  std::uint16_t Value;
};

Bytes EncodeFull(const Bytes& in) {
  Bytes out;
  out.reserve(in.size() + in.size() / 8 + 64);
  std::size_t ip = 0;
  std::int32_t consumed = 0;
  TLZH lzh;
  lzh.Encode(
      consumed,
      [&](std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
        actual = ip < in.size() ? 1 : 0;
        if (actual != 0) *b = in[ip++];
      },
      [&](const std::uint8_t* b, std::uint16_t, std::uint16_t&) { out.push_back(*b); });
  return out;
}

// TLZH::Encode's parse with the coding taken out: the same tree calls in the
// same order, the items recorded instead of coded.
[[gnu::noinline]] std::vector<TItem> SearchOnly(const Bytes& in) {
  std::vector<TItem> items;
  items.reserve(in.size());
  const std::unique_ptr<TTables> tables = AllocTables();
  TTables& t = *tables;
  TMatchTree tree{t};
  tree.InitTree();
  InitRing(t);
  std::size_t ip = 0;
  const auto takeByte = [&](std::uint8_t& c) {
    if (ip == in.size()) return false;
    c = in[ip++];
    return true;
  };
  int s = 0;
  int r = RingStart;
  int len = 0;
  for (std::uint8_t c = 0; len < LookAhead && takeByte(c); ++len) t.Ring[r + len] = c;
  for (int i = 1; i <= LookAhead; ++i) tree.InsertNode(r - i);
  tree.InsertNode(r);
  while (len > 0) {
    if (tree.MatchLength > len) tree.MatchLength = len;
    if (tree.MatchLength <= MatchThreshold) {
      tree.MatchLength = 1;
      items.push_back({1, t.Ring[r]});
    } else {
      items.push_back({static_cast<std::uint16_t>(tree.MatchLength), static_cast<std::uint16_t>(tree.MatchPosition)});
    }
    const int m = tree.MatchLength;
    int i = 0;
    for (std::uint8_t c = 0; i < m && takeByte(c); ++i) {
      tree.DeleteNode(s);
      t.Ring[s] = c;
      if (s < RingMirror) t.Ring[s + RingSize] = c;
      s = (s + 1) & RingMask;
      r = (r + 1) & RingMask;
      tree.InsertNode(r);
    }
    for (; i < m; ++i) {
      tree.DeleteNode(s);
      s = (s + 1) & RingMask;
      r = (r + 1) & RingMask;
      if (--len != 0) tree.InsertNode(r);
    }
  }
  return items;
}

// TLZH::Encode's coding of the items, as it codes them.
[[gnu::noinline]] Bytes ModelOnly(const std::vector<TItem>& items, std::size_t reserve) {
  Bytes out;
  out.reserve(reserve);
  const auto put = [&](const std::uint8_t* b, std::uint16_t, std::uint16_t&) { out.push_back(*b); };
  const std::unique_ptr<TTables> tables = AllocTables();
  TTables& t = *tables;
  TBitWriter<decltype(put)> bits{put};
  StartModel(t);
  for (const TItem& item : items) {
    if (item.Length == 1) {
      const TCode code = CodeOfAndUpdate(t, item.Value);
      bits.PutCode(code.Length, code.Bits);
    } else {
      const TCode code = CodeOfAndUpdate(t, FirstLengthSymbol - 1 - MatchThreshold + item.Length);
      bits.PutCode(code.Length, code.Bits);
      const unsigned high = item.Value >> 6u;
      bits.PutCode(PositionTables.EncodeLength[high], static_cast<std::uint32_t>(PositionTables.EncodeCode[high]) << 24);
      bits.PutCode(6, (item.Value & 63u) << 26);
    }
  }
  bits.FlushBits();
  return out;
}

template <class F>
double BestNanosPerByte(int trials, std::size_t bytes, F&& run) {
  double best = 1e300;
  for (int i = 0; i < trials; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ns / static_cast<double>(std::max<std::size_t>(bytes, 1)));
  }
  return best;
}

struct TInput {
  std::string Name;
  Bytes Data;
};

int Usage() {
  std::fprintf(stderr, "usage: lzh_phases [--trials N] [--random MiB] [--only full|search|model] [file...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 5;
  std::size_t randomMiB = 4;
  std::string only;
  std::vector<TInput> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--trials" && i + 1 < argc) {
      trials = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--random" && i + 1 < argc) {
      randomMiB = static_cast<std::size_t>(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
      if (only != "full" && only != "search" && only != "model") return Usage();
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      std::ifstream in(arg, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "lzh_phases: cannot read %s\n", arg.c_str());
        return 2;
      }
      inputs.push_back({arg, Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
  }
  if (randomMiB > 0) {
    std::mt19937_64 gen(26);
    Bytes data(randomMiB << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen() >> 56);
    inputs.push_back({"random " + std::to_string(randomMiB) + " MiB", std::move(data)});
  }

  if (!only.empty()) {
    for (const TInput& input : inputs) {
      std::size_t size = 0;
      if (only == "full") size = EncodeFull(input.Data).size();
      if (only == "search") size = SearchOnly(input.Data).size();
      if (only == "model") {
        const std::vector<TItem> items = SearchOnly(input.Data);
        size = ModelOnly(items, input.Data.size()).size();  // callgrind: take ModelOnly's inclusive count
      }
      std::printf("%s %zu\n", input.Name.c_str(), size);
    }
    return 0;
  }

  std::printf("%-44s %10s %8s %9s %9s %9s %7s %7s\n", "input", "bytes", "items/B", "full", "search", "model",
              "search%", "model%");
  std::printf("%-44s %10s %8s %9s %9s %9s\n", "", "", "", "ns/B", "ns/B", "ns/B");
  int failed = 0;
  for (const TInput& input : inputs) {
    const Bytes reference = EncodeFull(input.Data);
    const std::vector<TItem> items = SearchOnly(input.Data);
    if (ModelOnly(items, input.Data.size()) != reference) {
      std::printf("%s: the two halves do not give the encoder's bytes\n", input.Name.c_str());
      ++failed;
      continue;
    }
    const std::size_t n = input.Data.size();
    const double full = BestNanosPerByte(trials, n, [&] { EncodeFull(input.Data); });
    const double search = BestNanosPerByte(trials, n, [&] { SearchOnly(input.Data); });
    const double model = BestNanosPerByte(trials, n, [&] { ModelOnly(items, n); });
    std::printf("%-44s %10zu %8.3f %9.2f %9.2f %9.2f %6.1f%% %6.1f%%\n", input.Name.c_str(), n,
                static_cast<double>(items.size()) / static_cast<double>(std::max<std::size_t>(n, 1)), full, search,
                model, 100 * search / full, 100 * model / full);
  }
  return failed == 0 ? 0 : 1;
}
