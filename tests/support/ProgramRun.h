// Running the built programs from the tests through the POSIX shell, with
// their output captured in files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// arg as one word of a POSIX shell command line (in single quotes).
std::string Quote(const std::string& arg);

// text with every key replaced by value; for argument templates such as
// "{C}" for the carrier.
std::string Substitute(std::string text, const std::string& key, const std::string& value);

// What a run gave: its exit status, standard output and standard error.
struct TRun {
  int Code = -1;
  std::string Out, Err;
};

// Runs the shell command line with its output in the files stdout, stderr
// and code of scratchDir (kept apart from the directories under test).
// Raises std::runtime_error when no shell runs.
TRun RunShell(const std::string& commandLine, const std::filesystem::path& scratchDir);

// The built programs.
const std::string& PackerProgram();
const std::string& UnpackerProgram();

// Runs program with args (each one word) in dir, with tmp as its TMPDIR and
// the output captured in scratchDir as RunShell does.
TRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir,
                const std::filesystem::path& tmp, const std::filesystem::path& scratchDir);

}  // namespace testsupport
