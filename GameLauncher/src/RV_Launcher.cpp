#include "RV_Launcher.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <exception>

#include "RV_Assert.h"
#include "RV_ElevatedUpdate.h"
#include "RV_Files.h"
#include "RV_GameChange.h"
#include "RV_GamePaths.h"
#include "RV_ListSignature.h"
#include "RV_Mutex.h"
#include "RV_Patcher.h"
#include "RV_Process.h"
#include "RV_Repair.h"
#include "RV_ServerAPI.h"
#include "RV_Settings.h"
#include "RV_Staging.h"
#include "RV_Thread.h"
#include "RV_Utils.h"

namespace {
const char* const kClientName = "Launcher";
const char* const kGameExe = "Stonemoor.exe";
const char* const kLauncherOldExe = "Launcher_old.exe";

// The recovery's lines, or the one that says why it failed (then aFailed). A stop passes through.
std::vector<std::string> RecoveryLines(const std::string& aRootPath, bool aRemoveTemporaryFiles,
                                       const TRVRecoveryProgress& aProgress, bool& aFailed) {
  aFailed = false;
  try {
    return RVFinishInterruptedUpdate(aRootPath, aRemoveTemporaryFiles, aProgress);
  } catch (const ERVRecoveryStopped&) {
    throw;
  } catch (const std::exception& e) {
    aFailed = true;
    return {std::string("The interrupted update could not be finished: ") + e.what()};
  }
}

// The published manifest of the installed revision's full build, where the list has one: it
// stands in for the record of the installed files of a game that has none.
TRVBundle::TManifest InstalledManifest(const TRVBundles& aBundles, const TRVGameVersion& aInstalled) {
  for (int i = 0; i < aBundles.Count(); ++i) {
    const TRVBundle& bundle = aBundles.Items(i);
    if (bundle.Location == TRVBundleLocation::blServer && bundle.Version.VersionFrom == 0 &&
        bundle.Version.VersionTo == aInstalled.VersionTo && bundle.Version.Branch == aInstalled.Branch && bundle.HasManifest())
      return bundle.Manifest;
  }
  return {};
}

bool gLockHeld = false;
// The lines of FinishInterruptedCommitAtStart, for the start's recovery.
std::vector<std::string> gStartLines;
}  // namespace

// The start's recovery on a thread of its own. Its reports end once the controller releases it.
class TRVLauncher::TRecovery : public TRVThread {
public:
  using TDone = std::function<void(const std::vector<std::string>&, bool)>;
  TRecovery(std::string aRootPath, bool aRemoveTemporaryFiles, TRVProgressProc aOnProgress, TDone aOnDone)
      : TRVThread("Launcher recovery"), fRootPath(std::move(aRootPath)), fRemoveTemporaryFiles(aRemoveTemporaryFiles),
        fOnProgress(std::move(aOnProgress)), fOnDone(std::move(aOnDone)) {
    Start();
  }
  ~TRecovery() override {
    DropReports();
    TerminateAndWait();
  }

protected:
  void Execute() override {
    const auto report = [this](std::string aText, float aFraction) {
      QueueReport([onProgress = fOnProgress, text = std::move(aText), aFraction] { onProgress(text, aFraction); });
    };
    TRVRecoveryProgress progress;
    progress.Stop = &StopFlag();
    int shown = -1;  // percent of the steps last reported
    progress.OnStep = [&](const std::string& aBundle, int aDone, int aTotal) {
      const int percent = aTotal > 0 ? static_cast<int>(int64_t{aDone} * 100 / aTotal) : 100;
      if (percent == shown) return;
      shown = percent;
      report("Finishing the interrupted update \"" + aBundle + "\": " + std::to_string(aDone) + " of " +
                 std::to_string(aTotal) + " changes",
             aTotal > 0 ? static_cast<float>(aDone) / static_cast<float>(aTotal) : 1.0f);
    };
    // The search through the game folder usually takes a moment: it shows itself only after a
    // second, then four times a second.
    using TClock = std::chrono::steady_clock;
    TClock::time_point next = TClock::now() + std::chrono::seconds(1);
    int64_t files = 0;
    progress.OnFile = [&] {
      if (++files % 64 != 0) return;
      const TClock::time_point now = TClock::now();
      if (now < next) return;
      next = now + std::chrono::milliseconds(250);
      report("Looking for temporary files of earlier runs: " + std::to_string(files) + " files", -1.0f);
    };
    bool failed = false;
    std::vector<std::string> lines;
    try {
      lines = RecoveryLines(fRootPath, fRemoveTemporaryFiles, progress, failed);
    } catch (const ERVRecoveryStopped&) {
      return;  // the window is closing: nothing is left to report to
    }
    QueueReport([onDone = fOnDone, lines = std::move(lines), failed] { onDone(lines, failed); });
  }

private:
  const std::string fRootPath;
  const bool fRemoveTemporaryFiles;
  const TRVProgressProc fOnProgress;
  const TDone fOnDone;
};

int TRVLauncher::fInstanceHandle = -1;
int TRVLauncher::fFolderLockHandle = -1;

TRVLauncher::TRVLauncher()
    : TRVLauncher(RV_Settings::UpdateServerUrl, RV_Settings::CaBundle, RV_Settings::UpdatePublicKeys) {}

TRVLauncher::TRVLauncher(const std::string& aServerAddress, const std::string& aCaBundle,
                         const std::string& aPublicKeys)
    : fServerAPI(std::make_unique<TRVServerAPI>(aServerAddress, kClientName, aCaBundle)),
      fPatchChain(std::make_unique<TRVPatchChain>()),
      fBundles(std::make_unique<TRVBundles>()),
      fRootPath(RVFiles::CurrentDirectory()),
      fPublicKeys(RVListSignature::ParsePublicKeys(aPublicKeys)) {
  // Beside the launcher's state: a folder that cannot be written keeps none, and asks in full.
  fServerAPI->SetListCacheFile(fRootPath + TRVServerAPI::ListCacheFileName);
}

TRVLauncher::~TRVLauncher() {
  fReplies.Close();  // replies still on their way are dropped from now on
  StopUpdate();    // the worker uses the server client and must end before it
  fPatchChain.reset();
  fBundles.reset();
  fServerAPI.reset();
}

bool TRVLauncher::IsGameExists() const { return RVFiles::FileExists(fRootPath + kGameExe); }

namespace {
// The version of the full build whose commit a journal left unfinished; an unknown version when
// there is no such journal (or it is a patch's).
TRVGameVersion InterruptedBuild(const std::string& aRootPath) {
  const std::string bundle = RVInterruptedBundle(aRootPath);
  if (bundle.empty()) return TRVGameVersion();
  try {
    const TRVGameVersion version = TRVGameVersion::NewFromString(RVFiles::ChangeFileExtToEmpty(bundle));
    if (version.VersionFrom == 0 && version.Branch != TRVGameBranch::gbUnknown) return version;
  } catch (const std::exception&) {
  }
  return TRVGameVersion();
}
}  // namespace

bool TRVLauncher::IsGameInstalled() const {
  if (RVFiles::FileExists(fRootPath + RVGamePaths::VersionFile)) return true;
  // The program without "version" while a full build's commit waits in its journal: an
  // installation that was cut, not a game of an unknown version.
  return IsGameExists() && InterruptedBuild(fRootPath).Branch == TRVGameBranch::gbUnknown;
}

TRVGameVersion TRVLauncher::GameVersionGet() const { return TRVGameVersion::NewFromPath(fRootPath); }

void TRVLauncher::GameRun() const { RVProcess::StartDetached(fRootPath + kGameExe); }

bool TRVLauncher::TryLauncherInstanceLock() {
  if (!TryInstanceLock(RVFiles::ExecutablePath(), fInstanceHandle)) return false;
  // The named lock keeps apart two starts of one file; the game folder (the working folder) is
  // locked as well, so that a copy under another name, path or user does not update it alongside.
  // Refused there, this start holds neither.
  bool locked = false;
  try {
    locked = TryFolderLock(RVFiles::CurrentDirectory(), fFolderLockHandle);
  } catch (...) {
    InstanceUnlock(fInstanceHandle);
    throw;
  }
  if (!locked) LauncherInstanceUnlock();
  gLockHeld = locked;
  return locked;
}

void TRVLauncher::LauncherInstanceUnlock() {
  gLockHeld = false;
  FolderUnlock(fFolderLockHandle);
  InstanceUnlock(fInstanceHandle);
}

bool TRVLauncher::HoldsLauncherInstanceLock() { return gLockHeld; }

std::vector<std::string> TRVLauncher::FinishInterruptedCommitAtStart() {
  bool failed = false;
  std::vector<std::string> lines = RecoveryLines(RVFiles::CurrentDirectory(), false, {}, failed);
  if (failed) return {};  // the start's recovery tries again and gives the reason
  gStartLines.insert(gStartLines.end(), lines.begin(), lines.end());
  return lines;
}

void TRVLauncher::FinishInterruptedUpdate(const TRVTextProc& aOnLog) {
  fRecoveryFailed = false;
  bool failed = false;
  const std::vector<std::string> lines = RecoveryLines(fRootPath, !fTemporaryFilesChecked, {}, failed);
  fRecoveryFailed = failed;
  if (!failed) fTemporaryFilesChecked = true;
  for (const std::string& line : lines) aOnLog(line);
}

void TRVLauncher::StartFinishingInterruptedUpdate(TRVProgressProc aOnProgress,
                                                   std::function<void(const std::vector<std::string>&)> aOnDone) {
  fRecovery.reset();
  fRecoveryFailed = false;
  fRecovery = std::make_unique<TRecovery>(
      fRootPath, !fTemporaryFilesChecked, std::move(aOnProgress),
      [this, onDone = std::move(aOnDone)](const std::vector<std::string>& aLines, bool aFailed) {
        fRecoveryFailed = aFailed;
        if (!aFailed) fTemporaryFilesChecked = true;
        // What the entry finished before the window came is said first.
        std::vector<std::string> lines;
        lines.swap(gStartLines);
        lines.insert(lines.end(), aLines.begin(), aLines.end());
        onDone(lines);
      });
}

void TRVLauncher::DeleteOldLauncher() const {
  // The old pair is what a cut commit falls back on until its journal is finished.
  if (RVHasInterruptedCommit(fRootPath)) return;
  const std::string old = fRootPath + kLauncherOldExe;
  // Started as Launcher_old.exe, the program keeps its own file.
  if (!RVFiles::FileExists(old) || RVFiles::SameFile(old, RVFiles::ExecutablePath())) return;
  // The kept module goes with the kept program, never alone (a program of its build may run from it).
  if (RVFiles::DeleteFile(old)) RVFiles::DeleteFile(fRootPath + RVGamePaths::LauncherOldWindowModule);
}

void TRVLauncher::VersionCheck(TRVTextProc aOnProgress, TRVProc aOnDone) {
  const TRVGameVersion installed = GameVersionGet();
  // A check decides anew whether the repair is offered.
  fRepairAsked = fRepairNoticeDue = false;
  fPlan = TRVUpdatePlan();
  fPlan.CanPlay = CanPlay();
  fServerFailed = false;
  // A folder without the game asks the server all the same: for the build to install.
  if (installed.Branch == TRVGameBranch::gbUnknown && IsGameInstalled()) {
    fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, nullptr);
    fPlan = MakePlan();
    aOnDone();
    return;
  }
  aOnProgress("Checking for available versions ..");

  // The list is read on the request thread: a long one would hold the window, and a signed one
  // is checked there before it is read. The main thread takes the finished bundles. The replies
  // run on the main thread, where the controller is also destroyed: a reply that finds the
  // controller's receiver closed is dropped.
  struct TReadList {
    TRVBundles Bundles;
    std::exception_ptr Error;  // raised on the main thread, as a reply that is no file list
    std::string Refusal;       // a signed list refused: ends like a failed request
    bool Signed = false;
    int64_t Serial = 0;        // of a signed list, recorded once the list is taken
    std::vector<std::string> LeftOut;  // local archives that a signed list does not vouch for
  };
  auto onFail = [this, aOnProgress, aOnDone](const std::string& aMessage) {
    // The check found nothing out about the game: no verdict follows from it.
    fServerFailed = true;
    aOnProgress("Update server error: " + aMessage);
    const TRVGameVersion current = GameVersionGet();
    fPatchChain->TryToAssemble(current.Branch, current.VersionTo, nullptr);
    fPlan = MakePlan();
    aOnDone();
  };
  auto onList = [this, aOnProgress, aOnDone, onFail](const std::shared_ptr<TReadList>& aList) {
    if (!aList->Refusal.empty()) return onFail(aList->Refusal);
    const TRVGameVersion version = GameVersionGet();
    // The chain refers to the bundles about to be freed: give it a verdict without bundles
    // first, so that a reply that fails to load leaves no dangling chain behind. A list that is no
    // file list leaves the bundles of the last check as they were.
    fPatchChain->TryToAssemble(version.Branch, version.VersionTo, nullptr);
    fPlan = TRVUpdatePlan();
    fPlan.CanPlay = CanPlay();
    if (aList->Error) std::rethrow_exception(aList->Error);
    try {
      // A folder that this user cannot write keeps no serial (its elevated update records it).
      if (aList->Signed && RVFiles::FolderWriteError(fRootPath).empty()) RVListSignature::RecordSerial(fRootPath, aList->Serial);
    } catch (const ERVError& e) {
      return onFail(e.what());
    }
    *fBundles = std::move(aList->Bundles);
    // A signed list took the local archives that it vouches for on the request thread.
    if (!aList->Signed) fBundles->AppendFromLocal(fRootPath);
    for (const std::string& line : aList->LeftOut) aOnProgress(line);
    aOnProgress("Successfully acquired list of versions from the server");
    const TRVGameVersion current = GameVersionGet();
    fPatchChain->TryToAssemble(current.Branch, current.VersionTo, fBundles.get());
    // The walk found no chain, but the patches may lead there in another order, for less than the
    // full build: then "Update" applies them, and the verdict stays as the walk gives it.
    fPatchesLine.clear();
    if (fPatchChain->ChainType() == TRVPatchChainType::pcNeedFullVersion) {
      const TUpdateWay way = CheapestWay();
      if (way.Chain.Count() > 0)
        fPatchesLine = "The listed patches lead there all the same: \"Update\" applies " + way.Taken +
                       (way.Instead.empty() ? std::string() : " instead of " + way.Instead);
    }
    fPlan = MakePlan();
    aOnDone();
  };
  // On the request thread: only copies of the controller's settings, which may be gone by then.
  auto read = [keys = fPublicKeys, root = fRootPath](std::string&& aList, const std::string* aSignature) {
    auto list = std::make_shared<TReadList>();
    try {
      if (aSignature) {
        list->Serial = RVListSignature::Check(aList, *aSignature, keys, RVListSignature::Now(),
                                              RVListSignature::ReadHighestSerial(root));
        list->Signed = true;
      }
    } catch (const ERVError& e) {
      list->Refusal = e.what();
      return list;
    }
    try {
      list->Bundles.LoadFromJsonString(aList);
    } catch (...) {
      list->Error = std::current_exception();
      return list;
    }
    try {
      if (aSignature) RVListSignature::CheckBundleHashes(list->Bundles);
    } catch (const ERVError& e) {
      list->Refusal = e.what();
      return list;
    }
    // With a signed list a local archive can change the game (the launcher too) only when the
    // list vouches for it: its digest is read here, off the main thread.
    if (aSignature) {
      try {
        list->LeftOut = list->Bundles.AppendListedFromLocal(root);
      } catch (...) {
        list->Error = std::current_exception();
      }
    }
    return list;
  };
  auto deliver = [onList = fReplies.Guard(std::move(onList))](std::shared_ptr<TReadList> aList) -> TRVProc {
    return [onList, list = std::move(aList)] { onList(list); };
  };
  // A list that fails a check lets the server client ask the next address (mirrors); when none
  // passes, the first refusal is delivered as usual.
  auto passing = [deliver](const std::shared_ptr<TReadList>& aList) -> TRVProc {
    TRVProc run = deliver(aList);
    if (!aList->Error && aList->Refusal.empty()) return run;
    std::string why = aList->Refusal;
    if (why.empty()) {
      try {
        std::rethrow_exception(aList->Error);
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
        why = "Unknown error";
      }
    }
    throw ERVListRefused(why, std::move(run));
  };
  if (fPublicKeys.empty()) {
    fServerAPI->FileListGet(TRVReplyReader([read, passing](std::string&& aReply) {
                              return passing(read(std::move(aReply), nullptr));
                            }),
                            fReplies.Guard(std::move(onFail)), fReplies.Guard(aOnProgress));
  } else {
    fServerAPI->SignedFileListGet(
        [read, passing](std::string&& aList, std::string&& aSignature) {
          return passing(read(std::move(aList), &aSignature));
        },
        fReplies.Guard(std::move(onFail)), fReplies.Guard(aOnProgress));
  }
}

void TRVLauncher::UpdateGame(TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail) {
  RV_ASSERT(fPatchChain->ChainType() == TRVPatchChainType::pcCanPatch || PatchesFound());
  RunUpdate(std::move(aOnProgress), RVOutcomeToCallbacks(std::move(aOnDone), std::move(aOnFail)));
}

void TRVLauncher::RunPlan(TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome) {
  RV_ASSERT(fPlan.Offered());
  if (fPlan.Repair || fPlan.Kind == TRVPlanKind::pkInstall)
    RunRepair(std::move(aOnProgress), std::move(aOnOutcome));
  else
    RunUpdate(std::move(aOnProgress), std::move(aOnOutcome));
}

namespace {
// The end of a run in another process (RV_ElevatedUpdate), which tells only done or its text.
bool StartedWithOtherRights(const std::string& aRootPath, const TRVProgressProc& aOnProgress,
                            const TRVOutcomeProc& aOnOutcome, std::unique_ptr<TRVThread>& aWorker) {
  return RVStartUpdateWithOtherRights(
      aRootPath, aOnProgress, [aOnOutcome] { aOnOutcome(TRVRunOutcome::Done()); },
      [aOnOutcome](const std::string& aText) { aOnOutcome({TRVRunEnd::reFailed, TRVFailureKind::fkOther, aText}); },
      aWorker);
}
}  // namespace

void TRVLauncher::RunUpdate(TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome) {
  if (StartedWithOtherRights(fRootPath, aOnProgress, aOnOutcome, fElevated)) return;
  // A commit left unfinished is finished before the way is priced from the installed revision;
  // one that fails again is reported by the worker, which tries it first.
  FinishInterruptedUpdate([&aOnProgress](const std::string& aLine) { aOnProgress(aLine, 0); });
  // The window starts an update only after the previous one has reported, so the worker kept
  // here has finished its work: release it.
  fRun.reset();
  fPlan = UpdateWayPlan();
  if (!fPlan.Line.empty() && aOnProgress) aOnProgress(fPlan.Line, 0);
  StartRun(std::move(aOnProgress), std::move(aOnOutcome));
}

void TRVLauncher::RunRepair(TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome) {
  const TRVBundle* build = RepairBuild();
  RV_ASSERT(build != nullptr);
  if (StartedWithOtherRights(fRootPath, aOnProgress, aOnOutcome, fElevated)) return;
  // The worker finishes an interrupted update first, or sets its journal aside when it cannot.
  fRun.reset();
  // A failed repair or installation can be tried again.
  if (IsGameInstalled()) fRepairAsked = true;
  fPlan = MakePlan();
  RV_ASSERT(fPlan.Build == build);
  StartRun(std::move(aOnProgress), std::move(aOnOutcome));
}

void TRVLauncher::StartRun(TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome) {
  // What comes after the run follows from its outcome, never from its text: an update that found
  // the game other than its patches expect (or a server that does not give them) offers the
  // repair from the full build; a stop, a file in use or a full disk leave the same way open.
  auto onOutcome = [this, aOnOutcome = std::move(aOnOutcome), patches = fPlan.Kind == TRVPlanKind::pkPatches](
                       const TRVRunOutcome& aOutcome) {
    const bool damaged = aOutcome.Failure == TRVFailureKind::fkNeedsFullBuild ||
                         aOutcome.Failure == TRVFailureKind::fkServer ||
                         aOutcome.Failure == TRVFailureKind::fkMixedGame;
    if (patches && damaged && RepairBuild() && !RepairOffered()) {
      fRepairAsked = fRepairNoticeDue = true;
      fPlan = MakePlan();
    } else if (aOutcome.End != TRVRunEnd::reDone) {
      fPlan.CanPlay = CanPlay();
    }
    if (aOnOutcome) aOnOutcome(aOutcome);
  };
  switch (fPlan.Kind) {
    case TRVPlanKind::pkNothing: RV_ASSERT(false);
    case TRVPlanKind::pkPatches:
      fRun = std::make_unique<TRVPatcher>(fRootPath, *fServerAPI, fPlan.Chain, std::move(aOnProgress), std::move(onOutcome),
                                          InstalledManifest(*fBundles, GameVersionGet()));
      return;
    case TRVPlanKind::pkBuildByRanges:
    case TRVPlanKind::pkWholeBuild:
    case TRVPlanKind::pkInstall:
      // With a signed list only what its signature vouches for may change the game: the whole
      // build, checked against its listed SHA-256, or the files of its signed manifest fetched by
      // ranges (the worker takes the manifest where the list names one).
      fRun = std::make_unique<TRVRepair>(
          fRootPath, *fServerAPI, *fPlan.Build, std::move(aOnProgress), std::move(onOutcome), fPublicKeys.empty(),
          fPlan.Kind == TRVPlanKind::pkInstall,
          fPlan.Kind == TRVPlanKind::pkInstall ? TRVBundle::TManifest() : InstalledManifest(*fBundles, GameVersionGet()));
      return;
  }
}

TRVPlanKind TRVLauncher::BuildKind(const TRVBundle& aBuild) const {
  return fPublicKeys.empty() || aBuild.HasManifest() ? TRVPlanKind::pkBuildByRanges : TRVPlanKind::pkWholeBuild;
}

TRVUpdatePlan TRVLauncher::MakePlan() const {
  TRVUpdatePlan plan;
  plan.CanPlay = CanPlay();
  const TRVBundle* build = RepairBuild();
  if (!IsGameInstalled()) {
    if (build) {
      plan.Kind = TRVPlanKind::pkInstall;
      plan.Build = build;
      plan.Line = InstallLine();
    }
    return plan;
  }
  const TRVPatchChainType verdict = fPatchChain->ChainType();
  // A journal that cannot be carried out leaves the game mixed or blocked: only the repair, which
  // sets it aside, brings it back.
  if (build && (fRepairAsked || fRecoveryFailed || (verdict == TRVPatchChainType::pcNeedFullVersion && !PatchesFound()))) {
    plan.Kind = BuildKind(*build);
    plan.Build = build;
    plan.Repair = true;
    plan.Line = RepairLine();
    return plan;
  }
  if (verdict != TRVPatchChainType::pcCanPatch && !PatchesFound()) return plan;
  return UpdateWayPlan();
}

TRVUpdatePlan TRVLauncher::UpdateWayPlan() const {
  TRVUpdatePlan plan;
  plan.CanPlay = CanPlay();
  const TUpdateWay way = CheapestWay();
  if (way.Build) {
    plan.Kind = BuildKind(*way.Build);
    plan.Build = way.Build;
  } else {
    // No way from the installed revision (the list changed under a half-done update): the check's
    // chain runs, and its first bundle says what does not fit.
    plan.Kind = TRVPlanKind::pkPatches;
    plan.Chain = way.Chain.Count() > 0 ? way.Chain : *fPatchChain;
  }
  plan.Line = way.Line;
  return plan;
}

namespace {
std::string PatchesText(const TRVPatchChain& aChain, bool aOther) {
  const int count = aChain.Count();
  const int local = aChain.LocalCount();
  std::string text = std::to_string(count) + (aOther ? " other" : "") + (count == 1 ? " patch (" : " patches (") +
                     ByteSizeToText(aChain.DownloadSize());
  if (local == count)
    text += ", in the game folder";
  else if (local > 0)
    text += ", " + std::to_string(local) + " in the game folder";
  return text + ")";
}

bool SameBundles(const TRVPatchChain& a, const TRVPatchChain& b) {
  if (a.Count() != b.Count()) return false;
  for (int i = 0; i < a.Count(); ++i)
    if (&a.Items(i) != &b.Items(i)) return false;
  return true;
}
}  // namespace

TRVLauncher::TUpdateWay TRVLauncher::CheapestWay() const {
  const TRVGameVersion installed = GameVersionGet();
  struct TOption {
    TRVPatchChain Chain;
    const TRVBundle* Build = nullptr;
    int64_t Bytes = 0;
  };
  std::vector<TOption> options;  // in the order that wins a tie
  TOption walk, cheapest;
  walk.Chain.TryToAssemble(installed.Branch, installed.VersionTo, fBundles.get());
  cheapest.Chain.AssembleCheapest(installed.Branch, installed.VersionTo, fBundles.get());
  const bool walkFound = walk.Chain.ChainType() == TRVPatchChainType::pcCanPatch;
  if (walkFound) options.push_back(walk);
  if (cheapest.Chain.ChainType() == TRVPatchChainType::pcCanPatch && !(walkFound && SameBundles(walk.Chain, cheapest.Chain)))
    options.push_back(cheapest);
  for (TOption& option : options) option.Bytes = option.Chain.DownloadSize();
  const TRVBundle* build = RepairBuild();
  const TRVBundle* latest = fBundles->FindLatestVersion(installed.Branch);
  if (build && latest && build->Version.VersionTo == latest->Version.VersionTo && installed.VersionTo < build->Version.VersionTo)
    options.push_back({TRVPatchChain(), build, build->Size});
  std::stable_sort(options.begin(), options.end(),
                   [](const TOption& a, const TOption& b) { return a.Bytes < b.Bytes; });

  TUpdateWay way;
  if (options.empty()) return way;
  // With a signed list the repair downloads the whole build to check it, unless the build has a
  // manifest; else it fetches by ranges only what differs, never more than the build.
  const bool byRanges = fPublicKeys.empty() || (build && build->HasManifest());
  const auto text = [byRanges](const TOption& aOption, const TOption* aTaken) {
    if (aOption.Build)
      return "the full build (" + std::string(byRanges && !aTaken ? "at most " : "") + ByteSizeToText(aOption.Bytes) + ")";
    return PatchesText(aOption.Chain, aTaken && !aTaken->Build && aTaken->Chain.Count() == aOption.Chain.Count());
  };
  const TOption& taken = options[0];
  way.Chain = taken.Chain;
  way.Build = taken.Build;
  way.Taken = text(taken, nullptr);
  if (options.size() < 2) return way;
  way.Instead = text(options[1], &taken);
  const std::string verb = taken.Build ? (byRanges ? "Repairing from " : "Downloading ")
                                       : (taken.Bytes > 0 ? "Downloading " : "Applying ");
  way.Line = verb + way.Taken + " instead of " + way.Instead;
  return way;
}

const TRVBundle* TRVLauncher::RepairBuild() const {
  TRVGameBranch branch = GameVersionGet().Branch;
  // A folder without the game gets the stable branch, or the branch of the installation that was
  // cut there.
  if (branch == TRVGameBranch::gbUnknown && !IsGameInstalled()) {
    branch = InterruptedBuild(fRootPath).Branch;
    if (branch == TRVGameBranch::gbUnknown) branch = TRVGameBranch::gbStable;
  }
  if (branch == TRVGameBranch::gbUnknown) return nullptr;
  const TRVBundle* latest = nullptr;
  for (int i = 0; i < fBundles->Count(); ++i) {
    const TRVBundle& bundle = fBundles->Items(i);
    if (bundle.Location != TRVBundleLocation::blServer || bundle.Version.VersionFrom != 0 ||
        bundle.Version.Branch != branch || bundle.Size < 1)
      continue;
    if (!latest || bundle.Version.VersionTo > latest->Version.VersionTo) latest = &bundle;
  }
  return latest;
}

std::string TRVLauncher::RepairLine() const {
  const TRVBundle* build = RepairBuild();
  if (!build) return std::string();
  return "\"Repair\" brings the game to \"" + build->Name + "\" (" + ByteSizeToText(build->Size) + "): " +
         (fPublicKeys.empty()    ? "only the files that differ are fetched"
          : build->HasManifest() ? "only the files that differ are fetched, each checked against the signed list"
                                 : "the build is downloaded and checked, only the files that differ are changed") +
         ", files that the game did not install are left alone";
}

std::string TRVLauncher::InstallLine() const {
  const TRVBundle* build = RepairBuild();
  if (!build) return std::string();
  return "\"Install\" downloads \"" + build->Name + "\" (" + ByteSizeToText(build->Size) +
         ") and installs it; files already in the folder that the build does not hold are left alone";
}

void TRVLauncher::RepairGame(TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail) {
  RunRepair(std::move(aOnProgress), RVOutcomeToCallbacks(std::move(aOnDone), std::move(aOnFail)));
}

std::string TRVLauncher::TakeRepairNotice() {
  if (!fRepairNoticeDue) return std::string();
  fRepairNoticeDue = false;
  return RepairLine();
}

std::optional<std::vector<std::string>> TRVLauncher::PublishedInstalledFiles(const TRVTextProc& aOnLog) {
  if (!fBundles) return std::nullopt;
  const TRVBundle::TManifest manifest = InstalledManifest(*fBundles, GameVersionGet());
  if (manifest.Url.empty()) return std::nullopt;
  const std::atomic<bool> stop{false};
  TRVGameChange change(fRootPath, TRVGameChange::TKind::gcRepair, *fServerAPI, stop);
  return change.InstalledFiles(manifest, aOnLog);
}

bool TRVLauncher::TakeRepairRequest(const TRVTextProc& aOnLog) {
  if (!fRepairRequested) return false;
  fRepairRequested = false;
  if (fServerFailed) {
    aOnLog(kNoAnswerLine);
    return false;
  }
  if (!RepairBuild()) {
    aOnLog("There is no full build of the game's branch on the server to repair from");
    return false;
  }
  if (IsGameInstalled()) fRepairAsked = true;
  fPlan = MakePlan();
  return true;
}

bool TRVLauncher::TakeInstallRequest(const TRVTextProc& aOnLog) {
  if (!fInstallRequested) return false;
  fInstallRequested = false;
  if (IsGameInstalled()) {
    aOnLog("The game is installed already: there is nothing to install");
    return false;
  }
  if (fServerFailed) {
    aOnLog(kNoAnswerLine);
    return false;
  }
  if (!InstallOffered()) {
    aOnLog("There is no full build of the game on the server to install");
    return false;
  }
  return true;
}

bool TRVLauncher::TakeUpdateRequest(const TRVTextProc& aOnLog) {
  if (!fUpdateRequested) return false;
  fUpdateRequested = false;
  if (fServerFailed) {
    aOnLog(kNoAnswerLine);
    return false;
  }
  if (fPlan.Offered()) return true;
  if (fPatchChain->ChainType() != TRVPatchChainType::pcNoUpdateNeeded) aOnLog("There is nothing to update the game with");
  return false;
}

void TRVLauncher::RequestBySwitch(const std::string& aSwitch) {
  if (aSwitch == RepairSwitch) RequestRepair();
  if (aSwitch == InstallSwitch) RequestInstall();
  if (aSwitch == UpdateSwitch) RequestUpdate();
}

bool TRVLauncher::IsKnownSwitch(const std::string& aArgument) {
  return aArgument == RepairSwitch || aArgument == InstallSwitch || aArgument == UpdateSwitch;
}

std::vector<std::string> TRVLauncher::CheckLines() const {
  std::vector<std::string> lines;
  switch (fPatchChain->ChainType()) {
    case TRVPatchChainType::pcNoUpdateNeeded:
      // An interrupted update that could not be finished leaves the game mixed, whatever its
      // "version" says: its line came first, the repair's follows.
      if (!fRecoveryFailed) lines.push_back("You have the latest game version");
      break;
    case TRVPatchChainType::pcCanPatch:
      lines.push_back("There is a newer version out! Patch available:\r\n" + fPatchChain->GetChainAsString());
      break;
    case TRVPatchChainType::pcNeedFullVersion: {
      const TRVBundle* latest = fPatchChain->Last();
      RV_ASSERT(latest != nullptr);
      lines.push_back("There is a newer version out (" + latest->Name + ")! You need a full version download");
      if (!fPlan.Repair && PatchesFound()) lines.push_back(PatchesLine());
      break;
    }
    case TRVPatchChainType::pcUnknownVersion:
      if (!IsGameInstalled()) {
        lines.push_back("The game is not installed");
        if (fPlan.Kind == TRVPlanKind::pkInstall) {
          lines.push_back(fPlan.Line);
          break;
        }
      }
      if (fServerFailed) {  // no list: the server said nothing about the game
        lines.push_back("You may need to retry or check and download full game version from the website or Discord");
        break;
      }
      lines.push_back("There is no information on the server about your game version.\r\n"
                      "You may need to download full game version from the website or Discord");
      break;
    case TRVPatchChainType::pcServerError:
      lines.push_back("You may need to retry or check and download full game version from the website or Discord");
      break;
    case TRVPatchChainType::pcUnknown:
      lines.push_back("Status unknown");
      break;
  }
  // The repair is the way out of a full download advised, or of an interrupted update that could
  // not be finished.
  if (fPlan.Repair) lines.push_back(fPlan.Line);
  return lines;
}

bool TRVLauncher::IsUpdating() const { return (fRun && !fRun->Finished()) || (fElevated && !fElevated->Finished()); }

bool TRVLauncher::CanStop() const { return fRun && !fRun->Finished(); }

void TRVLauncher::RequestStop() {
  // Every run stops on its thread's stop request, which its transfers, its download ahead, its
  // verification workers and its recovery watch.
  if (fRun) fRun->Terminate();
}

void TRVLauncher::StopUpdate() {
  fRecovery.reset();
  fElevated.reset();
  fRun.reset();
}
