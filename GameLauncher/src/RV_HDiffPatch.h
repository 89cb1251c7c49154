#pragma once
// The door to the binary diff library hdiffz.dll: loads and links it, proves it with a
// self-test, and creates, applies and verifies single compressed diffs.
#include <cstdint>
#include <string>

#include "RV_Callbacks.h"
#include "RV_HDiffPatchTypes.h"

class TRVStream;
class TRVMemoryStream;

class TRVHDiffPatch {
public:
  // Loads "hdiffz.dll" from the working folder, links the four entry points and runs the
  // self-test; every step is logged through aOnLog. Raises ERVError when any of it fails.
  explicit TRVHDiffPatch(TRVTextProc aOnLog);
  ~TRVHDiffPatch();
  TRVHDiffPatch(const TRVHDiffPatch&) = delete;
  TRVHDiffPatch& operator=(const TRVHDiffPatch&) = delete;

  // Writes the diff from old to new into the empty aStreamDiff, in order (a file will do). The
  // library reads both inputs into memory of its own: memory or file streams are read where they
  // are, never copied here first. Safe to call from several threads at once.
  void CreateDiffStream(TRVStream& aStreamOld, TRVStream& aStreamNew, TRVStream& aStreamDiff);
  // Applies aStreamDiff to aStreamOld into the empty aStreamNew. Any streams: the old content and
  // the diff are read where the library asks (a stream without random access of its own under a
  // lock), the new content is written in order, so files of any size need only the library's
  // 512 KiB work buffer.
  void ApplyPatch(TRVStream& aStreamOld, TRVStream& aStreamDiff, TRVStream& aStreamNew);
  // The sizes that a diff's header announces: the old content it applies to and the content it
  // makes. aDiffHead may hold only the diff's first bytes. Raises "fDLLInfoDiff error - <result>".
  struct TDiffSizes {
    int64_t OldSize = 0;
    int64_t NewSize = 0;
  };
  TDiffSizes DiffInfo(TRVStream& aDiffHead);
  // Raises "Size mismatch" / "Contents mismatch" unless the diff turns old into exactly new. The
  // result is compared with aStreamNew (read from its start) as it is made, never held whole.
  void TestPatch(TRVStream& aStreamOld, TRVStream& aStreamDiff, TRVStream& aStreamNew);

  // The match block size handed to the library for an old content of aOldSize bytes.
  static int32_t MatchBlockSize(int64_t aOldSize);
  // About how many bytes beyond the two inputs a diff creation allocates.
  static int64_t DiffMemoryNeed(int64_t aOldSize, int64_t aNewSize);

private:
  void LoadDLL();
  void SelfTest();
  void DoLog(const std::string& aText) const;

  TRVTextProc fOnLog;
  void* fLibHandle = nullptr;
  TDLLCreateDiff fDLLCreateDiff = nullptr;
  TDLLCreateDiffStream fDLLCreateDiffStream = nullptr;
  TDLLInfoDiff fDLLInfoDiff = nullptr;
  TDLLPatchDiff fDLLPatchDiff = nullptr;
};
