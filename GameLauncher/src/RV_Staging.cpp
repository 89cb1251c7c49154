#include "RV_Staging.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_GamePaths.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Thread.h"
#include "RV_Utils.h"

using json = nlohmann::json;

const char* const TRVStaging::FolderName = RVGamePaths::StagingFolderName;
const char* const TRVStaging::DownloadsName = "downloads";

namespace {

const char* const kJournalName = "journal";
// A journal set aside: "journal-<n>.failed".
const char* const kAsidePrefix = "journal-";
const char* const kAsideSuffix = ".failed";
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
  std::string Download;  // the bundle's download, by its name without extension ("": not named)
  std::vector<TStep> Steps;
};

void (*gStepHook)(const char*) = nullptr;

std::string StagingFolder(const std::string& aRootPath) { return aRootPath + TRVStaging::FolderName + RVFiles::PathDelim; }

// Empties the staging folder but for the downloads; removes it when nothing is left. True when
// anything was removed.
bool ClearStaging(const std::string& aStaging) {
  // Only a real folder is emptied: a file or a link where the folder belongs is removed itself,
  // and what a link points at is never touched.
  if (!RVFiles::DirectoryExists(aStaging) || RVFiles::IsLink(aStaging)) return RVFiles::DeleteLink(aStaging);
  bool removed = false;
  bool keep = false;
  const auto isAside = [](const std::string& aName) {
    const std::string prefix = kAsidePrefix, suffix = kAsideSuffix;
    return aName.size() > prefix.size() + suffix.size() && aName.rfind(prefix, 0) == 0 &&
           aName.compare(aName.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (const std::string& folder : RVFiles::ListFolders(aStaging)) {
    if (RVFiles::IsLink(folder)) {
      RVFiles::DeleteLink(folder);
      removed = true;
      continue;
    }
    if (RVFiles::ExtractFileName(folder) == TRVStaging::DownloadsName) {
      keep = true;
      continue;
    }
    DeleteFolder(folder);
    removed = true;
  }
  for (const std::string& file : RVFiles::ListFiles(aStaging)) {
    // A journal set aside is kept for whoever looks into what went wrong.
    if (isAside(RVFiles::ExtractFileName(file))) {
      keep = true;
      continue;
    }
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

// A move of the launcher's window module (beside Launcher.exe in the game folder's root).
bool IsWindowModuleMove(const TStep& aStep) {
  return aStep.Kind == kMoveIn && RVGamePaths::SamePath(aStep.Path, RVGamePaths::LauncherWindowModule);
}

// The launcher's own files change next to each other, the window module right after the program:
// a cut before the program's step leaves the old pair whole for the old program, which finishes
// the journal from its window; a cut after it leaves the new program, which finishes the journal
// itself before it loads a module (Launcher.cpp).
void KeepLauncherFilesTogether(std::vector<TStep>& aSteps) {
  const auto launcher = std::find_if(aSteps.begin(), aSteps.end(), [](const TStep& aStep) { return aStep.Kind == kReplaceLauncher; });
  const auto module = std::find_if(aSteps.begin(), aSteps.end(), IsWindowModuleMove);
  if (launcher == aSteps.end() || module == aSteps.end()) return;
  if (module < launcher)
    std::rotate(module, module + 1, launcher + 1);
  else
    std::rotate(launcher + 1, module, module + 1);
}

std::string JournalText(const TJournal& aJournal) {
  json steps = json::array();
  for (const TStep& step : aJournal.Steps) {
    json item = {{"do", step.Kind}, {"path", step.Path}};
    if (!step.Aside.empty()) item["aside"] = step.Aside;
    if (IsMove(step)) {
      item["staged"] = step.Staged;
      item["size"] = step.Content.Size;
      item["sha256"] = step.Content.Sha256;
    }
    steps.push_back(std::move(item));
  }
  json journal = {{"format", kJournalFormat}, {"bundle", aJournal.Bundle}, {"steps", std::move(steps)}};
  if (!aJournal.Download.empty()) journal["download"] = aJournal.Download;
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
  // A download is named by hexadecimal digits only: nothing else in the folder can be meant.
  if (journal.contains("download") && journal["download"].is_string()) {
    const std::string download = journal["download"].get<std::string>();
    if (!download.empty() && download.size() <= 64 && download.find_first_not_of("0123456789abcdef") == std::string::npos)
      result.Download = download;
  }
  static const std::set<std::string> kKinds = {kAddFolder, kMoveIn, kReplaceLauncher, kDeleteFile, kDeleteFolder};
  for (const json& item : journal["steps"]) {
    if (!item.is_object() || !item.contains("do") || !item["do"].is_string() || !item.contains("path") ||
        !item["path"].is_string())
      damaged();
    TStep step{item["do"].get<std::string>(), item["path"].get<std::string>(), "", {}, ""};
    if (!kKinds.count(step.Kind)) damaged();
    // A folder set aside goes below the aside folder, nowhere else.
    if (step.Kind == kDeleteFolder && item.contains("aside")) {
      const std::string prefix = std::string(RVGamePaths::AsideFolderName) + "\\";
      if (!item["aside"].is_string()) damaged();
      step.Aside = item["aside"].get<std::string>();
      if (step.Aside.size() <= prefix.size() || step.Aside.compare(0, prefix.size(), prefix) != 0) damaged();
      try {
        ScriptPathToLocal("/", step.Aside);
      } catch (const ERVError&) {
        damaged();
      }
    }
    if (IsMove(step)) {
      if (!item.contains("staged") || !item["staged"].is_string()) damaged();
      step.Staged = item["staged"].get<std::string>();
      // A bare name inside the staging folder, nothing else.
      if (step.Staged.empty() || step.Staged.find_first_of("/\\") != std::string::npos || step.Staged == "." ||
          step.Staged == "..")
        damaged();
      // What the staged file holds; journals of earlier versions do not say.
      if (item.contains("size") || item.contains("sha256")) {
        if (!item.contains("size") || !item["size"].is_number_integer() || !item.contains("sha256") ||
            !item["sha256"].is_string())
          damaged();
        step.Content.Size = item["size"].get<int64_t>();
        step.Content.Sha256 = item["sha256"].get<std::string>();
        if (step.Content.Size < 0 || step.Content.Sha256.size() != 64 ||
            step.Content.Sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
          damaged();
      }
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

// True when the file aLocal holds aContent.
bool Holds(const std::string& aLocal, const TRVStaging::TContent& aContent) {
  return RVFiles::FileExists(aLocal) && RVFiles::FileSize(aLocal) == aContent.Size &&
         RVCrypto::FileSha256Hex(aLocal) == aContent.Sha256;
}

// The time that names a place in the aside folder: the player finds the folder by it.
std::string AsideStamp() { return LocalTimeText("%Y-%m-%d %H-%M-%S"); }

std::string AsidePath(const std::string& aStamp, const std::string& aScriptPath) {
  std::string path = aScriptPath;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return std::string(RVGamePaths::AsideFolderName) + "\\" + aStamp + "\\" + path;
}

// Moves the folder (or link to one) at the script path aScriptPath, with everything in it, to
// aAside (a script path below the aside folder; a fresh name beside it when that is taken) and
// says so in aLines. Nothing when no folder stands there (it was moved before a crash), so that
// the step can be repeated. Nothing in it is ever deleted.
void SetFolderAside(const std::string& aRootPath, const std::string& aScriptPath, const std::string& aAside,
                    std::vector<std::string>& aLines, std::set<std::string>& aTouched) {
  std::string from = ScriptPathToLocal(aRootPath, aScriptPath);
  if (!from.empty() && from.back() == RVFiles::PathDelim) from.pop_back();
  if (!RVFiles::DirectoryExists(from)) return;
  std::string aside = aAside;
  std::string to = ScriptPathToLocal(aRootPath, aside);
  for (int n = 2; RVFiles::PathExists(to); ++n) {
    aside = aAside + " (" + std::to_string(n) + ")";
    to = ScriptPathToLocal(aRootPath, aside);
  }
  RVFiles::ForceDirectories(TargetFolder(to));
  if (!RVFiles::RenameFile(from, to))
    throw ERVError("Cannot move the folder \"" + from + "\" aside to \"" + to + "\"");
  for (std::string folder = TargetFolder(to); folder.size() > aRootPath.size(); folder = TargetFolder(folder))
    aTouched.insert(folder);
  std::string shown = aScriptPath;
  if (!shown.empty() && shown.back() == '\\') shown.pop_back();
  aLines.push_back("The folder \"" + shown + "\" stood where a file of the game goes: it was moved, with everything in it, to \"" +
                   aside + "\"");
}

// Waits until every path is on the disk (aSync: a file's data or a folder's entries). The flushes
// run at once on several threads, so that the file system writes them out together (one wait for
// the disk for the lot, not one per path); the first failure in the list's order is raised once
// all have ended.
void SyncTogether(const std::vector<std::string>& aPaths, void (*aSync)(const std::string&)) {
  constexpr size_t kAtOnce = 8;
  std::vector<std::exception_ptr> errors(aPaths.size());
  RVThread::ForEachOnWorkers(aPaths.size(), kAtOnce, [&](size_t aIndex) {
    try {
      aSync(aPaths[aIndex]);
    } catch (...) {
      errors[aIndex] = std::current_exception();
    }
  });
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

// Carries out the steps that are not done. A move is done when its target holds the content that
// the journal lists; otherwise its staged file, still there as listed, is moved in. A staged file
// that is gone (or changed) while the target does not hold it leaves the game mixed: every other
// step is carried out, the game's "version" is not, and ERVMixedGameError says so. The other
// steps can be repeated (making a folder that exists, deleting what is gone). A journal of an
// earlier version lists no content: there a move whose staged file is gone was done, and so was
// every step before it. A folder that stands where a move puts a file is moved aside first (a
// folder set aside by its own step, or one that came there after the staging). Returns the lines
// that say where such folders went.
std::vector<std::string> RunSteps(const std::string& aRootPath, const std::vector<TStep>& aSteps,
                                  const std::string& aBundle, const TRVRecoveryProgress& aProgress = {}) {
  std::vector<std::string> lines;
  const std::string staging = StagingFolder(aRootPath);
  size_t first = 0;
  for (size_t i = 0; i < aSteps.size(); ++i)
    if (IsMove(aSteps[i]) && aSteps[i].Content.Size < 0 && !RVFiles::FileExists(staging + aSteps[i].Staged))
      first = i + 1;

  std::string mixed;  // the script path of the first move that cannot be carried out
  std::set<std::string> touched;
  const int total = static_cast<int>(aSteps.size());
  if (aProgress.OnStep) aProgress.OnStep(aBundle, static_cast<int>(first), total);
  for (size_t i = first; i < aSteps.size(); ++i) {
    const TStep& step = aSteps[i];
    // Between two steps the journal holds what is left, as after a crash there.
    if (aProgress.Stop && *aProgress.Stop)
      throw ERVRecoveryStopped("The interrupted update was left for the next start");
    if (i > first && aProgress.OnStep) aProgress.OnStep(aBundle, static_cast<int>(i), total);
    if (gStepHook) gStepHook("commit");
    const std::string local = ScriptPathToLocal(aRootPath, step.Path);
    // The installed revision moves only over a game that holds all of it.
    if (!mixed.empty() && RVGamePaths::SamePath(step.Path, kVersionFile)) continue;
    // Every folder on the way may have got a new entry (folders made on the way to a file).
    for (std::string folder = TargetFolder(local); folder.size() > aRootPath.size(); folder = TargetFolder(folder))
      touched.insert(folder);
    if (step.Kind == kAddFolder) {
      RVFiles::ForceDirectories(local);
    } else if (IsMove(step)) {
      const std::string staged = staging + step.Staged;
      // A link is never moved into the game: it could lead anywhere.
      if (RVFiles::IsLink(staged)) throw ERVError("The staged file \"" + staged + "\" is a link");
      if (step.Content.Size < 0) {
        if (!RVFiles::FileExists(staged)) continue;
      } else if (RVFiles::FileSize(staged) != step.Content.Size) {
        // A rename moves the staged file and makes the target in one: a staged file that is
        // gone was moved in, or taken away by another program.
        if (Holds(local, step.Content)) continue;
        if (mixed.empty()) mixed = step.Path;
        continue;
      }
      RVFiles::ForceDirectories(TargetFolder(local));
      if (RVFiles::DirectoryExists(local)) SetFolderAside(aRootPath, step.Path, AsidePath(AsideStamp(), step.Path), lines, touched);
      // The running launcher keeps its content under the old name (see ReplaceRunningFile), and
      // its window module beside it, so that the old program keeps a window of its own build.
      if (step.Kind == kReplaceLauncher) {
        RVFiles::ReplaceRunningFile(staged, local, aRootPath + kLauncherOldExe);
      } else {
        if (IsWindowModuleMove(step) && RVFiles::FileExists(local))
          RVFiles::LinkOrCopyFileReplacing(local, aRootPath + RVGamePaths::LauncherOldWindowModule);
        RVFiles::MoveFileReplacing(staged, local);
      }
    } else if (step.Kind == kDeleteFile) {
      // A file renamed only in letter case is a deletion and a move onto one name where the file
      // system ignores case: once the move is in (its staged file gone), a repeated deletion would
      // remove the new file.
      const bool renamedByCase = std::any_of(aSteps.begin(), aSteps.end(), [&](const TStep& aMove) {
        return IsMove(aMove) && aMove.Content.Size >= 0 && aMove.Path != step.Path &&
               RVGamePaths::SamePath(aMove.Path, step.Path) && !RVFiles::PathExists(staging + aMove.Staged) &&
               Holds(local, aMove.Content);
      });
      // As before staging: a deletion that the system refuses leaves the file and goes on.
      if (!renamedByCase && RVFiles::FileExists(local)) RVFiles::DeleteFile(local);
    } else if (step.Kind == kDeleteFolder && !step.Aside.empty()) {
      SetFolderAside(aRootPath, step.Path, step.Aside, lines, touched);
    } else if (step.Kind == kDeleteFolder) {
      if (RVFiles::DirectoryExists(local)) RVFiles::RemoveDir(local);
    }
  }
  if (aProgress.OnStep && !aSteps.empty()) aProgress.OnStep(aBundle, total, total);
  // The folder entries that changed reach the disk before the journal goes.
  touched.insert(aRootPath);
  std::vector<std::string> folders;
  for (const std::string& folder : touched)
    if (RVFiles::DirectoryExists(folder)) folders.push_back(folder);
  SyncTogether(folders, RVFiles::SyncFolder);
  if (!mixed.empty())
    throw ERVMixedGameError("The game is left mixed: the new \"" + mixed + "\" of \"" + aBundle +
                            "\" was removed by another program before it was put in place");
  return lines;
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
    : fRootPath(std::move(aRootPath)),
      fFolder(StagingFolder(fRootPath)),
      fBundleName(std::move(aBundleName)),
      fAsideStamp(AsideStamp()) {
  ClearStaging(fFolder);
  RVFiles::ForceDirectories(fFolder);
}

TRVStaging::~TRVStaging() {
  if (!fCommitPending) ClearStaging(fFolder);
}

std::string TRVStaging::NewFilePath() {
  if (gStepHook) gStepHook("stage");
  return fFolder + std::to_string(++fNextFile);
}

namespace {
// A staged file being written in order, with its SHA-256 computed on the way: neither the
// results check nor the journal needs a second reading of the file. Should a writer ever go
// back, the digest is made from the file at the end.
class TRVStagedFileStream : public TRVStream {
public:
  explicit TRVStagedFileStream(const std::string& aPath) : fPath(aPath), fFile(aPath, TRVFileMode::fmCreate) {}
  int64_t Size() const override { return fSize; }
  int64_t Position() const override { return fPosition; }
  void Seek(int64_t aPosition) override {
    if (aPosition == fPosition) return;
    fInOrder = fInOrder && aPosition == fSize;
    fFile.Seek(aPosition);
    fPosition = aPosition;
  }
  size_t Read(void*, size_t) override { throw ERVError("Cannot read file \"" + fPath + "\" while it is written"); }
  void Write(const void* aBuffer, size_t aCount) override {
    fFile.Write(aBuffer, aCount);
    if (fInOrder) fHash.Update(aBuffer, aCount);
    fPosition += static_cast<int64_t>(aCount);
    fSize = std::max(fSize, fPosition);
  }
  // Hands the bytes to the system (the commit waits for the disk) and gives the digest.
  std::string Finish() {
    fFile.FlushBuffer();
    return fInOrder ? fHash.HexDigest() : RVCrypto::FileSha256Hex(fPath);
  }

private:
  std::string fPath;
  TRVFileStream fFile;
  TRVSha256 fHash;
  int64_t fPosition = 0;
  int64_t fSize = 0;
  bool fInOrder = true;
};
}  // namespace

TRVStaging::TContent TRVStaging::WriteStagedFile(const std::string& aStagedPath,
                                                 const std::function<void(TRVStream&)>& aProduce) {
  TRVStagedFileStream file(aStagedPath);
  aProduce(file);
  const int64_t size = file.Size();
  return {size, file.Finish()};
}

void TRVStaging::SetPermissions(const std::string& aStagedPath, int aPermissions) {
  if (aPermissions >= 0) fPermissions.emplace_back(aStagedPath, aPermissions);
}

void TRVStaging::AddFolder(const std::string& aScriptPath) { fSteps.push_back({kAddFolder, aScriptPath, "", {}, ""}); }

TStep TRVStaging::MoveStep(const char* aKind, const std::string& aStagedPath, const std::string& aScriptPath,
                           TContent aContent) {
  if (aContent.Size < 0) {
    aContent.Size = RVFiles::FileSize(aStagedPath);
    if (aContent.Size < 0) throw ERVError("Cannot open file \"" + aStagedPath + "\". The staged file is missing");
    aContent.Sha256 = RVCrypto::FileSha256Hex(aStagedPath);
  }
  return {aKind, aScriptPath, RVFiles::ExtractFileName(aStagedPath), std::move(aContent), ""};
}

void TRVStaging::MoveIn(const std::string& aStagedPath, const std::string& aScriptPath, TContent aContent) {
  fSteps.push_back(MoveStep(kMoveIn, aStagedPath, aScriptPath, std::move(aContent)));
}

void TRVStaging::ReplaceLauncher(const std::string& aStagedPath, const std::string& aScriptPath, TContent aContent) {
  fSteps.push_back(MoveStep(kReplaceLauncher, aStagedPath, aScriptPath, std::move(aContent)));
}

void TRVStaging::MoveIn(const std::string& aStagedPath, const std::string& aScriptPath) {
  MoveIn(aStagedPath, aScriptPath, TContent());
}

void TRVStaging::ReplaceLauncher(const std::string& aStagedPath, const std::string& aScriptPath) {
  ReplaceLauncher(aStagedPath, aScriptPath, TContent());
}

void TRVStaging::DeleteFile(const std::string& aScriptPath) { fSteps.push_back({kDeleteFile, aScriptPath, "", {}, ""}); }

void TRVStaging::DeleteFolder(const std::string& aScriptPath) { fSteps.push_back({kDeleteFolder, aScriptPath, "", {}, ""}); }

std::string TRVStaging::AsideScriptPath(const std::string& aScriptPath) const { return AsidePath(fAsideStamp, aScriptPath); }

void TRVStaging::MoveAside(const std::string& aScriptPath) {
  fSteps.push_back({kDeleteFolder, aScriptPath, "", {}, AsideScriptPath(aScriptPath)});
}

void TRVStaging::Commit() {
  TJournal journal{fBundleName, fDownload, fSteps};
  // The installed revision changes last: until then the game reads as the old revision, and a
  // retry starts this bundle again.
  std::stable_partition(journal.Steps.begin(), journal.Steps.end(),
                        [](const TStep& aStep) { return !RVGamePaths::SamePath(aStep.Path, kVersionFile); });
  KeepLauncherFilesTogether(journal.Steps);

  // Every staged file that a step moves must be there as it was staged before the journal says
  // so: one that another program took away or changed is an error of this update, found while
  // nothing of the game has changed.
  std::vector<std::string> staged;
  for (const TStep& step : journal.Steps) {
    if (!IsMove(step)) continue;
    staged.push_back(fFolder + step.Staged);
    if (RVFiles::FileSize(staged.back()) != step.Content.Size)
      throw ERVError("The prepared file for \"" + step.Path + "\" was removed or changed by another program");
  }
  SyncTogether(staged, RVFiles::SyncFile);
  // Permission bits after the flush: a read-only file takes no write handle on every system.
  for (const auto& [file, permissions] : fPermissions) RVFiles::SetFilePermissions(file, permissions);
  RVFiles::SyncFolder(fFolder);
  RVFiles::WriteFileDurably(fFolder + kJournalName, JournalText(journal));
  fCommitPending = true;
  fCommitLines = RunSteps(fRootPath, journal.Steps, fBundleName);
  RemoveStaging(fRootPath);
  fCommitPending = false;
}

std::vector<std::string> RVFinishInterruptedUpdate(const std::string& aRootPath, bool aRemoveTemporaryFiles,
                                                   const TRVRecoveryProgress& aProgress) {
  std::vector<std::string> lines;
  const std::string staging = StagingFolder(aRootPath);
  // The staging folder is the launcher's own only as a real folder: a link in its place is
  // removed as a link, and nothing behind it is read or emptied.
  if (RVFiles::IsLink(staging) && RVFiles::DeleteLink(staging)) {
    RVFiles::SyncFolder(aRootPath);
    lines.push_back(std::string("Removed \"") + TRVStaging::FolderName + "\", a link in place of the staging folder");
  }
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
      for (std::string& line : RunSteps(aRootPath, journal->Steps, journal->Bundle, aProgress))
        lines.push_back(std::move(line));
      RemoveStaging(aRootPath);
      if (missing != journal->Steps.end())
        lines.push_back(missing->Path + " was missing after the interrupted update; it is in place again");
      // The files of the bundle just finished (its archive, a repair's parts) are of no more use.
      // Every other download stays: the download ahead may have fetched the next bundle, and the
      // next run checks it against the list before it uses it. (A journal that names no download
      // leaves them all; the end of the whole update removes them.)
      const std::string downloads = RVDownloadsFolder(aRootPath);
      if (!journal->Download.empty() && RVFiles::DirectoryExists(downloads))
        for (const std::string& file : RVFiles::ListFiles(downloads))
          if (RVFiles::ExtractFileName(file).rfind(journal->Download + ".", 0) == 0) RVFiles::DeleteFile(file);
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
    RVFiles::ForEachFileInTree(aRootPath, [&removed, &aProgress](const std::string& aPath) {
      if (aProgress.Stop && *aProgress.Stop)
        throw ERVRecoveryStopped("The search for temporary files was left for the next start");
      if (aProgress.OnFile) aProgress.OnFile();
      if (IsOwnTemporaryFile(RVFiles::ExtractFileName(aPath)) && RVFiles::DeleteFile(aPath)) ++removed;
    });
    if (removed > 0)
      lines.push_back("Removed " + std::to_string(removed) + (removed == 1 ? " temporary file" : " temporary files") +
                      " of an interrupted update");
  }
  return lines;
}

bool RVHasInterruptedCommit(const std::string& aRootPath) {
  return RVFiles::FileExists(StagingFolder(aRootPath) + kJournalName);
}

std::string RVSetJournalAside(const std::string& aRootPath) {
  const std::string staging = StagingFolder(aRootPath);
  if (!RVFiles::FileExists(staging + kJournalName)) return std::string();
  for (int n = 1;; ++n) {
    const std::string aside = staging + kAsidePrefix + std::to_string(n) + kAsideSuffix;
    if (RVFiles::PathExists(aside)) continue;
    if (!RVFiles::RenameFile(staging + kJournalName, aside))
      throw ERVError("Cannot create file \"" + aside + "\". The journal could not be renamed");
    RVFiles::SyncFolder(staging);
    return aside;
  }
}

std::string RVInterruptedBundle(const std::string& aRootPath) {
  const std::string journal = StagingFolder(aRootPath) + kJournalName;
  if (RVFiles::IsLink(StagingFolder(aRootPath)) || !RVFiles::FileExists(journal)) return std::string();
  try {
    return ParseJournal(RVFiles::ReadAllBytes(journal)).Bundle;
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string RVDownloadsFolder(const std::string& aRootPath) {
  return StagingFolder(aRootPath) + TRVStaging::DownloadsName + RVFiles::PathDelim;
}

void RVRemoveDownloads(const std::string& aRootPath) {
  const std::string staging = StagingFolder(aRootPath);
  if (RVFiles::IsLink(staging)) return;
  if (!RVFiles::DeleteLink(RVDownloadsFolder(aRootPath))) DeleteFolder(RVDownloadsFolder(aRootPath));
  if (RVFiles::DirectoryExists(staging) && RVFiles::ListFiles(staging).empty() && RVFiles::ListFolders(staging).empty())
    RVFiles::RemoveDir(staging);
}

void RVRemoveEmptyDownloads(const std::string& aRootPath) {
  const std::string downloads = RVDownloadsFolder(aRootPath);
  if (RVFiles::DirectoryExists(downloads) && RVFiles::ListFiles(downloads).empty() &&
      RVFiles::ListFolders(downloads).empty())
    RVRemoveDownloads(aRootPath);
}
