/*
 * Checks how TRVZipReader lists, finds and unpacks entries, and how it refuses damaged input. Most
 * archives are packed during the test by the real 7-Zip: PackWith7Zip returns the bytes, which a
 * test wraps in a memory stream or writes to a file before it opens the reader. For damaged or
 * misleading archives, DataOffset and AnnounceSize find the places to patch, and the patch has to
 * come before the stream is made. Where a stream is used it is declared before the reader, so it
 * outlives it.
 */
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "RVTestPatchArchive.h"
#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Streams.h"
#include "RV_Utils.h"
#include "RV_Zip.h"

namespace {
std::string Text(const TRVMemoryStream& aStream) {
  // The length is passed along, so zero bytes inside binary content do not end the text early.
  return std::string(reinterpret_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
}

std::string RandomBytes(size_t aCount, unsigned aSeed) {
  // The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform.
  // Such bytes hardly compress, which keeps a deflated entry about as large as its content.
  std::mt19937 random(aSeed);
  std::string bytes(aCount, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct TEntry {
  std::string Name, Content;
};

// Packs the files with the real 7-Zip, in the order given (or the paths aPaths, folders
// included); aLevel 0 stores, 9 deflates.
std::string PackWith7Zip(const std::vector<TEntry>& aEntries, int aLevel, const std::vector<std::string>& aPaths = {}) {
  RVTest::TempDir dir;
  std::vector<std::string> args = {RVTest::SevenZip, "a", "-tzip", "-mx" + std::to_string(aLevel), "-bso0", "-bsp0",
                                   dir / "archive.zip"};
  for (const TEntry& e : aEntries) {
    RVTest::WriteFile(dir / ("tree/" + e.Name), e.Content);
    // When aPaths is given, the entries are only written to disk and the paths alone choose what
    // is packed: "data" brings in the files below it and a folder entry "data/".
    if (aPaths.empty()) args.push_back(e.Name);
  }
  args.insert(args.end(), aPaths.begin(), aPaths.end());
  // 7-Zip stores the names as given relative to the working folder, so it has to run inside tree
  // to get "data/a.txt" without a prefix. Declared after dir, this guard restores the old folder
  // before dir is destroyed.
  RVTest::ScopedCurrentDir inTree(dir / "tree");
  EXPECT_EQ(RunProcess(args, false, true), 0);
  return RVTest::ReadFile(dir / "archive.zip");
}

// Offset of an entry's data, from its local header (signature, 26 bytes, name, extra field).
size_t DataOffset(const std::string& aArchive, const std::string& aName) {
  // The search moves on byte by byte and could also meet the signature inside packed data, so the
  // name has to match as well. Without a match the result is npos, which callers must check before
  // they index with it.
  for (size_t at = aArchive.find("PK\x03\x04"); at != std::string::npos; at = aArchive.find("PK\x03\x04", at + 1)) {
    const auto u16 = [&](size_t p) {
      // Zip numbers are little-endian: the bytes 07 00 give 7. The casts keep a byte of 0x80 or
      // more from turning negative where char is signed.
      return static_cast<size_t>(static_cast<uint8_t>(aArchive[p]) | static_cast<uint8_t>(aArchive[p + 1]) << 8);
    };
    const size_t nameLength = u16(at + 26), extraLength = u16(at + 28);
    // For "bad.bin" without an extra field the data starts 30 + 7 = 37 bytes after the signature.
    if (aArchive.compare(at + 30, nameLength, aName) == 0) return at + 30 + nameLength + extraLength;
  }
  return std::string::npos;
}
// Writes aSize as the entry's uncompressed size into its local header and its central directory
// record (32-bit fields at offsets 22 and 24; the names start at 30 and 46).
void AnnounceSize(std::string& aArchive, const std::string& aName, uint32_t aSize) {
  for (const auto& [signature, sizeAt, nameAt] : {std::tuple{"PK\x03\x04", 22, 30}, std::tuple{"PK\x01\x02", 24, 46}}) {
    for (size_t at = aArchive.find(signature); at != std::string::npos; at = aArchive.find(signature, at + 1)) {
      // The name's length field is not read, so aName must not be the beginning of another entry's
      // name.
      if (aArchive.compare(at + static_cast<size_t>(nameAt), aName.size(), aName) != 0) continue;
      // The lowest byte goes first: 0xFFFFFFF0 is written as F0 FF FF FF. The field is overwritten
      // in place, so the archive keeps its length and its other offsets stay valid.
      for (int i = 0; i < 4; ++i) aArchive[at + static_cast<size_t>(sizeAt + i)] = static_cast<char>(aSize >> (8 * i));
    }
  }
}
}  // namespace

using RVTest::ErrorOf;

TEST(ZipReader, ReadsStoredAndDeflatedEntriesWholly) {
  // Random bytes hardly shrink at level 9 while the numbered lines shrink a lot, so deflate is
  // tried on both kinds of content.
  const std::string big = RandomBytes(300000, 1);
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "line " + std::to_string(i) + "\r\n";
  const std::vector<TEntry> entries = {
      {"script", "add     :    :    :  data\\a.txt\r\n"}, {"version", "r100-r200\r\n"}, {"data/a.txt", text},
      {"data/big.bin", big},  {"empty", ""}};
  for (int level : {0, 9}) {
    SCOPED_TRACE(level);
    const std::string bytes = PackWith7Zip(entries, level, {"script", "version", "data", "empty"});
    TRVMemoryStream archive(bytes.data(), bytes.size());
    TRVZipReader zip(archive);
    EXPECT_EQ(zip.Count(), 6) << "the folder entry data/ counts too";
    for (const TEntry& e : entries) {
      auto content = zip.ReadEntry(e.Name);
      EXPECT_EQ(content->Position(), 0);
      EXPECT_EQ(Text(*content), e.Content) << e.Name;
    }
  }
}

// An archive file is read where it lies, under any name and beyond the old path limit of 260
// characters; entries opened side by side each read from their own place.
TEST(ZipReader, ReadsArchiveFilesUnderLongAndNonAsciiPaths) {
  RVTest::TempDir dir;
  std::string folder = dir.Path();
  while (folder.size() < 300) folder += "Spielst\u00e4nde \u00dcn\u00efc\u00f6d\u00e9" + std::string(1, RVFiles::PathDelim);
  RVFiles::ForceDirectories(folder);
  const std::string big = RandomBytes(300000, 3);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\r\n";
  const std::string path = folder + "Stonemoor Alpha r100.zip";
  RVFiles::WriteAllBytes(path, PackWith7Zip({{"version", "r100\r\n"}, {"big.bin", big}, {"a.txt", text}}, 9));
  ASSERT_GT(path.size(), 260u);

  TRVZipReader zip(path);
  EXPECT_EQ(zip.Count(), 3);
  EXPECT_EQ(Text(*zip.ReadEntry("version")), "r100\r\n");
  // Both entries stay open over the one archive file and are read in turns. If they shared a read
  // position, each would go on where the other had stopped and the contents would mix.
  const auto first = zip.OpenEntry("big.bin"), second = zip.OpenEntry("a.txt");
  std::string read1, read2;
  std::vector<char> buffer(7000);
  for (bool more = true; more;) {
    const size_t n1 = first->Read(buffer.data(), buffer.size());
    read1.append(buffer.data(), n1);
    const size_t n2 = second->Read(buffer.data(), buffer.size());
    read2.append(buffer.data(), n2);
    // The entries differ in length, 300000 against 228890 bytes, so the shorter one is read again
    // after its end and has to keep returning 0 until the longer one is through.
    more = n1 > 0 || n2 > 0;
  }
  EXPECT_TRUE(read1 == big);
  EXPECT_TRUE(read2 == text);

  // Searching backwards from position 0 gives 0 exactly when the message starts with this text.
  // The reason that follows is left open.
  EXPECT_EQ(ErrorOf([&] { TRVZipReader(folder + "missing.zip"); }).rfind("Cannot open file \"" + folder + "missing.zip\". ", 0),
            0u);
}

TEST(ZipReader, FindsNamesWithoutRegardToAsciiCaseFirstMatchWins) {
  // Two entries that differ only in case: the one that comes first in the archive is taken.
#ifdef _WIN32
  GTEST_SKIP() << "a Windows folder holds no two names that differ only in case, so 7-Zip cannot pack them";
#endif
  const std::string bytes = PackWith7Zip({{"Data/Map.TXT", "first"}, {"data/map.txt", "second"}}, 9);
  TRVMemoryStream archive(bytes.data(), bytes.size());
  TRVZipReader zip(archive);
  for (const char* name : {"data/map.txt", "DATA/MAP.TXT", "Data/Map.TXT"}) EXPECT_EQ(Text(*zip.ReadEntry(name)), "first") << name;
  // The reader does not turn backslashes into slashes, so script paths need BackslashToSlash
  // first. A bare file name without its folder does not match either.
  EXPECT_EQ(ErrorOf([&] { zip.ReadEntry("data\\map.txt"); }), "The specified file was not found");
  EXPECT_EQ(ErrorOf([&] { zip.ReadEntry("map.txt"); }), "The specified file was not found");
  EXPECT_EQ(ErrorOf([&] { zip.ReadEntry(""); }), "The specified file was not found");
}

// Many entries, each looked up in another letter case: every one is found with its own content,
// the first of two names that differ only in case wins, and missing names stay missing.
TEST(ZipReader, LooksUpEveryEntryOfALargeArchive) {
  constexpr int kCount = 5000;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < kCount; ++i) entries.emplace_back("Data/File" + std::to_string(i) + ".bin", "content " + std::to_string(i));
  // Differs only in case from "Data/File7.bin" and comes after it, so it counts as an entry but is
  // never the one found by name.
  entries.emplace_back("data/file7.BIN", "a later twin");
  entries.emplace_back("Folder/", "");
  const std::string bytes = RVTest::ZipBytes(entries, true);
  TRVMemoryStream archive(bytes.data(), bytes.size());
  TRVZipReader zip(archive);
  EXPECT_EQ(zip.Count(), kCount + 2);
  TRVMemoryStream entry;
  // One stream takes all the contents in turn. Counting down makes them shorter, as from "content
  // 1000" to "content 999", so a rest of the previous entry would show.
  for (int i = kCount - 1; i >= 0; --i) {
    zip.ReadEntry("DATA/file" + std::to_string(i) + ".BIN", entry);
    ASSERT_EQ(Text(entry), "content " + std::to_string(i)) << i;
  }
  EXPECT_EQ(Text(*zip.ReadEntry("data/file7.bin")), "content 7");
  EXPECT_EQ(Text(*zip.ReadEntry("folder/")), "");
  // In turn: one number past the last, a name cut short, a backslash, a folder without its closing
  // slash, and no name.
  for (const char* missing : {"data/file5000.bin", "Data/File1.bi", "Data\\File1.bin", "folder", ""})
    EXPECT_EQ(ErrorOf([&] { zip.ReadEntry(missing); }), "The specified file was not found") << missing;
}

TEST(ZipReader, NonAsciiLettersAreComparedExactly) {
  const std::string bytes = PackWith7Zip({{"\xc3\xa4pfel.txt", "apple"}}, 0);  // "äpfel.txt"
  TRVMemoryStream archive(bytes.data(), bytes.size());
  TRVZipReader zip(archive);
  // Only ASCII letters fold, and the two bytes of "ä" have to match as they are. "Ä" is c3 84
  // against c3 a4, a difference of 0x20 just as between ASCII cases, so folding that bit without
  // asking for a letter would wrongly match it.
  EXPECT_EQ(Text(*zip.ReadEntry("\xc3\xa4PFEL.TXT")), "apple");
  EXPECT_EQ(ErrorOf([&] { zip.ReadEntry("\xc3\x84pfel.txt"); }), "The specified file was not found");  // "Äpfel.txt"
}

TEST(ZipReader, DamagedEntriesFailWithTheReadersError) {
  // The random half alone packs to far more than 5000 bytes, so the byte changed below lies inside
  // this entry's data at both levels.
  const std::string content = RandomBytes(100000, 2) + std::string(100000, 'z');
  for (int level : {0, 9}) {
    SCOPED_TRACE(level);
    std::string bytes = PackWith7Zip({{"good.bin", "intact"}, {"bad.bin", content}}, level);
    const size_t data = DataOffset(bytes, "bad.bin");
    ASSERT_NE(data, std::string::npos);
    // The exclusive or is certain to change the byte, where a fixed value might equal the old one.
    // The directory stays intact, so the archive still opens and its other entry still reads.
    bytes[data + 5000] = static_cast<char>(bytes[data + 5000] ^ 0x10);
    TRVMemoryStream archive(bytes.data(), bytes.size());
    TRVZipReader zip(archive);
    EXPECT_EQ(Text(*zip.ReadEntry("good.bin")), "intact");
    const std::string error = ErrorOf([&] { zip.ReadEntry("bad.bin"); });
    EXPECT_FALSE(error.empty()) << "a flipped bit must never yield content";
    EXPECT_NE(error, "The specified file was not found");
    // Stored data has no structure to break, so only the checksum can notice the change. Deflated
    // data may already fail while unpacking, so its message is left open.
    if (level == 0) EXPECT_EQ(error, "CRC error");
  }
}

TEST(ZipReader, AnnouncedEntrySizeTakesNoMemoryBeyondWhatTheArchiveCanHold) {
  // A few hundred bytes that announce entries of almost 4 GiB: the announcement is only a hint
  // for the buffer, never more than the archive's bytes can unpack to.
  for (int level : {0, 9}) {
    SCOPED_TRACE(level);
    std::string bytes = PackWith7Zip({{"small.txt", "small content"}}, level);
    // Stays just below 0xFFFFFFFF, which the zip format reserves to say that the real size stands
    // in a Zip64 field.
    AnnounceSize(bytes, "small.txt", 0xFFFFFFF0u);
    TRVMemoryStream archive(bytes.data(), bytes.size());
    TRVZipReader zip(archive);
    TRVMemoryStream entry;
    const std::string error = ErrorOf([&] { zip.ReadEntry("small.txt", entry); });
    // Both outcomes are accepted, an error or the right content, but not wrong content without an
    // error.
    if (error.empty()) EXPECT_EQ(Text(entry), "small content");
    // Deflate unpacks to at most about 1032 times its input, so 1100 times the archive leaves some
    // room: 220000 bytes for an archive of 200. The capacity is measured because memory reserved
    // in advance does not show in the size.
    EXPECT_LT(entry.Bytes().capacity(), bytes.size() * 1100) << error;
  }
}

TEST(ZipReader, BytesThatAreNoArchiveFailWithTheReadersError) {
  const std::string archiveBytes = PackWith7Zip({{"a.txt", RandomBytes(5000, 3)}, {"b.txt", "b"}}, 9);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A zip archive is found from the record at its very end, so both cut versions are refused
  // although much of the entry data is still there.
  const Case cases[] = {
      {"text", "this is not a zip archive at all, but it is long enough to be looked at"},
      {"random", RandomBytes(10000, 4)},
      {"first half", archiveBytes.substr(0, archiveBytes.size() / 2)},
      {"without the last byte", archiveBytes.substr(0, archiveBytes.size() - 1)},
  };
  for (const Case& c : cases) {
    TRVMemoryStream archive(c.bytes.data(), c.bytes.size());
    // The constructor itself has to refuse, before any entry is asked for.
    EXPECT_EQ(ErrorOf([&] { TRVZipReader zip(archive); }), "Not a zip archive") << c.name;
  }
}

TEST(ZipReader, ArchiveMemoryIsNotCopiedOrChanged) {
  const std::string bytes = PackWith7Zip({{"a.txt", "alpha"}}, 9);
  TRVMemoryStream archive(bytes.data(), bytes.size());
  {
    // The inner block destroys the reader before the bytes are compared, so a change made on
    // closing would show too.
    TRVZipReader zip(archive);
    EXPECT_EQ(Text(*zip.ReadEntry("A.TXT")), "alpha");
  }
  EXPECT_EQ(Text(archive), bytes);
}

TEST(ZipReader, NoBytesAtAllAreAnEmptyArchive) {
  TRVMemoryStream archive;
  // Unlike bytes that are no archive, an empty stream is accepted, and a lookup then fails with
  // the same message as for any missing name.
  TRVZipReader zip(archive);
  EXPECT_EQ(zip.Count(), 0);
  EXPECT_EQ(ErrorOf([&] { zip.ReadEntry("version"); }), "The specified file was not found");
}
