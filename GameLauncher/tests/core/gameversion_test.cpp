#include <gtest/gtest.h>

#include "RVTestSupport.h"
#include "RV_GameVersion.h"
#include "RV_Text.h"

namespace {
using B = TRVGameBranch;
}

TEST(GameVersion, ParsesNames) {
  struct Case {
    const char* text;
    int32_t from, to;
    B branch;
  };
  const Case cases[] = {
      {"Stonemoor Alpha r14500", 0, 14500, B::gbStable},
      {"Stonemoor Alpha wip r14400-r14500", 14400, 14500, B::gbUnstable},
      {"WIP r7", 0, 7, B::gbUnstable},
      {"r0", 0, 0, B::gbStable},
      {"Stonemoor", 0, 0, B::gbUnknown},
      {"r1 r2 r3", 0, 0, B::gbUnknown},
      {"R100", 0, 0, B::gbUnknown},
      {"r100", 0, 100, B::gbStable},
      {"r100 r200", 100, 200, B::gbStable},
      {"r100_r200", 100, 200, B::gbStable},
      {"sWiPe r5", 0, 5, B::gbUnstable},
      {"r99999999999", 0, 0, B::gbStable},
      {"rr12", 0, 12, B::gbStable},
      {"", 0, 0, B::gbUnknown},
  };
  for (const auto& c : cases) {
    const TRVGameVersion v = TRVGameVersion::NewFromString(c.text);
    EXPECT_EQ(v.VersionFrom, c.from) << c.text;
    EXPECT_EQ(v.VersionTo, c.to) << c.text;
    EXPECT_EQ(v.Branch, c.branch) << c.text;
  }
}

TEST(GameVersion, TextFormsRoundTrip) {
  const std::pair<TRVGameVersion, const char*> cases[] = {
      {{0, 0, B::gbUnknown}, "Unknown"},
      {{0, 0, B::gbStable}, "Unknown"},
      {{0, 14500, B::gbStable}, "r14500"},
      {{14400, 14500, B::gbStable}, "r14400-r14500"},
      {{0, 14500, B::gbUnstable}, "wip r14500"},
      {{14400, 14500, B::gbUnstable}, "wip r14400-r14500"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(v.GetVersionString(), text);
    if (v.VersionTo != 0) EXPECT_EQ(TRVGameVersion::NewFromString(text), v) << text;
  }
}

TEST(GameVersion, ReadsTheVersionFileInAnyEncoding) {
  RVTest::TempDir dir;
  EXPECT_EQ(TRVGameVersion::NewFromPath(dir.Path()), TRVGameVersion{});  // missing file
  const TRVGameVersion r200{0, 200, B::gbStable};
  const std::pair<std::string, TRVGameVersion> cases[] = {
      {"r200\r\n", r200},
      {"\r\n\r\n  r200   \t\r\n", r200},
      {"\xEF\xBB\xBFr200\r\n", r200},
      {RVText::Encode("r200\r\n", TRVTextEncoding::teUtf16LE), r200},
      {RVText::Encode("r200\r\n", TRVTextEncoding::teUtf16BE), r200},
      {"r100\r\nr200", {100, 200, B::gbStable}},
      {"", {}},
      {"Unknown\r\n", {}},
      {std::string("\x00\x01\xFF\xFEr", 5), {}},
      {"\xFF\xFE\x72", {}},  // odd-sized UTF-16: a replacement character, no revision digits
  };
  for (const auto& [bytes, expected] : cases) {
    RVTest::WriteFile(dir / "version", bytes);
    EXPECT_EQ(TRVGameVersion::NewFromPath(dir.Path()), expected) << bytes;
  }
  RVTest::WriteFile(dir / "version", std::string(20 << 20, 'x') + "r300");
  EXPECT_EQ(TRVGameVersion::NewFromPath(dir.Path()).VersionTo, 300);
}

TEST(GameVersion, SavesOneAsciiLine) {
  RVTest::TempDir dir;
  TRVGameVersion{14400, 14500, B::gbUnstable}.SaveToFile(dir.Path());
  EXPECT_EQ(RVTest::ReadFile(dir / "version"), "wip r14400-r14500\r\n");
  TRVGameVersion{}.SaveToFile(dir.Path());
  EXPECT_EQ(RVTest::ReadFile(dir / "version"), "Unknown\r\n");
}

TEST(Text, SplitsLinesAtEveryBreak) {
  using V = std::vector<std::string>;
  EXPECT_EQ(RVText::SplitLines(""), V{});
  EXPECT_EQ(RVText::SplitLines("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(RVText::SplitLines("a\r\n"), V{"a"});
  EXPECT_EQ(RVText::SplitLines("\r\n\r\n"), (V{"", ""}));
  EXPECT_EQ(RVText::Encode("ä€😀", TRVTextEncoding::teUtf16BE).size(), 2u + 2 + 2 + 4);
  EXPECT_EQ(RVText::Decode(RVText::Encode("ä€😀", TRVTextEncoding::teUtf16LE)).Text, "ä€😀");
}
