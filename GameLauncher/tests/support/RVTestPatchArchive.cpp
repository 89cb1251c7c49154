/*
 * Builds update archives in memory for tests, by two separate routes. The chained calls of
 * PatchArchive gather script lines, payload entries and expected results; Bytes then puts them in
 * archive order, applies the omissions and hands the list to ZipBytes, which lets libzip write it.
 * RawZipBytes instead lays out the ZIP records by hand, so an entry's checksum and announced size
 * go in as given even when they disagree with its data. DeflatedZeros and StoredEntry make entries
 * for that second route.
 */
#include "RVTestPatchArchive.h"

#include <zlib.h>

#include <algorithm>

#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "RVTestSupport.h"
#include "RV_Crypto.h"
#include "RV_HDiffPatch.h"
#include "RV_PatchScript.h"
#include "RV_Streams.h"
#include "RV_Utils.h"

namespace RVTest {

std::string MakeDiff(const std::string& aOld, const std::string& aNew) {
  // One adapter for the whole test program: loading and self-testing the library once is enough.
  static TRVHDiffPatch diff([](const std::string&) {});
  TRVMemoryStream streamOld(aOld.data(), aOld.size());
  TRVMemoryStream streamNew(aNew.data(), aNew.size());
  TRVMemoryStream streamDiff;
  diff.CreateDiffStream(streamOld, streamNew, streamDiff);
  return std::string(reinterpret_cast<const char*>(streamDiff.Memory()), streamDiff.Bytes().size());
}

std::string ZipBytes(const std::vector<std::pair<std::string, std::string>>& aEntries, bool aStored,
                     const std::map<std::string, int>& aModes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("libzip: cannot create a buffer");
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    // A failed open leaves the source with the caller, so it is freed here.
    zip_source_free(buffer);
    throw std::runtime_error(std::string("libzip: ") + zip_error_strerror(&error));
  }
  // The opened archive owns the buffer and zip_close drops that reference. This second one keeps
  // the finished bytes readable afterwards, and must be freed on every path below.
  zip_source_keep(buffer);
  // For failures while the archive is open. The message is built first because its text belongs to
  // the archive; then the archive's reference and the kept one are both dropped.
  const auto fail = [&](const std::string& aWhat) {
    const std::string message = "libzip: " + aWhat + ": " + zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(buffer);
    throw std::runtime_error(message);
  };
  for (const auto& [name, bytes] : aEntries) {
    // Folder entries skip the rest of the loop, so a mode given for a name ending in "/" has no
    // effect.
    if (!name.empty() && name.back() == '/') {
      if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) fail(name);
      continue;
    }
    // The archive reads the bytes when it is closed; aEntries outlives that.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!source) fail(name);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // zip_file_add takes over the source only when it succeeds.
    if (index < 0) {
      zip_source_free(source);
      fail(name);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), aStored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    // The upper 16 bits of the external attributes hold the Unix mode, with 0100000 marking a
    // regular file: 0644 becomes 0100644, or 0x81A4, and is stored as 0x81A40000.
    if (const auto mode = aModes.find(name); mode != aModes.end())
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(0100000 | mode->second) << 16);
  }
  // Compression and writing happen here. A failed close leaves the archive open, so fail can still
  // discard it.
  if (zip_close(archive) < 0) fail("close");

  std::string result;
  // The archive is gone by now, so fail can't be used; just the kept reference is left to free.
  if (zip_source_open(buffer) < 0) {
    zip_source_free(buffer);
    throw std::runtime_error("libzip: cannot read the archive back");
  }
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer, chunk, sizeof chunk);
    if (n <= 0) break;
    result.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return result;
}

PatchArchive::PatchArchive(std::string aVersion) : fVersion(std::move(aVersion)) {}

PatchArchive& PatchArchive::AddFolder(const std::string& aPath) {
  return ScriptLine(TRVPatchOperation::NewAdd(aPath).ToLine());
}

// The script line keeps the path as given, while the entry name goes through BackslashToSlash:
// "data\a.txt" is stored as "data/a.txt".
PatchArchive& PatchArchive::AddFile(const std::string& aPath, const std::string& aContent) {
  ScriptLine(TRVPatchOperation::NewAdd(aPath).ToLine());
  fResults.emplace_back(aPath, aContent);
  return Entry(BackslashToSlash(aPath), aContent);
}

// A deletion has no payload; the hash in the script line is all that remains of aOldContent.
PatchArchive& PatchArchive::Delete(const std::string& aPath, const std::string& aOldContent) {
  return ScriptLine(TRVPatchOperation::NewDelete(aPath, Md5Text(aOldContent)).ToLine());
}

// The empty hash is what sets a folder's line apart from a file's.
PatchArchive& PatchArchive::DeleteFolder(const std::string& aPath) {
  return ScriptLine(TRVPatchOperation::NewDelete(aPath, "").ToLine());
}

// The result is recorded as aNew under aPath, but the entry holds the diff: "Launcher.exe" gives
// the entry "Launcher.exe.patch".
PatchArchive& PatchArchive::Patch(const std::string& aPath, const std::string& aOld, const std::string& aNew) {
  ScriptLine(TRVPatchOperation::NewPatch(aPath, Md5Text(aOld), aPath + ".patch").ToLine());
  fResults.emplace_back(aPath, aNew);
  return Entry(BackslashToSlash(aPath + ".patch"), MakeDiff(aOld, aNew));
}

// aLine comes without a line ending. Raw lines raise the operation count too, whether or not they
// are valid operations.
PatchArchive& PatchArchive::ScriptLine(const std::string& aLine) {
  fScript += aLine + "\r\n";
  ++fOperations;
  return *this;
}

PatchArchive& PatchArchive::Entry(const std::string& aName, const std::string& aBytes) {
  fEntries.emplace_back(aName, aBytes);
  return *this;
}

// The name is just noted and applied in Bytes, so this may be called before or after the entry is
// added. The script line and the recorded result of a dropped payload stay.
PatchArchive& PatchArchive::WithoutEntry(const std::string& aName) {
  fOmitted.push_back(aName);
  return *this;
}

PatchArchive& PatchArchive::Version(const std::string& aVersion) {
  fVersion = aVersion;
  return *this;
}

PatchArchive& PatchArchive::Mode(const std::string& aEntryName, int aMode) {
  fModes[aEntryName] = aMode;
  return *this;
}

PatchArchive& PatchArchive::WithResults(bool aWith) {
  fWithResults = aWith;
  return *this;
}

PatchArchive& PatchArchive::Stored(bool aStored) {
  fStored = aStored;
  return *this;
}

// Assembles a fresh list on each call and changes nothing in the builder, so more operations can
// follow and Bytes can be called again.
std::string PatchArchive::Bytes() const {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("version", fVersion + "\r\n");
  entries.emplace_back("script", fScript);
  entries.insert(entries.end(), fEntries.begin(), fEntries.end());
  if (fWithResults) {
    TRVPatchResults results;
    for (const auto& [path, content] : fResults)
      results.Add({path, static_cast<int64_t>(content.size()), RVCrypto::Sha256Hex(content)});
    entries.emplace_back(TRVPatchResults::EntryName, results.ToText());
  }
  // Done last so that "version", "script" and the results entry can be dropped as well. All
  // entries with a matching name go.
  std::erase_if(entries, [this](const auto& aEntry) {
    return std::find(fOmitted.begin(), fOmitted.end(), aEntry.first) != fOmitted.end();
  });
  return ZipBytes(entries, fStored, fModes);
}

void PatchArchive::SaveToFile(const std::string& aPath) const { WriteFile(aPath, Bytes()); }

}  // namespace RVTest

namespace RVTest {

// Size and checksum describe the unpacked zeros, while Data holds the deflated stream.
RawZipEntry DeflatedZeros(const std::string& aName, uint32_t aCount) {
  RawZipEntry entry{aName, "", true, 0, aCount};
  z_stream z{};
  // Negative window bits give a bare deflate stream without the zlib header and trailer, as ZIP
  // entries need. Z_RLE is enough for a run of one byte.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) throw ERVError("deflateInit2");
  const std::string zeros(1 << 20, '\0');
  std::string out(1 << 16, '\0');
  uLong crc = crc32(0, nullptr, 0);
  uint64_t left = aCount;
  for (;;) {
    // A count of 2,621,440 goes in as 1,048,576 twice and then 524,288, the last with Z_FINISH. A
    // count of 0 still makes one pass, which yields a valid empty stream.
    const uInt piece = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), piece);
    left -= piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = piece;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int result;
    // Space left in the output means deflate has consumed the whole piece, so the next may replace
    // it. When finishing, the loop goes on until Z_STREAM_END.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      result = deflate(&z, flush);
      entry.Data.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  entry.Crc = static_cast<uint32_t>(crc);
  return entry;
}

// The figures match the bytes; a test can change them in the returned entry before packing it.
RawZipEntry StoredEntry(const std::string& aName, const std::string& aBytes) {
  const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(aBytes.data()),
                          static_cast<uInt>(aBytes.size()));
  return RawZipEntry{aName, aBytes, false, static_cast<uint32_t>(crc), static_cast<uint32_t>(aBytes.size())};
}

// Sizes and offsets are 32-bit and the entry count 16-bit, without ZIP64 records, so the archive
// must stay below 4 GiB and 65,536 entries.
std::string RawZipBytes(const std::vector<RawZipEntry>& aEntries) {
  const auto u16 = [](std::string& aTo, uint32_t aValue) {
    aTo += static_cast<char>(aValue & 0xFF);
    aTo += static_cast<char>((aValue >> 8) & 0xFF);
  };
  // Low byte first: 0x04034b50 comes out as 50 4B 03 04, the "PK" mark of a local header.
  const auto u32 = [&](std::string& aTo, uint32_t aValue) {
    u16(aTo, aValue & 0xFFFF);
    u16(aTo, aValue >> 16);
  };
  std::string archive, directory;
  for (const RawZipEntry& e : aEntries) {
    // Taken before the header is appended, since the directory must point at its start. After a
    // first entry with a 1-byte name and 3 data bytes, the second starts at 30 + 1 + 3 = 34.
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    const uint16_t method = e.Deflated ? 8 : 0;
    std::string fields;  // the figures shared by both headers, from "version needed" on
    u16(fields, 20);
    u16(fields, 0);
    u16(fields, method);
    u16(fields, 0);
    u16(fields, 0x21);  // time and date: 1980-01-01
    u32(fields, e.Crc);
    // The packed size is measured from Data, unlike the checksum and unpacked size around it, so a
    // reader can still find where the data ends.
    u32(fields, static_cast<uint32_t>(e.Data.size()));
    u32(fields, e.Size);
    u16(fields, static_cast<uint32_t>(e.Name.size()));
    u16(fields, 0);
    u32(archive, 0x04034b50);
    archive += fields + e.Name + e.Data;
    u32(directory, 0x02014b50);
    // The directory record has this extra "made by" version ahead of the shared fields.
    u16(directory, 20);
    directory += fields;
    u16(directory, 0);  // comment
    u16(directory, 0);  // disk
    u16(directory, 0);  // internal attributes
    u32(directory, 0);  // external attributes
    u32(directory, offset);
    directory += e.Name;
  }
  // Must be read before the directory is appended, as the end record points to the directory's
  // start.
  const uint32_t directoryOffset = static_cast<uint32_t>(archive.size());
  archive += directory;
  u32(archive, 0x06054b50);
  u16(archive, 0);
  u16(archive, 0);
  u16(archive, static_cast<uint32_t>(aEntries.size()));
  u16(archive, static_cast<uint32_t>(aEntries.size()));
  u32(archive, static_cast<uint32_t>(directory.size()));
  u32(archive, directoryOffset);
  u16(archive, 0);
  return archive;
}

}  // namespace RVTest
