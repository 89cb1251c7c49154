#pragma once
// Text files: read honouring a UTF-8, UTF-16 LE or UTF-16 BE byte-order mark, written in the
// system's single-byte code page (UTF-8 here) without one. Text inside the program is UTF-8.
#include <string>
#include <string_view>
#include <vector>

enum class TRVTextEncoding { teAnsi, teUtf8Bom, teUtf16LE, teUtf16BE };

struct TRVDecodedText {
  std::string Text;  // UTF-8, mark dropped
  TRVTextEncoding Encoding = TRVTextEncoding::teAnsi;
};

namespace RVText {
// Decodes bytes as text: a byte-order mark selects the encoding, none means the ANSI code page.
// Malformed UTF-16 becomes U+FFFD; nothing fails.
TRVDecodedText Decode(std::string_view aBytes);
// Encodes UTF-8 text; teUtf8Bom and the UTF-16 encodings write their byte-order mark first.
std::string Encode(std::string_view aText, TRVTextEncoding aEncoding);
// Splits at CR LF, LF or CR. A break at the very end starts no further line; empty text: no lines.
std::vector<std::string> SplitLines(std::string_view aText);
// Removes every character with a code up to U+0020 (blanks and control characters) at both ends.
std::string Trim(std::string_view aText);
// Joins lines with CR LF after each line, the last one too.
std::string JoinLinesCRLF(const std::vector<std::string>& aLines);
// Reads a whole text file (BOM-aware); raises the file layer's error.
TRVDecodedText ReadFile(const std::string& aFilename);
// Appends the UTF-8 bytes of the code point aCode.
void AppendUtf8(std::string& aOut, char32_t aCode);
// True when aText is well-formed UTF-8 by its byte patterns (ASCII is).
bool IsUtf8(std::string_view aText);
// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view aText);
bool SameTextAscii(std::string_view a, std::string_view b);
#ifdef _WIN32
// UTF-8 inside the program, UTF-16 at the Windows API; malformed input becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view aText);
std::string WideToUtf8(std::wstring_view aText);
// A path as the Windows API takes it: UTF-16 with "\" separators, absolute paths with the "\\?\"
// prefix (or "\\?\UNC\") so that they may be longer than 260 characters.
std::wstring WidePath(const std::string& aPath);
// Every letter upper-cased by the invariant rule, as the file system compares names.
std::string UpperCase(std::string_view aText);
// The system's message for a Windows error code, without its line break.
std::string SystemErrorText(unsigned long aCode);
#endif
}  // namespace RVText
