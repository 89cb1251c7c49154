#include "RV_Streams.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "RV_Assert.h"

namespace {
std::string SystemReason(int aErrno) { return std::strerror(aErrno); }
}  // namespace

int64_t TRVStream::CopyFrom(TRVStream& aSource, size_t aBufferSize) {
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
  fData.resize(static_cast<size_t>(aSize));
  if (fPosition > aSize) fPosition = aSize;
}

void TRVMemoryStream::Clear() {
  fData.clear();
  fData.shrink_to_fit();
  fPosition = 0;
}

void TRVMemoryStream::LoadFromFile(const std::string& aFilename) {
  TRVFileStream file(aFilename, TRVFileMode::fmOpenRead);
  std::vector<uint8_t> data(static_cast<size_t>(file.Size()));
  size_t got = 0;
  while (got < data.size()) {
    const size_t n = file.Read(data.data() + got, data.size() - got);
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  fData = std::move(data);
  fPosition = 0;
}

void TRVMemoryStream::SaveToFile(const std::string& aFilename) const {
  TRVFileStream file(aFilename, TRVFileMode::fmCreate);
  file.Write(fData.data(), fData.size());
  file.Flush();
}

TRVFileStream::TRVFileStream(const std::string& aFilename, TRVFileMode aMode) : fFilename(aFilename) {
  fFile = std::fopen(aFilename.c_str(), aMode == TRVFileMode::fmOpenRead ? "rb" : "wb");
  if (!fFile) {
    const int err = errno;
    throw ERVError(std::string(aMode == TRVFileMode::fmOpenRead ? "Cannot open file \"" : "Cannot create file \"") +
                   aFilename + "\". " + SystemReason(err));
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

void TRVFileStream::Flush() {
  if (std::fflush(fFile) != 0 || fsync(fileno(fFile)) != 0) {
    const int err = errno;
    throw ERVError("Cannot write file \"" + fFilename + "\". " + SystemReason(err));
  }
}
