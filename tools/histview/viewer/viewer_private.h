// What the viewer's source files share and nothing else uses: the key tests of its screens.
#pragma once

#define NCURSES_WIDECHAR 1
#include <ncursesw/ncurses.h>

#include <chrono>
#include <string>

#include "shared/text.h"
#include "viewer/screen.h"

namespace histview_cli::viewer_detail {

using Clock = std::chrono::steady_clock;

// A details value: a time in ISO form, anything else as it is.
std::wstring DetailValue(const std::wstring& strColumn, const std::wstring& strValue);

// The local time of day, "HH:MM:SS".
std::wstring ClockTime(std::chrono::system_clock::time_point t);

inline bool IsKey(const Key& k, unsigned ch) {
    return !k.bFunction && k.nCode == ch;
}
inline bool IsFn(const Key& k, int code) {
    return k.bFunction && k.nCode == static_cast<unsigned>(code);
}
inline bool IsEnter(const Key& k) {
    return IsKey(k, L'\r') || IsKey(k, L'\n') || IsFn(k, KEY_ENTER);
}
inline bool IsEscape(const Key& k) {
    return IsKey(k, 27) || IsKey(k, L'q') || IsKey(k, 3);
}

}  // namespace histview_cli::viewer_detail
