#include "RV_Crypto.h"
#include "RV_Patchmaker.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_HDiffPatch.h"
#include "RV_MainThread.h"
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
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < ' ') carried = false;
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// TRVPatchmaker

TRVPatchmaker::TRVPatchmaker(const std::string& aLatestBuild, TRVTextProc aOnLog, TRVProc aOnSuccess,
                             TRVProc aOnFailure)
    : TRVThread("TRVPatchmaker"),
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
    fHDiffPatch = std::make_unique<TRVHDiffPatch>([this](const std::string& aText) { DoLog(aText); });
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
    DoLog("Unpacking new build to " + Quoted(newUnpackFolder));
    UnpackBuild(fNewBuild.Name, fRootPath + newUnpackFolder);
    const std::string oldUnpackFolder = "_tmp" + std::to_string(fOldBuild.Version.VersionTo) + RVFiles::PathDelim;
    DoLog("Unpacking old build to " + Quoted(oldUnpackFolder));
    UnpackBuild(fOldBuild.Name, fRootPath + oldUnpackFolder);

    fNewFolder = FixBuildPath(newUnpackFolder);
    fOldFolder = FixBuildPath(oldUnpackFolder);
    DoLog("Fixed new path to " + Quoted(fNewFolder));
    DoLog("Fixed old path to " + Quoted(fOldFolder));

    DoLog("Creating patch folder - " + Quoted(fPatchFolder));
    RVFiles::ForceDirectories(fRootPath + fPatchFolder);
    if (Terminated()) return;

    CompareBuilds(fOldFolder, fNewFolder);
    if (Terminated()) return;
    WriteResults(fRootPath + fNewFolder, fRootPath + fPatchFolder + TRVPatchResults::EntryName);

    DoLog("Deleting version folders ... please wait ...");
    DeleteFolder(fRootPath + oldUnpackFolder);
    DeleteFolder(fRootPath + newUnpackFolder);
    if (Terminated()) return;

    fScript->SaveToFile(fRootPath + fPatchFolder + "script");
    fPatchVersion.SaveToFile(fRootPath + fPatchFolder);

    DoLog("Packaging " + Quoted(fRootPath + archiveName));
    PackPatch(fRootPath + fPatchFolder, fRootPath + archiveName);
    if (Terminated()) return;

    DoLog("Deleting patch folder - " + Quoted(fRootPath + fPatchFolder));
    DeleteFolder(fRootPath + fPatchFolder);
    DoLog("Created patch archive - " + Quoted(archiveName));
    DoLog("\r\nDone!");

    // The pause lets the last lines be read before the window closes; a window closed meanwhile
    // need not wait for it.
    const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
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
  ScanMissing(TRVPatchAction::paDelete, oldRoot, newRoot, "");
  ScanMissing(TRVPatchAction::paAdd, newRoot, oldRoot, "");
  ScanChanged(oldRoot, newRoot, "");
  for (const auto& operation : *fScript) DoLog(operation.ToLine());
}

void TRVPatchmaker::ScanMissing(TRVPatchAction aAct, const std::string& aBase, const std::string& aOther,
                                const std::string& aSub) {
  const bool folderOnlyInBase = !aSub.empty() && !RVFiles::DirectoryExists(aOther + aSub);

  // A new folder gets its own step before its sub-folders are visited: they create it in the
  // patch folder, and each new folder gets exactly one add step.
  if (aAct == TRVPatchAction::paAdd && folderOnlyInBase) {
    const std::string scriptPath = ToScriptPath(aSub, aBase + aSub);
    RV_ASSERT_MSG(RVFiles::DirectoryExists(aBase + aSub), (Quoted(aBase + aSub) + " does not exist").c_str());
    const std::string target = fRootPath + fPatchFolder + aSub;
    RV_ASSERT_MSG(!RVFiles::DirectoryExists(target), (Quoted(target) + " should not exist").c_str());
    RVFiles::ForceDirectories(target);
    fScript->Add(TRVPatchOperation::NewAdd(scriptPath));
  }

  for (const auto& folder : RVFiles::ListFolders(aBase + aSub))
    ScanMissing(aAct, aBase, aOther, RVFiles::ExtractRelativePath(aBase, folder) + RVFiles::PathDelim);

  for (const auto& file : RVFiles::ListFiles(aBase + aSub)) {
    const std::string relative = RVFiles::ExtractRelativePath(aBase, file);
    if (RVFiles::FileExists(aOther + relative)) continue;
    const std::string scriptPath = ToScriptPath(relative, aBase + relative);
    // The patch's top folder holds its own "script", "version" and "results", which the patcher finds
    // without regard to letter case: a new file of either name there would be overwritten.
    if (aAct == TRVPatchAction::paAdd && IsPatchOwnEntry(relative))
      throw ERVError("Cannot put " + Quoted(aBase + relative) +
                     " into the patch: its top folder holds the patch's own \"script\", \"version\" and \"results\"");
    if (aAct == TRVPatchAction::paDelete) {
      fScript->Add(TRVPatchOperation::NewDelete(scriptPath, GetFileHash(aBase + relative)));
    } else {
      const std::string source = aBase + relative;
      const std::string target = fRootPath + fPatchFolder + relative;
      RV_ASSERT_MSG(RVFiles::FileExists(source), (Quoted(source) + " does not exist").c_str());
      RV_ASSERT_MSG(!RVFiles::FileExists(target), (Quoted(target) + " should not exist").c_str());
      RVFiles::ForceDirectories(RVFiles::ExtractFilePath(target));
      if (!RVFiles::CopyFile(source, target))
        throw ERVError("Failed to copy " + Quoted(source) + " to " + Quoted(target));
      fScript->Add(TRVPatchOperation::NewAdd(scriptPath));
    }
  }

  // After everything inside it, so that the patcher finds the folder empty.
  if (aAct == TRVPatchAction::paDelete && folderOnlyInBase)
    fScript->Add(TRVPatchOperation::NewDelete(ToScriptPath(aSub, aBase + aSub), ""));
}

void TRVPatchmaker::ScanChanged(const std::string& aBase, const std::string& aOther, const std::string& aSub) {
  for (const auto& folder : RVFiles::ListFolders(aBase + aSub))
    ScanChanged(aBase, aOther, RVFiles::ExtractRelativePath(aBase, folder) + RVFiles::PathDelim);
  for (const auto& file : RVFiles::ListFiles(aBase + aSub)) {
    const std::string relative = RVFiles::ExtractRelativePath(aBase, file);
    if (RVFiles::FileExists(aBase + relative) && RVFiles::FileExists(aOther + relative) &&
        !FilesEqual(aBase + relative, aOther + relative))
      MakeDiff(aBase + relative, aOther + relative);
  }
}

// The size and SHA-256 of every file that the patch makes, taken from the new build: the patcher
// checks what it staged against them before the game changes.
void TRVPatchmaker::WriteResults(const std::string& aNewRoot, const std::string& aResultsFile) {
  TRVPatchResults results;
  for (const TRVPatchOperation& op : *fScript) {
    const std::string& path = op.Act == TRVPatchAction::paAdd ? op.FilenameTo : op.FilenameFrom;
    if (op.Act == TRVPatchAction::paDelete || IsScriptFolderPath(path)) continue;
    const std::string file = ScriptPathToLocal(aNewRoot, path);
    results.Add({path, RVFiles::FileSize(file), RVCrypto::FileSha256Hex(file)});
  }
  RVFiles::WriteAllBytes(aResultsFile, results.ToText());
}

void TRVPatchmaker::MakeDiff(const std::string& aOldFile, const std::string& aNewFile) {
  const std::string relative = RVFiles::ExtractRelativePath(fRootPath + fOldFolder, aOldFile);
  const std::string scriptPath = ToScriptPath(relative, aOldFile);

  TRVMemoryStream streamOld, streamNew, streamDiff;
  streamOld.LoadFromFile(aOldFile);
  streamNew.LoadFromFile(aNewFile);
  fHDiffPatch->CreateDiffStream(streamOld, streamNew, streamDiff);
  streamOld.Seek(0);
  streamNew.Seek(0);
  streamDiff.Seek(0);
  fHDiffPatch->TestPatch(streamOld, streamDiff, streamNew);

  const std::string patchFile = fRootPath + fPatchFolder + relative + ".patch";
  RV_ASSERT(!RVFiles::FileExists(patchFile));
  RVFiles::ForceDirectories(RVFiles::ExtractFilePath(patchFile));
  streamDiff.SaveToFile(patchFile);
  fScript->Add(TRVPatchOperation::NewPatch(scriptPath, GetFileHash(aOldFile), scriptPath + ".patch"));
}

// ---------------------------------------------------------------------------------------------
// Direct mode and headless tool runs

void PatchmakerDirectRun(const std::string& aOperation, const std::string& aFrom, const std::string& aTo,
                         const std::string& aPatch, const TRVTextProc& aOnLog) {
  TRVMemoryStream streamOld, streamNew, streamDiff;
  if (aOperation == "diff") {
    streamOld.LoadFromFile(aFrom);
    streamNew.LoadFromFile(aTo);
    {
      TRVHDiffPatch hdiffPatch(aOnLog);
      hdiffPatch.CreateDiffStream(streamOld, streamNew, streamDiff);
      streamOld.Seek(0);
      streamNew.Seek(0);
      streamDiff.Seek(0);
      hdiffPatch.TestPatch(streamOld, streamDiff, streamNew);
    }
    streamDiff.SaveToFile(aPatch);
  } else if (aOperation == "patch") {
    streamOld.LoadFromFile(aFrom);
    streamDiff.LoadFromFile(aPatch);
    {
      TRVHDiffPatch hdiffPatch(aOnLog);
      hdiffPatch.ApplyPatch(streamOld, streamDiff, streamNew);
    }
    streamNew.SaveToFile(aTo);
  } else {
    throw ERVError("Unknown operation " + Quoted(aOperation) + ", expected \"diff\" or \"patch\"");
  }
  aOnLog("Done");
}

namespace {

// Where a headless run's lines go: standard output and the run log, entry by entry.
class TRVHeadlessLog {
public:
  explicit TRVHeadlessLog(const std::string& aLogFileName) : fRunLog(aLogFileName) {}

  void Log(const std::string& aText) {
    std::string line;
    for (size_t i = 0; i < aText.size(); ++i)
      if (!(aText[i] == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n')) line += aText[i];
    // Flushed at once: 7-Zip writes to the same output between our lines.
    std::cout << line << std::endl;
    try {
      fRunLog.Append(aText);
    } catch (const std::exception& e) {
      // A log file that cannot be written must not hide the run's own outcome.
      std::cerr << e.what() << std::endl;
    }
  }

private:
  TRVRunLog fRunLog;
};

int RunPatchmakerHeadless(const std::string& aLatestBuild, TRVHeadlessLog& aLog) {
  enum class TOutcome { toRunning, toSucceeded, toFailed } outcome = TOutcome::toRunning;
  TRVQueueDispatcher dispatcher;
  RVMainThread::SetDispatcher(&dispatcher);
  TRVFinally uninstall([] { RVMainThread::SetDispatcher(nullptr); });
  try {
    TRVPatchmaker patchmaker(
        aLatestBuild, [&aLog](const std::string& aText) { aLog.Log(aText); },
        [&outcome] { outcome = TOutcome::toSucceeded; }, [&outcome] { outcome = TOutcome::toFailed; });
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
