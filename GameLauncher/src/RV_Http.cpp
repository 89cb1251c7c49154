// What both transports share: which replies mean "busy", and the Retry-After header.
#include "RV_Http.h"

#include <cstdio>
#include <cstring>

#include "RV_Text.h"

namespace RVHttp {

bool IsBusyStatus(long aStatus) {
  return aStatus == 503 || aStatus == 429 || aStatus == 408 || aStatus == 502 || aStatus == 504;
}

std::optional<std::chrono::seconds> RetryAfterOf(const std::string& aValue, std::chrono::system_clock::time_point aNow) {
  const std::string value = RVText::Trim(aValue);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Anything longer than a day is as good as a day: the caller caps it far below.
    if (value.size() > 6) return std::chrono::seconds(86400);
    return std::chrono::seconds(std::stol(value));
  }
  // The HTTP date of today's servers: "Sun, 06 Nov 1994 08:49:37 GMT".
  char weekday[4] = {}, month[4] = {}, zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, end = 0;
  if (std::sscanf(value.c_str(), "%3s, %d %3s %d %d:%d:%d %3s%n", weekday, &day, month, &year, &hour, &minute, &second,
                  zone, &end) != 8 ||
      static_cast<size_t>(end) != value.size() || std::strcmp(zone, "GMT") != 0)
    return std::nullopt;
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned monthNumber = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (std::strcmp(month, kMonths[i]) == 0) monthNumber = i + 1;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(monthNumber),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (monthNumber == 0 || !date.ok() || hour > 23 || minute > 59 || second > 60 || hour < 0 || minute < 0 || second < 0)
    return std::nullopt;
  const std::chrono::system_clock::time_point at = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                                   std::chrono::minutes(minute) + std::chrono::seconds(second);
  if (at <= aNow) return std::chrono::seconds(0);
  // Rounded up: the server asked not to be asked before then.
  const auto wait = std::chrono::ceil<std::chrono::seconds>(at - aNow);
  return std::min(wait, std::chrono::seconds(86400));
}

}  // namespace RVHttp
