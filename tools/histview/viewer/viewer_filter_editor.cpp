// The filter editor: the list criteria and bounds of the shown history, checked before they are
// written to the view's filter.
#include "viewer/viewer.h"

#include <algorithm>

#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

namespace {

// The reverse of SetList: the names become one line of text for the editor, and an empty list
// becomes an empty text.
std::wstring JoinList(RWTValSlist<RWWString>* pList) {
    std::wstring str;
    for (const auto& s : *pList)
        str += (str.empty() ? L"" : L", ") + s.str();
    return str;
}

// Replaces the whole list; without the clear, names removed in the editor would stay in the
// filter.
void SetList(RWTValSlist<RWWString>* pList, const std::wstring& str) {
    pList->clear();
    for (const auto& s : SplitList(str))
        pList->append(CString(s));
}

// The numbers index arrStates in EditFilter, so their order must match its texts. Whatever is
// neither off nor only counts as hide.
int ListState(FilterState e) {
    return e == FILTER_OFF ? 0 : (e == FILTER_ONLY ? 1 : 2);
}

// The reverse of ListState, used for the lists and for the running jobs choice.
FilterState ListFilterState(int n) {
    return n == 0 ? FILTER_OFF : (n == 1 ? FILTER_ONLY : FILTER_HIDE);
}

// The editable criteria: list criteria (state and two lists), bounds (on/off and a value).
struct ListCrit {
    std::wstring strLabel;
    // 0 off, 1 only the listed, 2 hide the listed. The values 1 and 2 are also the positions of
    // the two text rows under the state row, which EditFilter relies on.
    int nState;
    // Both texts are kept whatever the state, so switching the state back and forth loses nothing
    // that was typed.
    std::wstring strOnly, strHide;
};
// The value stays as text while it is edited and becomes a number in ParseBounds. With none of the
// three kind flags set, it is a whole number.
struct BoundCrit {
    std::wstring strLabel;
    bool bOn;
    std::wstring strValue;
    bool bTime;
    bool bText = false;      // a text that names or labels contain, taken as typed
    bool bDuration = false;  // seconds, or 90s, 5m, 2h, 1d
};

// Both histories filter on the application and on the request label the same way.
template <class F>
void ReadLists(F& f, std::vector<ListCrit>& arrLists) {
    // WriteLists finds the criteria by index, application at 0 and request label at 1, so the
    // order here must not change alone.
    arrLists.push_back({L"Application", ListState(f.GetAppFilter()), JoinList(f.GetOnlyAppList()),
                        JoinList(f.GetHideAppList())});
    arrLists.push_back({L"Request label", ListState(f.GetReqFilter()), JoinList(f.GetOnlyReqList()),
                        JoinList(f.GetHideReqList())});
}

// A criterion whose list that counts is empty would be on while it keeps every row: it is written
// as off, so that "filter ON" always means that something is filtered.
int EffectiveState(const ListCrit& l) {
    // Only the list that the state uses is looked at: with state 1, an empty only list and "CRM"
    // in the hide list, the result is 0.
    const std::wstring& str = l.nState == 1 ? l.strOnly : l.strHide;
    return l.nState != 0 && SplitList(str).empty() ? 0 : l.nState;
}

// Writes both lists even when the criterion is off, so that their names are there when the editor
// is opened again.
template <class F>
void WriteLists(const std::vector<ListCrit>& arrLists, F& f) {
    SetList(f.GetOnlyAppList(), arrLists[0].strOnly);
    SetList(f.GetHideAppList(), arrLists[0].strHide);
    f.SetAppFilter(ListFilterState(EffectiveState(arrLists[0])));
    SetList(f.GetOnlyReqList(), arrLists[1].strOnly);
    SetList(f.GetHideReqList(), arrLists[1].strHide);
    f.SetReqFilter(ListFilterState(EffectiveState(arrLists[1])));
}

// The contains criteria of both histories, after the bounds.
template <class F>
void ReadContains(const F& f, std::vector<BoundCrit>& arrBounds) {
    // The last two values are bTime and bText: these bounds hold plain text, which ParseBounds
    // does not check.
    arrBounds.push_back({L"Application contains", f.GetAppContainsFilter() != FILTER_OFF,
                         f.GetAppContainsText().str(), false, true});
    arrBounds.push_back({L"Label contains", f.GetReqContainsFilter() != FILTER_OFF,
                         f.GetReqContainsText().str(), false, true});
}

template <class F>
void WriteContains(const BoundCrit& app, const BoundCrit& label, F& f) {
    // The text is stored even when the criterion is off, but an empty text cannot switch it on.
    f.SetAppContainsText(app.strValue.c_str());
    f.SetAppContainsFilter(app.bOn && !app.strValue.empty() ? FILTER_ONLY : FILTER_OFF);
    f.SetReqContainsText(label.strValue.c_str());
    f.SetReqContainsFilter(label.bOn && !label.strValue.empty() ? FILTER_ONLY : FILTER_OFF);
}

// The value of every bound, in their order. A bound that is on must parse; one that is off keeps
// its text, and its value when the text parses. On the first that does not, false with a note.
bool ParseBounds(const std::vector<BoundCrit>& arrBounds, std::vector<DWORD>& arrValues,
                 std::wstring& strNote) {
    // Adds exactly one value per bound, 0 for a text, so that arrValues and arrBounds share their
    // indexes. EditFilter picks the values by those numbers.
    for (const auto& b : arrBounds) {
        DWORD n = 0;
        if (b.bText) {
        } else if (b.bOn || !b.strValue.empty()) {
            // A duration becomes seconds, so "5m" is stored as 300.
            if (b.bDuration) {
                auto d = ParseDurationSeconds(b.strValue);
                if (!d && b.bOn) {
                    strNote = b.strLabel + L": '" + b.strValue +
                              L"' is not a duration (seconds, or 90s, 5m, 2h, 1d)";
                    return false;
                }
                n = d.value_or(0);
            } else if (b.bTime) {
                // A relative time such as 24h is counted back from now and stored as a fixed
                // moment, so it does not move on while the filter stays in use.
                auto t = ParseTimeArgument(b.strValue, NowTimeValue());
                if (!t && b.bOn) {
                    strNote = b.strLabel + L": '" + b.strValue +
                              L"' is not a local time YYYY-MM-DD[ HH:MM[:SS]], nor 24h, 7d, "
                              L"today, yesterday";
                    return false;
                }
                n = t.value_or(0);
            } else {
                auto v = ParseInteger(b.strValue);
                // The range is checked before the value is narrowed to a DWORD: 4294967296 would
                // otherwise become 0 in a bound that is on.
                if ((!v || *v < 0 || *v > 0xFFFFFFFFLL) && b.bOn) {
                    strNote = b.strLabel + L": '" + b.strValue +
                              L"' is not a number from 0 to 4294967295";
                    return false;
                }
                n = v ? static_cast<DWORD>(*v) : 0;
            }
        }
        arrValues.push_back(n);
    }
    return true;
}

}  // namespace

// Edits local copies and texts, and writes to the view only on 'a' or F2. The key loop redraws all
// rows on each pass, and a value that does not parse keeps the editor open with a note.
void Viewer::EditFilter() {
    CJobAbstraction& view = m_pSession->View();
    // Whole copies are taken and later written back whole, so settings that have no row in the
    // editor keep their values.
    JobFilter jf = *view.GetJobFilter();
    ReqFilter rf = *view.GetReqFilter();
    bool bJob = m_nMode == JOB_MODE;

    std::vector<ListCrit> arrLists;
    std::vector<BoundCrit> arrBounds;
    int nLastError = 0;  // 0 off, 1 with an error, 2 without
    int nRunning = 0;    // 0 off, 1 only running jobs, 2 hide them
    // A time value of 0 means that none was set and shows as an empty text.
    auto timeText = [](DWORD n) { return n ? FormatLocalTime(n) : std::wstring(); };
    // A bound never set shows no number, so that typing one does not append to a "0".
    auto numberText = [](FilterState e, unsigned n) {
        // A 0 in a bound that is on is a real limit and is shown.
        return e == FILTER_OFF && n == 0 ? std::wstring() : std::to_wstring(n);
    };
    if (bJob) {
        ReadLists(jf, arrLists);
        // The order of these calls fixes the indexes used when the filter is written: 0 to 3
        // numbers, 4 to 7 times, 8 and 9 the contains texts, 10 to 12 the rest. A bound inserted
        // in between shifts those after it, so both places must change together.
        arrBounds.push_back({L"Job number below", jf.GetJobIdBeforeFilter() != FILTER_OFF,
                             numberText(jf.GetJobIdBeforeFilter(), jf.GetJobIdBeforeValue()),
                             false});
        arrBounds.push_back({L"Job number above", jf.GetJobIdAfterFilter() != FILTER_OFF,
                             numberText(jf.GetJobIdAfterFilter(), jf.GetJobIdAfterValue()), false});
        arrBounds.push_back({L"Transaction below", jf.GetTrnIdBeforeFilter() != FILTER_OFF,
                             numberText(jf.GetTrnIdBeforeFilter(), jf.GetTrnIdBeforeValue()),
                             false});
        arrBounds.push_back({L"Transaction above", jf.GetTrnIdAfterFilter() != FILTER_OFF,
                             numberText(jf.GetTrnIdAfterFilter(), jf.GetTrnIdAfterValue()), false});
        arrBounds.push_back({L"Started before", jf.GetStartBeforeFilter() != FILTER_OFF,
                             timeText(jf.GetStartBeforeValue()), true});
        arrBounds.push_back({L"Started after", jf.GetStartAfterFilter() != FILTER_OFF,
                             timeText(jf.GetStartAfterValue()), true});
        arrBounds.push_back({L"Ended before", jf.GetEndBeforeFilter() != FILTER_OFF,
                             timeText(jf.GetEndBeforeValue()), true});
        arrBounds.push_back({L"Ended after", jf.GetEndAfterFilter() != FILTER_OFF,
                             timeText(jf.GetEndAfterValue()), true});
        ReadContains(jf, arrBounds);
        // The additions after the contains texts (indexes 10 to 12).
        arrBounds.push_back({L"Duration at least", jf.GetDurationMinFilter() != FILTER_OFF,
                             numberText(jf.GetDurationMinFilter(), jf.GetDurationMinValue()), false,
                             false, true});
        arrBounds.push_back({L"Duration at most", jf.GetDurationMaxFilter() != FILTER_OFF,
                             numberText(jf.GetDurationMaxFilter(), jf.GetDurationMaxValue()), false,
                             false, true});
        arrBounds.push_back({L"Request id", jf.GetRequestIdFilter() != FILTER_OFF,
                             jf.GetRequestIdText().str(), false, true});
        nRunning = ListState(jf.GetRunningFilter());
        // The filter holds a value to leave out: filter on with value 0 keeps the jobs with an
        // error, and another value stands for the jobs without.
        nLastError =
            jf.GetLastErrorFilter() == FILTER_OFF ? 0 : (jf.GetLastErrorValue() == 0 ? 1 : 2);
    } else {
        ReadLists(rf, arrLists);
        // The request history has its own numbering: 0 and 1 the times, 2 and 3 the contains
        // texts, 4 and 5 the statuses.
        arrBounds.push_back({L"Submitted before", rf.GetSubmitBeforeFilter() != FILTER_OFF,
                             timeText(rf.GetSubmitBeforeValue()), true});
        arrBounds.push_back({L"Submitted after", rf.GetSubmitAfterFilter() != FILTER_OFF,
                             timeText(rf.GetSubmitAfterValue()), true});
        ReadContains(rf, arrBounds);
        // The Status texts (indexes 4 and 5), names separated by commas.
        arrBounds.push_back({L"Status, only", rf.GetStatusFilter() == FILTER_ONLY,
                             JoinList(rf.GetOnlyStatusList()), false, true});
        // One status filter is shown as two bounds, and at most one of them is on when the editor
        // opens.
        arrBounds.push_back(
            {L"Status, hide",
             rf.GetStatusFilter() != FILTER_OFF && rf.GetStatusFilter() != FILTER_ONLY,
             JoinList(rf.GetHideStatusList()), false, true});
    }
    // Rows of the editor: per list criterion 3 (state, only, hide), then the bounds, then last
    // error.
    int nRows =
        static_cast<int>(arrLists.size()) * 3 + static_cast<int>(arrBounds.size()) + (bJob ? 2 : 0);
    // Counts rows from 0 to nRows - 1. Jobs have 6 list rows, 13 bounds and 2 choices, 21 in all;
    // requests have 6 and 6, which makes 12.
    int nSel = 0;
    std::wstring strNote;
    // Each of the three arrays is indexed by a state from 0 to 2, so the order of the texts is
    // part of the meaning.
    static const wchar_t* arrStates[] = {L"off", L"only the listed", L"hide the listed"};
    static const wchar_t* arrErrors[] = {L"off", L"only jobs with an error (LastError not 0)",
                                         L"only jobs without (LastError 0)"};
    static const wchar_t* arrRunning[] = {L"off", L"only running jobs (no end time)",
                                          L"hide running jobs"};
    for (;;) {
        m_screen.Clear();
        int W = m_screen.Cols(), H = m_screen.Rows();
        m_screen.Put(0, 0,
                     std::wstring(L" Filter of the ") + (bJob ? L"job" : L"request") + L" history",
                     W, Screen::Reverse());
        int y = 2;
        int nRow = 0;
        // Draws one row and moves on both the screen line and the row number. The calls below must
        // come in the order that the key handling assumes when it turns nSel back into a
        // criterion.
        auto line = [&](const std::wstring& strLabel, const std::wstring& strValue) {
            int a = nRow == nSel ? Screen::Reverse() : 0;
            m_screen.Put(y, 2, FitWidth(strLabel, 22) + strValue, W - 3, a);
            ++y;
            ++nRow;
        };
        for (auto& l : arrLists) {
            line(l.strLabel, L"[" + std::wstring(arrStates[l.nState]) + L"]");
            line(L"  only these", l.strOnly);
            line(L"  hide these", l.strHide);
        }
        // The value is shown for a bound that is off too, since it is kept and can be switched on
        // again.
        for (auto& b : arrBounds)
            line(b.strLabel, std::wstring(b.bOn ? L"[on]  " : L"[off] ") + b.strValue);
        // These two rows come last and only for jobs, which is why nRows adds 2 for them.
        if (bJob) {
            line(L"Last error", L"[" + std::wstring(arrErrors[nLastError]) + L"]");
            line(L"Running", L"[" + std::wstring(arrRunning[nRunning]) + L"]");
        }
        m_screen.Put(y + 1, 2,
                     L"Names, ids, statuses: exact, case-sensitive (crm_sync is not CRM_SYNC), "
                     L"separated by commas; \"contains\" matches any part in any case.",
                     W - 3);
        m_screen.Put(
            y + 2, 2,
            L"Times: YYYY-MM-DD[ HH:MM[:SS]] local, or 30m/24h/7d/2w ago, today, yesterday.",
            W - 3);
        m_screen.Put(y + 3, 2, L"Bounds are strict (below: <, above/after: >, before: <).", W - 3);
        if (!strNote.empty())
            m_screen.Put(H - 2, 0, strNote, W, Screen::Bold());
        m_screen.Put(H - 1, 0,
                     L" Up/Down move  Space toggle  Enter edit  a apply  x all off  Esc cancel", W,
                     Screen::Reverse());
        m_screen.Show();
        auto k = m_screen.ReadKey(-1);
        if (!k)
            continue;
        // The note about a wrong value stays until the next key, and a pass without a key leaves
        // it on screen.
        strNote.clear();
        // Adding nRows first keeps the result from going negative: up from row 0 of 21 gives 20,
        // the last row.
        if (IsFn(*k, KEY_UP))
            nSel = (nSel + nRows - 1) % nRows;
        else if (IsFn(*k, KEY_DOWN))
            nSel = (nSel + 1) % nRows;
        else if (IsKey(*k, 27) || IsKey(*k, 3)) {
            // Esc or Ctrl+C. The view's filter has not been touched yet, so dropping the local
            // copies is enough.
            Message(L"Filter unchanged.");
            return;
        } else if (IsKey(*k, L'x')) {
            // Only the states are reset; the texts stay, and nothing reaches the view until the
            // filter is applied.
            for (auto& l : arrLists)
                l.nState = 0;
            for (auto& b : arrBounds)
                b.bOn = false;
            nLastError = 0;
            nRunning = 0;
        } else if (IsKey(*k, L' ') || IsFn(*k, KEY_LEFT) || IsFn(*k, KEY_RIGHT) || IsEnter(*k)) {
            // Rows 0 to 2 give criterion 0 and rows 3 to 5 give 1. From row 6 on, the result is
            // beyond the lists and the row is a bound or a choice.
            int nList = nSel / 3;
            // Tells typing from toggling for the bounds only. On a list's state row each of these
            // keys changes the state, and on its text rows each opens the prompt.
            bool bEdit = IsEnter(*k);
            if (nList < static_cast<int>(arrLists.size())) {
                ListCrit& l = arrLists[static_cast<std::size_t>(nList)];
                int nPart = nSel % 3;
                if (nPart == 0) {
                    // Adding 2 modulo 3 is one step back: left from off (0) goes to hide (2), and
                    // the other keys go from hide to off.
                    l.nState = (l.nState + (IsFn(*k, KEY_LEFT) ? 2 : 1)) % 3;
                } else {
                    std::wstring& str = nPart == 1 ? l.strOnly : l.strHide;
                    auto s = m_screen.Prompt(
                        H - 2, l.strLabel + (nPart == 1 ? L", only: " : L", hide: "), str);
                    if (s) {
                        // str refers into arrLists, so this changes the criterion itself. Emptying
                        // a list leaves its state alone; EffectiveState turns it off when the
                        // filter is written.
                        str = *s;
                        // Typing a list switches the criterion to that list.
                        if (!SplitList(str).empty())
                            l.nState = nPart;
                    }
                }
            } else {
                // With 13 job bounds, row 6 is bound 0, row 19 gives 13 for the last error and row
                // 20 gives 14 for running.
                int i = nSel - static_cast<int>(arrLists.size()) * 3;
                if (i < static_cast<int>(arrBounds.size())) {
                    BoundCrit& b = arrBounds[static_cast<std::size_t>(i)];
                    if (bEdit) {
                        auto s = m_screen.Prompt(
                            H - 2, b.strLabel + (b.bTime ? L" (local time): " : L": "), b.strValue);
                        if (s) {
                            // Blanks at the ends may be part of a text to search for, so only the
                            // other kinds are trimmed. Entering a value switches the bound on, and
                            // clearing it switches it off.
                            b.strValue = b.bText ? *s : Trim(*s);
                            b.bOn = !b.strValue.empty();
                        }
                    } else {
                        // Switches without looking at the value, which is checked only when the
                        // filter is applied.
                        b.bOn = !b.bOn;
                    }
                } else if (i == static_cast<int>(arrBounds.size())) {
                    nLastError = (nLastError + (IsFn(*k, KEY_LEFT) ? 2 : 1)) % 3;
                } else {
                    nRunning = (nRunning + (IsFn(*k, KEY_LEFT) ? 2 : 1)) % 3;
                }
            }
        } else if (IsKey(*k, L'a') || IsFn(*k, KEY_F(2))) {
            // Check every value that is on, then write the filter.
            std::vector<DWORD> arrValues;
            // All bounds are parsed before the first setter runs, so a wrong value leaves the
            // filter as it was and the typed texts in place.
            if (!ParseBounds(arrBounds, arrValues, strNote))
                continue;
            auto st = [](bool b) { return b ? FILTER_ONLY : FILTER_OFF; };
            if (bJob) {
                WriteLists(arrLists, jf);
                // The numbers from here on are positions in arrBounds and must match the order of
                // the push_back calls above.
                jf.SetJobIdBeforeFilter(st(arrBounds[0].bOn));
                jf.SetJobIdBeforeValue(arrValues[0]);
                jf.SetJobIdAfterFilter(st(arrBounds[1].bOn));
                jf.SetJobIdAfterValue(arrValues[1]);
                jf.SetTrnIdBeforeFilter(st(arrBounds[2].bOn));
                jf.SetTrnIdBeforeValue(arrValues[2]);
                jf.SetTrnIdAfterFilter(st(arrBounds[3].bOn));
                jf.SetTrnIdAfterValue(arrValues[3]);
                jf.SetStartBeforeFilter(st(arrBounds[4].bOn));
                jf.SetStartBeforeValue(arrValues[4]);
                jf.SetStartAfterFilter(st(arrBounds[5].bOn));
                jf.SetStartAfterValue(arrValues[5]);
                jf.SetEndBeforeFilter(st(arrBounds[6].bOn));
                jf.SetEndBeforeValue(arrValues[6]);
                jf.SetEndAfterFilter(st(arrBounds[7].bOn));
                WriteContains(arrBounds[8], arrBounds[9], jf);
                jf.SetEndAfterValue(arrValues[7]);
                jf.SetLastErrorFilter(st(nLastError != 0));
                // State 1, with an error, writes 0 and state 2 writes 1, which is how the editor
                // reads them back.
                jf.SetLastErrorValue(nLastError == 2 ? 1 : 0);
                jf.SetDurationMinFilter(st(arrBounds[10].bOn));
                jf.SetDurationMinValue(arrValues[10]);
                jf.SetDurationMaxFilter(st(arrBounds[11].bOn));
                jf.SetDurationMaxValue(arrValues[11]);
                jf.SetRequestIdText(arrBounds[12].strValue.c_str());
                // Like the contains texts, a request id without text is written as off even when
                // it was switched on.
                jf.SetRequestIdFilter(st(arrBounds[12].bOn && !arrBounds[12].strValue.empty()));
                jf.SetRunningFilter(ListFilterState(nRunning));
                *view.GetJobFilter() = jf;
            } else {
                WriteLists(arrLists, rf);
                rf.SetSubmitBeforeFilter(st(arrBounds[0].bOn));
                rf.SetSubmitBeforeValue(arrValues[0]);
                rf.SetSubmitAfterFilter(st(arrBounds[1].bOn));
                WriteContains(arrBounds[2], arrBounds[3], rf);
                rf.SetSubmitAfterValue(arrValues[1]);
                // Both lists are written before the state is chosen, because the choice looks at
                // whether they hold any names.
                SetList(rf.GetOnlyStatusList(), arrBounds[4].strValue);
                SetList(rf.GetHideStatusList(), arrBounds[5].strValue);
                // Keeping wins over hiding, as for the lists; an empty list filters nothing.
                rf.SetStatusFilter(
                    arrBounds[4].bOn && !rf.GetOnlyStatusList()->isEmpty()   ? FILTER_ONLY
                    : arrBounds[5].bOn && !rf.GetHideStatusList()->isEmpty() ? FILTER_HIDE
                                                                             : FILTER_OFF);
                *view.GetReqFilter() = rf;
            }
            // Rows, cursor and totals belong to the old filter and are dropped before the new page
            // is requested, so that they do not appear beside the new filter.
            DiscardPending();
            m_arrRows.clear();
            m_nCursor = 0;
            // Set to -1 and not 0, because 0 is a total that a filter can really give.
            m_nTotal = -1;
            m_bCounting = false;
            m_bCountFailed = false;
            m_nLastExactTotal = -1;  // the total of another filter
            // Finds the lists that were switched on but written as off, so that the user learns
            // why such a criterion has no effect.
            bool bEmptyList = false;
            for (const auto& l : arrLists)
                bEmptyList = bEmptyList || (l.nState != 0 && EffectiveState(l) == 0);
            // FilterActive is asked after the filter has been written back, so the message speaks
            // of the new one.
            Message(std::wstring(FilterActive() ? L"Filter applied." : L"Filter off.") +
                    (bEmptyList ? L" A criterion with an empty list keeps every row: it is off."
                                : L""));
            // Reading starts again at record 0, since the old position means nothing in a list
            // filtered in another way.
            RequestPage(0, true, true);
            return;
        }
    }
}

}  // namespace histview_cli
