// Text decoding: any bytes decode (the byte-order mark chooses the encoding), UTF-16 decodes to
// well-formed UTF-8, and encoding the text again in the same encoding decodes to the same text.
// Lines split, join and split again to the same lines.
#include "RVFuzzSupport.h"
#include "RV_Text.h"

namespace {
// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, up to U+10FFFF.
bool WellFormedUtf8(std::string_view aText) {
  for (size_t i = 0; i < aText.size();) {
    const auto c = static_cast<unsigned char>(aText[i]);
    const int length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : (c & 0xF0) == 0xE0 ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0 || i + static_cast<size_t>(length) > aText.size()) return false;
    char32_t code = length == 1 ? c : c & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(aText[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += static_cast<size_t>(length);
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view bytes = RVFuzz::Bytes(aData, aSize);
  const TRVDecodedText decoded = RVText::Decode(bytes);
  const bool utf16 =
      decoded.Encoding == TRVTextEncoding::teUtf16LE || decoded.Encoding == TRVTextEncoding::teUtf16BE;
  if (utf16) RV_FUZZ_CHECK(WellFormedUtf8(decoded.Text));

  const TRVDecodedText again = RVText::Decode(RVText::Encode(decoded.Text, decoded.Encoding));
  RV_FUZZ_CHECK(again.Encoding == decoded.Encoding);
  RV_FUZZ_CHECK(again.Text == decoded.Text);

  // Well-formed text survives UTF-16 whole; any other text still encodes to UTF-16 that decodes
  // to well-formed UTF-8.
  const std::string throughUtf16 = RVText::Decode(RVText::Encode(bytes, TRVTextEncoding::teUtf16LE)).Text;
  if (WellFormedUtf8(bytes)) RV_FUZZ_CHECK(throughUtf16 == bytes);
  RV_FUZZ_CHECK(WellFormedUtf8(throughUtf16));

  const std::vector<std::string> lines = RVText::SplitLines(decoded.Text);
  RV_FUZZ_CHECK(RVText::SplitLines(RVText::JoinLinesCRLF(lines)) == lines);
  const std::string trimmed = RVText::Trim(decoded.Text);
  RV_FUZZ_CHECK(RVText::Trim(trimmed) == trimmed);
  RV_FUZZ_CHECK(RVText::SameTextAscii(decoded.Text, RVText::AsciiLower(decoded.Text)));
  return 0;
}
