#include "RV_Zip.h"

#include <zip.h>

#include <vector>

#include "RV_Assert.h"
#include "RV_Streams.h"
#include "RV_Text.h"

namespace {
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
}

TRVZipReader::~TRVZipReader() { zip_discard(fImpl->Archive); }

int64_t TRVZipReader::Count() const { return zip_get_num_entries(fImpl->Archive, 0); }

std::unique_ptr<TRVMemoryStream> TRVZipReader::ReadEntry(const std::string& aName) const {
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
  auto result = std::make_unique<TRVMemoryStream>();
  zip_stat_t stat;
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(found), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
    result->Bytes().reserve(static_cast<size_t>(stat.size));
  // Read to the very end: only there does the reader compare the entry's CRC-32.
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      const std::string message = zip_file_strerror(file);
      zip_fclose(file);
      throw ERVError(message);
    }
    if (n == 0) break;
    result->Bytes().insert(result->Bytes().end(), buffer.begin(), buffer.begin() + n);
  }
  const int closed = zip_fclose(file);
  if (closed != 0) throw ERVError(ZipErrorText(closed));
  result->Seek(0);
  return result;
}
