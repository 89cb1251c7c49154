#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <iostream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestPatchArchive.h"
#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_HeadlessRun.h"
#include "RV_InstalledFiles.h"
#include "RV_Launcher.h"
#include "RV_ListSignature.h"
#include "RV_MainThread.h"
#include "RV_Publish.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"
#include "RV_Settings.h"
#include "RV_Utils.h"

using namespace std::chrono_literals;

namespace {

using C = TRVPatchChainType;

// Counts what reaches the main thread, so a test can wait for a reply that must be dropped.
class TCountingDispatcher : public TRVQueueDispatcher {
public:
  void Post(TRVProc aProc) override {
    ++fPosted;
    TRVQueueDispatcher::Post(std::move(aProc));
  }
  int Posted() const { return fPosted; }

private:
  std::atomic<int> fPosted{0};
};

std::string Entry(const std::string& aName, int64_t aSize, const std::string& aUrl = "https://h/x.zip") {
  return R"({"name":")" + aName + R"(","size":)" + std::to_string(aSize) + R"(,"url":")" + aUrl + R"("})";
}

class LauncherTest : public ::testing::Test {
protected:
  void SetUp() override { RVMainThread::SetDispatcher(&fDispatcher); }
  void TearDown() override {
    RVMainThread::SetDispatcher(nullptr);
    // A failed case shows what the last version check said.
    if (HasFailure())
      for (const std::string& line : fLastCheck) std::cout << "check: " << line << "\n";
  }

  std::unique_ptr<TRVLauncher> NewLauncher() {
    return std::make_unique<TRVLauncher>(fServer.Url("index.php/apps/rodizizedaru/api/1.0/"), fServer.CaBundle());
  }
  // The patch worker loads the diff library from the game folder.
  void CopyDiffLibrary() {
    std::filesystem::copy_file(RVTest::BinDir() + "/hdiffz.dll", fGame / "hdiffz.dll");
  }
  void ServeList(const std::string& aJson) {
    fServer.Serve("/index.php/apps/rodizizedaru/api/1.0/sm_files", aJson, "application/json");
  }

  // Runs a version check to its end; returns the progress lines.
  std::vector<std::string> Check(TRVLauncher& aLauncher, int* aDoneCount = nullptr) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto done = std::make_shared<int>(0);
    aLauncher.VersionCheck([lines](const std::string& aLine) { lines->push_back(aLine); }, [done] { ++*done; });
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return *done > 0; }, 60s));
    fDispatcher.ProcessPending();
    EXPECT_EQ(*done, 1);
    if (aDoneCount) *aDoneCount = *done;
    fLastCheck = *lines;
    return *lines;
  }

  TCountingDispatcher fDispatcher;
  std::vector<std::string> fLastCheck;
  RVTest::HttpsServer fServer;
  RVTest::TempDir fGame;
  RVTest::ScopedCurrentDir fInGame{fGame.Path()};
};

}  // namespace

TEST_F(LauncherTest, KnowsItsGameFolder) {
  auto launcher = NewLauncher();
#ifdef _WIN32
  // The working folder as the system spells it: its own separator at the end.
  EXPECT_EQ(launcher->RootPath(), fGame.Path().substr(0, fGame.Path().size() - 1) + "\\");
#else
  EXPECT_EQ(launcher->RootPath(), fGame.Path());
#endif
  EXPECT_EQ(launcher->ServerAPI().ClientName(), "Launcher");
  EXPECT_FALSE(launcher->IsGameExists());
  EXPECT_EQ(launcher->GameVersionGet(), TRVGameVersion{});
  RVTest::WriteFile(fGame / "version", "wip r14500\r\n");
  EXPECT_EQ(launcher->GameVersionGet(), (TRVGameVersion{0, 14500, TRVGameBranch::gbUnstable}));
  RVTest::WriteFile(fGame / "Stonemoor.exe", "");
  EXPECT_TRUE(launcher->IsGameExists());
  EXPECT_FALSE(launcher->IsUpdating());
  EXPECT_EQ(TRVLauncher().ServerAPI().ServerAddress(), RV_Settings::UpdateServerUrl);
}

#ifdef _WIN32
// The game is a copy of this test program, told through its environment to run no test and to
// write its (empty) report into the game folder: the report shows that it started there.
TEST_F(LauncherTest, GameRunStartsTheGame) {
  std::filesystem::copy_file(RVFiles::ExecutablePath(), fGame / "Stonemoor.exe");
  _putenv_s("GTEST_FILTER", "NoTest.None");
  _putenv_s("GTEST_OUTPUT", "xml:started by game");
  auto launcher = NewLauncher();
  launcher->GameRun();
  _putenv_s("GTEST_FILTER", "");
  _putenv_s("GTEST_OUTPUT", "");
  for (int i = 0; i < 3000 && !RVFiles::FileExists(fGame / "started by game"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(RVFiles::FileExists(fGame / "started by game"));
}
#else
TEST_F(LauncherTest, GameRunStartsTheGame) {
  RVTest::WriteFile(fGame / "Stonemoor.exe", "#!/bin/sh\necho started > \"$(pwd)/started by game\"\n");
  std::filesystem::permissions(fGame / "Stonemoor.exe", std::filesystem::perms::owner_all);
  auto launcher = NewLauncher();
  launcher->GameRun();
  for (int i = 0; i < 3000 && !RVFiles::FileExists(fGame / "started by game"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(RVTest::ReadFile(fGame / "started by game"), "started\n");
}
#endif

TEST_F(LauncherTest, InstanceLockCanBeTakenAndReleased) {
  ASSERT_TRUE(TRVLauncher::TryLauncherInstanceLock());
  TRVLauncher::LauncherInstanceUnlock();
  ASSERT_TRUE(TRVLauncher::TryLauncherInstanceLock());
  TRVLauncher::LauncherInstanceUnlock();
  TRVLauncher::LauncherInstanceUnlock();  // twice is harmless
}

TEST_F(LauncherTest, CheckFindsThePatchChain) {
  RVTest::WriteFile(fGame / "version", "r100\r\n");
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 35000) + "," + Entry("Stonemoor Alpha r200-r300.zip", 120000000) +
            "]");
  auto launcher = NewLauncher();
  EXPECT_EQ(Check(*launcher), (std::vector<std::string>{"Checking for available versions ..",
                                                         "Successfully acquired list of versions from the server"}));
  EXPECT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);
  EXPECT_EQ(launcher->PatchChain().GetChainAsString(), "100 -> 200 (35kb)\r\n200 -> 300 (120mb)");
  EXPECT_EQ(fServer.Requests().size(), 1u);
}

TEST_F(LauncherTest, CheckVerdicts) {
  struct TCase {
    const char* Label;
    const char* Version;
    std::string List;
    std::vector<std::string> LocalArchives;
    C Expected;
    int ChainCount;
  };
  const TCase cases[] = {
      {"up to date", "r300", "[" + Entry("Stonemoor Alpha r300.zip", 1) + "]", {}, C::pcNoUpdateNeeded, 0},
      {"no bundle of the branch", "r100", "[" + Entry("Stonemoor Alpha wip r100-r200.zip", 1) + "]", {},
       C::pcUnknownVersion, 0},
      {"empty list", "r100", "[]", {}, C::pcUnknownVersion, 0},
      {"full build needed", "r100", "[" + Entry("Stonemoor Alpha r300.zip", 1) + "]", {}, C::pcNeedFullVersion, 1},
      {"local archive completes the chain", "r100", "[" + Entry("Stonemoor Alpha r100-r200.zip", 1) + "]",
       {"Stonemoor Alpha r200-r300.zip"}, C::pcCanPatch, 2},
      {"local archive alone", "r100", "[]", {"Stonemoor Alpha r100-r150.ZIP"}, C::pcCanPatch, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    RVTest::TempDir game;
    RVTest::ScopedCurrentDir inGame(game.Path());
    RVTest::WriteFile(game / "version", c.Version);
    for (const auto& archive : c.LocalArchives) RVTest::WriteFile(game / archive, "zip");
    ServeList(c.List);
    auto launcher = NewLauncher();
    EXPECT_EQ(Check(*launcher).size(), 2u);
    EXPECT_EQ(launcher->PatchChain().ChainType(), c.Expected);
    EXPECT_EQ(launcher->PatchChain().Count(), c.ChainCount);
  }
}

// The game is there, its version file is not: the unknown version, without asking the server.
TEST_F(LauncherTest, CheckWithoutVersionFileAsksNoServer) {
  RVTest::WriteFile(fGame / "Stonemoor.exe", "game");
  auto launcher = NewLauncher();
  bool done = false;
  std::vector<std::string> lines;
  launcher->VersionCheck([&](const std::string& aLine) { lines.push_back(aLine); }, [&] { done = true; });
  EXPECT_TRUE(done);  // before VersionCheck returned
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(launcher->PatchChain().ChainType(), C::pcUnknownVersion);
  fDispatcher.ProcessPending();
  EXPECT_EQ(fDispatcher.Posted(), 0);
  EXPECT_TRUE(fServer.Requests().empty());

  RVTest::WriteFile(fGame / "version", "no revision here");
  done = false;
  launcher->VersionCheck([&](const std::string& aLine) { lines.push_back(aLine); }, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fServer.Requests().empty());
}

TEST_F(LauncherTest, ServerDownGivesTheServerError) {
  RVTest::WriteFile(fGame / "version", "r100");
  int closedPort;
  {
    RVTest::HttpsServer gone;
    closedPort = gone.Port();
  }
  TRVLauncher launcher("https://127.0.0.1:" + std::to_string(closedPort) + "/index.php/apps/rodizizedaru/api/1.0/",
                       fServer.CaBundle());
  const auto lines = Check(launcher);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Checking for available versions ..");
  EXPECT_EQ(lines[1].rfind("Update server error: ", 0), 0u) << lines[1];
  EXPECT_GT(lines[1].size(), std::string("Update server error: ").size());
  EXPECT_EQ(launcher.PatchChain().ChainType(), C::pcServerError);
}

TEST_F(LauncherTest, FailedCheckAfterAGoodOneEndsInServerError) {
  RVTest::WriteFile(fGame / "version", "r100");
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 1) + "]");
  auto launcher = NewLauncher();
  Check(*launcher);
  ASSERT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);
  fServer.ServeStatus("/index.php/apps/rodizizedaru/api/1.0/sm_files", 404);
  const auto lines = Check(*launcher);
  EXPECT_EQ(lines.back(), "Update server error: Bad reply code 404 - Not Found");
  EXPECT_EQ(launcher->PatchChain().ChainType(), C::pcServerError);
  EXPECT_EQ(launcher->PatchChain().Count(), 0);
}

TEST_F(LauncherTest, BadReplyRaisesOnTheMainThreadWithoutDone) {
  RVTest::WriteFile(fGame / "version", "r100");
  auto launcher = NewLauncher();
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 1) + "]");
  Check(*launcher);
  ASSERT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);

  const std::string badReplies[] = {"", "not json", R"({"name":"a r1.zip"})", "[1]", R"([{"size":{}}])"};
  for (const std::string& reply : badReplies) {
    SCOPED_TRACE(reply);
    ServeList(reply);
    int done = 0;
    std::vector<std::string> lines;
    launcher->VersionCheck([&](const std::string& aLine) { lines.push_back(aLine); }, [&] { ++done; });
    bool raised = false;
    try {
      fDispatcher.ProcessUntil([&] { return done > 0; }, 60s);
    } catch (const ERVError&) {
      raised = true;
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"Checking for available versions .."});
    // Whatever the window does next, the chain refers to no freed bundle.
    EXPECT_NE(launcher->PatchChain().ChainType(), C::pcCanPatch);
    EXPECT_EQ(launcher->PatchChain().Count(), 0);
  }
}

// A list near the cap is read on the request thread: the main thread only takes the bundles.
TEST_F(LauncherTest, ALongListNeverHoldsTheMainThread) {
  // Times every procedure that the main thread runs.
  class TTimingDispatcher : public TRVQueueDispatcher {
  public:
    void Post(TRVProc aProc) override {
      TRVQueueDispatcher::Post([this, aProc = std::move(aProc)] {
        const auto started = std::chrono::steady_clock::now();
        aProc();
        fLongest = std::max(fLongest, std::chrono::steady_clock::now() - started);
      });
    }
    std::chrono::steady_clock::duration fLongest{};
  } dispatcher;
  RVMainThread::SetDispatcher(&dispatcher);
  RVTest::WriteFile(fGame / "version", "r100");
  std::string list = "[" + Entry("Stonemoor Alpha r100-r200.zip", 1);
  for (int i = 0; list.size() < TRVServerAPI::MaxFileListSize - 200; ++i)
    list += "," + Entry("Stonemoor Alpha r" + std::to_string(i % 50) + "-r" + std::to_string(i % 50 + 1) + ".zip", 1000 + i,
                        "https://h/files/" + std::to_string(i) + ".zip");
  list += "]";
  ServeList(list);
  auto launcher = NewLauncher();
  int done = 0;
  launcher->VersionCheck([](const std::string&) {}, [&] { ++done; });
  ASSERT_TRUE(dispatcher.ProcessUntil([&] { return done > 0; }, 120s));
  EXPECT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);
  // The bound (under 100 ms) is the version check benchmark's: a time on a loaded machine is no
  // verdict. Here the figure is shown.
  std::cout << "list of " << list.size() << " bytes; the main thread was busy for at most "
            << std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher.fLongest).count() << " ms at a stretch\n";
  launcher.reset();
  RVMainThread::SetDispatcher(&fDispatcher);
}

TEST_F(LauncherTest, ReplyAfterTheControllerIsGoneIsDropped) {
  RVTest::WriteFile(fGame / "version", "r100");
  fServer.ServeDelayed("/index.php/apps/rodizizedaru/api/1.0/sm_files", 200ms, "[]");
  for (bool serverUp : {true, false}) {
    SCOPED_TRACE(serverUp ? "reply" : "failure");
    int closedPort;
    {
      RVTest::HttpsServer gone;
      closedPort = gone.Port();
    }
    auto launcher = serverUp ? NewLauncher()
                             : std::make_unique<TRVLauncher>("https://127.0.0.1:" + std::to_string(closedPort) + "/",
                                                             fServer.CaBundle());
    int done = 0;
    std::vector<std::string> lines;
    const int posted = fDispatcher.Posted();
    launcher->VersionCheck([&](const std::string& aLine) { lines.push_back(aLine); }, [&] { ++done; });
    launcher.reset();
    ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return fDispatcher.Posted() > posted; }, 60s));
    fDispatcher.ProcessPending();
    EXPECT_EQ(done, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"Checking for available versions .."});
  }
}

TEST_F(LauncherTest, UpdateNeedsAPatchableChain) {
  auto launcher = NewLauncher();
  try {
    launcher->UpdateGame(nullptr, nullptr, nullptr);
    FAIL() << "no assertion failure";
  } catch (const ERVError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Assertion failure (", 0), 0u) << e.what();
  }
  EXPECT_FALSE(launcher->IsUpdating());
}

TEST_F(LauncherTest, UpdateRunsTheWorkerAndReportsItsFailure) {
  RVTest::WriteFile(fGame / "version", "r100");
  CopyDiffLibrary();
  fServer.ServeStatus("/files/broken.zip", 404, "not an archive");
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 14, fServer.Url("files/broken.zip")) + "]");
  auto launcher = NewLauncher();
  Check(*launcher);
  ASSERT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);

  for (int round = 0; round < 2; ++round) {  // the second update releases the first worker
    SCOPED_TRACE(round);
    int done = 0;
    std::vector<std::string> failures;
    launcher->UpdateGame([](const std::string&, float) {}, [&] { ++done; },
                         [&](const std::string& aError) { failures.push_back(aError); });
    ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return !failures.empty(); }, 60s));
    for (int i = 0; i < 3000 && launcher->IsUpdating(); ++i) std::this_thread::sleep_for(10ms);
    fDispatcher.ProcessPending();
    EXPECT_FALSE(launcher->IsUpdating());
    EXPECT_EQ(done, 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].ends_with("\r\nPatch could not be applied automatically\r\nPlease download full game version"))
        << failures[0];
  }
}

// A game folder that the player cannot write (a game under Program Files): the check works, and
// "Update" says in one line what to do instead of failing on the way (Linux has no elevation
// prompt; on Windows the update runs elevated, see the Windows journey).
TEST_F(LauncherTest, AGameFolderThatCannotBeWrittenIsCheckedAndItsUpdateSaysWhatToDo) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine every folder can be written (root); the Windows journey tests an unwritable one";
#else
  const std::string root = fGame / "ro/";
  std::filesystem::create_directories(root);
  if (RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", root}, false, true) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct TUnmount {
    std::string Path;
    ~TUnmount() { RunProcess({"/usr/bin/umount", Path}, false, true); }
  } unmount{root};
  RVTest::WriteFile(root + "version", "r100");
  ASSERT_EQ(RunProcess({"/usr/bin/mount", "-o", "remount,ro", root}, false, true), 0);
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 14, fServer.Url("files/p.zip")) + "]");
  RVTest::ScopedCurrentDir inRoot(root);
  auto launcher = NewLauncher();
  EXPECT_EQ(Check(*launcher), (std::vector<std::string>{"Checking for available versions ..",
                                                       "Successfully acquired list of versions from the server"}));
  ASSERT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);
  std::vector<std::string> failures;
  launcher->UpdateGame([](const std::string&, float) {}, [] {}, [&](const std::string& aText) { failures.push_back(aText); });
  fDispatcher.ProcessPending();
  EXPECT_FALSE(launcher->IsUpdating());
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "The game folder \"" + root + "\" cannot be changed by this user (Read-only file system). "
                          "Update the game as a user who may change that folder, or install it in a folder of your own"}));
  EXPECT_FALSE(RVFiles::PathExists(root + ".rvupdate"));
#endif
}

TEST_F(LauncherTest, StopUpdateEndsARunningWorkerAndDropsItsReports) {
  RVTest::WriteFile(fGame / "version", "r100");
  CopyDiffLibrary();
  fServer.Handle("/files/slow.zip", [this](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_chunked_content_provider("application/zip", [this](size_t, httplib::DataSink& aSink) {
      if (!fServer.Sleep(50ms)) return false;
      aSink.write("x", 1);
      return true;
    });
  });
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 1000000, fServer.Url("files/slow.zip")) + "]");
  auto launcher = NewLauncher();
  Check(*launcher);
  ASSERT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);
  std::vector<std::string> reports;
  launcher->UpdateGame([&](const std::string& aLine, float) { reports.push_back(aLine); },
                       [&] { reports.push_back("done"); }, [&](const std::string& aError) { reports.push_back(aError); });
  // The worker is inside the download, which never ends by itself.
  const std::string downloading = "Downloading \"Stonemoor Alpha r100-r200.zip\" ..";
  ASSERT_TRUE(fDispatcher.ProcessUntil(
      [&] { return std::find(reports.begin(), reports.end(), downloading) != reports.end(); }, 60s));
  EXPECT_TRUE(launcher->IsUpdating());
  const size_t before = reports.size();
  launcher->StopUpdate();
  EXPECT_FALSE(launcher->IsUpdating());
  fDispatcher.ProcessPending();
  EXPECT_EQ(reports.size(), before);
}

TEST_F(LauncherTest, RetryAfterAFailureInTheSecondBundleContinuesFromTheInstalledRevision) {
  RVTest::WriteFile(fGame / "version", "r100\r\n");
  RVTest::WriteFile(fGame / "data.txt", "one");
  CopyDiffLibrary();
  const std::string first = RVTest::PatchArchive("r100-r200")
                                .Patch("data.txt", "one", "two")
                                .Patch("version", "r100\r\n", "r200\r\n")
                                .Bytes();
  const std::string second = RVTest::PatchArchive("r200-r300")
                                 .Patch("data.txt", "two", "three")
                                 .Patch("version", "r200\r\n", "r300\r\n")
                                 .Bytes();
  fServer.Serve("/files/a.zip", first, "application/zip");
  fServer.ServeStatus("/files/b.zip", 404, "gone for now");  // the cause of the first failure
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", static_cast<int64_t>(first.size()), fServer.Url("files/a.zip")) +
            "," + Entry("Stonemoor Alpha r200-r300.zip", static_cast<int64_t>(second.size()), fServer.Url("files/b.zip")) +
            "]");
  auto launcher = NewLauncher();
  Check(*launcher);
  ASSERT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);
  ASSERT_EQ(launcher->PatchChain().Count(), 2);

  const auto update = [&](int& aDone, std::vector<std::string>& aFailures) {
    launcher->UpdateGame([](const std::string&, float) {}, [&] { ++aDone; },
                         [&](const std::string& aError) { aFailures.push_back(aError); });
    ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return aDone > 0 || !aFailures.empty(); }, 60s));
    for (int i = 0; i < 3000 && launcher->IsUpdating(); ++i) std::this_thread::sleep_for(10ms);
    fDispatcher.ProcessPending();
  };
  int done = 0;
  std::vector<std::string> failures;
  update(done, failures);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(RVTest::ReadFile(fGame / "data.txt"), "two");  // the first bundle stays applied

  fServer.Serve("/files/b.zip", second, "application/zip");  // the cause is gone
  failures.clear();
  update(done, failures);
  EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0]);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(RVTest::ReadFile(fGame / "data.txt"), "three");
  EXPECT_EQ(RVTest::ReadFile(fGame / "version"), "r300\r\n");
}

// A start after a crash in the middle of a commit: the controller finishes it before the game's
// version is read, and says so; a second start finds nothing to do.
TEST_F(LauncherTest, AnInterruptedCommitIsFinishedBeforeTheVersionIsRead) {
  RVTest::WriteFile(fGame / "version", "r100\r\n");
  RVTest::WriteFile(fGame / "a.txt", "a1");
  RVTest::WriteFile(fGame / ".rvupdate/1", "a2");
  RVTest::WriteFile(fGame / ".rvupdate/2", "r200\r\n");
  RVTest::WriteFile(fGame / ".rvupdate/journal",
                    R"({"format":"stonemoor-update-journal","bundle":"patch_r100-r200.zip","steps":[)"
                    R"({"do":"move-in","path":"a.txt","staged":"1"},{"do":"move-in","path":"version","staged":"2"}]})");
  RVTest::WriteFile(fGame / "data/.rvpatch-00000000000000ff.tmp", "half");
  auto launcher = NewLauncher();
  std::vector<std::string> lines;
  launcher->FinishInterruptedUpdate([&lines](const std::string& aLine) { lines.push_back(aLine); });
  EXPECT_EQ(lines, (std::vector<std::string>{"Finishing the interrupted update \"patch_r100-r200.zip\" (2 changes) ..",
                                             "Finished the interrupted update \"patch_r100-r200.zip\"",
                                             "Removed 1 temporary file of an interrupted update"}));
  EXPECT_EQ(launcher->GameVersionGet().VersionTo, 200);
  EXPECT_EQ(RVTest::ReadFile(fGame / "a.txt"), "a2");
  EXPECT_FALSE(RVFiles::PathExists(fGame / ".rvupdate"));
  lines.clear();
  launcher->FinishInterruptedUpdate([&lines](const std::string& aLine) { lines.push_back(aLine); });
  EXPECT_TRUE(lines.empty());
}

// The launcher that an update replaced is deleted at the next start, unless that start is of
// Launcher_old.exe itself.
TEST_F(LauncherTest, TheOldLauncherIsDeletedUnlessItIsTheRunningProgram) {
  auto launcher = NewLauncher();
  RVTest::WriteFile(fGame / "Launcher_old.exe", "old");
  launcher->DeleteOldLauncher();
  EXPECT_FALSE(RVFiles::PathExists(fGame / "Launcher_old.exe"));

  std::error_code linked;
  std::filesystem::create_hard_link(RVFiles::ExecutablePath(), fGame / "Launcher_old.exe", linked);
  if (linked) GTEST_SKIP() << "the test program cannot be linked into the temporary folder";
  launcher->DeleteOldLauncher();
  EXPECT_TRUE(RVFiles::FileExists(fGame / "Launcher_old.exe"));
}

// Signed file lists against the in-process server: each attack is one case of the table, and
// each refusal leaves the game folder as it was.
namespace {

using TTree = std::map<std::string, std::string>;

TTree Snapshot(const std::string& aRoot) {
  TTree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(aRoot))
    tree[std::filesystem::relative(entry.path(), aRoot).generic_string()] =
        entry.is_directory() ? "<folder>" : RVTest::ReadFile(entry.path().string());
  return tree;
}

class SignedListTest : public LauncherTest {
protected:
  enum class TOutcome { Updated, ListRefused, DownloadRefused };
  struct TCase {
    const char* Label;
    bool KeysBuiltIn;
    std::function<void()> Before;  // publishes a list that a first check accepts; may be empty
    std::function<void()> Serve;   // publishes what the server sends for the check under test
    TOutcome Outcome;
    std::string Reason;
  };

  const std::string kApi = "index.php/apps/rodizizedaru/api/1.0/";
  const std::string kPatchName = "Stonemoor Alpha r100-r200.zip";
  const std::string kArchivePath = "/files/patch.zip";
  const int64_t kNow = RVListSignature::Now();
  const RVCrypto::TRVEd25519KeyPair fFirst = RVCrypto::Ed25519Generate();
  const RVCrypto::TRVEd25519KeyPair fSecond = RVCrypto::Ed25519Generate();
  const RVCrypto::TRVEd25519KeyPair fOther = RVCrypto::Ed25519Generate();
  // Two valid patches of the same revisions and the same size: the second one adds other bytes.
  // The diff library that makes them is found in the working folder.
  const bool fDiffLibrary = (CopyDiffLibrary(), true);
  const std::string fGood = Patch("good");
  const std::string fEvil = Patch("evil");

  static std::string Patch(const std::string& aNewContent) {
    return RVTest::PatchArchive("r100-r200")
        .Stored()
        .Patch("version", "r100\r\n", "r200\r\n")
        .AddFile("data\\new.txt", aNewContent)
        .Bytes();
  }
  std::string TrustedKeys() const {
    return RVCrypto::Base64Encode(fFirst.PublicKey) + ";" + RVCrypto::Base64Encode(fSecond.PublicKey);
  }
  // The list of the one patch, described as aArchive.
  std::string ListOf(const std::string& aArchive, bool aWithHash = true, int64_t aSizeDelta = 0) const {
    return "[{\"name\":\"" + kPatchName + "\",\"size\":" + std::to_string(aArchive.size() + aSizeDelta) +
           ",\"url\":\"" + fServer.Url(kArchivePath) + "\"" +
           (aWithHash ? ",\"sha256\":\"" + RVCrypto::Sha256Hex(aArchive) + "\"" : "") + "}]";
  }
  static std::string Sign(const std::string& aList, int64_t aSerial, int64_t aExpires,
                          const std::vector<const RVCrypto::TRVEd25519KeyPair*>& aKeys) {
    std::vector<std::string> keys;
    for (const auto* key : aKeys) keys.push_back(key->PrivateKeyPem);
    return TRVListSignature::NewSigned(aList, aSerial, aExpires, keys).ToText();
  }
  // What the server sends: the list, its signature (none: sm_files.sig answers 404) and the archive.
  void Publish(const std::string& aList, const std::string& aSignature, const std::string& aArchive) {
    ServeList(aList);
    if (aSignature.empty())
      fServer.ServeStatus("/" + kApi + "sm_files.sig", 404);
    else
      fServer.Serve("/" + kApi + "sm_files.sig", aSignature);
    fServer.Serve(kArchivePath, aArchive, "application/zip");
  }

  // Runs an update to its end; returns the failure text, "" on success.
  std::string Update(TRVLauncher& aLauncher) {
    int done = 0;
    std::vector<std::string> failures;
    aLauncher.UpdateGame([](const std::string&, float) {}, [&] { ++done; },
                         [&](const std::string& aError) { failures.push_back(aError); });
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return done > 0 || !failures.empty(); }, 60s));
    for (int i = 0; i < 3000 && aLauncher.IsUpdating(); ++i) std::this_thread::sleep_for(10ms);
    fDispatcher.ProcessPending();
    return failures.empty() ? std::string() : failures[0];
  }

  void Run(const TCase& aCase) {
    SCOPED_TRACE(aCase.Label);
    RVTest::TempDir game;
    RVTest::ScopedCurrentDir inGame(game.Path());
    RVTest::WriteFile(game / "version", "r100\r\n");
    RVTest::WriteFile(game / "data/old.txt", "old");
    std::filesystem::copy_file(RVTest::BinDir() + "/hdiffz.dll", game / "hdiffz.dll");
    TRVLauncher launcher(fServer.Url(kApi), fServer.CaBundle(), aCase.KeysBuiltIn ? TrustedKeys() : "");
    if (aCase.Before) {
      aCase.Before();
      ASSERT_EQ(Check(launcher).back(), "Successfully acquired list of versions from the server");
    }
    aCase.Serve();
    fServer.ClearRequests();
    const TTree before = Snapshot(game.Path());
    const std::vector<std::string> lines = Check(launcher);
    // Without keys the launcher asks for the list alone, as it always did; with keys a refused pair
    // is asked for once more (a publish may have come between the two requests).
    const bool readAndRefused = aCase.Outcome == TOutcome::ListRefused &&
                                aCase.Reason.rfind("The file list's signature is missing", 0) != 0;
    EXPECT_EQ(fServer.RequestsTo("/" + kApi + "sm_files.sig").size(),
              aCase.KeysBuiltIn ? (readAndRefused ? 2u : 1u) : 0u);
    if (aCase.Outcome == TOutcome::ListRefused) {
      EXPECT_EQ(lines.back(), "Update server error: " + aCase.Reason);
      EXPECT_EQ(launcher.PatchChain().ChainType(), C::pcServerError);
      EXPECT_EQ(Snapshot(game.Path()), before);
      return;
    }
    ASSERT_EQ(launcher.PatchChain().ChainType(), C::pcCanPatch) << lines.back();
    const TTree checked = Snapshot(game.Path());
    const std::string failure = Update(launcher);
    if (aCase.Outcome == TOutcome::DownloadRefused) {
      EXPECT_EQ(failure, "Failed to download \"" + kPatchName + "\" - " + aCase.Reason +
                             "\r\nPatch could not be applied automatically\r\nPlease download full game version");
      EXPECT_EQ(Snapshot(game.Path()), checked);
      EXPECT_TRUE(fServer.RequestsTo(kArchivePath).size() == 1u);
      return;
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(RVTest::ReadFile(game / "data/new.txt"), "good");
    EXPECT_EQ(RVTest::ReadFile(game / "version"), "r200\r\n");
  }
};

}  // namespace

TEST_F(SignedListTest, EachAttackIsRefusedAndEveryGoodListIsTaken) {
  ASSERT_EQ(fGood.size(), fEvil.size());
  ASSERT_NE(fGood, fEvil);
  const std::string list = ListOf(fGood);
  const int64_t later = kNow + 3600;
  const auto serve = [this](std::string aList, std::string aSignature, std::string aArchive) {
    return [=, this] { Publish(aList, aSignature, aArchive); };
  };
  // Another key's signature, offered under the first trusted key's name.
  TRVListSignature posing = TRVListSignature::NewSigned(list, kNow, later, {fOther.PrivateKeyPem});
  posing.Signatures[0].PublicKey = fFirst.PublicKey;

  using O = TOutcome;
  const TCase cases[] = {
      {"signed with the first key", true, nullptr, serve(list, Sign(list, kNow, later, {&fFirst}), fGood), O::Updated, ""},
      {"signed with the second key", true, nullptr, serve(list, Sign(list, kNow, later, {&fSecond}), fGood), O::Updated, ""},
      {"signed with a retired key and the second (rotation)", true, nullptr,
       serve(list, Sign(list, kNow, later, {&fOther, &fSecond}), fGood), O::Updated, ""},
      {"tampered list: another archive's hash", true, nullptr,
       serve(ListOf(fEvil), Sign(list, kNow, later, {&fFirst}), fEvil), O::ListRefused,
       "The file list's signature is not valid"},
      {"list signed with another key", true, nullptr, serve(list, Sign(list, kNow, later, {&fOther}), fGood),
       O::ListRefused, "The file list is not signed with a key that this launcher trusts"},
      {"another key's signature under a trusted key's name", true, nullptr, serve(list, posing.ToText(), fGood),
       O::ListRefused, "The file list's signature is not valid"},
      {"unsigned list while a key is built in", true, nullptr, serve(list, "", fGood), O::ListRefused,
       "The file list's signature is missing (Bad reply code 404 - Not Found)"},
      {"older signed list served after a newer one", true, serve(list, Sign(list, kNow, later, {&fFirst}), fGood),
       serve(list, Sign(list, kNow - 86400, later, {&fFirst}), fGood), O::ListRefused,
       "The file list is older than one accepted before (serial " + std::to_string(kNow - 86400) + ", accepted " +
           std::to_string(kNow) + ")"},
      {"the same list again", true, serve(list, Sign(list, kNow, later, {&fFirst}), fGood),
       serve(list, Sign(list, kNow, later, {&fFirst}), fGood), O::Updated, ""},
      {"expired list", true, nullptr, serve(list, Sign(list, kNow - 7200, kNow - 60, {&fFirst}), fGood), O::ListRefused,
       "The file list expired on " + RVListSignature::UtcText(kNow - 60)},
      {"signed list without archive hashes", true, nullptr,
       serve(ListOf(fGood, false), Sign(ListOf(fGood, false), kNow, later, {&fFirst}), fGood), O::ListRefused,
       "The file list gives no SHA-256 for \"" + kPatchName + "\""},
      {"archive swapped for another valid one", true, nullptr, serve(list, Sign(list, kNow, later, {&fFirst}), fEvil),
       O::DownloadRefused, "The archive's SHA-256 differs from the file list's"},
      {"wrong size", true, nullptr,
       serve(ListOf(fGood, true, 1), Sign(ListOf(fGood, true, 1), kNow, later, {&fFirst}), fGood), O::DownloadRefused,
       // The download itself ends short of the listed size.
       "the download ended after " + std::to_string(fGood.size()) + " of " + std::to_string(fGood.size() + 1) + " bytes"},
      {"no keys built in: a list of before, unsigned and without hashes", false, nullptr,
       serve(ListOf(fGood, false), "", fGood), O::Updated, ""},
      {"no keys built in: a listed hash is still checked", false, nullptr, serve(list, "", fEvil), O::DownloadRefused,
       "The archive's SHA-256 differs from the file list's"},
  };
  for (const TCase& c : cases) Run(c);
}

// With keys built in, an archive in the game folder takes part only when the signed list vouches
// for it (its size and SHA-256): one that it does not list is left out with one line, so it cannot
// lead the chain (or replace Launcher.exe). Without keys the game folder's archives join as before.
TEST_F(SignedListTest, LocalArchivesTakePartOnlyWhenTheSignedListVouchesForThem) {
  for (const bool keys : {true, false}) {
    SCOPED_TRACE(keys ? "keys built in" : "no keys");
    RVTest::TempDir game;
    RVTest::ScopedCurrentDir inGame(game.Path());
    RVTest::WriteFile(game / "version", "r100\r\n");
    RVTest::WriteFile(game / "Stonemoor Alpha r200-r999.zip", Patch("evil"));  // not listed
    RVTest::WriteFile(game / "copy of the patch r100-r200.zip", fGood);      // listed, another name
    const std::string list = ListOf(fGood);
    Publish(list, keys ? Sign(list, kNow, kNow + 3600, {&fFirst}) : "", fGood);
    TRVLauncher launcher(fServer.Url(kApi), fServer.CaBundle(), keys ? TrustedKeys() : "");
    const std::vector<std::string> lines = Check(launcher);
    ASSERT_EQ(launcher.PatchChain().ChainType(), C::pcCanPatch) << lines.back();
    const std::string leftOut =
        "The local archive \"Stonemoor Alpha r200-r999.zip\" was left out: the signed file list does not list it";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), leftOut), keys ? 1 : 0);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& aLine) { return aLine.find("was left out") != std::string::npos; }),
              keys ? 1 : 0);
    EXPECT_EQ(launcher.PatchChain().Last()->Version.VersionTo, keys ? 200 : 999);
    EXPECT_EQ(launcher.PatchChain().Items(0).Location, TRVBundleLocation::blServer);
  }
}

// With a signed list the repair downloads the whole build to check it: the line says so.
TEST_F(SignedListTest, TheFullBuildIsDownloadedWholeWhereItIsCheaper) {
  RVTest::WriteFile(fGame / "version", "r100\r\n");
  const std::string list = "[" + ListOf(fGood).substr(1, ListOf(fGood).size() - 2) +
                           R"(,{"name":"Stonemoor Alpha r200.zip","size":10,"url":"https://h/b.zip","sha256":")" +
                           std::string(64, 'a') + "\"}]";
  Publish(list, Sign(list, kNow, kNow + 3600, {&fFirst}), fGood);
  TRVLauncher launcher(fServer.Url(kApi), fServer.CaBundle(), TrustedKeys());
  const std::vector<std::string> lines = Check(launcher);
  ASSERT_EQ(launcher.PatchChain().ChainType(), C::pcCanPatch) << lines.back();
  const TRVLauncher::TUpdateWay way = launcher.CheapestWay();
  ASSERT_NE(way.Build, nullptr);
  EXPECT_EQ(way.Line, "Downloading the full build (10b) instead of 1 patch (" +
                          ByteSizeToText(static_cast<int64_t>(fGood.size())) + ")");
}

// A launcher with keys repairs by ranges a build that the publisher gave a manifest (the manifest,
// the build's end and the damaged file's entry alone), and downloads whole one without: the list
// as stonemoor-publish writes and signs it.
TEST_F(SignedListTest, ARepairByRangesUnderASignedListFetchesOnlyWhatDiffers) {
  RVTest::TempDir www;
  const RVTest::TTree build = {{"version", "r200\r\n"},
                               {"Stonemoor.exe", RVTest::SomeBytes(150000, 1)},
                               {"data/", ""},
                               {"data/a.bin", RVTest::SomeBytes(300000, 2)},
                               {"data/b.bin", RVTest::SomeBytes(300000, 3)}};
  const std::string name = "Stonemoor Alpha r200.zip";
  RVTest::ZipBuild(www / name, build);
  const std::string archive = RVTest::ReadFile(www / name);
  fServer.ServeFile("/files/" + name, {.Body = archive, .ETag = "\"b200\""});
  const auto publish = [&](bool aManifest) {
    RVPublish::WriteFileList(www.Path(), fServer.Url("files/"));
    nlohmann::json list = nlohmann::json::parse(RVTest::ReadFile(www / "sm_files"));
    ASSERT_EQ(list[0].contains("manifest"), true);
    if (!aManifest) list[0].erase("manifest");  // as a publisher of before wrote it
    RVTest::WriteFile(www / "sm_files", list.dump());
    RVPublish::WriteSignature(www.Path(), {fFirst.PrivateKeyPem}, RVPublish::NextSerial(www.Path(), kNow), kNow + 3600);
    Publish(RVTest::ReadFile(www / "sm_files"), RVTest::ReadFile(www / "sm_files.sig"), "");
    fServer.Serve("/files/Stonemoor Alpha r200.files.json", RVTest::ReadFile(www / "Stonemoor Alpha r200.files.json"));
  };
  RVTest::TempDir game;
  RVTest::ScopedCurrentDir inGame(game.Path());
  for (const bool manifest : {true, false}) {
    SCOPED_TRACE(manifest ? "with a manifest" : "without");
    publish(manifest);
    RVTest::MakeTree(game.Path(), build);
    RVTest::WriteFile(game / "data/b.bin", RVTest::SomeBytes(300000, 4));
    TRVLauncher launcher(fServer.Url(kApi), fServer.CaBundle(), TrustedKeys());
    ASSERT_EQ(Check(launcher).back(), "Successfully acquired list of versions from the server");
    ASSERT_NE(launcher.RepairBuild(), nullptr);
    EXPECT_EQ(launcher.RepairLine(),
              "\"Repair\" brings the game to \"" + name + "\" (" + ByteSizeToText(static_cast<int64_t>(archive.size())) + "): " +
                  (manifest ? "only the files that differ are fetched, each checked against the signed list"
                            : "the build is downloaded and checked, only the files that differ are changed") +
                  ", files that the game did not install are left alone");
    fServer.ClearRequests();
    int done = 0;
    std::vector<std::string> failures;
    launcher.RepairGame([](const std::string&, float) {}, [&] { ++done; },
                        [&](const std::string& aError) { failures.push_back(aError); });
    ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return done > 0 || !failures.empty(); }, 60s));
    ASSERT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(RVTest::ReadFile(game / "data/b.bin"), build.at("data/b.bin"));
    const auto requests = fServer.RequestsTo("/files/" + name);
    EXPECT_EQ(fServer.RequestsTo("/files/Stonemoor Alpha r200.files.json").size(), manifest ? 1u : 0u);
    if (!manifest) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_FALSE(requests[0].HasHeader("Range"));
      continue;
    }
    // The build's end, then b.bin's entry: well under the whole, and every request a range.
    int64_t sent = 0;
    for (const auto& request : requests) {
      const std::string range = request.Header("Range");
      ASSERT_EQ(range.rfind("bytes=", 0), 0u);
      const size_t dash = range.find('-');
      sent += std::stoll(range.substr(dash + 1)) - std::stoll(range.substr(6, dash - 6)) + 1;
    }
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_GT(sent, 300000);
    EXPECT_LT(sent, 300000 + 70000 + 4000);
  }
}

// The repair from the full build is offered where the check advises a full download and the
// server lists a full build of the installed branch, and after an update that ends advising a full
// download; never for a chain, a game up to date, or a build of the other branch.
TEST_F(LauncherTest, TheRepairIsOfferedWhereAFullDownloadIsAdvised) {
  RVTest::WriteFile(fGame / "version", "r100");
  const struct {
    const char* Label;
    std::string List;
    bool Offered;
    const char* Build;
  } cases[] = {
      {"full build, no chain", "[" + Entry("Stonemoor Alpha r200.zip", 2000) + "," + Entry("Stonemoor Alpha r300.zip", 3000) + "]",
       true, "Stonemoor Alpha r300.zip"},
      {"a chain", "[" + Entry("Stonemoor Alpha r100-r200.zip", 20) + "," + Entry("Stonemoor Alpha r200.zip", 2000) + "]", false,
       "Stonemoor Alpha r200.zip"},
      {"up to date", "[" + Entry("Stonemoor Alpha r100.zip", 1000) + "]", false, "Stonemoor Alpha r100.zip"},
      {"other branch only", "[" + Entry("Stonemoor Alpha wip r300.zip", 3000) + "]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    ServeList(c.List);
    auto launcher = NewLauncher();
    Check(*launcher);
    EXPECT_EQ(launcher->RepairOffered(), c.Offered);
    const TRVBundle* build = launcher->RepairBuild();
    EXPECT_EQ(build ? build->Name : std::string(), c.Build);
    // "--repair" starts it whenever a full build is there, offered or not.
    launcher->RequestRepair();
    std::vector<std::string> lines;
    EXPECT_EQ(launcher->TakeRepairRequest([&](const std::string& aLine) { lines.push_back(aLine); }), build != nullptr);
    EXPECT_EQ(lines, build ? std::vector<std::string>{}
                           : std::vector<std::string>{"There is no full build of the game's branch on the server to repair from"});
    EXPECT_FALSE(launcher->TakeRepairRequest([](const std::string&) {}));  // once
  }

  // An update that fails advising a full download offers the repair.
  CopyDiffLibrary();
  fServer.ServeStatus("/files/broken.zip", 404, "not an archive");
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 14, fServer.Url("files/broken.zip")) + "," +
            Entry("Stonemoor Alpha r200.zip", 2000) + "]");
  auto launcher = NewLauncher();
  Check(*launcher);
  ASSERT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);
  EXPECT_FALSE(launcher->RepairOffered());
  std::vector<std::string> failures;
  launcher->UpdateGame([](const std::string&, float) {}, [] {}, [&](const std::string& aError) { failures.push_back(aError); });
  ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return !failures.empty(); }, 60s));
  EXPECT_TRUE(launcher->RepairOffered());
  const std::string line =
      "\"Repair\" brings the game to \"Stonemoor Alpha r200.zip\" (2kb): only the files that differ are fetched, files "
      "that the game did not install are left alone";
  EXPECT_EQ(launcher->RepairLine(), line);
  EXPECT_EQ(launcher->TakeRepairNotice(), line);
  EXPECT_EQ(launcher->TakeRepairNotice(), "");  // once
  // The next check starts afresh.
  Check(*launcher);
  EXPECT_FALSE(launcher->RepairOffered());
}

// An interrupted update whose journal cannot be carried out (here a staged file that another
// program took away: the game is mixed) is reported, and the check that follows offers the repair
// whatever the chain, where the server lists a full build.
TEST_F(LauncherTest, ARecoveryThatFailsOffersTheRepair) {
  RVTest::WriteFile(fGame / "version", "r100\r\n");
  RVTest::WriteFile(fGame / ".rvupdate/journal",
                    R"({"format":"stonemoor-update-journal","bundle":"Stonemoor Alpha r100-r200.zip","steps":[)"
                    R"({"do":"move-in","path":"data\\b.txt","staged":"1","size":1,"sha256":")" +
                        RVCrypto::Sha256Hex(std::string("b")) + R"("}]})");
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 20) + "," + Entry("Stonemoor Alpha r200.zip", 2000) + "]");
  auto launcher = NewLauncher();
  std::vector<std::string> lines;
  launcher->FinishInterruptedUpdate([&](const std::string& aLine) { lines.push_back(aLine); });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "The interrupted update could not be finished: The game is left mixed: the new \"data\\b.txt\" of "
                       "\"Stonemoor Alpha r100-r200.zip\" was removed by another program before it was put in place"});
  EXPECT_TRUE(launcher->RecoveryFailed());
  Check(*launcher);
  EXPECT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);
  EXPECT_TRUE(launcher->RepairOffered());
  EXPECT_EQ(launcher->RepairBuild()->Name, "Stonemoor Alpha r200.zip");

  // A game whose "version" names the latest revision is not said to be up to date while it is
  // mixed: the recovery's line, then the repair's.
  ServeList("[" + Entry("Stonemoor Alpha r100.zip", 1000) + "]");
  Check(*launcher);
  EXPECT_EQ(launcher->PatchChain().ChainType(), C::pcNoUpdateNeeded);
  EXPECT_EQ(launcher->CheckLines(), std::vector<std::string>{launcher->RepairLine()});
  EXPECT_EQ(launcher->Plan().Caption(), std::string("Repair"));
  // Without a full build on the server there is nothing to offer.
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 20) + "]");
  Check(*launcher);
  EXPECT_FALSE(launcher->RepairOffered());
  EXPECT_EQ(launcher->Plan().Kind, TRVPlanKind::pkPatches);
  // Once the journal is gone, the check decides as before.
  std::filesystem::remove_all(fGame / ".rvupdate");
  ServeList("[" + Entry("Stonemoor Alpha r100-r200.zip", 20) + "," + Entry("Stonemoor Alpha r200.zip", 2000) + "]");
  launcher->FinishInterruptedUpdate([](const std::string&) {});
  EXPECT_FALSE(launcher->RecoveryFailed());
  Check(*launcher);
  EXPECT_FALSE(launcher->RepairOffered());
}

namespace {

// The stable build that a folder without the game gets, zipped inside one top folder as many
// build servers pack it.
const RVTest::TTree kInstallBuild = {{"version", "r300\r\n"},
                                     {"Stonemoor.exe", RVTest::SomeBytes(120000, 11)},
                                     {"data/", ""},
                                     {"data/a.bin", RVTest::SomeBytes(90000, 12)},
                                     {"data/text.txt", std::string(40000, 't')},
                                     {"maps/", ""},
                                     {"maps/m1.map", RVTest::SomeBytes(30000, 13)}};
// The folder after the installation: the build and the record of its files.
const RVTest::TTree kInstalledBuild = [] {
  RVTest::TTree tree = kInstallBuild;
  tree[RVInstalledFiles::FileName] =
      RVInstalledFiles::Text({"Stonemoor.exe", "data\\a.bin", "data\\text.txt", "maps\\m1.map", "version"});
  return tree;
}();

// The game folder's tree without the launcher's staging folder, downloads included.
// The game folder without the list that the check keeps (the launcher's own file, as the logs).
RVTest::TTree GameTree(const std::string& aRoot) {
  RVTest::TTree tree = RVTest::ReadTree(aRoot);
  tree.erase(TRVServerAPI::ListCacheFileName);
  return tree;
}

RVTest::TTree TreeWithoutStaging(const std::string& aRoot) {
  RVTest::TTree tree = GameTree(aRoot);
  for (auto it = tree.begin(); it != tree.end();) it = it->first.rfind(".rvupdate", 0) == 0 ? tree.erase(it) : std::next(it);
  return tree;
}

std::function<void(const std::string&)> gInstallStep;
void RunInstallStep(const char* aStage) {
  if (gInstallStep) gInstallStep(aStage);
}

class InstallTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    RVTest::ZipBuild(fWork / "build.zip", kInstallBuild, "Stonemoor Alpha r300");
    fArchive = RVTest::ReadFile(fWork / "build.zip");
    Serve({});
  }
  void TearDown() override {
    RVSetUpdateStepHook(nullptr);
    gInstallStep = nullptr;
    LauncherTest::TearDown();
  }
  // The list: an older and the latest stable build, a newer build of the other branch and a patch.
  void Serve(RVTest::ServedFile aFile) {
    aFile.Body = fArchive;
    aFile.ETag = "\"r300\"";
    aFile.Ranges = true;
    fServer.ServeFile("/files/r300.zip", aFile);
    ServeList("[" + Entry("Stonemoor Alpha r200.zip", 5000) + "," +
              R"({"name":"Stonemoor Alpha r300.zip","size":)" + std::to_string(fArchive.size()) + R"(,"url":")" +
              fServer.Url("files/r300.zip") + R"(","sha256":")" + RVCrypto::Sha256Hex(fArchive) + R"("},)" +
              Entry("Stonemoor Alpha wip r900.zip", 9000) + "," + Entry("Stonemoor Alpha r300-r301.zip", 10) + "]");
  }
  // A run of the launcher as the window runs it: the recovery of an interrupted change, the
  // check, then the installation where it is offered. Returns the lines, the failure last.
  std::vector<std::string> Install(bool* aDone = nullptr) {
    auto launcher = NewLauncher();
    std::vector<std::string> lines;
    launcher->FinishInterruptedUpdate([&](const std::string& aLine) { lines.push_back(aLine); });
    for (const std::string& line : Check(*launcher)) lines.push_back(line);
    EXPECT_TRUE(launcher->InstallOffered());
    if (!launcher->InstallOffered()) return lines;
    bool ended = false, done = false;
    launcher->RepairGame([&](const std::string& aLine, float) { lines.push_back(aLine); },
                         [&] { ended = done = true; },
                         [&](const std::string& aText) {
                           lines.push_back(aText);
                           ended = true;
                         });
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return ended; }, 120s));
    fDispatcher.ProcessPending();
    if (aDone) *aDone = done;
    return lines;
  }
  std::string AllLines(const std::vector<std::string>& aLines) {
    std::string text;
    for (const std::string& line : aLines) text += line + "\n";
    return text;
  }
  RVTest::TempDir fWork;
  std::string fArchive;
};

}  // namespace

// A folder without "version" and "Stonemoor.exe" asks the server and offers the latest stable
// full build; a folder with either is a game (also with an unknown version), and nothing is
// offered without a stable full build on the server.
TEST_F(InstallTest, TheInstallIsOfferedWhereTheGameIsNotInstalled) {
  const std::string line = "\"Install\" downloads \"Stonemoor Alpha r300.zip\" (" +
                           ByteSizeToText(static_cast<int64_t>(fArchive.size())) +
                           ") and installs it; files already in the folder that the build does not hold are left alone";
  const struct {
    const char* Label;
    const char* File;  // written into the game folder; nullptr: none
    bool OtherBranchOnly;
    bool Asks;
    bool Offered;
  } cases[] = {
      {"empty folder", nullptr, false, true, true},
      {"unrelated files", "saves/slot1.sav", false, true, true},
      {"the game without its version", "Stonemoor.exe", false, false, false},
      {"a version file alone", "version", false, true, false},
      {"only the other branch's build", nullptr, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    RVTest::TempDir game;
    RVTest::ScopedCurrentDir inGame(game.Path());
    if (c.File) RVTest::WriteFile(game / c.File, std::string(c.File) == "version" ? "r300\r\n" : "mine");
    if (c.OtherBranchOnly) ServeList("[" + Entry("Stonemoor Alpha wip r900.zip", 9000) + "]");
    fServer.ClearRequests();
    auto launcher = NewLauncher();
    EXPECT_EQ(launcher->IsGameInstalled(), c.File && std::string(c.File) != "saves/slot1.sav");
    const std::vector<std::string> lines = Check(*launcher);
    EXPECT_EQ(fServer.RequestsTo("/index.php/apps/rodizizedaru/api/1.0/sm_files").size(), c.Asks ? 1u : 0u);
    EXPECT_EQ(launcher->InstallOffered(), c.Offered);
    EXPECT_FALSE(launcher->RepairOffered());
    if (c.Offered) {
      // The verdict stays the unknown version's.
      EXPECT_EQ(launcher->PatchChain().ChainType(), C::pcUnknownVersion);
      EXPECT_EQ(launcher->InstallLine(), line);
    }
    launcher->RequestInstall();
    std::vector<std::string> said;
    EXPECT_EQ(launcher->TakeInstallRequest([&](const std::string& aLine) { said.push_back(aLine); }), c.Offered);
    const std::vector<std::string> expected =
        c.Offered ? std::vector<std::string>{}
        : launcher->IsGameInstalled()
            ? std::vector<std::string>{"The game is installed already: there is nothing to install"}
            : std::vector<std::string>{"There is no full build of the game on the server to install"};
    EXPECT_EQ(said, expected);
    EXPECT_FALSE(launcher->TakeInstallRequest([](const std::string&) {}));  // once
    if (c.OtherBranchOnly) Serve({});
  }
}

// An installation into an empty folder and into one with files of the player's and of the
// launcher's own: the build from inside its top folder, downloaded once and checked against the
// list; the other files left alone, and counted in one line that names only the player's.
TEST_F(InstallTest, InstallsIntoAnEmptyFolderOrBesideOtherFiles) {
  const RVTest::TTree others = {{"saves/", ""},          {"saves/slot1.sav", "my save"},  {"notes.txt", "mine"},
                                {"Launcher.exe", "me"}, {"hdiffz.dll", "library"},       {"Launcher.state", "7"},
                                {"logs/", ""},          {"logs/Launcher_1.log", "line"}};
  for (const bool withOthers : {false, true}) {
    SCOPED_TRACE(withOthers ? "beside other files" : "empty folder");
    RVTest::TempDir game;
    RVTest::ScopedCurrentDir inGame(game.Path());
    if (withOthers) RVTest::MakeTree(game.Path(), others);
    fServer.ClearRequests();
    bool done = false;
    const std::vector<std::string> lines = Install(&done);
    ASSERT_TRUE(done) << AllLines(lines);
    RVTest::TTree expected = kInstalledBuild;
    if (withOthers) expected.insert(others.begin(), others.end());
    EXPECT_EQ(GameTree(game.Path()), expected);
    EXPECT_EQ(fServer.RequestsTo("/files/r300.zip").size(), 1u);
    const auto leftAlone = std::count_if(lines.begin(), lines.end(), [](const std::string& aLine) {
      return aLine.find("that the build does not hold") != std::string::npos && aLine.find("\"Install\"") != 0;
    });
    EXPECT_EQ(leftAlone, withOthers ? 1 : 0) << AllLines(lines);
    if (withOthers)
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "2 files that the build does not hold are left alone: \"notes.txt\", \"" +
                              RVTest::SystemPath("saves/slot1.sav") + "\""),
                lines.end())
          << AllLines(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Installing \"Stonemoor Alpha r300.zip\" .."), lines.end());
    EXPECT_EQ(lines.back(), "Done");
    auto launcher = NewLauncher();
    EXPECT_TRUE(launcher->IsGameInstalled());
    Check(*launcher);
    EXPECT_EQ(launcher->PatchChain().ChainType(), C::pcCanPatch);  // the listed r300-r301
    EXPECT_FALSE(launcher->InstallOffered());
  }
}

// A download broken off leaves nothing of the game; the next installation goes on where it
// stopped. An installation stopped in its staging leaves nothing of the game either; one stopped
// in its commit is finished by the next start. Either way the game ends whole.
TEST_F(InstallTest, AnInterruptedInstallationEndsWithNothingOrTheWholeBuild) {
  {
    SCOPED_TRACE("download broken off");
    RVTest::TempDir game;
    RVTest::ScopedCurrentDir inGame(game.Path());
    RVTest::WriteFile(game / "notes.txt", "mine");
    Serve({.CutAfter = static_cast<long>(fArchive.size() / 2)});
    bool done = true;
    const std::vector<std::string> lines = Install(&done);
    EXPECT_FALSE(done);
    EXPECT_EQ(lines.back().rfind("Failed to download \"Stonemoor Alpha r300.zip\" - ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("\r\nThe game could not be installed\r\n\"Install\" goes on where the download stopped"),
              std::string::npos)
        << lines.back();
    EXPECT_EQ(TreeWithoutStaging(game.Path()), (RVTest::TTree{{"notes.txt", "mine"}}));
    Serve({});
    fServer.ClearRequests();
    ASSERT_TRUE(Install(&done).back() == "Done" && done);
    const auto requests = fServer.RequestsTo("/files/r300.zip");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].Header("Range"), "") << "the second attempt resumes";
    RVTest::TTree expected = kInstalledBuild;
    expected["notes.txt"] = "mine";
    EXPECT_EQ(GameTree(game.Path()), expected);
  }
  for (const std::string stage : {"stage", "commit"}) {
    for (const int at : {1, 4}) {
      SCOPED_TRACE(stage + " " + std::to_string(at));
      RVTest::TempDir game;
      RVTest::ScopedCurrentDir inGame(game.Path());
      RVTest::WriteFile(game / "notes.txt", "mine");
      int step = 0;
      gInstallStep = [&](const std::string& aStage) {
        if (aStage == stage && ++step == at) throw ERVError("the machine went off");
      };
      RVSetUpdateStepHook(&RunInstallStep);
      bool done = true;
      const std::vector<std::string> lines = Install(&done);
      RVSetUpdateStepHook(nullptr);
      EXPECT_FALSE(done);
      EXPECT_EQ(lines.back().rfind("the machine went off", 0), 0u) << lines.back();
      // The next start: nothing of the game, or the whole build.
      auto launcher = NewLauncher();
      launcher->FinishInterruptedUpdate([](const std::string&) {});
      RVTest::TTree expected = kInstalledBuild;
      expected["notes.txt"] = "mine";
      if (stage == "stage") {
        EXPECT_EQ(TreeWithoutStaging(game.Path()), (RVTest::TTree{{"notes.txt", "mine"}}));
        EXPECT_FALSE(launcher->IsGameInstalled());
        ASSERT_EQ(Install(&done).back(), "Done");
      } else {
        EXPECT_TRUE(launcher->IsGameInstalled());
      }
      EXPECT_EQ(GameTree(game.Path()), expected);
    }
  }
}

// An installation cut in its commit after "Stonemoor.exe" was in place, and a staged file then
// taken by another program (a virus scanner): the journal cannot be finished, and the folder is
// not installed for all that. The check asks the server and offers "Install" ("--install" takes
// it, "Play!" waits), and the installation sets the journal aside and brings the whole build.
TEST_F(InstallTest, AnInstallationCutInItsCommitIsNotInstalled) {
  RVTest::TempDir game;
  RVTest::ScopedCurrentDir inGame(game.Path());
  gInstallStep = [](const std::string& aStage) {
    if (aStage == "commit") throw ERVError("the machine went off");
  };
  RVSetUpdateStepHook(&RunInstallStep);
  bool done = true;
  Install(&done);
  RVSetUpdateStepHook(nullptr);
  ASSERT_FALSE(done);
  // The game's program was moved in before the cut; another program took the staged data file.
  const nlohmann::json journal = nlohmann::json::parse(RVTest::ReadFile(game / ".rvupdate/journal"));
  for (const nlohmann::json& step : journal["steps"]) {
    const std::string path = step["path"].get<std::string>();
    if (path == "Stonemoor.exe")
      std::filesystem::rename(game / (".rvupdate/" + step["staged"].get<std::string>()), game / "Stonemoor.exe");
    if (path == "data\\a.bin")
      std::filesystem::remove(game / (".rvupdate/" + step["staged"].get<std::string>()));
  }
  ASSERT_TRUE(RVFiles::FileExists(game / "Stonemoor.exe"));

  auto launcher = NewLauncher();
  std::vector<std::string> recovery;
  launcher->FinishInterruptedUpdate([&](const std::string& aLine) { recovery.push_back(aLine); });
  EXPECT_TRUE(launcher->RecoveryFailed());
  EXPECT_FALSE(launcher->IsGameInstalled());
  EXPECT_FALSE(launcher->CanPlay());
  fServer.ClearRequests();
  Check(*launcher);
  EXPECT_EQ(fServer.RequestsTo("/index.php/apps/rodizizedaru/api/1.0/sm_files").size(), 1u);
  EXPECT_EQ(launcher->Plan().Kind, TRVPlanKind::pkInstall);
  EXPECT_EQ(launcher->Plan().Caption(), std::string("Install"));
  EXPECT_FALSE(launcher->Plan().CanPlay);
  launcher->RequestInstall();
  EXPECT_TRUE(launcher->TakeInstallRequest([](const std::string& aLine) { ADD_FAILURE() << aLine; }));
  launcher.reset();

  const std::vector<std::string> lines = Install(&done);
  ASSERT_TRUE(done) << AllLines(lines);
  EXPECT_EQ(TreeWithoutStaging(game.Path()), kInstalledBuild);
  EXPECT_TRUE(RVFiles::FileExists(game / ".rvupdate/journal-1.failed"));
  EXPECT_TRUE(RVInterruptedBundle(game.Path()).empty());
}

// The unattended runs: "--install", "--update" and "--repair" without a window take the same path
// as the window and end with exit code 0 only at the latest revision.
TEST_F(InstallTest, HeadlessRunsEndWithTheirExitCode) {
  RVTest::TempDir game;
  RVTest::ScopedCurrentDir inGame(game.Path());
  std::filesystem::copy_file(RVTest::BinDir() + "/hdiffz.dll", game / "hdiffz.dll");
  const auto gameTree = [&] {
    RVTest::TTree tree = TreeWithoutStaging(game.Path());
    tree.erase("hdiffz.dll");
    return tree;
  };
  const TRVServerSettings server{fServer.Url("index.php/apps/rodizizedaru/api/1.0/"), fServer.CaBundle(), ""};
  const auto run = [&](const std::string& aSwitch, std::vector<std::string>& aLines) {
    aLines.clear();
    const int code = RVRunLauncherHeadless(aSwitch, [&](const std::string& aLine) { aLines.push_back(aLine); }, server);
    RVMainThread::SetDispatcher(&fDispatcher);  // the run installs its own while it lasts
    return code;
  };
  std::vector<std::string> lines;
  // The list offers r300-r301, which the server does not serve: "--update" fails at it.
  EXPECT_EQ(run(TRVLauncher::InstallSwitch, lines), 1) << AllLines(lines);
  EXPECT_EQ(gameTree(), kInstalledBuild) << AllLines(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Installing \"Stonemoor Alpha r300.zip\" .."), lines.end());
  EXPECT_EQ(run(TRVLauncher::UpdateSwitch, lines), 1) << AllLines(lines);
  EXPECT_NE(AllLines(lines).find("Failed to download \"Stonemoor Alpha r300-r301.zip\""), std::string::npos)
      << AllLines(lines);
  // Without the patch, r300 is the latest: every switch ends with 0 and changes nothing.
  ServeList(R"([{"name":"Stonemoor Alpha r300.zip","size":)" + std::to_string(fArchive.size()) + R"(,"url":")" +
            fServer.Url("files/r300.zip") + R"("}])");
  for (const char* aSwitch : {TRVLauncher::UpdateSwitch, TRVLauncher::InstallSwitch}) {
    EXPECT_EQ(run(aSwitch, lines), 0) << AllLines(lines);
    EXPECT_EQ(lines.back(), std::string(aSwitch) == TRVLauncher::InstallSwitch
                                ? "The game is installed already: there is nothing to install"
                                : "You have the latest game version");
  }
  // A damaged file: "--repair" mends it and ends with 0.
  RVTest::WriteFile(game / "data/a.bin", "damaged");
  EXPECT_EQ(run(TRVLauncher::RepairSwitch, lines), 0) << AllLines(lines);
  EXPECT_EQ(gameTree(), kInstalledBuild) << AllLines(lines);
}

// The ways that "Update" prices from the installed revision (r100), and the line that says which
// it takes: the fewest bytes, the walk's chain on a tie, then another chain, then the full build;
// no line where there is no other way.
TEST_F(LauncherTest, TheCheapestWayAndItsLine) {
  RVTest::WriteFile(fGame / "version", "r100\r\n");
  const struct {
    const char* Label;
    std::vector<std::pair<std::string, int64_t>> List;
    std::vector<std::string> Chain;  // empty: the full build
    std::string Line;
  } cases[] = {
      {"the walk's chain alone", {{"r100-r200", 20}, {"r200-r300", 20}}, {"r100-r200", "r200-r300"}, ""},
      {"the full build cheaper than the chain", {{"r100-r200", 200}, {"r200-r300", 100}, {"r300", 100}}, {},
       "Repairing from the full build (at most 100b) instead of 2 patches (300b)"},
      {"the chain cheaper than the full build", {{"r100-r200", 20}, {"r200-r300", 10}, {"r300", 1000}},
       {"r100-r200", "r200-r300"}, "Downloading 2 patches (30b) instead of the full build (1kb)"},
      {"a tie goes to the chain", {{"r300", 30}, {"r100-r200", 20}, {"r200-r300", 10}}, {"r100-r200", "r200-r300"},
       "Downloading 2 patches (30b) instead of the full build (30b)"},
      {"a cumulative patch", {{"r100-r200", 20}, {"r200-r300", 20}, {"r100-r300", 30}, {"r300", 500}}, {"r100-r300"},
       "Downloading 1 patch (30b) instead of 2 patches (40b)"},
      {"another chain of as many patches", {{"r100-r200", 50}, {"r200-r300", 50}, {"r100-r250", 10}, {"r250-r300", 10}},
       {"r100-r250", "r250-r300"}, "Downloading 2 patches (20b) instead of 2 other patches (100b)"},
      {"the walk finds none", {{"r100-r150", 1}, {"r100-r200", 20}, {"r200-r300", 20}, {"r300", 100}},
       {"r100-r200", "r200-r300"}, "Downloading 2 patches (40b) instead of the full build (100b)"},
      {"a full build short of the latest is no way there", {{"r200", 1}, {"r100-r200", 200}, {"r200-r300", 100}},
       {"r100-r200", "r200-r300"}, ""},
      {"a full build of the other branch is none", {{"wip r300", 1}, {"r100-r300", 100}}, {"r100-r300"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string list = "[";
    for (const auto& [name, size] : c.List)
      list += (list.size() > 1 ? "," : "") + Entry("Stonemoor Alpha " + name + ".zip", size);
    ServeList(list + "]");
    auto launcher = NewLauncher();
    Check(*launcher);
    const TRVLauncher::TUpdateWay way = launcher->CheapestWay();
    std::vector<std::string> chain;
    for (int i = 0; i < way.Chain.Count(); ++i)
      chain.push_back(way.Chain.Items(i).Name.substr(16, way.Chain.Items(i).Name.size() - 20));
    EXPECT_EQ(chain, c.Chain);
    EXPECT_EQ(way.Build != nullptr, c.Chain.empty());
    EXPECT_EQ(way.Line, c.Line);
  }
}

// Mirrors: the list comes from the first address that gives one that passes every check (the
// primary refuses connections, the next sends a list that fails), and the archive from the first
// source whose bytes match that list (the one that sends other bytes is passed over).
TEST_F(SignedListTest, TheFirstGoodListOfTheMirrorsIsTakenAndItsArchivesChecked) {
  for (const bool keys : {false, true}) {
    SCOPED_TRACE(keys ? "signed" : "unsigned");
    // The primary refuses connections: nothing listens at the discard port (a port freed by a server
    // of this test could be taken by another test's server meanwhile).
    const std::string primary = "https://127.0.0.1:9/" + kApi;
    RVTest::HttpsServer mirror;
    RVTest::TempDir ca;
    RVTest::WriteFile(ca / "ca.pem", RVTest::ReadFile(fServer.CaBundle()) + RVTest::ReadFile(mirror.CaBundle()));
    const std::string list = "[{\"name\":\"" + kPatchName + "\",\"size\":" + std::to_string(fGood.size()) +
                             ",\"url\":\"" + primary + "patch.zip\",\"sha256\":\"" + RVCrypto::Sha256Hex(fGood) + "\"}]";
    const std::string signature = Sign(list, kNow, kNow + 3600, {&fFirst});
    // The first mirror: a list that fails its check (not the signed bytes; no JSON), other bytes.
    fServer.Serve("/" + kApi + "sm_files", keys ? list + " " : "not json", "application/json");
    fServer.Serve("/" + kApi + "sm_files.sig", signature);
    fServer.Serve("/" + kApi + "patch.zip", fEvil, "application/zip");
    mirror.Serve("/" + kApi + "sm_files", list, "application/json");
    mirror.Serve("/" + kApi + "sm_files.sig", signature);
    mirror.Serve("/" + kApi + "patch.zip", fGood, "application/zip");

    RVTest::TempDir game;
    RVTest::ScopedCurrentDir inGame(game.Path());
    RVTest::WriteFile(game / "version", "r100\r\n");
    std::filesystem::copy_file(RVTest::BinDir() + "/hdiffz.dll", game / "hdiffz.dll");
    TRVLauncher launcher(primary + ";" + fServer.Url(kApi) + ";" + mirror.Url(kApi), ca / "ca.pem",
                         keys ? TrustedKeys() : "");
    EXPECT_EQ(Check(launcher).back(), "Successfully acquired list of versions from the server");
    ASSERT_EQ(launcher.PatchChain().ChainType(), C::pcCanPatch);
    // A refused signed pair is asked for once more.
    EXPECT_EQ(fServer.RequestsTo("/" + kApi + "sm_files").size(), keys ? 2u : 1u);
    EXPECT_EQ(mirror.RequestsTo("/" + kApi + "sm_files").size(), 1u);

    std::vector<std::string> lines;
    int done = 0;
    std::vector<std::string> failures;
    launcher.UpdateGame([&](const std::string& aLine, float) { lines.push_back(aLine); }, [&] { ++done; },
                        [&](const std::string& aError) { failures.push_back(aError); });
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return done > 0 || !failures.empty(); }, 60s));
    for (int i = 0; i < 3000 && launcher.IsUpdating(); ++i) std::this_thread::sleep_for(10ms);
    fDispatcher.ProcessPending();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(RVTest::ReadFile(game / "data/new.txt"), "good");
    const std::string other = "\"" + TRVServerAPI::HostOf(fServer.BaseUrl()) + "\" failed (";
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        other + "The archive's SHA-256 differs from the file list's); going on from \"" +
                            TRVServerAPI::HostOf(mirror.BaseUrl()) + "\""),
              lines.end());
    fServer.ClearRequests();
  }
}

// No address gives a list: the message names each one's failure.
TEST_F(LauncherTest, WhenNoAddressGivesAListEachFailureIsNamed) {
  RVTest::WriteFile(fGame / "version", "r100");
  fServer.ServeStatus("/index.php/apps/rodizizedaru/api/1.0/sm_files", 404);
  RVTest::HttpsServer mirror;
  mirror.ServeStatus("/index.php/apps/rodizizedaru/api/1.0/sm_files", 503);
  RVTest::TempDir ca;
  RVTest::WriteFile(ca / "ca.pem", RVTest::ReadFile(fServer.CaBundle()) + RVTest::ReadFile(mirror.CaBundle()));
  TRVLauncher launcher(fServer.Url("index.php/apps/rodizizedaru/api/1.0/") + ";" +
                           mirror.Url("index.php/apps/rodizizedaru/api/1.0/"),
                       ca / "ca.pem");
  EXPECT_EQ(Check(launcher).back(), "Update server error: \"" + TRVServerAPI::HostOf(fServer.BaseUrl()) +
                                        "\": Bad reply code 404 - Not Found; \"" +
                                        TRVServerAPI::HostOf(mirror.BaseUrl()) + "\": HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(launcher.PatchChain().ChainType(), C::pcServerError);
}
