// The window itself: layout, fonts, focus order, the run-mode choice, the run log, "Play!" and
// the start-up of launcher mode.
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "GuiTestSupport.h"
#include "RV_Files.h"
#include "RV_RunLog.h"

using namespace RVGuiTest;

namespace {

// A server address where nothing listens: a version check there fails at once.
TRVServerSettings NoServer() { return {"https://127.0.0.1:9/index.php/apps/rodizizedaru/api/1.0/", ""}; }

const char* const kUnknownVersionText =
    "There is no information on the server about your game version.\r\n"
    "You may need to download full game version from the website or Discord";

std::string LogsFolder() { return RVFiles::ExecutableFolder() + "logs"; }

// Line of Form_Main.cpp, 1-based.
std::string SourceLine(int aLine) {
  std::ifstream source(RVTest::SourceDir() + "/GameLauncher/src/Form_Main.cpp");
  std::string line;
  for (int i = 0; i < aLine && std::getline(source, line); ++i) {
  }
  return line;
}

struct ControlLayout {
  const char* Name;
  QRect Geometry;
};

}  // namespace

TEST(FormWindow, LayoutCaptionsAndFonts) {
  GameFolder game;
  MessageBoxRecorder boxes;
  TForm1 form({}, NoServer());
  form.show();

  EXPECT_EQ(form.size(), QSize(625, 442));
  EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "fixed size";
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(form.windowType(), Qt::Window) << "a window of its own, with a taskbar button";
  EXPECT_FALSE(form.windowIcon().isNull());

  const ControlLayout layout[] = {
      {"Image1", {16, 16, 593, 233}},       {"lbVersion", {16, 232, 593, 25}},
      {"btnLaunch", {496, 384, 113, 41}},   {"btnVersionCheck", {16, 384, 113, 41}},
      {"meLog", {16, 264, 593, 105}},       {"btnUpdate", {136, 384, 113, 41}},
      {"pbProgress", {256, 384, 233, 25}},
  };
  for (const auto& control : layout) {
    QWidget* widget = Control(form, control.Name);
    ASSERT_NE(widget, nullptr) << control.Name;
    EXPECT_EQ(widget->geometry(), control.Geometry) << control.Name;
    EXPECT_TRUE(widget->isVisible()) << control.Name;
  }

  EXPECT_EQ(Control<QPushButton>(form, "btnLaunch")->text(), "Play!");
  EXPECT_EQ(Control<QPushButton>(form, "btnVersionCheck")->text(), "Version check");
  EXPECT_EQ(Control<QPushButton>(form, "btnUpdate")->text(), "Update");

  // "Segoe UI" 9 pt (12 pixels at 96 dpi); "Play!" 12 pt (16 pixels) bold. The family stays
  // "Segoe UI" where the system substitutes another sans font.
  EXPECT_EQ(form.font().family(), "Segoe UI");
  EXPECT_EQ(form.font().pointSize(), 9);
  EXPECT_EQ(QFontInfo(form.font()).pixelSize(), 12);
  const QFont play = Control(form, "btnLaunch")->font();
  EXPECT_EQ(play.family(), "Segoe UI");
  EXPECT_EQ(play.pointSize(), 12);
  EXPECT_TRUE(play.bold());
  EXPECT_EQ(QFontInfo(play).pixelSize(), 16);
  EXPECT_EQ(Control(form, "btnUpdate")->font().pointSize(), 9);
  EXPECT_FALSE(Control(form, "btnUpdate")->font().bold());

  auto* meLog = Control<QPlainTextEdit>(form, "meLog");
  EXPECT_TRUE(meLog->isReadOnly());
  EXPECT_EQ(meLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(meLog->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  auto* pbProgress = Control<QProgressBar>(form, "pbProgress");
  EXPECT_EQ(pbProgress->minimum(), 0);
  EXPECT_EQ(pbProgress->maximum(), 100);
  EXPECT_EQ(pbProgress->value(), 0);
  EXPECT_EQ(Control<QLabel>(form, "lbVersion")->alignment(), Qt::AlignCenter);

  // The logo: 640 x 269 with alpha, fitted into the box with its proportions, centred.
  auto* image = Control<TRVPictureBox>(form, "Image1");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Picture().size(), QSize(640, 269));
  EXPECT_TRUE(image->Picture().hasAlphaChannel());
  const QRectF drawn = image->PictureRect();
  EXPECT_DOUBLE_EQ(drawn.height(), 233.0);
  EXPECT_NEAR(drawn.width(), 640.0 * 233.0 / 269.0, 0.01);
  EXPECT_NEAR(drawn.center().x(), 593.0 / 2, 0.01);

  // The label is drawn over the picture where the two overlap.
  QList<QObject*> children = form.children();
  EXPECT_GT(children.indexOf(Control(form, "lbVersion")), children.indexOf(image));

  const std::string shot = SaveScreenshot(form, "form_launcher");
  std::cout << "screenshot: " << shot << std::endl;
  EXPECT_TRUE(RVFiles::FileExists(shot));
}

TEST(FormWindow, FocusOrder) {
  GameFolder game;
  MessageBoxRecorder boxes;
  TForm1 form({}, NoServer());
  const QStringList named = {"btnLaunch", "btnVersionCheck", "meLog", "btnUpdate", "pbProgress"};
  QStringList order;
  QWidget* widget = Control(form, "btnLaunch");
  for (int i = 0; i < 100 && order.size() < named.size(); ++i, widget = widget->nextInFocusChain()) {
    if (named.contains(widget->objectName()) && !order.contains(widget->objectName())) order << widget->objectName();
  }
  EXPECT_EQ(order, named);
}

TEST(FormWindow, ProgressPositionRoundsHalvesToEven) {
  const struct {
    float Fraction;
    int Position;
  } cases[] = {{0.0f, 0}, {0.125f, 12}, {0.375f, 38}, {0.5f, 50}, {0.625f, 62}, {0.005f, 0}, {0.994f, 99}, {1.0f, 100}};
  for (const auto& c : cases) EXPECT_EQ(TForm1::ProgressPosition(100, c.Fraction), c.Position) << c.Fraction;
}

// The run-mode choice, case by case, as the command line gives it.
TEST(FormWindow, RunModeChoice) {
  enum Mode { Launcher, Patchmaker, Direct, Refused };
  const struct {
    std::vector<std::string> Args;
    Mode Expected;
  } cases[] = {
      {{}, Launcher},
      {{""}, Launcher},
      {{"", "ignored", "too"}, Launcher},
      {{"diff", "a", "b", "c"}, Direct},
      {{"patch", "a", "b", "c"}, Direct},
      {{"DIFF", "a", "b", "c"}, Patchmaker},
      {{"Patch"}, Patchmaker},
      {{"build r200.zip", "ignored"}, Patchmaker},
      {{"diff"}, Refused},
      {{"diff", "a", "b"}, Refused},
      {{"patch", "a", "b", "c", "d"}, Refused},
  };
  const QRegularExpression assertion(R"(^Assertion failure \(GameLauncher\\src\\Form_Main, line (\d+)\)$)");
  for (const auto& c : cases) {
    const std::string label = "arguments: " + std::to_string(c.Args.size()) + (c.Args.empty() ? "" : " first '" + c.Args[0] + "'");
    GameFolder game;
    MessageBoxRecorder boxes;
    {
      TForm1 form(c.Args, NoServer());
      if (c.Expected == Launcher) EXPECT_TRUE(WaitForStart(form)) << label;
      QStringList lines = LogLines(form);
      switch (c.Expected) {
        case Launcher:
          EXPECT_EQ(form.windowTitle(), "Stonemoor Alpha launcher") << label;
          EXPECT_NE(Control(form, "btnLaunch"), nullptr) << label;
          EXPECT_EQ(boxes.Boxes().size(), 0u) << label;
          break;
        case Patchmaker:
        case Direct:
          EXPECT_EQ(form.windowTitle(), c.Expected == Direct ? "Stonemoor Alpha direct" : "Stonemoor Alpha patchmaker") << label;
          for (const char* removed : {"Image1", "lbVersion", "btnLaunch", "btnVersionCheck", "btnUpdate", "pbProgress"})
            EXPECT_EQ(Control(form, removed), nullptr) << label << " " << removed;
          EXPECT_EQ(Control(form, "meLog")->geometry(), QRect(16, 16, 593, 442 - 32)) << label;
          if (c.Expected == Direct) {
            ASSERT_GE(lines.size(), 4) << label;
            EXPECT_EQ(lines.mid(0, 4), QStringList({QString::fromStdString(c.Args[0]) + ":", "a", "b", "c"})) << label;
          }
          EXPECT_EQ(boxes.Boxes().size(), 0u) << label;
          break;
        case Refused: {
          // No mode started: the initial layout, caption and texts stay; the box names the check.
          EXPECT_EQ(form.windowTitle(), "Launcher") << label;
          EXPECT_EQ(Control<QLabel>(form, "lbVersion")->text(), "Current game version: -") << label;
          EXPECT_TRUE(lines.isEmpty()) << label;
          for (const char* button : {"btnLaunch", "btnVersionCheck", "btnUpdate"}) EXPECT_TRUE(Control(form, button)->isEnabled());
          ASSERT_EQ(boxes.Boxes().size(), 1u) << label;
          const QRegularExpressionMatch match = assertion.match(boxes.Boxes()[0].second);
          ASSERT_TRUE(match.hasMatch()) << label << ": " << boxes.Boxes()[0].second.toStdString();
          EXPECT_NE(SourceLine(match.captured(1).toInt()).find("RV_ASSERT"), std::string::npos)
              << "the line named is the check's own";
          // Its buttons are harmless: nothing happens, no further box.
          for (const char* button : {"btnLaunch", "btnVersionCheck", "btnUpdate"}) Control<QPushButton>(form, button)->click();
          EXPECT_EQ(boxes.Boxes().size(), 1u) << label;
          EXPECT_TRUE(LogLines(form).isEmpty()) << label;
          break;
        }
      }
    }
  }
}

// Bytes of the run log: entries end with CR LF, an entry with CR LF pairs spans lines, and a run
// that starts in the same second as an earlier one continues its file.
TEST(FormWindow, RunLogBytes) {
  GameFolder game;
  RVTest::WriteFile(game / "Stonemoor.exe", "game");  // installed, its version unknown: no request
  MessageBoxRecorder boxes;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string expectedName = TRVRunLog::DefaultFileName();
    RVTest::WriteFile(expectedName, "line of an earlier run\r\n");
    std::string logName;
    QStringList lines;
    {
      TForm1 form({}, NoServer());
      EXPECT_TRUE(WaitForStart(form));
      logName = form.LogName();
      lines = LogLines(form);
    }
    if (logName != expectedName) {  // the second changed between the two: try again
      std::filesystem::remove(expectedName);
      std::filesystem::remove(logName);
      continue;
    }
    EXPECT_EQ(RVFiles::ExtractFilePath(logName), RVFiles::ExecutableFolder() + "logs/");
    EXPECT_TRUE(QRegularExpression(R"(^Launcher_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log$)")
                    .match(QString::fromStdString(RVFiles::ExtractFileName(logName)))
                    .hasMatch());
    EXPECT_EQ(RVTest::ReadFile(logName), std::string("line of an earlier run\r\n") + kUnknownVersionText + "\r\n");
    EXPECT_EQ(lines, QStringList({"There is no information on the server about your game version.",
                                  "You may need to download full game version from the website or Discord"}));
    std::filesystem::remove(logName);
    EXPECT_TRUE(boxes.Boxes().empty());
    return;
  }
  FAIL() << "the clock never stayed within one second";
}

TEST(FormWindow, MissingLogsFolderIsCreated) {
  GameFolder game;
  MessageBoxRecorder boxes;
  std::filesystem::remove_all(LogsFolder());
  TForm1 form({}, NoServer());
  EXPECT_TRUE(WaitForStart(form));
  EXPECT_TRUE(RVFiles::FileExists(form.LogName()));
  EXPECT_TRUE(boxes.Boxes().empty());
}

// A logs folder that cannot be created: the line stays in meLog, the error shows in a box, the
// window goes on.
TEST(FormWindow, LogFolderThatCannotBeCreated) {
  GameFolder game;
  MessageBoxRecorder boxes;
  std::filesystem::remove_all(LogsFolder());
  RVTest::WriteFile(LogsFolder(), "a file where the folder belongs");
  // A game whose program is missing: "Play!" is enabled and says so.
  RVTest::WriteFile(game / "version", "r100\r\n");
  {
    TForm1 form({}, NoServer());
    form.show();
    EXPECT_TRUE(WaitForStart(form));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].first, "Launcher");
    EXPECT_FALSE(boxes.Boxes()[0].second.isEmpty());
    // The check's first line, before it asks the server.
    EXPECT_EQ(LogLines(form), QStringList({"Checking for available versions .."}));
    EXPECT_TRUE(form.isVisible());
    // The check's status step stopped at the error: "Version check" stays disabled.
    EXPECT_FALSE(Control(form, "btnVersionCheck")->isEnabled());
    EXPECT_TRUE(Control(form, "btnLaunch")->isEnabled());
    // The program goes on: "Play!" still answers.
    Control<QPushButton>(form, "btnLaunch")->click();
    ASSERT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_EQ(boxes.Boxes()[1], std::make_pair(QString("Error"), QString("Game exe not found")));
  }
  std::filesystem::remove(LogsFolder());
}

// A game whose program is missing: "Play!" says so. A folder that holds no game at all has no
// "Play!" to click.
TEST(FormWindow, PlayWithoutGame) {
  GameFolder game;
  MessageBoxRecorder boxes;
  {
    TForm1 empty({}, NoServer());
    empty.show();
    ASSERT_TRUE(WaitForStart(empty));
    EXPECT_FALSE(Control(empty, "btnLaunch")->isEnabled());
  }
  RVTest::WriteFile(game / "version", "r100\r\n");
  TForm1 form({}, NoServer());
  form.show();
  ASSERT_TRUE(WaitForStart(form));
  Control<QPushButton>(form, "btnLaunch")->click();
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0], std::make_pair(QString("Error"), QString("Game exe not found")));
  EXPECT_TRUE(form.isVisible());
}

TEST(FormWindow, PlayStartsTheGameAndCloses) {
  GameFolder game;
  MessageBoxRecorder boxes;
  // A stand-in game that leaves a mark in its working folder (complete once it has its name).
  RVTest::WriteFile(game / "Stonemoor.exe", "#!/bin/sh\necho started > started.tmp && mv started.tmp started.txt\n");
  std::filesystem::permissions(game / "Stonemoor.exe", std::filesystem::perms::owner_all);
  TForm1 form({}, NoServer());
  form.show();
  ASSERT_TRUE(WaitForStart(form));
  Control<QPushButton>(form, "btnLaunch")->click();
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(WaitFor([&] { return RVFiles::FileExists(game / "started.txt"); }));
  EXPECT_EQ(RVTest::ReadFile(game / "started.txt"), "started\n");
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST(FormWindow, LauncherOldIsDeletedAtStart) {
  for (const bool present : {true, false}) {
    GameFolder game;
    MessageBoxRecorder boxes;
    if (present) RVTest::WriteFile(game / "Launcher_old.exe", "old launcher");
    RVTest::WriteFile(game / "Launcher.exe", "current launcher");
    TForm1 form({}, NoServer());
    EXPECT_FALSE(RVFiles::PathExists(game / "Launcher_old.exe")) << present;
    EXPECT_TRUE(RVFiles::FileExists(game / "Launcher.exe")) << present;
    EXPECT_TRUE(boxes.Boxes().empty()) << present;
  }
}

// Launcher mode's start-up with a version file: the label shows it, the check runs at once
// (buttons disabled), and an unreachable server ends in the server-error texts.
TEST(FormWindow, StartupChecksAtOnce) {
  GameFolder game;
  MessageBoxRecorder boxes;
  RVTest::WriteFile(game / "version", "r100\r\n");
  TForm1 form({}, NoServer());
  ASSERT_TRUE(WaitForStart(form));
  EXPECT_EQ(Control<QLabel>(form, "lbVersion")->text(), "Current game version: \"r100\"");
  EXPECT_EQ(LogLines(form), QStringList({"Checking for available versions .."}));
  EXPECT_FALSE(Control(form, "btnVersionCheck")->isEnabled());
  EXPECT_FALSE(Control(form, "btnUpdate")->isEnabled());
  EXPECT_TRUE(Control(form, "btnLaunch")->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return Control(form, "btnVersionCheck")->isEnabled(); }));
  const QStringList lines = LogLines(form);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[1].startsWith("Update server error: ")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], "You may need to retry or check and download full game version from the website or Discord");
  EXPECT_FALSE(Control(form, "btnUpdate")->isEnabled());
  EXPECT_TRUE(boxes.Boxes().empty());
}
