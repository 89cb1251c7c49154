#pragma once
// Reading a ZIP archive held in memory (patch archives are never unpacked to disk).
#include <cstdint>
#include <memory>
#include <string>

class TRVMemoryStream;

class TRVZipReader {
public:
  // Opens the archive held in aArchive, which must outlive the reader and stay unchanged.
  // Bytes that are not a readable ZIP archive raise ERVError with the reader's message.
  explicit TRVZipReader(const TRVMemoryStream& aArchive);
  ~TRVZipReader();
  TRVZipReader(const TRVZipReader&) = delete;
  TRVZipReader& operator=(const TRVZipReader&) = delete;

  // Number of entries, folder entries included.
  int64_t Count() const;
  // The whole content of the first entry whose name equals aName without regard to the case of
  // ASCII letters, position 0. The entry is read to its end so that its CRC-32 is checked: a
  // damaged entry raises the reader's error. A missing entry raises
  // "The specified file was not found".
  std::unique_ptr<TRVMemoryStream> ReadEntry(const std::string& aName) const;
  // The same into aInto, whose memory is reused: a worker reading many entries keeps one buffer.
  void ReadEntry(const std::string& aName, TRVMemoryStream& aInto) const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};
