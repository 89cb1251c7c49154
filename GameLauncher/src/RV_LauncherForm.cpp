#include "RV_LauncherForm.h"

#include <cmath>
#include <exception>

#include "RV_Assert.h"
#include "RV_DownloadMeter.h"
#include "RV_Launcher.h"
#include "RV_Patchmaker.h"
#include "RV_RunLog.h"
#include "RV_ServerAPI.h"
#include "RV_Settings.h"
#include "RV_Thread.h"

namespace {
const TRVFormColour kBarGreen{0, 128, 0};
const TRVFormColour kBarRed{255, 0, 0};
}  // namespace

// ---- layout ----

const char* const RVFormLayout::FontName = "Segoe UI";

TRVFormRect RVFormLayout::Bounds(TRVFormControl aControl) {
  switch (aControl) {
    case TRVFormControl::fcImage1: return {16, 16, 593, 233};
    case TRVFormControl::fcLbVersion: return {16, 232, 593, 25};
    case TRVFormControl::fcBtnLaunch: return {496, 384, 113, 41};
    case TRVFormControl::fcBtnVersionCheck: return {16, 384, 113, 41};
    case TRVFormControl::fcMeLog: return {16, 264, 593, 105};
    case TRVFormControl::fcBtnUpdate: return {136, 384, 113, 41};
    case TRVFormControl::fcPbProgress: return {256, 384, 233, 25};
  }
  RV_ASSERT(false);
}

const char* RVFormLayout::Name(TRVFormControl aControl) {
  switch (aControl) {
    case TRVFormControl::fcImage1: return "Image1";
    case TRVFormControl::fcLbVersion: return "lbVersion";
    case TRVFormControl::fcBtnLaunch: return "btnLaunch";
    case TRVFormControl::fcBtnVersionCheck: return "btnVersionCheck";
    case TRVFormControl::fcMeLog: return "meLog";
    case TRVFormControl::fcBtnUpdate: return "btnUpdate";
    case TRVFormControl::fcPbProgress: return "pbProgress";
  }
  RV_ASSERT(false);
}

TRVServerSettings TRVServerSettings::BuiltIn() {
  return {RV_Settings::UpdateServerUrl, RV_Settings::CaBundle, RV_Settings::UpdatePublicKeys};
}

// ---- the hand-off ----

// Workers' procedures reach the main thread through the window's own posting, in the order
// posted. Each runs through RunGuarded, and only while the window's receiver is open: once the
// window has started to close, what still arrives is dropped without touching it.
class TRVLauncherForm::TDispatcher : public IRVDispatcher {
public:
  TDispatcher(IRVFormView& aView, std::function<void(const TRVProc&)> aRunner)
      : fView(aView), fRunner(std::move(aRunner)) {}
  void Post(TRVProc aProc) override {
    fView.Post([runner = fRunner, proc = std::move(aProc)] { runner(proc); });
  }

private:
  IRVFormView& fView;
  const std::function<void(const TRVProc&)> fRunner;
};

// ---- the window's rules ----

const char* const TRVLauncherForm::AlreadyRunningText = "Launcher is already running";
const char* const TRVLauncherForm::StopCaption = "Stop";

TRVRunMode TRVLauncherForm::RunModeOf(const std::vector<std::string>& aArgs) {
  const std::string first = aArgs.empty() ? std::string() : aArgs[0];
  // A switch ("--repair") is never a build archive.
  if (first.empty() || TRVLauncher::IsSwitch(first)) return TRVRunMode::rmLauncher;
  if (first == "diff" || first == "patch") return aArgs.size() == 4 ? TRVRunMode::rmDirect : TRVRunMode::rmRefused;
  return TRVRunMode::rmPatchmaker;
}

int TRVLauncherForm::AlreadyRunningExitCode(const std::vector<std::string>& aArgs) {
  const bool work = !aArgs.empty() && TRVLauncher::IsKnownSwitch(aArgs[0]);
  return RunModeOf(aArgs) == TRVRunMode::rmLauncher && !work ? 0 : 1;
}

int TRVLauncherForm::ProgressPosition(int aMaximum, float aFraction) {
  // nearbyint rounds in the default mode, to nearest with halves to the even neighbour.
  return static_cast<int>(std::nearbyint(static_cast<double>(aMaximum) * static_cast<double>(aFraction)));
}

TRVLauncherForm::TRVLauncherForm(IRVFormView& aView, std::vector<std::string> aArgs, TRVServerSettings aServer)
    : fView(aView), fArgs(std::move(aArgs)), fServer(std::move(aServer)) {
  SetCaption("Launcher");
  fView.SetText(TRVFormControl::fcLbVersion, "Current game version: -");
  fView.SetText(TRVFormControl::fcBtnLaunch, "Play!");
  fView.SetText(TRVFormControl::fcBtnVersionCheck, "Version check");
  fView.SetText(TRVFormControl::fcBtnUpdate, "Update");
  fView.SetProgress(0);
  fDispatcher = std::make_unique<TDispatcher>(fView, fReports.Guard([this](const TRVProc& aProc) { RunGuarded(aProc); }));
  RVMainThread::SetDispatcher(fDispatcher.get());
}

TRVLauncherForm::~TRVLauncherForm() {
  fReports.Close();
  if (fStopper.joinable()) fStopper.join();
  try {
    // Releasing the workers only waits for them; nothing is left to report to.
    fLauncher.reset();
    fPatchmaker.reset();
  } catch (...) {
  }
  RVMainThread::SetDispatcher(nullptr);
}

void TRVLauncherForm::RunGuarded(const TRVProc& aHandler) {
  try {
    aHandler();
  } catch (const std::exception& e) {
    fView.ShowError("Launcher", e.what());
  } catch (...) {
    fView.ShowError("Launcher", "Unknown error");
  }
}

void TRVLauncherForm::FormCreate() {
  fLogName = TRVRunLog::DefaultFileName();
  fMode = RunModeOf(fArgs);
  switch (fMode) {
    case TRVRunMode::rmLauncher: {
      // "--repair", "--install" and "--update" start their work at once; another switch is unknown.
      const std::string first = fArgs.empty() ? std::string() : fArgs[0];
      if (!first.empty() && !TRVLauncher::IsKnownSwitch(first)) fView.ShowError("Launcher", "Unknown switch: " + first);
      InitLauncher(first);
      break;
    }
    case TRVRunMode::rmDirect: InitPatchmakerDirect(fArgs[0], fArgs[1], fArgs[2], fArgs[3]); break;
    case TRVRunMode::rmPatchmaker: InitPatchmaker(fArgs[0]); break;
    case TRVRunMode::rmRefused: break;
  }
}

void TRVLauncherForm::Log(const std::string& aText) {
  EndInPlaceLine();
  fView.AddLogLine(aText);
  TRVRunLog(fLogName).Append(aText);
}

void TRVLauncherForm::LogInPlace(const std::string& aText) {
  if (fInPlaceShown)
    fView.ReplaceLastLogLine(aText);
  else
    fView.AddLogLine(aText);
  const int tenths = TRVDownloadMeter::TenthsDone(aText);
  if (!fInPlaceShown || tenths > fInPlaceTenths) {
    TRVRunLog(fLogName).Append(aText);
    fInPlaceTenths = tenths;
    fInPlaceUnlogged.clear();
  } else if (tenths < 10) {
    // Kept for the end of the line; a finished download's line is in the run log already.
    fInPlaceUnlogged = aText;
  }
  fInPlaceShown = true;
}

// The line that counted up is done: the run log gets where it ended.
void TRVLauncherForm::EndInPlaceLine() {
  if (!fInPlaceUnlogged.empty()) TRVRunLog(fLogName).Append(fInPlaceUnlogged);
  fInPlaceShown = false;
  fInPlaceTenths = -1;
  fInPlaceUnlogged.clear();
}

void TRVLauncherForm::ClearLog() {
  EndInPlaceLine();
  fView.ClearLog();
}

void TRVLauncherForm::SetCaption(const std::string& aText) {
  fCaption = aText;
  fView.SetCaption(aText);
}

bool TRVLauncherForm::CloseQuery() {
  if (fStopping || (fLauncher && (fLauncher->IsUpdating() || fStarting))) {
    // The game folder must not be left half patched: the update stops at its next safe point,
    // then the window closes by itself.
    if (!fStopping) BeginStopUpdate();
    return false;
  }
  fReports.Close();  // from now on, late reports are dropped (see RV_MainThread)
  return true;
}

// ---- launcher mode ----

void TRVLauncherForm::InitLauncher(const std::string& aSwitch) {
  SetCaption("Stonemoor Alpha launcher");
  fLauncher = std::make_unique<TRVLauncher>(fServer.Address, fServer.CaBundle, fServer.PublicKeys);
  fLauncher->DeleteOldLauncher();
  fLauncher->RequestBySwitch(aSwitch);
  // The start's slow work (an interrupted update to finish, the search for temporary files) waits
  // for the window: queued here, it runs once the window has been shown and its message loop
  // runs, and on a worker, so that the window paints and answers meanwhile. Every button waits
  // for it ("Play!" is not for a game that is half committed); then the check runs as ever.
  SetButtonsEnabled(false);
  fStarting = true;
  fReports.Queue([this] { StartUp(); });
}

void TRVLauncherForm::StartUp() {
  if (!fStarting) return;  // the window began to close first
  fLauncher->StartFinishingInterruptedUpdate(
      [this](const std::string& aText, float aFraction) { StartUpProgress(aText, aFraction); },
      [this](const std::vector<std::string>& aLines) { StartUpDone(aLines); });
}

// The start's line that counts up, in place in meLog only: the run log gets the recovery's lines
// when it ends, as a later check gives them.
void TRVLauncherForm::StartUpProgress(const std::string& aText, float aFraction) {
  if (fStartLineShown)
    fView.ReplaceLastLogLine(aText);
  else
    fView.AddLogLine(aText);
  fStartLineShown = true;
  if (aFraction >= 0) fView.SetProgress(ProgressPosition(RVFormLayout::ProgressMaximum, aFraction));
}

void TRVLauncherForm::StartUpDone(const std::vector<std::string>& aLines) {
  fStarting = false;
  fStartLineShown = false;
  fView.SetEnabled(TRVFormControl::fcBtnLaunch, fLauncher->CanPlay());
  ClearLog();
  for (const std::string& line : aLines) Log(line);
  CheckVersion();
}

void TRVLauncherForm::VersionCheck() {
  ClearLog();
  // The version shown is the one after an interrupted update is finished.
  fLauncher->FinishInterruptedUpdate([this](const std::string& aText) { Log(aText); });
  CheckVersion();
}

void TRVLauncherForm::CheckVersion() {
  const TRVGameVersion version = fLauncher->GameVersionGet();
  fView.SetText(TRVFormControl::fcLbVersion, "Current game version: \"" + version.GetVersionString() + "\"");
  fView.SetEnabled(TRVFormControl::fcBtnUpdate, false);
  fView.SetEnabled(TRVFormControl::fcBtnVersionCheck, false);
  fView.SetProgress(0);
  ShowUpdateCaption();
  fLauncher->VersionCheck(
      [this](const std::string& aText) {
        // A busy server's wait counts down in one line.
        if (TRVServerAPI::IsWaitLine(aText))
          LogInPlace(aText);
        else
          Log(aText);
      },
      [this] { VersionCheckDone(); });
}

void TRVLauncherForm::VersionCheckDone() {
  for (const std::string& line : fLauncher->CheckLines()) Log(line);
  fView.SetEnabled(TRVFormControl::fcBtnVersionCheck, true);
  const TRVTextProc log = [this](const std::string& aText) { Log(aText); };
  if (fLauncher->TakeRepairRequest(log) || fLauncher->TakeInstallRequest(log) || fLauncher->TakeUpdateRequest(log))
    btnUpdateClick();
  if (!fRunning) ShowPlan();
}

void TRVLauncherForm::ShowPlan() {
  const TRVUpdatePlan& plan = fLauncher->Plan();
  fView.SetText(TRVFormControl::fcBtnUpdate, plan.Caption());
  fView.SetEnabled(TRVFormControl::fcBtnUpdate, plan.Offered());
  fView.SetEnabled(TRVFormControl::fcBtnLaunch, plan.CanPlay);
}

void TRVLauncherForm::ShowUpdateCaption() { fView.SetText(TRVFormControl::fcBtnUpdate, fLauncher->Plan().Caption()); }

void TRVLauncherForm::btnLaunchClick() {
  RunGuarded([this] {
    if (!fLauncher || fStarting) return;  // no mode was started: nothing to play; or not yet
    if (fLauncher->IsGameExists()) {
      fLauncher->GameRun();
      fView.Close();
    } else {
      fView.ShowError("Error", "Game exe not found");
    }
  });
}

void TRVLauncherForm::btnVersionCheckClick() {
  RunGuarded([this] {
    if (fLauncher && !fStarting) VersionCheck();
  });
}

void TRVLauncherForm::btnUpdateClick() {
  RunGuarded([this] {
    if (!fLauncher || fStarting) return;
    if (fRunning) {
      // The worker ends at its next safe point and reports that end; one click is enough.
      if (fStopAsked || !fLauncher->CanStop()) return;
      fStopAsked = true;
      fView.SetEnabled(TRVFormControl::fcBtnUpdate, false);
      fLauncher->RequestStop();
      return;
    }
    SetButtonsEnabled(false);
    fView.SetProgressColour(kBarGreen);
    fView.SetProgress(0);
    fRunning = true;  // before the start: a run may end at once, in its start
    try {
      fLauncher->RunPlan([this](const std::string& aText, float aFraction) { UpdateProgress(aText, aFraction); },
                         [this](const TRVRunOutcome& aOutcome) { UpdateEnded(aOutcome); });
    } catch (...) {
      // No worker started, so no report would bring the buttons back: they come back here, and
      // the error reaches the user through the window's rule (its error box).
      EndRun();
      SetButtonsEnabled(true);
      ShowPlan();
      throw;
    }
    if (fRunning && fLauncher->CanStop()) {
      fView.SetText(TRVFormControl::fcBtnUpdate, StopCaption);
      fView.SetEnabled(TRVFormControl::fcBtnUpdate, true);
    }
  });
}

void TRVLauncherForm::UpdateProgress(const std::string& aText, float aFraction) {
  // A busy server's wait takes the download's line and leaves the bar where it is.
  const bool wait = TRVServerAPI::IsWaitLine(aText);
  if (TRVDownloadMeter::IsLine(aText) || wait)
    LogInPlace(aText);
  else
    Log(aText);
  if (!wait) fView.SetProgress(ProgressPosition(RVFormLayout::ProgressMaximum, aFraction));
}

void TRVLauncherForm::UpdateDone() {
  EndRun();
  SetButtonsEnabled(true);
  VersionCheck();
}

// The run's one outcome: done runs a new check; otherwise its text, and the buttons as the plan now
// says (the same way again, or the repair that an update offered by its failure). A stopped run
// keeps the bar's colour.
void TRVLauncherForm::UpdateEnded(const TRVRunOutcome& aOutcome) {
  if (aOutcome.End == TRVRunEnd::reDone) return UpdateDone();
  EndRun();
  Log(aOutcome.Text);
  if (const std::string notice = fLauncher->TakeRepairNotice(); !notice.empty()) Log(notice);
  if (aOutcome.End != TRVRunEnd::reStopped) fView.SetProgressColour(kBarRed);
  SetButtonsEnabled(true);
  ShowPlan();
}

void TRVLauncherForm::EndRun() {
  fRunning = false;
  fStopAsked = false;
}

void TRVLauncherForm::SetButtonsEnabled(bool aEnabled) {
  fView.SetEnabled(TRVFormControl::fcBtnVersionCheck, aEnabled);
  fView.SetEnabled(TRVFormControl::fcBtnUpdate, aEnabled);
  fView.SetEnabled(TRVFormControl::fcBtnLaunch, aEnabled && fLauncher && fLauncher->CanPlay());
}

void TRVLauncherForm::BeginStopUpdate() {
  fStopping = true;
  fReports.Close();  // the update's remaining reports are not shown any more
  fView.SetEnabled(TRVFormControl::fcBtnUpdate, false);  // no "Stop" of its own meanwhile
  SetCaption(fCaption + " (closing)");
  // The start's work ends at its next step or file; an update's step may take longer.
  if (!fStarting) RunGuarded([this] { Log("Finishing the current update step before closing .."); });
  // Waiting for the worker happens off the main thread, so the window keeps painting. The end of
  // the stop is the window's own message to itself, not a report: it reaches the window only
  // while the window exists.
  TRVLauncher* launcher = fLauncher.get();
  fStopper = std::thread([this, launcher] {
    RVThread::SetCurrentName("Launcher stop");
    launcher->StopUpdate();
    fView.Post([this] {
      fStopper.join();
      fStopping = false;
      fStarting = false;  // given up: the next start finishes it
      fView.Close();
    });
  });
}

// ---- tool modes ----

void TRVLauncherForm::ApplyToolLayout() {
  for (TRVFormControl control : {TRVFormControl::fcImage1, TRVFormControl::fcLbVersion, TRVFormControl::fcBtnLaunch,
                                 TRVFormControl::fcBtnVersionCheck, TRVFormControl::fcBtnUpdate,
                                 TRVFormControl::fcPbProgress})
    fView.RemoveControl(control);
  const TRVFormRect log = RVFormLayout::Bounds(TRVFormControl::fcMeLog);
  fView.SetBounds(TRVFormControl::fcMeLog, {log.Left, 16, log.Width, RVFormLayout::ClientHeight - 32});
  ClearLog();
}

void TRVLauncherForm::InitPatchmaker(const std::string& aLatestBuild) {
  SetCaption("Stonemoor Alpha patchmaker");
  ApplyToolLayout();
  try {
    fPatchmaker = std::make_unique<TRVPatchmaker>(aLatestBuild, [this](const std::string& aText) { Log(aText); },
                                                  [this] { fView.Close(); });
  } catch (const std::exception& e) {
    Log(e.what());
  }
}

void TRVLauncherForm::InitPatchmakerDirect(const std::string& aOperation, const std::string& aFrom,
                                           const std::string& aTo, const std::string& aPatch) {
  SetCaption("Stonemoor Alpha direct");
  ApplyToolLayout();
  Log(aOperation + ":\r\n" + aFrom + "\r\n" + aTo + "\r\n" + aPatch);
  // The worker releases itself; its lines reach Log on the main thread, and only while this
  // window is open (the window's receiver drops them otherwise).
  TRVTextProc onLog = [this](const std::string& aText) { Log(aText); };
  TRVProc onClose = [this] { fView.Close(); };
  try {
    std::thread([aOperation, aFrom, aTo, aPatch, onLog, onClose] {
      RVThread::SetCurrentName("Patchmaker direct");
      try {
        PatchmakerDirectRun(aOperation, aFrom, aTo, aPatch,
                            [onLog](const std::string& aText) { RVMainThread::Queue([onLog, aText] { onLog(aText); }); });
        RVMainThread::Synchronize([onClose] {
          // Without a window there is no main thread to close on: then nothing is left to do.
          if (RVMainThread::IsMainThread()) onClose();
        });
      } catch (...) {
        // The log already shows how far the work came.
      }
    }).detach();
  } catch (const std::exception& e) {
    Log(e.what());
  }
}
