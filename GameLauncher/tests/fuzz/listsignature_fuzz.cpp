// The file list's signature file, sm_files.sig: any bytes are read or refused with ERVError, what
// is read writes back to a text that reads as the same, and a launcher's check never accepts a
// list for a key whose private half the input cannot know.
#include "RVFuzzSupport.h"
#include "RV_Crypto.h"
#include "RV_ListSignature.h"

namespace {
bool Same(const TRVListSignature& a, const TRVListSignature& b) {
  if (a.Version != b.Version || a.Serial != b.Serial || a.Expires != b.Expires || a.Signatures.size() != b.Signatures.size())
    return false;
  for (size_t i = 0; i < a.Signatures.size(); ++i)
    if (a.Signatures[i].PublicKey != b.Signatures[i].PublicKey || a.Signatures[i].Signature != b.Signatures[i].Signature)
      return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // Made once, in this process: no input can carry a signature by it.
  static const RVCrypto::TRVEd25519KeyPair kTrusted = RVCrypto::Ed25519Generate();
  const std::string text(RVFuzz::Bytes(aData, aSize));

  TRVListSignature signature;
  if (!RVFuzz::Refused([&] { signature = TRVListSignature::NewFromText(text); })) {
    TRVListSignature again;
    RV_FUZZ_CHECK(!RVFuzz::Refused([&] { again = TRVListSignature::NewFromText(signature.ToText()); }));
    RV_FUZZ_CHECK(Same(signature, again));
  }
  const bool accepted = !RVFuzz::Refused([&] {
    RVListSignature::Check("[]", text, {kTrusted.PublicKey}, RVListSignature::Now(), 0);
  });
  RV_FUZZ_CHECK(!accepted);
  return 0;
}
