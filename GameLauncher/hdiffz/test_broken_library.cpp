// Stand-ins for hdiffz.dll that the loader must refuse: one lacks patch_single_compressed_diff,
// the other (RV_WRONG_RESULT) has all four entry points but patches wrongly, which the self-test
// finds.
#include "RV_HDiffPatchTypes.h"

#ifdef _WIN32
// Undecorated C names (a 64-bit DLL has one calling convention, the C one); nothing else exported.
#define RV_EXPORT extern "C" __declspec(dllexport)
#else
#define RV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

RV_EXPORT void create_single_compressed_diff(const unsigned char*, const unsigned char*, const unsigned char*,
                                             const unsigned char*, const TStreamOutput*, const void*, int32_t,
                                             uint32_t, uint8_t, void*, uint32_t) {}
RV_EXPORT void create_single_compressed_diff_stream(const TStreamInput*, const TStreamInput*,
                                                    const TStreamOutput*, const void*, int32_t, uint32_t,
                                                    const TMTSets*) {}
RV_EXPORT int32_t getSingleCompressedDiffInfo(TSingleCompressedDiffInfo* aInfo, const TStreamInput*, uint64_t) {
#ifdef RV_WRONG_RESULT
  *aInfo = TSingleCompressedDiffInfo{};
  aInfo->newDataSize = aInfo->oldDataSize = 28;
  return 1;
#else
  (void)aInfo;
  return 0;
#endif
}

#ifdef RV_WRONG_RESULT
// Reads the header as a real diff would have it, then writes as many zero bytes as it announces.
RV_EXPORT int32_t patch_single_compressed_diff(const TStreamOutput* aNewData, const TStreamInput*,
                                               const TStreamInput*, uint64_t, uint64_t, uint64_t, const void*,
                                               uint64_t, uint32_t, unsigned char*, unsigned char*, void*) {
  static const unsigned char kZeros[28] = {};
  return aNewData->W(aNewData, 0, kZeros, kZeros + sizeof kZeros) == sizeof kZeros ? 1 : 0;
}
#endif
