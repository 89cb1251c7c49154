/*
 * Fixes the binary contract through which the diff library calls back into the program for its
 * data. A stream record holds a size, function pointers and the program's own pointer, and a
 * callback gets the record's address, so it can find its stream again. The record passed to
 * TDLLInfoDiff has the sizes, position and counts that TDLLPatchDiff takes as separate arguments.
 * Field order, widths and parameter order must match the DLL, as the compiler cannot check them.
 */
#pragma once
// The records and entry points that the diff library hdiffz.dll exchanges with the program,
// in the library's native 64-bit layout.
#include <cstdint>

extern "C" {

struct TStreamInput;
struct TStreamOutput;

// The range is half-open: position 100 with 16 bytes between the two pointers asks for bytes 100
// to 115. A return of 0 reports failure.
typedef int32_t (*TReadFunc)(const TStreamInput* aStream, uint64_t readFromPos, unsigned char* aOutData,
                             unsigned char* aOutDataEnd);
typedef int32_t (*TReadWriteFunc)(const TStreamOutput* aStream, uint64_t aReadFromPos, unsigned char* aOutData,
                                  unsigned char* aOutDataEnd);
typedef int32_t (*TWriteFunc)(const TStreamOutput* aStream, uint64_t aWriteToPos, const unsigned char* aData,
                              const unsigned char* aDataEnd);

struct TStreamInput {
  void* streamImport;  // the library's own slot; nil
  uint64_t StreamSize;
  TReadFunc R;
  void* ss;  // the program's stream
};

struct TStreamOutput {
  void* streamImport;
  uint64_t StreamSize;
  TReadWriteFunc RW;
  TWriteFunc W;
  void* ms;  // the program's stream written to
};

struct TMTSets {
  uint32_t threadNum;
  uint32_t threadNumForSearch;
  int32_t newDataIsMTSafe;
  int32_t oldDataIsMTSafe;
  int32_t newAndOldDataIsMTSameRes;
};

struct TSingleCompressedDiffInfo {
  uint64_t newDataSize;
  uint64_t oldDataSize;
  uint64_t uncompressedSize;
  uint64_t compressedSize;
  uint64_t diffDataPos;
  uint64_t coverCount;
  uint64_t stepMemSize;
  // Stored in place: seven 8-byte fields and these 264 bytes make 320, without tail padding.
  char compressType[264];
};

typedef TStreamInput* PStreamInput;
typedef TStreamOutput* PStreamOutput;
typedef TMTSets* PMTSets;
typedef TSingleCompressedDiffInfo* PSingleCompressedDiffInfo;

// New comes before old; both have the same types, so swapped arguments still compile and yield the
// reverse diff.
typedef void (*TDLLCreateDiff)(const unsigned char* aNewData, const unsigned char* aNewDataEnd,
                               const unsigned char* aOldData, const unsigned char* aOldDataEnd,
                               const TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                               int32_t kMinSingleMatchScore, uint32_t patchStepMemSize, uint8_t isUseBigCacheMatch,
                               void* ICoverLinesListener, uint32_t threadNum);
typedef void (*TDLLCreateDiffStream)(const TStreamInput* aNewData, const TStreamInput* aOldData,
                                     const TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                     int32_t kMatchBlockSize, uint32_t patchStepMemSize, const TMTSets* mtsets);
typedef int32_t (*TDLLInfoDiff)(TSingleCompressedDiffInfo* aDiffInfo, const TStreamInput* aDiff,
                                uint64_t aDiffInfoPos);
// stepMemSize has 32 bits here but 64 in TSingleCompressedDiffInfo, so 4 GiB or more does not fit.
typedef int32_t (*TDLLPatchDiff)(const TStreamOutput* aNewData, const TStreamInput* aOldData,
                                 const TStreamInput* aDiff, uint64_t diffData_pos, uint64_t uncompressedSize,
                                 uint64_t compressedSize, const void* decompressPlugin, uint64_t coverCount,
                                 uint32_t stepMemSize, unsigned char* temp_cache, unsigned char* temp_cache_end,
                                 void* coversListener);
}
