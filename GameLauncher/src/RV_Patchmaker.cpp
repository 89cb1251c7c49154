#include "RV_Crypto.h"
#include "RV_Patchmaker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <thread>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_HDiffPatch.h"
#include "RV_MainThread.h"
#include "RV_Memory.h"
#include "RV_RunLog.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Utils.h"

namespace {

// 7-Zip's command line program at its standard place.
#ifdef _WIN32
const char* const kSevenZip = "C:\\Program Files\\7-Zip\\7z.exe";
#else
const char* const kSevenZip = "/usr/bin/7zz";
#endif
const char* const kPatchNamePrefix = "Stonemoor Alpha ";

std::string Quoted(const std::string& aText) { return "\"" + aText + "\""; }

// Runs aFinally when the scope ends, however it ends.
class TRVFinally {
public:
  explicit TRVFinally(std::function<void()> aFinally) : fFinally(std::move(aFinally)) {}
  ~TRVFinally() { fFinally(); }
  TRVFinally(const TRVFinally&) = delete;
  TRVFinally& operator=(const TRVFinally&) = delete;

private:
  std::function<void()> fFinally;
};

// The command as one readable line for messages: arguments with blanks are quoted.
std::string CommandText(const std::vector<std::string>& aArgs) {
  std::string text;
  for (const auto& arg : aArgs) {
    if (!text.empty()) text += ' ';
    text += arg.find_first_of(" \t") == std::string::npos ? arg : Quoted(arg);
  }
  return text;
}

// 7-Zip's exit code matters: a build unpacked in part, or a patch packed in part, is worse than none.
void RunSevenZip(const std::vector<std::string>& aArgs) {
  const int exitCode = RunProcess(aArgs, true, true);
  if (exitCode != 0)
    throw ERVError("7-Zip failed with exit code " + std::to_string(exitCode) + ": " + CommandText(aArgs));
}

// A relative on-disk path ("data/maps/a.map", folders ending with "/") in the script's form
// ("data\maps\a.map"). The script separates parts with "\", its fields with ":", its lines with
// line breaks, and trims blanks around each field: a name that holds any of these cannot be
// carried, and the run ends naming it instead of writing a script the patcher would misread.
std::string ToScriptPath(const std::string& aRelative, const std::string& aFullPath) {
  bool carried = !aRelative.empty() && static_cast<unsigned char>(aRelative.front()) > ' ' &&
                 static_cast<unsigned char>(aRelative.back()) > ' ';
  for (const char c : aRelative)
    // A backslash is a name's own only where it does not separate folders (Windows names hold none).
    if ((c == '\\' && RVFiles::PathDelim != '\\') || c == ':' || static_cast<unsigned char>(c) < ' ') carried = false;
  if (!carried)
    throw ERVError("Cannot put " + Quoted(aFullPath) +
                   " into the patch script: a name must not contain a backslash, a colon or a control "
                   "character, nor begin or end the path with a blank");
  std::string result = aRelative;
  for (char& c : result)
    if (c == RVFiles::PathDelim) c = '\\';
  return result;
}

// A file of the patch's top folder that the patch itself writes ("script", "version", "results").
bool IsPatchOwnEntry(const std::string& aRelative) {
  return RVText::SameTextAscii(aRelative, "script") || RVText::SameTextAscii(aRelative, "version") ||
         RVText::SameTextAscii(aRelative, TRVPatchResults::EntryName);
}

// The lines of the work a worker thread is doing; the diff library's lines go there, so that
// they reach the log in the order of the work, whichever worker did it.
thread_local std::vector<std::string>* tWorkLog = nullptr;

}  // namespace

// One step of the comparison, in script order: its operation where the scan knows it, or the
// work that decides it (a hash, a copy, a comparison and perhaps a diff).
struct TRVPatchmaker::TStep {
  enum class TWork { swNone, swDeleteFile, swCopy, swCompare };
  TWork Work = TWork::swNone;
  std::string Relative, ScriptPath;
  std::string Source, Target;  // the old file (delete, compare) or the new one (copy); the new file or the copy
  int64_t Size = 0;            // of the larger file it reads: the workers take the largest steps first
  std::optional<TRVPatchOperation> Operation;
  std::optional<TRVPatchResult> Result;  // the file that the operation makes, for the results list
};

// ---------------------------------------------------------------------------------------------
// TRVPatchmaker

TRVPatchmaker::TRVPatchmaker(const std::string& aLatestBuild, TRVTextProc aOnLog, TRVProc aOnSuccess,
                             TRVProc aOnFailure, bool aPauseAfterDone, int aWorkers)
    : TRVThread("TRVPatchmaker"),
      fPauseAfterDone(aPauseAfterDone),
      fWorkers(aWorkers > 0 ? aWorkers : DefaultWorkers()),
      fRootPath(RVFiles::ExtractFilePath(aLatestBuild)),
      fOnLog(std::move(aOnLog)),
      fOnSuccess(std::move(aOnSuccess)),
      fOnFailure(std::move(aOnFailure)) {
  fNewBuild.Name = aLatestBuild;
  fNewBuild.Version = TRVGameVersion::NewFromString(aLatestBuild);
  Start();
}

TRVPatchmaker::~TRVPatchmaker() {
  // Reports still queued refer to this object: from now on they are dropped.
  DropReports();
  TerminateAndWait();
}

int TRVPatchmaker::DefaultWorkers() {
  if (const char* text = std::getenv("RV_PATCHMAKER_WORKERS")) {
    char* end = nullptr;
    const long workers = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && workers >= 1 && workers <= 1024) return static_cast<int>(workers);
  }
  return static_cast<int>(RVThread::ProcessorCount());
}

void TRVPatchmaker::DoLog(const std::string& aText) {
  QueueReport([this, aText] {
    if (fOnLog) fOnLog(aText);
  });
}

void TRVPatchmaker::Execute() {
  try {
    TRVFinally release([this] {
      fHDiffPatch.reset();
      fScript.reset();
    });
    fHDiffPatch = std::make_unique<TRVHDiffPatch>([this](const std::string& aText) {
      if (tWorkLog)
        tWorkLog->push_back(aText);
      else
        DoLog(aText);
    });
    // Diffs run side by side while their estimates fit in half of what the machine has left.
    const int64_t available = RVMemory::AvailableBytes();
    fDiffMemoryBudget = available > 0 ? available / 2 : -1;
    fScript = std::make_unique<TRVPatchScript>();

    DoLog("----------------------------------------");
    DoLog("Source argument - " + Quoted(fNewBuild.Name));
    DoLog("New version - " + Quoted(fNewBuild.Version.GetVersionString()));
    FindOlderBuild();
    if (fOldBuild.Version.VersionTo == 0) throw ERVError("Could not find old version to make a diff from");
    if (fOldBuild.Version.Branch != fNewBuild.Version.Branch) throw ERVError("Wrong branch");

    fPatchVersion.Branch = fNewBuild.Version.Branch;
    fPatchVersion.VersionFrom = fOldBuild.Version.VersionTo;
    fPatchVersion.VersionTo = fNewBuild.Version.VersionTo;
    fPatchFolder = kPatchNamePrefix + fPatchVersion.GetVersionString() + RVFiles::PathDelim;
    DeleteFolder(fRootPath + fPatchFolder);
    const std::string archiveName = kPatchNamePrefix + fPatchVersion.GetVersionString() + ".zip";
    if (RVFiles::FileExists(fRootPath + archiveName)) RVFiles::DeleteFile(fRootPath + archiveName);

    const std::string newUnpackFolder = "_tmp" + std::to_string(fNewBuild.Version.VersionTo) + RVFiles::PathDelim;
    const std::string oldUnpackFolder = "_tmp" + std::to_string(fOldBuild.Version.VersionTo) + RVFiles::PathDelim;
    UnpackBuilds(newUnpackFolder, oldUnpackFolder);

    fNewFolder = FixBuildPath(newUnpackFolder);
    fOldFolder = FixBuildPath(oldUnpackFolder);
    DoLog("Fixed new path to " + Quoted(fNewFolder));
    DoLog("Fixed old path to " + Quoted(fOldFolder));

    DoLog("Creating patch folder - " + Quoted(fPatchFolder));
    RVFiles::ForceDirectories(fRootPath + fPatchFolder);
    if (Terminated()) return;

    CompareBuilds(fOldFolder, fNewFolder);
    if (Terminated()) return;

    DoLog("Deleting version folders ... please wait ...");
    RunPair([&] { DeleteFolder(fRootPath + oldUnpackFolder); }, [&] { DeleteFolder(fRootPath + newUnpackFolder); });
    if (Terminated()) return;

    fScript->SaveToFile(fRootPath + fPatchFolder + "script");
    fPatchVersion.SaveToFile(fRootPath + fPatchFolder);
    StampPatchFolder(fRootPath + fPatchFolder);

    DoLog("Packaging " + Quoted(fRootPath + archiveName));
    PackPatch(fRootPath + fPatchFolder, fRootPath + archiveName);
    if (Terminated()) return;

    DoLog("Deleting patch folder - " + Quoted(fRootPath + fPatchFolder));
    DeleteFolder(fRootPath + fPatchFolder);
    DoLog("Created patch archive - " + Quoted(archiveName));
    DoLog("\r\nDone!");

    // The pause lets the last lines be read before the window closes; a window closed meanwhile
    // need not wait for it, and a run without a window has no one to read them.
    const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(fPauseAfterDone ? 3000 : 0);
    while (!Terminated() && std::chrono::steady_clock::now() < pauseEnd)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QueueReport([this] {
      if (fOnSuccess) fOnSuccess();
    });
  } catch (const std::exception& e) {
    DoLog(e.what());
    QueueReport([this] {
      if (fOnFailure) fOnFailure();
    });
  }
}

void TRVPatchmaker::FindOlderBuild() {
  fOldBuild = TRVBundle();
  const std::vector<std::string> files = RVFiles::ListFiles(fRootPath);
  DoLog("Searching for older builds:");
  for (const auto& file : files) {
    // The version is read from the whole path, folders included.
    const TRVGameVersion version = TRVGameVersion::NewFromString(RVFiles::ChangeFileExtToEmpty(file));
    if (version.Branch == TRVGameBranch::gbUnknown || version.VersionFrom != 0 ||
        version.VersionTo >= fNewBuild.Version.VersionTo)
      continue;
    DoLog("Build " + Quoted(RVFiles::ExtractFileName(file)) + " - version " + Quoted(version.GetVersionString()));
    if (version.VersionTo > fOldBuild.Version.VersionTo) {
      fOldBuild.Name = file;
      fOldBuild.Version = version;
    }
  }
  DoLog("Older build found - " + Quoted(fOldBuild.Version.GetVersionString()));
}

void TRVPatchmaker::UnpackBuilds(const std::string& aNewFolder, const std::string& aOldFolder) {
  // Both at once where there are workers for it; the lines stay where one after the other puts
  // them, the old build's after the new one is there.
  DoLog("Unpacking new build to " + Quoted(aNewFolder));
  if (fWorkers < 2) {
    UnpackBuild(fNewBuild.Name, fRootPath + aNewFolder);
    DoLog("Unpacking old build to " + Quoted(aOldFolder));
    UnpackBuild(fOldBuild.Name, fRootPath + aOldFolder);
    return;
  }
  std::exception_ptr oldError;
  RunPair([&] { UnpackBuild(fNewBuild.Name, fRootPath + aNewFolder); },
          [&] {
            try {
              UnpackBuild(fOldBuild.Name, fRootPath + aOldFolder);
            } catch (...) {
              oldError = std::current_exception();
            }
          });
  DoLog("Unpacking old build to " + Quoted(aOldFolder));
  if (oldError) std::rethrow_exception(oldError);
}

void TRVPatchmaker::RunPair(const std::function<void()>& aFirst, const std::function<void()>& aSecond) {
  if (fWorkers < 2) {
    aFirst();
    aSecond();
    return;
  }
  std::exception_ptr secondError;
  std::thread second([&] {
    RVThread::SetCurrentName("TRVPatchmaker worker");
    try {
      aSecond();
    } catch (...) {
      secondError = std::current_exception();
    }
  });
  try {
    aFirst();
  } catch (...) {
    second.join();
    throw;
  }
  second.join();
  if (secondError) std::rethrow_exception(secondError);
}

void TRVPatchmaker::UnpackBuild(const std::string& aArchive, const std::string& aFolder) {
  DeleteFolder(aFolder);
  // Absolute paths: 7-Zip runs in our working folder, whatever the argument was relative to.
  RunSevenZip({kSevenZip, "x", RVFiles::ExpandFileName(aArchive),
               "-o" + RVFiles::IncludeTrailingDelimiter(RVFiles::ExpandFileName(aFolder)), "-y"});
}

std::string TRVPatchmaker::FixBuildPath(const std::string& aFolder) {
  // A build archive that keeps everything inside one top folder is compared from inside it.
  const std::string folder = fRootPath + aFolder;
  if (!RVFiles::ListFiles(folder).empty()) return aFolder;
  const std::vector<std::string> subFolders = RVFiles::ListFolders(folder);
  if (subFolders.size() != 1) return aFolder;
  return RVFiles::ExtractRelativePath(fRootPath, subFolders.front()) + RVFiles::PathDelim;
}

// Every entry of the patch gets the new build's time: 7-Zip stores each entry's time, and the same
// two builds then give the same archive, byte for byte, whenever and however it was made.
void TRVPatchmaker::StampPatchFolder(const std::string& aFolder) {
  for (const auto& file : RVFiles::ListFiles(aFolder)) RVFiles::CopyModifiedTime(fNewBuild.Name, file);
  for (const auto& folder : RVFiles::ListFolders(aFolder)) {
    StampPatchFolder(RVFiles::IncludeTrailingDelimiter(folder));
    RVFiles::CopyModifiedTime(fNewBuild.Name, folder);
  }
}

void TRVPatchmaker::PackPatch(const std::string& aFolder, const std::string& aArchive) {
  // An absolute folder with the wildcard stores the folder's contents at the archive's top;
  // 7-Zip would keep a relative folder's path in the entry names.
  RunSevenZip({kSevenZip, "a", "-tzip", RVFiles::ExpandFileName(aArchive),
               RVFiles::IncludeTrailingDelimiter(RVFiles::ExpandFileName(aFolder)) + "*"});
}

// ---------------------------------------------------------------------------------------------
// Comparing the two trees

void TRVPatchmaker::CompareBuilds(const std::string& aOldFolder, const std::string& aNewFolder) {
  const std::string oldRoot = fRootPath + aOldFolder;
  const std::string newRoot = fRootPath + aNewFolder;
  // The scan fixes the order; the hashes, copies, comparisons and diffs run on the workers.
  std::vector<TStep> steps;
  fUnpackedHasLinks = false;
  ScanMissing(TRVPatchAction::paDelete, oldRoot, newRoot, "", steps);
  ScanMissing(TRVPatchAction::paAdd, newRoot, oldRoot, "", steps);
  ScanChanged(oldRoot, newRoot, "", steps);
  // The largest first: a large diff started last would leave the other workers idle at the end.
  std::vector<size_t> order(steps.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return steps[a].Size > steps[b].Size; });
  RunOnWorkers(
      steps.size(), [&](size_t aIndex, std::vector<std::string>&) { RunStep(steps[aIndex]); }, order);
  if (Terminated()) return;
  // The size and SHA-256 of every file that the patch makes: the patcher checks what it staged
  // against them before the game changes.
  TRVPatchResults results;
  for (const TStep& step : steps) {
    if (step.Operation) fScript->Add(*step.Operation);
    if (step.Result) results.Add(*step.Result);
  }
  for (const auto& operation : *fScript) DoLog(operation.ToLine());
  RVFiles::WriteAllBytes(fRootPath + fPatchFolder + TRVPatchResults::EntryName, results.ToText());
}

void TRVPatchmaker::ScanMissing(TRVPatchAction aAct, const std::string& aBase, const std::string& aOther,
                                const std::string& aSub, std::vector<TStep>& aSteps) {
  const bool folderOnlyInBase = !aSub.empty() && !RVFiles::DirectoryExists(aOther + aSub);

  // A new folder gets its own step before its sub-folders are visited: they create it in the
  // patch folder, and each new folder gets exactly one add step.
  if (aAct == TRVPatchAction::paAdd && folderOnlyInBase) {
    const std::string scriptPath = ToScriptPath(aSub, aBase + aSub);
    RV_ASSERT_MSG(RVFiles::DirectoryExists(aBase + aSub), (Quoted(aBase + aSub) + " does not exist").c_str());
    const std::string target = fRootPath + fPatchFolder + aSub;
    RV_ASSERT_MSG(!RVFiles::DirectoryExists(target), (Quoted(target) + " should not exist").c_str());
    RVFiles::ForceDirectories(target);
    TStep step;
    step.Operation = TRVPatchOperation::NewAdd(scriptPath);
    aSteps.push_back(std::move(step));
  }

  for (const auto& folder : RVFiles::ListFolders(aBase + aSub)) {
    if (RVFiles::IsLink(folder)) fUnpackedHasLinks = true;
    ScanMissing(aAct, aBase, aOther, RVFiles::ExtractRelativePath(aBase, folder) + RVFiles::PathDelim, aSteps);
  }

  for (const auto& file : RVFiles::ListFiles(aBase + aSub)) {
    if (RVFiles::IsLink(file)) fUnpackedHasLinks = true;
    const std::string relative = RVFiles::ExtractRelativePath(aBase, file);
    if (RVFiles::FileExists(aOther + relative)) continue;
    TStep step;
    step.Relative = relative;
    step.ScriptPath = ToScriptPath(relative, aBase + relative);
    // The patch's top folder holds its own "script", "version" and "results", which the patcher finds
    // without regard to letter case: a new file of either name there would be overwritten.
    if (aAct == TRVPatchAction::paAdd && IsPatchOwnEntry(relative))
      throw ERVError("Cannot put " + Quoted(aBase + relative) +
                     " into the patch: its top folder holds the patch's own \"script\", \"version\" and \"results\"");
    step.Source = aBase + relative;
    step.Size = RVFiles::FileSize(step.Source);
    if (aAct == TRVPatchAction::paDelete) {
      step.Work = TStep::TWork::swDeleteFile;
    } else {
      step.Work = TStep::TWork::swCopy;
      step.Target = fRootPath + fPatchFolder + relative;
      RV_ASSERT_MSG(RVFiles::FileExists(step.Source), (Quoted(step.Source) + " does not exist").c_str());
      RV_ASSERT_MSG(!RVFiles::FileExists(step.Target), (Quoted(step.Target) + " should not exist").c_str());
      RVFiles::ForceDirectories(RVFiles::ExtractFilePath(step.Target));
    }
    aSteps.push_back(std::move(step));
  }

  // After everything inside it, so that the patcher finds the folder empty.
  if (aAct == TRVPatchAction::paDelete && folderOnlyInBase) {
    TStep step;
    step.Operation = TRVPatchOperation::NewDelete(ToScriptPath(aSub, aBase + aSub), "");
    aSteps.push_back(std::move(step));
  }
}

void TRVPatchmaker::ScanChanged(const std::string& aBase, const std::string& aOther, const std::string& aSub,
                                std::vector<TStep>& aSteps) {
  for (const auto& folder : RVFiles::ListFolders(aBase + aSub))
    ScanChanged(aBase, aOther, RVFiles::ExtractRelativePath(aBase, folder) + RVFiles::PathDelim, aSteps);
  for (const auto& file : RVFiles::ListFiles(aBase + aSub)) {
    const std::string relative = RVFiles::ExtractRelativePath(aBase, file);
    if (!RVFiles::FileExists(aBase + relative) || !RVFiles::FileExists(aOther + relative)) continue;
    TStep step;
    step.Work = TStep::TWork::swCompare;
    step.Relative = relative;
    step.Source = aBase + relative;
    step.Target = aOther + relative;
    step.Size = std::max(RVFiles::FileSize(step.Source), RVFiles::FileSize(step.Target));
    aSteps.push_back(std::move(step));
  }
}

// The unpacked builds' files are removed as soon as their step is done with them: most are still
// in memory then and never reach the disk, where removing the whole trees at the end waits for
// what the system has begun to write of them. A file that stays is removed with its tree, and
// so is everything of builds with links, where another path may still lead to a file.
void TRVPatchmaker::RunStep(TStep& aStep) {
  const auto result = [&](const std::string& aScriptPath, const std::string& aFile) {
    aStep.Result = TRVPatchResult{aScriptPath, RVFiles::FileSize(aFile), RVCrypto::FileSha256Hex(aFile)};
  };
  const bool removeEarly = !fUnpackedHasLinks;
  const auto dropUnpacked = [&](const std::string& aFile) {
    if (removeEarly) RVFiles::DeleteFile(aFile);
  };
  switch (aStep.Work) {
    case TStep::TWork::swNone:
      break;
    case TStep::TWork::swDeleteFile:
      aStep.Operation = TRVPatchOperation::NewDelete(aStep.ScriptPath, GetFileHash(aStep.Source));
      dropUnpacked(aStep.Source);
      break;
    case TStep::TWork::swCopy:
      // The unpacked file itself moves into the patch, where the file system allows it.
      if (!(removeEarly && RVFiles::RenameFile(aStep.Source, aStep.Target)) &&
          !RVFiles::CopyFile(aStep.Source, aStep.Target))
        throw ERVError("Failed to copy " + Quoted(aStep.Source) + " to " + Quoted(aStep.Target));
      aStep.Operation = TRVPatchOperation::NewAdd(aStep.ScriptPath);
      result(aStep.ScriptPath, aStep.Target);
      break;
    case TStep::TWork::swCompare:
      if (!FilesEqual(aStep.Source, aStep.Target)) {
        MakeDiff(aStep);
        result(aStep.Operation->FilenameFrom, aStep.Target);
      }
      dropUnpacked(aStep.Source);
      dropUnpacked(aStep.Target);
      break;
  }
}

void TRVPatchmaker::RunOnWorkers(size_t aCount, const std::function<void(size_t, std::vector<std::string>&)>& aWork,
                                 const std::vector<size_t>& aOrder) {
  RV_ASSERT(aOrder.empty() || aOrder.size() == aCount);
  struct TResult {
    std::vector<std::string> Log;
    std::exception_ptr Error;
    bool Finished = false;
  };
  std::vector<TResult> results(aCount);
  std::mutex lock;
  size_t next = 0, passedOn = 0;  // next: the place in aOrder of the next call to start
  size_t firstFailed = std::numeric_limits<size_t>::max();

  const auto work = [&] {
    for (;;) {
      size_t index;
      {
        std::lock_guard<std::mutex> guard(lock);
        do {
          if (next >= aCount || Terminated()) return;
          index = aOrder.empty() ? next : aOrder[next];
          ++next;
        } while (index > firstFailed);  // calls after a failure in index order never start
      }
      TResult& result = results[index];
      tWorkLog = &result.Log;
      try {
        aWork(index, result.Log);
      } catch (...) {
        result.Error = std::current_exception();
      }
      tWorkLog = nullptr;
      std::lock_guard<std::mutex> guard(lock);
      result.Finished = true;
      if (result.Error) firstFailed = std::min(firstFailed, index);
      // Lines are passed on as far as every call before them has finished, up to a failure.
      for (; passedOn < aCount && results[passedOn].Finished && passedOn <= firstFailed; ++passedOn)
        for (const auto& line : results[passedOn].Log) DoLog(line);
    }
  };
  const size_t threads = std::min<size_t>(static_cast<size_t>(fWorkers), aCount);
  std::vector<std::thread> workers;
  for (size_t i = 1; i < threads; ++i)
    workers.emplace_back([&work] {
      RVThread::SetCurrentName("TRVPatchmaker worker");
      work();
    });
  work();
  for (auto& worker : workers) worker.join();
  if (firstFailed < aCount) std::rethrow_exception(results[firstFailed].Error);
}

void TRVPatchmaker::MakeDiff(TStep& aStep) {
  const std::string scriptPath = ToScriptPath(aStep.Relative, aStep.Source);
  const std::string patchFile = fRootPath + fPatchFolder + aStep.Relative + ".patch";
  RV_ASSERT(!RVFiles::FileExists(patchFile));
  {
    std::lock_guard<std::mutex> guard(fFolderLock);
    RVFiles::ForceDirectories(RVFiles::ExtractFilePath(patchFile));
  }

  TRVFileStream streamOld(aStep.Source, TRVFileMode::fmOpenRead);
  TRVFileStream streamNew(aStep.Target, TRVFileMode::fmOpenRead);
  {
    // Large diffs wait until their memory fits beside the others'; one alone always runs.
    const int64_t need = TRVHDiffPatch::DiffMemoryNeed(streamOld.Size(), streamNew.Size());
    {
      std::unique_lock<std::mutex> guard(fDiffMemoryLock);
      fDiffMemoryFreed.wait(guard, [&] {
        return fDiffMemoryBudget < 0 || fDiffMemoryInUse == 0 || fDiffMemoryInUse + need <= fDiffMemoryBudget;
      });
      fDiffMemoryInUse += need;
    }
    TRVFinally release([&] {
      std::lock_guard<std::mutex> guard(fDiffMemoryLock);
      fDiffMemoryInUse -= need;
      fDiffMemoryFreed.notify_all();
    });
    TRVFileStream streamDiff(patchFile, TRVFileMode::fmCreate);
    fHDiffPatch->CreateDiffStream(streamOld, streamNew, streamDiff);
    // Packed and removed within the run: writing it to the disk would only delay its removal.
    streamDiff.FlushBuffer(false);
  }
  TRVFileStream streamDiff(patchFile, TRVFileMode::fmOpenRead);
  fHDiffPatch->TestPatch(streamOld, streamDiff, streamNew);
  aStep.Operation = TRVPatchOperation::NewPatch(scriptPath, GetFileHash(aStep.Source), scriptPath + ".patch");
}

// ---------------------------------------------------------------------------------------------
// Direct mode and headless tool runs

void PatchmakerDirectRun(const std::string& aOperation, const std::string& aFrom, const std::string& aTo,
                         const std::string& aPatch, const TRVTextProc& aOnLog) {
  if (aOperation != "diff" && aOperation != "patch")
    throw ERVError("Unknown operation " + Quoted(aOperation) + ", expected \"diff\" or \"patch\"");
  // File to file through the library's streams: neither file is held here. The result grows in a
  // temporary file beside its place and takes that place only once it is whole (and, for a diff,
  // verified), so a failure leaves nothing behind.
  const bool diff = aOperation == "diff";
  const std::string result = diff ? aPatch : aTo;
  std::string temporary;
  try {
    // Closed before the result takes its place, which may be the old file's own.
    TRVFileStream streamOld(aFrom, TRVFileMode::fmOpenRead);
    TRVFileStream streamInput(diff ? aTo : aPatch, TRVFileMode::fmOpenRead);
    TRVHDiffPatch hdiffPatch(aOnLog);
    temporary = RVFiles::TemporaryNameBeside(result);
    {
      TRVFileStream streamResult(temporary, TRVFileMode::fmCreate);
      if (diff)
        hdiffPatch.CreateDiffStream(streamOld, streamInput, streamResult);
      else
        hdiffPatch.ApplyPatch(streamOld, streamInput, streamResult);
      streamResult.FlushBuffer();
    }
    if (diff) {
      TRVFileStream streamDiff(temporary, TRVFileMode::fmOpenRead);
      hdiffPatch.TestPatch(streamOld, streamDiff, streamInput);
    }
  } catch (...) {
    if (!temporary.empty()) RVFiles::DeleteFile(temporary);
    throw;
  }
  try {
    // The result keeps the permissions of the file it replaces; a patched file made anew takes the
    // old file's, so that an executable patched stays executable. A new diff keeps the default.
    int permissions = RVFiles::FilePermissions(result);
    if (permissions < 0 && !diff) permissions = RVFiles::FilePermissions(aFrom);
    if (permissions >= 0) RVFiles::SetFilePermissions(temporary, permissions & 0777);
    RVFiles::MoveFileReplacing(temporary, result);
  } catch (...) {
    RVFiles::DeleteFile(temporary);
    throw;
  }
  aOnLog("Done");
}

namespace {

int RunPatchmakerHeadless(const std::string& aLatestBuild, TRVHeadlessLog& aLog) {
  enum class TOutcome { toRunning, toSucceeded, toFailed } outcome = TOutcome::toRunning;
  TRVInstalledQueueDispatcher dispatcher;
  try {
    TRVPatchmaker patchmaker(
        aLatestBuild, [&aLog](const std::string& aText) { aLog.Log(aText); },
        [&outcome] { outcome = TOutcome::toSucceeded; }, [&outcome] { outcome = TOutcome::toFailed; },
        false);
    const auto settled = [&] { return outcome != TOutcome::toRunning || patchmaker.Finished(); };
    while (!dispatcher.ProcessUntil(settled, std::chrono::hours(1))) {
    }
    patchmaker.WaitFor();
    dispatcher.ProcessPending();  // what the run queued before it ended
  } catch (const std::exception& e) {
    aLog.Log(e.what());
    return 1;
  }
  return outcome == TOutcome::toSucceeded ? 0 : 1;
}

int RunDirectHeadless(const std::vector<std::string>& aArgs, TRVHeadlessLog& aLog) {
  aLog.Log(aArgs[0] + ":\r\n" + aArgs[1] + "\r\n" + aArgs[2] + "\r\n" + aArgs[3]);
  try {
    PatchmakerDirectRun(aArgs[0], aArgs[1], aArgs[2], aArgs[3], [&aLog](const std::string& aText) { aLog.Log(aText); });
  } catch (const std::exception& e) {
    // Not a log line: the log shows what the window would show. The reason still reaches the caller.
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int RunToolModeHeadless(const std::vector<std::string>& aArgs, const std::string& aLogFileName) {
  TRVHeadlessLog log(aLogFileName);
  try {
    RV_ASSERT_MSG(!aArgs.empty() && !aArgs[0].empty(), "No tool mode given");
    if (aArgs[0] == "diff" || aArgs[0] == "patch") {
      RV_ASSERT(aArgs.size() == 4);
      return RunDirectHeadless(aArgs, log);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return RunPatchmakerHeadless(aArgs[0], log);
}
