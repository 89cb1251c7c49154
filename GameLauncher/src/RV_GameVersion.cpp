/*
 * Converts between version text such as "wip r100-r200" and a version value, and reads or writes
 * that text in the "version" file. Reading passes the text through a regular expression that
 * collects the revision numbers. Their count decides between a full version, a patch and the
 * unknown version, and the branch is then looked for in the same text. Writing builds text that
 * the reader takes back to the same kind of version.
 */
#include "RV_GameVersion.h"

// PCRE2's header needs the code unit width before it is included: with 8, the plain function names
// stand for the byte-string variants.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <charconv>
#include <memory>
#include <pcre2.h>
#include <vector>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Library.h"
#include "RV_Text.h"

namespace {

// PCRE2's functions that the version reader calls, loaded at their first use (RV_Library.h).
#define RV_PCRE2_FUNCTIONS(F)                                                                       \
  F(pcre2_compile) F(pcre2_code_free) F(pcre2_match_data_create_from_pattern) F(pcre2_match_data_free) \
  F(pcre2_match) F(pcre2_get_ovector_pointer)
struct TPcre2Api {
  RV_PCRE2_FUNCTIONS(RV_LIBRARY_FUNCTION)
};

const TPcre2Api& Pcre2() {
  static const TPcre2Api table =
      RV_LIBRARY_TABLE(TPcre2Api, RV_PCRE2_FUNCTIONS, "libpcre2-8.so.0", "the regular expression library");
  return table;
}

// "r\K\d+": the digits after a lower-case r, left to right without overlap.
std::vector<std::string> RevisionMatches(const std::string& aText) {
  // Compiled once, at the first call, and shared by later ones; if compiling throws, the static
  // stays unset and the next call tries again.
  static const std::shared_ptr<pcre2_code> kPattern = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = Pcre2().pcre2_compile(reinterpret_cast<PCRE2_SPTR>("r\\K\\d+"), PCRE2_ZERO_TERMINATED, 0, &error,
                                             &offset, nullptr);
    if (!code) throw ERVError("Version pattern does not compile");
    return std::shared_ptr<pcre2_code>(code, Pcre2().pcre2_code_free);
  }();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      Pcre2().pcre2_match_data_create_from_pattern(kPattern.get(), nullptr), Pcre2().pcre2_match_data_free);
  std::vector<std::string> found;
  PCRE2_SIZE start = 0;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(aText.data());
  // For "wip r100-r200" the first match spans offsets 5 to 8 ("100"), the search goes on from 8
  // and finds 10 to 13 ("200"), and from 13, the text's end, nothing matches. No match and a
  // matching error both end the loop.
  while (start <= aText.size()) {
    const int rc = Pcre2().pcre2_match(kPattern.get(), subject, aText.size(), start, 0, match.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = Pcre2().pcre2_get_ovector_pointer(match.get());
    found.emplace_back(aText.substr(ovector[0], ovector[1] - ovector[0]));
    // \K moves the match start, so continue after the match's end, never before where we were.
    start = std::max<PCRE2_SIZE>(ovector[1], start + 1);
  }
  return found;
}

// Digits too large for 32 bits, such as "99999999999", give 0 instead of an error.
int32_t ToRevision(const std::string& aDigits) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(aDigits.data(), aDigits.data() + aDigits.size(), value);
  return (ec == std::errc() && end == aDigits.data() + aDigits.size()) ? value : 0;
}

}  // namespace

TRVGameVersion TRVGameVersion::NewFromString(const std::string& aString) {
  TRVGameVersion result;
  const std::vector<std::string> numbers = RevisionMatches(aString);
  if (numbers.size() == 1) {
    result.VersionTo = ToRevision(numbers[0]);
  } else if (numbers.size() == 2) {
    result.VersionFrom = ToRevision(numbers[0]);
    result.VersionTo = ToRevision(numbers[1]);
  } else {
    // With no number, or three and more, the result stays the unknown version, even if the text
    // contains "wip".
    return result;
  }
  result.Branch = RVText::AsciiLower(aString).find("wip") != std::string::npos ? TRVGameBranch::gbUnstable
                                                                                 : TRVGameBranch::gbStable;
  return result;
}

TRVGameVersion TRVGameVersion::NewFromPath(const std::string& aPath) {
  const std::string filename = aPath + "version";
  if (!RVFiles::PathExists(filename)) return {};
  const TRVDecodedText content = RVText::ReadFile(filename);
  return NewFromString(RVText::Trim(RVText::JoinLinesCRLF(RVText::SplitLines(content.Text))));
}

std::string TRVGameVersion::GetVersionString() const {
  // "Unknown" contains no revision number, so reading it back gives the unknown version again.
  if (VersionTo == 0 || Branch == TRVGameBranch::gbUnknown) return "Unknown";
  std::string text = VersionFrom != 0 ? "r" + std::to_string(VersionFrom) + "-r" + std::to_string(VersionTo)
                                      : "r" + std::to_string(VersionTo);
  return Branch == TRVGameBranch::gbUnstable ? "wip " + text : text;
}

void TRVGameVersion::SaveToFile(const std::string& aPath) const {
  RVFiles::WriteAllBytes(aPath + "version", GetVersionString() + "\r\n");
}
