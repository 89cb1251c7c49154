// The reader of a ZIP archive's end and central directory, as the repair reads them from fetched
// bytes: any bytes are read or refused with ERVError, and what is read stays inside the archive.
// The input stands for a whole archive: its last bytes are the end, as the repair fetches them.
#include <algorithm>

#include "RVFuzzSupport.h"
#include "RV_ZipDirectory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view archive = RVFuzz::Bytes(aData, aSize);
  const auto size = static_cast<int64_t>(aSize);
  const int64_t tailOffset = size - std::min(size, RVZipDirectory::TailSize);
  TRVZipEnd end;
  if (RVFuzz::Refused([&] { end = RVZipDirectory::ReadEnd(archive.substr(static_cast<size_t>(tailOffset)), tailOffset, size); }))
    return 0;
  RV_FUZZ_CHECK(end.DirectoryOffset >= 0 && end.DirectorySize >= 0);
  RV_FUZZ_CHECK(end.DirectoryOffset + end.DirectorySize == end.EndOffset && end.EndOffset <= size);
  std::vector<TRVZipDirEntry> entries;
  if (RVFuzz::Refused([&] {
        entries = RVZipDirectory::ReadDirectory(
            archive.substr(static_cast<size_t>(end.DirectoryOffset), static_cast<size_t>(end.DirectorySize)), end);
      }))
    return 0;
  RV_FUZZ_CHECK(static_cast<int64_t>(entries.size()) == end.EntryCount);
  for (const TRVZipDirEntry& entry : entries) {
    RV_FUZZ_CHECK(entry.LocalOffset >= 0 && entry.CompressedSize >= 0 && entry.Size >= 0);
    RV_FUZZ_CHECK(entry.LocalOffset < entry.ExtentEnd && entry.ExtentEnd <= end.DirectoryOffset);
  }
  return 0;
}
