// The Windows side of thread naming: the thread's description, which debuggers and crash dumps
// show (Windows 10 1607 and later; older systems keep the name in the program only).
#include "RV_Thread.h"

#include <windows.h>

#include "RV_Text.h"

namespace RVThread {
void SetSystemName(const std::string& aName) {
  using TSetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<TSetThreadDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (setDescription) setDescription(GetCurrentThread(), RVText::Utf8ToWide(aName).c_str());
}
}  // namespace RVThread
