#include "RV_Mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "RV_Assert.h"

std::string InstanceLockName(const std::string& aPath) {
  std::string name;
  for (char c : aPath) {
    if (c == ':') continue;
    name += (c == '\\' || c == '/') ? '-' : c;
  }
  return name;
}

bool TryInstanceLock(const std::string& aPath, int& aHandle) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* temp = std::getenv("TMPDIR");
  const std::string folder = (runtime && *runtime) ? runtime : (temp && *temp) ? temp : "/tmp";
  const std::string lockFile = folder + "/" + InstanceLockName(aPath) + ".lock";
  // O_NOFOLLOW: in a shared temp folder, never follow a link someone else put there.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ERVError("Cannot create the instance lock \"" + lockFile + "\". " + std::strerror(errno));
  aHandle = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  throw ERVError("Cannot take the instance lock \"" + lockFile + "\". " + std::strerror(errno));
}

void InstanceUnlock(int& aHandle) {
  if (aHandle < 0) return;
  ::close(aHandle);
  aHandle = -1;
}
