// The Windows side of the single-instance lock: a named event in the caller's session, named
// after the executable's path. Only its existence matters; it is never set or waited on. And the
// game folder's lock: LockFileEx on a file in the game folder, which holds across sessions and
// users.
#include "RV_Mutex.h"

#include <windows.h>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_GamePaths.h"
#include "RV_Text.h"

namespace {
// Kernel object names are at most MAX_PATH characters.
constexpr size_t kMaxObjectName = MAX_PATH - 1;
}  // namespace

bool TryInstanceLock(const std::string& aPath, int& aHandle) {
  const std::wstring name = RVText::Utf8ToWide(InstanceLockName(aPath, kMaxObjectName));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  const DWORD error = GetLastError();
  if (!event) throw ERVError("Cannot create the instance lock \"" + RVText::WideToUtf8(name) + "\". " +
                             RVText::SystemErrorText(error));
  // Kernel handles carry 32 significant bits (also in 64-bit processes), so an int holds one.
  aHandle = HandleToLong(event);
  return error != ERROR_ALREADY_EXISTS;
}

void InstanceUnlock(int& aHandle) {
  if (aHandle == -1) return;
  CloseHandle(LongToHandle(aHandle));
  aHandle = -1;
}

bool TryFolderLock(const std::string& aFolder, int& aHandle) {
  const std::string lockFile = aFolder + RVGamePaths::LockFileName;
  const std::wstring path = RVFiles::WidePath(lockFile);
  // No sharing for deletion: the file cannot be removed or renamed while a launcher holds it. A
  // link in its place is opened as itself and refused below.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = GetLastError();
  if (file == INVALID_HANDLE_VALUE && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)) {
    // A folder that this user may only read: a handle for reading takes the lock as well.
    file = CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    error = GetLastError();
    if (file == INVALID_HANDLE_VALUE && (error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED)) return true;
  }
  if (file == INVALID_HANDLE_VALUE)
    throw ERVError("Cannot create the game folder's lock \"" + lockFile + "\". " + RVText::SystemErrorText(error));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(file);
    throw ERVError("Cannot create the game folder's lock \"" + lockFile + "\". It is not a plain file");
  }
  OVERLAPPED start{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) {
    aHandle = HandleToLong(file);
    return true;
  }
  error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    aHandle = HandleToLong(file);
    return false;
  }
  CloseHandle(file);
  // A file system without locks (some network shares) cannot keep two launchers apart.
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return true;
  throw ERVError("Cannot take the game folder's lock \"" + lockFile + "\". " + RVText::SystemErrorText(error));
}

void FolderUnlock(int& aHandle) {
  if (aHandle == -1) return;
  // Closing the handle releases its lock.
  CloseHandle(LongToHandle(aHandle));
  aHandle = -1;
}
