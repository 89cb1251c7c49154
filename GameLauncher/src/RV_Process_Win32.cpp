// The Windows side of process start: CreateProcessW on a command line quoted so that the started
// program's runtime (CommandLineToArgvW and the C runtime's rules) splits it back into exactly the
// given arguments; the game through the shell's execute service.
#include "RV_Process.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "RV_Assert.h"
#include "RV_Text.h"

namespace RVProcess {

namespace {
std::wstring QuoteArgument(const std::wstring& aArgument) {
  if (!aArgument.empty() && aArgument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return aArgument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : aArgument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quotation mark: there each one is doubled, and the mark
    // gets one more to stand for itself.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');  // before the closing mark
  quoted += L'"';
  return quoted;
}

}  // namespace

std::wstring CommandLine(const std::vector<std::string>& aArgs) {
  std::wstring line;
  for (const std::string& argument : aArgs) {
    if (!line.empty()) line += L' ';
    line += QuoteArgument(RVText::Utf8ToWide(argument));
  }
  return line;
}

std::vector<std::string> SplitCommandLine(const std::wstring& aLine) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(aLine.c_str(), &count);
  if (!arguments) throw ERVError("Cannot split the command line. " + RVText::SystemErrorText(GetLastError()));
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(RVText::WideToUtf8(arguments[i]));
  LocalFree(arguments);
  return result;
}

namespace {
int WaitExit(HANDLE aProcess) {
  WaitForSingleObject(aProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(aProcess, &code)) code = static_cast<DWORD>(-1);
  CloseHandle(aProcess);
  return static_cast<int>(code);
}
}  // namespace

int Run(const std::vector<std::string>& aArgs, bool aWait) {
  if (aArgs.empty() || aArgs[0].empty()) throw ERVError("No program given to start");
  std::wstring line = CommandLine(aArgs);  // writable: CreateProcessW may change it
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWDEFAULT;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &process))
    throw ERVError("Cannot start \"" + aArgs[0] + "\". " + RVText::SystemErrorText(GetLastError()));
  CloseHandle(process.hThread);
  if (!aWait) {
    CloseHandle(process.hProcess);
    return 0;
  }
  return WaitExit(process.hProcess);
}

void StartDetached(const std::string& aPath) {
  // The shell's execute service with the default verb: a program starts, any other file opens in
  // the program registered for it. A failure is ours to tell (the shell shows no box of its own).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = RVText::Utf8ToWide(aPath);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool started = ShellExecuteExW(&info) != 0;
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) throw ERVError("Cannot start \"" + aPath + "\". " + RVText::SystemErrorText(error));
}

std::optional<int> RunElevated(const std::vector<std::string>& aArgs, const std::string& aFolder,
                               const std::function<void()>& aPoll) {
  if (aArgs.empty() || aArgs[0].empty()) throw ERVError("No program given to start");
  const std::wstring file = RVText::Utf8ToWide(aArgs[0]);
  const std::wstring parameters = CommandLine(std::vector<std::string>(aArgs.begin() + 1, aArgs.end()));
  const std::wstring folder = RVText::Utf8ToWide(aFolder);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";  // the elevation prompt
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_HIDE;
  const bool started = ShellExecuteExW(&info) != 0;
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) {
    if (error == ERROR_CANCELLED) return std::nullopt;
    throw ERVError("Cannot start \"" + aArgs[0] + "\" with administrator rights. " + RVText::SystemErrorText(error));
  }
  if (!info.hProcess) throw ERVError("Cannot follow \"" + aArgs[0] + "\" started with administrator rights");
  while (WaitForSingleObject(info.hProcess, 250) == WAIT_TIMEOUT)
    if (aPoll) aPoll();
  return WaitExit(info.hProcess);
}

}  // namespace RVProcess
