// The patch worker against real components: patch archives written with libzip, diffs made by
// hdiffz.dll, downloads over HTTPS from the in-process server, reports pumped from a queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestPatchArchive.h"
#include "RVTestSupport.h"
#include "RV_Crypto.h"
#include "RV_DownloadMeter.h"
#include "RV_Assert.h"
#include "RV_Bundles.h"
#include "RV_Files.h"
#include "RV_GameChange.h"
#include "RV_InstalledFiles.h"
#include "RV_MainThread.h"
#include "RV_Patcher.h"
#include "RV_Publish.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"
#include "RV_Streams.h"
#include "RV_Utils.h"
#include "RV_Zip.h"

namespace fs = std::filesystem;
using RVTest::PatchArchive;

namespace {

const std::string kAdvice = "\r\nPatch could not be applied automatically\r\nPlease download full game version";

struct TReport {
  enum TKind { rkProgress, rkDone, rkFail } Kind;
  std::string Text;
  float Fraction = 0;
};
using TReports = std::vector<TReport>;

// A folder tree as "name" -> Content(bytes) for files, "name/" for folders, "name@" -> target for
// links.
using TTree = std::map<std::string, std::string>;

std::string Md5Text(const std::string& aBytes) { return RVTest::Md5Text(aBytes); }

// Short printable contents as they are, others by size and digest, so that a difference in a
// tree stays readable.
std::string Content(const std::string& aBytes) {
  const bool printable = std::all_of(aBytes.begin(), aBytes.end(), [](char c) { return c >= 32 && c < 127; });
  if (printable && aBytes.size() <= 64) return aBytes;
  return "[" + std::to_string(aBytes.size()) + " bytes, md5 " + Md5Text(aBytes) + "]";
}

TTree Snapshot(const std::string& aRoot) {
  TTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    const std::string name = fs::relative(entry.path(), aRoot).generic_string();
    if (entry.is_symlink())
      tree[name + "@"] = fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[name + "/"] = "";
    else
      tree[name] = Content(RVTest::ReadFile(entry.path().string()));
  }
  return tree;
}

std::string RandomBytes(size_t aCount, unsigned aSeed) {
  std::mt19937 random(aSeed);
  std::string bytes(aCount, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A variation of aBase: some bytes changed, some inserted, so that a diff has work to do.
std::string Edited(std::string aBase, unsigned aSeed) {
  std::mt19937 random(aSeed);
  for (int i = 0; i < 20; ++i) aBase[random() % aBase.size()] = static_cast<char>(random() & 0xFF);
  aBase.insert(aBase.size() / 2, RandomBytes(300, aSeed + 1));
  return aBase;
}

// The message that the ZIP reader gives for these bytes.
std::string ZipReaderMessage(const std::string& aBytes) {
  try {
    TRVMemoryStream stream(aBytes.data(), aBytes.size());
    TRVZipReader zip(stream);
  } catch (const ERVError& e) {
    return e.what();
  }
  return "(the bytes are a readable ZIP archive)";
}

template <typename F>
std::string MessageOf(F aAction) {
  try {
    aAction();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

bool IsByteCountLine(const std::string& aText, const std::string& aVerb) {
  return aText.rfind(aVerb + " ", 0) == 0 && aText.size() > aVerb.size() + 1 &&
         std::isdigit(static_cast<unsigned char>(aText[aVerb.size() + 1]));
}

std::vector<const TReport*> Matching(const TReports& aReports, const std::function<bool(const TReport&)>& aWhich) {
  std::vector<const TReport*> result;
  for (const TReport& report : aReports)
    if (aWhich(report)) result.push_back(&report);
  return result;
}

const TReport* FindText(const TReports& aReports, const std::string& aText) {
  for (const TReport& report : aReports)
    if (report.Kind == TReport::rkProgress && report.Text == aText) return &report;
  return nullptr;
}

int CountKind(const TReports& aReports, TReport::TKind aKind) {
  return static_cast<int>(Matching(aReports, [&](const TReport& r) { return r.Kind == aKind; }).size());
}

// The one failure text of a run, which must be its last report, with no success report.
std::string FailText(const TReports& aReports) {
  EXPECT_EQ(CountKind(aReports, TReport::rkFail), 1);
  EXPECT_EQ(CountKind(aReports, TReport::rkDone), 0);
  EXPECT_EQ(FindText(aReports, "Done"), nullptr);
  if (aReports.empty() || aReports.back().Kind != TReport::rkFail) return "(no failure report at the end)";
  return aReports.back().Text;
}

void ExpectSuccess(const TReports& aReports) {
  EXPECT_EQ(CountKind(aReports, TReport::rkFail), 0);
  for (const TReport& r : aReports)
    if (r.Kind == TReport::rkFail) ADD_FAILURE() << r.Text;
  ASSERT_EQ(CountKind(aReports, TReport::rkDone), 1);
  ASSERT_GE(aReports.size(), 2u);
  EXPECT_EQ(aReports.back().Kind, TReport::rkDone);
  EXPECT_EQ(aReports[aReports.size() - 2].Text, "Done");
  EXPECT_EQ(aReports[aReports.size() - 2].Fraction, 1.0f);
}

// Lines of the diff library's adapter while it applies a diff.
bool IsDiffLine(const std::string& aText) {
  return aText.rfind("Applying diff for ", 0) == 0 || aText.rfind("  .. applied ", 0) == 0;
}

// Texts of the run from the first download on, without the repeated lines of downloads
// and without the diff adapter's lines.
std::vector<std::string> StepTexts(const TReports& aReports) {
  std::vector<std::string> texts;
  bool started = false;
  for (const TReport& r : aReports) {
    if (r.Kind != TReport::rkProgress) continue;
    started = started || r.Text.rfind("Downloading \"", 0) == 0;
    if (started && !TRVDownloadMeter::IsLine(r.Text) && !IsDiffLine(r.Text)) texts.push_back(r.Text);
  }
  return texts;
}

// A game folder with the bundles of one chain.
class TGame {
public:
  RVTest::TempDir Folder;
  TRVBundles Bundles;
  TRVPatchChain Chain;

  std::string Root() const { return Folder.Path(); }
  std::string operator/(const std::string& aRelative) const { return Folder / aRelative; }
  void Put(const std::string& aRelative, const std::string& aBytes) const { RVTest::WriteFile(Folder / aRelative, aBytes); }
  std::string Get(const std::string& aRelative) const { return RVTest::ReadFile(Folder / aRelative); }
  TTree Tree() const { return Snapshot(Root()); }

  TRVBundle& AddBundle(TRVBundleLocation aLocation, const std::string& aName, int64_t aSize, const std::string& aUrl2) {
    auto bundle = std::make_unique<TRVBundle>();
    bundle->Location = aLocation;
    bundle->Name = aName;
    bundle->Size = aSize;
    bundle->Url2 = aUrl2;
    bundle->Version = TRVGameVersion::NewFromString(aName);
    TRVBundle& result = *bundle;
    Bundles.Add(std::move(bundle));
    Chain.Add(&result);
    return result;
  }
};

class PatcherTest : public ::testing::Test {
protected:
  void SetUp() override { RVMainThread::SetDispatcher(&fDispatcher); }
  void TearDown() override { RVMainThread::SetDispatcher(nullptr); }

  // Publishes the archive on the server and appends its bundle to the chain; aSize -1: its length.
  TRVBundle& ServerBundle(TGame& aGame, const std::string& aName, const std::string& aBytes, int64_t aSize = -1) {
    fServer.Serve("/files/" + aName, aBytes);
    return aGame.AddBundle(TRVBundleLocation::blServer, aName, aSize < 0 ? static_cast<int64_t>(aBytes.size()) : aSize,
                           fServer.Url("files/" + aName));
  }
  TRVBundle& ServerBundle(TGame& aGame, const std::string& aName, const PatchArchive& aPatch) {
    return ServerBundle(aGame, aName, aPatch.Bytes());
  }
  // Lays the archive into the game folder as a local bundle.
  TRVBundle& LocalBundle(TGame& aGame, const std::string& aName, const std::string& aBytes, int64_t aSize = -1) {
    aGame.Put(aName, aBytes);
    return aGame.AddBundle(TRVBundleLocation::blLocal, aName, aSize < 0 ? static_cast<int64_t>(aBytes.size()) : aSize,
                           aGame / aName);
  }

  std::unique_ptr<TRVPatcher> Start(const std::string& aRoot, const TRVPatchChain& aChain, TReports& aReports) {
    return std::make_unique<TRVPatcher>(
        aRoot, fApi, aChain,
        [&aReports](const std::string& aText, float aFraction) {
          aReports.push_back({TReport::rkProgress, aText, aFraction});
        },
        [&aReports] { aReports.push_back({TReport::rkDone, "", 0}); },
        [&aReports](const std::string& aText) { aReports.push_back({TReport::rkFail, aText, 0}); }, fInstalledManifest);
  }

  std::unique_ptr<TRVPatcher> Start(const TGame& aGame, TReports& aReports) {
    return Start(aGame.Root(), aGame.Chain, aReports);
  }

  // Runs a patcher on the chain to its end and returns every report it made, in order.
  TReports RunAt(const std::string& aRoot, const TRVPatchChain& aChain) {
    TReports reports;
    std::unique_ptr<TRVPatcher> patcher = Start(aRoot, aChain, reports);
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return patcher->Finished(); }, std::chrono::minutes(5)));
    fDispatcher.ProcessPending();
    return reports;
  }
  TReports Run(const TGame& aGame) { return RunAt(aGame.Root(), aGame.Chain); }

  TRVQueueDispatcher fDispatcher;
  RVTest::HttpsServer fServer;
  TRVServerAPI fApi{fServer.Url("api/"), "Launcher", fServer.CaBundle()};
  TRVBundle::TManifest fInstalledManifest;  // of the installed revision's full build; none by default
};

// The update's step hook for the tests: runs aAction with "stage" or "commit".
std::function<void(const std::string&)> gStepAction;
void RunStepAction(const char* aStage) {
  if (gStepAction) gStepAction(aStage);
}
class TScopedStepHook {
public:
  explicit TScopedStepHook(std::function<void(const std::string&)> aAction) {
    gStepAction = std::move(aAction);
    RVSetUpdateStepHook(&RunStepAction);
  }
  ~TScopedStepHook() {
    RVSetUpdateStepHook(nullptr);
    gStepAction = nullptr;
  }
};

// ---------------------------------------------------------------------------------------------
// Whole runs

TEST_F(PatcherTest, TwoBundleChainBringsTheFolderToTheLastRevision) {
  const std::string a100 = RandomBytes(200000, 1), a200 = Edited(a100, 2), a300 = Edited(a200, 3);
  const std::string exe100 = RandomBytes(50000, 4), exe300 = Edited(exe100, 5);
  TGame game;
  game.Put("version", "r100\r\n");
  game.Put("Stonemoor.exe", exe100);
  game.Put("data/a.bin", a100);
  game.Put("data/old.txt", "old");
  game.Put("data/old/x.txt", "x");
  game.Put("readme.txt", "keep me");

  PatchArchive p1("r100-r200");
  p1.Delete("data\\old\\x.txt", "x")
      .DeleteFolder("data\\old\\")
      .Delete("data\\old.txt", "old")
      .AddFolder("data\\maps\\deep\\")
      .AddFile("data\\maps\\forest.map", "trees")
      .Patch("data\\a.bin", a100, a200)
      .Patch("version", "r100\r\n", "r200\r\n");
  PatchArchive p2("r200-r300");
  p2.AddFile("data\\new\\b.txt", "bee").Patch("data\\a.bin", a200, a300).Patch("Stonemoor.exe", exe100, exe300)
      .Patch("version", "r200\r\n", "r300\r\n");
  const TRVBundle& b1 = ServerBundle(game, "patch_r100-r200.zip", p1);
  const TRVBundle& b2 = ServerBundle(game, "patch_r200-r300.zip", p2);

  const TReports reports = Run(game);
  ExpectSuccess(reports);

  RVTest::TempDir expected;
  RVTest::WriteFile(expected / "version", "r300\r\n");
  RVTest::WriteFile(expected / "Stonemoor.exe", exe300);
  RVTest::WriteFile(expected / "data/a.bin", a300);
  RVTest::WriteFile(expected / "data/maps/forest.map", "trees");
  fs::create_directories(expected / "data/maps/deep");
  RVTest::WriteFile(expected / "data/new/b.txt", "bee");
  RVTest::WriteFile(expected / "readme.txt", "keep me");
  EXPECT_EQ(game.Tree(), Snapshot(expected.Path()));

  const std::string n1 = std::to_string(b1.Size), n2 = std::to_string(b2.Size);
  const std::vector<std::string> steps = {
      "Downloading \"patch_r100-r200.zip\" ..", "Downloaded " + n1 + "/" + n1 + " bytes",
      "Patch containing 5 entries", "Patch containing 7 operations",
      "Adding \"data\\maps\\deep\\\"", "Adding \"data\\maps\\forest.map\"",
      "Patching \"data\\a.bin\"", "Patching \"version\"",
      "Downloading \"patch_r200-r300.zip\" ..", "Downloaded " + n2 + "/" + n2 + " bytes",
      "Patch containing 6 entries", "Patch containing 4 operations",
      "Adding \"data\\new\\b.txt\"", "Patching \"data\\a.bin\"", "Patching \"Stonemoor.exe\"", "Patching \"version\"",
      "Done"};
  EXPECT_EQ(StepTexts(reports), steps);

  const auto downloaded = Matching(reports, [](const TReport& r) { return IsByteCountLine(r.Text, "Downloaded"); });
  ASSERT_EQ(downloaded.size(), 2u);
  EXPECT_FLOAT_EQ(downloaded[0]->Fraction, 0.25f);
  EXPECT_FLOAT_EQ(downloaded[1]->Fraction, 0.75f);
  // Bundle n runs from n/2 to (n+1)/2: the third of the second bundle's four operations reports
  // 0.5 + (0.6 + 0.4 * 2/4) / 2.
  EXPECT_FLOAT_EQ(FindText(reports, "Patching \"Stonemoor.exe\"")->Fraction, 0.5f + (0.6f + 0.4f * 0.5f) / 2);
  EXPECT_FLOAT_EQ(FindText(reports, "Adding \"data\\maps\\deep\\\"")->Fraction, (0.6f + 0.4f * 3 / 7) / 2);

  // The adapter's lines come at the start of their stage: loading the library before the first
  // download at 0, applying a diff at the start of the bundle's application pass. The worker's
  // own texts never go back.
  float last = 0;
  bool downloading = false;
  int diffLines = 0;
  for (const TReport& r : reports) {
    if (r.Kind != TReport::rkProgress) continue;
    downloading = downloading || r.Text.rfind("Downloading \"", 0) == 0;
    if (!downloading) {
      EXPECT_EQ(r.Fraction, 0.0f) << r.Text;
    } else if (IsDiffLine(r.Text)) {
      ++diffLines;
      EXPECT_TRUE(r.Fraction == 0.3f || r.Fraction == 0.8f) << r.Text << " " << r.Fraction;
    } else {
      EXPECT_GE(r.Fraction, last) << r.Text;
      last = r.Fraction;
    }
  }
  EXPECT_EQ(diffLines, 2 * 5);
}

TEST_F(PatcherTest, AnEmptyChainAndAnEmptyScriptEndWithDone) {
  {
    TGame game;
    game.Put("version", "r100\r\n");
    const TReports reports = Run(game);
    ExpectSuccess(reports);
    EXPECT_EQ(StepTexts(reports), std::vector<std::string>{});
  }
  {
    TGame game;
    game.Put("version", "r100\r\n");
    const TTree before = game.Tree();
    ServerBundle(game, "patch_r100-r200.zip", PatchArchive("r100-r200"));
    const TReports reports = Run(game);
    ExpectSuccess(reports);
    EXPECT_EQ(game.Tree(), before);
    EXPECT_NE(FindText(reports, "Patch containing 0 operations"), nullptr);
  }
}

// A download of half the announced size stands at a quarter of a one-bundle run; the stage
// "Patch containing ... entries" begins at one half.
TEST_F(PatcherTest, DownloadProgressIsTheShareOfTheAnnouncedSize) {
  for (const TRVBundleLocation location : {TRVBundleLocation::blServer, TRVBundleLocation::blLocal}) {
    SCOPED_TRACE(location == TRVBundleLocation::blServer ? "server" : "local");
    TGame game;
    PatchArchive patch("r100-r200");
    patch.AddFile("new.txt", RandomBytes(100000, 7));
    const std::string bytes = patch.Bytes();
    const int64_t size = static_cast<int64_t>(bytes.size());
    const std::string counts = std::to_string(size) + "/" + std::to_string(2 * size) + " bytes";
    if (location == TRVBundleLocation::blServer)
      ServerBundle(game, "patch_r100-r200.zip", bytes, 2 * size);
    else
      LocalBundle(game, "patch_r100-r200.zip", bytes, 2 * size);

    const TReports reports = Run(game);
    if (location == TRVBundleLocation::blServer) {
      // A download must come to its listed size.
      EXPECT_EQ(FailText(reports), "Failed to download \"patch_r100-r200.zip\" - the download ended after " +
                                       std::to_string(size) + " of " + std::to_string(2 * size) + " bytes" + kAdvice);
      continue;
    }
    ExpectSuccess(reports);
    const auto progress = Matching(reports, [&](const TReport& r) { return r.Text == "Loaded " + counts; });
    ASSERT_FALSE(progress.empty());
    EXPECT_FLOAT_EQ(progress.back()->Fraction, 0.25f);
    ASSERT_NE(FindText(reports, "Downloaded " + counts), nullptr);
    EXPECT_FLOAT_EQ(FindText(reports, "Downloaded " + counts)->Fraction, 0.5f);
    ASSERT_NE(FindText(reports, "Patch containing 3 entries"), nullptr);
    EXPECT_FLOAT_EQ(FindText(reports, "Patch containing 3 entries")->Fraction, 0.5f);
    EXPECT_EQ(game.Get("new.txt"), RandomBytes(100000, 7));
  }
}

// A download reports its share after every 2 MiB that it wrote, and in between as time passes
// (how often depends on the machine's speed): the counts only grow, and it ends at the whole size.
TEST_F(PatcherTest, DownloadProgressFollowsTheBytesWritten) {
  TGame game;
  PatchArchive patch("r100-r200");
  patch.AddFile("new.bin", RandomBytes(5 << 20, 8)).Stored();
  const std::string bytes = patch.Bytes();
  const int64_t size = static_cast<int64_t>(bytes.size());
  ServerBundle(game, "patch_r100-r200.zip", bytes);
  const TReports reports = Run(game);
  ExpectSuccess(reports);
  const auto progress = Matching(reports, [](const TReport& r) { return TRVDownloadMeter::IsLine(r.Text); });
  std::vector<std::string> texts;
  // The rate and time left depend on the machine's speed; the counts do not.
  for (const TReport* r : progress) texts.push_back(r->Text.substr(0, r->Text.find(", ")));
  const auto line = [&](int64_t aDone) { return TRVDownloadMeter::LineText("patch_r100-r200.zip", aDone, size, {}); };
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts.front(), line(0));
  EXPECT_EQ(texts.back(), line(size));
  // The share follows the count (half of the bundle's part is the download); the 2 MiB steps are
  // reported, in order.
  const auto share = [&](int64_t aDone) { return static_cast<float>(0.5 * static_cast<double>(aDone) / static_cast<double>(size)); };
  const auto at = [&](int64_t aDone) {
    return std::find_if(progress.begin(), progress.end(), [&](const TReport* r) { return std::abs(r->Fraction - share(aDone)) < 1e-6f; }) -
           progress.begin();
  };
  ASSERT_LT(at(2097152), at(4194304));
  ASSERT_LT(at(4194304), static_cast<std::ptrdiff_t>(progress.size()));
  EXPECT_EQ(texts[at(2097152)], line(2097152));
  EXPECT_EQ(texts[at(4194304)], line(4194304));
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i]->Fraction, progress[i - 1]->Fraction) << texts[i];
    EXPECT_LE(progress[i]->Fraction, 0.5f) << texts[i];
  }
  const std::string of = "/" + std::to_string(size) + " bytes";
  ASSERT_NE(FindText(reports, "Downloaded " + std::to_string(size) + of), nullptr);
  EXPECT_FLOAT_EQ(FindText(reports, "Downloaded " + std::to_string(size) + of)->Fraction, 0.5f);
  EXPECT_EQ(game.Tree(), (TTree{{"new.bin", Content(RandomBytes(5 << 20, 8))}}));
}

TEST_F(PatcherTest, ALocalBundleIsLoadedInOneStep) {
  TGame game;
  PatchArchive patch("r100-r200");
  patch.AddFile("data\\x.txt", "x");
  const TRVBundle& bundle = LocalBundle(game, "patch_r100-r200.zip", patch.Bytes());
  const TReports reports = Run(game);
  ExpectSuccess(reports);
  const std::string counts = std::to_string(bundle.Size) + "/" + std::to_string(bundle.Size) + " bytes";
  const auto loaded = Matching(reports, [](const TReport& r) { return IsByteCountLine(r.Text, "Loaded"); });
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->Text, "Loaded " + counts);
  EXPECT_FLOAT_EQ(loaded[0]->Fraction, 0.5f);
  EXPECT_TRUE(Matching(reports, [](const TReport& r) { return TRVDownloadMeter::IsLine(r.Text); }).empty());
  EXPECT_EQ(game.Get("data/x.txt"), "x");
  EXPECT_TRUE(fServer.Requests().empty());
}

TEST_F(PatcherTest, EachOperationOfTheApplicationPassReportsItsShare) {
  TGame game;
  PatchArchive patch("r100-r200");
  for (int i = 0; i < 10; ++i) patch.AddFile("f" + std::to_string(i) + ".txt", std::to_string(i));
  ServerBundle(game, "patch_r100-r200.zip", patch);
  const TReports reports = Run(game);
  ExpectSuccess(reports);
  ASSERT_NE(FindText(reports, "Adding \"f5.txt\""), nullptr);
  EXPECT_FLOAT_EQ(FindText(reports, "Adding \"f5.txt\"")->Fraction, 0.8f);
  for (int i = 0; i < 10; ++i) {
    const TReport* adding = FindText(reports, "Adding \"f" + std::to_string(i) + ".txt\"");
    ASSERT_NE(adding, nullptr);
    EXPECT_FLOAT_EQ(adding->Fraction, 0.6f + 0.4f * static_cast<float>(i) / 10);
    EXPECT_EQ(game.Get("f" + std::to_string(i) + ".txt"), std::to_string(i));
  }
}

TEST_F(PatcherTest, AFailureInTheSecondOfThreeBundlesKeepsTheFirstApplied) {
  const std::string a100 = RandomBytes(30000, 11), a200 = Edited(a100, 12), a300 = Edited(a200, 13),
                    a400 = Edited(a300, 14);
  TGame game;
  game.Put("version", "r100\r\n");
  game.Put("data/a.bin", a100);
  PatchArchive p1("r100-r200"), p2("r200-r300"), p3("r300-r400");
  p1.AddFile("one.txt", "1").Patch("data\\a.bin", a100, a200).Patch("version", "r100\r\n", "r200\r\n");
  p2.AddFile("two.txt", "2").Patch("data\\a.bin", a200, a300).Patch("version", "r200\r\n", "r300\r\n");
  p3.AddFile("three.txt", "3").Patch("data\\a.bin", a300, a400).Patch("version", "r300\r\n", "r400\r\n");
  ServerBundle(game, "patch_r100-r200.zip", p1);
  TRVBundle& b2 = ServerBundle(game, "patch_r200-r300.zip", p2);
  TRVBundle& b3 = ServerBundle(game, "patch_r300-r400.zip", p3);

  // Someone changes a file of the game after the first patch has run: the second must refuse.
  const std::string changed = Edited(a200, 99);
  // The file changes once the first bundle has put it in place, before the last step of its
  // commit (the second archive may be on its way by then).
  bool changedOnce = false;
  const auto firstRun = [&] {
    const TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage == "commit" && !changedOnce && game.Get("data/a.bin") == a200) {
        changedOnce = true;
        game.Put("data/a.bin", changed);
      }
    });
    return Run(game);
  }();
  EXPECT_EQ(FailText(firstRun), "File that needs to be patched (data\\a.bin) is different" + kAdvice);
  const auto downloaded = Matching(firstRun, [](const TReport& r) { return IsByteCountLine(r.Text, "Downloaded"); });
  ASSERT_EQ(downloaded.size(), 2u);
  EXPECT_FLOAT_EQ(downloaded[1]->Fraction, 0.5f);  // (1 + 0.5) / 3
  EXPECT_EQ(game.Tree(), (TTree{{"data/", ""}, {"data/a.bin", Content(changed)}, {"one.txt", "1"}, {"version", Content("r200\r\n")}}));
  // The third archive may have been on its way (the download ahead): nothing of it is kept, as the
  // list gives no SHA-256 for it.
  EXPECT_LE(fServer.RequestsTo("/files/patch_r300-r400.zip").size(), 1u);

  // Once the cause is gone, the rest of the chain (what a new version check offers) applies.
  game.Put("data/a.bin", a200);
  TRVPatchChain rest;
  rest.Add(&b2);
  rest.Add(&b3);
  ExpectSuccess(RunAt(game.Root(), rest));
  EXPECT_EQ(game.Tree(), (TTree{{"data/", ""},
                                {"data/a.bin", Content(a400)},
                                {"one.txt", "1"},
                                {"two.txt", "2"},
                                {"three.txt", "3"},
                                {"version", Content("r400\r\n")}}));
}

// ---------------------------------------------------------------------------------------------
// Self-replacement of the launcher

TEST_F(PatcherTest, PatchingLauncherExeKeepsTheRunningOneAsLauncherOld) {
  const std::string oldExe = RandomBytes(80000, 21), newExe = Edited(oldExe, 22);
  TGame game;
  game.Put("Launcher.exe", oldExe);
  fs::permissions(game / "Launcher.exe", fs::perms(0755));
  PatchArchive patch("r100-r200");
  patch.Patch("Launcher.exe", oldExe, newExe);
  ServerBundle(game, "patch_r100-r200.zip", patch);
  ExpectSuccess(Run(game));
  EXPECT_EQ(game.Tree(), (TTree{{"Launcher.exe", Content(newExe)}, {"Launcher_old.exe", Content(oldExe)}}));
  EXPECT_EQ(RVFiles::FilePermissions(game / "Launcher.exe"), RVTest::SystemPermissions(0755));
}

// The launcher's file is "Launcher.exe" as the file system names it: on Windows, which ignores
// letter case, "launcher.exe" is the running launcher and keeps its content as Launcher_old.exe; on
// Linux it is another file. (This test runs on both systems.)
TEST_F(PatcherTest, OnlyTheLaunchersOwnFileIsRenamedFirst) {
  const std::string oldExe = RandomBytes(20000, 23), newExe = Edited(oldExe, 24);
  {
    SCOPED_TRACE("lower case");
    TGame game;
    game.Put("launcher.exe", oldExe);
    PatchArchive patch("r100-r200");
    patch.Patch("launcher.exe", oldExe, newExe);
    ServerBundle(game, "patch_r100-r200.zip", patch);
    ExpectSuccess(Run(game));
#ifdef _WIN32
    EXPECT_EQ(game.Tree(), (TTree{{"launcher.exe", Content(newExe)}, {"Launcher_old.exe", Content(oldExe)}}));
#else
    EXPECT_EQ(game.Tree(), (TTree{{"launcher.exe", Content(newExe)}}));
#endif
  }
  {
    SCOPED_TRACE("a leftover Launcher_old.exe");
    TGame game;
    game.Put("Launcher.exe", oldExe);
    game.Put("Launcher_old.exe", "leftover");
    PatchArchive patch("r100-r200");
    patch.Patch("Launcher.exe", oldExe, newExe);
    ServerBundle(game, "patch_r100-r200.zip", patch);
    ExpectSuccess(Run(game));
#ifdef _WIN32
    // Windows will not replace the running launcher's file: it must go aside, so the leftover of
    // an earlier self-update (not in use) makes way.
    EXPECT_EQ(game.Tree(), (TTree{{"Launcher.exe", Content(newExe)}, {"Launcher_old.exe", Content(oldExe)}}));
#else
    // Here the new file goes over the running one's name: the leftover stays as it is.
    EXPECT_EQ(game.Tree(), (TTree{{"Launcher.exe", Content(newExe)}, {"Launcher_old.exe", "leftover"}}));
#endif
  }
  {
    SCOPED_TRACE("additions and deletions of Launcher.exe and hdiffz.dll are plain");
    TGame game;
    game.Put("Launcher.exe", oldExe);
    game.Put("hdiffz.dll", "library");
    PatchArchive added("r100-r200"), deleted("r200-r300");
    added.AddFile("Launcher.exe", oldExe).AddFile("hdiffz.dll", "library");
    deleted.Delete("Launcher.exe", oldExe).Delete("hdiffz.dll", "library");
    ServerBundle(game, "patch_r100-r200.zip", added);
    ServerBundle(game, "patch_r200-r300.zip", deleted);
    ExpectSuccess(Run(game));
    EXPECT_EQ(game.Tree(), TTree{});
  }
}

// One operation per path, by the file system's rule for letter case: on Windows "Data\x.txt" and
// "data\X.TXT" are one file and the script is refused before anything changes; on Linux they are two
// files. Likewise the diff library in another case is the diff library. (Runs on both systems.)
TEST_F(PatcherTest, PathsAreComparedAsTheFileSystemComparesThem) {
  {
    SCOPED_TRACE("two additions that differ in case");
    TGame game;
    PatchArchive patch("r100-r200");
    // One content for both: the archive's entries are looked up without regard to case.
    patch.AddFile("Data\\x.txt", "x").AddFile("data\\X.TXT", "x");
    ServerBundle(game, "patch_r100-r200.zip", patch);
    const TReports reports = Run(game);
#ifdef _WIN32
    EXPECT_EQ(FailText(reports), "Path (data\\X.TXT) is changed by more than one operation of the patch" + kAdvice);
    EXPECT_EQ(game.Tree(), TTree{});
#else
    ExpectSuccess(reports);
    EXPECT_EQ(game.Tree(), (TTree{{"Data/", ""}, {"Data/x.txt", "x"}, {"data/", ""}, {"data/X.TXT", "x"}}));
#endif
  }
  {
    // Made on a system that tells the names apart: the old name's deletion, then the new name.
    SCOPED_TRACE("a file renamed only in letter case");
    TGame game;
    game.Put("docs/readme.txt", "read me");
    PatchArchive patch("r100-r200");
    patch.Delete("docs\\readme.txt", "read me").AddFile("docs\\README.txt", "read me");
    ServerBundle(game, "patch_r100-r200.zip", patch);
    ExpectSuccess(Run(game));
    EXPECT_EQ(game.Tree(), (TTree{{"docs/", ""}, {"docs/README.txt", "read me"}}));
  }
  {
    SCOPED_TRACE("a patch of the diff library in another case");
    TGame game;
    game.Put("HDIFFZ.DLL", "library");
    PatchArchive patch("r100-r200");
    patch.Patch("HDIFFZ.DLL", "library", "library 2");
    ServerBundle(game, "patch_r100-r200.zip", patch);
    const TReports reports = Run(game);
#ifdef _WIN32
    EXPECT_EQ(FailText(reports), "Launcher DLL needs to be updated" + kAdvice);
#else
    ExpectSuccess(reports);
#endif
  }
}

// ---------------------------------------------------------------------------------------------
// Verification: what passes

TEST_F(PatcherTest, VerificationPassesWhatTheApplicationCanCarryOut) {
  struct TCase {
    const char* Name;
    std::function<void(TGame&, PatchArchive&)> Arrange;
    TTree Expected;
  };
  const std::vector<TCase> cases = {
      {"a folder holding only files that the script deletes and ignored files",
       [](TGame& g, PatchArchive& p) {
         g.Put("data/old/a.txt", "a");
         g.Put("data/old/b.log.txt", "log");
         g.Put("data/old/C.MI", "mi");
         p.Delete("data\\old\\a.txt", "a").DeleteFolder("data\\old\\");
       },
       // The ignored files keep the folder; the run goes on.
       {{"data/", ""}, {"data/old/", ""}, {"data/old/b.log.txt", "log"}, {"data/old/C.MI", "mi"}}},
      {"a folder whose sub-folders are not looked at",
       [](TGame& g, PatchArchive& p) {
         g.Put("data/old/a.txt", "a");
         g.Put("data/old/sub/1.txt", "1");
         g.Put("data/old/sub/2.txt", "2");
         p.Delete("data\\old\\a.txt", "a").DeleteFolder("data\\old\\");
       },
       {{"data/", ""}, {"data/old/", ""}, {"data/old/sub/", ""}, {"data/old/sub/1.txt", "1"}, {"data/old/sub/2.txt", "2"}}},
      {"an addition over an identical file, and deletions of what is already gone",
       [](TGame& g, PatchArchive& p) {
         g.Put("data/x.txt", "same");
         p.AddFile("data\\x.txt", "same").Delete("gone.txt", "whatever").DeleteFolder("gone\\");
       },
       {{"data/", ""}, {"data/x.txt", "same"}}},
      {"an addition into folders that do not exist yet",
       [](TGame&, PatchArchive& p) { p.AddFile("a\\b\\c\\d.txt", "d"); },
       {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/c/d.txt", "d"}}},
      {"an empty folder that the script deletes",
       [](TGame& g, PatchArchive& p) {
         fs::create_directories(g / "data/empty");
         p.DeleteFolder("data\\empty\\");
       },
       {{"data/", ""}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGame game;
    PatchArchive patch("r100-r200");
    c.Arrange(game, patch);
    ServerBundle(game, "patch_r100-r200.zip", patch);
    ExpectSuccess(Run(game));
    EXPECT_EQ(game.Tree(), c.Expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Failures found before anything of the bundle is changed

TEST_F(PatcherTest, FailuresBeforeTheApplicationPassLeaveTheFolderAsItWas) {
  const std::string a = RandomBytes(20000, 31), a2 = Edited(a, 32), a3 = Edited(a2, 33);
  struct TCase {
    const char* Name;
    // Arranges the game folder and the bundle; returns the expected message (without the advice).
    std::function<std::string(TGame&)> Arrange;
  };
  auto basic = [&](TGame& g) {
    g.Put("data/a.bin", a);
    g.Put("data/old.txt", "old");
    g.Put("version", "r100\r\n");
    PatchArchive p("r100-r200");
    p.AddFile("first.txt", "first");  // would be the first change of the bundle
    return p;
  };
  const std::vector<TCase> cases = {
      {"bundle size below 1",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Bytes(), 0);
         return std::string("Failed to download \"patch_r100-r200.zip\" - the file list gives its size as 0 bytes");
       }},
      {"local archive that cannot be read",
       [&](TGame& g) {
         g.AddBundle(TRVBundleLocation::blLocal, "patch_r100-r200.zip", 100, g / "missing.zip");
         const std::string reason = MessageOf([&] { TRVMemoryStream().LoadFromFile(g / "missing.zip"); });
         return "Failed to download \"patch_r100-r200.zip\" - " + reason;
       }},
      {"an empty body",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", "", 1000);
         return std::string("Failed to download \"patch_r100-r200.zip\" - the server sent no data");
       }},
      {"a server that cannot be reached",
       [&](TGame& g) {
         int closedPort;
         {
           RVTest::HttpsServer gone;
           closedPort = gone.Port();
         }
         g.AddBundle(TRVBundleLocation::blServer, "patch_r100-r200.zip", 1000,
                     "https://127.0.0.1:" + std::to_string(closedPort) + "/files/patch_r100-r200.zip");
#ifdef _WIN32
         return std::string("Failed to download \"patch_r100-r200.zip\" - Could not connect to server");
#else
         return std::string("Failed to download \"patch_r100-r200.zip\" - Failed to connect to 127.0.0.1 port ");
#endif
       }},
      {"an empty local archive",
       [&](TGame& g) {
         LocalBundle(g, "patch_r100-r200.zip", "", 1000);
         return std::string("Failed to download \"patch_r100-r200.zip\" - the file is empty");
       }},
      {"an archive larger than listed",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Bytes(), 100);
         return std::string("Failed to download \"patch_r100-r200.zip\" - the server sent more than the listed 100 bytes");
       }},
      {"an archive smaller than listed",
       [&](TGame& g) {
         const std::string bytes = basic(g).Bytes();
         ServerBundle(g, "patch_r100-r200.zip", bytes, static_cast<int64_t>(bytes.size()) + 1);
         return "Failed to download \"patch_r100-r200.zip\" - the download ended after " + std::to_string(bytes.size()) +
                " of " + std::to_string(bytes.size() + 1) + " bytes";
       }},
      {"bytes that are not a ZIP archive",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", "not an archive at all");
         return ZipReaderMessage("not an archive at all");
       }},
      {"no version entry",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).WithoutEntry("version"));
         return std::string("The specified file was not found");
       }},
      {"no script entry",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).WithoutEntry("script"));
         return std::string("The specified file was not found");
       }},
      {"version entry of another revision, checked before the script is read",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Version("r100-r201").ScriptLine("move  :  a  :  b  :  c"));
         return std::string("Version in patch (201) mismatches version in description (200)");
       }},
      {"bad script line",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).ScriptLine("move  :  a  :  b  :  c"));
         return std::string("Unexpected TRVPatchAction = \"move\"");
       }},
      {"an existing file differs from an addition by one byte",
       [&](TGame& g) {
         g.Put("data/x.txt", "abcd");
         ServerBundle(g, "patch_r100-r200.zip", basic(g).AddFile("data\\x.txt", "abce"));
         return std::string("Different file (data\\x.txt) already exists");
       }},
      {"an existing file differs from an addition in size",
       [&](TGame& g) {
         g.Put("data/x.txt", "abcd");
         ServerBundle(g, "patch_r100-r200.zip", basic(g).AddFile("data\\x.txt", "abcde"));
         return std::string("Different file (data\\x.txt) already exists");
       }},
      {"a folder to delete keeps a file",
       [&](TGame& g) {
         g.Put("data/old/a.txt", "a");
         g.Put("data/old/b.log.txt", "b");
         g.Put("data/old/c.txt", "c");
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Delete("data\\old\\a.txt", "a").DeleteFolder("data\\old\\"));
         return std::string("Folder that needs to be deleted (data\\old\\) is not going to be empty");
       }},
      {"a file to delete was changed",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Delete("data\\old.txt", "older"));
         return std::string("File that needs to be deleted (data\\old.txt) is different");
       }},
      {"the diff library is to be patched, although its hash matches",
       [&](TGame& g) {
         g.Put("hdiffz.dll", "library");
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Patch("hdiffz.dll", "library", "library 2"));
         return std::string("Launcher DLL needs to be updated");
       }},
      {"a file to patch was changed",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Patch("data\\a.bin", a2, a3));
         return std::string("File that needs to be patched (data\\a.bin) is different");
       }},
      {"a file to patch is missing",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Patch("data\\b.bin", a, a2));
         return MessageOf([&] { GetFileHash(g.Root() + RVTest::SystemPath("data/b.bin")); });
       }},
      {"a script that patches a file twice",
       [&](TGame& g) {
         // The result would depend on the order of the two: refused before either is looked at.
         ServerBundle(g, "patch_r100-r200.zip",
                      basic(g).Patch("data\\a.bin", a, a2).ScriptLine(TRVPatchOperation::NewPatch(
                          "data\\a.bin", RVTest::Md5Text(a2), "data\\a.bin.patch").ToLine()));
         return std::string("Path (data\\a.bin) is changed by more than one operation of the patch");
       }},
      {"a script that patches a file it adds",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).AddFile("data\\n.bin", a).Patch("data\\n.bin", a, a2));
         return std::string("Path (data\\n.bin) is changed by more than one operation of the patch");
       }},
      {"a script that adds a file below a folder it deletes",
       [&](TGame& g) {
         g.Put("data/old/x.txt", "x");
         ServerBundle(g, "patch_r100-r200.zip",
                      basic(g).Delete("data\\old\\x.txt", "x").DeleteFolder("data\\old\\").AddFile("data\\old\\y.txt", "y"));
         return std::string("Path (data\\old\\y.txt) is changed by more than one operation of the patch");
       }},
      {"a diff made for another file",
       [&](TGame& g) {
         const std::string other = RandomBytes(15000, 35);
         ServerBundle(g, "patch_r100-r200.zip",
                      basic(g).ScriptLine(TRVPatchOperation::NewPatch("data\\a.bin", RVTest::Md5Text(a),
                                                                      "data\\a.bin.patch").ToLine())
                          .Entry("data/a.bin.patch", RVTest::MakeDiff(other, a2)));
         return std::string("Diff (data\\a.bin.patch) does not fit the file it patches");
       }},
      {"a diff whose header is damaged",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip",
                      basic(g).ScriptLine(TRVPatchOperation::NewPatch("data\\a.bin", RVTest::Md5Text(a),
                                                                      "data\\a.bin.patch").ToLine())
                          .Entry("data/a.bin.patch", "this is no diff"));
         return std::string("fDLLInfoDiff error - ");  // a prefix: the library's result follows
       }},
      {"a missing entry of an addition",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip",
                      basic(g).ScriptLine(TRVPatchOperation::NewAdd("data\\new\\missing.txt").ToLine()));
         return std::string("The specified file was not found");
       }},
      {"a missing diff entry of the last operation",
       [&](TGame& g) {
         ServerBundle(g, "patch_r100-r200.zip", basic(g).Patch("data\\a.bin", a, a2).WithoutEntry("data/a.bin.patch"));
         return std::string("The specified file was not found");
       }},
      {"an error page instead of the archive",
       [&](TGame& g) {
         const std::string page = "<html><body><h1>404 Not Found</h1></body></html>";
         fServer.Handle("/files/patch_r100-r200.zip", [page](const httplib::Request&, httplib::Response& r) {
           r.status = 404;
           r.set_content(page, "text/html");
         });
         g.AddBundle(TRVBundleLocation::blServer, "patch_r100-r200.zip", 1000, fServer.Url("files/patch_r100-r200.zip"));
         return std::string("Failed to download \"patch_r100-r200.zip\" - The requested URL returned error: 404");
       }},
      {"a download cut short",
       [&](TGame& g) {
         const std::string whole = basic(g).AddFile("big.bin", RandomBytes(300000, 34)).Stored().Bytes();
         const std::string half = whole.substr(0, whole.size() / 2);
         fServer.Handle("/files/patch_r100-r200.zip", [whole, half](const httplib::Request&, httplib::Response& r) {
           r.set_content_provider(whole.size(), "application/zip",
                                  [half](size_t aOffset, size_t, httplib::DataSink& aSink) {
                                    if (aOffset >= half.size()) return false;  // the connection drops
                                    aSink.write(half.data() + aOffset, half.size() - aOffset);
                                    return true;
                                  });
         });
         g.AddBundle(TRVBundleLocation::blServer, "patch_r100-r200.zip", static_cast<int64_t>(whole.size()),
                     fServer.Url("files/patch_r100-r200.zip"));
         return std::string("Failed to download \"patch_r100-r200.zip\" - transfer closed with ");
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGame game;
    const std::string expected = c.Arrange(game);
    const TTree before = game.Tree();
    const std::string text = FailText(Run(game));
    if (expected.back() == ' ')
      EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    else
      EXPECT_EQ(text, expected + kAdvice);
    EXPECT_EQ(game.Tree(), before);
  }
}

// (A damaged library is the adapter's own test: once the process has loaded "./hdiffz.dll", the
// system hands out that one again whatever file now lies under the name.)
TEST_F(PatcherTest, AMissingDiffLibraryEndsTheRunBeforeAnyDownload) {
  {
    TGame game;
    PatchArchive patch("r100-r200");
    patch.AddFile("x.txt", "x");
    ServerBundle(game, "patch_r100-r200.zip", patch);
    RVTest::TempDir cwd;
    const TTree before = game.Tree();
    TReports reports;
    {
      RVTest::ScopedCurrentDir inside(cwd.Path());
      reports = Run(game);
    }
    EXPECT_EQ(FailText(reports), "Error - hdiffz.dll not found" + kAdvice);
    EXPECT_EQ(StepTexts(reports), std::vector<std::string>{});
    EXPECT_TRUE(fServer.Requests().empty());
    EXPECT_EQ(game.Tree(), before);
  }
}

// A failure at the download is gone once the server has the archive: the same chain then applies.
TEST_F(PatcherTest, ARetryOnTheSameChainWorksOnceTheCauseIsGone) {
  TGame game;
  game.Put("data/a.txt", "a");
  PatchArchive patch("r100-r200");
  patch.AddFile("first.txt", "1").Delete("data\\a.txt", "a").AddFile("data\\b.txt", "b");
  game.AddBundle(TRVBundleLocation::blServer, "patch_r100-r200.zip", static_cast<int64_t>(patch.Bytes().size()),
                 fServer.Url("files/patch_r100-r200.zip"));
  fServer.ServeStatus("/files/patch_r100-r200.zip", 503, "Service Unavailable");
  const TTree before = game.Tree();
  EXPECT_EQ(FailText(Run(game)),
            "Failed to download \"patch_r100-r200.zip\" - The requested URL returned error: 503" + kAdvice);
  EXPECT_EQ(game.Tree(), before);

  fServer.Serve("/files/patch_r100-r200.zip", patch.Bytes());
  ExpectSuccess(Run(game));
  EXPECT_EQ(game.Tree(), (TTree{{"data/", ""}, {"data/b.txt", "b"}, {"first.txt", "1"}}));
}

// An archive checked against the list's size and SHA-256 stays when its bundle fails afterwards:
// the retry downloads nothing again. One that the list gives no SHA-256 for goes, as before.
TEST_F(PatcherTest, ACheckedArchiveIsKeptForTheRetryWhenItsBundleFails) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "SHA-256 listed" : "no SHA-256 listed");
    TGame game;
    game.Put("data/a.txt", "changed by the player");
    PatchArchive patch("r100-r200");
    patch.AddFile("first.txt", "1").Delete("data\\a.txt", "a");
    const std::string bytes = patch.Bytes();
    TRVBundle& bundle = ServerBundle(game, "patch_r100-r200.zip", bytes);
    if (listed) bundle.Sha256 = RVCrypto::Sha256Hex(bytes);
    fServer.ClearRequests();
    EXPECT_EQ(FailText(Run(game)), "File that needs to be deleted (data\\a.txt) is different" + kAdvice);
    const bool kept = RVFiles::DirectoryExists(RVDownloadsFolder(game.Root())) &&
                      RVFiles::ListFiles(RVDownloadsFolder(game.Root())).size() == 1;
    EXPECT_EQ(kept, listed);

    game.Put("data/a.txt", "a");
    ExpectSuccess(Run(game));
    EXPECT_EQ(fServer.RequestsTo("/files/patch_r100-r200.zip").size(), listed ? 1u : 2u);
    EXPECT_EQ(game.Tree(), (TTree{{"data/", ""}, {"first.txt", "1"}}));
  }
}

// ---------------------------------------------------------------------------------------------
// Failures found once the results are made: the game is still as it was

TEST_F(PatcherTest, FailuresWhileStagingLeaveTheFolderAsItWas) {
  const std::string a = RandomBytes(20000, 41), a2 = Edited(a, 42);
  struct TCase {
    const char* Name;
    std::function<PatchArchive(TGame&)> Arrange;
    std::string Message;
  };
  // A deflated entry whose stored CRC-32 no longer fits its bytes: found only when it is read to
  // its end.
  const auto withDamagedCrc = [](const std::string& aArchive, const std::string& aEntry) {
    std::string bytes = aArchive;
    const size_t name = bytes.find(aEntry, bytes.find("PK\x01\x02"));  // in the central directory
    const size_t header = bytes.rfind("PK\x01\x02", name);
    bytes[header + 16] = static_cast<char>(bytes[header + 16] ^ 0x55);
    const size_t local = bytes.find(aEntry);
    const size_t localHeader = bytes.rfind("PK\x03\x04", local);
    bytes[localHeader + 14] = static_cast<char>(bytes[localHeader + 14] ^ 0x55);
    return bytes;
  };
  const std::vector<TCase> cases = {
      {"an addition whose result differs from the listed one",
       [&](TGame&) {
         PatchArchive p("r100-r200");
         p.AddFile("first.txt", "1").AddFile("second.txt", "2").Entry(
             TRVPatchResults::EntryName, "first.txt  :  1  :  " + std::string(64, '0') + "\r\nsecond.txt  :  1  :  " +
                                             RVCrypto::Sha256Hex("2") + "\r\n");
         return p;
       },
       "File (first.txt) made by the patch differs from its expected result"},
      {"a patch result that differs from the listed one",
       [&](TGame& g) {
         g.Put("data/a.bin", a);
         PatchArchive p("r100-r200");
         const std::string listed = "x";  // any other content
         p.AddFile("first.txt", "1").Patch("data\\a.bin", a, a2).Entry(
             TRVPatchResults::EntryName,
             "first.txt  :  1  :  " + RVCrypto::Sha256Hex("1") + "\r\ndata\\a.bin  :  " + std::to_string(a2.size()) +
                 "  :  " + RVCrypto::Sha256Hex(listed) + "\r\n");
         return p;
       },
       "File (data\\a.bin) made by the patch differs from its expected result"},
      {"a results list that misses a file",
       [&](TGame&) {
         PatchArchive p("r100-r200");
         p.AddFile("first.txt", "1").AddFile("second.txt", "2").Entry(
             TRVPatchResults::EntryName, "first.txt  :  1  :  " + RVCrypto::Sha256Hex("1") + "\r\n");
         return p;
       },
       "File (second.txt) made by the patch differs from its expected result"},
      {"a damaged results list",
       [&](TGame&) {
         PatchArchive p("r100-r200");
         p.AddFile("first.txt", "1").Entry(TRVPatchResults::EntryName, "first.txt  :  many  :  x\r\n");
         return p;
       },
       "Unexpected line in the patch results: \"first.txt  :  many  :  x\""},
      {"a diff that the library cannot apply",
       [&](TGame& g) {
         g.Put("data/a.bin", a);
         // The header fits the file; the body is cut short.
         const std::string diff = RVTest::MakeDiff(a, a2);
         PatchArchive p("r100-r200");
         p.AddFile("first.txt", "1")
             .ScriptLine(TRVPatchOperation::NewPatch("data\\a.bin", RVTest::Md5Text(a), "data\\a.bin.patch").ToLine())
             .Entry("data/a.bin.patch", diff.substr(0, diff.size() - 20));
         return p;
       },
       "fDLLPatchDiff error - "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGame game;
    ServerBundle(game, "patch_r100-r200.zip", c.Arrange(game));
    const TTree before = game.Tree();
    const std::string text = FailText(Run(game));
    if (c.Message.back() == ' ')
      EXPECT_EQ(text.rfind(c.Message, 0), 0u) << text;
    else
      EXPECT_EQ(text, c.Message + kAdvice);
    EXPECT_EQ(game.Tree(), before);
  }
  {
    SCOPED_TRACE("an entry damaged in the last operation, found by its CRC-32");
    TGame game;
    game.Put("data/a.bin", a);
    PatchArchive p("r100-r200");
    p.AddFile("first.txt", "1").Patch("data\\a.bin", a, a2).AddFile("last.bin", RandomBytes(5000, 43));
    ServerBundle(game, "patch_r100-r200.zip", withDamagedCrc(p.Bytes(), "last.bin"));
    const TTree before = game.Tree();
    const std::string text = FailText(Run(game));
    EXPECT_NE(text.find("CRC"), std::string::npos) << text;
    EXPECT_EQ(game.Tree(), before);
  }
}

namespace {
// RV_UPDATE_LOOKAHEAD for the scope: "0" turns the download ahead off.
class TScopedLookAhead {
public:
  explicit TScopedLookAhead(bool aOn) { Set(aOn ? "" : "0"); }
  ~TScopedLookAhead() { Set(""); }

private:
  static void Set(const char* aValue) {
#ifdef _WIN32
    _putenv_s("RV_UPDATE_LOOKAHEAD", aValue);
#else
    if (*aValue)
      ::setenv("RV_UPDATE_LOOKAHEAD", aValue, 1);
    else
      ::unsetenv("RV_UPDATE_LOOKAHEAD");
#endif
  }
};

}  // namespace

// A bundle that patches "version" early and fails later changes nothing, so that a retry runs
// the whole bundle again instead of skipping to the next one.
TEST_F(PatcherTest, AFailureAfterTheVersionFileWasStagedLetsTheRetryRunTheWholeBundle) {
  // Without the download ahead: a part of the second archive that it fetched before the first
  // bundle failed would stay to be resumed, beside the folder as it was.
  const TScopedLookAhead noLookAhead(false);
  const std::string a100 = RandomBytes(20000, 44), a200 = Edited(a100, 45), a300 = Edited(a200, 46);
  TGame game;
  game.Put("version", "r100\r\n");
  game.Put("a.txt", a100);
  PatchArchive p1("r100-r200"), p2("r200-r300");
  p1.Patch("version", "r100\r\n", "r200\r\n").Patch("a.txt", a100, a200).WithResults();
  p2.Patch("version", "r200\r\n", "r300\r\n").Patch("a.txt", a200, a300).WithResults();
  // The first bundle's diff of a.txt is cut short: found when it is applied, after "version".
  const std::string goodDiff = RVTest::MakeDiff(a100, a200);
  PatchArchive broken("r100-r200");
  broken.Patch("version", "r100\r\n", "r200\r\n")
      .ScriptLine(TRVPatchOperation::NewPatch("a.txt", RVTest::Md5Text(a100), "a.txt.patch").ToLine())
      .Entry("a.txt.patch", goodDiff.substr(0, goodDiff.size() - 20));
  TRVBundle& b1 = ServerBundle(game, "patch_r100-r200.zip", broken);
  ServerBundle(game, "patch_r200-r300.zip", p2);
  const TTree before = game.Tree();
  EXPECT_EQ(FailText(Run(game)).rfind("fDLLPatchDiff error - ", 0), 0u);
  EXPECT_EQ(game.Tree(), before);

  fServer.Serve("/files/" + b1.Name, p1.Bytes());
  b1.Size = static_cast<int64_t>(p1.Bytes().size());  // as the next version check lists it
  ExpectSuccess(Run(game));
  EXPECT_EQ(game.Tree(), (TTree{{"a.txt", Content(a300)}, {"version", Content("r300\r\n")}}));
}

TEST_F(PatcherTest, AddedFilesKeepThePermissionBitsOfTheirEntry) {
  TGame game;
  game.Put("tool.sh", "old");
  fs::permissions(game / "tool.sh", fs::perms(0644));
  game.Put("kept.txt", "old");
  fs::permissions(game / "kept.txt", fs::perms(0640));
  PatchArchive patch("r100-r200");
  patch.Delete("tool.sh", "old").AddFile("bin\\run.sh", "#!/bin/sh\n").Mode("bin/run.sh", 0755)
      .AddFile("readonly.txt", "r").Mode("readonly.txt", 0444)
      .Delete("kept.txt", "old").AddFile("plain.txt", "p").WithResults();
  ServerBundle(game, "patch_r100-r200.zip", patch);
  ExpectSuccess(Run(game));
  EXPECT_EQ(RVFiles::FilePermissions(game / "bin/run.sh"), RVTest::SystemPermissions(0755));
  // The owner keeps the right to write, so that a later patch can replace the file.
  EXPECT_EQ(RVFiles::FilePermissions(game / "readonly.txt"), RVTest::SystemPermissions(0644));
  EXPECT_EQ(game.Get("plain.txt"), "p");
}

// A read-only file is refused as writing it in place would be; the old content stays whole.
TEST_F(PatcherTest, AReadOnlyFileFailsAndTheRetryWorksOnceItIsWritable) {
  const std::string a = RandomBytes(20000, 51), a2 = Edited(a, 52);
  TGame game;
  game.Put("data/a.bin", a);
  fs::permissions(game / "data/a.bin", fs::perms(0444));
  PatchArchive patch("r100-r200");
  patch.AddFile("first.txt", "1").Patch("data\\a.bin", a, a2);
  ServerBundle(game, "patch_r100-r200.zip", patch);
  EXPECT_EQ(FailText(Run(game)), "Cannot create file \"" + game.Root() + RVTest::SystemPath("data/a.bin") + "\". Permission denied" + kAdvice);
  EXPECT_EQ(game.Tree(), (TTree{{"data/", ""}, {"data/a.bin", Content(a)}}));

  fs::permissions(game / "data/a.bin", fs::perms(0644));
  ExpectSuccess(Run(game));
  EXPECT_EQ(game.Tree(), (TTree{{"data/", ""}, {"data/a.bin", Content(a2)}, {"first.txt", "1"}}));
  EXPECT_EQ(RVFiles::FilePermissions(game / "data/a.bin"), RVTest::SystemPermissions(0644));
}

// A tmpfs of its own for the game folder: a full disk and a read-only folder without touching
// the machine's file systems. Needs the right to mount; without it the tests are skipped.
class TScopedTmpfs {
public:
  TScopedTmpfs(const std::string& aPath, const std::string& aOptions) : fPath(aPath) {
    fs::create_directories(aPath);
    fMounted = RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", aOptions, "tmpfs", aPath}, false, true) == 0;
  }
  ~TScopedTmpfs() {
    if (fMounted) RunProcess({"/usr/bin/umount", fPath}, false, true);
  }
  bool Mounted() const { return fMounted; }
  bool Remount(const std::string& aOptions) {
    return RunProcess({"/usr/bin/mount", "-o", "remount," + aOptions, fPath}, false, true) == 0;
  }

private:
  std::string fPath;
  bool fMounted = false;
};

// Writes zeros into aPath until the disk is full.
void FillDisk(const std::string& aPath) {
  FILE* file = std::fopen(aPath.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const std::string block(65536, '\0');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
  }
  std::fclose(file);
}

TTree WithoutFiller(TTree aTree) {
  aTree.erase("filler.bin");
  return aTree;
}

// A patch of a file that a small disk can hold once but not twice over.
struct TBigPatch {
  std::string Old = RandomBytes(300000, 61), New = RandomBytes(900000, 62);
  PatchArchive Patch{"r100-r200"};
  TBigPatch() { Patch.AddFile("first.txt", "1").Patch("big.bin", Old, New).WithResults(); }
};

TEST_F(PatcherTest, TooLittleFreeSpaceIsFoundBeforeAnythingIsWritten) {
  RVTest::TempDir holder;
  const std::string root = holder / "game/";
  TScopedTmpfs tmpfs(root, "size=8m");
  if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  TGame game;  // bundles only; the folder is the tmpfs
  const TBigPatch big;
  RVTest::WriteFile(root + "big.bin", big.Old);
  ServerBundle(game, "patch_r100-r200.zip", big.Patch);

  // The download, what it will stage (the archive's size at least) and a margin for the file
  // system (16 MiB at least) must fit, before anything is downloaded.
  const std::string text = FailText(RunAt(root, game.Chain));
  EXPECT_EQ(text.rfind("Not enough free disk space for the update: 19mb needed, 8mb available", 0), 0u) << text;
  EXPECT_TRUE(fServer.RequestsTo("/files/patch_r100-r200.zip").empty());
  EXPECT_EQ(Snapshot(root), (TTree{{"big.bin", Content(big.Old)}}));

  ASSERT_TRUE(tmpfs.Remount("size=40m"));
  ExpectSuccess(RunAt(root, game.Chain));
  EXPECT_EQ(Snapshot(root), (TTree{{"big.bin", Content(big.New)}, {"first.txt", "1"}}));
}

TEST_F(PatcherTest, AFullDiskWhileStagingLeavesTheGameAsItWas) {
  RVTest::TempDir holder;
  const std::string root = holder / "game/";
  TScopedTmpfs tmpfs(root, "size=40m");
  if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  TGame game;
  const TBigPatch big;
  RVTest::WriteFile(root + "big.bin", big.Old);
  ServerBundle(game, "patch_r100-r200.zip", big.Patch);
  {
    // Another program fills the disk once the room was checked.
    int staged = 0;
    TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage == "stage" && ++staged == 2) FillDisk(root + "filler.bin");
    });
    const std::string text = FailText(RunAt(root, game.Chain));
    EXPECT_EQ(text.rfind("Cannot write file \"" + root + "big.bin\". No space left on device", 0), 0u) << text;
  }
  EXPECT_EQ(WithoutFiller(Snapshot(root)), (TTree{{"big.bin", Content(big.Old)}}));

  fs::remove(root + "filler.bin");
  ExpectSuccess(RunAt(root, game.Chain));
  EXPECT_EQ(Snapshot(root), (TTree{{"big.bin", Content(big.New)}, {"first.txt", "1"}}));
}

// The commit only renames and deletes: a disk that is full by then does not stop it.
TEST_F(PatcherTest, AFullDiskDuringTheCommitDoesNotStopIt) {
  RVTest::TempDir holder;
  const std::string root = holder / "game/";
  TScopedTmpfs tmpfs(root, "size=40m");
  if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  TGame game;
  TBigPatch big;
  big.Patch.AddFile("new\\folder\\x.txt", "x");
  RVTest::WriteFile(root + "big.bin", big.Old);
  ServerBundle(game, "patch_r100-r200.zip", big.Patch);
  {
    bool filled = false;
    TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage == "commit" && !filled) {
        filled = true;
        FillDisk(root + "filler.bin");
      }
    });
    ExpectSuccess(RunAt(root, game.Chain));
  }
  EXPECT_EQ(WithoutFiller(Snapshot(root)), (TTree{{"big.bin", Content(big.New)},
                                                 {"first.txt", "1"},
                                                 {"new/", ""},
                                                 {"new/folder/", ""},
                                                 {"new/folder/x.txt", "x"}}));
}

// A staged file that another program takes away after the journal was written (an antivirus
// quarantines a new file): the run never ends with "Done", the game keeps its old "version", and
// one line says that it is mixed, with the advice after which the launcher offers the repair.
// Every later run says the same.
TEST_F(PatcherTest, AStagedFileTakenAwayDuringTheCommitNeverEndsWithDone) {
  TGame game;
  game.Put("version", "r100\r\n");
  PatchArchive patch("r100-r200");
  patch.AddFile("first.txt", "1").AddFile("data\\b.txt", "b").Patch("version", "r100\r\n", "r200\r\n").WithResults();
  ServerBundle(game, "patch_r100-r200.zip", patch);
  const std::string mixed = "The game is left mixed: the new \"data\\b.txt\" of \"patch_r100-r200.zip\" was removed by "
                            "another program before it was put in place";
  {
    bool removed = false;
    TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage != "commit" || removed) return;
      removed = true;
      ASSERT_TRUE(fs::remove(game / ".rvupdate/2"));  // the staged files are numbered in script order
    });
    EXPECT_EQ(FailText(Run(game)), mixed + kAdvice);
  }
  EXPECT_EQ(game.Get("version"), "r100\r\n");
  EXPECT_EQ(game.Get("first.txt"), "1");
  EXPECT_FALSE(RVFiles::FileExists(game / "data/b.txt"));
  EXPECT_EQ(FailText(Run(game)), mixed + kAdvice);
  EXPECT_EQ(game.Get("version"), "r100\r\n");
}

// A commit that the system stops halfway (here the disk turns read-only) keeps its journal; the
// next start of the launcher finishes it, and the game is then wholly at the new revision.
TEST_F(PatcherTest, ACommitStoppedHalfwayIsFinishedByTheNextStart) {
  RVTest::TempDir holder;
  const std::string root = holder / "game/";
  TScopedTmpfs tmpfs(root, "size=40m");
  if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string a = RandomBytes(20000, 63), a2 = Edited(a, 64);
  RVTest::WriteFile(root + "version", "r100\r\n");
  RVTest::WriteFile(root + "data/a.bin", a);
  RVTest::WriteFile(root + "data/old.txt", "old");
  TGame game;
  PatchArchive patch("r100-r200");
  patch.Delete("data\\old.txt", "old").AddFolder("maps\\").AddFile("maps\\m1.map", "1").AddFile("maps\\m2.map", "2")
      .Patch("data\\a.bin", a, a2).Patch("version", "r100\r\n", "r200\r\n").WithResults();
  ServerBundle(game, "patch_r100-r200.zip", patch);
  const TTree expected = {{"data/", ""},         {"data/a.bin", Content(a2)}, {"maps/", ""},
                          {"maps/m1.map", "1"}, {"maps/m2.map", "2"},       {"version", Content("r200\r\n")}};
  {
    int step = 0;
    TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage == "commit" && ++step == 4) ASSERT_TRUE(tmpfs.Remount("ro"));
    });
    const std::string text = FailText(RunAt(root, game.Chain));
    EXPECT_EQ(text, "Cannot create file \"" + root + "maps/m2.map\". Read-only file system\r\n"
                    "The update could not be finished\r\nIt is finished when the launcher starts again or on \"Update\"");
  }
  // Halfway: the first changes are made, "version" still names the old revision.
  const TTree halfway = Snapshot(root);
  EXPECT_EQ(halfway.at("maps/m1.map"), "1");
  EXPECT_EQ(halfway.count("maps/m2.map"), 0u);
  EXPECT_EQ(halfway.at("version"), Content("r100\r\n"));
  EXPECT_EQ(halfway.count(".rvupdate/journal"), 1u);

  ASSERT_TRUE(tmpfs.Remount("rw"));
  const std::vector<std::string> lines = RVFinishInterruptedUpdate(root, true);
  EXPECT_EQ(lines, (std::vector<std::string>{"Finishing the interrupted update \"patch_r100-r200.zip\" (6 changes) ..",
                                             "Finished the interrupted update \"patch_r100-r200.zip\""}));
  EXPECT_EQ(Snapshot(root), expected);
}

TEST_F(PatcherTest, AReadOnlyFolderFailsAndTheRetryWorksOnceItIsWritable) {
  RVTest::TempDir holder;
  const std::string root = holder / "game/";
  TScopedTmpfs tmpfs(root, "size=40m");
  if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  RVTest::WriteFile(root + "data/a.txt", "a");
  ASSERT_TRUE(tmpfs.Remount("ro"));
  TGame game;
  PatchArchive patch("r100-r200");
  patch.AddFile("data\\b.txt", "b");
  // A server bundle has nowhere to be downloaded to.
  TGame served;
  ServerBundle(served, "patch_r100-r200.zip", patch);
  EXPECT_EQ(FailText(RunAt(root, served.Chain)), "Failed to download \"patch_r100-r200.zip\" - Unable to create directory \"" +
                                                     root + ".rvupdate/downloads/\". Read-only file system" + kAdvice);
  EXPECT_EQ(Snapshot(root), (TTree{{"data/", ""}, {"data/a.txt", "a"}}));
  // A local one, read where it lies, meets the read-only folder in the verification.
  RVTest::WriteFile(holder / "patch_r100-r200.zip", patch.Bytes());
  game.AddBundle(TRVBundleLocation::blLocal, "patch_r100-r200.zip", static_cast<int64_t>(patch.Bytes().size()),
                 holder / "patch_r100-r200.zip");
  EXPECT_EQ(FailText(RunAt(root, game.Chain)), "Cannot create file \"" + root + "data/b.txt\". Read-only file system" + kAdvice);
  EXPECT_EQ(Snapshot(root), (TTree{{"data/", ""}, {"data/a.txt", "a"}}));

  ASSERT_TRUE(tmpfs.Remount("rw"));
  ExpectSuccess(RunAt(root, game.Chain));
  EXPECT_EQ(Snapshot(root), (TTree{{"data/", ""}, {"data/a.txt", "a"}, {"data/b.txt", "b"}}));
}

// ---------------------------------------------------------------------------------------------
// Paths from the archive stay inside the game folder

TEST(ScriptPathToLocal, MapsPlainPathsBelowTheRoot) {
  RVTest::TempDir game;
  fs::create_directories(game / "data/maps");
  const std::string linkError = RVTest::MakeFolderLink(game / "data", game / "alias");
  if (RVTest::UnderWine() && !linkError.empty()) GTEST_SKIP() << "Wine makes no folder links: " << linkError;
  ASSERT_EQ(linkError, "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a.txt"},
      {"data\\maps\\", "data/maps/"},
      {"data\\maps\\forest.map", "data/maps/forest.map"},
      {"new\\folder\\file.bin", "new/folder/file.bin"},
      {"alias\\x.txt", "alias/x.txt"},  // a folder of the game that is a link
#ifndef _WIN32
      {"..x\\y..", "..x/y.."},  // Windows drops the dots at a name's end: refused there
#endif
  };
  for (const auto& [script, local] : cases)
    EXPECT_EQ(ScriptPathToLocal(game.Path(), script), game.Path() + RVTest::SystemPath(local)) << script;
}

TEST(ScriptPathToLocal, RefusesEveryPathThatCouldLeaveTheRoot) {
  RVTest::TempDir game;
  for (const std::string path :
       {"", "\\", "\\x", "/etc/x", "..\\x", "..", "a\\..\\..\\x", "a\\..\\b", "../x", "a/../../x", "C:\\x", "C:x", "c:",
        "a\\b:c", "a\\\\b", "a\\\\", ".rvupdate\\journal", ".RVUpdate\\", ".rvupdate", "./version", ".\\version",
        "data\\.\\x", ".\\.rvupdate\\journal", ".rvupdate.lock"}) {
    const std::string message = MessageOf([&] { ScriptPathToLocal(game.Path(), path); });
    EXPECT_EQ(message, "Path (" + path + ") does not name a place inside the game folder") << path;
  }
}

TEST_F(PatcherTest, UnsafePathsAreRefusedBeforeAnythingOfTheBundleIsChanged) {
  RVTest::TempDir outside;
  RVTest::WriteFile(outside / "victim.txt", "victim");
  const std::string outsideName = fs::path(outside.Path()).parent_path().filename().string();
  const std::vector<std::pair<std::string, std::function<void(PatchArchive&)>>> cases = {
      {"..\\x.txt", [](PatchArchive& p) { p.AddFile("..\\x.txt", "x"); }},
      {"/etc/x", [](PatchArchive& p) { p.AddFile("/etc/x", "x"); }},
      {"C:\\x", [](PatchArchive& p) { p.AddFile("C:\\x", "x"); }},
      {"a\\\\b", [](PatchArchive& p) { p.AddFile("a\\\\b", "x"); }},
      {"..\\" + outsideName + "\\victim.txt",
       [&](PatchArchive& p) { p.Delete("..\\" + outsideName + "\\victim.txt", "victim"); }},
      {"..\\" + outsideName + "\\",
       [&](PatchArchive& p) { p.DeleteFolder("..\\" + outsideName + "\\"); }},
      {"..\\" + outsideName + "\\victim.txt",
       [&](PatchArchive& p) { p.Patch("..\\" + outsideName + "\\victim.txt", "victim", "patched"); }},
      {".rvupdate\\journal", [](PatchArchive& p) { p.AddFile(".rvupdate\\journal", "{}"); }},
      {".\\.rvupdate\\journal", [](PatchArchive& p) { p.AddFile(".\\.rvupdate\\journal", "{}"); }},
      {".\\version", [](PatchArchive& p) { p.AddFile(".\\version", "r300\r\n"); }},
      {"data\\.\\a.txt", [](PatchArchive& p) { p.Patch("data\\.\\a.txt", "a", "a2"); }},
      {".rvupdate.lock", [](PatchArchive& p) { p.AddFile(".rvupdate.lock", "x"); }},
      {"..\\x.txt.patch",  // the folder of a diff's name is made too
       [](PatchArchive& p) {
         p.ScriptLine(TRVPatchOperation::NewPatch("data\\a.txt", RVTest::Md5Text("a"), "..\\x.txt.patch").ToLine());
       }},
  };
  for (const auto& [path, arrange] : cases) {
    SCOPED_TRACE(path);
    TGame game;
    game.Put("data/a.txt", "a");
    PatchArchive patch("r100-r200");
    patch.AddFile("first.txt", "1");
    arrange(patch);
    ServerBundle(game, "patch_r100-r200.zip", patch);
    const TTree before = game.Tree();
    const TTree outsideBefore = Snapshot(outside.Path());
    EXPECT_EQ(FailText(Run(game)), "Path (" + path + ") does not name a place inside the game folder" + kAdvice);
    EXPECT_EQ(game.Tree(), before);
    EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);
  }
}

// A game folder whose sub-folders are links to other places, even other disks, is updated
// through them; the links stay links.
TEST_F(PatcherTest, FoldersOfTheGameThatAreLinksAreUpdatedThroughThem) {
  RVTest::TempDir elsewhere;
  RVTest::TempDir otherDiskHolder;
  const std::string otherDisk = otherDiskHolder / "disk/";
  TScopedTmpfs tmpfs(otherDisk, "size=40m");
  const std::string a = RandomBytes(20000, 81), a2 = Edited(a, 82);
  TGame game;
  RVTest::WriteFile(elsewhere / "music/theme.ogg", a);
  RVTest::WriteFile(elsewhere / "music/old.ogg", "old");
  const std::string linkError = RVTest::MakeFolderLink(elsewhere / "music", game / "music");
  if (RVTest::UnderWine() && !linkError.empty()) GTEST_SKIP() << "Wine makes no folder links: " << linkError;
  ASSERT_EQ(linkError, "");
  PatchArchive patch("r100-r200");
  patch.Delete("music\\old.ogg", "old").AddFile("music\\new\\x.ogg", "x").Patch("music\\theme.ogg", a, a2);
  if (tmpfs.Mounted()) {
    RVTest::WriteFile(otherDisk + "video.bin", a);
    ASSERT_EQ(RVTest::MakeFolderLink(otherDisk, game / "video"), "");
    patch.Patch("video\\video.bin", a, a2).AddFile("video\\intro.bin", "intro");
  }
  ServerBundle(game, "patch_r100-r200.zip", patch.WithResults());
  ExpectSuccess(Run(game));
  EXPECT_TRUE(RVFiles::IsLink(game / "music"));
  EXPECT_EQ(Snapshot(elsewhere / "music"),
            (TTree{{"new/", ""}, {"new/x.ogg", "x"}, {"theme.ogg", Content(a2)}}));
  if (tmpfs.Mounted()) {
    EXPECT_TRUE(RVFiles::IsLink(game / "video"));
    EXPECT_EQ(Snapshot(otherDisk), (TTree{{"intro.bin", "intro"}, {"video.bin", Content(a2)}}));
  }
}

// ---------------------------------------------------------------------------------------------
// Stopping

// A handler that holds the download until the server stops, telling the test that it began.
void ServeHeld(RVTest::HttpsServer& aServer, const std::string& aPath, std::atomic<bool>& aArrived) {
  aServer.Handle(aPath, [&aServer, &aArrived](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_chunked_content_provider("application/zip", [&aServer, &aArrived](size_t, httplib::DataSink& aSink) {
      aArrived = true;
      aSink.write("PK", 2);
      aServer.Sleep(std::chrono::seconds(100));
      return false;
    });
  });
}

TEST_F(PatcherTest, DestroyingThePatcherDuringADownloadStopsItAndDropsItsReports) {
  TGame game;
  game.Put("data/a.txt", "a");
  PatchArchive p1("r100-r200");
  p1.AddFile("one.txt", "1").Delete("data\\a.txt", "a");
  ServerBundle(game, "patch_r100-r200.zip", p1);
  std::atomic<bool> arrived{false};
  ServeHeld(fServer, "/files/patch_r200-r300.zip", arrived);
  game.AddBundle(TRVBundleLocation::blServer, "patch_r200-r300.zip", 1000, fServer.Url("files/patch_r200-r300.zip"));

  TReports reports;
  std::unique_ptr<TRVPatcher> patcher = Start(game, reports);
  // The second download has begun (it may run ahead while the first bundle is applied), and the
  // first bundle's commit has reached its last step, which it carries through.
  ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return arrived.load() && !RVFiles::FileExists(game / "data/a.txt"); },
                                       std::chrono::minutes(5)));
  patcher.reset();  // returns although the server still holds the download
  const size_t delivered = reports.size();
  fDispatcher.ProcessPending();
  EXPECT_EQ(reports.size(), delivered);
  EXPECT_EQ(CountKind(reports, TReport::rkDone) + CountKind(reports, TReport::rkFail), 0);
  EXPECT_EQ(game.Tree(), (TTree{{"data/", ""}, {"one.txt", "1"}}));
}

// ---------------------------------------------------------------------------------------------
// Any size, bounded memory

namespace {
int64_t StatusBytes(const char* aField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(aField, 0) == 0) return std::stoll(line.substr(std::strlen(aField))) * 1024;
  return -1;
}
// Starts this process's peak memory figure anew from what it holds now, which it returns.
int64_t ResetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusBytes("VmRSS:");
}
int64_t PeakMemory() { return StatusBytes("VmHWM:"); }

std::string PackUInt(uint64_t aValue) {
  std::vector<uint8_t> groups;
  do {
    groups.push_back(aValue & 0x7F);
    aValue >>= 7;
  } while (aValue);
  std::string packed;
  for (size_t i = groups.size(); i-- > 0;) packed += static_cast<char>(groups[i] | (i ? 0x80 : 0));
  return packed;
}
// The header of a diff that announces aNewSize bytes made from aOldSize bytes, and nothing more.
std::string DiffHeader(uint64_t aNewSize, uint64_t aOldSize) {
  return std::string("HDIFFSF20&") + '\0' + PackUInt(aNewSize) + PackUInt(aOldSize) + PackUInt(1) +
         PackUInt(262144) + PackUInt(0) + PackUInt(0);
}
// The tree without the downloads that an interrupted run keeps for the next one.
TTree WithoutDownloads(TTree aTree) {
  std::erase_if(aTree, [](const auto& aItem) { return aItem.first.rfind(".rvupdate/", 0) == 0; });
  return aTree;
}
}  // namespace

TEST_F(PatcherTest, ArchivesThatLieAreRefusedWithBoundedMemory) {
  using RVTest::RawZipEntry;
  const std::string a = RandomBytes(20000, 81);
  const uint32_t kGiB = 1u << 30;
  const std::string version = "r100-r200\r\n";
  const std::string addBig = TRVPatchOperation::NewAdd("big.bin").ToLine() + "\r\n";
  const std::string patchA =
      TRVPatchOperation::NewPatch("data\\a.bin", RVTest::Md5Text(a), "data\\a.bin.patch").ToLine() + "\r\n";
  const std::string zeros1k(1024, '\0');
  struct TCase {
    const char* Name;
    std::vector<RawZipEntry> Entries;
    std::string Message;  // a prefix when it ends with a blank
  };
  const std::vector<TCase> cases = {
      {"a deflate bomb whose result the patch lists at its true size",
       {RVTest::StoredEntry("version", version), RVTest::StoredEntry("script", addBig),
        RVTest::DeflatedZeros("big.bin", 2 * kGiB),
        RVTest::StoredEntry("results", "big.bin  :  1024  :  " + RVCrypto::Sha256Hex(std::string_view(zeros1k.data(), 1024)) + "\r\n")},
       "File (big.bin) made by the patch differs from its expected result"},
      {"a deflate bomb as the script",
       {RVTest::StoredEntry("version", version), RVTest::DeflatedZeros("script", 2 * kGiB)},
       "Entry (script) is larger than 32 MiB"},
      {"an entry that says 1 KiB and holds 1 GiB",
       {RVTest::StoredEntry("version", version), RVTest::StoredEntry("script", addBig),
        [&] {
          RawZipEntry lying = RVTest::DeflatedZeros("big.bin", kGiB);
          lying.Size = 1024;
          return lying;
        }()},
       "Entry (big.bin) holds more data than the archive says"},
      {"a diff bomb: a small diff that announces 1.5 GiB",
       {RVTest::StoredEntry("version", version), RVTest::StoredEntry("script", patchA),
        RVTest::StoredEntry("data/a.bin.patch", DiffHeader(3ull << 29, a.size())),
        RVTest::StoredEntry("results", "data\\a.bin  :  20000  :  " + RVCrypto::Sha256Hex(std::string_view(a.data(), a.size())) + "\r\n")},
       "File (data\\a.bin) made by the patch differs from its expected result"},
      {"a diff bomb in an archive without results",
       {RVTest::StoredEntry("version", version), RVTest::StoredEntry("script", patchA),
        RVTest::StoredEntry("data/a.bin.patch", DiffHeader(3ull << 29, a.size()))},
       "fDLLPatchDiff error - "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGame game;
    game.Put("data/a.bin", a);
    game.Put("version", "r100\r\n");
    ServerBundle(game, "patch_r100-r200.zip", RVTest::RawZipBytes(c.Entries));
    const TTree before = game.Tree();
    const int64_t held = ResetPeakMemory();
    const std::string text = FailText(Run(game));
    if (RVTest::kMemoryIsMeasurable) EXPECT_LT(PeakMemory() - held, int64_t(64) << 20);
    if (c.Message.back() == ' ')
      EXPECT_EQ(text.rfind(c.Message, 0), 0u) << text;
    else
      EXPECT_EQ(text, c.Message + kAdvice);
    EXPECT_EQ(game.Tree(), before);
  }
}

// A download cut short continues where it stopped in the next run, if the server still has the
// same file and serves ranges; a server that ignores Range sends it whole again.
TEST_F(PatcherTest, AnInterruptedDownloadIsTakenUpByTheNextRun) {
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "no Range support");
    TGame game;
    game.Put("data/a.txt", "a");
    PatchArchive patch("r100-r200");
    patch.AddFile("big.bin", RandomBytes(3 << 20, 91)).Delete("data\\a.txt", "a").Stored();
    const std::string bytes = patch.Bytes();
    const long cut = (1 << 20) + 17;
    fServer.ServeFile("/files/patch_r100-r200.zip", {bytes, "\"v1\"", "", ranges, cut, false});
    game.AddBundle(TRVBundleLocation::blServer, "patch_r100-r200.zip", static_cast<int64_t>(bytes.size()),
                   fServer.Url("files/patch_r100-r200.zip"));
    const TTree before = game.Tree();
    const std::string text = FailText(Run(game));
    EXPECT_EQ(text.rfind("Failed to download \"patch_r100-r200.zip\" - transfer closed with ", 0), 0u) << text;
    // The advice of a failed update stays, and one more line says that a retry resumes.
    EXPECT_TRUE(text.ends_with(kAdvice + "\r\n\"Update\" goes on where the download stopped")) << text;
    EXPECT_EQ(WithoutDownloads(game.Tree()), before);
    const std::vector<std::string> kept = RVFiles::ListFiles(RVDownloadsFolder(game.Root()));
    ASSERT_EQ(kept.size(), 2u);  // the partial file and its validators

    fServer.ClearRequests();
    fServer.ServeFile("/files/patch_r100-r200.zip", {bytes, "\"v1\"", "", ranges, -1, false});
    const TReports reports = Run(game);
    ExpectSuccess(reports);
    const auto requests = fServer.RequestsTo("/files/patch_r100-r200.zip");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(requests[0].Header("If-Range"), "\"v1\"");
    const auto progress = Matching(reports, [](const TReport& r) { return TRVDownloadMeter::IsLine(r.Text); });
    ASSERT_FALSE(progress.empty());
    // The resume starts from the bytes kept, with no rate yet.
    EXPECT_EQ(progress.front()->Text, TRVDownloadMeter::LineText("patch_r100-r200.zip", cut,
                                                                 static_cast<int64_t>(bytes.size()), {}));
    EXPECT_EQ(game.Tree(), (TTree{{"big.bin", Content(RandomBytes(3 << 20, 91))}, {"data/", ""}}));
  }
}

// A stop asked for while downloading, while staging or during a commit: the run ends at the next
// safe point with one line and no bundle half applied (a commit once begun is finished), and the
// next run goes on from there without fetching the kept bytes again.
TEST_F(PatcherTest, AStopEndsAtTheNextSafePointAndTheNextRunGoesOnFromThere) {
  const std::string kStopped = "Stopped. \"Update\" goes on where it stopped";
  const struct {
    std::string Where;    // "download", or the step hook's "stage" or "commit"
    std::string Version;  // of the game after the stopped run
  } kCases[] = {{"download", "r100"}, {"stage", "r100"}, {"commit", "r200"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Where);
    TGame game;
    game.Put("version", "r100\r\n");
    PatchArchive p1("r100-r200"), p2("r200-r300");
    p1.AddFile("big.bin", RandomBytes(3 << 20, 33)).AddFile("small.txt", "s").Patch("version", "r100\r\n", "r200\r\n").Stored();
    p2.AddFile("second.txt", "2").Patch("version", "r200\r\n", "r300\r\n");
    const std::string bytes = p1.Bytes();
    const auto size = static_cast<int64_t>(bytes.size());
    const long slowAfter = 1 << 20;
    const auto sent = std::make_shared<std::atomic<int64_t>>(0);
    const std::string path1 = "/files/patch_r100-r200.zip", path2 = "/files/patch_r200-r300.zip";
    fServer.ServeFile(path1, {.Body = bytes, .ETag = "\"v1\"", .SlowAfter = c.Where == "download" ? slowAfter : -1, .Sent = sent});
    game.AddBundle(TRVBundleLocation::blServer, "patch_r100-r200.zip", size, fServer.Url(path1));
    ServerBundle(game, "patch_r200-r300.zip", p2);
    fServer.ClearRequests();
    const TTree before = game.Tree();
    const std::string partial = TRVGameChange::DownloadPath(game.Root(), game.Chain.Items(0)) + ".part";

    TReports reports;
    std::unique_ptr<TRVPatcher> patcher;
    {
      std::atomic<TRVPatcher*> running{nullptr};
      std::atomic<bool> asked{false};
      TScopedStepHook hook([&](const std::string& aStage) {
        if (aStage != c.Where || asked.exchange(true)) return;
        while (!running.load()) std::this_thread::yield();
        running.load()->Terminate();
      });
      patcher = Start(game, reports);
      running = patcher.get();
      if (c.Where == "download") {
        // Once the server is past its first part and the worker keeps what arrived.
        ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return sent->load() >= slowAfter && RVFiles::FileExists(partial + ".validators"); },
                                             std::chrono::minutes(5)));
        patcher->Terminate();
      }
      ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return patcher->Finished(); }, std::chrono::minutes(5)));
      fDispatcher.ProcessPending();
    }
    EXPECT_EQ(CountKind(reports, TReport::rkDone), 0);
    EXPECT_EQ(CountKind(reports, TReport::rkFail), 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().Text, kStopped);
    EXPECT_EQ(game.Get("version"), c.Version + "\r\n");
    // Nothing follows a stopped download; a stop while the bundle is staged or committed also
    // ended the next archive's download, which runs meanwhile.
    if (c.Where == "download")
      EXPECT_TRUE(fServer.RequestsTo(path2).empty());
    else
      EXPECT_LE(fServer.RequestsTo(path2).size(), 1u);
    if (c.Version == "r100") EXPECT_EQ(WithoutDownloads(game.Tree()), before);
    // What arrived stays: the partial download with its validators, or the whole archive.
    int64_t kept = 0;
    if (c.Where == "download") {
      ASSERT_TRUE(RVFiles::FileExists(partial));
      ASSERT_TRUE(RVFiles::FileExists(partial + ".validators"));
      kept = RVFiles::FileSize(partial);
      EXPECT_GT(kept, 0);
      EXPECT_LT(kept, size);
    } else if (c.Where == "stage") {
      EXPECT_EQ(RVFiles::FileSize(TRVGameChange::DownloadPath(game.Root(), game.Chain.Items(0))), size);
      kept = size;
    }

    // The next run, on the chain from the installed revision, at full speed.
    // Counted apart: the stopped reply's handler may still write a byte into its closed connection.
    const auto resent = std::make_shared<std::atomic<int64_t>>(0);
    fServer.ServeFile(path1, {.Body = bytes, .ETag = "\"v1\"", .Sent = resent});
    fServer.ClearRequests();
    TRVPatchChain rest;
    for (int i = 0; i < game.Chain.Count(); ++i)
      if (game.Chain.Items(i).Version.VersionFrom >= std::stoi(c.Version.substr(1))) rest.Add(&game.Chain.Items(i));
    ExpectSuccess(RunAt(game.Root(), rest));
    EXPECT_EQ(game.Get("version"), "r300\r\n");
    EXPECT_EQ(game.Get("second.txt"), "2");
    EXPECT_EQ(game.Get("small.txt"), "s");
    const auto again = fServer.RequestsTo(path1);
    if (c.Where == "download") {
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].Header("Range"), "bytes=" + std::to_string(kept) + "-");
      EXPECT_EQ(resent->load(), size - kept);
    } else {
      EXPECT_TRUE(again.empty());
      EXPECT_EQ(resent->load(), 0);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mirrors

namespace {

// One CA file that trusts each of the servers.
std::string JointCaBundle(const RVTest::TempDir& aFolder, const std::vector<const RVTest::HttpsServer*>& aServers) {
  std::string pem;
  for (const RVTest::HttpsServer* server : aServers) pem += RVTest::ReadFile(server->CaBundle());
  RVTest::WriteFile(aFolder / "ca.pem", pem);
  return aFolder / "ca.pem";
}

std::string HostOf(const RVTest::HttpsServer& aServer) { return TRVServerAPI::HostOf(aServer.BaseUrl()); }

}  // namespace

// Every way in which a source can fail, one after the other in one run: the download goes on
// from the next source (resuming by Range where the validators match), one line names each
// switch, sources that failed are tried last for the next archive, and the game ends at the
// latest revision byte for byte.
TEST_F(PatcherTest, MirrorsTakeOverWhereASourceFails) {
  const std::string a100 = RandomBytes(100000, 21), a200 = Edited(a100, 22), a300 = Edited(a200, 23);
  const std::string big = RandomBytes(1200000, 24);
  TGame game;
  game.Put("version", "r100\r\n");
  game.Put("data/a.bin", a100);
  PatchArchive p1("r100-r200");
  p1.AddFile("big.bin", big).Patch("data\\a.bin", a100, a200).Patch("version", "r100\r\n", "r200\r\n").Stored();
  PatchArchive p2("r200-r300");
  p2.Patch("data\\a.bin", a200, a300).Patch("version", "r200\r\n", "r300\r\n");
  const std::string bytes1 = p1.Bytes(), bytes2 = p2.Bytes();
  std::string wrong1 = bytes1;
  wrong1[wrong1.size() / 2] ^= 0x55;

  std::string primary;  // refuses connections
  {
    RVTest::HttpsServer gone;
    primary = gone.Url("pub/");
  }
  const long stallAfter = 300000, cutAfter = 400000;
  RVTest::HttpsServer wrong, stall, cut, good;
  const std::string one = "/pub/patch_r100-r200.zip", two = "/pub/patch_r200-r300.zip";
  for (RVTest::HttpsServer* server : {&wrong, &stall, &cut, &good}) {
    RVTest::ServedFile file1{.Body = server == &wrong ? wrong1 : bytes1, .ETag = "\"v1\""};
    if (server == &stall) file1.SlowAfter = stallAfter;
    if (server == &cut) file1.CutAfter = cutAfter;
    server->ServeFile(one, file1);
    server->ServeFile(two, {.Body = bytes2, .ETag = "\"v2\""});
  }
  RVTest::TempDir ca;
  TRVServerAPI api(primary + ";" + wrong.Url("pub/") + " ; " + stall.Url("pub/") + ";" + cut.Url("pub/") + ";" +
                       good.Url("pub/"),
                   "Launcher", JointCaBundle(ca, {&wrong, &stall, &cut, &good}));
  api.SetMinDownloadRate(20000, std::chrono::seconds(1));
  ASSERT_EQ(api.ServerAddresses().size(), 5u);

  TRVBundle& b1 = game.AddBundle(TRVBundleLocation::blServer, "patch_r100-r200.zip",
                                 static_cast<int64_t>(bytes1.size()), primary + "patch_r100-r200.zip");
  b1.Sha256 = RVCrypto::Sha256Hex(bytes1);
  TRVBundle& b2 = game.AddBundle(TRVBundleLocation::blServer, "patch_r200-r300.zip",
                                 static_cast<int64_t>(bytes2.size()), primary + "patch_r200-r300.zip");
  b2.Sha256 = RVCrypto::Sha256Hex(bytes2);

  TReports reports;
  {
    TRVPatcher patcher(
        game.Root(), api, game.Chain,
        [&reports](const std::string& aText, float aFraction) { reports.push_back({TReport::rkProgress, aText, aFraction}); },
        [&reports] { reports.push_back({TReport::rkDone, "", 0}); },
        [&reports](const std::string& aText) { reports.push_back({TReport::rkFail, aText, 0}); });
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return patcher.Finished(); }, std::chrono::minutes(5)));
    fDispatcher.ProcessPending();
  }
  ExpectSuccess(reports);

  TTree expected = {{"big.bin", Content(big)}, {"data/", ""}, {"data/a.bin", Content(a300)}, {"version", Content("r300\r\n")}};
  EXPECT_EQ(game.Tree(), expected);

  std::vector<std::string> switches;
  for (const TReport& r : reports)
    if (r.Kind == TReport::rkProgress && r.Text.find(" failed (") != std::string::npos) switches.push_back(r.Text);
  ASSERT_EQ(switches.size(), 4u);
  const auto expectSwitch = [](const std::string& aLine, const std::string& aFrom, const std::string& aReason,
                               const std::string& aTo) {
    EXPECT_EQ(aLine.rfind("\"" + aFrom + "\" failed (" + aReason, 0), 0u) << aLine;
    EXPECT_TRUE(aLine.ends_with("); going on from \"" + aTo + "\"")) << aLine;
  };
  expectSwitch(switches[0], TRVServerAPI::HostOf(primary), "", HostOf(wrong));
  expectSwitch(switches[1], HostOf(wrong), "The archive's SHA-256 differs from the file list's", HostOf(stall));
  expectSwitch(switches[2], HostOf(stall), "the server sent less than 20000 bytes per second for 1 s", HostOf(cut));
  expectSwitch(switches[3], HostOf(cut), "", HostOf(good));

  // The stalled mirror's bytes were taken up by the next one, and its cut by the good one.
  const auto cutRequests = cut.RequestsTo(one), goodRequests = good.RequestsTo(one);
  ASSERT_EQ(cutRequests.size(), 1u);
  ASSERT_EQ(goodRequests.size(), 1u);
  const std::string resumeAt = cutRequests[0].Header("Range");
  ASSERT_EQ(resumeAt.rfind("bytes=", 0), 0u) << resumeAt;
  const long from = std::stol(resumeAt.substr(6));
  EXPECT_GE(from, stallAfter);
  EXPECT_LT(from, stallAfter + 1000);
  EXPECT_EQ(cutRequests[0].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(goodRequests[0].Header("Range"), "bytes=" + std::to_string(from + cutAfter) + "-");
  // The wrong archive was fetched whole once and never taken up again.
  EXPECT_EQ(wrong.RequestsTo(one).size(), 1u);
  EXPECT_FALSE(wrong.RequestsTo(one)[0].HasHeader("Range"));

  // The next archive comes from the source that worked; those that failed are not asked.
  EXPECT_EQ(good.RequestsTo(two).size(), 1u);
  for (const RVTest::HttpsServer* failed : {&wrong, &stall, &cut}) EXPECT_TRUE(failed->RequestsTo(two).empty());
  const std::vector<TRVServerAPI::TSource> order = api.DownloadSources(primary + "x.zip");
  ASSERT_EQ(order.size(), 5u);
  const std::vector<std::string> hosts = {HostOf(good), TRVServerAPI::HostOf(primary), HostOf(wrong), HostOf(stall),
                                          HostOf(cut)};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i].Host, hosts[i]);
  EXPECT_EQ(order[0].Url, good.Url("pub/x.zip"));
}

// An address that does not lie below the primary's base is only fetched as listed; the last
// source's failure ends the download with its reason.
TEST_F(PatcherTest, AnArchiveListedElsewhereIsFetchedOnlyWhereItIsListed) {
  RVTest::HttpsServer mirror;
  RVTest::TempDir ca;
  TRVServerAPI api(fServer.Url("api/") + ";" + mirror.Url("api/"), "Launcher",
                   JointCaBundle(ca, {&fServer, &mirror}));
  const std::vector<TRVServerAPI::TSource> elsewhere = api.DownloadSources("https://cdn.example/files/a.zip");
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].Url, "https://cdn.example/files/a.zip");
  const std::vector<TRVServerAPI::TSource> below = api.DownloadSources(fServer.Url("api/files/a.zip"));
  ASSERT_EQ(below.size(), 2u);
  EXPECT_EQ(below[1].Url, mirror.Url("api/files/a.zip"));

  TGame game;
  game.Put("version", "r100\r\n");
  fServer.ServeStatus("/api/patch_r100-r200.zip", 404);
  mirror.ServeStatus("/api/patch_r100-r200.zip", 503);
  game.AddBundle(TRVBundleLocation::blServer, "patch_r100-r200.zip", 1000, fServer.Url("api/patch_r100-r200.zip"));
  TReports reports;
  {
    TRVPatcher patcher(
        game.Root(), api, game.Chain,
        [&reports](const std::string& aText, float aFraction) { reports.push_back({TReport::rkProgress, aText, aFraction}); },
        [&reports] { reports.push_back({TReport::rkDone, "", 0}); },
        [&reports](const std::string& aText) { reports.push_back({TReport::rkFail, aText, 0}); });
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return patcher.Finished(); }, std::chrono::minutes(1)));
    fDispatcher.ProcessPending();
  }
  const std::string text = FailText(reports);
  EXPECT_EQ(text.rfind("Failed to download \"patch_r100-r200.zip\" - ", 0), 0u) << text;
  EXPECT_NE(text.find("503"), std::string::npos) << text;
  EXPECT_NE(FindText(reports, "\"" + HostOf(fServer) + "\" failed (" +
                                  MessageOf([&] {
                                    TRVServerAPI(fServer.Url("api/"), "Launcher", fServer.CaBundle())
                                        .FileGet(fServer.Url("api/patch_r100-r200.zip"), ca / "x.zip", 1000, nullptr);
                                  }) +
                                  "); going on from \"" + HostOf(mirror) + "\""),
            nullptr);
}

// ---------------------------------------------------------------------------------------------
// The download ahead: the next archive arrives while a bundle is verified, staged and committed

namespace {

// Waits until aCondition holds; a minute at most, so that a fault fails the test instead of
// holding it.
bool WaitUntil(const std::function<bool()>& aCondition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

TEST_F(PatcherTest, TheNextArchiveDownloadsWhileABundleIsApplied) {
  const std::string a100 = RandomBytes(100000, 71), a200 = Edited(a100, 72), a300 = Edited(a200, 73),
                    a400 = Edited(a300, 74);
  const std::string path2 = "/files/patch_r200-r300.zip", path3 = "/files/patch_r300-r400.zip";
  PatchArchive p1("r100-r200"), p2("r200-r300"), p3("r300-r400");
  p1.Patch("a.bin", a100, a200).Patch("version", "r100\r\n", "r200\r\n");
  p2.AddFile("two.txt", "2").Patch("a.bin", a200, a300).Patch("version", "r200\r\n", "r300\r\n");
  p3.Patch("a.bin", a300, a400).Patch("version", "r300\r\n", "r400\r\n");
  // Requests of archives 2 and 3 that the server had when each bundle's commit began, by the
  // revision it starts from.
  using TAsked = std::map<std::string, std::pair<size_t, size_t>>;
  const struct {
    bool LookAhead;
    TAsked Asked;
  } kCases[] = {{true, {{"r100", {1, 0}}, {"r200", {1, 1}}, {"r300", {1, 1}}}},
                {false, {{"r100", {0, 0}}, {"r200", {1, 0}}, {"r300", {1, 1}}}}};
  std::vector<std::vector<std::string>> texts;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.LookAhead ? "ahead" : "one after the other");
    const TScopedLookAhead lookAhead(c.LookAhead);
    TGame game;
    game.Put("version", "r100\r\n");
    game.Put("a.bin", a100);
    ServerBundle(game, "patch_r100-r200.zip", p1);
    ServerBundle(game, "patch_r200-r300.zip", p2);
    ServerBundle(game, "patch_r300-r400.zip", p3);
    fServer.ClearRequests();
    TAsked asked;
    const TScopedStepHook hook([&](const std::string& aStage) {
      const std::string version = game.Get("version").substr(0, 4);
      if (aStage != "commit" || asked.count(version)) return;
      // The commit waits for the next archive's request, which came while its bundle was applied.
      const std::string next = version == "r100" ? path2 : version == "r200" ? path3 : "";
      if (c.LookAhead && !next.empty()) WaitUntil([&] { return !fServer.RequestsTo(next).empty(); });
      asked[version] = {fServer.RequestsTo(path2).size(), fServer.RequestsTo(path3).size()};
    });
    const TReports reports = Run(game);
    ExpectSuccess(reports);
    EXPECT_EQ(asked, c.Asked);
    EXPECT_EQ(game.Get("version"), "r400\r\n");
    EXPECT_EQ(game.Get("a.bin"), a400);
    EXPECT_EQ(game.Get("two.txt"), "2");
    texts.push_back(StepTexts(reports));
    // The bar follows the bundle in work; the download ahead's line does not move it back.
    float last = 0;
    for (const TReport& r : reports)
      if (r.Kind == TReport::rkProgress && !IsDiffLine(r.Text)) {
        EXPECT_GE(r.Fraction, last) << r.Text;
        last = r.Fraction;
      }
  }
  // The lines that stay in the log come in the same order either way.
  EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(PatcherTest, AStopEndsTheDownloadAheadAndKeepsItsBytes) {
  const std::string path2 = "/files/patch_r200-r300.zip";
  PatchArchive p1("r100-r200"), p2("r200-r300");
  p1.AddFile("one.txt", "1").Patch("version", "r100\r\n", "r200\r\n");
  p2.AddFile("big.bin", RandomBytes(3 << 20, 81)).Patch("version", "r200\r\n", "r300\r\n").Stored();
  const std::string bytes2 = p2.Bytes();
  const auto size2 = static_cast<int64_t>(bytes2.size());
  const long slowAfter = 1 << 20;
  const auto sent = std::make_shared<std::atomic<int64_t>>(0);
  TGame game;
  game.Put("version", "r100\r\n");
  ServerBundle(game, "patch_r100-r200.zip", p1);
  fServer.ServeFile(path2, {.Body = bytes2, .ETag = "\"v2\"", .SlowAfter = slowAfter, .Sent = sent});
  game.AddBundle(TRVBundleLocation::blServer, "patch_r200-r300.zip", size2, fServer.Url(path2));
  const std::string partial = TRVGameChange::DownloadPath(game.Root(), game.Chain.Items(1)) + ".part";

  TReports reports;
  std::unique_ptr<TRVPatcher> patcher;
  {
    std::atomic<TRVPatcher*> running{nullptr};
    std::atomic<bool> asked{false};
    // Stopped in the first bundle's commit, once the download ahead keeps what arrived.
    const TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage != "commit" || asked.exchange(true)) return;
      while (!running.load()) std::this_thread::yield();
      EXPECT_TRUE(WaitUntil([&] { return sent->load() >= slowAfter && RVFiles::FileExists(partial + ".validators"); }));
      running.load()->Terminate();
    });
    patcher = Start(game, reports);
    running = patcher.get();
    ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return patcher->Finished(); }, std::chrono::minutes(5)));
    fDispatcher.ProcessPending();
  }
  // The commit was carried through; the run ends as a stop, the partial archive kept.
  EXPECT_EQ(FailText(reports), "Stopped. \"Update\" goes on where it stopped");
  EXPECT_EQ(game.Get("version"), "r200\r\n");
  ASSERT_TRUE(RVFiles::FileExists(partial + ".validators"));
  const int64_t kept = RVFiles::FileSize(partial);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, size2);

  // The next run goes on by Range.
  fServer.ServeFile(path2, {.Body = bytes2, .ETag = "\"v2\""});
  fServer.ClearRequests();
  TRVPatchChain rest;
  rest.Add(&game.Chain.Items(1));
  ExpectSuccess(RunAt(game.Root(), rest));
  EXPECT_EQ(game.Get("version"), "r300\r\n");
  const auto again = fServer.RequestsTo(path2);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Header("Range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(PatcherTest, AFailedDownloadAheadIsReportedWhenTheChainReachesItsBundle) {
  const std::string path2 = "/files/patch_r200-r300.zip";
  PatchArchive p1("r100-r200");
  p1.AddFile("one.txt", "1").Patch("version", "r100\r\n", "r200\r\n");
  std::vector<std::string> fails;
  std::vector<std::vector<std::string>> texts;
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "ahead" : "one after the other");
    const TScopedLookAhead lookAhead(on);
    TGame game;
    game.Put("version", "r100\r\n");
    ServerBundle(game, "patch_r100-r200.zip", p1);
    fServer.ServeStatus(path2, 404);
    game.AddBundle(TRVBundleLocation::blServer, "patch_r200-r300.zip", 1000, fServer.Url(path2));
    fServer.ClearRequests();
    std::optional<size_t> askedBeforeCommit;
    const TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage != "commit" || askedBeforeCommit) return;
      if (on) WaitUntil([&] { return !fServer.RequestsTo(path2).empty(); });
      askedBeforeCommit = fServer.RequestsTo(path2).size();
    });
    const TReports reports = Run(game);
    EXPECT_EQ(askedBeforeCommit, on ? 1u : 0u);
    // The first bundle stays applied.
    EXPECT_EQ(game.Get("version"), "r200\r\n");
    EXPECT_EQ(game.Get("one.txt"), "1");
    fails.push_back(FailText(reports));
    texts.push_back(StepTexts(reports));
  }
  EXPECT_EQ(fails[0].rfind("Failed to download \"patch_r200-r300.zip\" - ", 0), 0u) << fails[0];
  EXPECT_EQ(fails[0], fails[1]);
  EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(PatcherTest, TheDownloadAheadWaitsWhereTheDiskHasNoRoomForIt) {
  const std::string old = RandomBytes(8 << 20, 91), added = RandomBytes(6 << 20, 92);
  PatchArchive p1("r100-r200"), p2("r200-r300");
  p1.Delete("old.bin", old).Patch("version", "r100\r\n", "r200\r\n");
  p2.AddFile("new.bin", added).Patch("version", "r200\r\n", "r300\r\n").Stored();
  // 8 MiB that the first bundle deletes: on 32 MiB one archive after the other fits, the second
  // archive beside the first bundle's work does not (each asks a margin of 16 MiB); 64 MiB holds both.
  const struct {
    const char* Size;
    size_t AskedInFirstCommit;
  } kCases[] = {{"size=32m", 0}, {"size=64m", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Size);
    RVTest::TempDir holder;
    const std::string root = holder / "game/";
    TScopedTmpfs tmpfs(root, c.Size);
    if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    RVTest::WriteFile(root + "version", "r100\r\n");
    RVTest::WriteFile(root + "old.bin", old);
    TGame game;  // bundles only; the folder is the tmpfs
    ServerBundle(game, "patch_r100-r200.zip", p1);
    ServerBundle(game, "patch_r200-r300.zip", p2);
    fServer.ClearRequests();
    std::vector<size_t> asked;
    const TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage != "commit" || RVTest::ReadFile(root + "version") != "r100\r\n") return;
      if (c.AskedInFirstCommit > 0) WaitUntil([&] { return !fServer.RequestsTo("/files/patch_r200-r300.zip").empty(); });
      asked.push_back(fServer.RequestsTo("/files/patch_r200-r300.zip").size());
    });
    ExpectSuccess(RunAt(root, game.Chain));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked, std::vector<size_t>(asked.size(), c.AskedInFirstCommit));
    EXPECT_EQ(RVTest::ReadFile(root + "new.bin"), added);
    EXPECT_FALSE(RVFiles::FileExists(root + "old.bin"));
  }
}

TEST_F(PatcherTest, FilesThatDifferAreFoundByTheHashWorkersInScriptOrder) {
  // Twelve files, patched and deleted; the damaged ones fail the bundle, the first in the
  // script's order named, whichever worker hashed it first.
  std::vector<std::string> olds;
  for (unsigned i = 0; i < 12; ++i) olds.push_back(RandomBytes(200000 + i * 1000, 100 + i));
  const auto name = [](size_t i) { return "f" + std::to_string(i) + ".bin"; };
  PatchArchive p1("r100-r200");
  for (size_t i = 0; i < olds.size(); ++i)
    if (i % 3 == 2)
      p1.Delete(name(i), olds[i]);
    else
      p1.Patch(name(i), olds[i], Edited(olds[i], 200 + static_cast<unsigned>(i)));
  const struct {
    std::vector<size_t> Damaged;
    std::string Message;  // "": the bundle applies
  } kCases[] = {
      {{}, ""},
      {{10}, "File that needs to be patched (f10.bin) is different"},
      {{11, 5}, "File that needs to be deleted (f5.bin) is different"},
      {{9, 0}, "File that needs to be patched (f0.bin) is different"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Message);
    TGame game;
    for (size_t i = 0; i < olds.size(); ++i) game.Put(name(i), olds[i]);
    for (const size_t i : c.Damaged) game.Put(name(i), Edited(olds[i], 300));
    ServerBundle(game, "patch_r100-r200.zip", p1);
    const TTree before = game.Tree();
    const TReports reports = Run(game);
    if (c.Message.empty()) {
      ExpectSuccess(reports);
      continue;
    }
    EXPECT_EQ(FailText(reports), c.Message + kAdvice);
    EXPECT_EQ(WithoutDownloads(game.Tree()), WithoutDownloads(before));
  }
}

// ---------------------------------------------------------------------------------------------
// The record of the installed files

// Each commit writes the record: the one before it less what the patch deletes (a folder with
// everything below it), with what it adds. A game without a record takes the installed
// revision's published manifest for it; without either no record is written.
TEST_F(PatcherTest, EachCommitKeepsTheRecordOfTheInstalledFiles) {
  const TTree r100 = {{"version", "r100\r\n"},       {"Stonemoor.exe", "exe"},  {"data/", ""},
                      {"data/old.txt", "old"},       {"data/old/", ""},          {"data/old/x.txt", "x"},
                      {"data/maps/", ""},            {"data/maps/map_r100.txt", "the map of r100"}};
  RVTest::TempDir work;
  RVTest::ZipBuild(work / "r100.zip", r100);
  const std::string manifest =
      RVPublish::BuildManifest(work / "r100.zip", RVCrypto::Sha256Hex(RVTest::ReadFile(work / "r100.zip")));
  fServer.Serve("/files/r100.files.json", manifest);
  enum TKnown { kRecord, kManifest, kNothing };
  for (const TKnown known : {kRecord, kManifest, kNothing}) {
    SCOPED_TRACE(known == kRecord ? "record" : known == kManifest ? "manifest" : "neither");
    TGame game;
    RVTest::MakeTree(game.Root(), r100);
    game.Put("saves/slot1.sav", "my save");
    if (known == kRecord)
      game.Put(RVInstalledFiles::FileName,
               RVInstalledFiles::Text({"version", "Stonemoor.exe", "data\\old.txt", "data\\old\\x.txt", "data\\maps\\map_r100.txt"}));
    fInstalledManifest = known == kManifest ? TRVBundle::TManifest{"r100.files.json", static_cast<int64_t>(manifest.size()),
                                                                   RVCrypto::Sha256Hex(manifest), fServer.Url("files/r100.files.json")}
                                            : TRVBundle::TManifest();
    PatchArchive p1("r100-r200");
    p1.Delete("data\\old\\x.txt", "x")
        .DeleteFolder("data\\old\\")
        .Delete("data\\maps\\map_r100.txt", "the map of r100")
        .AddFile("data\\maps\\forest.map", "trees")
        .Patch("version", "r100\r\n", "r200\r\n");
    PatchArchive p2("r200-r300");
    p2.Delete("data\\old.txt", "old").AddFile("data\\new\\b.txt", "bee").Patch("version", "r200\r\n", "r300\r\n");
    ServerBundle(game, "patch_r100-r200.zip", p1);
    ServerBundle(game, "patch_r200-r300.zip", p2);
    ExpectSuccess(Run(game));
    EXPECT_EQ(game.Get("version"), "r300\r\n");
    EXPECT_EQ(game.Get("saves/slot1.sav"), "my save");
    if (known == kNothing) {
      EXPECT_FALSE(RVFiles::PathExists(game / RVInstalledFiles::FileName));
      continue;
    }
    EXPECT_EQ(game.Get(RVInstalledFiles::FileName),
              RVInstalledFiles::Text({"Stonemoor.exe", "data\\maps\\forest.map", "data\\new\\b.txt", "version"}));
  }
}

// The record moves in through the commit's journal, before "version": after a crash at any step
// of the commit, the next start ends with the new game and the new record.
TEST_F(PatcherTest, TheRecordChangesInTheSameCommitAsTheGame) {
  const std::string oldRecord = RVInstalledFiles::Text({"data\\old.txt", "version"});
  const std::string newRecord = RVInstalledFiles::Text({"data\\new.txt", "version"});
  for (int crashAt = 1;; ++crashAt) {
    SCOPED_TRACE("crash before step " + std::to_string(crashAt));
    TGame game;
    game.Put("version", "r100\r\n");
    game.Put("data/old.txt", "old");
    game.Put(RVInstalledFiles::FileName, oldRecord);
    PatchArchive p1("r100-r200");
    p1.Delete("data\\old.txt", "old").AddFile("data\\new.txt", "new").Patch("version", "r100\r\n", "r200\r\n");
    ServerBundle(game, "patch_r100-r200.zip", p1);
    int step = 0;
    bool crashed = false;
    {
      TScopedStepHook hook([&](const std::string& aStage) {
        if (aStage == "commit" && ++step == crashAt) {
          crashed = true;
          throw ERVError("cut");
        }
      });
      Run(game);
    }
    if (!crashed) break;  // every step had its crash
    EXPECT_EQ(game.Get("version"), "r100\r\n");
    RVFinishInterruptedUpdate(game.Root(), false);
    EXPECT_EQ(game.Get("version"), "r200\r\n");
    EXPECT_EQ(game.Get(RVInstalledFiles::FileName), newRecord);
  }
}

// A folder where a patch adds a file (a tool's, a player's) is moved aside with everything in
// it, one line says where, and the update finishes.
TEST_F(PatcherTest, AFolderWhereAPatchAddsAFileIsMovedAside) {
  TGame game;
  game.Put("version", "r100\r\n");
  game.Put("data/maps/forest.map/mine.txt", "mine");
  PatchArchive p1("r100-r200");
  p1.AddFile("data\\maps\\forest.map", "trees").Patch("version", "r100\r\n", "r200\r\n");
  ServerBundle(game, "patch_r100-r200.zip", p1);
  const TReports reports = Run(game);
  ExpectSuccess(reports);
  EXPECT_EQ(game.Get("data/maps/forest.map"), "trees");
  const std::vector<std::string> stamps = RVTest::FolderEntries(game / "Launcher.aside");
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(game.Get("Launcher.aside/" + stamps[0] + "/data/maps/forest.map/mine.txt"), "mine");
  EXPECT_NE(FindText(reports, "The folder \"data\\maps\\forest.map\" stood where a file of the game goes: it was moved, with "
                              "everything in it, to \"Launcher.aside\\" + stamps[0] + "\\data\\maps\\forest.map\""),
            nullptr);
}

// A commit cut off (a crash, a power cut) after the download ahead had fetched and checked the
// next archive: the next start finishes the commit and removes only its own bundle's download;
// the next archive stays and the update goes on with it, checked again, without fetching it.
TEST_F(PatcherTest, TheNextArchiveOutlivesACutCommitOfTheBundleBefore) {
  const TScopedLookAhead lookAhead(true);
  PatchArchive p1("r100-r200"), p2("r200-r300");
  p1.AddFile("one.txt", "1").Patch("version", "r100\r\n", "r200\r\n");
  p2.AddFile("two.txt", "2").Patch("version", "r200\r\n", "r300\r\n");
  TGame game;
  game.Put("version", "r100\r\n");
  ServerBundle(game, "patch_r100-r200.zip", p1);
  TRVBundle& second = ServerBundle(game, "patch_r200-r300.zip", p2);
  second.Sha256 = RVCrypto::Sha256Hex(p2.Bytes());
  const std::string next = TRVGameChange::DownloadPath(game.Root(), second);
  {
    TScopedStepHook hook([&](const std::string& aStage) {
      if (aStage != "commit") return;
      EXPECT_TRUE(WaitUntil([&] { return RVFiles::FileSize(next) == second.Size; }));
      throw ERVError("cut");
    });
    FailText(Run(game));
  }
  RVFinishInterruptedUpdate(game.Root(), false);
  EXPECT_EQ(game.Get("version"), "r200\r\n");
  EXPECT_EQ(RVTest::FolderEntries(RVDownloadsFolder(game.Root())), std::vector<std::string>{RVFiles::ExtractFileName(next)});
  fServer.ClearRequests();
  TRVPatchChain rest;
  rest.Add(&second);
  ExpectSuccess(RunAt(game.Root(), rest));
  EXPECT_EQ(game.Get("version"), "r300\r\n");
  EXPECT_EQ(game.Get("two.txt"), "2");
  EXPECT_TRUE(fServer.RequestsTo("/files/patch_r200-r300.zip").empty());
}
