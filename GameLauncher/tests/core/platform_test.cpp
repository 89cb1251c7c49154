// The platform modules' behaviour that differs most between systems: names beyond the old path
// limit and outside ASCII, replacing the running program's file, the command line of a started
// program, the single-instance lock and the game folder's lock. Runs on Linux and, cross-built, on
// Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#undef DeleteFile
#undef CopyFile
#endif

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Mutex.h"
#include "RV_Process.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Thread.h"

namespace {

// The retry time for files in use, set for one test.
class TScopedInUseRetryTime {
public:
  explicit TScopedInUseRetryTime(int aMilliseconds) { RVFiles::SetInUseRetryTime(aMilliseconds); }
  ~TScopedInUseRetryTime() { RVFiles::SetInUseRetryTime(10000); }
};

#ifdef _WIN32
// A file held open as another program may hold it: with the given sharing (0: none).
class THeldFile {
public:
  THeldFile(const std::string& aPath, DWORD aShare)
      : fHandle(CreateFileW(RVFiles::WidePath(aPath).c_str(), GENERIC_READ, aShare, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~THeldFile() { Release(); }
  bool Held() const { return fHandle != INVALID_HANDLE_VALUE; }
  void Release() {
    if (Held()) CloseHandle(fHandle);
    fHandle = INVALID_HANDLE_VALUE;
  }

private:
  HANDLE fHandle;
};
#endif

// A file that another program holds is found before anything changes: on Windows, where such a
// hold blocks its replacement, with the holder's name where the system can tell; Linux replaces
// files in use.
TEST(Platform, FilesInUseAreFoundBeforeTheyAreReplaced) {
  RVTest::TempDir dir;
  const std::string target = dir / "data.pak";
  RVFiles::WriteAllBytes(target, "old");
  EXPECT_EQ(RVFiles::FileInUseError(target, "Stonemoor.exe"), "");
  EXPECT_EQ(RVFiles::FileInUseError(dir / "missing.pak", "Stonemoor.exe"), "");
  RVFiles::SetFilePermissions(target, 0444);
  EXPECT_EQ(RVFiles::FileInUseError(target, "Stonemoor.exe"), "") << "a read-only file is replaced all the same";
  RVFiles::SetFilePermissions(target, 0666);
#ifdef _WIN32
  const std::string self = RVFiles::ExtractFileName(RVFiles::ExecutablePath());
  const std::string selfName = RVFiles::ChangeFileExtToEmpty(self);
  struct TCase {
    const char* Name;
    DWORD Share;
    std::string Game;
    std::string Expected;
  };
  const TCase cases[] = {
      {"held without sharing", 0, "Stonemoor.exe", "The file is in use by another program. Close it before updating"},
      {"held for reading, sharing reads", FILE_SHARE_READ, "Stonemoor.exe",
       "The file is in use by another program. Close it before updating"},
      {"held with every sharing right", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, "Stonemoor.exe", ""},
      {"held by the game", 0, self, "The file is in use by " + selfName + ". Close " + selfName + " before updating"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THeldFile held(target, c.Share);
    ASSERT_TRUE(held.Held());
    EXPECT_EQ(RVFiles::FileInUseError(target, c.Game), c.Expected);
  }
#else
  TRVFileStream held(target, TRVFileMode::fmOpenRead);
  EXPECT_EQ(RVFiles::FileInUseError(target, "Stonemoor.exe"), "");
#endif
}

// A move onto a file that is in use for a moment (a scanner looks at it) waits for it.
TEST(Platform, AMoveWaitsForAFileThatIsInUseForAMoment) {
  RVTest::TempDir dir;
  const std::string target = dir / "data.pak", staged = dir / "staged";
  RVFiles::WriteAllBytes(target, "old");
  RVFiles::WriteAllBytes(staged, "new");
#ifdef _WIN32
  {
    // Without the wait the move fails.
    TScopedInUseRetryTime noRetry(0);
    THeldFile held(target, 0);
    EXPECT_THROW(RVFiles::MoveFileReplacing(staged, target), ERVError);
  }
  THeldFile held(target, 0);
  ASSERT_TRUE(held.Held());
  std::thread releaser([&held] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    held.Release();
  });
  RVFiles::MoveFileReplacing(staged, target);
  releaser.join();
#else
  RVFiles::MoveFileReplacing(staged, target);
#endif
  EXPECT_EQ(RVFiles::ReadAllBytes(target), "new");
  EXPECT_FALSE(RVFiles::PathExists(staged));
}

// A replacement of the running file that fails on the way leaves the running file in place.
TEST(Platform, AFailedReplacementOfTheRunningFileLeavesItInPlace) {
  RVTest::TempDir dir;
  const std::string target = dir / "Launcher.exe", keep = dir / "Launcher_old.exe";
  RVFiles::WriteAllBytes(target, "running");
  {
    TRVFileStream running(target, TRVFileMode::fmOpenRead);
    EXPECT_THROW(RVFiles::ReplaceRunningFile(dir / "vanished", target, keep), ERVError);
  }
  EXPECT_EQ(RVFiles::ReadAllBytes(target), "running");
}

#ifdef _WIN32
// A program's file mapped as the system maps a running program (here a library loaded from a
// copy named Launcher.exe) is replaced, and its content kept under the other name.
TEST(Platform, AFileMappedAsARunningProgramIsReplaced) {
  RVTest::TempDir dir;
  const std::string target = dir / "Launcher.exe", keep = dir / "Launcher_old.exe", staged = dir / "staged";
  const std::string image = RVFiles::ReadAllBytes(RVTest::BinDir() + "/hdiffz.dll");
  RVFiles::WriteAllBytes(target, image);
  RVFiles::WriteAllBytes(staged, "patched");
  HMODULE running = LoadLibraryExW(RVFiles::WidePath(target).c_str(), nullptr, 0);
  ASSERT_NE(running, nullptr);
  RVFiles::ReplaceRunningFile(staged, target, keep);
  EXPECT_EQ(RVFiles::ReadAllBytes(target), "patched");
  EXPECT_EQ(RVFiles::ReadAllBytes(keep), image);
  FreeLibrary(running);
}
#endif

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

// A program that cannot be started is reported, naming it; the caller shows why.
TEST(Platform, AProgramThatCannotStartIsReported) {
  RVTest::TempDir dir;
  const std::string game = dir / "Stonemoor.exe";
  RVFiles::WriteAllBytes(game, "no program at all\n");
  RVFiles::SetFilePermissions(game, 0755);
  EXPECT_EQ(RVTest::ErrorOf([&] { RVProcess::StartDetached(game); }).rfind("Cannot start \"" + game + "\". ", 0), 0u);
}

// A visit that ends with an error leaves no search open: the folder can go and come back.
TEST(Platform, AVisitThatThrowsLeavesTheFolderFree) {
  RVTest::TempDir dir;
  const std::string tree = dir / "tree";
  RVFiles::ForceDirectories(tree);
  RVFiles::WriteAllBytes(tree + RVFiles::PathDelim + "a.txt", "x");
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(RVFiles::ForEachFileInTree(tree, [](const std::string&) { throw ERVError("stop"); }), ERVError);
  }
  EXPECT_TRUE(RVFiles::DeleteFile(tree + RVFiles::PathDelim + "a.txt"));
  EXPECT_TRUE(RVFiles::RemoveDir(tree));
  EXPECT_FALSE(RVFiles::PathExists(tree));
  RVFiles::ForceDirectories(tree);
  EXPECT_TRUE(RVFiles::DirectoryExists(tree));
  EXPECT_TRUE(RVFiles::ListFiles(tree).empty());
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

// The game folder's lock: a second holder on the same folder is refused, whatever spelling of its
// path it comes by (on Windows a case variant too, as the file system ignores letter case), until
// the first lets go. The lock file stays in the folder.
TEST(Platform, TheGameFolderLockHoldsForEverySpellingOfTheFolder) {
  RVTest::TempDir game;
  const std::string delim(1, RVFiles::PathDelim);
  int first = -1;
  ASSERT_TRUE(TryFolderLock(game.Path(), first));
  std::vector<std::string> spellings = {game.Path(), game.Path() + "." + delim};
#ifdef _WIN32
  spellings.push_back(RVText::UpperCase(game.Path()));
  std::string lower = game.Path();
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  spellings.push_back(lower);
  std::string slashes = game.Path();
  for (char& c : slashes)
    if (c == '\\') c = '/';
  spellings.push_back(slashes);
#endif
  for (const std::string& path : spellings) {
    SCOPED_TRACE(path);
    int second = -1;
    EXPECT_FALSE(TryFolderLock(path, second)) << "a second launcher on the same folder";
    FolderUnlock(second);
  }
  FolderUnlock(first);
  EXPECT_EQ(first, -1);
  EXPECT_TRUE(RVFiles::FileExists(game / ".rvupdate.lock"));
  int again = -1;
  EXPECT_TRUE(TryFolderLock(game.Path(), again)) << "free once released";
  FolderUnlock(again);
}

// Named threads that end while others run and allocate, as the file list requests' threads do:
// the name goes with its thread, and nothing of it is touched after the thread's storage is gone.
TEST(Platform, NamedThreadsEndCleanly) {
  std::atomic<bool> done{false};
  std::thread allocator([&done] {
    // Blocks of about the size of a thread's own storage, filled with text.
    std::vector<std::string> churn;
    for (size_t size = 24; !done; size = size == 56 ? 24 : size + 1) {
      churn.emplace_back(size, 'x');
      if (churn.size() > 64) churn.clear();
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([round, i] {
        const std::string name = "TRVMossgate.RequestAsync (sm_files) " + std::to_string(round * 16 + i);
        RVThread::SetCurrentName(name);
        EXPECT_EQ(RVThread::CurrentName(), name);
      });
    for (std::thread& thread : threads) thread.join();
  }
  done = true;
  allocator.join();
  EXPECT_EQ(RVThread::CurrentName(), "");
}

}  // namespace
