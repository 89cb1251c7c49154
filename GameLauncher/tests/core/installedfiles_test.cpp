/*
 * Pins down the text format of the installed-files record and how it is read back from a game
 * folder. Text writes a header and the paths, Parse turns such text back into a sorted list
 * without duplicates, and Read does the same for a folder, with an empty optional where there is
 * no record.
 */
#include <gtest/gtest.h>

#include "RVTestSupport.h"
#include "RV_Files.h"
#include "RV_InstalledFiles.h"

namespace {
// Spelled out in full, so a changed header fails these tests; its leading # is what makes Parse
// skip it.
const std::string kHeader =
    "# Files that the game's builds and patches put into this folder; the launcher keeps this list\r\n";
}

TEST(InstalledFiles, TextIsTheHeaderAndSortedPathsEachOnceWithCrLf) {
  // Order is by byte value: S (0x53) comes before d (0x64), so Stonemoor.exe precedes the data
  // paths.
  const std::string text = RVInstalledFiles::Text({"version", "data\\b.bin", "Stonemoor.exe", "data\\a.bin", "version"});
  EXPECT_EQ(text, kHeader + "Stonemoor.exe\r\ndata\\a.bin\r\ndata\\b.bin\r\nversion\r\n");
  EXPECT_EQ(RVInstalledFiles::Text({}), kHeader);
}

TEST(InstalledFiles, ParseSkipsCommentsAndEmptyLinesAndTakesEitherLineEnd) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"own text", RVInstalledFiles::Text({"b", "a\\c"}), {"a\\c", "b"}},
      {"later comment lines", kHeader + "# a line of a later version\r\nb\r\n\r\n#\r\na\r\n", {"a", "b"}},
      {"LF only, no last line end", "# header\nz\ny", {"y", "z"}},
      {"unsorted, twice", "b\r\na\r\nb\r\n", {"a", "b"}},
      {"byte-order mark", "\xEF\xBB\xBF# header\r\nversion\r\n", {"version"}},
      {"empty", "", {}},
      {"header only", kHeader, {}},
      {"byte order, not letters", "data\\Z\r\ndata\\a\r\nData\\x\r\n", {"Data\\x", "data\\Z", "data\\a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(RVInstalledFiles::Parse(c.text), c.paths) << c.name;
}

TEST(InstalledFiles, ReadGivesTheRecordOfTheGameFolderOrNone) {
  RVTest::TempDir dir;
  EXPECT_FALSE(RVInstalledFiles::Read(dir.Path()).has_value());
  // A folder under the record's name is no record.
  RVFiles::ForceDirectories(dir / RVInstalledFiles::FileName);
  EXPECT_FALSE(RVInstalledFiles::Read(dir.Path()).has_value());
  // The folder has to go first, or no file could be written under the same name.
  RVFiles::RemoveDir(dir / RVInstalledFiles::FileName);
  RVTest::WriteFile(dir / RVInstalledFiles::FileName, RVInstalledFiles::Text({"version", "data\\map.txt"}));
  const auto paths = RVInstalledFiles::Read(dir.Path());
  // Stops the test here, since dereferencing an empty optional below would be undefined.
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::vector<std::string>{"data\\map.txt", "version"}));
  // An empty record is a record: the game put no files there.
  RVTest::WriteFile(dir / RVInstalledFiles::FileName, kHeader);
  ASSERT_TRUE(RVInstalledFiles::Read(dir.Path()).has_value());
  EXPECT_TRUE(RVInstalledFiles::Read(dir.Path())->empty());
}
