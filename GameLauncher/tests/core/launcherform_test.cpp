// The window's behaviour without a window: what each window (Qt or Win32) shows and does, seen
// through a view that records what it is told, with the main thread's queue pumped by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestUpdateServer.h"
#include "RVTestPatchArchive.h"
#include "RVTestSupport.h"
#include "RV_Crypto.h"
#include "RV_DownloadMeter.h"
#include "RV_Files.h"
#include "RV_Launcher.h"
#include "RV_LauncherForm.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"
#include "RV_Text.h"
#include "RV_Utils.h"

#ifdef _WIN32
#include "Form_Main_Win32.h"
#endif

using namespace std::chrono_literals;
using F = TRVFormControl;
using Lines = std::vector<std::string>;

namespace {

using RVTest::kFileList;
using RVTest::UpdateServer;

const Lines kLatest = {"Checking for available versions ..", "Successfully acquired list of versions from the server",
                       "You have the latest game version"};
const TRVFormColour kGreen{0, 128, 0};
const TRVFormColour kRed{255, 0, 0};

// A window that records what it is told. Its message queue is pumped by the test.
class TRecordingView : public IRVFormView {
public:
  TRVLauncherForm* Form = nullptr;
  TRVQueueDispatcher Queue;
  std::atomic<int> Posted{0};

  std::string Caption;
  std::map<F, std::string> Texts;
  std::map<F, bool> Enabled;
  Lines Log;  // meLog's lines
  std::vector<Lines> Cleared;  // meLog's lines before each ClearLog
  int Replaced = 0;            // ReplaceLastLogLine calls
  std::vector<int> Positions;
  std::vector<TRVFormColour> Colours;
  std::set<F> Removed;
  std::map<F, TRVFormRect> Bounds;
  std::vector<std::pair<std::string, std::string>> Errors;
  bool Closed = false;

  bool IsEnabled(F aControl) const { return !Enabled.count(aControl) || Enabled.at(aControl); }

  void SetCaption(const std::string& aText) override { Caption = aText; }
  void SetText(F aControl, const std::string& aText) override { Texts[aControl] = Live(aControl, aText); }
  void SetEnabled(F aControl, bool aEnabled) override { Enabled[aControl] = Live(aControl, aEnabled); }
  void AddLogLine(const std::string& aText) override {
    for (const std::string& line : RVText::SplitLines(aText + "\r\n")) Log.push_back(line);
  }
  void ReplaceLastLogLine(const std::string& aText) override {
    EXPECT_EQ(aText.find_first_of("\r\n"), std::string::npos) << aText;
    ++Replaced;
    if (Log.empty())
      ADD_FAILURE() << "no line to replace with " << aText;
    else
      Log.back() = aText;
  }
  void ClearLog() override {
    Cleared.push_back(Log);
    Log.clear();
  }
  void SetProgress(int aPosition) override { Positions.push_back(Live(F::fcPbProgress, aPosition)); }
  void SetProgressColour(TRVFormColour aColour) override { Colours.push_back(Live(F::fcPbProgress, aColour)); }
  void RemoveControl(F aControl) override { Removed.insert(aControl); }
  void SetBounds(F aControl, TRVFormRect aBounds) override { Bounds[aControl] = Live(aControl, aBounds); }
  void ShowError(const std::string& aCaption, const std::string& aText) override { Errors.emplace_back(aCaption, aText); }
  // As a window does: the close box asks the behaviour first.
  void Close() override {
    if (!Closed && Form->CloseQuery()) Closed = true;
  }
  void Post(TRVProc aProc) override {
    ++Posted;
    Queue.Post(std::move(aProc));
  }

private:
  // A removed control is never spoken to again.
  template <class T>
  T Live(F aControl, T aValue) {
    EXPECT_FALSE(Removed.count(aControl)) << RVFormLayout::Name(aControl);
    return aValue;
  }
};

// The game folder of a test: a fresh temporary folder that is the working directory meanwhile.
struct GameFolder {
  RVTest::TempDir Dir;
  RVTest::ScopedCurrentDir Current{Dir.Path()};
  std::string operator/(const std::string& aRelative) const { return Dir / aRelative; }
  void WithDiffLibrary() const {
    std::filesystem::copy_file(RVTest::BinDir() + "/hdiffz.dll", Dir / "hdiffz.dll");
  }
};

// The window: the view, then the behaviour over it, created as a window creates it. In launcher
// mode the start's work (the recovery) runs once the window's queue is pumped, as it runs once a
// window has been shown; with aWaitForStart the test goes on when it has ended, as a player
// waits for the buttons (the posts counted from then on).
struct Window {
  TRecordingView View;
  std::unique_ptr<TRVLauncherForm> Form;
  explicit Window(std::vector<std::string> aArgs, TRVServerSettings aServer = {}, bool aWaitForStart = true) {
    Form = std::make_unique<TRVLauncherForm>(View, std::move(aArgs), std::move(aServer));
    View.Form = Form.get();
    Form->RunGuarded([this] { Form->FormCreate(); });
    if (aWaitForStart && Form->RunMode() == TRVRunMode::rmLauncher) {
      EXPECT_TRUE(PumpUntil([this] { return Started(); }));
      View.Posted = 0;
    }
  }
  // Pumps the main thread's queue until aDone() (the time-out is a safety net, not a measure).
  bool PumpUntil(const std::function<bool()>& aDone) { return View.Queue.ProcessUntil(aDone, 120s); }
  // The start's work has ended: the label shows the installed version.
  bool Started() { return View.Texts[F::fcLbVersion] != "Current game version: -"; }
  bool CheckFinished() const { return View.IsEnabled(F::fcBtnVersionCheck); }
  bool UpdateFinished() const { return View.IsEnabled(F::fcBtnLaunch); }
};

std::string GoodPatch(int aFrom, int aTo) {
  const std::string from = "r" + std::to_string(aFrom), to = "r" + std::to_string(aTo);
  return RVTest::PatchArchive(from + "-" + to)
      .Patch("version", from + "\r\n", to + "\r\n")
      .AddFile("data\\" + to + ".txt", "content of " + to)
      .Bytes();
}

// Equal lines, where an expected line that ends in ": " stands for every line that starts with it.
bool SameLines(const Lines& aActual, const Lines& aExpected) {
  if (aActual.size() != aExpected.size()) return false;
  for (size_t i = 0; i < aActual.size(); ++i) {
    const std::string& expected = aExpected[i];
    const bool prefix = expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0;
    if (prefix ? aActual[i].rfind(expected, 0) != 0 : aActual[i] != expected) return false;
  }
  return true;
}

// True when the run log holds aLines in this order. Other test processes of this executable may
// write to the same file in the same second, so their lines may come in between.
bool RunLogHolds(const std::string& aLogName, const Lines& aLines) {
  const Lines file = RVText::SplitLines(RVText::ReadFile(aLogName).Text);
  auto next = file.begin();
  for (const std::string& line : aLines) {
    next = std::find(next, file.end(), line);
    if (next == file.end()) return false;
    ++next;
  }
  return true;
}

}  // namespace

TEST(LauncherForm, CommandLineRules) {
  const struct {
    std::vector<std::string> Args;
    TRVRunMode Mode;
    int AlreadyRunningExitCode;
  } cases[] = {
      {{}, TRVRunMode::rmLauncher, 0},
      {{"", "ignored"}, TRVRunMode::rmLauncher, 0},
      // A switch that asks for work is told to the script that started it.
      {{"--update"}, TRVRunMode::rmLauncher, 1},
      {{"--install"}, TRVRunMode::rmLauncher, 1},
      {{"--repair"}, TRVRunMode::rmLauncher, 1},
      {{"--unknown"}, TRVRunMode::rmLauncher, 0},
      {{"diff", "a", "b", "c"}, TRVRunMode::rmDirect, 1},
      {{"patch", "a", "b", "c"}, TRVRunMode::rmDirect, 1},
      {{"DIFF", "a", "b", "c"}, TRVRunMode::rmPatchmaker, 1},
      {{"build r200.zip", "ignored"}, TRVRunMode::rmPatchmaker, 1},
      {{"diff", "a", "b"}, TRVRunMode::rmRefused, 1},
      {{"patch", "a", "b", "c", "d"}, TRVRunMode::rmRefused, 1},
  };
  for (const auto& c : cases) {
    const std::string label = c.Args.empty() ? "none" : c.Args[0] + " / " + std::to_string(c.Args.size());
    EXPECT_EQ(TRVLauncherForm::RunModeOf(c.Args), c.Mode) << label;
    EXPECT_EQ(TRVLauncherForm::AlreadyRunningExitCode(c.Args), c.AlreadyRunningExitCode) << label;
  }
  const std::pair<float, int> positions[] = {{0.125f, 12}, {0.375f, 38}, {0.5f, 50}, {0.994f, 99}, {1.0f, 100}};
  for (const auto& [fraction, position] : positions)
    EXPECT_EQ(TRVLauncherForm::ProgressPosition(RVFormLayout::ProgressMaximum, fraction), position) << fraction;
}

// The initial texts; a refused command line starts nothing and leaves the buttons harmless.
TEST(LauncherForm, RefusedCommandLineStartsNothing) {
  GameFolder game;
  Window window({"diff", "a", "b"});
  EXPECT_EQ(window.Form->RunMode(), TRVRunMode::rmRefused);
  EXPECT_EQ(window.View.Caption, "Launcher");
  EXPECT_EQ(window.View.Texts, (std::map<F, std::string>{{F::fcLbVersion, "Current game version: -"},
                                                         {F::fcBtnLaunch, "Play!"},
                                                         {F::fcBtnVersionCheck, "Version check"},
                                                         {F::fcBtnUpdate, "Update"}}));
  EXPECT_FALSE(window.Form->LogName().empty()) << "the log's name comes before the mode";
  window.Form->btnLaunchClick();
  window.Form->btnVersionCheckClick();
  window.Form->btnUpdateClick();
  EXPECT_TRUE(window.View.Log.empty());
  EXPECT_TRUE(window.View.Errors.empty());
  EXPECT_TRUE(window.View.Enabled.empty());
  EXPECT_FALSE(window.View.Closed);
}

// Launcher mode's start and the check's verdicts: texts, the log and the run log, the buttons.
TEST(LauncherForm, VersionCheckVerdicts) {
  const struct {
    const char* Label;
    const char* Version;  // nullptr: no version file
    std::vector<std::string> Listed;
    int Status;
    Lines Log;
    bool UpdateEnabled;
    const char* Caption = "Update";
    bool GameThere = true;  // Stonemoor.exe in the folder
  } cases[] = {
      {"no version file", nullptr, {"Stonemoor Alpha r100.zip"}, 200,
       {"There is no information on the server about your game version.",
        "You may need to download full game version from the website or Discord"}, false},
      // Neither "version" nor "Stonemoor.exe": the server is asked for the build to install.
      {"not installed", nullptr, {"Stonemoor Alpha r100.zip", "Stonemoor Alpha wip r200.zip"}, 200,
       {kLatest[0], kLatest[1], "The game is not installed",
        "\"Install\" downloads \"Stonemoor Alpha r100.zip\" (1kb) and installs it; files already in the folder that "
        "the build does not hold are left alone"},
       true, "Install", false},
      {"not installed, no stable build", nullptr, {"Stonemoor Alpha wip r200.zip"}, 200,
       {kLatest[0], kLatest[1], "The game is not installed", "There is no information on the server about your game version.",
        "You may need to download full game version from the website or Discord"},
       false, "Update", false},
      // A server error is no verdict about the game.
      {"not installed, server error", nullptr, {}, 503,
       {kLatest[0], "Update server error: ", "The game is not installed",
        "You may need to retry or check and download full game version from the website or Discord"},
       false, "Update", false},
      {"latest", "r100\r\n", {"Stonemoor Alpha r100.zip"}, 200, kLatest, false},
      {"patch", "r100\r\n", {"Stonemoor Alpha r100-r200.zip"}, 200,
       {kLatest[0], kLatest[1], "There is a newer version out! Patch available:", "100 -> 200 (1kb)"}, true},
      {"full build", "r100\r\n", {"Stonemoor Alpha r300.zip"}, 200,
       // The repair from the full build is offered: "Update" becomes "Repair".
       {kLatest[0], kLatest[1], "There is a newer version out (Stonemoor Alpha r300.zip)! You need a full version download",
        "\"Repair\" brings the game to \"Stonemoor Alpha r300.zip\" (1kb): only the files that differ are fetched, files "
        "that the game did not install are left alone"},
       true, "Repair"},
      {"server error", "r100\r\n", {}, 503,
       {kLatest[0], "Update server error: ", "You may need to retry or check and download full game version from the website or Discord"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    GameFolder game;
    UpdateServer server;
    for (const auto& name : c.Listed) server.List(name);
    if (c.Status != 200) server.Server().ServeStatus(kFileList, c.Status);
    if (c.Version) RVTest::WriteFile(game / "version", c.Version);
    if (c.GameThere) RVTest::WriteFile(game / "Stonemoor.exe", "game");
    Window window({}, server.Settings());
    EXPECT_EQ(window.View.Caption, "Stonemoor Alpha launcher");
    EXPECT_EQ(window.View.Texts[F::fcLbVersion],
              std::string("Current game version: \"") + (c.Version ? "r100" : "Unknown") + "\"");
    if (c.Version || !c.GameThere) {
      EXPECT_EQ(window.View.Log, Lines({kLatest[0]}));
      EXPECT_FALSE(window.View.IsEnabled(F::fcBtnVersionCheck));
      EXPECT_FALSE(window.View.IsEnabled(F::fcBtnUpdate));
    }
    ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
    EXPECT_TRUE(SameLines(window.View.Log, c.Log)) << testing::PrintToString(window.View.Log);
    EXPECT_TRUE(RunLogHolds(window.Form->LogName(), window.View.Log));
    EXPECT_EQ(window.View.IsEnabled(F::fcBtnUpdate), c.UpdateEnabled);
    EXPECT_EQ(window.View.Texts[F::fcBtnUpdate], c.Caption);
    // "Play!" is for a folder that holds the game, not before anything is installed.
    EXPECT_EQ(window.View.IsEnabled(F::fcBtnLaunch), c.GameThere || c.Version != nullptr);
    EXPECT_EQ(window.View.Positions, std::vector<int>({0, 0}));
    EXPECT_TRUE(window.View.Colours.empty());
    EXPECT_TRUE(window.View.Errors.empty());
    if (!c.Version) EXPECT_EQ(server.Server().RequestsTo(kFileList).empty(), c.GameThere);
  }
}

// One patch: buttons locked, the bar green from 0 to 100, then the new check sets it to 0 and
// ends in the latest version; the update's lines stay in the run log only.
TEST(LauncherForm, UpdateSucceeds) {
  GameFolder game;
  game.WithDiffLibrary();
  UpdateServer server;
  server.Publish("Stonemoor Alpha r100-r200.zip", GoodPatch(100, 200));
  RVTest::WriteFile(game / "version", "r100\r\n");
  Window window({}, server.Settings());
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  window.View.Positions.clear();

  window.Form->btnUpdateClick();
  for (F button : {F::fcBtnLaunch, F::fcBtnVersionCheck}) EXPECT_FALSE(window.View.IsEnabled(button));
  EXPECT_EQ(window.View.Texts[F::fcBtnUpdate], "Stop");
  EXPECT_EQ(window.View.Colours, std::vector<TRVFormColour>({kGreen}));
  ASSERT_TRUE(window.PumpUntil([&] { return window.UpdateFinished() && window.CheckFinished(); }));
  EXPECT_EQ(window.View.Log, kLatest);
  EXPECT_EQ(window.View.Texts[F::fcLbVersion], "Current game version: \"r200\"");
  const std::vector<int>& positions = window.View.Positions;
  ASSERT_GE(positions.size(), 3u);
  EXPECT_EQ(positions.front(), 0);
  EXPECT_EQ(positions[positions.size() - 2], 100);
  EXPECT_EQ(positions.back(), 0) << "the check that follows";
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end() - 1));
  EXPECT_EQ(window.View.Colours, std::vector<TRVFormColour>({kGreen})) << "the bar stays green";
  EXPECT_FALSE(window.View.IsEnabled(F::fcBtnUpdate));
  EXPECT_NE(RVText::ReadFile(window.Form->LogName()).Text.find("Downloading \"Stonemoor Alpha r100-r200.zip\" ..\r\n"),
            std::string::npos);
  EXPECT_EQ(RVTest::ReadFile(game / "data/r200.txt"), "content of r200");
  EXPECT_TRUE(window.View.Errors.empty());
}

// A download shows in meLog as one line that counts up in place; the run log keeps its start, one
// line per tenth done and its end, not every update.
TEST(LauncherForm, ADownloadIsOneLineUpdatedInPlace) {
  GameFolder game;
  game.WithDiffLibrary();
  UpdateServer server;
  const std::string name = "Stonemoor Alpha r100-r200.zip";
  // 40 MiB stored: about twenty updates of 2 MiB each, more than the run log keeps.
  const std::string patch = RVTest::PatchArchive("r100-r200")
                                .Patch("version", "r100\r\n", "r200\r\n")
                                .AddFile("data\\big.bin", std::string(40 << 20, 'x'))
                                .Stored()
                                .Bytes();
  const auto size = static_cast<int64_t>(patch.size());
  server.Publish(name, patch);
  RVTest::WriteFile(game / "version", "r100\r\n");
  Window window({}, server.Settings());
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  window.View.Cleared.clear();
  window.View.Replaced = 0;
  window.View.Positions.clear();

  window.Form->btnUpdateClick();
  ASSERT_TRUE(window.PumpUntil([&] { return window.UpdateFinished() && window.CheckFinished(); }));
  EXPECT_EQ(window.View.Log, kLatest);
  ASSERT_EQ(window.View.Cleared.size(), 1u) << "by the check after the update";
  const Lines& shown = window.View.Cleared[0];
  // The counts only: the rate and the time left depend on the machine.
  const auto counts = [](const std::string& aLine) { return aLine.substr(0, aLine.find(", ")); };
  std::vector<size_t> at;
  for (size_t i = 0; i < shown.size(); ++i)
    if (TRVDownloadMeter::IsLine(shown[i])) at.push_back(i);
  ASSERT_EQ(at.size(), 1u) << testing::PrintToString(shown);
  ASSERT_GE(at[0], 1u);
  EXPECT_EQ(shown[at[0] - 1], "Downloading \"" + name + "\" ..");
  EXPECT_EQ(counts(shown[at[0]]), TRVDownloadMeter::LineText(name, size, size, {}));
  EXPECT_GE(window.View.Replaced, 20);
  // The bar moves as before.
  EXPECT_TRUE(std::is_sorted(window.View.Positions.begin(), window.View.Positions.end() - 1));
  EXPECT_EQ(window.View.Positions[window.View.Positions.size() - 2], 100);

  const Lines file = RVText::SplitLines(RVText::ReadFile(window.Form->LogName()).Text);
  const auto start = std::find(file.rbegin(), file.rend(), "Downloading \"" + name + "\" ..");
  ASSERT_NE(start, file.rend());
  Lines logged;
  std::vector<int> tenths;
  for (auto line = start.base(); line != file.end(); ++line)
    if (TRVDownloadMeter::IsLine(*line)) {
      logged.push_back(*line);
      tenths.push_back(TRVDownloadMeter::TenthsDone(*line));
    }
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(counts(logged.front()), TRVDownloadMeter::LineText(name, 0, size, {}));
  EXPECT_EQ(counts(logged.back()), TRVDownloadMeter::LineText(name, size, size, {}));
  EXPECT_LE(logged.size(), 11u) << testing::PrintToString(logged);
  EXPECT_LT(static_cast<int>(logged.size()), window.View.Replaced + 1);
  EXPECT_TRUE(std::adjacent_find(tenths.begin(), tenths.end(), std::greater_equal<int>()) == tenths.end())
      << testing::PrintToString(tenths);
  EXPECT_EQ(RVTest::ReadFile(game / "data/big.bin").size(), size_t(40) << 20);
}

// A download that breaks off: the run log's last line of it is where the window's line ended,
// though that was no new tenth.
TEST(LauncherForm, ABrokenOffDownloadEndsItsLineInTheRunLog) {
  GameFolder game;
  game.WithDiffLibrary();
  const std::string name = "Stonemoor Alpha r100-r200.zip";
  const std::string patch = RVTest::PatchArchive("r100-r200")
                                .Patch("version", "r100\r\n", "r200\r\n")
                                .AddFile("data\\big.bin", std::string(40 << 20, 'x'))
                                .Stored()
                                .Bytes();
  UpdateServer server;
  // 23 MiB: where it breaks off lies in the same tenth as the 2 MiB step before it.
  server.Server().ServeFile("/files/cut.zip", {.Body = patch, .CutAfter = 23 << 20});
  server.Server().Serve(kFileList,
                        nlohmann::json::array({{{"name", name}, {"size", patch.size()}, {"url", server.Server().Url("files/cut.zip")}}})
                            .dump(),
                        "application/json");
  RVTest::WriteFile(game / "version", "r100\r\n");
  Window window({}, server.Settings());
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  window.Form->btnUpdateClick();
  ASSERT_TRUE(window.PumpUntil([&] { return window.UpdateFinished(); }));
  const Lines& shown = window.View.Log;
  std::vector<std::string> inPlace;
  std::copy_if(shown.begin(), shown.end(), std::back_inserter(inPlace), TRVDownloadMeter::IsLine);
  ASSERT_EQ(inPlace.size(), 1u) << testing::PrintToString(shown);
  EXPECT_LT(TRVDownloadMeter::TenthsDone(inPlace[0]), 10) << inPlace[0];
  EXPECT_EQ(window.View.Colours.back(), kRed);

  const Lines file = RVText::SplitLines(RVText::ReadFile(window.Form->LogName()).Text);
  const auto start = std::find(file.rbegin(), file.rend(), "Downloading \"" + name + "\" ..");
  ASSERT_NE(start, file.rend());
  Lines logged;
  std::copy_if(start.base(), file.end(), std::back_inserter(logged), TRVDownloadMeter::IsLine);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), inPlace[0]);
  EXPECT_LE(logged.size(), 8u) << testing::PrintToString(logged);
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r100\r\n");
}

// The second of two patches fails: red bar, the failure text last, every button back; a retry
// starts green from 0 again.
TEST(LauncherForm, UpdateFailsAndRetries) {
  GameFolder game;
  game.WithDiffLibrary();
  UpdateServer server;
  server.Publish("Stonemoor Alpha r100-r200.zip", GoodPatch(100, 200));
  server.Publish("Stonemoor Alpha r200-r300.zip",
                 RVTest::PatchArchive("r200-r300").Delete("data\\r200.txt", "some other content").Bytes());
  RVTest::WriteFile(game / "version", "r100\r\n");
  Window window({}, server.Settings());
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    window.View.Positions.clear();
    window.View.Colours.clear();
    window.Form->btnUpdateClick();
    EXPECT_EQ(window.View.Positions, std::vector<int>({0}));
    ASSERT_TRUE(window.PumpUntil([&] { return window.UpdateFinished(); }));
    EXPECT_EQ(window.View.Colours, std::vector<TRVFormColour>({kGreen, kRed}));
    const Lines& log = window.View.Log;
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(Lines(log.end() - 2, log.end()), Lines({"Patch could not be applied automatically", "Please download full game version"}));
    for (F button : {F::fcBtnLaunch, F::fcBtnVersionCheck, F::fcBtnUpdate}) EXPECT_TRUE(window.View.IsEnabled(button));
    if (attempt == 0) EXPECT_GE(window.View.Positions.back(), 50);
  }
  EXPECT_TRUE(window.View.Errors.empty());
}

// A close during an update: refused while the worker stops at a safe point (off the main thread),
// then the window closes by itself; no report after the close request, the game untouched.
TEST(LauncherForm, CloseDuringUpdateStopsFirst) {
  GameFolder game;
  game.WithDiffLibrary();
  const std::string patch = GoodPatch(100, 200);  // outlives the server, whose handler may still read it
  UpdateServer server;
  server.Server().Handle("/files/slow.zip", [&](const httplib::Request&, httplib::Response& aResponse) {
    server.Server().Sleep(20s);
    aResponse.set_content(patch, "application/zip");
  });
  server.Server().Serve(kFileList,
                        nlohmann::json::array({{{"name", "Stonemoor Alpha r100-r200.zip"},
                                                {"size", patch.size()},
                                                {"url", server.Server().Url("files/slow.zip")}}})
                            .dump(),
                        "application/json");
  RVTest::WriteFile(game / "version", "r100\r\n");
  {
    Window window({}, server.Settings());
    ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
    window.Form->btnUpdateClick();
    ASSERT_TRUE(window.PumpUntil([&] { return !server.Server().RequestsTo("/files/slow.zip").empty(); }));

    window.View.Close();
    EXPECT_FALSE(window.View.Closed);
    EXPECT_EQ(window.View.Caption, "Stonemoor Alpha launcher (closing)");
    EXPECT_EQ(window.View.Log.back(), "Finishing the current update step before closing ..");
    window.View.Close();  // a second click changes nothing
    ASSERT_TRUE(window.PumpUntil([&] { return window.View.Closed; }));
    EXPECT_EQ(window.View.Log.back(), "Finishing the current update step before closing ..");
    const Lines file = RVText::SplitLines(RVText::ReadFile(window.Form->LogName()).Text);
    EXPECT_EQ(std::count(file.begin(), file.end(), "Finishing the current update step before closing .."), 1);
  }
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r100\r\n");
  EXPECT_FALSE(RVFiles::PathExists(game / "data"));
}

// While an update runs, "Update" reads "Stop" and stays enabled; its click asks the update to
// stop, and the run ends with one line, the bar as it was, every button back and "Update" again.
// After the version check, "Update" goes on where the download stopped.
TEST(LauncherForm, StopEndsTheUpdateAndUpdateGoesOnFromThere) {
  GameFolder game;
  game.WithDiffLibrary();
  const std::string patch = RVTest::PatchArchive("r100-r200")
                                .Patch("version", "r100\r\n", "r200\r\n")
                                .AddFile("data\\big.bin", std::string(4 << 20, 'x'))
                                .Stored()
                                .Bytes();
  const auto size = static_cast<int64_t>(patch.size());
  const long slowAfter = 1 << 20;
  const auto sent = std::make_shared<std::atomic<int64_t>>(0);
  UpdateServer server;
  server.Server().ServeFile("/files/slow.zip", {.Body = patch, .ETag = "\"v1\"", .SlowAfter = slowAfter, .Sent = sent});
  server.Server().Serve(kFileList,
                        nlohmann::json::array({{{"name", "Stonemoor Alpha r100-r200.zip"},
                                                {"size", patch.size()},
                                                {"url", server.Server().Url("files/slow.zip")}}})
                            .dump(),
                        "application/json");
  RVTest::WriteFile(game / "version", "r100\r\n");
  Window window({}, server.Settings());
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  window.View.Colours.clear();

  window.Form->btnUpdateClick();
  EXPECT_EQ(window.View.Texts[F::fcBtnUpdate], "Stop");
  EXPECT_TRUE(window.View.IsEnabled(F::fcBtnUpdate));
  EXPECT_FALSE(window.View.IsEnabled(F::fcBtnLaunch));
  EXPECT_FALSE(window.View.IsEnabled(F::fcBtnVersionCheck));
  // Stopped once the server is past its first part and the launcher keeps what arrived.
  const auto resumable = [&] {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator at(game / ".rvupdate", error), end; !error && at != end; at.increment(error))
      if (at->path().string().ends_with(".part.validators")) return true;
    return false;
  };
  ASSERT_TRUE(window.PumpUntil([&] { return sent->load() >= slowAfter && resumable(); }));
  window.Form->btnUpdateClick();
  EXPECT_FALSE(window.View.IsEnabled(F::fcBtnUpdate)) << "asked once";
  window.Form->btnUpdateClick();  // a click meanwhile changes nothing
  ASSERT_TRUE(window.PumpUntil([&] { return window.UpdateFinished(); }));
  const std::string stopped = "Stopped. \"Update\" goes on where it stopped";
  EXPECT_EQ(window.View.Log.back(), stopped);
  EXPECT_EQ(std::count(window.View.Log.begin(), window.View.Log.end(), stopped), 1);
  EXPECT_EQ(window.View.Texts[F::fcBtnUpdate], "Update");
  for (F button : {F::fcBtnLaunch, F::fcBtnVersionCheck, F::fcBtnUpdate}) EXPECT_TRUE(window.View.IsEnabled(button));
  EXPECT_EQ(window.View.Colours, std::vector<TRVFormColour>({kGreen})) << "a stop is no failure";
  EXPECT_TRUE(RunLogHolds(window.Form->LogName(), {stopped}));
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r100\r\n");

  // At full speed now: the version check, then "Update" fetches only what is missing.
  // Counted apart: the stopped reply's handler may still write a byte into its closed connection.
  const auto resent = std::make_shared<std::atomic<int64_t>>(0);
  server.Server().ServeFile("/files/slow.zip", {.Body = patch, .ETag = "\"v1\"", .Sent = resent});
  server.Server().ClearRequests();
  window.Form->btnVersionCheckClick();
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  EXPECT_TRUE(window.View.IsEnabled(F::fcBtnUpdate));
  window.Form->btnUpdateClick();
  ASSERT_TRUE(window.PumpUntil([&] { return window.UpdateFinished() && window.CheckFinished(); }));
  EXPECT_EQ(window.View.Log, kLatest);
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r200\r\n");
  const auto requests = server.Server().RequestsTo("/files/slow.zip");
  ASSERT_EQ(requests.size(), 1u);
  const std::string range = requests[0].Header("Range");
  ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
  const int64_t kept = std::stoll(range.substr(6));
  EXPECT_GT(kept, 0);
  EXPECT_EQ(resent->load(), size - kept);
  EXPECT_TRUE(window.View.Errors.empty());
}

// A file list reply already queued when "Play!" or a close click comes is dropped unrun: no
// error box for a reply that is no file list, no line.
TEST(LauncherForm, ReplyQueuedBeforePlayOrCloseIsDropped) {
  for (const bool play : {true, false}) {
    SCOPED_TRACE(play ? "Play!" : "close");
    GameFolder game;
    RVTest::WriteFile(game / "Stonemoor.exe", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(game / "Stonemoor.exe", std::filesystem::perms::owner_all);
    UpdateServer server;
    server.Server().Serve(kFileList, "this is no file list", "application/json");
    RVTest::WriteFile(game / "version", "r100\r\n");
    Window window({}, server.Settings());
    for (int i = 0; i < 6000 && window.View.Posted == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(window.View.Posted, 1) << "the reply is queued";
    if (play)
      window.Form->btnLaunchClick();
    else
      window.View.Close();
    EXPECT_TRUE(window.View.Closed);
    window.View.Queue.ProcessPending();
    EXPECT_TRUE(window.View.Errors.empty());
    EXPECT_EQ(window.View.Log, Lines({kLatest[0]}));
  }
}

// "Play!" without the game: the error box, the window stays.
TEST(LauncherForm, PlayWithoutGame) {
  GameFolder game;
  Window window({}, {"https://127.0.0.1:9/", ""});
  window.Form->btnLaunchClick();
  EXPECT_EQ(window.View.Errors, (std::vector<std::pair<std::string, std::string>>{{"Error", "Game exe not found"}}));
  EXPECT_FALSE(window.View.Closed);
  // A folder without the game asks the server for a build to install: that check ends first.
  EXPECT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
}

// "Play!" with a game that cannot be started: the system's reason in an error box, and the window
// stays open instead of closing as if the game had started.
TEST(LauncherForm, PlayWithAGameThatCannotStart) {
  GameFolder game;
  RVTest::WriteFile(game / "Stonemoor.exe", "no program at all\n");
  std::filesystem::permissions(game / "Stonemoor.exe", std::filesystem::perms::owner_all);
  Window window({}, {"https://127.0.0.1:9/", ""});
  window.Form->btnLaunchClick();
  ASSERT_EQ(window.View.Errors.size(), 1u);
  EXPECT_EQ(window.View.Errors[0].first, "Launcher");
  EXPECT_EQ(window.View.Errors[0].second.rfind("Cannot start \"", 0), 0u) << window.View.Errors[0].second;
  EXPECT_NE(window.View.Errors[0].second.find("Stonemoor.exe\". "), std::string::npos) << window.View.Errors[0].second;
  EXPECT_FALSE(window.View.Closed);
}

// The tool modes: the launcher's controls go, meLog fills the window's height; a patchmaker that
// cannot work shows its error and the window stays; a direct diff closes the window when done.
TEST(LauncherForm, ToolModes) {
  const std::set<F> removed = {F::fcImage1, F::fcLbVersion, F::fcBtnLaunch, F::fcBtnVersionCheck, F::fcBtnUpdate, F::fcPbProgress};
  {
    GameFolder game;
    Window window({game / "missing r200.zip"});
    EXPECT_EQ(window.View.Caption, "Stonemoor Alpha patchmaker");
    EXPECT_EQ(window.View.Removed, removed);
    EXPECT_EQ(window.View.Bounds, (std::map<F, TRVFormRect>{{F::fcMeLog, {16, 16, 593, 410}}}));
    ASSERT_TRUE(window.PumpUntil([&] { return !window.View.Log.empty(); }));
    EXPECT_EQ(window.View.Log.back(), "Error - hdiffz.dll not found");
    EXPECT_FALSE(window.View.Closed);
  }
  {
    GameFolder game;
    game.WithDiffLibrary();
    RVTest::WriteFile(game / "old.bin", std::string(3000, 'a') + "old");
    RVTest::WriteFile(game / "new.bin", std::string(3000, 'a') + "new, longer");
    Window window({"diff", "old.bin", "new.bin", "new.patch"});
    EXPECT_EQ(window.View.Caption, "Stonemoor Alpha direct");
    EXPECT_EQ(window.View.Removed, removed);
    EXPECT_EQ(Lines(window.View.Log.begin(), window.View.Log.begin() + 4), Lines({"diff:", "old.bin", "new.bin", "new.patch"}));
    ASSERT_TRUE(window.PumpUntil([&] { return window.View.Closed; }));
    EXPECT_EQ(window.View.Log.back(), "Done");
    EXPECT_TRUE(RVFiles::FileExists(game / "new.patch"));
  }
}

// An interrupted update whose journal cannot be carried out leaves the game mixed: the window says
// so, offers "Repair" although a patch is listed, and the repair (which sets the journal aside)
// brings the game to the full build; the next check finds it up to date.
TEST(LauncherForm, AnInterruptedUpdateThatCannotBeFinishedOffersTheRepair) {
  GameFolder game;
  game.WithDiffLibrary();
  UpdateServer server;
  RVTest::TempDir work;
  const RVTest::TTree build = {{"version", "r200\r\n"}, {"data/", ""}, {"data/b.txt", "b"}, {"data/r200.txt", "content of r200"}};
  RVTest::ZipBuild(work / "build.zip", build);
  server.Publish("Stonemoor Alpha r100-r200.zip", GoodPatch(100, 200));
  server.PublishBuild("Stonemoor Alpha r200.zip", RVTest::ReadFile(work / "build.zip"));
  RVTest::WriteFile(game / "version", "r100\r\n");
  RVTest::WriteFile(game / ".rvupdate/journal",
                    R"({"format":"stonemoor-update-journal","bundle":"Stonemoor Alpha r100-r200.zip","steps":[)"
                    R"({"do":"move-in","path":"data\\b.txt","staged":"1","size":1,"sha256":")" +
                        RVCrypto::Sha256Hex(std::string("b")) + R"("}]})");
  Window window({}, server.Settings());
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  const Lines& log = window.View.Log;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(),
            "The interrupted update could not be finished: The game is left mixed: the new \"data\\b.txt\" of "
            "\"Stonemoor Alpha r100-r200.zip\" was removed by another program before it was put in place");
  EXPECT_EQ(log.back().rfind("\"Repair\" brings the game to \"Stonemoor Alpha r200.zip\"", 0), 0u) << log.back();
  EXPECT_EQ(window.View.Texts[F::fcBtnUpdate], "Repair");
  EXPECT_TRUE(window.View.IsEnabled(F::fcBtnUpdate));

  window.Form->btnUpdateClick();
  ASSERT_TRUE(window.PumpUntil([&] { return window.UpdateFinished() && window.CheckFinished(); }));
  EXPECT_EQ(window.View.Log, kLatest);
  EXPECT_EQ(window.View.Texts[F::fcBtnUpdate], "Update");
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r200\r\n");
  EXPECT_EQ(RVTest::ReadFile(game / "data/b.txt"), "b");
  EXPECT_TRUE(RVFiles::FileExists(game / ".rvupdate/journal-1.failed"));
  EXPECT_TRUE(RunLogHolds(window.Form->LogName(),
                          {"Its journal was set aside as \".rvupdate" + std::string(1, RVFiles::PathDelim) +
                           "journal-1.failed\"; the repair rebuilds the game from the full build"}));
}

// "Update" takes the way to the latest revision that downloads the fewest bytes and says so in one
// line: the full build where the chain is larger, a cumulative patch where it is cheaper than two
// steps, and patches in another order where the first-match walk finds no chain (the verdict
// stays, one line under it says what "Update" does). Only what the way takes is fetched.
TEST(LauncherForm, UpdateTakesTheCheapestWay) {
  const std::string big = RVTest::SomeBytes(150000, 7);  // does not compress
  const std::string viaBig1 = RVTest::PatchArchive("r100-r200")
                                  .Patch("version", "r100\r\n", "r200\r\n")
                                  .AddFile("data\\r200.txt", "content of r200")
                                  .AddFile("data\\big.bin", big)
                                  .Bytes();
  const std::string viaBig2 = RVTest::PatchArchive("r200-r300")
                                  .Patch("version", "r200\r\n", "r300\r\n")
                                  .AddFile("data\\r300.txt", "content of r300")
                                  .Delete("data\\big.bin", big)
                                  .Bytes();
  const std::string cumulative = RVTest::PatchArchive("r100-r300")
                                     .Patch("version", "r100\r\n", "r300\r\n")
                                     .AddFile("data\\r200.txt", "content of r200")
                                     .AddFile("data\\r300.txt", "content of r300")
                                     .Bytes();
  const RVTest::TTree r300 = {{"version", "r300\r\n"}, {"data/", ""}, {"data/a.txt", "a"},
                              {"data/r200.txt", "content of r200"}, {"data/r300.txt", "content of r300"}};
  RVTest::TempDir work;
  RVTest::ZipBuild(work / "small.zip", r300);
  RVTest::TTree padded = r300;
  padded["data/movie.bin"] = big;
  RVTest::ZipBuild(work / "large.zip", padded);
  const std::string smallBuild = RVTest::ReadFile(work / "small.zip");
  const std::string largeBuild = RVTest::ReadFile(work / "large.zip");
  const std::string good1 = GoodPatch(100, 200), good2 = GoodPatch(200, 300);
  const auto size = [](const std::string& aBytes) { return ByteSizeToText(static_cast<int64_t>(aBytes.size())); };

  enum TServe { sPatch, sBuild, sListed };
  struct TServed {
    std::string Name;
    const std::string* Bytes;
    TServe Serve;
    bool Fetched;
  };
  const struct {
    const char* Label;
    std::vector<TServed> List;
    std::string CheckLine;   // the check's last line
    std::string UpdateLine;  // the update's first line
  } cases[] = {
      {"a chain larger than the full build",
       {{"Stonemoor Alpha r100-r200.zip", &viaBig1, sPatch, false},
        {"Stonemoor Alpha r200-r300.zip", &viaBig2, sPatch, false},
        {"Stonemoor Alpha r300.zip", &smallBuild, sBuild, true}},
       "200 -> 300 (" + size(viaBig2) + ")",
       "Repairing from the full build (at most " + size(smallBuild) + ") instead of 2 patches (" +
           ByteSizeToText(static_cast<int64_t>(viaBig1.size() + viaBig2.size())) + ")"},
      {"a cumulative patch cheaper than two steps",
       {{"Stonemoor Alpha r100-r200.zip", &viaBig1, sPatch, false},
        {"Stonemoor Alpha r200-r300.zip", &viaBig2, sPatch, false},
        {"Stonemoor Alpha r100-r300.zip", &cumulative, sPatch, true}},
       "200 -> 300 (" + size(viaBig2) + ")",
       "Downloading 1 patch (" + size(cumulative) + ") instead of 2 patches (" +
           ByteSizeToText(static_cast<int64_t>(viaBig1.size() + viaBig2.size())) + ")"},
      {"the first-match walk finds no chain, another order does",
       {{"Stonemoor Alpha r100-r150.zip", nullptr, sListed, false},
        {"Stonemoor Alpha r300.zip", &largeBuild, sBuild, false},
        {"Stonemoor Alpha r100-r200.zip", &good1, sPatch, true},
        {"Stonemoor Alpha r200-r300.zip", &good2, sPatch, true}},
       "The listed patches lead there all the same: \"Update\" applies 2 patches (" +
           ByteSizeToText(static_cast<int64_t>(good1.size() + good2.size())) + ") instead of the full build (" +
           size(largeBuild) + ")",
       "Downloading 2 patches (" + ByteSizeToText(static_cast<int64_t>(good1.size() + good2.size())) +
           ") instead of the full build (" + size(largeBuild) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    GameFolder game;
    game.WithDiffLibrary();
    RVTest::MakeTree(game.Dir.Path(), {{"version", "r100\r\n"}, {"data/", ""}, {"data/a.txt", "a"}});
    UpdateServer server;
    for (const TServed& served : c.List) {
      if (served.Serve == sPatch) server.Publish(served.Name, *served.Bytes);
      if (served.Serve == sBuild) server.PublishBuild(served.Name, *served.Bytes);
      if (served.Serve == sListed) server.List(served.Name);
    }
    Window window({}, server.Settings());
    ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
    ASSERT_FALSE(window.View.Log.empty());
    EXPECT_EQ(window.View.Log.back(), c.CheckLine);
    EXPECT_EQ(window.View.Texts[F::fcBtnUpdate], "Update");
    ASSERT_TRUE(window.View.IsEnabled(F::fcBtnUpdate));
    const size_t checkLines = window.View.Log.size();

    window.Form->btnUpdateClick();
    ASSERT_TRUE(window.PumpUntil([&] { return window.UpdateFinished() && window.CheckFinished(); }));
    EXPECT_EQ(window.View.Log, kLatest);
    ASSERT_FALSE(window.View.Cleared.empty());
    const Lines& update = window.View.Cleared.back();
    ASSERT_GT(update.size(), checkLines);
    EXPECT_EQ(update[checkLines], c.UpdateLine);
    EXPECT_EQ(update.back(), "Done");
    RVTest::TTree expected = RVTest::FilesOf(r300);
    expected["hdiffz.dll"] = RVTest::ReadFile(game / "hdiffz.dll");
    EXPECT_EQ(RVTest::GameFilesOf(game.Dir.Path()), expected);
    for (size_t i = 0; i < c.List.size(); ++i)
      EXPECT_EQ(!server.Server().RequestsTo("/files/" + std::to_string(i) + ".zip").empty(), c.List[i].Fetched)
          << c.List[i].Name;
    EXPECT_TRUE(window.View.Errors.empty());
  }
}

#ifdef _WIN32
// The Win32 window's meLog: the in-place line takes the place of the text after the last line
// break, however the edit wraps its lines.
TEST(LauncherForm, Win32LogReplacesItsLastLine) {
  // A message-only edit: the tests run without a desktop.
  HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 120, 200, HWND_MESSAGE,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(edit, nullptr) << GetLastError();
  const std::wstring wrapped(300, L'w');
  const struct {
    std::wstring Before;
    std::string Line;
    std::wstring After;
  } cases[] = {
      {L"", "Downloading \"a.zip\": 0b of 1.0kb", L"Downloading \"a.zip\": 0b of 1.0kb"},
      {L"one", "two", L"two"},
      {L"one\r\ntwo", "three", L"one\r\nthree"},
      {L"one\r\n" + wrapped, "short", L"one\r\nshort"},
      {L"one\r\n", "two", L"one\r\ntwo"},
      {L"a\r\nb", "Downloading \"\xc3\xa4.zip\": 1.0kb of 1.0kb", L"a\r\nDownloading \"\u00e4.zip\": 1.0kb of 1.0kb"},
  };
  for (const auto& c : cases) {
    SetWindowTextW(edit, c.Before.c_str());
    RVReplaceLastEditLine(edit, RVWide(c.Line));
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
    EXPECT_TRUE(text == c.After) << c.Line << " -> " << RVNarrow(text);
  }
  DestroyWindow(edit);
}
#endif

// A folder without the game: "Install" (a click, or "--install" without one) installs the latest
// stable build beside the player's files; the check that follows finds it up to date, and "Play!"
// has its game.
TEST(LauncherForm, InstallIntoAFolderWithoutTheGame) {
  const RVTest::TTree build = {{"version", "r300\r\n"}, {"Stonemoor.exe", "#!/bin/sh\nexit 0\n"}, {"data/", ""}, {"data/a.txt", "a"}};
  for (const bool bySwitch : {false, true}) {
    SCOPED_TRACE(bySwitch ? "--install" : "click");
    GameFolder game;
    UpdateServer server;
    RVTest::TempDir work;
    RVTest::ZipBuild(work / "build.zip", build);
    server.PublishBuild("Stonemoor Alpha r300.zip", RVTest::ReadFile(work / "build.zip"));
    RVTest::WriteFile(game / "saves/slot1.sav", "my save");
    Window window(bySwitch ? std::vector<std::string>{"--install"} : std::vector<std::string>{}, server.Settings());
    if (!bySwitch) {
      ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
      EXPECT_EQ(window.View.Texts[F::fcBtnUpdate], "Install");
      window.Form->btnUpdateClick();
    }
    ASSERT_TRUE(window.PumpUntil([&] {
      return window.UpdateFinished() && window.CheckFinished() && window.View.Texts[F::fcBtnUpdate] == "Update" &&
             !window.View.Log.empty() && window.View.Log.back() == kLatest[2];
    })) << testing::PrintToString(window.View.Log);
    EXPECT_EQ(window.View.Log, kLatest);
    EXPECT_EQ(window.View.Texts[F::fcLbVersion], "Current game version: \"r300\"");
    EXPECT_EQ(RVTest::ReadFile(game / "data/a.txt"), "a");
    EXPECT_EQ(RVTest::ReadFile(game / "saves/slot1.sav"), "my save");
    EXPECT_EQ(window.View.Colours, std::vector<TRVFormColour>({kGreen}));
    EXPECT_TRUE(RunLogHolds(window.Form->LogName(),
                            {"The game is not installed", "Installing \"Stonemoor Alpha r300.zip\" ..",
                             "1 file that the build does not hold is left alone: \"" + RVTest::SystemPath("saves/slot1.sav") + "\"",
                             "Done", "You have the latest game version"}));
    EXPECT_TRUE(window.View.Errors.empty());
  }
}

namespace {
// The step hook of the recovery: counts the steps and holds the first until the gate opens.
std::atomic<int> gRecoverySteps{0};
std::atomic<bool> gRecoveryGate{true};
std::atomic<bool> gRecoveryOnMainThread{false};
void HoldRecovery(const char* aStage) {
  if (std::string(aStage) != "commit") return;
  // On the window's thread the window could neither show nor answer: noted, never held.
  if (RVMainThread::IsMainThread()) gRecoveryOnMainThread = true;
  if (++gRecoverySteps == 1 && !gRecoveryOnMainThread)
    while (!gRecoveryGate) std::this_thread::sleep_for(1ms);
}
struct TStepHook {
  explicit TStepHook(void (*aHook)(const char*)) { RVSetUpdateStepHook(aHook); }
  ~TStepHook() { RVSetUpdateStepHook(nullptr); }
};

const char* const kInterrupted = "Stonemoor Alpha r100-r200.zip";

}  // namespace

// A large interrupted update at the start: the window is there (created, and its queue not yet
// pumped) before the recovery's first step; while it runs on its worker the window answers, its
// line counts up in place and the bar follows it, every button is disabled and "Play!" does
// nothing; then its lines and the check follow as before, and the game is wholly r200.
TEST(LauncherForm, TheWindowShowsBeforeTheStartsRecovery) {
  GameFolder game;
  const int files = 400;
  RVTest::InterruptedUpdate(kInterrupted, files);
  const int steps = files + 1;
  UpdateServer server;
  server.List(kInterrupted);
  gRecoverySteps = 0;
  gRecoveryGate = false;
  gRecoveryOnMainThread = false;
  TStepHook hold(&HoldRecovery);
  Window window({}, server.Settings(), false);
  EXPECT_EQ(gRecoverySteps, 0) << "the recovery waits for the window";
  EXPECT_TRUE(window.View.Log.empty());
  for (F button : {F::fcBtnLaunch, F::fcBtnVersionCheck, F::fcBtnUpdate}) EXPECT_FALSE(window.View.IsEnabled(button));

  // Held in its first step: the window's queue still runs, and shows where the recovery is.
  const std::string counting = std::string("Finishing the interrupted update \"") + kInterrupted + "\": ";
  ASSERT_TRUE(window.PumpUntil([&] { return gRecoverySteps == 1 && !window.View.Log.empty(); }));
  EXPECT_EQ(window.View.Log, Lines({counting + "0 of " + std::to_string(steps) + " changes"}));
  EXPECT_EQ(window.View.Positions, std::vector<int>({0, 0}));
  window.Form->btnLaunchClick();
  window.Form->btnVersionCheckClick();
  window.Form->btnUpdateClick();
  EXPECT_FALSE(window.View.Closed);
  EXPECT_TRUE(window.View.Errors.empty());
  for (F button : {F::fcBtnLaunch, F::fcBtnVersionCheck, F::fcBtnUpdate}) EXPECT_FALSE(window.View.IsEnabled(button));
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r100\r\n");

  gRecoveryGate = true;
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  EXPECT_EQ(gRecoverySteps, steps);
  EXPECT_FALSE(gRecoveryOnMainThread);
  // One line counted up in place, once per hundredth at most; the bar went with it to 100 before
  // the check set it back to 0.
  ASSERT_EQ(window.View.Cleared.size(), 1u);
  EXPECT_EQ(window.View.Cleared[0], Lines({counting + std::to_string(steps) + " of " + std::to_string(steps) + " changes"}));
  EXPECT_GE(window.View.Replaced, 50);
  EXPECT_LE(window.View.Replaced, 100);
  const std::vector<int>& positions = window.View.Positions;
  ASSERT_GE(positions.size(), 4u);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end() - 1));
  EXPECT_EQ(positions[positions.size() - 2], 100);
  EXPECT_EQ(positions.back(), 0);
  const Lines expected = {std::string("Finishing the interrupted update \"") + kInterrupted + "\" (" + std::to_string(steps) +
                              " changes) ..",
                          std::string("Finished the interrupted update \"") + kInterrupted + "\"", kLatest[0], kLatest[1],
                          kLatest[2]};
  EXPECT_EQ(window.View.Log, expected);
  EXPECT_TRUE(RunLogHolds(window.Form->LogName(), expected));
  EXPECT_EQ(window.View.Texts[F::fcLbVersion], "Current game version: \"r200\"");
  for (F button : {F::fcBtnLaunch, F::fcBtnVersionCheck}) EXPECT_TRUE(window.View.IsEnabled(button));
  EXPECT_FALSE(window.View.IsEnabled(F::fcBtnUpdate));
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r200\r\n");
  for (int i = 0; i < files; ++i)
    EXPECT_EQ(RVTest::ReadFile(game / ("data/file" + std::to_string(i) + ".txt")), "content " + std::to_string(i));
  EXPECT_FALSE(RVFiles::PathExists(game / ".rvupdate"));
  EXPECT_TRUE(window.View.Errors.empty());
}

// A close during the start's recovery: refused until the worker stops at its next step, then the
// window closes by itself without the recovery's lines; the next start finishes the update.
TEST(LauncherForm, CloseDuringTheStartsRecoveryStopsItAndTheNextStartFinishesIt) {
  GameFolder game;
  RVTest::InterruptedUpdate(kInterrupted, 200);
  UpdateServer server;
  server.List(kInterrupted);
  {
    gRecoverySteps = 0;
    gRecoveryGate = false;
    TStepHook hold(&HoldRecovery);
    Window window({}, server.Settings(), false);
    ASSERT_TRUE(window.PumpUntil([&] { return gRecoverySteps == 1 && !window.View.Log.empty(); }));
    window.View.Close();
    EXPECT_FALSE(window.View.Closed);
    EXPECT_EQ(window.View.Caption, "Stonemoor Alpha launcher (closing)");
    gRecoveryGate = true;
    ASSERT_TRUE(window.PumpUntil([&] { return window.View.Closed; }));
    EXPECT_EQ(window.View.Log.size(), 1u) << "only the line that counted up";
    EXPECT_NE(window.View.Texts[F::fcLbVersion], "Current game version: \"r200\"");
  }
  Window window({}, server.Settings());
  ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
  EXPECT_EQ(window.View.Log.back(), kLatest[2]);
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r200\r\n");
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(RVFiles::FileExists(game / ("data/file" + std::to_string(i) + ".txt")));
  EXPECT_FALSE(RVFiles::PathExists(game / ".rvupdate"));
}

// A busy server: the check waits in one line that counts down in place, and a server that stays
// busy ends as a server error, never as a verdict about the game ("--install" included).
TEST(LauncherForm, ABusyServerIsWaitedForInOneLineAndNeverMadeAVerdict) {
  struct TRestorePolicy {
    TRVBusyPolicy Kept = TRVServerAPI::DefaultBusyPolicy();
    ~TRestorePolicy() { TRVServerAPI::SetDefaultBusyPolicy(Kept); }
  } restore;
  TRVBusyPolicy instant;  // the waits as asked, without the time
  instant.Jitter = 0;
  instant.Sleep = [](std::chrono::milliseconds, const std::atomic<bool>*) { return true; };
  TRVServerAPI::SetDefaultBusyPolicy(instant);
  for (const bool busyForGood : {false, true}) {
    SCOPED_TRACE(busyForGood ? "busy for good" : "busy once");
    GameFolder game;
    UpdateServer server;
    server.List("Stonemoor Alpha r100.zip");
    const RVTest::HttpsServer::Handler list = server.Server().Route(kFileList);
    auto asked = std::make_shared<std::atomic<int>>(0);
    server.Server().Handle(kFileList, [=](const httplib::Request& aRequest, httplib::Response& aResponse) {
      if (++*asked > 1 && !busyForGood) return list(aRequest, aResponse);
      aResponse.status = 503;
      aResponse.set_header("Retry-After", "3");
    });
    if (busyForGood) {
      TRVBusyPolicy givingUp = instant;
      givingUp.CheckBudget = std::chrono::seconds(10);  // 3 s, 3 s, then 4 s (the waits grow); no more
      TRVServerAPI::SetDefaultBusyPolicy(givingUp);
    }
    Window window(busyForGood ? std::vector<std::string>{"--install"} : std::vector<std::string>{}, server.Settings());
    const int replacedBefore = window.View.Replaced;
    ASSERT_TRUE(window.PumpUntil([&] { return window.CheckFinished(); }));
    const std::string wait = "The update server is busy; trying again in 1 s";
    if (!busyForGood) {
      EXPECT_EQ(window.View.Log, Lines({kLatest[0], wait, kLatest[1], "The game is not installed",
                                        "\"Install\" downloads \"Stonemoor Alpha r100.zip\" (1kb) and installs it; files "
                                        "already in the folder that the build does not hold are left alone"}));
      // "3 s", "2 s", "1 s" in one line.
      EXPECT_EQ(window.View.Replaced - replacedBefore, 2);
      EXPECT_EQ(*asked, 2);
    } else {
      const Lines& log = window.View.Log;
      ASSERT_EQ(log.size(), 6u) << testing::PrintToString(log);
      EXPECT_EQ(log[1], wait);
      EXPECT_EQ(log[2], "Update server error: HTTP/1.1 503 Service Unavailable");
      EXPECT_EQ(log[3], "The game is not installed");
      EXPECT_EQ(log[4], "You may need to retry or check and download full game version from the website or Discord");
      EXPECT_EQ(log[5], TRVLauncher::kNoAnswerLine);
      EXPECT_EQ(window.View.Replaced - replacedBefore, 3 + 3 + 4 - 1);
      EXPECT_EQ(*asked, 4);
      for (const std::string& line : log) EXPECT_EQ(line.find("There is no"), std::string::npos) << line;
      EXPECT_FALSE(window.View.IsEnabled(F::fcBtnUpdate));
    }
    EXPECT_TRUE(RunLogHolds(window.Form->LogName(), window.View.Log));
  }
}
