// The staging folder, the commit journal and the recovery after a crash, on real files. A crash
// at a step of the commit is stood for by the step hook raising there: the commit then stops as a
// killed process would, with its journal on the disk.
#include <gtest/gtest.h>

#include <algorithm>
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

#include "RVTestBuilds.h"
#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_Staging.h"
#include "RV_Streams.h"

#include <nlohmann/json.hpp>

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
      {"a path through a \".\" segment into the staging folder",
       R"({"format":"stonemoor-update-journal","steps":[{"do":"delete-file","path":".\\.rvupdate\\journal"}]})"},
      {"a \".\" segment before \"version\"",
       R"({"format":"stonemoor-update-journal","steps":[{"do":"delete-file","path":".\\version"}]})"},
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

// ---------------------------------------------------------------------------------------------
// The launcher's own folders are used only as real folders inside the game: links are removed as
// links, never followed.

// Makes a symbolic link to a folder; false where the system (or Wine) makes none.
bool MakeFolderLink(const std::string& aTarget, const std::string& aLink) {
  return RVTest::MakeFolderLink(aTarget, aLink).empty() && RVFiles::IsLink(aLink);
}

// A journal that would delete a file of the game, and a staged file beside it.
const char* const kLinkedJournal =
    R"({"format":"stonemoor-update-journal","bundle":"b","steps":[{"do":"move-in","path":"data\\a.txt","staged":"1"},)"
    R"({"do":"delete-file","path":"data\\old.txt"}]})";

TEST_F(StagingTest, ALinkInPlaceOfTheStagingFolderIsRemovedAndNeverFollowed) {
  RVTest::TempDir outside;
  RVTest::WriteFile(outside / "journal", kLinkedJournal);
  RVTest::WriteFile(outside / "1", "from elsewhere");
  RVTest::WriteFile(outside / "downloads/keep.zip", "someone's archive");
  RVTest::WriteFile(outside / "photos/cat.jpg", "cat");
  const TTree outsideBefore = Snapshot(outside.Path());
  MakeGame();
  const TTree before = Snapshot(fGame.Path());
  if (!MakeFolderLink(outside.Path(), fGame / ".rvupdate")) GTEST_SKIP() << "no folder links on this system (Wine makes none)";

  EXPECT_EQ(RVFinishInterruptedUpdate(fGame.Path(), true),
            std::vector<std::string>{"Removed \".rvupdate\", a link in place of the staging folder"});
  EXPECT_EQ(Snapshot(fGame.Path()), before);
  EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);

  // A staging begun over a link, and the removal of downloads: a real folder of its own.
  ASSERT_TRUE(MakeFolderLink(outside.Path(), fGame / ".rvupdate"));
  RVRemoveDownloads(fGame.Path());
  EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);
  {
    TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
    EXPECT_FALSE(RVFiles::IsLink(fGame / ".rvupdate"));
    EXPECT_TRUE(RVFiles::DirectoryExists(fGame / ".rvupdate"));
    Stage(staging);
    staging.Commit();
  }
  EXPECT_EQ(Snapshot(fGame.Path()), kNew);
  EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);
}

TEST_F(StagingTest, LinkedFoldersInsideTheStagingFolderAreRemovedAsLinks) {
  RVTest::TempDir outside;
  RVTest::WriteFile(outside / "keep.zip", "someone's archive");
  RVTest::WriteFile(outside / "sub/deep.txt", "deep");
  const TTree outsideBefore = Snapshot(outside.Path());
  MakeGame();
  const TTree before = Snapshot(fGame.Path());
  fs::create_directories(fGame / ".rvupdate");
  if (!MakeFolderLink(outside.Path(), fGame / ".rvupdate/downloads")) GTEST_SKIP() << "no folder links on this system (Wine makes none)";

  // The downloads folder is the one folder that a removal keeps: as a link it is removed instead.
  RVRemoveDownloads(fGame.Path());
  EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);
  EXPECT_FALSE(RVFiles::PathExists(fGame / ".rvupdate/downloads"));

  fs::create_directories(fGame / ".rvupdate");
  ASSERT_TRUE(MakeFolderLink(outside.Path(), fGame / ".rvupdate/downloads"));
  ASSERT_TRUE(MakeFolderLink(outside.Path(), fGame / ".rvupdate/other"));
  EXPECT_EQ(RVFinishInterruptedUpdate(fGame.Path(), false),
            std::vector<std::string>{"Removed the staging folder of an interrupted update"});
  EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);
  EXPECT_EQ(Snapshot(fGame.Path()), before);
}

// A journal's staged name that is a link (to a file or a folder elsewhere) is never moved into the
// game: the game would then reach outside itself. The step fails; nothing outside changes.
TEST_F(StagingTest, AJournalNeverMovesALinkIntoTheGame) {
  RVTest::TempDir outside;
  RVTest::WriteFile(outside / "secret.txt", "secret");
  const TTree outsideBefore = Snapshot(outside.Path());
  MakeGame();
  RVTest::WriteFile(fGame / ".rvupdate/journal", kLinkedJournal);
  std::error_code error;
  fs::create_symlink(outside / "secret.txt", fGame / ".rvupdate/1", error);
  if (error || !RVFiles::IsLink(fGame / ".rvupdate/1")) GTEST_SKIP() << "no file links on this system (Wine makes none)";

  bool refused = false;
  try {
    RVFinishInterruptedUpdate(fGame.Path(), false);
  } catch (const ERVError& e) {
    refused = true;
    EXPECT_NE(std::string(e.what()).find("is a link"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(RVFiles::IsLink(fGame / "data/a.txt"));
  EXPECT_EQ(RVTest::ReadFile(fGame / "data/a.txt"), "a1");
  EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);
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

namespace {

// The staged file that a step of the journal moves into aScriptPath.
std::string StagedNameOf(const std::string& aJournal, const std::string& aScriptPath) {
  const nlohmann::json journal = nlohmann::json::parse(aJournal);
  for (const auto& step : journal["steps"])
    if (step["path"] == aScriptPath && step.contains("staged")) return step["staged"].get<std::string>();
  ADD_FAILURE() << "no move to " << aScriptPath;
  return "none";
}

// Every move of the bundle, each one's staged file taken away (as an antivirus quarantines a new
// file) after the journal was written: the game is mixed, and the commit and every recovery say
// so, with "version" left at the old revision and the journal kept, until it is set aside.
TEST_F(StagingTest, AStagedFileTakenAwayAfterTheJournalLeavesTheVersionAndIsNeverTakenForDone) {
  for (const std::string target : {"maps\\forest.map", "Launcher.exe", "data\\a.txt", "version"}) {
    for (int removeAt = 1; removeAt <= kSteps; ++removeAt) {
      SCOPED_TRACE(target + ", removed before step " + std::to_string(removeAt));
      fs::remove_all(fGame.Path());
      MakeGame();
      int step = 0;
      gOnStep = [&](const std::string& aStage) {
        if (aStage != "commit" || ++step != removeAt) return;
        const std::string journal = RVTest::ReadFile(fGame / ".rvupdate/journal");
        fs::remove(fGame / (".rvupdate/" + StagedNameOf(journal, target)));
      };
      {
        TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
        Stage(staging);
        try {
          staging.Commit();
          // Its move was carried out before the file went: nothing is missing.
          EXPECT_EQ(Snapshot(fGame.Path()), kNew);
          continue;
        } catch (const ERVMixedGameError& e) {
          EXPECT_EQ(std::string(e.what()), "The game is left mixed: the new \"" + target +
                                               "\" of \"patch_r100-r200.zip\" was removed by another program before it "
                                               "was put in place");
        }
      }
      gOnStep = nullptr;
      EXPECT_EQ(RVTest::ReadFile(fGame / "version"), "r100");
      EXPECT_TRUE(RVFiles::FileExists(fGame / ".rvupdate/journal"));
      // Every other step was carried out.
      TTree expected = kNew;
      expected["version"] = "r100";
      if (target == "maps\\forest.map") expected.erase("maps/forest.map");
      if (target == "data\\a.txt") expected["data/a.txt"] = "a1";
      if (target == "Launcher.exe") {
        expected["Launcher.exe"] = "launcher 1";
        expected.erase("Launcher_old.exe");
      }
      TTree found = Snapshot(fGame.Path());
      std::erase_if(found, [](const auto& aItem) { return aItem.first.rfind(".rvupdate", 0) == 0; });
      EXPECT_EQ(found, expected);
      // Each start says so again, and changes nothing more.
      for (int start = 0; start < 2; ++start)
        EXPECT_THROW(RVFinishInterruptedUpdate(fGame.Path(), false), ERVMixedGameError);
      EXPECT_EQ(RVTest::ReadFile(fGame / "version"), "r100");
      // Set aside, the journal is kept but no longer carried out.
      const std::string aside = RVSetJournalAside(fGame.Path());
      EXPECT_EQ(aside, fGame.Path() + TRVStaging::FolderName + RVFiles::PathDelim + "journal-1.failed");
      // What is left staged (the new "version", unless that was taken) goes with the staging.
      EXPECT_EQ(RVFinishInterruptedUpdate(fGame.Path(), false),
                target == "version" ? std::vector<std::string>{}
                                    : std::vector<std::string>{"Removed the staging folder of an interrupted update"});
      EXPECT_TRUE(RVFinishInterruptedUpdate(fGame.Path(), false).empty());
      EXPECT_TRUE(RVFiles::FileExists(aside));
      EXPECT_FALSE(RVFiles::FileExists(fGame / ".rvupdate/journal"));
    }
  }
}

// A crash during the commit, then a staged file of a step not yet carried out taken away before
// the next start: the recovery carries out what it can and says that the game is mixed.
TEST_F(StagingTest, AStagedFileTakenAwayAfterACrashIsFoundByTheRecovery) {
  MakeGame();
  std::string journal;
  int step = 0;
  gOnStep = [&](const std::string& aStage) {
    if (aStage != "commit") return;
    if (journal.empty()) journal = RVTest::ReadFile(fGame / ".rvupdate/journal");
    if (++step == 5) throw TCrash();
  };
  {
    TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
    Stage(staging);
    EXPECT_THROW(staging.Commit(), TCrash);
  }
  gOnStep = nullptr;
  // Steps 1 to 4 are done (the forest map among them); the launcher's and a.txt's are not.
  fs::remove(fGame / (".rvupdate/" + StagedNameOf(journal, "data\\a.txt")));
  EXPECT_THROW(RVFinishInterruptedUpdate(fGame.Path(), false), ERVMixedGameError);
  EXPECT_EQ(RVTest::ReadFile(fGame / "version"), "r100");
  EXPECT_EQ(RVTest::ReadFile(fGame / "data/a.txt"), "a1");
  EXPECT_EQ(RVTest::ReadFile(fGame / "Launcher.exe"), "launcher 2");
  EXPECT_EQ(RVTest::ReadFile(fGame / "maps/forest.map"), "forest");
}

// A staged file that is gone or changed before the journal is written is an error of the update,
// found while the game is untouched.
TEST_F(StagingTest, AStagedFileGoneBeforeTheJournalFailsTheCommitWithTheGameAsItWas) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "gone");
    fs::remove_all(fGame.Path());
    MakeGame();
    const TTree before = Snapshot(fGame.Path());
    {
      TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
      Stage(staging);
      const std::string staged = fGame / ".rvupdate/2";  // the forest map
      if (changed)
        RVTest::WriteFile(staged, "forest, and more");
      else
        fs::remove(staged);
      try {
        staging.Commit();
        ADD_FAILURE() << "committed";
      } catch (const ERVError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The prepared file for \"maps\\forest.map\" was removed or changed by another program");
      }
      EXPECT_FALSE(RVFiles::FileExists(fGame / ".rvupdate/journal"));
    }
    EXPECT_EQ(Snapshot(fGame.Path()), before);
  }
}

// Journals of the launcher's earlier versions list no content: they are finished as they always
// were, a move whose staged file is gone taken as done with every step before it.
TEST_F(StagingTest, AJournalWithoutContentIsFinishedAsBefore) {
  for (int crashAt = 1; crashAt <= kSteps; ++crashAt) {
    SCOPED_TRACE("crash before step " + std::to_string(crashAt));
    fs::remove_all(fGame.Path());
    MakeGame();
    int step = 0;
    gOnStep = [&](const std::string& aStage) {
      if (aStage == "commit" && ++step == crashAt) throw TCrash();
    };
    {
      TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
      Stage(staging);
      EXPECT_THROW(staging.Commit(), TCrash);
    }
    gOnStep = nullptr;
    nlohmann::json journal = nlohmann::json::parse(RVTest::ReadFile(fGame / ".rvupdate/journal"));
    for (auto& item : journal["steps"]) {
      item.erase("size");
      item.erase("sha256");
    }
    RVTest::WriteFile(fGame / ".rvupdate/journal", journal.dump());
    RVFinishInterruptedUpdate(fGame.Path(), false);
    EXPECT_EQ(Snapshot(fGame.Path()), kNew);
  }
}

// Permission bits are set once the staged bytes are on the disk: a read-only result neither stops
// the flush nor stays behind when the staging ends without a commit (Windows refuses both for a
// file with the read-only attribute).
TEST_F(StagingTest, ReadOnlyStagedFilesAreFlushedCommittedAndRemoved) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    fs::remove_all(fGame.Path());
    MakeGame();
    const TTree before = Snapshot(fGame.Path());
    {
      TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
      const std::string staged = staging.NewFilePath();
      const TRVStaging::TContent content = TRVStaging::WriteStagedFile(staged, [](TRVStream& aTo) {
        aTo.Write("read only", 9);
      });
      staging.SetPermissions(staged, 0444);
      staging.MoveIn(staged, "data\\ro.txt", content);
      if (commit) staging.Commit();
    }
    if (commit) {
      EXPECT_EQ(RVTest::ReadFile(fGame / "data/ro.txt"), "read only");
      EXPECT_TRUE(RVFiles::IsReadOnlyFile(fGame / "data/ro.txt"));
      EXPECT_TRUE(RVFiles::DeleteFile(fGame / "data/ro.txt"));
    }
    EXPECT_EQ(Snapshot(fGame.Path()), before);
  }
}

}  // namespace

// A folder where a file of the change goes (a tool's, a player's) is moved aside with everything
// in it by a step of the journal, at any crash too; the line says where. An older launcher reads
// the step as the removal of a folder, which it carries out only when the folder is empty.
TEST_F(StagingTest, AFolderInTheWayIsMovedAsideWithEverythingInItAtAnyCrash) {
  for (int crashAt = 0; crashAt <= 3; ++crashAt) {
    SCOPED_TRACE("crash before step " + std::to_string(crashAt));
    fs::remove_all(fGame.Path());
    RVTest::WriteFile(fGame / "version", "r100");
    RVTest::WriteFile(fGame / "data/file0.bin/mine.txt", "mine");
    RVTest::WriteFile(fGame / "data/file0.bin/deep/more.txt", "more");
    int step = 0;
    std::string journal;
    gOnStep = [&](const std::string& aStage) {
      if (aStage != "commit") return;
      if (journal.empty()) journal = RVTest::ReadFile(fGame / ".rvupdate/journal");
      if (++step == crashAt) throw TCrash();
    };
    std::vector<std::string> lines;
    {
      TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
      const std::string staged = staging.NewFilePath();
      RVTest::WriteFile(staged, "new file0");
      const std::string version = staging.NewFilePath();
      RVTest::WriteFile(version, "r200");
      staging.MoveIn(version, "version");
      staging.MoveAside("data\\file0.bin");
      staging.MoveIn(staged, "data\\file0.bin");
      if (crashAt == 0) {
        staging.Commit();
        lines = staging.CommitLines();
      } else {
        EXPECT_THROW(staging.Commit(), TCrash);
      }
    }
    const nlohmann::json steps = nlohmann::json::parse(journal)["steps"];
    EXPECT_EQ(steps[0]["do"], "delete-folder");
    EXPECT_EQ(steps[0]["path"], "data\\file0.bin");
    gOnStep = nullptr;
    if (crashAt > 0) {
      lines = RVFinishInterruptedUpdate(fGame.Path(), false);
      ASSERT_EQ(lines.size(), crashAt == 1 ? 3u : 2u) << ::testing::PrintToString(lines);
      lines = crashAt == 1 ? std::vector<std::string>{lines[1]} : std::vector<std::string>{};
    }
    const std::vector<std::string> stamps = RVTest::FolderEntries(fGame / "Launcher.aside");
    ASSERT_EQ(stamps.size(), 1u);
    const std::string aside = "Launcher.aside/" + stamps[0] + "/data/file0.bin/";
    TTree expected = {{"version", "r200"},         {"data/", ""}, {"data/file0.bin", "new file0"},
                      {"Launcher.aside/", ""},     {"Launcher.aside/" + stamps[0] + "/", ""},
                      {"Launcher.aside/" + stamps[0] + "/data/", ""}, {aside, ""},
                      {aside + "mine.txt", "mine"}, {aside + "deep/", ""}, {aside + "deep/more.txt", "more"}};
    EXPECT_EQ(Snapshot(fGame.Path()), expected);
    EXPECT_EQ(steps[0]["aside"], "Launcher.aside\\" + stamps[0] + "\\data\\file0.bin");
    if (crashAt <= 1) {
      EXPECT_EQ(lines, std::vector<std::string>{"The folder \"data\\file0.bin\" stood where a file of the game goes: it was "
                                                "moved, with everything in it, to \"Launcher.aside\\" + stamps[0] +
                                                "\\data\\file0.bin\""});
    }
  }
}

// A journal whose move meets a folder that came after the staging (or an older launcher's
// journal, which has no step for it): the folder is moved aside and the journal finished, where
// it once failed for ever.
TEST_F(StagingTest, TheRecoveryMovesAFolderInTheWayOfAMoveAside) {
  RVTest::WriteFile(fGame / "version", "r100");
  RVTest::WriteFile(fGame / ".rvupdate/1", "new file0");
  RVTest::WriteFile(fGame / ".rvupdate/2", "r200");
  RVTest::WriteFile(fGame / "data/file0.bin/mine.txt", "mine");
  const auto move = [](const std::string& aPath, const std::string& aStaged, const std::string& aContent) {
    return nlohmann::json{{"do", "move-in"}, {"path", aPath}, {"staged", aStaged},
                          {"size", aContent.size()}, {"sha256", RVCrypto::Sha256Hex(aContent)}};
  };
  const nlohmann::json journal = {{"format", "stonemoor-update-journal"},
                                  {"bundle", "patch_r100-r200.zip"},
                                  {"steps", {move("data\\file0.bin", "1", "new file0"), move("version", "2", "r200")}}};
  RVTest::WriteFile(fGame / ".rvupdate/journal", journal.dump());
  const std::vector<std::string> lines = RVFinishInterruptedUpdate(fGame.Path(), false);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1].rfind("The folder \"data\\file0.bin\" stood where a file of the game goes: it was moved, with "
                           "everything in it, to \"Launcher.aside\\",
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(RVTest::ReadFile(fGame / "data/file0.bin"), "new file0");
  EXPECT_EQ(RVTest::ReadFile(fGame / "version"), "r200");
  const std::vector<std::string> stamps = RVTest::FolderEntries(fGame / "Launcher.aside");
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(RVTest::ReadFile(fGame / ("Launcher.aside/" + stamps[0] + "/data/file0.bin/mine.txt")), "mine");
  EXPECT_FALSE(RVFiles::PathExists(fGame / ".rvupdate"));
}

// The recovery removes the download of its own bundle, which the journal names, and no other: the
// download ahead's finished archive of the next bundle and a partial one stay for the next run. A
// journal that names none (an older launcher's) leaves every download.
TEST_F(StagingTest, TheRecoveryRemovesOnlyItsOwnBundlesDownload) {
  const std::string own = "0123456789abcdef0123456789abcdef", next = "fedcba9876543210fedcba9876543210",
                    later = "00112233445566778899aabbccddeeff";
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "the journal names its download" : "an older journal");
    fs::remove_all(fGame.Path());
    RVTest::WriteFile(fGame / "version", "r100");
    RVTest::WriteFile(fGame / (".rvupdate/downloads/" + own + ".zip"), "archive r100-r200");
    RVTest::WriteFile(fGame / (".rvupdate/downloads/" + own + ".parts"), "parts");
    RVTest::WriteFile(fGame / (".rvupdate/downloads/" + next + ".zip"), "archive r200-r300");
    RVTest::WriteFile(fGame / (".rvupdate/downloads/" + later + ".zip.part"), "archive r300-");
    RVTest::WriteFile(fGame / ".rvupdate/1", "r200");
    nlohmann::json journal = {{"format", "stonemoor-update-journal"},
                              {"bundle", "patch_r100-r200.zip"},
                              {"steps",
                               {{{"do", "move-in"}, {"path", "version"}, {"staged", "1"}, {"size", 4},
                                 {"sha256", RVCrypto::Sha256Hex(std::string("r200"))}}}}};
    if (named) journal["download"] = own;
    RVTest::WriteFile(fGame / ".rvupdate/journal", journal.dump());
    RVFinishInterruptedUpdate(fGame.Path(), false);
    EXPECT_EQ(RVTest::ReadFile(fGame / "version"), "r200");
    std::vector<std::string> kept = {later + ".zip.part", next + ".zip"};
    if (!named) kept = {own + ".parts", own + ".zip", later + ".zip.part", next + ".zip"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(RVTest::FolderEntries(fGame / ".rvupdate/downloads"), kept);
  }
}

// A commit names the download that the change was made from.
TEST_F(StagingTest, TheJournalNamesTheDownload) {
  RVTest::WriteFile(fGame / "version", "r100");
  std::string journal;
  gOnStep = [&](const std::string& aStage) {
    if (aStage == "commit" && journal.empty()) journal = RVTest::ReadFile(fGame / ".rvupdate/journal");
  };
  TRVStaging staging(fGame.Path(), "patch_r100-r200.zip");
  const std::string staged = staging.NewFilePath();
  RVTest::WriteFile(staged, "r200");
  staging.MoveIn(staged, "version");
  staging.SetDownload("0123456789abcdef0123456789abcdef");
  staging.Commit();
  EXPECT_EQ(nlohmann::json::parse(journal)["download"], "0123456789abcdef0123456789abcdef");
}
