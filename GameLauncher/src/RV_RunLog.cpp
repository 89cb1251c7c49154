#include "RV_RunLog.h"

#include <iostream>
#include <map>
#include <mutex>

#include "RV_Files.h"
#include "RV_Text.h"
#include "RV_Utils.h"

std::string TRVRunLog::DefaultFileName() {
  return FolderFor(RVFiles::ExecutableFolder()) + "Launcher_" + LocalTimeText("%Y-%m-%d_%H-%M-%S") + ".log";
}

std::string TRVRunLog::FolderFor(const std::string& aExecutableFolder) {
  const std::string folder = aExecutableFolder + "logs" + RVFiles::PathDelim;
  // A program folder that the player cannot write (Program Files): the user's own folder.
  if (RVFiles::FolderWriteError(folder).empty()) return folder;
  return RVFiles::UserDataFolder() + "logs" + RVFiles::PathDelim;
}

namespace {
// Sizes and encodings of the log files as this process last wrote them. A file still of that size
// holds exactly what we wrote: whole lines ended by CR LF in that encoding. Appending the new
// entry's lines then gives the same bytes as reading, re-splitting and rewriting the whole file,
// without making a long run quadratic, and without reading the file again for each entry.
struct TWritten {
  int64_t Size = 0;
  TRVTextEncoding Encoding = TRVTextEncoding::teAnsi;
};
std::mutex gWrittenLock;
std::map<std::string, TWritten> gWritten;

}  // namespace

void TRVRunLog::Append(const std::string& aText) const {
  std::lock_guard<std::mutex> guard(gWrittenLock);
  const auto known = gWritten.find(fLogName);
  if (known != gWritten.end() && known->second.Size == RVFiles::FileSize(fLogName)) {
    const TRVTextEncoding encoding = known->second.Encoding;
    std::string bytes = RVText::Encode(RVText::JoinLinesCRLF(RVText::SplitLines(aText + "\r\n")), encoding);
    if (encoding != TRVTextEncoding::teAnsi) bytes.erase(0, encoding == TRVTextEncoding::teUtf8Bom ? 3 : 2);
    RVFiles::AppendBytes(fLogName, bytes);
    known->second.Size += static_cast<int64_t>(bytes.size());
    return;
  }
  gWritten.erase(fLogName);
  const std::string before = RVFiles::FileExists(fLogName) ? RVFiles::ReadAllBytes(fLogName) : std::string();
  const TRVDecodedText content = RVText::Decode(before);
  std::vector<std::string> lines = RVText::SplitLines(RVText::JoinLinesCRLF(RVText::SplitLines(content.Text)) + aText + "\r\n");
  RVFiles::ForceDirectories(RVFiles::ExtractFilePath(fLogName));
  const std::string bytes = RVText::Encode(RVText::JoinLinesCRLF(lines), content.Encoding);
  // A new log, or one whose lines are already in this form (another run's of the same second), is
  // only appended to, with no flush to the disk at the run's start; any other is rewritten whole.
  if (bytes.compare(0, before.size(), before) == 0)
    RVFiles::AppendBytes(fLogName, bytes.substr(before.size()));
  else
    RVFiles::WriteAllBytes(fLogName, bytes);
  gWritten[fLogName] = {static_cast<int64_t>(bytes.size()), content.Encoding};
}

void TRVHeadlessLog::Log(const std::string& aText) {
  std::string line;
  for (size_t i = 0; i < aText.size(); ++i)
    if (!(aText[i] == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n')) line += aText[i];
  // Flushed at once: 7-Zip writes to the same output between our lines.
  std::cout << line << std::endl;
  try {
    fRunLog.Append(aText);
  } catch (const std::exception& e) {
    // A log file that cannot be written must not hide the run's own outcome.
    std::cerr << e.what() << std::endl;
  }
}
