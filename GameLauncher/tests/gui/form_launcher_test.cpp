// Launcher mode through the real window against an HTTPS server on 127.0.0.1: the version
// check's texts and button states, and the update with its progress bar.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "GuiTestSupport.h"
#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestUpdateServer.h"
#include "RVTestPatchArchive.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_ListSignature.h"

using namespace RVGuiTest;

namespace {

using RVTest::kFileList;
using RVTest::UpdateServer;

const QStringList kLatest = {"Checking for available versions ..", "Successfully acquired list of versions from the server",
                             "You have the latest game version"};

QPushButton* Button(QWidget& aForm, const char* aName) { return Control<QPushButton>(aForm, aName); }

bool CheckFinished(QWidget& aForm) { return Button(aForm, "btnVersionCheck")->isEnabled(); }

bool UpdateFinished(QWidget& aForm) { return Button(aForm, "btnLaunch")->isEnabled(); }

QColor BarColour(QWidget& aForm) { return Control<QProgressBar>(aForm, "pbProgress")->palette().color(QPalette::Highlight); }

// A patch from aFrom to aTo that changes the version file and adds one file.
std::string GoodPatch(int aFrom, int aTo) {
  const std::string from = "r" + std::to_string(aFrom), to = "r" + std::to_string(aTo);
  return RVTest::PatchArchive(from + "-" + to)
      .Patch("version", from + "\r\n", to + "\r\n")
      .AddFile("data\\" + to + ".txt", "content of " + to)
      .Bytes();
}

}  // namespace

// The status texts of the check, one server list per verdict.
TEST(FormLauncher, VersionCheckTexts) {
  const struct {
    const char* Label;
    std::vector<std::string> Listed;
    QStringList Lines;
    bool UpdateEnabled;
  } cases[] = {
      {"latest", {"Stonemoor Alpha r100.zip", "Stonemoor Alpha r50-r100.zip"}, kLatest, false},
      {"one patch",
       {"Stonemoor Alpha r100-r200.zip"},
       {kLatest[0], kLatest[1], "There is a newer version out! Patch available:", "100 -> 200 (1kb)"},
       true},
      {"three patches",
       {"Stonemoor Alpha r100-r200.zip", "Stonemoor Alpha r200-r300.zip", "Stonemoor Alpha r300-r400.zip"},
       {kLatest[0], kLatest[1], "There is a newer version out! Patch available:", "100 -> 200 (1kb)", "200 -> 300 (1kb)",
        "300 -> 400 (1kb)"},
       true},
      // A full build without a chain: the repair from it is offered.
      {"full build only",
       {"Stonemoor Alpha r300.zip"},
       {kLatest[0], kLatest[1], "There is a newer version out (Stonemoor Alpha r300.zip)! You need a full version download",
        "\"Repair\" brings the game to \"Stonemoor Alpha r300.zip\" (1kb): only the files that differ are fetched, "
        "files that the game did not install are left alone"},
       true},
      {"other branch only",
       {"Stonemoor Alpha wip r300.zip"},
       {kLatest[0], kLatest[1], "There is no information on the server about your game version.",
        "You may need to download full game version from the website or Discord"},
       false},
  };
  for (const auto& c : cases) {
    GameFolder game;
    MessageBoxRecorder boxes;
    UpdateServer server;
    for (const auto& name : c.Listed) server.List(name);
    RVTest::WriteFile(game / "version", "r100\r\n");
    TForm1 form({}, server.Settings());
    ASSERT_TRUE(WaitForStart(form)) << c.Label;
    EXPECT_EQ(Control<QLabel>(form, "lbVersion")->text(), "Current game version: \"r100\"") << c.Label;
    ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); })) << c.Label;
    EXPECT_EQ(LogLines(form), c.Lines) << c.Label << ": " << LogLines(form).join("|").toStdString();
    EXPECT_EQ(Button(form, "btnUpdate")->isEnabled(), c.UpdateEnabled) << c.Label;
    EXPECT_EQ(Button(form, "btnUpdate")->text(), std::string(c.Label) == "full build only" ? "Repair" : "Update") << c.Label;
    EXPECT_TRUE(Button(form, "btnLaunch")->isEnabled()) << c.Label;
    EXPECT_TRUE(boxes.Boxes().empty()) << c.Label;
  }
}

// The server answers with an error status: the error line, the advice, "Update" stays disabled;
// "Version check" asks again and clears the log first.
TEST(FormLauncher, ServerErrorAndRetry) {
  GameFolder game;
  MessageBoxRecorder boxes;
  UpdateServer server;
  server.Server().ServeStatus(kFileList, 503);
  RVTest::WriteFile(game / "version", "r100\r\n");
  TForm1 form({}, server.Settings());
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  QStringList lines = LogLines(form);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[1].startsWith("Update server error: ")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], "You may need to retry or check and download full game version from the website or Discord");
  EXPECT_FALSE(Button(form, "btnUpdate")->isEnabled());

  server.List("Stonemoor Alpha r100.zip");
  Button(form, "btnVersionCheck")->click();
  EXPECT_FALSE(Button(form, "btnVersionCheck")->isEnabled());
  EXPECT_EQ(LogLines(form), QStringList({kLatest[0]}));
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  EXPECT_EQ(LogLines(form), kLatest);
  EXPECT_EQ(server.Server().RequestsTo(kFileList).size(), 2u);
  EXPECT_TRUE(boxes.Boxes().empty());
}

// A window built with a public key: a list that the key did not sign is refused with the server
// error and its advice; the same list signed with it is taken.
TEST(FormLauncher, SignedListsOnly) {
  GameFolder game;
  MessageBoxRecorder boxes;
  UpdateServer server;
  const RVCrypto::TRVEd25519KeyPair key = RVCrypto::Ed25519Generate();
  const RVCrypto::TRVEd25519KeyPair other = RVCrypto::Ed25519Generate();
  RVTest::WriteFile(game / "version", "r100\r\n");
  TRVServerSettings settings = server.Settings();
  settings.PublicKeys = RVCrypto::Base64Encode(key.PublicKey);
  const std::string listed = R"([{"name":"Stonemoor Alpha r100.zip","size":1,"url":"https://h/a.zip","sha256":")" +
                             std::string(64, '0') + R"("}])";
  server.Server().Serve(kFileList, listed, "application/json");
  const int64_t now = RVListSignature::Now();
  const auto sign = [&](const RVCrypto::TRVEd25519KeyPair& aKey) {
    server.Server().Serve(std::string(kFileList) + ".sig",
                          TRVListSignature::NewSigned(listed, now, now + 3600, {aKey.PrivateKeyPem}).ToText());
  };

  sign(other);
  TForm1 form({}, settings);
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  EXPECT_EQ(LogLines(form), QStringList({kLatest[0],
                                         "Update server error: The file list is not signed with a key that this "
                                         "launcher trusts",
                                         "You may need to retry or check and download full game version from the "
                                         "website or Discord"}));
  EXPECT_FALSE(Button(form, "btnUpdate")->isEnabled());

  sign(key);
  Button(form, "btnVersionCheck")->click();
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  EXPECT_EQ(LogLines(form), kLatest);
  EXPECT_TRUE(boxes.Boxes().empty());
}

// The game without its version file: the unknown version at once, without asking the server.
TEST(FormLauncher, UnknownInstalledVersionAsksNobody) {
  GameFolder game;
  RVTest::WriteFile(game / "Stonemoor.exe", "game");
  MessageBoxRecorder boxes;
  UpdateServer server;
  server.List("Stonemoor Alpha r100.zip");
  TForm1 form({}, server.Settings());
  ASSERT_TRUE(WaitForStart(form));
  EXPECT_TRUE(CheckFinished(form));
  EXPECT_EQ(Control<QLabel>(form, "lbVersion")->text(), "Current game version: \"Unknown\"");
  EXPECT_EQ(LogLines(form), QStringList({"There is no information on the server about your game version.",
                                         "You may need to download full game version from the website or Discord"}));
  QApplication::processEvents();
  EXPECT_TRUE(server.Server().RequestsTo(kFileList).empty());
}

// A reply that is no file list: the error box; the check's buttons stay disabled.
TEST(FormLauncher, BadFileListShowsTheError) {
  GameFolder game;
  MessageBoxRecorder boxes;
  UpdateServer server;
  server.Server().Serve(kFileList, "[{\"name\": {\"not\": \"a string\"}}]", "application/json");
  RVTest::WriteFile(game / "version", "r100\r\n");
  TForm1 form({}, server.Settings());
  ASSERT_TRUE(WaitFor([&] { return !boxes.Boxes().empty(); }));
  EXPECT_EQ(boxes.Boxes()[0].first, "Launcher");
  EXPECT_FALSE(Button(form, "btnVersionCheck")->isEnabled());
  EXPECT_FALSE(Button(form, "btnUpdate")->isEnabled());
  EXPECT_TRUE(Button(form, "btnLaunch")->isEnabled());
}

// An archive in the game folder takes part in the chain like a server bundle.
TEST(FormLauncher, LocalArchiveJoinsTheChain) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  UpdateServer server;
  server.List("Stonemoor Alpha r100.zip");
  RVTest::WriteFile(game / "version", "r100\r\n");
  RVTest::PatchArchive("r100-r200").AddFile("a.txt", "a").SaveToFile(game / "Stonemoor Alpha r100-r200.zip");
  TForm1 form({}, server.Settings());
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  const QStringList lines = LogLines(form);
  ASSERT_EQ(lines.size(), 4) << lines.join("|").toStdString();
  EXPECT_EQ(lines[2], "There is a newer version out! Patch available:");
  EXPECT_TRUE(lines[3].startsWith("100 -> 200 (")) << lines[3].toStdString();
  EXPECT_TRUE(Button(form, "btnUpdate")->isEnabled());
}

// One patch that succeeds: the bar goes green and reaches 100 with the last report, then the new
// check sets it back to 0, shows the new version and ends in "You have the latest game version".
TEST(FormLauncher, UpdateSucceeds) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  UpdateServer server;
  server.Publish("Stonemoor Alpha r100-r200.zip", GoodPatch(100, 200));
  RVTest::WriteFile(game / "version", "r100\r\n");
  TForm1 form({}, server.Settings());
  form.show();
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  ASSERT_TRUE(Button(form, "btnUpdate")->isEnabled());

  auto* bar = Control<QProgressBar>(form, "pbProgress");
  std::vector<int> positions;
  QObject::connect(bar, &QProgressBar::valueChanged, [&](int aValue) { positions.push_back(aValue); });
  Button(form, "btnUpdate")->click();
  for (const char* button : {"btnLaunch", "btnVersionCheck"}) EXPECT_FALSE(Button(form, button)->isEnabled());
  EXPECT_EQ(Button(form, "btnUpdate")->text(), "Stop");
  EXPECT_EQ(BarColour(form), QColor(0, 128, 0));
  EXPECT_EQ(bar->value(), 0);

  ASSERT_TRUE(WaitFor([&] { return UpdateFinished(form) && CheckFinished(form); })) << LogLines(form).join("\n").toStdString();
  EXPECT_EQ(LogLines(form), kLatest);
  EXPECT_EQ(Control<QLabel>(form, "lbVersion")->text(), "Current game version: \"r200\"");
  EXPECT_EQ(RVTest::ReadFile(game / "data/r200.txt"), "content of r200");
  ASSERT_GE(positions.size(), 2u);
  EXPECT_EQ(positions[positions.size() - 2], 100) << "the last report of the update";
  EXPECT_EQ(positions.back(), 0) << "the check that follows";
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end() - 1));
  EXPECT_EQ(BarColour(form), QColor(0, 128, 0)) << "the bar stays green";
  EXPECT_FALSE(Button(form, "btnUpdate")->isEnabled());
  // The update's own lines are in the run log only.
  const std::string logFile = RVTest::ReadFile(form.LogName());
  EXPECT_NE(logFile.find("Downloading \"Stonemoor Alpha r100-r200.zip\" ..\r\n"), std::string::npos);
  EXPECT_TRUE(boxes.Boxes().empty());
  SaveScreenshot(form, "form_updated");
}

// The second of three patches fails: the bar turns red and stays where it was, the failure text
// ends the log, all buttons come back; a retry turns the bar green again from 0.
TEST(FormLauncher, UpdateFailsAndRetries) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  UpdateServer server;
  server.Publish("Stonemoor Alpha r100-r200.zip", GoodPatch(100, 200));
  // Its script expects a file content that the game folder does not have.
  server.Publish("Stonemoor Alpha r200-r300.zip",
                 RVTest::PatchArchive("r200-r300").Delete("data\\r200.txt", "some other content").Bytes());
  server.Publish("Stonemoor Alpha r300-r400.zip", GoodPatch(300, 400));
  RVTest::WriteFile(game / "version", "r100\r\n");
  TForm1 form({}, server.Settings());
  form.show();
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  ASSERT_TRUE(Button(form, "btnUpdate")->isEnabled());

  for (int attempt = 0; attempt < 2; ++attempt) {
    Button(form, "btnUpdate")->click();
    EXPECT_EQ(BarColour(form), QColor(0, 128, 0)) << attempt;
    EXPECT_EQ(Control<QProgressBar>(form, "pbProgress")->value(), 0) << attempt;
    ASSERT_TRUE(WaitFor([&] { return UpdateFinished(form); })) << attempt;
    EXPECT_EQ(BarColour(form), QColor(255, 0, 0)) << attempt;
    const QStringList lines = LogLines(form);
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({"Patch could not be applied automatically", "Please download full game version"}));
    for (const char* button : {"btnLaunch", "btnVersionCheck", "btnUpdate"}) EXPECT_TRUE(Button(form, button)->isEnabled()) << attempt;
    // The first attempt applied the first patch and stopped in the second: a third of the way or more.
    if (attempt == 0) EXPECT_GE(Control<QProgressBar>(form, "pbProgress")->value(), 33);
  }
  SaveScreenshot(form, "form_update_failed");
  EXPECT_TRUE(boxes.Boxes().empty());
}

// meLog shows a download as one line that counted up in place, between the line that announced
// it and the one that closed it; here it stays on screen, as the update fails after it.
TEST(FormLauncher, ADownloadIsOneLineInTheLog) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  UpdateServer server;
  const std::string name = "Stonemoor Alpha r100-r200.zip";
  // Several updates of 2 MiB; its script then expects a file content that the game does not have.
  const std::string patch = RVTest::PatchArchive("r100-r200")
                                .AddFile("data\\big.bin", std::string(7 << 20, 'x'))
                                .Delete("data\\r100.txt", "some other content")
                                .Stored()
                                .Bytes();
  server.Publish(name, patch);
  RVTest::WriteFile(game / "version", "r100\r\n");
  RVTest::WriteFile(game / "data/r100.txt", "content of r100");
  TForm1 form({}, server.Settings());
  form.show();
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  ASSERT_TRUE(Button(form, "btnUpdate")->isEnabled()) << LogLines(form).join(" | ").toStdString();
  Button(form, "btnUpdate")->click();
  ASSERT_TRUE(WaitFor([&] { return UpdateFinished(form); }));
  const QStringList lines = LogLines(form);
  const QString announced = QString::fromStdString("Downloading \"" + name + "\" ..");
  const QString counting = QString::fromStdString("Downloading \"" + name + "\": ");
  const QStringList inPlace = lines.filter(QRegularExpression("^" + QRegularExpression::escape(counting)));
  ASSERT_EQ(inPlace.size(), 1) << lines.join(" | ").toStdString();
  const qsizetype at = lines.indexOf(inPlace[0]);
  ASSERT_GE(at, 1);
  EXPECT_EQ(lines[at - 1], announced);
  const std::string size = std::to_string(patch.size());
  ASSERT_LT(at + 1, lines.size());
  EXPECT_EQ(lines[at + 1].toStdString(), "Downloaded " + size + "/" + size + " bytes");
  EXPECT_EQ(lines.back(), "Please download full game version");
  EXPECT_TRUE(boxes.Boxes().empty());
}

// Closing while an update runs: the window says it is finishing, stays responsive, stops the
// worker at a safe point, then closes; the game folder is left as it was.
TEST(FormLauncher, CloseDuringUpdateStopsFirst) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  UpdateServer server;
  const std::string slowPath = "/files/slow.zip";
  const std::string patch = GoodPatch(100, 200);
  server.Server().Handle(slowPath, [&](const httplib::Request&, httplib::Response& aResponse) {
    server.Server().Sleep(std::chrono::seconds(20));
    aResponse.set_content(patch, "application/zip");
  });
  server.Server().Serve(kFileList,
                        nlohmann::json::array({{{"name", "Stonemoor Alpha r100-r200.zip"},
                                                {"size", patch.size()},
                                                {"url", server.Server().Url(slowPath.substr(1))}}})
                            .dump(),
                        "application/json");
  RVTest::WriteFile(game / "version", "r100\r\n");
  {
    TForm1 form({}, server.Settings());
    form.show();
    ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
    Button(form, "btnUpdate")->click();
    ASSERT_TRUE(WaitFor([&] { return !server.Server().RequestsTo(slowPath).empty(); }));

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    form.close();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.windowTitle().endsWith("(closing)")) << form.windowTitle().toStdString();
    EXPECT_EQ(LogLines(form).last(), "Finishing the current update step before closing ..");
    ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
    EXPECT_GT(ticks, 0) << "the event loop ran while the update stopped";
    EXPECT_EQ(LogLines(form).last(), "Finishing the current update step before closing ..") << "no report after the close";
    const std::string logFile = RVTest::ReadFile(form.LogName());
    EXPECT_EQ(logFile.substr(logFile.size() - 53), "Finishing the current update step before closing ..\r\n");
  }
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r100\r\n");
  EXPECT_FALSE(RVFiles::PathExists(game / "data"));
  EXPECT_TRUE(boxes.Boxes().empty());
}

// A file list reply that reached the main thread's queue before "Play!" or a close click is
// dropped: it neither reloads the bundles nor shows an error box after the game has started.
TEST(FormLauncher, ReplyQueuedBeforePlayOrCloseIsDropped) {
  for (const bool play : {true, false}) {
    SCOPED_TRACE(play ? "Play!" : "close");
    GameFolder game;
    MessageBoxRecorder boxes;
    RVTest::WriteFile(game / "Stonemoor.exe", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(game / "Stonemoor.exe", std::filesystem::perms::owner_all);
    UpdateServer server;
    // A reply whose handling would end in an error box.
    server.Server().Serve(kFileList, "this is no file list", "application/json");
    RVTest::WriteFile(game / "version", "r100\r\n");
    TForm1 form({}, server.Settings());
    form.show();
    ASSERT_TRUE(WaitForStart(form));
    // The request thread has queued its reply once it has ended; the event loop has not run since.
    for (int i = 0; i < 6000 && (server.Server().RequestsTo(kFileList).empty() || ThreadRunning("TRVMossgate.RequestAsync"));
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ThreadRunning("TRVMossgate.RequestAsync"));
    if (play)
      Button(form, "btnLaunch")->click();
    else
      form.close();
    EXPECT_FALSE(form.isVisible());
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
    EXPECT_TRUE(boxes.Boxes().empty()) << boxes.Texts().join("|").toStdString();
    EXPECT_EQ(LogLines(form), QStringList({"Checking for available versions .."}));
  }
}

// An error of "Update" before the worker starts (here a "version" that has become a folder since
// the check): the error box, and the three buttons come back.
TEST(FormLauncher, UpdateThatCannotStartRestoresTheButtons) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  UpdateServer server;
  server.Publish("Stonemoor Alpha r100-r200.zip", GoodPatch(100, 200));
  RVTest::WriteFile(game / "version", "r100\r\n");
  TForm1 form({}, server.Settings());
  form.show();
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  ASSERT_TRUE(Button(form, "btnUpdate")->isEnabled());

  std::filesystem::remove(game / "version");
  std::filesystem::create_directory(game / "version");
  Button(form, "btnUpdate")->click();
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].first, "Launcher");
  EXPECT_EQ(boxes.Boxes()[0].second, QString::fromStdString("Cannot open file \"" + game / "version" + "\". Is a directory"));
  for (const char* button : {"btnLaunch", "btnVersionCheck", "btnUpdate"}) EXPECT_TRUE(Button(form, button)->isEnabled()) << button;
  QApplication::processEvents();
  EXPECT_TRUE(server.Server().RequestsTo("/files/0.zip").empty()) << "no worker started";
}

// A game too old for any chain, with a damaged file: "Update" is captioned "Repair" and brings it
// to the full build; the check that follows finds it up to date and the caption is "Update" again.
TEST(FormLauncher, RepairFromTheFullBuild) {
  GameFolder game;
  MessageBoxRecorder boxes;
  UpdateServer server;
  RVTest::TempDir work;
  const RVTest::TTree build = {{"version", "r300\r\n"}, {"data/", ""}, {"data/a.txt", "new a"}, {"data/b.txt", "b"}};
  RVTest::ZipBuild(work / "build.zip", build);
  server.PublishBuild("Stonemoor Alpha r300.zip", RVTest::ReadFile(work / "build.zip"));
  RVTest::MakeTree(game.Path(), {{"version", "r100\r\n"}, {"data/", ""}, {"data/a.txt", "old a"}, {"data/b.txt", "damaged"}});
  TForm1 form({}, server.Settings());
  form.show();
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  EXPECT_TRUE(Button(form, "btnUpdate")->isEnabled());
  EXPECT_EQ(Button(form, "btnUpdate")->text(), "Repair");
  EXPECT_TRUE(LogLines(form).last().startsWith("\"Repair\" brings the game to \"Stonemoor Alpha r300.zip\""));

  Button(form, "btnUpdate")->click();
  EXPECT_FALSE(Button(form, "btnLaunch")->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return UpdateFinished(form) && CheckFinished(form); }));
  EXPECT_EQ(LogLines(form), kLatest);
  EXPECT_EQ(Button(form, "btnUpdate")->text(), "Update");
  EXPECT_FALSE(Button(form, "btnUpdate")->isEnabled());
  EXPECT_EQ(RVTest::GameFilesOf(game.Path()), RVTest::FilesOf(build));
  const QStringList logFile = QString::fromStdString(RVTest::ReadFile(form.LogName())).split('\n');
  EXPECT_TRUE(logFile.filter("Checking 3 files ..").size() >= 1);
  EXPECT_TRUE(logFile.filter(QRegularExpression("^Fetching 3 files, .* of .*")).size() >= 1);
  EXPECT_TRUE(boxes.Boxes().empty());
}

// "--repair" on a game that the check finds up to date: the window opens, the repair starts at
// once after the check and fixes the damaged file; "--repair" is never taken for a build archive.
TEST(FormLauncher, RepairSwitchStartsTheRepairAtOnce) {
  GameFolder game;
  MessageBoxRecorder boxes;
  UpdateServer server;
  RVTest::TempDir work;
  const RVTest::TTree build = {{"version", "r300\r\n"}, {"Stonemoor.exe", "game"}, {"data/", ""}, {"data/a.txt", "a"}};
  RVTest::ZipBuild(work / "build.zip", build);
  server.PublishBuild("Stonemoor Alpha r300.zip", RVTest::ReadFile(work / "build.zip"));
  RVTest::MakeTree(game.Path(), build);
  RVTest::WriteFile(game / "data/a.txt", "damaged");
  TForm1 form({"--repair"}, server.Settings());
  EXPECT_EQ(form.windowTitle(), "Stonemoor Alpha launcher");
  ASSERT_TRUE(WaitFor([&] { return RVTest::ReadFile(game / "data/a.txt") == "a"; }));
  ASSERT_TRUE(WaitFor([&] { return UpdateFinished(form) && CheckFinished(form); }));
  EXPECT_EQ(LogLines(form), kLatest);
  EXPECT_EQ(Button(form, "btnUpdate")->text(), "Update");
  EXPECT_EQ(RVTest::GameFilesOf(game.Path()), RVTest::FilesOf(build));
  EXPECT_TRUE(boxes.Boxes().empty());
}

// An update that fails advising a full download, with a full build on the server: the window adds
// the repair's line after the failure and "Update" becomes "Repair", which brings the game to the
// build.
TEST(FormLauncher, AFailedUpdateOffersTheRepair) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  UpdateServer server;
  RVTest::TempDir work;
  // Its script expects a file content that the game folder does not have.
  server.Publish("Stonemoor Alpha r100-r200.zip",
                 RVTest::PatchArchive("r100-r200").Delete("data\\a.txt", "some other content").Bytes());
  const RVTest::TTree build = {{"version", "r200\r\n"}, {"hdiffz.dll", RVTest::ReadFile(game / "hdiffz.dll")}, {"data/", ""},
                               {"data/b.txt", "b"}};
  RVTest::ZipBuild(work / "build.zip", build);
  server.PublishBuild("Stonemoor Alpha r200.zip", RVTest::ReadFile(work / "build.zip"));
  RVTest::MakeTree(game.Path(), {{"version", "r100\r\n"}, {"data/", ""}, {"data/a.txt", "a"}});
  TForm1 form({}, server.Settings());
  form.show();
  ASSERT_TRUE(WaitFor([&] { return CheckFinished(form); }));
  EXPECT_EQ(Button(form, "btnUpdate")->text(), "Update");

  Button(form, "btnUpdate")->click();
  ASSERT_TRUE(WaitFor([&] { return UpdateFinished(form); }));
  const QStringList lines = LogLines(form);
  ASSERT_GE(lines.size(), 3);
  EXPECT_EQ(lines.mid(lines.size() - 3, 2), QStringList({"Patch could not be applied automatically", "Please download full game version"}));
  EXPECT_TRUE(lines.last().startsWith("\"Repair\" brings the game to \"Stonemoor Alpha r200.zip\"")) << lines.last().toStdString();
  EXPECT_EQ(Button(form, "btnUpdate")->text(), "Repair");

  Button(form, "btnUpdate")->click();
  ASSERT_TRUE(WaitFor([&] { return UpdateFinished(form) && CheckFinished(form); }));
  EXPECT_EQ(LogLines(form), kLatest);
  EXPECT_EQ(Button(form, "btnUpdate")->text(), "Update");
  // The game's own file that the build does not hold stays.
  RVTest::TTree expected = RVTest::FilesOf(build);
  expected["data/a.txt"] = "a";
  EXPECT_EQ(RVTest::GameFilesOf(game.Path()), expected);
  EXPECT_TRUE(boxes.Boxes().empty());
}
