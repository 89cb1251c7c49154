#pragma once
// The file list's signature, "sm_files.sig" beside "sm_files" on the update server, and the
// launcher's checks of a signed list: a trusted key, no expiry, no rollback.
//
// sm_files.sig is a JSON object (UTF-8); keys that a reader does not know are ignored:
//   {
//     "version": 1,                        the form of the signed message below
//     "serial": 1718000000,                higher at every publish (the time of publishing)
//     "expires": 1720592000,               seconds since 1970-01-01 UTC; refused from then on
//     "signatures": [                      one per signing key (two while keys are rotated)
//       {"key": "<base64 Ed25519 public key>", "signature": "<base64 Ed25519 signature>"}
//     ]
//   }
// Each signature is an Ed25519 signature of the message
//   "Stonemoor file list\n" "version 1\n" "serial <serial>\n" "expires <expires>\n" "\n"
// followed by the exact bytes of sm_files (numbers in decimal): the list, its serial and its
// expiry are bound together, so none of them can be changed or paired with another.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TRVBundles;

struct TRVListSignature {
  struct TSignature {
    std::string PublicKey;  // raw bytes
    std::string Signature;  // raw bytes
  };

  int32_t Version = 1;
  int64_t Serial = 0;
  int64_t Expires = 0;
  std::vector<TSignature> Signatures;

  // The message that the signatures sign.
  static std::string Message(std::string_view aFileList, int64_t aSerial, int64_t aExpires);
  // Signs aFileList with every private key (PEM text).
  static TRVListSignature NewSigned(std::string_view aFileList, int64_t aSerial, int64_t aExpires,
                                    const std::vector<std::string>& aPrivateKeysPem);
  // Reads the text of sm_files.sig; raises ERVError naming what is wrong.
  static TRVListSignature NewFromText(const std::string& aText);
  // The text of sm_files.sig.
  std::string ToText() const;
};

namespace RVListSignature {
// The launcher's public keys from their text form: base64 keys separated by ";" (blanks and
// empty items are skipped). Raises ERVError for an item that is not an Ed25519 public key.
std::vector<std::string> ParsePublicKeys(const std::string& aText);

// Checks a file list against its signature file for a launcher that trusts aPublicKeys (raw) at
// the time aNow (seconds since 1970 UTC), after it accepted lists up to aHighestSerial. Returns the
// list's serial; raises ERVError with the reason of a refusal: the signature file cannot be read,
// no signature by a trusted key verifies, the list has expired, or its serial is lower.
int64_t Check(std::string_view aFileList, const std::string& aSignatureText,
              const std::vector<std::string>& aPublicKeys, int64_t aNow, int64_t aHighestSerial);

// Every server bundle of a signed list must carry its SHA-256 (64 hexadecimal digits): the
// signature covers the archives only through them. Raises ERVError naming the first without.
void CheckBundleHashes(const TRVBundles& aBundles);

// The highest serial accepted so far, kept in the state file aRootPath + kStateFileName; 0 when
// there is none or it cannot be read.
inline constexpr const char* kStateFileName = "Launcher.state";
int64_t ReadHighestSerial(const std::string& aRootPath);
// Records aSerial when it is higher than the recorded one. The file is replaced in one step (a
// complete new file renamed over the old one) and is on the disk, folder entry included, when this
// returns (RVFiles::WriteFileDurably), so a crash or power cut leaves the old or the new state.
// Raises ERVError when it cannot be written.
void RecordSerial(const std::string& aRootPath, int64_t aSerial);

// "2024-07-10 06:13:20 UTC".
std::string UtcText(int64_t aSeconds);
// Seconds since 1970 UTC.
int64_t Now();
}  // namespace RVListSignature
