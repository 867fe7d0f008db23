/*
 * Builds shell command lines, runs them with std::system and reads back the files they leave.
 * RunProgram quotes the directory, the program and its arguments into one line and hands it to
 * RunShell, which adds the redirections, waits for the end and collects the exit status and both
 * outputs.
 */
#include "ProgramRun.h"

#include <cstdlib>
#include <stdexcept>

#include "TestDirs.h"

namespace testsupport {

std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Substitute(std::string text, const std::string& key, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the key is not replaced
  // again without end.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

TRun RunShell(const std::string& commandLine, const std::filesystem::path& scratchDir) {
  const std::string out = (scratchDir / "stdout").string(), err = (scratchDir / "stderr").string(),
                    code = (scratchDir / "code").string();
  // The shell writes $? to a file, which gives the command's own exit code rather than the encoded
  // status std::system returns.
  const std::string line = commandLine + " >" + Quote(out) + " 2>" + Quote(err) + "; echo $? >" + Quote(code);
  if (std::system(line.c_str()) == -1) throw std::runtime_error("cannot run a shell");
  return {std::stoi(ReadFileText(code)), ReadFileText(out), ReadFileText(err)};
}

const std::string& PackerProgram() {
  static const std::string path = std::string(OVL_BIN_DIR) + "/ovlpack/ovlpack";
  return path;
}

const std::string& UnpackerProgram() {
  static const std::string path = std::string(OVL_BIN_DIR) + "/ovlunpack/ovlunpack";
  return path;
}

TRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir,
                const std::filesystem::path& tmp, const std::filesystem::path& scratchDir) {
  std::string line = "cd " + Quote(dir.string()) + " && TMPDIR=" + Quote(tmp.string()) + " " + Quote(program);
  for (const auto& a : args) line += " " + Quote(a);
  return RunShell(line, scratchDir);
}

}  // namespace testsupport
