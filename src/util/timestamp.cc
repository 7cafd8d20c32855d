#include "util/timestamp.h"

#include <fmt/format.h>

namespace drukvink {

std::string format_utc_millis(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor, not duration_cast: times before the epoch must also round towards the past.
    const auto millis = floor<milliseconds>(when);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss time{millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

}  // namespace drukvink
