/*
 * Builds the text of a failed check, shortening the source path to a module name before throwing
 * it with the message and line number as an ERVError.
 */
#include "RV_Assert.h"

#include <cstring>

std::string RVModuleName(const char* aSourceFile) {
  std::string path = aSourceFile ? aSourceFile : "";
  for (char& c : path)
    if (c == '/') c = '\\';
  // Module names are shown relative to the project, as the program's developers know them.
  const std::string anchor = "GameLauncher\\";
  // The last match wins: "D:\GameLauncher\GameLauncher\src\A.cpp" is cut to
  // "GameLauncher\src\A.cpp".
  const size_t at = path.rfind(anchor);
  if (at != std::string::npos) {
    path.erase(0, at);
  } else {
    const size_t slash = path.find_last_of('\\');
    if (slash != std::string::npos) path.erase(0, slash + 1);
  }
  const size_t dot = path.find_last_of('.');
  const size_t sep = path.find_last_of('\\');
  // Only a dot after the last separator starts an extension, so "GameLauncher\src.v2\Main" stays
  // whole.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) path.erase(dot);
  return path;
}

void RVAssertFail(const char* aMessage, const char* aSourceFile, int aLine) {
  throw ERVError(std::string(aMessage) + " (" + RVModuleName(aSourceFile) + ", line " + std::to_string(aLine) + ")");
}
