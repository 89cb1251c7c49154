#pragma once
// Digests, signatures and their text forms: SHA-256 of archives and file lists, MD5 of game files,
// Ed25519 keys and signatures, base64. Callable from any thread. The one module that knows the
// cryptographic library: OpenSSL's EVP interface (RV_Crypto_OpenSSL.cpp), libgcrypt on Windows
// (RV_Crypto_Gcrypt.cpp); RV_Crypto.cpp holds what both share.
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

// MD5 (RFC 1321) of bytes that arrive in pieces, for the hashes that patch scripts carry.
class TRVMd5 {
public:
  TRVMd5();
  ~TRVMd5();
  TRVMd5(const TRVMd5&) = delete;
  TRVMd5& operator=(const TRVMd5&) = delete;
  void Update(const void* aData, size_t aCount);
  // The digest as 32 lower-case hexadecimal digits; the object starts anew.
  std::string HexDigest();

private:
  void* fContext = nullptr;
};

// The CRC-32 of ZIP archives (zlib's), of bytes that arrive in pieces: what a full build's
// directory records for each file.
class TRVCrc32 {
public:
  void Update(const void* aData, size_t aCount);
  uint32_t Value() const { return fValue; }

private:
  uint32_t fValue = 0;
};

namespace RVCrypto {
// Of a file's whole content as 32 lower-case hexadecimal digits, read in pieces through one
// buffer per thread (a verification pass hashes many files); raises the file layer's error.
std::string FileMd5Hex(const std::string& aFilename);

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

namespace Detail {
// For the library halves: lower-case hexadecimal text of bytes; whether aText is canonical padded
// base64 (the text form that Base64Decode takes), and how many "=" end it.
std::string Hex(const void* aBytes, size_t aCount);
bool IsCanonicalBase64(std::string_view aText, size_t& aPadding);
}  // namespace Detail
}  // namespace RVCrypto
