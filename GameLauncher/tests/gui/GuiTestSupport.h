#pragma once
// Helpers for the window tests: controls by name, message boxes recorded instead of shown,
// waiting on the event loop, the run log of this test executable.
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Form_Main.h"
#include "RVTestSupport.h"

// Readable texts in test failures.
inline void PrintTo(const QString& aText, std::ostream* aStream) { *aStream << '"' << aText.toStdString() << '"'; }

namespace RVGuiTest {

// Records the program's message boxes (caption, text) for its lifetime instead of showing them.
class MessageBoxRecorder {
public:
  MessageBoxRecorder();
  ~MessageBoxRecorder();
  const std::vector<std::pair<QString, QString>>& Boxes() const { return fBoxes; }
  QStringList Texts() const;

private:
  std::vector<std::pair<QString, QString>> fBoxes;
};

template <class T = QWidget>
T* Control(QWidget& aForm, const char* aName) {
  return aForm.findChild<T*>(QString::fromLatin1(aName));
}

// The lines of meLog.
QStringList LogLines(QWidget& aForm);

// Runs the event loop until aDone() holds or the time-out passes (a safety net against a hang,
// not a measure); returns aDone().
bool WaitFor(const std::function<bool()>& aDone, std::chrono::seconds aTimeout = std::chrono::seconds(120));

// Launcher mode's start: its work (an interrupted update to finish, the search for temporary
// files) runs once the window's event loop runs, after the window has been shown. Handles the
// events posted so far, pass after pass, until that work has ended (the version label shows the
// installed version); true then. Events posted during a pass wait for the next, so the check that
// starts then has not had its reply yet.
bool WaitForStart(QWidget& aForm, std::chrono::seconds aTimeout = std::chrono::seconds(120));

// Threads of this process that carry aName (as far as the system keeps it: 15 characters). A
// new thread carries its creator's name until it names itself.
int ThreadCount(const std::string& aName);
bool ThreadRunning(const std::string& aName);
std::string CurrentThreadName();

// The game folder of a test: a fresh temporary folder that is the working directory meanwhile.
class GameFolder {
public:
  GameFolder() : fCurrent(fDir.Path()) {}
  const std::string& Path() const { return fDir.Path(); }
  std::string operator/(const std::string& aRelative) const { return fDir / aRelative; }

private:
  RVTest::TempDir fDir;
  RVTest::ScopedCurrentDir fCurrent;
};

// Number of files and folders directly inside aFolder.
size_t EntryCount(const std::string& aFolder);

// Copies the diff library next to the game's files (the program loads it from the working folder).
void CopyDiffLibrary(const std::string& aFolder);

// Saves a picture of the window below the build's screenshot folder; returns its path.
std::string SaveScreenshot(QWidget& aWidget, const std::string& aName);

}  // namespace RVGuiTest
