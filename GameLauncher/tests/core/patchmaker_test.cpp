/*
 * Packs small game builds into archives in a temporary folder, runs the patchmaker on the newer
 * one, and compares its log lines, the patch archive it writes and the folder it leaves behind.
 * The fixture's Run() records the callbacks in a TRun while it pumps a queue dispatcher, so a
 * test's asserts see a run that has already ended. Helpers write and split script lines, check
 * their order and apply single diffs. Two tests go a step further and hand the finished archive to
 * the real patcher, then compare the patched game folder with the new build. The dispatcher has to
 * be installed before a patchmaker is made, and it is taken out again after the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RVTestBuilds.h"
#include "RVTestSupport.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_HDiffPatch.h"
#include "RV_MainThread.h"
#include "RV_Patcher.h"
#include "RV_Patchmaker.h"
#include "RV_ServerAPI.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Utils.h"

namespace fs = std::filesystem;
using RVTest::TTree;

namespace {

// Forty dashes: the line that FromDashes() looks for, and so the first line of the log parts the
// tests compare.
const std::string kDashes(40, '-');

// What one run reported. Both flags can stay false in a good run: when Run() stops at "Done!", the
// patchmaker is gone before its success call.
struct TRun {
  std::vector<std::string> Lines;
  bool Succeeded = false;
  bool Failed = false;

  // The patchmaker's own lines start with the dashes; the diff library's start-up lines precede them.
  std::vector<std::string> FromDashes() const {
    // Without a dashes line the search ends at end() and the result is empty, so callers check the
    // size before they index into it.
    auto at = std::find(Lines.begin(), Lines.end(), kDashes);
    return std::vector<std::string>(at, Lines.end());
  }
  // Gives an empty string before the first line has come, because the wait condition in Run() asks
  // for the last line from the start.
  std::string Last() const { return Lines.empty() ? std::string() : Lines.back(); }
};

// One script line as the patcher reads it: keyword in six columns, then the three fields.
std::string ScriptLine(const std::string& aKeyword, const std::string& aFrom, const std::string& aHash,
                       const std::string& aTo) {
  std::string keyword = aKeyword;
  // Pads with blanks to six columns, so "del" is followed by three blanks and then the separator,
  // and "patch" by one.
  keyword.resize(6, ' ');
  return keyword + "  :  " + aFrom + "  :  " + aHash + "  :  " + aTo;
}

// The four fields of a script line after splitting. A deletion leaves To empty, an addition fills
// only To, and in both From and To a backslash at the end marks a folder.
struct TStep {
  std::string Keyword, From, Hash, To;
};

// Splits at the separator and keeps empty fields. The line that adds "logs\" has three separators
// in a row after the keyword, which gives "add", two empty fields and "logs\".
TStep ParseLine(const std::string& aLine) {
  std::vector<std::string> fields;
  size_t start = 0;
  // The separator is five characters long, so the next search starts at + 5. Starting any earlier
  // could read its blanks as part of the next field.
  for (size_t at; (at = aLine.find("  :  ", start)) != std::string::npos; start = at + 5)
    fields.push_back(aLine.substr(start, at - start));
  fields.push_back(aLine.substr(start));
  // ASSERT_EQ would need a function returning void, so a wrong count is only recorded here. The
  // resize then makes the four accesses below valid for a short line too.
  EXPECT_EQ(fields.size(), 4u) << aLine;
  fields.resize(4);
  return {RVText::Trim(fields[0]), fields[1], fields[2], fields[3]};
}

// The orders a patcher relies on: deletions, then additions, then patches; a deleted folder after
// everything deleted inside it; a new folder before everything added inside it.
void ExpectScriptOrder(const std::vector<std::string>& aLines) {
  // A keyword other than "del" and "add" ranks last, together with the patches.
  const auto rank = [](const std::string& k) { return k == "del" ? 0 : k == "add" ? 1 : 2; };
  std::vector<TStep> steps;
  for (const auto& line : aLines) steps.push_back(ParseLine(line));
  // Comparing neighbours is enough: if no step ranks below the one before it, the whole script is
  // in order.
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_LE(rank(steps[i - 1].Keyword), rank(steps[i].Keyword)) << aLines[i];
  // Looks at each ordered pair of steps, since a folder and its contents need not be neighbours in
  // the script.
  for (size_t i = 0; i < steps.size(); ++i)
    for (size_t j = 0; j < steps.size(); ++j) {
      // The prefix test relies on the folder's closing backslash: "old\" is the start of
      // "old\inner\x" but not of "older.txt". With a as "old\inner\" and b as "old\inner\x", the
      // deletion of b needs the smaller index.
      const TStep &a = steps[i], &b = steps[j];
      if (a.Keyword == "del" && b.Keyword == "del" && !a.From.empty() && a.From.back() == '\\' && b.From != a.From &&
          b.From.rfind(a.From, 0) == 0)
        EXPECT_LT(j, i) << b.From << " must be deleted before " << a.From;
      // The mirror image for additions: "newdir\" has to stand before "newdir\top.txt", because a
      // file cannot be written into a folder that does not exist yet.
      if (a.Keyword == "add" && b.Keyword == "add" && !a.To.empty() && a.To.back() == '\\' && b.To != a.To &&
          b.To.rfind(a.To, 0) == 0)
        EXPECT_LT(i, j) << a.To << " must be added before " << b.To;
    }
}

// The lines without the diff library's times ("  .. created 38b in 12ms"), which vary from run to run.
std::vector<std::string> WithoutTimes(std::vector<std::string> aLines) {
  // Static, so the pattern is compiled once for the many lines it is used on. Only the digits go:
  // " in 12ms" becomes " in ms", while the sizes stay and are still compared.
  static const std::regex kTime(" in [0-9]+ms$");
  for (auto& line : aLines) line = std::regex_replace(line, kTime, " in ms");
  return aLines;
}

// Works on a copy, so the caller keeps its lines in script order for the checks that depend on it.
std::vector<std::string> Sorted(std::vector<std::string> aLines) {
  std::sort(aLines.begin(), aLines.end());
  return aLines;
}

// Splits the archive's script entry into lines. An empty script is valid, as two identical builds
// give one; any other has to end with a line break, so that its last line is complete.
std::vector<std::string> ScriptLines(const std::string& aScript) {
  if (!aScript.empty()) EXPECT_EQ(aScript.substr(aScript.size() - 2), "\r\n");
  return RVText::SplitLines(aScript);
}

// Makes the new content from the old content and a diff, in memory. The library's log lines go to
// an empty callback, and the result is built from pointer and length, so zero bytes inside it
// survive.
std::string ApplyDiff(const std::string& aOld, const std::string& aDiff) {
  TRVHDiffPatch hdiffPatch([](const std::string&) {});
  TRVMemoryStream oldStream(aOld.data(), aOld.size()), diffStream(aDiff.data(), aDiff.size()), newStream;
  hdiffPatch.ApplyPatch(oldStream, diffStream, newStream);
  return std::string(reinterpret_cast<const char*>(newStream.Memory()), newStream.Bytes().size());
}

}  // namespace

// Base of the suites here. It supplies the dispatcher that carries reports to the test's thread,
// the working directory and a temporary folder for the builds.
class PatchmakerTest : public ::testing::Test {
protected:
  // Has to come before a patchmaker or patcher is created, as their reports reach the test through
  // this queue.
  void SetUp() override { RVMainThread::SetDispatcher(&fDispatcher); }
  // Runs before the fixture's members are destroyed, so the global pointer does not outlast
  // fDispatcher.
  void TearDown() override { RVMainThread::SetDispatcher(nullptr); }

  // Runs a patchmaker on aLatestBuild until it fails or logs "Done!"; with aWaitForSuccess until
  // its success call, which follows the pause.
  TRun Run(const std::string& aLatestBuild, bool aWaitForSuccess = false, int aWorkers = 0) {
    // Declared outside the block because the callbacks hold references to it: it has to outlive
    // the patchmaker and the last ProcessPending() below.
    TRun run;
    {
      TRVPatchmaker patchmaker(
          aLatestBuild, [&run](const std::string& aText) { run.Lines.push_back(aText); },
          [&run] { run.Succeeded = true; }, [&run] { run.Failed = true; }, true, aWorkers);
      // Delivers queued reports on this thread until the condition holds or five minutes have
      // passed. The callbacks therefore run here, and writing to run needs no lock.
      const bool settled = fDispatcher.ProcessUntil(
          [&] {
            // "Done!" counts as the end only if the caller does not wait for success. Leaving the
            // block then destroys the patchmaker during its pause, which saves most tests that
            // wait.
            return run.Failed || run.Succeeded || (!aWaitForSuccess && run.Last() == "\r\nDone!");
          },
          std::chrono::minutes(5));
      EXPECT_TRUE(settled) << "the patchmaker did not end";
    }
    fDispatcher.ProcessPending();  // reports queued after the patchmaker went are dropped
    return run;
  }

  // Applies the patch archive to the game folder aGame with the real patcher; "" on success, else
  // the patcher's failure text.
  std::string ApplyWithPatcher(const std::string& aGame, const std::string& aArchive) {
    // Describes the archive as a local bundle, with its path in Url2 and its version read from the
    // name: "Stonemoor Alpha r100-r200" gives the range the patch covers.
    TRVBundle bundle;
    bundle.Location = TRVBundleLocation::blLocal;
    bundle.Name = RVFiles::ExtractFileName(aArchive);
    bundle.Size = static_cast<int64_t>(fs::file_size(aArchive));
    bundle.Url2 = aArchive;
    bundle.Version = TRVGameVersion::NewFromString(RVFiles::ChangeFileExtToEmpty(bundle.Name));
    TRVPatchChain chain;
    // The chain is handed a pointer, so bundle is declared before the patcher and outlives it.
    chain.Add(&bundle);
    TRVServerAPI unusedServer("https://127.0.0.1:9/", "test");  // local bundles need no server
    bool done = false;
    std::string failure;
    {
      TRVPatcher patcher(aGame, unusedServer, chain, nullptr, [&done] { done = true; },
                         [&failure](const std::string& aText) { failure = aText; });
      // The wait ends on success or on a failure text; a failure is recognised by its text not
      // being empty.
      EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return done || !failure.empty(); }, std::chrono::minutes(5)));
    }
    fDispatcher.ProcessPending();
    // A timeout gets a text of its own, since an empty string would tell the caller that the patch
    // had been applied.
    return done ? std::string() : failure.empty() ? "no answer from the patcher" : failure;
  }

  // A small build whose files tell which revision it is.
  static TTree SmallBuild(const std::string& aRevision) {
    // Two such builds differ in three ways: for "r100" and "r200" the patch deletes only-r100.txt,
    // adds only-r200.txt and patches version, while Stonemoor.exe stays the same.
    return {{"Stonemoor.exe", "game"}, {"version", aRevision + "\r\n"}, {"only-" + aRevision + ".txt", aRevision}};
  }

  TRVQueueDispatcher fDispatcher;
  RVTest::ScopedCurrentDir fInBin{RVTest::BinDir()};  // where hdiffz.dll lies
  // Path() ends with a slash, which is why tests append file names to it directly.
  RVTest::TempDir fDir;
};

// ---------------------------------------------------------------------------------------------
// A complete run over builds with every kind of difference

struct TLayout {
  // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores but
  // no blanks.
  const char* Name;
  std::string NewTop, OldTop;  // the one folder a build archive keeps everything in, or none
};

class PatchmakerLayoutTest : public PatchmakerTest, public ::testing::WithParamInterface<TLayout> {};

// Follows one patch from the two archives to the patched game: the log, the script, the entries of
// the archive, the folder left behind and finally the real patcher's result.
TEST_P(PatchmakerLayoutTest, MakesAPatchArchiveFromTwoBuilds) {
  const TLayout layout = GetParam();
  const std::string exeOld = RVTest::SomeBytes(200000, 1);
  std::string exeNew = exeOld;
  // Replaces 5000 bytes in the middle by as many others and then appends 8, so the new file is
  // 200008 bytes long and the diff has to cover both a change in place and growth.
  exeNew.replace(100000, 5000, RVTest::SomeBytes(5000, 9));
  exeNew += "appended";
  const std::string mapOld = RVTest::SomeBytes(5000, 2), growOld = RVTest::SomeBytes(3000, 3);
  std::string mapNew = mapOld;
  // XOR with a value other than zero is sure to change the byte. The size stays at 5000, so a
  // comparison by size alone would miss this file.
  mapNew[10] ^= 0x55;

  // Holds a case for each kind of step: "thing" turns from a file into a folder and "folder2file"
  // the other way round, "old" goes with its subfolder, and one file changes its name. A key
  // ending in a slash is an empty folder.
  const TTree oldTree = {
      {"Stonemoor.exe", exeOld},      {"version", "r100\r\n"},           {"data/maps/a.map", mapOld},
      {"data/same.txt", "same"},      {"data/grow.bin", growOld},        {"renamed/old name.txt", "renamed content"},
      {"old/a", "oa"},                {"old/b", "ob"},                   {"old/inner/x", "oix"},
      {"gone.txt", "gone"},           {"thing", "a file first"},         {"folder2file/f.txt", "f"},
      {"keep/empty/", ""},
  };
  // "data/same.txt" and "keep/empty/" are equal in both trees and must not show up in the script.
  // "logs/" is new and empty, so nothing but its own step can create it.
  const TTree newTree = {
      {"Stonemoor.exe", exeNew},          {"version", "r200\r\n"},        {"data/maps/a.map", mapNew},
      {"data/same.txt", "same"},          {"data/grow.bin", growOld + "more"},
      {"renamed/new name.txt", "renamed content"},                        {"logs/", ""},
      {"newdir/sub/deep/file.txt", "deep"}, {"newdir/top.txt", "top"},    {"thing/inside.txt", "inside"},
      {"folder2file", "now a file"},      {"added.txt", "added"},         {"keep/empty/", ""},
  };
  const std::string root = fDir.Path();
  RVTest::ZipBuild(root + "Stonemoor Alpha r100.zip", oldTree, layout.OldTop);
  RVTest::ZipBuild(root + "Stonemoor Alpha r200.zip", newTree, layout.NewTop);

  const TRun run = Run(root + "Stonemoor Alpha r200.zip");
  ASSERT_FALSE(run.Failed) << run.Last();
  const std::vector<std::string> log = run.FromDashes();

  // Deletions and patches carry the hash of the old content, the one found in the installed game,
  // so the lookup is in oldTree.
  const auto md5 = [&](const std::string& aPath) { return RVTest::Md5Text(oldTree.at(aPath)); };
  // Ten deletions, eleven additions and four patches. The order in this list is not what is
  // tested, because it depends on how the folders are listed. A rename appears as a deletion plus
  // an addition, and "thing" has to be deleted as a file before it is added as a folder.
  const std::vector<std::string> expectedSteps = {
      ScriptLine("del", "old\\inner\\x", md5("old/inner/x"), ""),
      ScriptLine("del", "old\\inner\\", "", ""),
      ScriptLine("del", "old\\a", md5("old/a"), ""),
      ScriptLine("del", "old\\b", md5("old/b"), ""),
      ScriptLine("del", "old\\", "", ""),
      ScriptLine("del", "gone.txt", md5("gone.txt"), ""),
      ScriptLine("del", "renamed\\old name.txt", md5("renamed/old name.txt"), ""),
      ScriptLine("del", "thing", md5("thing"), ""),
      ScriptLine("del", "folder2file\\f.txt", md5("folder2file/f.txt"), ""),
      ScriptLine("del", "folder2file\\", "", ""),
      ScriptLine("add", "", "", "logs\\"),
      ScriptLine("add", "", "", "newdir\\"),
      ScriptLine("add", "", "", "newdir\\sub\\"),
      ScriptLine("add", "", "", "newdir\\sub\\deep\\"),
      ScriptLine("add", "", "", "newdir\\sub\\deep\\file.txt"),
      ScriptLine("add", "", "", "newdir\\top.txt"),
      ScriptLine("add", "", "", "thing\\"),
      ScriptLine("add", "", "", "thing\\inside.txt"),
      ScriptLine("add", "", "", "folder2file"),
      ScriptLine("add", "", "", "added.txt"),
      ScriptLine("add", "", "", "renamed\\new name.txt"),
      ScriptLine("patch", "Stonemoor.exe", md5("Stonemoor.exe"), "Stonemoor.exe.patch"),
      ScriptLine("patch", "version", md5("version"), "version.patch"),
      ScriptLine("patch", "data\\maps\\a.map", md5("data/maps/a.map"), "data\\maps\\a.map.patch"),
      ScriptLine("patch", "data\\grow.bin", md5("data/grow.bin"), "data\\grow.bin.patch"),
  };

  // The log: the run's steps, the script's lines as the script holds them, the closing steps.
  const std::string newFixed = "_tmp200/" + (layout.NewTop.empty() ? "" : layout.NewTop + "/");
  // With "game" as the old top folder this is "_tmp100/game/", without one "_tmp100/". Paths in
  // the script are relative to this place, so both layouts give the same steps.
  const std::string oldFixed = "_tmp100/" + (layout.OldTop.empty() ? "" : layout.OldTop + "/");
  // The temporary folders take their names from the revisions: r200 is unpacked to "_tmp200/" and
  // r100 to "_tmp100/".
  const std::vector<std::string> head = {
      kDashes,
      "Source argument - \"" + root + "Stonemoor Alpha r200.zip\"",
      "New version - \"r200\"",
      "Searching for older builds:",
      "Build \"Stonemoor Alpha r100.zip\" - version \"r100\"",
      "Older build found - \"r100\"",
      "Unpacking new build to \"_tmp200/\"",
      "Unpacking old build to \"_tmp100/\"",
      "Fixed new path to \"" + newFixed + "\"",
      "Fixed old path to \"" + oldFixed + "\"",
      "Creating patch folder - \"Stonemoor Alpha r100-r200/\"",
  };
  const std::vector<std::string> tail = {
      "Deleting version folders ... please wait ...",
      "Packaging \"" + root + "Stonemoor Alpha r100-r200.zip\"",
      "Deleting patch folder - \"" + root + "Stonemoor Alpha r100-r200/\"",
      "Created patch archive - \"Stonemoor Alpha r100-r200.zip\"",
      "\r\nDone!",
  };
  // At least 11 + 25 + 5 = 41 lines. More are allowed, since the diff library's lines also land in
  // the log, between the head and the steps. The assert keeps the iterator arithmetic below inside
  // the vector.
  ASSERT_GE(log.size(), head.size() + expectedSteps.size() + tail.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + head.size()), head);
  EXPECT_EQ(std::vector<std::string>(log.end() - tail.size(), log.end()), tail);
  // The 25 lines right before the closing ones, where the log repeats the finished script.
  const std::vector<std::string> loggedSteps(log.end() - tail.size() - expectedSteps.size(), log.end() - tail.size());

  // The archive: script and version at its top, added files and diffs at their paths.
  const TTree archive = RVTest::ReadZip(root + "Stonemoor Alpha r100-r200.zip");
  const std::vector<std::string> scriptLines = ScriptLines(archive.at("script"));
  // Sorting both sides checks which steps there are, whatever their order. The next two checks
  // deal with the order: the log must match the script line by line, and the script must keep the
  // rules a patcher needs.
  EXPECT_EQ(Sorted(scriptLines), Sorted(expectedSteps));
  EXPECT_EQ(loggedSteps, scriptLines);
  ExpectScriptOrder(scriptLines);
  EXPECT_EQ(archive.at("version"), "r100-r200\r\n");

  // Script and version were checked above, so they are entered here as they are. The rest is
  // collected below until the map describes the complete set of files.
  TTree expectedFiles = {{"script", archive.at("script")}, {"version", "r100-r200\r\n"}};
  for (const char* added : {"newdir/sub/deep/file.txt", "newdir/top.txt", "thing/inside.txt", "folder2file",
                            "added.txt", "renamed/new name.txt"})
    expectedFiles[added] = newTree.at(added);
  // The results entry: the size and SHA-256 of every file that the patch makes, in script order.
  std::string results;
  // Rebuilds the expected results entry from the script's own order, since the order of the steps
  // is not fixed. The changed version file, for instance, gives "version", the size 6 for "r200"
  // with its line break, and the hash.
  for (const std::string& line : scriptLines) {
    const TRVPatchOperation op = TRVPatchOperation::NewFromLine(line);
    // The file that results is To for an addition but From for a patch, where To names the diff.
    const std::string path = op.Act == TRVPatchAction::paAdd ? op.FilenameTo : op.FilenameFrom;
    if (op.Act == TRVPatchAction::paDelete || path.back() == '\\') continue;
    // The script writes paths with backslashes, the trees use slashes.
    const std::string& content = newTree.at(BackslashToSlash(path));
    results += path + "  :  " + std::to_string(content.size()) + "  :  " +
               RVCrypto::Sha256Hex(content) + "\r\n";
  }
  expectedFiles["results"] = results;
  // The bytes of a diff are not prescribed. Each one is applied to the old content and has to give
  // the new content; copying it into expectedFiles then leaves its presence to the comparison
  // below.
  for (const char* changed : {"Stonemoor.exe", "version", "data/maps/a.map", "data/grow.bin"}) {
    const std::string entry = std::string(changed) + ".patch";
    ASSERT_TRUE(archive.count(entry)) << entry;
    EXPECT_EQ(ApplyDiff(oldTree.at(changed), archive.at(entry)), newTree.at(changed)) << changed;
    expectedFiles[entry] = archive.at(entry);
  }
  // Comparing the complete map also catches an entry too many, such as an unchanged file. Folder
  // entries are left out of it and are looked up separately in the next line.
  EXPECT_EQ(RVTest::FilesOf(archive), expectedFiles);
  for (const char* folder : {"logs/", "newdir/sub/deep/", "thing/"}) EXPECT_TRUE(archive.count(folder)) << folder;

  // Nothing of the run is left beside the archives.
  EXPECT_EQ(RVTest::FolderEntries(root),
            (std::vector<std::string>{"Stonemoor Alpha r100-r200.zip", "Stonemoor Alpha r100.zip",
                                      "Stonemoor Alpha r200.zip"}));

  // The patcher turns an installed old build into the new one, empty folders included.
  const std::string game = fDir / "game/", expected = fDir / "expected/";
  RVTest::MakeTree(game, oldTree);
  RVTest::MakeTree(expected, newTree);
  EXPECT_EQ(ApplyWithPatcher(game, root + "Stonemoor Alpha r100-r200.zip"), "");
  // Both folders are read back from disk in the same way, so the comparison covers files that
  // should be gone as well as those that should be there.
  EXPECT_EQ(RVTest::ReadTree(game), RVTest::ReadTree(expected));
}

// GoogleTest finds this overload by the argument's type and prints the name in its messages;
// without it the struct would appear as raw bytes.
void PrintTo(const TLayout& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

// The second layout gives the two archives different top folders, "Stonemoor Alpha r200" and
// "game". If these counted as part of the paths, each file would look deleted and added.
INSTANTIATE_TEST_SUITE_P(Layouts, PatchmakerLayoutTest,
                         ::testing::Values(TLayout{"FilesAtTop", "", ""},
                                           TLayout{"InsideOneTopFolder", "Stonemoor Alpha r200", "game"}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// Equal builds are no error: the run makes a complete archive without steps. This test also waits
// for the success call, which other runs leave out.
TEST_F(PatchmakerTest, IdenticalBuildsGiveAnEmptyPatchThenSucceedAfterThePause) {
  const TTree build = {{"Stonemoor.exe", "game"}, {"data/a.txt", "a"}, {"logs/", ""}};
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r100.zip", build);
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r200.zip", build);

  const TRun run = Run(fDir / "Stonemoor Alpha r200.zip", true);
  EXPECT_TRUE(run.Succeeded);
  EXPECT_FALSE(run.Failed);
  // The success call adds no line of its own, so "Done!" is still the last one.
  EXPECT_EQ(run.Last(), "\r\nDone!");
  const std::vector<std::string> log = run.FromDashes();
  const auto created = std::find(log.begin(), log.end(), "Creating patch folder - \"Stonemoor Alpha r100-r200/\"");
  ASSERT_NE(created, log.end());
  EXPECT_EQ(*(created + 1), "Deleting version folders ... please wait ...");  // no step lines
  // Script and results are present though empty, and version still names the range.
  EXPECT_EQ(RVTest::ReadZip(fDir / "Stonemoor Alpha r100-r200.zip"),
            (TTree{{"results", ""}, {"script", ""}, {"version", "r100-r200\r\n"}}));
}

// ---------------------------------------------------------------------------------------------
// Finding the older build

struct TFindCase {
  const char* Name;
  std::string SubFolder;                   // below the temporary folder; part of every path
  std::vector<std::string> Archives;       // every build archive in the working folder
  std::string NewBuild;                    // one of them, or a name without an archive
  std::vector<std::string> Candidates;     // names logged as candidates, in listing order
  std::string NewVersion, Found;
  std::string Failure;                     // the run's last line; empty for a complete run
  std::string PatchArchive, PatchVersion;  // for a complete run
};

class PatchmakerFindTest : public PatchmakerTest, public ::testing::WithParamInterface<TFindCase> {};

// Checks the choice of the older build through the log, and then either the archive made from it
// or the message that ended the run.
TEST_P(PatchmakerFindTest, ChoosesTheNewestOlderFullBuild) {
  const TFindCase c = GetParam();
  const std::string root = fDir.Path() + c.SubFolder;
  fs::create_directories(root);
  // The full archive name serves as the revision, so each archive has a version text and a file of
  // its own and any two of them differ.
  for (const auto& name : c.Archives) RVTest::ZipBuild(root + name, SmallBuild(name));
  const std::vector<std::string> before = RVTest::FolderEntries(root);

  const TRun run = Run(root + c.NewBuild);
  const std::vector<std::string> log = run.FromDashes();
  ASSERT_GE(log.size(), 4u) << run.Last();
  EXPECT_EQ(log[2], "New version - \"" + c.NewVersion + "\"");
  EXPECT_EQ(log[3], "Searching for older builds:");
  std::vector<std::string> expectedCandidates;
  // Takes the order from the folder listing, as the log does; the order of the names in Candidates
  // does not matter. The version is parsed from the full path, so a folder named like a revision
  // counts too.
  for (const auto& file : RVFiles::ListFiles(root)) {
    const std::string name = RVFiles::ExtractFileName(file);
    if (std::find(c.Candidates.begin(), c.Candidates.end(), name) != c.Candidates.end())
      expectedCandidates.push_back("Build \"" + name + "\" - version \"" +
                                   TRVGameVersion::NewFromString(RVFiles::ChangeFileExtToEmpty(file)).GetVersionString() +
                                   "\"");
  }
  // Four opening lines, one per candidate and one for the build found. With two candidates log[6]
  // is the last of them, so seven lines are needed.
  ASSERT_GE(log.size(), 5 + expectedCandidates.size());
  EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.begin() + 4 + expectedCandidates.size()),
            expectedCandidates);
  EXPECT_EQ(log[4 + expectedCandidates.size()], "Older build found - \"" + c.Found + "\"");

  if (!c.Failure.empty()) {
    EXPECT_TRUE(run.Failed);
    EXPECT_EQ(run.Last(), c.Failure);
    // Opening lines, candidates, the build found and the failure: 4 + n + 1 + 1. An exact count
    // shows that the run ended before it unpacked anything.
    EXPECT_EQ(log.size(), 6 + expectedCandidates.size());
    EXPECT_EQ(RVTest::FolderEntries(root), before);  // nothing changed on disk
  } else {
    EXPECT_FALSE(run.Failed) << run.Last();
    EXPECT_EQ(run.Last(), "\r\nDone!");
    EXPECT_EQ(RVTest::ReadZip(root + c.PatchArchive).at("version"), c.PatchVersion + "\r\n");
  }
}

void PrintTo(const TFindCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

// In the first case r150 is chosen over r100, and the r100-r150 patch is passed over. In the
// second the newest older build is of another branch, which ends the run instead of falling back
// to r100. In the last, "r5/" in the path turns the new version into "r5-r200", and r100 is no
// candidate for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchmakerFindTest,
    ::testing::Values(
        TFindCase{"PatchArchiveAndNewBuildAreNoCandidates", "",
                  {"Stonemoor Alpha r100.zip", "Stonemoor Alpha r150.zip", "Stonemoor Alpha r100-r150.zip",
                   "Stonemoor Alpha r200.zip"},
                  "Stonemoor Alpha r200.zip", {"Stonemoor Alpha r100.zip", "Stonemoor Alpha r150.zip"}, "r200",
                  "r150", "", "Stonemoor Alpha r150-r200.zip", "r150-r200"},
        TFindCase{"NewestOlderOfAnotherBranchIsWrongBranch", "",
                  {"Stonemoor Alpha r100.zip", "Stonemoor Alpha wip r150.zip", "Stonemoor Alpha r200.zip"},
                  "Stonemoor Alpha r200.zip", {"Stonemoor Alpha r100.zip", "Stonemoor Alpha wip r150.zip"}, "r200",
                  "wip r150", "Wrong branch"},
        TFindCase{"UnstableBranch", "",
                  {"Stonemoor Alpha wip r100.zip", "Stonemoor Alpha wip r200.zip"},
                  "Stonemoor Alpha wip r200.zip", {"Stonemoor Alpha wip r100.zip"}, "wip r200", "wip r100", "",
                  "Stonemoor Alpha wip r100-r200.zip", "wip r100-r200"},
        TFindCase{"NoOlderBuild", "",
                  {"Stonemoor Alpha r200.zip", "Stonemoor Alpha r300.zip", "notes.txt"},
                  "Stonemoor Alpha r200.zip", {}, "r200", "Unknown",
                  "Could not find old version to make a diff from"},
        TFindCase{"NameWithoutRevision", "",
                  {"Stonemoor Alpha r100.zip", "Stonemoor Alpha.zip"},
                  "Stonemoor Alpha.zip", {}, "Unknown", "Unknown", "Could not find old version to make a diff from"},
        TFindCase{"WorkingFolderPathWithRevision", "r5/",
                  {"Stonemoor Alpha r100.zip", "Stonemoor Alpha r200.zip"},
                  "Stonemoor Alpha r200.zip", {}, "r5-r200", "Unknown",
                  "Could not find old version to make a diff from"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(PatchmakerTest, OfTwoCandidatesWithOneRevisionTheFirstListedWins) {
  RVTest::ZipBuild(fDir / "A r100.zip", {{"from-a.txt", "a"}});
  RVTest::ZipBuild(fDir / "B r100.zip", {{"from-b.txt", "b"}});
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r200.zip", {{"new.txt", "new"}});
  // The order of a folder listing is not fixed, so the test finds out here which of the two comes
  // first and expects that one.
  std::string first;
  for (const auto& file : RVFiles::ListFiles(fDir.Path()))
    if (first.empty() && RVFiles::ExtractFileName(file).find(" r100") != std::string::npos)
      first = RVFiles::ExtractFileName(file);

  const TRun run = Run(fDir / "Stonemoor Alpha r200.zip");
  ASSERT_EQ(run.Last(), "\r\nDone!");
  const std::string deleted = first == "A r100.zip" ? "from-a.txt" : "from-b.txt";
  const std::vector<std::string> script = ScriptLines(RVTest::ReadZip(fDir / "Stonemoor Alpha r100-r200.zip").at("script"));
  // The deleted file tells which build was unpacked, since each r100 archive holds a file the
  // other lacks. Its hash is that of the one letter inside.
  EXPECT_EQ(Sorted(script), Sorted({ScriptLine("del", deleted, RVTest::Md5Text(deleted == "from-a.txt" ? "a" : "b"), ""),
                                    ScriptLine("add", "", "", "new.txt")}));
}

// The log must repeat the path as it was given, and the older build must be found beside the new
// one although the path is relative.
TEST_F(PatchmakerTest, ARelativeBuildPathWorksFromTheWorkingDirectory) {
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r100.zip", SmallBuild("r100"));
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r200.zip", SmallBuild("r200"));
  // Relative to the directory that fInBin made current, which is also where the patchmaker
  // resolves the path.
  const std::string relativeRoot = fs::relative(fDir.Path(), fs::current_path()).string() + "/";
  ASSERT_NE(relativeRoot.front(), '/');

  const TRun run = Run(relativeRoot + "Stonemoor Alpha r200.zip");
  EXPECT_EQ(run.Last(), "\r\nDone!");
  EXPECT_EQ(run.FromDashes().at(1), "Source argument - \"" + relativeRoot + "Stonemoor Alpha r200.zip\"");
  EXPECT_EQ(RVTest::ReadZip(fDir / "Stonemoor Alpha r100-r200.zip").at("version"), "r100-r200\r\n");
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(PatchmakerTest, AnArchiveThat7ZipCannotReadEndsTheRunNamingTheCommand) {
  // The new build is a proper archive and is unpacked first, so the run gets as far as the old one
  // before it stops.
  RVTest::WriteFile(fDir / "Stonemoor Alpha r100.zip", "this is no archive");
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r200.zip", SmallBuild("r200"));

  const TRun run = Run(fDir / "Stonemoor Alpha r200.zip");
  EXPECT_TRUE(run.Failed);
  EXPECT_EQ(run.Last(), "7-Zip failed with exit code 2: /usr/bin/7zz x \"" + fDir.Path() +
                            "Stonemoor Alpha r100.zip\" -o" + fDir.Path() + "_tmp100/ -y");
  EXPECT_EQ(std::count(run.Lines.begin(), run.Lines.end(), "\r\nDone!"), 0);
  EXPECT_EQ(run.Lines[run.Lines.size() - 2], "Unpacking old build to \"_tmp100/\"");
}

// The argument has no slash, so there is no folder part in which to look for older builds. The run
// ends there rather than searching the current directory.
TEST_F(PatchmakerTest, AnArchiveWithoutFolderPartFailsAtTheListing) {
  const TRun run = Run("Stonemoor Alpha r200.zip");
  EXPECT_TRUE(run.Failed);
  EXPECT_EQ(run.Last(), "The system cannot find the path specified");
}

// The changed "x" needs its diff at "x.patch", the same place that the new build's own "x.patch"
// takes in the archive. Two contents cannot share one entry, so the run has to end.
TEST_F(PatchmakerTest, ANewFileBesideAChangedFileNamedLikeItsDiffFailsTheCheck) {
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r100.zip", {{"x", "old x"}});
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r200.zip", {{"x", "new x"}, {"x.patch", "not a diff"}});

  const TRun run = Run(fDir / "Stonemoor Alpha r200.zip");
  EXPECT_TRUE(run.Failed);
  // Compares only the beginning, because the text goes on with a line number that moves whenever
  // the patchmaker's source changes.
  EXPECT_EQ(run.Last().rfind("Assertion failure (GameLauncher\\src\\RV_Patchmaker, line ", 0), 0u) << run.Last();
}

// The patch's top folder holds its own "script" and "version": a new build whose top folder adds a
// file of either name (in any letter case, as the patcher finds entries) cannot be carried, and
// the run ends saying so instead of overwriting it with the patch's own entry.
TEST_F(PatchmakerTest, ANewTopFileNamedLikeAnEntryOfThePatchEndsTheRun) {
  // The last three cases succeed because none of them puts a file of such a name at the top of the
  // patch: one adds it in a subfolder, one needs only "version.patch", and one is a mere deletion.
  const struct {
    const char* Name;
    TTree OldTree, NewTree;
    std::string Refused;  // relative to the unpacked new build; empty: the run succeeds
  } cases[] = {
      {"script", {{"a", "a"}}, {{"a", "a"}, {"script", "the game's script"}}, "script"},
      {"version", {{"a", "a"}}, {{"a", "a"}, {"version", "r200\r\n"}}, "version"},
      {"SCRIPT", {{"a", "a"}}, {{"a", "a"}, {"SCRIPT", "x"}}, "SCRIPT"},
      {"Version", {{"a", "a"}}, {{"a", "a"}, {"Version", "x"}}, "Version"},
      {"Results", {{"a", "a"}}, {{"a", "a"}, {"Results", "x"}}, "Results"},
      {"in a build's top folder", {{"a", "a"}}, {{"a", "a"}, {"version", "r200\r\n"}}, "version"},
      {"deeper down", {{"a", "a"}}, {{"a", "a"}, {"data/script", "x"}, {"data/Version", "y"}}, ""},
      {"a changed version file", {{"version", "r100\r\n"}}, {{"version", "r200\r\n"}}, ""},
      {"a removed script file", {{"a", "a"}, {"script", "x"}}, {{"a", "a"}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Gives each case a folder of its own, as the archives have the same names and an earlier
    // case's patch would upset the check that none was made.
    const std::string folder = fDir / (std::to_string(++n) + "/");
    // This case is picked out by its name: renaming it in the table means changing the text here
    // too, or it would run without a top folder.
    const bool topFolder = std::string(c.Name) == "in a build's top folder";
    RVTest::ZipBuild(folder + "Stonemoor Alpha r100.zip", c.OldTree);
    RVTest::ZipBuild(folder + "Stonemoor Alpha r200.zip", c.NewTree, topFolder ? "Build" : "");
    const TRun run = Run(folder + "Stonemoor Alpha r200.zip");
    if (c.Refused.empty()) {
      EXPECT_EQ(run.Last(), "\r\nDone!");
      continue;
    }
    EXPECT_TRUE(run.Failed);
    EXPECT_EQ(std::count(run.Lines.begin(), run.Lines.end(), "\r\nDone!"), 0);
    // The message names the file where it was unpacked, including the build's top folder, for
    // example "_tmp200/Build/version".
    EXPECT_EQ(run.Last(), "Cannot put \"" + folder + "_tmp200/" + (topFolder ? "Build/" : "") + c.Refused +
                              "\" into the patch: its top folder holds the patch's own \"script\", \"version\" and \"results\"");
    EXPECT_FALSE(RVFiles::FileExists(folder + "Stonemoor Alpha r100-r200.zip"));
  }
}

struct TNameCase {
  const char* Name;
  TTree OldTree, NewTree;
  std::string Refused;  // path below the working folder named in the message; empty: the run succeeds
};

class PatchmakerNameTest : public PatchmakerTest, public ::testing::WithParamInterface<TNameCase> {};

// A script line has no way to escape characters: the colon belongs to the field separator, the
// backslash divides folders, and a line break ends the line. Such a name is refused with its full
// path instead of giving a line that reads differently.
TEST_P(PatchmakerNameTest, RefusesNamesTheScriptCannotCarry) {
  const TNameCase c = GetParam();
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r100.zip", c.OldTree);
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r200.zip", c.NewTree);

  const TRun run = Run(fDir / "Stonemoor Alpha r200.zip");
  if (c.Refused.empty()) {
    EXPECT_EQ(run.Last(), "\r\nDone!");
  } else {
    EXPECT_TRUE(run.Failed);
    EXPECT_EQ(run.Last(), "Cannot put \"" + fDir.Path() + c.Refused +
                              "\" into the patch script: a name must not contain a backslash, a colon or a "
                              "control character, nor begin or end the path with a blank");
  }
}

void PrintTo(const TNameCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

// Added names are reported below "_tmp200/", removed and changed ones below "_tmp100/". For
// "dir:x/f" the folder is named, as its step comes before the file's. The last case passes because
// an unchanged file gets no line at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchmakerNameTest,
    ::testing::Values(
        TNameCase{"BackslashInANewFile", {{"a", "a"}}, {{"a", "a"}, {"sub/bad\\name.txt", "x"}},
                  "_tmp200/sub/bad\\name.txt"},
        TNameCase{"ColonInANewFolder", {{"a", "a"}}, {{"a", "a"}, {"dir:x/f", "x"}}, "_tmp200/dir:x/"},
        TNameCase{"ColonInARemovedFile", {{"a", "a"}, {"old:file", "x"}}, {{"a", "a"}}, "_tmp100/old:file"},
        TNameCase{"ColonInAChangedFile", {{"ch:g", "old"}}, {{"ch:g", "new"}}, "_tmp100/ch:g"},
        TNameCase{"LineBreakInANewFile", {{"a", "a"}}, {{"a", "a"}, {"two\nlines", "x"}}, "_tmp200/two\nlines"},
        TNameCase{"TrailingBlankInANewFile", {{"a", "a"}}, {{"a", "a"}, {"blank ", "x"}}, "_tmp200/blank "},
        TNameCase{"ColonInAnUnchangedFileNeedsNoStep", {{"same:x", "s"}, {"a", "a"}}, {{"same:x", "s"}, {"a", "b"}},
                  ""}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(PatchmakerTest, AnUnwritableWorkingFolderEndsTheHeadlessRunWithExitCode1) {
  // Root may write anywhere, so the run goes on in a child process without root's rights.
  const std::string root = fDir / "builds/";
  // The archives have to be written before the permissions change, since afterwards this folder
  // takes no new files from an ordinary user.
  RVTest::ZipBuild(root + "Stonemoor Alpha r100.zip", SmallBuild("r100"));
  RVTest::ZipBuild(root + "Stonemoor Alpha r200.zip", SmallBuild("r200"));
  const std::string shared = fDir / "shared/";
  fs::create_directories(shared);
  // The child makes this folder its current directory, so the diff library has to lie here as it
  // does in the fixture's.
  fs::copy_file(RVTest::BinDir() + "/hdiffz.dll", shared + "hdiffz.dll");
  // The child may run under another user and still has to create its log below this folder.
  fs::permissions(shared, fs::perms::all);
  // Reading and entering stay allowed, so the child can find and open both archives. What fails is
  // creating "_tmp200/" beside them.
  fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string logName = shared + "logs/run.log";

  // The statement runs in a child process and has to end it. The group is given up before the
  // user, because after setuid the right to change it is gone. Codes 3 and 4 tell a failed
  // preparation from the expected 1.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        if (chdir(shared.c_str()) != 0) _exit(4);
        _exit(RunToolModeHeadless({root + "Stonemoor Alpha r200.zip"}, logName));
      },
      ::testing::ExitedWithCode(1), "");
  // Gives the owner write permission back; without it a user other than root could not remove the
  // archives from this folder.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);

  // What the child did to its memory is lost to this process, so the log file is the record of its
  // run.
  const std::vector<std::string> log = RVText::SplitLines(RVTest::ReadFile(logName));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Unpacking new build to \"_tmp200/\"");
  EXPECT_EQ(log.back(), "7-Zip failed with exit code 2: /usr/bin/7zz x \"" + root +
                            "Stonemoor Alpha r200.zip\" -o" + root + "_tmp200/ -y");
  EXPECT_EQ(RVTest::FolderEntries(root),
            (std::vector<std::string>{"Stonemoor Alpha r100.zip", "Stonemoor Alpha r200.zip"}));
}

// ---------------------------------------------------------------------------------------------
// Workers

TEST_F(PatchmakerTest, AnyNumberOfWorkersMakesTheSameArchiveAndLog) {
  // Many steps of every kind, diffs of very different sizes among them, so that the workers finish
  // them out of order.
  TTree oldTree, newTree;
  // Eighty files in six folders, twenty for each kind of change, with sizes from 500 to 320500
  // bytes. File 13, for example, is "d1/f13.bin" with 500 + 4 * 40000 = 160500 bytes and belongs
  // to the changed ones.
  for (int i = 0; i < 80; ++i) {
    const std::string path = "d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin";
    const std::string content = RVTest::SomeBytes(500 + static_cast<size_t>(i % 9) * 40000, static_cast<unsigned>(i));
    oldTree[path] = content;
    switch (i % 4) {
      case 0: newTree[path] = content; break;
      // Inserts seven bytes in the middle, which shifts the whole second half.
      case 1: newTree[path] = content.substr(0, content.size() / 2) + "changed" + content.substr(content.size() / 2); break;
      case 2: break;  // deleted
      case 3:
        // The old file stays as it is, and a new one is added in a folder that the old build does
        // not have.
        newTree[path] = content;
        newTree["new" + std::to_string(i % 3) + "/a" + std::to_string(i)] = RVTest::SomeBytes(3000, static_cast<unsigned>(i) + 500);
        break;
    }
  }
  // The one folder that vanishes altogether, so the script also gets a folder deletion; the "d"
  // folders all keep some files.
  oldTree["gone/x"] = "x";
  newTree["version"] = "r200\r\n";
  oldTree["version"] = "r100\r\n";
  const std::string root = fDir.Path();
  RVTest::ZipBuild(root + "Stonemoor Alpha r100.zip", oldTree);
  RVTest::ZipBuild(root + "Stonemoor Alpha r200.zip", newTree);

  std::string oneWorkerArchive;
  std::vector<std::string> oneWorkerLog;
  // One worker has to come first, as its archive and log are what the others are measured by. The
  // patch from the run before still lies in the folder, but patch archives are no candidates, so
  // the logs stay comparable.
  for (const int workers : {1, 4, 3}) {
    SCOPED_TRACE(workers);
    const TRun run = Run(root + "Stonemoor Alpha r200.zip", false, workers);
    ASSERT_FALSE(run.Failed) << run.Last();
    // Compares the archive's raw bytes, so the order of the entries and the times stored with them
    // have to agree as well as the contents.
    const std::string archive = RVTest::ReadFile(root + "Stonemoor Alpha r100-r200.zip");
    if (workers == 1) {
      oneWorkerArchive = archive;
      oneWorkerLog = WithoutTimes(run.FromDashes());
      continue;
    }
    // EXPECT_EQ would print both archives on a mismatch, hence the plain comparison with a
    // message.
    EXPECT_TRUE(archive == oneWorkerArchive) << "the archive differs from the one worker's";
    EXPECT_EQ(WithoutTimes(run.FromDashes()), oneWorkerLog);
  }
  // The archive is the patch: it turns the old build into the new one.
  const std::string game = fDir / "game/", expected = fDir / "expected/";
  RVTest::MakeTree(game, oldTree);
  RVTest::MakeTree(expected, newTree);
  // Applies the archive of the last run, the one made with three workers.
  EXPECT_EQ(ApplyWithPatcher(game, root + "Stonemoor Alpha r100-r200.zip"), "");
  EXPECT_EQ(RVTest::ReadTree(game), RVTest::ReadTree(expected));
}

TEST_F(PatchmakerTest, TheFirstFailingStepInScriptOrderEndsTheRunWhateverTheWorkers) {
  // Two changed files whose names the script cannot carry: the first in scan order is named, after
  // every line before it and none after it, as one worker would.
  TTree oldTree, newTree;
  // Thirty changed files of 20000 to 49000 bytes, so that with four workers some diffs are still
  // being made when a step with a refused name fails.
  for (int i = 0; i < 30; ++i) {
    const std::string path = "f" + std::to_string(100 + i);
    oldTree[path] = RVTest::SomeBytes(20000 + static_cast<size_t>(i) * 1000, static_cast<unsigned>(i));
    newTree[path] = oldTree[path] + "more";
  }
  // The colon makes the patch steps of "m:1" and "z:2" fail. There are two of them, so several
  // workers could come upon the later one first.
  oldTree["m:1"] = "old";
  newTree["m:1"] = "new";
  oldTree["z:2"] = "old";
  newTree["z:2"] = "new";
  const std::string root = fDir.Path();
  RVTest::ZipBuild(root + "Stonemoor Alpha r100.zip", oldTree);
  RVTest::ZipBuild(root + "Stonemoor Alpha r200.zip", newTree);
  std::vector<std::string> oneWorkerLog;
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const TRun run = Run(root + "Stonemoor Alpha r200.zip", false, workers);
    ASSERT_TRUE(run.Failed);
    // Which of the two is named depends on the folder listing, so only the start of the message is
    // fixed here. The comparison of the logs then requires the same name for both worker counts.
    EXPECT_EQ(run.Last().rfind("Cannot put ", 0), 0u) << run.Last();
    if (workers == 1)
      oneWorkerLog = WithoutTimes(run.FromDashes());
    else
      EXPECT_EQ(WithoutTimes(run.FromDashes()), oneWorkerLog);
  }
}

TEST_F(PatchmakerTest, LinksInTheBuildsLeaveEveryUnpackedFileInPlaceForTheirSteps) {
  // The workers remove an unpacked file once its step is done with it; a link read in a later step
  // must still find its target. Ten files with a link each, of sizes of their own: whatever order
  // the folder lists them in, some link comes after its target.
  const std::string root = fDir.Path();
  for (const std::string revision : {"100", "200"}) {
    const std::string tree = root + "tree" + revision + "/";
    // The revision ends each file's content, so all ten files and version differ between the
    // builds and need a patch.
    TTree files{{"version", "r" + revision + "\r\n"}};
    for (int i = 0; i < 10; ++i)
      files["f" + std::to_string(i)] = RVTest::SomeBytes(3000 + 1000 * static_cast<size_t>(i), 7) + revision;
    RVTest::MakeTree(tree, files);
    // The target is a bare file name, so the link points to its neighbour wherever the archive is
    // unpacked.
    for (int i = 0; i < 10; ++i) fs::create_symlink("f" + std::to_string(i), tree + "l" + std::to_string(i));
    // With -snl 7-Zip stores the links as links. Otherwise it would pack the targets' contents,
    // and there would be no link left to test.
    ASSERT_EQ(RunProcess({RVTest::SevenZip, "a", "-tzip", "-snl", root + "Stonemoor Alpha r" + revision + ".zip", tree + "*"},
                         false, true),
              0);
  }
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    const TRun run = Run(root + "Stonemoor Alpha r200.zip", false, workers);
    ASSERT_FALSE(run.Failed) << run.Last();
    const std::vector<std::string> script =
        ScriptLines(RVTest::ReadZip(root + "Stonemoor Alpha r100-r200.zip").at("script"));
    // Ten files, ten links and version make 21. A link counts as changed because the content of
    // its target is, so each link step depends on the target still being there.
    EXPECT_EQ(std::count_if(script.begin(), script.end(), [](const std::string& aLine) { return aLine.rfind("patch", 0) == 0; }),
              21)
        << "every file, every link and version are patched";
  }
}

// A value is taken if the whole text is a positive number. "4x" is rejected although it starts
// with one, and zero, negative and empty values also fall back to the processor count.
TEST_F(PatchmakerTest, WorkersComeFromTheEnvironmentOrTheProcessors) {
  const struct {
    const char* Value;
    bool Taken;
  } cases[] = {{"3", true}, {"1", true}, {"0", false}, {"-2", false}, {"two", false}, {"4x", false}, {"", false}};
  // hardware_concurrency() may return 0 when the number is unknown, so the expected count is at
  // least 1.
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    ::setenv("RV_PATCHMAKER_WORKERS", c.Value, 1);
    EXPECT_EQ(TRVPatchmaker::DefaultWorkers(), c.Taken ? std::atoi(c.Value) : processors);
  }
  ::unsetenv("RV_PATCHMAKER_WORKERS");
  // With the variable removed the processor count applies again, and later tests in this process
  // do not inherit a value from the loop.
  EXPECT_EQ(TRVPatchmaker::DefaultWorkers(), processors);
}

// ---------------------------------------------------------------------------------------------
// Lifetime

TEST_F(PatchmakerTest, ReportsQueuedWhenThePatchmakerGoesAreDropped) {
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r100.zip", SmallBuild("r100"));
  RVTest::ZipBuild(fDir / "Stonemoor Alpha r200.zip", SmallBuild("r200"));
  // Counts calls of all three callbacks together, as none of them may be reached once the
  // patchmaker is gone.
  int reports = 0;
  {
    // Destroyed as soon as it is made, with nothing taken from the queue in between, so what the
    // run has reported by then is still waiting there.
    TRVPatchmaker patchmaker(
        fDir / "Stonemoor Alpha r200.zip", [&reports](const std::string&) { ++reports; }, [&reports] { ++reports; },
        [&reports] { ++reports; });
  }
  // Without at least one entry in the queue, the zero expected below would prove nothing.
  EXPECT_GE(fDispatcher.ProcessPending(), 1);  // the run had queued lines before it was stopped
  EXPECT_EQ(reports, 0);
}
