/*
 * Fills a SYSTEMTIME with the current UTC time from the realtime clock, shifting the year and
 * month from the offsets that std::tm counts from.
 */
#include "win_api.h"

#include <ctime>

void GetSystemTime(LPSYSTEMTIME pTime) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    pTime->wYear = static_cast<WORD>(utc.tm_year + 1900);
    pTime->wMonth = static_cast<WORD>(utc.tm_mon + 1);
    pTime->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
    pTime->wDay = static_cast<WORD>(utc.tm_mday);
    pTime->wHour = static_cast<WORD>(utc.tm_hour);
    pTime->wMinute = static_cast<WORD>(utc.tm_min);
    pTime->wSecond = static_cast<WORD>(utc.tm_sec);
    // Whole milliseconds, cut off and not rounded: 999999999 ns gives 999, never 1000.
    pTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}
