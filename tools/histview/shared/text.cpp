/*
 * Converts between wide and multibyte texts, fits texts to terminal columns, and turns times,
 * durations, numbers and lists into text and back. Time values pass through one constant that
 * shifts between the 1901 epoch and time_t, with local time taken from the C library. The parsers
 * trim their input and answer nothing instead of a partial result; the richer ones build on the
 * simpler, so a duration range rests on single durations and those on the integer parser. The
 * process locale is the shared state: conversions, character widths and the locale's date format
 * depend on it, so SetUpLocale has to run before them.
 */
#include "shared/text.h"

#include <langinfo.h>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace histview_cli {

namespace {
// Seconds from 1901-01-01 to 1970-01-01: 69 years, 17 of them leap years.
constexpr long long kEpochOffset = 2177452800LL;
}  // namespace

void SetUpLocale() {
    std::setlocale(LC_ALL, "");
    const char* pszCodeset = nl_langinfo(CODESET);
    // Only LC_CTYPE is replaced, so date formats and the other categories stay the user's. Any
    // codeset other than UTF-8 is replaced, not just that of the "C" locale. The second spelling
    // is tried when the system does not know the first.
    if (!pszCodeset || std::strcmp(pszCodeset, "UTF-8") != 0) {
        if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
            std::setlocale(LC_CTYPE, "C.utf8");
    }
}

std::string Narrow(const std::wstring& str) {
    std::string strOut;
    std::mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (wchar_t ch : str) {
        std::size_t n = std::wcrtomb(buf, ch, &state);
        if (n == static_cast<std::size_t>(-1)) {
            // After a failed conversion the shift state is unspecified, so it is reset before the
            // next character.
            state = std::mbstate_t{};
            strOut += '?';
        } else {
            strOut.append(buf, n);
        }
    }
    return strOut;
}

std::wstring Widen(const std::string& str) {
    std::wstring strOut;
    std::mbstate_t state{};
    const char* p = str.data();
    std::size_t nLeft = str.size();
    while (nLeft > 0) {
        wchar_t ch = 0;
        std::size_t n = std::mbrtowc(&ch, p, nLeft, &state);
        // -1 is an invalid sequence, -2 one that is cut off by the end of the text. Either way one
        // byte is skipped and decoding starts afresh: in UTF-8, a text ending in E2 82 yields two
        // '?'.
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            state = std::mbstate_t{};
            strOut += L'?';
            ++p;
            --nLeft;
            continue;
        }
        // mbrtowc reports a NUL as length 0; without the step of 1 the loop would never advance.
        if (n == 0)
            n = 1;  // an embedded NUL
        strOut += ch;
        p += n;
        nLeft -= n;
    }
    return strOut;
}

// Works on the bytes alone, independent of the locale. The lead byte gives the sequence length and
// the first payload bits, and each continuation byte adds six more.
std::optional<std::size_t> FirstInvalidUtf8(const std::string& str) {
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    const std::size_t n = str.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = p[i];
        std::size_t nLen = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            nLen = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nLen = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nLen = 4;
            cp = c & 0x07;
        } else {
            return i;  // a continuation byte, 0xC0/0xC1 (always overlong) or 0xF5..0xFF
        }
        // Checked before the continuation bytes are read, so that the loop below stays inside the
        // text.
        if (i + nLen > n)
            return i;
        for (std::size_t k = 1; k < nLen; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Two-byte overlong forms were already refused by their lead byte. Here E0 9F BF decodes
        // to 0x7FF, which fits in two bytes, and is refused; ED A0 80 gives the surrogate 0xD800
        // and F4 90 80 80 gives 0x110000, both refused below.
        const bool bOverlong = (nLen == 3 && cp < 0x800) || (nLen == 4 && cp < 0x10000);
        if (bOverlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return i;
        i += nLen;
    }
    return std::nullopt;
}

// wcwidth answers -1 for unprintable characters, which would shrink the sum. Combining marks keep
// their width 0 and wide characters their 2.
static int CharWidth(wchar_t ch) {
    int n = ::wcwidth(ch);
    return n < 0 ? 1 : n;
}

int DisplayWidth(const std::wstring& str) {
    int n = 0;
    for (wchar_t ch : str)
        n += CharWidth(ch);
    return n;
}

std::wstring FitWidth(const std::wstring& str, int nWidth) {
    std::wstring strOut;
    int nUsed = 0;
    for (wchar_t ch : str) {
        int w = CharWidth(ch);
        // A wide character is never split: with nWidth 3 and two characters of width 2, the second
        // would need column 4, so the result is the first one and a blank. A combining mark after
        // the last fitting character still gets in.
        if (nUsed + w > nWidth)
            break;
        strOut += (::wcwidth(ch) < 0) ? L'?' : ch;
        nUsed += w;
    }
    strOut.append(static_cast<std::size_t>(nWidth > nUsed ? nWidth - nUsed : 0), L' ');
    return strOut;
}

std::optional<DWORD> ParseLocalTime(const std::wstring& strIn) {
    std::wstring str = Trim(strIn);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    wchar_t sep = L' ';
    wchar_t tail = 0;
    int n = std::swscanf(str.c_str(), L"%4d-%2d-%2d%lc%2d:%2d:%2d%lc", &y, &mo, &d, &sep, &h, &mi,
                         &s, &tail);
    bool bOk = false;
    // The number of conversions tells the form: 3 is a date alone, 6 ends at the minutes, 7 at the
    // seconds. With 4 or 5 the time is incomplete, and 8 means that a character followed the
    // seconds.
    if (n == 3) {
        bOk = true;
        h = mi = s = 0;
    } else if ((n == 6 || n == 7) && (sep == L' ' || sep == L'T')) {
        bOk = true;
        if (n == 6)
            s = 0;
    }
    if (!bOk || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 59)
        return std::nullopt;
    // swscanf stops quietly at trailing garbage; only the forms above may fill the text.
    std::size_t nExpected = (n == 3) ? 10 : (n == 6 ? 16 : 19);
    // This also demands full-width fields: "2024-3-1" converts three numbers but has 8 characters,
    // not 10.
    if (str.size() != nExpected)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime find out whether daylight saving time applies on that date; 0 would shift summer
    // times.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31))
        return std::nullopt;
    // mktime normalizes the fields in place: February 30 of 2023 comes back as March 2, so the day
    // no longer matches.
    if (tm.tm_mday != d || tm.tm_mon != mo - 1)
        return std::nullopt;  // 2023-02-30 and the like
    long long nValue = static_cast<long long>(t) + kEpochOffset;
    // The 32-bit range runs from 1901-01-01 00:00:00 to 2037-02-06 06:28:15 UTC.
    if (nValue < 0 || nValue > 0xFFFFFFFFLL)
        return std::nullopt;
    return static_cast<DWORD>(nValue);
}

std::wstring FormatLocalTime(DWORD nSeconds) {
    // The subtraction is done in signed 64 bits because values below the offset are times before
    // 1970 and become negative.
    std::time_t t = static_cast<std::time_t>(static_cast<long long>(nSeconds) - kEpochOffset);
    std::tm tm{};
    localtime_r(&t, &tm);
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Absolute times are tried first, then the two words, and last a count with a unit. Letter case
// does not matter for the relative forms.
std::optional<DWORD> ParseTimeArgument(const std::wstring& strIn, DWORD nNow) {
    if (auto t = ParseLocalTime(strIn))
        return t;
    std::wstring str = Trim(strIn);
    for (auto& ch : str)
        if (ch >= L'A' && ch <= L'Z')
            ch = static_cast<wchar_t>(ch - L'A' + L'a');
    auto midnight = [&](int nDaysBack) -> std::optional<DWORD> {
        std::time_t t = static_cast<std::time_t>(static_cast<long long>(nNow) - kEpochOffset);
        std::tm tm{};
        localtime_r(&t, &tm);
        // Steps back by calendar day, not by 86400 seconds, so the result is midnight even across
        // a clock change. On the first of a month the day becomes 0, which mktime turns into the
        // last day of the month before.
        tm.tm_mday -= nDaysBack;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        tm.tm_isdst = -1;
        long long n = static_cast<long long>(std::mktime(&tm)) + kEpochOffset;
        if (n < 0 || n > 0xFFFFFFFFLL)
            return std::nullopt;
        return static_cast<DWORD>(n);
    };
    if (str == L"today")
        return midnight(0);
    if (str == L"yesterday")
        return midnight(1);
    if (str.size() < 2)
        return std::nullopt;
    long long nUnit = 0;
    switch (str.back()) {
        case L'm':
            nUnit = 60;
            break;
        case L'h':
            nUnit = 3600;
            break;
        case L'd':
            nUnit = 86400;
            break;
        case L'w':
            nUnit = 7 * 86400;
            break;
        default:
            return std::nullopt;
    }
    std::wstring strCount = str.substr(0, str.size() - 1);
    // Digits only, so a sign or an inner blank as in "7 d" is refused. Six digits at most keep
    // stoll from throwing and the product far inside 64 bits.
    if (strCount.find_first_not_of(L"0123456789") != std::wstring::npos || strCount.size() > 6)
        return std::nullopt;
    long long n = static_cast<long long>(nNow) - std::stoll(strCount) * nUnit;
    if (n < 0)
        return std::nullopt;
    return static_cast<DWORD>(n);
}

std::optional<DWORD> ParseDisplayTime(const std::wstring& str) {
    if (auto t = ParseLocalTime(str))
        return t;
    std::string s = Narrow(Trim(str));
    std::tm tm{};
    const char* pszEnd = strptime(s.c_str(), "%x %X", &tm);
    // strptime returns where it stopped; text left over after the date and time counts as failure.
    if (!pszEnd || *pszEnd)
        return std::nullopt;
    tm.tm_isdst = -1;
    long long n = static_cast<long long>(std::mktime(&tm)) + kEpochOffset;
    if (n < 0 || n > 0xFFFFFFFFLL)
        return std::nullopt;
    return static_cast<DWORD>(n);
}

std::wstring FormatIsoTime(DWORD nSeconds) {
    std::time_t t = static_cast<std::time_t>(static_cast<long long>(nSeconds) - kEpochOffset);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_gmtoff is in seconds, positive east of UTC. The sign is printed apart from the absolute
    // parts: -12600 seconds are -210 minutes and give "-03:30".
    long nOffset = tm.tm_gmtoff / 60;
    wchar_t buf[40];
    std::swprintf(buf, 40, L"%04d-%02d-%02dT%02d:%02d:%02d%lc%02ld:%02ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  nOffset < 0 ? L'-' : L'+', std::labs(nOffset) / 60, std::labs(nOffset) % 60);
    return buf;
}

// Shows the two largest units and cuts off the rest: 7385 seconds give "2h 03m". A negative
// duration gives an empty text.
std::wstring FormatDuration(long long n) {
    if (n < 0)
        return L"";
    wchar_t buf[32];
    if (n < 60)
        std::swprintf(buf, 32, L"%llds", n);
    else if (n < 3600)
        std::swprintf(buf, 32, L"%lldm %02llds", n / 60, n % 60);
    else if (n < 86400)
        std::swprintf(buf, 32, L"%lldh %02lldm", n / 3600, n / 60 % 60);
    else
        std::swprintf(buf, 32, L"%lldd %02lldh", n / 86400, n / 3600 % 24);
    return buf;
}

DWORD NowTimeValue() {
    return static_cast<DWORD>(static_cast<long long>(std::time(nullptr)) + kEpochOffset);
}

std::optional<long long> ParseInteger(const std::wstring& strIn) {
    std::wstring str = Trim(strIn);
    if (str.empty())
        return std::nullopt;
    std::size_t i = 0;
    if (str[0] == L'-' || str[0] == L'+')
        i = 1;
    if (i >= str.size())
        return std::nullopt;
    long long n = 0;
    for (; i < str.size(); ++i) {
        if (str[i] < L'0' || str[i] > L'9')
            return std::nullopt;
        n = n * 10 + (str[i] - L'0');
        // Tested after each digit, so n never gets near the limit of long long before the next
        // multiplication.
        if (n > 0xFFFFFFFFFFLL)
            return std::nullopt;  // far beyond any key or position
    }
    return str[0] == L'-' ? -n : n;
}

std::optional<unsigned> ParseDurationSeconds(const std::wstring& strIn) {
    std::wstring str = Trim(strIn);
    long long nUnit = 1;
    if (!str.empty() && std::wstring(L"smhd").find(str.back()) != std::wstring::npos) {
        const wchar_t c = str.back();
        nUnit = c == L's' ? 1 : c == L'm' ? 60 : c == L'h' ? 3600 : 86400;
        str.pop_back();
    }
    // ParseInteger would accept a sign, so it is refused here. A suffix without a number leaves an
    // empty text and is refused too.
    if (str.empty() || str[0] == L'-' || str[0] == L'+')
        return std::nullopt;
    // ParseInteger trims again, so "5 m" passes and gives 300. Its upper limit also keeps the
    // product with 86400 within 64 bits.
    auto n = ParseInteger(str);
    if (!n || *n * nUnit > 0xFFFFFFFFLL)
        return std::nullopt;
    return static_cast<unsigned>(*n * nUnit);
}

std::optional<std::pair<std::optional<unsigned>, std::optional<unsigned>>> ParseDurationRange(
    const std::wstring& str) {
    const std::size_t nDots = str.find(L"..");
    if (nDots == std::wstring::npos) {
        auto n = ParseDurationSeconds(str);
        if (!n)
            return std::nullopt;
        return std::make_pair(n, std::optional<unsigned>());
    }
    const std::wstring strMin = Trim(str.substr(0, nDots));
    const std::wstring strMax = Trim(str.substr(nDots + 2));
    std::optional<unsigned> nMin, nMax;
    // An empty side stays unbounded, while a side with text that does not parse refuses the whole
    // range. "5m..1h" gives 300 and 3600, "..90" only a maximum, and ".." alone nothing.
    if (!strMin.empty() && !(nMin = ParseDurationSeconds(strMin)))
        return std::nullopt;
    if (!strMax.empty() && !(nMax = ParseDurationSeconds(strMax)))
        return std::nullopt;
    if (!nMin && !nMax)
        return std::nullopt;
    return std::make_pair(nMin, nMax);
}

std::wstring GroupDigits(long long n) {
    std::wstring str = std::to_wstring(n < 0 ? -n : n);
    // Works from the right so that earlier insertions do not shift later positions: 1234567 gets
    // its commas at 4, then 1. Stopping above 0 avoids a leading comma for "123".
    for (int i = static_cast<int>(str.size()) - 3; i > 0; i -= 3)
        str.insert(static_cast<std::size_t>(i), L",");
    return n < 0 ? L"-" + str : str;
}

std::wstring Trim(const std::wstring& str) {
    std::size_t b = str.find_first_not_of(L" \t\r\n");
    // A text of blanks alone must return here, since substr would throw with npos as its start.
    if (b == std::wstring::npos)
        return L"";
    std::size_t e = str.find_last_not_of(L" \t\r\n");
    return str.substr(b, e - b + 1);
}

std::vector<std::wstring> SplitList(const std::wstring& str) {
    std::vector<std::wstring> arr;
    std::size_t b = 0;
    // The last name ends at the end of the text, which puts b one past the size and stops the
    // loop. "A, ,B" gives A and B.
    while (b <= str.size()) {
        std::size_t e = str.find(L',', b);
        if (e == std::wstring::npos)
            e = str.size();
        std::wstring s = Trim(str.substr(b, e - b));
        if (!s.empty())
            arr.push_back(s);
        b = e + 1;
    }
    return arr;
}

std::wstring Plural(long long n, const wchar_t* pszWord) {
    return GroupDigits(n) + L" " + pszWord + (n == 1 ? L"" : L"s");
}

}  // namespace histview_cli
