// The ZIP reader over an archive held in memory: any bytes open or are refused with ERVError,
// and an entry looked up by its name in any letter case gives the same answer as by the name
// itself (the first entry of that name wins). Names come from libzip's own listing.
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "RVFuzzSupport.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Zip.h"

namespace {
constexpr zip_int64_t kMaxNames = 16;

std::vector<std::string> EntryNames(const uint8_t* aData, size_t aSize) {
  std::vector<std::string> names;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(aData, aSize, 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive) {
    const zip_int64_t count = std::min(zip_get_num_entries(archive, 0), kMaxNames);
    for (zip_int64_t i = 0; i < count; ++i)
      if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS)) names.push_back(name);
    zip_discard(archive);
  } else if (source) {
    zip_source_free(source);
  }
  zip_error_fini(&error);
  return names;
}

std::string AsciiUpper(std::string aText) {
  for (char& c : aText)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return aText;
}

// The entry's bytes, or nothing when the reader refuses it.
std::optional<std::string> Read(const TRVZipReader& aReader, const std::string& aName) {
  TRVMemoryStream entry;
  if (RVFuzz::Refused([&] { aReader.ReadEntry(aName, entry); })) {
    RV_FUZZ_CHECK(entry.Size() == 0);
    return std::nullopt;
  }
  return std::string(entry.AsText());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const TRVMemoryStream archive(aData, aSize);
  std::unique_ptr<TRVZipReader> reader;
  if (RVFuzz::Refused([&] { reader = std::make_unique<TRVZipReader>(archive); })) return 0;
  RV_FUZZ_CHECK(reader->Count() >= 0);

  for (const char* name : {"version", "script", "SCRIPT"}) Read(*reader, name);
  for (const std::string& name : EntryNames(aData, aSize)) {
    const std::optional<std::string> exact = Read(*reader, name);
    RV_FUZZ_CHECK(Read(*reader, AsciiUpper(name)) == exact);
    RV_FUZZ_CHECK(Read(*reader, RVText::AsciiLower(name)) == exact);
  }
  return 0;
}
