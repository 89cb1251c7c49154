#include <gtest/gtest.h>

#include "RVTestSupport.h"
#include "RV_Files.h"
#include "RV_RunLog.h"
#include "RV_Text.h"

TEST(RunLog, AppendsEntriesKeepingTheFilesEncoding) {
  RVTest::TempDir dir;
  TRVRunLog log(dir / "logs/deeper/Launcher_x.log");
  log.Append("first");
  log.Append("two\r\nlines");
  EXPECT_EQ(RVTest::ReadFile(dir / "logs/deeper/Launcher_x.log"), "first\r\ntwo\r\nlines\r\n");

  RVTest::WriteFile(dir / "u16.log", RVText::Encode("old\r\n", TRVTextEncoding::teUtf16LE));
  TRVRunLog(dir / "u16.log").Append("new");
  EXPECT_EQ(RVTest::ReadFile(dir / "u16.log"), RVText::Encode("old\r\nnew\r\n", TRVTextEncoding::teUtf16LE));

  RVTest::WriteFile(dir / "nofinalbreak.log", "a\nb");
  TRVRunLog(dir / "nofinalbreak.log").Append("c");
  EXPECT_EQ(RVTest::ReadFile(dir / "nofinalbreak.log"), "a\r\nb\r\nc\r\n");
}

TEST(RunLog, NameFollowsTheStartTime) {
  const std::string name = TRVRunLog::DefaultFileName();
  EXPECT_NE(name.find(std::string(1, RVFiles::PathDelim) + "logs" + RVFiles::PathDelim + "Launcher_"), std::string::npos);
  EXPECT_EQ(name.size() - name.find("Launcher_"), std::string("Launcher_2024-03-05_17-04-09.log").size());
}

TEST(RunLog, ManyEntriesGiveTheSameBytesAsRewritingTheWholeFile) {
  RVTest::TempDir dir;
  const std::string entries[] = {"plain", "", "two\r\nlines", "lone\nfeed", "cr\rinside", "ends with break\r\n", "ü"};
  std::string expected;
  TRVRunLog log(dir / "run.log");
  for (int round = 0; round < 3; ++round) {
    for (const auto& e : entries) {
      log.Append(e);
      expected = RVText::JoinLinesCRLF(RVText::SplitLines(expected + e + "\r\n"));
      ASSERT_EQ(RVTest::ReadFile(dir / "run.log"), expected) << e;
    }
  }
}

TEST(RunLog, KeepsUtf16AcrossAppendsAndNoticesOutsideChanges) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "u16.log", RVText::Encode("old\r\n", TRVTextEncoding::teUtf16BE));
  TRVRunLog log(dir / "u16.log");
  log.Append("one");
  log.Append("two\nthree");
  EXPECT_EQ(RVTest::ReadFile(dir / "u16.log"),
            RVText::Encode("old\r\none\r\ntwo\r\nthree\r\n", TRVTextEncoding::teUtf16BE));
  // Someone else wrote to the file: it is read and rewritten whole again.
  RVTest::WriteFile(dir / "plain.log", "");
  TRVRunLog plain(dir / "plain.log");
  plain.Append("a");
  RVTest::WriteFile(dir / "plain.log", "a\r\nb\nc");
  plain.Append("d");
  EXPECT_EQ(RVTest::ReadFile(dir / "plain.log"), "a\r\nb\r\nc\r\nd\r\n");
}
