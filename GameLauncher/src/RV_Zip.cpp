#include "RV_Zip.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "RV_Assert.h"
#include "RV_Streams.h"
#include "RV_Text.h"

namespace {
// The most that deflate can unpack one byte to; stored entries are never larger than the archive.
constexpr zip_uint64_t kDeflateMaxRatio = 1032;

std::string ZipErrorText(zip_error_t& aError) {
  const std::string text = zip_error_strerror(&aError);
  zip_error_fini(&aError);
  return text;
}

std::string ZipErrorText(int aCode) {
  zip_error_t error;
  zip_error_init_with_code(&error, aCode);
  return ZipErrorText(error);
}
}  // namespace

struct TRVZipReader::TImpl {
  ~TImpl() {
    if (Archive) zip_discard(Archive);
  }
  zip_t* Archive = nullptr;
  // Entry names with ASCII letters in lower case -> the first entry of that name, built once:
  // a patch looks up every one of its entries, and an archive may hold tens of thousands.
  std::unordered_map<std::string, zip_uint64_t> Index;
  zip_uint64_t ArchiveSize = 0;
};

TRVZipReader::TRVZipReader(const TRVMemoryStream& aArchive) : fImpl(std::make_unique<TImpl>()) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive's bytes are read where they lie; the reader never copies or changes them.
  zip_source_t* source =
      zip_source_buffer_create(aArchive.Memory(), static_cast<zip_uint64_t>(aArchive.Size()), 0, &error);
  if (!source) throw ERVError(ZipErrorText(error));
  fImpl->Archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!fImpl->Archive) {
    zip_source_free(source);
    throw ERVError(ZipErrorText(error));
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(fImpl->Archive, 0);
  fImpl->Index.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(fImpl->Archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name) fImpl->Index.try_emplace(RVText::AsciiLower(name), static_cast<zip_uint64_t>(i));
  }
  fImpl->ArchiveSize = static_cast<zip_uint64_t>(aArchive.Size());
}

TRVZipReader::~TRVZipReader() = default;

int64_t TRVZipReader::Count() const { return zip_get_num_entries(fImpl->Archive, 0); }

std::unique_ptr<TRVMemoryStream> TRVZipReader::ReadEntry(const std::string& aName) const {
  auto result = std::make_unique<TRVMemoryStream>();
  ReadEntry(aName, *result);
  return result;
}

int64_t TRVZipReader::IndexOf(const std::string& aName) const {
  const auto entry = fImpl->Index.find(RVText::AsciiLower(aName));
  return entry == fImpl->Index.end() ? -1 : static_cast<int64_t>(entry->second);
}

int64_t TRVZipReader::FindEntry(const std::string& aName) const {
  const int64_t found = IndexOf(aName);
  if (found < 0) throw ERVError("The specified file was not found");
  return found;
}

bool TRVZipReader::HasEntry(const std::string& aName) const { return IndexOf(aName) >= 0; }

TRVZipReader::TEntryInfo TRVZipReader::EntryInfo(const std::string& aName) const {
  zip_t* archive = fImpl->Archive;
  const auto index = static_cast<zip_uint64_t>(FindEntry(aName));
  TEntryInfo info;
  zip_stat_t stat;
  if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
    info.Size = static_cast<int64_t>(std::min<zip_uint64_t>(stat.size, INT64_MAX));
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  constexpr zip_uint32_t kTypeMask = 0170000, kRegularFile = 0100000;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    const zip_uint32_t mode = attributes >> 16;
    if ((mode & kTypeMask) == kRegularFile || ((mode & kTypeMask) == 0 && (mode & 0777) != 0))
      info.Permissions = static_cast<int>(mode & 0777);
  }
  return info;
}

std::string TRVZipReader::ReadEntryHead(const std::string& aName, size_t aCount) const {
  zip_t* archive = fImpl->Archive;
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(FindEntry(aName)), 0);
  if (!file) throw ERVError(zip_strerror(archive));
  std::string head(aCount, '\0');
  size_t used = 0;
  while (used < aCount) {
    const zip_int64_t n = zip_fread(file, head.data() + used, aCount - used);
    if (n < 0) {
      const std::string message = zip_file_strerror(file);
      zip_fclose(file);
      throw ERVError(message);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  zip_fclose(file);
  head.resize(used);
  return head;
}

void TRVZipReader::ReadEntry(const std::string& aName, TRVMemoryStream& aInto) const {
  zip_t* archive = fImpl->Archive;
  const auto found = static_cast<zip_uint64_t>(FindEntry(aName));

  zip_file_t* file = zip_fopen_index(archive, found, 0);
  if (!file) throw ERVError(zip_strerror(archive));
  TRVBytes& bytes = aInto.Bytes();
  bytes.clear();
  aInto.Seek(0);
  zip_stat_t stat;
  const bool sizeKnown =
      zip_stat_index(archive, found, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE);
  // Read to the very end: only there does the reader compare the entry's CRC-32. The announced
  // size is a hint, taken only as far as the archive's bytes could unpack; the entry's real
  // length is what the reader delivers.
  size_t used = 0;
  const zip_uint64_t plausible = fImpl->ArchiveSize * kDeflateMaxRatio;
  bytes.resize(sizeKnown ? static_cast<size_t>(std::min(stat.size, plausible)) + 1 : size_t(1) << 16);
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const zip_int64_t n = zip_fread(file, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      const std::string message = zip_file_strerror(file);
      zip_fclose(file);
      bytes.clear();
      throw ERVError(message);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  const int closed = zip_fclose(file);
  if (closed != 0) {
    bytes.clear();
    throw ERVError(ZipErrorText(closed));
  }
}
