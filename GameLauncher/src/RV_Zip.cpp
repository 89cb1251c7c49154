/*
 * Reads ZIP archives through libzip, whose functions are reached by way of one table. Each
 * constructor wraps its input as a libzip source and ends in Open, which takes the source over and
 * maps lower-cased names to entry numbers. Whole-entry reads go through OpenEntry, which refuses
 * impossible sizes and returns a stream that decompresses on demand and checks the entry's length
 * and end; ReadEntryHead goes straight to libzip instead. Entry streams borrow the reader's zip_t,
 * so they must be gone before the reader is.
 */
#include "RV_Zip.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Library.h"
#include "RV_Streams.h"
#include "RV_Text.h"

namespace {
// libzip's functions that the reader calls (RV_Library.h: loaded at the first archive on Linux).
#define RV_ZIP_FUNCTIONS(F) \
  F(zip_discard) F(zip_error_fini) F(zip_error_init) F(zip_error_set) F(zip_error_strerror) \
  F(zip_error_to_data) F(zip_fclose) F(zip_file_get_external_attributes) F(zip_file_strerror) \
  F(zip_fopen_index) F(zip_fread) F(zip_get_name) F(zip_get_num_entries) F(zip_open_from_source) \
  F(zip_source_buffer_create) F(zip_source_free) F(zip_source_function_create) \
  F(zip_source_make_command_bitmap) F(zip_source_seek_compute_offset) F(zip_stat_index) F(zip_stat_init) \
  F(zip_strerror)
// Has one member for each name in the list above; a further libzip function must be added there
// before Zip() can offer it.
struct TZipApi {
  RV_ZIP_FUNCTIONS(RV_LIBRARY_FUNCTION)
};

const TZipApi& Zip() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. If the initialisation throws, the next call tries it again.
  static const TZipApi table = RV_LIBRARY_TABLE(TZipApi, RV_ZIP_FUNCTIONS, "libzip.so.4", "the ZIP library");
  return table;
}

// The most that deflate can unpack one byte to; stored entries are never larger than the archive.
constexpr zip_uint64_t kDeflateMaxRatio = 1032;

std::string ZipErrorText(zip_error_t& aError) {
  // The text belongs to the error object, so it is copied before zip_error_fini releases it. The
  // caller must not use aError afterwards without initialising it again.
  const std::string text = Zip().zip_error_strerror(&aError);
  Zip().zip_error_fini(&aError);
  return text;
}
}  // namespace

struct TRVZipReader::TImpl {
  ~TImpl() {
    // zip_discard also frees the source, which may still call into the stream. This body runs
    // before the members are destroyed, so File is still open at that point. Archive is null when
    // opening failed.
    if (Archive) Zip().zip_discard(Archive);
  }
  zip_t* Archive = nullptr;
  std::unique_ptr<TRVFileStream> File;  // the archive file, when the reader opened it
  // Entry names with ASCII letters in lower case -> the first entry of that name, built once:
  // a patch looks up every one of its entries, and an archive may hold tens of thousands.
  std::unordered_map<std::string, zip_uint64_t> Index;
  zip_uint64_t ArchiveSize = 0;
};

TRVZipReader::TRVZipReader(const TRVMemoryStream& aArchive) : fImpl(std::make_unique<TImpl>()) {
  zip_error_t error;
  Zip().zip_error_init(&error);
  // The archive's bytes are read where they lie; the reader never copies or changes them.
  zip_source_t* source =
      Zip().zip_source_buffer_create(aArchive.Memory(), static_cast<zip_uint64_t>(aArchive.Size()), 0, &error);
  // The 0 passed above tells libzip not to free the buffer, so the bytes stay the property of
  // aArchive. From here on Open is responsible for both the source and the error.
  if (!source) throw ERVError(ZipErrorText(error));
  Open(source, error, static_cast<uint64_t>(aArchive.Size()));
}

namespace {
// A libzip source over a TRVStream: the archive is read where the stream has it. Its size is
// taken once: the archive does not change while it is read.
struct TStreamSource {
  // Borrowed: freeing the state does not touch the stream.
  TRVStream* Stream = nullptr;
  zip_uint64_t Size = 0;
  // libzip's own place in the archive, kept apart from the stream's position, which other users of
  // the stream may move.
  zip_uint64_t Position = 0;
  zip_error_t Error;
};

// Answers libzip's commands on a TStreamSource. Failures are stored in state->Error and reported
// as -1; libzip then fetches the details with ZIP_SOURCE_ERROR.
zip_int64_t StreamSourceCallback(void* aState, void* aData, zip_uint64_t aLength, zip_source_cmd_t aCommand) {
  auto* state = static_cast<TStreamSource*>(aState);
  const zip_uint64_t size = state->Size;
  switch (aCommand) {
    case ZIP_SOURCE_OPEN:
      state->Position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (state->Position >= size) return 0;
      // Cuts the request at the archive's end: with a size of 100 and a position of 90, a request
      // for 64 bytes yields 10.
      const zip_uint64_t count = std::min(aLength, size - state->Position);
      try {
        // Sought anew for each read, since the stream may stand anywhere by now.
        state->Stream->Seek(static_cast<int64_t>(state->Position));
        size_t done = 0;
        while (done < count) {
          const size_t n = state->Stream->Read(static_cast<uint8_t*>(aData) + done, static_cast<size_t>(count - done));
          // The stream ended before the size taken at the start; the shorter count is passed on,
          // and libzip judges what is missing.
          if (n == 0) break;
          done += n;
        }
        state->Position += done;
        return static_cast<zip_int64_t>(done);
      } catch (...) {
        // An exception must not pass through libzip's C frames, so it becomes an error code here
        // and its own message is lost. Position has not moved.
        Zip().zip_error_set(&state->Error, ZIP_ER_READ, EIO);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(aData);
      Zip().zip_stat_init(stat);
      stat->size = size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return Zip().zip_error_to_data(&state->Error, aData, aLength);
    case ZIP_SOURCE_SEEK: {
      // Works out the target from libzip's offset and origin, and sets the error itself when the
      // target falls outside 0 to size.
      const zip_int64_t to = Zip().zip_source_seek_compute_offset(state->Position, size, aData, aLength, &state->Error);
      if (to < 0) return -1;
      state->Position = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(state->Position);
    case ZIP_SOURCE_FREE:
      // The last command for this source: the state was allocated in OpenStream and ends here, so
      // nothing may use it afterwards.
      Zip().zip_error_fini(&state->Error);
      delete state;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Must list the commands handled above, with -1 closing the list. Seek and tell matter
      // because a ZIP's directory is found from the archive's end.
      return Zip().zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      Zip().zip_error_set(&state->Error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}
}  // namespace

TRVZipReader::TRVZipReader(const std::string& aFilename) : fImpl(std::make_unique<TImpl>()) {
  // Read through the file layer, as every other file: its message for a file that cannot be
  // read, and its path rules (any name, any length, UTF-16 at the system's API on Windows).
  fImpl->File = std::make_unique<TRVFileStream>(aFilename, TRVFileMode::fmOpenRead);
  OpenStream(*fImpl->File);
}

TRVZipReader::TRVZipReader(TRVStream& aArchive) : fImpl(std::make_unique<TImpl>()) { OpenStream(aArchive); }

// Builds a function source over aArchive. Reads seek to absolute offsets, so it does not matter
// where the stream stands on entry, and its position is not restored afterwards.
void TRVZipReader::OpenStream(TRVStream& aArchive) {
  zip_error_t error;
  Zip().zip_error_init(&error);
  auto* state = new TStreamSource;
  state->Stream = &aArchive;
  // A negative size counts as an empty archive; cast directly, -1 would become a huge unsigned
  // number.
  const auto size = static_cast<zip_uint64_t>(std::max<int64_t>(aArchive.Size(), 0));
  state->Size = size;
  // Made ready before libzip receives the state, because the callback may write to this error as
  // soon as it is called.
  Zip().zip_error_init(&state->Error);
  zip_source_t* source = Zip().zip_source_function_create(StreamSourceCallback, state, &error);
  if (!source) {
    // Without a source there will be no ZIP_SOURCE_FREE, so the state is released by hand. Once
    // the source exists, freeing it does this.
    Zip().zip_error_fini(&state->Error);
    delete state;
    throw ERVError(ZipErrorText(error));
  }
  Open(source, error, size);
}

void TRVZipReader::Open(zip_source* aSource, zip_error& aError, uint64_t aArchiveSize) {
  fImpl->Archive = Zip().zip_open_from_source(aSource, ZIP_RDONLY, &aError);
  if (!fImpl->Archive) {
    // libzip takes ownership of the source only when opening succeeds; after a failure it must be
    // freed here. On success zip_discard does so.
    Zip().zip_source_free(aSource);
    throw ERVError(ZipErrorText(aError));
  }
  Zip().zip_error_fini(&aError);
  const zip_int64_t count = Zip().zip_get_num_entries(fImpl->Archive, 0);
  fImpl->Index.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  // A count of -1 from libzip skips the loop and leaves the index empty.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = Zip().zip_get_name(fImpl->Archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // try_emplace keeps the number already stored: with "A.txt" as entry 3 and "a.txt" as entry 7,
    // both names lead to 3. Entries whose name libzip cannot give are left out.
    if (name) fImpl->Index.try_emplace(RVText::AsciiLower(name), static_cast<zip_uint64_t>(i));
  }
  fImpl->ArchiveSize = aArchiveSize;
}

// Defined here because destroying the unique_ptr needs the complete TImpl, which the header only
// declares.
TRVZipReader::~TRVZipReader() = default;

// Can be larger than the index, where names differing only in ASCII case share one key.
int64_t TRVZipReader::Count() const { return Zip().zip_get_num_entries(fImpl->Archive, 0); }

std::unique_ptr<TRVMemoryStream> TRVZipReader::ReadEntry(const std::string& aName, int64_t aMaxSize) const {
  auto result = std::make_unique<TRVMemoryStream>();
  ReadEntry(aName, *result, aMaxSize);
  return result;
}

int64_t TRVZipReader::IndexOf(const std::string& aName) const {
  // Lower-cases exactly as Open did when it built the index; the two must stay alike or lookups
  // miss.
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
  // libzip marks in valid which fields it filled in; without the bit the default in TEntryInfo
  // stands. The size is capped so that the cast cannot turn negative.
  if (Zip().zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
    info.Size = static_cast<int64_t>(std::min<zip_uint64_t>(stat.size, INT64_MAX));
  if (Zip().zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_CRC)) info.Crc32 = stat.crc;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  constexpr zip_uint32_t kTypeMask = 0170000, kRegularFile = 0100000;
  if (Zip().zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // Unix archivers keep st_mode in the upper 16 bits: attributes 0x81ED0000 give mode 0100755, a
    // regular file with permissions 0755. A mode without type bits is accepted if it has
    // permission bits; folders and symbolic links keep -1.
    const zip_uint32_t mode = attributes >> 16;
    if ((mode & kTypeMask) == kRegularFile || ((mode & kTypeMask) == 0 && (mode & 0777) != 0))
      info.Permissions = static_cast<int>(mode & 0777);
  }
  return info;
}

std::string TRVZipReader::ReadEntryHead(const std::string& aName, size_t aCount) const {
  zip_t* archive = fImpl->Archive;
  zip_file_t* file = Zip().zip_fopen_index(archive, static_cast<zip_uint64_t>(FindEntry(aName)), 0);
  if (!file) throw ERVError(Zip().zip_strerror(archive));
  std::string head(aCount, '\0');
  size_t used = 0;
  // zip_fread may deliver less than asked, so it is repeated until aCount bytes are there or the
  // entry ends.
  while (used < aCount) {
    const zip_int64_t n = Zip().zip_fread(file, head.data() + used, aCount - used);
    if (n < 0) {
      // Copied before zip_fclose, which frees the text along with the file.
      const std::string message = Zip().zip_file_strerror(file);
      Zip().zip_fclose(file);
      throw ERVError(message);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  Zip().zip_fclose(file);
  // An entry shorter than aCount gives a shorter string, and an empty entry an empty one.
  head.resize(used);
  return head;
}

namespace {
std::string EntryError(const std::string& aName, const std::string& aWhat) { return "Entry (" + aName + ") " + aWhat; }
}  // namespace

// An entry read in order; a seek backwards opens it again. It delivers exactly the listed size and
// checks the entry's end as soon as its last byte has been read.
class TRVZipEntryStream : public TRVStream {
public:
  TRVZipEntryStream(zip_t* aArchive, zip_uint64_t aIndex, std::string aName, int64_t aSize)
      : fArchive(aArchive), fIndex(aIndex), fName(std::move(aName)), fSize(aSize) {
    // If this throws, the destructor does not run, but then no file was opened either.
    OpenFile();
  }
  ~TRVZipEntryStream() override {
    if (fFile) Zip().zip_fclose(fFile);
  }

  int64_t Size() const override { return fSize; }
  int64_t Position() const override { return fPosition; }
  void Seek(int64_t aPosition) override {
    if (aPosition < 0) throw ERVError("Stream seek before its start");
    // Only notes the target; the next Read does the work. A position beyond the end is accepted
    // and reads as the end.
    fPosition = aPosition;
  }
  void Write(const void*, size_t) override { throw ERVError("An archive entry cannot be written"); }

  size_t Read(void* aBuffer, size_t aCount) override {
    if (fPosition >= fSize) {
      CheckEnd();
      return 0;
    }
    // libzip's stream only moves forward here, so going back from 100 to 40 reopens the entry and
    // unpacks its first 40 bytes again.
    if (fFilePosition > fPosition) {
      Zip().zip_fclose(fFile);
      fFile = nullptr;
      OpenFile();
    }
    uint8_t skip[65536];
    // Unpacks and throws away what lies before the wanted position. From 100 to 200000 this takes
    // three full blocks and one of 3292 bytes.
    while (fFilePosition < fPosition)
      ReadFile(skip, static_cast<size_t>(std::min<int64_t>(sizeof skip, fPosition - fFilePosition)));
    // Less than aCount is returned only when the listed size is reached, since ReadFile fills its
    // whole request or throws.
    const size_t count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(aCount), fSize - fPosition));
    ReadFile(static_cast<uint8_t*>(aBuffer), count);
    fPosition += static_cast<int64_t>(count);
    // Checked before the last bytes are handed over, so a caller does not get the final block of a
    // damaged entry as a success.
    if (fPosition == fSize) CheckEnd();
    return count;
  }

  // Everything after the listed size: nothing, and the reader's CRC-32 check passed.
  void CheckEnd() {
    // Runs once, and only when unpacking has reached the listed size. After a seek straight to the
    // end fFilePosition lags behind and nothing is checked.
    if (fEndChecked || fFilePosition != fSize) return;
    uint8_t extra = 0;
    // Asking for one byte more makes libzip meet the entry's end, where it compares the CRC-32: a
    // negative result is a failure, 0 the proper end, 1 surplus data.
    const zip_int64_t n = Zip().zip_fread(fFile, &extra, 1);
    if (n < 0) throw ERVError(Zip().zip_file_strerror(fFile));
    if (n > 0) throw ERVError(EntryError(fName, "holds more data than the archive says"));
    fEndChecked = true;
  }

private:
  void OpenFile() {
    fFile = Zip().zip_fopen_index(fArchive, fIndex, 0);
    if (!fFile) throw ERVError(Zip().zip_strerror(fArchive));
    fFilePosition = 0;
  }
  void ReadFile(uint8_t* aBuffer, size_t aCount) {
    for (size_t done = 0; done < aCount;) {
      const zip_int64_t n = Zip().zip_fread(fFile, aBuffer + done, aCount - done);
      if (n < 0) throw ERVError(Zip().zip_file_strerror(fFile));
      // The data ran out early; an entry listed with 100 bytes that holds 50 "ends after 50 of its
      // 100 bytes".
      if (n == 0)
        throw ERVError(EntryError(fName, "ends after " + std::to_string(fFilePosition) + " of its " +
                                             std::to_string(fSize) + " bytes"));
      done += static_cast<size_t>(n);
      fFilePosition += n;
    }
  }

  // Borrowed from the reader, which discards it.
  zip_t* fArchive;
  zip_uint64_t fIndex;
  std::string fName;
  int64_t fSize;
  zip_file_t* fFile = nullptr;
  // Where the caller stands; fFilePosition is how far fFile has been unpacked. They differ between
  // a Seek and the next Read.
  int64_t fPosition = 0;
  int64_t fFilePosition = 0;
  bool fEndChecked = false;
};

std::unique_ptr<TRVStream> TRVZipReader::OpenEntry(const std::string& aName) const {
  const auto index = static_cast<zip_uint64_t>(FindEntry(aName));
  const int64_t size = EntryInfo(aName).Size;
  // No entry unpacks to more than its archive's bytes could hold: a size beyond that is a lie, and
  // nothing is taken on its word (no memory, no room on the disk).
  if (static_cast<uint64_t>(size) / kDeflateMaxRatio > fImpl->ArchiveSize)
    throw ERVError(EntryError(aName, "is larger than its archive could hold"));
  // The division above rounds down: an archive of 1000 bytes may list an entry of up to 1033031
  // bytes, and 1033032 is refused.
  return std::make_unique<TRVZipEntryStream>(fImpl->Archive, index, aName, size);
}

int64_t TRVZipReader::CopyEntry(const std::string& aName, TRVStream& aTo, size_t aBufferSize) const {
  const std::unique_ptr<TRVStream> entry = OpenEntry(aName);
  // At least one byte, because a read of 0 bytes returns 0 and would end the loop with nothing
  // copied.
  std::vector<uint8_t> buffer(std::max<size_t>(aBufferSize, 1));
  int64_t total = 0;
  for (;;) {
    const size_t n = entry->Read(buffer.data(), buffer.size());
    if (n == 0) break;
    // Blocks written before an error stay in aTo; removing them is up to the caller.
    aTo.Write(buffer.data(), n);
    total += static_cast<int64_t>(n);
  }
  return total;
}

void TRVZipReader::ReadEntry(const std::string& aName, TRVMemoryStream& aInto, int64_t aMaxSize) const {
  const std::unique_ptr<TRVStream> entry = OpenEntry(aName);
  if (entry->Size() > aMaxSize) {
    // Picks the unit for the message: a limit of 5242880 reads "5 MiB", one of 1000000 reads
    // "1000000 bytes".
    const bool wholeMiB = aMaxSize % (int64_t(1) << 20) == 0;
    throw ERVError(EntryError(aName, "is larger than " + (wholeMiB ? std::to_string(aMaxSize >> 20) + " MiB"
                                                                   : std::to_string(aMaxSize) + " bytes")));
  }
  TRVBytes& bytes = aInto.Bytes();
  // Done only after the limit has been checked, so an entry over it costs no memory for its
  // content.
  bytes.resize(static_cast<size_t>(entry->Size()));
  aInto.Seek(0);
  try {
    size_t used = 0;
    while (used < bytes.size()) used += entry->Read(bytes.data() + used, bytes.size() - used);
    // An empty entry skips the loop above, so this is its only end check. The position is at the
    // end, so Read returns before it touches the null buffer.
    entry->Read(nullptr, 0);  // the end: nothing more, CRC-32 checked
  } catch (...) {
    // Leaves no partly filled or unchecked content behind in the caller's stream.
    bytes.clear();
    throw;
  }
}
