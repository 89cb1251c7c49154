/*
 * Writes through the run log and compares the raw bytes on disk, so line breaks and encoding are
 * both pinned down. The tests that touch the disk work in a temporary folder: they put a file
 * there where an existing log matters, append, and read the file back. Others look at the default
 * file name and at the folder chosen when the program's own folder cannot be written, which needs
 * a real read-only mount and a changed environment variable.
 */
#include <gtest/gtest.h>

#include "RVTestSupport.h"
#include "RV_Files.h"
#include "RV_RunLog.h"
#include "RV_Text.h"
#include "RV_Utils.h"

#include <cstdlib>

TEST(RunLog, AppendsEntriesKeepingTheFilesEncoding) {
  RVTest::TempDir dir;
  // Neither "logs" nor "deeper" exists yet, so the log has to create both folders itself.
  TRVRunLog log(dir / "logs/deeper/Launcher_x.log");
  log.Append("first");
  log.Append("two\r\nlines");
  EXPECT_EQ(RVTest::ReadFile(dir / "logs/deeper/Launcher_x.log"), "first\r\ntwo\r\nlines\r\n");

  RVTest::WriteFile(dir / "u16.log", RVText::Encode("old\r\n", TRVTextEncoding::teUtf16LE));
  TRVRunLog(dir / "u16.log").Append("new");
  EXPECT_EQ(RVTest::ReadFile(dir / "u16.log"), RVText::Encode("old\r\nnew\r\n", TRVTextEncoding::teUtf16LE));

  // The old text has a bare line feed and no final break. Both are put right, so that "c" starts a
  // line of its own instead of continuing "b".
  RVTest::WriteFile(dir / "nofinalbreak.log", "a\nb");
  TRVRunLog(dir / "nofinalbreak.log").Append("c");
  EXPECT_EQ(RVTest::ReadFile(dir / "nofinalbreak.log"), "a\r\nb\r\nc\r\n");
}

TEST(RunLog, NameFollowsTheStartTime) {
  const std::string name = TRVRunLog::DefaultFileName();
  EXPECT_NE(name.find(std::string(1, RVFiles::PathDelim) + "logs" + RVFiles::PathDelim + "Launcher_"), std::string::npos);
  // The digits depend on the clock, so only the length is compared: 9 characters of prefix, 19 of
  // date and time and 4 of extension make 32.
  EXPECT_EQ(name.size() - name.find("Launcher_"), std::string("Launcher_2024-03-05_17-04-09.log").size());
}

TEST(RunLog, ManyEntriesGiveTheSameBytesAsRewritingTheWholeFile) {
  RVTest::TempDir dir;
  const std::string entries[] = {"plain", "", "two\r\nlines", "lone\nfeed", "cr\rinside", "ends with break\r\n", "ü"};
  std::string expected;
  TRVRunLog log(dir / "run.log");
  // Three rounds let the first entry also follow the last one, and let the entries meet a file
  // that already has text.
  for (int round = 0; round < 3; ++round) {
    for (const auto& e : entries) {
      log.Append(e);
      // The slow reference: the whole text is split and joined anew for each entry, and the log
      // must give the same bytes however it appends.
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

// A program folder that the player cannot write (a game under Program Files) keeps no logs: they
// go to the user's own folder.
TEST(RunLog, AProgramFolderThatCannotBeWrittenLogsToTheUsersOwnFolder) {
  RVTest::TempDir dir;
  const std::string writable = dir / "writable" + std::string(1, RVFiles::PathDelim);
  RVFiles::ForceDirectories(writable);
  EXPECT_EQ(TRVRunLog::FolderFor(writable), writable + "logs" + RVFiles::PathDelim);
#ifdef _WIN32
  GTEST_SKIP() << "under Wine every folder can be written (root); the Windows journey tests an unwritable one";
#else
  // A read-only tmpfs: root, who runs these tests, cannot write it either.
  const std::string program = dir / "program/";
  RVFiles::ForceDirectories(program);
  if (RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", program}, false, true) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const char* saved = std::getenv("XDG_STATE_HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string savedValue = saved ? saved : "";
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  const std::string folder = TRVRunLog::FolderFor(program);
  // The environment belongs to the whole process, so later tests must find it as it was. A
  // variable that was not set is removed again, not left empty.
  if (saved)
    setenv("XDG_STATE_HOME", savedValue.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
  // Unmounted before the temporary folder is cleaned up, since a mount point cannot be deleted.
  RunProcess({"/usr/bin/umount", program}, false, true);
  EXPECT_EQ(folder, dir / "state/stonemoor/logs/");
  EXPECT_TRUE(RVFiles::DirectoryExists(dir / "state/stonemoor/"));
#endif
}
