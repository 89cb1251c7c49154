#pragma once
// The record of the game's installed files: "Launcher.files" in the game folder's root, every file
// that the game's builds and patches put into the folder, as script paths, one per line.
#include <optional>
#include <string>
#include <vector>

namespace RVInstalledFiles {
static constexpr const char* FileName = "Launcher.files";
// The record of the game folder aRootPath (ends with a separator); nullopt when there is none.
std::optional<std::vector<std::string>> Read(const std::string& aRootPath);
// The file's content: the header, then the paths sorted by byte value, each once, CR LF line ends.
std::string Text(const std::vector<std::string>& aPaths);
// The paths of a record's text; comments ("#") and empty lines are skipped.
std::vector<std::string> Parse(const std::string& aText);
}  // namespace RVInstalledFiles
