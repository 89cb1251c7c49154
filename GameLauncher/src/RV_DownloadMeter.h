#pragma once
// The line that shows one download while it runs, updated in place: bytes done of the total, the
// rate over the last seconds and the time left at that rate.
// "Downloading "<name>": 412mb of 1.2gb, 8.4mb/s, about 1 min 35 s left"
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class TRVDownloadMeter {
public:
  using TClock = std::chrono::steady_clock;
  // The rate is taken over this much of the latest download, so that it follows a change of speed.
  static constexpr std::chrono::seconds RateWindow{5};
  // Before this much has passed there is no rate worth showing.
  static constexpr std::chrono::seconds FirstRate{1};

  TRVDownloadMeter(std::string aName, int64_t aTotal);
  // Notes aBytes done at aNow (the first call is the start: bytes a resume found count as done,
  // not as speed) and gives the line.
  std::string Update(int64_t aBytes, TClock::time_point aNow);
  // Bytes a second over the window; none before FirstRate has passed.
  std::optional<double> Rate() const;

  static std::string LineText(const std::string& aName, int64_t aDone, int64_t aTotal, std::optional<double> aRate);
  // ByteSizeToText's units, with one decimal below ten of a unit: "412mb", "1.2gb", "8.4mb".
  static std::string SizeText(int64_t aSize);
  // "about 5 s left", "about 1 min 35 s left", "about 2 h 3 min left".
  static std::string TimeLeftText(double aSeconds);
  // Whether a progress text is such a line (and so replaces the one before it in a window).
  static bool IsLine(const std::string& aText);
  // The tenths of the download that such a line shows done (0 to 10), from its counts; -1 for
  // another text. A run log keeps one line per tenth, not every update.
  static int TenthsDone(const std::string& aLine);

private:
  struct TSample {
    TClock::time_point Time;
    int64_t Bytes;
  };
  std::string fName;
  int64_t fTotal;
  std::deque<TSample> fSamples;  // the window's, oldest first; the first lies at or before its start
};
