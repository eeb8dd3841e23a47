// Time values and their text forms.
//
// A time value counts seconds since 1901-01-01 00:00:00 UTC in 32 unsigned bits, so it spans
// 1901-01-01 00:00:00 to 2037-02-06 06:28:15 UTC; time_t is 64 bits here and holds all of it.
// Every text and every timestamp structure is in local time (TZ, with its daylight-saving rules).
//
// The local time comes from view_base/local_zone.h, which gives what localtime_r and mktime give
// without their process-wide lock. Both texts are written digit by digit into wide text: no
// strftime, no widening and no environment lookup per value (see DisplayText for the locale's
// forms).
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
#include <iterator>
#include <string>
#include <vector>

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

// The display text "%x %X", written from the locale's date and time forms (D_FMT and T_FMT, the
// forms strftime expands %x and %X to) without strftime: each thread compiles the two forms once
// into literal pieces, widened once, and number fields, and writes the digits of each time value
// itself. A form holding anything but numbers of the date and the time, literals and the AM/PM
// marks (names of days or months, alternative digits or eras, week numbers, flags or widths) is
// left to strftime, whose text is then widened as before. The forms the compiled pieces came from
// are compared with the locale's on every call, so a change of locale recompiles them.
enum class Field : unsigned char {
    Literal,
    Day,          // %d
    DaySpace,     // %e
    Month,        // %m
    Year2,        // %y
    Year4,        // %Y
    Century,      // %C
    Hour,         // %H
    HourSpace,    // %k
    Hour12,       // %I
    Hour12Space,  // %l
    Minute,       // %M
    Second,       // %S
    YearDay,      // %j
    WeekDay1,     // %u
    WeekDay0,     // %w
    AmPm          // %p
};

struct Piece {
    Field eField;
    std::wstring strLiteral;
};

// One locale item the compiled form depends on, with the text it had.
struct Dependency {
    nl_item nItem;
    std::string strText;
};

class DisplayForm {
  public:
    // Whether the pieces still describe the current locale's "%x %X".
    bool IsCurrent() const {
        if (!m_bBuilt)
            return false;
        for (const Dependency& d : m_arrDependencies) {
            const char* psz = nl_langinfo(d.nItem);
            if (!psz || d.strText != psz)
                return false;
        }
        return true;
    }

    void Build() {
        m_bBuilt = true;
        m_arrDependencies.clear();
        m_arrPieces.clear();
        m_bNeedsCodeset = false;
        m_bUsesAmPm = false;
        m_bCompiled = Compile(Item(D_FMT), 0) && AddLiteral(" ") && Compile(Item(T_FMT), 0);
        if (m_bCompiled && m_bUsesAmPm) {
            m_strAm = Widened(Item(AM_STR));
            m_strPm = Widened(Item(PM_STR));
        }
        if (m_bNeedsCodeset)
            Item(CODESET);
        m_nMaxLength = 0;
        for (const Piece& p : m_arrPieces)
            m_nMaxLength += MaxLength(p);
    }

    // false: the forms are left to strftime.
    bool IsCompiled() const { return m_bCompiled; }

    void Write(const std::tm& tm, std::wstring& out) const {
        // Into a buffer on the stack, then one assignment; a form too long for it (literals of
        // a strange locale) takes the string itself.
        wchar_t szText[128];
        if (m_nMaxLength > std::size(szText)) {
            out.clear();
            for (const Piece& p : m_arrPieces)
                Append(p, tm, out);
            return;
        }
        wchar_t* pEnd = szText;
        for (const Piece& p : m_arrPieces)
            pEnd = Put(p, tm, pEnd);
        out.assign(szText, pEnd);
    }

  private:
    // The longest text a piece writes: its literal, the AM/PM mark, or a number of up to 4 digits.
    std::size_t MaxLength(const Piece& p) const {
        if (p.eField == Field::Literal)
            return p.strLiteral.size();
        if (p.eField == Field::AmPm)
            return std::max(m_strAm.size(), m_strPm.size());
        return 4;
    }

    void Append(const Piece& p, const std::tm& tm, std::wstring& out) const {
        wchar_t sz[8];
        if (p.eField == Field::Literal)
            out += p.strLiteral;
        else if (p.eField == Field::AmPm)
            out += tm.tm_hour > 11 ? m_strPm : m_strAm;
        else
            out.append(sz, Put(p, tm, sz));
    }

    wchar_t* Put(const Piece& p, const std::tm& tm, wchar_t* pOut) const {
        const unsigned nHour12 =
            tm.tm_hour % 12 == 0 ? 12u : static_cast<unsigned>(tm.tm_hour % 12);
        switch (p.eField) {
            case Field::Literal:
                return std::copy(p.strLiteral.begin(), p.strLiteral.end(), pOut);
            case Field::Day:
                return Digits(pOut, static_cast<unsigned>(tm.tm_mday), 2, L'0');
            case Field::DaySpace:
                return Digits(pOut, static_cast<unsigned>(tm.tm_mday), 2, L' ');
            case Field::Month:
                return Digits(pOut, static_cast<unsigned>(tm.tm_mon + 1), 2, L'0');
            case Field::Year2:
                return Digits(pOut, static_cast<unsigned>((tm.tm_year % 100 + 100) % 100), 2, L'0');
            case Field::Year4:
                return Digits(pOut, static_cast<unsigned>(tm.tm_year + 1900), 4, L'0');
            case Field::Century:
                return Digits(pOut, static_cast<unsigned>((tm.tm_year + 1900) / 100), 2, L'0');
            case Field::Hour:
                return Digits(pOut, static_cast<unsigned>(tm.tm_hour), 2, L'0');
            case Field::HourSpace:
                return Digits(pOut, static_cast<unsigned>(tm.tm_hour), 2, L' ');
            case Field::Hour12:
                return Digits(pOut, nHour12, 2, L'0');
            case Field::Hour12Space:
                return Digits(pOut, nHour12, 2, L' ');
            case Field::Minute:
                return Digits(pOut, static_cast<unsigned>(tm.tm_min), 2, L'0');
            case Field::Second:
                return Digits(pOut, static_cast<unsigned>(tm.tm_sec), 2, L'0');
            case Field::YearDay:
                return Digits(pOut, static_cast<unsigned>(tm.tm_yday + 1), 3, L'0');
            case Field::WeekDay1:
                return Digits(pOut, static_cast<unsigned>((tm.tm_wday + 6) % 7 + 1), 1, L'0');
            case Field::WeekDay0:
                return Digits(pOut, static_cast<unsigned>(tm.tm_wday), 1, L'0');
            case Field::AmPm: {
                const std::wstring& str = tm.tm_hour > 11 ? m_strPm : m_strAm;
                return std::copy(str.begin(), str.end(), pOut);
            }
        }
        return pOut;
    }

    // Writes n (below 10,000) in at least nWidth digits, padded with cPad.
    static wchar_t* Digits(wchar_t* pOut, unsigned n, int nWidth, wchar_t cPad) {
        const int nDigits = n >= 1000 ? 4 : n >= 100 ? 3 : n >= 10 ? 2 : 1;
        for (int i = nDigits; i < nWidth; ++i)
            *pOut++ = cPad;
        for (int i = nDigits - 1; i >= 0; --i) {
            pOut[i] = static_cast<wchar_t>(L'0' + n % 10);
            n /= 10;
        }
        return pOut + nDigits;
    }

    // The locale's text of an item, noted as a dependency.
    const char* Item(nl_item nItem) {
        const char* psz = nl_langinfo(nItem);
        if (!psz)
            psz = "";
        for (const Dependency& d : m_arrDependencies)
            if (d.nItem == nItem)
                return psz;
        m_arrDependencies.push_back(Dependency{nItem, psz});
        return psz;
    }

    std::wstring Widened(const char* psz) {
        std::size_t n = std::strlen(psz);
        for (std::size_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(psz[i]) >= 0x80)
                m_bNeedsCodeset = true;  // its widening depends on the encoding
        std::wstring str;
        histview::detail::WidenLocaleText(psz, n, false, str);
        return str;
    }

    bool AddLiteral(const std::string& str) {
        if (str.empty())
            return true;
        std::wstring strWide = Widened(str.c_str());
        if (!m_arrPieces.empty() && m_arrPieces.back().eField == Field::Literal)
            m_arrPieces.back().strLiteral += strWide;
        else
            m_arrPieces.push_back(Piece{Field::Literal, std::move(strWide)});
        return true;
    }

    bool AddField(Field e) {
        m_arrPieces.push_back(Piece{e, {}});
        return true;
    }

    // Appends the pieces of one form; false when it holds a conversion not written here.
    bool Compile(const char* pszForm, int nDepth) {
        if (nDepth > 2)
            return false;
        std::string strLiteral;
        for (const char* p = pszForm; *p; ++p) {
            if (*p != '%') {
                strLiteral += *p;
                continue;
            }
            ++p;
            switch (*p) {
                case '%':
                    strLiteral += '%';
                    continue;
                case 'n':
                    strLiteral += '\n';
                    continue;
                case 't':
                    strLiteral += '\t';
                    continue;
                default:
                    break;
            }
            AddLiteral(strLiteral);
            strLiteral.clear();
            bool bOk = true;
            switch (*p) {
                case 'd':
                    bOk = AddField(Field::Day);
                    break;
                case 'e':
                    bOk = AddField(Field::DaySpace);
                    break;
                case 'm':
                    bOk = AddField(Field::Month);
                    break;
                case 'y':
                    bOk = AddField(Field::Year2);
                    break;
                case 'Y':
                    bOk = AddField(Field::Year4);
                    break;
                case 'C':
                    bOk = AddField(Field::Century);
                    break;
                case 'H':
                    bOk = AddField(Field::Hour);
                    break;
                case 'k':
                    bOk = AddField(Field::HourSpace);
                    break;
                case 'I':
                    bOk = AddField(Field::Hour12);
                    break;
                case 'l':
                    bOk = AddField(Field::Hour12Space);
                    break;
                case 'M':
                    bOk = AddField(Field::Minute);
                    break;
                case 'S':
                    bOk = AddField(Field::Second);
                    break;
                case 'j':
                    bOk = AddField(Field::YearDay);
                    break;
                case 'u':
                    bOk = AddField(Field::WeekDay1);
                    break;
                case 'w':
                    bOk = AddField(Field::WeekDay0);
                    break;
                case 'p':
                    m_bUsesAmPm = true;
                    bOk = AddField(Field::AmPm);
                    break;
                case 'D':
                    bOk = Compile("%m/%d/%y", nDepth + 1);
                    break;
                case 'F':
                    bOk = Compile("%Y-%m-%d", nDepth + 1);
                    break;
                case 'T':
                    bOk = Compile("%H:%M:%S", nDepth + 1);
                    break;
                case 'R':
                    bOk = Compile("%H:%M", nDepth + 1);
                    break;
                case 'r': {
                    const char* pszAmPm = Item(T_FMT_AMPM);
                    bOk = Compile(*pszAmPm ? pszAmPm : "%I:%M:%S %p", nDepth + 1);
                    break;
                }
                default:  // names, alternative forms, flags, widths, the end of the form
                    return false;
            }
            if (!bOk)
                return false;
        }
        return AddLiteral(strLiteral);
    }

    bool m_bBuilt = false;
    bool m_bCompiled = false;
    bool m_bUsesAmPm = false;
    bool m_bNeedsCodeset = false;
    std::vector<Dependency> m_arrDependencies;
    std::vector<Piece> m_arrPieces;
    std::wstring m_strAm, m_strPm;
    std::size_t m_nMaxLength = 0;  // the longest text the pieces write
};

void DisplayText(const std::tm& tmLocal, CString& strText) {
    thread_local DisplayForm t_form;
    if (!t_form.IsCurrent())
        t_form.Build();
    if (t_form.IsCompiled()) {
        t_form.Write(tmLocal, strText.str());
        return;
    }
    char szText[256];
    const std::size_t nLength = std::strftime(szText, sizeof(szText), "%x %X", &tmLocal);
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
