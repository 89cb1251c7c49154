#include "RV_RunLog.h"

#include <ctime>

#include "RV_Files.h"
#include "RV_Text.h"

std::string TRVRunLog::DefaultFileName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return RVFiles::ExecutableFolder() + "logs" + RVFiles::PathDelim + "Launcher_" + stamp + ".log";
}

void TRVRunLog::Append(const std::string& aText) const {
  TRVDecodedText content;
  if (RVFiles::FileExists(fLogName)) content = RVText::ReadFile(fLogName);
  std::vector<std::string> lines = RVText::SplitLines(RVText::JoinLinesCRLF(RVText::SplitLines(content.Text)) + aText + "\r\n");
  RVFiles::ForceDirectories(RVFiles::ExtractFilePath(fLogName));
  RVFiles::WriteAllBytes(fLogName, RVText::Encode(RVText::JoinLinesCRLF(lines), content.Encoding));
}
