// lzh_phases: where the LZH encoder's time goes, split into its two halves.
//
//   lzh_phases [--trials N] [--random MiB] [--only full|search|model] [file...]
//
// For each input (every file named, then the given MiB of random bytes from a
// fixed generator) it times, single-threaded, best of N trials:
// - full:   TLZH::Encode over callbacks like the container's (one byte per
//           call into and out of memory);
// - search: the encoder's parse alone (lzh_detail::Parse): the ring, the
//           match tree and the greedy choice of items, which it records;
// - model:  the recorded items through the encoder's coder alone
//           (lzh_detail::TItemCoder): the adaptive Huffman model, the
//           position code and the bit writer.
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
using namespace ovl::lzh_detail;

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

// TLZH::Encode's parse (lzh_detail::Parse) with the items recorded instead
// of coded: the same tree work in the same order.
struct TRecorder {
  std::vector<TItem>& Items;
  void Literal(std::uint8_t c) { Items.push_back({1, c}); }
  void Match(int length, int position) {
    Items.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(position)});
  }
};

[[gnu::noinline]] std::vector<TItem> SearchOnly(const Bytes& in) {
  std::vector<TItem> items;
  items.reserve(in.size());
  const std::unique_ptr<TTables> tables = AllocTables();
  std::size_t ip = 0;
  const auto takeByte = [&](std::uint8_t& c) {
    if (ip == in.size()) return false;
    c = in[ip++];
    return true;
  };
  Parse(*tables, takeByte, TRecorder{items});
  return items;
}

// TLZH::Encode's coder (lzh_detail::TItemCoder) on the recorded items.
[[gnu::noinline]] Bytes ModelOnly(const std::vector<TItem>& items, std::size_t reserve) {
  Bytes out;
  out.reserve(reserve);
  const auto put = [&](const std::uint8_t* b, std::uint16_t, std::uint16_t&) { out.push_back(*b); };
  const std::unique_ptr<TTables> tables = AllocTables();
  StartModel(*tables);
  TItemCoder<decltype(put)> coder{*tables, {put}};
  for (const TItem& item : items) {
    if (item.Length == 1) {
      coder.Literal(static_cast<std::uint8_t>(item.Value));
    } else {
      coder.Match(item.Length, item.Value);
    }
  }
  coder.Out.FlushBits();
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

  std::printf("%-44s %10s %8s %9s %9s %9s %7s %7s\n", "input", "bytes", "items/B", "full", "search", "model", "search%",
              "model%");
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
