/*
 * Shows the launcher's window with Qt widgets and carries events both ways between them and
 * TRVLauncherForm. Clicks and close requests go from the widgets to fForm, and fForm answers
 * through the IRVFormView overrides, which find their widget with ControlOf. The constructor
 * builds the widgets before fForm, because FormCreate may already call the view. A control can be
 * removed while the window lives, so its pointer then becomes null. Post brings work from other
 * threads to the window's own thread.
 */
#include "Form_Main.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include "RV_Assert.h"

// Stays at global scope because Q_INIT_RESOURCE cannot be used inside a namespace.
static void InitResources() { Q_INIT_RESOURCE(resources); }

namespace {

TRVMessageBoxHook gMessageBoxHook;

// "a\r\nb" -> "a\nb": the text box takes LF as its line break.
QString ToTextBoxLines(const std::string& aText) {
  QString text = QString::fromStdString(aText);
  // CR LF pairs go first: replacing single CRs before them would turn "a\r\nb" into "a\n\nb", with
  // an extra empty line.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

}  // namespace

// ---- message boxes ----

void RVSetMessageBoxHook(TRVMessageBoxHook aHook) { gMessageBoxHook = std::move(aHook); }

void RVShowErrorBox(QWidget* aOwner, const QString& aCaption, const QString& aText) {
  // An empty std::function tests false, so without a hook the real box appears. With one, aOwner
  // is unused and nothing blocks.
  if (gMessageBoxHook) {
    gMessageBoxHook(aCaption, aText);
    return;
  }
  // The box is modal and runs its own event loop, so queued procedures can run before this call
  // returns.
  QMessageBox::critical(aOwner, aCaption, aText, QMessageBox::Ok);
}

// ---- picture box ----

TRVPictureBox::TRVPictureBox(QWidget* aParent) : QWidget(aParent) {}

void TRVPictureBox::SetPicture(const QPixmap& aPicture) {
  fPicture = aPicture;
  update();
}

// Works in logical units, as the widget's size does. A 400x200 picture in a 300x300 box is fitted
// to 300x150 and placed at (0, 75). Without a picture the rectangle is empty.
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
  // The target is in logical units but the source rectangle is in the pixmap's own pixels, so a
  // high-DPI pixmap is still drawn whole.
  painter.drawPixmap(PictureRect(), fPicture, QRectF(fPicture.rect()));
}

// ---- the window ----

TForm1::TForm1(std::vector<std::string> aArgs, TRVServerSettings aServer) : QWidget(nullptr) {
  // Comes before CreateControls, which loads the icon and the logo from ":/" paths.
  InitResources();
  CreateControls();
  fForm = std::make_unique<TRVLauncherForm>(static_cast<IRVFormView&>(*this), std::move(aArgs), std::move(aServer));
  // fForm is already assigned here, so the local FormCreate and the handlers can use it; the run
  // mode assertion is also inside the guarded call.
  fForm->RunGuarded([this] { FormCreate(); });
}

// The form goes first, while the widgets it reaches through the view still exist. QWidget's
// destructor deletes the child widgets afterwards.
TForm1::~TForm1() { fForm.reset(); }

void TForm1::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowIcon(QIcon(QStringLiteral(":/icon.png")));
  // A fixed-size dialog frame with a close box only, as a window of its own (taskbar button).
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(RVFormLayout::ClientWidth, RVFormLayout::ClientHeight);
  QFont font(QString::fromLatin1(RVFormLayout::FontName));
  font.setPointSize(RVFormLayout::FontPointSize);
  font.setStyleHint(QFont::SansSerif);  // where Segoe UI is missing, the system's sans font stands in
  // The child widgets inherit this font; only btnLaunch gets a changed copy of it below.
  setFont(font);

  const auto place = [](QWidget* aControl, TRVFormControl aWhich) {
    aControl->setObjectName(QString::fromLatin1(RVFormLayout::Name(aWhich)));
    const TRVFormRect bounds = RVFormLayout::Bounds(aWhich);
    aControl->setGeometry(bounds.Left, bounds.Top, bounds.Width, bounds.Height);
  };
  // Created in focus order (RVFormLayout::FocusOrder).
  btnLaunch = new QPushButton(this);
  place(btnLaunch, TRVFormControl::fcBtnLaunch);
  QFont playFont = font;
  playFont.setPointSize(RVFormLayout::PlayFontPointSize);
  playFont.setBold(true);
  btnLaunch->setFont(playFont);

  btnVersionCheck = new QPushButton(this);
  place(btnVersionCheck, TRVFormControl::fcBtnVersionCheck);

  meLog = new QPlainTextEdit(this);
  place(meLog, TRVFormControl::fcMeLog);
  meLog->setReadOnly(true);
  // A bar that is always there keeps the wrapping width the same when the log outgrows the box.
  meLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  meLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  btnUpdate = new QPushButton(this);
  place(btnUpdate, TRVFormControl::fcBtnUpdate);

  pbProgress = new QProgressBar(this);
  place(pbProgress, TRVFormControl::fcPbProgress);
  pbProgress->setRange(0, RVFormLayout::ProgressMaximum);
  pbProgress->setValue(0);
  pbProgress->setTextVisible(false);

  Image1 = new TRVPictureBox(this);
  place(Image1, TRVFormControl::fcImage1);
  Image1->SetPicture(QPixmap(QStringLiteral(":/logo.png")));

  // Created after the picture, so it is drawn over the picture's bottom edge.
  lbVersion = new QLabel(this);
  place(lbVersion, TRVFormControl::fcLbVersion);
  lbVersion->setAlignment(Qt::AlignCenter);

  // Each call puts its second widget after its first, so the pairs must be made in chain order.
  setTabOrder(btnLaunch, btnVersionCheck);
  setTabOrder(btnVersionCheck, meLog);
  setTabOrder(meLog, btnUpdate);
  setTabOrder(btnUpdate, pbProgress);

  // With this window as the context object, the connections end with it. fForm is looked up at the
  // click, not now, when it is still null.
  connect(btnLaunch, &QPushButton::clicked, this, [this] { fForm->btnLaunchClick(); });
  connect(btnVersionCheck, &QPushButton::clicked, this, [this] { fForm->btnVersionCheckClick(); });
  connect(btnUpdate, &QPushButton::clicked, this, [this] { fForm->btnUpdateClick(); });

  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

void TForm1::FormCreate() {
  fForm->FormCreate();
  // "diff" or "patch" with other than four arguments: no mode was started, and this is the check.
  RV_ASSERT(fForm->RunMode() != TRVRunMode::rmRefused);
}

// CloseQuery decides for the title bar's close box and for Close() alike. An ignored event leaves
// the window open.
void TForm1::closeEvent(QCloseEvent* aEvent) {
  if (fForm->CloseQuery())
    aEvent->accept();
  else
    aEvent->ignore();
}

// ---- the view ----

QWidget* TForm1::ControlOf(TRVFormControl aControl) const {
  // There is no default, so a compiler can warn when a new enumerator is not handled. A removed
  // control gives nullptr.
  switch (aControl) {
    case TRVFormControl::fcImage1: return Image1;
    case TRVFormControl::fcLbVersion: return lbVersion;
    case TRVFormControl::fcBtnLaunch: return btnLaunch;
    case TRVFormControl::fcBtnVersionCheck: return btnVersionCheck;
    case TRVFormControl::fcMeLog: return meLog;
    case TRVFormControl::fcBtnUpdate: return btnUpdate;
    case TRVFormControl::fcPbProgress: return pbProgress;
  }
  return nullptr;
}

void TForm1::SetCaption(const std::string& aText) { setWindowTitle(QString::fromStdString(aText)); }

void TForm1::SetText(TRVFormControl aControl, const std::string& aText) {
  const QString text = QString::fromStdString(aText);
  if (aControl == TRVFormControl::fcLbVersion && lbVersion) lbVersion->setText(text);
  // qobject_cast gives null for a null pointer and for a widget that is not a button, so text for
  // any other control is dropped.
  if (auto* button = qobject_cast<QPushButton*>(ControlOf(aControl))) button->setText(text);
}

void TForm1::SetEnabled(TRVFormControl aControl, bool aEnabled) {
  if (QWidget* control = ControlOf(aControl)) control->setEnabled(aEnabled);
}

void TForm1::AddLogLine(const std::string& aText) { meLog->appendPlainText(ToTextBoxLines(aText)); }

void TForm1::ReplaceLastLogLine(const std::string& aText) {
  // Follows the end as appendPlainText does: only when the player has not scrolled away from it.
  QScrollBar* bar = meLog->verticalScrollBar();
  // Read before the edit, since new text can wrap differently and change the maximum.
  const bool atEnd = bar->value() == bar->maximum();
  QTextCursor cursor(meLog->document());
  cursor.movePosition(QTextCursor::End);
  // The selection covers the last paragraph, however many rows it wraps to, and insertText
  // replaces it: "a\nb 10%" with "b 20%" becomes "a\nb 20%". If an added text held line breaks,
  // only the part after its last one is replaced.
  cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(ToTextBoxLines(aText));
  if (atEnd) bar->setValue(bar->maximum());
}

void TForm1::ClearLog() { meLog->clear(); }

void TForm1::SetProgress(int aPosition) {
  // QProgressBar ignores a value outside the range set in CreateControls.
  if (pbProgress) pbProgress->setValue(aPosition);
}

void TForm1::SetProgressColour(TRVFormColour aColour) {
  if (!pbProgress) return;
  // The palette is a copy, so the change takes effect only when it is set back.
  QPalette palette = pbProgress->palette();
  palette.setColor(QPalette::Highlight, QColor(aColour.Red, aColour.Green, aColour.Blue));
  pbProgress->setPalette(palette);
}

void TForm1::RemoveControl(TRVFormControl aControl) {
  // Deleting a child also takes it out of its parent, and deleting null does nothing. The member
  // must be cleared afterwards, or ControlOf would hand out a dangling pointer.
  delete ControlOf(aControl);
  switch (aControl) {
    case TRVFormControl::fcImage1: Image1 = nullptr; break;
    case TRVFormControl::fcLbVersion: lbVersion = nullptr; break;
    case TRVFormControl::fcBtnLaunch: btnLaunch = nullptr; break;
    case TRVFormControl::fcBtnVersionCheck: btnVersionCheck = nullptr; break;
    case TRVFormControl::fcMeLog: meLog = nullptr; break;
    case TRVFormControl::fcBtnUpdate: btnUpdate = nullptr; break;
    case TRVFormControl::fcPbProgress: pbProgress = nullptr; break;
  }
}

void TForm1::SetBounds(TRVFormControl aControl, TRVFormRect aBounds) {
  // Qt scales by the monitor's DPI itself.
  if (QWidget* control = ControlOf(aControl)) control->setGeometry(aBounds.Left, aBounds.Top, aBounds.Width, aBounds.Height);
}

void TForm1::ShowError(const std::string& aCaption, const std::string& aText) {
  RVShowErrorBox(this, QString::fromStdString(aCaption), QString::fromStdString(aText));
}

// Goes through closeEvent, so CloseQuery can still refuse.
void TForm1::Close() { close(); }

// The queued connection is used even when the caller is already on the window's thread, so aProc
// does not run inside Post but later, from the event loop.
void TForm1::Post(TRVProc aProc) {
  // Queued on this window's object: Qt keeps the order and drops what is still queued when the
  // window is destroyed.
  QMetaObject::invokeMethod(this, [proc = std::move(aProc)] { proc(); }, Qt::QueuedConnection);
}
