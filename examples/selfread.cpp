// selfread: a program that carries its own files, and the two ways the
// library offers to get at them.
//
//   selfread [name [carrier]]      prints the embedded file name (config.ini
//                                  when none is given), read into memory
//   selfread -l [carrier]          lists the embedded files: size as stored,
//                                  original size, method, date, name
//   selfread -s name [carrier]     prints the file name read line by line
//                                  through a std::istream
//   selfread -x name [carrier]     prints it the old way: the whole archive
//                                  extracted into a private temporary
//                                  directory, which goes with the reader
//
// The carrier is the program's own executable unless one is named; a
// directory named instead is read as the tree it would carry once packed
// (ovl::OpenArchiveIndex), as a development build does. The first three
// look into the archive with the index: only the entries' headers are
// read, then the one entry asked for. -x uses
// TExeCfgArrayReader, which writes every file to disk first (it names its
// directory on standard error).
//
//   ovlpack selfread.exe config.ini    (once, where the program is built)
//   selfread                           (prints config.ini from its own overlay)
//
// Exit codes: 0 printed, 3 no such file embedded, 2 a mistake on the
// command line, 1 an exception (reported by the runtime's handler).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

namespace {

constexpr int NotEmbedded = 3;
constexpr int Usage = 2;

std::string Carrier(std::span<const std::string> args, std::size_t at) {
  if (args.size() > at) return args[at];
  std::string self = rtl::ProgramFileName();
  if (self.empty()) rtl::RaiseOSError(rtl::LastError());
  return self;
}

int NotFound(const std::string& name) {
  std::cout << "selfread: " << name << " is not embedded\n";
  return NotEmbedded;
}

// The names and what each entry states, without reading a payload.
int List(const std::string& carrier) {
  const auto archive = ovl::OpenArchiveIndex(carrier);
  for (const ovl::TIndexEntry& entry : archive->Entries()) {
    char line[64];
    std::snprintf(line, sizeof line, "%10u %10lld %-9s %08X  ", static_cast<unsigned>(entry.Length()),
                  static_cast<long long>(entry.OriginalSize), ovl::MethodName(entry.Method),
                  static_cast<unsigned>(entry.Date));
    std::cout << line << entry.HostName << "\n";
  }
  return 0;
}

// One entry into memory, whole.
int Print(const std::string& name, const std::string& carrier) {
  const auto archive = ovl::OpenArchiveIndex(carrier);
  if (!archive->Exists(name)) return NotFound(name);
  const std::vector<std::uint8_t> bytes = archive->ReadBytes(name);
  std::cout.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return 0;
}

// One entry as a std::istream, line by line: a stored one is read from
// the carrier's bytes where they lie, a compressed one from its expansion.
int Stream(const std::string& name, const std::string& carrier) {
  const auto archive = ovl::OpenArchiveIndex(carrier);
  if (!archive->Exists(name)) return NotFound(name);
  ovl::TEntryIStream in(*archive, name);
  for (std::string line; std::getline(in, line);) {
    std::cout << line;
    if (!in.eof()) std::cout << '\n';
  }
  return 0;
}

// The old way: everything extracted, then one file read from disk.
int Extracted(const std::string& name, const std::string& carrier) {
  ovl::TReaderOptions options;
  options.OnPassedOver = [](std::string_view entry, const char* reason) {
    std::cerr << ovl::PassedOverMessage(entry, reason);
  };
  const TExeCfgArrayReader reader(carrier, options);
  if (!reader.GetRoot().empty()) std::cerr << "selfread: extracted into " << reader.GetRoot() << "\n";
  std::ifstream in(reader.GetFileName(name), std::ios::binary);
  if (!in) return NotFound(name);
  std::cout << in.rdbuf();
  return 0;
}

int Run(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "-l") return List(Carrier(args, 1));
  if (!args.empty() && (args[0] == "-s" || args[0] == "-x")) {
    if (args.size() < 2) {
      std::cerr << "usage: selfread [name [carrier]] | -l [carrier] | -s name [carrier] | -x name [carrier]\n";
      return Usage;
    }
    return args[0] == "-s" ? Stream(args[1], Carrier(args, 2)) : Extracted(args[1], Carrier(args, 2));
  }
  return Print(!args.empty() ? args[0] : "config.ini", Carrier(args, 1));
}

}  // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Run); }
