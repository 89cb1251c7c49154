#pragma once
// Digests, signatures and their text forms, through OpenSSL's EVP interface: SHA-256 of archives
// and file lists, Ed25519 keys and signatures, base64. Callable from any thread.
#include <cstdint>
#include <string>
#include <string_view>

// SHA-256 of bytes that arrive in pieces (a download, a file being written).
class TRVSha256 {
public:
  TRVSha256();
  ~TRVSha256();
  TRVSha256(const TRVSha256&) = delete;
  TRVSha256& operator=(const TRVSha256&) = delete;
  void Update(const void* aData, size_t aCount);
  // The digest of everything so far as 64 lower-case hexadecimal digits; the object starts anew.
  std::string HexDigest();

private:
  void* fContext = nullptr;
};

namespace RVCrypto {
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view aBytes);
// Of a file's whole content, read in pieces (archives may be larger than memory); raises the file
// layer's error.
std::string FileSha256Hex(const std::string& aFilename);

// Standard base64 (RFC 4648, with padding).
std::string Base64Encode(std::string_view aBytes);
// Raises ERVError for text that is not canonical padded base64 (no blanks or line breaks).
std::string Base64Decode(std::string_view aText);

// Ed25519 (RFC 8032). Public keys are the 32 raw bytes; signatures the 64 raw bytes. Private keys
// travel as PEM text (PKCS #8, unencrypted), the form that `openssl pkey` reads.
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

struct TRVEd25519KeyPair {
  std::string PrivateKeyPem;
  std::string PublicKey;
};
TRVEd25519KeyPair Ed25519Generate();
// The public key of a private key in PEM text; raises ERVError when the text holds no Ed25519 key.
std::string Ed25519PublicKeyOf(const std::string& aPrivateKeyPem);
std::string Ed25519Sign(const std::string& aPrivateKeyPem, std::string_view aMessage);
// False for a wrong signature, a signature of the wrong size, or a public key that is not one.
bool Ed25519Verify(std::string_view aPublicKey, std::string_view aMessage, std::string_view aSignature);
}  // namespace RVCrypto
