// The file list loader: any reply reads as bundles or is refused with ERVError, and a chain
// assembled from the bundles is connected from the installed revision to the latest one.
#include "RVFuzzSupport.h"
#include "RV_Bundles.h"

namespace {
void CheckChain(const TRVBundles& aBundles, TRVGameBranch aBranch, int32_t aFrom) {
  TRVPatchChain chain;
  chain.TryToAssemble(aBranch, aFrom, &aBundles);
  (void)chain.GetChainAsString();
  if (chain.ChainType() != TRVPatchChainType::pcCanPatch) return;
  const TRVBundle* latest = aBundles.FindLatestVersion(aBranch);
  RV_FUZZ_CHECK(latest && chain.Count() > 0);
  RV_FUZZ_CHECK(chain.Items(0).Version.VersionFrom == aFrom);
  for (int i = 1; i < chain.Count(); ++i)
    RV_FUZZ_CHECK(chain.Items(i).Version.VersionFrom == chain.Items(i - 1).Version.VersionTo);
  RV_FUZZ_CHECK(chain.Last()->Version.VersionTo == latest->Version.VersionTo);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string json(RVFuzz::Bytes(aData, aSize));
  TRVBundles bundles;
  if (RVFuzz::Refused([&] { bundles.LoadFromJsonString(json); })) return 0;
  RVFuzz::Refused([&] { (void)TRVBundle::CreateFromJson(json); });

  for (TRVGameBranch branch : {TRVGameBranch::gbStable, TRVGameBranch::gbUnstable}) {
    CheckChain(bundles, branch, 0);
    // From the first few revisions that the list names.
    for (int i = 0; i < std::min(bundles.Count(), 4); ++i) {
      CheckChain(bundles, branch, bundles.Items(i).Version.VersionFrom);
      CheckChain(bundles, branch, bundles.Items(i).Version.VersionTo);
    }
  }
  return 0;
}
