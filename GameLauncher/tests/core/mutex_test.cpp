#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Mutex.h"

namespace {

// Every test takes its locks in a folder of its own.
class InstanceLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    fSaved = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", fRuntime.Path().c_str(), 1);
  }
  void TearDown() override {
    if (fSaved)
      setenv("XDG_RUNTIME_DIR", fSaved->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

  RVTest::TempDir fRuntime;
  std::optional<std::string> fSaved;
};

// A path of about aLength bytes below /opt that ends with the program's name.
std::string LongPath(size_t aLength, const std::string& aFolderName = "Stonemoor Games") {
  std::string path = "/opt";
  while (path.size() + aFolderName.size() + 14 < aLength) path += "/" + aFolderName;
  return path + "/Launcher.exe";
}

}  // namespace

TEST_F(InstanceLockTest, NameFollowsThePathRule) {
  EXPECT_EQ(InstanceLockName("C:\\Games\\Stonemoor\\Launcher.exe"), "C-Games-Stonemoor-Launcher.exe");
  EXPECT_EQ(InstanceLockName("/opt/Stonemoor Alpha/Launcher.exe"), "-opt-Stonemoor Alpha-Launcher.exe");
}

// A program deep in folders: the lock file's name stays within the file system's limit of 255
// bytes, the lock works, and paths that differ anywhere (here only in letter case at the start)
// still get locks of their own.
TEST_F(InstanceLockTest, LongPathsKeepTheNameWithinTheLimit) {
  for (const size_t length : {240u, 251u, 300u, 4000u}) {
    SCOPED_TRACE(length);
    const std::string path = LongPath(length);
    const std::string name = InstanceLockName(path);
    EXPECT_LE(name.size() + 5, 255u) << name;  // with ".lock"
    EXPECT_NE(name.find("Launcher.exe"), std::string::npos) << name;

    int first = -1, second = -1, other = -1;
    ASSERT_TRUE(TryInstanceLock(path, first));
    EXPECT_FALSE(TryInstanceLock(path, second)) << "the same path is refused";
    std::string otherPath = path;
    otherPath[1] = 'O';  // "/Opt/..."
    EXPECT_NE(InstanceLockName(otherPath), name);
    EXPECT_TRUE(TryInstanceLock(otherPath, other)) << "another path runs alongside";
    for (int* handle : {&first, &second, &other}) InstanceUnlock(*handle);
    EXPECT_TRUE(TryInstanceLock(path, first)) << "free again";
    InstanceUnlock(first);
  }
}

// Names of several bytes a letter are not cut inside a letter.
TEST_F(InstanceLockTest, LongNamesAreCutBetweenLetters) {
  for (size_t extra = 0; extra < 4; ++extra) {
    const std::string path = LongPath(400 + extra, std::string(extra, 'x') + "Spielstände ö");
    const std::string name = InstanceLockName(path);
    ASSERT_FALSE(name.empty());
    EXPECT_LE(name.size() + 5, 255u);
    for (size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if ((c & 0xC0) != 0x80) continue;  // a continuation byte must follow a lead or continuation byte
      ASSERT_GT(i, 0u) << name;
      EXPECT_NE(static_cast<unsigned char>(name[i - 1]) & 0x80, 0) << name;
    }
    int handle = -1;
    EXPECT_TRUE(TryInstanceLock(path, handle));
    InstanceUnlock(handle);
  }
}

// The game folder's lock keeps one launcher per folder, whatever path leads to the folder: another
// spelling or a link to it is the same folder; another folder runs alongside. The lock file stays.
TEST(FolderLock, OneHolderPerFolderWhateverThePath) {
  RVTest::TempDir game, other, links;
  const std::filesystem::path alias = std::filesystem::path(links.Path()) / "alias";
  std::filesystem::create_directory_symlink(game.Path(), alias);
  int first = -1;
  ASSERT_TRUE(TryFolderLock(game.Path(), first));
  EXPECT_GE(first, 0);
  EXPECT_TRUE(RVFiles::FileExists(game / ".rvupdate.lock"));
  for (const std::string& path : {game.Path(), game.Path() + "./", alias.string() + "/", game.Path() + "../" +
                                      std::filesystem::path(game.Path()).parent_path().filename().string() + "/"}) {
    SCOPED_TRACE(path);
    int second = -1;
    EXPECT_FALSE(TryFolderLock(path, second)) << "another launcher on the same folder";
    FolderUnlock(second);
  }
  int alongside = -1;
  EXPECT_TRUE(TryFolderLock(other.Path(), alongside)) << "another game folder";
  FolderUnlock(alongside);
  FolderUnlock(first);
  FolderUnlock(first);  // twice is harmless
  EXPECT_TRUE(RVFiles::FileExists(game / ".rvupdate.lock")) << "never removed: a second name would be a second lock";
  int again = -1;
  EXPECT_TRUE(TryFolderLock(game.Path(), again)) << "free once released";
  FolderUnlock(again);
}

// The lock file is the folder's own: a link in its place is refused, and what it points at is
// left alone.
TEST(FolderLock, ALinkInPlaceOfTheLockFileIsRefused) {
  RVTest::TempDir game, outside;
  RVTest::WriteFile(outside / "target", "kept");
  std::filesystem::create_symlink(outside / "target", game / ".rvupdate.lock");
  int handle = -1;
  try {
    TryFolderLock(game.Path(), handle);
    ADD_FAILURE() << "a linked lock file was taken";
  } catch (const ERVError& e) {
    EXPECT_NE(std::string(e.what()).find("game folder's lock"), std::string::npos) << e.what();
  }
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(RVTest::ReadFile(outside / "target"), "kept");
}
