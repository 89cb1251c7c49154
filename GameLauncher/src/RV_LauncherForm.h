#pragma once
// What the program's window does, without a toolkit: the run-mode choice, launcher mode's buttons,
// texts, log lines and progress bar, the tool modes, and the close. A window (the Qt TForm1, the
// Win32 TForm1) creates the controls, implements IRVFormView over them and forwards its clicks
// and its close request here; everything it shows comes from here.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RV_Callbacks.h"
#include "RV_GameRun.h"
#include "RV_MainThread.h"

class TRVLauncher;
class TRVPatchmaker;

// The window's controls, by the names the layout gives them.
enum class TRVFormControl { fcImage1, fcLbVersion, fcBtnLaunch, fcBtnVersionCheck, fcMeLog, fcBtnUpdate, fcPbProgress };

struct TRVFormRect {
  int Left, Top, Width, Height;
  bool operator==(const TRVFormRect&) const = default;
};

struct TRVFormColour {
  int Red, Green, Blue;
  bool operator==(const TRVFormColour&) const = default;
};

// The window's layout at 96 dpi; each window scales it by its monitor's DPI.
namespace RVFormLayout {
constexpr int ClientWidth = 625;
constexpr int ClientHeight = 442;
constexpr int ProgressMaximum = 100;
// The controls in the order of their creation, which is the keyboard focus order.
constexpr TRVFormControl FocusOrder[] = {TRVFormControl::fcBtnLaunch, TRVFormControl::fcBtnVersionCheck,
                                        TRVFormControl::fcMeLog, TRVFormControl::fcBtnUpdate,
                                        TRVFormControl::fcPbProgress};
TRVFormRect Bounds(TRVFormControl aControl);
// The name of a control ("btnLaunch"), as windows name their controls.
const char* Name(TRVFormControl aControl);
extern const char* const FontName;     // "Segoe UI"
constexpr int FontPointSize = 9;       // 12 pixels at 96 dpi
constexpr int PlayFontPointSize = 12;  // "Play!": 16 pixels at 96 dpi, bold
}  // namespace RVFormLayout

// What the behaviour asks of a window. Every call comes on the main thread but Post.
class IRVFormView {
public:
  virtual ~IRVFormView() = default;
  virtual void SetCaption(const std::string& aText) = 0;
  // The text of a label or a button.
  virtual void SetText(TRVFormControl aControl, const std::string& aText) = 0;
  virtual void SetEnabled(TRVFormControl aControl, bool aEnabled) = 0;
  // meLog: adds one entry at the end (CR LF inside it starts further lines), or empties it.
  virtual void AddLogLine(const std::string& aText) = 0;
  // meLog: puts aText (one line) in place of its last line, as a line that counts up does.
  virtual void ReplaceLastLogLine(const std::string& aText) = 0;
  virtual void ClearLog() = 0;
  virtual void SetProgress(int aPosition) = 0;
  virtual void SetProgressColour(TRVFormColour aColour) = 0;
  // Removes a control for good; later calls for it are not made.
  virtual void RemoveControl(TRVFormControl aControl) = 0;
  // Moves a control; aBounds at 96 dpi.
  virtual void SetBounds(TRVFormControl aControl, TRVFormRect aBounds) = 0;
  // An error box owned by the window (error icon, OK button); returns when it is dismissed.
  virtual void ShowError(const std::string& aCaption, const std::string& aText) = 0;
  // Asks the window to close, as the close box does: the window asks CloseQuery first.
  virtual void Close() = 0;
  // From any thread: runs aProc later on the main thread, in the order posted, while the window
  // exists; dropped unrun once it is gone.
  virtual void Post(TRVProc aProc) = 0;
};

enum class TRVRunMode { rmLauncher, rmPatchmaker, rmDirect, rmRefused };

// Where launcher mode asks for updates: the built-in settings in the shipped program.
struct TRVServerSettings {
  std::string Address;
  std::string CaBundle;
  std::string PublicKeys;  // the keys that sign the file list; "": unsigned lists
  static TRVServerSettings BuiltIn();
};

class TRVLauncherForm {
public:
  static const char* const AlreadyRunningText;  // "Launcher is already running"

  // The mode of a command line (the arguments after the program's name): none or an empty first
  // argument or a switch ("--repair", "--install", "--update") is launcher mode, exactly "diff" or "patch" with four arguments in all is direct mode
  // (rmRefused with any other count), anything else is patchmaker mode.
  static TRVRunMode RunModeOf(const std::vector<std::string>& aArgs);
  // The exit code of a start refused because another copy runs: launcher mode ends with 0, as
  // players see only the box; a tool mode, or a launcher switch that asks for work ("--update"),
  // ends with 1, so that a script or a build server that started it does not take the refusal
  // for success.
  static int AlreadyRunningExitCode(const std::vector<std::string>& aArgs);
  // The bar position for a share of the whole: aMaximum * aFraction, halves to the even neighbour.
  static int ProgressPosition(int aMaximum, float aFraction);

  // The view's controls exist; their initial texts and states are set here. Installs the
  // hand-off to the main thread (through aView.Post), which this object guards: what it brings
  // runs only while the window is open.
  TRVLauncherForm(IRVFormView& aView, std::vector<std::string> aArgs, TRVServerSettings aServer);
  // Stops and waits for what the window owns, then uninstalls the hand-off.
  ~TRVLauncherForm();
  TRVLauncherForm(const TRVLauncherForm&) = delete;
  TRVLauncherForm& operator=(const TRVLauncherForm&) = delete;

  // The run log's name, then the start of the mode of the command line (nothing for rmRefused:
  // the window raises its own check then). Errors escape to the caller.
  void FormCreate();
  TRVRunMode RunMode() const { return fMode; }
  const std::string& LogName() const { return fLogName; }

  // The clicks. Each runs under the window's rule (RunGuarded). While an update, repair or
  // install runs, "Update" reads "Stop": its click asks the run to stop at its next safe point.
  void btnLaunchClick();
  void btnVersionCheckClick();
  void btnUpdateClick();
  static const char* const StopCaption;  // "Stop"
  // The window is about to close: true lets it close; false keeps it open while an update stops
  // first (the window then closes by itself).
  bool CloseQuery();

  // Runs a handler under the window's rule: an error that escapes is shown in an error box
  // (caption "Launcher") and the program goes on.
  void RunGuarded(const TRVProc& aHandler);

private:
  void Log(const std::string& aText);
  void LogInPlace(const std::string& aText);
  void EndInPlaceLine();
  void ClearLog();
  void SetCaption(const std::string& aText);

  void InitLauncher(const std::string& aSwitch);
  void StartUp();
  void StartUpProgress(const std::string& aText, float aFraction);
  void StartUpDone(const std::vector<std::string>& aLines);
  void VersionCheck();
  void CheckVersion();  // the check after the recovery
  void VersionCheckDone();
  void ShowUpdateCaption();  // "Install" or "Repair" while that is what "Update" does
  void UpdateProgress(const std::string& aText, float aFraction);
  void UpdateDone();
  void UpdateEnded(const TRVRunOutcome& aOutcome);
  void SetButtonsEnabled(bool aEnabled);
  // Every button as the plan says: "Update" (captioned by it) where it offers a way, "Play!" where
  // the folder holds the game.
  void ShowPlan();
  void BeginStopUpdate();
  void EndRun();

  void ApplyToolLayout();
  void InitPatchmaker(const std::string& aLatestBuild);
  void InitPatchmakerDirect(const std::string& aOperation, const std::string& aFrom, const std::string& aTo,
                            const std::string& aPatch);

  class TDispatcher;

  IRVFormView& fView;
  const std::vector<std::string> fArgs;
  const TRVServerSettings fServer;
  TRVRunMode fMode = TRVRunMode::rmRefused;
  std::string fLogName;
  std::string fCaption;
  // A download's line, updated in place in meLog; the run log keeps its start, each tenth done
  // and its end.
  bool fInPlaceShown = false;
  int fInPlaceTenths = -1;     // of the line last written to the run log
  std::string fInPlaceUnlogged;  // the latest line when the run log does not have it yet
  std::unique_ptr<TRVPatchmaker> fPatchmaker;
  std::unique_ptr<TRVLauncher> fLauncher;
  // Everything the main-thread hand-off brings runs only while this is open: it is closed when
  // the window starts to close (see RV_MainThread for the rule).
  TRVReportReceiver fReports;
  std::unique_ptr<TDispatcher> fDispatcher;
  bool fStarting = false;   // the start's recovery runs (on a worker) and has not reported its end
  bool fStartLineShown = false;  // its line that counts up is in meLog
  bool fRunning = false;    // an update, repair or install runs and has not reported its end
  bool fStopAsked = false;  // "Stop" was clicked during that run
  bool fStopping = false;  // an update is being stopped before the close
  std::thread fStopper;    // waits for that stop off the main thread
};
