#include <gtest/gtest.h>

#include "RVTestSupport.h"
#include "RV_Crypto.h"

namespace {

std::string FromHex(const std::string& aHex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) bytes += static_cast<char>(std::stoi(aHex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

TEST(Crypto, Sha256OfBytesAndOfFiles) {
  EXPECT_EQ(RVCrypto::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(RVCrypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file of several read pieces gives the digest of its whole content.
  RVTest::TempDir dir;
  std::string content;
  for (int i = 0; i < 700000; ++i) content += std::to_string(i % 97);
  RVTest::WriteFile(dir / "big.bin", content);
  EXPECT_GT(content.size(), size_t{1} << 20);
  EXPECT_EQ(RVCrypto::FileSha256Hex(dir / "big.bin"), RVCrypto::Sha256Hex(content));
  EXPECT_ANY_THROW(RVCrypto::FileSha256Hex(dir / "missing.bin"));
}

TEST(Crypto, Base64BothWaysAndOnlyItsCanonicalText) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(RVCrypto::Base64Encode(bytes), text);
    EXPECT_EQ(RVCrypto::Base64Decode(text), bytes) << text;
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v YmFy", "Zm=v", "Zm9*", "Zm9vYmFy\n", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RVTest::ErrorOf([&] { RVCrypto::Base64Decode(bad); }), "Not base64 text");
  }
}

TEST(Crypto, Ed25519VerifiesTheStandardsVectors) {
  // RFC 8032, section 7.1, tests 1 and 2.
  struct TVector {
    std::string PublicKey, Message, Signature;
  };
  const TVector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
       "00d291612bb0c00"},
  };
  for (const TVector& v : vectors) {
    const std::string key = FromHex(v.PublicKey), message = FromHex(v.Message), signature = FromHex(v.Signature);
    EXPECT_TRUE(RVCrypto::Ed25519Verify(key, message, signature));
    EXPECT_FALSE(RVCrypto::Ed25519Verify(key, message + "x", signature));
  }
}

TEST(Crypto, Ed25519SignsWithAGeneratedKeyAndRefusesEveryChange) {
  const RVCrypto::TRVEd25519KeyPair pair = RVCrypto::Ed25519Generate();
  const RVCrypto::TRVEd25519KeyPair other = RVCrypto::Ed25519Generate();
  EXPECT_EQ(pair.PublicKey.size(), RVCrypto::kEd25519PublicKeySize);
  EXPECT_EQ(pair.PrivateKeyPem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(RVCrypto::Ed25519PublicKeyOf(pair.PrivateKeyPem), pair.PublicKey);
  EXPECT_NE(other.PublicKey, pair.PublicKey);

  const std::string message = "the list";
  const std::string signature = RVCrypto::Ed25519Sign(pair.PrivateKeyPem, message);
  EXPECT_EQ(signature.size(), RVCrypto::kEd25519SignatureSize);
  EXPECT_TRUE(RVCrypto::Ed25519Verify(pair.PublicKey, message, signature));
  std::string flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(RVCrypto::Ed25519Verify(pair.PublicKey, message, flipped));
  EXPECT_FALSE(RVCrypto::Ed25519Verify(pair.PublicKey, "the lisT", signature));
  EXPECT_FALSE(RVCrypto::Ed25519Verify(other.PublicKey, message, signature));
  EXPECT_FALSE(RVCrypto::Ed25519Verify(pair.PublicKey, message, signature.substr(1)));
  EXPECT_FALSE(RVCrypto::Ed25519Verify(pair.PublicKey.substr(1), message, signature));

  for (const std::string& notAKey : {std::string(), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n"), pair.PublicKey}) {
    EXPECT_EQ(RVTest::ErrorOf([&] { RVCrypto::Ed25519Sign(notAKey, message); }), "Not an Ed25519 private key");
  }
}
