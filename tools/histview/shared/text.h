// Text helpers of the histview tool: locale conversions, display widths and local time texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <histview/histview.h>

namespace histview_cli {

// Selects the user's locale; when its character set cannot hold every character (the "C" locale),
// falls back to C.UTF-8 for the character type so that wide texts survive the round trip.
void SetUpLocale();

// Conversions through the locale's multibyte encoding. Characters that do not convert become '?'.
std::string Narrow(const std::wstring& str);
std::wstring Widen(const std::string& str);

// Where a text stops being UTF-8 (the offset of the first byte of a malformed, overlong, surrogate
// or out-of-range sequence); nothing when all of it is.
std::optional<std::size_t> FirstInvalidUtf8(const std::string& str);

// Columns a text takes on a terminal (control characters count as one, shown as '?').
int DisplayWidth(const std::wstring& str);
// The longest prefix that fits nWidth columns, padded with blanks to exactly nWidth.
std::wstring FitWidth(const std::wstring& str, int nWidth);

// Time values of the library: seconds since 1901-01-01 00:00:00 UTC.
// Parses a local date and time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" (a 'T'
// may stand for the blank). Nothing on failure or outside the range of a time value.
std::optional<DWORD> ParseLocalTime(const std::wstring& str);
// A time as the user writes it: a local date and time as above, or relative to nNow: "24h", "30m",
// "7d", "2w" (that long before nNow), "today" or "yesterday" (local midnight). Nothing otherwise.
std::optional<DWORD> ParseTimeArgument(const std::wstring& str, DWORD nNow);
// A time text the library shows (the locale's date and time, "%x %X") back as a time value.
std::optional<DWORD> ParseDisplayTime(const std::wstring& str);
// "YYYY-MM-DD HH:MM:SS" of the local time.
std::wstring FormatLocalTime(DWORD nSeconds);
// The time value of now.
DWORD NowTimeValue();
// ISO 8601 with the local zone's offset at that time: "2024-03-01T10:00:00+01:00".
std::wstring FormatIsoTime(DWORD nSeconds);
// A duration for a list cell: "45s", "3m 07s", "2h 05m", "3d 04h".
std::wstring FormatDuration(long long nSeconds);

// A decimal number that fills the whole text (blanks around allowed); nothing otherwise.
std::optional<long long> ParseInteger(const std::wstring& str);
// A duration in whole seconds: "90", "90s", "5m", "2h", "1d" (blanks around allowed), at most
// 4294967295 seconds; nothing otherwise.
std::optional<unsigned> ParseDurationSeconds(const std::wstring& str);
// "MIN..MAX" of two durations, either side empty (unbounded), or one duration alone (at least it).
std::optional<std::pair<std::optional<unsigned>, std::optional<unsigned>>> ParseDurationRange(
    const std::wstring& str);
// 1234567 -> "1,234,567".
std::wstring GroupDigits(long long n);
// "1 record", "1,234 records": the count grouped and the word in the plural it needs.
std::wstring Plural(long long n, const wchar_t* pszWord);

// Removes blanks at both ends.
std::wstring Trim(const std::wstring& str);
// The names of a comma-separated list, each trimmed; empty names are dropped.
std::vector<std::wstring> SplitList(const std::wstring& str);

}  // namespace histview_cli
