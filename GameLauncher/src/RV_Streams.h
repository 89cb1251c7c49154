#pragma once
// Byte streams: a memory stream (archives, diffs and file contents held in memory) and a file
// stream. Sizes and positions are 64-bit.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Memory for stream contents. Growing it leaves the new bytes as they come (the stream writes them
// at once), and large blocks are asked of the system in huge pages where it offers them: filling
// tens of megabytes page by page costs more than the work done on them.
void* RVBufferAllocate(size_t aBytes);
void RVBufferRelease(void* aBlock, size_t aBytes) noexcept;

template <typename T>
class TRVBufferAllocator {
public:
  using value_type = T;
  TRVBufferAllocator() = default;
  template <typename U>
  TRVBufferAllocator(const TRVBufferAllocator<U>&) noexcept {}
  T* allocate(size_t aCount) { return static_cast<T*>(RVBufferAllocate(aCount * sizeof(T))); }
  void deallocate(T* aBlock, size_t aCount) noexcept { RVBufferRelease(aBlock, aCount * sizeof(T)); }
  template <typename U, typename... A>
  void construct(U* aAt, A&&... aArgs) {
    if constexpr (sizeof...(A) == 0)
      ::new (static_cast<void*>(aAt)) U;  // no zeroing: the bytes are written right after
    else
      ::new (static_cast<void*>(aAt)) U(std::forward<A>(aArgs)...);
  }
  template <typename U>
  bool operator==(const TRVBufferAllocator<U>&) const noexcept { return true; }
};

using TRVBytes = std::vector<uint8_t, TRVBufferAllocator<uint8_t>>;

class TRVStream {
public:
  virtual ~TRVStream() = default;
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  virtual void Seek(int64_t aPosition) = 0;
  // Reads up to aCount bytes from the position; returns how many were read (0 at the end).
  virtual size_t Read(void* aBuffer, size_t aCount) = 0;
  // Writes all aCount bytes at the position or raises ERVError.
  virtual void Write(const void* aBuffer, size_t aCount) = 0;
  // Reads up to aCount bytes from aPosition; returns how many were read (0 at the end). The
  // stream's own position afterwards is unspecified. A file opened for reading only reads in one
  // call to the system, without moving its position.
  virtual size_t ReadFromPosition(int64_t aPosition, void* aBuffer, size_t aCount);
  // Copies everything from aSource's position to its end; returns the byte count.
  int64_t CopyFrom(TRVStream& aSource, size_t aBufferSize = 1 << 20);
  // Exactly aCount bytes at aOffset; a stream that ends before raises ERVError(aEndsEarly).
  std::string ReadAt(int64_t aOffset, int64_t aCount, const char* aEndsEarly);
};

class TRVMemoryStream : public TRVStream {
public:
  TRVMemoryStream() = default;
  explicit TRVMemoryStream(const std::vector<uint8_t>& aData) : fData(aData.begin(), aData.end()) {}
  TRVMemoryStream(const void* aData, size_t aCount);

  int64_t Size() const override { return static_cast<int64_t>(fData.size()); }
  int64_t Position() const override { return fPosition; }
  void Seek(int64_t aPosition) override;
  size_t Read(void* aBuffer, size_t aCount) override;
  void Write(const void* aBuffer, size_t aCount) override;

  // Grows with zeros or cuts; the position stays unless it lies beyond the new end.
  void SetSize(int64_t aSize);
  void Clear();
  const uint8_t* Memory() const { return fData.data(); }
  uint8_t* Memory() { return fData.data(); }
  const TRVBytes& Bytes() const { return fData; }
  // The whole content seen as bytes of text.
  std::string_view AsText() const { return {reinterpret_cast<const char*>(fData.data()), fData.size()}; }
  TRVBytes& Bytes() { return fData; }

  // Replaces the content with the whole file, reusing the stream's memory; position 0. Raises the
  // file layer's error.
  void LoadFromFile(const std::string& aFilename);
  // Writes the whole content to the file, creating or replacing it.
  void SaveToFile(const std::string& aFilename) const;

private:
  TRVBytes fData;
  int64_t fPosition = 0;
};

enum class TRVFileMode { fmOpenRead, fmCreate, fmOpenWrite };

class TRVFileStream : public TRVStream {
public:
  // fmOpenRead opens an existing file read-only; fmCreate creates or truncates it; fmOpenWrite
  // opens an existing file for reading and writing, keeping its content (position 0).
  // Failures raise ERVError with "Cannot open file "<name>". <reason>" / "Cannot create file ...".
  TRVFileStream(const std::string& aFilename, TRVFileMode aMode);
  ~TRVFileStream() override;
  TRVFileStream(const TRVFileStream&) = delete;
  TRVFileStream& operator=(const TRVFileStream&) = delete;

  int64_t Size() const override;
  int64_t Position() const override;
  void Seek(int64_t aPosition) override;
  size_t Read(void* aBuffer, size_t aCount) override;
  void Write(const void* aBuffer, size_t aCount) override;
  // Flushes to the disk and raises on a write error (a full disk shows here at the latest).
  void Flush();
  // Hands the buffered bytes to the system and raises on a write error, and lets the system start
  // writing them to the disk without waiting for it (RVFiles::SyncFile waits later). A file that
  // is removed soon after passes false: its bytes need not reach the disk at all.
  void FlushBuffer(bool aStartWriting = true);
#ifndef _WIN32
  size_t ReadFromPosition(int64_t aPosition, void* aBuffer, size_t aCount) override;
#endif

private:
  std::string fFilename;
  FILE* fFile = nullptr;
  bool fReadOnly = false;
};
