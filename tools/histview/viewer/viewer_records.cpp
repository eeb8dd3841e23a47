// The one-key status filters, the way from a request to its jobs (and from a job to its request)
// and back, copying the row at the cursor, exporting the filtered list, and the time form.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/export_writer.h"
#include "shared/output.h"
#include "viewer/viewer.h"
#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

namespace {

// The request history's Status texts that the toggles keep.
constexpr const wchar_t* kFailedStatus = L"Failed";
constexpr const wchar_t* kRunningStatus = L"Running";

// True when the filter keeps exactly one status and it is psz. A longer only-list that also
// contains psz does not count, so the toggle then replaces that list instead of switching off.
bool OnlyListIs(FilterState e, RWTValSlist<RWWString>* pList, const wchar_t* psz) {
    return e == FILTER_ONLY && pList->entries() == 1 && pList->begin()->str() == psz;
}

// Standard Base64 with padding, over bytes. Each three bytes form a 24-bit number that is read out
// as four 6-bit digits: "job" is 6A 6F 62, which gives 26, 38, 61, 34 and so "am9i".
std::wstring Base64(const std::string& s) {
    static const char* const kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring out;
    std::size_t i = 0;
    // Written as i + 2 < size, not i < size - 2, because size is unsigned and the subtraction
    // would wrap for texts shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
        // The casts keep bytes from 0x80 up, as UTF-8 has them, from being sign-extended into the
        // higher bits of n.
        const unsigned n = (static_cast<unsigned char>(s[i]) << 16) |
                           (static_cast<unsigned char>(s[i + 1]) << 8) |
                           static_cast<unsigned char>(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += static_cast<wchar_t>(kDigits[(n >> k) & 63]);
    }
    // One or two bytes are left over. One byte gives two digits and "==" ("A" becomes "QQ=="), two
    // give three digits and "=" ("AB" becomes "QUI="). The missing low bits are zero.
    if (i < s.size()) {
        unsigned n = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size())
            n |= static_cast<unsigned char>(s[i + 1]) << 8;
        out += static_cast<wchar_t>(kDigits[(n >> 18) & 63]);
        out += static_cast<wchar_t>(kDigits[(n >> 12) & 63]);
        out += i + 1 < s.size() ? static_cast<wchar_t>(kDigits[(n >> 6) & 63]) : L'=';
        out += L'=';
    }
    return out;
}

std::wstring Names(RWTValSlist<RWWString>* pList) {
    std::wstring str;
    for (const RWWString& s : *pList)
        str += (str.empty() ? L"" : L",") + s.str();
    return str;
}

// Adds "app=A,B" for a filter that keeps the listed names and "app!=A,B" for one that hides them.
// A filter that is on with an empty list adds nothing.
void ListWords(std::vector<std::wstring>& arr, const wchar_t* pszName, FilterState e,
               RWTValSlist<RWWString>* pOnly, RWTValSlist<RWWString>* pHide) {
    if (e == FILTER_OFF)
        return;
    RWTValSlist<RWWString>* p = e == FILTER_ONLY ? pOnly : pHide;
    if (p->entries() > 0)
        arr.push_back(std::wstring(pszName) + (e == FILTER_ONLY ? L"=" : L"!=") + Names(p));
}

void TextWords(std::vector<std::wstring>& arr, const wchar_t* pszName, FilterState e,
               const RWWString& str) {
    if (e != FILTER_OFF && !str.str().empty())
        arr.push_back(std::wstring(pszName) + L"~" + str.str());
}

// The lower bound is written first although the parameters take the upper one first: above 100 and
// below 200 reads "job>100", "job<200". Each bound has its own state, so either can stand alone.
void BoundWords(std::vector<std::wstring>& arr, const wchar_t* pszName, FilterState eBelow,
                unsigned nBelow, FilterState eAbove, unsigned nAbove) {
    if (eAbove != FILTER_OFF)
        arr.push_back(std::wstring(pszName) + L">" + std::to_wstring(nAbove));
    if (eBelow != FILTER_OFF)
        arr.push_back(std::wstring(pszName) + L"<" + std::to_wstring(nBelow));
}

void TimeWords(std::vector<std::wstring>& arr, const wchar_t* pszName, FilterState eBefore,
               DWORD nBefore, FilterState eAfter, DWORD nAfter) {
    if (eAfter != FILTER_OFF)
        arr.push_back(std::wstring(pszName) + L">" + FormatLocalTime(nAfter));
    if (eBefore != FILTER_OFF)
        arr.push_back(std::wstring(pszName) + L"<" + FormatLocalTime(nBefore));
}

}  // namespace

// Actions without a case here are ignored without a message.
void Viewer::RecordsAction(Action eAction) {
    switch (eAction) {
        case Action::FailedOnly:
            return ToggleStatusFilter(true);
        case Action::RunningOnly:
            return ToggleStatusFilter(false);
        case Action::DrillDown:
            return DrillDown();
        case Action::Back:
            return GoBack();
        case Action::Copy:
            return CopyRow();
        case Action::Export:
            return ExportList();
        case Action::TimeForm:
            m_bRelativeTimes = !m_bRelativeTimes;
            SaveSettings();
            return Message(m_bRelativeTimes ? L"Times: relative (t: ISO)."
                                            : L"Times: ISO (t: relative).");
        default:
            return;
    }
}

// The cursor goes back to the first row because the record it stood on may not pass the new
// filter. Callers must have changed the filter before they call this.
void Viewer::ReloadFromTop() {
    DiscardPending();
    m_nCursor = 0;
    SaveSettings();
    RequestPage(0, true, true);
}

// Failed and running exclude each other: switching one on switches the other off.
void Viewer::ToggleStatusFilter(bool bFailed) {
    CJobAbstraction& view = m_pSession->View();
    bool bOn = false;
    if (m_nMode == JOB_MODE) {
        JobFilter& f = *view.GetJobFilter();
        // Value 0 stands for failed jobs, as in FilterWords. A last-error filter with another
        // value ("no error") is not failed-only, so one key press turns it into failed-only.
        const bool bFailedNow = f.GetLastErrorFilter() != FILTER_OFF && f.GetLastErrorValue() == 0;
        const bool bRunningNow = f.GetRunningFilter() == FILTER_ONLY;
        if (bFailed) {
            bOn = !bFailedNow;
            f.SetLastErrorValue(0);
            f.SetLastErrorFilter(bOn ? FILTER_ONLY : FILTER_OFF);
            // Only a filter that keeps running jobs is switched off. One that hides them ("not
            // running") does not contradict failed-only and stays.
            if (bOn && bRunningNow)
                f.SetRunningFilter(FILTER_OFF);
        } else {
            bOn = !bRunningNow;
            f.SetRunningFilter(bOn ? FILTER_ONLY : FILTER_OFF);
            // Likewise a "no error" filter stays on beside running-only, since bFailedNow is false
            // for it.
            if (bOn && bFailedNow)
                f.SetLastErrorFilter(FILTER_OFF);
        }
    } else {
        ReqFilter& f = *view.GetReqFilter();
        const wchar_t* psz = bFailed ? kFailedStatus : kRunningStatus;
        // Must be worked out before the list is cleared below. Both toggles share this one list,
        // so replacing its content is enough to make failed and running exclude each other.
        bOn = !OnlyListIs(f.GetStatusFilter(), f.GetOnlyStatusList(), psz);
        f.GetOnlyStatusList()->clear();
        if (bOn)
            f.GetOnlyStatusList()->append(RWWString(psz));
        f.SetStatusFilter(bOn ? FILTER_ONLY : FILTER_OFF);
    }
    Message(std::wstring(bFailed ? L"Failed only: " : L"Running only: ") +
            (bOn ? L"on." : L"off."));
    ReloadFromTop();
}

// Goes from a request to its jobs by changing filter and mode, or from a job to its request by
// showing the details over the unchanged list. Only the first needs a way back, so only there is
// the saved state pushed.
void Viewer::DrillDown() {
    const Row* p = CursorRowWhenIdle();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    // Filled before anything changes: both filters are copied by value, because the request branch
    // clears the job filter in place.
    BackState back;
    back.nMode = m_nMode;
    back.nTop = m_nTop;
    back.nCursor = m_nCursor;
    back.jobFilter = *view.GetJobFilter();
    back.reqFilter = *view.GetReqFilter();
    if (m_nMode == REQUEST_MODE) {
        // A request's jobs: the job history under the request id alone.
        back.strRequest = p->strKey;
        // A copy, since the message still needs the id after SwitchMode, when p may no longer
        // point to a row of the page.
        const std::wstring strId = p->strKey;
        JobFilter& f = *view.GetJobFilter();
        // Conditions left from an earlier look at the jobs would otherwise hide some of this
        // request's jobs.
        f.ClearFilters();
        f.SetRequestIdText(strId.c_str());
        f.SetRequestIdFilter(FILTER_ONLY);
        // Pushed before SwitchMode, and not used afterwards because its content is moved out.
        m_arrBack.push_back(std::move(back));
        SwitchMode();
        Message(L"The jobs of request " + strId + L" (Backspace: back).");
        return;
    }
    // A job's request: its REQUEST_ID from its details, then the request's details.
    const std::wstring strJob = std::to_wstring(p->nJobNumber);
    CStringArray arr;
    // The record is addressed by its place in the whole filtered list: top 40 and cursor 3 ask for
    // record 43.
    if (!view.GetRecordDetails(m_nTop + m_nCursor, arr, CString(),
                               static_cast<const wchar_t*>(nullptr)))
        return Message(L"Job " + strJob + L" could not be read: " + m_pSession->LastError());
    const auto& arrNames = TableColumns(JOB_MODE);
    std::wstring strId;
    // Values and column names are matched by position, so the loop ends at the shorter of the two.
    for (int i = 0; i < arr.GetSize() && static_cast<std::size_t>(i) < arrNames.size(); ++i)
        if (arrNames[static_cast<std::size_t>(i)] == L"REQUEST_ID")
            strId = arr[i].str();
    if (strId.empty())
        return Message(L"Job " + strJob + L" names no request.");
    CStringArray arrReq;
    if (!view.GetRequestRecordDetails(CString(strId), arrReq, CString(),
                                      static_cast<const wchar_t*>(nullptr)))
        return Message(L"Request " + strId + L" of job " + strJob +
                       L" is not in the request history" +
                       (m_pSession->LastError().empty() ? L"." : L": " + m_pSession->LastError()));
    const auto& arrReqNames = TableColumns(REQUEST_MODE);
    std::vector<std::pair<std::wstring, std::wstring>> arrFields;
    // Names are used only when there are as many as values. Otherwise a shift could put a value
    // under the wrong name, so the fields are called "column 1", "column 2" and so on.
    for (int i = 0; i < arrReq.GetSize(); ++i)
        arrFields.emplace_back(static_cast<std::size_t>(arrReq.GetSize()) == arrReqNames.size()
                                   ? arrReqNames[static_cast<std::size_t>(i)]
                                   : L"column " + std::to_wstring(i + 1),
                               arrReq[i].str());
    // A second pass, because DetailValue picks the form of a value by the field name settled
    // above.
    for (auto& f : arrFields)
        f.second = DetailValue(f.first, f.second);
    ShowFields(L"Request " + strId + L" of job " + strJob, arrFields, L"y: copy   Esc: back",
               false);
}

void Viewer::GoBack() {
    if (m_arrBack.empty())
        return Message(L"Nothing to go back to (J goes from a request to its jobs).");
    // Moved out first, since pop_back destroys the element. The filters go back before any page is
    // requested, so that the reads run under them.
    BackState back = std::move(m_arrBack.back());
    m_arrBack.pop_back();
    CJobAbstraction& view = m_pSession->View();
    *view.GetJobFilter() = back.jobFilter;
    *view.GetReqFilter() = back.reqFilter;
    // After a drill-down the jobs are shown and the mode has to change back. If the user has
    // already changed it by hand, only a reload under the restored filters is needed.
    if (back.nMode != m_nMode) {
        SwitchMode();
    } else {
        DiscardPending();
        RequestPage(0, true, true);
    }
    // The same place: the page where it was, the cursor on the same record when it is still there.
    m_nCursor = back.nCursor;
    // The key is sought as well as the row number, because records may have come or gone
    // meanwhile. DrillDown fills strRequest; an unset field leaves its seek target alone.
    if (back.strRequest)
        m_strSeekRequest = back.strRequest;
    if (back.nJob)
        m_nSeekJob = back.nJob;
    if (back.nTop > 0)
        RequestPage(back.nTop);
}

// The text is narrowed to bytes before encoding, because Base64 works on bytes; the second Narrow
// only turns the wide digits back into chars for the sequence, which the \a ends.
void Viewer::CopyText(const std::wstring& strWhat, const std::wstring& strText) {
    // OSC 52 asks the terminal (and tmux with set-clipboard on) to put the text on the
    // clipboard; terminals that ignore it show nothing, so the text is also shown to be selected.
    const std::string strSeq = "\033]52;c;" + Narrow(Base64(Narrow(strText))) + "\a";
    if (std::fwrite(strSeq.data(), 1, strSeq.size(), stdout) == strSeq.size())
        std::fflush(stdout);
    Message(L"Copied " + strWhat + L" (OSC 52): " + strText);
}

void Viewer::CopyRow() {
    const Row* p = CursorRow();
    if (!p)
        return;
    // The row as one CSV line, times in ISO 8601 as export writes them.
    std::vector<std::wstring> arrCells = p->arrColumns;
    // Columns that hold no time have an empty entry here. A time that cannot be parsed leaves the
    // cell as it is displayed.
    for (std::size_t i = 0; i < arrCells.size() && i < p->arrOdbcTimes.size(); ++i)
        if (!p->arrOdbcTimes[i].empty())
            if (auto t = ParseDisplayTime(p->arrOdbcTimes[i]))
                arrCells[i] = FormatIsoTime(*t);
    std::wstring strLine = FormatCsv({}, {arrCells});
    // Drops two characters at each end: the line end of the empty header line and that of the row.
    // A result of 20 characters keeps 16, from index 2. The size test keeps the unsigned
    // subtraction from wrapping.
    strLine = strLine.substr(2, strLine.size() >= 4 ? strLine.size() - 4 : 0);
    CopyText(
        m_nMode == JOB_MODE ? L"job " + std::to_wstring(p->nJobNumber) : L"request " + p->strKey,
        strLine);
}

// Writes every record that passes the filter, not just the page shown. Cancelling the prompt or
// entering only blanks leaves without touching a file.
void Viewer::ExportList() {
    const char* pszHome = std::getenv("HOME");
    const std::wstring strDefault = Widen(pszHome ? pszHome : ".") + L"/histview-" +
                                    (m_nMode == JOB_MODE ? L"jobs" : L"requests") + L".csv";
    auto s = m_screen.Prompt(m_screen.Rows() - 1, L"Export to (.csv or .jsonl): ", strDefault);
    if (!s || Trim(*s).empty())
        return;
    const std::wstring strFile = Trim(*s);
    // The ending is compared case-sensitively and needs a name before it: "a.jsonl" gives JSON
    // lines, while "a.JSONL" or a bare ".jsonl" gives CSV.
    const bool bJsonl = strFile.size() > 6 && strFile.substr(strFile.size() - 6) == L".jsonl";
    // A session of its own: the list in view keeps its page, and the export reads windows by key
    // under a copy of the filter.
    Session session;
    session.SetMode(m_nMode, Mode().arrColumns);
    *session.View().GetJobFilter() = *m_pSession->View().GetJobFilter();
    *session.View().GetReqFilter() = *m_pSession->View().GetReqFilter();
    // Opening with "wb" empties an existing file at once, before the first record is read.
    std::FILE* pFile = std::fopen(Narrow(strFile).c_str(), "wb");
    if (!pFile)
        return Message(L"Cannot write " + strFile + L": " + Widen(std::strerror(errno)));
    auto tLast = Clock::now();
    // The namespace is spelled out because plain ExportList would find this member function
    // instead. The lambda is called during the export, and returning false asks it to stop.
    const ExportResult result = histview_cli::ExportList(
        session, bJsonl ? Format::Jsonl : Format::Csv, pFile,
        [&](long long nDone, long long nTotal) {
            // Redraws at most about every 100 ms so that drawing does not slow the export, but
            // always at the end, so that the last count is shown.
            if (Clock::now() - tLast > std::chrono::milliseconds(100) || nDone >= nTotal) {
                tLast = Clock::now();
                m_screen.Put(m_screen.Rows() - 1, 0,
                             L" Exporting " + ProgressText(nDone, nTotal, 20) + L"  Esc stops",
                             m_screen.Cols(), Screen::Reverse());
                m_screen.Show();
            }
            // Keys other than Esc (27) are read and dropped, so they do not act on the list after
            // the export.
            auto k = m_screen.ReadKey(0);
            return !(k && IsKey(*k, 27));
        });
    // Closed before the result is looked at, on every outcome. Buffered data may be written only
    // here, so a full disk can show up first as a failed fclose.
    const bool bClosed = std::fclose(pFile) == 0;
    if (result.bStopped)
        return Message(L"Export stopped after " + Plural(result.nRows, L"record") + L"; " +
                       strFile + L" holds them.");
    // Reached only when the export was not stopped. With no error text from the writer, the failed
    // close is the cause named.
    if (!result.bOk || !bClosed)
        return Message(L"Export failed: " + (result.strError.empty()
                                                 ? L"the file could not be closed"
                                                 : result.strError));
    Message(L"Exported " + Plural(result.nRows, L"record") + L" to " + strFile + L".");
}

// Puts the active conditions of the current history's filter into a few words for the status line;
// the other history's filter is not mentioned.
std::wstring Viewer::FilterWords() const {
    if (!m_pSession)
        return L"filter off";
    CJobAbstraction& view = m_pSession->View();
    std::vector<std::wstring> arr;
    if (m_nMode == JOB_MODE) {
        JobFilter& f = *view.GetJobFilter();
        if (f.GetLastErrorFilter() != FILTER_OFF)
            arr.push_back(f.GetLastErrorValue() == 0 ? L"failed" : L"no error");
        if (f.GetRunningFilter() != FILTER_OFF)
            arr.push_back(f.GetRunningFilter() == FILTER_ONLY ? L"running" : L"not running");
        if (f.GetRequestIdFilter() != FILTER_OFF)
            arr.push_back(L"request=" + f.GetRequestIdText().str());
        ListWords(arr, L"app", f.GetAppFilter(), f.GetOnlyAppList(), f.GetHideAppList());
        // On a job filter, GetReqFilter is the state of the label lists; it is not the request
        // history's filter that the view returns under the same name.
        ListWords(arr, L"label", f.GetReqFilter(), f.GetOnlyReqList(), f.GetHideReqList());
        TextWords(arr, L"app", f.GetAppContainsFilter(), f.GetAppContainsText());
        TextWords(arr, L"label", f.GetReqContainsFilter(), f.GetReqContainsText());
        // The duration bounds include their value, hence ">=" and "<=", unlike the job,
        // transaction and time bounds below.
        if (f.GetDurationMinFilter() != FILTER_OFF)
            arr.push_back(L"duration>=" + FormatDuration(f.GetDurationMinValue()));
        if (f.GetDurationMaxFilter() != FILTER_OFF)
            arr.push_back(L"duration<=" + FormatDuration(f.GetDurationMaxValue()));
        BoundWords(arr, L"job", f.GetJobIdBeforeFilter(), f.GetJobIdBeforeValue(),
                   f.GetJobIdAfterFilter(), f.GetJobIdAfterValue());
        BoundWords(arr, L"trn", f.GetTrnIdBeforeFilter(), f.GetTrnIdBeforeValue(),
                   f.GetTrnIdAfterFilter(), f.GetTrnIdAfterValue());
        TimeWords(arr, L"start", f.GetStartBeforeFilter(), f.GetStartBeforeValue(),
                  f.GetStartAfterFilter(), f.GetStartAfterValue());
        TimeWords(arr, L"end", f.GetEndBeforeFilter(), f.GetEndBeforeValue(), f.GetEndAfterFilter(),
                  f.GetEndAfterValue());
    } else {
        ReqFilter& f = *view.GetReqFilter();
        ListWords(arr, L"status", f.GetStatusFilter(), f.GetOnlyStatusList(),
                  f.GetHideStatusList());
        ListWords(arr, L"app", f.GetAppFilter(), f.GetOnlyAppList(), f.GetHideAppList());
        ListWords(arr, L"label", f.GetReqFilter(), f.GetOnlyReqList(), f.GetHideReqList());
        TextWords(arr, L"app", f.GetAppContainsFilter(), f.GetAppContainsText());
        TextWords(arr, L"label", f.GetReqContainsFilter(), f.GetReqContainsText());
        TimeWords(arr, L"submit", f.GetSubmitBeforeFilter(), f.GetSubmitBeforeValue(),
                  f.GetSubmitAfterFilter(), f.GetSubmitAfterValue());
    }
    if (arr.empty())
        return L"filter off";
    std::wstring str = L"filter: ";
    for (std::size_t i = 0; i < arr.size(); ++i)
        str += (i ? L", " : L"") + arr[i];
    // The status line holds other parts too: a long filter is cut, the editor shows it whole.
    constexpr std::size_t kMaxWords = 48;
    // The limit counts the "filter: " in front and the dots: 60 characters become the first 45
    // plus "...", and exactly 48 stay whole.
    if (str.size() > kMaxWords)
        str = str.substr(0, kMaxWords - 3) + L"...";
    return str;
}

// Text that does not parse as a time, an empty cell included, is returned unchanged.
std::wstring Viewer::TimeCell(const std::wstring& strOdbcTime) const {
    auto t = ParseLocalTime(strOdbcTime);
    if (!t)
        return strOdbcTime;
    if (!m_bRelativeTimes)
        return FormatLocalTime(*t);
    // Both times are widened to a signed type first, since unsigned subtraction would turn a time
    // slightly ahead of the clock into a huge age. Such a time reads "in ..." below.
    const long long nAgo = static_cast<long long>(NowTimeValue()) - static_cast<long long>(*t);
    if (nAgo < 0)
        return L"in " + FormatDuration(-nAgo);
    // Each step divides down without rounding: 59 is "59s ago", 7199 is "1h ago" and 200000 is "2d
    // ago".
    if (nAgo < 60)
        return std::to_wstring(nAgo) + L"s ago";
    if (nAgo < 3600)
        return std::to_wstring(nAgo / 60) + L"m ago";
    if (nAgo < 86400)
        return std::to_wstring(nAgo / 3600) + L"h ago";
    return std::to_wstring(nAgo / 86400) + L"d ago";
}

}  // namespace histview_cli
