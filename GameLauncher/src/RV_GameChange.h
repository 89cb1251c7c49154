#pragma once
// One way of changing the game, shared by the update (TRVPatcher) and the repair (TRVRepair): an
// archive downloaded into the game's downloads folder (resumable, checked against the file list,
// kept once checked until its change is committed), room on the disk checked before anything is
// fetched or written, results staged with their size and SHA-256, the commit through the journal
// (RV_Staging), and the lines that a failure ends with.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RV_Assert.h"
#include "RV_Bundles.h"
#include "RV_Staging.h"

class TRVServerAPI;
class TRVStream;

// A failure of the commit after its journal was written: the change is finished later, not undone.
class ERVCommitError : public ERVError {
public:
  using ERVError::ERVError;
};

class TRVGameChange {
public:
  enum class TKind { gcUpdate, gcRepair, gcInstall };

  // The running launcher's own file, which a commit replaces keeping the old one (RV_Staging).
  static const char* const LauncherExe;
  // The file that a server bundle is downloaded to: one name per address and listed size, so that
  // only the same download is ever resumed, by an update or a repair alike.
  static std::string DownloadPath(const std::string& aRootPath, const TRVBundle& aBundle);

  // aStop (the worker's stop request) ends a download at once; aServerAPI outlives this object.
  TRVGameChange(std::string aRootPath, TKind aKind, TRVServerAPI& aServerAPI, const std::atomic<bool>& aStop);
  ~TRVGameChange();
  TRVGameChange(const TRVGameChange&) = delete;
  TRVGameChange& operator=(const TRVGameChange&) = delete;

  // Finishes a commit that an earlier run left (RVFinishInterruptedUpdate); for a repair, a
  // journal that cannot be carried out is set aside instead (the repair rebuilds the game), with
  // a line that names it. Returns the lines that say what was done.
  std::vector<std::string> FinishInterruptedUpdate();

  // Raises "Not enough free disk space for the update (repair, installation): <needed> needed, <available>
  // available" unless the disk has aBytes and a margin for the file system's own needs.
  void CheckFreeSpace(int64_t aBytes) const;
  // Whether CheckFreeSpace(aBytes) would pass now.
  bool HasFreeSpace(int64_t aBytes) const;

  // Downloads the server bundle aBundle into its download file, resuming what an earlier attempt
  // left, after checking that the disk has room for what is still to arrive and aLaterBytes more
  // (what the change will stage, as far as it is known); checks what arrived against the list's
  // size and SHA-256. An archive that fails that check is removed; one that passed stays until
  // DropDownload (a retry downloads nothing again). aOnBytes gets the byte count as it grows.
  // With mirrors each source is tried in turn (TRVServerAPI::DownloadSources): a failure of any
  // kind there (no connection, a time-out, an HTTP error, the rate floor, a size or SHA-256 that
  // is not the list's) goes on from the next one, resuming by Range where its validators match,
  // and aOnLine gets one line that names the switch. Failures raise "Failed to download "<name>"
  // - <reason>" with the last source's reason (a stop raises the stop's reason).
  std::string Download(const TRVBundle& aBundle, int64_t aLaterBytes, const std::function<void(int64_t)>& aOnBytes,
                       const std::function<void(const std::string&)>& aOnLine = nullptr);
  // Takes over the download that aOther made (for the bundle that now comes into work), as if
  // this change had made it; aOther no longer holds one.
  void TakeDownload(TRVGameChange& aOther);
  // The download of the bundle in work is of no more use: its change was committed.
  void DropDownload();
  // The end of a change that failed: a download that was not checked against a listed SHA-256
  // goes (the next attempt fetches it again); a checked one and partial ones stay.
  void DropUncheckedDownload();

  // The staging of one change (a bundle, a repair): begun here, filled through Stage and the
  // steps of Staging(), committed by Commit.
  void BeginStaging(const std::string& aName);
  TRVStaging& Staging() { return *fStaging; }
  // Writes one result into a new staged file with aProduce and returns its path and content; its
  // permission bits (aPermissions >= 0) are set at the commit. A failure names the game file
  // aTarget, not the staged one, which means nothing to the user.
  std::string Stage(const std::string& aTarget, int aPermissions, const std::function<void(TRVStream&)>& aProduce,
                    TRVStaging::TContent& aContent);
  // Stages the record of the game's installed files (RV_InstalledFiles) as aPaths: it moves in
  // with the commit, before "version".
  void StageRecord(const std::vector<std::string>& aPaths);
  // What the game put into its folder before this change: the record, else the published
  // manifest aInstalledManifest of the installed revision's full build (fetched and checked
  // against the list's size and SHA-256; its paths as script paths), else nothing known
  // (nullopt). A manifest that cannot be fetched or read is told in aOnLine and counts as none.
  std::optional<std::vector<std::string>> InstalledFiles(const TRVBundle::TManifest& aInstalledManifest,
                                                         const std::function<void(const std::string&)>& aOnLine);
  // Commits the staging: a failure after the journal was written raises ERVCommitError (the next
  // start finishes it), a game left mixed ERVMixedGameError, any other ERVError.
  void Commit();
  // The lines of the last commit's steps (folders moved aside).
  const std::vector<std::string>& CommitLines() const { return fCommitLines; }
  // Drops a staging that was not committed (nothing of the game changed).
  void EndStaging() { fStaging.reset(); }

  // The whole text of a failure: the message, then the advice of this kind of change.
  std::string FailureText(const std::exception& aError) const;
  std::string FailureText(const std::string& aMessage) const;
  // The line that a run stopped on request ends with.
  std::string StoppedText() const;

private:
  std::string fRootPath;
  TKind fKind;
  TRVServerAPI& fServerAPI;
  const std::atomic<bool>& fStop;
  std::unique_ptr<TRVStaging> fStaging;
  std::vector<std::string> fCommitLines;
  std::string fDownload;          // of the bundle in work
  bool fDownloadChecked = false;  // its SHA-256 was checked against the list
  bool fDownloadCut = false;      // the last download failed with bytes left to resume
};
