#pragma once
// All-or-nothing application of one bundle. Its results are written into a staging folder inside
// the game folder (same file system: the commit is renames, not copies); a journal, written and
// on the disk before the first change, lists the commit's steps in order with the game's
// "version" file last; the commit carries them out and then removes the journal and the folder.
// A start after a crash finishes a commit whose journal is complete, and removes a staging folder
// that has none: either way each bundle ends wholly old or wholly new.
#include <string>
#include <vector>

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

  // One step of a commit as the journal keeps it: its kind, the script path it works on and, for
  // moves, the name of the staged file.
  struct TStep {
    std::string Kind;
    std::string Path;
    std::string Staged;
  };

  // A fresh path in the staging folder for one result of the bundle.
  std::string NewFilePath();

  // The commit's steps, in the order given (the game's "version" file is moved to the end).
  // Paths are script paths ("\" separated, folders end with "\"), checked by the caller.
  void AddFolder(const std::string& aScriptPath);
  void MoveIn(const std::string& aStagedPath, const std::string& aScriptPath);
  // As MoveIn, for the running launcher's own file: its previous content stays under
  // "Launcher_old.exe" (a second link or a copy), and the game folder never lacks the file.
  void ReplaceLauncher(const std::string& aStagedPath, const std::string& aScriptPath);
  void DeleteFile(const std::string& aScriptPath);
  void DeleteFolder(const std::string& aScriptPath);  // only when it is empty by then

  // Puts the staged files on the disk, writes the journal, carries out every step, and removes
  // the journal and the staging folder. A failure raises ERVError; a failure after the journal
  // was written leaves it for RVFinishInterruptedUpdate.
  void Commit();

private:
  std::string fRootPath;
  std::string fFolder;
  std::string fBundleName;
  std::vector<TStep> fSteps;
  std::vector<std::string> fStagedFiles;
  int fNextFile = 0;
  bool fCommitPending = false;
};

// Finishes a commit that a crash or failure interrupted, or removes a staging folder that holds no
// complete journal (nothing of the game had changed); the downloads in it stay. With aRemoveTemporaryFiles, temporary files
// of the launcher's own making are removed from the whole game folder as well. Returns the lines
// that say what was done (none when there was nothing to do). Raises ERVError when a step of the
// journal fails; the journal then stays for the next attempt.
std::vector<std::string> RVFinishInterruptedUpdate(const std::string& aRootPath, bool aRemoveTemporaryFiles);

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
