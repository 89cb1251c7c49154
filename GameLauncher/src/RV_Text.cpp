/*
 * Converts text between the program's UTF-8 and the encodings of files, and offers small line and
 * ASCII helpers. ReadFile loads the raw bytes and passes them to Decode, which picks a conversion
 * by the leading byte-order mark and returns the encoding with the text. Passing that encoding
 * back to Encode writes the same kind of mark and byte order again. UTF-16 goes through code
 * points in both directions, with AppendUtf8 producing the UTF-8 bytes. The functions share no
 * state.
 */
#include "RV_Text.h"

#include "RV_Streams.h"

namespace {

std::string Utf16ToUtf8(std::string_view aBytes, bool aBigEndian) {
  std::string out;
  out.reserve(aBytes.size() / 2);
  const auto unit = [&](size_t i) -> char16_t {
    const auto b0 = static_cast<unsigned char>(aBytes[i]);
    const auto b1 = static_cast<unsigned char>(aBytes[i + 1]);
    return static_cast<char16_t>(aBigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  };
  const size_t count = aBytes.size() / 2;
  for (size_t k = 0; k < count; ++k) {
    const char16_t u = unit(2 * k);
    // A high surrogate counts only together with the low one after it: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600. The extra ++k skips the second unit.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < count) {
      const char16_t low = unit(2 * (k + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        RVText::AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so it is replaced; the unit after
    // it is still read on its own.
    RVText::AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u));
  }
  // An odd last byte is half a unit; it leaves a U+FFFD rather than vanishing silently.
  if (aBytes.size() % 2) RVText::AppendUtf8(out, 0xFFFD);
  return out;
}

std::u32string Utf8ToCodes(std::string_view aText) {
  std::u32string codes;
  for (size_t i = 0; i < aText.size();) {
    const auto c = static_cast<unsigned char>(aText[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Only one byte is consumed here, so decoding resumes at the very next byte and the loop
    // always advances.
    if (len == 0 || i + len > aText.size()) {
      codes += 0xFFFD;
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
    // 82 AC starts as 2 and grows by six bits a byte to 0x20AC.
    char32_t code = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) code = (code << 6) | (static_cast<unsigned char>(aText[i + k]) & 0x3F);
    codes += code;
    i += len;
  }
  return codes;
}

}  // namespace

namespace RVText {

void AppendUtf8(std::string& aOut, char32_t aCode) {
  if (aCode < 0x80) {
    aOut += static_cast<char>(aCode);
  } else if (aCode < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCode >> 6));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aOut += static_cast<char>(0xE0 | (aCode >> 12));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCode >> 18));
    aOut += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  }
}

bool IsUtf8(std::string_view aText) {
  for (size_t i = 0; i < aText.size();) {
    const auto c = static_cast<unsigned char>(aText[i]);
    const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    if (length == 0 || i + length > aText.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(aText[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}


TRVDecodedText Decode(std::string_view aBytes) {
  if (aBytes.size() >= 3 && aBytes.substr(0, 3) == "\xEF\xBB\xBF")
    return {std::string(aBytes.substr(3)), TRVTextEncoding::teUtf8Bom};
  if (aBytes.size() >= 2 && aBytes.substr(0, 2) == "\xFF\xFE")
    return {Utf16ToUtf8(aBytes.substr(2), false), TRVTextEncoding::teUtf16LE};
  if (aBytes.size() >= 2 && aBytes.substr(0, 2) == "\xFE\xFF")
    return {Utf16ToUtf8(aBytes.substr(2), true), TRVTextEncoding::teUtf16BE};
  // Without a mark the bytes are taken over unchanged and unchecked.
  return {std::string(aBytes), TRVTextEncoding::teAnsi};
}

std::string Encode(std::string_view aText, TRVTextEncoding aEncoding) {
  switch (aEncoding) {
    case TRVTextEncoding::teAnsi:
      return std::string(aText);
    case TRVTextEncoding::teUtf8Bom:
      return "\xEF\xBB\xBF" + std::string(aText);
    case TRVTextEncoding::teUtf16LE:
    case TRVTextEncoding::teUtf16BE: {
      const bool be = aEncoding == TRVTextEncoding::teUtf16BE;
      std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
      const auto put = [&](char16_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += be ? hi : lo;
        out += be ? lo : hi;
      };
      for (char32_t code : Utf8ToCodes(aText)) {
        if (code >= 0x10000) {
          // The inverse of the pairing in Utf16ToUtf8: U+1F600 leaves 0xF600, whose upper bits
          // 0x3D and lower ten bits 0x200 give D83D DE00.
          code -= 0x10000;
          put(static_cast<char16_t>(0xD800 + (code >> 10)));
          put(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
          put(static_cast<char16_t>(code));
        }
      }
      return out;
    }
  }
  return std::string(aText);
}

std::vector<std::string> SplitLines(std::string_view aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '\r' || aText[i] == '\n') {
      lines.emplace_back(aText.substr(start, i - start));
      // CR LF is one break, so its LF must be skipped or it would add an empty line. Two breaks in
      // a row still yield an empty line between them.
      if (aText[i] == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < aText.size()) lines.emplace_back(aText.substr(start));
  return lines;
}

// Bytes are compared as unsigned: where char is signed, the bytes of non-ASCII UTF-8 characters
// would be negative and get trimmed too.
std::string Trim(std::string_view aText) {
  size_t b = 0, e = aText.size();
  while (b < e && static_cast<unsigned char>(aText[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(aText[e - 1]) <= 0x20) --e;
  return std::string(aText.substr(b, e - b));
}

std::string JoinLinesCRLF(const std::vector<std::string>& aLines) {
  std::string out;
  for (const auto& line : aLines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

TRVDecodedText ReadFile(const std::string& aFilename) {
  TRVMemoryStream content;
  content.LoadFromFile(aFilename);
  return Decode(content.AsText());
}

std::string AsciiLower(std::string_view aText) {
  std::string out(aText);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  // Lower-casing keeps the length, so differing sizes settle the answer without building two
  // copies.
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

}  // namespace RVText
