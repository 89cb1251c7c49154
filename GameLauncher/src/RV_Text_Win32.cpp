// The Windows side of the text module: conversions between the program's UTF-8 and the API's
// UTF-16 (texts and paths), letter case as the file system compares names, and the system's error
// messages.
#include "RV_Text.h"

#include <windows.h>

namespace RVText {

std::wstring Utf8ToWide(std::string_view aText) {
  // The API treats a length of 0 as an error, so empty text is answered before the call.
  if (aText.empty()) return {};
  const int size = static_cast<int>(aText.size());
  // The first call only measures. As the size is passed explicitly, no terminator is needed in the
  // input or counted in the result.
  const int length = MultiByteToWideChar(CP_UTF8, 0, aText.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, aText.data(), size, wide.data(), length);
  return wide;
}

std::string WideToUtf8(std::wstring_view aText) {
  if (aText.empty()) return {};
  const int size = static_cast<int>(aText.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, aText.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, aText.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

std::wstring WidePath(const std::string& aPath) {
  std::wstring wide = Utf8ToWide(aPath);
  // A path that already has the prefix is returned untouched, which also makes a second pass
  // through this function harmless.
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.empty()) return wide;
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  // The full form (the working folder and drive added, "." and ".." resolved), which the prefix
  // requires: behind it the system takes every character literally.
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  // When the full form cannot be had, the path goes back without the prefix, only its separators
  // changed.
  if (length == 0) return wide;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  // On success the count excludes the terminator that the measuring call included, so it is below
  // length. A larger value means the path grew between the calls, for instance because the working
  // folder changed.
  if (written == 0 || written >= length) return wide;
  full.resize(written);
  if (full.rfind(L"\\\\", 0) == 0) {
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device
    // The two leading backslashes are replaced: "\\server\share" becomes "\\?\UNC\server\share".
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

std::string UpperCase(std::string_view aText) {
  const std::wstring wide = Utf8ToWide(aText);
  if (wide.empty()) return std::string(aText);
  const int size = static_cast<int>(wide.size());
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), size, nullptr, 0, nullptr,
                                   nullptr, 0);
  std::wstring upper(static_cast<size_t>(length), L'\0');
  if (length <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), size, upper.data(), length,
                                   nullptr, nullptr, 0) != length) {
    // If the system's mapping fails, ASCII letters are still raised and all other bytes stay as
    // they are.
    std::string ascii(aText);
    for (char& c : ascii)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ascii;
  }
  return WideToUtf8(upper);
}

std::string SystemErrorText(unsigned long aCode) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, hence the pointer passed as if it were the text and the
  // LocalFree after copying. Ignoring inserts leaves placeholders such as %1 in the message, since
  // no arguments are supplied for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, aCode,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length ? WideToUtf8(std::wstring_view(buffer, length)) : std::string();
  if (buffer) LocalFree(buffer);
  // The closing full stop goes as well as the line break, so the message can be placed inside a
  // longer line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // A code without a system message still yields a text that names the number.
  if (text.empty()) text = "System error " + std::to_string(aCode);
  return text;
}

}  // namespace RVText
