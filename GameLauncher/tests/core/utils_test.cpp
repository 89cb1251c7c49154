/*
 * Checks the small helper functions for size texts, path separators, comparison, hashing, deletion
 * and process start against fixed inputs and results. The tests share no state and can run in any
 * order: one that needs files makes them in a temporary folder of its own. Failures are expected
 * as ERVError, by type alone where refusing is what matters and by the exact text where the
 * message itself is fixed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Streams.h"
#include "RV_Utils.h"

TEST(ByteSizeToText, GivesWholeUnitsWithHalvesToEven) {
  // Units go by 1000, not 1024, so 5368709120 is "5gb". The unit is chosen before rounding: 999500
  // is still below a million, so it rounds to "1000kb" and not to "1mb". Halves go to the even
  // neighbour, which is why 1500 and 2500 both give 2 while 3500 gives 4.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0b"},          {999, "999b"},        {1000, "1kb"},         {1500, "2kb"},
      {2500, "2kb"},      {3500, "4kb"},        {999499, "999kb"},     {999500, "1000kb"},
      {999999, "1000kb"}, {1000000, "1mb"},     {2500000, "2mb"},      {999999999, "1000mb"},
      {-1, "-1b"},        {-5, "-5b"},          {1000000000, "1gb"},   {2500000000, "2gb"},
      {3500000000, "4gb"}, {5368709120, "5gb"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(ByteSizeToText(size), text) << size;
}

TEST(BackslashToSlash, TurnsScriptPathsIntoEntryNames) {
  EXPECT_EQ(BackslashToSlash("data\\maps\\a.map"), "data/maps/a.map");
  EXPECT_EQ(BackslashToSlash("plain.txt"), "plain.txt");
  // The closing separator has to survive, because a zip archive marks a folder entry by the slash
  // at its end.
  EXPECT_EQ(BackslashToSlash("data\\maps\\"), "data/maps/");
}

TEST(StreamsEqual, ComparesBlockwise) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Lengths of 16384, 32768 and 16385 end on a block boundary or one byte past it. A comparison
  // that dropped the short rest after the last full block would miss the differing "y" and "z".
  const std::string block(16384, 'x');
  std::string lastDiffers = block + "y";
  std::string lastDiffers2 = block + "z";
  const Case cases[] = {
      {"", "", true},
      {block, block, true},
      {block + block, block + block, true},
      {lastDiffers, lastDiffers2, false},
      {"abc", "abcd", false},
      {"abcd", "abcx", false},
  };
  for (const auto& c : cases) {
    TRVMemoryStream s1(c.a.data(), c.a.size()), s2(c.b.data(), c.b.size());
    EXPECT_EQ(StreamsEqual(s1, s2), c.equal) << c.a.size() << " vs " << c.b.size();
  }
}

TEST(FilesEqual, ComparesFilesAndStreams) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "a", "hello world");
  RVTest::WriteFile(dir / "b", "hello world");
  // The same 11 bytes and one more: a file that merely begins with the other's content is not
  // equal.
  RVTest::WriteFile(dir / "c", "hello worlds");
  RVTest::WriteFile(dir / "e1", "");
  RVTest::WriteFile(dir / "e2", "");
  EXPECT_TRUE(FilesEqual(dir / "a", dir / "b"));
  EXPECT_FALSE(FilesEqual(dir / "a", dir / "c"));
  EXPECT_TRUE(FilesEqual(dir / "e1", dir / "e2"));
  TRVMemoryStream s("hello world", 11);
  EXPECT_TRUE(FileEqualsStream(dir / "a", s));
  // A missing file is an error and not "different", so a caller cannot take it for a changed file.
  EXPECT_THROW(FilesEqual(dir / "a", dir / "missing"), ERVError);
}

TEST(GetFileHash, IsLowerCaseMd5OfTheWholeFile) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "empty", "");
  RVTest::WriteFile(dir / "abc", "abc");
  RVTest::WriteFile(dir / "big", std::string(3 << 20, 'a'));
  EXPECT_EQ(GetFileHash(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetFileHash(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Only the form is checked here: 16 digest bytes written as 32 hex digits.
  EXPECT_EQ(GetFileHash(dir / "big").size(), 32u);
  EXPECT_THROW(GetFileHash(dir / "missing"), ERVError);
}

TEST(FileSizeGet, ReportsSizeOrTheFixedMessage) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "empty.zip", "");
  RVTest::WriteFile(dir / "five.zip", "12345");
  EXPECT_EQ(FileSizeGet(dir / "empty.zip"), 0);
  EXPECT_EQ(FileSizeGet(dir / "five.zip"), 5);
  // The text is compared as well as the type, so the exception is caught by hand. The message
  // names the file without its folder.
  try {
    FileSizeGet(dir / "x.zip");
    FAIL() << "no error";
  } catch (const ERVError& e) {
    EXPECT_STREQ(e.what(), "x.zip could not be found. Check that it was not moved or deleted");
  }
}

TEST(DeleteFolder, RemovesTreesAndIgnoresMissingOnes) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "tree/a/b/c.txt", "x");
  DeleteFolder(dir / "tree");
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  // There is no expectation to state: an exception from this call would fail the test by itself.
  DeleteFolder(dir / "does-not-exist");
}

// A tree beyond the old path limit of 260 characters, with read-only files in it, goes whole.
TEST(DeleteFolder, RemovesTreesBeyondThePathLimitWithReadOnlyFiles) {
  RVTest::TempDir dir;
  const std::string tree = dir / "tree";
  std::string folder = tree + RVFiles::PathDelim;
  while (folder.size() < 300) folder += "Spielst\u00e4nde \u00dcn\u00efc\u00f6d\u00e9" + std::string(1, RVFiles::PathDelim);
  RVFiles::ForceDirectories(folder);
  for (const std::string& file : {folder + "a.pak", folder + "read-only.pak", tree + RVFiles::PathDelim + "top.txt"})
    RVFiles::WriteAllBytes(file, "x");
  // The permission is set after the content is written, as a read-only file could refuse the
  // write. On Windows such a file also refuses deletion until the attribute is cleared.
  RVFiles::SetFilePermissions(folder + "read-only.pak", 0444);
  // Without this check the last one would also pass for a tree that was never made.
  ASSERT_TRUE(RVFiles::FileExists(folder + "read-only.pak"));
  DeleteFolder(tree);
  EXPECT_FALSE(RVFiles::PathExists(tree));
}

TEST(RunProcess, ReturnsExitCodeAndPassesArgumentsVerbatim) {
  RVTest::TempDir dir;
#ifdef _WIN32
  // (The arguments' way through the command line: platform_test.)
  EXPECT_EQ(RunProcess({"cmd.exe", "/c", "exit 3"}, true, true), 3);
#else
  // An exit code other than 0 is returned to the caller and does not throw, unlike a program that
  // cannot be started.
  EXPECT_EQ(RunProcess({"/bin/sh", "-c", "exit 3"}, true, true), 3);
  // Quotes, blanks, non-ASCII and shell characters arrive as given.
  const std::string odd = "a \"b\" $(c) ; ü 'd'";
  // The argument after the script becomes $0, so the odd text is $1 and the output path $2. The
  // script quotes both, which keeps the shell from splitting or expanding them.
  EXPECT_EQ(RunProcess({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", odd, dir / "out"}, true, true), 0);
  EXPECT_EQ(RVTest::ReadFile(dir / "out"), odd);
#endif
  EXPECT_THROW(RunProcess({dir / "no-such-program"}, true, true), ERVError);
}

TEST(Assertion, NamesMessageModuleAndLine) {
  try {
    // The expected text finds this line as __LINE__ - 4, counted from the line where __LINE__
    // stands, so adding or removing a line between the two breaks the test. The module is given
    // without its extension and with backslashes on every platform.
    RV_ASSERT(1 + 1 == 3);
    FAIL();
  } catch (const ERVError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Assertion failure (GameLauncher\\tests\\core\\utils_test, line " + std::to_string(__LINE__ - 4) + ")");
  }
}
