/*
 * Turns patch scripts and patch result lists into text and back, one line per entry with the
 * fields parted by colons. A script line is cut from the left into four fields and a result line
 * from the right into three, so a colon can be part of the value only in the last script field and
 * in the result path. Reading trims the blanks that writing puts around the colons. An unknown
 * keyword or a malformed result line raises ERVError, which ends the whole load.
 */
#include "RV_PatchScript.h"

#include <charconv>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Streams.h"
#include "RV_Text.h"

namespace {
// Indexed by TRVPatchAction.
const char* const kKeywords[] = {"add", "del", "patch"};

// Positions count from 1; 0 means "not found".
size_t PosFrom(const std::string& aText, char aChar, size_t aFrom) {
  // aFrom must be at least 1, as 0 would wrap to the largest size_t. A start past the end finds
  // nothing and gives 0.
  const size_t at = aText.find(aChar, aFrom - 1);
  return at == std::string::npos ? 0 : at + 1;
}

// The characters from position aFirst to aLast (1-based, inclusive); empty when aLast < aFirst.
std::string Range(const std::string& aText, long aFirst, long aLast) {
  // Clamping lets NewFromLine pass bounds worked out from a colon that was not found, such as an
  // aLast of -1.
  if (aFirst < 1) aFirst = 1;
  if (aLast > static_cast<long>(aText.size())) aLast = static_cast<long>(aText.size());
  if (aLast < aFirst) return "";
  return aText.substr(static_cast<size_t>(aFirst - 1), static_cast<size_t>(aLast - aFirst + 1));
}
}  // namespace

TRVPatchOperation TRVPatchOperation::NewAdd(const std::string& aFilename) {
  TRVPatchOperation result;
  result.Act = TRVPatchAction::paAdd;
  result.FilenameTo = aFilename;
  return result;
}

TRVPatchOperation TRVPatchOperation::NewDelete(const std::string& aFilename, const std::string& aFilenameHash) {
  TRVPatchOperation result;
  result.Act = TRVPatchAction::paDelete;
  result.FilenameFrom = aFilename;
  result.FilenameFromHash = aFilenameHash;
  return result;
}

TRVPatchOperation TRVPatchOperation::NewPatch(const std::string& aFilenameFrom, const std::string& aFilenameFromHash,
                                              const std::string& aFilenameDiff) {
  TRVPatchOperation result;
  result.Act = TRVPatchAction::paPatch;
  result.FilenameFrom = aFilenameFrom;
  result.FilenameFromHash = aFilenameFromHash;
  result.FilenameTo = aFilenameDiff;
  return result;
}

TRVPatchOperation TRVPatchOperation::NewFromLine(const std::string& aLine) {
  // A colon that is not found starts the next search at the first character again.
  const size_t p1 = PosFrom(aLine, ':', 1);
  const size_t p2 = PosFrom(aLine, ':', p1 + 1);
  const size_t p3 = PosFrom(aLine, ':', p2 + 1);

  // For "add     :    :    :  x.txt" the colons stand at 9, 14 and 19, so both middle fields trim
  // to empty and FilenameTo is "x.txt".
  const std::string keyword = RVText::Trim(Range(aLine, 1, static_cast<long>(p1) - 1));
  TRVPatchOperation result;
  bool known = false;
  for (size_t i = 0; i < std::size(kKeywords) && !known; ++i) {
    if (RVText::SameTextAscii(keyword, kKeywords[i])) {
      // The keyword's index becomes the enumerator's value, so kKeywords and TRVPatchAction must
      // keep the same order.
      result.Act = static_cast<TRVPatchAction>(i);
      known = true;
    }
  }
  if (!known) throw ERVError("Unexpected TRVPatchAction = \"" + keyword + "\"");

  result.FilenameFrom = RVText::Trim(Range(aLine, static_cast<long>(p1) + 1, static_cast<long>(p2) - 1));
  result.FilenameFromHash = RVText::Trim(Range(aLine, static_cast<long>(p2) + 1, static_cast<long>(p3) - 1));
  result.FilenameTo = RVText::Trim(Range(aLine, static_cast<long>(p3) + 1, static_cast<long>(aLine.size())));
  return result;
}

std::string TRVPatchOperation::ToLine() const {
  std::string keyword = kKeywords[static_cast<size_t>(Act)];
  // Pads the keyword to six characters, which puts the first colon at position 9 for "add", "del"
  // and "patch" alike.
  if (keyword.size() < 6) keyword.resize(6, ' ');
  return keyword + "  :  " + FilenameFrom + "  :  " + FilenameFromHash + "  :  " + FilenameTo;
}

void TRVPatchScript::LoadFromStream(TRVStream& aStream) {
  std::string bytes;
  char buffer[65536];
  // All bytes are gathered before decoding, because a character of several bytes may straddle two
  // reads.
  for (size_t n; (n = aStream.Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  // Operations are added as they are parsed, so after a bad line the ones before it stay in the
  // script.
  for (const std::string& line : RVText::SplitLines(RVText::Decode(bytes).Text)) Add(TRVPatchOperation::NewFromLine(line));
}

void TRVPatchScript::SaveToFile(const std::string& aFilename) const {
  std::vector<std::string> lines;
  lines.reserve(fList.size());
  for (const TRVPatchOperation& operation : fList) lines.push_back(operation.ToLine());
  RVFiles::WriteAllBytes(aFilename, RVText::JoinLinesCRLF(lines));
}

bool TRVPatchScript::ContainsFileDelete(const std::string& aFilename) const {
  for (const TRVPatchOperation& operation : fList)
    if (operation.Act == TRVPatchAction::paDelete && operation.FilenameFrom == aFilename) return true;
  return false;
}

const char* const TRVPatchResults::EntryName = "results";

const TRVPatchResult* TRVPatchResults::Find(const std::string& aFilename) const {
  // FromText does not refuse duplicate names; the first one listed wins here.
  for (const TRVPatchResult& result : fList)
    if (result.Filename == aFilename) return &result;
  return nullptr;
}

std::string TRVPatchResults::ToText() const {
  std::string text;
  for (const TRVPatchResult& result : fList)
    text += result.Filename + "  :  " + std::to_string(result.Size) + "  :  " + result.Sha256 + "\r\n";
  return text;
}

TRVPatchResults TRVPatchResults::FromText(const std::string& aText) {
  TRVPatchResults results;
  for (const std::string& line : RVText::SplitLines(aText)) {
    const auto refuse = [&line]() -> void { throw ERVError("Unexpected line in the patch results: \"" + line + "\""); };
    // From the right: the path is everything before the last two separators.
    const size_t hashAt = line.rfind(':');
    // A colon at index 0 has none before it; hashAt - 1 would wrap to npos there and find the same
    // colon again.
    const size_t sizeAt = hashAt == std::string::npos || hashAt == 0 ? std::string::npos : line.rfind(':', hashAt - 1);
    if (sizeAt == std::string::npos) refuse();
    TRVPatchResult result;
    result.Filename = RVText::Trim(std::string_view(line).substr(0, sizeAt));
    // In "a:b  :  12  :  " plus a digest, hashAt is 12 and sizeAt is 5, which leaves "a:b" as the
    // path and "12" as the size.
    const std::string size = RVText::Trim(std::string_view(line).substr(sizeAt + 1, hashAt - sizeAt - 1));
    result.Sha256 = RVText::Trim(std::string_view(line).substr(hashAt + 1));
    const auto parsed = std::from_chars(size.data(), size.data() + size.size(), result.Size);
    const bool hexDigest = result.Sha256.size() == 64 &&
                           result.Sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
    // from_chars stops at the first character that does not fit, so the end pointer is compared to
    // refuse "12x". It also accepts a minus sign, hence the test for a negative size, and reports
    // an overflow through ec.
    if (result.Filename.empty() || size.empty() || parsed.ec != std::errc() || parsed.ptr != size.data() + size.size() ||
        result.Size < 0 || !hexDigest)
      refuse();
    results.Add(result);
  }
  return results;
}
