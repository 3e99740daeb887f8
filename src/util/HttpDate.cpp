/*
 * Splits the moment into UTC calendar fields and formats them with fixed English name tables,
 * since strftime's names would follow the process's locale.
 */
#include "util/HttpDate.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace norvia {

std::string getStringCurrentDate(double secondsSince1970) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Beyond a few hundred billion years neither time_t nor the calendar's year holds the moment.
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 1e16) return {};
    // Rounds down, also before 1970: -0.5 becomes -1, which is 23:59:59 on 31 December 1969, where
    // a plain cast would give 0.
    const auto seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm parts{};
    if (::gmtime_r(&seconds, &parts) == nullptr) return {};
    if (parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 || parts.tm_mon > 11) return {};
    long long year = static_cast<long long>(parts.tm_year) + 1900;
    // Year 0 becomes 1 and year -1 becomes 2, so no minus sign is printed.
    if (year <= 0) year = 1 - year;  // year of the era (BC)
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], year, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

}  // namespace norvia
