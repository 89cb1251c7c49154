#pragma once
// Small helpers for tests: a temporary folder that removes itself, file writing and reading.
#include <string>

#include "RV_Assert.h"

#if defined(__SANITIZE_ADDRESS__)
#define RV_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RV_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace RVTest {
// False in a build with AddressSanitizer, whose shadow memory and quarantine make a process's
// peak memory say nothing about what the program itself holds: bounds on it are checked only in
// plain builds.
#ifdef RV_TEST_ADDRESS_SANITIZER
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// A fresh folder under the system's temp folder; removed with everything in it at destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder's path with a trailing "/".
  const std::string& Path() const { return fPath; }
  // Path() + aRelative.
  std::string operator/(const std::string& aRelative) const { return fPath + aRelative; }

private:
  std::string fPath;
};

// True when the program runs under Wine (where a test may skip a case that Wine itself does not
// support, naming the limitation).
bool UnderWine();

// aRelative ("data/a.bin") with the system's path delimiter, as the program spells paths.
std::string SystemPath(std::string aRelative);
// The permission bits that RVFiles::FilePermissions reports for a file whose bits were set to
// aPosix: on Windows a file is only read-only (0444) or not (0666).
int SystemPermissions(int aPosix);

// Makes aLink a symbolic link to the folder aTarget. On Windows through CreateSymbolicLinkW, as
// "mklink /D" does (with the developer-mode flag, so that no administrator is needed); an empty
// text when it was made, else the system's reason.
std::string MakeFolderLink(const std::string& aTarget, const std::string& aLink);

// Writes aBytes to aPath, creating the missing folders.
void WriteFile(const std::string& aPath, const std::string& aBytes);
std::string ReadFile(const std::string& aPath);
// MD5 of the bytes as 32 lower-case hexadecimal digits, as patch scripts carry it.
std::string Md5Text(const std::string& aBytes);
// The message of the ERVError that aCall raises, or "" when it succeeds.
template <typename F>
std::string ErrorOf(F aCall) {
  try {
    aCall();
  } catch (const ERVError& e) {
    return e.what();
  }
  return "";
}
// The folder holding the built Launcher.exe and hdiffz.dll.
std::string BinDir();
// The repository's root folder.
std::string SourceDir();
// 7-Zip's command line program at its standard place (on Windows: in the test's Wine prefix).
#ifdef _WIN32
inline const char* const SevenZip = "C:\\Program Files\\7-Zip\\7z.exe";
#else
inline const char* const SevenZip = "/usr/bin/7zz";
#endif
// Changes the working folder for the lifetime of the object.
class ScopedCurrentDir {
public:
  explicit ScopedCurrentDir(const std::string& aPath);
  ~ScopedCurrentDir();

private:
  std::string fPrevious;
};
}  // namespace RVTest
