#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "RV_DownloadMeter.h"

using namespace std::chrono_literals;

TEST(DownloadMeter, SizeTextHasOneDecimalBelowTenOfAUnit) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0b"},           {999, "999b"},         {1000, "1.0kb"},        {1250, "1.2kb"},
      {9949, "9.9kb"},     {9950, "10kb"},        {35000, "35kb"},        {999999, "1000kb"},
      {1000000, "1.0mb"},  {8400000, "8.4mb"},    {412000000, "412mb"},   {1200000000, "1.2gb"},
      {9990000000, "10gb"}, {12300000000, "12gb"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(TRVDownloadMeter::SizeText(size), text) << size;
}

TEST(DownloadMeter, TimeLeftTextGrowsWithTheTime) {
  const std::pair<double, const char*> cases[] = {
      {0, "about 0 s left"},           {0.2, "about 1 s left"},          {5, "about 5 s left"},
      {59.5, "about 1 min left"},      {95, "about 1 min 35 s left"},    {120, "about 2 min left"},
      {3599, "about 59 min 59 s left"}, {3600, "about 1 h left"},        {7380, "about 2 h 3 min left"},
      {7409, "about 2 h 3 min left"},  {7411, "about 2 h 4 min left"},   {90000, "about 25 h left"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(TRVDownloadMeter::TimeLeftText(seconds), text) << seconds;
}

TEST(DownloadMeter, LineShowsRateAndTimeLeftOnceKnown) {
  const std::string name = "Stonemoor Alpha r200-r300.zip";
  struct Case {
    int64_t Done, Total;
    std::optional<double> Rate;
    const char* Text;
  };
  const Case cases[] = {
      {412000000, 1200000000, 8.4e6,
       "Downloading \"Stonemoor Alpha r200-r300.zip\": 412mb of 1.2gb, 8.4mb/s, about 1 min 34 s left"},
      {0, 1200000000, std::nullopt, "Downloading \"Stonemoor Alpha r200-r300.zip\": 0b of 1.2gb"},
      {500, 1000, 100.0, "Downloading \"Stonemoor Alpha r200-r300.zip\": 500b of 1.0kb, 100b/s, about 5 s left"},
      {500, 1000, 0.0, "Downloading \"Stonemoor Alpha r200-r300.zip\": 500b of 1.0kb, 0b/s"},
      {1000, 1000, 300.0, "Downloading \"Stonemoor Alpha r200-r300.zip\": 1.0kb of 1.0kb, 300b/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(TRVDownloadMeter::LineText(name, c.Done, c.Total, c.Rate), c.Text);
}

TEST(DownloadMeter, RateIsTakenOverTheLastSeconds) {
  TRVDownloadMeter meter("a.zip", 100000000);
  const auto t0 = TRVDownloadMeter::TClock::time_point{} + 1000s;
  // A resume starts at 40 mb: that is not speed.
  EXPECT_EQ(meter.Update(40000000, t0), "Downloading \"a.zip\": 40mb of 100mb");
  // Within the first second: no rate yet.
  EXPECT_EQ(meter.Update(41000000, t0 + 500ms), "Downloading \"a.zip\": 41mb of 100mb");
  EXPECT_FALSE(meter.Rate());
  // 1 mb a second for ten seconds ..
  for (int s = 1; s <= 10; ++s) meter.Update(40000000 + s * 1000000, t0 + s * 1s);
  ASSERT_TRUE(meter.Rate());
  EXPECT_DOUBLE_EQ(*meter.Rate(), 1e6);
  // .. then 4 mb a second: once the window has passed, the old speed is forgotten.
  for (int s = 1; s <= 5; ++s) meter.Update(50000000 + s * 4000000, t0 + 10s + s * 1s);
  EXPECT_DOUBLE_EQ(*meter.Rate(), 4e6);
  EXPECT_EQ(meter.Update(74000000, t0 + 16s), "Downloading \"a.zip\": 74mb of 100mb, 4.0mb/s, about 7 s left");
}

// A download that another server starts over from fewer bytes: a new start, not a negative rate.
TEST(DownloadMeter, AStartOverIsANewStart) {
  TRVDownloadMeter meter("a.zip", 100000000);
  const auto t0 = TRVDownloadMeter::TClock::time_point{} + 1000s;
  for (int s = 0; s <= 3; ++s) meter.Update(s * 10000000, t0 + s * 1s);
  ASSERT_TRUE(meter.Rate());
  EXPECT_EQ(meter.Update(0, t0 + 4s), "Downloading \"a.zip\": 0b of 100mb");
  EXPECT_FALSE(meter.Rate());
  meter.Update(2000000, t0 + 5s);
  ASSERT_TRUE(meter.Rate());
  EXPECT_DOUBLE_EQ(*meter.Rate(), 2e6);
}

TEST(DownloadMeter, RecognisesItsLinesOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"Downloading \"a.zip\": 1.0kb of 2.0kb", true},
      {"Downloading \"a.zip\": 412mb of 1.2gb, 8.4mb/s, about 1 min 35 s left", true},
      {"Downloading \"a.zip\" ..", false},
      {"Downloading \"a.zip\" whole, to check it against the signed file list ..", false},
      {"Downloading 10mb of 20mb", false},
      {"Downloaded 5/5 bytes", false},
      {"Downloading \"a.zip\": 1.0kb of 2.0kb\r\nmore", false},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(TRVDownloadMeter::IsLine(text), line) << text;
}

TEST(DownloadMeter, TenthsDoneComeFromTheLinesCounts) {
  const std::pair<std::string, int> cases[] = {
      {"Downloading \"a.zip\": 0b of 1.2gb", 0},
      {"Downloading \"a.zip\": 412mb of 1.2gb, 8.4mb/s, about 1 min 35 s left", 3},
      {"Downloading \"a.zip\": 1.1gb of 1.2gb, 8.4mb/s, about 5 s left", 9},
      {"Downloading \"a.zip\": 1.2gb of 1.2gb, 8.4mb/s", 10},
      {"Downloading \"x\": y.zip\": 500b of 1.0kb", 5},
      {"Downloading \"a.zip\" ..", -1},
      {"Downloading \"a.zip\": 0b of 0b", -1},
      {"Downloaded 5/5 bytes", -1},
  };
  for (const auto& [text, tenths] : cases) EXPECT_EQ(TRVDownloadMeter::TenthsDone(text), tenths) << text;
  // Every line the meter writes reads back.
  TRVDownloadMeter meter("b.zip", 5000000);
  const auto t0 = TRVDownloadMeter::TClock::time_point{} + 1000s;
  for (int i = 0; i <= 50; ++i)
    EXPECT_EQ(TRVDownloadMeter::TenthsDone(meter.Update(i * 100000, t0 + i * 200ms)), i / 5) << i;
}
