#include "toolOutput.h"

#include <cstdio>
#include <iostream>

#include "runtime/SysUtils.h"

namespace ovl::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto ProgressDelay = std::chrono::milliseconds(1000);
constexpr auto RedrawInterval = std::chrono::milliseconds(100);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string SizeText(double bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB"};
  int unit = 0;
  // The bound on unit keeps the index inside the table, so larger values stay in GB. 12345678 is
  // divided twice and gives "12.3 MB".
  while (bytes >= 1000.0 && unit < 3) {
    bytes /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string RatioText(std::int64_t size, std::int64_t stored) {
  // Avoids dividing by zero for empty input. The result may exceed 100%: 120 stored for 100 gives
  // "120.0%".
  if (size <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(stored) / static_cast<double>(size));
  return text;
}

TReport::TReport(TReportSettings settings) : Settings(std::move(settings)), Start(Clock::now()), LastDraw(Start) {
  if (Settings.Quiet) Settings.Progress = false;
}

TReport::~TReport() { Erase(); }

TToolEvents TReport::Events() {
  TToolEvents events;
  events.Warning = [this](const std::string& text) { Warning(text); };
  // Why a file failed is shown even with -q: the exit code alone names nothing.
  events.Failure = [this](const std::string& text) { Error(text); };
  events.FileDone = [this](const std::string& name, std::int64_t size, std::int64_t stored) {
    FileDone(name, size, stored);
  };
  return events;
}

void TReport::Warning(const std::string& text) {
  if (!Settings.Quiet) Error(text);
}

void TReport::Error(const std::string& text) {
  Erase();
  // Pushes out pending standard output first, so that both streams keep their order on a shared
  // terminal.
  std::cout.flush();
  std::cerr << Settings.Program << ": " << text << "\n";
  std::cerr.flush();
}

void TReport::FileDone(const std::string& name, std::int64_t size, std::int64_t stored) {
  ++FileCount;
  Bytes += size;
  StoredBytes += stored;
  if (Settings.Verbose) {
    Erase();
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%12lld %12lld %7s  ", static_cast<long long>(size),
                  static_cast<long long>(stored), RatioText(size, stored).c_str());
    std::cout << numbers << name << "\n";
    std::cout.flush();
  }
  if (!Settings.Progress) return;
  const auto now = Clock::now();
  // After an erase Shown is 0, which skips the redraw interval and brings the line back at once.
  if (now - Start >= ProgressDelay && (Shown == 0 || now - LastDraw >= RedrawInterval)) Draw(now);
}

void TReport::Draw(Clock::time_point now) {
  const double elapsed = Seconds(now - Start);
  std::string line = Settings.Program + ": " + std::to_string(FileCount) + " files, " +
                     SizeText(static_cast<double>(Bytes)) + ", " +
                     SizeText(elapsed > 0 ? static_cast<double>(Bytes) / elapsed : 0.0) + "/s";
  const std::size_t length = line.size();
  // Blanks cover the tail of a longer predecessor: 37 characters after 40 get 3 spaces. Shown then
  // takes the unpadded length.
  if (length < Shown) line.append(Shown - length, ' ');
  std::cerr << '\r' << line;
  std::cerr.flush();
  Shown = length;
  LastDraw = now;
}

void TReport::Erase() {
  if (Shown == 0) return;
  std::cerr << '\r' << std::string(Shown, ' ') << '\r';
  std::cerr.flush();
  Shown = 0;
}

void TReport::Finish() {
  Erase();
  if (!Settings.Verbose) return;
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", Seconds(Clock::now() - Start));
  std::cout << FileCount << (FileCount == 1 ? " file, " : " files, ") << Bytes << " bytes, stored in " << StoredBytes
            << " bytes (" << RatioText(Bytes, StoredBytes) << "), " << time << "\n";
}

std::string JsonString(std::string_view text) {
  constexpr char digits[] = "0123456789abcdef";
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '"' || byte == '\\') {
        json += '\\';
        json += static_cast<char>(byte);
      } else if (byte < 0x20 || byte == 0x7F) {
        json += "\\u00";
        json += digits[byte >> 4];
        json += digits[byte & 0xF];
      } else {
        json += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // A well-formed sequence (RFC 3629: no overlong forms, no surrogates,
    // nothing above U+10FFFF) is copied; anything else is one U+FFFD per byte.
    const std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                               : byte >= 0xE0 && byte <= 0xEF ? 3
                               : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                              : 0;
    bool wellFormed = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      unsigned char low = 0x80, high = 0xBF;
      if (k == 1 && byte == 0xE0) low = 0xA0;
      if (k == 1 && byte == 0xED) high = 0x9F;
      if (k == 1 && byte == 0xF0) low = 0x90;
      if (k == 1 && byte == 0xF4) high = 0x8F;
      wellFormed = next >= low && next <= high;
    }
    if (wellFormed) {
      json.append(text.substr(i, length));
      i += length;
    } else {
      json += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return json + "\"";
}

TStandardOutputStream::TStandardOutputStream() {
  std::cout.flush();
  rtl::SetStandardOutputBinary();
}

std::int64_t TStandardOutputStream::Write(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  const std::size_t n = std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  Written += static_cast<std::int64_t>(n);
  return n == buffer.size() ? static_cast<std::int64_t>(n) : -1;
}

std::int64_t TStandardOutputStream::Seek(std::int64_t offset, rtl::TSeekOrigin origin) {
  // Only the place where the stream stands can be reached.
  const bool here = origin == rtl::TSeekOrigin::Beginning ? offset == Written : offset == 0;
  return here ? Written : -1;
}

void TStandardOutputStream::SetSize(std::int64_t) { throw rtl::EWriteError(rtl::SWriteError); }

void TStandardOutputStream::Flush() {
  if (std::fflush(stdout) != 0) throw rtl::EWriteError(rtl::SWriteError);
}

}  // namespace ovl::tools
