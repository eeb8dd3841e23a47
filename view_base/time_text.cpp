// Time values and their text forms.
//
// A time value counts seconds since 1901-01-01 00:00:00 UTC in 32 unsigned bits, so it spans
// 1901-01-01 00:00:00 to 2037-02-06 06:28:15 UTC; time_t is 64 bits here and holds all of it.
// Every text and every timestamp structure is in local time (TZ, with its daylight-saving rules).
//
// The local time comes from view_base/local_zone.h, which gives what localtime_r and mktime give
// without their process-wide lock.
//
// ConvertTimestamp outside that span: a local time before its start gives 0, one after its end
// gives 0xFFFFFFFF (so a far-future row still sorts and filters as the latest time). Fields out of
// their ranges (the 30th of February, hour 24) are normalised as mktime does; a date that mktime
// cannot represent at all gives 0.
#include <langinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include "histview/view_base/CAbstraction.h"
#include "view_base/local_zone.h"
#include "view_base/sql_wide.h"
#include "view_base/time_text.h"

namespace {

// Seconds from 1901-01-01 00:00:00 UTC to the Unix epoch.
constexpr long long kEpochOffset = 2177452800LL;

bool LocalCalendar(DWORD nSeconds, std::tm& tmLocal) {
    return histview::detail::LocalCalendar(static_cast<long long>(nSeconds) - kEpochOffset,
                                           tmLocal);
}

// Writes n in exactly nWidth decimal digits, zero-padded (n < 10^nWidth).
wchar_t* PutDigits(wchar_t* p, unsigned n, int nWidth) {
    for (int i = nWidth - 1; i >= 0; --i) {
        p[i] = static_cast<wchar_t>(L'0' + n % 10);
        n /= 10;
    }
    return p + nWidth;
}

// "%04u-%02u-%02u %02u:%02u:%02u", written directly: every time value's local year has four
// digits and every other field two.
void OdbcText(const std::tm& tmLocal, CString& strText) {
    wchar_t szText[20];
    wchar_t* p = PutDigits(szText, static_cast<unsigned>(tmLocal.tm_year + 1900), 4);
    *p++ = L'-';
    p = PutDigits(p, static_cast<unsigned>(tmLocal.tm_mon + 1), 2);
    *p++ = L'-';
    p = PutDigits(p, static_cast<unsigned>(tmLocal.tm_mday), 2);
    *p++ = L' ';
    p = PutDigits(p, static_cast<unsigned>(tmLocal.tm_hour), 2);
    *p++ = L':';
    p = PutDigits(p, static_cast<unsigned>(tmLocal.tm_min), 2);
    *p++ = L':';
    p = PutDigits(p, static_cast<unsigned>(tmLocal.tm_sec), 2);
    strText.str().assign(szText, p);
}

// Whether the locale's date form (what %x writes) is numbers of the calendar date alone (no names,
// no alternative digits), so that its text depends only on the form and the day and may be kept for
// the next time value of the same day.
bool DateFormOfTheDayAlone(const char* pszForm) {
    for (const char* p = pszForm; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == 'E' || *p == 'O')  // alternative forms: not kept
            return false;
        if (*p == '\0' || std::strchr("CdDeFgGjmuUVwWyY%nt", *p) == nullptr)
            return false;
    }
    return true;
}

// "%x %X": the date part is written once a day per thread and locale, the time part each time.
void DisplayText(const std::tm& tmLocal, CString& strText) {
    struct DateCache {
        std::string strForm;  // the locale's date form the text was written with
        int nYear = 0, nYearDay = -1;
        std::string strDate;
    };
    thread_local DateCache t_cache;
    const char* pszForm = nl_langinfo(D_FMT);
    char szText[256];
    std::size_t nLength = 0;
    if (pszForm != nullptr && DateFormOfTheDayAlone(pszForm)) {
        if (t_cache.nYearDay != tmLocal.tm_yday || t_cache.nYear != tmLocal.tm_year ||
            t_cache.strForm != pszForm) {
            const std::size_t n = std::strftime(szText, sizeof(szText), "%x", &tmLocal);
            t_cache.strDate.assign(szText, n);
            t_cache.strForm = pszForm;
            t_cache.nYear = tmLocal.tm_year;
            t_cache.nYearDay = tmLocal.tm_yday;
        }
        const std::size_t nDate = std::min(t_cache.strDate.size(), sizeof(szText) - 2);
        std::memcpy(szText, t_cache.strDate.data(), nDate);
        szText[nDate] = ' ';
        nLength = nDate + 1 +
                  std::strftime(szText + nDate + 1, sizeof(szText) - nDate - 1, "%X", &tmLocal);
    } else {
        nLength = std::strftime(szText, sizeof(szText), "%x %X", &tmLocal);
    }
    histview::detail::WidenLocaleText(szText, nLength, false, strText.str());
}

std::tm FieldsOf(const TIMESTAMP_STRUCT& ts) {
    std::tm tmLocal{};
    tmLocal.tm_year = ts.year - 1900;
    tmLocal.tm_mon = ts.month - 1;
    tmLocal.tm_mday = ts.day;
    tmLocal.tm_hour = ts.hour;
    tmLocal.tm_min = ts.minute;
    tmLocal.tm_sec = ts.second;
    tmLocal.tm_isdst = -1;  // let the zone's rules decide whether daylight saving applies
    return tmLocal;
}

}  // namespace

void CAbstraction::GetODBCStringTime(DWORD nSeconds, CString& strText) {
    std::tm tmLocal{};
    if (!LocalCalendar(nSeconds, tmLocal)) {
        strText.Empty();
        return;
    }
    OdbcText(tmLocal, strText);
}

void CAbstraction::GetSystemStringTime(DWORD nSeconds, CString& strText) {
    strText.Empty();
    std::tm tmLocal{};
    if (!LocalCalendar(nSeconds, tmLocal))
        return;
    DisplayText(tmLocal, strText);
}

// What ConvertTimestamp, GetSystemStringTime and GetODBCStringTime give together, against one
// reading of the zone.
void histview::detail::TimestampTexts(const TIMESTAMP_STRUCT& ts, CString& strDisplay,
                                      CString& strOdbc) {
    std::int64_t t = 0;
    std::tm tmLocal{};
    if (!LocalRoundTrip(FieldsOf(ts), -kEpochOffset, 0xFFFFFFFFLL - kEpochOffset, t, tmLocal)) {
        const DWORD nSeconds = CAbstraction::ConvertTimestamp(&ts);
        CAbstraction::GetSystemStringTime(nSeconds, strDisplay);
        CAbstraction::GetODBCStringTime(nSeconds, strOdbc);
        return;
    }
    DisplayText(tmLocal, strDisplay);
    OdbcText(tmLocal, strOdbc);
}

DWORD CAbstraction::ConvertTimestamp(const TIMESTAMP_STRUCT* pTimestamp) {
    if (!pTimestamp)
        return 0;
    std::int64_t t = 0;
    if (!histview::detail::LocalToUnix(FieldsOf(*pTimestamp), t))
        return 0;
    const long long nValue = static_cast<long long>(t) + kEpochOffset;
    if (nValue < 0)
        return 0;
    if (nValue > 0xFFFFFFFFLL)
        return 0xFFFFFFFFu;
    return static_cast<DWORD>(nValue);
}
