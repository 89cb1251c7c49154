/*
 * Turns in-memory trees of paths and contents into folders and ZIP archives, and reads both back
 * into the same kind of map, so that a test can compare what went in with what came out. ZipBuild
 * lays its tree out in a temporary folder with MakeTree and packs that; GameFilesOf narrows down
 * what ReadTree finds. InterruptedUpdate stages an update in the current directory and breaks it
 * off at the commit through the process-wide step hook.
 */
#include "RVTestBuilds.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <zip.h>

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_InstalledFiles.h"
#include "RV_Staging.h"
#include "RV_Streams.h"
#include "RV_Utils.h"

namespace fs = std::filesystem;

namespace RVTest {

void MakeTree(const std::string& aRoot, const TTree& aTree) {
  fs::create_directories(aRoot);
  for (const auto& [path, content] : aTree) {
    if (!path.empty() && path.back() == '/')
      fs::create_directories(aRoot + path);
    else
      WriteFile(aRoot + path, content);
  }
}

TTree ReadTree(const std::string& aRoot) {
  // Paths are UTF-8 here; the library's narrow form is the system's code page on Windows.
  const auto utf8 = [](const std::u8string& aText) { return std::string(aText.begin(), aText.end()); };
  const fs::path root(std::u8string(aRoot.begin(), aRoot.end()));
  TTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The generic form separates with "/" on every platform, so data\a.txt below the root gets the
    // key "data/a.txt" on Windows too.
    const std::string relative = utf8(fs::relative(entry.path(), root).generic_u8string());
    if (entry.is_directory())
      tree[relative + "/"] = "";
    else
      tree[relative] = ReadFile(utf8(entry.path().u8string()));
  }
  return tree;
}

TTree FilesOf(const TTree& aTree) {
  TTree files;
  for (const auto& [path, content] : aTree)
    if (path.empty() || path.back() != '/') files[path] = content;
  return files;
}

TTree GameFilesOf(const std::string& aRoot) {
  TTree files = FilesOf(ReadTree(aRoot));
  files.erase(RVInstalledFiles::FileName);
  return files;
}

void ZipBuild(const std::string& aArchive, const TTree& aTree, const std::string& aTopFolder) {
  TempDir staging;
  const std::string root = aTopFolder.empty() ? staging.Path() : staging.Path() + aTopFolder + "/";
  MakeTree(root, aTree);
  const std::string archive = fs::absolute(aArchive).string();
  // 7-Zip expands the "*" itself and stores names from that folder down, so the temporary path
  // stays out of the archive. The "a" command adds to an archive that already exists: its other
  // entries stay.
  const int exitCode = RunProcess({RVTest::SevenZip, "a", "-tzip", archive, staging.Path() + "*"}, false, true);
  if (exitCode != 0) throw std::runtime_error("7zz could not make " + archive);
}

TTree ReadZip(const std::string& aArchive) {
  int error = 0;
  // Discarding closes the archive without writing. The entry handles below live inside the loop,
  // so each is closed before its archive.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(aArchive.c_str(), ZIP_RDONLY, &error), zip_discard);
  if (!archive) throw std::runtime_error("cannot open " + aArchive + " as ZIP");
  TTree entries;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), i, 0, &st) != 0) throw std::runtime_error("cannot stat a ZIP entry");
    std::string content(st.size, '\0');
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), i, 0), zip_fclose);
    if (!file || zip_fread(file.get(), content.data(), st.size) != static_cast<zip_int64_t>(st.size))
      throw std::runtime_error(std::string("cannot read ZIP entry ") + st.name);
    entries[st.name] = content;
  }
  return entries;
}

std::string SomeBytes(size_t aSize, unsigned aSeed) {
  std::mt19937 generator(aSeed);
  std::string bytes(aSize, '\0');
  // The standard fixes the numbers mt19937 gives for a seed, so the bytes are the same with every
  // library; a shorter content is the beginning of a longer one with the same seed.
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::vector<std::string> FolderEntries(const std::string& aFolder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(aFolder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
void CrashAtTheFirstStep(const char* aStage) {
  if (std::string(aStage) == "commit") throw ERVError("crash");
}
}  // namespace

void InterruptedUpdate(const std::string& aBundle, int aFiles) {
  const std::string root = RVFiles::CurrentDirectory();
  WriteFile(root + "version", "r100\r\n");
  WriteFile(root + "Stonemoor.exe", "game");
  // Set only now and cleared after the catch: the hook is global and would break off later updates
  // in the same process.
  RVSetUpdateStepHook(&CrashAtTheFirstStep);
  try {
    TRVStaging staging(root, aBundle);
    const auto stage = [&](const std::string& aScriptPath, const std::string& aContent) {
      const std::string staged = staging.NewFilePath();
      staging.MoveIn(staged, aScriptPath, TRVStaging::WriteStagedFile(staged, [&](TRVStream& aStream) {
                       aStream.Write(aContent.data(), aContent.size());
                     }));
    };
    for (int i = 0; i < aFiles; ++i) stage("data\\file" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    stage("version", "r200\r\n");
    staging.Commit();
  } catch (const ERVError&) {
  }
  RVSetUpdateStepHook(nullptr);
  // The catch above swallows an ERVError from any step, also one raised before the commit; the
  // journal proves that the update got far enough.
  if (!RVFiles::FileExists(root + ".rvupdate/journal")) throw std::runtime_error("no journal was left");
}

}  // namespace RVTest
