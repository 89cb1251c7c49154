/*
 * Carries out one launcher switch on the calling thread, pumping a queue dispatcher where a window
 * would have its message loop. A check comes first; if it leaves a request to take, the plan runs
 * and the same check follows. Completion callbacks set local variables, and the waits pump in
 * one-second rounds until they see them set.
 */
#include "RV_HeadlessRun.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "RV_DownloadMeter.h"
#include "RV_Launcher.h"
#include "RV_MainThread.h"

// The empty test must come first, as it guards aArgs[0]; a switch in a later position does not
// count.
bool RVIsLauncherSwitch(const std::vector<std::string>& aArgs) {
  return !aArgs.empty() && TRVLauncher::IsKnownSwitch(aArgs[0]);
}

namespace {
// A download's line once every few seconds, and where it ends: a log that a person reads (or a
// service keeps) gets its progress without a line per piece.
class TThrottledProgress {
public:
  explicit TThrottledProgress(TRVTextProc aOnLog) : fOnLog(std::move(aOnLog)) {}
  void operator()(const std::string& aText, float) {
    if (!TRVDownloadMeter::IsLine(aText)) {
      // The held line goes out first, so the log keeps its order.
      Flush();
      fOnLog(aText);
      return;
    }
    const TClock::time_point now = TClock::now();
    // After a line shown at 0 s, those at 1 s and 2 s only replace fPending and one at 3 s is
    // shown; a finished download never waits.
    if (now >= fNext || TRVDownloadMeter::TenthsDone(aText) >= 10) {
      fOnLog(aText);
      fNext = now + std::chrono::seconds(3);
      fPending.clear();
    } else {
      fPending = aText;
    }
  }
  // The last line of a download that ended between two shown ones.
  void Flush() {
    if (!fPending.empty()) fOnLog(fPending);
    fPending.clear();
  }

private:
  using TClock = std::chrono::steady_clock;
  TRVTextProc fOnLog;
  TClock::time_point fNext{};
  std::string fPending;
};
}  // namespace

void RVVersionCheckAndWait(TRVLauncher& aLauncher, TRVQueueDispatcher& aDispatcher, const TRVTextProc& aOnLog) {
  bool checked = false;
  // The callback writes to this frame, so the function must not return before it has run.
  aLauncher.VersionCheck(aOnLog, [&checked] { checked = true; });
  while (!aDispatcher.ProcessUntil([&checked] { return checked; }, std::chrono::seconds(1))) {
  }
}

int RVRunLauncherHeadless(const std::string& aSwitch, const TRVTextProc& aOnLog, const TRVServerSettings& aServer) {
  // Declared outside the try block, so it outlives the launcher.
  TRVInstalledQueueDispatcher dispatcher;
  int exitCode = 1;
  try {
    TRVLauncher launcher(aServer.Address, aServer.CaBundle, aServer.PublicKeys);
    launcher.DeleteOldLauncher();
    launcher.RequestBySwitch(aSwitch);
    const auto check = [&] {
      launcher.FinishInterruptedUpdate(aOnLog);
      RVVersionCheckAndWait(launcher, dispatcher, aOnLog);
      for (const std::string& line : launcher.CheckLines()) aOnLog(line);
    };
    check();
    // Short-circuit order: repair, then install, then update, and the first one taken keeps the
    // others from being asked.
    if (launcher.TakeRepairRequest(aOnLog) || launcher.TakeInstallRequest(aOnLog) || launcher.TakeUpdateRequest(aOnLog)) {
      // Shared, so that copies of the callback and the Flush below use the same pending line.
      auto progress = std::make_shared<TThrottledProgress>(aOnLog);
      std::optional<TRVRunOutcome> outcome;
      launcher.RunPlan([progress](const std::string& aText, float aFraction) { (*progress)(aText, aFraction); },
                       [&outcome](const TRVRunOutcome& aOutcome) { outcome = aOutcome; });
      while (!dispatcher.ProcessUntil([&outcome] { return outcome.has_value(); }, std::chrono::seconds(1))) {
      }
      progress->Flush();
      if (outcome->End != TRVRunEnd::reDone) {
        aOnLog(outcome->Text);
        return 1;
      }
      // The exit code is judged on the state after the plan, not before it.
      check();
    }
    // At the latest revision, and whole: nothing is left for a run to do.
    if (launcher.PatchChain().ChainType() == TRVPatchChainType::pcNoUpdateNeeded && !launcher.RecoveryFailed() &&
        launcher.IsGameInstalled())
      exitCode = 0;
  } catch (const std::exception& e) {
    aOnLog(e.what());
  }
  dispatcher.ProcessPending();
  return exitCode;
}
