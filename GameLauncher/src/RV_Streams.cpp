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

int64_t TRVStream::CopyFrom(TRVStream& aSource, size_t aBufferSize) {
  if (auto* memory = dynamic_cast<TRVMemoryStream*>(&aSource)) {
    // Straight from the source's memory, in pieces of the buffer's size.
    int64_t total = 0;
    while (memory->Position() < memory->Size()) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(aBufferSize),
                                                             memory->Size() - memory->Position()));
      Write(memory->Memory() + memory->Position(), n);
      memory->Seek(memory->Position() + static_cast<int64_t>(n));
      total += static_cast<int64_t>(n);
    }
    return total;
  }
  std::vector<uint8_t> buffer(aBufferSize);
  int64_t total = 0;
  for (;;) {
    const size_t n = aSource.Read(buffer.data(), buffer.size());
    if (n == 0) break;
    Write(buffer.data(), n);
    total += static_cast<int64_t>(n);
  }
  return total;
}

TRVMemoryStream::TRVMemoryStream(const void* aData, size_t aCount)
    : fData(static_cast<const uint8_t*>(aData), static_cast<const uint8_t*>(aData) + aCount) {}

void TRVMemoryStream::Seek(int64_t aPosition) {
  if (aPosition < 0) throw ERVError("Stream seek before its start");
  fPosition = aPosition;
}

size_t TRVMemoryStream::Read(void* aBuffer, size_t aCount) {
  if (fPosition >= Size()) return 0;
  const size_t n = std::min<size_t>(aCount, static_cast<size_t>(Size() - fPosition));
  std::memcpy(aBuffer, fData.data() + fPosition, n);
  fPosition += static_cast<int64_t>(n);
  return n;
}

void TRVMemoryStream::Write(const void* aBuffer, size_t aCount) {
  if (aCount == 0) return;
  const size_t end = static_cast<size_t>(fPosition) + aCount;
  if (end > fData.size()) fData.resize(end);
  std::memcpy(fData.data() + fPosition, aBuffer, aCount);
  fPosition = static_cast<int64_t>(end);
}

void TRVMemoryStream::SetSize(int64_t aSize) {
  const size_t before = fData.size();
  fData.resize(static_cast<size_t>(aSize));
  if (fData.size() > before) std::memset(fData.data() + before, 0, fData.size() - before);
  if (fPosition > aSize) fPosition = aSize;
}

void TRVMemoryStream::Clear() {
  fData.clear();
  fData.shrink_to_fit();
  fPosition = 0;
}

void TRVMemoryStream::LoadFromFile(const std::string& aFilename) {
  TRVFileStream file(aFilename, TRVFileMode::fmOpenRead);
  // The stream's memory is reused: loading file after file into one stream allocates once. The
  // announced size is where reading starts, the file's end is where it stops: files of the
  // system (such as those below /proc) announce no size at all. One byte more than announced
  // lets an ordinary file end without growing the memory.
  constexpr size_t kFirstGrowth = 65536;
  fData.resize(static_cast<size_t>(std::max<int64_t>(file.Size(), 0)) + 1);
  size_t got = 0;
  for (;;) {
    if (got == fData.size()) fData.resize(std::max(fData.size() * 2, kFirstGrowth));
    const size_t n = file.Read(fData.data() + got, fData.size() - got);
    if (n == 0) break;
    got += n;
  }
  fData.resize(got);
  fPosition = 0;
}

void TRVMemoryStream::SaveToFile(const std::string& aFilename) const {
  TRVFileStream file(aFilename, TRVFileMode::fmCreate);
  file.Write(fData.data(), fData.size());
  file.Flush();
}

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

TRVFileStream::~TRVFileStream() {
  if (fFile) std::fclose(fFile);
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

size_t TRVFileStream::Read(void* aBuffer, size_t aCount) {
  const size_t n = std::fread(aBuffer, 1, aCount, fFile);
  if (n < aCount && std::ferror(fFile)) {
    const int err = errno;
    throw ERVError("Cannot read file \"" + fFilename + "\". " + SystemReason(err));
  }
  return n;
}

void TRVFileStream::Write(const void* aBuffer, size_t aCount) {
  if (aCount && std::fwrite(aBuffer, 1, aCount, fFile) != aCount) {
    const int err = errno;
    throw ERVError("Cannot write file \"" + fFilename + "\". " + SystemReason(err));
  }
}

void TRVFileStream::FlushBuffer() {
  if (std::fflush(fFile) != 0) {
    const int err = errno;
    throw ERVError("Cannot write file \"" + fFilename + "\". " + SystemReason(err));
  }
  sync_file_range(fileno(fFile), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint: failures show at the sync
}

void TRVFileStream::Flush() {
  if (std::fflush(fFile) != 0 || fsync(fileno(fFile)) != 0) {
    const int err = errno;
    throw ERVError("Cannot write file \"" + fFilename + "\". " + SystemReason(err));
  }
}
