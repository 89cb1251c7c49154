#pragma once
// Starting other programs. Always with an argument vector: nothing goes through a shell.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace RVProcess {
// Starts aArgs[0] (a path, or a name looked up in PATH) with the arguments that follow, in the
// caller's environment and working folder. With aWait, waits and returns the exit code (128 +
// the signal for a program killed by a signal); without, returns 0 at once and the child is
// reaped in the background. A program that cannot be started raises ERVError naming it.
int Run(const std::vector<std::string>& aArgs, bool aWait);
// Starts a program detached from this one (its own session), not waited for. A file that is not
// executable is handed to the desktop's default handler (xdg-open). A program that cannot be
// started raises ERVError naming it.
void StartDetached(const std::string& aPath);
// Starts aArgs[0] (a full path) with the arguments that follow, in the folder aFolder, with
// administrator rights through the system's elevation prompt, and waits for it, calling aPoll
// about every quarter of a second meanwhile. Returns its exit code, or std::nullopt when the user
// refused the rights. Raises ERVError when it cannot be started, and on systems without such a
// prompt (Linux).
std::optional<int> RunElevated(const std::vector<std::string>& aArgs, const std::string& aFolder,
                               const std::function<void()>& aPoll);
#ifdef _WIN32
// The command line that Run hands to CreateProcessW: each argument quoted by the rules with which
// CommandLineToArgvW and the C runtime split a line again; and that split, by the system.
std::wstring CommandLine(const std::vector<std::string>& aArgs);
std::vector<std::string> SplitCommandLine(const std::wstring& aLine);
#endif
}  // namespace RVProcess
