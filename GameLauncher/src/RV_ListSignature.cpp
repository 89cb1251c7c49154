/*
 * Signs a file list with Ed25519 and decides whether a list and its separate JSON signature text
 * may be accepted. NewSigned and Check both build the signed bytes through Message, so the serial
 * and the expiry time are covered along with the list itself. ToText and NewFromText carry the
 * result as JSON, with keys and signatures in base64. Check reads no state: its caller passes in
 * the time and the highest serial accepted so far, and gets back the list's serial. That number is
 * kept between runs in a small JSON file under the root path, through ReadHighestSerial and
 * RecordSerial.
 */
#include "RV_ListSignature.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "RV_Assert.h"
#include "RV_Bundles.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_Text.h"

using nlohmann::json;

namespace {

constexpr int32_t kVersion = 1;

// A number such as 1.0 is refused, since JSON parsing stores it as floating point. The unsigned
// test refuses values above INT64_MAX, for example 9223372036854775808, which would otherwise turn
// negative in the conversion.
int64_t ReadInteger(const json& aObject, const char* aKey) {
  const auto it = aObject.find(aKey);
  if (it == aObject.end()) throw ERVError(std::string("no \"") + aKey + "\"");
  if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<uint64_t>() <= INT64_MAX))
    return it->get<int64_t>();
  throw ERVError(std::string("\"") + aKey + "\" is not a whole number");
}

std::string ReadBase64(const json& aObject, const char* aKey) {
  const auto it = aObject.find(aKey);
  if (it == aObject.end() || !it->is_string()) throw ERVError(std::string("a signature without \"") + aKey + "\"");
  try {
    return RVCrypto::Base64Decode(it->get_ref<const std::string&>());
  } catch (const ERVError&) {
    throw ERVError(std::string("\"") + aKey + "\" is not base64");
  }
}

bool IsSha256Text(const std::string& aText) {
  if (aText.size() != 64) return false;
  for (char c : aText)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// Signer and checker must produce identical bytes here, so changing even one character of this
// header invalidates every signature already issued. The numbers are plain decimal and the blank
// line ends the header, so header and list cannot run into each other.
std::string TRVListSignature::Message(std::string_view aFileList, int64_t aSerial, int64_t aExpires) {
  std::string message = "Stonemoor file list\nversion " + std::to_string(kVersion) + "\nserial " +
                        std::to_string(aSerial) + "\nexpires " + std::to_string(aExpires) + "\n\n";
  message.append(aFileList);
  return message;
}

TRVListSignature TRVListSignature::NewSigned(std::string_view aFileList, int64_t aSerial, int64_t aExpires,
                                             const std::vector<std::string>& aPrivateKeysPem) {
  TRVListSignature result;
  result.Serial = aSerial;
  result.Expires = aExpires;
  const std::string message = Message(aFileList, aSerial, aExpires);
  // Each signature is stored with the public key derived from its private key, because Check finds
  // the signatures worth verifying by that key. Without private keys the result holds no
  // signatures, and Check refuses it.
  for (const std::string& key : aPrivateKeysPem)
    result.Signatures.push_back({RVCrypto::Ed25519PublicKeyOf(key), RVCrypto::Ed25519Sign(key, message)});
  return result;
}

TRVListSignature TRVListSignature::NewFromText(const std::string& aText) {
  json object;
  try {
    object = json::parse(aText);
  } catch (const json::exception& e) {
    throw ERVError(std::string("not JSON (") + e.what() + ")");
  }
  if (!object.is_object()) throw ERVError("not a JSON object");
  TRVListSignature result;
  const int64_t version = ReadInteger(object, "version");
  // Compared while still 64 bits wide, so that the narrowing below cannot turn a large number into
  // a known version.
  if (version != kVersion) throw ERVError("unknown version " + std::to_string(version));
  result.Version = static_cast<int32_t>(version);
  result.Serial = ReadInteger(object, "serial");
  result.Expires = ReadInteger(object, "expires");
  const auto signatures = object.find("signatures");
  // An empty array passes here; Check then refuses it because no key matches.
  if (signatures == object.end() || !signatures->is_array()) throw ERVError("no \"signatures\"");
  for (const json& entry : *signatures) {
    if (!entry.is_object()) throw ERVError("a signature is not a JSON object");
    result.Signatures.push_back({ReadBase64(entry, "key"), ReadBase64(entry, "signature")});
  }
  return result;
}

std::string TRVListSignature::ToText() const {
  json signatures = json::array();
  for (const TSignature& s : Signatures)
    signatures.push_back({{"key", RVCrypto::Base64Encode(s.PublicKey)}, {"signature", RVCrypto::Base64Encode(s.Signature)}});
  const json object = {{"version", Version}, {"serial", Serial}, {"expires", Expires}, {"signatures", signatures}};
  return object.dump(2) + "\n";
}

namespace RVListSignature {

// Splits at semicolons and skips blank items: "A; ;B" gives A and B, and an empty text gives no
// keys. One bad item fails the whole text.
std::vector<std::string> ParsePublicKeys(const std::string& aText) {
  std::vector<std::string> keys;
  size_t start = 0;
  for (;;) {
    const size_t end = aText.find(';', start);
    const std::string item = RVText::Trim(std::string_view(aText).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!item.empty()) {
      std::string key;
      try {
        key = RVCrypto::Base64Decode(item);
      } catch (const ERVError&) {
      }
      // A failed decode leaves the key empty, so this one size test refuses both bad base64 and a
      // key of the wrong length.
      if (key.size() != RVCrypto::kEd25519PublicKeySize) throw ERVError("Not an Ed25519 public key: " + item);
      keys.push_back(key);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return keys;
}

// The order matters: expiry and serial come from the signature text itself, so they are judged
// only after a signature covering them has verified.
int64_t Check(std::string_view aFileList, const std::string& aSignatureText, const std::vector<std::string>& aPublicKeys,
              int64_t aNow, int64_t aHighestSerial) {
  TRVListSignature signature;
  try {
    signature = TRVListSignature::NewFromText(aSignatureText);
  } catch (const ERVError& e) {
    throw ERVError(std::string("The file list's signature cannot be read: ") + e.what());
  }
  const std::string message = TRVListSignature::Message(aFileList, signature.Serial, signature.Expires);
  bool trusted = false;
  bool verified = false;
  for (const auto& s : signature.Signatures) {
    for (const std::string& key : aPublicKeys) {
      // Only keys from aPublicKeys count; the key named in the signature text merely selects among
      // them. One valid signature is enough, so a list signed with two keys passes for a launcher
      // that knows either.
      if (s.PublicKey != key) continue;
      trusted = true;
      verified = verified || RVCrypto::Ed25519Verify(key, message, s.Signature);
    }
  }
  if (!trusted) throw ERVError("The file list is not signed with a key that this launcher trusts");
  if (!verified) throw ERVError("The file list's signature is not valid");
  // The expiry second itself is already too late: with Expires 1000, 999 passes and 1000 is
  // refused.
  if (aNow >= signature.Expires) throw ERVError("The file list expired on " + UtcText(signature.Expires));
  // An equal serial passes, so the current list can be checked again: after 7 was accepted, 7
  // passes and 6 is refused.
  if (signature.Serial < aHighestSerial)
    throw ERVError("The file list is older than one accepted before (serial " + std::to_string(signature.Serial) +
                   ", accepted " + std::to_string(aHighestSerial) + ")");
  return signature.Serial;
}

void CheckBundleHashes(const TRVBundles& aBundles) {
  for (int i = 0; i < aBundles.Count(); ++i) {
    const TRVBundle& bundle = aBundles.Items(i);
    // Only bundles located on the server need a hash here; others are passed over.
    if (bundle.Location == TRVBundleLocation::blServer && !IsSha256Text(bundle.Sha256))
      throw ERVError("The file list gives no SHA-256 for \"" + bundle.Name + "\"");
  }
}

int64_t ReadHighestSerial(const std::string& aRootPath) {
  const std::string path = aRootPath + kStateFileName;
  if (!RVFiles::FileExists(path)) return 0;
  try {
    const json state = json::parse(RVFiles::ReadAllBytes(path));
    const auto it = state.find("highest_serial");
    if (it != state.end() && it->is_number_integer()) return it->get<int64_t>();
  } catch (const std::exception&) {
  }
  return 0;
}

void RecordSerial(const std::string& aRootPath, int64_t aSerial) {
  // The stored serial only ever rises, and an equal one causes no write.
  if (aSerial <= ReadHighestSerial(aRootPath)) return;
  const std::string text = json{{"highest_serial", aSerial}}.dump() + "\n";
  try {
    // Through the file layer (a game folder may have any name: UTF-16 at the system's API), and on
    // the disk, folder entry included, like the journal: a power cut must not take the rollback
    // protection back to an older serial.
    RVFiles::WriteFileDurably(aRootPath + kStateFileName, text);
  } catch (const std::exception& e) {
    throw ERVError(std::string("Cannot record the file list's serial in \"") + kStateFileName + "\": " + e.what());
  }
}

std::string UtcText(int64_t aSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds(aSeconds)};
  // Rounds down, not towards zero, so times before 1970 also get the right day: -1 gives
  // 1969-12-31 23:59:59 UTC.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(time - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace RVListSignature
