#pragma once
// All-or-nothing application of one bundle. Its results are written into a staging folder inside
// the game folder (same file system: the commit is renames, not copies); a journal, written and
// on the disk before the first change, lists the commit's steps in order with the game's
// "version" file last; the commit carries them out and then removes the journal and the folder.
// A start after a crash finishes a commit whose journal is complete, and removes a staging folder
// that has none: either way each bundle ends wholly old or wholly new.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RV_Assert.h"

class TRVStream;

// A commit step whose staged file is gone while its target does not hold what was staged: the
// game is a mix of two revisions, its "version" was left as it was, and only a repair from the
// full build mends it. The journal stays, so that every start says so until then.
class ERVMixedGameError : public ERVError {
public:
  using ERVError::ERVError;
};

class TRVStaging {
public:
  // The staging folder's name in the game folder. Script paths never reach into it.
  static const char* const FolderName;
  // The folder inside it that holds downloads (finished, and partial ones to resume). It outlives
  // the staging of single bundles and the removal of an abandoned staging folder; the end of a
  // whole update removes it (RVRemoveDownloads).
  static const char* const DownloadsName;

  // Makes an empty staging folder in aRootPath (which ends with a separator) for the bundle
  // aBundleName; what was left there is removed first, the downloads excepted (recover before,
  // so that none has a journal). Raises ERVError when the folder cannot be made.
  TRVStaging(std::string aRootPath, std::string aBundleName);
  // Removes the staging folder (but its downloads) unless a commit has begun and not ended: then
  // its journal stays for the next start to finish.
  ~TRVStaging();
  TRVStaging(const TRVStaging&) = delete;
  TRVStaging& operator=(const TRVStaging&) = delete;

  // What a staged file holds: its size and SHA-256 (lower-case hexadecimal).
  struct TContent {
    int64_t Size = -1;
    std::string Sha256;
  };

  // One step of a commit as the journal keeps it: its kind, the script path it works on and, for
  // moves, the name of the staged file and what it holds (journals of earlier versions list no
  // content: Size -1).
  // A folder set aside is a "delete-folder" step with the place it goes to (Aside): a launcher
  // that does not know the place removes the folder only when it is empty, and never what is in it.
  struct TStep {
    std::string Kind;
    std::string Path;
    std::string Staged;
    TContent Content;
    std::string Aside;
  };

  // A fresh path in the staging folder for one result of the bundle.
  std::string NewFilePath();
  // Writes the staged file aStagedPath with aProduce, in order, and returns what it holds (the
  // SHA-256 is computed on the way; a writer that goes back gets it from the file at the end).
  static TContent WriteStagedFile(const std::string& aStagedPath, const std::function<void(TRVStream&)>& aProduce);
  // The permission bits that a staged file gets once its bytes are on the disk (a file without
  // write permission could not be flushed or removed on every system).
  void SetPermissions(const std::string& aStagedPath, int aPermissions);

  // The commit's steps, in the order given (the game's "version" file is moved to the end).
  // Paths are script paths ("\" separated, folders end with "\"), checked by the caller.
  // aContent is what the staged file holds (WriteStagedFile); without it, it is read from the
  // file now.
  void AddFolder(const std::string& aScriptPath);
  void MoveIn(const std::string& aStagedPath, const std::string& aScriptPath, TContent aContent);
  void MoveIn(const std::string& aStagedPath, const std::string& aScriptPath);
  // As MoveIn, for the running launcher's own file: its previous content stays under
  // "Launcher_old.exe" (a second link or a copy), and the game folder never lacks the file.
  void ReplaceLauncher(const std::string& aStagedPath, const std::string& aScriptPath, TContent aContent);
  void ReplaceLauncher(const std::string& aStagedPath, const std::string& aScriptPath);
  void DeleteFile(const std::string& aScriptPath);
  void DeleteFolder(const std::string& aScriptPath);  // only when it is empty by then
  // A folder that stands where a file is to go: it is moved, with everything in it, to
  // AsideScriptPath(aScriptPath) at its place in the commit (nothing when it is gone by then).
  void MoveAside(const std::string& aScriptPath);
  // Where MoveAside puts the folder aScriptPath: below the aside folder, under this staging's time.
  std::string AsideScriptPath(const std::string& aScriptPath) const;
  // The download that this change was made from (the name of its file in the downloads folder,
  // without the extension): once the commit is done, the files of that name there are of no use,
  // and a start that finishes the commit removes them, and no other download.
  void SetDownload(const std::string& aDownloadName) { fDownload = aDownloadName; }
  // The lines that the commit's steps gave (a folder moved aside), for the run's log.
  const std::vector<std::string>& CommitLines() const { return fCommitLines; }

  // Puts the staged files on the disk (each must be there and hold what it was staged with, else
  // ERVError before anything changes), writes the journal, carries out every step, and removes
  // the journal and the staging folder. A failure raises ERVError (ERVMixedGameError when a
  // staged file vanished after the journal was written); a failure after the journal was
  // written leaves it for RVFinishInterruptedUpdate.
  void Commit();
  // True once the journal is written and the commit has not ended.
  bool CommitPending() const { return fCommitPending; }

private:
  TStep MoveStep(const char* aKind, const std::string& aStagedPath, const std::string& aScriptPath, TContent aContent);
  std::string fRootPath;
  std::string fFolder;
  std::string fBundleName;
  std::vector<TStep> fSteps;
  std::string fAsideStamp;
  std::string fDownload;
  std::vector<std::string> fCommitLines;
  std::vector<std::pair<std::string, int>> fPermissions;
  int fNextFile = 0;
  bool fCommitPending = false;
};

// Finishes a commit that a crash or failure interrupted, or removes a staging folder that holds no
// complete journal (nothing of the game had changed); the downloads in it stay. With aRemoveTemporaryFiles, temporary files
// of the launcher's own making are removed from the whole game folder as well. Returns the lines
// that say what was done (none when there was nothing to do). A move counts as done when its
// target holds what the journal lists, never because its staged file is gone. Raises ERVError
// when a step of the journal fails, ERVMixedGameError when a staged file is gone and its target
// does not hold it (every other step is carried out, the game's "version" is not); the journal
// then stays for the next attempt, or for RVSetJournalAside.
// aProgress (optional) sees the work while it runs, for a window that shows it: OnStep before
// the first step of a journal (aDone 0) and after each one; OnFile for each file that the search
// for temporary files looks at. Its Stop flag, when set, ends the work at the next step or file
// with ERVRecoveryStopped: the journal then stays, as after a crash at that point, and the next
// start carries it out.
struct TRVRecoveryProgress {
  std::function<void(const std::string& aBundle, int aDone, int aTotal)> OnStep;
  std::function<void()> OnFile;
  const std::atomic<bool>* Stop = nullptr;
};
class ERVRecoveryStopped : public ERVError {
public:
  using ERVError::ERVError;
};
std::vector<std::string> RVFinishInterruptedUpdate(const std::string& aRootPath, bool aRemoveTemporaryFiles,
                                                   const TRVRecoveryProgress& aProgress = {});
// Sets the journal of an interrupted update aside without carrying it out, for a repair that
// rebuilds the game instead: it is renamed in the staging folder ("journal-<n>.failed", kept by
// later updates) and its path returned; "" when there is no journal.
std::string RVSetJournalAside(const std::string& aRootPath);

// The downloads folder in the game folder aRootPath, with a trailing separator.
std::string RVDownloadsFolder(const std::string& aRootPath);
// Removes the downloads folder, and the staging folder when nothing else is left in it.
void RVRemoveDownloads(const std::string& aRootPath);
// The same, but only when the downloads folder is empty: partial downloads stay to be resumed.
void RVRemoveEmptyDownloads(const std::string& aRootPath);

// For tests of interrupted updates: aHook runs with "stage" before each staged file is made and
// with "commit" before each step of a commit (nullptr: none). It may pause, fill the disk, or
// raise to stand for a crash at that point.
void RVSetUpdateStepHook(void (*aHook)(const char* aStage));
