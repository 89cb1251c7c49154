#pragma once
// Reading a ZIP archive, from a file where it lies or held in memory. Entries are read as
// streams: their content never has to fit in memory, and what an entry delivers must match the
// size that the archive's directory gives for it.
#include <cstdint>
#include <climits>
#include <memory>
#include <string>

class TRVMemoryStream;
class TRVStream;
struct zip_source;
struct zip_error;

class TRVZipReader {
public:
  // Opens the archive held in aArchive, which must outlive the reader and stay unchanged.
  // Bytes that are not a readable ZIP archive raise ERVError with the reader's message.
  explicit TRVZipReader(const TRVMemoryStream& aArchive);
  // Opens the archive file aFilename, read where it lies (never loaded whole). The file must stay
  // unchanged while the reader exists.
  explicit TRVZipReader(const std::string& aFilename);
  // Opens the archive that aArchive holds (any seekable stream of the archive's size; it must
  // outlive the reader and stay unchanged): the repair reads a full build made of the parts that
  // it fetched. A read that the stream refuses fails as a damaged archive would.
  explicit TRVZipReader(TRVStream& aArchive);
  ~TRVZipReader();
  TRVZipReader(const TRVZipReader&) = delete;
  TRVZipReader& operator=(const TRVZipReader&) = delete;

  // Number of entries, folder entries included.
  int64_t Count() const;
  // The whole content of the first entry whose name equals aName without regard to the case of
  // ASCII letters, position 0. The entry is read to its end so that its CRC-32 is checked: a
  // damaged entry raises the reader's error. A missing entry raises
  // "The specified file was not found". The content must have exactly the entry's listed size,
  // else "Entry (<name>) holds more data than the archive says" or "Entry (<name>) ends after
  // <n> of its <size> bytes". An entry listed larger than aMaxSize raises
  // "Entry (<name>) is larger than <size text>" before anything is read.
  std::unique_ptr<TRVMemoryStream> ReadEntry(const std::string& aName, int64_t aMaxSize = INT64_MAX) const;
  // The same into aInto, whose memory is reused: a worker reading many entries keeps one buffer.
  void ReadEntry(const std::string& aName, TRVMemoryStream& aInto, int64_t aMaxSize = INT64_MAX) const;
  // Streams the entry's whole content into aTo (at its position) through one buffer of aBufferSize
  // bytes, with the checks of ReadEntry; returns the byte count.
  int64_t CopyEntry(const std::string& aName, TRVStream& aTo, size_t aBufferSize = size_t(1) << 20) const;
  // The entry as a read-only stream of its listed size, decompressed as it is read. Reading on
  // from the position is cheap; a seek backwards starts the entry anew. Reading its last byte
  // checks the end: the entry's CRC-32 and that no data follows (the errors of ReadEntry). The
  // stream must not outlive the reader.
  std::unique_ptr<TRVStream> OpenEntry(const std::string& aName) const;

  // True when an entry of that name (compared as ReadEntry compares) exists.
  bool HasEntry(const std::string& aName) const;
  // What the archive's directory says of an entry (found as ReadEntry finds it): its size and,
  // where the archive keeps them, the Unix permission bits (else -1). A missing entry raises
  // "The specified file was not found".
  struct TEntryInfo {
    int64_t Size = 0;
    int Permissions = -1;
    uint32_t Crc32 = 0;  // as the directory lists it
  };
  TEntryInfo EntryInfo(const std::string& aName) const;
  // Up to aCount bytes from the start of an entry, without reading it to its end (so without the
  // CRC-32 check); for headers.
  std::string ReadEntryHead(const std::string& aName, size_t aCount) const;

private:
  void Open(zip_source* aSource, zip_error& aError, uint64_t aArchiveSize);
  void OpenStream(TRVStream& aArchive);
  int64_t FindEntry(const std::string& aName) const;  // raises for a missing entry
  int64_t IndexOf(const std::string& aName) const;    // -1 for a missing entry

  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};
