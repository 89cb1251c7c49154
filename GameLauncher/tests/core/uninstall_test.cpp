// Removing the game from its folder: what the record names goes, the launcher's own files and the
// player's files stay, and the lines say what was left.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestSupport.h"
#include "RV_Files.h"
#include "RV_InstalledFiles.h"
#include "RV_Publish.h"
#include "RV_Uninstall.h"

using RVTest::SystemPath;

namespace {

// A game folder after some updates: the game's files (one with letters beyond ASCII), the
// launcher's own files, and the player's.
const std::vector<std::string> kGameFiles = {"Stonemoor.exe", "version", "data/world.pak", "data/Über Straße/Ölmühle.pak",
                                             "data/maps/moor.map"};
const std::vector<std::string> kLauncherFiles = {"Launcher.exe", "Launcher_old.exe", "hdiffz.dll", "Launcher.files",
                                                 "Launcher.state", "Launcher.listcache", ".rvupdate.lock",
                                                 "Uninstall.exe", "logs/Launcher_2026-01-01_10-00-00.log", ".rvupdate/downloads/part"};
const std::vector<std::string> kPlayerFiles = {"saves/slot1.sav", "data/maps/my own.map", "screenshots/Bild 1.png"};

void MakeFolder(const RVTest::TempDir& aDir) {
  for (const std::string& path : kGameFiles) RVTest::WriteFile(aDir / SystemPath(path), "game " + path);
  for (const std::string& path : kLauncherFiles) RVTest::WriteFile(aDir / SystemPath(path), "launcher " + path);
  for (const std::string& path : kPlayerFiles) RVTest::WriteFile(aDir / SystemPath(path), "player " + path);
}

// The record as the launcher writes it (script paths): the game's files, and the launcher when a
// build carried it.
std::vector<std::string> Record() {
  std::vector<std::string> record;
  for (std::string path : kGameFiles) {
    std::replace(path.begin(), path.end(), '/', '\\');
    record.push_back(path);
  }
  record.push_back("Launcher.exe");
  record.push_back("hdiffz.dll");
  return record;
}

std::vector<std::string> Sorted(std::vector<std::string> aPaths) {
  std::sort(aPaths.begin(), aPaths.end());
  return aPaths;
}

// The uninstall run in aFolder as its working folder, its standard output into aOutput.
int RunIn(const std::string& aFolder, const std::string& aLog, std::ostringstream& aOutput,
          const TRVServerSettings& aServer = TRVServerSettings::BuiltIn()) {
  struct TRestore {
    std::streambuf* Saved;
    ~TRestore() { std::cout.rdbuf(Saved); }
  } restore{std::cout.rdbuf(aOutput.rdbuf())};
  RVTest::ScopedCurrentDir current(aFolder);
  return RVUninstall::Run(aLog, aServer);
}

}  // namespace

TEST(Uninstall, RemovesTheRecordedFilesAndTheFoldersTheyEmptied) {
  RVTest::TempDir dir;
  MakeFolder(dir);
  const RVUninstall::TOutcome outcome = RVUninstall::RemoveGameFiles(dir.Path(), Record());
  EXPECT_TRUE(outcome.Known);
  EXPECT_EQ(outcome.Removed, static_cast<int>(kGameFiles.size()));
  EXPECT_TRUE(outcome.Failed.empty());
  for (const std::string& path : kGameFiles) EXPECT_FALSE(RVFiles::PathExists(dir / SystemPath(path))) << path;
  // Emptied by the removal: gone; "data\maps" holds a file of the player's.
  EXPECT_FALSE(RVFiles::PathExists(dir / SystemPath("data/Über Straße")));
  EXPECT_TRUE(RVFiles::DirectoryExists(dir / SystemPath("data/maps")));
  // The launcher's own files stay for the uninstaller, recorded or not; so do the player's.
  for (const std::string& path : kLauncherFiles) EXPECT_TRUE(RVFiles::FileExists(dir / SystemPath(path))) << path;
  for (const std::string& path : kPlayerFiles) EXPECT_TRUE(RVFiles::FileExists(dir / SystemPath(path))) << path;
  std::vector<std::string> player;
  for (const std::string& path : kPlayerFiles) player.push_back(SystemPath(path));
  EXPECT_EQ(Sorted(outcome.LeftAlone), Sorted(player));
  EXPECT_EQ(RVUninstall::Lines(outcome),
            (std::vector<std::string>{"Removed 5 files that the game installed",
                                      "3 files that the game did not install are left alone: \"" +
                                          SystemPath("data/maps/my own.map") + "\", \"" + SystemPath("saves/slot1.sav") +
                                          "\", \"" + SystemPath("screenshots/Bild 1.png") + "\""}));
}

// Without a record nothing is known to be the game's: everything stays, and the line says so.
TEST(Uninstall, WithoutARecordNothingIsRemoved) {
  RVTest::TempDir dir;
  MakeFolder(dir);
  const RVUninstall::TOutcome outcome = RVUninstall::RemoveGameFiles(dir.Path(), std::nullopt);
  EXPECT_FALSE(outcome.Known);
  EXPECT_EQ(outcome.Removed, 0);
  for (const std::string& path : kGameFiles) EXPECT_TRUE(RVFiles::FileExists(dir / SystemPath(path))) << path;
  EXPECT_EQ(RVUninstall::Lines(outcome),
            std::vector<std::string>{"The game's files are left in place: there is no record of the files that "
                                     "the game installed (Launcher.files)"});
}

// A record names paths inside the folder only: one that leads out of it, or into the launcher's
// staging folder, removes nothing there and is reported; a file already gone is no failure.
TEST(Uninstall, PathsOutsideTheFolderAreNeverRemoved) {
  RVTest::TempDir dir;
  const std::string game = dir / SystemPath("game/");
  RVTest::WriteFile(dir / "outside.txt", "not the game's");
  RVTest::WriteFile(game + "version", "r300");
  const RVUninstall::TOutcome outcome =
      RVUninstall::RemoveGameFiles(game, std::vector<std::string>{"..\\outside.txt", "version", "gone.pak"});
  EXPECT_TRUE(RVFiles::FileExists(dir / "outside.txt"));
  EXPECT_FALSE(RVFiles::FileExists(game + "version"));
  EXPECT_EQ(outcome.Removed, 1);
  ASSERT_EQ(outcome.Failed.size(), 1u);
  EXPECT_NE(outcome.Failed[0].find("..\\outside.txt"), std::string::npos) << outcome.Failed[0];
  EXPECT_TRUE(outcome.LeftAlone.empty());
}

TEST(Uninstall, LinesCountAndNameTheFilesLeftAlone) {
  const struct {
    std::vector<std::string> LeftAlone;
    std::string Line;
  } cases[] = {
      {{"saves\\slot1.sav"}, "1 file that the game did not install is left alone: \"saves\\slot1.sav\""},
      {{"f", "e", "d", "c", "b", "a"},
       "6 files that the game did not install are left alone: \"a\", \"b\", \"c\", \"d\", \"e\" and 1 more"},
  };
  for (const auto& c : cases) {
    RVUninstall::TOutcome outcome;
    outcome.Known = true;
    outcome.Removed = 1;
    outcome.LeftAlone = c.LeftAlone;
    EXPECT_EQ(RVUninstall::Lines(outcome), (std::vector<std::string>{"Removed 1 file that the game installed", c.Line}));
  }
  RVUninstall::TOutcome nothingLeft;
  nothingLeft.Known = true;
  EXPECT_EQ(RVUninstall::Lines(nothingLeft), std::vector<std::string>{"Removed 0 files that the game installed"});
}

TEST(Uninstall, TheLauncherOwnFilesAreKnownInEitherPathForm) {
  for (const char* path : {"Launcher.exe", "hdiffz.dll", "Launcher.files", "Launcher.state", "Uninstall.exe",
                           "Launcher.listcache", "LauncherWindow_old.so", "logs\\Launcher_1.log", "logs/Launcher_1.log", ".rvupdate\\journal", ".rvupdate.lock"})
    EXPECT_TRUE(RVUninstall::IsLauncherOwnFile(path)) << path;
  for (const char* path : {"Stonemoor.exe", "version", "saves\\slot1.sav", "logs.txt", "data\\Launcher.exe"})
    EXPECT_FALSE(RVUninstall::IsLauncherOwnFile(path)) << path;
}

// The run of "--uninstall" in the game folder: the record is read from the folder, the outcome's
// lines go to the output and the run log, and the exit code is 0.
TEST(Uninstall, RunReadsTheRecordOfTheWorkingFolder) {
  RVTest::TempDir dir;
  MakeFolder(dir);
  RVFiles::WriteAllBytes(dir / "Launcher.files", RVInstalledFiles::Text(Record()));
  RVTest::TempDir logs;  // the user's own folder, outside the game
  const std::string log = logs / "uninstall.log";
  std::ostringstream output;
  const int exitCode = RunIn(dir.Path(), log, output);
  EXPECT_EQ(exitCode, 0) << output.str();
  for (const std::string& path : kGameFiles) EXPECT_FALSE(RVFiles::PathExists(dir / SystemPath(path))) << path;
  EXPECT_TRUE(RVFiles::FileExists(dir / SystemPath("saves/slot1.sav")));
  EXPECT_NE(output.str().find("Removed 5 files that the game installed"), std::string::npos) << output.str();
  EXPECT_NE(RVTest::ReadFile(log).find("3 files that the game did not install are left alone"), std::string::npos);
}

// A game that an older launcher installed has no record: "--uninstall" asks the update server for
// the published manifest of the installed revision's full build and removes what it names. A list
// without that manifest leaves every file of the game in place.
TEST(Uninstall, WithoutARecordThePublishedManifestOfTheInstalledRevisionNamesTheGameFiles) {
  const std::string api = "index.php/apps/rodizizedaru/api/1.0/";
  const std::string name = "Stonemoor Alpha r200.zip";
  const RVTest::TTree build = {{"version", "r200\r\n"},
                               {"Stonemoor.exe", RVTest::SomeBytes(5000, 1)},
                               {"data/", ""},
                               {"data/world.pak", RVTest::SomeBytes(7000, 2)},
                               {"data/Über Straße/", ""},
                               {"data/Über Straße/Ölmühle.pak", "mill"}};
  for (const bool manifest : {true, false}) {
    SCOPED_TRACE(manifest ? "the list gives the manifest" : "the list gives none");
    RVTest::HttpsServer server;
    RVTest::TempDir www;
    RVTest::ZipBuild(www / name, build);
    std::vector<std::string> warnings;
    RVPublish::WriteFileList(www.Path(), server.Url("files/"), &warnings);
    ASSERT_EQ(warnings, std::vector<std::string>{});
    nlohmann::json list = nlohmann::json::parse(RVTest::ReadFile(www / "sm_files"));
    if (!manifest) list[0].erase("manifest");
    server.Serve("/" + api + "sm_files", list.dump(), "application/json");
    server.Serve("/files/" + name, RVTest::ReadFile(www / name));
    server.Serve("/files/" + RVPublish::ManifestName(name), RVTest::ReadFile(www / RVPublish::ManifestName(name)));

    RVTest::TempDir dir;
    RVTest::MakeTree(dir.Path(), build);
    for (const std::string& path : kPlayerFiles) RVTest::WriteFile(dir / SystemPath(path), "player " + path);
    RVTest::WriteFile(dir / "Launcher.exe", "launcher");
    RVTest::TempDir logs;
    std::ostringstream output;
    const int exitCode = RunIn(dir.Path(), logs / "uninstall.log", output, {server.Url(api), server.CaBundle(), ""});
    EXPECT_EQ(exitCode, 0) << output.str();
    const std::string log = RVTest::ReadFile(logs / "uninstall.log");
    for (const auto& [path, content] : build)
      if (path.back() != '/') EXPECT_EQ(RVFiles::FileExists(dir / SystemPath(path)), !manifest) << path;
    EXPECT_TRUE(RVFiles::DirectoryExists(dir / "data")) << "the player's map keeps data/";
    for (const std::string& path : kPlayerFiles) EXPECT_TRUE(RVFiles::FileExists(dir / SystemPath(path))) << path;
    EXPECT_TRUE(RVFiles::FileExists(dir / "Launcher.exe"));
    if (manifest) {
      EXPECT_FALSE(RVFiles::DirectoryExists(dir / SystemPath("data/Über Straße"))) << "emptied by the removal";
      EXPECT_NE(log.find("The manifest of the installed revision names 4 files of the game"), std::string::npos) << log;
      EXPECT_NE(output.str().find("Removed 4 files that the game installed"), std::string::npos) << output.str();
      EXPECT_NE(output.str().find("3 files that the game did not install are left alone"), std::string::npos);
    } else {
      EXPECT_NE(output.str().find("The game's files are left in place: there is no record"), std::string::npos)
          << output.str();
    }
    EXPECT_EQ(server.RequestsTo("/files/" + RVPublish::ManifestName(name)).size(), manifest ? 1u : 0u);
    EXPECT_EQ(server.RequestsTo("/files/" + name).size(), 0u) << "the build itself is never fetched";
  }
}
