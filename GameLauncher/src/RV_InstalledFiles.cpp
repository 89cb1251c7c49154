#include "RV_InstalledFiles.h"

#include <algorithm>

#include "RV_Files.h"

namespace {
const char* const kHeader = "# Files that the game's builds and patches put into this folder; the launcher keeps this list";

std::vector<std::string> SortedOnce(std::vector<std::string> aPaths) {
  std::sort(aPaths.begin(), aPaths.end());
  aPaths.erase(std::unique(aPaths.begin(), aPaths.end()), aPaths.end());
  return aPaths;
}
}  // namespace

namespace RVInstalledFiles {

std::optional<std::vector<std::string>> Read(const std::string& aRootPath) {
  const std::string path = aRootPath + FileName;
  // Only a file is a record: a folder under its name is in the way of the next one, nothing more.
  if (!RVFiles::FileExists(path)) return std::nullopt;
  return Parse(RVFiles::ReadAllBytes(path));
}

std::string Text(const std::vector<std::string>& aPaths) {
  std::string text = std::string(kHeader) + "\r\n";
  for (const std::string& path : SortedOnce(aPaths)) text += path + "\r\n";
  return text;
}

std::vector<std::string> Parse(const std::string& aText) {
  std::vector<std::string> paths;
  size_t start = 0;
  // A byte-order mark that an editor added is not part of the first line.
  if (aText.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  while (start < aText.size()) {
    size_t end = aText.find('\n', start);
    if (end == std::string::npos) end = aText.size();
    std::string line = aText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') paths.push_back(std::move(line));
    start = end + 1;
  }
  return SortedOnce(std::move(paths));
}

}  // namespace RVInstalledFiles
