// The program entry: the single-instance lock, then the window and its message loop, or a
// tool run without a window on a machine that has no display.
#include <QApplication>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Form_Main.h"
#include "RV_Launcher.h"
#include "RV_LauncherForm.h"
#include "RV_Patchmaker.h"
#include "RV_RunLog.h"

namespace {
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}
}  // namespace

// A tool mode (a first argument that is no switch) on a machine without a display, such as a build
// server: no window, the lines go to standard output and the run log.
bool RVIsHeadlessToolRun(const std::vector<std::string>& aArgs) {
  return TRVLauncherForm::RunModeOf(aArgs) != TRVRunMode::rmLauncher && !HasDisplay();
}

int RVRunHeadless(const std::vector<std::string>& aArgs) {
  try {
    if (!TRVLauncher::TryLauncherInstanceLock()) {
      std::cerr << TRVLauncherForm::AlreadyRunningText << std::endl;
      return TRVLauncherForm::AlreadyRunningExitCode(aArgs);
    }
    const int exitCode = RunToolModeHeadless(aArgs, TRVRunLog::DefaultFileName());
    TRVLauncher::LauncherInstanceUnlock();
    return exitCode;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

// The windowed run, inside an existing application object: lock, window, message loop, unlock.
int RVRunWindowed(const std::vector<std::string>& aArgs) {
  try {
    if (!TRVLauncher::TryLauncherInstanceLock()) {
      RVShowErrorBox(nullptr, QStringLiteral("Error"), QString::fromUtf8(TRVLauncherForm::AlreadyRunningText));
      return TRVLauncherForm::AlreadyRunningExitCode(aArgs);
    }
    {
      TForm1 form(aArgs);
      form.show();
      QApplication::exec();
    }
    TRVLauncher::LauncherInstanceUnlock();
    return 0;
  } catch (const std::exception& e) {
    RVShowErrorBox(nullptr, QStringLiteral("Launcher"), QString::fromStdString(e.what()));
    return 1;
  }
}

#ifndef RV_LAUNCHER_NO_MAIN
int main(int argc, char** argv) {
  // Arguments are taken exactly as the system passed them; none is ever handed to a shell.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (RVIsHeadlessToolRun(args)) return RVRunHeadless(args);
  // The toolkit sees the program's name only, so that no argument is taken as one of its options.
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("Launcher"));
  return RVRunWindowed(args);
}
#endif
