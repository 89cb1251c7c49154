#include "RV_RunLog.h"

#include <ctime>
#include <map>
#include <mutex>

#include "RV_Files.h"
#include "RV_Text.h"

std::string TRVRunLog::DefaultFileName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return FolderFor(RVFiles::ExecutableFolder()) + "Launcher_" + stamp + ".log";
}

std::string TRVRunLog::FolderFor(const std::string& aExecutableFolder) {
  const std::string folder = aExecutableFolder + "logs" + RVFiles::PathDelim;
  // A program folder that the player cannot write (Program Files): the user's own folder.
  if (RVFiles::FolderWriteError(folder).empty()) return folder;
  return RVFiles::UserDataFolder() + "logs" + RVFiles::PathDelim;
}

namespace {
// Sizes of the log files as this process last wrote them. A file still of that size holds exactly
// what we wrote: whole lines ended by CR LF in its encoding. Appending the new entry's lines then
// gives the same bytes as reading, re-splitting and rewriting the whole file, without making a
// long run quadratic.
std::mutex gWrittenLock;
std::map<std::string, int64_t> gWrittenSizes;

}  // namespace

void TRVRunLog::Append(const std::string& aText) const {
  std::lock_guard<std::mutex> guard(gWrittenLock);
  const auto known = gWrittenSizes.find(fLogName);
  if (known != gWrittenSizes.end() && known->second == RVFiles::FileSize(fLogName)) {
    const TRVDecodedText head = RVText::Decode(RVFiles::ReadHead(fLogName, 4));
    std::string bytes = RVText::Encode(RVText::JoinLinesCRLF(RVText::SplitLines(aText + "\r\n")), head.Encoding);
    if (head.Encoding != TRVTextEncoding::teAnsi) bytes.erase(0, head.Encoding == TRVTextEncoding::teUtf8Bom ? 3 : 2);
    RVFiles::AppendBytes(fLogName, bytes);
    known->second += static_cast<int64_t>(bytes.size());
    return;
  }
  gWrittenSizes.erase(fLogName);
  TRVDecodedText content;
  if (RVFiles::FileExists(fLogName)) content = RVText::ReadFile(fLogName);
  std::vector<std::string> lines = RVText::SplitLines(RVText::JoinLinesCRLF(RVText::SplitLines(content.Text)) + aText + "\r\n");
  RVFiles::ForceDirectories(RVFiles::ExtractFilePath(fLogName));
  const std::string bytes = RVText::Encode(RVText::JoinLinesCRLF(lines), content.Encoding);
  RVFiles::WriteAllBytes(fLogName, bytes);
  gWrittenSizes[fLogName] = static_cast<int64_t>(bytes.size());
}
