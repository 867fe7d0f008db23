// mkcarrier <path>: writes the sample carrier, a small 32-bit Windows
// console program whose only work is to end with exit code 42, so that a
// packed carrier can be checked to still run.
#include <cstdio>

#include "PeBuilder.h"
#include "runtime/Classes.h"
#include "runtime/SysUtils.h"

namespace {

int Body(std::span<const std::string> args) {
  if (args.size() != 1) {
    std::fputs("usage: mkcarrier <path>\n", stderr);
    return 2;
  }
  const auto image = testsupport::BuildPe(testsupport::SampleConsoleProgram());
  rtl::TFileStream out(args[0], rtl::fmCreate);
  out.WriteBuffer(image);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return rtl::RunProgram(argc, argv, Body); }
