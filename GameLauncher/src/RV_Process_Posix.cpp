/*
 * Starts child processes with posix_spawnp and turns their wait status into an exit code. Spawn
 * either returns a process id or throws. That id then goes to WaitExit once, on the calling thread
 * or on a detached one, because an ended child stays a zombie until it is waited for.
 */
#include "RV_Process.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "RV_Assert.h"

extern char** environ;

namespace RVProcess {

namespace {
pid_t Spawn(const std::vector<std::string>& aArgs, bool aNewSession) {
  if (aArgs.empty() || aArgs[0].empty()) throw ERVError("No program given to start");
  std::vector<char*> argv;
  for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (aNewSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw ERVError("Cannot start \"" + aArgs[0] + "\". " + std::strerror(rc));
  return pid;
}

int WaitExit(pid_t aPid) {
  int status = 0;
  while (waitpid(aPid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137, as shells report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ReapInBackground(pid_t aPid) { std::thread([aPid] { WaitExit(aPid); }).detach(); }
}  // namespace

int Run(const std::vector<std::string>& aArgs, bool aWait) {
  const pid_t pid = Spawn(aArgs, false);
  if (!aWait) {
    ReapInBackground(pid);
    return 0;
  }
  return WaitExit(pid);
}

void StartDetached(const std::string& aPath) {
  const bool runnable = access(aPath.c_str(), X_OK) == 0;
  ReapInBackground(runnable ? Spawn({aPath}, true) : Spawn({"xdg-open", aPath}, true));
}

std::optional<int> RunElevated(const std::vector<std::string>&, const std::string&, const std::function<void()>&) {
  throw ERVError("This system has no prompt for administrator rights");
}

}  // namespace RVProcess
