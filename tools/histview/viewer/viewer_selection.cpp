// The viewer's selection and its deletes: single records, the selection, and a marked range, each
// after a confirmation.
#include "viewer/viewer.h"

#include <algorithm>
#include <cwctype>
#include <functional>

#include "shared/audit_log.h"
#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

// The selection is the view's: one state (the listed keys, or all but them) for both histories,
// and a list of keys for each.
std::vector<std::wstring> Viewer::SelectedKeys() {
    CJobAbstraction& view = m_pSession->View();
    std::vector<std::wstring> arr;
    if (m_nMode == JOB_MODE)
        for (int i = 0; i < view.GetUIntSelectionTotal(); ++i)
            arr.push_back(std::to_wstring(view.GetUIntSelectionItem(i)));
    else
        for (int i = 0; i < view.GetCStringSelectionTotal(); ++i)
            arr.push_back(view.GetCStringSelectionItem(i).str());
    return arr;
}

void Viewer::ToggleSelection() {
    const Row* p = CursorRow();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    // Listed, it is taken out; else it is listed (whatever the state says that means).
    if (m_nMode == JOB_MODE) {
        if (!view.RemoveSelectionItem(p->nJobNumber, 1))
            view.AddSelectionItem(p->nJobNumber);
    } else if (!view.RemoveSelectionItem(CString(p->strKey), 1)) {
        view.AddSelectionItem(CString(p->strKey));
    }
    MoveCursor(1);
}

void Viewer::InvertSelection() {
    CJobAbstraction& view = m_pSession->View();
    // Setting the state empties the list of the history shown: it is listed again after.
    const std::vector<std::wstring> arrKeys = SelectedKeys();
    view.SetSelectionState(view.GetSelectionState() ? 0 : 1);
    for (const auto& k : arrKeys)
        if (m_nMode == JOB_MODE)
            view.AddSelectionItem(static_cast<unsigned>(std::stoul(k)));
        else
            view.AddSelectionItem(CString(k));
    Message(view.GetSelectionState()
                ? L"Selection inverted: every record but the marked ones is selected."
                : L"Selection: the marked records.");
}

void Viewer::ForgetSelection() {
    m_pSession->View().SetSelectionState(0);
}

void Viewer::ClearSelection() {
    ForgetSelection();
    Message(L"Selection cleared.");
}

void Viewer::DeleteRecords() {
    if (!WaitIdleOrSayBusy())
        return;
    CJobAbstraction& view = m_pSession->View();
    bool bJob = m_nMode == JOB_MODE;
    const wchar_t* pszWord = bJob ? L"job record" : L"request record";
    const int nState = view.GetSelectionState();
    const int nListed = bJob ? view.GetUIntSelectionTotal() : view.GetCStringSelectionTotal();
    int nResult = 0;
    std::wstring strCondition;
    // A read-only history refuses at the key, with no question first (the refusal is audited).
    if (view.IsReadOnly() && nState && FilterActive()) {
        IntendDelete(L"the records that pass the filter, all except " +
                         std::wstring(bJob ? L"jobs " : L"requests ") +
                         DescribeKeys(SelectedKeys()),
                     true);
        return;
    }
    if (nState && FilterActive())
        return DeleteInvertedUnderFilter();
    if (view.IsReadOnly()) {
        const Row* p = CursorRow();
        if (nState || nListed > 0)
            strCondition = (nState ? L"all except " : L"") +
                           std::wstring(bJob ? L"jobs " : L"requests ") +
                           DescribeKeys(SelectedKeys());
        else if (p)
            strCondition =
                bJob ? L"jobs " + std::to_wstring(p->nJobNumber) : L"requests " + p->strKey;
        IntendDelete(strCondition, false);
        return;
    }
    if (nState || nListed > 0) {
        // Only the inverted question names the whole history's count: on a large history that
        // count is the slow part, so no other delete waits for it.
        std::wstring q = nState ? L"Delete ALL " + Plural(view.GetTotalRecords(0, 0), pszWord) +
                                      L" except " + GroupDigits(nListed) +
                                      L"? The filter does not limit this."
                                : L"Delete " + GroupDigits(nListed) + L" selected " + pszWord +
                                      (nListed == 1 ? L"?" : L"s?");
        // The whole history but a few is typed out as a word, a selection longer than a page as
        // its count.
        if (!ConfirmDelete(q, nState ? L"ALL" : std::to_wstring(nListed)))
            return;
        strCondition = (nState ? L"all except " : L"") +
                       std::wstring(bJob ? L"jobs " : L"requests ") + DescribeKeys(SelectedKeys());
        if (!IntendDelete(strCondition, false))
            return;
        nResult = RunDelete([&] { return view.DeleteSelectedRecords(); });
        ForgetSelection();
    } else {
        const Row* p = CursorRow();
        if (!p)
            return;
        std::wstring q =
            bJob ? L"Delete job " + std::to_wstring(p->nJobNumber) + L" and its report fields?"
                 : L"Delete request " + p->strKey + L"?";
        if (!ConfirmDelete(q))
            return;
        strCondition = bJob ? L"jobs " + std::to_wstring(p->nJobNumber) : L"requests " + p->strKey;
        if (!IntendDelete(strCondition, false))
            return;
        const unsigned nJob = p->nJobNumber;
        const CString strKey(p->strKey);
        nResult = RunDelete([&] {
            return bJob ? view.DeleteRecord(static_cast<int>(nJob), nullptr, 1)
                        : view.DeleteRecord(strKey, nullptr, 1);
        });
    }
    FinishDelete(nResult, pszWord, L"delete", strCondition);
}

// An inverted selection under a filter means what the list shows: every record that passes the
// filter but the marked ones. The library's inverted delete ignores the filter; the jobs go by
// the library's delete of the filtered records but the listed ones, in one statement, bounded by
// the key range shown, so that a job that arrives after the question is not taken along.
void Viewer::DeleteInvertedUnderFilter() {
    CJobAbstraction& view = m_pSession->View();
    bool bJob = m_nMode == JOB_MODE;
    const wchar_t* pszWord = bJob ? L"job record" : L"request record";
    int nResult = 1;
    long long nRemoved = 0;
    std::wstring strCondition;
    // The key range shown bounds the delete: right after a reload the count may not have given
    // it yet, which is not an empty list.
    if ((m_bCounting || m_bCountFailed) && !WaitForTotal())
        return;
    if (m_bKeysPending)
        ReadKeysAfterCount();
    if (bJob) {
        auto lo = ParseInteger(m_strMinKey), hi = ParseInteger(m_strMaxKey);
        if (!lo || !hi)
            return Message(L"Nothing passes the filter.");
        std::vector<unsigned> arrKeep;
        for (int i = 0; i < view.GetUIntSelectionTotal(); ++i)
            arrKeep.push_back(view.GetUIntSelectionItem(i));
        std::sort(arrKeep.begin(), arrKeep.end());
        std::vector<std::pair<unsigned, unsigned>> arrRanges;
        long long nFrom = *lo;
        for (unsigned k : arrKeep) {
            if (k < nFrom || k > *hi)
                continue;
            if (k > nFrom)
                arrRanges.emplace_back(static_cast<unsigned>(nFrom), k - 1);
            nFrom = static_cast<long long>(k) + 1;
        }
        if (nFrom <= *hi)
            arrRanges.emplace_back(static_cast<unsigned>(nFrom), static_cast<unsigned>(*hi));
        int n = 0;
        // One count per gap between the marked jobs: the bottom line says how far it has come,
        // and Esc stops it between counts.
        for (std::size_t i = 0; i < arrRanges.size(); ++i) {
            const auto& r = arrRanges[i];
            if (arrRanges.size() > 1) {
                Message(L"Counting... " + std::to_wstring(i + 1) + L" of " +
                        std::to_wstring(arrRanges.size()) + L" (Esc stops)");
                Draw();
                if (StopRequested())
                    return Message(L"Counting stopped; nothing deleted.");
            }
            const int nRange = CountJobRange(view, r.first, r.second);
            if (nRange < 0)
                return Message(L"The records could not be counted: " + m_pSession->LastError());
            n += nRange;
        }
        if (!ConfirmDelete(
                L"Delete the " + Plural(n, pszWord) + L" that pass the filter" +
                    (arrKeep.empty()
                         ? L""
                         : L", all but the " + GroupDigits(static_cast<long long>(arrKeep.size())) +
                               L" marked") +
                    L" (report fields too)?",
                std::to_wstring(n)))
            return;
        std::vector<std::wstring> arrKeys;
        for (unsigned k : arrKeep)
            arrKeys.push_back(std::to_wstring(k));
        strCondition = L"job numbers " + m_strMinKey + L" to " + m_strMaxKey +
                       L" under the filter, all except jobs " + DescribeKeys(arrKeys);
        if (!IntendDelete(strCondition, true))
            return;
        nResult = RunDelete([&] {
            return DeleteJobRangeExceptSelection(view, static_cast<unsigned>(*lo),
                                                 static_cast<unsigned>(*hi));
        });
        nRemoved = view.GetLastDeleteCount();
    } else {
        if (view.GetCStringSelectionTotal() > 0)
            return Message(
                L"Under a filter an inverted selection of requests is deleted only whole: unmark "
                L"the exceptions (u clears), or clear the filter (F).");
        auto lo = ParseLocalTime(m_strMinKey), hi = ParseLocalTime(m_strMaxKey);
        if (!lo || !hi)
            return Message(L"Nothing passes the filter.");
        int n = CountRequestRange(view, *lo, *hi);
        if (n < 0)
            return Message(L"The records could not be counted: " + m_pSession->LastError());
        if (!ConfirmDelete(L"Delete the " + Plural(n, pszWord) + L" that pass the filter?",
                           std::to_wstring(n)))
            return;
        strCondition = L"submitted from " + FormatLocalTime(*lo) + L" to " + FormatLocalTime(*hi) +
                       L" under the filter";
        if (!IntendDelete(strCondition, true))
            return;
        nResult = RunDelete([&] { return DeleteRequestRange(view, *lo, *hi); });
        nRemoved = view.GetLastDeleteCount();
    }
    ForgetSelection();
    FinishDelete(nResult, pszWord, L"delete", strCondition, nRemoved);
}

void Viewer::DeleteRange() {
    if (!m_mark || !CursorRow())
        return Message(L"Mark one end of the range with m, move to the other end, then press R.");
    const Row* p = CursorRowWhenIdle();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    if (view.IsReadOnly()) {  // at the key, before the count and the question
        IntendDelete(m_nMode == JOB_MODE
                         ? L"job numbers " + std::to_wstring(m_mark->nJobNumber) + L" to " +
                               std::to_wstring(p->nJobNumber) + L" under the filter"
                         : L"requests " + m_mark->strKey + L" to " + p->strKey +
                               L" (the marked rows) under the filter",
                     true);
        return;
    }
    int nResult = 0;
    std::wstring strCondition;
    if (m_nMode == JOB_MODE) {
        unsigned a = std::min(m_mark->nJobNumber, p->nJobNumber),
                 b = std::max(m_mark->nJobNumber, p->nJobNumber);
        int n = CountJobRange(view, a, b);
        if (n < 0)
            return Message(L"The records could not be counted: " + m_pSession->LastError());
        if (!ConfirmDelete(L"Delete " + Plural(n, L"job record") + L" from job " +
                               std::to_wstring(a) + L" to " + std::to_wstring(b) +
                               L" that pass the filter (report fields too)?",
                           std::to_wstring(n)))
            return;
        strCondition = L"job numbers " + std::to_wstring(a) + L" to " + std::to_wstring(b) +
                       L" under the filter";
        if (!IntendDelete(strCondition, true))
            return;
        nResult = RunDelete([&] { return DeleteJobRange(view, a, b); });
    } else {
        auto ta = ParseLocalTime(m_mark->strOdbcTime), tb = ParseLocalTime(p->strOdbcTime);
        if (!ta || !tb)
            return Message(L"These rows have no submit time to bound a range.");
        DWORD a = std::min(*ta, *tb), b = std::max(*ta, *tb);
        // The span runs from the marked row to the cursor's row exactly, also where either one
        // shares its second with rows outside the span.
        const CString strTimeA(m_mark->strOdbcTime), strIdA(m_mark->strKey);
        const CString strTimeB(p->strOdbcTime), strIdB(p->strKey);
        // CountRequestSpan answers 0 both for an empty span and on failure; the error count
        // tells them apart.
        const unsigned long long nErrorsBefore = view.GetErrorCount();
        int n = view.CountRequestSpan(strTimeA, strIdA, strTimeB, strIdB);
        if (n == 0 && view.GetErrorCount() != nErrorsBefore)
            return Message(L"The records could not be counted: " + m_pSession->LastError());
        if (!ConfirmDelete(L"Delete " + Plural(n, L"request record") + L" submitted from " +
                               FormatLocalTime(a) + L" to " + FormatLocalTime(b) +
                               L" (the marked rows) that pass the filter?",
                           std::to_wstring(n)))
            return;
        strCondition = L"submitted from " + FormatLocalTime(a) + L" to " + FormatLocalTime(b) +
                       L" (the marked rows) under the filter";
        if (!IntendDelete(strCondition, true))
            return;
        nResult =
            RunDelete([&] { return view.DeleteRequestSpan(strTimeA, strIdA, strTimeB, strIdB); });
    }
    m_mark.reset();
    FinishDelete(nResult, L"record", L"range delete", strCondition);
}

namespace {

// Whether a failed statement met another writer's lock (SQLite's busy database, a server's lock
// wait or deadlock), which may well pass: then it is worth asking again.
bool IsLockError(const std::wstring& strError) {
    std::wstring s = strError;
    for (auto& ch : s)
        ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
    for (const wchar_t* psz :
         {L"database is locked", L"database table is locked", L"lock wait", L"lock timeout",
          L"deadlock", L"could not obtain lock", L"55p03", L"40p01", L"busy"})
        if (s.find(psz) != std::wstring::npos)
            return true;
    return false;
}

}  // namespace

int Viewer::RunDelete(const std::function<int()>& fnDelete) {
    for (;;) {
        // A delete waits for other writers' locks (up to the driver's busy time-out): the screen
        // says what it does meanwhile.
        Message(L"Deleting... (it waits while another program holds a write lock)");
        Draw();
        const int nResult = fnDelete();
        const std::wstring strError = m_pSession->LastError();
        if (nResult || !IsLockError(strError))
            return nResult;
        m_screen.Put(m_screen.Rows() - 1, 0,
                     L"Another program holds a write lock on the history; nothing was deleted. "
                     L"r retries, any other key leaves it (" +
                         strError + L").",
                     m_screen.Cols(), Screen::Bold());
        m_screen.Show();
        auto k = m_screen.ReadKey(-1);
        while (k && k->bFunction && k->nCode == static_cast<unsigned>(KEY_RESIZE))
            k = m_screen.ReadKey(-1);
        if (!k || !IsKey(*k, L'r'))
            return nResult;
    }
}

bool Viewer::ConfirmDelete(const std::wstring& strQuestion, const std::wstring& strTyped) {
    // More than a page of records is more than one can look at before saying yes: the count (or
    // the word) is typed out instead of one key.
    const auto nCount = ParseInteger(strTyped);
    if (strTyped.empty() || (nCount && *nCount <= PageSize())) {
        if (m_screen.Confirm(m_screen.Rows() - 1, strQuestion))
            return true;
        Message(L"Nothing deleted.");
        return false;
    }
    auto s = m_screen.Prompt(m_screen.Rows() - 1,
                             strQuestion + L" Type " + strTyped + L" to delete: ", L"");
    std::wstring t = s ? Trim(*s) : L"";
    if (nCount)
        t.erase(std::remove(t.begin(), t.end(), L','), t.end());
    if (s && t == strTyped)
        return true;
    Message(L"Nothing deleted" + std::wstring(s && !t.empty() ? L" (not what was asked)." : L"."));
    return false;
}

bool Viewer::IntendDelete(const std::wstring& strCondition, bool bUnderFilter) {
    CJobAbstraction& view = m_pSession->View();
    AuditLog audit;
    AuditEntry entry;
    entry.strDataSource = view.GetDataSourceName().str();
    entry.strMode = ModeName(m_nMode);
    entry.strCondition = strCondition;
    m_strAuditId.clear();
    std::wstring strError;
    CString strFallback;
    if (view.IsReadOnly()) {
        entry.strResult = L"refused: read-only";
        const bool bLogged = audit.Append(entry, strError);
        Message(L"The " + std::wstring(ModeName(m_nMode)) + L" history on " + entry.strDataSource +
                L" is read-only (--read-only, or read_only in the configuration); nothing was "
                L"deleted." +
                (bLogged ? L"" : L" | " + strError));
        return false;
    }
    if (view.IsFallbackDeleteRefused(strFallback)) {
        entry.strResult = L"refused: fall-back";
        const bool bLogged = audit.Append(entry, strError);
        // The decision first: the reason holds a driver's message and may not fit the line.
        Message(
            L"Nothing was deleted: deletes do not follow a fall-back (histview "
            L"--allow-fallback, or delete_on_fallback = true in the configuration entry, "
            L"allows them): " +
            strFallback.str() + (bLogged ? L"" : L" | " + strError));
        return false;
    }
    entry.strFilter = bUnderFilter ? DescribeFilter(view, m_nMode) : L"";
    if (!audit.Intend(entry, strError)) {
        Message(L"Nothing was deleted: " + strError);
        return false;
    }
    m_strAuditId = entry.strId;
    return true;
}

// Says how the delete went (the driver's count of the records removed), records it in the audit
// log under the id of its intent, and reads the page again.
void Viewer::FinishDelete(int nResult, const wchar_t* pszWord, const wchar_t* pszWhat,
                          const std::wstring& strCondition, long long nRemoved) {
    CJobAbstraction& view = m_pSession->View();
    AuditEntry entry;
    entry.strDataSource = view.GetDataSourceName().str();
    entry.strMode = ModeName(m_nMode);
    entry.strCondition = strCondition;
    entry.strId = m_strAuditId;
    m_strAuditId.clear();
    entry.nRemoved = nRemoved < 0 ? view.GetLastDeleteCount() : nRemoved;
    const std::wstring strError = m_pSession->LastError();
    // A delete run again after its report part had failed finds its jobs gone and removes the
    // report rows they left.
    const long long nReportRows = m_nMode == JOB_MODE ? view.GetLastReportDeleteCount() : 0;
    const std::wstring strLeftovers =
        Plural(nReportRows, L"application report row") + L" left by an earlier delete";
    const bool bOnlyLeftovers = nResult && entry.nRemoved == 0 && nReportRows > 0;
    entry.strResult = !nResult && view.IsReadOnly() ? L"refused: read-only"
                      : !nResult                    ? L"failed: " + strError
                      : bOnlyLeftovers ? L"deleted " + strLeftovers + L" (no job record matched)"
                      : entry.nRemoved == 0 ? L"no record matched"
                                            : L"deleted";
    std::wstring strAuditError;
    const bool bLogged = AuditLog().Append(entry, strAuditError);
    if (!nResult)
        Message(std::wstring(L"The ") + pszWhat + L" did not complete (" +
                Plural(entry.nRemoved, pszWord) + L" removed): " + strError);
    else if (bOnlyLeftovers)
        Message(L"No " + std::wstring(pszWord) + L" matched; deleted " + strLeftovers + L".");
    else if (entry.nRemoved == 0)
        Message(L"No " + std::wstring(pszWord) + L" matched; nothing was deleted.");
    else
        Message(L"Deleted " + Plural(entry.nRemoved, pszWord) + L".");
    if (!bLogged)
        Message(strAuditError);
    Refresh(m_nTop);
}

}  // namespace histview_cli
