/*
 * Carries out the file module's operations with POSIX calls and std::filesystem, keeping no state
 * between calls. Simple queries and deletions answer with a bool or -1, while work that a caller
 * must not lose throws ERVError with the system's text. Replacement rests on rename, which swaps a
 * name in one step within one file system: MoveFileReplacing tries it directly, and CopyReplacing
 * and LinkOrCopyFileReplacing first prepare a temporary name beside the target. ReplaceRunningFile
 * joins these two paths. A rename itself is not flushed here; SyncFolder does that for the
 * folder's entries.
 */
#include "RV_Files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "RV_Assert.h"
#include "RV_Streams.h"

namespace fs = std::filesystem;

namespace RVFiles {

// stat follows links, so a link to a regular file counts as a file and a dangling link does not.
bool FileExists(const std::string& aPath) {
  struct stat st {};
  return !aPath.empty() && stat(aPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& aPath) {
  struct stat st {};
  return !aPath.empty() && stat(aPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the entry itself, so a dangling link exists here although FileExists and
// DirectoryExists both deny it.
bool PathExists(const std::string& aPath) {
  struct stat st {};
  return !aPath.empty() && lstat(aPath.c_str(), &st) == 0;
}

namespace {
// With a delimiter at its end, a path to a folder link resolves to the folder, and lstat would no
// longer see the link. The size test keeps the root: "//" becomes "/", not an empty path.
std::string WithoutTrailingDelimiter(std::string aPath) {
  while (aPath.size() > 1 && aPath.back() == PathDelim) aPath.pop_back();
  return aPath;
}
}  // namespace

bool IsLink(const std::string& aPath) {
  struct stat st {};
  return !aPath.empty() && lstat(WithoutTrailingDelimiter(aPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DeleteLink(const std::string& aPath) {
  if (aPath.empty()) return false;
  // unlink never follows a link and refuses a folder.
  return ::unlink(WithoutTrailingDelimiter(aPath).c_str()) == 0;
}

int64_t FileSize(const std::string& aPath) {
  struct stat st {};
  return stat(aPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// An inode number is unique only within its device, so both must match. Two hard links to one file
// are the same file, and so are a link and its target.
bool SameFile(const std::string& aPath1, const std::string& aPath2) {
  struct stat st1 {}, st2 {};
  return stat(aPath1.c_str(), &st1) == 0 && stat(aPath2.c_str(), &st2) == 0 && st1.st_dev == st2.st_dev &&
         st1.st_ino == st2.st_ino;
}

// Works on the text alone: "." and ".." are folded without asking the disk, so links stay
// unresolved and the path need not exist.
std::string ExpandFileName(const std::string& aPath) {
  std::string result = fs::absolute(fs::path(aPath)).lexically_normal().string();
  return result;
}

std::string CurrentDirectory() { return IncludeTrailingDelimiter(fs::current_path().string()); }

std::string ExecutablePath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ERVError("Cannot find the program's own path. " + ec.message());
  return self.string();
}

std::string ExecutableFolder() { return ExtractFilePath(ExecutablePath()); }

namespace {
// A listing's handle, closed on every way out (a visitor may throw).
struct TDirCloser {
  void operator()(DIR* aDir) const { closedir(aDir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

// Returns full paths in the order readdir gives them, unsorted. Links are judged by their target;
// a dangling link, a socket or a pipe appears in neither kind of listing.
std::vector<std::string> List(const std::string& aFolder, bool aFolders) {
  if (aFolder.empty()) throw ERVError("The system cannot find the path specified");
  const TDirHandle dir(opendir(aFolder.c_str()));
  if (!dir) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    throw ERVError("Cannot list folder \"" + aFolder + "\". " + std::strerror(err));
  }
  const std::string base = IncludeTrailingDelimiter(aFolder);
  std::vector<std::string> result;
  while (dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = base + name;
    const bool isDir = DirectoryExists(full);
    if (aFolders ? isDir : (!isDir && FileExists(full))) result.push_back(full);
  }
  return result;
}
}  // namespace

std::vector<std::string> ListFiles(const std::string& aFolder) { return List(aFolder, false); }
std::vector<std::string> ListFolders(const std::string& aFolder) { return List(aFolder, true); }

void ForceDirectories(const std::string& aFolder) {
  if (aFolder.empty() || DirectoryExists(aFolder)) return;
  std::error_code ec;
  fs::create_directories(fs::path(aFolder), ec);
  if (ec || !DirectoryExists(aFolder)) throw ERVError("Unable to create directory \"" + aFolder + "\". " + ec.message());
}

bool DeleteFile(const std::string& aPath) { return ::unlink(aPath.c_str()) == 0; }

bool RemoveDir(const std::string& aPath) { return ::rmdir(aPath.c_str()) == 0; }

// Failures are dropped, so parts of the tree may remain. Links inside it are removed without
// touching what they point to.
void DeleteTree(const std::string& aPath) {
  std::error_code ignored;
  fs::remove_all(fs::path(aPath), ignored);
}

bool RenameFile(const std::string& aFrom, const std::string& aTo) {
  // rename would silently replace an existing file, so a taken name is refused first, even one
  // held by a dangling link.
  if (PathExists(aTo)) return false;
  return ::rename(aFrom.c_str(), aTo.c_str()) == 0;
}

bool CopyFile(const std::string& aFrom, const std::string& aTo) {
  std::error_code ec;
  return fs::copy_file(aFrom, aTo, fs::copy_options::overwrite_existing, ec) && !ec;
}

void SyncFile(const std::string& aPath) {
  // Reading rights are enough for a flush on Linux, so a read-only file can be synced too.
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ERVError("Cannot open file \"" + aPath + "\". " + std::strerror(errno));
  // Flushes the content and the metadata needed to read it back, such as the size, but not
  // necessarily the times.
  const int rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw ERVError("Cannot write file \"" + aPath + "\". " + std::strerror(err));
  NotifySync(aPath);
}

void SyncFolder(const std::string& aFolder) {
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A folder that is gone has no entries to flush; this returns without a notification.
    if (errno == ENOENT) return;
    throw ERVError("Cannot open folder \"" + aFolder + "\". " + std::strerror(errno));
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder by itself; their entries reach the disk with the data.
  if (rc != 0 && err != EINVAL && err != EROFS)
    throw ERVError("Cannot write folder \"" + aFolder + "\". " + std::strerror(err));
  NotifySync(aFolder);
}

namespace {
[[noreturn]] void RaiseCreate(const std::string& aPath, int aErrno) {
  throw ERVError("Cannot create file \"" + aPath + "\". " + std::strerror(aErrno));
}

// Copies aFrom to a temporary file beside aTo, flushes it and renames it over aTo.
void CopyReplacing(const std::string& aFrom, const std::string& aTo) {
  // A name in the same folder keeps the final rename within one file system, where it can replace
  // aTo in one step.
  const std::string temp = TemporaryNameBeside(aTo);
  try {
    {
      // The inner block closes both streams before the mode is changed and the file renamed.
      TRVFileStream source(aFrom, TRVFileMode::fmOpenRead);
      TRVFileStream target(temp, TRVFileMode::fmCreate);
      target.CopyFrom(source);
      target.Flush();
    }
    struct stat st {};
    // The mask drops the file type bits: 0100755 becomes 0755. If the mode cannot be read or set,
    // the copy keeps the one it was created with.
    if (::stat(aFrom.c_str(), &st) == 0) ::chmod(temp.c_str(), st.st_mode & 07777);
    if (::rename(temp.c_str(), aTo.c_str()) != 0) RaiseCreate(aTo, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}
}  // namespace

void MoveFileReplacing(const std::string& aFrom, const std::string& aTo) {
  if (::rename(aFrom.c_str(), aTo.c_str()) == 0) return;
  // Only a move between file systems is worth a copy; other errors would not be cured by it.
  if (errno != EXDEV) RaiseCreate(aTo, errno);
  // This throws on failure, so the source is unlinked only once aTo holds the complete copy.
  CopyReplacing(aFrom, aTo);
  ::unlink(aFrom.c_str());
}

void LinkOrCopyFileReplacing(const std::string& aFrom, const std::string& aTo) {
  const std::string temp = TemporaryNameBeside(aTo);
  // link refuses an existing name, hence the temporary one and the rename. After success both
  // names share one inode, so a later write in place through one shows through the other. Any
  // failure to link falls back to a copy.
  if (::link(aFrom.c_str(), temp.c_str()) != 0) {
    CopyReplacing(aFrom, aTo);
    return;
  }
  if (::rename(temp.c_str(), aTo.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    RaiseCreate(aTo, err);
  }
}

void ReplaceRunningFile(const std::string& aNew, const std::string& aTarget, const std::string& aKeep) {
  // An existing aKeep is left as it is. The old content gets its second name before the target is
  // replaced, so the target's name never disappears; a running process keeps its old inode.
  if (FileExists(aTarget) && !PathExists(aKeep)) LinkOrCopyFileReplacing(aTarget, aKeep);
  MoveFileReplacing(aNew, aTarget);
}

int FilePermissions(const std::string& aPath) {
  struct stat st {};
  if (::stat(aPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

void SetFilePermissions(const std::string& aPath, int aPermissions) {
  if (::chmod(aPath.c_str(), static_cast<mode_t>(aPermissions)) != 0) RaiseCreate(aPath, errno);
}

void CopyModifiedTime(const std::string& aFrom, const std::string& aPath) {
  struct stat st {};
  if (::stat(aFrom.c_str(), &st) != 0) RaiseCreate(aPath, errno);
  // UTIME_OMIT leaves the access time alone; the modified time is copied with its nanoseconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::utimensat(AT_FDCWD, aPath.c_str(), times, 0) != 0) RaiseCreate(aPath, errno);
}

std::string FolderWriteError(const std::string& aFolder) {
  const std::string existing = NearestExisting(aFolder);
  // Creating an entry takes both write and search rights on the folder. An empty result means that
  // it is writable.
  if (::access(existing.c_str(), W_OK | X_OK) == 0) return "";
  return std::strerror(errno);
}

std::string FileInUseError(const std::string&, const std::string&) { return ""; }

std::string UserDataFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  // A relative XDG_STATE_HOME is ignored. With HOME=/home/u the result is
  // /home/u/.local/state/stonemoor/.
  if (state && *state == '/')
    base = state;
  else if (home && *home)
    base = IncludeTrailingDelimiter(home) + ".local/state";
  else
    throw ERVError("Cannot find the user's own folder: HOME is not set");
  const std::string folder = IncludeTrailingDelimiter(base) + "stonemoor/";
  ForceDirectories(folder);
  return folder;
}

// Nothing on Linux grants rights on request.
bool FolderNeedsAdministrator(const std::string&) { return false; }

int64_t FreeDiskSpace(const std::string& aPath) {
  struct statvfs st {};
  if (::statvfs(NearestExisting(aPath).c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000. Widening before the product avoids a 32-bit overflow.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Visits a folder's own files before those of its sub-folders. Links are neither visited nor
// entered, so a link back to a parent cannot cause an endless walk.
void ForEachFileInTree(const std::string& aFolder, const std::function<void(const std::string&)>& aVisit) {
  std::vector<std::string> folders;
  const std::string base = IncludeTrailingDelimiter(aFolder);
  {
    // Closed before the sub-folders are entered, so a deep tree holds one handle at a time.
    const TDirHandle dir(opendir(aFolder.c_str()));
    // Unlike List, a folder that cannot be opened is passed over in silence.
    if (!dir) return;
    while (dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::lstat((base + name).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        folders.push_back(base + name);
      else if (S_ISREG(st.st_mode))
        aVisit(base + name);
    }
  }
  for (const std::string& folder : folders) ForEachFileInTree(folder, aVisit);
}

void AppendBytes(const std::string& aPath, const std::string& aBytes) {
  FILE* file = std::fopen(aPath.c_str(), "ab");
  if (!file) throw ERVError("Cannot open file \"" + aPath + "\". " + std::strerror(errno));
  const bool written = std::fwrite(aBytes.data(), 1, aBytes.size(), file) == aBytes.size();
  const int err = errno;
  // fclose stands first so that it runs even after a short write. It also writes out the buffer,
  // so a full disk may show up only here.
  if (std::fclose(file) != 0 || !written)
    throw ERVError("Cannot write file \"" + aPath + "\". " + std::strerror(written ? errno : err));
}

void WritePrivateFile(const std::string& aPath, const std::string& aBytes) {
  // The mode is the file's from its creation on: no moment in which others could open it.
  const int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw ERVError("Cannot create file \"" + aPath + "\". " + std::strerror(errno));
  int err = 0;
  for (size_t done = 0; done < aBytes.size();) {
    // write may take only a part: of 10000 bytes it may accept 4096, and the next round offers the
    // remaining 5904. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, aBytes.data() + done, aBytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, so EIO stands in and the loop cannot spin.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  // O_EXCL guarantees that this call created the file, so removing the incomplete one cannot
  // destroy an earlier file.
  if (err != 0) {
    ::unlink(aPath.c_str());
    throw ERVError("Cannot write file \"" + aPath + "\". " + std::strerror(err));
  }
}

}  // namespace RVFiles
