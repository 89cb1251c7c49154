// The "results" entry of a patch archive: any text is read or refused with ERVError, and what is
// read writes back to a text that reads as the same results.
#include <algorithm>

#include "RVFuzzSupport.h"
#include "RV_PatchScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string text(RVFuzz::Bytes(aData, aSize));
  TRVPatchResults results;
  if (RVFuzz::Refused([&] { results = TRVPatchResults::FromText(text); })) return 0;
  for (const TRVPatchResult& result : results) {
    RV_FUZZ_CHECK(!result.Filename.empty() && result.Size >= 0 && result.Sha256.size() == 64);
    RV_FUZZ_CHECK(results.Find(result.Filename) != nullptr);
  }
  TRVPatchResults again;
  RV_FUZZ_CHECK(!RVFuzz::Refused([&] { again = TRVPatchResults::FromText(results.ToText()); }));
  RV_FUZZ_CHECK(again.Count() == results.Count());
  RV_FUZZ_CHECK(std::equal(results.begin(), results.end(), again.begin()));
  return 0;
}
