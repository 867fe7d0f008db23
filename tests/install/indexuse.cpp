// indexuse carrier tree: a program of another project that reads embedded
// files the ways the archive index offers, built against the installed
// package (install-test.sh). carrier holds what tree holds: app.ini
// ("colour=blue\n"), sub/b.ini ("[b]\n"), data.bin (random bytes, stored)
// and big.txt (text, compressed). Prints "indexuse: ok", or what went
// wrong and exits 1.
#include <atomic>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "runtime/Classes.h"
#include "runtime/OsFiles.h"
#include "runtime/SysUtils.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::cout << "indexuse: " << what << "\n";
    ++failures;
  }
}

std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }

// Lookups and reads of one index from eight threads at once.
void Threads(const ovl::TCfgArrayIndex& index) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!index.Exists("APP.INI") || Text(index.ReadBytes("app.ini")) != "colour=blue\n") ++wrong;
        const auto stream = index.OpenEntry("sub/b.ini");
        Bytes b(static_cast<std::size_t>(stream->Size()));
        stream->ReadBuffer(b);
        if (Text(b) != "[b]\n") ++wrong;
        if (index.ReadBytes("big.txt").size() != static_cast<std::size_t>(index.Get("big.txt").OriginalSize)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Check(wrong == 0, "reads from several threads went wrong " + std::to_string(wrong.load()) + " times");
}

int Run(std::span<const std::string> args) {
  if (args.size() != 2) {
    std::cerr << "usage: indexuse carrier tree\n";
    return 2;
  }
  const std::string& carrier = args[0];
  const std::string& tree = args[1];

  const ovl::TExeCfgArrayIndex archive(carrier);
  Threads(archive);

  // A stored entry without a copy; a compressed one has no view.
  const ovl::TIndexEntry& data = archive.Get("data.bin");
  Check(data.Method == ovl::TEntryMethod::Stored, "data.bin is not stored");
  const std::span<const std::uint8_t> view = archive.View(data);
  Check(Bytes(view.begin(), view.end()) == archive.ReadBytes(data), "the view of data.bin differs from its bytes");
  Check(archive.Get("big.txt").Compressed(), "big.txt is not compressed");
  bool refused = false;
  try {
    archive.View("big.txt");
  } catch (const ovl::ECfgArrayError&) {
    refused = true;
  }
  Check(refused, "a compressed entry gave a view");

  // A std::istream over an entry.
  ovl::TEntryIStream in(archive, "app.ini");
  std::string line;
  Check(std::getline(in, line) && line == "colour=blue", "the istream read \"" + line + "\"");

  // The tree before it is packed: the same entries, the same bytes.
  const std::unique_ptr<ovl::TCfgArrayIndex> unpacked = ovl::OpenArchiveIndex(tree);
  Check(dynamic_cast<const ovl::TDirectoryIndex*>(unpacked.get()) != nullptr, "the tree was not opened as a tree");
  Check(unpacked->Entries().size() == archive.Entries().size(), "the tree has another number of entries");
  for (std::size_t i = 0; i < archive.Entries().size() && i < unpacked->Entries().size(); ++i) {
    const ovl::TIndexEntry& packed = archive.Entries()[i];
    Check(unpacked->Entries()[i].HostName == packed.HostName, "the tree's entry " + std::to_string(i) + " is " +
                                                                  unpacked->Entries()[i].HostName + ", not " +
                                                                  packed.HostName);
    Check(unpacked->ReadBytes(packed.HostName) == archive.ReadBytes(packed), packed.HostName + " differs in the tree");
  }
  Threads(*unpacked);

  // The extracting reader, on its worker threads.
  ovl::TReaderOptions options;
  options.Threads = 4;
  const TExeCfgArrayReader reader(carrier, options);
  const ovl::TDirectoryIndex extracted(reader.GetRoot());
  Check(extracted.Exists("sub\\b.ini") && Text(extracted.ReadBytes("sub\\b.ini")) == "[b]\n",
        "the reader did not extract sub\\b.ini");

  // An archive of the index's own code page, written with the entry
  // primitives: the byte 0xE8 is "č" in 1250 and "è" in 1252.
  auto memory = std::make_unique<rtl::TMemoryStream>();
  ovl::WriteName(*memory, "\xE8.txt");
  ovl::WriteInt(*memory, 2);
  ovl::WriteInt(*memory, -1);
  memory->WriteBuffer(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ok"), 2));
  ovl::WriteName(*memory, "");
  memory->SetPosition(0);
  ovl::TIndexOptions czech;
  czech.CodePage = 1250;
  const ovl::TCfgArrayIndex own(std::move(memory), czech);
  Check(own.CodePage() == 1250, "the index's code page is not 1250");
  if (!rtl::NativePathStyle().DriveParts) {  // host names are UTF-8 here
    Check(own.Entries().size() == 1 && own.Entries()[0].HostName == "\xC4\x8D.txt",
          "the 1250 name did not come back as UTF-8");
    Check(own.Exists("\xC4\x8D.txt"), "the 1250 name is not found by its UTF-8 form");
  }

  if (failures != 0) return 1;
  std::cout << "indexuse: ok\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Run); }
