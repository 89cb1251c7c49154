#pragma once
// The program's one window: the launcher's window in launcher mode, a plain log viewer in the
// two tool modes. Every report of a worker reaches it on the main thread.
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RV_MainThread.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TRVLauncher;
class TRVPatchmaker;
class TRVQtDispatcher;

// A picture box that draws its picture centred and scaled to fit, keeping its proportions.
class TRVPictureBox : public QWidget {
  Q_OBJECT
public:
  explicit TRVPictureBox(QWidget* aParent);
  void SetPicture(const QPixmap& aPicture);
  const QPixmap& Picture() const { return fPicture; }
  // Where the picture is drawn inside the box.
  QRectF PictureRect() const;

protected:
  void paintEvent(QPaintEvent* aEvent) override;

private:
  QPixmap fPicture;
};

// Where launcher mode asks for updates: the built-in settings in the shipped program.
struct TRVServerSettings {
  std::string Address;
  std::string CaBundle;
  std::string PublicKeys;  // the keys that sign the file list; "": unsigned lists
  static TRVServerSettings BuiltIn();
};

// Message boxes of the program. A hook set by tests receives them instead of the screen.
using TRVMessageBoxHook = std::function<void(const QString& aCaption, const QString& aText)>;
void RVSetMessageBoxHook(TRVMessageBoxHook aHook);
// An error box (error icon, OK button) owned by aOwner, or by no window when aOwner is null.
void RVShowErrorBox(QWidget* aOwner, const QString& aCaption, const QString& aText);

class TForm1 : public QWidget {
  Q_OBJECT
public:
  // aArgs: the command-line arguments after the program's name, exactly as given.
  explicit TForm1(std::vector<std::string> aArgs, TRVServerSettings aServer = TRVServerSettings::BuiltIn());
  ~TForm1() override;

  const std::string& LogName() const { return fLogName; }
  // The bar position for a share of the whole: aMaximum * aFraction, halves to the even neighbour.
  static int ProgressPosition(int aMaximum, float aFraction);

protected:
  void closeEvent(QCloseEvent* aEvent) override;

private:
  void CreateControls();
  void FormCreate();
  void FormDestroy();
  void Log(const std::string& aText);
  void LogToFile(const std::string& aText);

  void InitLauncher(bool aRepair = false);
  void VersionCheck();
  void VersionCheckDone();
  void ShowUpdateCaption();  // "Repair" while that is what "Update" does
  void btnLaunchClick();
  void btnVersionCheckClick();
  void btnUpdateClick();
  void UpdateProgress(const std::string& aText, float aFraction);
  void UpdateDone();
  void UpdateFailed(const std::string& aText);
  void SetBarColour(const QColor& aColour);
  void SetButtonsEnabled(bool aEnabled);
  void BeginStopUpdate();

  void InitPatchmaker(const std::string& aLatestBuild);
  void InitPatchmakerDirect(const std::string& aOperation, const std::string& aFrom, const std::string& aTo,
                            const std::string& aPatch);
  void ApplyToolLayout();

  // Runs a handler under the window's rule: an error that escapes is shown in an error box and
  // the program goes on.
  void RunGuarded(const std::function<void()>& aHandler);

  // Controls, named as the window's layout names them (object names too).
  TRVPictureBox* Image1 = nullptr;
  QLabel* lbVersion = nullptr;
  QPushButton* btnLaunch = nullptr;
  QPushButton* btnVersionCheck = nullptr;
  QPlainTextEdit* meLog = nullptr;
  QPushButton* btnUpdate = nullptr;
  QProgressBar* pbProgress = nullptr;

  std::string fLogName;
  std::unique_ptr<TRVPatchmaker> fPatchmaker;
  std::unique_ptr<TRVLauncher> fLauncher;

  std::vector<std::string> fArgs;
  TRVServerSettings fServer;
  // Everything the main-thread hand-off brings runs only while this is open: it is closed when
  // the window starts to close (see RV_MainThread for the rule).
  TRVReportReceiver fReports;
  std::unique_ptr<TRVQtDispatcher> fDispatcher;  // the hand-off into this window's main thread
  bool fStopping = false;                   // an update is being stopped before the close
  std::thread fStopper;                     // waits for that stop off the main thread
};
