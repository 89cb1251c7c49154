#include "RV_HDiffPatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Library.h"
#include "RV_Memory.h"
#include "RV_Streams.h"
#include "RV_Utils.h"

namespace {
const char* const kLibraryName = "hdiffz.dll";
constexpr uint32_t kPatchStepMemSize = 262144;
constexpr size_t kPatchCacheSize = 524288;
constexpr int64_t kLargeOldSize = 60000000;
constexpr uint64_t kMaxReserve = uint64_t(1) << 31;
// From this old size on, the library's suffix array holds 8-byte instead of 4-byte positions.
constexpr int64_t kLargeSuffixArrayFrom = int64_t(1) << 31;

// The last blocks read of a stream without memory of its own. Applying a diff, the library reads
// the old content once for every piece of the result that it covers: in a real program's diff a
// hundred thousand pieces of a few dozen bytes, near one another (a 1 MiB cache of 64 KiB blocks
// serves 94 % of them for two releases of a 95 MB executable), each a call to the system without it.
class TRVReadCache {
public:
  // Copies aCount bytes at aPosition out of the cache, reading what it lacks from aStream in
  // whole blocks; false when the stream ends before them.
  bool Read(TRVStream& aStream, uint64_t aPosition, unsigned char* aOut, size_t aCount) {
    while (aCount > 0) {
      const TBlock* block = BlockAt(aStream, aPosition / kBlockSize * kBlockSize);
      const size_t offset = static_cast<size_t>(aPosition - block->Position);
      if (offset >= block->Size) return false;
      const size_t n = std::min(aCount, block->Size - offset);
      std::memcpy(aOut, Bytes(*block) + offset, n);
      aOut += n;
      aPosition += n;
      aCount -= n;
    }
    return true;
  }
  // Reads of this size or more go to the stream directly.
  static constexpr size_t kBlockSize = size_t(64) << 10;

private:
  static constexpr size_t kBlocks = 16;
  struct TBlock {
    uint64_t Position = 0;
    size_t Size = 0;
    uint64_t LastUse = 0;
  };

  // A block's bytes: its slot in the memory is its place in fBlocks.
  unsigned char* Bytes(const TBlock& aBlock) const {
    return fMemory.get() + static_cast<size_t>(&aBlock - fBlocks) * kBlockSize;
  }

  const TBlock* BlockAt(TRVStream& aStream, uint64_t aPosition) {
    ++fUses;
    for (TBlock& block : fBlocks)
      if (block.Position == aPosition && block.LastUse != 0) {
        block.LastUse = fUses;
        return &block;
      }
    if (!fMemory) fMemory = std::make_unique_for_overwrite<unsigned char[]>(kBlocks * kBlockSize);
    TBlock* victim = &fBlocks[0];
    for (TBlock& block : fBlocks)
      if (block.LastUse < victim->LastUse) victim = &block;
    victim->LastUse = 0;  // unusable until it is whole
    unsigned char* at = Bytes(*victim);
    size_t done = 0;
    while (done < kBlockSize) {
      const size_t n =
          aStream.ReadFromPosition(static_cast<int64_t>(aPosition + done), at + done, kBlockSize - done);
      if (n == 0) break;
      done += n;
    }
    victim->Position = aPosition;
    victim->Size = done;
    victim->LastUse = fUses;
    return victim;
  }

  std::unique_ptr<unsigned char[]> fMemory;
  TBlock fBlocks[kBlocks];
  uint64_t fUses = 0;
};

// An input record with the lock that guards a stream without random access of its own, its read
// cache, and the first error of its stream: the library is C and reports a failed read only as a
// failure, so the error waits here until the call has returned.
struct TRVInputRecord : TStreamInput {
  mutable std::mutex Lock;
  mutable TRVReadCache Cache;
  mutable std::exception_ptr Error;
};

struct TRVOutputRecord : TStreamOutput {
  std::exception_ptr Error;
};

// Raises the first error that a stream of the records met during a library call.
void RethrowStreamError(const TRVInputRecord& aFirst, const TRVInputRecord& aSecond, const TRVOutputRecord* aOutput) {
  if (aOutput && aOutput->Error) std::rethrow_exception(aOutput->Error);
  for (const TRVInputRecord* record : {&aFirst, &aSecond})
    if (record->Error) std::rethrow_exception(record->Error);
}

int32_t HandledCount(size_t aCount) {
  return static_cast<int32_t>(std::min<size_t>(aCount, std::numeric_limits<int32_t>::max()));
}

// May run on several of the library's threads at once: memory streams are copied from without
// touching their position, any other stream is read under the record's lock.
int32_t ReadInput(const TStreamInput* aStream, uint64_t aReadFromPos, unsigned char* aOutData,
                  unsigned char* aOutDataEnd) {
  const size_t count = static_cast<size_t>(aOutDataEnd - aOutData);
  if (aReadFromPos > aStream->StreamSize || count > aStream->StreamSize - aReadFromPos) return 0;
  auto* stream = static_cast<TRVStream*>(aStream->ss);
  if (const auto* memory = dynamic_cast<const TRVMemoryStream*>(stream)) {
    if (count) std::memcpy(aOutData, memory->Memory() + aReadFromPos, count);
    return HandledCount(count);
  }
  const auto* record = static_cast<const TRVInputRecord*>(aStream);
  std::lock_guard<std::mutex> lock(record->Lock);
  try {
    if (count < TRVReadCache::kBlockSize)
      return record->Cache.Read(*stream, aReadFromPos, aOutData, count) ? HandledCount(count) : 0;
    for (size_t done = 0; done < count;) {
      const size_t n = stream->ReadFromPosition(static_cast<int64_t>(aReadFromPos + done), aOutData + done, count - done);
      if (n == 0) return 0;
      done += n;
    }
  } catch (...) {
    if (!record->Error) record->Error = std::current_exception();
    return 0;
  }
  return HandledCount(count);
}

int32_t ReadBackOutput(const TStreamOutput*, uint64_t, unsigned char*, unsigned char*) {
  RV_ASSERT_MSG(false, "No one has used it yet");
  return 0;
}

// Writes come in order from the library's output cache; a memory stream grows at its end, any
// other stream (a file) is written at the position named.
int32_t WriteOutput(const TStreamOutput* aStream, uint64_t aWriteToPos, const unsigned char* aData,
                    const unsigned char* aDataEnd) {
  const size_t count = static_cast<size_t>(aDataEnd - aData);
  auto* stream = static_cast<TRVStream*>(aStream->ms);
  const int64_t end = static_cast<int64_t>(aWriteToPos + count);
  auto* memory = dynamic_cast<TRVMemoryStream*>(stream);
  if (memory && static_cast<int64_t>(aWriteToPos) == memory->Size()) {
    // The common case, writing on at the end: no zero-filling of room that is written at once.
    memory->Bytes().insert(memory->Bytes().end(), aData, aDataEnd);
    memory->Seek(end);
  } else if (memory) {
    if (memory->Size() < end) memory->SetSize(end);
    memory->Seek(static_cast<int64_t>(aWriteToPos));
    memory->Write(aData, count);
  } else {
    try {
      if (stream->Position() != static_cast<int64_t>(aWriteToPos)) stream->Seek(static_cast<int64_t>(aWriteToPos));
      stream->Write(aData, count);
    } catch (...) {
      auto* record = static_cast<TRVOutputRecord*>(const_cast<TStreamOutput*>(aStream));
      if (!record->Error) record->Error = std::current_exception();
      return 0;
    }
  }
  // The record belongs to the adapter; the library hands it back as const.
  auto* record = const_cast<TStreamOutput*>(aStream);
  record->StreamSize = std::max<uint64_t>(record->StreamSize, static_cast<uint64_t>(end));
  return HandledCount(count);
}

void InitInput(TRVInputRecord& aRecord, TRVStream& aStream) {
  aRecord.streamImport = nullptr;
  aRecord.StreamSize = static_cast<uint64_t>(aStream.Size());
  aRecord.R = &ReadInput;
  aRecord.ss = &aStream;
}

TRVOutputRecord MakeOutput(TRVStream& aStream) {
  TRVOutputRecord record{};
  record.streamImport = nullptr;
  record.StreamSize = 0;
  record.RW = &ReadBackOutput;
  record.W = &WriteOutput;
  record.ms = &aStream;
  return record;
}

int ElapsedMs(std::chrono::steady_clock::time_point aStart) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - aStart).count());
}

std::string HexAddress(void* aAddress) {
  char text[32];
  std::snprintf(text, sizeof text, "%.8llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(aAddress)));
  return text;
}

// The output of a test application: compares what it is given with the expected content as it
// arrives, and remembers whether it differed and how much came.
class TRVComparingStream : public TRVStream {
public:
  explicit TRVComparingStream(TRVStream& aExpected) : fExpected(aExpected) { fExpected.Seek(0); }
  int64_t Size() const override { return fWritten; }
  int64_t Position() const override { return fWritten; }
  void Seek(int64_t aPosition) override {
    if (aPosition != fWritten) throw ERVError("The diff library wrote its result out of order");
  }
  size_t Read(void*, size_t) override { throw ERVError("The diff library read back its result"); }
  void Write(const void* aBuffer, size_t aCount) override {
    fWritten += static_cast<int64_t>(aCount);
    if (fDiffers) return;
    fBuffer.resize(aCount);
    size_t got = 0;
    while (got < aCount) {
      const size_t n = fExpected.Read(fBuffer.data() + got, aCount - got);
      if (n == 0) break;
      got += n;
    }
    fDiffers = got != aCount || std::memcmp(fBuffer.data(), aBuffer, aCount) != 0;
  }
  bool Differs() const { return fDiffers; }

private:
  TRVStream& fExpected;
  std::vector<uint8_t> fBuffer;
  int64_t fWritten = 0;
  bool fDiffers = false;
};

void RefuseWithoutMemory(int64_t aOldSize, int64_t aNewSize) {
  const int64_t need = TRVHDiffPatch::DiffMemoryNeed(aOldSize, aNewSize);
  const int64_t available = RVMemory::AvailableBytes();
  if (available >= 0 && need > available)
    throw ERVError("Not enough memory to create the diff: about " + ByteSizeToText(need) + " needed, " +
                   ByteSizeToText(available) + " available");
}
}  // namespace

TRVHDiffPatch::TRVHDiffPatch(TRVTextProc aOnLog) : fOnLog(std::move(aOnLog)) {
  try {
    LoadDLL();
    SelfTest();
  } catch (...) {
    RVLibrary::Free(fLibHandle);
    fLibHandle = nullptr;
    throw;
  }
}

TRVHDiffPatch::~TRVHDiffPatch() {
  if (fLibHandle) RVLibrary::Free(fLibHandle);
}

int32_t TRVHDiffPatch::MatchBlockSize(int64_t aOldSize) { return aOldSize < kLargeOldSize ? 8 : 64; }

int64_t TRVHDiffPatch::DiffMemoryNeed(int64_t aOldSize, int64_t aNewSize) {
  // Copies of both inputs, the old content's suffix array, and the new content's difference
  // buffers and the serialised diff. The library's suffix array takes 4 bytes a byte up to
  // 2^31 - 1 bytes of old content and 8 bytes a byte above (its large-array mode).
  const int64_t suffixArrayWidth = aOldSize >= kLargeSuffixArrayFrom ? 8 : 4;
  return (1 + suffixArrayWidth) * aOldSize + 4 * aNewSize;
}

void TRVHDiffPatch::LoadDLL() {
  if (!RVFiles::FileExists(kLibraryName)) throw ERVError(std::string("Error - ") + kLibraryName + " not found");
  DoLog(std::string("Loading \"") + kLibraryName + "\"");
  // Loaded by its path in the working folder, never searched for elsewhere.
  std::string error;
  fLibHandle = RVLibrary::Load(std::string("./") + kLibraryName, error);
  if (!fLibHandle) throw ERVError("DLL was NOT loaded - " + error);
  if (!error.empty()) throw ERVError("Error in the DLL loading - " + error);

  void* createDiff = RVLibrary::Symbol(fLibHandle, "create_single_compressed_diff");
  void* createDiffStream = RVLibrary::Symbol(fLibHandle, "create_single_compressed_diff_stream");
  void* infoDiff = RVLibrary::Symbol(fLibHandle, "getSingleCompressedDiffInfo");
  void* patchDiff = RVLibrary::Symbol(fLibHandle, "patch_single_compressed_diff");
  if (!createDiff || !createDiffStream || !infoDiff || !patchDiff)
    throw ERVError("Could not get process address in the DLL");
  fDLLCreateDiff = reinterpret_cast<TDLLCreateDiff>(createDiff);
  fDLLCreateDiffStream = reinterpret_cast<TDLLCreateDiffStream>(createDiffStream);
  fDLLInfoDiff = reinterpret_cast<TDLLInfoDiff>(infoDiff);
  fDLLPatchDiff = reinterpret_cast<TDLLPatchDiff>(patchDiff);

  DoLog("Linked create_single_compressed_diff at \"$" + HexAddress(createDiff) + "\"");
  DoLog("Linked create_single_compressed_diff_stream at \"$" + HexAddress(createDiffStream) + "\"");
  DoLog("Linked getSingleCompressedDiffInfo at \"$" + HexAddress(infoDiff) + "\"");
  DoLog("Linked patch_single_compressed_diff at \"$" + HexAddress(patchDiff) + "\"");
}

void TRVHDiffPatch::SelfTest() {
  static const char kOld[] = "01234567890123456789ABCDefgh";
  static const char kNew[] = "01234012340123401234abcdEFGH";
  const size_t size = sizeof(kOld) - 1;

  TRVMemoryStream oldStream(kOld, size);
  TRVMemoryStream newStream(kNew, size);
  TRVMemoryStream diffStream;
  CreateDiffStream(oldStream, newStream, diffStream);

  TRVMemoryStream oldAgain(kOld, size);
  TRVMemoryStream result;
  diffStream.Seek(0);
  ApplyPatch(oldAgain, diffStream, result);

  result.Seek(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(result.Size()));
  if (!bytes.empty()) result.Read(bytes.data(), bytes.size());
  if (bytes.size() != size || std::memcmp(bytes.data(), kNew, size) != 0) throw ERVError("DLL self-test - Fail");
  DoLog("DLL self-test - Ok");
}

void TRVHDiffPatch::CreateDiffStream(TRVStream& aStreamOld, TRVStream& aStreamNew, TRVStream& aStreamDiff) {
  const auto start = std::chrono::steady_clock::now();
  RV_ASSERT_MSG(aStreamDiff.Size() == 0, "Diff stream must be empty");

  TRVInputRecord oldRecord, newRecord;
  InitInput(oldRecord, aStreamOld);
  InitInput(newRecord, aStreamNew);
  TRVOutputRecord diffRecord = MakeOutput(aStreamDiff);
  const auto oldSize = static_cast<int64_t>(oldRecord.StreamSize);
  const auto newSize = static_cast<int64_t>(newRecord.StreamSize);

  DoLog("Creating diff_stream for " + ByteSizeToText(oldSize) + " <-> " + ByteSizeToText(newSize));
  RefuseWithoutMemory(oldSize, newSize);
  const TMTSets mtsets{4, 4, 1, 1, 1};
  try {
    fDLLCreateDiffStream(&newRecord, &oldRecord, &diffRecord, nullptr, MatchBlockSize(oldSize), kPatchStepMemSize,
                         &mtsets);
  } catch (const ERVError&) {
    throw;
  } catch (const std::exception& e) {
    // A stream's own error says more than the library's report of it.
    RethrowStreamError(oldRecord, newRecord, &diffRecord);
    // The library reports its failures (memory, a failing stream) as standard exceptions.
    throw ERVError(std::string("Diff creation failed - ") + e.what());
  }
  DoLog("  .. created " + ByteSizeToText(aStreamDiff.Size()) + " in " + std::to_string(ElapsedMs(start)) + "ms");
}

TRVHDiffPatch::TDiffSizes TRVHDiffPatch::DiffInfo(TRVStream& aDiffHead) {
  TRVInputRecord diffRecord;
  InitInput(diffRecord, aDiffHead);
  TSingleCompressedDiffInfo info{};
  const int32_t infoResult = fDLLInfoDiff(&info, &diffRecord, 0);
  RethrowStreamError(diffRecord, diffRecord, nullptr);
  if (infoResult != 1) throw ERVError("fDLLInfoDiff error - " + std::to_string(infoResult));
  constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (info.oldDataSize > kLargest || info.newDataSize > kLargest) throw ERVError("Range check error");
  return {static_cast<int64_t>(info.oldDataSize), static_cast<int64_t>(info.newDataSize)};
}

void TRVHDiffPatch::ApplyPatch(TRVStream& aStreamOld, TRVStream& aStreamDiff, TRVStream& aStreamNew) {
  const auto start = std::chrono::steady_clock::now();
  DoLog("Applying diff for " + ByteSizeToText(aStreamOld.Size()) + " + " + ByteSizeToText(aStreamDiff.Size()));

  TRVInputRecord oldRecord, diffRecord;
  InitInput(oldRecord, aStreamOld);
  InitInput(diffRecord, aStreamDiff);
  RV_ASSERT_MSG(aStreamNew.Size() == 0, "New stream must be empty");
  TRVOutputRecord newRecord = MakeOutput(aStreamNew);

  TSingleCompressedDiffInfo info{};
  const int32_t infoResult = fDLLInfoDiff(&info, &diffRecord, 0);
  RethrowStreamError(oldRecord, diffRecord, nullptr);
  if (infoResult != 1) throw ERVError("fDLLInfoDiff error - " + std::to_string(infoResult));
  if (info.stepMemSize > std::numeric_limits<uint32_t>::max()) throw ERVError("Range check error");

  // The result grows in many writes; room for all of it at once spares the copies of each
  // regrowth. Only address space is taken, and no more than a stream may hold. The header's size
  // is believed only as far as the inputs go: a real result is seldom larger than old content and
  // diff together, and a larger one grows as it is written.
  if (auto* memory = dynamic_cast<TRVMemoryStream*>(&aStreamNew)) {
    const uint64_t inputs = static_cast<uint64_t>(aStreamOld.Size()) + static_cast<uint64_t>(aStreamDiff.Size());
    memory->Bytes().reserve(static_cast<size_t>(std::min({info.newDataSize, inputs, kMaxReserve})));
  }
  // Not cleared: the library writes before it reads, and a small patch touches only a few of its
  // pages (clearing them all costs a page fault each, at every start's self-test too).
  const auto workBuffer = std::make_unique_for_overwrite<unsigned char[]>(kPatchCacheSize);
  const int32_t patchResult =
      fDLLPatchDiff(&newRecord, &oldRecord, &diffRecord, info.diffDataPos, info.uncompressedSize,
                    info.compressedSize, nullptr, info.coverCount, static_cast<uint32_t>(info.stepMemSize),
                    workBuffer.get(), workBuffer.get() + kPatchCacheSize, nullptr);
  RethrowStreamError(oldRecord, diffRecord, &newRecord);
  if (patchResult != 1) throw ERVError("fDLLPatchDiff error - " + std::to_string(patchResult));
  DoLog("  .. applied " + ByteSizeToText(aStreamDiff.Size()) + " in " + std::to_string(ElapsedMs(start)) + "ms");
}

void TRVHDiffPatch::TestPatch(TRVStream& aStreamOld, TRVStream& aStreamDiff, TRVStream& aStreamNew) {
  TRVComparingStream result(aStreamNew);
  ApplyPatch(aStreamOld, aStreamDiff, result);
  if (result.Size() != aStreamNew.Size()) throw ERVError("Size mismatch");
  DoLog("Verifying diff for " + ByteSizeToText(aStreamOld.Size()) + " + " + ByteSizeToText(aStreamDiff.Size()) +
        " == " + ByteSizeToText(aStreamNew.Size()));
  if (result.Differs()) throw ERVError("Contents mismatch");
}

void TRVHDiffPatch::DoLog(const std::string& aText) const {
  if (fOnLog) fOnLog(aText);
}
