#include "Form_Main.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <cmath>
#include <exception>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Launcher.h"
#include "RV_MainThread.h"
#include "RV_Patchmaker.h"
#include "RV_RunLog.h"
#include "RV_Settings.h"
#include "RV_Thread.h"

static void InitResources() { Q_INIT_RESOURCE(resources); }

namespace {

TRVMessageBoxHook gMessageBoxHook;

// "a\r\nb" -> "a\nb": the text box takes LF as its line break.
QString ToTextBoxLines(const std::string& aText) {
  QString text = QString::fromStdString(aText);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

}  // namespace

// Workers hand procedures to the main thread through Qt's queued invocation on the application
// object, in the order posted. Each runs through the window's runner, which the window's
// receiver guards (see RV_MainThread): once the window has started to close, what still arrives
// is dropped without touching it. The window uninstalls the dispatcher before it goes.
class TRVQtDispatcher : public IRVDispatcher {
public:
  explicit TRVQtDispatcher(std::function<void(const TRVProc&)> aRunner) : fRunner(std::move(aRunner)) {}
  void Post(TRVProc aProc) override {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [runner = fRunner, proc = std::move(aProc)] { runner(proc); },
        Qt::QueuedConnection);
  }

private:
  const std::function<void(const TRVProc&)> fRunner;
};

// ---- message boxes ----

void RVSetMessageBoxHook(TRVMessageBoxHook aHook) { gMessageBoxHook = std::move(aHook); }

void RVShowErrorBox(QWidget* aOwner, const QString& aCaption, const QString& aText) {
  if (gMessageBoxHook) {
    gMessageBoxHook(aCaption, aText);
    return;
  }
  QMessageBox::critical(aOwner, aCaption, aText, QMessageBox::Ok);
}

// ---- picture box ----

TRVPictureBox::TRVPictureBox(QWidget* aParent) : QWidget(aParent) {}

void TRVPictureBox::SetPicture(const QPixmap& aPicture) {
  fPicture = aPicture;
  update();
}

QRectF TRVPictureBox::PictureRect() const {
  if (fPicture.isNull()) return {};
  const QSizeF picture = fPicture.deviceIndependentSize();
  const QSizeF fitted = picture.scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void TRVPictureBox::paintEvent(QPaintEvent*) {
  if (fPicture.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(PictureRect(), fPicture, QRectF(fPicture.rect()));
}

// ---- settings ----

TRVServerSettings TRVServerSettings::BuiltIn() {
  return {RV_Settings::UpdateServerUrl, RV_Settings::CaBundle, RV_Settings::UpdatePublicKeys};
}

// ---- the window ----

TForm1::TForm1(std::vector<std::string> aArgs, TRVServerSettings aServer)
    : QWidget(nullptr), fArgs(std::move(aArgs)), fServer(std::move(aServer)) {
  InitResources();
  CreateControls();

  fDispatcher = std::make_unique<TRVQtDispatcher>(fReports.Guard([this](const TRVProc& aProc) { RunGuarded(aProc); }));
  RVMainThread::SetDispatcher(fDispatcher.get());

  RunGuarded([this] { FormCreate(); });
}

TForm1::~TForm1() {
  fReports.Close();
  if (fStopper.joinable()) fStopper.join();
  try {
    FormDestroy();
  } catch (...) {
    // Releasing the workers only waits for them; nothing is left to report to.
  }
  RVMainThread::SetDispatcher(nullptr);
}

void TForm1::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Launcher"));
  setWindowIcon(QIcon(QStringLiteral(":/icon.png")));
  // A fixed-size dialog frame with a close box only, as a window of its own (taskbar button).
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(625, 442);
  QFont font(QStringLiteral("Segoe UI"));
  font.setPointSize(9);
  font.setStyleHint(QFont::SansSerif);  // where Segoe UI is missing, the system's sans font stands in
  setFont(font);

  // Created in focus order, so that the focus chain is btnLaunch, btnVersionCheck, meLog,
  // btnUpdate, pbProgress.
  btnLaunch = new QPushButton(QStringLiteral("Play!"), this);
  btnLaunch->setObjectName(QStringLiteral("btnLaunch"));
  btnLaunch->setGeometry(496, 384, 113, 41);
  QFont playFont = font;
  playFont.setPointSize(12);
  playFont.setBold(true);
  btnLaunch->setFont(playFont);

  btnVersionCheck = new QPushButton(QStringLiteral("Version check"), this);
  btnVersionCheck->setObjectName(QStringLiteral("btnVersionCheck"));
  btnVersionCheck->setGeometry(16, 384, 113, 41);

  meLog = new QPlainTextEdit(this);
  meLog->setObjectName(QStringLiteral("meLog"));
  meLog->setGeometry(16, 264, 593, 105);
  meLog->setReadOnly(true);
  meLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  meLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  btnUpdate = new QPushButton(QStringLiteral("Update"), this);
  btnUpdate->setObjectName(QStringLiteral("btnUpdate"));
  btnUpdate->setGeometry(136, 384, 113, 41);

  pbProgress = new QProgressBar(this);
  pbProgress->setObjectName(QStringLiteral("pbProgress"));
  pbProgress->setGeometry(256, 384, 233, 25);
  pbProgress->setRange(0, 100);
  pbProgress->setValue(0);
  pbProgress->setTextVisible(false);

  Image1 = new TRVPictureBox(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(16, 16, 593, 233);
  Image1->SetPicture(QPixmap(QStringLiteral(":/logo.png")));

  // Created after the picture, so it is drawn over the picture's bottom edge.
  lbVersion = new QLabel(QStringLiteral("Current game version: -"), this);
  lbVersion->setObjectName(QStringLiteral("lbVersion"));
  lbVersion->setGeometry(16, 232, 593, 25);
  lbVersion->setAlignment(Qt::AlignCenter);

  setTabOrder(btnLaunch, btnVersionCheck);
  setTabOrder(btnVersionCheck, meLog);
  setTabOrder(meLog, btnUpdate);
  setTabOrder(btnUpdate, pbProgress);

  connect(btnLaunch, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnLaunchClick(); }); });
  connect(btnVersionCheck, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnVersionCheckClick(); }); });
  connect(btnUpdate, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnUpdateClick(); }); });

  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

void TForm1::RunGuarded(const std::function<void()>& aHandler) {
  try {
    aHandler();
  } catch (const std::exception& e) {
    RVShowErrorBox(this, QStringLiteral("Launcher"), QString::fromStdString(e.what()));
  } catch (...) {
    RVShowErrorBox(this, QStringLiteral("Launcher"), QStringLiteral("Unknown error"));
  }
}

void TForm1::FormCreate() {
  fLogName = TRVRunLog::DefaultFileName();
  const std::string first = fArgs.empty() ? std::string() : fArgs[0];
  if (first.empty() || TRVLauncher::IsSwitch(first)) {
    // A switch is never a build archive: "--repair" starts the repair at once, others are unknown.
    const bool repair = first == TRVLauncher::RepairSwitch;
    if (!first.empty() && !repair)
      RVShowErrorBox(this, QStringLiteral("Launcher"), QStringLiteral("Unknown switch: %1").arg(QString::fromStdString(first)));
    InitLauncher(repair);
  } else if (first == "diff" || first == "patch") {
    RV_ASSERT(fArgs.size() == 4);
    InitPatchmakerDirect(fArgs[0], fArgs[1], fArgs[2], fArgs[3]);
  } else {
    InitPatchmaker(first);
  }
}

void TForm1::FormDestroy() {
  fLauncher.reset();
  fPatchmaker.reset();
}

void TForm1::Log(const std::string& aText) {
  meLog->appendPlainText(ToTextBoxLines(aText));
  LogToFile(aText);
}

void TForm1::LogToFile(const std::string& aText) { TRVRunLog(fLogName).Append(aText); }

void TForm1::closeEvent(QCloseEvent* aEvent) {
  if (fStopping || (fLauncher && fLauncher->IsUpdating())) {
    // The game folder must not be left half patched: the update stops at its next safe point,
    // then the window closes by itself.
    aEvent->ignore();
    if (!fStopping) BeginStopUpdate();
    return;
  }
  fReports.Close();  // from now on, late reports are dropped (see RV_MainThread)
  aEvent->accept();
}

// ---- launcher mode ----

void TForm1::InitLauncher(bool aRepair) {
  setWindowTitle(QStringLiteral("Stonemoor Alpha launcher"));
  fLauncher = std::make_unique<TRVLauncher>(fServer.Address, fServer.CaBundle, fServer.PublicKeys);
  fLauncher->DeleteOldLauncher();
  if (aRepair) fLauncher->RequestRepair();
  VersionCheck();
}

void TForm1::VersionCheck() {
  meLog->clear();
  // The version shown is the one after an interrupted update is finished.
  fLauncher->FinishInterruptedUpdate([this](const std::string& aText) { Log(aText); });
  const TRVGameVersion version = fLauncher->GameVersionGet();
  lbVersion->setText(QStringLiteral("Current game version: \"%1\"").arg(QString::fromStdString(version.GetVersionString())));
  btnUpdate->setEnabled(false);
  btnVersionCheck->setEnabled(false);
  pbProgress->setValue(0);
  ShowUpdateCaption();
  fLauncher->VersionCheck([this](const std::string& aText) { Log(aText); }, [this] { VersionCheckDone(); });
}

void TForm1::VersionCheckDone() {
  switch (fLauncher->PatchChain().ChainType()) {
    case TRVPatchChainType::pcNoUpdateNeeded:
      Log("You have the latest game version");
      break;
    case TRVPatchChainType::pcCanPatch:
      Log("There is a newer version out! Patch available:\r\n" + fLauncher->PatchChain().GetChainAsString());
      btnUpdate->setEnabled(true);
      break;
    case TRVPatchChainType::pcNeedFullVersion: {
      const TRVBundle* latest = fLauncher->PatchChain().Last();
      RV_ASSERT(latest != nullptr);
      Log("There is a newer version out (" + latest->Name + ")! You need a full version download");
      if (fLauncher->RepairOffered()) {
        Log(fLauncher->RepairLine());
        btnUpdate->setEnabled(true);
      }
      break;
    }
    case TRVPatchChainType::pcUnknownVersion:
      Log("There is no information on the server about your game version.\r\n"
          "You may need to download full game version from the website or Discord");
      break;
    case TRVPatchChainType::pcServerError:
      Log("You may need to retry or check and download full game version from the website or Discord");
      break;
    case TRVPatchChainType::pcUnknown:
      Log("Status unknown");
      break;
  }
  btnVersionCheck->setEnabled(true);
  if (fLauncher->TakeRepairRequest([this](const std::string& aText) { Log(aText); })) btnUpdateClick();
  ShowUpdateCaption();
}

void TForm1::ShowUpdateCaption() {
  btnUpdate->setText(fLauncher->RepairOffered() ? QStringLiteral("Repair") : QStringLiteral("Update"));
}

void TForm1::btnLaunchClick() {
  if (!fLauncher) return;  // no mode was started: nothing to play
  if (fLauncher->IsGameExists()) {
    fLauncher->GameRun();
    close();
  } else {
    RVShowErrorBox(this, QStringLiteral("Error"), QStringLiteral("Game exe not found"));
  }
}

void TForm1::btnVersionCheckClick() {
  if (!fLauncher) return;
  VersionCheck();
}

void TForm1::btnUpdateClick() {
  if (!fLauncher) return;
  SetButtonsEnabled(false);
  SetBarColour(QColor(0, 128, 0));
  pbProgress->setValue(0);
  try {
    auto onProgress = [this](const std::string& aText, float aFraction) { UpdateProgress(aText, aFraction); };
    auto onDone = [this] { UpdateDone(); };
    auto onFail = [this](const std::string& aText) { UpdateFailed(aText); };
    if (fLauncher->RepairOffered())
      fLauncher->RepairGame(onProgress, onDone, onFail);
    else
      fLauncher->UpdateGame(onProgress, onDone, onFail);
  } catch (...) {
    // No worker started, so no report would bring the buttons back: they come back here, and the
    // error reaches the user through the window's rule (its error box).
    SetButtonsEnabled(true);
    throw;
  }
}

int TForm1::ProgressPosition(int aMaximum, float aFraction) {
  // nearbyint rounds in the default mode, to nearest with halves to the even neighbour.
  return static_cast<int>(std::nearbyint(static_cast<double>(aMaximum) * static_cast<double>(aFraction)));
}

void TForm1::UpdateProgress(const std::string& aText, float aFraction) {
  Log(aText);
  pbProgress->setValue(ProgressPosition(pbProgress->maximum(), aFraction));
}

void TForm1::UpdateDone() {
  SetButtonsEnabled(true);
  VersionCheck();
}

void TForm1::UpdateFailed(const std::string& aText) {
  Log(aText);
  if (const std::string notice = fLauncher->TakeRepairNotice(); !notice.empty()) Log(notice);
  ShowUpdateCaption();
  SetBarColour(QColor(255, 0, 0));
  SetButtonsEnabled(true);
}

void TForm1::SetBarColour(const QColor& aColour) {
  QPalette palette = pbProgress->palette();
  palette.setColor(QPalette::Highlight, aColour);
  pbProgress->setPalette(palette);
}

void TForm1::SetButtonsEnabled(bool aEnabled) {
  btnVersionCheck->setEnabled(aEnabled);
  btnUpdate->setEnabled(aEnabled);
  btnLaunch->setEnabled(aEnabled);
}

void TForm1::BeginStopUpdate() {
  fStopping = true;
  fReports.Close();  // the update's remaining reports are not shown any more
  setWindowTitle(windowTitle() + QStringLiteral(" (closing)"));
  RunGuarded([this] { Log("Finishing the current update step before closing .."); });
  // Waiting for the worker happens off the main thread, so the window keeps painting. The end of
  // the stop is the window's own message to itself, not a report: it reaches the window (and
  // only while the window exists) through Qt.
  TRVLauncher* launcher = fLauncher.get();
  fStopper = std::thread([this, launcher] {
    RVThread::SetCurrentName("Launcher stop");
    launcher->StopUpdate();
    QMetaObject::invokeMethod(
        this,
        [this] {
          fStopper.join();
          fStopping = false;
          close();
        },
        Qt::QueuedConnection);
  });
}

// ---- tool modes ----

void TForm1::ApplyToolLayout() {
  for (QWidget* control : std::initializer_list<QWidget*>{Image1, lbVersion, btnLaunch, btnVersionCheck, btnUpdate, pbProgress})
    delete control;
  Image1 = nullptr;
  lbVersion = nullptr;
  btnLaunch = nullptr;
  btnVersionCheck = nullptr;
  btnUpdate = nullptr;
  pbProgress = nullptr;
  meLog->setGeometry(16, 16, 593, height() - 32);
  meLog->clear();
}

void TForm1::InitPatchmaker(const std::string& aLatestBuild) {
  setWindowTitle(QStringLiteral("Stonemoor Alpha patchmaker"));
  ApplyToolLayout();
  try {
    fPatchmaker = std::make_unique<TRVPatchmaker>(aLatestBuild, [this](const std::string& aText) { Log(aText); },
                                                  [this] { close(); });
  } catch (const std::exception& e) {
    Log(e.what());
  }
}

void TForm1::InitPatchmakerDirect(const std::string& aOperation, const std::string& aFrom, const std::string& aTo,
                                  const std::string& aPatch) {
  setWindowTitle(QStringLiteral("Stonemoor Alpha direct"));
  ApplyToolLayout();
  Log(aOperation + ":\r\n" + aFrom + "\r\n" + aTo + "\r\n" + aPatch);
  // The worker releases itself; its lines reach Log on the main thread, and only while this
  // window is open (the window's receiver drops them otherwise).
  TRVTextProc onLog = [this](const std::string& aText) { Log(aText); };
  TRVProc onClose = [this] { close(); };
  try {
    std::thread([aOperation, aFrom, aTo, aPatch, onLog, onClose] {
      RVThread::SetCurrentName("Patchmaker direct");
      try {
        PatchmakerDirectRun(aOperation, aFrom, aTo, aPatch,
                            [onLog](const std::string& aText) { RVMainThread::Queue([onLog, aText] { onLog(aText); }); });
        RVMainThread::Synchronize([onClose] {
          // Without a window there is no main thread to close on: then nothing is left to do.
          if (RVMainThread::IsMainThread()) onClose();
        });
      } catch (...) {
        // The log already shows how far the work came.
      }
    }).detach();
  } catch (const std::exception& e) {
    Log(e.what());
  }
}
