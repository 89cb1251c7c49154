#pragma once
// The program's one window: the launcher's window in launcher mode, a plain log viewer in the
// two tool modes. Every report of a worker reaches it on the main thread.
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RV_LauncherForm.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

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

// Message boxes of the program. A hook set by tests receives them instead of the screen.
using TRVMessageBoxHook = std::function<void(const QString& aCaption, const QString& aText)>;
void RVSetMessageBoxHook(TRVMessageBoxHook aHook);
// An error box (error icon, OK button) owned by aOwner, or by no window when aOwner is null.
void RVShowErrorBox(QWidget* aOwner, const QString& aCaption, const QString& aText);

// The window: the controls and their painting; what they show and what a click does is
// TRVLauncherForm's (RV_LauncherForm), which this window shows through IRVFormView.
class TForm1 : public QWidget, private IRVFormView {
  Q_OBJECT
public:
  // aArgs: the command-line arguments after the program's name, exactly as given.
  explicit TForm1(std::vector<std::string> aArgs, TRVServerSettings aServer = TRVServerSettings::BuiltIn());
  ~TForm1() override;

  const std::string& LogName() const { return fForm->LogName(); }
  // The bar position for a share of the whole: aMaximum * aFraction, halves to the even neighbour.
  static int ProgressPosition(int aMaximum, float aFraction) {
    return TRVLauncherForm::ProgressPosition(aMaximum, aFraction);
  }

protected:
  void closeEvent(QCloseEvent* aEvent) override;

private:
  void CreateControls();
  void FormCreate();
  QWidget* ControlOf(TRVFormControl aControl) const;

  // IRVFormView
  void SetCaption(const std::string& aText) override;
  void SetText(TRVFormControl aControl, const std::string& aText) override;
  void SetEnabled(TRVFormControl aControl, bool aEnabled) override;
  void AddLogLine(const std::string& aText) override;
  void ReplaceLastLogLine(const std::string& aText) override;
  void ClearLog() override;
  void SetProgress(int aPosition) override;
  void SetProgressColour(TRVFormColour aColour) override;
  void RemoveControl(TRVFormControl aControl) override;
  void SetBounds(TRVFormControl aControl, TRVFormRect aBounds) override;
  void ShowError(const std::string& aCaption, const std::string& aText) override;
  void Close() override;
  void Post(TRVProc aProc) override;

  // Controls, named as the window's layout names them (object names too).
  TRVPictureBox* Image1 = nullptr;
  QLabel* lbVersion = nullptr;
  QPushButton* btnLaunch = nullptr;
  QPushButton* btnVersionCheck = nullptr;
  QPlainTextEdit* meLog = nullptr;
  QPushButton* btnUpdate = nullptr;
  QProgressBar* pbProgress = nullptr;

  std::unique_ptr<TRVLauncherForm> fForm;
};
