// The window in the two tool modes: the patchmaker and the direct diff and patch.
#include <QApplication>
#include <QPlainTextEdit>

#include <filesystem>

#include "GuiTestSupport.h"
#include "RV_Files.h"
#include "RV_Process.h"
#include "RV_Text.h"

using namespace RVGuiTest;
namespace fs = std::filesystem;

namespace {

const char* const kPatchmakerThread = "TRVPatchmaker";
const char* const kDirectThread = "Patchmaker direct";

// Zips the files of aFolder (relative name -> content) into aArchive with the real 7-Zip.
void ZipBuild(const std::string& aArchive, const std::vector<std::pair<std::string, std::string>>& aFiles) {
  RVTest::TempDir tree;
  for (const auto& [name, content] : aFiles) RVTest::WriteFile(tree / name, content);
  ASSERT_EQ(RVProcess::Run({"/usr/bin/7zz", "a", "-tzip", "-bd", "-y", aArchive, tree / "*"}, true), 0);
}

// The lines of this run's log file.
std::vector<std::string> LogFileLines(const TForm1& aForm) {
  return RVText::SplitLines(RVText::ReadFile(aForm.LogName()).Text);
}

bool IsToolLayout(QWidget& aForm) {
  for (const char* removed : {"Image1", "lbVersion", "btnLaunch", "btnVersionCheck", "btnUpdate", "pbProgress"})
    if (Control(aForm, removed)) return false;
  return Control(aForm, "meLog")->geometry() == QRect(16, 16, 593, 410);
}

}  // namespace

// A build the patchmaker cannot use: its error line shows, the window stays open.
TEST(FormTools, PatchmakerFailureKeepsTheWindow) {
  const struct {
    bool WithDiffLibrary;
    const char* Error;
  } cases[] = {{false, "Error - hdiffz.dll not found"}, {true, "Could not find old version to make a diff from"}};
  for (const auto& c : cases) {
    GameFolder game;
    MessageBoxRecorder boxes;
    if (c.WithDiffLibrary) CopyDiffLibrary(game.Path());
    TForm1 form({game / "missing r200.zip"}, {});
    form.show();
    EXPECT_EQ(form.windowTitle(), "Stonemoor Alpha patchmaker");
    EXPECT_TRUE(IsToolLayout(form));
    ASSERT_TRUE(WaitFor([&] { return LogLines(form).contains(c.Error); })) << LogLines(form).join("|").toStdString();
    ASSERT_TRUE(WaitFor([&] { return !ThreadRunning(kPatchmakerThread); }));
    QApplication::processEvents();
    EXPECT_EQ(LogLines(form).last(), c.Error);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(boxes.Boxes().empty());
    // Every line of the window is in the run log too (which may continue an earlier run's).
    std::vector<std::string> expected;
    for (const QString& line : LogLines(form)) expected.push_back(line.toStdString());
    const std::vector<std::string> file = LogFileLines(form);
    ASSERT_GE(file.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(file.end() - static_cast<long>(expected.size()), file.end()), expected);
  }
}

// Two builds side by side: the patch archive is made, the last line is "Done!" after a blank
// line, and the window closes by itself.
TEST(FormTools, PatchmakerSuccessClosesTheWindow) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  const std::string oldBuild = game / "Stonemoor Alpha r100.zip";
  const std::string newBuild = game / "Stonemoor Alpha r200.zip";
  ZipBuild(oldBuild, {{"Stonemoor.exe", std::string(3000, 'x') + "old"}, {"data/gone.txt", "bye"}});
  ZipBuild(newBuild, {{"Stonemoor.exe", std::string(3000, 'x') + "new"}, {"data/new.txt", "hello"}});
  TForm1 form({newBuild}, {});
  form.show();
  ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); })) << LogLines(form).join("\n").toStdString();
  const QStringList lines = LogLines(form);
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({"", "Done!"}));
  EXPECT_TRUE(RVFiles::FileExists(game / "Stonemoor Alpha r100-r200.zip"));
  EXPECT_TRUE(boxes.Boxes().empty());
}

// "diff" then "patch" through the window: each closes it when done, and the file rebuilt by
// "patch" equals the new file.
TEST(FormTools, DirectDiffThenPatch) {
  GameFolder game;
  MessageBoxRecorder boxes;
  CopyDiffLibrary(game.Path());
  const std::string oldBytes = RVTest::ReadFile(RVTest::BinDir() + "/hdiffz.dll");
  std::string newBytes = oldBytes;
  newBytes.replace(newBytes.size() / 2, 100, std::string(100, 'z'));
  RVTest::WriteFile(game / "old.bin", oldBytes);
  RVTest::WriteFile(game / "new.bin", newBytes);
  {
    TForm1 form({"diff", "old.bin", "new.bin", "new.patch"}, {});
    form.show();
    EXPECT_EQ(form.windowTitle(), "Stonemoor Alpha direct");
    EXPECT_TRUE(IsToolLayout(form));
    ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); })) << LogLines(form).join("\n").toStdString();
    const QStringList lines = LogLines(form);
    EXPECT_EQ(lines.mid(0, 4), QStringList({"diff:", "old.bin", "new.bin", "new.patch"}));
    EXPECT_EQ(lines.last(), "Done");
    std::vector<std::string> expected;
    for (const QString& line : lines) expected.push_back(line.toStdString());
    const std::vector<std::string> file = LogFileLines(form);
    ASSERT_GE(file.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(file.end() - static_cast<long>(expected.size()), file.end()), expected);
  }
  ASSERT_TRUE(RVFiles::FileExists(game / "new.patch"));
  {
    TForm1 form({"patch", "old.bin", "rebuilt.bin", "new.patch"}, {});
    form.show();
    ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); })) << LogLines(form).join("\n").toStdString();
    EXPECT_EQ(LogLines(form).last(), "Done");
  }
  EXPECT_EQ(RVTest::ReadFile(game / "rebuilt.bin"), newBytes);
  EXPECT_TRUE(boxes.Boxes().empty());
}

// A failing direct run adds no message of its own and writes nothing; the window stays open.
TEST(FormTools, DirectFailureKeepsTheWindow) {
  const struct {
    std::vector<std::string> Args;
    const char* Unwritten;
  } cases[] = {
      {{"patch", "old.bin", "out.bin", "not-a-diff.bin"}, "out.bin"},
      {{"diff", "old.bin", "missing.bin", "out.patch"}, "out.patch"},
      {{"diff", "old.bin", "old.bin", "no/such/folder/out.patch"}, "no/such/folder/out.patch"},
  };
  for (const auto& c : cases) {
    GameFolder game;
    MessageBoxRecorder boxes;
    CopyDiffLibrary(game.Path());
    RVTest::WriteFile(game / "old.bin", "old content");
    RVTest::WriteFile(game / "not-a-diff.bin", "this is no diff at all");
    // The worker is there from its start: under our name until it names itself.
    const std::string ownName = CurrentThreadName();
    const int ownNameCount = ThreadCount(ownName);
    TForm1 form(c.Args, {});
    form.show();
    ASSERT_TRUE(WaitFor([&] { return !ThreadRunning(kDirectThread) && ThreadCount(ownName) <= ownNameCount; }));
    QApplication::processEvents();  // lines the worker queued before it ended
    const QStringList lines = LogLines(form);
    EXPECT_TRUE(form.isVisible()) << c.Unwritten;
    EXPECT_FALSE(lines.contains("Done")) << c.Unwritten;
    EXPECT_EQ(lines.mid(0, 4).join("|").toStdString(), c.Args[0] + ":|" + c.Args[1] + "|" + c.Args[2] + "|" + c.Args[3]);
    EXPECT_FALSE(RVFiles::PathExists(game / c.Unwritten)) << c.Unwritten;
    EXPECT_TRUE(boxes.Boxes().empty());
    if (c.Args[0] == "patch") SaveScreenshot(form, "form_direct_failed");
  }
}
