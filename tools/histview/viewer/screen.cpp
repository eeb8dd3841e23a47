/*
 * Runs the ncurses session for the viewer: the constructor switches the terminal into its modes
 * and the destructor leaves them, so the other calls belong in between. Text goes through Put into
 * the curses buffer and reaches the terminal at the next refresh. Input comes through ReadKey, on
 * which Prompt and Confirm run their own blocking loops.
 */
#include "viewer/screen.h"

// Must precede the ncurses header, which declares its wide-character functions depending on it.
#define NCURSES_WIDECHAR 1
#include <ncursesw/ncurses.h>

#include <cstdlib>

#include "shared/text.h"

namespace histview_cli {

namespace {

// Set by the constructor and read by ToneAttr; until then tones use the colourless form.
bool s_bColours = false;

// NO_COLOR set to any non-empty value turns colours off (no-color.org).
bool ColoursWanted() {
    const char* psz = std::getenv("NO_COLOR");
    return !(psz && *psz);
}

}  // namespace

Screen::Screen() {
    initscr();
    s_bColours = ColoursWanted() && has_colors();
    if (s_bColours) {
        start_color();
        use_default_colors();
        // Pairs 1 and 2 are the ones ToneAttr uses; -1 is the terminal's own background, accepted
        // only after use_default_colors.
        init_pair(1, COLOR_RED, -1);
        init_pair(2, COLOR_CYAN, -1);
    }
    raw();  // Ctrl-C arrives as a key, so that the terminal is always restored
    noecho();
    keypad(stdscr, TRUE);
    // Keeps Enter as a carriage return instead of turning it into a newline.
    nonl();
    // With keypad on, ncurses waits after Esc to see whether a key sequence follows; 25 ms keeps a
    // lone Esc quick.
    set_escdelay(25);
    curs_set(0);
    mousemask(
        BUTTON1_CLICKED | BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON4_PRESSED | BUTTON5_PRESSED,
        nullptr);
    mouseinterval(0);
}

Screen::~Screen() {
    endwin();
}

int Screen::Rows() const {
    return LINES;
}
int Screen::Cols() const {
    return COLS;
}

void Screen::Clear() {
    erase();
}

// Clips instead of wrapping: at 80 columns, x 70 with width 20 is cut to 10.
void Screen::Put(int y, int x, const std::wstring& str, int nWidth, int nAttr) {
    if (y < 0 || y >= LINES || x < 0 || x >= COLS || nWidth <= 0)
        return;
    if (x + nWidth > COLS)
        nWidth = COLS - x;
    std::wstring s = FitWidth(str, nWidth);
    if (nAttr)
        attron(static_cast<attr_t>(nAttr));
    // The last cell of the screen cannot be written without scrolling on some terminals.
    if (y == LINES - 1 && x + nWidth == COLS && !s.empty()) {
        // The check for an empty string matters here, as a count of -1 would mean the whole
        // string. The last character is then inserted, which does not advance the cursor.
        mvaddnwstr(y, x, s.c_str(), static_cast<int>(s.size()) - 1);
        mvins_nwstr(y, COLS - 1, s.c_str() + s.size() - 1, 1);
    } else {
        mvaddnwstr(y, x, s.c_str(), static_cast<int>(s.size()));
    }
    if (nAttr)
        attroff(static_cast<attr_t>(nAttr));
}

void Screen::PutChar(int y, int x, wchar_t ch, int nAttr) {
    Put(y, x, std::wstring(1, ch), 1, nAttr);
}

void Screen::Show() {
    refresh();
}

// A negative timeout waits without limit, and zero only polls.
std::optional<Key> Screen::ReadKey(int nTimeoutMs) {
    timeout(nTimeoutMs);
    wint_t ch = 0;
    int r = get_wch(&ch);
    if (r == ERR)
        return std::nullopt;
    return Key{r == KEY_CODE_YES, static_cast<unsigned>(ch)};
}

// Uses the call that matches the kind of key, so that ReadKey returns it with the same flag.
void Screen::UngetKey(const Key& key) {
    if (key.bFunction)
        ungetch(static_cast<int>(key.nCode));
    else
        unget_wch(static_cast<wchar_t>(key.nCode));
}

// Call after KEY_MOUSE was read, since getmouse takes the queued event. Returns -1 for wheel up, 1
// for wheel down and 0 otherwise; the row is set for other events too.
int Screen::MouseWheel(int* pRow) {
    MEVENT ev;
    if (getmouse(&ev) != OK)
        return 0;
    if (pRow)
        *pRow = ev.y;
    if (ev.bstate & BUTTON4_PRESSED)
        return -1;
    if (ev.bstate & BUTTON5_PRESSED)
        return 1;
    return 0;
}

// Enter returns the text, even when empty; cancelling returns nullopt, so callers can tell the two
// apart.
std::optional<std::wstring> Screen::Prompt(int y, const std::wstring& strLabel,
                                           const std::wstring& strInitial) {
    std::wstring str = strInitial;
    curs_set(1);
    std::optional<std::wstring> result;
    for (;;) {
        int nLabel = DisplayWidth(strLabel);
        Put(y, 0, strLabel + str, COLS, 0);
        int x = nLabel + DisplayWidth(str);
        move(y, x < COLS ? x : COLS - 1);
        refresh();
        auto k = ReadKey(-1);
        if (!k)
            continue;
        if (!k->bFunction && (k->nCode == L'\r' || k->nCode == L'\n')) {
            result = str;
            break;
        }
        if (!k->bFunction && (k->nCode == 27 || k->nCode == 3 || k->nCode == 7))
            break;  // Esc, ^C, ^G
        if ((k->bFunction && k->nCode == KEY_BACKSPACE) ||
            (!k->bFunction && (k->nCode == 127 || k->nCode == 8))) {
            if (!str.empty())
                str.pop_back();
        } else if (!k->bFunction && k->nCode == 21) {  // ^U
            str.clear();
        } else if (!k->bFunction && k->nCode >= 32) {
            str += static_cast<wchar_t>(k->nCode);
        }
    }
    curs_set(0);
    Put(y, 0, L"", COLS, 0);
    return result;
}

// Only y or Y confirms; other keys decline, except a resize, which keeps waiting.
bool Screen::Confirm(int y, const std::wstring& strQuestion) {
    Put(y, 0, strQuestion + L" (y/n)", COLS, static_cast<int>(A_BOLD));
    refresh();
    for (;;) {
        auto k = ReadKey(-1);
        if (!k || k->bFunction) {
            if (k && k->nCode == KEY_RESIZE)
                continue;
            if (k)
                break;
            continue;
        }
        bool bYes = k->nCode == L'y' || k->nCode == L'Y';
        Put(y, 0, L"", COLS, 0);
        return bYes;
    }
    Put(y, 0, L"", COLS, 0);
    return false;
}

// Without colours a failed row is still bold, but a running one looks like the rest.
int Screen::ToneAttr(Tone eTone) {
    switch (eTone) {
        case Tone::Failed:
            return static_cast<int>(s_bColours ? COLOR_PAIR(1) : A_BOLD);
        case Tone::Running:
            return static_cast<int>(s_bColours ? COLOR_PAIR(2) : 0);
        default:
            return 0;
    }
}

bool Screen::Colours() {
    return s_bColours;
}

int Screen::Reverse() {
    return static_cast<int>(A_REVERSE);
}
int Screen::Bold() {
    return static_cast<int>(A_BOLD);
}
int Screen::Underline() {
    return static_cast<int>(A_UNDERLINE);
}

}  // namespace histview_cli
