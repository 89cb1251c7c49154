/*
 * Gives the streams the parts that need no system-specific code. The base class builds its
 * positioned read, exact read and copy on the virtual Seek, Read and Write; the memory stream
 * serves these from a resizable byte vector, the file stream from a C FILE. Loading and saving a
 * memory stream go through a local file stream, which closes its file when the call ends. Failures
 * detected here raise ERVError.
 */
#include "RV_Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "RV_Assert.h"

namespace {
std::string SystemReason(int aErrno) { return std::strerror(aErrno); }
}  // namespace

size_t TRVStream::ReadFromPosition(int64_t aPosition, void* aBuffer, size_t aCount) {
  if (Position() != aPosition) Seek(aPosition);
  return Read(aBuffer, aCount);
}

std::string TRVStream::ReadAt(int64_t aOffset, int64_t aCount, const char* aEndsEarly) {
  std::string bytes(static_cast<size_t>(aCount), '\0');
  Seek(aOffset);
  size_t done = 0;
  // Read may return fewer bytes than asked, so only 0 counts as the end. aCount must not be
  // negative.
  while (done < bytes.size()) {
    const size_t n = Read(bytes.data() + done, bytes.size() - done);
    if (n == 0) throw ERVError(aEndsEarly);
    done += n;
  }
  return bytes;
}

int64_t TRVStream::CopyFrom(TRVStream& aSource, size_t aBufferSize) {
  // A memory source needs no intermediate buffer; either way its position ends up where its data
  // ends. With the default buffer size, 2.5 MiB go out as writes of 1, 1 and 0.5 MiB. aBufferSize
  // must be above zero, or this loop would not advance.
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

// A position beyond the end is accepted; Read then returns 0.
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
  // Overwrites first and grows only for the rest: 5 bytes written at position 8 of 10 make the
  // size 13.
  if (end > fData.size()) fData.resize(end);
  std::memcpy(fData.data() + fPosition, aBuffer, aCount);
  fPosition = static_cast<int64_t>(end);
}

void TRVMemoryStream::SetSize(int64_t aSize) {
  const size_t before = fData.size();
  fData.resize(static_cast<size_t>(aSize));
  // The vector's allocator leaves added bytes unset, so they are zeroed here.
  if (fData.size() > before) std::memset(fData.data() + before, 0, fData.size() - before);
  if (fPosition > aSize) fPosition = aSize;
}

void TRVMemoryStream::Clear() {
  fData.clear();
  // Clearing alone would keep the capacity.
  fData.shrink_to_fit();
  fPosition = 0;
}

void TRVMemoryStream::LoadFromFile(const std::string& aFilename) {
  // Opened before fData is touched, so a failed open leaves the old content.
  TRVFileStream file(aFilename, TRVFileMode::fmOpenRead);
  // The stream's memory is reused: loading file after file into one stream allocates once. The
  // announced size is where reading starts, the file's end is where it stops: files of the
  // system (such as those below /proc) announce no size at all. One byte more than announced
  // lets an ordinary file end without growing the memory.
  constexpr size_t kFirstGrowth = 65536;
  fData.resize(static_cast<size_t>(std::max<int64_t>(file.Size(), 0)) + 1);
  size_t got = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a request for 0 bytes would look like
    // the end. With no announced size it goes from 1 byte to 65536, then doubles.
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
  // Write errors must surface here, because the destructor ignores what fclose returns.
  file.Flush();
}

TRVFileStream::~TRVFileStream() {
  if (fFile) std::fclose(fFile);
}

size_t TRVFileStream::Read(void* aBuffer, size_t aCount) {
  const size_t n = std::fread(aBuffer, 1, aCount, fFile);
  // A short count is normal at the end of the file; only the error flag makes it a failure.
  if (n < aCount && std::ferror(fFile)) {
    const int err = errno;
    throw ERVError("Cannot read file \"" + fFilename + "\". " + SystemReason(err));
  }
  return n;
}

void TRVFileStream::Write(const void* aBuffer, size_t aCount) {
  // Success may only mean that the bytes reach the FILE's buffer; later errors show when it is
  // flushed.
  if (aCount && std::fwrite(aBuffer, 1, aCount, fFile) != aCount) {
    const int err = errno;
    throw ERVError("Cannot write file \"" + fFilename + "\". " + SystemReason(err));
  }
}

