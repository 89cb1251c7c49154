#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "RVTestBuilds.h"
#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_GameVersion.h"
#include "RV_Patchmaker.h"
#include "RV_Streams.h"
#include "RV_Utils.h"

namespace {

std::string Load(const std::string& aPath) {
  TRVMemoryStream stream;
  stream.LoadFromFile(aPath);
  return std::string(stream.AsText());
}

// What the standard library reads from the file, to its end.
std::string ReadToEnd(const std::string& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

// A folder, a FIFO or a device where a file is read: every reader of the file layer refuses it
// with the file layer's message, at once (a FIFO without a writer does not block the open).
TEST(FileStream, NonRegularFilesAreRefused) {
  RVTest::TempDir dir;
  RVFiles::ForceDirectories(dir / "folder");
#ifdef _WIN32
  // Windows keeps no FIFOs among files; its devices have names of their own.
  const struct {
    std::string Path, Reason;
  } cases[] = {
      {dir / "folder", "Is a directory"},
      {dir / "folder/", "Is a directory"},
      {"NUL", "Not a regular file"},
  };
#else
  ASSERT_EQ(RunProcess({"/usr/bin/mkfifo", dir / "fifo"}, false, true), 0);
  const struct {
    std::string Path, Reason;
  } cases[] = {
      {dir / "folder", "Is a directory"},
      {dir / "folder/", "Is a directory"},
      {dir / "fifo", "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string expected = "Cannot open file \"" + c.Path + "\". " + c.Reason;
    EXPECT_EQ(RVTest::ErrorOf([&] { Load(c.Path); }), expected);
    EXPECT_EQ(RVTest::ErrorOf([&] { RVFiles::ReadAllBytes(c.Path); }), expected);
    EXPECT_EQ(RVTest::ErrorOf([&] { RVFiles::ReadHead(c.Path, 10); }), expected);
    EXPECT_EQ(RVTest::ErrorOf([&] { GetFileHash(c.Path); }), expected);
    EXPECT_EQ(RVTest::ErrorOf([&] { TRVFileStream(c.Path, TRVFileMode::fmOpenRead); }), expected);
  }
}

// The direct mode and the version file reach the same refusal.
TEST(FileStream, DirectModeAndVersionFileRefuseAFolder) {
  RVTest::TempDir dir;
  RVFiles::ForceDirectories(dir / "folder");
  RVTest::WriteFile(dir / "new.bin", "new content");
  EXPECT_EQ(RVTest::ErrorOf([&] { PatchmakerDirectRun("diff", dir / "folder", dir / "new.bin", dir / "out.patch", nullptr); }),
            "Cannot open file \"" + dir / "folder" + "\". Is a directory");
  EXPECT_FALSE(RVFiles::PathExists(dir / "out.patch"));

  RVFiles::ForceDirectories(dir / "game/version");
  EXPECT_EQ(RVTest::ErrorOf([&] { TRVGameVersion::NewFromPath(dir / "game/"); }),
            "Cannot open file \"" + dir / "game/version" + "\". Is a directory");
}

// Files of the system announce no size: they are read to their end, not as empty.
TEST(FileStream, FilesWithoutAnnouncedSizeAreReadToTheirEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "such files are Linux's (/proc)";
#endif
  for (const std::string path : {"/proc/version", "/proc/self/cmdline"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(RVFiles::FileSize(path), 0) << "the system announces no size";
    const std::string expected = ReadToEnd(path);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Load(path), expected);
    EXPECT_EQ(RVFiles::ReadAllBytes(path), expected);
  }
}

// Ordinary files: the whole content, also into a stream that held something larger before.
TEST(FileStream, RegularFilesLoadWhole) {
  RVTest::TempDir dir;
  const std::string big = RVTest::SomeBytes(3 << 20, 5);
  RVTest::WriteFile(dir / "big.bin", big);
  RVTest::WriteFile(dir / "small.bin", "small");
  RVTest::WriteFile(dir / "empty.bin", "");
  TRVMemoryStream stream;
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"big.bin", big},
                                      {"small.bin", "small"},
                                      {"empty.bin", ""},
                                      {"big.bin", big}}) {
    SCOPED_TRACE(name);
    stream.LoadFromFile(dir / name);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.AsText(), content);
  }
}
