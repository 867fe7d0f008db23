// codec_bench: compression and decompression speed and ratio of every
// registered row and of the peers, over each corpus file and the whole corpus.
//
//   codec_bench [--trials N] [--min-ms M] [--quick] [--rows TEXT] [corpus dir]
//
// Timing is single-threaded wall time. Each figure is the best of N trials,
// each trial repeating the call until it has run at least M milliseconds: on
// a shared machine noise only ever slows a run down, so the fastest trial is
// the closest to the code's own cost. The whole-corpus line adds up the
// per-file bytes and best times, so every file counts by its size.
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHarness.h"

namespace bench {

namespace {

// Rows register from static initialisers in their own source files, in an order the language
// leaves open, so the list is a function-local static: the first call creates it, whichever file
// makes that call. main copies the list, sorts the copy and puts it behind the peers. It then runs
// every row on every input through Measure, prints one table per input, and adds each row's cells
// up with Sum for the whole-corpus table.
std::vector<TRow>& Registry() {
  static std::vector<TRow> rows;
  return rows;
}

constexpr const char* MemcpyName = "memcpy";
constexpr const char* Lz4Name = "lz4 (default)";
constexpr const char* Zlib1Name = "zlib -1";
constexpr const char* Zlib6Name = "zlib -6";

// LZ4's interface takes int sizes. A plain cast of anything above INT_MAX could turn negative, so
// such a size throws instead.
int CheckedInt(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::length_error("input too large for the peer");
  return static_cast<int>(n);
}

TRow ZlibRow(const char* name, int level, int order) {
  return TRow{
      .Name = name,
      .Compress = [level](TBytes in, TBuffer out) -> std::size_t {
        // zlib uses this variable both ways: the room in out going in, the bytes written coming
        // back. It must be set anew for each call.
        uLongf outLen = static_cast<uLongf>(out.size());
        if (compress2(out.data(), &outLen, in.data(), static_cast<uLong>(in.size()), level) != Z_OK)
          throw std::runtime_error("compress2 failed");
        return outLen;
      },
      .Decompress = [](TBytes coded, TBuffer out) -> std::size_t {
        uLongf outLen = static_cast<uLongf>(out.size());
        if (uncompress(out.data(), &outLen, coded.data(), static_cast<uLong>(coded.size())) != Z_OK)
          throw std::runtime_error("uncompress failed");
        return outLen;
      },
      .Bound = [](std::size_t n) -> std::size_t { return compressBound(static_cast<uLong>(n)); },
      .Order = order,
  };
}

// The position in this list matters: main finds LZ4 at index 1 and zlib -6 at index 3. The peers
// are not sorted by Order, so a peer inserted before either one shifts the ratio columns to
// another base.
std::vector<TRow> PeerRows() {
  std::vector<TRow> peers;
  peers.push_back(TRow{
      .Name = MemcpyName,
      .Compress = [](TBytes in, TBuffer out) -> std::size_t {
        std::memcpy(out.data(), in.data(), in.size());
        return in.size();
      },
      .Decompress = [](TBytes coded, TBuffer out) -> std::size_t {
        std::memcpy(out.data(), coded.data(), coded.size());
        return coded.size();
      },
      .Bound = [](std::size_t n) { return n; },
      .Order = 0,
  });
  peers.push_back(TRow{
      .Name = Lz4Name,
      .Compress = [](TBytes in, TBuffer out) -> std::size_t {
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                           reinterpret_cast<char*>(out.data()), CheckedInt(in.size()),
                                           CheckedInt(out.size()));
        // Zero is a failure here, since even an empty input codes to one byte. The decompressor
        // below fails only on a negative result, because zero bytes is the right answer for an
        // empty original.
        if (n <= 0) throw std::runtime_error("LZ4_compress_default failed");
        return static_cast<std::size_t>(n);
      },
      .Decompress = [](TBytes coded, TBuffer out) -> std::size_t {
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(coded.data()),
                                          reinterpret_cast<char*>(out.data()), CheckedInt(coded.size()),
                                          CheckedInt(out.size()));
        if (n < 0) throw std::runtime_error("LZ4_decompress_safe failed");
        return static_cast<std::size_t>(n);
      },
      .Bound = [](std::size_t n) -> std::size_t { return static_cast<std::size_t>(LZ4_compressBound(CheckedInt(n))); },
      .Order = 1,
  });
  peers.push_back(ZlibRow(Zlib1Name, 1, 2));
  peers.push_back(ZlibRow(Zlib6Name, 6, 3));
  return peers;
}

// The defaults hold for whatever the command line leaves out. The time is kept in seconds although
// the option is given in milliseconds, and an empty RowFilter matches every name.
struct TOptions {
  int Trials = 5;
  double MinSeconds = 0.02;
  std::string RowFilter;
  std::filesystem::path CorpusDir = OVL_CORPUS_DIR;
};

struct TInput {
  std::string Name;
  std::vector<std::uint8_t> Data;
};

// One row on one input. Times are the best seconds per call.
struct TCell {
  std::size_t Original = 0;
  std::size_t Coded = 0;
  double CompressSeconds = 0;
  double DecompressSeconds = 0;
  // When set, the other figures may be partial or zero, so readers test this before they divide by
  // a time.
  std::optional<std::string> Failure;
};

// One timed call sets the number of repeats per trial. With a 20 ms minimum and a first call of 3
// ms, wanted is 6.67, so each trial makes 7 calls, about 21 ms, and its time is divided by 7.
template <typename TFn>
double BestSecondsPerCall(const TOptions& options, TFn&& call) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  call();
  const double once = std::chrono::duration<double>(Clock::now() - start).count();
  // The floor of one nanosecond avoids a division by zero when the clock is too coarse to see the
  // call. A minimum of 0, as --quick sets it, gives exactly one repeat.
  const double wanted = options.MinSeconds / std::max(once, 1e-9);
  const long repeats = std::clamp(static_cast<long>(wanted) + 1, 1L, 1000000L);
  // The first call counts as a result too, so the figure is never slower than it.
  double best = once;
  for (int trial = 0; trial < options.Trials; ++trial) {
    const auto t0 = Clock::now();
    for (long i = 0; i < repeats; ++i) call();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(repeats));
  }
  return best;
}

// Checks the round trip once, then times both directions on the same buffers, so their allocation
// stays out of the figures. A std::exception from the row's coding or expanding ends up in
// Failure, and the remaining rows still run.
TCell Measure(const TOptions& options, const TRow& row, const TInput& input) {
  TCell cell;
  cell.Original = input.Data.size();
  const TBytes source(input.Data);
  std::vector<std::uint8_t> coded(row.Bound ? row.Bound(source.size()) : 2 * source.size() + 65536);
  std::vector<std::uint8_t> expanded(source.size() + OutputSlack);
  try {
    cell.Coded = row.Compress(source, coded);
    // Must come before the span below is made, which would otherwise reach past the end of coded.
    if (cell.Coded > coded.size()) throw std::runtime_error("coded size beyond its bound");
    const TBytes codedBytes(coded.data(), cell.Coded);
    const std::size_t produced = row.Decompress(codedBytes, expanded);
    // The size is compared first: the output area is larger than the source, so matching leading
    // bytes alone would not show that a row produced too much.
    if (produced != source.size() || !std::equal(source.begin(), source.end(), expanded.begin()))
      throw std::runtime_error("round trip gave back other bytes");
    // These calls write over coded, which codedBytes views, so the decompression timed next reads
    // the output of the last one. That works as long as a row codes the same input to the same
    // bytes each time.
    cell.CompressSeconds = BestSecondsPerCall(options, [&] { row.Compress(source, coded); });
    cell.DecompressSeconds = BestSecondsPerCall(options, [&] { row.Decompress(codedBytes, expanded); });
  } catch (const std::exception& e) {
    cell.Failure = e.what();
  }
  return cell;
}

// Speeds of the total come from summed bytes over summed times, not from averaged speeds: 10 MB in
// 0.1 s and 10 MB in 0.4 s give 20 MB in 0.5 s, or 40 MB/s, where the mean of the two speeds would
// be 62.5. The first failure marks the whole total as failed.
TCell Sum(const std::vector<TCell>& cells) {
  TCell total;
  for (const TCell& c : cells) {
    if (c.Failure && !total.Failure) total.Failure = c.Failure;
    total.Original += c.Original;
    total.Coded += c.Coded;
    total.CompressSeconds += c.CompressSeconds;
    total.DecompressSeconds += c.DecompressSeconds;
  }
  return total;
}

double CompressMBs(const TCell& c) { return static_cast<double>(c.Original) / c.CompressSeconds / 1e6; }
// Counts the expanded bytes, not the coded ones, so a row's speed does not depend on how small it
// codes. A megabyte is 1e6 bytes.
double DecompressMBs(const TCell& c) { return static_cast<double>(c.Original) / c.DecompressSeconds / 1e6; }
double SizeRatio(const TCell& c) { return static_cast<double>(c.Coded) / static_cast<double>(c.Original); }

void PrintVersus(const TCell& c, const TCell& base) {
  // A base without usable figures gets dashes of the same width, which keeps the columns aligned.
  if (base.Failure || base.Original == 0) {
    std::printf(" %6s %6s %6s", "-", "-", "-");
    return;
  }
  std::printf(" %6.2f %6.2f %6.2f", CompressMBs(c) / CompressMBs(base), DecompressMBs(c) / DecompressMBs(base),
              SizeRatio(c) / SizeRatio(base));
}

// Column "size" is coded / original; the ratio columns divide speeds by the
// peer's speed (above 1 is faster) and sizes by the peer's size (below 1 is smaller).
void PrintTable(const std::string& title, const std::vector<TRow>& rows, const std::vector<TCell>& cells,
                std::size_t lz4, std::size_t zlib6) {
  // All cells of one table cover the same input, so the first one's size stands for all.
  std::printf("\n== %s (%zu bytes)\n", title.c_str(), cells.empty() ? std::size_t{0} : cells[0].Original);
  std::printf("%-26s %7s %10s %10s | %-20s | %-20s\n", "row", "size", "comp MB/s", "dec MB/s", "vs lz4: comp dec size",
              "vs zlib-6: comp dec size");
  // rows and cells run in parallel, and lz4 and zlib6 are indexes into both.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TCell& c = cells[i];
    if (c.Failure) {
      std::printf("%-26s FAILED: %s\n", rows[i].Name.c_str(), c.Failure->c_str());
      continue;
    }
    std::printf("%-26s %6.2f%% %10.1f %10.1f |", rows[i].Name.c_str(), 100.0 * SizeRatio(c), CompressMBs(c),
                DecompressMBs(c));
    PrintVersus(c, cells[lz4]);
    std::printf(" |");
    if (rows[i].VersusZlib6) PrintVersus(c, cells[zlib6]);
    std::printf("\n");
  }
}

// Reads the regular files directly in dir, without descending into subdirectories, wholly into
// memory, so that no disk access falls into a timed call.
std::vector<TInput> LoadCorpus(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the tables in the same order from run to run.
  std::sort(paths.begin(), paths.end());
  std::vector<TInput> inputs;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    inputs.push_back({path.filename().string(),
                      std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  return inputs;
}

int Usage() {
  std::fprintf(stderr,
               "usage: codec_bench [--trials N] [--min-ms M] [--quick] [--rows TEXT] [corpus dir]\n"
               "  --quick      one call per figure: checks every row's round trip, times mean little\n"
               "  --rows TEXT  only the registered rows whose name contains TEXT (peers always run)\n");
  return 2;
}

// Arguments are applied from left to right and later ones win: --quick --trials 3 runs three
// trials with no minimum time. An option that lacks its value matches no branch and, since it
// starts with a dash, leads to the usage text.
std::optional<TOptions> ParseArguments(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--trials" && hasValue) {
      // atoi gives 0 for text that is no number, which becomes one trial.
      options.Trials = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--min-ms" && hasValue) {
      options.MinSeconds = std::max(0.0, std::atof(argv[++i]) / 1000.0);
    } else if (arg == "--quick") {
      options.Trials = 1;
      options.MinSeconds = 0;
    } else if (arg == "--rows" && hasValue) {
      options.RowFilter = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      options.CorpusDir = arg;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

void Register(TRow row) { Registry().push_back(std::move(row)); }

namespace {
// Never destroyed, so that rows reporting from static destructors still see it.
std::filesystem::path& CorpusDirOfRun() {
  static auto* const dir = new std::filesystem::path(OVL_CORPUS_DIR);
  return *dir;
}
}  // namespace

const std::filesystem::path& CorpusDir() { return CorpusDirOfRun(); }

}  // namespace bench

// Exits with 2 when the arguments or the corpus directory are unusable, 1 when any row failed on
// any input, else 0.
int main(int argc, char** argv) {
  using namespace bench;
  const auto options = ParseArguments(argc, argv);
  if (!options) return Usage();
  if (!std::filesystem::is_directory(options->CorpusDir)) {
    std::fprintf(stderr, "codec_bench: no corpus directory %s\n", options->CorpusDir.string().c_str());
    return 2;
  }
  // Set before any row runs, since rows read it through CorpusDir, even from destructors after
  // main returns.
  CorpusDirOfRun() = options->CorpusDir;
  const std::vector<TInput> inputs = LoadCorpus(options->CorpusDir);

  std::vector<TRow> rows = PeerRows();
  // Positions in PeerRows. They stay valid because the registered rows are only appended behind
  // the peers.
  const std::size_t lz4 = 1;
  const std::size_t zlib6 = 3;
  std::vector<TRow> own = Registry();
  std::sort(own.begin(), own.end(),
            [](const TRow& a, const TRow& b) { return a.Order != b.Order ? a.Order < b.Order : a.Name < b.Name; });
  // Searching for an empty filter succeeds at position 0, so without --rows every row is kept. The
  // match is case-sensitive.
  for (TRow& row : own)
    if (row.Name.find(options->RowFilter) != std::string::npos) rows.push_back(std::move(row));

  std::printf("codec_bench: %zu files from %s, best of %d trials of >= %.0f ms each\n", inputs.size(),
              options->CorpusDir.string().c_str(), options->Trials, options->MinSeconds * 1000);
  // byRow[r] collects the cells of rows[r] over all inputs, so the totals below come out in row
  // order and fit the same table.
  std::vector<std::vector<TCell>> byRow(rows.size());
  bool failed = false;
  for (const TInput& input : inputs) {
    std::vector<TCell> cells;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      cells.push_back(Measure(*options, rows[r], input));
      failed = failed || cells.back().Failure.has_value();
      byRow[r].push_back(cells.back());
    }
    PrintTable(input.Name, rows, cells, lz4, zlib6);
  }
  std::vector<TCell> totals;
  for (const auto& cells : byRow) totals.push_back(Sum(cells));
  PrintTable("whole corpus", rows, totals, lz4, zlib6);
  std::fflush(stdout);
  return failed ? 1 : 0;
}
