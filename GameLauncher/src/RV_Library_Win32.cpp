// The Windows side of run-time libraries: LoadLibraryExW by full path, with the system's error
// pop-ups switched off for the load (a missing or broken DLL is reported, never shown).
#include "RV_Library.h"

#include <windows.h>

#include "RV_Files.h"
#include "RV_Text.h"

namespace RVLibrary {
void* Load(const std::string& aPath, std::string& aError) {
  DWORD previousMode = 0;
  const bool modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  // The library's own folder is searched for what it needs in turn.
  HMODULE module = LoadLibraryExW(RVFiles::WidePath(aPath).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD error = GetLastError();
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  aError = module ? std::string() : aPath + ": " + RVText::SystemErrorText(error);
  return module;
}

void* Symbol(void* aHandle, const char* aName) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(aHandle), aName));
}

void Free(void* aHandle) {
  if (aHandle) FreeLibrary(static_cast<HMODULE>(aHandle));
}
}  // namespace RVLibrary
