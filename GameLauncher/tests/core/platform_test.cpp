// The platform modules' behaviour that differs most between systems: names beyond the old path
// limit and outside ASCII, replacing the running program's file, the command line of a started
// program and the single-instance lock. Runs on Linux and, cross-built, on Windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Mutex.h"
#include "RV_Process.h"
#include "RV_Streams.h"

namespace {

TEST(Platform, NamesBeyondTheOldPathLimitAndOutsideAscii) {
  RVTest::TempDir dir;
  std::string folder = dir.Path();
  while (folder.size() < 300) folder += "Spielstände – Ünïcödé 𝄞" + std::string(1, RVFiles::PathDelim);
  RVFiles::ForceDirectories(folder);
  ASSERT_TRUE(RVFiles::DirectoryExists(folder));
  const std::string file = folder + "Größe.pak";
  RVFiles::WriteFileDurably(file, "first");
  EXPECT_EQ(RVFiles::ReadAllBytes(file), "first");
  EXPECT_EQ(RVFiles::FileSize(file), 5);
  const std::string moved = folder + "Größe neu.pak";
  RVFiles::MoveFileReplacing(file, moved);
  EXPECT_FALSE(RVFiles::PathExists(file));
  const std::vector<std::string> files = RVFiles::ListFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(RVFiles::ExtractFileName(files[0]), "Größe neu.pak");
  std::vector<std::string> visited;
  RVFiles::ForEachFileInTree(dir.Path(), [&](const std::string& aPath) { visited.push_back(aPath); });
  ASSERT_EQ(visited.size(), 1u);
  EXPECT_TRUE(RVFiles::SameFile(visited[0], moved));
}

TEST(Platform, TheRunningFileIsReplacedAndItsContentKept) {
  struct TCase {
    const char* Name;
    bool KeepExists;
  };
  for (const TCase& c : {TCase{"no earlier copy", false}, TCase{"an earlier copy", true}}) {
    SCOPED_TRACE(c.Name);
    RVTest::TempDir dir;
    const std::string target = dir / "Launcher.exe", keep = dir / "Launcher_old.exe", staged = dir / "staged";
    RVFiles::WriteAllBytes(target, "running");
    RVFiles::WriteAllBytes(staged, "patched");
    if (c.KeepExists) RVFiles::WriteAllBytes(keep, "earlier");
    {
      // The file stays open while it is replaced, as a running program's file is.
      TRVFileStream running(target, TRVFileMode::fmOpenRead);
      RVFiles::ReplaceRunningFile(staged, target, keep);
    }
    EXPECT_EQ(RVFiles::ReadAllBytes(target), "patched");
    EXPECT_FALSE(RVFiles::PathExists(staged));
    ASSERT_TRUE(RVFiles::FileExists(keep));
#ifdef _WIN32
    // An earlier copy that nothing uses makes way for the content just replaced.
    EXPECT_EQ(RVFiles::ReadAllBytes(keep), "running");
#else
    EXPECT_EQ(RVFiles::ReadAllBytes(keep), c.KeepExists ? "earlier" : "running");
#endif
  }
}

TEST(Platform, ReadOnlyFilesAreReplacedAndKeepTheirAttribute) {
  RVTest::TempDir dir;
  const std::string target = dir / "data.pak", staged = dir / "staged";
  RVFiles::WriteAllBytes(target, "old");
  RVFiles::SetFilePermissions(target, 0444);
  ASSERT_TRUE(RVFiles::IsReadOnlyFile(target));
  RVFiles::WriteAllBytes(staged, "new");
  RVFiles::MoveFileReplacing(staged, target);
  EXPECT_EQ(RVFiles::ReadAllBytes(target), "new");
  EXPECT_FALSE(RVFiles::IsReadOnlyFile(target));
}

// A read-only file is deleted as on Linux (Windows needs its attribute cleared first), and one
// that is flushed must be writable: permission bits come after the flush.
TEST(Platform, ReadOnlyFilesAreDeletedAndOnlyWritableOnesFlushed) {
  RVTest::TempDir dir;
  const std::string file = dir / "staged";
  RVFiles::WriteAllBytes(file, "bytes");
  RVFiles::SyncFile(file);
  RVFiles::SetFilePermissions(file, 0444);
  ASSERT_TRUE(RVFiles::IsReadOnlyFile(file));
  EXPECT_TRUE(RVFiles::DeleteFile(file));
  EXPECT_FALSE(RVFiles::PathExists(file));
  // A file that is gone cannot be flushed: no silent success.
  EXPECT_THROW(RVFiles::SyncFile(file), ERVError);
}

TEST(Platform, StartedProgramsGetTheirExitCode) {
#ifdef _WIN32
  EXPECT_EQ(RVProcess::Run({"cmd.exe", "/c", "exit 7"}, true), 7);
#else
  EXPECT_EQ(RVProcess::Run({"sh", "-c", "exit 7"}, true), 7);
#endif
  EXPECT_NE(RVTest::ErrorOf([] { RVProcess::Run({"no-such-program-anywhere"}, true); }).find("no-such-program-anywhere"),
            std::string::npos);
}

#ifdef _WIN32
TEST(Platform, CommandLinesSplitBackIntoTheirArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\7-Zip\\7z.exe", "x", "C:\\builds\\Stonemoor Alpha r200.zip", "-oC:\\work dir\\_tmp200\\", "-y"},
      {"prog", ""},
      {"prog", "a\"b", "\"quoted\"", "back\\\\slash\\\"quote"},
      {"prog", "trailing\\", "trailing space\\", "tab\there", "Ünïcödé 𝄞"},
      {"prog", "\\\\server\\share\\", "a b\\\\"},
  };
  for (const auto& args : cases) EXPECT_EQ(RVProcess::SplitCommandLine(RVProcess::CommandLine(args)), args);
}

TEST(Platform, TheInstanceLockIsANamedEventPerPath) {
  const std::string path = "C:\\Games\\Stonemoor " + std::to_string(reinterpret_cast<uintptr_t>(&path)) + "\\Launcher.exe";
  int first = -1, second = -1, other = -1;
  ASSERT_TRUE(TryInstanceLock(path, first));
  EXPECT_FALSE(TryInstanceLock(path, second)) << "the second copy is refused";
  EXPECT_NE(second, -1) << "the handle of the existing event is kept";
  EXPECT_TRUE(TryInstanceLock(path + "2", other));
  InstanceUnlock(first);
  InstanceUnlock(second);
  InstanceUnlock(other);
  EXPECT_EQ(first, -1);
  int again = -1;
  EXPECT_TRUE(TryInstanceLock(path, again)) << "free once every handle is closed";
  InstanceUnlock(again);
}
#endif

}  // namespace
