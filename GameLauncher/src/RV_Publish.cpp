#include "RV_Publish.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_ListSignature.h"
#include "RV_Text.h"
#include "RV_Utils.h"

namespace {

const char* const kListName = "sm_files";
const char* const kSignatureName = "sm_files.sig";

// Writes aFolder + aName through a temporary file renamed over it, so that a web server serves
// the old file or the new one, never a part.
void WriteReplacing(const std::string& aFolder, const std::string& aName, const std::string& aText) {
  const std::string temporary = aFolder + "." + aName + ".tmp";
  try {
    RVFiles::WriteAllBytes(temporary, aText);
    RVFiles::MoveFileReplacing(temporary, aFolder + aName);  // replaces on Windows too
  } catch (const ERVError& e) {
    RVFiles::DeleteFile(temporary);
    throw ERVError("Cannot write \"" + aFolder + aName + "\". " + e.what());
  }
}

}  // namespace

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
    list.push_back({{"name", name},
                    {"size", FileSizeGet(folder + name)},
                    {"url", base + PercentEncode(name)},
                    {"sha256", RVCrypto::FileSha256Hex(folder + name)}});
  }
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int WriteFileList(const std::string& aFolder, const std::string& aBaseUrl) {
  const std::string folder = RVFiles::IncludeTrailingDelimiter(aFolder);
  const std::string text = BuildFileList(folder, aBaseUrl);
  WriteReplacing(folder, kListName, text);
  return static_cast<int>(nlohmann::json::parse(text).size());
}

void WriteSignature(const std::string& aFolder, const std::vector<std::string>& aPrivateKeysPem, int64_t aSerial,
                    int64_t aExpires) {
  const std::string folder = RVFiles::IncludeTrailingDelimiter(aFolder);
  const std::string list = RVFiles::ReadAllBytes(folder + kListName);
  WriteReplacing(folder, kSignatureName, TRVListSignature::NewSigned(list, aSerial, aExpires, aPrivateKeysPem).ToText());
}

int64_t NextSerial(const std::string& aFolder, int64_t aNow) {
  const std::string path = RVFiles::IncludeTrailingDelimiter(aFolder) + kSignatureName;
  if (!RVFiles::FileExists(path)) return aNow;
  int64_t previous = 0;
  try {
    previous = TRVListSignature::NewFromText(RVFiles::ReadAllBytes(path)).Serial;
  } catch (const ERVError&) {
    return aNow;  // a signature file that cannot be read is replaced
  }
  return previous >= aNow ? previous + 1 : aNow;
}

std::string MakeKey(const std::string& aPrivateKeyFile) {
  const RVCrypto::TRVEd25519KeyPair pair = RVCrypto::Ed25519Generate();
  RVFiles::WritePrivateFile(aPrivateKeyFile, pair.PrivateKeyPem);
  return RVCrypto::Base64Encode(pair.PublicKey);
}

std::string ReadPrivateKey(const std::string& aPrivateKeyFile) {
  const std::string pem = RVFiles::ReadAllBytes(aPrivateKeyFile);
  try {
    RVCrypto::Ed25519PublicKeyOf(pem);
  } catch (const ERVError&) {
    throw ERVError("\"" + aPrivateKeyFile + "\" holds no Ed25519 private key");
  }
  return pem;
}

std::string PublicKeyOf(const std::string& aPrivateKeyPem) {
  return RVCrypto::Base64Encode(RVCrypto::Ed25519PublicKeyOf(aPrivateKeyPem));
}

}  // namespace RVPublish
