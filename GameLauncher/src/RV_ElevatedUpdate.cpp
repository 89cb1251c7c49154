#include "RV_ElevatedUpdate.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Launcher.h"
#include "RV_Process.h"
#include "RV_RunLog.h"
#include "RV_Text.h"

namespace {

std::string ElevatedLogName(const std::string& aKey) { return "Launcher_elevated_" + aKey + ".log"; }

// Set in the elevated run, which never asks for the rights again.
bool gElevatedRun = false;

bool IsKey(const std::string& aKey) {
  return aKey.size() == 16 && aKey.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Starts the launcher elevated and shows the lines of its log as they come.
class TRVElevatedUpdate : public TRVThread {
public:
  TRVElevatedUpdate(std::string aRootPath, TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail)
      : TRVThread("TRVElevatedUpdate"),
        fRootPath(std::move(aRootPath)),
        fOnProgress(std::move(aOnProgress)),
        fOnDone(std::move(aOnDone)),
        fOnFail(std::move(aOnFail)) {
    Start();
  }
  ~TRVElevatedUpdate() override {
    DropReports();
    TerminateAndWait();
  }

protected:
  // A stop request is not taken up: the elevated run goes on by itself, and this launcher keeps
  // the game folder's instance lock until it has ended.
  void Execute() override {
    std::random_device random;
    char key[17];
    std::snprintf(key, sizeof key, "%08x%08x", random(), random());
    // The elevated run writes its log to the game folder's logs, which it can write; where even
    // it cannot, to its user's own folder (the same user's, unless another account gave the rights).
    const std::string inGame = RVFiles::ExecutableFolder() + "logs" + RVFiles::PathDelim + ElevatedLogName(key);
    const std::string inUser = TRVRunLog::FolderFor(RVFiles::ExecutableFolder()) + ElevatedLogName(key);
    size_t shown = 0;
    const auto showNew = [&] {
      const std::string log = RVFiles::FileExists(inGame) ? inGame : inUser;
      if (!RVFiles::FileExists(log)) return;
      try {
        const std::vector<std::string> lines = RVText::SplitLines(RVText::ReadFile(log).Text);
        for (; shown < lines.size(); ++shown) Progress(lines[shown], 0);
      } catch (const std::exception&) {
        // Read again at the next poll.
      }
    };
    Progress("The game folder can be changed only with administrator rights: the update asks Windows for them ..", 0);
    try {
      const std::optional<int> code =
          RVProcess::RunElevated({RVFiles::ExecutablePath(), RVElevatedUpdateSwitch, key}, fRootPath, showNew);
      showNew();
      if (!code)
        Fail("The update needs administrator rights, which were not given. Click \"Update\" again and answer "
             "\"Yes\", or install the game in a folder of your own");
      else if (*code != 0)
        Fail("The update with administrator rights did not succeed (the lines above say why)");
      else
        QueueReport([onDone = fOnDone] { onDone(); });
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }

private:
  void Progress(const std::string& aText, float aFraction) {
    QueueReport([onProgress = fOnProgress, aText, aFraction] { onProgress(aText, aFraction); });
  }
  void Fail(const std::string& aText) {
    QueueReport([onFail = fOnFail, aText] { onFail(aText); });
  }

  const std::string fRootPath;
  const TRVProgressProc fOnProgress;
  const TRVProc fOnDone;
  const TRVTextProc fOnFail;
};

}  // namespace

bool RVStartUpdateWithOtherRights(const std::string& aRootPath, TRVProgressProc aOnProgress, TRVProc aOnDone,
                                  TRVTextProc aOnFail, std::unique_ptr<TRVThread>& aWorker) {
  const std::string reason = RVFiles::FolderWriteError(aRootPath);
  if (reason.empty()) return false;
  if (!gElevatedRun && RVFiles::FolderNeedsAdministrator(aRootPath) && RVFiles::SameFile(aRootPath, RVFiles::ExecutableFolder())) {
    aWorker = std::make_unique<TRVElevatedUpdate>(aRootPath, std::move(aOnProgress), std::move(aOnDone),
                                                  std::move(aOnFail));
    return true;
  }
  aOnFail("The game folder \"" + aRootPath + "\" cannot be changed by this user (" + reason +
          "). Update the game as a user who may change that folder, or install it in a folder of your own");
  return true;
}

bool RVIsElevatedUpdate(const std::vector<std::string>& aArgs) {
  return !aArgs.empty() && aArgs[0] == RVElevatedUpdateSwitch;
}

int RVRunElevatedUpdate(const std::vector<std::string>& aArgs) {
  // Started with administrator rights: it takes nothing from its command line but the key of its
  // log, and changes only the folder that holds the program itself.
  if (aArgs.size() != 2 || !IsKey(aArgs[1])) return 1;
  gElevatedRun = true;
  const TRVRunLog log(TRVRunLog::FolderFor(RVFiles::ExecutableFolder()) + ElevatedLogName(aArgs[1]));
  const TRVTextProc onLog = [&log](const std::string& aText) { log.Append(aText); };
  TRVQueueDispatcher dispatcher;
  RVMainThread::SetDispatcher(&dispatcher);
  int exitCode = 1;
  try {
    if (!RVFiles::SameFile(RVFiles::CurrentDirectory(), RVFiles::ExecutableFolder()))
      throw ERVError("The update with administrator rights runs only in the launcher's own folder");
    TRVLauncher launcher;
    launcher.FinishInterruptedUpdate(onLog);
    bool checked = false;
    launcher.VersionCheck(onLog, [&checked] { checked = true; });
    while (!dispatcher.ProcessUntil([&checked] { return checked; }, std::chrono::seconds(1))) {
    }
    bool ended = false, succeeded = false;
    const TRVProgressProc onProgress = [&onLog](const std::string& aText, float) { onLog(aText); };
    const TRVProc onDone = [&] { ended = succeeded = true; };
    const TRVTextProc onFail = [&](const std::string& aText) {
      onLog(aText);
      ended = true;
    };
    // The plan of the check, as the window would carry it out.
    if (launcher.Plan().Offered())
      launcher.RunPlan(onProgress, RVOutcomeToCallbacks(onDone, onFail));
    else
      ended = succeeded = launcher.PatchChain().ChainType() == TRVPatchChainType::pcNoUpdateNeeded;
    while (!dispatcher.ProcessUntil([&ended] { return ended; }, std::chrono::seconds(1))) {
    }
    exitCode = succeeded ? 0 : 1;
  } catch (const std::exception& e) {
    try {
      onLog(e.what());
    } catch (...) {
    }
  }
  dispatcher.ProcessPending();
  RVMainThread::SetDispatcher(nullptr);
  return exitCode;
}
