#include "RV_Streams.h"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "RV_Assert.h"

namespace {
#if defined(__SANITIZE_ADDRESS__)
#define RV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RV_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef RV_ADDRESS_SANITIZER
// Under AddressSanitizer every block comes from the checked heap, so that a read or write past a
// stream's end is caught however large the stream is.
constexpr size_t kHugePage = SIZE_MAX;
#else
constexpr size_t kHugePage = size_t(2) << 20;
#endif
}  // namespace

void* RVBufferAllocate(size_t aBytes) {
  if (aBytes < kHugePage) {
    void* block = std::malloc(aBytes ? aBytes : 1);
    if (!block) throw std::bad_alloc();
    return block;
  }
  const size_t length = (aBytes + kHugePage - 1) / kHugePage * kHugePage;
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  madvise(block, length, MADV_HUGEPAGE);  // a hint; without huge pages it works all the same
  return block;
}

void RVBufferRelease(void* aBlock, size_t aBytes) noexcept {
  if (aBytes < kHugePage)
    std::free(aBlock);
  else
    munmap(aBlock, (aBytes + kHugePage - 1) / kHugePage * kHugePage);
}

namespace {
std::string SystemReason(int aErrno) { return std::strerror(aErrno); }
}  // namespace

namespace {
[[noreturn]] void RefuseToOpen(const std::string& aFilename, const std::string& aReason) {
  throw ERVError("Cannot open file \"" + aFilename + "\". " + aReason);
}

// Opens an existing regular file for reading. A folder, a FIFO, a device or a socket is refused:
// their sizes mean nothing, and a FIFO or a device may never end. The open itself does not wait
// (a FIFO without a writer); reads wait as usual.
FILE* OpenRegularFileForReading(const std::string& aFilename) {
  const int fd = ::open(aFilename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) RefuseToOpen(aFilename, SystemReason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    RefuseToOpen(aFilename, SystemReason(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    RefuseToOpen(aFilename, S_ISDIR(st.st_mode) ? SystemReason(EISDIR) : std::string("Not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  FILE* file = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!file) {
    const int err = errno;
    ::close(fd);
    RefuseToOpen(aFilename, SystemReason(err));
  }
  return file;
}
}  // namespace

TRVFileStream::TRVFileStream(const std::string& aFilename, TRVFileMode aMode) : fFilename(aFilename) {
  if (aMode == TRVFileMode::fmOpenRead) {
    fFile = OpenRegularFileForReading(aFilename);
    fReadOnly = true;
    return;
  }
  if (aMode == TRVFileMode::fmOpenWrite) {
    fFile = std::fopen(aFilename.c_str(), "r+b");
    if (!fFile) RefuseToOpen(aFilename, SystemReason(errno));
    return;
  }
  fFile = std::fopen(aFilename.c_str(), "wb");
  if (!fFile) {
    const int err = errno;
    throw ERVError("Cannot create file \"" + aFilename + "\". " + SystemReason(err));
  }
}

int64_t TRVFileStream::Size() const {
  const int64_t here = ftello(fFile);
  fseeko(fFile, 0, SEEK_END);
  const int64_t size = ftello(fFile);
  fseeko(fFile, here, SEEK_SET);
  return size;
}

int64_t TRVFileStream::Position() const { return ftello(fFile); }

void TRVFileStream::Seek(int64_t aPosition) {
  if (fseeko(fFile, aPosition, SEEK_SET) != 0) throw ERVError("Cannot seek in file \"" + fFilename + "\"");
}

// One pread instead of a seek, a read and the position's query: the diff library reads the old
// content and the diff in tens of thousands of pieces where it needs them. Nothing is written
// through a read-only stream, so its buffer never holds bytes that the file lacks.
size_t TRVFileStream::ReadFromPosition(int64_t aPosition, void* aBuffer, size_t aCount) {
  if (!fReadOnly) return TRVStream::ReadFromPosition(aPosition, aBuffer, aCount);
  auto* bytes = static_cast<uint8_t*>(aBuffer);
  size_t done = 0;
  while (done < aCount) {
    const ssize_t n = ::pread(fileno(fFile), bytes + done, aCount - done, static_cast<off_t>(aPosition + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw ERVError("Cannot read file \"" + fFilename + "\". " + SystemReason(err));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void TRVFileStream::FlushBuffer(bool aStartWriting) {
  if (std::fflush(fFile) != 0) {
    const int err = errno;
    throw ERVError("Cannot write file \"" + fFilename + "\". " + SystemReason(err));
  }
  // A hint: failures show at the sync.
  if (aStartWriting) sync_file_range(fileno(fFile), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void TRVFileStream::Flush() {
  if (std::fflush(fFile) != 0 || fsync(fileno(fFile)) != 0) {
    const int err = errno;
    throw ERVError("Cannot write file \"" + fFilename + "\". " + SystemReason(err));
  }
}
