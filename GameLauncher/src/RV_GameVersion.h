#pragma once
// The version of a game build, a patch or an installation, with its text forms and the
// one-line "version" file.
#include <cstdint>
#include <string>

enum class TRVGameBranch : uint8_t { gbUnknown = 0, gbStable = 1, gbUnstable = 2 };

struct TRVGameVersion {
  int32_t VersionFrom = 0;  // 0 for a full build and an installation
  int32_t VersionTo = 0;
  TRVGameBranch Branch = TRVGameBranch::gbUnknown;

  // One revision ("r14500") gives a full version, two give a patch; "wip" anywhere: unstable.
  static TRVGameVersion NewFromString(const std::string& aString);
  // Reads aPath + "version" (aPath ends with a separator); a missing file: the unknown version.
  static TRVGameVersion NewFromPath(const std::string& aPath);
  // "Unknown", "r200", "r100-r200", "wip r200", "wip r100-r200".
  std::string GetVersionString() const;
  // Writes aPath + "version": the version text and CR LF.
  void SaveToFile(const std::string& aPath) const;

  bool operator==(const TRVGameVersion&) const = default;
};
