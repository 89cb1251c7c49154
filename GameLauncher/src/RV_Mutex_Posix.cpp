#include "RV_Mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RV_Assert.h"
#include "RV_GamePaths.h"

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

bool TryFolderLock(const std::string& aFolder, int& aHandle) {
  const std::string lockFile = aFolder + RVGamePaths::LockFileName;
  // O_NOFOLLOW: the lock is the game folder's own file, never one that a link points at. Readable
  // by everyone, so that a launcher of another user can take (and be refused) the same lock.
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid()) ::fchmod(fd, 0644);  // whatever the umask
  } else if (errno == EACCES || errno == EROFS || errno == EPERM) {
    // Another user's lock file, or a folder that this user may only read: a handle for reading
    // takes the lock as well.
    fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && (errno == ENOENT || errno == EACCES)) return true;
  }
  if (fd < 0) throw ERVError("Cannot create the game folder's lock \"" + lockFile + "\". " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    aHandle = fd;
    return true;
  }
  const int error = errno;
  if (error == EWOULDBLOCK) {
    aHandle = fd;
    return false;
  }
  ::close(fd);
  // A file system without locks (some network shares) cannot keep two launchers apart.
  if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) return true;
  throw ERVError("Cannot take the game folder's lock \"" + lockFile + "\". " + std::strerror(error));
}

void FolderUnlock(int& aHandle) { InstanceUnlock(aHandle); }
