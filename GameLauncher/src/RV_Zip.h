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

  // True when an entry of that name (compared as ReadEntry compares) exists.
  bool HasEntry(const std::string& aName) const;
  // What the archive's directory says of an entry (found as ReadEntry finds it): its size and,
  // where the archive keeps them, the Unix permission bits (else -1). A missing entry raises
  // "The specified file was not found".
  struct TEntryInfo {
    int64_t Size = 0;
    int Permissions = -1;
  };
  TEntryInfo EntryInfo(const std::string& aName) const;
  // Up to aCount bytes from the start of an entry, without reading it to its end (so without the
  // CRC-32 check); for headers.
  std::string ReadEntryHead(const std::string& aName, size_t aCount) const;

private:
  int64_t FindEntry(const std::string& aName) const;  // raises for a missing entry
  int64_t IndexOf(const std::string& aName) const;    // -1 for a missing entry

  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};
