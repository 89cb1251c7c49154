#include "RV_Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "RV_Assert.h"
#include "RV_Streams.h"

namespace fs = std::filesystem;

namespace RVFiles {

bool FileExists(const std::string& aPath) {
  struct stat st {};
  return !aPath.empty() && stat(aPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& aPath) {
  struct stat st {};
  return !aPath.empty() && stat(aPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& aPath) {
  struct stat st {};
  return !aPath.empty() && lstat(aPath.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& aPath) {
  struct stat st {};
  return stat(aPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string IncludeTrailingDelimiter(const std::string& aPath) {
  if (!aPath.empty() && aPath.back() == PathDelim) return aPath;
  return aPath + PathDelim;
}

std::string ExtractFilePath(const std::string& aPath) {
  const size_t at = aPath.find_last_of(PathDelim);
  return at == std::string::npos ? std::string() : aPath.substr(0, at + 1);
}

std::string ExtractFileName(const std::string& aPath) {
  const size_t at = aPath.find_last_of(PathDelim);
  return at == std::string::npos ? aPath : aPath.substr(at + 1);
}

std::string ChangeFileExtToEmpty(const std::string& aPath) {
  const size_t slash = aPath.find_last_of(PathDelim);
  const size_t dot = aPath.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return aPath;
  return aPath.substr(0, dot);
}

std::string ExpandFileName(const std::string& aPath) {
  std::string result = fs::absolute(fs::path(aPath)).lexically_normal().string();
  return result;
}

std::string ExtractRelativePath(const std::string& aBase, const std::string& aPath) {
  if (aPath.compare(0, aBase.size(), aBase) == 0) return aPath.substr(aBase.size());
  return fs::path(aPath).lexically_relative(aBase).string();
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
std::vector<std::string> List(const std::string& aFolder, bool aFolders) {
  if (aFolder.empty()) throw ERVError("The system cannot find the path specified");
  DIR* dir = opendir(aFolder.c_str());
  if (!dir) {
    const int err = errno;
    throw ERVError("Cannot list folder \"" + aFolder + "\". " + std::strerror(err));
  }
  const std::string base = IncludeTrailingDelimiter(aFolder);
  std::vector<std::string> result;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = base + name;
    const bool isDir = DirectoryExists(full);
    if (aFolders ? isDir : (!isDir && FileExists(full))) result.push_back(full);
  }
  closedir(dir);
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

bool RenameFile(const std::string& aFrom, const std::string& aTo) {
  if (PathExists(aTo)) return false;
  return ::rename(aFrom.c_str(), aTo.c_str()) == 0;
}

bool CopyFile(const std::string& aFrom, const std::string& aTo) {
  std::error_code ec;
  return fs::copy_file(aFrom, aTo, fs::copy_options::overwrite_existing, ec) && !ec;
}

std::string ReadAllBytes(const std::string& aPath) {
  TRVMemoryStream content;
  content.LoadFromFile(aPath);
  return std::string(content.AsText());
}

void WriteAllBytes(const std::string& aPath, const std::string& aBytes) {
  TRVFileStream file(aPath, TRVFileMode::fmCreate);
  file.Write(aBytes.data(), aBytes.size());
  file.Flush();
}

void SyncFile(const std::string& aPath) {
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw ERVError("Cannot open file \"" + aPath + "\". " + std::strerror(errno));
  }
  const int rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw ERVError("Cannot write file \"" + aPath + "\". " + std::strerror(err));
}

void AppendBytes(const std::string& aPath, const std::string& aBytes) {
  FILE* file = std::fopen(aPath.c_str(), "ab");
  if (!file) throw ERVError("Cannot open file \"" + aPath + "\". " + std::strerror(errno));
  const bool written = std::fwrite(aBytes.data(), 1, aBytes.size(), file) == aBytes.size();
  const int err = errno;
  if (std::fclose(file) != 0 || !written)
    throw ERVError("Cannot write file \"" + aPath + "\". " + std::strerror(written ? errno : err));
}

void WritePrivateFile(const std::string& aPath, const std::string& aBytes) {
  // The mode is the file's from its creation on: no moment in which others could open it.
  const int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw ERVError("Cannot create file \"" + aPath + "\". " + std::strerror(errno));
  int err = 0;
  for (size_t done = 0; done < aBytes.size();) {
    const ssize_t n = ::write(fd, aBytes.data() + done, aBytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(aPath.c_str());
    throw ERVError("Cannot write file \"" + aPath + "\". " + std::strerror(err));
  }
}

std::string ReadHead(const std::string& aPath, size_t aCount) {
  TRVFileStream file(aPath, TRVFileMode::fmOpenRead);
  std::string head(aCount, '\0');
  head.resize(file.Read(head.data(), aCount));
  return head;
}

}  // namespace RVFiles
