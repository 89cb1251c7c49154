// The Windows side of the single-instance lock: a named event in the caller's session, named
// after the executable's path. Only its existence matters; it is never set or waited on.
#include "RV_Mutex.h"

#include <windows.h>

#include "RV_Assert.h"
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
