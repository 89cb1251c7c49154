// The diff library through the program's adapter: any old content and any diff bytes either
// apply or are refused with ERVError. Input: two bytes (little-endian) giving the old content's
// length, the old content, then the diff. Runs where hdiffz.dll lies (the working folder).
#include <cstdio>
#include <memory>

#include "RVFuzzSupport.h"
#include "RV_HDiffPatch.h"
#include "RV_Streams.h"

namespace {
std::unique_ptr<TRVHDiffPatch> gLibrary;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loaded before the first input, so that libFuzzer sees the library's coverage from the start.
  try {
    gLibrary = std::make_unique<TRVHDiffPatch>(nullptr);
  } catch (const ERVError& e) {
    std::fprintf(stderr, "hdiffpatch_fuzz: %s (run it in the folder of hdiffz.dll)\n", e.what());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 2) return 0;
  const size_t oldSize = std::min<size_t>(aData[0] | size_t(aData[1]) << 8, aSize - 2);
  TRVMemoryStream oldStream(aData + 2, oldSize);
  TRVMemoryStream diffStream(aData + 2 + oldSize, aSize - 2 - oldSize);
  TRVMemoryStream newStream;
  if (RVFuzz::Refused([&] { gLibrary->ApplyPatch(oldStream, diffStream, newStream); })) return 0;
  // An applied diff leaves its inputs as they were.
  RV_FUZZ_CHECK(oldStream.AsText() == RVFuzz::Bytes(aData + 2, oldSize));
  return 0;
}
