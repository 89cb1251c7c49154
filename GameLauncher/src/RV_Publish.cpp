#include "RV_Publish.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Text.h"
#include "RV_Utils.h"

namespace RVPublish {

std::string PercentEncode(const std::string& aText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : aText) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string BuildFileList(const std::string& aFolder, const std::string& aBaseUrl) {
  std::string base = aBaseUrl;
  if (base.empty()) throw ERVError("No public base address given");
  if (base.back() != '/') base += '/';
  std::vector<std::string> archives;
  for (const std::string& file : RVFiles::ListFiles(aFolder)) {
    const std::string name = RVFiles::ExtractFileName(file);
    if (name.size() > 4 && RVText::AsciiLower(name.substr(name.size() - 4)) == ".zip") archives.push_back(name);
  }
  std::sort(archives.begin(), archives.end());
  nlohmann::json list = nlohmann::json::array();
  const std::string folder = RVFiles::IncludeTrailingDelimiter(aFolder);
  for (const std::string& name : archives) {
    list.push_back({{"name", name}, {"size", FileSizeGet(folder + name)}, {"url", base + PercentEncode(name)}});
  }
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int WriteFileList(const std::string& aFolder, const std::string& aBaseUrl) {
  const std::string folder = RVFiles::IncludeTrailingDelimiter(aFolder);
  const std::string text = BuildFileList(folder, aBaseUrl);
  const std::string temporary = folder + ".sm_files.tmp";
  RVFiles::WriteAllBytes(temporary, text);
  if (std::rename(temporary.c_str(), (folder + "sm_files").c_str()) != 0) {
    RVFiles::DeleteFile(temporary);
    throw ERVError("Cannot write \"" + folder + "sm_files\"");
  }
  return static_cast<int>(nlohmann::json::parse(text).size());
}

}  // namespace RVPublish
