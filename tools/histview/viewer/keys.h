// The keys of the viewer's list: what each one does and how the help screen names it. The key
// dispatch, the help screen and the check against the manual all read this one table.
#pragma once

#include <string>
#include <vector>

#include "viewer/screen.h"

namespace histview_cli {

enum class Action {
    Quit,
    Help,
    Reconnect,
    SwitchMode,
    Redraw,
    CursorUp,
    CursorDown,
    PageUp,
    PageDown,
    First,
    Last,
    ColumnsLeft,
    ColumnsRight,
    Mouse,
    GoToPosition,
    GoToJob,
    Find,
    FindNext,
    FindPrevious,
    EditFilter,
    ClearFilter,
    Details,
    ReportFields,
    ChooseColumns,
    ToggleSelection,
    InvertSelection,
    ClearSelection,
    Delete,
    Mark,
    DeleteRange,
    FailedOnly,
    RunningOnly,
    DrillDown,
    Back,
    Copy,
    Export,
    TimeForm,
    Summary,
};

// One key as the terminal reports it and as the manual names it.
struct KeyName {
    bool bFunction;  // nCode is a KEY_* code
    unsigned nCode;
    const wchar_t* pszName;  // "PgDn", "k", "Ctrl-L", "mouse wheel"
};

struct KeyBinding {
    Action eAction;
    const wchar_t* pszSection;  // the help screen's heading this binding is listed under
    std::vector<KeyName> arrKeys;
    const wchar_t* pszHelp;
    bool bWithoutDatabase;  // works while no database answers
};

const std::vector<KeyBinding>& KeyTable();
// The binding of a key; null when the key has no meaning in the list.
const KeyBinding* FindBinding(const Key& key);
// The help screen's lines: each section's heading, then one line per binding.
std::vector<std::wstring> HelpLines();

}  // namespace histview_cli
