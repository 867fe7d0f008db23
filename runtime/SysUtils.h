// Exceptions of the runtime layer and the program's top-level handler.
//
// Every failure of the library is an exception derived from rtl::Exception.
// Each class reports its own name through ClassName(), which the top-level
// report prints ("Exception EReadError in module ovlpack at ...").
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace rtl {

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : Msg(std::move(message)) {}
  const std::string& Message() const noexcept { return Msg; }
  const char* what() const noexcept override { return Msg.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

private:
  std::string Msg;
};

// Declares an exception class with nothing added but its name.
#define RTL_EXCEPTION_CLASS(Name, Base)                               \
  class Name : public Base {                                          \
    using Inherited = Base;                                           \
                                                                      \
  public:                                                             \
    using Inherited::Inherited;                                       \
    const char* ClassName() const noexcept override { return #Name; } \
  }

RTL_EXCEPTION_CLASS(EStreamError, Exception);
RTL_EXCEPTION_CLASS(EReadError, EStreamError);
RTL_EXCEPTION_CLASS(EWriteError, EStreamError);
RTL_EXCEPTION_CLASS(EFileStreamError, EStreamError);
RTL_EXCEPTION_CLASS(EFOpenError, EFileStreamError);
RTL_EXCEPTION_CLASS(EFCreateError, EFileStreamError);
RTL_EXCEPTION_CLASS(EOSError, Exception);
RTL_EXCEPTION_CLASS(EAssertionFailed, Exception);
RTL_EXCEPTION_CLASS(EAbstractError, Exception);
RTL_EXCEPTION_CLASS(EOutOfMemory, Exception);

// Fixed texts of the stream errors.
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";

// Raises EAssertionFailed with "<text> (<file>, line <line>)".
[[noreturn]] void AssertionFailed(const std::string& text, const std::string& file, int line);

// A fixed message with each "%s" replaced by the next of args, in order
// ("%s" left over when args run out stays as it is).
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);

// The one guard of the library units (zstd's RETURN_ERROR_IF): raises E
// with the unit's fixed message, each "%s" filled from args in order, when
// failed is true.
//
//   rtl::FailIf<ovl::ECfgArrayError>(size > MaxArchiveOffset, SFileTooLarge, {fileName});
//
// The raise itself is out of line and cold, so that a guard inside a hot
// loop costs a test and a branch.
template <class E>
[[noreturn, gnu::cold, gnu::noinline]] void Raise(const char* format,
                                                  std::initializer_list<std::string_view> args = {}) {
  throw E(FormatText(format, args));
}
template <class E>
inline void FailIf(bool failed, const char* format, std::initializer_list<std::string_view> args = {}) {
  if (failed) [[unlikely]]
    Raise<E>(format, args);
}

// The system's text for an error code of LastError() (strerror on POSIX).
std::string SysErrorMessage(int code);
// SysErrorMessage(LastError()): the reason of the last failed call of this
// layer, as the messages quote it.
std::string LastErrorText();

// Raises EOSError "System Error.  Code: <code>.\n<system text>".
[[noreturn]] void RaiseOSError(int code);

// The body of a program: its arguments without the program name; the result
// is the exit code.
using TProgramBody = int (*)(std::span<const std::string> args);

// Runs Body under the top-level handler: an exception that leaves it is
// reported on standard error as
//   "Exception <class> in module <program> at <address>.\n<message>[.]\n"
// and the process ends with exit code 1. Returns Body's exit code otherwise.
int RunProgram(int argc, char** argv, TProgramBody body) noexcept;

// The report text the handler writes for an exception (without printing it).
std::string ExceptionReport(const std::exception& e, const std::string& moduleName);

// What a program was doing, for the top-level report: while a TErrorContext
// lives, an exception that leaves its scope takes the text along, and
// RunProgram prints it on a line of its own after the report, innermost
// first ("while reading the carrier \"app.exe\"").
class TErrorContext {
public:
  explicit TErrorContext(std::string text);
  ~TErrorContext();
  TErrorContext(const TErrorContext&) = delete;
  TErrorContext& operator=(const TErrorContext&) = delete;

private:
  std::string Text;
  int Unwinding;
};

// The context lines recorded for the exception now on its way to the
// handler ("" when none), each ending in a line break.
std::string ErrorContextLines();

// Records, for the report of the exception about to be raised, which file
// failed and the system's reason ("writing \"x\": No space left on
// device"); printed like a context line, before the contexts. Cleared as
// contexts are, when the run goes on. Never raises.
void NoteFailure(const std::string& text) noexcept;

// Whether standard error is a terminal (a console on Windows) rather than
// a file or a pipe.
bool StandardErrorIsTerminal();

// Makes standard output take bytes as they are: on Windows it stops
// turning "\n" into "\r\n" (text mode); on POSIX there is nothing to do.
// For a program that writes files' bytes to standard output.
void SetStandardOutputBinary();

}  // namespace rtl
