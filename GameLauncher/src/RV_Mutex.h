#pragma once
// The single-instance lock: one running copy per executable path; and the game folder's lock: one
// launcher per game folder.
#include <cstddef>
#include <string>

// Takes the lock named after aPath ("/" and "\" become "-", ":" is removed) as an exclusive
// flock on a file in $XDG_RUNTIME_DIR (or the temp folder). Stores the open handle in aHandle
// (also when another process holds the lock) and answers true when the lock was taken.
// A lock file that cannot be created at all raises ERVError with the system's message.
bool TryInstanceLock(const std::string& aPath, int& aHandle);
// Closes the handle, which releases the lock; an empty handle (-1) is left alone.
void InstanceUnlock(int& aHandle);
// The lock's name for an executable path, at most aMaxLength bytes. A name that would be longer
// (a program deep in folders) becomes the SHA-256 of the whole name in hexadecimal, "-" and as
// much of the name's end as fits, cut between letters: still one name per path.
std::string InstanceLockName(const std::string& aPath, size_t aMaxLength = 250);

// The game folder's lock: one launcher per game folder, whatever its name, path or user. An
// exclusive lock (flock, LockFileEx) on the file RVGamePaths::LockFileName in aFolder (which ends
// with a separator), made when missing and never removed. Stores the open handle in aHandle and
// answers true when the lock was taken, false when another process holds it. A folder where the
// file can neither be made nor opened (a read-only game folder that has none) leaves aHandle
// empty and answers true: nothing there can be changed by this run either. A lock file that is a
// link, or any other failure, raises ERVError with the system's message.
bool TryFolderLock(const std::string& aFolder, int& aHandle);
// Releases the game folder's lock; an empty handle (-1) is left alone.
void FolderUnlock(int& aHandle);
