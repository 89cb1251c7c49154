#include "RV_Crypto.h"

#include <zlib.h>

#include <vector>

#include "RV_Library.h"
#include "RV_Streams.h"

namespace {
// zlib, loaded at its first use (RV_Library.h).
#define RV_ZLIB_FUNCTIONS(F) F(crc32_z)
struct TZlibApi {
  RV_ZLIB_FUNCTIONS(RV_LIBRARY_FUNCTION)
};

const TZlibApi& Zlib() {
  static const TZlibApi table = RV_LIBRARY_TABLE(TZlibApi, RV_ZLIB_FUNCTIONS, "libz.so.1", "the zlib library");
  return table;
}
}  // namespace

void TRVCrc32::Update(const void* aData, size_t aCount) {
  fValue = static_cast<uint32_t>(Zlib().crc32_z(fValue, static_cast<const Bytef*>(aData), aCount));
}

namespace RVCrypto {

namespace Detail {
std::string Hex(const void* aBytes, size_t aCount) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(aBytes);
  std::string text;
  text.reserve(aCount * 2);
  for (size_t i = 0; i < aCount; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool IsCanonicalBase64(std::string_view aText, size_t& aPadding) {
  const auto isBase64Char = [](char aChar) {
    return (aChar >= 'A' && aChar <= 'Z') || (aChar >= 'a' && aChar <= 'z') || (aChar >= '0' && aChar <= '9') ||
           aChar == '+' || aChar == '/';
  };
  aPadding = 0;
  while (aPadding < 2 && aPadding < aText.size() && aText[aText.size() - 1 - aPadding] == '=') ++aPadding;
  bool valid = aText.size() % 4 == 0;
  for (size_t i = 0; valid && i < aText.size() - aPadding; ++i) valid = isBase64Char(aText[i]);
  return valid;
}
}  // namespace Detail

namespace {
// The digest of a file's whole content, read through one buffer per thread.
template <typename TDigest>
std::string FileDigest(const std::string& aFilename, std::vector<uint8_t>& aBuffer) {
  TRVFileStream file(aFilename, TRVFileMode::fmOpenRead);
  TDigest digest;
  for (size_t n; (n = file.Read(aBuffer.data(), aBuffer.size())) > 0;) digest.Update(aBuffer.data(), n);
  return digest.HexDigest();
}
}  // namespace

std::string Sha256Hex(std::string_view aBytes) {
  TRVSha256 hash;
  hash.Update(aBytes.data(), aBytes.size());
  return hash.HexDigest();
}

std::string FileSha256Hex(const std::string& aFilename) {
  std::vector<uint8_t> buffer(1 << 20);
  return FileDigest<TRVSha256>(aFilename, buffer);
}

std::string FileMd5Hex(const std::string& aFilename) {
  static thread_local std::vector<uint8_t> buffer(1 << 17);
  return FileDigest<TRVMd5>(aFilename, buffer);
}

}  // namespace RVCrypto
