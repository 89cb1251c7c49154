#pragma once
// The controller of launcher mode: the game folder, the installed version, the version check
// and the game update.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RV_Bundles.h"
#include "RV_Callbacks.h"
#include "RV_GameRun.h"
#include "RV_GameVersion.h"
#include "RV_MainThread.h"
#include "RV_UpdatePlan.h"

class TRVServerAPI;
class TRVThread;

class TRVLauncher {
public:
  // The game folder is the working directory at this moment. The server address, the CA bundle
  // and the public keys that sign the file list default to the built-in settings; tests give
  // their own. aPublicKeys has the settings' form (base64 keys, ";" between them); empty: the
  // file list is not signed. A key that is not one raises ERVError.
  TRVLauncher();
  TRVLauncher(const std::string& aServerAddress, const std::string& aCaBundle,
              const std::string& aPublicKeys = std::string());
  ~TRVLauncher();
  TRVLauncher(const TRVLauncher&) = delete;
  TRVLauncher& operator=(const TRVLauncher&) = delete;

  TRVServerAPI& ServerAPI() const { return *fServerAPI; }
  const TRVPatchChain& PatchChain() const { return *fPatchChain; }
  const std::string& RootPath() const { return fRootPath; }

  bool IsGameExists() const;
  // The folder holds the game: its "version" file or its program. Without either the game is not
  // installed, and the check offers the installation from the server's latest stable build. Nor
  // is it while the journal of a full build's commit is left unfinished and the "version" file
  // that such a commit writes last is not there: an installation that did not finish.
  bool IsGameInstalled() const;
  // "Play!" is for a folder that holds the game (not one where nothing or only half an installation
  // is); a game whose program is missing gets the error box of "Play!".
  bool CanPlay() const { return IsGameInstalled(); }
  TRVGameVersion GameVersionGet() const;
  void GameRun() const;

  // The instance lock of the executable's path, then the lock of the game folder (the working
  // folder): false when another launcher holds either.
  static bool TryLauncherInstanceLock();
  static void LauncherInstanceUnlock();
  // True while this process holds both (the entry takes them before the window module loads, and
  // the windowed run goes on under them).
  static bool HoldsLauncherInstanceLock();

  // The start's first part, run by the program's entry under the locks before it picks its window
  // (Launcher.cpp, Launcher_Win32.cpp): finishes the journal of an interrupted commit (renames
  // only; the search for temporary files waits for the window), so that the launcher's own files
  // are of one build before one of them is loaded. Its lines wait for the start's recovery
  // (StartFinishingInterruptedUpdate), which gives them first; they are returned as well. A
  // journal that cannot be carried out stays for that recovery, which says why.
  static std::vector<std::string> FinishInterruptedCommitAtStart();

  // Finishes an update that a crash or a failed commit interrupted (RV_Staging), so that the game
  // is wholly at one revision before it is checked; aOnLog gets the lines that say what was done.
  // A failure is reported the same way and the run goes on; the next check then offers the
  // repair (which sets the journal aside) where the server lists a full build.
  void FinishInterruptedUpdate(const TRVTextProc& aOnLog);
  // The same on a worker, for the start: the window shows and answers while it runs. aOnProgress
  // (main thread) gets a line that counts up, with the share done of a journal's steps (negative
  // while the search for temporary files runs, which shows itself only when it is slow); aOnDone
  // gets the lines that FinishInterruptedUpdate gives. StopUpdate ends the work at its next step
  // or file (a journal stays for the next start, as after a crash there) and aOnDone does not run.
  void StartFinishingInterruptedUpdate(TRVProgressProc aOnProgress,
                                       std::function<void(const std::vector<std::string>& aLines)> aOnDone);
  // The last FinishInterruptedUpdate failed: the game may be mixed.
  bool RecoveryFailed() const { return fRecoveryFailed; }
  // Deletes the launcher that an update replaced (and its window module), unless it is the
  // program running now or the journal of an interrupted commit waits.
  void DeleteOldLauncher() const;

  // Starts a check; aOnProgress and aOnDone run on the main thread (aOnDone at once, before
  // returning, when the installed branch is unknown). Replies that arrive after the controller
  // is gone are dropped. With public keys, a list is refused before it is read unless it carries
  // a valid signature by one of them, has not expired and is not older than one accepted before;
  // every archive it lists must carry its SHA-256. A refusal ends like a failed request.
  void VersionCheck(TRVTextProc aOnProgress, TRVProc aOnDone);
  // What "Update" does, as the last check (or the end of the last run) decided: nothing, the
  // patches, the full build by ranges or whole, or the installation, with the line that says so.
  // The window, the elevated run and the switches read only this.
  const TRVUpdatePlan& Plan() const { return fPlan; }
  // Carries the plan out (it must be Offered()): the update's way priced afresh, the repair or the
  // installation, as one run (RV_GameRun). aOnOutcome gets its one outcome on the main thread;
  // Plan() then says what comes next (the same way again after a stop, a file in use or a full
  // disk; the repair after an update that found the game damaged).
  void RunPlan(TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome);

  // Starts the update (the chain must be pcCanPatch, or PatchesFound()); reports arrive on the
  // main thread. A finished earlier worker is released here. The way is priced afresh from the
  // installed revision (CheapestWay), so an update that got part of the way goes on from there;
  // its line, where there was a choice, is the first report. Patches run through the patch
  // worker, the full build through the repair worker.
  void UpdateGame(TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail);

  // The way to the latest revision of the installed branch that downloads the fewest bytes, of
  // the last check's list: the chain of the first-match walk, the cheapest chain of patches, or
  // the latest full build of the branch (where it is at that revision), taken by the repair. A
  // repair by ranges is priced at its most, the build's size (it fetches the build's directory
  // and the entries that differ, never more than the whole); local archives cost nothing. On a
  // tie the walk's chain comes first, then the other chain, then the full build.
  struct TUpdateWay {
    TRVPatchChain Chain;               // the patches to apply; empty for the full build or no way
    const TRVBundle* Build = nullptr;  // the full build, through the repair
    std::string Taken;                 // "2 patches (80mb)", "the full build (120mb)"
    std::string Instead;               // the next cheapest way, or "" when there was no other
    std::string Line;                  // which way and why; "" when there was no other
  };
  TUpdateWay CheapestWay() const;
  // After a check that advises a full download: the list's patches lead to the latest revision
  // all the same, in another order than the walk's, for fewer bytes than the full build (or
  // there is none); "Update" applies them, and PatchesLine() says so.
  bool PatchesFound() const { return !fPatchesLine.empty(); }
  const std::string& PatchesLine() const { return fPatchesLine; }
  // True while an update or repair worker runs.
  bool IsUpdating() const;

  // The repair from the full build (RV_Repair). It is offered when the last check ended with
  // pcNeedFullVersion or followed an interrupted update that could not be finished, and the
  // server lists a full build of the installed branch, and after an update that failed with
  // "Please download full game version"; then "Update" repairs.
  bool RepairOffered() const { return fPlan.Repair && fPlan.Offered(); }
  // The latest full build of the installed branch (of the stable branch when the game is not
  // installed) on the server (of the last check's list), or nullptr.
  const TRVBundle* RepairBuild() const;
  // The line that says what the repair will do.
  std::string RepairLine() const;
  // After an update that offered the repair by its failure: RepairLine() once, else "".
  std::string TakeRepairNotice();
  // The game is not installed and the server lists a stable full build: "Update" installs it.
  bool InstallOffered() const { return fPlan.Kind == TRVPlanKind::pkInstall; }
  // The line that says what the installation will do.
  std::string InstallLine() const;
  // Starts the repair worker on RepairBuild() (which must exist); reports as for UpdateGame. In a
  // folder without the game it installs the build: the whole build downloaded and checked against
  // the list, every file staged, the lot committed through the journal.
  void RepairGame(TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail);
  // "--repair": the repair starts once the next check has the file list.
  void RequestRepair() { fRepairRequested = true; }
  // After a check: the files that the installed revision's full build holds, by its published
  // manifest (fetched and checked against the list), for a game without the record of its
  // installed files; nullopt when the list has no such manifest or it cannot be read (the reason
  // to aOnLog).
  std::optional<std::vector<std::string>> PublishedInstalledFiles(const TRVTextProc& aOnLog);
  // After a check: true once when a repair was requested and a full build is there (it is then
  // offered); a request that finds none gives aOnLog a line that says so and ends.
  bool TakeRepairRequest(const TRVTextProc& aOnLog);
  // "--install": the same for the installation into a folder without the game.
  void RequestInstall() { fInstallRequested = true; }
  bool TakeInstallRequest(const TRVTextProc& aOnLog);
  // "--update": whatever the plan of the first check offers starts at once (the update, or the
  // installation in a folder without the game, or the repair where that is the way).
  void RequestUpdate() { fUpdateRequested = true; }
  bool TakeUpdateRequest(const TRVTextProc& aOnLog);
  // The request of a launcher switch ("--repair", "--install", "--update"); "" asks nothing.
  void RequestBySwitch(const std::string& aSwitch);
  static bool IsKnownSwitch(const std::string& aArgument);
  // The lines that say how the last check ended: its verdict, and what "Update" would do.
  std::vector<std::string> CheckLines() const;
  // The last check got no file list from the server (it failed or stayed busy): it says nothing
  // about the game, and a requested repair or installation ends with kNoAnswerLine.
  bool ServerFailed() const { return fServerFailed; }
  static constexpr const char* kNoAnswerLine = "The update server did not answer: try again later";
  // The first argument of a launcher run that stands for a switch, not a build archive.
  static bool IsSwitch(const std::string& aArgument) { return aArgument.rfind("--", 0) == 0; }
  static constexpr const char* RepairSwitch = "--repair";
  static constexpr const char* InstallSwitch = "--install";
  static constexpr const char* UpdateSwitch = "--update";
  // Asks a running update to stop at its next safe point (never inside a commit), and the
  // start's work at its next step, and waits for them; their remaining reports are dropped.
  void StopUpdate();
  // True while the running update, repair or install can be asked to stop ("Stop"); an update
  // run with administrator rights is another process and goes on to its end.
  bool CanStop() const;
  // Asks the running worker to stop at its next safe point without waiting: what was downloaded
  // and checked stays, and the run ends with its failure report, the worker's stop line, or with
  // its usual end when the stop came too late to hold anything back.
  void RequestStop();

private:
  // The plan from the last check's list and verdict and what runs since asked for.
  TRVUpdatePlan MakePlan() const;
  // The way of "Update" from the installed revision: the cheapest, else the check's chain.
  TRVUpdatePlan UpdateWayPlan() const;
  TRVPlanKind BuildKind(const TRVBundle& aBuild) const;
  void RunUpdate(TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome);
  void RunRepair(TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome);
  // The one place where a plan becomes a worker.
  void StartRun(TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome);
  std::unique_ptr<TRVServerAPI> fServerAPI;
  std::unique_ptr<TRVPatchChain> fPatchChain;
  std::unique_ptr<TRVGameRun> fRun;  // the run of the last plan
  TRVUpdatePlan fPlan;
  std::unique_ptr<TRVThread> fElevated;  // an update run with administrator rights (RV_ElevatedUpdate)
  class TRecovery;
  std::unique_ptr<TRecovery> fRecovery;  // StartFinishingInterruptedUpdate's worker
  bool fRepairAsked = false;  // until the next check: "--repair", or an update that found the game damaged
  bool fRepairRequested = false;
  bool fInstallRequested = false;
  bool fUpdateRequested = false;
  bool fServerFailed = false;     // the last check got no file list
  bool fRepairNoticeDue = false;  // the last update's failure offered the repair
  bool fRecoveryFailed = false;   // the journal of an interrupted update could not be carried out
  std::string fPatchesLine;       // see PatchesFound
  std::unique_ptr<TRVBundles> fBundles;
  std::string fRootPath;
  bool fTemporaryFilesChecked = false;  // the game folder is searched once per run
  std::vector<std::string> fPublicKeys;  // raw Ed25519 keys; empty: unsigned lists
  TRVReportReceiver fReplies;  // the file list replies; closed when the controller is released

  static int fInstanceHandle;
  static int fFolderLockHandle;  // the game folder's lock (RV_Mutex)
};
