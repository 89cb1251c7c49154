// The staging folder, the commit journal and the recovery after a crash, on real files. A crash
// at a step of the commit is stood for by the step hook raising there: the commit then stops as a
// killed process would, with its journal on the disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#undef DeleteFile
#undef CopyFile
#endif

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Staging.h"

namespace fs = std::filesystem;

namespace {

using TTree = std::map<std::string, std::string>;

TTree Snapshot(const std::string& aRoot) {
  TTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    const std::string name = fs::relative(entry.path(), aRoot).generic_string();
    tree[entry.is_directory() ? name + "/" : name] = entry.is_directory() ? "" : RVTest::ReadFile(entry.path().string());
  }
  return tree;
}

struct TCrash {};

std::function<void(const std::string&)> gOnStep;
void OnStep(const char* aStage) {
  if (gOnStep) gOnStep(aStage);
}

class StagingTest : public ::testing::Test {
protected:
  void SetUp() override { RVSetUpdateStepHook(&OnStep); }
  void TearDown() override {
    RVSetUpdateStepHook(nullptr);
    gOnStep = nullptr;
  }

  // A game at r100 and a bundle to r200 with a step of every kind.
  void MakeGame() {
    RVTest::WriteFile(fGame / "version", "r100");
    RVTest::WriteFile(fGame / "Launcher.exe", "launcher 1");
    RVTest::WriteFile(fGame / "data/a.txt", "a1");
    RVTest::WriteFile(fGame / "data/old.txt", "old");
    fs::create_directories(fGame / "data/empty");
  }
  void Stage(TRVStaging& aStaging) {
    const auto stage = [&aStaging](const std::string& aContent) {
      const std::string path = aStaging.NewFilePath();
      RVTest::WriteFile(path, aContent);
      return path;
    };
    aStaging.MoveIn(stage("r200"), "version");  // listed first, committed last
    aStaging.DeleteFile("data\\old.txt");
    aStaging.DeleteFolder("data\\empty\\");
    aStaging.AddFolder("maps\\deep\\");
    aStaging.MoveIn(stage("forest"), "maps\\forest.map");
    aStaging.ReplaceLauncher(stage("launcher 2"), "Launcher.exe");
    aStaging.MoveIn(stage("a2"), "data\\a.txt");
  }
  static constexpr int kSteps = 7;
  const TTree kNew = {{"Launcher.exe", "launcher 2"}, {"Launcher_old.exe", "launcher 1"},
                      {"data/", ""},                 {"data/a.txt", "a2"},
                      {"maps/", ""},                 {"maps/deep/", ""},
                      {"maps/forest.map", "forest"}, {"version", "r200"}};

  RVTest::TempDir fGame;
};

TEST_F(StagingTest, ACommitCarriesOutEveryStepWithTheVersionLastAndLeavesNothingBehind) {
  MakeGame();
  std::vector<std::string> versions;
  gOnStep = [&](const std::string& aStage) {
    if (aStage == "commit") versions.push_back(RVTest::ReadFile(fGame / "version"));
  };
  {
    TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
    Stage(staging);
    staging.Commit();
  }
  EXPECT_EQ(Snapshot(fGame.Path()), kNew);
  // Before each step the game still reads as r100: "version" is the last step.
  EXPECT_EQ(versions, std::vector<std::string>(kSteps, "r100"));
}

TEST_F(StagingTest, AStagingThatEndsWithoutCommitLeavesTheGameAsItWas) {
  MakeGame();
  const TTree before = Snapshot(fGame.Path());
  {
    TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
    Stage(staging);
  }
  EXPECT_EQ(Snapshot(fGame.Path()), before);
}

// A crash before each step of the commit in turn: the next start finishes it, and the running
// launcher's file is never missing on the way.
TEST_F(StagingTest, ACrashAtAnyStepOfTheCommitIsFinishedByTheNextStart) {
  for (int crashAt = 1; crashAt <= kSteps; ++crashAt) {
    SCOPED_TRACE("crash before step " + std::to_string(crashAt));
    fs::remove_all(fGame.Path());
    MakeGame();
    int step = 0;
    bool launcherAlwaysThere = true;
    gOnStep = [&](const std::string& aStage) {
      if (aStage != "commit") return;
      launcherAlwaysThere = launcherAlwaysThere && RVFiles::FileExists(fGame / "Launcher.exe");
      if (++step == crashAt) throw TCrash();
    };
    {
      TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
      Stage(staging);
      EXPECT_THROW(staging.Commit(), TCrash);
    }
    EXPECT_EQ(RVTest::ReadFile(fGame / "version"), "r100");
    EXPECT_TRUE(RVFiles::FileExists(fGame / ".rvupdate/journal"));
    gOnStep = [&](const std::string&) {
      launcherAlwaysThere = launcherAlwaysThere && RVFiles::FileExists(fGame / "Launcher.exe");
    };
    const std::vector<std::string> lines = RVFinishInterruptedUpdate(fGame.Path(), false);
    EXPECT_EQ(lines, (std::vector<std::string>{"Finishing the interrupted update \"patch_r100-r200.zip\" (7 changes) ..",
                                               "Finished the interrupted update \"patch_r100-r200.zip\""}));
    EXPECT_EQ(Snapshot(fGame.Path()), kNew);
    EXPECT_TRUE(launcherAlwaysThere);
    // A second start finds nothing to do.
    EXPECT_TRUE(RVFinishInterruptedUpdate(fGame.Path(), false).empty());
  }
}

// Every step can be repeated: a journal found again after the whole commit (a crash just before
// it was removed), or after the launcher got its second name but not yet its new file.
TEST_F(StagingTest, StepsThatWereAlreadyCarriedOutAreSkipped) {
  MakeGame();
  std::string journal;
  gOnStep = [&](const std::string& aStage) {
    if (aStage == "commit" && journal.empty()) journal = RVTest::ReadFile(fGame / ".rvupdate/journal");
  };
  {
    TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
    Stage(staging);
    staging.Commit();
  }
  RVTest::WriteFile(fGame / ".rvupdate/journal", journal);
  RVFinishInterruptedUpdate(fGame.Path(), false);
  EXPECT_EQ(Snapshot(fGame.Path()), kNew);

  // The launcher step halfway: Launcher_old.exe made, the staged file not yet moved.
  fs::remove_all(fGame.Path());
  MakeGame();
  gOnStep = [&](const std::string& aStage) {
    if (aStage == "commit" && RVFiles::FileExists(fGame / "maps/forest.map") &&
        !RVFiles::FileExists(fGame / "Launcher_old.exe")) {
      fs::copy_file(fGame / "Launcher.exe", fGame / "Launcher_old.exe");
      throw TCrash();
    }
  };
  {
    TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
    Stage(staging);
    EXPECT_THROW(staging.Commit(), TCrash);
  }
  gOnStep = nullptr;
  RVFinishInterruptedUpdate(fGame.Path(), false);
  EXPECT_EQ(Snapshot(fGame.Path()), kNew);
}

// Cut off while the running launcher's file was aside (where Windows allows no other way): the
// player starts the kept one, which finishes the commit and says that the launcher is back.
TEST_F(StagingTest, ACommitCutOffWhileTheLauncherWasAsideIsFinishedAndSaysSo) {
  MakeGame();
  gOnStep = [&](const std::string& aStage) {
    if (aStage == "commit" && RVFiles::FileExists(fGame / "maps/forest.map")) {
      fs::rename(fGame / "Launcher.exe", fGame / "Launcher_old.exe");
      throw TCrash();
    }
  };
  {
    TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
    Stage(staging);
    EXPECT_THROW(staging.Commit(), TCrash);
  }
  gOnStep = nullptr;
  ASSERT_FALSE(RVFiles::PathExists(fGame / "Launcher.exe"));
  EXPECT_EQ(RVFinishInterruptedUpdate(fGame.Path(), false),
            (std::vector<std::string>{"Finishing the interrupted update \"patch_r100-r200.zip\" (7 changes) ..",
                                      "Launcher.exe was missing after the interrupted update; it is in place again",
                                      "Finished the interrupted update \"patch_r100-r200.zip\""}));
  EXPECT_EQ(Snapshot(fGame.Path()), kNew);
}

// A file that a scanner holds for a moment when the commit reaches it: the commit waits for it
// and finishes (Windows; Linux replaces files in use).
TEST_F(StagingTest, ACommitWaitsForAFileThatIsInUseForAMoment) {
  MakeGame();
  std::thread releaser;
#ifdef _WIN32
  HANDLE held = INVALID_HANDLE_VALUE;
  gOnStep = [&](const std::string& aStage) {
    if (aStage != "commit" || held != INVALID_HANDLE_VALUE) return;
    held = CreateFileW(RVFiles::WidePath(fGame / "data/a.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    releaser = std::thread([&held] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      CloseHandle(held);
    });
  };
#endif
  {
    TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
    Stage(staging);
    staging.Commit();
  }
  if (releaser.joinable()) releaser.join();
  EXPECT_EQ(Snapshot(fGame.Path()), kNew);
}

TEST_F(StagingTest, AStagingFolderWithoutAJournalIsRemovedAndTheGameStaysAsItWas) {
  MakeGame();
  const TTree before = Snapshot(fGame.Path());
  // Killed while staging: staged files and a journal that was still being written.
  RVTest::WriteFile(fGame / ".rvupdate/1", "a2");
  RVTest::WriteFile(fGame / ".rvupdate/.rvpatch-0123456789abcdef.tmp", "{\"format\":");
  EXPECT_EQ(RVFinishInterruptedUpdate(fGame.Path(), false),
            std::vector<std::string>{"Removed the staging folder of an interrupted update"});
  EXPECT_EQ(Snapshot(fGame.Path()), before);
}

TEST_F(StagingTest, DamagedJournalsAreRemovedWithoutTouchingTheGame) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"format\":\"stonemoor-update-jour"},
      {"another format", R"({"format":"other","steps":[]})"},
      {"an unknown step", R"({"format":"stonemoor-update-journal","steps":[{"do":"format-disk","path":"x"}]})"},
      {"a path out of the game",
       R"({"format":"stonemoor-update-journal","steps":[{"do":"delete-file","path":"..\\victim.txt"}]})"},
      {"a staged name out of the staging folder",
       R"({"format":"stonemoor-update-journal","steps":[{"do":"move-in","path":"a.txt","staged":"../version"}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(fGame.Path());
    MakeGame();
    RVTest::WriteFile(fGame / "../victim.txt", "victim");
    const TTree before = Snapshot(fGame.Path());
    RVTest::WriteFile(fGame / ".rvupdate/journal", text);
    EXPECT_EQ(RVFinishInterruptedUpdate(fGame.Path(), false),
              std::vector<std::string>{"The journal of an interrupted update is damaged; it was removed"});
    EXPECT_EQ(Snapshot(fGame.Path()), before);
    EXPECT_EQ(RVTest::ReadFile(fGame / "../victim.txt"), "victim");
    fs::remove(fGame / "../victim.txt");
  }
}

TEST_F(StagingTest, TemporaryFilesOfTheLauncherAreRemovedFromTheWholeGame) {
  MakeGame();
  RVTest::WriteFile(fGame / "data/.rvpatch-0123456789abcdef.tmp", "half a file");
  RVTest::WriteFile(fGame / "deep/er/.rvpatch-fedcba9876543210.tmp", "half a file");
  // Names that the launcher does not make stay.
  RVTest::WriteFile(fGame / "data/.rvpatch-notours.tmp", "mine");
  RVTest::WriteFile(fGame / "data/x.rvpatch-0123456789abcdef.tmp", "mine");
  EXPECT_TRUE(RVFinishInterruptedUpdate(fGame.Path(), false).empty());
  EXPECT_EQ(RVFinishInterruptedUpdate(fGame.Path(), true),
            std::vector<std::string>{"Removed 2 temporary files of an interrupted update"});
  EXPECT_FALSE(RVFiles::PathExists(fGame / "data/.rvpatch-0123456789abcdef.tmp"));
  EXPECT_FALSE(RVFiles::PathExists(fGame / "deep/er/.rvpatch-fedcba9876543210.tmp"));
  EXPECT_EQ(RVTest::ReadFile(fGame / "data/.rvpatch-notours.tmp"), "mine");
  EXPECT_EQ(RVTest::ReadFile(fGame / "data/x.rvpatch-0123456789abcdef.tmp"), "mine");
}

}  // namespace
