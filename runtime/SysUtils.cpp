#include "SysUtils.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include "OsFiles.h"

namespace rtl {

std::string LastErrorText() { return SysErrorMessage(LastError()); }

void AssertionFailed(const std::string& text, const std::string& file, int line) {
  throw EAssertionFailed(text + " (" + file + ", line " + std::to_string(line) + ")");
}

std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string text;
  auto arg = args.begin();
  for (std::size_t at = 0; at < format.size(); ++at) {
    if (format[at] == '%' && at + 1 < format.size() && format[at + 1] == 's' && arg != args.end()) {
      text += *arg++;
      ++at;
    } else {
      text += format[at];
    }
  }
  return text;
}

void RaiseOSError(int code) {
  throw EOSError("System Error.  Code: " + std::to_string(code) + ".\n" + SysErrorMessage(code));
}

std::string ExceptionReport(const std::exception& e, const std::string& moduleName) {
  const char* className = "Exception";
  std::string message = e.what();
  if (const auto* own = dynamic_cast<const Exception*>(&e)) {
    className = own->ClassName();
  } else if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    className = "EOutOfMemory";
    message = "Out of memory";
  }
  // The address is that of the exception object: there is no portable way to
  // learn where it was raised, and the report only needs a value to quote.
  char address[32];
  std::snprintf(address, sizeof address, "%08lX",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&e) & 0xFFFFFFFFu));
  const bool hasStop = !message.empty() && message.back() == '.';
  return std::string("Exception ") + className + " in module " + moduleName + " at " + address + ".\n" + message +
         (hasStop ? "" : ".") + "\n";
}

namespace {

// The texts of the contexts an exception has left, innermost first.
thread_local std::string UnwoundContexts;

// A program that catches its failures itself and never makes a context
// (a host of the library) would otherwise collect lines without end: past
// this many bytes the lines collected so far are dropped.
constexpr std::size_t MaxContextBytes = 4096;

// Adds a line; never raises (out of memory, the report goes without it).
void AddContextLine(const std::string& text) noexcept {
  try {
    if (UnwoundContexts.size() + text.size() >= MaxContextBytes) UnwoundContexts.clear();
    UnwoundContexts += text + "\n";
  } catch (...) {
  }
}

}  // namespace

TErrorContext::TErrorContext(std::string text) : Text(std::move(text)), Unwinding(std::uncaught_exceptions()) {
  // Running normally with contexts recorded: the exception that left them
  // was caught on the way and is over.
  if (Unwinding == 0) UnwoundContexts.clear();
}

TErrorContext::~TErrorContext() {
  if (std::uncaught_exceptions() > Unwinding) AddContextLine(Text);
}

std::string ErrorContextLines() { return UnwoundContexts; }

void NoteFailure(const std::string& text) noexcept { AddContextLine(text); }

namespace {

std::string ModuleName(const char* argv0) {
  const std::string path = argv0 != nullptr ? argv0 : "";
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

int RunProgram(int argc, char** argv, TProgramBody body) noexcept {
  const std::string module = ModuleName(argc > 0 ? argv[0] : nullptr);
  UnwoundContexts.clear();
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const int code = body(args);
    std::cout.flush();
    return code;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << ExceptionReport(e, module) << UnwoundContexts;
    std::cerr.flush();
    return 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << "Exception in module " << module << ".\n" << UnwoundContexts;
    return 1;
  }
}

}  // namespace rtl
