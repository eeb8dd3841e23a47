// The summary panel over the list: the status counts, the applications with the most failures
// and a histogram of runs and failures per time bucket, as the library counts them under the
// filter in the background. Enter on a line narrows the filter to it (Backspace in the list
// returns); Esc goes back unchanged.
// While open it asks again every two seconds after the last answer, so it follows the history as
// the list does.
#include <algorithm>
#include <atomic>

#include "viewer/viewer.h"
#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

namespace {

// The applications beyond these come back folded into one group, whose nFolded says how many there
// are.
constexpr int kTopApps = 5;
// Counted from the answer, not from the question, so a summary that takes long is not asked for
// again while it runs.
constexpr auto kFollowEvery = std::chrono::seconds(2);

// What Enter on a line does.
enum class LineKind { Heading, Status, App, OtherApps, Bucket };

// One line of the panel as drawn. It carries its group along, so that Enter can build a filter
// from the values instead of reading them back out of the text.
struct PanelLine {
    LineKind eKind = LineKind::Heading;
    std::wstring strText;
    CSummaryGroup group;
    long long nMax = 0;  // buckets: the largest count, the bar's full width
};

// p is the flag in ShowSummary. The summary is counted in the background, so the callback only
// sets an atomic and leaves the reading and drawing to the panel's loop.
void OnSummaryDone(void* p) {
    static_cast<std::atomic<bool>*>(p)->store(true);
}

const wchar_t* BucketWord(int nBucket) {
    return nBucket == SUMMARY_BUCKET_MINUTE ? L"minute"
           : nBucket == SUMMARY_BUCKET_DAY  ? L"day"
                                            : L"hour";
}

// A bar of nWidth columns at most for n of nMax, in eighths of a block.
std::wstring Bar(long long n, long long nMax, int nWidth) {
    // The test on nMax also keeps the division below from dividing by zero; nWidth is negative
    // when the screen is narrower than the text before the bar.
    if (nMax <= 0 || nWidth <= 0 || n <= 0)
        return L"";
    // Indexed by the eighths left over, 1 to 7; the space at index 0 only fills the place, since a
    // remainder of 0 adds no glyph.
    static const wchar_t kEighths[] = L" \u258F\u258E\u258D\u258C\u258B\u258A\u2589";
    // With n 5, nMax 16 and 20 columns this is 800 / 16 = 50 eighths: six full blocks and a
    // quarter one. With n 1 of 1000 in 40 columns it would be 0, and the lower limit of 1 still
    // shows a sliver.
    const long long nEighths = std::max<long long>(1, n * nWidth * 8 / nMax);
    std::wstring s(static_cast<std::size_t>(nEighths / 8), L'\u2588');
    if (nEighths % 8)
        s += kEighths[nEighths % 8];
    return s;
}

// "2024-03-05 14:00:00" shortened to what the bucket needs: "03-05 14:00" or "2024-03-05".
std::wstring BucketLabel(const std::wstring& str, int nBucket) {
    // The shorter form takes the characters 5 to 15, so a string under 16 would be cut short or,
    // below 5, make substr throw.
    if (str.size() < 16)
        return str;
    return nBucket == SUMMARY_BUCKET_DAY ? str.substr(0, 10) : str.substr(5, 11);
}

// Turns a summary into lines from top to bottom: status, applications, buckets. ShowSummary relies
// on this order: the first line is a heading, and the line above a bucket is the next newer one.
std::vector<PanelLine> PanelLines(const CHistorySummary& s, int nBucket) {
    std::vector<PanelLine> arr;
    // Also used with an empty text for the blank lines between the parts, so that Up and Down skip
    // those like the headings.
    auto heading = [&](const std::wstring& str) {
        PanelLine l;
        l.strText = str;
        arr.push_back(l);
    };
    heading(L"Status");
    for (const CSummaryGroup& g : s.arrStatus) {
        PanelLine l;
        l.eKind = LineKind::Status;
        l.group = g;
        l.strText = L"  " + FitWidth(g.bNull ? L"(none)" : g.strGroup.str(), 16) + L" " +
                    GroupDigits(g.nCount);
        arr.push_back(l);
    }
    heading(L"");
    // The widths match the lines below: 27 + 14 + 16 columns here, 2 + 38 + 1 + 8 + 8 there, both
    // 57. Change them together or the numbers leave their titles.
    heading(L"Applications by failures   " + FitWidth(L"", 14) + L"    runs  failed");
    for (const CSummaryGroup& g : s.arrApps) {
        PanelLine l;
        // The kind decides what Enter does: a named application is selected alone, the folded rest
        // by hiding the named ones.
        l.eKind = g.nFolded > 0 ? LineKind::OtherApps : LineKind::App;
        l.group = g;
        const std::wstring strName = g.nFolded > 0 ? L"(" + Plural(g.nFolded, L"other") + L")"
                                     : g.bNull     ? L"(no name)"
                                                   : g.strGroup.str();
        std::wstring strRuns = GroupDigits(g.nCount), strFailed = GroupDigits(g.nFailed);
        // Pads both numbers on the left to 8 columns. The lower limit of 0 matters for wide ones:
        // 8 - 10 = -2 would turn into a huge length as size_t.
        l.strText =
            L"  " + FitWidth(strName, 38) + L" " +
            std::wstring(static_cast<std::size_t>(std::max(0, 8 - DisplayWidth(strRuns))), L' ') +
            strRuns +
            std::wstring(static_cast<std::size_t>(std::max(0, 8 - DisplayWidth(strFailed))), L' ') +
            strFailed;
        arr.push_back(l);
    }
    heading(L"");
    heading(std::wstring(L"Runs (\u2588) and failures (\u2593) per ") + BucketWord(nBucket) +
            L", newest first");
    // One maximum for all buckets, so that the bars can be compared with each other. It stays 0
    // when there are none.
    long long nMax = 0;
    for (const CSummaryGroup& g : s.arrBuckets)
        nMax = std::max(nMax, g.nCount);
    // Newest first, as the list; records without a time stay last.
    std::vector<CSummaryGroup> arrBuckets;
    // Walking backwards turns the summary's order round; the groups without a time are held back
    // for the second loop.
    for (auto it = s.arrBuckets.rbegin(); it != s.arrBuckets.rend(); ++it)
        if (!it->bNull)
            arrBuckets.push_back(*it);
    for (const CSummaryGroup& g : s.arrBuckets)
        if (g.bNull)
            arrBuckets.push_back(g);
    for (const CSummaryGroup& g : arrBuckets) {
        PanelLine l;
        l.eKind = LineKind::Bucket;
        l.group = g;
        l.nMax = nMax;
        const std::wstring strLabel =
            g.bNull ? L"(no time)" : BucketLabel(g.strGroup.str(), nBucket);
        // The bar is not part of the text, as its length depends on the screen. The fixed widths,
        // 2 + 11 + 1 + 13 + 1, let the bars start at column 28.
        l.strText = L"  " + FitWidth(strLabel, 11) + L" " +
                    FitWidth(GroupDigits(g.nCount) + L"/" + GroupDigits(g.nFailed), 13) + L" ";
        arr.push_back(l);
    }
    return arr;
}

}  // namespace

// Empties the list after its filter has changed and asks for the first page again. Pending work is
// discarded first, before the rows it was meant for are cleared.
void Viewer::ReloadUnderNewFilter(const std::wstring& strMessage) {
    DiscardPending();
    m_arrRows.clear();
    m_nCursor = 0;
    // -1 marks the total as not known, and the counting flags are reset so that nothing of the
    // former count is shown for the new filter.
    m_nTotal = -1;
    m_bCounting = false;
    m_bCountFailed = false;
    m_nLastExactTotal = -1;  // the total of another filter
    Message(strMessage);
    RequestPage(0, true, true);
}

// Runs its own loop until the user leaves or applies a line: collect the answer, build the lines,
// draw, wait briefly for a key. bArrived is set by the callback, bAsked says that a summary is
// running, and nState stays 0 until the first one has ended.
void Viewer::ShowSummary() {
    CJobAbstraction& view = m_pSession->View();
    std::atomic<bool> bArrived{false};
    // Set before the first request, so that even a summary that ends at once is noticed.
    view.SetFuncSummaryDone(&OnSummaryDone, &bArrived);
    int nBucket = SUMMARY_BUCKET_HOUR;
    // Takes nBucket by reference, so the same lambda asks for the new size after the b key. False
    // means that the summary did not start.
    auto ask = [&] {
        CSummaryRequest request;
        request.nBucket = nBucket;
        request.nTopApps = kTopApps;
        request.bAppsByFailures = 1;
        return view.RequestSummary(request) != 0;
    };
    bool bAsked = ask();
    std::wstring strNote =
        bAsked ? L"" : L"The summary could not start: " + m_pSession->LastError();
    CHistorySummary summary;
    std::wstring strProgress = L"0/3";  // the groupings of the summary running
    int nState = 0;
    Clock::time_point tAnswered = Clock::now();
    int nCursor = 1, nFirst = 0;
    // Whatever closes the panel: no callback may reach the flag once it is gone.
    struct Detach {
        // Declared after bArrived and therefore destroyed before it, on each way out of the
        // function: first the summary is cancelled, then the callback is taken off.
        CJobAbstraction& view;
        ~Detach() {
            view.CancelSummary();
            view.SetFuncSummaryDone(nullptr, nullptr);
        }
    } detach{view};
    for (;;) {
        // The exchange clears the flag before the summary is read, so an end reported during the
        // reading is seen on the next pass. While one is running it is also read on each pass, for
        // the parts already there.
        if (bArrived.exchange(false) || bAsked) {
            CHistorySummary now;
            // 0 means still running, a negative number that it failed; other values mean that it
            // has ended.
            const int n = view.GetSummary(now);
            // The first summary shows each grouping as it comes; a later one (following the
            // history) replaces the last once it has ended.
            if (n != 0 || nState == 0)
                summary = now;
            strProgress = std::to_wstring(now.nDone) + L"/" + std::to_wstring(now.nGroupings);
            if (n != 0) {
                nState = n;
                bAsked = false;
                // The pause before the next question starts here. After a failure it does too, so
                // the panel tries again by itself.
                tAnswered = Clock::now();
                strNote = n < 0 ? L"The summary failed: " + summary.strErrorState.str() + L": " +
                                      summary.strErrorMessage.str()
                                : L"";
            }
        }
        const int W = m_screen.Cols(), H = m_screen.Rows();
        // Built anew on each pass and kept until the key has been handled, so that Enter acts on
        // the very lines that were on the screen.
        const std::vector<PanelLine> arrLines = PanelLines(summary, nBucket);
        // Three rows go to the title, the note and the key help; 24 rows leave 21 for lines.
        const int nRows = std::max(1, H - 3);
        // A newer summary can have fewer lines than the last, and the page keys move the cursor
        // without a check of their own; both are put right here.
        nCursor = std::clamp(nCursor, 0, std::max(0, static_cast<int>(arrLines.size()) - 1));
        if (nCursor < nFirst)
            nFirst = nCursor;
        if (nCursor >= nFirst + nRows)
            nFirst = nCursor - nRows + 1;

        m_screen.Clear();
        std::wstring strTitle =
            std::wstring(L" Summary of the ") + (m_nMode == JOB_MODE ? L"jobs" : L"requests") +
            (FilterActive() ? L" under the filter" : L"") + L", by " + BucketWord(nBucket) +
            (bAsked && nState == 0 ? L"  (counting... " + strProgress + L")" : L"");
        m_screen.Put(0, 0, strTitle, W, Screen::Reverse());
        for (int i = 0; i < nRows && nFirst + i < static_cast<int>(arrLines.size()); ++i) {
            const PanelLine& l = arrLines[static_cast<std::size_t>(nFirst + i)];
            // Paging can land on a heading; it is then drawn as a heading, without the cursor.
            const bool bCursor = nFirst + i == nCursor && l.eKind != LineKind::Heading;
            const int nAttr = bCursor                        ? Screen::Reverse()
                              : l.eKind == LineKind::Heading ? Screen::Bold()
                                                             : 0;
            m_screen.Put(i + 1, 0, l.strText, W, nAttr);
            if (l.eKind == LineKind::Bucket) {
                const int x = DisplayWidth(l.strText);
                // One column is kept free at the right edge. A negative width is left to Bar,
                // which returns nothing for it.
                const std::wstring strRuns = Bar(l.group.nCount, l.nMax, W - x - 1);
                // The failed part in whole cells of their own glyph, so that it shows without
                // colours too; at least one cell for any failure.
                const long long nFailedCells =
                    l.group.nFailed <= 0 || l.nMax <= 0
                        ? 0
                        : std::max<long long>(1, l.group.nFailed * (W - x - 1) / l.nMax);
                // For 3 failures, a maximum of 100 and 50 columns this is 150 / 100 = 1 cell. The
                // lower limit of 1 also keeps the length from going negative on a narrow screen.
                const std::wstring strFailed(static_cast<std::size_t>(nFailedCells), L'\u2593');
                m_screen.Put(i + 1, x, strRuns, W - x);
                // Drawn second and from the same column, so it covers the beginning of the runs
                // bar and what is left of that bar shows the rest.
                m_screen.Put(i + 1, x, strFailed, DisplayWidth(strFailed),
                             Screen::ToneAttr(Screen::Tone::Failed));
            }
        }
        m_screen.Put(H - 2, 0, strNote, W);
        m_screen.Put(H - 1, 0,
                     L" Enter: filter by the line  b: minute/hour/day  Up/Down  Esc: back", W,
                     Screen::Reverse());
        m_screen.Show();

        // The wait is limited, so the loop also goes round without a key; that is what brings
        // progress and new summaries onto the screen.
        auto k = m_screen.ReadKey(200);
        // Stands before the test for a key, so that steady typing does not hold up the following.
        if (!bAsked && Clock::now() - tAnswered >= kFollowEvery)
            bAsked = ask();
        if (!k)
            continue;
        // Nothing to do but go round: the size is read again at the top of the loop.
        if (IsFn(*k, KEY_RESIZE))
            continue;
        if (IsEscape(*k) || IsFn(*k, KEY_BACKSPACE) || IsKey(*k, L'o'))
            return;
        if (IsFn(*k, KEY_DOWN) || IsKey(*k, L'j')) {
            // Looks for the next line that is not a heading; when there is none, the cursor stays
            // where it is.
            for (int i = nCursor + 1; i < static_cast<int>(arrLines.size()); ++i)
                if (arrLines[static_cast<std::size_t>(i)].eKind != LineKind::Heading) {
                    nCursor = i;
                    break;
                }
        } else if (IsFn(*k, KEY_UP) || IsKey(*k, L'k')) {
            for (int i = nCursor - 1; i >= 0; --i)
                if (arrLines[static_cast<std::size_t>(i)].eKind != LineKind::Heading) {
                    nCursor = i;
                    break;
                }
        } else if (IsFn(*k, KEY_NPAGE)) {
            // One line less than a page, so that a line stays in view for orientation: 20 with 21
            // rows. The clamp on the next pass catches a jump past the end.
            nCursor += nRows - 1;
        } else if (IsFn(*k, KEY_PPAGE)) {
            nCursor -= nRows - 1;
        } else if (IsKey(*k, L'b')) {
            // Goes round from hour to day to minute and back to hour.
            nBucket = nBucket == SUMMARY_BUCKET_HOUR  ? SUMMARY_BUCKET_DAY
                      : nBucket == SUMMARY_BUCKET_DAY ? SUMMARY_BUCKET_MINUTE
                                                      : SUMMARY_BUCKET_HOUR;
            nState = 0;  // the other buckets show as they come
            bAsked = ask();
        } else if (IsEnter(*k) && nCursor < static_cast<int>(arrLines.size())) {
            const PanelLine& l = arrLines[static_cast<std::size_t>(nCursor)];
            // References to the view's own filters: what the cases below set is in force at once,
            // without a copy to hand back.
            JobFilter& jf = *view.GetJobFilter();
            ReqFilter& rf = *view.GetReqFilter();
            const bool bJob = m_nMode == JOB_MODE;
            // Backspace in the list returns to the filter and the place before the line's.
            BackState back;
            // Has to be taken before the switch, as the cases change jf and rf in place. It is
            // pushed only after the switch, so a line that is refused leaves no step to go back
            // to.
            back.nMode = m_nMode;
            back.nTop = m_nTop;
            back.nCursor = m_nCursor;
            back.jobFilter = jf;
            back.reqFilter = rf;
            // An empty list has no row under the cursor; then only the position is remembered.
            if (const Row* pRow = CursorRow()) {
                if (bJob)
                    back.nJob = pRow->nJobNumber;
                else
                    back.strRequest = pRow->strKey;
            }
            switch (l.eKind) {
                case LineKind::Heading:
                    // Inside the switch this continues the outer loop, past the push and the
                    // reload. The refusals below work the same way and therefore stand before the
                    // first change to a filter.
                    continue;
                case LineKind::Status: {
                    if (!bJob) {
                        if (l.group.bNull) {
                            strNote = L"The filter cannot select records without a status.";
                            continue;
                        }
                        rf.GetOnlyStatusList()->clear();
                        rf.GetOnlyStatusList()->append(l.group.strGroup);
                        rf.SetStatusFilter(FILTER_ONLY);
                        break;
                    }
                    // As the summary counts them: failed is any last error; ok and running
                    // have none, and ok is not running. The other criteria stay, so the
                    // line's count is the list's.
                    const std::wstring& str = l.group.strGroup.str();
                    jf.SetLastErrorFilter(FILTER_ONLY);
                    // 0 selects the failed jobs and 1 those without an error. "ok" thus becomes 1
                    // with running hidden, "running" 1 with running only, and "failed" 0 with the
                    // running criterion left as it was.
                    jf.SetLastErrorValue(str == L"failed" ? 0 : 1);
                    if (str == L"ok")
                        jf.SetRunningFilter(FILTER_HIDE);
                    else if (str == L"running")
                        jf.SetRunningFilter(FILTER_ONLY);
                    break;
                }
                case LineKind::App:
                case LineKind::OtherApps: {
                    if (l.group.bNull) {
                        strNote = L"The filter cannot select records without a name.";
                        continue;
                    }
                    // With A to E named and a line for 12 others, Enter on B sets only B, and
                    // Enter on the others hides A to E.
                    const bool bOnly = l.eKind == LineKind::App;
                    RWTValSlist<RWWString>* pOnly =
                        bJob ? jf.GetOnlyAppList() : rf.GetOnlyAppList();
                    RWTValSlist<RWWString>* pHide =
                        bJob ? jf.GetHideAppList() : rf.GetHideAppList();
                    // Both lists are emptied, so that names from an earlier filter do not mix with
                    // the line's.
                    pOnly->clear();
                    pHide->clear();
                    if (bOnly) {
                        pOnly->append(l.group.strGroup);
                    } else {
                        // The rest: every application but the ones listed above it.
                        for (const CSummaryGroup& g : summary.arrApps)
                            if (g.nFolded == 0 && !g.bNull)
                                pHide->append(g.strGroup);
                    }
                    if (bJob)
                        jf.SetAppFilter(bOnly ? FILTER_ONLY : FILTER_HIDE);
                    else
                        rf.SetAppFilter(bOnly ? FILTER_ONLY : FILTER_HIDE);
                    break;
                }
                case LineKind::Bucket: {
                    if (l.group.bNull) {
                        strNote = L"The filter cannot select records without a time.";
                        continue;
                    }
                    // The group holds its start as text; if that cannot be parsed, Enter does
                    // nothing.
                    auto tStart = ParseLocalTime(l.group.strGroup.str());
                    if (!tStart)
                        continue;
                    // The next bucket's start: the line above (newer), else one bucket on.
                    std::optional<DWORD> tEnd;
                    // Using the neighbour's start gives the right end for local days of 23 or 25
                    // hours, where adding 86400 seconds would miss it. The newest bucket has a
                    // heading above it and takes the fixed length below.
                    if (nCursor > 0 &&
                        arrLines[static_cast<std::size_t>(nCursor - 1)].eKind == LineKind::Bucket)
                        tEnd = ParseLocalTime(
                            arrLines[static_cast<std::size_t>(nCursor - 1)].group.strGroup.str());
                    if (!tEnd)
                        tEnd = *tStart + (nBucket == SUMMARY_BUCKET_MINUTE ? 60
                                          : nBucket == SUMMARY_BUCKET_DAY  ? 86400
                                                                           : 3600);
                    // The filter leaves out the bound itself, so an hour starting at S is asked
                    // for as after S - 1 and before S + 3600, which gives S to S + 3599. At 0 the
                    // subtraction would wrap round to the largest DWORD.
                    const DWORD nAfter = *tStart > 0 ? *tStart - 1 : 0;  // strict bounds
                    if (bJob) {
                        // Jobs are placed by their start and requests by their submission. Both
                        // bounds are overwritten, so an earlier time range of the same kind gives
                        // way to the bucket.
                        jf.SetStartAfterFilter(FILTER_ONLY);
                        jf.SetStartAfterValue(nAfter);
                        jf.SetStartBeforeFilter(FILTER_ONLY);
                        jf.SetStartBeforeValue(*tEnd);
                    } else {
                        rf.SetSubmitAfterFilter(FILTER_ONLY);
                        rf.SetSubmitAfterValue(nAfter);
                        rf.SetSubmitBeforeFilter(FILTER_ONLY);
                        rf.SetSubmitBeforeValue(*tEnd);
                    }
                    break;
                }
            }
            // Reached only when a case has really changed a filter, so each entry stands for one
            // applied line.
            m_arrBack.push_back(std::move(back));
            return ReloadUnderNewFilter(
                L"Filter applied from the summary (f edits it, Backspace: back).");
        }
    }
}

}  // namespace histview_cli
