// The libgcrypt half of the crypto module (the Windows build): digests through gcry_md, Ed25519
// through gcry_pk with the EdDSA flag, base64 through the system's CryptBinaryToStringA and
// CryptStringToBinaryA. Private keys travel as PEM text of PKCS #8 (RFC 8410), the form that
// OpenSSL writes and reads, so keys move freely between the Linux and the Windows tool.
#include "RV_Crypto.h"

#include <gcrypt.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "RV_Assert.h"

namespace {

void Initialise() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) throw ERVError("The cryptographic library is too old");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

[[noreturn]] void Raise(const std::string& aWhat, gcry_error_t aError) {
  throw ERVError(aWhat + ". " + gcry_strerror(aError));
}

struct TSexpFree {
  void operator()(gcry_sexp_t aSexp) const { gcry_sexp_release(aSexp); }
};
using TSexp = std::unique_ptr<gcry_sexp, TSexpFree>;

// The bytes of the first data element of the named sub-list of aSexp ("" when there is none).
std::string Token(gcry_sexp_t aSexp, const char* aName) {
  TSexp list(gcry_sexp_find_token(aSexp, aName, 0));
  if (!list) return {};
  size_t length = 0;
  const char* data = gcry_sexp_nth_data(list.get(), 1, &length);
  return data ? std::string(data, length) : std::string();
}

// The DER form of an Ed25519 private key in PKCS #8 (RFC 8410): this prefix, then the 32-byte seed.
const std::string kPkcs8Prefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
const char* const kPemBegin = "-----BEGIN PRIVATE KEY-----";
const char* const kPemEnd = "-----END PRIVATE KEY-----";

std::string SeedOfPem(const std::string& aPem) {
  const size_t begin = aPem.find(kPemBegin);
  const size_t end = aPem.find(kPemEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) throw ERVError("Not an Ed25519 private key");
  std::string text;
  for (size_t i = begin + std::strlen(kPemBegin); i < end; ++i)
    if (aPem[i] != '\r' && aPem[i] != '\n' && aPem[i] != ' ') text += aPem[i];
  std::string der;
  try {
    der = RVCrypto::Base64Decode(text);
  } catch (const ERVError&) {
    throw ERVError("Not an Ed25519 private key");
  }
  if (der.size() != kPkcs8Prefix.size() + 32 || der.compare(0, kPkcs8Prefix.size(), kPkcs8Prefix) != 0)
    throw ERVError("Not an Ed25519 private key");
  return der.substr(kPkcs8Prefix.size());
}

std::string PemOfSeed(const std::string& aSeed) {
  const std::string body = RVCrypto::Base64Encode(kPkcs8Prefix + aSeed);
  std::string pem = std::string(kPemBegin) + "\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + kPemEnd + "\n";
}

// Ed25519 points come as 32 bytes, or with the 0x40 prefix of the uncompressed-form marker.
std::string PlainPoint(std::string aPoint) {
  if (aPoint.size() == RVCrypto::kEd25519PublicKeySize + 1 && aPoint[0] == '\x40') aPoint.erase(0, 1);
  return aPoint;
}

TSexp PrivateKeySexp(const std::string& aSeed) {
  gcry_sexp_t key = nullptr;
  const gcry_error_t error = gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                                             static_cast<int>(aSeed.size()), aSeed.data());
  if (error) Raise("Not an Ed25519 private key", error);
  return TSexp(key);
}

std::string PublicKeyOfSeed(const std::string& aSeed) {
  const TSexp key = PrivateKeySexp(aSeed);
  gcry_ctx_t context = nullptr;
  gcry_error_t error = gcry_mpi_ec_new(&context, key.get(), nullptr);
  if (error) Raise("Cannot read the public key", error);
  gcry_mpi_t point = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  gcry_ctx_release(context);
  if (!point) throw ERVError("Cannot read the public key");
  unsigned int bits = 0;
  const auto* bytes = static_cast<const char*>(gcry_mpi_get_opaque(point, &bits));
  std::string raw = bytes ? std::string(bytes, (bits + 7) / 8) : std::string();
  gcry_mpi_release(point);
  raw = PlainPoint(raw);
  if (raw.size() != RVCrypto::kEd25519PublicKeySize) throw ERVError("Cannot read the public key");
  return raw;
}

std::string Digest(void* aContext, int aAlgorithm) {
  auto handle = static_cast<gcry_md_hd_t>(aContext);
  const unsigned char* digest = gcry_md_read(handle, aAlgorithm);
  std::string text = RVCrypto::Detail::Hex(digest, gcry_md_get_algo_dlen(aAlgorithm));
  gcry_md_reset(handle);
  return text;
}

void* OpenDigest(int aAlgorithm, const char* aName) {
  Initialise();
  gcry_md_hd_t handle = nullptr;
  if (gcry_md_open(&handle, aAlgorithm, 0) != 0) throw ERVError(std::string(aName) + " digest is not available");
  return handle;
}

}  // namespace

TRVSha256::TRVSha256() : fContext(OpenDigest(GCRY_MD_SHA256, "SHA-256")) {}
TRVSha256::~TRVSha256() { gcry_md_close(static_cast<gcry_md_hd_t>(fContext)); }
void TRVSha256::Update(const void* aData, size_t aCount) {
  if (aCount) gcry_md_write(static_cast<gcry_md_hd_t>(fContext), aData, aCount);
}
std::string TRVSha256::HexDigest() { return Digest(fContext, GCRY_MD_SHA256); }

TRVMd5::TRVMd5() : fContext(OpenDigest(GCRY_MD_MD5, "MD5")) {}
TRVMd5::~TRVMd5() { gcry_md_close(static_cast<gcry_md_hd_t>(fContext)); }
void TRVMd5::Update(const void* aData, size_t aCount) {
  if (aCount) gcry_md_write(static_cast<gcry_md_hd_t>(fContext), aData, aCount);
}
std::string TRVMd5::HexDigest() { return Digest(fContext, GCRY_MD_MD5); }

namespace RVCrypto {

std::string Base64Encode(std::string_view aBytes) {
  if (aBytes.empty()) return {};
  DWORD length = 0;
  const auto* data = reinterpret_cast<const BYTE*>(aBytes.data());
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(aBytes.size()), kFlags, nullptr, &length))
    throw ERVError("Cannot write base64 text");
  std::string text(length, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(aBytes.size()), kFlags, text.data(), &length))
    throw ERVError("Cannot write base64 text");
  text.resize(length);
  while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string Base64Decode(std::string_view aText) {
  // The system's decoder skips blanks: the text is checked first, so that one key or signature
  // has exactly one text form.
  size_t padding = 0;
  if (!Detail::IsCanonicalBase64(aText, padding)) throw ERVError("Not base64 text");
  if (aText.empty()) return {};
  DWORD length = static_cast<DWORD>(aText.size() / 4 * 3);
  std::string bytes(length, '\0');
  if (!CryptStringToBinaryA(aText.data(), static_cast<DWORD>(aText.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &length, nullptr, nullptr))
    throw ERVError("Not base64 text");
  bytes.resize(length);
  return bytes;
}

TRVEd25519KeyPair Ed25519Generate() {
  Initialise();
  gcry_sexp_t parameters = nullptr, generated = nullptr;
  gcry_error_t error = gcry_sexp_build(&parameters, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))");
  if (!error) error = gcry_pk_genkey(&generated, parameters);
  gcry_sexp_release(parameters);
  if (error) Raise("Ed25519 key generation failed", error);
  const TSexp key(generated);
  const TSexp privatePart(gcry_sexp_find_token(key.get(), "private-key", 0));
  const std::string seed = privatePart ? Token(privatePart.get(), "d") : std::string();
  if (seed.size() != 32) throw ERVError("Ed25519 key generation failed");
  TRVEd25519KeyPair pair;
  pair.PrivateKeyPem = PemOfSeed(seed);
  pair.PublicKey = PublicKeyOfSeed(seed);
  return pair;
}

std::string Ed25519PublicKeyOf(const std::string& aPrivateKeyPem) {
  Initialise();
  return PublicKeyOfSeed(SeedOfPem(aPrivateKeyPem));
}

std::string Ed25519Sign(const std::string& aPrivateKeyPem, std::string_view aMessage) {
  Initialise();
  const TSexp key = PrivateKeySexp(SeedOfPem(aPrivateKeyPem));
  gcry_sexp_t data = nullptr, signed_ = nullptr;
  gcry_error_t error = gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                       static_cast<int>(aMessage.size()), aMessage.data());
  if (!error) error = gcry_pk_sign(&signed_, data, key.get());
  gcry_sexp_release(data);
  if (error) Raise("Ed25519 signing failed", error);
  const TSexp signature(signed_);
  std::string r = Token(signature.get(), "r"), s = Token(signature.get(), "s");
  if (r.size() != 32 || s.size() != 32) throw ERVError("Ed25519 signing failed");
  return r + s;
}

bool Ed25519Verify(std::string_view aPublicKey, std::string_view aMessage, std::string_view aSignature) {
  if (aPublicKey.size() != kEd25519PublicKeySize || aSignature.size() != kEd25519SignatureSize) return false;
  Initialise();
  gcry_sexp_t key = nullptr, signature = nullptr, data = nullptr;
  bool valid = false;
  if (!gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                       static_cast<int>(aPublicKey.size()), aPublicKey.data()) &&
      !gcry_sexp_build(&signature, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, aSignature.data(), 32,
                       aSignature.data() + 32) &&
      !gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                       static_cast<int>(aMessage.size()), aMessage.data()))
    valid = gcry_pk_verify(signature, data, key) == 0;
  gcry_sexp_release(key);
  gcry_sexp_release(signature);
  gcry_sexp_release(data);
  return valid;
}

}  // namespace RVCrypto
