// A moment written as its UTC calendar date and wall time, for tests that stand on a given day.
#pragma once

#include <chrono>
#include <ctime>

namespace tarnwick::test {

inline std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute,
                                                 int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&t));
}

}  // namespace tarnwick::test
