#pragma once
// Removing the game from its folder ("Launcher.exe --uninstall", which the Windows uninstaller
// runs first): the files that the game's builds and patches installed, as the launcher's record of
// them names them (RV_InstalledFiles), go, with the folders that this leaves empty. The launcher's
// own files stay for the uninstaller, which removes them after; every other file is the player's
// (saves, screenshots) and stays.
#include <optional>
#include <string>
#include <vector>

#include "RV_LauncherForm.h"

namespace RVUninstall {
inline constexpr const char* Switch = "--uninstall";

struct TOutcome {
  bool Known = false;                  // there was a record of the game's files
  int Removed = 0;                     // files removed
  std::vector<std::string> Failed;     // files that could not be removed, and why
  std::vector<std::string> LeftAlone;  // the other files of the folder, relative to it
};

// Removes from aRootPath (ends with a separator) the files of aRecorded (script paths, the
// record's form) that are there, never one of the launcher's own files nor a path that leads
// out of the folder, then the folders emptied by it (aRootPath itself stays). Without a record
// (nullopt) nothing is removed.
TOutcome RemoveGameFiles(const std::string& aRootPath, const std::optional<std::vector<std::string>>& aRecorded);
// What aOutcome says to the player: what was removed (or why nothing was), what failed, and the
// files left alone ("1 file that the game did not install is left alone: "saves\slot1.sav"").
std::vector<std::string> Lines(const TOutcome& aOutcome);
// True for a path (relative to the game folder, native or script form) of one of the launcher's
// own files, which belong to no game build: the launcher and its diff library and window module,
// the launcher that a self-update kept, its record, state and lock files, the Windows
// uninstaller, and everything in its logs and staging folders.
bool IsLauncherOwnFile(const std::string& aRelativePath);

// The uninstall run in the working folder (the game folder), without a window: takes the game
// folder's locks, finishes an update that was interrupted (so that the record matches the game),
// removes the game's files and writes the lines to standard output and to the run log aLogFileName.
// A game without the record takes the published manifest of its installed revision's full build
// instead, from the update server aServer (a short wait for a busy one); without either nothing
// of the game is removed.
// Returns 0, or 1 when another launcher holds the folder or a file could not be removed.
int Run(const std::string& aLogFileName, const TRVServerSettings& aServer = TRVServerSettings::BuiltIn());
// The run log's name for Run: in the user's own folder (RVFiles::UserDataFolder), which outlives
// the game folder and its "logs".
std::string LogFileName();
}  // namespace RVUninstall
