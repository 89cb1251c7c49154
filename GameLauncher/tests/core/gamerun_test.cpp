// One run for every way that changes the game (the patches, the launcher's own update, the repair
// by ranges, the installation), each ended every way a run can end: the outcome's kind, its text,
// and what the game folder holds afterwards. Real archives (7-Zip, the diff library), real HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestPatchArchive.h"
#include "RVTestSupport.h"
#include "RV_Bundles.h"
#include "RV_Files.h"
#include "RV_GameRun.h"
#include "RV_MainThread.h"
#include "RV_Patcher.h"
#include "RV_Repair.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"

#ifdef _WIN32
#include <windows.h>
#endif

using RVTest::TTree;
namespace fs = std::filesystem;

namespace {

enum class TWay { wUpdate, wSelfUpdate, wRepair, wInstall };
enum class TCut { cDone, cStopped, cCommitFails, cStagedFileRemoved, cFileInUse, cNeedsFullBuild };
// What the game folder holds after the run: the old game, the new one, or a commit left to the
// next start (its journal), or a game that only a repair mends (its journal kept).
enum class TAfter { aOld, aNew, aFinishedLater, aMixed };

const std::string kOldExe = RVTest::SomeBytes(60000, 1), kNewExe = kOldExe.substr(0, 30000) + "new" + kOldExe.substr(30000);
const std::string kOldLauncher = RVTest::SomeBytes(40000, 2), kNewLauncher = kOldLauncher + "new launcher";

TTree OldGame() {
  return {{"version", "r100\r\n"}, {"Stonemoor.exe", kOldExe}, {"Launcher.exe", kOldLauncher},
          {"data/a.txt", "a 100"}, {"data/old.txt", "old"}};
}
TTree NewGame(TWay aWay) {
  return {{"version", "r200\r\n"}, {"Stonemoor.exe", kNewExe},
          {"Launcher.exe", aWay == TWay::wSelfUpdate ? kNewLauncher : kOldLauncher},
          {"data/a.txt", "a 200"}, {"data/new.txt", "new"}};
}

// The step hook of the staging: what a test does at a step ("stage", "commit").
std::function<void(const std::string&)> gStepAction;
void RunStepAction(const char* aStage) {
  if (gStepAction) gStepAction(aStage);
}

class GameRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    RVMainThread::SetDispatcher(&fDispatcher);
    RVSetUpdateStepHook(&RunStepAction);
  }
  void TearDown() override {
    RVSetUpdateStepHook(nullptr);
    gStepAction = nullptr;
    RVMainThread::SetDispatcher(nullptr);
  }

  // The game folder before the run, with the diff library the patches need.
  void MakeGame(TWay aWay) {
    if (aWay != TWay::wInstall) RVTest::MakeTree(fGame.Path(), OldGame());
    fs::copy_file(RVTest::BinDir() + "/hdiffz.dll", fGame / "hdiffz.dll", fs::copy_options::skip_existing);
  }

  // The server bundle of aWay: the patch r100-r200, or the full build r200 served with ranges.
  TRVBundle Publish(TWay aWay, bool aListedSizeWrong) {
    TRVBundle bundle;
    bundle.Location = TRVBundleLocation::blServer;
    std::string bytes;
    if (aWay == TWay::wUpdate || aWay == TWay::wSelfUpdate) {
      RVTest::PatchArchive patch("r100-r200");
      patch.Delete("data\\old.txt", "old")
          .AddFile("data\\new.txt", "new")
          .Patch("data\\a.txt", "a 100", "a 200")
          .Patch("Stonemoor.exe", kOldExe, kNewExe);
      if (aWay == TWay::wSelfUpdate) patch.Patch("Launcher.exe", kOldLauncher, kNewLauncher);
      patch.Patch("version", "r100\r\n", "r200\r\n");
      bytes = patch.Bytes();
      bundle.Name = "Stonemoor Alpha r100-r200.zip";
    } else {
      RVTest::ZipBuild(fWork / "build.zip", NewGame(aWay));
      bytes = RVTest::ReadFile(fWork / "build.zip");
      bundle.Name = "Stonemoor Alpha r200.zip";
    }
    fServer.ServeFile("/files/bundle.zip", {.Body = bytes, .ETag = "\"r200\"", .Ranges = true});
    bundle.Size = static_cast<int64_t>(bytes.size()) + (aListedSizeWrong ? 1 : 0);
    bundle.Url2 = fServer.Url("files/bundle.zip");
    bundle.Version = TRVGameVersion::NewFromString(RVFiles::ChangeFileExtToEmpty(bundle.Name));
    return bundle;
  }

  std::unique_ptr<TRVGameRun> Start(TWay aWay, TRVBundle& aBundle, TRVOutcomeProc aOnOutcome) {
    const auto progress = [](const std::string&, float) {};
    if (aWay == TWay::wUpdate || aWay == TWay::wSelfUpdate) {
      TRVPatchChain chain;
      chain.Add(&aBundle);
      return std::make_unique<TRVPatcher>(fGame.Path(), fApi, chain, progress, std::move(aOnOutcome));
    }
    return std::make_unique<TRVRepair>(fGame.Path(), fApi, aBundle, progress, std::move(aOnOutcome), true,
                                       aWay == TWay::wInstall);
  }

  // The game's files, without the launcher's staging folder and the diff library.
  TTree GameFiles() const {
    TTree tree = RVTest::FilesOf(RVTest::ReadTree(fGame.Path()));
    for (auto it = tree.begin(); it != tree.end();)
      it = it->first.rfind(".rvupdate", 0) == 0 || it->first == "hdiffz.dll" ? tree.erase(it) : std::next(it);
    return tree;
  }
  // Whether the game holds every file of aTree as it is there.
  bool Holds(const TTree& aTree) const {
    const TTree files = GameFiles();
    for (const auto& [path, content] : aTree) {
      const auto found = files.find(path);
      if (found == files.end() || found->second != content) return false;
    }
    return true;
  }

  TRVQueueDispatcher fDispatcher;
  RVTest::HttpsServer fServer;
  TRVServerAPI fApi{fServer.Url("api/"), "Launcher", fServer.CaBundle()};
  RVTest::TempDir fWork;
  RVTest::TempDir fGame;
  RVTest::ScopedCurrentDir fInGame{fGame.Path()};
};

const char* WayName(TWay aWay) {
  switch (aWay) {
    case TWay::wUpdate: return "update";
    case TWay::wSelfUpdate: return "self-update";
    case TWay::wRepair: return "repair";
    case TWay::wInstall: return "install";
  }
  return "";
}

}  // namespace

TEST_F(GameRunTest, EveryWayEndsWithOneTypedOutcome) {
  using K = TRVFailureKind;
  using E = TRVRunEnd;
  struct TCase {
    TCut Cut;
    E End;
    K Kind;
    TAfter After;
    const char* TextStart;  // the start of the outcome's text ("" when done)
  };
  // The same ends for every way, but where the way decides the kind or the text.
  const auto casesOf = [](TWay aWay) {
    const bool patches = aWay == TWay::wUpdate || aWay == TWay::wSelfUpdate;
    const char* stopped = patches                    ? "Stopped. \"Update\" goes on where it stopped"
                          : aWay == TWay::wRepair    ? "Stopped. \"Repair\" takes it up again"
                                                     : "Stopped. \"Install\" goes on where it stopped";
    std::vector<TCase> cases = {
        {TCut::cDone, E::reDone, K::fkNone, TAfter::aNew, ""},
        {TCut::cStopped, E::reStopped, K::fkNone, TAfter::aOld, stopped},
        {TCut::cCommitFails, E::reFailed, K::fkCommit, TAfter::aFinishedLater, "the disk was cut off"},
        {TCut::cStagedFileRemoved, E::reFailed, K::fkMixedGame, TAfter::aMixed, "The game is left mixed"},
        // The patches do not fit a game that is not what they expect; a full build that is not
        // what the list says is the server's fault.
        {TCut::cNeedsFullBuild, E::reFailed, patches ? K::fkNeedsFullBuild : K::fkServer, TAfter::aOld,
         patches ? "File that needs to be patched (data\\a.txt) is different" : "Failed to "},
    };
#ifdef _WIN32
    // Only Windows keeps a file that another program holds from being replaced.
    if (aWay != TWay::wInstall)
      cases.push_back({TCut::cFileInUse, E::reFailed, K::fkFileInUse, TAfter::aOld, "Cannot create file "});
#endif
    return cases;
  };

  for (TWay way : {TWay::wUpdate, TWay::wSelfUpdate, TWay::wRepair, TWay::wInstall}) {
    for (const TCase& c : casesOf(way)) {
      SCOPED_TRACE(std::string(WayName(way)) + ", case " + std::to_string(static_cast<int>(c.Cut)));
      // The folder is the working folder, which Windows does not let go: it is emptied, but for
      // the diff library, which the patches' runs keep loaded.
      for (const auto& entry : fs::directory_iterator(fGame.Path()))
        if (entry.path().filename() != "hdiffz.dll") fs::remove_all(entry.path());
      MakeGame(way);
      if (c.Cut == TCut::cNeedsFullBuild && way != TWay::wInstall) RVTest::WriteFile(fGame / "data/a.txt", "a 100!");
      const TTree before = GameFiles();
      TRVBundle bundle = Publish(way, c.Cut == TCut::cNeedsFullBuild && (way == TWay::wRepair || way == TWay::wInstall));

      std::unique_ptr<TRVGameRun> run;
      bool cutDone = false;
      gStepAction = [&](const std::string& aStage) {
        if (cutDone) return;
        if (c.Cut == TCut::cStopped && aStage == "stage") {
          cutDone = true;
          run->Terminate();
        } else if (c.Cut == TCut::cCommitFails && aStage == "commit") {
          cutDone = true;
          throw ERVError("the disk was cut off");
        } else if (c.Cut == TCut::cStagedFileRemoved && aStage == "commit") {
          // Another program takes a staged file once the journal is written.
          for (const auto& [path, content] : RVTest::FilesOf(RVTest::ReadTree(fGame / ".rvupdate/")))
            if (path.find('/') == std::string::npos && path != "journal") {
              cutDone = fs::remove(fGame / (".rvupdate/" + path));
              break;
            }
        }
      };
#ifdef _WIN32
      std::unique_ptr<void, decltype(&CloseHandle)> held(nullptr, &CloseHandle);
      if (c.Cut == TCut::cFileInUse) {
        // As a running game holds its data: open for reading, others may read but not replace it.
        held.reset(CreateFileW(RVFiles::WidePath(fGame / "data/a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
      }
#endif
      std::optional<TRVRunOutcome> outcome;
      run = Start(way, bundle, [&](const TRVRunOutcome& aOutcome) { outcome = aOutcome; });
      ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return outcome.has_value(); }, std::chrono::minutes(2)));
      run.reset();
      gStepAction = nullptr;
#ifdef _WIN32
      held.reset();
#endif

      EXPECT_EQ(outcome->End, c.End) << outcome->Text;
      EXPECT_EQ(outcome->Failure, c.Kind) << outcome->Text;
      EXPECT_EQ(outcome->Text.rfind(c.TextStart, 0), 0u) << outcome->Text;
      const bool pending = !RVInterruptedBundle(fGame.Path()).empty();
      switch (c.After) {
        case TAfter::aNew:
          EXPECT_TRUE(Holds(NewGame(way)));
          EXPECT_FALSE(pending);
          break;
        case TAfter::aOld:
          EXPECT_EQ(GameFiles(), before);
          EXPECT_FALSE(pending);
          break;
        case TAfter::aFinishedLater:
          // The next start finishes the commit: the new game, whole.
          EXPECT_TRUE(pending);
          RVFinishInterruptedUpdate(fGame.Path(), false);
          EXPECT_TRUE(Holds(NewGame(way)));
          break;
        case TAfter::aMixed:
          // The journal stays, so that every start says so, and the game keeps its old "version".
          EXPECT_TRUE(pending);
          EXPECT_EQ(RVFiles::FileExists(fGame / "version") ? RVTest::ReadFile(fGame / "version") : "",
                    way == TWay::wInstall ? "" : "r100\r\n");
          break;
      }
    }
  }
}
