// The focus of this file is the time value conversions of CAbstraction: the ODBC time text, the
// display text and timestamps read from a database, in a zone with daylight saving and in UTC.
#include <sql.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_db.h"

namespace {

using histview::test::LocalTime;
using histview::test::OdbcTime;
using histview::test::ScopedTimeZone;

constexpr DWORD kUnixEpoch = 2177452800u;  // 1970-01-01 00:00:00 UTC as a time value
constexpr DWORD kMax = 0xFFFFFFFFu;

class PinnedLocale {
  public:
    PinnedLocale() {
        if (const char* psz = std::setlocale(LC_ALL, nullptr))
            m_strOld = psz;
        if (!std::setlocale(LC_ALL, "C.UTF-8"))
            std::setlocale(LC_ALL, "C");
    }
    ~PinnedLocale() { std::setlocale(LC_ALL, m_strOld.c_str()); }

  private:
    std::string m_strOld = "C";
};

TIMESTAMP_STRUCT Timestamp(int y, int mo, int d, int h, int mi, int s, unsigned nFraction = 0) {
    TIMESTAMP_STRUCT ts{};
    ts.year = static_cast<SQLSMALLINT>(y);
    ts.month = static_cast<SQLUSMALLINT>(mo);
    ts.day = static_cast<SQLUSMALLINT>(d);
    ts.hour = static_cast<SQLUSMALLINT>(h);
    ts.minute = static_cast<SQLUSMALLINT>(mi);
    ts.second = static_cast<SQLUSMALLINT>(s);
    ts.fraction = nFraction;
    return ts;
}

class TimeTextTest : public ::testing::TestWithParam<const char*> {
  protected:
    PinnedLocale m_locale;
    ScopedTimeZone m_tz{GetParam()};
};

TEST_P(TimeTextTest, OdbcTextIsZeroPaddedLocalTime) {
    struct Case {
        int y, mo, d, h, mi, s;
        const wchar_t* pszText;
    };
    const Case cases[] = {
        {2024, 3, 1, 9, 5, 7, L"2024-03-01 09:05:07"},
        {2024, 3, 1, 0, 0, 0, L"2024-03-01 00:00:00"},  // midnight is hour 00
        {2023, 12, 31, 23, 59, 59, L"2023-12-31 23:59:59"},
        {2024, 2, 29, 12, 0, 0, L"2024-02-29 12:00:00"},
        {1905, 7, 4, 1, 2, 3, L"1905-07-04 01:02:03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d);
        const DWORD n = LocalTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(OdbcTime(n), c.pszText);
    }
    // The second after 23:59:59 is the next day at 00, not 24:00:00.
    EXPECT_EQ(OdbcTime(LocalTime(2023, 12, 31, 23, 59, 59) + 1), L"2024-01-01 00:00:00");
}

TEST_P(TimeTextTest, FractionIsIgnored) {
    const TIMESTAMP_STRUCT a = Timestamp(2024, 3, 1, 9, 5, 7, 0);
    const TIMESTAMP_STRUCT b = Timestamp(2024, 3, 1, 9, 5, 7, 999999999);
    EXPECT_EQ(CAbstraction::ConvertTimestamp(&a), CAbstraction::ConvertTimestamp(&b));
}

TEST_P(TimeTextTest, DisplayTextIsTheLocalesDateAndTime) {
    CString str = L"old";
    CAbstraction::GetSystemStringTime(LocalTime(2024, 3, 1, 9, 5, 7), str);
    EXPECT_EQ(str.str(), L"03/01/24 09:05:07");  // %x %X of the C locales
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeTextTest, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& p) {
                             return std::string(p.param) == "UTC" ? "UTC" : "Berlin";
                         });

TEST(TimeValueTest, CountsSecondsSince1901Utc) {
    PinnedLocale locale;
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(LocalTime(1970, 1, 1, 0, 0, 0), kUnixEpoch);
    EXPECT_EQ(LocalTime(1901, 1, 1, 0, 0, 0), 0u);
    EXPECT_EQ(OdbcTime(0), L"1901-01-01 00:00:00");
    EXPECT_EQ(OdbcTime(kMax), L"2037-02-06 06:28:15");
    EXPECT_EQ(LocalTime(2037, 2, 6, 6, 28, 15), kMax);
    {
        ScopedTimeZone berlin("Europe/Berlin");  // UTC+1 in winter
        EXPECT_EQ(LocalTime(1970, 1, 1, 1, 0, 0), kUnixEpoch);
        EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 01:00:00");
    }
}

// Outside the 32-bit range a timestamp is clamped to its nearest end; dates out of their ranges are
// normalised.
TEST(TimeValueTest, TimestampsOutsideTheRange) {
    ScopedTimeZone tz("UTC");
    struct Case {
        TIMESTAMP_STRUCT ts;
        DWORD nExpected;
    };
    const Case cases[] = {
        {Timestamp(1900, 6, 1, 0, 0, 0), 0u},
        {Timestamp(1900, 12, 31, 23, 59, 59), 0u},
        {Timestamp(2037, 2, 6, 6, 28, 16), kMax},
        {Timestamp(2200, 1, 1, 0, 0, 0), kMax},
        {Timestamp(1, 1, 1, 0, 0, 0), 0u},
        {Timestamp(2023, 2, 30, 0, 0, 0), LocalTime(2023, 3, 2, 0, 0, 0)},
        {Timestamp(2023, 1, 1, 24, 0, 0), LocalTime(2023, 1, 2, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ts.year << "-" << c.ts.month << "-" << c.ts.day);
        EXPECT_EQ(CAbstraction::ConvertTimestamp(&c.ts), c.nExpected);
    }
    EXPECT_EQ(CAbstraction::ConvertTimestamp(nullptr), 0u);
}

// Europe/Berlin: 2024-03-31 02:00 CET becomes 03:00 CEST; 2024-10-27 03:00 CEST becomes 02:00 CET.
TEST(TimeValueTest, DaylightSavingChanges) {
    ScopedTimeZone tz("Europe/Berlin");
    // Every local time outside the skipped and the repeated hour round-trips to the second.
    for (int nDay : {30, 31}) {
        for (int h = 0; h < 24; ++h) {
            if (nDay == 31 && h == 2)
                continue;  // does not exist
            const std::wstring strLocal = OdbcTime(LocalTime(2024, 3, nDay, h, 30, 15));
            wchar_t szExpected[32];
            std::swprintf(szExpected, 32, L"2024-03-%02d %02d:30:15", nDay, h);
            EXPECT_EQ(strLocal, szExpected);
        }
    }
    for (int h = 0; h < 24; ++h) {
        if (h == 2)
            continue;  // repeated
        wchar_t szExpected[32];
        std::swprintf(szExpected, 32, L"2024-10-27 %02d:00:00", h);
        EXPECT_EQ(OdbcTime(LocalTime(2024, 10, 27, h, 0, 0)), szExpected);
    }
    // The clock skips an hour in March and repeats one in October.
    EXPECT_EQ(LocalTime(2024, 3, 31, 3, 0, 0) - LocalTime(2024, 3, 31, 1, 0, 0), 3600u);
    EXPECT_EQ(LocalTime(2024, 10, 27, 4, 0, 0) - LocalTime(2024, 10, 27, 1, 0, 0), 4u * 3600u);
    // The two instants of the repeated hour write the same text.
    const DWORD nFirst = kUnixEpoch + 1729989000u;  // 2024-10-27 00:30:00 UTC = 02:30 CEST
    EXPECT_EQ(OdbcTime(nFirst), L"2024-10-27 02:30:00");
    EXPECT_EQ(OdbcTime(nFirst + 3600), L"2024-10-27 02:30:00");
}

// The conversions answer what the C library's localtime_r and mktime answer, which is what they
// were built on: at the ends of the range and around every change of offset in a few years, in
// zones that shift by an hour either way, by half an hour, or not at all, and under a rule written
// in TZ itself.
class SameAsCLibraryTest : public ::testing::TestWithParam<const char*> {
  protected:
    static std::wstring Widened(const char* psz) {
        std::wstring s;
        for (; *psz; ++psz)
            s += static_cast<wchar_t>(static_cast<unsigned char>(*psz));
        return s;
    }
    static std::tm LibraryLocal(DWORD nSeconds) {
        const std::time_t t = static_cast<std::time_t>(nSeconds) - kUnixEpoch;
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    }
    // The time values at the ends of the range, and next to each change of the local offset in
    // the years given: the second before, the change, the second after, and half an hour and two
    // hours either side.
    static std::vector<DWORD> Instants() {
        std::vector<DWORD> arr = {0, 1, 3600, kUnixEpoch, kMax - 3600, kMax - 1, kMax};
        for (int nYear : {1901, 1918, 1944, 1970, 1996, 2024, 2036}) {
            const std::int64_t nFrom = (std::int64_t{nYear} - 1970) * 31556952 + kUnixEpoch;
            long nOffset =
                LibraryLocal(static_cast<DWORD>(std::max<std::int64_t>(nFrom, 0))).tm_gmtoff;
            for (std::int64_t t = std::max<std::int64_t>(nFrom, 0) + 1800;
                 t < nFrom + 31556952 && t < kMax; t += 1800) {
                if (LibraryLocal(static_cast<DWORD>(t)).tm_gmtoff == nOffset)
                    continue;
                // The first second of the new offset, between the two samples.
                std::int64_t lo = t - 1800;
                std::int64_t hi = t;
                while (hi - lo > 1) {
                    const std::int64_t mid = lo + (hi - lo) / 2;
                    (LibraryLocal(static_cast<DWORD>(mid)).tm_gmtoff == nOffset ? lo : hi) = mid;
                }
                nOffset = LibraryLocal(static_cast<DWORD>(t)).tm_gmtoff;
                for (std::int64_t d : {-7200, -1800, -1, 0, 1, 1800, 7200})
                    if (hi + d >= 0 && hi + d <= kMax)
                        arr.push_back(static_cast<DWORD>(hi + d));
            }
        }
        return arr;
    }

    PinnedLocale m_locale;
    ScopedTimeZone m_tz{GetParam()};
};

TEST_P(SameAsCLibraryTest, TextsOfTimeValues) {
    const std::vector<DWORD> arr = Instants();
    for (DWORD n : arr) {
        SCOPED_TRACE(testing::Message() << "time value " << n);
        const std::tm tm = LibraryLocal(n);
        char szOdbc[64];
        std::snprintf(szOdbc, sizeof szOdbc, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        EXPECT_EQ(OdbcTime(n), Widened(szOdbc));
        char szDisplay[128];
        std::strftime(szDisplay, sizeof szDisplay, "%x %X", &tm);
        CString str;
        CAbstraction::GetSystemStringTime(n, str);
        EXPECT_EQ(str.str(), Widened(szDisplay));
    }
}

TEST_P(SameAsCLibraryTest, TimestampsOfLocalTimes) {
    // Every quarter of an hour around the changes, the skipped and the repeated local times
    // included, plus the ends of the range.
    std::vector<std::tm> arrLocal;
    for (DWORD n : Instants()) {
        std::tm tm = LibraryLocal(n);
        arrLocal.push_back(tm);
        tm.tm_min = (tm.tm_min / 15) * 15 + 15;  // a quarter later on the local clock
        arrLocal.push_back(tm);
    }
    for (const std::tm& local : arrLocal) {
        SCOPED_TRACE(testing::Message()
                     << local.tm_year + 1900 << "-" << local.tm_mon + 1 << "-" << local.tm_mday
                     << " " << local.tm_hour << ":" << local.tm_min << ":" << local.tm_sec);
        std::tm probe = local;
        probe.tm_isdst = -1;
        const long long nLibrary = static_cast<long long>(std::mktime(&probe)) + kUnixEpoch;
        const DWORD nExpected = nLibrary < 0      ? 0u
                                : nLibrary > kMax ? kMax
                                                  : static_cast<DWORD>(nLibrary);
        const TIMESTAMP_STRUCT ts = Timestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                              local.tm_hour, local.tm_min, local.tm_sec);
        EXPECT_EQ(CAbstraction::ConvertTimestamp(&ts), nExpected);
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, SameAsCLibraryTest,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York",
                                           "Australia/Lord_Howe", "EST5EDT,M3.2.0,M11.1.0"),
                         [](const auto& p) {
                             std::string s;
                             for (const char* psz = p.param; *psz; ++psz)
                                 s += std::isalnum(static_cast<unsigned char>(*psz)) ? *psz : '_';
                             return s;
                         });

// A time text follows the zone TZ names now, not the zone of the first conversion.
TEST(TimeValueTest, FollowsAChangeOfZone) {
    PinnedLocale locale;
    {
        ScopedTimeZone tz("UTC");
        EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 00:00:00");
    }
    {
        ScopedTimeZone tz("Asia/Kolkata");
        EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 05:30:00");
        EXPECT_EQ(LocalTime(1970, 1, 1, 5, 30, 0), kUnixEpoch);
    }
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 00:00:00");
}

// The zone is not looked up per value: a thread keeps where in the environment it found TZ. Every
// way the environment can move TZ (set where it was unset, shifted by the removal of an earlier
// variable, replaced, removed) must still reach the next text.
TEST(TimeValueTest, FollowsTzWhereverTheEnvironmentMovesIt) {
    PinnedLocale locale;
    ScopedTimeZone restore("UTC");  // puts TZ back as it was at the end
    auto systemZoneText = [] {
        const std::time_t t = 0;
        std::tm tm{};
        localtime_r(&t, &tm);
        wchar_t sz[32];
        std::swprintf(sz, 32, L"%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return std::wstring(sz);
    };
    auto set = [](const char* pszTz) {
        if (pszTz)
            setenv("TZ", pszTz, 1);
        else
            unsetenv("TZ");
        tzset();
    };
    set(nullptr);
    setenv("HISTVIEW_TEST_A", "1", 1);
    EXPECT_EQ(OdbcTime(kUnixEpoch), systemZoneText());
    unsetenv("HISTVIEW_TEST_A");  // the environment ends one slot earlier ...
    set("Asia/Kolkata");          // ... and TZ takes that slot
    EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 05:30:00");
    set("America/New_York");  // replaced in its slot
    EXPECT_EQ(OdbcTime(kUnixEpoch), L"1969-12-31 19:00:00");
    set(nullptr);
    setenv("HISTVIEW_TEST_B", "1", 1);
    set("Asia/Kolkata");  // a value set before comes back, after another variable
    EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 05:30:00");
    unsetenv("HISTVIEW_TEST_B");  // TZ moves down one slot, its value unchanged
    EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 05:30:00");
    // A buffer given to putenv is the variable: changing it in place changes TZ.
    static char szTz[32] = "TZ=UTC";
    putenv(szTz);
    tzset();
    EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 00:00:00");
    std::strcpy(szTz, "TZ=Asia/Kolkata");
    tzset();
    EXPECT_EQ(OdbcTime(kUnixEpoch), L"1970-01-01 05:30:00");
    set(nullptr);
    EXPECT_EQ(OdbcTime(kUnixEpoch), systemZoneText());
}

// The display text is written from the locale's date and time forms without strftime, so it is
// checked against strftime in locales whose forms differ in kind: names of no kind (C), a 12-hour
// clock with AM/PM marks (en_US), another order and %T (de_DE), literals outside ASCII (ja_JP), and
// alternative digits (fa_IR), which stay with strftime. They are switched within one process, as a
// change of locale must reach the next text. The locales are compiled for the test with localedef.
class DisplayTextLocaleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_strDir = (std::filesystem::temp_directory_path() /
                    ("histview-locales-" + std::to_string(getpid())))
                       .string();
        std::filesystem::create_directories(s_strDir);
        std::string strScript;
        for (const char* psz : kLocales)
            strScript += "localedef -i " + std::string(psz) + " -f UTF-8 '" + s_strDir + "/" + psz +
                         ".UTF-8' >/dev/null 2>&1 & ";
        strScript += "wait";
        // localedef answers 1 for warnings about the source and still writes the locale.
        [[maybe_unused]] int nStatus = std::system(strScript.c_str());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(s_strDir, ec);
    }

    static constexpr const char* kLocales[] = {"en_US", "de_DE", "ja_JP", "fa_IR"};
    static inline std::string s_strDir;
};

TEST_F(DisplayTextLocaleTest, SameAsStrftimeAcrossLocales) {
    ScopedTimeZone tz("Europe/Berlin");
    const char* pszOldPath = std::getenv("LOCPATH");
    const std::string strOldPath = pszOldPath ? pszOldPath : "";
    setenv("LOCPATH", s_strDir.c_str(), 1);
    PinnedLocale restore;
    // Morning and afternoon, midnight and noon (12 on a 12-hour clock), one-digit days and months,
    // both ends of the range.
    const DWORD arrValues[] = {LocalTime(2024, 3, 1, 9, 5, 7),
                               LocalTime(2024, 12, 31, 23, 59, 59),
                               LocalTime(2024, 7, 4, 0, 0, 0),
                               LocalTime(2024, 7, 4, 12, 0, 1),
                               LocalTime(1905, 1, 2, 13, 14, 15),
                               0,
                               kMax};
    std::vector<std::string> arrNames = {"C.UTF-8"};
    for (const char* psz : kLocales)
        arrNames.push_back(std::string(psz) + ".UTF-8");
    arrNames.push_back("C.UTF-8");  // and back
    int nTried = 0;
    for (const std::string& strName : arrNames) {
        if (!std::setlocale(LC_ALL, strName.c_str()))
            continue;
        ++nTried;
        for (DWORD n : arrValues) {
            SCOPED_TRACE(testing::Message() << strName << ", time value " << n);
            const std::time_t t = static_cast<std::time_t>(n) - kUnixEpoch;
            std::tm tm{};
            localtime_r(&t, &tm);
            char szText[256];
            std::strftime(szText, sizeof szText, "%x %X", &tm);
            wchar_t szWide[256];
            const std::size_t nWide = std::mbstowcs(szWide, szText, 256);
            ASSERT_NE(nWide, static_cast<std::size_t>(-1));
            CString str;
            CAbstraction::GetSystemStringTime(n, str);
            EXPECT_EQ(str.str(), std::wstring(szWide, nWide));
        }
    }
    if (strOldPath.empty())
        unsetenv("LOCPATH");
    else
        setenv("LOCPATH", strOldPath.c_str(), 1);
    if (nTried < 3)
        GTEST_SKIP() << "localedef made no locales to compare with";
}

}  // namespace
