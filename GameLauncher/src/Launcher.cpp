// The program entry: the single-instance lock, then a tool run without a window on a machine that
// has no display, or the window from its module (Launcher_Window.h), loaded only then.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Launcher_Window.h"
#include "RV_Files.h"
#include "RV_GamePaths.h"
#include "RV_HeadlessRun.h"
#include "RV_Launcher.h"
#include "RV_LauncherForm.h"
#include "RV_Library.h"
#include "RV_Patchmaker.h"
#include "RV_RunLog.h"
#include "RV_Uninstall.h"

namespace {
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}
}  // namespace

// A tool mode (a first argument that is no switch), or a launcher switch that asks for work
// ("--update", "--install", "--repair"), on a machine without a display, such as a build server
// or a dedicated server: no window, the lines go to standard output and the run log.
bool RVIsHeadlessToolRun(const std::vector<std::string>& aArgs) {
  return (TRVLauncherForm::RunModeOf(aArgs) != TRVRunMode::rmLauncher || RVIsLauncherSwitch(aArgs)) && !HasDisplay();
}

int RVRunHeadless(const std::vector<std::string>& aArgs) {
  try {
    if (!TRVLauncher::TryLauncherInstanceLock()) {
      std::cerr << TRVLauncherForm::AlreadyRunningText << std::endl;
      return TRVLauncherForm::AlreadyRunningExitCode(aArgs);
    }
    int exitCode = 1;
    if (RVIsLauncherSwitch(aArgs)) {
      TRVHeadlessLog log(TRVRunLog::DefaultFileName());
      exitCode = RVRunLauncherHeadless(aArgs[0], [&log](const std::string& aText) { log.Log(aText); });
    } else {
      exitCode = RunToolModeHeadless(aArgs, TRVRunLog::DefaultFileName());
    }
    TRVLauncher::LauncherInstanceUnlock();
    return exitCode;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

// The window's run from the module beside the program (never one found elsewhere). A launcher run
// first takes the locks and finishes the journal of an interrupted commit (a self-update cut
// between the program and its module leaves them of two builds until then); the locks stay
// held into the window's run. Then the module of the program's own build: LauncherWindow.so, or
// the one that the last self-update kept beside Launcher_old.exe, for the old program. No window
// can say why none comes, so the reason goes to standard error (and the run log).
int RVRunWindowModule(char* aProgram, const std::vector<std::string>& aArgs) {
  try {
    std::vector<std::string> finished;
    bool locked = false;
    try {
      locked = TRVLauncher::TryLauncherInstanceLock();
    } catch (const std::exception&) {
      // The windowed run tries again and shows why in its box.
    }
    if (locked && TRVLauncherForm::RunModeOf(aArgs) == TRVRunMode::rmLauncher)
      finished = TRVLauncher::FinishInterruptedCommitAtStart();

    const std::string folder = RVFiles::ExecutableFolder();
    const std::string path = folder + RVWindowModuleName;
    std::string reason;
    for (const char* name : {RVWindowModuleName, RVGamePaths::LauncherOldWindowModule}) {
      const std::string candidate = folder + name;
      if (!reason.empty() && !RVFiles::FileExists(candidate)) break;
      std::string error;
      void* module = RVLibrary::Load(candidate, error);
      if (!module) {
        if (reason.empty()) reason = error;
        continue;
      }
      const auto stamp = reinterpret_cast<TRVWindowStampProc>(RVLibrary::Symbol(module, RVWindowStampSymbol));
      const auto run = reinterpret_cast<TRVWindowMainProc>(RVLibrary::Symbol(module, RVWindowMainSymbol));
      if (stamp && run && std::string(stamp()) == RV_WINDOW_BUILD_STAMP) return run(aProgram, &aArgs);
      RVLibrary::Free(module);
      if (reason.empty()) reason = "it belongs to another build of Launcher.exe; put the one built with it beside it";
    }
    const std::string refusal = "Cannot load the launcher's window \"" + path + "\": " + reason;
    std::cerr << refusal << std::endl;
    try {
      const TRVRunLog log(TRVRunLog::DefaultFileName());
      for (const std::string& line : finished) log.Append(line);
      log.Append(refusal);
    } catch (const std::exception&) {
    }
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

#ifndef RV_LAUNCHER_NO_MAIN
int main(int argc, char** argv) {
  // Arguments are taken exactly as the system passed them; none is ever handed to a shell.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Run by an uninstaller: never a window.
  if (args.size() == 1 && args[0] == RVUninstall::Switch) return RVUninstall::Run(RVUninstall::LogFileName());
  if (RVIsHeadlessToolRun(args)) return RVRunHeadless(args);
  return RVRunWindowModule(argv[0], args);
}
#endif
