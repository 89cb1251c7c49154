#include "RV_Uninstall.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <set>

#include "RV_Files.h"
#include "RV_GamePaths.h"
#include "RV_HeadlessRun.h"
#include "RV_InstalledFiles.h"
#include "RV_Launcher.h"
#include "RV_MainThread.h"
#include "RV_LauncherForm.h"
#include "RV_ListSignature.h"
#include "RV_RunLog.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"

namespace {
const char* const kUninstallerExe = "Uninstall.exe";  // the Windows uninstaller, beside the launcher
const char* const kLogsFolder = "logs";
const char* const kGameExe = "Stonemoor.exe";
constexpr size_t kNamed = 5;  // paths named in a line; the rest are counted

std::string ScriptForm(std::string aPath) {
  std::replace(aPath.begin(), aPath.end(), '/', '\\');
  return aPath;
}

std::string FilesText(size_t aCount) { return std::to_string(aCount) + (aCount == 1 ? " file" : " files"); }

// "a", "b" and 3 more
std::string NamedPaths(std::vector<std::string> aPaths) {
  std::sort(aPaths.begin(), aPaths.end());
  std::string text;
  for (size_t i = 0; i < std::min(aPaths.size(), kNamed); ++i) text += (i > 0 ? ", \"" : "\"") + aPaths[i] + "\"";
  if (aPaths.size() > kNamed) text += " and " + std::to_string(aPaths.size() - kNamed) + " more";
  return text;
}
// A game without the record of its installed files (installed by an older launcher): the files
// that the published manifest of its revision's full build names, as the update server lists it.
// A busy or absent server is not waited for long: the player is waiting for the uninstaller.
std::optional<std::vector<std::string>> PublishedFiles(const TRVServerSettings& aServer, const TRVTextProc& aOnLog) {
  aOnLog(std::string("No record of the game's installed files (") + RVInstalledFiles::FileName +
         "): asking the update server for the manifest of the installed revision");
  TRVInstalledQueueDispatcher dispatcher;
  std::optional<std::vector<std::string>> files;
  try {
    TRVLauncher launcher(aServer.Address, aServer.CaBundle, aServer.PublicKeys);
    TRVBusyPolicy brief = TRVServerAPI::DefaultBusyPolicy();
    brief.CheckBudget = std::min(brief.CheckBudget, std::chrono::milliseconds(20000));
    brief.DownloadBudget = std::min(brief.DownloadBudget, std::chrono::milliseconds(30000));
    launcher.ServerAPI().SetBusyPolicy(brief);
    RVVersionCheckAndWait(launcher, dispatcher, aOnLog);
    files = launcher.PublishedInstalledFiles(aOnLog);
    if (files)
      aOnLog("The manifest of the installed revision names " + FilesText(files->size()) + " of the game");
  } catch (const std::exception& e) {
    aOnLog(e.what());
  }
  dispatcher.ProcessPending();
  return files;
}
}  // namespace

bool RVUninstall::IsLauncherOwnFile(const std::string& aRelativePath) {
  const std::string key = RVGamePaths::PathKey(ScriptForm(aRelativePath));
  for (const char* folder : {kLogsFolder, RVGamePaths::StagingFolderName})
    if (key.rfind(RVGamePaths::PathKey(std::string(folder) + "\\"), 0) == 0) return true;
  for (const char* name : {RVGamePaths::LauncherExe, RVGamePaths::LauncherOldExe, RVGamePaths::LauncherWindowModule,
                           RVGamePaths::LauncherOldWindowModule, "hdiffz.dll", RVInstalledFiles::FileName,
                           RVListSignature::kStateFileName, TRVServerAPI::ListCacheFileName, RVGamePaths::LockFileName,
                           kUninstallerExe})
    if (key == RVGamePaths::PathKey(name)) return true;
  return false;
}

RVUninstall::TOutcome RVUninstall::RemoveGameFiles(const std::string& aRootPath,
                                                   const std::optional<std::vector<std::string>>& aRecorded) {
  TOutcome outcome;
  outcome.Known = aRecorded.has_value();
  std::set<std::string> kept;     // recorded files that stay (their removal failed): not the player's
  std::set<std::string> emptied;  // folders that held a removed file, up to the game folder
  for (const std::string& scriptPath : aRecorded.value_or(std::vector<std::string>())) {
    if (IsLauncherOwnFile(scriptPath)) continue;
    std::string local;
    try {
      local = ScriptPathToLocal(aRootPath, scriptPath);
    } catch (const std::exception& e) {
      outcome.Failed.push_back(e.what());  // a record that leads out of the folder is obeyed in nothing
      continue;
    }
    if (!RVFiles::PathExists(local)) continue;
    const bool link = RVFiles::IsLink(local);
    // The record names files only: a real folder of that name is the player's.
    if (!link && RVFiles::DirectoryExists(local)) continue;
    if (link ? RVFiles::DeleteLink(local) : RVFiles::DeleteFile(local)) {
      ++outcome.Removed;
      for (std::string folder = RVFiles::ExtractFilePath(local);
           folder.size() > aRootPath.size() && folder.rfind(aRootPath, 0) == 0;
           folder = RVFiles::ExtractFilePath(folder.substr(0, folder.size() - 1)))
        emptied.insert(folder);
    } else {
      std::string reason = RVFiles::FileInUseError(local, kGameExe);
      outcome.Failed.push_back("\"" + scriptPath + "\"" + (reason.empty() ? std::string() : ": " + reason));
      kept.insert(RVGamePaths::PathKey(local));
    }
  }
  // Deepest first, so that a parent comes after its emptied children. A folder that is a link (a
  // part of the game moved to another disk) stays, as does one with anything left in it.
  std::vector<std::string> folders(emptied.begin(), emptied.end());
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : folders)
    if (!RVFiles::IsLink(folder)) RVFiles::RemoveDir(folder);

  if (outcome.Known) {
    RVFiles::ForEachFileInTree(aRootPath, [&](const std::string& aPath) {
      const std::string relative = RVFiles::ExtractRelativePath(aRootPath, aPath);
      if (IsLauncherOwnFile(relative) || kept.count(RVGamePaths::PathKey(aPath))) return;
      outcome.LeftAlone.push_back(relative);
    });
  }
  return outcome;
}

std::vector<std::string> RVUninstall::Lines(const TOutcome& aOutcome) {
  std::vector<std::string> lines;
  if (!aOutcome.Known) {
    lines.push_back(std::string("The game's files are left in place: there is no record of the files that the game "
                                "installed (") + RVInstalledFiles::FileName + ")");
    return lines;
  }
  lines.push_back("Removed " + FilesText(static_cast<size_t>(aOutcome.Removed)) + " that the game installed");
  if (!aOutcome.Failed.empty()) {
    const size_t count = aOutcome.Failed.size();
    lines.push_back(FilesText(count) + " of the game could not be removed (close the game and try again):");
    for (size_t i = 0; i < std::min(count, kNamed); ++i) lines.push_back(aOutcome.Failed[i]);
    if (count > kNamed) lines.push_back("and " + std::to_string(count - kNamed) + " more");
  }
  if (!aOutcome.LeftAlone.empty()) {
    const size_t count = aOutcome.LeftAlone.size();
    lines.push_back(FilesText(count) +
                    (count == 1 ? " that the game did not install is left alone: "
                                : " that the game did not install are left alone: ") +
                    NamedPaths(aOutcome.LeftAlone));
  }
  return lines;
}

std::string RVUninstall::LogFileName() {
  return RVFiles::UserDataFolder() + kLogsFolder + RVFiles::PathDelim +
         RVFiles::ExtractFileName(TRVRunLog::DefaultFileName());
}

int RVUninstall::Run(const std::string& aLogFileName, const TRVServerSettings& aServer) {
  const TRVRunLog log(aLogFileName);
  const auto toLog = [&log](const std::string& aLine) {
    try {
      log.Append(aLine);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    }
  };
  // The lines of the outcome go to the output too, which the uninstaller shows.
  const auto say = [&toLog](const std::string& aLine) {
    std::cout << aLine << std::endl;
    toLog(aLine);
  };
  if (!TRVLauncher::TryLauncherInstanceLock()) {
    say(std::string(TRVLauncherForm::AlreadyRunningText) + ": close it and try again");
    return 1;
  }
  int exitCode = 1;
  try {
    const std::string root = RVFiles::CurrentDirectory();
    toLog("Removing the game from \"" + root + "\"");
    // An update that was interrupted is finished first: then the record and the game agree.
    try {
      for (const std::string& line : RVFinishInterruptedUpdate(root, false)) toLog(line);
    } catch (const std::exception& e) {
      toLog(std::string("The interrupted update could not be finished: ") + e.what());
    }
    std::optional<std::vector<std::string>> installed = RVInstalledFiles::Read(root);
    if (!installed) installed = PublishedFiles(aServer, toLog);
    const TOutcome outcome = RemoveGameFiles(root, installed);
    for (const std::string& line : Lines(outcome)) say(line);
    exitCode = outcome.Failed.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    say(e.what());
  }
  TRVLauncher::LauncherInstanceUnlock();
  return exitCode;
}
