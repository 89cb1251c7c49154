// The program entry: the single-instance lock, then a tool run without a window on a machine that
// has no display, or the window from its module (Launcher_Window.h), loaded only then.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Launcher_Window.h"
#include "RV_Files.h"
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

// The window's run from the module beside the program (never one found elsewhere). No window can
// say why it does not come, so the reason goes to standard error.
int RVRunWindowModule(char* aProgram, const std::vector<std::string>& aArgs) {
  try {
    const std::string path = RVFiles::ExecutableFolder() + RVWindowModuleName;
    const auto refuse = [&path](const std::string& aReason) {
      std::cerr << "Cannot load the launcher's window \"" << path << "\": " << aReason << std::endl;
      return 1;
    };
    std::string error;
    void* module = RVLibrary::Load(path, error);
    if (!module) return refuse(error);
    const auto stamp = reinterpret_cast<TRVWindowStampProc>(RVLibrary::Symbol(module, RVWindowStampSymbol));
    const auto run = reinterpret_cast<TRVWindowMainProc>(RVLibrary::Symbol(module, RVWindowMainSymbol));
    if (!stamp || !run || std::string(stamp()) != RV_WINDOW_BUILD_STAMP)
      return refuse("it belongs to another build of Launcher.exe; put the one built with it beside it");
    return run(aProgram, &aArgs);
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
