#include "RV_InstalledFiles.h"

#include <algorithm>

#include "RV_Files.h"

namespace {
const char* const kHeader = "# Files that the game's builds and patches put into this folder; the launcher keeps this list";
}

std::optional<std::vector<std::string>> RVInstalledFiles::Read(const std::string& aRootPath) {
  const std::string path = aRootPath + FileName;
  if (!RVFiles::FileExists(path)) return std::nullopt;
  return Parse(RVFiles::ReadAllBytes(path));
}

std::string RVInstalledFiles::Text(const std::vector<std::string>& aPaths) {
  std::vector<std::string> paths = aPaths;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::string text = std::string(kHeader) + "\r\n";
  for (const std::string& path : paths) text += path + "\r\n";
  return text;
}

std::vector<std::string> RVInstalledFiles::Parse(const std::string& aText) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find('\n', start);
    if (end == std::string::npos) end = aText.size();
    std::string line = aText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') paths.push_back(line);
    start = end + 1;
  }
  return paths;
}
