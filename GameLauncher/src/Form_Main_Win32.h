#pragma once
// The program's one window on Windows: native controls over the behaviour of RV_LauncherForm.
// Per-monitor DPI aware (the manifest declares it; every measure is scaled by the window's DPI),
// "Segoe UI", the logo decoded from the program's PNG resource with WIC.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RV_LauncherForm.h"

// Resource identifiers (Launcher.rc).
#define RV_IDI_LAUNCHER 1
#define RV_IDR_LOGO 101

// UTF-8 inside, UTF-16 at the API.
std::wstring RVWide(const std::string& aText);
std::string RVNarrow(const std::wstring& aText);

// An error box (error icon, OK button) owned by aOwner, or by no window when aOwner is null.
void RVShowErrorBox(HWND aOwner, const std::string& aCaption, const std::string& aText);

// A multi-line edit's last line (the text after its last line break, not its last wrapped line)
// becomes aLine.
void RVReplaceLastEditLine(HWND aEdit, const std::wstring& aLine);

class TForm1 : private IRVFormView {
public:
  // Creates the window and its controls and starts the mode of aArgs (the command-line
  // arguments after the program's name); the window is shown afterwards by Show.
  TForm1(HINSTANCE aInstance, std::vector<std::string> aArgs, TRVServerSettings aServer = TRVServerSettings::BuiltIn());
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  void Show(int aShowCommand);
  HWND Handle() const { return fHandle; }
  // Runs the message loop until the window is destroyed.
  static int RunMessageLoop(HWND aDialog);

private:
  static LRESULT CALLBACK WindowProc(HWND aHandle, UINT aMessage, WPARAM aWParam, LPARAM aLParam);
  LRESULT HandleMessage(UINT aMessage, WPARAM aWParam, LPARAM aLParam);
  void CreateControls();
  void FormCreate();
  void ApplyDpi(UINT aDpi);
  int Scale(int aValue) const;
  RECT ScaledRect(TRVFormRect aBounds) const;
  HWND ControlOf(TRVFormControl aControl) const;
  void Paint();
  void RunPosted();
  void LoadLogo();
  void ScaleLogo();
  void InvalidateControl(TRVFormControl aControl);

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

  HINSTANCE fInstance;
  HWND fHandle = nullptr;
  UINT fDpi = 96;
  HFONT fFont = nullptr;
  HFONT fPlayFont = nullptr;

  // Image1 and lbVersion are drawn by the window itself, the label over the picture.
  bool fHasImage = true;
  bool fHasVersionLabel = true;
  std::wstring fVersionText;
  std::vector<unsigned char> fLogoPixels;  // premultiplied BGRA, as decoded
  UINT fLogoWidth = 0, fLogoHeight = 0;
  HBITMAP fLogoScaled = nullptr;  // fitted into Image1's box at the current DPI
  SIZE fLogoScaledSize{};

  HWND btnLaunch = nullptr;
  HWND btnVersionCheck = nullptr;
  HWND meLog = nullptr;
  HWND btnUpdate = nullptr;
  HWND pbProgress = nullptr;
  TRVFormRect fLogBounds = RVFormLayout::Bounds(TRVFormControl::fcMeLog);

  std::mutex fPostedLock;
  std::deque<TRVProc> fPosted;  // what Post handed over, run by the window's private message
  std::unique_ptr<TRVLauncherForm> fForm;
};
