// The repair worker against real components: full builds made by 7-Zip, served over HTTPS by the
// in-process server with and without Range support, reports pumped from a queue.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Bundles.h"
#include "RV_Crypto.h"
#include "RV_DownloadMeter.h"
#include "RV_Files.h"
#include "RV_GameChange.h"
#include "RV_InstalledFiles.h"
#include "RV_MainThread.h"
#include "RV_Publish.h"
#include "RV_Repair.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"
#include "RV_Streams.h"
#include "RV_Utils.h"
#include "RV_Zip.h"
#include "RV_ZipDirectory.h"

using RVTest::TTree;

namespace {

const std::string kBuildName = "Stonemoor Alpha r300.zip";

struct TReport {
  enum TKind { rkProgress, rkDone, rkFail } Kind;
  std::string Text;
};
using TReports = std::vector<TReport>;

bool HasLine(const TReports& aReports, const std::string& aText) {
  for (const TReport& r : aReports)
    if (r.Kind == TReport::rkProgress && r.Text == aText) return true;
  return false;
}
bool HasLineStarting(const TReports& aReports, const std::string& aStart) {
  for (const TReport& r : aReports)
    if (r.Kind == TReport::rkProgress && r.Text.rfind(aStart, 0) == 0) return true;
  return false;
}

std::string AllText(const TReports& aReports) {
  std::string text;
  for (const TReport& r : aReports) text += r.Text + "\n";
  return text;
}

void ExpectDone(const TReports& aReports) {
  ASSERT_FALSE(aReports.empty());
  EXPECT_EQ(aReports.back().Kind, TReport::rkDone) << AllText(aReports);
}

std::string FailText(const TReports& aReports) {
  if (aReports.empty() || aReports.back().Kind != TReport::rkFail) return "(no failure at the end)\n" + AllText(aReports);
  return aReports.back().Text;
}

// The game builds: r300 is the one on the server; r100 and r200 are older games.
TTree Build(int aRevision) {
  TTree tree{{"version", "r" + std::to_string(aRevision) + "\r\n"},
             {"Stonemoor.exe", RVTest::SomeBytes(150000, 1) + std::to_string(aRevision)},
             {"data/", ""},
             {"data/a.bin", RVTest::SomeBytes(300000, 2)},
             {"data/b.bin", RVTest::SomeBytes(200000, 3 + static_cast<unsigned>(aRevision))},
             {"data/text.txt", std::string(50000, 'x') + std::to_string(aRevision)},
             {"maps/", ""},
             {"maps/m1.map", RVTest::SomeBytes(80000, 5)},
             {"maps/empty/", ""}};
  if (aRevision >= 200) tree["maps/m2.map"] = RVTest::SomeBytes(70000, 6);
  if (aRevision < 300) tree["data/old.bin"] = RVTest::SomeBytes(1000, 7);
  return tree;
}

// The tree below aRoot without the launcher's own folder and its record of the installed files.
TTree GameTree(const std::string& aRoot) {
  TTree tree = RVTest::ReadTree(aRoot);
  for (auto it = tree.begin(); it != tree.end();)
    it = it->first.rfind(".rvupdate", 0) == 0 || it->first == RVInstalledFiles::FileName ? tree.erase(it) : std::next(it);
  return tree;
}

// The script paths of the files of a tree, as the record of the installed files keeps them.
std::vector<std::string> ScriptPaths(const TTree& aTree) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : RVTest::FilesOf(aTree)) {
    std::string script = path;
    std::replace(script.begin(), script.end(), '/', '\\');
    paths.push_back(script);
  }
  return paths;
}

// The step hook of the staging, for the interrupted repairs below.
std::function<void(const std::string&)> gStepAction;
void RunStepAction(const char* aStage) {
  if (gStepAction) gStepAction(aStage);
}

class RepairTest : public ::testing::Test {
protected:
  void SetUp() override {
    RVMainThread::SetDispatcher(&fDispatcher);
    RVTest::ZipBuild(fWork / kBuildName, Build(300));
    fArchive = RVTest::ReadFile(fWork / kBuildName);
    Serve(fArchive, true);
  }
  void TearDown() override {
    RVSetUpdateStepHook(nullptr);
    gStepAction = nullptr;
    RVMainThread::SetDispatcher(nullptr);
  }

  void Serve(const std::string& aArchive, bool aRanges) {
    fServer.ServeFile("/files/r300.zip", {.Body = aArchive, .ETag = "\"r300\"", .Ranges = aRanges});
  }

  TRVBundle BuildBundle() const {
    TRVBundle bundle;
    bundle.Sha256 = fListSha256;
    bundle.Location = TRVBundleLocation::blServer;
    bundle.Name = kBuildName;
    bundle.Size = static_cast<int64_t>(fArchive.size());
    bundle.Url2 = fServer.Url("files/r300.zip");
    bundle.Version = TRVGameVersion::NewFromString("Stonemoor Alpha r300");
    bundle.Manifest = fListedManifest;
    return bundle;
  }

  // The list names aListed as the build's manifest; the server sends aServed for it.
  void ServeManifest(const std::string& aListed, const std::string& aServed) {
    fServer.Serve("/files/r300.files.json", aServed, "application/json");
    fListedManifest = {"Stonemoor Alpha r300.files.json", static_cast<int64_t>(aListed.size()), RVCrypto::Sha256Hex(aListed),
                       fServer.Url("files/r300.files.json")};
  }
  // The manifest that the publisher writes for the build on the server.
  std::string Manifest() const { return RVPublish::BuildManifest(fWork / kBuildName, RVCrypto::Sha256Hex(fArchive)); }

  TReports Run(TRVRepair::TFigures* aFigures = nullptr, bool aByRanges = true,
               TRVBundle::TManifest aInstalledManifest = {}) {
    TReports reports;
    fFractions.clear();
    auto repair = std::make_unique<TRVRepair>(
        fGame.Path(), fApi, BuildBundle(),
        [&](const std::string& aText, float aFraction) {
          reports.push_back({TReport::rkProgress, aText});
          fFractions.push_back(aFraction);
        },
        [&] { reports.push_back({TReport::rkDone, ""}); },
        [&](const std::string& aText) { reports.push_back({TReport::rkFail, aText}); }, aByRanges, false,
        std::move(aInstalledManifest));
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return repair->Finished(); }, std::chrono::minutes(5)));
    fDispatcher.ProcessPending();
    if (aFigures) *aFigures = repair->Figures();
    return reports;
  }

  TRVQueueDispatcher fDispatcher;
  RVTest::HttpsServer fServer;
  TRVServerAPI fApi{fServer.Url("api/"), "Launcher", fServer.CaBundle()};
  RVTest::TempDir fWork;
  RVTest::TempDir fGame;
  std::string fArchive;
  std::string fListSha256;  // the SHA-256 that the file list gives the build; "": none
  TRVBundle::TManifest fListedManifest;  // the build's manifest as the file list names it; none by default
  std::vector<float> fFractions;  // the bar's positions that the last run reported
};

struct TCase {
  const char* Name;
  std::function<void(const std::string& aRoot)> Damage;
  int Fetched;        // files and folders brought in
  int EntryRequests;  // requests for entries, neighbours merged; -1: as they lie in the archive
};

const TCase kCases[] = {
    {"a damaged file of the same size",
     [](const std::string& aRoot) {
       std::string bytes = RVTest::ReadFile(aRoot + "data/a.bin");
       bytes[1000] ^= 0x55;
       RVTest::WriteFile(aRoot + "data/a.bin", bytes);
     },
     1, 1},
    {"a file cut short", [](const std::string& aRoot) { RVTest::WriteFile(aRoot + "maps/m1.map", "short"); }, 1, 1},
    {"a missing file", [](const std::string& aRoot) { RVFiles::DeleteFile(aRoot + "Stonemoor.exe"); }, 1, 1},
    {"a missing folder", [](const std::string& aRoot) { DeleteFolder(aRoot + "maps"); }, 4, 1},
    {"two damaged neighbours and the version",
     [](const std::string& aRoot) {
       RVTest::WriteFile(aRoot + "data/a.bin", "x");
       RVTest::WriteFile(aRoot + "data/b.bin", "y");
       RVTest::WriteFile(aRoot + "version", "r200\r\n");
     },
     3, -1},
    {"a game already equal to the build", [](const std::string&) {}, 0, 0},
};

}  // namespace

// Each damage is repaired with the files that differ alone fetched, and the game then equals the
// build; files that the build does not hold stay and are listed. With ranges and without.
TEST_F(RepairTest, RepairsExactlyWhatDiffersWithAndWithoutRanges) {
  for (const bool ranges : {true, false}) {
    Serve(fArchive, ranges);
    for (const TCase& c : kCases) {
      SCOPED_TRACE(std::string(c.Name) + (ranges ? ", ranges" : ", whole build"));
      DeleteFolder(fGame.Path());
      RVFiles::ForceDirectories(fGame.Path());
      RVTest::MakeTree(fGame.Path(), Build(300));
      RVTest::WriteFile(fGame / "saves/slot1.sav", "my save");
      RVTest::WriteFile(fGame / "LauncherWindow.so", "the launcher's window");  // the launcher's own: not counted
      c.Damage(fGame.Path());
      fServer.ClearRequests();
      TRVRepair::TFigures figures;
      const TReports reports = Run(&figures);
      ExpectDone(reports);
      TTree expected = Build(300);
      expected["saves/"] = "";
      expected["saves/slot1.sav"] = "my save";
      expected["LauncherWindow.so"] = "the launcher's window";
      EXPECT_EQ(GameTree(fGame.Path()), expected);
      EXPECT_FALSE(RVFiles::DirectoryExists(fGame / ".rvupdate"));
      EXPECT_TRUE(HasLine(reports, "Checking 7 files ..")) << AllText(reports);
      // Without a record of the installed files, nothing but the build's own files is known.
      EXPECT_TRUE(HasLine(reports, TRVRepair::NoRecordPrefix + std::string("1 file that the build does not hold is left alone: \"") +
                                       RVTest::SystemPath("saves/slot1.sav") + "\""))
          << AllText(reports);
      EXPECT_EQ(figures.FilesFetched, c.Fetched);
      EXPECT_EQ(figures.WholeBuild, !ranges);
      // The bar never moves back, whether the build came whole or by ranges.
      EXPECT_TRUE(std::is_sorted(fFractions.begin(), fFractions.end())) << ::testing::PrintToString(fFractions);
      if (!ranges) {
        EXPECT_EQ(figures.BytesFetched, static_cast<int64_t>(fArchive.size()));
        continue;
      }
      // The directory: one request for this small build (it lies within the archive's end);
      // then neighbours in one request.
      if (c.EntryRequests >= 0) EXPECT_EQ(figures.Requests, 1 + c.EntryRequests) << AllText(reports);
      EXPECT_LT(figures.BytesFetched, static_cast<int64_t>(fArchive.size()));
      EXPECT_EQ(static_cast<int>(fServer.RequestsTo("/files/r300.zip").size()), figures.Requests);
      if (c.Fetched == 0) {
        EXPECT_TRUE(HasLine(reports, "The game matches \"" + kBuildName + "\": nothing to fetch"));
        EXPECT_LE(figures.BytesFetched, RVZipDirectory::TailSize);
      }
    }
  }
}

// A game two builds behind, with no patch chain: brought to the build; its file that the build
// no longer holds stays, as does every other file of the player's.
TEST_F(RepairTest, BringsAGameTwoBuildsBehindToTheBuild) {
  RVTest::MakeTree(fGame.Path(), Build(100));
  TRVRepair::TFigures figures;
  const TReports reports = Run(&figures);
  ExpectDone(reports);
  TTree expected = Build(300);
  expected["data/old.bin"] = Build(100)["data/old.bin"];
  EXPECT_EQ(GameTree(fGame.Path()), expected);
  EXPECT_EQ(RVTest::ReadFile(fGame / "version"), "r300\r\n");
  EXPECT_TRUE(HasLine(reports, TRVRepair::NoRecordPrefix + std::string("1 file that the build does not hold is left alone: \"") +
                                   RVTest::SystemPath("data/old.bin") + "\""))
      << AllText(reports);
  EXPECT_TRUE(HasLineStarting(reports, "Fetching 5 files, ")) << AllText(reports);
  EXPECT_LT(figures.BytesFetched, static_cast<int64_t>(fArchive.size()));
}

// A folder where the build has a file (a tool's, a player's): moved aside with everything in it,
// one line says where, and the repair finishes, by ranges and from the whole build alike; so does
// a journal of an update whose move meets such a folder.
TEST_F(RepairTest, AFolderInTheWayIsMovedAsideAndTheRepairFinishes) {
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "whole build");
    Serve(fArchive, ranges);
    DeleteFolder(fGame.Path());
    RVFiles::ForceDirectories(fGame.Path());
    RVTest::MakeTree(fGame.Path(), Build(300));
    RVFiles::DeleteFile(fGame / "data/a.bin");
    RVTest::WriteFile(fGame / "data/a.bin/mine.txt", "mine");
    // An interrupted update whose new map meets a folder.
    RVTest::WriteFile(fGame / "maps/m9.map/deep/tool.cfg", "a tool's");
    const std::string newMap = "new map";
    RVTest::WriteFile(fGame / ".rvupdate/1", newMap);
    RVTest::WriteFile(fGame / ".rvupdate/journal",
                      R"({"format":"stonemoor-update-journal","bundle":"Stonemoor Alpha r299-r300.zip","steps":[)"
                      R"({"do":"move-in","path":"maps\\m9.map","staged":"1","size":7,"sha256":")" +
                          RVCrypto::Sha256Hex(newMap) + R"("}]})");
    const TReports reports = Run(nullptr, ranges);
    ExpectDone(reports);
    // The game, and below the aside folder (in one or two places by the time) what stood in the way.
    TTree expected = Build(300);
    expected["maps/m9.map"] = newMap;
    const std::string asideFolder = "Launcher.aside/";
    TTree game, aside;
    for (const auto& [path, content] : GameTree(fGame.Path())) {
      if (path.rfind(asideFolder, 0) != 0)
        game[path] = content;
      else if (const size_t stampEnd = path.find('/', asideFolder.size()); stampEnd != std::string::npos && stampEnd + 1 < path.size())
        aside[path.substr(stampEnd + 1)] = content;
    }
    EXPECT_EQ(game, expected);
    EXPECT_EQ(aside, (TTree{{"data/", ""}, {"data/a.bin/", ""}, {"data/a.bin/mine.txt", "mine"},
                            {"maps/", ""}, {"maps/m9.map/", ""}, {"maps/m9.map/deep/", ""},
                            {"maps/m9.map/deep/tool.cfg", "a tool's"}}));
    EXPECT_TRUE(HasLineStarting(reports, "The folder \"data\\a.bin\" stood where a file of the game goes: it was moved, "
                                         "with everything in it, to \"Launcher.aside\\"))
        << AllText(reports);
    EXPECT_TRUE(HasLineStarting(reports, "The folder \"maps\\m9.map\" stood where a file of the game goes: it was moved, "
                                         "with everything in it, to \"Launcher.aside\\"))
        << AllText(reports);
    // The aside folder is the launcher's own: never counted among the files left alone.
    EXPECT_TRUE(HasLine(reports, TRVRepair::NoRecordPrefix + std::string("1 file that the build does not hold is left alone: \"") +
                                     RVTest::SystemPath("maps/m9.map") + "\""))
        << AllText(reports);
  }
}

// The full build taken in place of patches, or as a repair, ends where the patches end: the
// files that the installed revision had (its record, else its published manifest) and the build
// does not hold are deleted in the commit, with the folders they leave empty; the player's files
// stay. Without either, nothing is deleted and a line says so.
TEST_F(RepairTest, TheFullBuildDeletesWhatTheInstalledRevisionHadAndTheBuildDoesNot) {
  TTree r100 = Build(100);
  r100["data/maps/"] = "";
  r100["data/maps/map_r100.txt"] = "the map of r100";
  RVTest::ZipBuild(fWork / "r100.zip", r100);
  const std::string r100Manifest =
      RVPublish::BuildManifest(fWork / "r100.zip", RVCrypto::Sha256Hex(RVTest::ReadFile(fWork / "r100.zip")));
  fServer.Serve("/files/r100.files.json", r100Manifest, "application/json");
  const TRVBundle::TManifest listed{"Stonemoor Alpha r100.files.json", static_cast<int64_t>(r100Manifest.size()),
                                    RVCrypto::Sha256Hex(r100Manifest), fServer.Url("files/r100.files.json")};
  enum TKnown { kRecord, kManifest, kNothing };
  const struct {
    const char* Name;
    TKnown Known;
    bool Ranges;
  } cases[] = {{"record, by ranges", kRecord, true},
               {"record, whole build", kRecord, false},
               {"published manifest", kManifest, true},
               {"neither", kNothing, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Serve(fArchive, c.Ranges);
    DeleteFolder(fGame.Path());
    RVFiles::ForceDirectories(fGame.Path());
    RVTest::MakeTree(fGame.Path(), r100);
    RVTest::WriteFile(fGame / "saves/slot1.sav", "my save");
    RVTest::WriteFile(fGame / "Launcher.exe", "the launcher");  // its own: never deleted
    if (c.Known == kRecord) {
      std::vector<std::string> record = ScriptPaths(r100);
      record.push_back("Launcher.exe");
      RVTest::WriteFile(fGame / RVInstalledFiles::FileName, RVInstalledFiles::Text(record));
    }
    const TReports reports = Run(nullptr, c.Ranges, c.Known == kManifest ? listed : TRVBundle::TManifest());
    ExpectDone(reports);
    TTree expected = Build(300);
    expected["saves/"] = "";
    expected["saves/slot1.sav"] = "my save";
    expected["Launcher.exe"] = "the launcher";
    if (c.Known == kNothing) {
      expected["data/old.bin"] = r100["data/old.bin"];
      expected["data/maps/"] = "";
      expected["data/maps/map_r100.txt"] = "the map of r100";
      EXPECT_TRUE(HasLineStarting(reports, TRVRepair::NoRecordPrefix + std::string("3 files that the build does not hold are left alone: ")))
          << AllText(reports);
    } else {
      EXPECT_TRUE(HasLine(reports, "Deleted 2 files of the game that the build does not hold: \"data\\maps\\map_r100.txt\", "
                                   "\"data\\old.bin\""))
          << AllText(reports);
      EXPECT_TRUE(HasLine(reports, "1 file that the build does not hold is left alone: \"" + RVTest::SystemPath("saves/slot1.sav") + "\""))
          << AllText(reports);
    }
    EXPECT_EQ(GameTree(fGame.Path()), expected);
    // The record now lists the build's files.
    EXPECT_EQ(RVInstalledFiles::Read(fGame.Path()), std::optional<std::vector<std::string>>(RVInstalledFiles::Parse(
                                                        RVInstalledFiles::Text(ScriptPaths(Build(300))))));
    // A second repair finds nothing to change, and says nothing of a missing record.
    const TReports again = Run(nullptr, c.Ranges);
    ExpectDone(again);
    EXPECT_TRUE(HasLine(again, "The game matches \"" + kBuildName + "\": nothing to fetch")) << AllText(again);
    EXPECT_FALSE(HasLineStarting(again, TRVRepair::NoRecordPrefix)) << AllText(again);
    EXPECT_EQ(GameTree(fGame.Path()), expected);
  }
}

// An entry of the build whose bytes do not match its CRC-32: refused, and the game stays as it was.
TEST_F(RepairTest, AnEntryFailingItsCrcIsRefusedAndTheGameStaysAsItWas) {
  // Damage the data of "data/b.bin" in the served archive (stored or deflated alike).
  TRVMemoryStream archive(fArchive.data(), fArchive.size());
  const int64_t tailOffset = static_cast<int64_t>(fArchive.size()) - std::min<int64_t>(fArchive.size(), RVZipDirectory::TailSize);
  const TRVZipEnd end = RVZipDirectory::ReadEnd(std::string_view(fArchive).substr(tailOffset), tailOffset, fArchive.size());
  const auto entries = RVZipDirectory::ReadDirectory(std::string_view(fArchive).substr(end.DirectoryOffset, end.DirectorySize), end);
  std::string damaged = fArchive;
  for (const TRVZipDirEntry& entry : entries) {
    if (entry.Name != "data/b.bin") continue;
    const auto at = static_cast<size_t>(entry.LocalOffset);
    const size_t data = at + 30 + static_cast<unsigned char>(damaged[at + 26]) + 256 * static_cast<unsigned char>(damaged[at + 27]) +
                        static_cast<unsigned char>(damaged[at + 28]) + 256 * static_cast<unsigned char>(damaged[at + 29]);
    damaged[data + static_cast<size_t>(entry.CompressedSize) - 1] ^= 0x01;
  }
  ASSERT_NE(damaged, fArchive);
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "whole build");
    // Without ranges the list's SHA-256 would refuse the whole build first; here the list has none.
    Serve(damaged, ranges);
    DeleteFolder(fGame.Path());
    RVFiles::ForceDirectories(fGame.Path());
    RVTest::MakeTree(fGame.Path(), Build(200));
    const TTree before = RVTest::ReadTree(fGame.Path());
    const std::string text = FailText(Run());
    EXPECT_NE(text.find("File (data\\b.bin) of the full build cannot be read"), std::string::npos) << text;
    EXPECT_NE(text.find(TRVRepair::FailAdvice), std::string::npos) << text;
    EXPECT_EQ(RVTest::ReadTree(fGame.Path()), before);
  }
}

// As with a signed list: the whole build is downloaded and checked against the list's SHA-256
// before anything of it is used, although the server serves ranges.
TEST_F(RepairTest, WithoutRangesTheWholeBuildIsCheckedAgainstTheList) {
  RVTest::MakeTree(fGame.Path(), Build(200));
  const TTree before = RVTest::ReadTree(fGame.Path());
  fListSha256 = std::string(64, '0');
  const std::string text = FailText(Run(nullptr, false));
  EXPECT_NE(text.find("SHA-256"), std::string::npos) << text;
  EXPECT_EQ(RVTest::ReadTree(fGame.Path()), before);

  fListSha256 = RVCrypto::Sha256Hex(fArchive);
  TRVRepair::TFigures figures;
  const TReports reports = Run(&figures, false);
  ExpectDone(reports);
  EXPECT_TRUE(figures.WholeBuild);
  EXPECT_TRUE(HasLine(reports, "Downloading \"" + kBuildName + "\" whole, to check it against the signed file list .."))
      << AllText(reports);
  // The download counts up in the meter's line to the whole build (the rate depends on the machine).
  std::string counted;
  for (const TReport& r : reports)
    if (r.Kind == TReport::rkProgress && TRVDownloadMeter::IsLine(r.Text)) counted = r.Text;
  const auto size = static_cast<int64_t>(fArchive.size());
  EXPECT_EQ(counted.substr(0, counted.find(", ")), TRVDownloadMeter::LineText(kBuildName, size, size, {})) << AllText(reports);
  TTree expected = Build(300);
  expected["data/old.bin"] = Build(200)["data/old.bin"];
  EXPECT_EQ(GameTree(fGame.Path()), expected);
}

// A repair interrupted while it stages leaves the game as it was; one interrupted during its
// commit is finished by the next start. Either way a new repair then ends at the build.
TEST_F(RepairTest, AnInterruptedRepairLeavesTheGameWhollyOldOrWhollyNew) {
  for (const std::string stage : {"stage", "commit"}) {
    for (const int at : {1, 3}) {
      SCOPED_TRACE(stage + " " + std::to_string(at));
      DeleteFolder(fGame.Path());
      RVFiles::ForceDirectories(fGame.Path());
      RVTest::MakeTree(fGame.Path(), Build(100));
      const TTree before = RVTest::ReadTree(fGame.Path());
      int step = 0;
      gStepAction = [&](const std::string& aStage) {
        if (aStage == stage && ++step == at) throw ERVError("the machine went off");
      };
      RVSetUpdateStepHook(&RunStepAction);
      const std::string text = FailText(Run());
      RVSetUpdateStepHook(nullptr);
      EXPECT_EQ(text.rfind("the machine went off", 0), 0u) << text;
      // The next start.
      RVFinishInterruptedUpdate(fGame.Path(), true);
      TTree expected = Build(300);
      expected["data/old.bin"] = Build(100)["data/old.bin"];
      if (stage == "stage")
        EXPECT_EQ(GameTree(fGame.Path()), before);
      else
        EXPECT_EQ(GameTree(fGame.Path()), expected);
      ExpectDone(Run());
      EXPECT_EQ(GameTree(fGame.Path()), expected);
    }
  }
}

// A journal that can never be carried out (a folder now stands where it moves a file, or a staged
// file that another program took away) would block every later change: the repair sets it
// aside, keeps it and says where, and rebuilds the game from the full build.
TEST_F(RepairTest, AJournalThatCannotBeCarriedOutIsSetAsideAndTheGameRebuilt) {
  const std::string newMap = "new map";
  const std::string journal =
      R"({"format":"stonemoor-update-journal","bundle":"Stonemoor Alpha r100-r200.zip","steps":[)"
      R"({"do":"move-in","path":"maps\\m9.map","staged":"1","size":7,"sha256":")" +
      RVCrypto::Sha256Hex(newMap) + R"("},)"
      R"({"do":"move-in","path":"version","staged":"2","size":6,"sha256":")" +
      RVCrypto::Sha256Hex(std::string("r200\r\n")) + R"("}]})";
  {
    SCOPED_TRACE("a staged file taken away");
    DeleteFolder(fGame.Path());
    RVFiles::ForceDirectories(fGame.Path());
    RVTest::MakeTree(fGame.Path(), Build(100));
    RVTest::WriteFile(fGame / ".rvupdate/journal", journal);
    RVTest::WriteFile(fGame / ".rvupdate/2", "r200\r\n");
    EXPECT_THROW(RVFinishInterruptedUpdate(fGame.Path(), false), ERVError);

    const TReports reports = Run();
    ExpectDone(reports);
    TTree expected = Build(300);
    expected["data/old.bin"] = Build(100)["data/old.bin"];
    EXPECT_EQ(GameTree(fGame.Path()), expected);
    EXPECT_TRUE(HasLineStarting(reports, "The interrupted update could not be finished: ")) << AllText(reports);
    const std::string aside = std::string(".rvupdate") + RVFiles::PathDelim + "journal-1.failed";
    EXPECT_TRUE(HasLine(reports, "Its journal was set aside as \"" + aside +
                                     "\"; the repair rebuilds the game from the full build"))
        << AllText(reports);
    EXPECT_EQ(RVTest::ReadFile(fGame / aside), journal);
    // Later starts and changes leave it alone.
    EXPECT_TRUE(RVFinishInterruptedUpdate(fGame.Path(), true).empty());
    ExpectDone(Run());
    EXPECT_EQ(RVTest::ReadFile(fGame / aside), journal);
  }
}

// A whole build that was checked against the list's SHA-256 stays when the repair fails after
// it: the retry downloads nothing again.
TEST_F(RepairTest, ACheckedWholeBuildIsKeptForTheRetry) {
  RVTest::MakeTree(fGame.Path(), Build(200));
  fListSha256 = RVCrypto::Sha256Hex(fArchive);
  fServer.ClearRequests();
  // A failure of the disk while the repair stages.
  RVSetUpdateStepHook(&RunStepAction);
  gStepAction = [](const std::string& aStage) {
    if (aStage == "stage") throw ERVError("Cannot create file: the disk failed");
  };
  const std::string text = FailText(Run(nullptr, false));
  EXPECT_EQ(text.rfind("Cannot create file: the disk failed", 0), 0u) << text;
  EXPECT_EQ(fServer.RequestsTo("/files/r300.zip").size(), 1u);

  gStepAction = nullptr;
  TRVRepair::TFigures figures;
  ExpectDone(Run(&figures, false));
  EXPECT_EQ(fServer.RequestsTo("/files/r300.zip").size(), 1u);
  EXPECT_EQ(figures.BytesFetched, 0);
  TTree expected = Build(300);
  expected["data/old.bin"] = Build(200)["data/old.bin"];
  EXPECT_EQ(GameTree(fGame.Path()), expected);
}

// A stop asked for during the whole build's download or while the repair stages ends the run with
// one line and leaves the game as it was, the downloaded bytes kept; one asked during the commit
// comes after the commit has begun, which is finished. The next repair goes on from there.
TEST_F(RepairTest, AStopEndsAtTheNextSafePointAndTheNextRepairGoesOnFromThere) {
  const struct {
    std::string Where;  // "download", or the step hook's "stage" or "commit"
    bool ByRanges;
  } kStops[] = {{"download", false}, {"stage", true}, {"commit", true}};
  const auto size = static_cast<int64_t>(fArchive.size());
  const long slowAfter = 300000;
  for (const auto& c : kStops) {
    SCOPED_TRACE(c.Where);
    DeleteFolder(fGame.Path());
    RVFiles::ForceDirectories(fGame.Path());
    RVTest::MakeTree(fGame.Path(), Build(100));
    const TTree before = RVTest::ReadTree(fGame.Path());
    fListSha256 = RVCrypto::Sha256Hex(fArchive);
    const auto sent = std::make_shared<std::atomic<int64_t>>(0);
    fServer.ServeFile("/files/r300.zip", {.Body = fArchive, .ETag = "\"r300\"",
                                          .SlowAfter = c.Where == "download" ? slowAfter : -1, .Sent = sent});
    const std::string partial = TRVGameChange::DownloadPath(fGame.Path(), BuildBundle()) + ".part";
    TReports reports;
    {
      std::atomic<TRVRepair*> running{nullptr};
      std::atomic<bool> asked{false};
      gStepAction = [&](const std::string& aStage) {
        if (aStage != c.Where || asked.exchange(true)) return;
        while (!running.load()) std::this_thread::yield();
        running.load()->Terminate();
      };
      RVSetUpdateStepHook(&RunStepAction);
      auto repair = std::make_unique<TRVRepair>(
          fGame.Path(), fApi, BuildBundle(), [&](const std::string& aText, float) { reports.push_back({TReport::rkProgress, aText}); },
          [&] { reports.push_back({TReport::rkDone, ""}); },
          [&](const std::string& aText) { reports.push_back({TReport::rkFail, aText}); }, c.ByRanges);
      running = repair.get();
      if (c.Where == "download") {
        // Once the server is past its first part and the worker keeps what arrived.
        ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return sent->load() >= slowAfter && RVFiles::FileExists(partial + ".validators"); },
                                             std::chrono::minutes(5)));
        repair->Terminate();
      }
      EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return repair->Finished(); }, std::chrono::minutes(5)));
      fDispatcher.ProcessPending();
      RVSetUpdateStepHook(nullptr);
      gStepAction = nullptr;
    }
    TTree expected = Build(300);
    expected["data/old.bin"] = Build(100)["data/old.bin"];
    int64_t kept = 0;
    if (c.Where == "commit") {
      ExpectDone(reports);
      EXPECT_EQ(GameTree(fGame.Path()), expected);
      continue;
    }
    EXPECT_EQ(FailText(reports), "Stopped. \"Repair\" takes it up again");
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const TReport& r) { return r.Kind != TReport::rkProgress; }), 1);
    EXPECT_EQ(GameTree(fGame.Path()), before);
    if (c.Where == "download") {
      ASSERT_TRUE(RVFiles::FileExists(partial + ".validators"));
      kept = RVFiles::FileSize(partial);
      EXPECT_GT(kept, 0);
      EXPECT_LT(kept, size);
    }

    // Counted apart: the stopped reply's handler may still write a byte into its closed connection.
    const auto resent = std::make_shared<std::atomic<int64_t>>(0);
    fServer.ServeFile("/files/r300.zip", {.Body = fArchive, .ETag = "\"r300\"", .Sent = resent});
    fServer.ClearRequests();
    ExpectDone(Run(nullptr, c.ByRanges));
    EXPECT_EQ(GameTree(fGame.Path()), expected);
    if (c.Where == "download") {
      const auto again = fServer.RequestsTo("/files/r300.zip");
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].Header("Range"), "bytes=" + std::to_string(kept) + "-");
      EXPECT_EQ(resent->load(), size - kept);
    }
  }
}

// Paths of the build go through the same rules as a patch's: nothing outside the game folder.
TEST_F(RepairTest, ABuildWithAPathOutsideTheGameIsRefused) {
  RVTest::ZipBuild(fWork / "evil.zip", {{"version", "r300\r\n"}, {"Stonemoor.exe", "game"}});
  std::string archive = RVTest::ReadFile(fWork / "evil.zip");
  // "version" -> "a/../.." in both headers: same length, so the archive stays whole.
  for (size_t at = archive.find("version"); at != std::string::npos; at = archive.find("version", at + 1))
    std::memcpy(&archive[at], "a/../..", 7);
  fArchive = archive;
  Serve(fArchive, true);
  const std::string text = FailText(Run());
  EXPECT_EQ(text.rfind("Path (a\\..\\..) does not name a place inside the game folder", 0), 0u) << text;
  EXPECT_EQ(RVTest::ReadTree(fGame.Path()), TTree{});
}

namespace {

std::vector<TRVZipDirEntry> DirectoryOf(const std::string& aArchive) {
  const auto size = static_cast<int64_t>(aArchive.size());
  const int64_t tailOffset = size - std::min<int64_t>(size, RVZipDirectory::TailSize);
  const TRVZipEnd end = RVZipDirectory::ReadEnd(std::string_view(aArchive).substr(static_cast<size_t>(tailOffset)), tailOffset, size);
  return RVZipDirectory::ReadDirectory(std::string_view(aArchive).substr(static_cast<size_t>(end.DirectoryOffset),
                                                                         static_cast<size_t>(end.DirectorySize)),
                                       end);
}

void PutLe32(std::string& aTo, size_t aAt, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aTo[aAt + static_cast<size_t>(i)] = static_cast<char>((aValue >> (8 * i)) & 0xFF);
}

// Bit flips among the bytes 1000..1007 of aContent that leave its CRC-32 as it is: the CRC is
// linear, so among 64 flips some set of them cancels out (a dependency found by elimination).
std::string SameCrcForgery(const std::string& aContent) {
  const auto crcOf = [](const std::string& aBytes) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(aBytes.data()), aBytes.size()));
  };
  const uint32_t base = crcOf(aContent);
  std::pair<uint32_t, uint64_t> basis[32] = {};  // by highest bit: the change of the CRC, and the flips
  for (int bit = 0; bit < 64; ++bit) {
    std::string flipped = aContent;
    flipped[1000 + static_cast<size_t>(bit / 8)] ^= static_cast<char>(1 << (bit % 8));
    uint32_t change = crcOf(flipped) ^ base;
    uint64_t flips = uint64_t(1) << bit;
    for (int high = 31; high >= 0 && change != 0; --high) {
      if (!(change >> high & 1)) continue;
      if (basis[high].first == 0) {
        basis[high] = {change, flips};
        break;
      }
      change ^= basis[high].first;
      flips ^= basis[high].second;
    }
    if (change != 0) continue;
    std::string forged = aContent;
    for (int b = 0; b < 64; ++b)
      if (flips >> b & 1) forged[1000 + static_cast<size_t>(b / 8)] ^= static_cast<char>(1 << (b % 8));
    return forged;
  }
  throw std::runtime_error("no flips found");
}

// The archive with the entry aName holding other bytes than aContent where the archive holds them
// as they are (random data, which deflate stores): a whole archive of the same size. With
// aSameCrc its CRC-32 stays; else one byte changes and its CRC-32 is mended in the local header
// and the directory, so that the entry passes every check of the archive itself.
std::string ForgeEntry(const std::string& aArchive, const std::string& aName, const std::string& aContent, bool aSameCrc) {
  std::string forged = aArchive;
  for (const TRVZipDirEntry& entry : DirectoryOf(aArchive)) {
    if (entry.Name != aName) continue;
    const size_t at = forged.find(aContent.substr(1000, 64), static_cast<size_t>(entry.LocalOffset));
    if (at == std::string::npos || static_cast<int64_t>(at) >= entry.ExtentEnd || (entry.Flags & 0x0008) != 0)
      throw std::runtime_error("the entry's bytes are not stored as they are");
    std::string content = aContent;
    if (aSameCrc) {
      content = SameCrcForgery(aContent);
    } else {
      content[1000] ^= 0x01;
      const auto crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
      PutLe32(forged, static_cast<size_t>(entry.LocalOffset) + 14, crc);
      // Its directory record: the signature, then the name at 46.
      for (size_t record = forged.find("PK\x01\x02"); record != std::string::npos; record = forged.find("PK\x01\x02", record + 4))
        if (forged.compare(record + 46, aName.size(), aName) == 0) PutLe32(forged, record + 16, crc);
    }
    forged.replace(at, 64, content.substr(1000, 64));
    return forged;
  }
  throw std::runtime_error("no entry " + aName);
}

// "bytes=<first>-<last>" of a request.
std::pair<int64_t, int64_t> RangeOf(const RVTest::HttpsRequestRecord& aRequest) {
  const std::string range = aRequest.Header("Range");
  const size_t dash = range.find('-');
  return {std::stoll(range.substr(6, dash - 6)), std::stoll(range.substr(dash + 1))};
}

}  // namespace

// Under a signed list a build with a manifest is repaired by ranges too: the manifest once, the
// build's end, and the damaged files' entries alone; every file is checked against the manifest.
// A server without ranges sends the build whole, and a build without a manifest comes whole.
TEST_F(RepairTest, WithAManifestOnlyTheFilesThatDifferAreFetchedUnderASignedList) {
  const std::string manifest = Manifest();
  fListSha256 = RVCrypto::Sha256Hex(fArchive);
  const std::set<std::string> damaged = {"data/a.bin", "maps/m2.map"};
  for (const bool ranges : {true, false}) {
    for (const bool withManifest : {true, false}) {
      if (!ranges && !withManifest) continue;
      SCOPED_TRACE(std::string(ranges ? "ranges" : "whole build") + (withManifest ? ", manifest" : ", no manifest"));
      Serve(fArchive, ranges);
      fListedManifest = {};
      if (withManifest) ServeManifest(manifest, manifest);
      DeleteFolder(fGame.Path());
      RVFiles::ForceDirectories(fGame.Path());
      RVTest::MakeTree(fGame.Path(), Build(300));
      std::string bytes = RVTest::ReadFile(fGame / "data/a.bin");
      bytes[5000] ^= 0x10;
      RVTest::WriteFile(fGame / "data/a.bin", bytes);
      RVFiles::DeleteFile(fGame / "maps/m2.map");
      fServer.ClearRequests();
      TRVRepair::TFigures figures;
      const TReports reports = Run(&figures, false);
      ExpectDone(reports);
      EXPECT_EQ(GameTree(fGame.Path()), Build(300));
      EXPECT_EQ(figures.FilesFetched, 2);
      EXPECT_EQ(figures.WholeBuild, !(ranges && withManifest));
      EXPECT_EQ(figures.ManifestBytes, withManifest ? static_cast<int64_t>(manifest.size()) : 0);
      EXPECT_EQ(fServer.RequestsTo("/files/r300.files.json").size(), withManifest ? 1u : 0u);
      const auto requests = fServer.RequestsTo("/files/r300.zip");
      if (figures.WholeBuild) {
        EXPECT_EQ(figures.BytesFetched, static_cast<int64_t>(fArchive.size()) + figures.ManifestBytes);
        continue;
      }
      // What the server sent of the build: its end, then ranges that hold the damaged entries and
      // no other file's entry whole.
      ASSERT_GE(requests.size(), 2u);
      EXPECT_EQ(static_cast<int>(requests.size()) + 1, figures.Requests);
      int64_t sent = 0;
      std::vector<std::pair<int64_t, int64_t>> parts;
      for (size_t i = 0; i < requests.size(); ++i) {
        parts.push_back(RangeOf(requests[i]));
        sent += parts.back().second - parts.back().first + 1;
      }
      for (const TRVZipDirEntry& entry : DirectoryOf(fArchive)) {
        if (entry.IsFolder()) continue;
        int64_t covered = 0;  // the parts do not overlap
        for (const auto& [first, last] : parts)
          covered += std::max<int64_t>(0, std::min(last + 1, entry.ExtentEnd) - std::max(first, entry.LocalOffset));
        if (damaged.count(entry.Name))
          EXPECT_EQ(covered, entry.ExtentEnd - entry.LocalOffset) << entry.Name;
        else
          for (size_t i = 1; i < parts.size(); ++i)
            EXPECT_FALSE(entry.LocalOffset >= parts[i].first && entry.ExtentEnd - 1 <= parts[i].second) << entry.Name;
      }
      EXPECT_EQ(sent + figures.ManifestBytes, figures.BytesFetched);
      EXPECT_EQ(figures.DirectoryBytes, parts[0].second - parts[0].first + 1);  // the manifest apart
      EXPECT_LT(figures.BytesFetched, static_cast<int64_t>(fArchive.size()) * 3 / 4);
    }
  }
}

// Under a signed list nothing that the manifest does not vouch for changes the game: a forged
// entry in a valid archive of the listed size (of the same CRC-32, or with its CRC-32 mended),
// another manifest than the listed one, a directory with an entry that the manifest lacks, a manifest too large to fetch.
TEST_F(RepairTest, WithAManifestWhatItDoesNotVouchForIsRefusedAndTheGameStaysAsItWas) {
  const std::string manifest = Manifest();
  nlohmann::json lacking = nlohmann::json::parse(manifest);
  auto& files = lacking["files"];
  files.erase(std::remove_if(files.begin(), files.end(), [](const nlohmann::json& f) { return f["path"] == "maps/m2.map"; }),
              files.end());
  const std::string forged = ForgeEntry(fArchive, "data/a.bin", Build(300)["data/a.bin"], true);
  const std::string mended = ForgeEntry(fArchive, "data/a.bin", Build(300)["data/a.bin"], false);
  for (const std::string* archive : {&forged, &mended}) {
    ASSERT_EQ(archive->size(), fArchive.size());
    ASSERT_NE(*archive, fArchive);
  }
  const struct {
    const char* Label;
    std::string Archive, Listed, Served;
    std::string Failure;
  } cases[] = {
      {"a forged entry of the same CRC-32", forged, manifest, manifest,
       "File (data\\a.bin) of the full build differs from the build's manifest"},
      {"a forged entry, its CRC-32 mended", mended, manifest, manifest,
       "The directory of \"" + kBuildName + "\" differs from its manifest at \"data/a.bin\""},
      {"another manifest", fArchive, manifest, manifest + " ",
       "Failed to fetch the manifest of \"" + kBuildName + "\" - "},
      {"an entry that the manifest lacks", fArchive, lacking.dump(), lacking.dump(),
       "The directory of \"" + kBuildName + "\" differs from its manifest at \"maps/m2.map\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    fArchive = c.Archive;
    Serve(fArchive, true);
    ServeManifest(c.Listed, c.Served);
    DeleteFolder(fGame.Path());
    RVFiles::ForceDirectories(fGame.Path());
    RVTest::MakeTree(fGame.Path(), Build(200));
    RVTest::WriteFile(fGame / "data/a.bin", "damaged");
    const TTree before = RVTest::ReadTree(fGame.Path());
    TRVRepair::TFigures figures;
    const std::string text = FailText(Run(&figures, false));
    EXPECT_EQ(text.rfind(c.Failure, 0), 0u) << text;
    EXPECT_NE(text.find(TRVRepair::FailAdvice), std::string::npos) << text;
    EXPECT_EQ(RVTest::ReadTree(fGame.Path()), before);
    EXPECT_FALSE(figures.WholeBuild);
  }
  // A manifest listed larger than the cap is not fetched at all.
  ServeManifest(manifest, manifest);
  fListedManifest.Size = TRVRepair::MaxManifestSize + 1;
  fServer.ClearRequests();
  const std::string text = FailText(Run(nullptr, false));
  EXPECT_EQ(text.rfind("Failed to fetch the manifest of \"" + kBuildName + "\" - it is larger than ", 0), 0u) << text;
  EXPECT_TRUE(fServer.RequestsTo("/files/r300.files.json").empty());
}

// ---- the directory reader ----

namespace {
void Put(std::string& aTo, uint64_t aValue, int aBytes) {
  for (int i = 0; i < aBytes; ++i) aTo += static_cast<char>((aValue >> (8 * i)) & 0xFF);
}

// An archive of one stored entry whose directory keeps its sizes and offset in the Zip64 extra
// field and ends with the Zip64 records, as builds over 4 GiB have it.
std::string Zip64Archive(const std::string& aName, const std::string& aData, uint32_t aCrc) {
  std::string zip;
  Put(zip, 0x04034b50, 4); Put(zip, 45, 2); Put(zip, 0, 2); Put(zip, 0, 2); Put(zip, 0, 4);
  Put(zip, aCrc, 4); Put(zip, aData.size(), 4); Put(zip, aData.size(), 4);
  Put(zip, aName.size(), 2); Put(zip, 0, 2);
  zip += aName + aData;
  const size_t directory = zip.size();
  Put(zip, 0x02014b50, 4); Put(zip, 45, 2); Put(zip, 45, 2); Put(zip, 0, 2); Put(zip, 0, 2); Put(zip, 0, 4);
  Put(zip, aCrc, 4); Put(zip, 0xFFFFFFFF, 4); Put(zip, 0xFFFFFFFF, 4);
  Put(zip, aName.size(), 2); Put(zip, 28, 2); Put(zip, 0, 2); Put(zip, 0, 2); Put(zip, 0, 2); Put(zip, 0, 4);
  Put(zip, 0xFFFFFFFF, 4);
  zip += aName;
  Put(zip, 0x0001, 2); Put(zip, 24, 2); Put(zip, aData.size(), 8); Put(zip, aData.size(), 8); Put(zip, 0, 8);
  const size_t directoryEnd = zip.size();
  Put(zip, 0x06064b50, 4); Put(zip, 44, 8); Put(zip, 45, 2); Put(zip, 45, 2); Put(zip, 0, 4); Put(zip, 0, 4);
  Put(zip, 1, 8); Put(zip, 1, 8); Put(zip, directoryEnd - directory, 8); Put(zip, directory, 8);
  Put(zip, 0x07064b50, 4); Put(zip, 0, 4); Put(zip, directoryEnd, 8); Put(zip, 1, 4);
  Put(zip, 0x06054b50, 4); Put(zip, 0, 2); Put(zip, 0, 2); Put(zip, 0xFFFF, 2); Put(zip, 0xFFFF, 2);
  Put(zip, 0xFFFFFFFF, 4); Put(zip, 0xFFFFFFFF, 4); Put(zip, 0, 2);
  return zip;
}
}  // namespace

TEST(ZipDirectoryTest, Zip64RecordsAreRead) {
  const std::string data = "hello, zip64";
  const uint32_t crc = 0x0aebd913;  // CRC-32 of the data, as libzip checks below
  const std::string zip = Zip64Archive("data/hello.txt", data, crc);
  const TRVZipEnd end = RVZipDirectory::ReadEnd(zip, 0, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(end.EntryCount, 1);
  const auto entries = RVZipDirectory::ReadDirectory(std::string_view(zip).substr(end.DirectoryOffset, end.DirectorySize), end);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "data/hello.txt");
  EXPECT_EQ(entries[0].Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(entries[0].CompressedSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(entries[0].LocalOffset, 0);
  EXPECT_EQ(entries[0].ExtentEnd, end.DirectoryOffset);
  // libzip reads the same archive the same way.
  TRVMemoryStream stream(zip.data(), zip.size());
  TRVZipReader reader(stream);
  EXPECT_EQ(reader.EntryInfo("data/hello.txt").Crc32, entries[0].Crc32);
  EXPECT_EQ(reader.ReadEntry("data/hello.txt")->AsText(), data);
}

// A name without the UTF-8 flag is UTF-8 when it reads as such, else code page 437 (as 7-Zip on
// Windows writes "Über" in its OEM code page): the directory gives the name that libzip gives.
TEST(ZipDirectoryTest, NamesWithoutTheUtf8FlagAreReadAsTheArchiveReaderReadsThem) {
  const std::string data = "hello, zip64";
  const uint32_t crc = 0x0aebd913;
  const struct {
    std::string Stored, Read;
  } cases[] = {{"data/plain.txt", "data/plain.txt"},
               {"data/\xC3\x9C" "ber.txt", "data/\xC3\x9C" "ber.txt"},  // UTF-8 "Über"
               {"data/\x9A" "ber Stra\xE1" "e.txt", "data/\xC3\x9C" "ber Stra\xC3\x9F" "e.txt"}};  // CP437 "Über Straße"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Read);
    const std::string zip = Zip64Archive(c.Stored, data, crc);
    const TRVZipEnd end = RVZipDirectory::ReadEnd(zip, 0, static_cast<int64_t>(zip.size()));
    const auto entries = RVZipDirectory::ReadDirectory(std::string_view(zip).substr(end.DirectoryOffset, end.DirectorySize), end);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, c.Read);
    TRVMemoryStream stream(zip.data(), zip.size());
    TRVZipReader reader(stream);
    EXPECT_EQ(reader.ReadEntry(entries[0].Name)->AsText(), data);
  }
}

TEST(ZipDirectoryTest, DamagedEndsAndDirectoriesAreRefused) {
  const std::string zip = Zip64Archive("a.txt", "abc", 0x352441c2);
  const int64_t size = static_cast<int64_t>(zip.size());
  std::string noEnd = zip;
  noEnd[noEnd.size() - 22] = 'X';
  EXPECT_NE(RVTest::ErrorOf([&] { RVZipDirectory::ReadEnd(noEnd, 0, size); }).find("no end record"), std::string::npos);
  // The tail given must reach the archive's end.
  EXPECT_NE(RVTest::ErrorOf([&] { RVZipDirectory::ReadEnd(std::string_view(zip).substr(1), 0, size); }), "");
  const TRVZipEnd end = RVZipDirectory::ReadEnd(zip, 0, size);
  std::string directory = zip.substr(end.DirectoryOffset, end.DirectorySize);
  EXPECT_NE(RVTest::ErrorOf([&] { RVZipDirectory::ReadDirectory(directory.substr(0, 40), end); }), "");
  directory[0] = 'X';
  EXPECT_NE(RVTest::ErrorOf([&] { RVZipDirectory::ReadDirectory(directory, end); }), "");
}

// The end of an archive whose directory (one entry, its sizes and offset in the Zip64 extra field)
// begins at aDirectoryOffset: the bytes from there to the archive's end.
std::string Zip64Tail(int64_t aDirectoryOffset, uint64_t aLocalOffset, uint64_t aCompressed) {
  std::string tail;
  const std::string name = "big.bin";
  Put(tail, 0x02014b50, 4); Put(tail, 45, 2); Put(tail, 45, 2); Put(tail, 0, 2); Put(tail, 0, 2); Put(tail, 0, 4);
  Put(tail, 0, 4); Put(tail, 0xFFFFFFFF, 4); Put(tail, 0xFFFFFFFF, 4);
  Put(tail, name.size(), 2); Put(tail, 28, 2); Put(tail, 0, 2); Put(tail, 0, 2); Put(tail, 0, 2); Put(tail, 0, 4);
  Put(tail, 0xFFFFFFFF, 4);
  tail += name;
  Put(tail, 0x0001, 2); Put(tail, 24, 2); Put(tail, aCompressed, 8); Put(tail, aCompressed, 8); Put(tail, aLocalOffset, 8);
  const uint64_t directorySize = tail.size();
  const uint64_t directoryEnd = static_cast<uint64_t>(aDirectoryOffset) + directorySize;
  Put(tail, 0x06064b50, 4); Put(tail, 44, 8); Put(tail, 45, 2); Put(tail, 45, 2); Put(tail, 0, 4); Put(tail, 0, 4);
  Put(tail, 1, 8); Put(tail, 1, 8); Put(tail, directorySize, 8); Put(tail, static_cast<uint64_t>(aDirectoryOffset), 8);
  Put(tail, 0x07064b50, 4); Put(tail, 0, 4); Put(tail, directoryEnd, 8); Put(tail, 1, 4);
  Put(tail, 0x06054b50, 4); Put(tail, 0, 2); Put(tail, 0, 2); Put(tail, 0xFFFF, 2); Put(tail, 0xFFFF, 2);
  Put(tail, 0xFFFFFFFF, 4); Put(tail, 0xFFFFFFFF, 4); Put(tail, 0, 2);
  return tail;
}

// Sizes and offsets near 2^63 are compared without adding them up: an entry that reaches past
// the directory is refused, and one that fits ends at the directory.
TEST(ZipDirectoryTest, SizesNear2To63AreReadWithoutOverflow) {
  const int64_t directory = std::numeric_limits<int64_t>::max() - 4096;
  const auto read = [&](uint64_t aLocalOffset, uint64_t aCompressed) {
    const std::string tail = Zip64Tail(directory, aLocalOffset, aCompressed);
    const TRVZipEnd end = RVZipDirectory::ReadEnd(tail, directory, directory + static_cast<int64_t>(tail.size()));
    EXPECT_EQ(end.DirectoryOffset, directory);
    return RVZipDirectory::ReadDirectory(std::string_view(tail).substr(0, static_cast<size_t>(end.DirectorySize)), end);
  };
  const std::vector<TRVZipDirEntry> fits = read(directory - 100, 50);
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].LocalOffset, directory - 100);
  EXPECT_EQ(fits[0].ExtentEnd, directory);
  for (const std::pair<uint64_t, uint64_t>& entry : std::vector<std::pair<uint64_t, uint64_t>>{
           {directory - 10, directory}, {directory / 2 + 1, directory / 2 + 1}, {directory, 0}, {directory - 29, 0}}) {
    SCOPED_TRACE(std::to_string(entry.first) + " + " + std::to_string(entry.second));
    EXPECT_NE(RVTest::ErrorOf([&] { read(entry.first, entry.second); }).find("lies outside the archive"), std::string::npos);
  }
}

// ---- ranges of a file (TRVServerAPI::FileGetRange) ----

TEST(RangeTest, ExactlyTheRangeAskedForOrNothing) {
  RVTest::HttpsServer server;
  TRVServerAPI api(server.Url("api/"), "Launcher", server.CaBundle());
  const std::string body = RVTest::SomeBytes(100000, 9);
  server.ServeFile("/ranges.zip", {.Body = body, .ETag = "\"e1\""});
  server.ServeFile("/whole.zip", {.Body = body, .Ranges = false});
  server.Handle("/other.zip", [](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.status = 206;
    aResponse.set_header("Content-Range", "bytes 0-9/100000");
    aResponse.set_content("0123456789", "application/zip");
  });
  std::string got;
  const TRVServerAPI::TByteSink sink = [&](const void* aData, size_t aCount) {
    got.append(static_cast<const char*>(aData), aCount);
  };

  TRVServerAPI::TRangeResult result = api.FileGetRange(server.Url("ranges.zip"), 5000, 20000, 100000, sink);
  EXPECT_TRUE(result.Served);
  EXPECT_EQ(result.Validator, "\"e1\"");
  EXPECT_EQ(got, body.substr(5000, 20000));
  EXPECT_EQ(server.RequestsTo("/ranges.zip").back().Header("Range"), "bytes=5000-24999");

  got.clear();
  result = api.FileGetRange(server.Url("whole.zip"), 5000, 20000, 100000, sink);
  EXPECT_FALSE(result.Served);
  EXPECT_EQ(got, "");

  EXPECT_EQ(RVTest::ErrorOf([&] { api.FileGetRange(server.Url("other.zip"), 50, 10, 100000, sink); }),
            "the server sent another range (bytes 0-9/100000)");
  // A file of another size than listed.
  EXPECT_EQ(RVTest::ErrorOf([&] { api.FileGetRange(server.Url("ranges.zip"), 0, 10, 99999, sink); }),
            "the server sent another range (bytes 0-9/100000)");
  EXPECT_NE(RVTest::ErrorOf([&] { api.FileGetRange(server.Url("missing.zip"), 0, 10, 100000, sink); }).find("404"),
            std::string::npos);
}

TEST(RangeTest, ASessionKeepsOneConnectionForAllItsRanges) {
  RVTest::HttpsServer server;
  TRVServerAPI api(server.Url("api/"), "Launcher", server.CaBundle());
  const std::string body = RVTest::SomeBytes(100000, 10);
  server.ServeFile("/ranges.zip", {.Body = body, .ETag = "\"e1\""});
  std::string got;
  const TRVServerAPI::TByteSink sink = [&](const void* aData, size_t aCount) {
    got.append(static_cast<const char*>(aData), aCount);
  };
  TRVServerAPI::TRangeSession session;
  for (int64_t offset : {0, 40000, 90000})
    api.FileGetRange(server.Url("ranges.zip"), offset, 10000, 100000, sink, nullptr, &session);
  EXPECT_EQ(got, body.substr(0, 10000) + body.substr(40000, 10000) + body.substr(90000, 10000));
  std::vector<RVTest::HttpsRequestRecord> requests = server.RequestsTo("/ranges.zip");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].RemotePort, requests[0].RemotePort);
  EXPECT_EQ(requests[2].RemotePort, requests[0].RemotePort);

  // Without a session every range has a connection of its own. Windows keeps idle connections per
  // WinHTTP session; Wine's WinHTTP shares them between sessions.
  if (RVTest::UnderWine()) GTEST_SKIP() << "Wine's WinHTTP shares idle connections between sessions";
  server.ClearRequests();
  for (int64_t offset : {0, 40000}) api.FileGetRange(server.Url("ranges.zip"), offset, 10, 100000, sink);
  requests = server.RequestsTo("/ranges.zip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].RemotePort, requests[0].RemotePort);
}

// The files that a repair or an installation leaves alone make one line: the count, then the first
// five names in order, then how many more.
TEST(RepairLines, FilesLeftAloneAreCountedInOneLine) {
  const struct {
    std::vector<std::string> Paths;
    std::string Line;
  } cases[] = {
      {{"notes.txt"}, "1 file that the build does not hold is left alone: \"notes.txt\""},
      {{"b", "a"}, "2 files that the build does not hold are left alone: \"a\", \"b\""},
      {{"f", "e", "d", "c", "b", "a"},
       "6 files that the build does not hold are left alone: \"a\", \"b\", \"c\", \"d\", \"e\" and 1 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(TRVRepair::LeftAloneLine(c.Paths), c.Line);
  std::vector<std::string> many;
  for (int i = 0; i < 1234; ++i) many.push_back("saves/slot" + std::to_string(10000 + i) + ".sav");
  const std::string line = TRVRepair::LeftAloneLine(many);
  EXPECT_EQ(line.rfind("1,234 files that the build does not hold are left alone: \"saves/slot10000.sav\", ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 15), " and 1,229 more") << line;
}
