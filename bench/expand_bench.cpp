// expand_bench file [runs]: what ReadBytes of one large compressed entry
// costs against the container's expansion alone. The file's bytes become
// one Fast and one Good entry of an archive held in memory; per run, in
// turn:
//
//   ReadBytes   TCfgArrayIndex::ReadBytes of the entry (a vector of the file);
//   codec       Tlzrw1::Decompress of the same payload into a sink that
//               keeps nothing (the expansion alone, no buffer at all);
//   memcpy      copying the file's bytes once (what one buffer costs at least).
//
// Prints median and range in milliseconds and ReadBytes / codec.
// bench/expand_bench.sh makes a 50 MB file of /usr/include's text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSeries.h"
#include "LZRW1.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"

namespace {

using bench::Ms;
using bench::TClock;
using bench::TSeries;
using Blob = std::vector<std::uint8_t>;

// Takes every byte and keeps none.
class TSink : public rtl::TStream {
public:
  std::int64_t Read(std::span<std::uint8_t>) override { return -1; }
  std::int64_t Write(std::span<const std::uint8_t> b) override {
    Position += static_cast<std::int64_t>(b.size());
    return static_cast<std::int64_t>(b.size());
  }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    if (origin != rtl::TSeekOrigin::Current || offset != 0) return -1;
    return Position;
  }
  void SetSize(std::int64_t) override {}

private:
  std::int64_t Position = 0;
};

Blob Container(const Blob& data, TCompressMode mode) {
  rtl::TSpanStream in(data);
  rtl::TMemoryStream out;
  Tlzrw1 c;
  c.SetCompressMode(mode);
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  c.Compress();
  return {out.Bytes().begin(), out.Bytes().end()};
}

void Put32(Blob& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: expand_bench file [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  try {
    std::ifstream in(argv[1], std::ios::binary);
    const Blob data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
      const char* modeName = mode == TCompressMode::Fast ? "Fast" : "Good";
      const Blob container = Container(data, mode);
      Blob archive;
      archive.push_back(5);
      for (const char c : std::string("x.bin")) archive.push_back(static_cast<std::uint8_t>(c));
      Put32(archive, static_cast<std::uint32_t>(container.size()) | ovl::CompressedFlag);
      Put32(archive, 0);
      archive.insert(archive.end(), container.begin(), container.end());
      archive.push_back(0);
      auto source = std::make_unique<rtl::TMemoryStream>();
      source->WriteBuffer(archive);
      source->SetPosition(0);
      ovl::TCfgArrayIndex index(std::move(source));
      TSeries read{std::string("ReadBytes ") + modeName, {}}, codec{std::string("codec ") + modeName, {}},
          copy{"memcpy", {}};
      Blob target(data.size());
      for (int run = 0; run < runs; ++run) {
        auto t0 = TClock::now();
        const Blob bytes = index.ReadBytes("x.bin");
        read.Ms.push_back(Ms(TClock::now() - t0));
        if (bytes != data) throw std::runtime_error("ReadBytes gave other bytes");
        t0 = TClock::now();
        {
          rtl::TSpanStream payload(container);
          TSink sink;
          Tlzrw1 c;
          c.SetInputStream(&payload);
          c.SetOutputStream(&sink);
          c.Decompress();
        }
        codec.Ms.push_back(Ms(TClock::now() - t0));
        t0 = TClock::now();
        std::memcpy(target.data(), data.data(), data.size());
        copy.Ms.push_back(Ms(TClock::now() - t0));
      }
      std::printf("%s: %zu bytes in a container of %zu\n", modeName, data.size(), container.size());
      const double peer = codec.Median();
      read.Print(18, 2, "codec", peer);
      codec.Print(18, 2, "codec", peer);
      copy.Print(18, 2, "codec", peer);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "expand_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
