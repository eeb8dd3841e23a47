// The terminal screen of the viewer: ncursesw set up for wide characters, mouse wheel and resize,
// and the few drawing and input primitives the viewer needs. One Screen at a time.
#pragma once

#include <optional>
#include <string>

namespace histview_cli {

struct Key {
    bool bFunction = false;  // a KEY_* code (arrows, F-keys, KEY_RESIZE, KEY_MOUSE, ...)
    unsigned nCode = 0;      // the character or the KEY_* code
};

class Screen {
  public:
    Screen();   // initscr and the modes; the terminal is restored by the destructor
    ~Screen();  // endwin
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    int Rows() const;
    int Cols() const;

    void Clear();
    // Writes the text cut or padded to nWidth columns at (y, x); nothing outside the screen.
    void Put(int y, int x, const std::wstring& str, int nWidth, int nAttr = 0);
    void PutChar(int y, int x, wchar_t ch, int nAttr = 0);
    void Show();  // refresh

    // Waits up to nTimeoutMs for a key (0: no wait, negative: forever).
    std::optional<Key> ReadKey(int nTimeoutMs);
    // Puts a key back, to be read next (a key read early while something else runs).
    void UngetKey(const Key& key);
    // The mouse wheel: -1 up, +1 down, 0 for any other mouse event; the row of a click in *pRow.
    int MouseWheel(int* pRow);

    // A line editor on row y: returns the text on Enter, nothing on Escape.
    std::optional<std::wstring> Prompt(int y, const std::wstring& strLabel,
                                       const std::wstring& strInitial);
    // A yes/no question on row y: true for y or Y.
    bool Confirm(int y, const std::wstring& strQuestion);

    static int Reverse();
    static int Bold();
    static int Underline();

    // How a row or cell is toned: by colour where the terminal has colours and NO_COLOR is not
    // set (failed red, running cyan), otherwise by weight (failed bold, running unchanged: its
    // status text marks it).
    enum class Tone { Normal, Failed, Running };
    static int ToneAttr(Tone eTone);
    static bool Colours();
};

}  // namespace histview_cli
