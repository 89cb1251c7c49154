#pragma once
// The patchmaker: from a new full build archive and the previous one beside it, a patch archive.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>
#include <string>

#include "RV_Bundles.h"
#include "RV_Callbacks.h"
#include "RV_GameVersion.h"
#include "RV_PatchScript.h"
#include "RV_Thread.h"

class TRVHDiffPatch;

class TRVPatchmaker : public TRVThread {
public:
  // Starts at once. aOnLog and aOnSuccess are queued to the main thread; aOnFailure (optional)
  // is queued after the failure's message when a run fails, so headless use can end with 1.
  // aPauseAfterDone keeps the last lines readable in a window for 3 s before aOnSuccess; aWorkers
  // is the number of threads that unpack, compare and diff (0: DefaultWorkers()).
  TRVPatchmaker(const std::string& aLatestBuild, TRVTextProc aOnLog, TRVProc aOnSuccess,
                TRVProc aOnFailure = nullptr, bool aPauseAfterDone = true, int aWorkers = 0);
  // Requests termination and waits; the run stops at its next check point.
  ~TRVPatchmaker() override;

  // RV_PATCHMAKER_WORKERS when it holds a number from 1 on, else one worker per processor.
  static int DefaultWorkers();

private:
  struct TStep;
  void Execute() override;
  void DoLog(const std::string& aText);
  void FindOlderBuild();
  void UnpackBuilds(const std::string& aNewFolder, const std::string& aOldFolder);
  void UnpackBuild(const std::string& aArchive, const std::string& aFolder);
  std::string FixBuildPath(const std::string& aFolder);
  void StampPatchFolder(const std::string& aFolder);
  void PackPatch(const std::string& aFolder, const std::string& aArchive);
  void CompareBuilds(const std::string& aOldFolder, const std::string& aNewFolder);
  void ScanMissing(TRVPatchAction aAct, const std::string& aBase, const std::string& aOther, const std::string& aSub,
                   std::vector<TStep>& aSteps);
  void ScanChanged(const std::string& aBase, const std::string& aOther, const std::string& aSub,
                   std::vector<TStep>& aSteps);
  void RunStep(TStep& aStep);
  void MakeDiff(TStep& aStep);
  // Runs aWork(i, log of i) for every i below aCount on the workers, started in the order of
  // aOrder (a permutation of 0..aCount-1; empty: 0, 1, ..). The lines each call logs are passed on
  // in the order of i, as one worker would log them; the first failure in that order ends the run
  // with its error after the lines before it, and no later call in that order starts.
  void RunOnWorkers(size_t aCount, const std::function<void(size_t, std::vector<std::string>&)>& aWork,
                    const std::vector<size_t>& aOrder = {});
  // Runs both on two threads when there is more than one worker, else one after the other.
  void RunPair(const std::function<void()>& aFirst, const std::function<void()>& aSecond);

  bool fPauseAfterDone;
  int fWorkers;
  int64_t fDiffMemoryBudget = -1;  // at most this much for the diffs running at once; -1: no bound
  int64_t fDiffMemoryInUse = 0;
  std::mutex fDiffMemoryLock;
  std::condition_variable fDiffMemoryFreed;
  std::mutex fFolderLock;  // folders of the patch made by the workers
  bool fUnpackedHasLinks = false;  // found by the scan: the unpacked files then stay until the end

  std::string fRootPath;
  TRVTextProc fOnLog;
  TRVProc fOnSuccess;
  TRVProc fOnFailure;
  std::unique_ptr<TRVHDiffPatch> fHDiffPatch;
  TRVBundle fNewBuild;
  std::string fNewFolder;
  TRVBundle fOldBuild;
  std::string fOldFolder;
  TRVGameVersion fPatchVersion;
  std::string fPatchFolder;
  std::unique_ptr<TRVPatchScript> fScript;
};

// The direct mode's work: "diff" makes and verifies the diff from aFrom to aTo and writes it to
// aPatch; "patch" applies aPatch to aFrom and writes aTo. Log lines go to aOnLog on the calling
// thread. Raises ERVError at the first failing step; nothing is written before the last step.
void PatchmakerDirectRun(const std::string& aOperation, const std::string& aFrom, const std::string& aTo,
                         const std::string& aPatch, const TRVTextProc& aOnLog);

// Tool modes without a display (build servers): runs the patchmaker or the direct mode from the
// command-line arguments (aArgs[0] is the first argument after the program name), writing every
// line to standard output and to the run log aLogFileName. Returns the exit code: 0 on success,
// 1 on failure.
int RunToolModeHeadless(const std::vector<std::string>& aArgs, const std::string& aLogFileName);
