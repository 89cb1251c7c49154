#pragma once
// The patch worker: downloads each bundle of a chain, checks and verifies it against the game
// folder, then applies it. Reports reach the caller on the main thread, in order.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RV_Bundles.h"
#include "RV_Callbacks.h"
#include "RV_PatchScript.h"
#include "RV_GameRun.h"

class TRVServerAPI;
class TRVHDiffPatch;
class TRVZipReader;
class TRVGameChange;

enum class TRVPatchStage : uint8_t { psDownloading, psLoading, psVerifying, psPatching, psDone, psDone1 };

// True for names (any case) ending with ".mi" or ".log.txt": such files never keep a folder.
bool IsIgnoredFile(const std::string& aFilename);

class TRVPatcher : public TRVGameRun {
public:
  // Starts at once. The bundles of aPatchChain are copied, so the chain may change afterwards;
  // aServerAPI must outlive the worker. Each commit also writes the record of the game's installed
  // files (RV_InstalledFiles): the one before it less what the patch deletes, with what it adds.
  // A game without a record takes the published manifest aInstalledManifest of the installed
  // revision's full build as its record, where the list has one; else no record is written (a
  // partial one would pass for a whole one).
  TRVPatcher(std::string aRootPath, TRVServerAPI& aServerAPI, const TRVPatchChain& aPatchChain,
             TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail,
             TRVBundle::TManifest aInstalledManifest = {});
  // The same, ending with one typed outcome (RV_GameRun).
  TRVPatcher(std::string aRootPath, TRVServerAPI& aServerAPI, const TRVPatchChain& aPatchChain,
             TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome, TRVBundle::TManifest aInstalledManifest = {});
  // Requests a stop at the next safe point and waits; reports still queued are dropped. Safe
  // points: before each download, before a bundle's application pass, between the results it
  // stages and before its commit (a staging stopped there is dropped: nothing of the game has
  // changed), and after the commit; a running download is abandoned at once, its bytes kept to
  // resume. A commit, once begun, is carried through. Terminate() alone stops at the same points
  // and ends with one failure report, TRVGameChange::StoppedText(), unless every bundle was in.
  // The download ahead (below) ends with the run, its bytes kept to resume.
  ~TRVPatcher() override;

  // In a chain, the next server bundle's archive downloads while the bundle before it is
  // verified, staged and committed: one archive ahead at most, and only where the disk has room
  // for both. Its line shows where it is (the bar stays with the bundle in work); its own lines
  // come in their usual order when the chain reaches it, and so does its failure. The MD5 checks
  // of a bundle's files run on one worker per processor. The environment variable
  // RV_UPDATE_LOOKAHEAD=0 turns both off: one download after the other, one hash after the other.
  static bool LookAheadWanted();

private:
  bool RunUnits() override;
  void RecoveryLine(const std::string& aLine) override { SyncProgress(aLine, 0); }
  void EndUnits(TRVRunEnd aEnd) override;
  // Fetches a server bundle into the downloads folder (resuming an interrupted download), or
  // finds a local one; returns the archive's file.
  std::string DownloadPatch(const TRVBundle& aBundle);
  void CheckPatchVersion(const TRVBundle& aBundle, TRVZipReader& aZip);
  void LoadPatchScript(TRVZipReader& aZip, TRVPatchScript& aScript);
  void VerifyScript(TRVZipReader& aZip, TRVPatchScript& aScript);
  // Stages every result of the bundle, checks them against the patch's results entry where it has
  // one, and commits them all at once (RV_Staging). False: stopped before the commit.
  bool ApplyScript(TRVZipReader& aZip, TRVPatchScript& aScript, const std::string& aBundleName);
  struct TLookAhead;
  // Starts the download of the bundle at aIndex beside the work on the one before it, when the
  // disk has room for that archive and its results besides aInWorkBytes.
  void StartLookAhead(size_t aIndex, int64_t aInWorkBytes);
  // The archive of aBundle from the download ahead, reported as its own download would be once
  // the chain reaches it; waits for its end. Raises its failure.
  std::string TakeLookAhead(const TRVBundle& aBundle);
  // Ends the download ahead, keeping what arrived to resume; a finished one that the list gives
  // no SHA-256 for goes unless the run was stopped (as the bundle in work's own download).
  void EndLookAhead(bool aDropUnchecked);
  void SyncProgress(const std::string& aText, float aProgressSub);
  // A line of the download ahead, at the bar's place of the bundle in work.
  void SyncAheadLine(const std::string& aText);
  // The worker's safe points ask this: a stop was requested by the destructor or Terminate.
  bool StopRequested() const;

  std::vector<TRVBundle> fPatchChain;
  std::unique_ptr<TRVHDiffPatch> fHDiffPatch;
  int32_t fPatchCount = 0;
  int32_t fPatchNum = 0;
  TRVPatchStage fPatchStage = TRVPatchStage::psDownloading;
  std::unique_ptr<TLookAhead> fAhead;
  std::mutex fReportLock;     // reports of the worker and of its download ahead, in one order
  float fLastFraction = 0;  // the furthest place of the bar so far
  TRVProgressProc fOnProgress;
  TRVBundle::TManifest fInstalledManifest;
  std::optional<std::vector<std::string>> fRecord;  // the game's installed files, where known
};
