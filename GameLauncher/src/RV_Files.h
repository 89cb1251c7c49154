#pragma once
// File and folder services of the platform. Paths are native (UTF-8; "/" separated, on Windows "\"
// and "/"); a folder path that the program keeps ends with a separator, as RVFiles::PathDelim.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "RV_Text.h"
#endif

namespace RVFiles {
#ifdef _WIN32
inline constexpr char PathDelim = '\\';
inline constexpr const char* PathDelimiters = "\\/";  // the system takes both
#else
inline constexpr char PathDelim = '/';
inline constexpr const char* PathDelimiters = "/";
#endif

#ifdef _WIN32
// A path as the Windows API takes it (RV_Text, below the file and stream modules).
using RVText::WidePath;
#endif

bool FileExists(const std::string& aPath);       // a regular file; links are followed
bool DirectoryExists(const std::string& aPath);  // links are followed
bool PathExists(const std::string& aPath);       // anything, a dangling link included
int64_t FileSize(const std::string& aPath);      // links followed; -1 when it cannot be examined
// A symbolic link (on Windows any reparse point: a junction too), dangling or not, never followed;
// a trailing separator is ignored.
bool IsLink(const std::string& aPath);
bool SameFile(const std::string& aPath1, const std::string& aPath2);  // one file under two names

// Adds a trailing separator unless there is one.
std::string IncludeTrailingDelimiter(const std::string& aPath);
// Folder part including its trailing separator ("" when there is none), and the name part.
std::string ExtractFilePath(const std::string& aPath);
std::string ExtractFileName(const std::string& aPath);
// The name without its last extension (from the last dot of the name part on).
std::string ChangeFileExtToEmpty(const std::string& aPath);
// Absolute, normalised form of aPath against the working directory (no link resolution).
std::string ExpandFileName(const std::string& aPath);
// aPath relative to aBase (aBase ends with a separator and is a prefix of aPath).
std::string ExtractRelativePath(const std::string& aBase, const std::string& aPath);

std::string CurrentDirectory();  // with a trailing separator
std::string ExecutablePath();    // the running executable's full path
std::string ExecutableFolder();  // with a trailing separator

// Full paths of the files (or folders) directly inside aFolder, in the file system's listing
// order; a folder that does not exist, or an empty path, raises ERVError.
std::vector<std::string> ListFiles(const std::string& aFolder);
std::vector<std::string> ListFolders(const std::string& aFolder);

// Creates aFolder with every missing parent; raises ERVError naming the folder on failure.
void ForceDirectories(const std::string& aFolder);
// Plain operations that report success instead of raising. DeleteFile removes a read-only file too
// (on Windows it clears the attribute first).
bool DeleteFile(const std::string& aPath);
bool RemoveDir(const std::string& aPath);  // an empty folder only
// Removes a link (to a file or a folder) or a file as the entry itself, never what a link points
// at; a trailing separator is ignored. A real folder is left alone (false).
bool DeleteLink(const std::string& aPath);
// Removes aPath with everything below it, read-only files too; links inside are removed, never
// followed. What cannot be removed stays, unreported.
void DeleteTree(const std::string& aPath);
bool RenameFile(const std::string& aFrom, const std::string& aTo);  // never replaces aTo
bool CopyFile(const std::string& aFrom, const std::string& aTo);    // replaces aTo

// Waits until the file's content is on the disk; raises ERVError when the file cannot be opened
// for it (gone, or without write permission on Windows) or the system reports a write error.
void SyncFile(const std::string& aPath);
// Waits until the folder's entries (names made, renamed or removed in it) are on the disk.
void SyncFolder(const std::string& aFolder);

// Moves aFrom to aTo in one step, replacing aTo; both ends must be files. Where they lie on
// different file systems (a game subfolder linked to another disk), the bytes are copied to a
// temporary file beside aTo, which then replaces it, and aFrom is removed. Raises ERVError
// "Cannot create file "<aTo>". <reason>".
void MoveFileReplacing(const std::string& aFrom, const std::string& aTo);
// Makes aTo a second name of aFrom's content (a hard link, or a copy where the file system has
// none), replacing aTo in one step. Raises ERVError naming aTo.
void LinkOrCopyFileReplacing(const std::string& aFrom, const std::string& aTo);
// Puts the file aNew in place of aTarget, which may be the running program's own file, and keeps
// aTarget's content under the name aKeep unless a file of that name is there already (an earlier
// aKeep is removed first, where it is not in use). aTarget is never missing where the system
// allows it: aKeep is made a second name (a hard link) of aTarget first, then aNew is renamed over
// aTarget in one step (Linux; Windows where the file system takes a rename with POSIX semantics).
// Elsewhere on Windows, which refuses to replace a running program's file, aTarget is renamed to
// aKeep and aNew moved in right after it: a moment without aTarget, which the commit's journal
// covers (see RV_Staging). A failure puts aTarget's name back where it can. Raises ERVError naming
// aTarget.
void ReplaceRunningFile(const std::string& aNew, const std::string& aTarget, const std::string& aKeep);
// Writes aBytes to aPath durably: a temporary file beside it, flushed to the disk, renamed over
// aPath, and the folder entry flushed too. Raises ERVError naming aPath.
void WriteFileDurably(const std::string& aPath, const std::string& aBytes);

// Empty when the file aPath (if there is one) can be replaced or deleted now; otherwise why not.
// On Windows a program that holds the file open without sharing it blocks its replacement: the
// reason then names that program where the system can tell (the Restart Manager), and asks to
// close the game when the holder is aGameExe (a program file name such as "Stonemoor.exe"). The
// running program's own file is no hindrance: it is put aside (ReplaceRunningFile).
// Linux lets every file be replaced: always empty there.
std::string FileInUseError(const std::string& aPath, const std::string& aGameExe);
// How long MoveFileReplacing and ReplaceRunningFile keep retrying a move that fails because the
// file is in use (a sharing or lock violation, access denied: scanners hold new files for a
// moment) before they give up; with a growing pause between tries. 10 s unless set.
void SetInUseRetryTime(int aMilliseconds);

// The user's own folder for the program's files, with a trailing separator, made when missing:
// %LOCALAPPDATA%\Stonemoor\ on Windows, $XDG_STATE_HOME/stonemoor/ (~/.local/state/stonemoor/)
// elsewhere. Raises ERVError when it cannot be made.
std::string UserDataFolder();
// True when aFolder cannot be written by this user but could be with administrator rights that
// the system grants on request (Windows: access denied, the elevation prompt); false elsewhere.
bool FolderNeedsAdministrator(const std::string& aFolder);

// Permission bits (0777 and the special bits) of a file, links followed; -1 when there is none.
int FilePermissions(const std::string& aPath);
// Raises ERVError "Cannot create file "<path>". <reason>".
void SetFilePermissions(const std::string& aPath, int aPermissions);
// Gives aPath (a file or a folder) the modification time of aFrom. Raises ERVError "Cannot create
// file "<aPath>". <reason>".
void CopyModifiedTime(const std::string& aFrom, const std::string& aPath);
// True for an existing file that carries no write permission at all (the read-only attribute).
bool IsReadOnlyFile(const std::string& aPath);
// Empty when names can be made and removed in aFolder, or in its nearest existing parent if it
// does not exist yet; otherwise the system's reason (a read-only disk, missing rights).
std::string FolderWriteError(const std::string& aFolder);
// Bytes that the file system holding aPath (or its nearest existing parent) still has for this
// user; -1 when it cannot tell.
int64_t FreeDiskSpace(const std::string& aPath);

// Calls aVisit with the full path of every file below aFolder, sub-folders included; folders that
// are symbolic links are not entered. A folder that cannot be listed is skipped.
void ForEachFileInTree(const std::string& aFolder, const std::function<void(const std::string&)>& aVisit);

// Whole-file helpers; raise ERVError with the file layer's message.
std::string ReadAllBytes(const std::string& aPath);
void WriteAllBytes(const std::string& aPath, const std::string& aBytes);
// Appends to an existing file.
void AppendBytes(const std::string& aPath, const std::string& aBytes);
// Creates aPath, readable and writable by its owner alone from the start, with aBytes on the disk;
// never replaces an existing file (raises ERVError, as for any other failure).
void WritePrivateFile(const std::string& aPath, const std::string& aBytes);
// Up to aCount bytes from the start of the file.
std::string ReadHead(const std::string& aPath, size_t aCount);

// For the platform halves: a free name beside aPath for a file that will replace it
// (".rvpatch-<16 hexadecimal digits>.tmp"), and aPath or its nearest parent that exists as a folder.
std::string TemporaryNameBeside(const std::string& aPath);
std::string NearestExisting(std::string aPath);
// For tests: aHook runs with the path of every file and folder that SyncFile, SyncFolder and
// WriteFileDurably put on the disk, after they did (nullptr: none). NotifySync is the platform
// halves' call.
void SetSyncHook(void (*aHook)(const std::string& aPath));
void NotifySync(const std::string& aPath);
// The time set by SetInUseRetryTime, in milliseconds.
int InUseRetryTime();
}  // namespace RVFiles
