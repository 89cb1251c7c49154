/*
 * Shows the launcher's window with plain Win32 controls and connects it to TRVLauncherForm.
 * WindowProc finds the TForm1 behind a window handle and passes each message to HandleMessage,
 * which turns clicks and close requests into calls on fForm; fForm answers through the view
 * methods. The logo and the version label are no child windows but are painted by the window
 * itself. ApplyDpi derives sizes, fonts and the scaled logo from 96 DPI layout values and must run
 * after the logo is loaded and the controls exist. Post may be called from other threads, so
 * fPosted and the clearing of fHandle are guarded by fPostedLock.
 */
#include "Form_Main_Win32.h"

#include <commctrl.h>
#include <uxtheme.h>
#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "RV_Assert.h"

namespace {

const wchar_t* const kWindowClass = L"TForm1";
// Numbers from WM_APP up are left to applications, so this one does not collide with system or
// control messages.
constexpr UINT WM_RV_POSTED = WM_APP + 1;  // runs what Post handed over
// The child window identifiers; a button's one comes back in the low word of WM_COMMAND.
constexpr int kIdLaunch = 1001, kIdVersionCheck = 1002, kIdUpdate = 1003, kIdLog = 1004, kIdProgress = 1005;

// "a\nb" or "a\rb" -> "a\r\nb": the EDIT control takes CR LF as its line break.
std::wstring ToTextBoxLines(const std::string& aText) {
  // Working on the UTF-8 bytes is enough, because CR and LF bytes do not occur inside a multi-byte
  // character.
  std::string text;
  text.reserve(aText.size() + 8);
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '\r' || c == '\n') {
      text += "\r\n";
      // The LF of a CR LF pair is skipped, so "a\r\nb" stays as it is, while "a\n\nb" keeps both
      // of its breaks.
      if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
    } else {
      text += c;
    }
  }
  return RVWide(text);
}

#ifndef WM_DPICHANGED
// For SDK headers that do not define the message for the chosen target system.
#define WM_DPICHANGED 0x02E0
#endif

// A function of user32.dll that older systems lack: nullptr there.
template <class TFunction>
TFunction User32Function(const char* aName) {
  // user32.dll is already loaded in a program with windows, so its handle is only looked up and
  // needs no release.
  const FARPROC function = GetProcAddress(GetModuleHandleW(L"user32.dll"), aName);
  return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(function));
}

// The window's DPI: per monitor from Windows 10 on, the system's before.
UINT WindowDpi(HWND aWindow) {
  using TGetDpiForWindow = UINT(WINAPI*)(HWND);
  // Looked up on the first call and kept, also when the result is nullptr.
  static const auto getDpiForWindow = User32Function<TGetDpiForWindow>("GetDpiForWindow");
  if (getDpiForWindow) return getDpiForWindow(aWindow);
  // The fallback reads the DPI from the window's device context, which must be given back.
  HDC dc = GetDC(aWindow);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(aWindow, dc);
  return static_cast<UINT>(dpi);
}

// The frame around a client area at aDpi.
void AdjustFrameForDpi(RECT& aRect, DWORD aStyle, DWORD aExStyle, UINT aDpi) {
  using TAdjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  // Grows aRect in place around the client area, so left and top usually become negative and
  // callers must take differences. FALSE means that the window has no menu.
  static const auto adjustForDpi = User32Function<TAdjust>("AdjustWindowRectExForDpi");
  if (adjustForDpi)
    adjustForDpi(&aRect, aStyle, FALSE, aExStyle, aDpi);
  else
    AdjustWindowRectEx(&aRect, aStyle, FALSE, aExStyle);
}

template <class T>
void Release(T*& aObject) {
  // Accepts null, so a chain of COM calls that broke off early can release all its pointers alike.
  if (aObject) aObject->Release();
  aObject = nullptr;
}

}  // namespace

// Converts UTF-8 in two calls, the first for the size and the second for the text. The length is
// passed explicitly, so no terminator is counted and embedded zeros survive. Empty text returns
// early because the API treats a length of 0 as an error. With flags 0, invalid bytes become
// replacement characters instead of a failure.
std::wstring RVWide(const std::string& aText) {
  if (aText.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), result.data(), size);
  return result;
}

// The way back to UTF-8, with the same two calls and the same early return. The sizes differ
// between the forms: "é" is one wide character but two bytes.
std::string RVNarrow(const std::wstring& aText) {
  if (aText.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), result.data(), size, nullptr, nullptr);
  return result;
}

void RVShowErrorBox(HWND aOwner, const std::string& aCaption, const std::string& aText) {
  // MessageBoxW runs its own message loop, so the window still gets messages, posted procedures
  // among them, while the box is open.
  MessageBoxW(aOwner, RVWide(aText).c_str(), RVWide(aCaption).c_str(), MB_OK | MB_ICONERROR);
}

// ---- the window ----

TForm1::TForm1(HINSTANCE aInstance, std::vector<std::string> aArgs, TRVServerSettings aServer) : fInstance(aInstance) {
  // The progress bar's class, in the common controls of the manifest (with the visual styles).
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  // The class is registered once per module; a further TForm1 finds it here and skips the
  // registration.
  if (!GetClassInfoExW(fInstance, kWindowClass, &windowClass)) {
    // Set again so that the registration does not depend on what the failed lookup left in the
    // structure.
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &TForm1::WindowProc;
    windowClass.hInstance = fInstance;
    windowClass.hIcon = LoadIconW(fInstance, MAKEINTRESOURCEW(RV_IDI_LAUNCHER));
    windowClass.hIconSm = static_cast<HICON>(LoadImageW(fInstance, MAKEINTRESOURCEW(RV_IDI_LAUNCHER), IMAGE_ICON,
                                                        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // A system colour is given as its index plus one, so that index 0 is not taken for a null
    // brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&windowClass)) throw ERVError("The window class could not be registered");
  }
  // A fixed-size dialog frame with a close box only, and a taskbar button of its own.
  fHandle = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW, kWindowClass, L"",
                            WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                            0, 0, nullptr, nullptr, fInstance, this);
  // WindowProc has already stored fHandle during WM_NCCREATE, because messages arrive before
  // CreateWindowExW returns; the assignment above repeats it and turns a failure into null.
  if (!fHandle) throw ERVError("The window could not be created");
  // The order matters: ApplyDpi scales the pixels that LoadLogo decoded, and it gives the
  // controls, created with size zero, their places and fonts.
  LoadLogo();
  CreateControls();
  ApplyDpi(WindowDpi(fHandle));

  // Centred on the screen's work area.
  RECT frame{};
  // Measured only now, since ApplyDpi has set the final size of the frame.
  GetWindowRect(fHandle, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(fHandle, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // Half of the free space goes on each side: in a 1920x1040 work area at (0, 0), an 800x600 frame
  // lands at (560, 220).
  SetWindowPos(fHandle, nullptr, work.left + (work.right - work.left - width) / 2,
               work.top + (work.bottom - work.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  // Messages handled before this line find fForm null, which is why HandleMessage checks it.
  fForm = std::make_unique<TRVLauncherForm>(static_cast<IRVFormView&>(*this), std::move(aArgs), std::move(aServer));
  fForm->RunGuarded([this] { FormCreate(); });
}

// The form goes first, while the window it talks to still exists. DestroyWindow then runs the
// WM_DESTROY and WM_NCDESTROY handling; if the window was closed earlier, fHandle is already null.
// The fonts are deleted last because the controls use them until they are destroyed.
TForm1::~TForm1() {
  fForm.reset();
  if (fHandle) DestroyWindow(fHandle);
  if (fLogoScaled) DeleteObject(fLogoScaled);
  if (fFont) DeleteObject(fFont);
  if (fPlayFont) DeleteObject(fPlayFont);
}

void TForm1::FormCreate() {
  fForm->FormCreate();
  // "diff" or "patch" with other than four arguments: no mode was started, and this is the check.
  RV_ASSERT(fForm->RunMode() != TRVRunMode::rmRefused);
}

void TForm1::Show(int aShowCommand) {
  if (!fHandle) return;
  ShowWindow(fHandle, aShowCommand);
  UpdateWindow(fHandle);
  // A disabled window cannot take the keyboard focus, and btnLaunch is null once it has been
  // removed.
  if (btnLaunch && IsWindowEnabled(btnLaunch)) SetFocus(btnLaunch);
}

int TForm1::RunMessageLoop(HWND aDialog) {
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error, so the comparison with 0 ends the loop
  // in both cases.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Tab and the arrow keys move the focus between the controls, in their order of creation.
    if (aDialog && IsWindow(aDialog) && IsDialogMessageW(aDialog, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // After WM_QUIT this is the code given to PostQuitMessage, which is 0 here.
  return static_cast<int>(message.wParam);
}

void TForm1::CreateControls() {
  // Creates a child of size zero; ApplyDpi places it. For a child window the menu parameter
  // carries its identifier.
  const auto create = [this](const wchar_t* aClass, DWORD aStyle, DWORD aExStyle, int aId) {
    return CreateWindowExW(aExStyle, aClass, L"", WS_CHILD | WS_VISIBLE | aStyle, 0, 0, 0, 0, fHandle,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(aId)), fInstance, nullptr);
  };
  // Created in focus order (RVFormLayout::FocusOrder).
  btnLaunch = create(L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0, kIdLaunch);
  btnVersionCheck = create(L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0, kIdVersionCheck);
  // Without a horizontal scroll style the control wraps long lines at its width.
  meLog = create(L"EDIT", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, WS_EX_CLIENTEDGE, kIdLog);
  SendMessageW(meLog, EM_SETLIMITTEXT, 0, 0);  // no 32k limit on the log
  btnUpdate = create(L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0, kIdUpdate);
  // Has no WS_TABSTOP, so Tab passes over the bar.
  pbProgress = create(PROGRESS_CLASSW, PBS_SMOOTH, 0, kIdProgress);
  // The bar takes its colour (PBM_SETBARCOLOR) only in the classic look, so the bar alone leaves
  // the visual styles: a theme list that names no theme (" "; an empty one is not taken
  // everywhere) turns them off for this control.
  SetWindowTheme(pbProgress, L" ", L" ");
  // The 32-bit form of the message takes limits that would not fit the 16 bits each of
  // PBM_SETRANGE.
  SendMessageW(pbProgress, PBM_SETRANGE32, 0, RVFormLayout::ProgressMaximum);
  SendMessageW(pbProgress, PBM_SETPOS, 0, 0);
}

// Layout values are in units of 1/96 inch. MulDiv rounds to the nearest integer: at 144 DPI 100
// becomes 150, and at 120 DPI 13 becomes 16 (from 16.25).
int TForm1::Scale(int aValue) const { return MulDiv(aValue, static_cast<int>(fDpi), 96); }

// Scales the edges and not the width and height, so controls that touch in the layout still touch.
// At 120 DPI a box from 10 to 20 becomes 13 to 25, and a neighbour starting at 20 starts at 25; a
// separately scaled width of 13 would end at 26 and overlap it.
RECT TForm1::ScaledRect(TRVFormRect aBounds) const {
  return {Scale(aBounds.Left), Scale(aBounds.Top), Scale(aBounds.Left + aBounds.Width),
          Scale(aBounds.Top + aBounds.Height)};
}

HWND TForm1::ControlOf(TRVFormControl aControl) const {
  switch (aControl) {
    case TRVFormControl::fcBtnLaunch: return btnLaunch;
    case TRVFormControl::fcBtnVersionCheck: return btnVersionCheck;
    case TRVFormControl::fcMeLog: return meLog;
    case TRVFormControl::fcBtnUpdate: return btnUpdate;
    case TRVFormControl::fcPbProgress: return pbProgress;
    case TRVFormControl::fcImage1:
    case TRVFormControl::fcLbVersion: break;  // drawn by the window
  }
  return nullptr;
}

// Sizes, fonts and the scaled logo for the window's DPI (at creation and when the window moves
// to a monitor with another DPI).
void TForm1::ApplyDpi(UINT aDpi) {
  // Set before anything else, since Scale and the font heights read it. 0 falls back to 96.
  fDpi = aDpi ? aDpi : 96;
  if (fFont) DeleteObject(fFont);
  if (fPlayFont) DeleteObject(fPlayFont);
  const auto font = [this](int aPoints, int aWeight) {
    // A negative height asks for the character height without the internal leading, which is what
    // a point size means. A point is 1/72 inch, so 9 points give -12 at 96 DPI and -18 at 144.
    return CreateFontW(-MulDiv(aPoints, static_cast<int>(fDpi), 72), 0, 0, 0, aWeight, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, RVWide(RVFormLayout::FontName).c_str());
  };
  fFont = font(RVFormLayout::FontPointSize, FW_NORMAL);
  fPlayFont = font(RVFormLayout::PlayFontPointSize, FW_BOLD);

  RECT client{0, 0, Scale(RVFormLayout::ClientWidth), Scale(RVFormLayout::ClientHeight)};
  AdjustFrameForDpi(client, static_cast<DWORD>(GetWindowLongPtrW(fHandle, GWL_STYLE)),
                    static_cast<DWORD>(GetWindowLongPtrW(fHandle, GWL_EXSTYLE)), fDpi);
  // The client size is what the layout fixes, so the window gets that size plus its frame. The
  // position stays as it is.
  SetWindowPos(fHandle, nullptr, 0, 0, client.right - client.left, client.bottom - client.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  for (TRVFormControl control : {TRVFormControl::fcBtnLaunch, TRVFormControl::fcBtnVersionCheck, TRVFormControl::fcMeLog,
                                 TRVFormControl::fcBtnUpdate, TRVFormControl::fcPbProgress}) {
    HWND handle = ControlOf(control);
    if (!handle) continue;
    // The log takes the bounds last given to SetBounds, and the other controls return to their
    // layout bounds.
    const RECT bounds =
        ScaledRect(control == TRVFormControl::fcMeLog ? fLogBounds : RVFormLayout::Bounds(control));
    MoveWindow(handle, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    // WM_SETFONT does not hand over the font; this object keeps it and deletes it.
    SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(control == TRVFormControl::fcBtnLaunch ? fPlayFont : fFont),
                 TRUE);
  }
  ScaleLogo();
  InvalidateRect(fHandle, nullptr, TRUE);
}

// ---- the logo ----

// Decodes the PNG resource once into premultiplied BGRA pixels (WIC keeps its alpha channel).
void TForm1::LoadLogo() {
  HRSRC resource = FindResourceW(fInstance, MAKEINTRESOURCEW(RV_IDR_LOGO), MAKEINTRESOURCEW(10));  // RT_RCDATA
  // Without the resource fLogoPixels stays empty, and ScaleLogo and Paint then leave the logo out.
  if (!resource) return;
  // Resource memory belongs to the loaded module and is not freed here.
  HGLOBAL loaded = LoadResource(fInstance, resource);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(fInstance, resource);
  if (!bytes || !size) return;

  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* converted = nullptr;
  // Each step needs the object made by the one before, and the first failure skips the rest. COM
  // must be initialized on this thread, or the first call already fails and no logo appears.
  if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void**>(&factory))) &&
      SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), size)) &&
      SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) &&
      SUCCEEDED(WICConvertBitmapSource(GUID_WICPixelFormat32bppPBGRA, frame, &converted)) &&
      SUCCEEDED(converted->GetSize(&fLogoWidth, &fLogoHeight))) {
    // Four bytes per pixel with no padding between rows. The width is widened to size_t first, so
    // that the product is not computed in 32 bits.
    fLogoPixels.resize(static_cast<size_t>(fLogoWidth) * fLogoHeight * 4);
    // A failed copy clears the buffer, so ScaleLogo sees either a full picture or none.
    if (FAILED(converted->CopyPixels(nullptr, fLogoWidth * 4, static_cast<UINT>(fLogoPixels.size()), fLogoPixels.data())))
      fLogoPixels.clear();
  }
  Release(converted);
  Release(frame);
  Release(decoder);
  Release(stream);
  Release(factory);
}

// The logo fitted into Image1's box with its proportions, scaled with WIC for the current DPI.
void TForm1::ScaleLogo() {
  // Deleted before the early returns, so a failure below leaves no logo rather than one of the old
  // size.
  if (fLogoScaled) DeleteObject(fLogoScaled);
  fLogoScaled = nullptr;
  if (fLogoPixels.empty()) return;
  const TRVFormRect box = RVFormLayout::Bounds(TRVFormControl::fcImage1);
  // The smaller ratio makes both sides fit: a 400x200 logo in a 300x300 box gives min(0.75, 1.5) =
  // 0.75 and so 300x150.
  const double fit = std::min(static_cast<double>(Scale(box.Width)) / fLogoWidth,
                              static_cast<double>(Scale(box.Height)) / fLogoHeight);
  // At least one pixel, as a bitmap without width or height cannot be created.
  const UINT width = std::max(1u, static_cast<UINT>(std::lround(fLogoWidth * fit)));
  const UINT height = std::max(1u, static_cast<UINT>(std::lround(fLogoHeight * fit)));

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  // A negative height puts the first row at the top, the order in which WIC writes its rows.
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // The pixel memory behind bits belongs to the bitmap and goes with DeleteObject.
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) return;

  IWICImagingFactory* factory = nullptr;
  IWICBitmap* source = nullptr;
  IWICBitmapScaler* scaler = nullptr;
  bool done = false;
  // Scales from the decoded original each time, so repeated DPI changes do not add up their
  // blurring. The scaler writes straight into the bitmap's memory.
  if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void**>(&factory))) &&
      SUCCEEDED(factory->CreateBitmapFromMemory(fLogoWidth, fLogoHeight, GUID_WICPixelFormat32bppPBGRA, fLogoWidth * 4,
                                                static_cast<UINT>(fLogoPixels.size()), fLogoPixels.data(), &source)) &&
      SUCCEEDED(factory->CreateBitmapScaler(&scaler)) &&
      SUCCEEDED(scaler->Initialize(source, width, height, WICBitmapInterpolationModeFant)))
    done = SUCCEEDED(scaler->CopyPixels(nullptr, width * 4, width * height * 4, static_cast<BYTE*>(bits)));
  Release(scaler);
  Release(source);
  Release(factory);
  if (!done) {
    DeleteObject(bitmap);
    return;
  }
  // From here fLogoScaled owns the bitmap; the next ScaleLogo or the destructor deletes it.
  fLogoScaled = bitmap;
  fLogoScaledSize = {static_cast<LONG>(width), static_cast<LONG>(height)};
}

void TForm1::Paint() {
  PAINTSTRUCT paint;
  // BeginPaint also marks the area as painted; without it the system would keep sending WM_PAINT.
  HDC dc = BeginPaint(fHandle, &paint);
  if (fHasImage && fLogoScaled) {
    const RECT box = ScaledRect(RVFormLayout::Bounds(TRVFormControl::fcImage1));
    // The fitted logo is centred in its box: 300x150 in a 300x300 box starts 75 pixels below the
    // top.
    const int left = box.left + (box.right - box.left - fLogoScaledSize.cx) / 2;
    const int top = box.top + (box.bottom - box.top - fLogoScaledSize.cy) / 2;
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, fLogoScaled);
    // The constant alpha of 255 leaves the transparency to the pixels. AC_SRC_ALPHA expects
    // premultiplied colours, the format that LoadLogo asked for.
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(dc, left, top, fLogoScaledSize.cx, fLogoScaledSize.cy, memory, 0, 0, fLogoScaledSize.cx,
               fLogoScaledSize.cy, blend);
    // The bitmap must be deselected, since one that is still selected into a device context cannot
    // be deleted later.
    SelectObject(memory, previous);
    DeleteDC(memory);
  }
  if (fHasVersionLabel) {
    // The label is drawn over the picture where the two overlap.
    RECT box = ScaledRect(RVFormLayout::Bounds(TRVFormControl::fcLbVersion));
    HGDIOBJ previous = SelectObject(dc, fFont);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    // DT_VCENTER works only together with DT_SINGLELINE, and DT_NOPREFIX prints an "&" instead of
    // underlining the next letter.
    DrawTextW(dc, fVersionText.c_str(), static_cast<int>(fVersionText.size()), &box,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, previous);
  }
  EndPaint(fHandle, &paint);
}

void TForm1::InvalidateControl(TRVFormControl aControl) {
  if (!fHandle) return;
  const RECT box = ScaledRect(RVFormLayout::Bounds(aControl));
  // TRUE has the background erased first; otherwise a new version text would be drawn over the old
  // one.
  InvalidateRect(fHandle, &box, TRUE);
}

// ---- messages ----

LRESULT CALLBACK TForm1::WindowProc(HWND aHandle, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  // The creating call passed its this pointer, which is tied to the handle here so that later
  // messages find their object.
  if (aMessage == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(aLParam);
    auto* form = static_cast<TForm1*>(create->lpCreateParams);
    form->fHandle = aHandle;
    SetWindowLongPtrW(aHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(aHandle, GWLP_USERDATA));
  // Some messages arrive before WM_NCCREATE, when no object is stored yet, and get the default
  // handling.
  if (!form) return DefWindowProcW(aHandle, aMessage, aWParam, aLParam);
  try {
    return form->HandleMessage(aMessage, aWParam, aLParam);
  } catch (const std::exception& e) {
    // Nothing may leave a window procedure: what escapes the behaviour's own guard shows here.
    RVShowErrorBox(aHandle, "Launcher", e.what());
  } catch (...) {
    RVShowErrorBox(aHandle, "Launcher", "Unknown error");
  }
  return 0;
}

LRESULT TForm1::HandleMessage(UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  switch (aMessage) {
    case WM_COMMAND:
      // The notification code is in the high word and the control's identifier in the low word.
      if (HIWORD(aWParam) == BN_CLICKED && fForm) {
        switch (LOWORD(aWParam)) {
          case kIdLaunch: fForm->btnLaunchClick(); return 0;
          case kIdVersionCheck: fForm->btnVersionCheckClick(); return 0;
          case kIdUpdate: fForm->btnUpdateClick(); return 0;
          default: break;
        }
      }
      break;
    case WM_CLOSE:
      if (fForm && !fForm->CloseQuery()) return 0;  // an update stops first; the window closes by itself
      // Sends WM_DESTROY and WM_NCDESTROY before it returns, so fHandle is null afterwards.
      DestroyWindow(fHandle);
      return 0;
    case WM_DESTROY:
      // Ends RunMessageLoop once the messages already queued are taken.
      PostQuitMessage(0);
      return 0;
    // The last message of the window, by which time its children are gone. The default handling
    // comes first, while fHandle is still valid and the lock is not held. fHandle is then cleared
    // under the lock because Post tests it on other threads, and the control pointers are cleared
    // so that later view calls do nothing.
    case WM_NCDESTROY: {
      const LRESULT result = DefWindowProcW(fHandle, aMessage, aWParam, aLParam);
      SetWindowLongPtrW(fHandle, GWLP_USERDATA, 0);
      std::lock_guard<std::mutex> lock(fPostedLock);
      fHandle = nullptr;
      btnLaunch = btnVersionCheck = meLog = btnUpdate = pbProgress = nullptr;
      return result;
    }
    case WM_PAINT:
      Paint();
      return 0;
    // A read-only EDIT control asks for its colours with this message and not with
    // WM_CTLCOLOREDIT.
    case WM_CTLCOLORSTATIC:
      // The read-only log keeps the white of a text box.
      if (reinterpret_cast<HWND>(aLParam) == meLog && meLog) {
        HDC dc = reinterpret_cast<HDC>(aWParam);
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        // A system colour brush belongs to the system, so nobody has to delete it.
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    case WM_DPICHANGED: {
      // ApplyDpi comes first and sets the size for the new DPI; the rectangle suggested by the
      // system then moves the window as well.
      ApplyDpi(HIWORD(aWParam));
      const RECT* suggested = reinterpret_cast<const RECT*>(aLParam);
      SetWindowPos(fHandle, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_RV_POSTED:
      RunPosted();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(fHandle, aMessage, aWParam, aLParam);
}

// The main-thread hand-off: procedures wait in the window's queue, and a private message posted
// to the window runs them, in the order posted. What is still queued when the window is gone is
// dropped unrun with the window's object.
void TForm1::Post(TRVProc aProc) {
  std::lock_guard<std::mutex> lock(fPostedLock);
  // Queued before the message is posted, so the message finds it. With no window left, the
  // procedure just stays in the queue.
  fPosted.push_back(std::move(aProc));
  if (fHandle) PostMessageW(fHandle, WM_RV_POSTED, 0, 0);
}

// Empties the whole queue on one message, so the messages of procedures already run find it empty
// and return. If a procedure throws, the others stay queued, and the messages still waiting for
// them run them.
void TForm1::RunPosted() {
  for (;;) {
    TRVProc proc;
    {
      std::lock_guard<std::mutex> lock(fPostedLock);
      if (fPosted.empty()) return;
      // Taken out under the lock but called after it is released, so that a procedure can call
      // Post itself without blocking on the mutex. Since it is already out of the queue, a message
      // loop nested inside it does not run it twice.
      proc = std::move(fPosted.front());
      fPosted.pop_front();
    }
    proc();
  }
}

// ---- the view ----

void TForm1::SetCaption(const std::string& aText) {
  if (fHandle) SetWindowTextW(fHandle, RVWide(aText).c_str());
}

void TForm1::SetText(TRVFormControl aControl, const std::string& aText) {
  // The label has no window of its own: its text is kept for Paint and its box is marked for
  // redrawing.
  if (aControl == TRVFormControl::fcLbVersion) {
    fVersionText = RVWide(aText);
    InvalidateControl(aControl);
  } else if (HWND control = ControlOf(aControl)) {
    SetWindowTextW(control, RVWide(aText).c_str());
  }
}

void TForm1::SetEnabled(TRVFormControl aControl, bool aEnabled) {
  if (HWND control = ControlOf(aControl)) EnableWindow(control, aEnabled ? TRUE : FALSE);
}

void TForm1::AddLogLine(const std::string& aText) {
  if (!meLog) return;
  const int length = GetWindowTextLengthW(meLog);
  // The break goes before the new line and not after it, so the text never ends in an empty line
  // of its own making, and ReplaceLastLogLine finds the last line after the last break.
  const std::wstring line = (length > 0 ? L"\r\n" : L"") + ToTextBoxLines(aText);
  // An empty selection at the end makes EM_REPLACESEL append. That message also works on a
  // read-only control, and FALSE keeps the change out of the undo buffer.
  SendMessageW(meLog, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
  SendMessageW(meLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  SendMessageW(meLog, EM_SCROLLCARET, 0, 0);
}

void RVReplaceLastEditLine(HWND aEdit, const std::wstring& aLine) {
  // One more character for the terminator that GetWindowTextW writes; the resize below cuts the
  // string to the count really copied.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(aEdit)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(aEdit, text.data(), static_cast<int>(text.size()))));
  const size_t lineBreak = text.rfind(L"\r\n");
  // In "a\r\nb 10%" the break is at 1, so the selection runs from 3 to 8 and "b 20%" gives "a\r\nb
  // 20%". Without a break the whole text is replaced.
  const size_t start = lineBreak == std::wstring::npos ? 0 : lineBreak + 2;
  SendMessageW(aEdit, EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(text.size()));
  SendMessageW(aEdit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(aLine.c_str()));
  SendMessageW(aEdit, EM_SCROLLCARET, 0, 0);
}

void TForm1::ReplaceLastLogLine(const std::string& aText) {
  if (meLog) RVReplaceLastEditLine(meLog, ToTextBoxLines(aText));
}

void TForm1::ClearLog() {
  if (meLog) SetWindowTextW(meLog, L"");
}

void TForm1::SetProgress(int aPosition) {
  // The control moves a position outside its range to the nearest limit.
  if (pbProgress) SendMessageW(pbProgress, PBM_SETPOS, static_cast<WPARAM>(aPosition), 0);
}

// Takes effect only because CreateControls turned the visual styles off for the bar.
void TForm1::SetProgressColour(TRVFormColour aColour) {
  if (pbProgress)
    SendMessageW(pbProgress, PBM_SETBARCOLOR, 0,
                 static_cast<LPARAM>(RGB(aColour.Red, aColour.Green, aColour.Blue)));
}

void TForm1::RemoveControl(TRVFormControl aControl) {
  switch (aControl) {
    // The painted controls have no window to destroy: their flag stops Paint from drawing them,
    // and the erased box removes what was there.
    case TRVFormControl::fcImage1: fHasImage = false; InvalidateControl(aControl); return;
    case TRVFormControl::fcLbVersion: fHasVersionLabel = false; InvalidateControl(aControl); return;
    default: break;
  }
  HWND control = ControlOf(aControl);
  // Destroyed before its pointer is cleared below; from then on ControlOf gives nullptr and the
  // view methods skip the control.
  if (control) DestroyWindow(control);
  switch (aControl) {
    case TRVFormControl::fcBtnLaunch: btnLaunch = nullptr; break;
    case TRVFormControl::fcBtnVersionCheck: btnVersionCheck = nullptr; break;
    case TRVFormControl::fcMeLog: meLog = nullptr; break;
    case TRVFormControl::fcBtnUpdate: btnUpdate = nullptr; break;
    case TRVFormControl::fcPbProgress: pbProgress = nullptr; break;
    default: break;
  }
}

void TForm1::SetBounds(TRVFormControl aControl, TRVFormRect aBounds) {
  // Kept in unscaled layout units, so that ApplyDpi can place the log again after a DPI change.
  if (aControl == TRVFormControl::fcMeLog) fLogBounds = aBounds;
  if (HWND control = ControlOf(aControl)) {
    const RECT bounds = ScaledRect(aBounds);
    MoveWindow(control, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
  }
}

void TForm1::ShowError(const std::string& aCaption, const std::string& aText) {
  RVShowErrorBox(fHandle, aCaption, aText);
}

void TForm1::Close() {
  // Handled before the call returns, with the same CloseQuery check as the close box; fHandle may
  // be null afterwards.
  if (fHandle) SendMessageW(fHandle, WM_CLOSE, 0, 0);
}
