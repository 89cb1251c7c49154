#include "RV_DownloadMeter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <utility>

#include "RV_Utils.h"

namespace {
const std::string kPrefix = "Downloading \"";

// A size as SizeText writes it, read back from aText at aPos ("412mb", "1.2gb"); moves aPos past it.
std::optional<double> ReadSize(const std::string& aText, size_t& aPos) {
  double value = 0;
  size_t digits = 0;
  for (; aPos < aText.size() && std::isdigit(static_cast<unsigned char>(aText[aPos])); ++aPos, ++digits)
    value = value * 10 + (aText[aPos] - '0');
  if (digits == 0) return std::nullopt;
  if (aPos + 1 < aText.size() && aText[aPos] == '.' && std::isdigit(static_cast<unsigned char>(aText[aPos + 1]))) {
    value += (aText[aPos + 1] - '0') / 10.0;
    aPos += 2;
  }
  for (const auto& [unit, factor] : {std::pair{"kb", 1e3}, {"mb", 1e6}, {"gb", 1e9}, {"b", 1.0}})
    if (aText.compare(aPos, std::strlen(unit), unit) == 0) {
      aPos += std::strlen(unit);
      return value * factor;
    }
  return std::nullopt;
}
}  // namespace

TRVDownloadMeter::TRVDownloadMeter(std::string aName, int64_t aTotal) : fName(std::move(aName)), fTotal(aTotal) {}

std::string TRVDownloadMeter::Update(int64_t aBytes, TClock::time_point aNow) {
  // Fewer bytes than before: the download started afresh (another server), a new start.
  if (!fSamples.empty() && aBytes < fSamples.back().Bytes) fSamples.clear();
  fSamples.push_back({aNow, aBytes});
  // Keep one sample at or before the window's start, so that the rate spans the whole window.
  while (fSamples.size() > 2 && fSamples[1].Time <= aNow - RateWindow) fSamples.pop_front();
  return LineText(fName, aBytes, fTotal, Rate());
}

std::optional<double> TRVDownloadMeter::Rate() const {
  if (fSamples.size() < 2) return std::nullopt;
  const std::chrono::duration<double> span = fSamples.back().Time - fSamples.front().Time;
  if (span < FirstRate) return std::nullopt;
  return static_cast<double>(fSamples.back().Bytes - fSamples.front().Bytes) / span.count();
}

std::string TRVDownloadMeter::LineText(const std::string& aName, int64_t aDone, int64_t aTotal,
                                       std::optional<double> aRate) {
  std::string text = kPrefix + aName + "\": " + SizeText(aDone) + " of " + SizeText(aTotal);
  if (!aRate) return text;
  text += ", " + SizeText(static_cast<int64_t>(std::llround(std::max(*aRate, 0.0)))) + "/s";
  // A stalled download has no time left to tell, a finished one none left.
  if (*aRate > 0 && aDone < aTotal) text += ", " + TimeLeftText(static_cast<double>(aTotal - aDone) / *aRate);
  return text;
}

std::string TRVDownloadMeter::SizeText(int64_t aSize) {
  if (aSize < 1000) return ByteSizeToText(aSize);
  const double unit = aSize < 1000000 ? 1e3 : aSize < 1000000000 ? 1e6 : 1e9;
  // Halves to the even neighbour, as ByteSizeToText does.
  const auto tenths = static_cast<int64_t>(std::nearbyint(static_cast<double>(aSize) / unit * 10));
  if (tenths >= 100) return ByteSizeToText(aSize);
  const char* name = unit == 1e3 ? "kb" : unit == 1e6 ? "mb" : "gb";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + name;
}

std::string TRVDownloadMeter::TimeLeftText(double aSeconds) {
  // Whole seconds, rounded up: "0 s left" only once nothing is left.
  const int64_t seconds = static_cast<int64_t>(std::ceil(std::max(aSeconds, 0.0)));
  if (seconds < 60) return "about " + std::to_string(seconds) + " s left";
  if (seconds < 3600) {
    const int64_t s = seconds % 60;
    return "about " + std::to_string(seconds / 60) + " min" + (s ? " " + std::to_string(s) + " s" : "") + " left";
  }
  // Past an hour the seconds are noise: whole minutes, the nearest.
  const int64_t minutes = (seconds + 30) / 60;
  const int64_t m = minutes % 60;
  return "about " + std::to_string(minutes / 60) + " h" + (m ? " " + std::to_string(m) + " min" : "") + " left";
}

bool TRVDownloadMeter::IsLine(const std::string& aText) {
  if (aText.rfind(kPrefix, 0) != 0 || aText.find('\n') != std::string::npos) return false;
  const size_t close = aText.rfind("\": ");
  return close != std::string::npos && close >= kPrefix.size() && aText.find(" of ", close) != std::string::npos;
}

int TRVDownloadMeter::TenthsDone(const std::string& aLine) {
  if (!IsLine(aLine)) return -1;
  size_t pos = aLine.rfind("\": ") + 3;
  const std::optional<double> done = ReadSize(aLine, pos);
  if (!done || aLine.compare(pos, 4, " of ") != 0) return -1;
  pos += 4;
  const std::optional<double> total = ReadSize(aLine, pos);
  if (!total || *total <= 0) return -1;
  return static_cast<int>(std::clamp(std::floor(*done / *total * 10), 0.0, 10.0));
}
