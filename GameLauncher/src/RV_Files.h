#pragma once
// File and folder services of the platform. Paths are native (UTF-8; "/" separated, on Windows "\"
// and "/"); a folder path that the program keeps ends with a separator, as RVFiles::PathDelim.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace RVFiles {
#ifdef _WIN32
inline constexpr char PathDelim = '\\';
inline constexpr const char* PathDelimiters = "\\/";  // the system takes both
#else
inline constexpr char PathDelim = '/';
inline constexpr const char* PathDelimiters = "/";
#endif

#ifdef _WIN32
// A path as the Windows API takes it: UTF-16 with "\" separators, absolute paths with the "\\?\"
// prefix (or "\\?\UNC\") so that they may be longer than 260 characters.
std::wstring WidePath(const std::string& aPath);
#endif

bool FileExists(const std::string& aPath);       // a regular file; links are followed
bool DirectoryExists(const std::string& aPath);  // links are followed
bool PathExists(const std::string& aPath);       // anything, a dangling link included
int64_t FileSize(const std::string& aPath);      // links followed; -1 when it cannot be examined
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
// Plain operations that report success instead of raising.
bool DeleteFile(const std::string& aPath);
bool RemoveDir(const std::string& aPath);  // an empty folder only
// Removes aPath with everything below it, read-only files too; links inside are removed, never
// followed. What cannot be removed stays, unreported.
void DeleteTree(const std::string& aPath);
bool RenameFile(const std::string& aFrom, const std::string& aTo);  // never replaces aTo
bool CopyFile(const std::string& aFrom, const std::string& aTo);    // replaces aTo

// Waits until the file's content is on the disk; raises ERVError when the system reports a write
// error. A file that is gone by now is no error.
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
// aTarget's content under the name aKeep unless a file of that name is there already. aTarget is
// never missing where the system allows it: a second name first, then the replacement (Linux);
// Windows allows a running program's file to be renamed but not replaced, so there aTarget is
// renamed to aKeep (an earlier aKeep removed first, where it is not in use) and aNew moved in
// right after it. Raises ERVError naming aTarget.
void ReplaceRunningFile(const std::string& aNew, const std::string& aTarget, const std::string& aKeep);
// Writes aBytes to aPath durably: a temporary file beside it, flushed to the disk, renamed over
// aPath, and the folder entry flushed too. Raises ERVError naming aPath.
void WriteFileDurably(const std::string& aPath, const std::string& aBytes);

// Permission bits (0777 and the special bits) of a file, links followed; -1 when there is none.
int FilePermissions(const std::string& aPath);
// Raises ERVError "Cannot create file "<path>". <reason>".
void SetFilePermissions(const std::string& aPath, int aPermissions);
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
}  // namespace RVFiles
