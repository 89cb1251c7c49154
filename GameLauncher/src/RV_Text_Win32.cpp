// The Windows side of the text module: conversions between the program's UTF-8 and the API's
// UTF-16, and the system's error messages.
#include "RV_Text.h"

#include <windows.h>

namespace RVText {

std::wstring Utf8ToWide(std::string_view aText) {
  if (aText.empty()) return {};
  const int size = static_cast<int>(aText.size());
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

std::string SystemErrorText(unsigned long aCode) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, aCode,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length ? WideToUtf8(std::wstring_view(buffer, length)) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "System error " + std::to_string(aCode);
  return text;
}

}  // namespace RVText
