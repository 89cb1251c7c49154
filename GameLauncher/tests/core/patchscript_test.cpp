/*
 * Checks how patch operations become colon-separated text lines and come back, how whole scripts
 * load from byte streams and save to disk, and which paths the game folder accepts. The tests
 * build on each other: the written format and the reading rules are fixed separately, then records
 * go through both, then entire scripts do. The helpers below give each test its own script, so no
 * state passes between tests. The last part covers path refusal and name comparison, where the
 * expected results depend on the platform the test is built for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_PatchScript.h"
#include "RV_Streams.h"

namespace {
const std::string kHash = "0123456789abcdef0123456789abcdef";

// Sets the four fields directly, so expected values don't depend on the New... functions under
// test. It can also build combinations those functions are not used for here, such as an add with
// a source name and a hash.
TRVPatchOperation Op(TRVPatchAction aAct, std::string aFrom, std::string aHash, std::string aTo) {
  TRVPatchOperation op;
  op.Act = aAct;
  op.FilenameFrom = std::move(aFrom);
  op.FilenameFromHash = std::move(aHash);
  op.FilenameTo = std::move(aTo);
  return op;
}

// The size is passed along with the pointer because the UTF-16 cases contain zero bytes, which
// would cut off text measured as a C string.
TRVPatchScript Load(const std::string& aBytes) {
  TRVMemoryStream stream(aBytes.data(), aBytes.size());
  TRVPatchScript script;
  script.LoadFromStream(stream);
  return script;
}

// Copies the records into a vector so that one comparison covers their number, their order and all
// their contents.
std::vector<TRVPatchOperation> List(const TRVPatchScript& aScript) { return {aScript.begin(), aScript.end()}; }
}  // namespace

using RVTest::ErrorOf;

TEST(PatchOperation, ConstructorsFillTheirFieldsOnly) {
  EXPECT_EQ(TRVPatchOperation::NewAdd("data\\maps\\"), Op(TRVPatchAction::paAdd, "", "", "data\\maps\\"));
  EXPECT_EQ(TRVPatchOperation::NewDelete("data\\old.txt", kHash), Op(TRVPatchAction::paDelete, "data\\old.txt", kHash, ""));
  EXPECT_EQ(TRVPatchOperation::NewPatch("Launcher.exe", kHash, "Launcher.exe.patch"),
            Op(TRVPatchAction::paPatch, "Launcher.exe", kHash, "Launcher.exe.patch"));
  // The numeric values and the one-byte size are pinned as well as the names: reordering the
  // enumeration or widening its type fails here.
  EXPECT_EQ(static_cast<int>(TRVPatchAction::paAdd), 0);
  EXPECT_EQ(static_cast<int>(TRVPatchAction::paDelete), 1);
  EXPECT_EQ(static_cast<int>(TRVPatchAction::paPatch), 2);
  EXPECT_EQ(sizeof(TRVPatchAction), 1u);
}

// The keyword is padded to eight characters, and each colon is followed by two blanks; a field
// that has another one after it ends with two blanks too. An empty field therefore leaves four
// blanks between its colons, and a delete line ends in blanks because its last field is empty.
TEST(PatchOperation, LinesAreWrittenInTheFixedFormat) {
  const std::pair<TRVPatchOperation, std::string> cases[] = {
      {TRVPatchOperation::NewAdd("data\\maps\\"), "add     :    :    :  data\\maps\\"},
      {TRVPatchOperation::NewAdd("data\\maps\\forest.map"), "add     :    :    :  data\\maps\\forest.map"},
      {TRVPatchOperation::NewDelete("data\\old.txt", kHash), "del     :  data\\old.txt  :  " + kHash + "  :  "},
      {TRVPatchOperation::NewDelete("data\\oldmaps\\", ""), "del     :  data\\oldmaps\\  :    :  "},
      {TRVPatchOperation::NewPatch("Launcher.exe", kHash, "Launcher.exe.patch"),
       "patch   :  Launcher.exe  :  " + kHash + "  :  Launcher.exe.patch"},
  };
  for (const auto& [op, line] : cases) EXPECT_EQ(op.ToLine(), line);
  // The fixed prefix is 11 characters long: 8 for the padded keyword, 1 for the colon and 2 for
  // the blanks.
  EXPECT_EQ(TRVPatchOperation::NewPatch("Launcher.exe", kHash, "Launcher.exe.patch").ToLine().substr(0, 11), "patch   :  ");
}

// Reading is looser than writing: the keyword matches in any letter case, padding may be missing,
// and blanks, tabs and control characters around a field are dropped. Lines with fewer than three
// colons still yield a record if the keyword is known, and those odd results are pinned too.
TEST(PatchOperation, LinesAreReadByTheirColons) {
  const std::pair<std::string, TRVPatchOperation> cases[] = {
      {"ADD : : : a.txt", Op(TRVPatchAction::paAdd, "", "", "a.txt")},
      {"Del:x\\y.txt:" + kHash + ":", Op(TRVPatchAction::paDelete, "x\\y.txt", kHash, "")},
      {"PATCH  :  a  :  h  :  a.patch", Op(TRVPatchAction::paPatch, "a", "h", "a.patch")},
      {"\tadd\t :\t  b \t: c :  d\x01", Op(TRVPatchAction::paAdd, "b", "c", "d")},
      // Everything after the third colon belongs to the last field.
      {"add : : : C:\\odd:name", Op(TRVPatchAction::paAdd, "", "", "C:\\odd:name")},
      // One colon only: the third search starts again at the first character and finds the first colon.
      {"add : tail", Op(TRVPatchAction::paAdd, "", "add", "tail")},
      // Two colons: no third one, so the last field runs from the first character.
      {"del : a : b", Op(TRVPatchAction::paDelete, "a", "", "del : a : b")},
      {"patch:::", Op(TRVPatchAction::paPatch, "", "", "")},
      {"del     :  data\\old folder\\  :    :  ", Op(TRVPatchAction::paDelete, "data\\old folder\\", "", "")},
  };
  for (const auto& [line, op] : cases) EXPECT_EQ(TRVPatchOperation::NewFromLine(line), op) << line;
}

// The message quotes the keyword after trimming but in full, so "adds" is not taken for "add". The
// keyword is the text before the first colon; a line without a colon has an empty one, even if it
// reads "add".
TEST(PatchOperation, UnknownKeywordsAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"move : a : b : c", "Unexpected TRVPatchAction = \"move\""},
      {"", "Unexpected TRVPatchAction = \"\""},
      {"add", "Unexpected TRVPatchAction = \"\""},  // no colon: no keyword
      {"  adds :::", "Unexpected TRVPatchAction = \"adds\""},
      {": a : b : c", "Unexpected TRVPatchAction = \"\""},
  };
  for (const auto& [line, message] : cases) {
    const std::string& text = line;  // (clang 14 captures no structured bindings)
    EXPECT_EQ(ErrorOf([&] { TRVPatchOperation::NewFromLine(text); }), message) << line;
  }
}

// A colon survives in the last field, as in "weird:name.patch", because splitting stops at the
// third colon. In an earlier field it would shift the rest: a delete of "C:\x" would come back
// with "C" as its source name and "\x" as its hash.
TEST(PatchOperation, LineRoundTripKeepsTheRecord) {
  const TRVPatchOperation cases[] = {
      TRVPatchOperation::NewAdd("data\\maps\\"),
      TRVPatchOperation::NewAdd("data\\a b\\c.txt"),
      TRVPatchOperation::NewDelete("x.txt", kHash),
      TRVPatchOperation::NewDelete("folder\\", ""),
      TRVPatchOperation::NewPatch("version", kHash, "version.patch"),
      TRVPatchOperation::NewPatch("a\\b.dat", "", "weird:name.patch"),
      Op(TRVPatchAction::paPatch, "", "", ""),
      Op(TRVPatchAction::paAdd, "from", "hash", "to"),
      Op(TRVPatchAction::paDelete, "\xc3\xa4.txt", kHash, "\xc3\xb6"),
  };
  for (const TRVPatchOperation& op : cases) EXPECT_EQ(TRVPatchOperation::NewFromLine(op.ToLine()), op) << op.ToLine();
}

TEST(PatchScript, LoadsEveryLineInOrderWhateverTheLineBreaksAndMark) {
  const std::vector<TRVPatchOperation> expected = {
      TRVPatchOperation::NewDelete("data\\old.txt", kHash), TRVPatchOperation::NewAdd("data\\maps\\"),
      TRVPatchOperation::NewPatch("Launcher.exe", kHash, "Launcher.exe.patch")};
  std::vector<std::string> lines;
  for (const auto& op : expected) lines.push_back(op.ToLine());
  // Puts the break between the lines, and after the final one only if aLast is set. With three
  // lines, the first two always get a break.
  const auto join = [&](const std::string& aBreak, bool aLast) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() || aLast ? aBreak : "");
    return text;
  };
  const std::string crlf = join("\r\n", true);
  // Widening byte by byte is correct only for ASCII, where each byte is one UTF-16 unit; a
  // multi-byte UTF-8 character in the sample records would break it.
  std::u16string wide(crlf.begin(), crlf.end());  // ASCII text
  // Both texts begin with their byte order mark, and the loop then adds each unit in the matching
  // order: "d" (0x64) becomes 64 00 in the little-endian text and 00 64 in the big-endian one.
  std::string le = "\xff\xfe", be = "\xfe\xff";
  for (char16_t c : wide) {
    le += static_cast<char>(c & 0xff);
    le += static_cast<char>(c >> 8);
    be += static_cast<char>(c >> 8);
    be += static_cast<char>(c & 0xff);
  }
  const std::pair<const char*, std::string> cases[] = {
      {"CR LF", crlf},           {"CR LF, none at the end", join("\r\n", false)},
      {"LF", join("\n", true)},  {"CR only", join("\r", true)},
      {"UTF-8 mark", "\xef\xbb\xbf" + crlf},
      {"UTF-16 LE mark", le},    {"UTF-16 BE mark", be},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(List(Load(bytes)), expected) << name;
}

TEST(PatchScript, LoadingAppendsFromTheStreamPosition) {
  const std::string bytes = "skip\r\nadd : : : b\r\n";
  TRVMemoryStream stream(bytes.data(), bytes.size());
  // "skip" and its CR LF take 6 bytes, so reading starts at "add". Loading from the beginning
  // instead would fail on "skip", which has no colon.
  stream.Seek(6);
  TRVPatchScript script;
  // This record must still be first afterwards: loading does not clear the script.
  script.Add(TRVPatchOperation::NewAdd("a"));
  script.LoadFromStream(stream);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(List(script), (std::vector{TRVPatchOperation::NewAdd("a"), TRVPatchOperation::NewAdd("b")}));
}

// Empty input means no lines, not one empty line, which would be refused for its empty keyword. A
// mark with nothing after it counts as empty too.
TEST(PatchScript, EmptyScriptLoadsNothing) {
  EXPECT_EQ(Load("").Count(), 0);
  EXPECT_EQ(Load("\xef\xbb\xbf").Count(), 0);
}

// Records are added as their lines are read, so a failed load leaves a partly filled script: "a"
// stays and "b" is never reached. A caller that wants all or nothing must discard the script after
// an error. Blank lines are not skipped; they count as bad lines.
TEST(PatchScript, FirstBadLineEndsTheLoadAndKeepsWhatCameBefore) {
  const std::pair<std::string, std::string> cases[] = {
      {"add : : : a\r\n\r\nadd : : : b\r\n", "Unexpected TRVPatchAction = \"\""},
      {"add : : : a\r\nmove : x : y : z\r\nadd : : : b\r\n", "Unexpected TRVPatchAction = \"move\""},
      {"add : : : a\r\nno colons here\r\n", "Unexpected TRVPatchAction = \"\""},
  };
  for (const auto& [text, message] : cases) {
    TRVMemoryStream stream(text.data(), text.size());
    TRVPatchScript script;
    EXPECT_EQ(ErrorOf([&] { script.LoadFromStream(stream); }), message);
    EXPECT_EQ(List(script), std::vector{TRVPatchOperation::NewAdd("a")});
  }
}

TEST(PatchScript, SavedScriptIsCrLfWithoutMarkAndLoadsBack) {
  RVTest::TempDir dir;
  TRVPatchScript script;
  // A script without operations still produces a file, of zero bytes.
  script.SaveToFile(dir / "empty");
  EXPECT_EQ(RVTest::ReadFile(dir / "empty"), "");

  script.Add(TRVPatchOperation::NewDelete("data\\old.txt", kHash));
  script.Add(TRVPatchOperation::NewDelete("data\\oldmaps\\", ""));
  script.Add(TRVPatchOperation::NewAdd("data\\maps\\"));
  script.Add(TRVPatchOperation::NewAdd("data\\maps\\forest.map"));
  script.Add(TRVPatchOperation::NewPatch("Launcher.exe", kHash, "Launcher.exe.patch"));
  script.SaveToFile(dir / "script");
  EXPECT_EQ(RVTest::ReadFile(dir / "script"),
            "del     :  data\\old.txt  :  " + kHash + "  :  \r\n"
            "del     :  data\\oldmaps\\  :    :  \r\n"
            "add     :    :    :  data\\maps\\\r\n"
            "add     :    :    :  data\\maps\\forest.map\r\n"
            "patch   :  Launcher.exe  :  " + kHash + "  :  Launcher.exe.patch\r\n");
  TRVMemoryStream saved;
  saved.LoadFromFile(dir / "script");
  TRVPatchScript loaded;
  loaded.LoadFromStream(saved);
  // The final CR LF of the saved text must not add a record when it is loaded again.
  EXPECT_EQ(List(loaded), List(script));

  // Saving does not create missing parent folders; it throws.
  EXPECT_THROW(script.SaveToFile(dir / "missing/folder/script"), ERVError);
}

// Letter case and the trailing backslash both count here, on all systems, unlike the path
// comparison in RVGamePaths, which follows the platform.
TEST(PatchScript, ContainsFileDeleteMatchesDeletionsExactly) {
  TRVPatchScript script;
  script.Add(TRVPatchOperation::NewDelete("Data\\a.txt", kHash));
  script.Add(TRVPatchOperation::NewAdd("data\\a.txt"));
  script.Add(TRVPatchOperation::NewPatch("data\\a.txt", kHash, "data\\a.txt.patch"));
  script.Add(TRVPatchOperation::NewDelete("data\\b\\", ""));
  // This exact name is in the script, but as an add and a patch; the deletion is spelled "Data".
  EXPECT_FALSE(script.ContainsFileDelete("data\\a.txt"));
  EXPECT_TRUE(script.ContainsFileDelete("Data\\a.txt"));
  EXPECT_TRUE(script.ContainsFileDelete("data\\b\\"));
  EXPECT_FALSE(script.ContainsFileDelete("data\\b"));
  // The add record has an empty source name, so a search that ignored the action would wrongly
  // find it.
  EXPECT_FALSE(script.ContainsFileDelete(""));
}

// ---------------------------------------------------------------------------------------------
// The rules of game paths (RV_GamePaths), on both systems

namespace {
// Returns the refusal's message, or an empty string if the path is accepted. The converted path
// itself is dropped; exceptions of other types pass through and fail the test.
std::string RefusalOf(const std::string& aRoot, const std::string& aPath) {
  try {
    ScriptPathToLocal(aRoot, aPath);
  } catch (const ERVError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// Every place has one spelling: a "." segment is refused like "..", so that it cannot pass the
// checks that compare paths (one operation per path, "version" last, the staging folder). The
// lock file is the launcher's own, like the staging folder.
TEST(GamePaths, DotSegmentsAndTheLaunchersOwnNamesAreRefused) {
  RVTest::TempDir game;
  // Both separators are listed because "/" and "\" must be recognised on either system, and the
  // lock file's name is refused in other letter cases even where file names are case-sensitive.
  std::vector<std::string> refused = {"./version", ".\\version", "data/./x", "data\\.\\x", "./.rvupdate/journal",
                                      ".\\.rvupdate\\journal", ".", ".\\", "data\\.", "data\\.\\",
                                      ".rvupdate.lock", ".RVUpdate.Lock", ".rvupdate.lock\\x"};
#ifdef _WIN32
  // Windows drops dots and blanks at the end of a name and takes device names for devices.
  for (const char* path : {"version.", "Launcher.exe.", "data\\x ", "data.\\x", "NUL", "data\\con.txt", "COM1",
                           "lpt9.log", "aux\\x"})
    refused.push_back(path);
#endif
  for (const std::string& path : refused)
    EXPECT_EQ(RefusalOf(game.Path(), path), "Path (" + path + ") does not name a place inside the game folder") << path;
  // Near misses that must stay usable: dots inside or at the start of longer names, "console.txt"
  // and "com10", which only begin like device names, and ".rvupdate2", which only begins like a
  // reserved one.
  for (const std::string path : {".hidden", "data\\.config\\x", "..x\\y", "a.b.c", "console.txt", "com10", ".rvupdate2"})
    EXPECT_EQ(RefusalOf(game.Path(), path), "") << path;
}

// Windows ignores letter case in names, beyond ASCII too; Linux file systems do not.
TEST(GamePaths, NamesAreComparedAsTheFileSystemDoes) {
  // The constant serves as the expected result below, so it is first checked against the platform;
  // otherwise a wrong value could agree with an equally wrong comparison.
  constexpr bool kIgnored = RVGamePaths::IgnoresCase;
#ifdef _WIN32
  EXPECT_TRUE(kIgnored);
#else
  EXPECT_FALSE(kIgnored);
#endif
  EXPECT_TRUE(RVGamePaths::SamePath("Launcher.exe", "Launcher.exe"));
  EXPECT_EQ(RVGamePaths::SamePath("launcher.exe", "Launcher.exe"), kIgnored);
  EXPECT_EQ(RVGamePaths::SamePath("Spielstände\\Ärger.sav", "SPIELSTÄNDE\\ärger.SAV"), kIgnored);
  EXPECT_FALSE(RVGamePaths::SamePath("a.txt", "b.txt"));
  // Keys must agree with SamePath: two spellings share a key just where the system ignores case.
  EXPECT_EQ(RVGamePaths::PathKey("Data\\X") == RVGamePaths::PathKey("data\\x"), kIgnored);
  EXPECT_TRUE(RVGamePaths::IsLauncherPath("Launcher.exe"));
  EXPECT_EQ(RVGamePaths::IsLauncherPath("LAUNCHER.EXE"), kIgnored);
  EXPECT_EQ(RVGamePaths::IsLauncherPath("launcher.exe"), kIgnored);
  // The launcher's name counts only directly in the game folder, not in a subfolder.
  EXPECT_FALSE(RVGamePaths::IsLauncherPath("data\\Launcher.exe"));
  EXPECT_FALSE(RVGamePaths::IsLauncherPath("Launcher_old.exe"));
}
