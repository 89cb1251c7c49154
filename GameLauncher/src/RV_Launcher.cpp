#include "RV_Launcher.h"

#include <exception>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Mutex.h"
#include "RV_Patcher.h"
#include "RV_Process.h"
#include "RV_ServerAPI.h"
#include "RV_Settings.h"
#include "RV_Staging.h"

namespace {
const char* const kClientName = "Launcher";
const char* const kGameExe = "Stonemoor.exe";
const char* const kLauncherOldExe = "Launcher_old.exe";
}  // namespace

int TRVLauncher::fInstanceHandle = -1;

TRVLauncher::TRVLauncher() : TRVLauncher(RV_Settings::UpdateServerUrl, RV_Settings::CaBundle) {}

TRVLauncher::TRVLauncher(const std::string& aServerAddress, const std::string& aCaBundle)
    : fServerAPI(std::make_unique<TRVServerAPI>(aServerAddress, kClientName, aCaBundle)),
      fPatchChain(std::make_unique<TRVPatchChain>()),
      fBundles(std::make_unique<TRVBundles>()),
      fRootPath(RVFiles::CurrentDirectory()) {}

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

bool TRVLauncher::TryLauncherInstanceLock() { return TryInstanceLock(RVFiles::ExecutablePath(), fInstanceHandle); }

void TRVLauncher::LauncherInstanceUnlock() { InstanceUnlock(fInstanceHandle); }

void TRVLauncher::FinishInterruptedUpdate(const TRVTextProc& aOnLog) {
  try {
    for (const std::string& line : RVFinishInterruptedUpdate(fRootPath, !fTemporaryFilesChecked)) aOnLog(line);
    fTemporaryFilesChecked = true;
  } catch (const std::exception& e) {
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
  if (installed.Branch == TRVGameBranch::gbUnknown) {
    fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, nullptr);
    aOnDone();
    return;
  }
  aOnProgress("Checking for available versions ..");

  // The list is read on the request thread: a long one would hold the window. The main thread
  // takes the finished bundles. The replies run on the main thread, where the controller is also
  // destroyed: a reply that finds the controller's receiver closed is dropped.
  struct TReadList {
    TRVBundles Bundles;
    std::exception_ptr Error;  // raised on the main thread, as a reply that is no file list
  };
  auto onList = [this, aOnProgress, aOnDone](const std::shared_ptr<TReadList>& aList) {
    const TRVGameVersion version = GameVersionGet();
    // The chain refers to the bundles about to be freed: give it a verdict without bundles
    // first, so that a reply that fails to load leaves no dangling chain behind.
    fPatchChain->TryToAssemble(version.Branch, version.VersionTo, nullptr);
    *fBundles = std::move(aList->Bundles);
    if (aList->Error) std::rethrow_exception(aList->Error);
    fBundles->AppendFromLocal(fRootPath);
    aOnProgress("Successfully acquired list of versions from the server");
    const TRVGameVersion current = GameVersionGet();
    fPatchChain->TryToAssemble(current.Branch, current.VersionTo, fBundles.get());
    aOnDone();
  };
  auto onReply = [onList = fReplies.Guard(std::move(onList))](std::string&& aReply) -> TRVProc {
    auto list = std::make_shared<TReadList>();
    try {
      list->Bundles.LoadFromJsonString(aReply);
    } catch (...) {
      list->Error = std::current_exception();
    }
    aReply = std::string();
    return [onList, list] { onList(list); };
  };
  auto onFail = [this, aOnProgress, aOnDone](const std::string& aMessage) {
    aOnProgress("Update server error: " + aMessage);
    const TRVGameVersion current = GameVersionGet();
    fPatchChain->TryToAssemble(current.Branch, current.VersionTo, nullptr);
    aOnDone();
  };
  fServerAPI->FileListGet(TRVReplyReader(std::move(onReply)), fReplies.Guard(std::move(onFail)));
}

void TRVLauncher::UpdateGame(TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail) {
  RV_ASSERT(fPatchChain->ChainType() == TRVPatchChainType::pcCanPatch);
  // A commit left unfinished is finished before the chain is taken up from the installed
  // revision; one that fails again is reported by the worker, which tries it first.
  FinishInterruptedUpdate([&aOnProgress](const std::string& aLine) { aOnProgress(aLine, 0); });
  ResumeChainFromInstalledVersion();
  // The window starts an update only after the previous one has reported, so the worker kept
  // here has finished its work: release it.
  fPatcher.reset();
  fPatcher = std::make_unique<TRVPatcher>(fRootPath, *fServerAPI, *fPatchChain, std::move(aOnProgress),
                                          std::move(aOnDone), std::move(aOnFail));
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

bool TRVLauncher::IsUpdating() const { return fPatcher && !fPatcher->Finished(); }

void TRVLauncher::StopUpdate() { fPatcher.reset(); }
