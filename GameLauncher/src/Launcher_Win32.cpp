// The program entry on Windows: the single-instance lock, then the window and its message loop, or
// a tool run without a window from a console or a build agent.
#include "Form_Main_Win32.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "RV_ElevatedUpdate.h"
#include "RV_Launcher.h"
#include "RV_LauncherForm.h"
#include "RV_Patchmaker.h"
#include "RV_RunLog.h"
#include "RV_Uninstall.h"

namespace {

// The arguments after the program's name, split by the system's rule.
std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(RVNarrow(argv[i]));
  LocalFree(argv);
  return args;
}

bool IsFileOrPipe(HANDLE aHandle) {
  if (!aHandle || aHandle == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(aHandle);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

// A tool mode started by a build agent (its output a pipe or a file) or from a console runs
// without a window, as on a Linux machine without a display: true when the output is there. A
// program of the window subsystem gets no console of its own; it writes to its parent's.
bool TakeToolOutput() {
  if (IsFileOrPipe(GetStdHandle(STD_OUTPUT_HANDLE))) return true;  // the C runtime took it at the start
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
  _wfreopen(L"CONOUT$", L"w", stdout);
  _wfreopen(L"CONOUT$", L"w", stderr);
  std::cout.clear();
  std::cerr.clear();
  return true;
}

// The tool run without a window: lines to standard output and the run log, exit code 0 or 1.
int RunHeadless(const std::vector<std::string>& aArgs) {
  // The lines are UTF-8 (paths with any letters); a console shows them so while the run lasts.
  const UINT consolePage = GetConsoleOutputCP();
  if (consolePage) SetConsoleOutputCP(CP_UTF8);
  int exitCode = 1;
  try {
    if (aArgs.size() == 1 && aArgs[0] == RVUninstall::Switch) {
      exitCode = RVUninstall::Run(RVUninstall::LogFileName());  // takes the locks itself
    } else if (!TRVLauncher::TryLauncherInstanceLock()) {
      std::cerr << TRVLauncherForm::AlreadyRunningText << std::endl;
      exitCode = TRVLauncherForm::AlreadyRunningExitCode(aArgs);
    } else {
      exitCode = RunToolModeHeadless(aArgs, TRVRunLog::DefaultFileName());
      TRVLauncher::LauncherInstanceUnlock();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  std::cout.flush();
  if (consolePage) SetConsoleOutputCP(consolePage);
  return exitCode;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE aInstance, HINSTANCE, PWSTR, int aShowCommand) {
  const std::vector<std::string> args = CommandLineArguments();
  // Started by the launcher with administrator rights: no window, no lock (its starter holds it).
  if (RVIsElevatedUpdate(args)) return RVRunElevatedUpdate(args);
  // A tool mode started from a console or a build agent. Launcher mode keeps its window, switches
  // included: a Windows machine has a display, and the Setup starts "--install" with its output
  // wherever its own went.
  if (TRVLauncherForm::RunModeOf(args) != TRVRunMode::rmLauncher && TakeToolOutput()) return RunHeadless(args);
  // Run by the uninstaller (its output a pipe): never a window.
  if (args.size() == 1 && args[0] == RVUninstall::Switch) {
    TakeToolOutput();
    return RunHeadless(args);
  }
  try {
    if (!TRVLauncher::TryLauncherInstanceLock()) {
      RVShowErrorBox(nullptr, "Error", TRVLauncherForm::AlreadyRunningText);
      return TRVLauncherForm::AlreadyRunningExitCode(args);
    }
    // An interrupted commit is finished before the window, as on Linux (Launcher.cpp): the
    // launcher's own files (Launcher.exe, hdiffz.dll) are then of one build whatever the window does.
    if (TRVLauncherForm::RunModeOf(args) == TRVRunMode::rmLauncher) TRVLauncher::FinishInterruptedCommitAtStart();
    // The logo is decoded with WIC, a COM service of this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      TForm1 form(aInstance, args);
      form.Show(aShowCommand);
      TForm1::RunMessageLoop(form.Handle());
    }
    if (SUCCEEDED(com)) CoUninitialize();
    TRVLauncher::LauncherInstanceUnlock();
    return 0;
  } catch (const std::exception& e) {
    // Also in the run log: without a desktop (a service's session) the box shows nowhere.
    try {
      TRVRunLog(TRVRunLog::DefaultFileName()).Append(e.what());
    } catch (const std::exception&) {
    }
    RVShowErrorBox(nullptr, "Launcher", e.what());
    return 1;
  }
}
