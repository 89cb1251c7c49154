#include "RV_GamePaths.h"

#include <vector>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Text.h"

namespace RVGamePaths {

std::string PathKey(std::string_view aPath) {
#ifdef _WIN32
  return RVText::UpperCase(aPath);
#else
  return std::string(aPath);
#endif
}

bool SamePath(std::string_view aPath1, std::string_view aPath2) {
  if constexpr (!IgnoresCase) return aPath1 == aPath2;
  return PathKey(aPath1) == PathKey(aPath2);
}

bool IsLauncherPath(std::string_view aScriptPath) { return SamePath(aScriptPath, LauncherExe); }

}  // namespace RVGamePaths

namespace {
#ifdef _WIN32
bool IsDeviceName(const std::string& aSegment) {
  const std::string base = RVText::AsciiLower(aSegment.substr(0, aSegment.find('.')));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" || base == "conout$")
    return true;
  return base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) && base[3] >= '0' && base[3] <= '9';
}
#endif
}  // namespace

bool IsScriptFolderPath(const std::string& aScriptPath) { return !aScriptPath.empty() && aScriptPath.back() == '\\'; }

std::string ScriptPathToLocal(const std::string& aRootPath, const std::string& aScriptPath) {
  const auto refuse = [&aScriptPath]() -> void {
    throw ERVError("Path (" + aScriptPath + ") does not name a place inside the game folder");
  };
  // Both separators count: on disk a "/" inside a name would open a folder as well.
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t at = aScriptPath.find_first_of("\\/", start);
    segments.push_back(aScriptPath.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const bool isFolder = segments.size() > 1 && segments.back().empty();
  if (isFolder) segments.pop_back();
  std::string relative;
  for (const std::string& segment : segments) {
    // An empty segment makes a path absolute or ambiguous; a colon names a drive or a stream.
    // "." is refused like "..": every place has one spelling, so that the checks that compare
    // paths (one operation per path, "version" last, the staging folder) cannot be passed by.
    if (segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string::npos) refuse();
#ifdef _WIN32
    // Windows drops dots and blanks at a name's end ("version." is "version") and takes device
    // names ("NUL", "con.txt") for devices in every folder: such a name is another place.
    if (segment.back() == '.' || segment.back() == ' ' || IsDeviceName(segment)) refuse();
#endif
    if (!relative.empty()) relative += RVFiles::PathDelim;
    relative += segment;
  }
  // The staging folder and the lock file belong to the launcher, in any letter case (Windows
  // ignores it).
  if (RVText::SameTextAscii(segments.front(), RVGamePaths::StagingFolderName) ||
      RVText::SameTextAscii(segments.front(), RVGamePaths::LockFileName))
    refuse();
  if (isFolder) relative += RVFiles::PathDelim;
  return aRootPath + relative;
}
