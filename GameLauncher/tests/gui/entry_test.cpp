// The program entry: the instance lock, the refusal box, an error before the window exists, and
// the real Launcher.exe started as separate processes.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <thread>

#include "GuiTestSupport.h"
#include "RVTestBuilds.h"
#include "RV_Files.h"
#include "RV_Mutex.h"
#include "RV_Launcher.h"
#include "RV_Staging.h"
#include "RV_WindowStamp.h"

// The entry's steps (Launcher.cpp).
bool RVIsHeadlessToolRun(const std::vector<std::string>& aArgs);
int RVRunWindowed(const std::vector<std::string>& aArgs);

using namespace RVGuiTest;
namespace fs = std::filesystem;

namespace {

// Every test gets its own folder for lock files, so that nothing outside the test interferes.
class EntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    fSavedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(fRuntime.Path()));
  }
  void TearDown() override { qputenv("XDG_RUNTIME_DIR", fSavedRuntime); }

  RVTest::TempDir fRuntime;
  QByteArray fSavedRuntime;
};

// A copy of the real program in a folder of its own (its run logs go to that folder's "logs").
struct ProgramCopy {
  RVTest::TempDir Folder;
  std::string Exe;
  explicit ProgramCopy(const std::string& aName = "Launcher.exe") : Exe(Folder / aName) {
    fs::copy_file(RVTest::BinDir() + "/Launcher.exe", Exe);
    fs::copy_file(RVTest::BinDir() + "/hdiffz.dll", Folder / "hdiffz.dll");
    fs::copy_file(RVTest::BinDir() + "/LauncherWindow.so", Folder / "LauncherWindow.so");
  }
  size_t LogCount() const { return RVFiles::DirectoryExists(Folder / "logs") ? EntryCount(Folder / "logs") : 0; }
};

// Environment of a started program: no display (tool modes run headless), Qt offscreen, the
// test's lock folder.
QProcessEnvironment ProgramEnvironment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
  return env;
}

struct RunResult {
  int ExitCode = -1;
  QString Out;
  QString Err;
};

RunResult RunProgram(const std::string& aExe, const QStringList& aArgs, const std::string& aWorkingDir,
                     const QProcessEnvironment& aEnvironment = ProgramEnvironment()) {
  QProcess process;
  process.setProcessEnvironment(aEnvironment);
  process.setWorkingDirectory(QString::fromStdString(aWorkingDir));
  process.start(QString::fromStdString(aExe), aArgs);
  EXPECT_TRUE(process.waitForFinished(120000)) << "the program did not end";
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// Closes the next modal box once it shows, noting what it said.
struct BoxCloser {
  QString Caption, Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  bool HadOwner = true;
  void Arm() {
    QTimer::singleShot(0, [this] { Poll(); });
  }
  void Poll() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      Caption = box->windowTitle();
      Text = box->text();
      Icon = box->icon();
      HadOwner = box->parentWidget() != nullptr;
      box->accept();
      return;
    }
    QTimer::singleShot(10, [this] { Poll(); });
  }
};

}  // namespace

TEST_F(EntryTest, HeadlessOnlyForToolModesWithoutDisplay) {
  const QByteArray display = qgetenv("DISPLAY"), wayland = qgetenv("WAYLAND_DISPLAY");
  qunsetenv("DISPLAY");
  qunsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(RVIsHeadlessToolRun({}));
  EXPECT_FALSE(RVIsHeadlessToolRun({""}));
  EXPECT_TRUE(RVIsHeadlessToolRun({"build r200.zip"}));
  EXPECT_TRUE(RVIsHeadlessToolRun({"diff", "a", "b", "c"}));
  // Launcher mode's switches that ask for work run headless too, for unattended machines.
  EXPECT_TRUE(RVIsHeadlessToolRun({"--update"}));
  EXPECT_TRUE(RVIsHeadlessToolRun({"--install"}));
  EXPECT_TRUE(RVIsHeadlessToolRun({"--repair"}));
  EXPECT_FALSE(RVIsHeadlessToolRun({"--unknown"}));
  qputenv("DISPLAY", ":99");
  EXPECT_FALSE(RVIsHeadlessToolRun({"build r200.zip"}));
  EXPECT_FALSE(RVIsHeadlessToolRun({"--update"}));
  qunsetenv("DISPLAY");
  qputenv("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_FALSE(RVIsHeadlessToolRun({"build r200.zip"}));
  qunsetenv("WAYLAND_DISPLAY");
  if (!display.isNull()) qputenv("DISPLAY", display);
  if (!wayland.isNull()) qputenv("WAYLAND_DISPLAY", wayland);
}

// Another holder of the lock: the real error box with "Launcher is already running", no window,
// exit code 0.
TEST_F(EntryTest, SecondInstanceIsRefused) {
  int holder = -1;
  ASSERT_TRUE(TryInstanceLock(RVFiles::ExecutablePath(), holder));
  GameFolder game;
  BoxCloser closer;
  closer.Arm();
  EXPECT_EQ(RVRunWindowed({}), 0);
  EXPECT_EQ(closer.Caption, "Error");
  EXPECT_EQ(closer.Text, "Launcher is already running");
  EXPECT_EQ(closer.Icon, QMessageBox::Critical);
  EXPECT_FALSE(closer.HadOwner);
  for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TForm1*>(widget), nullptr);
  InstanceUnlock(holder);
}

// Another launcher (any name, any path) holds the game folder: the same box, exit code 0 in
// launcher mode and 1 in a tool mode.
TEST_F(EntryTest, AnotherLauncherOnTheGameFolderIsRefused) {
  GameFolder game;
  int holder = -1;
  ASSERT_TRUE(TryFolderLock(game.Path(), holder));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"build r200.zip"}}) {
    MessageBoxRecorder boxes;
    EXPECT_EQ(RVRunWindowed(args), args.empty() ? 0 : 1);
    EXPECT_EQ(boxes.Boxes(), (std::vector<std::pair<QString, QString>>{{"Error", "Launcher is already running"}}));
    for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TForm1*>(widget), nullptr);
  }
  FolderUnlock(holder);
}

// A tool mode refused by another holder of the lock: the same box, no window, but exit code 1, so
// that a script or build server that started it does not take the refusal for success.
TEST_F(EntryTest, SecondInstanceInAToolModeEndsWithOne) {
  int holder = -1;
  ASSERT_TRUE(TryInstanceLock(RVFiles::ExecutablePath(), holder));
  GameFolder game;
  const std::vector<std::string> toolModes[] = {{"build r200.zip"}, {"diff", "a", "b", "c"}, {"patch", "a", "b", "c"}};
  for (const auto& args : toolModes) {
    SCOPED_TRACE(args[0]);
    MessageBoxRecorder boxes;
    EXPECT_EQ(RVRunWindowed(args), 1);
    EXPECT_EQ(boxes.Boxes(), (std::vector<std::pair<QString, QString>>{{"Error", "Launcher is already running"}}));
    for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TForm1*>(widget), nullptr);
  }
  InstanceUnlock(holder);
}

// A normal run holds the lock while the window is open and releases it at the end.
TEST_F(EntryTest, WindowedRunHoldsAndReleasesTheLock) {
  GameFolder game;
  MessageBoxRecorder boxes;
  bool heldMeanwhile = false;
  bool closed = false;
  std::function<void()> closeWhenShown = [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<TForm1*>(widget) && widget->isVisible()) {
        int probe = -1;
        heldMeanwhile = !TryInstanceLock(RVFiles::ExecutablePath(), probe);
        InstanceUnlock(probe);
        widget->close();
        closed = true;
        return;
      }
    }
    QTimer::singleShot(10, closeWhenShown);
  };
  QTimer::singleShot(0, closeWhenShown);
  EXPECT_EQ(RVRunWindowed({}), 0);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(heldMeanwhile);
  int after = -1;
  EXPECT_TRUE(TryInstanceLock(RVFiles::ExecutablePath(), after)) << "released at the end";
  InstanceUnlock(after);
  EXPECT_TRUE(boxes.Boxes().empty());
}

// A lock that cannot be made at all: an error before the window exists, its box, exit code 1.
TEST_F(EntryTest, ErrorBeforeTheWindowEndsWithOne) {
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(fRuntime / "missing/folder"));
  GameFolder game;
  MessageBoxRecorder boxes;
  EXPECT_EQ(RVRunWindowed({}), 1);
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_TRUE(boxes.Boxes()[0].second.contains("instance lock")) << boxes.Boxes()[0].second.toStdString();
  for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TForm1*>(widget), nullptr);
}

// The locks across real processes: a second, headless start of the same file is refused with exit
// code 1, and so is a copy under another name on the same game folder; a copy on another game
// folder runs alongside, and after the first ends the locks are free again.
TEST_F(EntryTest, LockAcrossRealProcesses) {
  ProgramCopy first;
  ProgramCopy other;
  RVTest::TempDir game;

  QProcess running;  // launcher mode, in its window on the offscreen platform
  running.setProcessEnvironment(ProgramEnvironment());
  running.setWorkingDirectory(QString::fromStdString(game.Path()));
  running.start(QString::fromStdString(first.Exe), {});
  ASSERT_TRUE(running.waitForStarted());
  // Its first log entry (the unknown version's text) comes after the lock was taken.
  ASSERT_TRUE(WaitFor([&] { return first.LogCount() == 1; })) << running.readAllStandardError().toStdString();

  // Headless tool runs refused: exit code 1, whatever the tool mode.
  for (const QStringList& args : {QStringList{"missing r200.zip"}, QStringList{"diff", "a", "b", "c"}}) {
    const RunResult refused = RunProgram(first.Exe, args, game.Path());
    EXPECT_EQ(refused.ExitCode, 1) << args.join(' ').toStdString();
    EXPECT_EQ(refused.Err, "Launcher is already running\n");
    EXPECT_TRUE(refused.Out.isEmpty()) << refused.Out.toStdString();
    EXPECT_EQ(first.LogCount(), 1u) << "a refused start writes no log";
  }

  // Another copy, under another name and in another folder, on the same game folder: refused too
  // (the game folder's lock), whatever its mode.
  ProgramCopy renamed("Launcher_old.exe");
  for (const QStringList& args : {QStringList{"missing r200.zip"}, QStringList{"diff", "a", "b", "c"}}) {
    const RunResult refused = RunProgram(renamed.Exe, args, game.Path());
    EXPECT_EQ(refused.ExitCode, 1) << args.join(' ').toStdString();
    EXPECT_EQ(refused.Err, "Launcher is already running\n");
    EXPECT_EQ(renamed.LogCount(), 0u) << "a refused start writes no log";
  }

  // A copy in another folder on another game folder runs alongside.
  RVTest::TempDir otherGame;
  const RunResult alongside = RunProgram(other.Exe, {"missing r200.zip"}, otherGame.Path());
  EXPECT_FALSE(alongside.Err.contains("already running")) << alongside.Err.toStdString();
  EXPECT_EQ(alongside.ExitCode, 1) << "the patchmaker finds no archive";
  EXPECT_EQ(other.LogCount(), 1u);

  running.kill();
  ASSERT_TRUE(running.waitForFinished());
  const RunResult again = RunProgram(first.Exe, {"missing r200.zip"}, game.Path());
  EXPECT_FALSE(again.Err.contains("already running")) << again.Err.toStdString();
  EXPECT_EQ(again.ExitCode, 1);
}

// Arguments reach the program as given: quotes, spaces, a leading dash and non-ASCII letters are
// nobody's syntax. A headless direct run makes and applies a diff between such names.
TEST_F(EntryTest, ArgumentsAreTakenAsGiven) {
  ProgramCopy program;
  RVTest::TempDir work;
  fs::copy_file(RVTest::BinDir() + "/hdiffz.dll", work / "hdiffz.dll");
  const std::string from = "old \"quoted\" $HOME file.bin";
  const std::string to = "-new; rm -rf ö ünïcode.bin";
  const std::string patch = "the 'diff' `x`.patch";
  RVTest::WriteFile(work / from, std::string(5000, 'a') + "old tail");
  RVTest::WriteFile(work / to, std::string(5000, 'a') + "new tail, a little longer");

  const RunResult diff = RunProgram(program.Exe, {"diff", QString::fromStdString(from), QString::fromStdString(to),
                                                  QString::fromStdString(patch)}, work.Path());
  EXPECT_EQ(diff.ExitCode, 0) << diff.Err.toStdString();
  ASSERT_TRUE(RVFiles::FileExists(work / patch));
  EXPECT_TRUE(diff.Out.contains("Done")) << diff.Out.toStdString();

  const std::string rebuilt = "rebuilt ü.bin";
  const RunResult apply = RunProgram(program.Exe, {"patch", QString::fromStdString(from), QString::fromStdString(rebuilt),
                                                   QString::fromStdString(patch)}, work.Path());
  EXPECT_EQ(apply.ExitCode, 0) << apply.Err.toStdString();
  EXPECT_EQ(RVTest::ReadFile(work / rebuilt), RVTest::ReadFile(work / to));
  // Besides the files, the working folder's lock file, which stays.
  EXPECT_TRUE(RVFiles::FileExists(work / ".rvupdate.lock"));
  EXPECT_EQ(EntryCount(work.Path()), 6u) << "nothing else was created";
}

// The headless run's own error before any work: the message on standard error, exit code 1.
TEST_F(EntryTest, HeadlessErrorBeforeWorkEndsWithOne) {
  ProgramCopy program;
  RVTest::TempDir work;
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(fRuntime / "missing/folder"));
  const RunResult result = RunProgram(program.Exe, {"missing r200.zip"}, work.Path());
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_TRUE(result.Err.contains("instance lock")) << result.Err.toStdString();
}

// The window lives in LauncherWindow.so beside the program, loaded only for a window: a tool run
// loads neither the window toolkit nor the HTTPS library (nor the update engine's own libraries),
// and runs without the module; a window start without it, or with a module of another build, ends
// with exit code 1 and says why.
TEST_F(EntryTest, TheWindowComesFromItsOwnModuleOnlyWhenAWindowIsNeeded) {
  ProgramCopy program;
  RVTest::TempDir work;
  fs::copy_file(RVTest::BinDir() + "/hdiffz.dll", work / "hdiffz.dll");
  RVTest::WriteFile(work / "old.bin", "old content");
  RVTest::WriteFile(work / "new.bin", "new content");
  fs::remove(program.Folder / "LauncherWindow.so");

  // The loader lists every library it loads (LD_DEBUG=files, on standard error).
  QProcessEnvironment traced = ProgramEnvironment();
  traced.insert("LD_DEBUG", "files");
  for (const QStringList& args : {QStringList{"diff", "old.bin", "new.bin", "d.patch"},
                                  QStringList{"patch", "old.bin", "out.bin", "d.patch"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const RunResult run = RunProgram(program.Exe, args, work.Path(), traced);
    EXPECT_EQ(run.ExitCode, 0) << run.Err.toStdString();
    EXPECT_TRUE(run.Err.contains("file=./hdiffz.dll")) << "the trace lists the loaded libraries";
    // Nor the libraries of the update engine, which are loaded when first used.
    for (const char* library : {"libQt6", "libcurl", "libcrypto", "libzip", "libpcre2", "libz.so"})
      EXPECT_FALSE(run.Err.contains(library)) << library << ":\n" << run.Err.toStdString();
  }
  EXPECT_EQ(RVTest::ReadFile(work / "out.bin"), "new content");

  const std::string module = program.Folder / "LauncherWindow.so";
  const std::string otherBuild = RVTest::ReadFile(RV_OTHER_WINDOW_MODULE);
  const std::string empty;
  const struct {
    const char* Name;
    const std::string* Module;  // the bytes beside the program; nullptr: no file
    const char* Reason;
  } cases[] = {
      {"no module", nullptr, "cannot open shared object file"},
      {"a module of another build", &otherBuild, "it belongs to another build of Launcher.exe"},
      {"an empty file", &empty, "file too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(module);
    if (c.Module) RVTest::WriteFile(module, *c.Module);
    const RunResult run = RunProgram(program.Exe, {}, work.Path());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Err.startsWith(QString::fromStdString("Cannot load the launcher's window \"" + module + "\": ")))
        << run.Err.toStdString();
    EXPECT_TRUE(run.Err.contains(c.Reason)) << run.Err.toStdString();
  }
}

namespace {
// What the window did before the recovery's steps (on its worker): shown, painted.
std::atomic<bool> gWindowShown{false}, gWindowPainted{false}, gPaintedWhileHeld{false};
std::atomic<int> gSteps{0}, gStepsBeforeShown{0};
void RecordStep(const char* aStage) {
  if (std::string(aStage) != "commit") return;
  if (!gWindowShown) ++gStepsBeforeShown;
  if (++gSteps != 1) return;
  // The first step waits for the window to paint (10 s at most: a window that cannot paint
  // while the recovery runs never does).
  for (int i = 0; i < 1000 && !gWindowPainted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gPaintedWhileHeld = gWindowPainted.load();
}
class TWindowEvents : public QObject {
protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    if (qobject_cast<TForm1*>(aObject)) {
      if (aEvent->type() == QEvent::Show) gWindowShown = true;
      if (aEvent->type() == QEvent::Paint) gWindowPainted = true;
    }
    return false;
  }
};
}  // namespace

// The real windowed run at a start with an interrupted update of 300 files: the window is shown
// before the recovery's first step and paints while that step is held; once the game is wholly
// r200 its label says so.
TEST_F(EntryTest, TheWindowShowsAndPaintsBeforeTheStartsRecovery) {
  GameFolder game;
  MessageBoxRecorder boxes;
  RVTest::InterruptedUpdate("Stonemoor Alpha r100-r200.zip", 300);
  TWindowEvents events;
  qApp->installEventFilter(&events);
  RVSetUpdateStepHook(&RecordStep);
  std::function<void()> closeWhenRecovered = [&] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (qobject_cast<TForm1*>(widget) && widget->isVisible() &&
          Control<QLabel>(*widget, "lbVersion")->text() == "Current game version: \"r200\"") {
        widget->close();
        return;
      }
    QTimer::singleShot(10, closeWhenRecovered);
  };
  QTimer::singleShot(0, closeWhenRecovered);
  EXPECT_EQ(RVRunWindowed({}), 0);
  RVSetUpdateStepHook(nullptr);
  qApp->removeEventFilter(&events);
  EXPECT_EQ(gStepsBeforeShown, 0);
  EXPECT_TRUE(gPaintedWhileHeld);
  EXPECT_EQ(gSteps, 301);
  EXPECT_EQ(RVTest::ReadFile(game / "version"), "r200\r\n");
  EXPECT_FALSE(RVFiles::PathExists(game / ".rvupdate"));
  EXPECT_TRUE(boxes.Boxes().empty());
}

namespace {
// The bytes of the program or its module as another build made them: the build stamp that both
// carry, changed.
std::string OfAnotherBuild(const std::string& aFile) {
  std::string bytes = RVTest::ReadFile(aFile);
  const std::string stamp = RV_WINDOW_BUILD_STAMP;
  std::string other = stamp;
  for (char& c : other) c = c == 'f' ? '0' : 'f';
  size_t found = 0;
  for (size_t at = bytes.find(stamp); at != std::string::npos; at = bytes.find(stamp, at + stamp.size()), ++found)
    bytes.replace(at, stamp.size(), other);
  EXPECT_GT(found, 0u) << aFile << " carries no build stamp";
  return bytes;
}

std::string RunLogText(const std::string& aFolder) {
  std::string text;
  if (RVFiles::DirectoryExists(aFolder + "/logs"))
    for (const auto& entry : fs::directory_iterator(aFolder + "/logs")) text += RVTest::ReadFile(entry.path().string());
  return text;
}

std::function<void()> gOnCommitStep;
void OnCommitStep(const char* aStage) {
  if (gOnCommitStep && std::string(aStage) == "commit") gOnCommitStep();
}
struct TCut {};
}  // namespace

// A self-update that brings a new build of the program and its window module, cut between the two
// (the program new, the module old, the journal waiting): the new program finishes the journal
// before it picks a module, and its window comes. The old program beside a module of another build
// takes the one kept beside it (LauncherWindow_old.so).
TEST_F(EntryTest, ACutBetweenTheProgramAndItsModuleStillGivesTheWindow) {
  const auto startsItsWindow = [](const ProgramCopy& aProgram, const std::string& aLine) {
    QProcess running;
    running.setProcessEnvironment(ProgramEnvironment());
    running.setWorkingDirectory(QString::fromStdString(aProgram.Folder.Path()));
    running.start(QString::fromStdString(aProgram.Exe), {});
    EXPECT_TRUE(running.waitForStarted());
    const bool shown = WaitFor([&] {
      return RunLogText(aProgram.Folder.Path()).find(aLine) != std::string::npos ||
             running.state() == QProcess::NotRunning;
    }) && running.state() == QProcess::Running;
    EXPECT_TRUE(shown) << "exit code " << running.exitCode() << ": " << running.readAllStandardError().toStdString()
                       << RunLogText(aProgram.Folder.Path());
    running.kill();
    running.waitForFinished();
    return shown;
  };
  {
    SCOPED_TRACE("cut between the new program and its new module");
    ProgramCopy program;
    const std::string module = program.Folder / "LauncherWindow.so";
    const std::string oldModule = RVTest::ReadFile(module);
    const std::string newExe = OfAnotherBuild(program.Exe), newModule = OfAnotherBuild(module);
    RVTest::WriteFile(program.Folder / "version", "r100\r\n");
    gOnCommitStep = [&] {
      if (RVTest::ReadFile(program.Exe) == newExe) throw TCut();
    };
    RVSetUpdateStepHook(&OnCommitStep);
    {
      TRVStaging staging(program.Folder.Path(), "Stonemoor Alpha r100-r200.zip");
      const auto stage = [&staging](const std::string& aContent, int aPermissions) {
        const std::string path = staging.NewFilePath();
        RVTest::WriteFile(path, aContent);
        staging.SetPermissions(path, aPermissions);
        return path;
      };
      staging.MoveIn(stage(newModule, 0755), "LauncherWindow.so");
      staging.ReplaceLauncher(stage(newExe, 0755), "Launcher.exe");
      staging.MoveIn(stage("r200\r\n", 0644), "version");
      EXPECT_THROW(staging.Commit(), TCut);
    }
    RVSetUpdateStepHook(nullptr);
    gOnCommitStep = nullptr;
    ASSERT_EQ(RVTest::ReadFile(module), oldModule) << "the cut is between the program and its module";
    ASSERT_TRUE(RVHasInterruptedCommit(program.Folder.Path()));

    EXPECT_TRUE(startsItsWindow(program, "Finished the interrupted update \"Stonemoor Alpha r100-r200.zip\""));
    EXPECT_EQ(RVTest::ReadFile(program.Exe), newExe);
    EXPECT_EQ(RVTest::ReadFile(module), newModule);
    // The old pair served until the journal was finished; the window's start then removes it.
    EXPECT_FALSE(RVFiles::PathExists(program.Folder / "Launcher_old.exe"));
    EXPECT_FALSE(RVFiles::PathExists(program.Folder / "LauncherWindow_old.so"));
    EXPECT_EQ(RVTest::ReadFile(program.Folder / "version"), "r200\r\n");
  }
  {
    SCOPED_TRACE("the old program beside a module of another build and the kept one");
    ProgramCopy program;
    fs::rename(program.Folder / "LauncherWindow.so", program.Folder / "LauncherWindow_old.so");
    fs::copy_file(RV_OTHER_WINDOW_MODULE, program.Folder / "LauncherWindow.so");
    EXPECT_TRUE(startsItsWindow(program, "Checking for available versions"));
  }
}
