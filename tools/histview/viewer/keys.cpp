/*
 * Holds a static table that ties key codes to actions, help texts and section headings, and
 * derives two things from it. FindBinding walks the table to turn a key read from the terminal
 * into its row, and HelpLines walks it in the same order to build the help text. Row order
 * therefore matters to both: the first matching key wins, and rows of one section have to stand
 * together. Adding or moving a key is a change to the table alone, with no second list here to
 * keep in step.
 */
#include "viewer/keys.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/ncurses.h>

#include <algorithm>

namespace histview_cli {

namespace {

// For keys that arrive as a character, control characters included: Ctrl plus a letter gives the
// letter's place in the alphabet, so Ctrl-B is 2 and Ctrl-U is 21. The name is kept as a bare
// pointer, so it has to outlive the table, as a string literal does.
KeyName Ch(wchar_t ch, const wchar_t* pszName) {
    return {false, static_cast<unsigned>(ch), pszName};
}
// For keys that ncurses reports as a KEY_* code; the flag set here keeps them apart from
// characters with the same number.
KeyName Fn(int nCode, const wchar_t* pszName) {
    return {true, static_cast<unsigned>(nCode), pszName};
}

}  // namespace

// Built on the first call and never changed afterwards, so references and pointers into it stay
// valid until the program exits. FindBinding relies on this when it returns the address of a row.
const std::vector<KeyBinding>& KeyTable() {
    // Enter and Backspace are listed under several codes because terminals and input modes differ
    // in what they send; the codes share one name so that the help shows it once.
    static const std::vector<KeyBinding> arr = {
        {Action::CursorUp, L"Moving", {Fn(KEY_UP, L"Up"), Ch(L'k', L"k")}, L"the cursor up", false},
        {Action::CursorDown,
         L"Moving",
         {Fn(KEY_DOWN, L"Down"), Ch(L'j', L"j")},
         L"the cursor down (the list scrolls at the edges)",
         false},
        // Ctrl-B/Ctrl-F and Ctrl-U/Ctrl-D as in less and vi; b as in less (Space selects here)
        {Action::PageUp,
         L"Moving",
         {Fn(KEY_PPAGE, L"PgUp"), Ch(2, L"Ctrl-B"), Ch(21, L"Ctrl-U"), Ch(L'b', L"b")},
         L"a page up",
         false},
        {Action::PageDown,
         L"Moving",
         {Fn(KEY_NPAGE, L"PgDn"), Ch(6, L"Ctrl-F"), Ch(4, L"Ctrl-D")},
         L"a page down",
         false},
        {Action::First,
         L"Moving",
         {Fn(KEY_HOME, L"Home"), Ch(L'g', L"g")},
         L"the newest records",
         false},
        {Action::Last,
         L"Moving",
         {Fn(KEY_END, L"End"), Ch(L'G', L"G")},
         L"the oldest records",
         false},
        {Action::GoToPosition, L"Moving", {Ch(L':', L":")}, L"go to a position", false},
        {Action::GoToJob, L"Moving", {Ch(L'#', L"#")}, L"go to a job number", false},
        {Action::ColumnsLeft,
         L"Moving",
         {Fn(KEY_LEFT, L"Left"), Ch(L'h', L"h")},
         L"shift the columns left",
         false},
        {Action::ColumnsRight,
         L"Moving",
         {Fn(KEY_RIGHT, L"Right"), Ch(L'l', L"l")},
         L"shift the columns right",
         false},
        {Action::Mouse,
         L"Moving",
         {Fn(KEY_MOUSE, L"mouse wheel")},
         L"scroll; a click puts the cursor on the row",
         false},
        // F3 as in htop and mc
        {Action::Find,
         L"Finding",
         {Ch(L'/', L"/"), Fn(KEY_F(3), L"F3")},
         L"find a name or label containing a text, from the cursor on",
         false},
        {Action::FindNext, L"Finding", {Ch(L'n', L"n")}, L"the next match", false},
        {Action::FindPrevious, L"Finding", {Ch(L'N', L"N")}, L"the previous match", false},
        {Action::EditFilter,
         L"Finding",
         {Ch(L'f', L"f"), Fn(KEY_F(4), L"F4")},
         L"edit the filter",
         false},
        {Action::ClearFilter, L"Finding", {Ch(L'F', L"F")}, L"clear the filter", false},
        {Action::FailedOnly, L"Finding", {Ch(L'e', L"e")}, L"failed only (again: off)", false},
        {Action::RunningOnly, L"Finding", {Ch(L'w', L"w")}, L"running only (again: off)", false},
        {Action::Details,
         L"Records",
         {Ch(L'\r', L"Enter"), Ch(L'\n', L"Enter"), Fn(KEY_ENTER, L"Enter")},
         L"details of the record at the cursor",
         false},
        {Action::ReportFields,
         L"Records",
         {Ch(L'a', L"a")},
         L"the job's application report fields",
         false},
        {Action::ChooseColumns, L"Records", {Ch(L'c', L"c")}, L"choose the columns", false},
        {Action::DrillDown,
         L"Records",
         {Ch(L'J', L"J")},
         L"a request's jobs; a job's request",
         false},
        {Action::Back,
         L"Records",
         {Fn(KEY_BACKSPACE, L"Backspace"), Ch(127, L"Backspace"), Ch(L'<', L"<")},
         L"back to where J left (position and filter)",
         false},
        {Action::Copy,
         L"Records",
         {Ch(L'y', L"y")},
         L"copy the row at the cursor (a field in the details)",
         false},
        {Action::Export,
         L"Records",
         {Ch(L'x', L"x")},
         L"export the filtered list to a CSV or JSON lines file",
         false},
        {Action::TimeForm, L"Records", {Ch(L't', L"t")}, L"times: ISO or relative (5m ago)", false},
        {Action::Summary,
         L"Records",
         {Ch(L'o', L"o")},
         L"summary: counts by status, application and hour; Enter filters by a line",
         false},
        {Action::SwitchMode,
         L"Records",
         {Ch(L'\t', L"Tab"), Fn(KEY_BTAB, L"Tab")},
         L"the other history",
         true},
        {Action::ToggleSelection,
         L"Selecting and deleting (each delete asks first)",
         {Ch(L' ', L"Space")},
         L"select or unselect",
         false},
        {Action::InvertSelection,
         L"Selecting and deleting (each delete asks first)",
         {Ch(L'i', L"i")},
         L"invert the selection",
         false},
        {Action::ClearSelection,
         L"Selecting and deleting (each delete asks first)",
         {Ch(L'u', L"u")},
         L"clear the selection",
         false},
        {Action::Delete,
         L"Selecting and deleting (each delete asks first)",
         {Ch(L'd', L"d"), Fn(KEY_DC, L"Delete")},
         L"delete the selection, or the record at the cursor",
         false},
        {Action::Mark,
         L"Selecting and deleting (each delete asks first)",
         {Ch(L'm', L"m")},
         L"mark one end of a range",
         false},
        {Action::DeleteRange,
         L"Selecting and deleting (each delete asks first)",
         {Ch(L'R', L"R")},
         L"delete from the mark to the cursor, under the filter",
         false},
        {Action::Reconnect,
         L"Other",
         {Ch(L'r', L"r")},
         L"reconnect (a new view; same position and filter)",
         true},
        {Action::Redraw, L"Other", {Ch(12, L"Ctrl-L")}, L"redraw", true},
        {Action::Help, L"Other", {Ch(L'?', L"?"), Fn(KEY_F(1), L"F1")}, L"this help", true},
        {Action::Quit,
         L"Other",
         {Ch(L'q', L"q"), Fn(KEY_F(10), L"F10"), Ch(3, L"Ctrl-C")},
         L"quit",
         true},
    };
    return arr;
}

// Compares the flag as well as the number, since the two kinds of code overlap: KEY_DOWN is 258,
// and so is the character U+0102. Without the flag, typing that letter would move the cursor. If
// two rows listed the same key, the later one would never be reached.
const KeyBinding* FindBinding(const Key& key) {
    for (const KeyBinding& b : KeyTable())
        for (const KeyName& k : b.arrKeys)
            if (k.bFunction == key.bFunction && k.nCode == key.nCode)
                return &b;
    // Unlisted codes end here, among them KEY_RESIZE, which ncurses delivers like a key press.
    return nullptr;
}

std::vector<std::wstring> HelpLines() {
    std::vector<std::wstring> arrLines;
    // Null stands for no heading yet; it is tested first below, because a std::wstring must not be
    // built from a null pointer.
    const wchar_t* pszSection = nullptr;
    for (const KeyBinding& b : KeyTable()) {
        // Compares the text and not the pointers, since equal literals need not share an address.
        // Only the previous row's section is remembered, so a section split in the table would get
        // its heading twice.
        if (!pszSection || std::wstring(pszSection) != b.pszSection)
            arrLines.push_back(pszSection = b.pszSection);
        // Names without repeats, in table order: the three codes for Enter give a single "Enter",
        // and Tab with its KEY_BTAB form gives a single "Tab".
        std::vector<std::wstring> arrNames;
        for (const KeyName& k : b.arrKeys)
            if (std::find(arrNames.begin(), arrNames.end(), k.pszName) == arrNames.end())
                arrNames.push_back(k.pszName);
        std::wstring strKeys;
        for (const auto& s : arrNames)
            strKeys += (strKeys.empty() ? L"" : L", ") + s;
        // Pads the names to 17 characters so that the help texts line up, but leaves at least one
        // space after longer ones. "Up, k" grows from 5 to 17, while "PgUp, Ctrl-B, Ctrl-U, b" has
        // 23 and becomes 24, which pushes its help text to the right instead of cutting the names.
        strKeys.resize(std::max<std::size_t>(strKeys.size() + 1, 17), L' ');
        arrLines.push_back(L"  " + strKeys + b.pszHelp);
    }
    return arrLines;
}

}  // namespace histview_cli
