#include "RV_Mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "RV_Assert.h"

namespace {
const std::string kLockExtension = ".lock";
// The longest file name of common file systems, for a folder that does not tell its own.
constexpr long kDefaultNameMax = 255;

// The longest file name that aFolder takes.
size_t NameMax(const std::string& aFolder) {
  const long limit = ::pathconf(aFolder.c_str(), _PC_NAME_MAX);
  return static_cast<size_t>(limit > 0 ? limit : kDefaultNameMax);
}
}  // namespace

bool TryInstanceLock(const std::string& aPath, int& aHandle) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* temp = std::getenv("TMPDIR");
  const std::string folder = (runtime && *runtime) ? runtime : (temp && *temp) ? temp : "/tmp";
  const size_t nameMax = NameMax(folder);
  const size_t maxLength = nameMax > kLockExtension.size() ? nameMax - kLockExtension.size() : 0;
  const std::string lockFile = folder + "/" + InstanceLockName(aPath, maxLength) + kLockExtension;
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
