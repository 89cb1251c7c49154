// The Windows side of the stream module: files opened through the wide-character API with every
// sharing right (a file being read may be renamed or replaced, as on other systems), flushed with
// FlushFileBuffers.
#include "RV_Streams.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "RV_Assert.h"
#include "RV_Text.h"

void* RVBufferAllocate(size_t aBytes) {
  void* block = std::malloc(aBytes ? aBytes : 1);
  if (!block) throw std::bad_alloc();
  return block;
}

void RVBufferRelease(void* aBlock, size_t /*aBytes*/) noexcept { std::free(aBlock); }

namespace {
[[noreturn]] void RefuseToOpen(const std::string& aFilename, const std::string& aReason) {
  throw ERVError("Cannot open file \"" + aFilename + "\". " + aReason);
}

// Opens aFilename with the system's handle, then hands it to the C runtime as a FILE.
FILE* Open(const std::string& aFilename, TRVFileMode aMode) {
  const DWORD attributes = GetFileAttributesW(RVText::WidePath(aFilename).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (aMode == TRVFileMode::fmCreate)
      throw ERVError("Cannot create file \"" + aFilename + "\". " + std::strerror(EISDIR));
    RefuseToOpen(aFilename, std::strerror(EISDIR));
  }
  const DWORD access = aMode == TRVFileMode::fmOpenRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = aMode == TRVFileMode::fmCreate ? CREATE_ALWAYS : OPEN_EXISTING;
  HANDLE handle = CreateFileW(RVText::WidePath(aFilename).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const std::string reason = RVText::SystemErrorText(GetLastError());
    if (aMode == TRVFileMode::fmCreate) throw ERVError("Cannot create file \"" + aFilename + "\". " + reason);
    RefuseToOpen(aFilename, reason);
  }
  // Only ordinary files: a device or a pipe has no size and may never end.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    RefuseToOpen(aFilename, "Not a regular file");
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 _O_BINARY | (aMode == TRVFileMode::fmOpenRead ? _O_RDONLY : _O_RDWR));
  if (fd < 0) {
    CloseHandle(handle);
    RefuseToOpen(aFilename, "Too many open files");
  }
  FILE* file = _fdopen(fd, aMode == TRVFileMode::fmOpenRead ? "rb" : "r+b");
  if (!file) {
    _close(fd);
    RefuseToOpen(aFilename, "Too many open files");
  }
  return file;
}
}  // namespace

TRVFileStream::TRVFileStream(const std::string& aFilename, TRVFileMode aMode) : fFilename(aFilename) {
  // A folder opens as nothing (CreateFileW refuses it without backup semantics).
  fFile = Open(aFilename, aMode);
}

int64_t TRVFileStream::Size() const {
  // Through the C runtime, which counts bytes still in its buffer.
  const int64_t here = _ftelli64(fFile);
  _fseeki64(fFile, 0, SEEK_END);
  const int64_t size = _ftelli64(fFile);
  _fseeki64(fFile, here, SEEK_SET);
  return size;
}

int64_t TRVFileStream::Position() const { return _ftelli64(fFile); }

void TRVFileStream::Seek(int64_t aPosition) {
  if (aPosition < 0 || _fseeki64(fFile, aPosition, SEEK_SET) != 0)
    throw ERVError("Cannot seek in file \"" + fFilename + "\"");
}

void TRVFileStream::FlushBuffer(bool) {
  if (std::fflush(fFile) != 0) throw ERVError("Cannot write file \"" + fFilename + "\". " + std::strerror(errno));
}

void TRVFileStream::Flush() {
  if (std::fflush(fFile) != 0) throw ERVError("Cannot write file \"" + fFilename + "\". " + std::strerror(errno));
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fFile)))))
    throw ERVError("Cannot write file \"" + fFilename + "\". " + RVText::SystemErrorText(GetLastError()));
}
