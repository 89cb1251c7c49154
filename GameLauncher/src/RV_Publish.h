#pragma once
// Publishing: the file list that the launcher asks the update server for, made from a folder of
// build and patch archives, so that any static web server can serve updates.
#include <string>

namespace RVPublish {
// The JSON array of {"name", "size", "url"} for every "*.zip" directly in aFolder (any letter
// case), sorted by name; "url" is aBaseUrl (a "/" is added when missing) followed by the
// percent-encoded file name.
std::string BuildFileList(const std::string& aFolder, const std::string& aBaseUrl);
// Writes BuildFileList to aFolder + "sm_files" (through a temporary file, so a web server never
// serves half a list); returns the number of archives listed.
int WriteFileList(const std::string& aFolder, const std::string& aBaseUrl);
// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(const std::string& aText);
}  // namespace RVPublish
