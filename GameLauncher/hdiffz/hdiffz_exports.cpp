// The four entry points of hdiffz.dll, with C linkage and the argument lists of HDiffPatch 4.6
// to 4.11 (native layout of the stream records), carried out by the HDiffPatch 3.1.1 sources
// built beside this file.
//
// What differs from 4.x:
//  - 3.1.1 has no stream-mode diff: create_single_compressed_diff_stream reads both inputs into
//    memory and runs the memory-mode diff (about six times the old size in memory, one thread;
//    the match block size and the thread settings have no effect).
//  - No compression or decompression plug-ins and no cover listeners are built in: a request for
//    one throws (creation) or fails (patching). Diffs are "HDIFFSF20" without compression.
//  - Patching adds the checks that 3.1.1 leaves out: the diff's header must describe the old
//    stream and the arguments, the diff data must end exactly at the end of the diff stream, the
//    result must have exactly the header's new size, and no read or write may leave its stream.
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "hdiffpatch_renames.h"
#include "HDiff/diff.h"
#include "HPatch/patch.h"
#undef getSingleCompressedDiffInfo
#undef patch_single_compressed_diff
#undef create_single_compressed_diff

#include "RV_HDiffPatchTypes.h"

#ifdef _WIN32
// Undecorated C names (a 64-bit DLL has one calling convention, the C one); nothing else exported.
#define HDIFFZ_EXPORT extern "C" __declspec(dllexport)
#else
#define HDIFFZ_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
constexpr size_t kIOStep = size_t(1) << 20;
constexpr char kSingleDiffMagic[] = "HDIFFSF20&";
constexpr size_t kSingleDiffMagicLength = sizeof(kSingleDiffMagic) - 1;
// The longest header: magic, compression type with its terminator, six packed integers.
constexpr uint64_t kMaxHeaderSize = kSingleDiffMagicLength + hpatch_kMaxPluginTypeLength + 1 + 6 * hpatch_kMaxPackedUIntBytes;

bool FitsIn(uint64_t aPosition, uint64_t aCount, uint64_t aSize) {
  return aPosition <= aSize && aCount <= aSize - aPosition;
}

// The caller's input record seen as a 3.1.1 stream that refuses reads outside the stream.
struct TInputBridge {
  hpatch_TStreamInput Base{};
  const TStreamInput* Source;

  explicit TInputBridge(const TStreamInput* aSource) : Source(aSource) {
    Base.streamImport = this;
    Base.streamSize = aSource->StreamSize;
    Base.read = &Read;
  }
  static hpatch_BOOL Read(const hpatch_TStreamInput* aStream, hpatch_StreamPos_t aPos, unsigned char* aOut,
                          unsigned char* aOutEnd) {
    const auto* self = static_cast<const TInputBridge*>(aStream->streamImport);
    const uint64_t count = static_cast<uint64_t>(aOutEnd - aOut);
    if (!FitsIn(aPos, count, aStream->streamSize)) return hpatch_FALSE;
    if (count == 0) return hpatch_TRUE;
    return self->Source->R(self->Source, aPos, aOut, aOutEnd) != 0 ? hpatch_TRUE : hpatch_FALSE;
  }
};

// The caller's output record seen as a 3.1.1 stream of a fixed size.
struct TOutputBridge {
  hpatch_TStreamOutput Base{};
  const TStreamOutput* Target;

  TOutputBridge(const TStreamOutput* aTarget, uint64_t aSize) : Target(aTarget) {
    Base.streamImport = this;
    Base.streamSize = aSize;
    Base.read_writed = nullptr;
    Base.write = &Write;
  }
  static hpatch_BOOL Write(const hpatch_TStreamOutput* aStream, hpatch_StreamPos_t aPos, const unsigned char* aData,
                           const unsigned char* aDataEnd) {
    const auto* self = static_cast<const TOutputBridge*>(aStream->streamImport);
    const uint64_t count = static_cast<uint64_t>(aDataEnd - aData);
    if (!FitsIn(aPos, count, aStream->streamSize)) return hpatch_FALSE;
    if (count == 0) return hpatch_TRUE;
    return self->Target->W(self->Target, aPos, aData, aDataEnd) != 0 ? hpatch_TRUE : hpatch_FALSE;
  }
};

std::vector<unsigned char> ReadWhole(const TStreamInput* aStream) {
  if (aStream->StreamSize > std::numeric_limits<size_t>::max()) throw std::runtime_error("hdiffz: input too large");
  std::vector<unsigned char> data(static_cast<size_t>(aStream->StreamSize));
  for (size_t at = 0; at < data.size();) {
    const size_t step = std::min(kIOStep, data.size() - at);
    if (aStream->R(aStream, at, data.data() + at, data.data() + at + step) == 0)
      throw std::runtime_error("hdiffz: reading an input stream failed");
    at += step;
  }
  return data;
}

void WriteWhole(const TStreamOutput* aStream, const std::vector<unsigned char>& aData) {
  for (size_t at = 0; at < aData.size();) {
    const size_t step = std::min(kIOStep, aData.size() - at);
    if (aStream->W(aStream, at, aData.data() + at, aData.data() + at + step) == 0)
      throw std::runtime_error("hdiffz: writing the diff failed");
    at += step;
  }
}

void CreateDiff(const unsigned char* aNew, const unsigned char* aNewEnd, const unsigned char* aOld,
                const unsigned char* aOldEnd, const TStreamOutput* aOutDiff, const void* aCompress,
                int aMinSingleMatchScore, uint32_t aPatchStepMemSize) {
  if (aCompress) throw std::runtime_error("hdiffz: built without compression plug-ins");
  std::vector<unsigned char> diff;
  hdp311_create_single_compressed_diff(aNew, aNewEnd, aOld, aOldEnd, diff, nullptr, nullptr, aMinSingleMatchScore,
                                       aPatchStepMemSize, false);
  WriteWhole(aOutDiff, diff);
}

// Finds the header that ends at aDiffDataPos, wherever the caller placed it in the stream.
bool ReadHeaderBefore(const hpatch_TStreamInput* aDiff, uint64_t aDiffDataPos, hpatch_singleCompressedDiffInfo& aInfo) {
  if (aDiffDataPos > aDiff->streamSize) return false;
  const uint64_t from = aDiffDataPos > kMaxHeaderSize ? aDiffDataPos - kMaxHeaderSize : 0;
  std::vector<unsigned char> window(static_cast<size_t>(aDiffDataPos - from));
  if (window.size() < kSingleDiffMagicLength) return false;
  if (!aDiff->read(aDiff, from, window.data(), window.data() + window.size())) return false;
  for (size_t at = window.size() - kSingleDiffMagicLength + 1; at-- > 0;) {
    if (std::memcmp(window.data() + at, kSingleDiffMagic, kSingleDiffMagicLength) != 0) continue;
    hpatch_singleCompressedDiffInfo info;
    if (hdp311_getSingleCompressedDiffInfo(&info, aDiff, from + at) && from + at + info.diffDataPos == aDiffDataPos) {
      aInfo = info;
      return true;
    }
  }
  return false;
}
}  // namespace

HDIFFZ_EXPORT void create_single_compressed_diff(const unsigned char* aNewData, const unsigned char* aNewDataEnd,
                                                 const unsigned char* aOldData, const unsigned char* aOldDataEnd,
                                                 const TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                                 int32_t kMinSingleMatchScore, uint32_t patchStepMemSize,
                                                 uint8_t /*isUseBigCacheMatch*/, void* ICoverLinesListener,
                                                 uint32_t /*threadNum*/) {
  if (ICoverLinesListener) throw std::runtime_error("hdiffz: built without cover listeners");
  CreateDiff(aNewData, aNewDataEnd, aOldData, aOldDataEnd, aOutDiff, hdiff_TCompress, kMinSingleMatchScore,
             patchStepMemSize);
}

HDIFFZ_EXPORT void create_single_compressed_diff_stream(const TStreamInput* aNewData, const TStreamInput* aOldData,
                                                        const TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                                        int32_t /*kMatchBlockSize*/, uint32_t patchStepMemSize,
                                                        const TMTSets* /*mtsets*/) {
  if (hdiff_TCompress) throw std::runtime_error("hdiffz: built without compression plug-ins");
  const std::vector<unsigned char> newData = ReadWhole(aNewData);
  const std::vector<unsigned char> oldData = ReadWhole(aOldData);
  CreateDiff(newData.data(), newData.data() + newData.size(), oldData.data(), oldData.data() + oldData.size(),
             aOutDiff, nullptr, kMinSingleMatchScore_default, patchStepMemSize);
}

HDIFFZ_EXPORT int32_t getSingleCompressedDiffInfo(TSingleCompressedDiffInfo* aDiffInfo, const TStreamInput* aDiff,
                                                  uint64_t aDiffInfoPos) {
  TInputBridge diff(aDiff);
  if (aDiffInfoPos > diff.Base.streamSize) return 0;
  hpatch_singleCompressedDiffInfo info;
  if (!hdp311_getSingleCompressedDiffInfo(&info, &diff.Base, aDiffInfoPos)) return 0;
  aDiffInfo->newDataSize = info.newDataSize;
  aDiffInfo->oldDataSize = info.oldDataSize;
  aDiffInfo->uncompressedSize = info.uncompressedSize;
  aDiffInfo->compressedSize = info.compressedSize;
  aDiffInfo->diffDataPos = info.diffDataPos;
  aDiffInfo->coverCount = info.coverCount;
  aDiffInfo->stepMemSize = info.stepMemSize;
  static_assert(sizeof(aDiffInfo->compressType) >= sizeof(info.compressType));
  std::memcpy(aDiffInfo->compressType, info.compressType, sizeof(info.compressType));
  aDiffInfo->compressType[sizeof(info.compressType)] = '\0';
  return 1;
}

HDIFFZ_EXPORT int32_t patch_single_compressed_diff(const TStreamOutput* aNewData, const TStreamInput* aOldData,
                                                   const TStreamInput* aDiff, uint64_t diffData_pos,
                                                   uint64_t uncompressedSize, uint64_t compressedSize,
                                                   const void* /*decompressPlugin*/, uint64_t coverCount,
                                                   uint32_t stepMemSize, unsigned char* temp_cache,
                                                   unsigned char* temp_cache_end, void* coversListener) {
  if (coversListener || compressedSize != 0) return 0;
  TInputBridge oldData(aOldData);
  TInputBridge diff(aDiff);
  hpatch_singleCompressedDiffInfo info;
  if (!ReadHeaderBefore(&diff.Base, diffData_pos, info)) return 0;
  if (info.uncompressedSize != uncompressedSize || info.compressedSize != compressedSize ||
      info.coverCount != coverCount || info.stepMemSize != stepMemSize)
    return 0;
  if (info.oldDataSize != oldData.Base.streamSize) return 0;
  if (!FitsIn(diffData_pos, uncompressedSize, diff.Base.streamSize) ||
      diffData_pos + uncompressedSize != diff.Base.streamSize)
    return 0;
  TOutputBridge newData(aNewData, info.newDataSize);
  return hdp311_patch_single_compressed_diff(&newData.Base, &oldData.Base, &diff.Base, diffData_pos,
                                             uncompressedSize, nullptr, coverCount, stepMemSize, temp_cache,
                                             temp_cache_end)
             ? 1
             : 0;
}
