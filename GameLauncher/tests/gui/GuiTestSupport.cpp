/*
 * Gives the window tests their view into a running form: recorded message boxes, log lines, waits,
 * thread names and folder helpers. The recorder collects boxes through a program-wide hook while
 * it lives. One wait runs the full event loop, the other only delivers posted events. Thread
 * queries read names from Linux's /proc.
 */
#include "GuiTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <thread>

#include "RV_Files.h"

namespace RVGuiTest {

MessageBoxRecorder::MessageBoxRecorder() {
  RVSetMessageBoxHook([this](const QString& aCaption, const QString& aText) { fBoxes.emplace_back(aCaption, aText); });
}

// The hook captures this, so it has to go before fBoxes does.
MessageBoxRecorder::~MessageBoxRecorder() { RVSetMessageBoxHook(nullptr); }

QStringList MessageBoxRecorder::Texts() const {
  QStringList texts;
  for (const auto& box : fBoxes) texts << box.second;
  return texts;
}

QStringList LogLines(QWidget& aForm) {
  auto* meLog = Control<QPlainTextEdit>(aForm, "meLog");
  // Splitting an empty text would give one empty line, not an empty list.
  if (!meLog || meLog->document()->isEmpty()) return {};
  return meLog->toPlainText().split(QLatin1Char('\n'));
}

bool WaitFor(const std::function<bool()>& aDone, std::chrono::seconds aTimeout) {
  return QTest::qWaitFor(aDone, static_cast<int>(std::chrono::milliseconds(aTimeout).count()));
}

bool WaitForStart(QWidget& aForm, std::chrono::seconds aTimeout) {
  const auto started = [&] {
    auto* label = Control<QLabel>(aForm, "lbVersion");
    return label && label->text() != QStringLiteral("Current game version: -");
  };
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  while (!started()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Unlike WaitFor, this fires no timers and reads no sockets.
    QCoreApplication::sendPostedEvents();
    if (!started()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int ThreadCount(const std::string& aName) {
  // "TRVMossgate.RequestAsync" is compared as "TRVMossgate.Req", so threads sharing those 15
  // characters count together.
  const std::string wanted = aName.substr(0, 15);
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // If a thread ends during the scan, its file cannot be read and the name stays empty, matching
    // no non-empty aName.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == wanted) ++count;
  }
  return count;
}

bool ThreadRunning(const std::string& aName) { return ThreadCount(aName) > 0; }

std::string CurrentThreadName() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

size_t EntryCount(const std::string& aFolder) {
  size_t count = 0;
  // Throws if the folder cannot be opened, so check first where it may be absent.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(aFolder)) ++count;
  return count;
}

void CopyDiffLibrary(const std::string& aFolder) {
  // aFolder must end with a separator: "game" would give "gamehdiffz.dll".
  std::filesystem::copy_file(RVTest::BinDir() + "/hdiffz.dll", aFolder + "hdiffz.dll",
                             std::filesystem::copy_options::overwrite_existing);
}

std::string SaveScreenshot(QWidget& aWidget, const std::string& aName) {
  QDir().mkpath(QStringLiteral(RV_GUI_SCREENSHOT_DIR));
  const std::string path = std::string(RV_GUI_SCREENSHOT_DIR) + "/" + aName + ".png";
  aWidget.grab().save(QString::fromStdString(path));
  return path;
}

}  // namespace RVGuiTest
