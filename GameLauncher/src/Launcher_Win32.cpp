// The program entry on Windows: the single-instance lock, then the window and its message loop.
#include "Form_Main_Win32.h"

#include <objbase.h>
#include <shellapi.h>

#include <exception>
#include <string>
#include <vector>

#include "RV_ElevatedUpdate.h"
#include "RV_Launcher.h"
#include "RV_LauncherForm.h"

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

}  // namespace

int WINAPI wWinMain(HINSTANCE aInstance, HINSTANCE, PWSTR, int aShowCommand) {
  const std::vector<std::string> args = CommandLineArguments();
  // Started by the launcher with administrator rights: no window, no lock (its starter holds it).
  if (RVIsElevatedUpdate(args)) return RVRunElevatedUpdate(args);
  try {
    if (!TRVLauncher::TryLauncherInstanceLock()) {
      RVShowErrorBox(nullptr, "Error", TRVLauncherForm::AlreadyRunningText);
      return TRVLauncherForm::AlreadyRunningExitCode(args);
    }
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
    RVShowErrorBox(nullptr, "Launcher", e.what());
    return 1;
  }
}
