// Time values and their text forms.
//
// A time value counts seconds since 1901-01-01 00:00:00 UTC in 32 unsigned bits, so it spans
// 1901-01-01 00:00:00 to 2037-02-06 06:28:15 UTC; time_t is 64 bits here and holds all of it.
// Every text and every timestamp structure is in local time (TZ, with its daylight-saving rules).
//
// ConvertTimestamp outside that span: a local time before its start gives 0, one after its end
// gives 0xFFFFFFFF (so a far-future row still sorts and filters as the latest time). Fields out of
// their ranges (the 30th of February, hour 24) are normalised as mktime does; a date that mktime
// cannot represent at all gives 0.
#include <cstdio>
#include <ctime>
#include <cwchar>

#include "histview/view_base/CAbstraction.h"
#include "view_base/sql_wide.h"

namespace {

// Seconds from 1901-01-01 00:00:00 UTC to the Unix epoch.
constexpr long long kEpochOffset = 2177452800LL;

bool LocalCalendar(DWORD nSeconds, std::tm& tmLocal) {
    const std::time_t t = static_cast<std::time_t>(static_cast<long long>(nSeconds) - kEpochOffset);
    return localtime_r(&t, &tmLocal) != nullptr;
}

}  // namespace

void CAbstraction::GetODBCStringTime(DWORD nSeconds, CString& strText) {
    std::tm tmLocal{};
    if (!LocalCalendar(nSeconds, tmLocal)) {
        strText.Empty();
        return;
    }
    wchar_t szText[32];
    std::swprintf(szText, sizeof(szText) / sizeof(szText[0]), L"%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(tmLocal.tm_year + 1900),
                  static_cast<unsigned>(tmLocal.tm_mon + 1), static_cast<unsigned>(tmLocal.tm_mday),
                  static_cast<unsigned>(tmLocal.tm_hour), static_cast<unsigned>(tmLocal.tm_min),
                  static_cast<unsigned>(tmLocal.tm_sec));
    strText = CString(szText);
}

void CAbstraction::GetSystemStringTime(DWORD nSeconds, CString& strText) {
    strText.Empty();
    std::tm tmLocal{};
    if (!LocalCalendar(nSeconds, tmLocal))
        return;
    char szText[256];
    const std::size_t nLength = std::strftime(szText, sizeof(szText), "%x %X", &tmLocal);
    strText = CString(histview::detail::WidenLocaleText(szText, nLength, false));
}

DWORD CAbstraction::ConvertTimestamp(const TIMESTAMP_STRUCT* pTimestamp) {
    if (!pTimestamp)
        return 0;
    std::tm tmLocal{};
    tmLocal.tm_year = pTimestamp->year - 1900;
    tmLocal.tm_mon = pTimestamp->month - 1;
    tmLocal.tm_mday = pTimestamp->day;
    tmLocal.tm_hour = pTimestamp->hour;
    tmLocal.tm_min = pTimestamp->minute;
    tmLocal.tm_sec = pTimestamp->second;
    tmLocal.tm_isdst = -1;  // let the zone's rules decide whether daylight saving applies
    // mktime answers -1 both for failure and for 1969-12-31 23:59:59 UTC; tm_wday tells them apart.
    tmLocal.tm_wday = -1;
    const std::time_t t = std::mktime(&tmLocal);
    if (t == static_cast<std::time_t>(-1) && tmLocal.tm_wday == -1)
        return 0;
    const long long nValue = static_cast<long long>(t) + kEpochOffset;
    if (nValue < 0)
        return 0;
    if (nValue > 0xFFFFFFFFLL)
        return 0xFFFFFFFFu;
    return static_cast<DWORD>(nValue);
}
