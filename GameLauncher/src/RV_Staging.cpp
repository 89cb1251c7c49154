#include "RV_Staging.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_PatchScript.h"
#include "RV_Text.h"
#include "RV_Utils.h"

using json = nlohmann::json;

const char* const TRVStaging::FolderName = ".rvupdate";
const char* const TRVStaging::DownloadsName = "downloads";

namespace {

const char* const kJournalName = "journal";
const char* const kJournalFormat = "stonemoor-update-journal";
const std::string kVersionFile = "version";
const std::string kLauncherOldExe = "Launcher_old.exe";

// Step kinds as the journal names them.
const char* const kAddFolder = "add-folder";
const char* const kMoveIn = "move-in";
const char* const kReplaceLauncher = "replace-launcher";
const char* const kDeleteFile = "delete-file";
const char* const kDeleteFolder = "delete-folder";

using TStep = TRVStaging::TStep;

struct TJournal {
  std::string Bundle;
  std::vector<TStep> Steps;
};

void (*gStepHook)(const char*) = nullptr;

std::string StagingFolder(const std::string& aRootPath) { return aRootPath + TRVStaging::FolderName + RVFiles::PathDelim; }

// Empties the staging folder but for the downloads; removes it when nothing is left. True when
// anything was removed.
bool ClearStaging(const std::string& aStaging) {
  if (!RVFiles::DirectoryExists(aStaging)) {
    if (!RVFiles::PathExists(aStaging)) return false;
    RVFiles::DeleteFile(aStaging);  // a file or link where the folder belongs
    return true;
  }
  bool removed = false;
  bool keep = false;
  for (const std::string& folder : RVFiles::ListFolders(aStaging)) {
    if (RVFiles::ExtractFileName(folder) == TRVStaging::DownloadsName) {
      keep = true;
      continue;
    }
    DeleteFolder(folder);
    removed = true;
  }
  for (const std::string& file : RVFiles::ListFiles(aStaging)) {
    RVFiles::DeleteFile(file);
    removed = true;
  }
  if (!keep) {
    DeleteFolder(aStaging);
    removed = true;
  }
  return removed;
}

bool IsMove(const TStep& aStep) { return aStep.Kind == kMoveIn || aStep.Kind == kReplaceLauncher; }

std::string JournalText(const TJournal& aJournal) {
  json steps = json::array();
  for (const TStep& step : aJournal.Steps) {
    json item = {{"do", step.Kind}, {"path", step.Path}};
    if (IsMove(step)) item["staged"] = step.Staged;
    steps.push_back(std::move(item));
  }
  const json journal = {{"format", kJournalFormat}, {"bundle", aJournal.Bundle}, {"steps", std::move(steps)}};
  return journal.dump(1);
}

// A journal is complete once it is there: it is written under another name and renamed. Anything
// else found under its name is damage, reported as such.
TJournal ParseJournal(const std::string& aText) {
  const auto damaged = []() -> void { throw ERVError("The journal of an interrupted update is damaged"); };
  const json journal = json::parse(aText, nullptr, false);
  if (!journal.is_object() || journal.value("format", "") != kJournalFormat || !journal.contains("steps") ||
      !journal["steps"].is_array())
    damaged();
  TJournal result;
  if (journal.contains("bundle") && journal["bundle"].is_string()) result.Bundle = journal["bundle"].get<std::string>();
  static const std::set<std::string> kKinds = {kAddFolder, kMoveIn, kReplaceLauncher, kDeleteFile, kDeleteFolder};
  for (const json& item : journal["steps"]) {
    if (!item.is_object() || !item.contains("do") || !item["do"].is_string() || !item.contains("path") ||
        !item["path"].is_string())
      damaged();
    TStep step{item["do"].get<std::string>(), item["path"].get<std::string>(), ""};
    if (!kKinds.count(step.Kind)) damaged();
    if (IsMove(step)) {
      if (!item.contains("staged") || !item["staged"].is_string()) damaged();
      step.Staged = item["staged"].get<std::string>();
      // A bare name inside the staging folder, nothing else.
      if (step.Staged.empty() || step.Staged.find_first_of("/\\") != std::string::npos || step.Staged == "." ||
          step.Staged == "..")
        damaged();
    }
    // The journal lies in the game folder; its paths are held to the same rules as a script's.
    try {
      ScriptPathToLocal("/", step.Path);
    } catch (const ERVError&) {
      damaged();
    }
    result.Steps.push_back(std::move(step));
  }
  return result;
}

// The folder that holds a step's target, in the native form.
std::string TargetFolder(const std::string& aLocal) {
  std::string path = aLocal;
  if (!path.empty() && path.back() == RVFiles::PathDelim) path.pop_back();
  return RVFiles::ExtractFilePath(path);
}

// Carries out the steps from the first one that is not known to be done. A move whose staged file
// is gone was carried out, and so was every step before it; the steps after the last such move
// are repeated, which each of them allows (making a folder that exists, deleting what is gone).
void RunSteps(const std::string& aRootPath, const std::vector<TStep>& aSteps) {
  const std::string staging = StagingFolder(aRootPath);
  size_t first = 0;
  for (size_t i = 0; i < aSteps.size(); ++i)
    if (IsMove(aSteps[i]) && !RVFiles::FileExists(staging + aSteps[i].Staged)) first = i + 1;

  std::set<std::string> touched;
  for (size_t i = first; i < aSteps.size(); ++i) {
    const TStep& step = aSteps[i];
    if (gStepHook) gStepHook("commit");
    const std::string local = ScriptPathToLocal(aRootPath, step.Path);
    // Every folder on the way may have got a new entry (folders made on the way to a file).
    for (std::string folder = TargetFolder(local); folder.size() > aRootPath.size(); folder = TargetFolder(folder))
      touched.insert(folder);
    if (step.Kind == kAddFolder) {
      RVFiles::ForceDirectories(local);
    } else if (IsMove(step)) {
      const std::string staged = staging + step.Staged;
      if (!RVFiles::FileExists(staged)) continue;
      RVFiles::ForceDirectories(TargetFolder(local));
      // The running launcher keeps its content under the old name (see ReplaceRunningFile).
      if (step.Kind == kReplaceLauncher)
        RVFiles::ReplaceRunningFile(staged, local, aRootPath + kLauncherOldExe);
      else
        RVFiles::MoveFileReplacing(staged, local);
    } else if (step.Kind == kDeleteFile) {
      // As before staging: a deletion that the system refuses leaves the file and goes on.
      if (RVFiles::FileExists(local)) RVFiles::DeleteFile(local);
    } else if (step.Kind == kDeleteFolder) {
      if (RVFiles::DirectoryExists(local)) RVFiles::RemoveDir(local);
    }
  }
  // The folder entries that changed reach the disk before the journal goes.
  touched.insert(aRootPath);
  for (const std::string& folder : touched)
    if (RVFiles::DirectoryExists(folder)) RVFiles::SyncFolder(folder);
}

// The end of a commit: the journal first, so that a crash in between leaves a staging folder
// without one, which holds nothing of the game.
void RemoveStaging(const std::string& aRootPath) {
  const std::string staging = StagingFolder(aRootPath);
  RVFiles::DeleteFile(staging + kJournalName);
  if (RVFiles::DirectoryExists(staging)) RVFiles::SyncFolder(staging);
  ClearStaging(staging);
  RVFiles::SyncFolder(aRootPath);
}

// Names that the launcher gives its temporary files beside the files they replace.
bool IsOwnTemporaryFile(const std::string& aName) {
  const std::string prefix = ".rvpatch-", suffix = ".tmp";
  if (aName.size() != prefix.size() + 16 + suffix.size()) return false;
  if (aName.compare(0, prefix.size(), prefix) != 0 || aName.compare(aName.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return aName.find_first_not_of("0123456789abcdef", prefix.size()) == aName.size() - suffix.size();
}

}  // namespace

void RVSetUpdateStepHook(void (*aHook)(const char* aStage)) { gStepHook = aHook; }

TRVStaging::TRVStaging(std::string aRootPath, std::string aBundleName)
    : fRootPath(std::move(aRootPath)), fFolder(StagingFolder(fRootPath)), fBundleName(std::move(aBundleName)) {
  ClearStaging(fFolder);
  RVFiles::ForceDirectories(fFolder);
}

TRVStaging::~TRVStaging() {
  if (!fCommitPending) ClearStaging(fFolder);
}

std::string TRVStaging::NewFilePath() {
  if (gStepHook) gStepHook("stage");
  const std::string path = fFolder + std::to_string(++fNextFile);
  fStagedFiles.push_back(path);
  return path;
}

void TRVStaging::AddFolder(const std::string& aScriptPath) { fSteps.push_back({kAddFolder, aScriptPath, ""}); }

void TRVStaging::MoveIn(const std::string& aStagedPath, const std::string& aScriptPath) {
  fSteps.push_back({kMoveIn, aScriptPath, RVFiles::ExtractFileName(aStagedPath)});
}

void TRVStaging::ReplaceLauncher(const std::string& aStagedPath, const std::string& aScriptPath) {
  fSteps.push_back({kReplaceLauncher, aScriptPath, RVFiles::ExtractFileName(aStagedPath)});
}

void TRVStaging::DeleteFile(const std::string& aScriptPath) { fSteps.push_back({kDeleteFile, aScriptPath, ""}); }

void TRVStaging::DeleteFolder(const std::string& aScriptPath) { fSteps.push_back({kDeleteFolder, aScriptPath, ""}); }

void TRVStaging::Commit() {
  TJournal journal{fBundleName, fSteps};
  // The installed revision changes last: until then the game reads as the old revision, and a
  // retry starts this bundle again.
  std::stable_partition(journal.Steps.begin(), journal.Steps.end(),
                        [](const TStep& aStep) { return aStep.Path != kVersionFile; });

  for (const std::string& file : fStagedFiles) RVFiles::SyncFile(file);
  RVFiles::SyncFolder(fFolder);
  RVFiles::WriteFileDurably(fFolder + kJournalName, JournalText(journal));
  fCommitPending = true;
  RunSteps(fRootPath, journal.Steps);
  RemoveStaging(fRootPath);
  fCommitPending = false;
}

std::vector<std::string> RVFinishInterruptedUpdate(const std::string& aRootPath, bool aRemoveTemporaryFiles) {
  std::vector<std::string> lines;
  const std::string staging = StagingFolder(aRootPath);
  if (RVFiles::PathExists(staging)) {
    std::optional<TJournal> journal;
    if (RVFiles::FileExists(staging + kJournalName)) {
      try {
        journal = ParseJournal(RVFiles::ReadAllBytes(staging + kJournalName));
      } catch (const ERVError& e) {
        // Written whole or not at all, a journal is damaged only by the disk: what it was to do
        // cannot be known. The update's own checks find a game that was left mixed.
        lines.push_back(std::string(e.what()) + "; it was removed");
      }
    }
    if (journal) {
      lines.push_back("Finishing the interrupted update \"" + journal->Bundle + "\" (" +
                      std::to_string(journal->Steps.size()) + " changes) ..");
      // Cut off while the running launcher's file was aside (where Windows allows no other way):
      // the player started the kept one, and is told that the launcher is back.
      const auto missing = std::find_if(journal->Steps.begin(), journal->Steps.end(), [&](const TStep& aStep) {
        return aStep.Kind == kReplaceLauncher && !RVFiles::FileExists(ScriptPathToLocal(aRootPath, aStep.Path));
      });
      RunSteps(aRootPath, journal->Steps);
      RemoveStaging(aRootPath);
      if (missing != journal->Steps.end())
        lines.push_back(missing->Path + " was missing after the interrupted update; it is in place again");
      // The archive of the bundle just finished is of no more use; downloads are made one bundle
      // at a time, so any other finished one is as old. Partial downloads stay to be resumed.
      const std::string downloads = RVDownloadsFolder(aRootPath);
      if (RVFiles::DirectoryExists(downloads))
        for (const std::string& file : RVFiles::ListFiles(downloads)) {
          const std::string name = RVFiles::ExtractFileName(file);
          if (name.find(".part") == std::string::npos) RVFiles::DeleteFile(file);
        }
      RVRemoveEmptyDownloads(aRootPath);
      lines.push_back("Finished the interrupted update \"" + journal->Bundle + "\"");
    } else if (lines.empty()) {
      // Killed while staging: nothing of the game had changed yet. Downloads stay to be resumed.
      if (ClearStaging(staging)) {
        RVFiles::SyncFolder(aRootPath);
        lines.push_back("Removed the staging folder of an interrupted update");
      }
    } else {
      ClearStaging(staging);
      RVFiles::SyncFolder(aRootPath);
    }
  }
  if (aRemoveTemporaryFiles) {
    int removed = 0;
    RVFiles::ForEachFileInTree(aRootPath, [&removed](const std::string& aPath) {
      if (IsOwnTemporaryFile(RVFiles::ExtractFileName(aPath)) && RVFiles::DeleteFile(aPath)) ++removed;
    });
    if (removed > 0)
      lines.push_back("Removed " + std::to_string(removed) + (removed == 1 ? " temporary file" : " temporary files") +
                      " of an interrupted update");
  }
  return lines;
}

std::string RVDownloadsFolder(const std::string& aRootPath) {
  return StagingFolder(aRootPath) + TRVStaging::DownloadsName + RVFiles::PathDelim;
}

void RVRemoveDownloads(const std::string& aRootPath) {
  const std::string staging = StagingFolder(aRootPath);
  DeleteFolder(RVDownloadsFolder(aRootPath));
  if (RVFiles::DirectoryExists(staging) && RVFiles::ListFiles(staging).empty() && RVFiles::ListFolders(staging).empty())
    RVFiles::RemoveDir(staging);
}

void RVRemoveEmptyDownloads(const std::string& aRootPath) {
  const std::string downloads = RVDownloadsFolder(aRootPath);
  if (RVFiles::DirectoryExists(downloads) && RVFiles::ListFiles(downloads).empty() &&
      RVFiles::ListFolders(downloads).empty())
    RVRemoveDownloads(aRootPath);
}
