#pragma once
// The rules of paths inside the game folder: script paths and where they may lead, the names that
// belong to the launcher itself (its staging folder, its lock file, its own program file), and
// comparing two paths the way the file system does.
#include <string>
#include <string_view>

namespace RVGamePaths {
// The staging folder of updates in the game folder. Script paths never reach into it.
inline constexpr const char* StagingFolderName = ".rvupdate";
// The file in the game folder that a running launcher keeps locked (RV_Mutex): one launcher per
// game folder. Script paths never name it.
inline constexpr const char* LockFileName = ".rvupdate.lock";
// The launcher's own file, and the name its previous content keeps after a self-update.
inline constexpr const char* LauncherExe = "Launcher.exe";
inline constexpr const char* LauncherOldExe = "Launcher_old.exe";
// The launcher's window module beside it (Linux; see Launcher_Window.h).
inline constexpr const char* LauncherWindowModule = "LauncherWindow.so";
// Where a folder that stands in the way of a file of the game is moved, with everything in it,
// under the time of the move ("Launcher.aside\2026-12-18 06-10-00\data\file0.bin").
inline constexpr const char* AsideFolderName = "Launcher.aside";
// The installed version's file, which a commit changes last.
inline constexpr const char* VersionFile = "version";

// Windows ignores letter case in file names; Linux file systems do not.
#ifdef _WIN32
inline constexpr bool IgnoresCase = true;
#else
inline constexpr bool IgnoresCase = false;
#endif

// A path in the form in which two paths that name the same file are equal: upper-cased where the
// file system ignores case (every letter, not only ASCII), unchanged elsewhere.
std::string PathKey(std::string_view aPath);
// True when the two paths name the same file by the file system's rule for letter case.
bool SamePath(std::string_view aPath1, std::string_view aPath2);
// True for the script path of the launcher's own file ("Launcher.exe" in the game folder's root,
// in any letter case where the file system ignores it).
bool IsLauncherPath(std::string_view aScriptPath);
}  // namespace RVGamePaths

// True for a script path that names a folder (it ends with "\").
bool IsScriptFolderPath(const std::string& aScriptPath);

// The file or folder that a script path ("\" separated, a folder ends with "\") names below
// aRootPath (which ends with a separator), in the native form. Patch archives come from outside:
// a path that is absolute, has a drive letter or another colon, a "." or ".." segment or an empty
// segment, or that reaches into the update's staging folder or names the lock file (in any letter
// case), raises ERVError naming it. Folders of the game that are symbolic links (moved to another
// disk) are followed like any folder.
std::string ScriptPathToLocal(const std::string& aRootPath, const std::string& aScriptPath);
