// A stand-in for hdiffz.dll that lacks patch_single_compressed_diff: the loader must refuse it.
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
RV_EXPORT int32_t getSingleCompressedDiffInfo(TSingleCompressedDiffInfo*, const TStreamInput*, uint64_t) {
  return 0;
}
