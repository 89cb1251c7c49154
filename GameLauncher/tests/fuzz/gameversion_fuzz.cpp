// Version texts and the "version" file: any text gives a version, a known version's text reads
// back as the same version, and any bytes in the file read without failing.
#include "RVFuzzSupport.h"
#include "RVTestSupport.h"
#include "RV_GameVersion.h"

namespace {
bool Known(const TRVGameVersion& aVersion) {
  return aVersion.VersionTo != 0 && aVersion.Branch != TRVGameBranch::gbUnknown;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static RVTest::TempDir dir;
  const std::string text(RVFuzz::Bytes(aData, aSize));

  const TRVGameVersion version = TRVGameVersion::NewFromString(text);
  const std::string shown = version.GetVersionString();
  if (Known(version)) RV_FUZZ_CHECK(TRVGameVersion::NewFromString(shown) == version);
  else RV_FUZZ_CHECK(shown == "Unknown");

  RVTest::WriteFile(dir / "version", text);
  const TRVGameVersion fromFile = TRVGameVersion::NewFromPath(dir.Path());
  if (Known(fromFile)) {
    fromFile.SaveToFile(dir.Path());
    RV_FUZZ_CHECK(TRVGameVersion::NewFromPath(dir.Path()) == fromFile);
  }
  return 0;
}
