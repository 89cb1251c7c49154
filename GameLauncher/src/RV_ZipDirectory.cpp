#include "RV_ZipDirectory.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "RV_Assert.h"
#include "RV_Text.h"

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kDirectoryRecordSize = 46;
constexpr int64_t kLocalHeaderSize = 30;
// A data descriptor at its largest: signature, CRC-32 and two 8-byte sizes.
constexpr int64_t kMaxDataDescriptor = 24;
constexpr uint16_t kZip64ExtraId = 0x0001;

[[noreturn]] void Refuse(const std::string& aWhy) { throw ERVError("The archive's directory cannot be read: " + aWhy); }

// Little-endian reads inside a view; every read is checked against its end.
class TReader {
public:
  explicit TReader(std::string_view aBytes) : fBytes(aBytes) {}
  bool Has(size_t aAt, size_t aCount) const { return aAt <= fBytes.size() && aCount <= fBytes.size() - aAt; }
  uint64_t Le(size_t aAt, size_t aCount) const {
    if (!Has(aAt, aCount)) Refuse("a record is cut short");
    uint64_t value = 0;
    for (size_t i = aCount; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(fBytes[aAt + i]);
    return value;
  }
  uint16_t U16(size_t aAt) const { return static_cast<uint16_t>(Le(aAt, 2)); }
  uint32_t U32(size_t aAt) const { return static_cast<uint32_t>(Le(aAt, 4)); }
  // An 8-byte size or offset; one that does not fit a signed 64-bit number is refused.
  int64_t I64(size_t aAt) const {
    const uint64_t value = Le(aAt, 8);
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) Refuse("a size is out of range");
    return static_cast<int64_t>(value);
  }
  std::string_view Bytes(size_t aAt, size_t aCount) const {
    if (!Has(aAt, aCount)) Refuse("a record is cut short");
    return fBytes.substr(aAt, aCount);
  }
  size_t Size() const { return fBytes.size(); }

private:
  std::string_view fBytes;
};

// Entry names are read as the archive reader (libzip) reads them, so that both name an entry
// alike: with the UTF-8 flag, or when they are valid UTF-8, as they are; otherwise in code page
// 437, the ZIP's original encoding, which 7-Zip on Windows still writes for names that its OEM
// code page holds.
constexpr uint16_t kUtf8NameFlag = 0x0800;

std::string Cp437ToUtf8(std::string_view aText) {
  static constexpr char16_t kHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
  };
  std::string text;
  text.reserve(aText.size() * 2);
  for (const char byte : aText) {
    const auto c = static_cast<unsigned char>(byte);
    RVText::AppendUtf8(text, c < 0x80 ? char32_t(c) : char32_t(kHigh[c - 0x80]));
  }
  return text;
}
}  // namespace

namespace RVZipDirectory {

TRVZipEnd ReadEnd(std::string_view aTail, int64_t aTailOffset, int64_t aArchiveSize) {
  if (aTailOffset < 0 || aArchiveSize < 0 || aTailOffset > aArchiveSize ||
      static_cast<uint64_t>(aArchiveSize - aTailOffset) != aTail.size())
    Refuse("its end was not read whole");
  const TReader tail(aTail);
  if (tail.Size() < kEndSize) Refuse("no end record");
  // The end record is the last one whose comment reaches exactly to the archive's end.
  size_t at = tail.Size() - kEndSize;
  for (;;) {
    if (tail.U32(at) == kEndSignature && at + kEndSize + tail.U16(at + 20) == tail.Size()) break;
    if (at == 0 || tail.Size() - at > kEndSize + 0xFFFF) Refuse("no end record");
    --at;
  }
  if (tail.U16(at + 4) != 0 || tail.U16(at + 6) != 0 || tail.U16(at + 8) != tail.U16(at + 10))
    Refuse("it spans several disks");
  TRVZipEnd end;
  end.EntryCount = tail.U16(at + 10);
  end.DirectorySize = tail.U32(at + 12);
  end.DirectoryOffset = tail.U32(at + 16);
  end.EndOffset = aTailOffset + static_cast<int64_t>(at);

  // A Zip64 locator right before the end record points at the Zip64 end record, which holds the
  // sizes that the end record cannot.
  if (at >= kZip64LocatorSize && tail.U32(at - kZip64LocatorSize) == kZip64LocatorSignature) {
    const size_t locator = at - kZip64LocatorSize;
    if (tail.U32(locator + 4) != 0 || tail.U32(locator + 16) != 1) Refuse("it spans several disks");
    const int64_t recordOffset = tail.I64(locator + 8);
    if (recordOffset < aTailOffset || recordOffset > end.EndOffset - static_cast<int64_t>(kZip64LocatorSize + kZip64EndSize))
      Refuse("the Zip64 end record lies outside the archive's end");
    const size_t record = static_cast<size_t>(recordOffset - aTailOffset);
    if (tail.U32(record) != kZip64EndSignature) Refuse("no Zip64 end record");
    if (tail.U32(record + 16) != 0 || tail.U32(record + 20) != 0 || tail.I64(record + 24) != tail.I64(record + 32))
      Refuse("it spans several disks");
    end.EntryCount = tail.I64(record + 32);
    end.DirectorySize = tail.I64(record + 40);
    end.DirectoryOffset = tail.I64(record + 48);
    end.EndOffset = recordOffset;
  }
  if (end.DirectorySize > MaxDirectorySize) Refuse("it is larger than 128 MiB");
  if (end.DirectoryOffset > end.EndOffset || end.DirectorySize != end.EndOffset - end.DirectoryOffset)
    Refuse("it does not end where the end record begins");
  if (end.EntryCount > end.DirectorySize / static_cast<int64_t>(kDirectoryRecordSize))
    Refuse("it lists more entries than it holds");
  return end;
}

std::vector<TRVZipDirEntry> ReadDirectory(std::string_view aDirectory, const TRVZipEnd& aEnd) {
  if (static_cast<int64_t>(aDirectory.size()) != aEnd.DirectorySize) Refuse("it was not read whole");
  const TReader dir(aDirectory);
  std::vector<TRVZipDirEntry> entries;
  entries.reserve(static_cast<size_t>(aEnd.EntryCount));
  size_t at = 0;
  while (at < dir.Size()) {
    if (static_cast<int64_t>(entries.size()) == aEnd.EntryCount) Refuse("it holds more entries than its end record says");
    if (dir.U32(at) != kDirectorySignature) Refuse("an entry's record is damaged");
    TRVZipDirEntry entry;
    entry.Flags = dir.U16(at + 8);
    entry.Method = dir.U16(at + 10);
    entry.Crc32 = dir.U32(at + 16);
    uint64_t compressed = dir.U32(at + 20);
    uint64_t size = dir.U32(at + 24);
    const size_t nameLength = dir.U16(at + 28);
    const size_t extraLength = dir.U16(at + 30);
    const size_t commentLength = dir.U16(at + 32);
    uint64_t disk = dir.U16(at + 34);
    uint64_t offset = dir.U32(at + 42);
    entry.Name = std::string(dir.Bytes(at + kDirectoryRecordSize, nameLength));
    if (!(entry.Flags & kUtf8NameFlag) && !RVText::IsUtf8(entry.Name)) entry.Name = Cp437ToUtf8(entry.Name);
    // The Zip64 extra field holds, in this order, the values that the record marks as too large.
    const TReader extra(dir.Bytes(at + kDirectoryRecordSize + nameLength, extraLength));
    for (size_t field = 0; field + 4 <= extra.Size();) {
      const uint16_t id = extra.U16(field);
      const size_t length = extra.U16(field + 2);
      const TReader data(extra.Bytes(field + 4, length));
      if (id == kZip64ExtraId) {
        size_t next = 0;
        const auto take = [&](uint64_t& aValue, uint64_t aMark, size_t aBytes) {
          if (aValue != aMark) return;
          aValue = aBytes == 8 ? static_cast<uint64_t>(data.I64(next)) : data.Le(next, aBytes);
          next += aBytes;
        };
        take(size, 0xFFFFFFFF, 8);
        take(compressed, 0xFFFFFFFF, 8);
        take(offset, 0xFFFFFFFF, 8);
        take(disk, 0xFFFF, 4);
      }
      field += 4 + length;
    }
    if (disk != 0) Refuse("it spans several disks");
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || compressed > static_cast<uint64_t>(aEnd.DirectoryOffset) ||
        offset > static_cast<uint64_t>(aEnd.DirectoryOffset))
      Refuse("entry (" + entry.Name + ") lies outside the archive");
    entry.Size = static_cast<int64_t>(size);
    entry.CompressedSize = static_cast<int64_t>(compressed);
    entry.LocalOffset = static_cast<int64_t>(offset);
    // Compared by what is left before the directory: both values may be near 2^63, their sum not.
    if (entry.CompressedSize > aEnd.DirectoryOffset - entry.LocalOffset - kLocalHeaderSize)
      Refuse("entry (" + entry.Name + ") lies outside the archive");
    entries.push_back(std::move(entry));
    at += kDirectoryRecordSize + nameLength + extraLength + commentLength;
  }
  if (static_cast<int64_t>(entries.size()) != aEnd.EntryCount) Refuse("it holds fewer entries than its end record says");

  // Each entry's bytes end at the next local header (or the directory), and never later than its
  // local header, its data and a data descriptor can reach.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return entries[a].LocalOffset < entries[b].LocalOffset; });
  for (size_t k = 0; k < order.size(); ++k) {
    TRVZipDirEntry& entry = entries[order[k]];
    const int64_t next = k + 1 < order.size() ? entries[order[k + 1]].LocalOffset : aEnd.DirectoryOffset;
    if (next == entry.LocalOffset) Refuse("two entries share one place");
    // As lengths from the local header, which cannot pass next (at most the directory's offset).
    constexpr int64_t kMostBesideData = kLocalHeaderSize + 2 * 0xFFFF + kMaxDataDescriptor;
    const int64_t room = next - entry.LocalOffset;
    entry.ExtentEnd = entry.LocalOffset + (entry.CompressedSize >= room - kMostBesideData
                                               ? room
                                               : std::min(room, kMostBesideData + entry.CompressedSize));
  }
  return entries;
}

}  // namespace RVZipDirectory
