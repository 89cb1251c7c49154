// The window module's entries: the application object, the windowed run and the build stamp.
#include <QApplication>

#include <exception>

#include "Form_Main.h"
#include "Launcher_Window.h"
#include "RV_Launcher.h"
#include "RV_LauncherForm.h"

int RVRunWindowed(const std::vector<std::string>& aArgs) {
  try {
    // The entry took the locks already when it could (Launcher.cpp): the run goes on under them.
    if (!TRVLauncher::HoldsLauncherInstanceLock() && !TRVLauncher::TryLauncherInstanceLock()) {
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

extern "C" __attribute__((visibility("default"))) const char* RVWindowBuildStamp() { return RV_WINDOW_BUILD_STAMP; }

extern "C" __attribute__((visibility("default"))) int RVWindowMain(char* aProgram, const std::vector<std::string>* aArgs) {
  // The toolkit sees the program's name only, so that no argument is taken as one of its options.
  static int qtArgc = 1;
  static char* qtArgv[] = {aProgram, nullptr};
  QApplication app(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("Launcher"));
  return RVRunWindowed(*aArgs);
}
