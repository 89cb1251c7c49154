#include "RV_Zip.h"

#include <zip.h>

#include <algorithm>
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
  zip_t* Archive = nullptr;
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
  fImpl->ArchiveSize = static_cast<zip_uint64_t>(aArchive.Size());
}

TRVZipReader::~TRVZipReader() { zip_discard(fImpl->Archive); }

int64_t TRVZipReader::Count() const { return zip_get_num_entries(fImpl->Archive, 0); }

std::unique_ptr<TRVMemoryStream> TRVZipReader::ReadEntry(const std::string& aName) const {
  auto result = std::make_unique<TRVMemoryStream>();
  ReadEntry(aName, *result);
  return result;
}

void TRVZipReader::ReadEntry(const std::string& aName, TRVMemoryStream& aInto) const {
  zip_t* archive = fImpl->Archive;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  zip_int64_t found = -1;
  for (zip_int64_t i = 0; i < count && found < 0; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name && RVText::SameTextAscii(name, aName)) found = i;
  }
  if (found < 0) throw ERVError("The specified file was not found");

  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(found), 0);
  if (!file) throw ERVError(zip_strerror(archive));
  TRVBytes& bytes = aInto.Bytes();
  bytes.clear();
  aInto.Seek(0);
  zip_stat_t stat;
  const bool sizeKnown =
      zip_stat_index(archive, static_cast<zip_uint64_t>(found), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE);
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
