// The built-in code pages: every byte of a single-byte page round-trips,
// the double-byte pages read and write their names and refuse what they
// cannot hold, UTF-8 passes unchanged, and the tables agree with the
// code-page files they were generated from (generators/codepages.py --check).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestDirs.h"
#include "runtime/CodePages.h"
#include "runtime/FileNames.h"
#include "runtime/OsFiles.h"

namespace {

const unsigned SingleBytePages[] = {437, 850, 852, 866, 874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
const unsigned DoubleBytePages[] = {932, 936, 949, 950};

bool OnWindows() { return rtl::NativePathStyle().Delimiter == '\\'; }

std::string Utf8(unsigned page, std::string_view stored) {
  std::string text = "(none)";
  if (!rtl::CodePageToUtf8(stored, page, text)) return "(none)";
  return text;
}

std::string Stored(unsigned page, std::string_view utf8) {
  std::string bytes;
  if (!rtl::Utf8ToCodePage(utf8, page, bytes)) return "(none)";
  return bytes;
}

TEST(CodePages, EveryByteOfASinglePageIsACharacterAndComesBack) {
  for (const unsigned page : SingleBytePages) {
    SCOPED_TRACE(page);
    std::vector<std::string> seen;
    for (unsigned b = 1; b < 0x100; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::string text = Utf8(page, byte);
      ASSERT_NE(text, "(none)") << "byte " << b;
      EXPECT_EQ(Stored(page, text), byte) << "byte " << b;
      seen.push_back(text);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two bytes share a character";
  }
}

TEST(CodePages, NamesInEachPage) {
  struct Case {
    unsigned Page;
    const char* Utf8;
    const char* Stored;
  };
  const Case cases[] = {
      // The bytes the published 1252 file leaves out are Windows' C1 characters.
      {1252, "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", "\x81\x8D\x8F\x90\x9D"},
      {1252, "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
      // The other undefined bytes are private-use characters, as in Windows.
      {1253, "\xEF\xA3\xB9", "\xAA"},                                                          // café €
      {1250, "\xC4\x8D\x65\xC5\xA1tina", "\xE8\x65\x9Atina"},                                  // čeština
      {1251, "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xEF\xF0\xE8\xE2\xE5\xF2"},  // привет
      {866, "\xD0\xBF\xD1\x80\xD0\xB8", "\xAF\xE0\xA8"},                                       // при
      {437, "\xC3\xA9\xE2\x95\x94", "\x82\xC9"},                                               // é╔
      {932, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "\x93\xFA\x96\x7B\x8C\xEA.txt"},       // 日本語
      {932, "\xEF\xBD\xB1", "\xB1"},                                                           // half-width ｱ
      {936, "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},                                   // 中文
      {949, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "\xC7\xD1\xB1\xB9\xBE\xEE"},               // 한국어
      {950, "\xE4\xB8\xAD\xE6\x96\x87", "\xA4\xA4\xA4\xE5"},                                   // 中文
      {65001, "\xC4\x8D\x65\xC5\xA1tina", "\xC4\x8D\x65\xC5\xA1tina"},                         // UTF-8 as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Page) + " " + c.Utf8);
    EXPECT_EQ(Stored(c.Page, c.Utf8), c.Stored);
    EXPECT_EQ(Utf8(c.Page, c.Stored), c.Utf8);
  }
}

TEST(CodePages, WhatAPageCannotHoldOrReadIsRefused) {
  struct Case {
    const char* Fault;
    unsigned Page;
    std::string Utf8;    // refused when written; "" for none
    std::string Stored;  // refused when read; "" for none
  };
  const Case cases[] = {
      {"a character the page lacks", 1252, "\xC4\x8D", ""},
      {"a character outside the BMP", 932, "\xF0\x9F\x98\x80", ""},
      {"an overlong encoding", 1252, "\xC0\xAF", ""},
      {"a surrogate", 1252, "\xED\xA0\x80", ""},
      {"a sequence cut short", 1250, "\xC4", ""},
      {"a lone continuation byte", 1250, "\x8D", ""},
      {"a lead byte without its trail", 932, "", "abc\x93"},
      {"a code the page leaves undefined", 932, "", "\x85\x40"},
      {"a code the page leaves undefined", 949, "", "\xC9\x30"},
      {"a page without a table", 4242, "a\xC3\xA9", "a\xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Fault) + " in " + std::to_string(c.Page));
    std::string out = "kept";
    if (!c.Utf8.empty()) {
      EXPECT_FALSE(rtl::Utf8ToCodePage(c.Utf8, c.Page, out));
    }
    if (!c.Stored.empty()) {
      EXPECT_FALSE(rtl::CodePageToUtf8(c.Stored, c.Page, out));
    }
    EXPECT_EQ(out, "kept");
  }
  // A code read but never written: another code of the page has its
  // character, and writing takes that one, as Windows does.
  EXPECT_EQ(Utf8(932, "\x87\x90"), "\xE2\x89\x92");  // ≒ (NEC row 13)
  EXPECT_EQ(Stored(932, "\xE2\x89\x92"), "\x81\xE0");
}

TEST(CodePages, TheKnownPagesAreTheSameEverywhere) {
  EXPECT_EQ(rtl::KnownCodePagesText(),
            "437, 850, 852, 866, 874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, "
            "65001 (utf-8)");
  for (const unsigned page : {437u, 1252u, 950u, 65001u}) EXPECT_TRUE(rtl::CodePageAvailable(page)) << page;
  for (const unsigned page : {0u, 1u, 20127u, 28591u, 65000u}) EXPECT_FALSE(rtl::CodePageAvailable(page)) << page;
}

// Every single byte and every double-byte code (lead 0x81-0xFE, trail
// 0x40-0xFE) as the tables read it, checked by the generator against the
// code-page files.
TEST(CodePages, TheTablesAgreeWithTheFilesTheyWereMadeFrom) {
  if (OnWindows()) GTEST_SKIP() << "the check runs Python on the build machine";
  if (std::system("python3 -c 'import struct' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  if (!std::filesystem::exists("/usr/share/wine/nls/c_1252.nls")) {
    GTEST_SKIP() << "no code-page files in /usr/share/wine/nls (Debian's libwine)";
  }
  testsupport::TTempDir dir;
  const std::string dump = (dir.Path() / "dump").string();
  {
    std::ofstream out(dump);
    char line[64];
    const auto put = [&](unsigned page, const std::string& bytes) {
      std::string text;
      std::string hex;
      for (const char c : bytes) {
        std::snprintf(line, sizeof line, "%02x", static_cast<unsigned char>(c));
        hex += line;
      }
      if (!rtl::CodePageToUtf8(bytes, page, text)) {
        out << page << " " << hex << " -\n";
        return;
      }
      // The one character back from UTF-8.
      const auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
      char32_t c = at(0);
      if (text.size() == 2) c = (c & 0x1F) << 6 | (at(1) & 0x3F);
      if (text.size() == 3) c = (c & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
      if (text.size() > 3) c = 0xFFFFFFFF;
      std::snprintf(line, sizeof line, "%x", static_cast<unsigned>(c));
      out << page << " " << hex << " " << line << "\n";
    };
    for (const unsigned page : SingleBytePages) {
      for (unsigned b = 0; b < 0x100; ++b) put(page, std::string(1, static_cast<char>(b)));
    }
    for (const unsigned page : DoubleBytePages) {
      for (unsigned b = 0; b < 0x100; ++b) put(page, std::string(1, static_cast<char>(b)));
      for (unsigned lead = 0x81; lead < 0xFF; ++lead) {
        std::string alone;
        if (rtl::CodePageToUtf8(std::string(1, static_cast<char>(lead)), page, alone)) continue;  // no lead byte
        for (unsigned trail = 0x40; trail < 0xFF; ++trail)
          put(page, {static_cast<char>(lead), static_cast<char>(trail)});
      }
    }
  }
  const testsupport::TRun run = testsupport::RunShell(
      "python3 " + testsupport::Quote(std::string(OVL_SOURCE_DIR) + "/generators/codepages.py") + " --check <" +
          testsupport::Quote(dump),
      dir.Path());
  EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("codepages: 0 of "), std::string::npos) << run.Out;
}

}  // namespace
