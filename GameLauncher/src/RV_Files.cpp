/*
 * Holds the part of the file services that needs no system calls of its own: path text handling,
 * whole-file reads and writes, temporary names and the durable write. Path functions work on UTF-8
 * strings and mostly just cut at the last separator, without looking at the disk. WriteFileDurably
 * joins the pieces, going from a temporary name through flush and rename to the folder sync. The
 * retry time and the sync hook are process-wide settings.
 */
#include "RV_Files.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>

#include "RV_Assert.h"
#include "RV_Streams.h"

namespace fs = std::filesystem;

namespace RVFiles {

namespace {
// The view leaves out the closing zero of PathDelimiters, so a zero character does not count as a
// separator.
bool IsDelimiter(char aChar) { return std::string_view(PathDelimiters).find(aChar) != std::string_view::npos; }
// Paths travel as UTF-8 on every platform; the library's narrow form is the system's code page
// on Windows.
fs::path PathOf(const std::string& aPath) { return fs::path(std::u8string(aPath.begin(), aPath.end())); }
std::string TextOf(const fs::path& aPath) {
  const std::u8string text = aPath.u8string();
  return std::string(text.begin(), text.end());
}
}  // namespace

std::string IncludeTrailingDelimiter(const std::string& aPath) {
  if (!aPath.empty() && IsDelimiter(aPath.back())) return aPath;
  return aPath + PathDelim;
}

std::string ExtractFilePath(const std::string& aPath) {
  const size_t at = aPath.find_last_of(PathDelimiters);
  return at == std::string::npos ? std::string() : aPath.substr(0, at + 1);
}

std::string ExtractFileName(const std::string& aPath) {
  const size_t at = aPath.find_last_of(PathDelimiters);
  return at == std::string::npos ? aPath : aPath.substr(at + 1);
}

std::string ChangeFileExtToEmpty(const std::string& aPath) {
  const size_t slash = aPath.find_last_of(PathDelimiters);
  const size_t dot = aPath.find_last_of('.');
  // A dot before the last separator belongs to a folder: "v1.2/game" stays whole, while
  // "v1.2/game.exe" becomes "v1.2/game".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return aPath;
  return aPath.substr(0, dot);
}

std::string ExtractRelativePath(const std::string& aBase, const std::string& aPath) {
  if (aPath.compare(0, aBase.size(), aBase) == 0) return aPath.substr(aBase.size());
  // Reached when aBase is not a literal prefix. The comparison is of path text alone, and the
  // result may climb with "..".
  return TextOf(PathOf(aPath).lexically_relative(PathOf(aBase)));
}

std::string ReadAllBytes(const std::string& aPath) {
  TRVMemoryStream content;
  content.LoadFromFile(aPath);
  return std::string(content.AsText());
}

// Writes straight into aPath, so an interruption can leave part of the content; WriteFileDurably
// avoids that.
void WriteAllBytes(const std::string& aPath, const std::string& aBytes) {
  TRVFileStream file(aPath, TRVFileMode::fmCreate);
  file.Write(aBytes.data(), aBytes.size());
  file.Flush();
}

std::string ReadHead(const std::string& aPath, size_t aCount) {
  TRVFileStream file(aPath, TRVFileMode::fmOpenRead);
  std::string head(aCount, '\0');
  // A file shorter than aCount gives a shorter string, not one padded with zeros.
  head.resize(file.Read(head.data(), aCount));
  return head;
}

namespace {
// Atomic, so that the time can be set while another thread reads it.
std::atomic<int> gInUseRetryTime{10000};
}  // namespace

void SetInUseRetryTime(int aMilliseconds) { gInUseRetryTime = aMilliseconds; }
int InUseRetryTime() { return gInUseRetryTime; }

std::string TemporaryNameBeside(const std::string& aPath) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  // The same folder as aPath keeps the later rename within one file system.
  return ExtractFilePath(aPath) + ".rvpatch-" + suffix + ".tmp";
}

bool IsReadOnlyFile(const std::string& aPath) {
  const int permissions = FilePermissions(aPath);
  // 0222 are the write bits of owner, group and others: 0444 is read-only, 0644 is not. A missing
  // file gives -1 and so false.
  return permissions >= 0 && (permissions & 0222) == 0;
}

// aPath, or its nearest parent, that exists as a folder (a file in the way is to be replaced).
std::string NearestExisting(std::string aPath) {
  while (aPath.size() > 1 && IsDelimiter(aPath.back())) aPath.pop_back();
  while (!aPath.empty() && !DirectoryExists(aPath)) {
    const size_t at = aPath.find_last_of(PathDelimiters);
    if (at == std::string::npos) return ".";
    // A separator at position 0 is the root, which must stay: "/x" goes on as "/", not as an empty
    // path.
    aPath = at == 0 ? std::string(1, PathDelim) : aPath.substr(0, at);
  }
  return aPath.empty() ? "." : aPath;
}

namespace {
void (*gSyncHook)(const std::string&) = nullptr;
}  // namespace

void SetSyncHook(void (*aHook)(const std::string& aPath)) { gSyncHook = aHook; }

void NotifySync(const std::string& aPath) {
  if (gSyncHook) gSyncHook(aPath);
}

void WriteFileDurably(const std::string& aPath, const std::string& aBytes) {
  const std::string temp = TemporaryNameBeside(aPath);
  try {
    {
      // The inner block destroys the stream before the move, since Windows can refuse to rename a
      // file that is still open.
      TRVFileStream file(temp, TRVFileMode::fmCreate);
      file.Write(aBytes.data(), aBytes.size());
      file.Flush();
    }
    NotifySync(aPath);
    MoveFileReplacing(temp, aPath);
  } catch (...) {
    // Up to the rename aPath keeps its old content, so a failure only has the temporary file to
    // remove.
    DeleteFile(temp);
    throw;
  }
  const std::string folder = ExtractFilePath(aPath);
  // A bare file name has no folder part and lies in the working directory.
  SyncFolder(folder.empty() ? "." : folder);
}

}  // namespace RVFiles
