/*
 * Computes SHA-256 and MD5 digests, converts base64 and makes, signs and verifies Ed25519 keys and
 * messages through OpenSSL's libcrypto. Calls into the library go through the one function table
 * that Crypto() returns. The digest classes own a raw context from constructor to destructor,
 * while the free functions hold their OpenSSL objects in unique_ptr types whose deleters use the
 * same table. Keys and signatures travel as raw bytes in strings, private keys as PEM text.
 * Failures raise ERVError, but a signature that does not verify is an ordinary false.
 */
#include "RV_Crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "RV_Assert.h"
#include "RV_Library.h"

namespace {

// libcrypto's functions that the module calls, loaded at their first use (RV_Library.h).
#define RV_CRYPTO_FUNCTIONS(F) \
  F(BIO_ctrl) F(BIO_free) F(BIO_new) F(BIO_new_mem_buf) F(BIO_s_mem) F(EVP_DecodeBlock) F(EVP_DigestFinal_ex) \
  F(EVP_DigestInit_ex) F(EVP_DigestSign) F(EVP_DigestSignInit) F(EVP_DigestUpdate) F(EVP_DigestVerify) \
  F(EVP_DigestVerifyInit) F(EVP_EncodeBlock) F(EVP_MD_CTX_free) F(EVP_MD_CTX_new) F(EVP_PKEY_Q_keygen) \
  F(EVP_PKEY_free) F(EVP_PKEY_get_id) F(EVP_PKEY_get_raw_public_key) F(EVP_PKEY_new_raw_public_key) \
  F(EVP_md5) F(EVP_sha256) F(PEM_read_bio_PrivateKey) F(PEM_write_bio_PrivateKey)
// One list of names yields the members here and the table's contents in Crypto(), so a further
// libcrypto function needs only its name added to RV_CRYPTO_FUNCTIONS.
struct TCryptoApi {
  RV_CRYPTO_FUNCTIONS(RV_LIBRARY_FUNCTION)
};

const TCryptoApi& Crypto() {
  // A function-local static is initialised once even when several threads arrive together. If its
  // initialisation throws, it stays unset and the next call tries again.
  static const TCryptoApi table =
      RV_LIBRARY_TABLE(TCryptoApi, RV_CRYPTO_FUNCTIONS, "libcrypto.so.3", "the cryptographic library");
  return table;
}

struct TPKeyFree {
  void operator()(EVP_PKEY* aKey) const { Crypto().EVP_PKEY_free(aKey); }
};
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* aCtx) const { Crypto().EVP_MD_CTX_free(aCtx); }
};
struct TBioFree {
  void operator()(BIO* aBio) const { Crypto().BIO_free(aBio); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TPKeyFree>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TBio = std::unique_ptr<BIO, TBioFree>;

TMdCtx NewMdCtx() {
  TMdCtx ctx(Crypto().EVP_MD_CTX_new());
  if (!ctx) throw ERVError("Out of memory");
  return ctx;
}

// The memory BIO reads aPem in place without copying it, so aPem must outlive the BIO, which ends
// with this call.
TPKey ReadPrivateKey(const std::string& aPem) {
  TBio bio(Crypto().BIO_new_mem_buf(aPem.data(), static_cast<int>(aPem.size())));
  if (!bio) throw ERVError("Out of memory");
  TPKey key(Crypto().PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other key types too, such as RSA, so a key that parses still has to be
  // checked for its type.
  if (!key || Crypto().EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw ERVError("Not an Ed25519 private key");
  return key;
}

// length goes in as the room in the buffer and comes back as the bytes written. Both must be the
// 32 bytes of an Ed25519 public key.
std::string RawPublicKey(EVP_PKEY* aKey) {
  std::string raw(RVCrypto::kEd25519PublicKeySize, '\0');
  size_t length = raw.size();
  if (Crypto().EVP_PKEY_get_raw_public_key(aKey, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
      length != raw.size())
    throw ERVError("Cannot read the public key");
  return raw;
}

}  // namespace

TRVSha256::TRVSha256() {
  EVP_MD_CTX* ctx = Crypto().EVP_MD_CTX_new();
  if (!ctx || Crypto().EVP_DigestInit_ex(ctx, Crypto().EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is freed here by hand.
    // EVP_MD_CTX_free accepts the null of a failed allocation.
    Crypto().EVP_MD_CTX_free(ctx);
    throw ERVError("SHA-256 digest is not available");
  }
  fContext = ctx;
}

TRVSha256::~TRVSha256() { Crypto().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(fContext)); }

void TRVSha256::Update(const void* aData, size_t aCount) {
  if (aCount) Crypto().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(fContext), aData, aCount);
}

// Closes the digest and starts a new one in the same context, so the object can take another
// message. A second call without an Update between them gives the digest of no data, not the same
// value again.
std::string TRVSha256::HexDigest() {
  auto* ctx = static_cast<EVP_MD_CTX*>(fContext);
  // Room for libcrypto's longest digest; length then tells how much of it was filled, 32 bytes for
  // SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (Crypto().EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw ERVError("SHA-256 digest failed");
  Crypto().EVP_DigestInit_ex(ctx, Crypto().EVP_sha256(), nullptr);
  return RVCrypto::Detail::Hex(digest, length);
}

TRVMd5::TRVMd5() {
  EVP_MD_CTX* ctx = Crypto().EVP_MD_CTX_new();
  if (!ctx || Crypto().EVP_DigestInit_ex(ctx, Crypto().EVP_md5(), nullptr) != 1) {
    Crypto().EVP_MD_CTX_free(ctx);
    throw ERVError("MD5 digest is not available");
  }
  fContext = ctx;
}

TRVMd5::~TRVMd5() { Crypto().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(fContext)); }

void TRVMd5::Update(const void* aData, size_t aCount) {
  // An empty piece leaves the digest unchanged, so aData may be null when aCount is 0.
  if (aCount) Crypto().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(fContext), aData, aCount);
}

std::string TRVMd5::HexDigest() {
  auto* ctx = static_cast<EVP_MD_CTX*>(fContext);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (Crypto().EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw ERVError("MD5 digest failed");
  // A finalised context takes no more data until it is initialised again.
  Crypto().EVP_DigestInit_ex(ctx, Crypto().EVP_md5(), nullptr);
  return RVCrypto::Detail::Hex(digest, length);
}

namespace RVCrypto {

std::string Base64Encode(std::string_view aBytes) {
  // Every started group of 3 bytes becomes 4 characters: 32 bytes give 4 * (34 / 3) = 44, and 64
  // bytes give 88. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
  // terminator.
  std::string text(4 * ((aBytes.size() + 2) / 3), '\0');
  const int length = Crypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(aBytes.data()),
                                     static_cast<int>(aBytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string Base64Decode(std::string_view aText) {
  // The decoder itself skips blanks and does not say how much padding it met: the text is
  // checked first so that one key or signature has exactly one text form.
  size_t padding = 0;
  if (!Detail::IsCanonicalBase64(aText, padding)) throw ERVError("Not base64 text");
  std::string bytes(aText.size() / 4 * 3, '\0');
  const int length = Crypto().EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(aText.data()),
                                     static_cast<int>(aText.size()));
  // Tested before the cast below, which would turn a negative result into a huge size.
  if (length < 0) throw ERVError("Not base64 text");
  // The decoder counts padding as zero bytes: 44 characters with one "=" decode to 33, and taking
  // off the padding leaves the 32 real ones.
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

TRVEd25519KeyPair Ed25519Generate() {
  TPKey key(Crypto().EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw ERVError("Ed25519 key generation failed");
  TBio bio(Crypto().BIO_new(Crypto().BIO_s_mem()));
  // Without a cipher and passphrase the PEM text is written unencrypted, so whoever holds it holds
  // the key.
  if (!bio || Crypto().PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw ERVError("Cannot write the private key");
  char* data = nullptr;
  // data points into the BIO's own buffer and is valid only as long as the BIO, hence the copy
  // into the pair. The call is spelled out because the macro would call BIO_ctrl directly instead
  // of through the table.
  const long length = Crypto().BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);  // BIO_get_mem_data
  TRVEd25519KeyPair pair;
  pair.PrivateKeyPem.assign(data, static_cast<size_t>(length));
  pair.PublicKey = RawPublicKey(key.get());
  return pair;
}

std::string Ed25519PublicKeyOf(const std::string& aPrivateKeyPem) {
  const TPKey key = ReadPrivateKey(aPrivateKeyPem);
  return RawPublicKey(key.get());
}

std::string Ed25519Sign(const std::string& aPrivateKeyPem, std::string_view aMessage) {
  const TPKey key = ReadPrivateKey(aPrivateKeyPem);
  TMdCtx ctx = NewMdCtx();
  std::string signature(kEd25519SignatureSize, '\0');
  size_t length = signature.size();
  // No digest is named because Ed25519 hashes the message itself. It also works in one call over
  // the whole message, so there is no Update step.
  if (Crypto().EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      Crypto().EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(aMessage.data()), aMessage.size()) != 1 ||
      length != signature.size())
    throw ERVError("Ed25519 signing failed");
  return signature;
}

// A wrong size, an unusable key and a mismatch all give false; an exception comes only from a
// failure to load the library or to get memory.
bool Ed25519Verify(std::string_view aPublicKey, std::string_view aMessage, std::string_view aSignature) {
  if (aPublicKey.size() != kEd25519PublicKeySize || aSignature.size() != kEd25519SignatureSize) return false;
  const TPKey key(Crypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(aPublicKey.data()),
                                              aPublicKey.size()));
  if (!key) return false;
  TMdCtx ctx = NewMdCtx();
  // The library reports errors with 0 or negative values, so only exactly 1 counts as verified.
  return Crypto().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         Crypto().EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(aSignature.data()), aSignature.size(),
                          reinterpret_cast<const unsigned char*>(aMessage.data()), aMessage.size()) == 1;
}

}  // namespace RVCrypto
