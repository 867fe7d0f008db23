// What the programs print while they run: warnings on standard error, a
// progress line on a terminal, and with -v a line per file and a summary
// on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "carrierTool.h"
#include "runtime/Classes.h"

namespace ovl::tools {

// How a run reports.
struct TReportSettings {
  std::string Program;    // prefix of warnings and of the progress line
  bool Quiet = false;     // no warnings, no progress line
  bool Verbose = false;   // a line per file and a summary
  bool Progress = false;  // a progress line may be shown (standard error is a terminal)
};

// Collects a run's events. The progress line appears once the run has
// taken about a second, is redrawn in place at most ten times a second and
// erased before anything else is printed and at Finish.
class TReport {
public:
  explicit TReport(TReportSettings settings);
  TReport(const TReport&) = delete;
  TReport& operator=(const TReport&) = delete;
  ~TReport();

  // Callbacks that feed this report; it must outlive the run.
  TToolEvents Events();
  // "<program>: <text>" on standard error, unless quiet.
  void Warning(const std::string& text);
  // "<program>: <text>" on standard error, also when quiet: a finding of
  // the run itself (a damaged entry), not a side remark.
  void Error(const std::string& text);
  // One file done: its name, its size and its stored size.
  void FileDone(const std::string& name, std::int64_t size, std::int64_t stored);
  // Erases the progress line; with -v prints the summary.
  void Finish();

  std::int64_t Files() const { return FileCount; }
  bool Verbose() const { return Settings.Verbose; }

private:
  void Erase();
  void Draw(std::chrono::steady_clock::time_point now);

  TReportSettings Settings;
  std::chrono::steady_clock::time_point Start, LastDraw;
  std::int64_t FileCount = 0, Bytes = 0, StoredBytes = 0;
  std::size_t Shown = 0;  // length of the progress line on the terminal, 0 when none
};

// "12.3 MB" style sizes for the progress line and the summary.
std::string SizeText(double bytes);
// stored as a percentage of size ("17.0%"), "-" when size is 0.
std::string RatioText(std::int64_t size, std::int64_t stored);

// text as a JSON string, quotes included: the quote, the backslash and the
// control bytes escaped, and each byte that is not part of well-formed
// UTF-8 given as U+FFFD, so that the result is always valid JSON.
std::string JsonString(std::string_view text);

// Standard output as a stream of bytes, for ovlunpack -p: binary (on
// Windows no "\r" is put before "\n"), written through in order with what
// was written to std::cout before it. Reads and seeks other than asking
// the position fail; a failed write (a closed pipe) returns -1, which the
// writers raise as EWriteError.
class TStandardOutputStream : public rtl::TStream {
public:
  TStandardOutputStream();
  std::int64_t Read(std::span<std::uint8_t>) override { return -1; }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override;
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;
  std::int64_t Size() override { return Written; }
  void SetSize(std::int64_t) override;
  // Raises EWriteError when what was written cannot be delivered.
  void Flush();

private:
  std::int64_t Written = 0;
};

}  // namespace ovl::tools
