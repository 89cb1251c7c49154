#pragma once
// The central directory of a ZIP archive read from bytes fetched out of it (its end, then the
// directory), without the rest of the archive: what the repair needs to compare a game with a
// full build on the server and to fetch only the entries that differ. Zip64 archives (over
// 4 GiB or 65,535 entries) are read. Entries themselves are read with libzip (RV_Zip).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where the directory lies, from the archive's end record (or its Zip64 end record).
struct TRVZipEnd {
  int64_t DirectoryOffset = 0;
  int64_t DirectorySize = 0;
  int64_t EntryCount = 0;
  int64_t EndOffset = 0;  // where the (Zip64) end record begins: the directory ends before it
};

// One entry as the central directory lists it.
struct TRVZipDirEntry {
  std::string Name;  // as stored, "/" separated; a folder ends with "/"
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t Crc32 = 0;
  int64_t CompressedSize = 0;
  int64_t Size = 0;
  int64_t LocalOffset = 0;  // of its local header
  // Where its local header, data and data descriptor end at the latest: the next local header,
  // or the directory (ReadDirectory sets it).
  int64_t ExtentEnd = 0;

  bool IsFolder() const { return !Name.empty() && Name.back() == '/'; }
};

namespace RVZipDirectory {
// The archive's last bytes that always hold its end record and the Zip64 records before it: the
// end record with the longest comment, the Zip64 locator and the Zip64 end record.
constexpr int64_t TailSize = 22 + 65535 + 20 + 56;
// The largest directory read (about a million entries with names of usual length).
constexpr int64_t MaxDirectorySize = int64_t(128) << 20;

// Reads the end record from aTail, the archive's bytes from aTailOffset to its end (aArchiveSize).
// An archive whose end is not a readable ZIP end, that spans several disks, or whose directory
// lies outside the archive or is larger than MaxDirectorySize raises ERVError.
TRVZipEnd ReadEnd(std::string_view aTail, int64_t aTailOffset, int64_t aArchiveSize);

// Reads every entry of the directory aDirectory (its aEnd.DirectorySize bytes). Entries are
// returned in the directory's order; each one's ExtentEnd is set from the local offsets. A record
// that is cut, a count that differs from the end record, or an entry that lies outside the
// archive's data raises ERVError.
std::vector<TRVZipDirEntry> ReadDirectory(std::string_view aDirectory, const TRVZipEnd& aEnd);
}  // namespace RVZipDirectory
