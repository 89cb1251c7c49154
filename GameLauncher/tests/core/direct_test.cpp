#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "RVTestBuilds.h"
#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Patchmaker.h"
#include "RV_Text.h"

namespace {

class DirectTest : public ::testing::Test {
protected:
  // Runs the direct work and answers whether it succeeded; its lines land in fLines.
  bool Direct(const std::string& aOperation, const std::string& aFrom, const std::string& aTo,
              const std::string& aPatch) {
    try {
      PatchmakerDirectRun(aOperation, aFrom, aTo, aPatch, [this](const std::string& aText) { fLines.push_back(aText); });
      return true;
    } catch (const ERVError&) {
      return false;
    }
  }

  std::vector<std::string> RunLog(const std::string& aLogName) { return RVText::SplitLines(RVTest::ReadFile(aLogName)); }

  RVTest::ScopedCurrentDir fInBin{RVTest::BinDir()};  // where hdiffz.dll lies
  RVTest::TempDir fDir;
  std::vector<std::string> fLines;
};

}  // namespace

TEST_F(DirectTest, DiffThenPatchReproducesTheNewFile) {
  const std::string big = RVTest::SomeBytes(300000, 7);
  std::string bigChanged = big;
  bigChanged.replace(1000, 2000, RVTest::SomeBytes(2000, 8));
  const struct {
    const char* Name;
    std::string Old, New;
  } cases[] = {
      {"changed", big, bigChanged},
      {"identical", big, big},
      {"grown", "some text", "some text and more"},
      {"from empty", "", "now with content"},
      {"to empty", "had content", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RVTest::WriteFile(fDir / "old.bin", c.Old);
    RVTest::WriteFile(fDir / "new.bin", c.New);
    fLines.clear();
    ASSERT_TRUE(Direct("diff", fDir / "old.bin", fDir / "new.bin", fDir / "d.patch"));
    EXPECT_EQ(fLines.back(), "Done");
    fLines.clear();
    ASSERT_TRUE(Direct("patch", fDir / "old.bin", fDir / "rebuilt.bin", fDir / "d.patch"));
    EXPECT_EQ(fLines.back(), "Done");
    EXPECT_EQ(RVTest::ReadFile(fDir / "rebuilt.bin"), c.New);
  }
}

TEST_F(DirectTest, LargeFilesGoFromFileToFileAndAWrongOldFileIsRefused) {
  // Larger than the library's work buffer and the adapter's reads, with changes spread over it.
  std::string oldBytes = RVTest::SomeBytes(3 * 1024 * 1024 + 123, 11);
  std::string newBytes = oldBytes;
  for (size_t at = 1000; at + 600 < newBytes.size(); at += 700000) newBytes.replace(at, 500, RVTest::SomeBytes(600, 12));
  RVTest::WriteFile(fDir / "old.bin", oldBytes);
  RVTest::WriteFile(fDir / "new.bin", newBytes);
  ASSERT_TRUE(Direct("diff", fDir / "old.bin", fDir / "new.bin", fDir / "d.patch"));
  ASSERT_TRUE(Direct("patch", fDir / "old.bin", fDir / "rebuilt.bin", fDir / "d.patch"));
  EXPECT_TRUE(RVTest::ReadFile(fDir / "rebuilt.bin") == newBytes);

  // In place: the old file itself becomes the new one.
  RVTest::WriteFile(fDir / "inplace.bin", oldBytes);
  ASSERT_TRUE(Direct("patch", fDir / "inplace.bin", fDir / "inplace.bin", fDir / "d.patch"));
  EXPECT_TRUE(RVTest::ReadFile(fDir / "inplace.bin") == newBytes);

  // An old file that the diff was not made from: refused, nothing written, no file left over.
  RVTest::WriteFile(fDir / "other.bin", oldBytes + "x");
  fLines.clear();
  EXPECT_FALSE(Direct("patch", fDir / "other.bin", fDir / "wrong.bin", fDir / "d.patch"));
  EXPECT_TRUE(std::find(fLines.begin(), fLines.end(), "Done") == fLines.end());
  EXPECT_FALSE(RVFiles::PathExists(fDir / "wrong.bin"));
  EXPECT_EQ(RVTest::FolderEntries(fDir.Path()),
            (std::vector<std::string>{"d.patch", "inplace.bin", "new.bin", "old.bin", "other.bin", "rebuilt.bin"}));
}

TEST_F(DirectTest, PatchReplacesAnExistingTarget) {
  RVTest::WriteFile(fDir / "old.bin", "old content");
  RVTest::WriteFile(fDir / "new.bin", "new content");
  ASSERT_TRUE(Direct("diff", fDir / "old.bin", fDir / "new.bin", fDir / "d.patch"));
  RVTest::WriteFile(fDir / "target.bin", std::string(100000, 'z'));
  ASSERT_TRUE(Direct("patch", fDir / "old.bin", fDir / "target.bin", fDir / "d.patch"));
  EXPECT_EQ(RVTest::ReadFile(fDir / "target.bin"), "new content");
}

TEST_F(DirectTest, TheResultKeepsThePermissionsOfTheFileItReplacesOrElseOfTheOldFile) {
  RVTest::WriteFile(fDir / "old.bin", "old content");
  RVTest::WriteFile(fDir / "new.bin", "new content");
  ASSERT_TRUE(Direct("diff", fDir / "old.bin", fDir / "new.bin", fDir / "d.patch"));
  // Modes as the system keeps them (Windows keeps only the read-only attribute).
  const auto mode = [](const std::string& aPath, int aPermissions) {
    RVFiles::SetFilePermissions(aPath, aPermissions);
    return RVFiles::FilePermissions(aPath);
  };
  const struct {
    const char* Name;
    const char* Operation;
    int OldMode;
    int TargetMode;  // -1: no file in the result's place
    const char* Result;
  } cases[] = {
      {"a new patched file takes an executable's mode", "patch", 0755, -1, "out.bin"},
      {"a new patched file of a read-only old file", "patch", 0444, -1, "out.bin"},
      {"a replaced file keeps its own mode", "patch", 0755, 0600, "out.bin"},
      {"a file patched in place keeps its mode", "patch", 0750, -1, "old.bin"},
      {"a replaced diff keeps its own mode", "diff", 0755, 0600, "d2.patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RVTest::WriteFile(fDir / "old.bin", "old content");
    const std::string result = fDir / c.Result;
    if (result != fDir / "old.bin") RVFiles::DeleteFile(result);
    const int oldMode = mode(fDir / "old.bin", c.OldMode);
    int expected = oldMode;
    if (c.TargetMode >= 0) {
      RVTest::WriteFile(result, "to be replaced");
      expected = mode(result, c.TargetMode);
    }
    const bool patch = std::string(c.Operation) == "patch";
    ASSERT_TRUE(Direct(c.Operation, fDir / "old.bin", patch ? result : fDir / "new.bin",
                       patch ? fDir / "d.patch" : result));
    EXPECT_EQ(RVFiles::FilePermissions(result), expected);
    RVFiles::SetFilePermissions(fDir / "old.bin", 0644);
  }
}

TEST_F(DirectTest, AFailingStepWritesNothing) {
  RVTest::WriteFile(fDir / "old.bin", "old content");
  RVTest::WriteFile(fDir / "new.bin", "new content");
  RVTest::WriteFile(fDir / "nodiff.patch", "this is not a diff at all");
  const struct {
    const char* Name;
    std::string Operation, From, To, Patch;
    std::string NotWritten;
  } cases[] = {
      {"patch with a file that is not a diff", "patch", fDir / "old.bin", fDir / "out.bin", fDir / "nodiff.patch",
       fDir / "out.bin"},
      {"diff with a missing new file", "diff", fDir / "old.bin", fDir / "missing.bin", fDir / "out.patch",
       fDir / "out.patch"},
      {"diff with a missing old file", "diff", fDir / "missing.bin", fDir / "new.bin", fDir / "out.patch",
       fDir / "out.patch"},
      {"patch with a missing diff", "patch", fDir / "old.bin", fDir / "out.bin", fDir / "missing.patch",
       fDir / "out.bin"},
      {"diff into a folder that does not exist", "diff", fDir / "old.bin", fDir / "new.bin",
       fDir / "no/such/folder/out.patch", fDir / "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fLines.clear();
    EXPECT_FALSE(Direct(c.Operation, c.From, c.To, c.Patch));
    EXPECT_TRUE(std::find(fLines.begin(), fLines.end(), "Done") == fLines.end());
    EXPECT_FALSE(RVFiles::PathExists(c.NotWritten));
  }
}

// ---------------------------------------------------------------------------------------------
// Headless tool runs

TEST_F(DirectTest, HeadlessDirectRunLogsTheHeaderAndEndsWithItsExitCode) {
  RVTest::WriteFile(fDir / "old.bin", RVTest::SomeBytes(50000, 1));
  RVTest::WriteFile(fDir / "new.bin", RVTest::SomeBytes(50000, 2));
  const std::string logName = fDir / "logs/run.log";

  EXPECT_EQ(RunToolModeHeadless({"diff", fDir / "old.bin", fDir / "new.bin", fDir / "d.patch"}, logName), 0);
  std::vector<std::string> log = RunLog(logName);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"diff:", fDir / "old.bin", fDir / "new.bin", fDir / "d.patch"}));
  EXPECT_EQ(log.back(), "Done");

  EXPECT_EQ(RunToolModeHeadless({"patch", fDir / "old.bin", fDir / "out.bin", fDir / "d.patch"}, logName), 0);
  EXPECT_EQ(RVTest::ReadFile(fDir / "out.bin"), RVTest::ReadFile(fDir / "new.bin"));
  log = RunLog(logName);
  EXPECT_EQ(log.back(), "Done");

  // A failure: the header and what the library said, no "Done", exit code 1, nothing written.
  const size_t before = RunLog(logName).size();
  EXPECT_EQ(RunToolModeHeadless({"patch", fDir / "old.bin", fDir / "out2.bin", fDir / "new.bin"}, logName), 1);
  log = RunLog(logName);
  ASSERT_GE(log.size(), before + 4);
  EXPECT_EQ(log[before], "patch:");
  EXPECT_EQ(std::count(log.begin() + static_cast<long>(before), log.end(), "Done"), 0);
  EXPECT_FALSE(RVFiles::PathExists(fDir / "out2.bin"));
}

TEST_F(DirectTest, HeadlessRunsEndWithExitCode1OnBadArguments) {
  const std::string logName = fDir / "logs/run.log";
  EXPECT_EQ(RunToolModeHeadless({"diff", "a", "b"}, logName), 1);
  EXPECT_EQ(RunToolModeHeadless({"patch", "a", "b", "c", "d"}, logName), 1);
  EXPECT_EQ(RunToolModeHeadless({}, logName), 1);
  EXPECT_FALSE(RVFiles::PathExists(logName));  // no mode ran, so nothing was logged
}

TEST_F(DirectTest, HeadlessPatchmakerEndsWith0OnSuccessAnd1OnFailure) {
  const RVTest::TTree oldBuild = {{"Stonemoor.exe", RVTest::SomeBytes(20000, 3)}, {"a.txt", "a"}};
  RVTest::TTree newBuild = oldBuild;
  newBuild["Stonemoor.exe"] += "patched";
  newBuild["b.txt"] = "b";
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r100.zip", oldBuild);
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r200.zip", newBuild);
  const std::string logName = fDir / "logs/run.log";

  EXPECT_EQ(RunToolModeHeadless({fDir / "Stonemoor Alpha r200.zip", "ignored"}, logName), 0);
  std::vector<std::string> log = RunLog(logName);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "");  // "\r\nDone!" shows as an empty line, then "Done!"
  EXPECT_EQ(log.back(), "Done!");
  EXPECT_TRUE(RVFiles::FileExists(fDir / "Stonemoor Alpha r100-r200.zip"));

  // The patch archive itself is no build to start from: nothing older than r100 is there.
  EXPECT_EQ(RunToolModeHeadless({fDir / "Stonemoor Alpha r100.zip"}, logName), 1);
  log = RunLog(logName);
  EXPECT_EQ(log[log.size() - 2], "Older build found - \"Unknown\"");
  EXPECT_EQ(log.back(), "Could not find old version to make a diff from");

  // A patchmaker that cannot even start its work (no diff library here) still ends with 1.
  RVTest::ScopedCurrentDir elsewhere(fDir.Path());
  EXPECT_EQ(RunToolModeHeadless({fDir / "Stonemoor Alpha r200.zip"}, logName), 1);
  EXPECT_FALSE(RVFiles::DirectoryExists(fDir / "_tmp200"));
}
