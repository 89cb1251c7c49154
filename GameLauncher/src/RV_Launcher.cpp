#include "RV_Launcher.h"

#include <exception>

#include "RV_Assert.h"
#include "RV_ElevatedUpdate.h"
#include "RV_Files.h"
#include "RV_ListSignature.h"
#include "RV_Mutex.h"
#include "RV_Patcher.h"
#include "RV_Process.h"
#include "RV_Repair.h"
#include "RV_ServerAPI.h"
#include "RV_Settings.h"
#include "RV_Staging.h"
#include "RV_Utils.h"

namespace {
const char* const kClientName = "Launcher";
const char* const kGameExe = "Stonemoor.exe";
const char* const kLauncherOldExe = "Launcher_old.exe";
}  // namespace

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
      fPublicKeys(RVListSignature::ParsePublicKeys(aPublicKeys)) {}

TRVLauncher::~TRVLauncher() {
  fReplies.Close();  // replies still on their way are dropped from now on
  StopUpdate();    // the worker uses the server client and must end before it
  fPatchChain.reset();
  fBundles.reset();
  fServerAPI.reset();
}

bool TRVLauncher::IsGameExists() const { return RVFiles::FileExists(fRootPath + kGameExe); }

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
  return locked;
}

void TRVLauncher::LauncherInstanceUnlock() {
  FolderUnlock(fFolderLockHandle);
  InstanceUnlock(fInstanceHandle);
}

void TRVLauncher::FinishInterruptedUpdate(const TRVTextProc& aOnLog) {
  try {
    fRecoveryFailed = false;
    for (const std::string& line : RVFinishInterruptedUpdate(fRootPath, !fTemporaryFilesChecked)) aOnLog(line);
    fTemporaryFilesChecked = true;
  } catch (const std::exception& e) {
    fRecoveryFailed = true;
    aOnLog(std::string("The interrupted update could not be finished: ") + e.what());
  }
}

void TRVLauncher::DeleteOldLauncher() const {
  const std::string old = fRootPath + kLauncherOldExe;
  // Started as Launcher_old.exe, the program keeps its own file.
  if (RVFiles::SameFile(old, RVFiles::ExecutablePath())) return;
  RVFiles::DeleteFile(old);
}

void TRVLauncher::VersionCheck(TRVTextProc aOnProgress, TRVProc aOnDone) {
  const TRVGameVersion installed = GameVersionGet();
  // A check decides anew whether the repair is offered.
  fRepairOffered = fRepairNoticeDue = false;
  if (installed.Branch == TRVGameBranch::gbUnknown) {
    fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, nullptr);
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
    aOnProgress("Update server error: " + aMessage);
    const TRVGameVersion current = GameVersionGet();
    fPatchChain->TryToAssemble(current.Branch, current.VersionTo, nullptr);
    aOnDone();
  };
  auto onList = [this, aOnProgress, aOnDone, onFail](const std::shared_ptr<TReadList>& aList) {
    if (!aList->Refusal.empty()) return onFail(aList->Refusal);
    const TRVGameVersion version = GameVersionGet();
    // The chain refers to the bundles about to be freed: give it a verdict without bundles
    // first, so that a reply that fails to load leaves no dangling chain behind. A list that is no
    // file list leaves the bundles of the last check as they were.
    fPatchChain->TryToAssemble(version.Branch, version.VersionTo, nullptr);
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
    // A journal that cannot be carried out leaves the game mixed or blocked: only the repair,
    // which sets it aside, brings it back.
    fRepairOffered = (fPatchChain->ChainType() == TRVPatchChainType::pcNeedFullVersion || fRecoveryFailed) &&
                     RepairBuild() != nullptr;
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
  if (fPublicKeys.empty()) {
    fServerAPI->FileListGet(TRVReplyReader([read, deliver](std::string&& aReply) {
                              return deliver(read(std::move(aReply), nullptr));
                            }),
                            fReplies.Guard(std::move(onFail)));
  } else {
    fServerAPI->SignedFileListGet(
        [read, deliver](std::string&& aList, std::string&& aSignature) {
          return deliver(read(std::move(aList), &aSignature));
        },
        fReplies.Guard(std::move(onFail)));
  }
}

void TRVLauncher::UpdateGame(TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail) {
  RV_ASSERT(fPatchChain->ChainType() == TRVPatchChainType::pcCanPatch);
  if (RVStartUpdateWithOtherRights(fRootPath, aOnProgress, aOnDone, aOnFail, fElevated)) return;
  // A commit left unfinished is finished before the chain is taken up from the installed
  // revision; one that fails again is reported by the worker, which tries it first.
  FinishInterruptedUpdate([&aOnProgress](const std::string& aLine) { aOnProgress(aLine, 0); });
  ResumeChainFromInstalledVersion();
  // The window starts an update only after the previous one has reported, so the worker kept
  // here has finished its work: release it.
  fPatcher.reset();
  fRepair.reset();
  // An update that ends advising a full download offers the repair instead.
  auto onFail = [this, aOnFail = std::move(aOnFail)](const std::string& aText) {
    static const std::string kAdvice = "Please download full game version";
    const bool full = aText.size() >= kAdvice.size() && aText.compare(aText.size() - kAdvice.size(), kAdvice.size(), kAdvice) == 0;
    if (full && RepairBuild() && !fRepairOffered) fRepairOffered = fRepairNoticeDue = true;
    aOnFail(aText);
  };
  fPatcher = std::make_unique<TRVPatcher>(fRootPath, *fServerAPI, *fPatchChain, std::move(aOnProgress),
                                          std::move(aOnDone), std::move(onFail));
}

const TRVBundle* TRVLauncher::RepairBuild() const {
  const TRVGameVersion installed = GameVersionGet();
  if (installed.Branch == TRVGameBranch::gbUnknown) return nullptr;
  const TRVBundle* latest = nullptr;
  for (int i = 0; i < fBundles->Count(); ++i) {
    const TRVBundle& bundle = fBundles->Items(i);
    if (bundle.Location != TRVBundleLocation::blServer || bundle.Version.VersionFrom != 0 ||
        bundle.Version.Branch != installed.Branch || bundle.Size < 1)
      continue;
    if (!latest || bundle.Version.VersionTo > latest->Version.VersionTo) latest = &bundle;
  }
  return latest;
}

std::string TRVLauncher::RepairLine() const {
  const TRVBundle* build = RepairBuild();
  if (!build) return std::string();
  return "\"Repair\" brings the game to \"" + build->Name + "\" (" + ByteSizeToText(build->Size) + "): " +
         (fPublicKeys.empty() ? "only the files that differ are fetched"
                              : "the build is downloaded and checked, only the files that differ are changed") +
         ", files that the build does not hold are left alone";
}

void TRVLauncher::RepairGame(TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail) {
  const TRVBundle* build = RepairBuild();
  RV_ASSERT(build != nullptr);
  if (RVStartUpdateWithOtherRights(fRootPath, aOnProgress, aOnDone, aOnFail, fElevated)) return;
  // The worker finishes an interrupted update first, or sets its journal aside when it cannot.
  fPatcher.reset();
  fRepair.reset();
  fRepairOffered = true;  // a failed repair can be tried again
  // With a signed list only what its signature vouches for may change the game: the whole build,
  // checked against its listed SHA-256.
  fRepair = std::make_unique<TRVRepair>(fRootPath, *fServerAPI, *build, std::move(aOnProgress), std::move(aOnDone),
                                        std::move(aOnFail), fPublicKeys.empty());
}

std::string TRVLauncher::TakeRepairNotice() {
  if (!fRepairNoticeDue) return std::string();
  fRepairNoticeDue = false;
  return RepairLine();
}

bool TRVLauncher::TakeRepairRequest(const TRVTextProc& aOnLog) {
  if (!fRepairRequested) return false;
  fRepairRequested = false;
  if (!RepairBuild()) {
    aOnLog("There is no full build of the game's branch on the server to repair from");
    return false;
  }
  fRepairOffered = true;
  return true;
}

void TRVLauncher::ResumeChainFromInstalledVersion() {
  // A retry after a failure in a later bundle: the bundles before it are applied and the game
  // folder says so. Starting the same chain again would fail on the first, already applied
  // bundle; the chain of the last check's list from the installed revision is the one to run.
  const TRVGameVersion installed = GameVersionGet();
  if (fPatchChain->Count() == 0 || fPatchChain->Items(0).Version.VersionFrom == installed.VersionTo) return;
  TRVPatchChain resumed;
  resumed.TryToAssemble(installed.Branch, installed.VersionTo, fBundles.get());
  if (resumed.ChainType() == TRVPatchChainType::pcCanPatch) *fPatchChain = resumed;
}

bool TRVLauncher::IsUpdating() const {
  return (fPatcher && !fPatcher->Finished()) || (fRepair && !fRepair->Finished()) ||
         (fElevated && !fElevated->Finished());
}

bool TRVLauncher::CanStop() const {
  return (fPatcher && !fPatcher->Finished()) || (fRepair && !fRepair->Finished());
}

void TRVLauncher::RequestStop() {
  // Every worker that changes the game stops on its thread's stop request.
  if (fPatcher) fPatcher->Terminate();
  if (fRepair) fRepair->Terminate();
}

void TRVLauncher::StopUpdate() {
  fElevated.reset();
  fPatcher.reset();
  fRepair.reset();
}
