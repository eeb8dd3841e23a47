// Focus: summaries (RequestSummary) against a plain "group by" of the same rows on every engine:
// each grouping under filters that hold hostile names, with NULL times, names, errors and
// statuses; local time buckets across both daylight-saving changes; the folded rest of the
// applications; a newer request superseding an older one; and the refusals.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "job_view/page_fixture.h"

namespace histview::test {
namespace {

using namespace std::chrono_literals;

// The view gets this struct as the plain user pointer of its completion callback, hence a static
// function that casts it back. It stores no result: OnDone only wakes the waiter, which then asks
// the view for the state.
struct DoneLog {
    std::mutex mtx;
    std::condition_variable cv;
    static void OnDone(void* p) {
        auto* pLog = static_cast<DoneLog*>(p);
        // Taking the lock before notifying closes the gap between the waiter's test of its
        // condition and its going to sleep. A wake-up sent inside that gap would be lost, and the
        // wait would run on to its timeout.
        std::lock_guard<std::mutex> lock(pLog->mtx);
        pLog->cv.notify_all();
    }
};

// A group as the tests compare it: the text (or "<null>"), the count and the failures.
using Line = std::tuple<std::wstring, long long, long long>;
using Lines = std::vector<Line>;

// A NULL group is told by bNull, not by its text. It gets the fixed text that the expected maps
// use too.
std::wstring Label(const CSummaryGroup& g) {
    return g.bNull ? L"<null>" : g.strGroup.str();
}

// The lines with a count, sorted by their text: the groups a "group by" gives.
Lines Counted(const std::vector<CSummaryGroup>& arr) {
    // Groups without rows are dropped, because a "group by" never returns one while a summary may
    // list it with zero. Sorting gives the order in which a std::map of the same keys is walked,
    // so both sides compare as vectors.
    Lines out;
    for (const CSummaryGroup& g : arr)
        if (g.nCount > 0)
            out.emplace_back(Label(g), g.nCount, g.nFailed);
    std::sort(out.begin(), out.end());
    return out;
}

// One row of the fixture.
struct Job {
    int nNumber;
    // An unset optional stands for SQL NULL, which the tests keep apart from an empty string.
    std::optional<std::wstring> strApp, strStart, strEnd, strError;
};

// Writes a value as an SQL literal. NULL must stay outside quotes, and a quote inside the text is
// doubled: o'brien becomes 'o''brien'. Other characters are copied unchanged.
std::wstring Literal(const std::optional<std::wstring>& s) {
    if (!s)
        return L"NULL";
    std::wstring out = L"'";
    for (wchar_t c : *s) {
        if (c == L'\'')
            out += L'\'';
        out += c;
    }
    return out + L"'";
}

// Judges LastError as the reference does: NULL, blank and "0" are no failure, and spaces around
// the value do not count. So " 0 " passes as fine, while "1047" is a failure.
bool IsFailed(const std::optional<std::wstring>& strError) {
    if (!strError)
        return false;
    std::wstring s = *strError;
    s.erase(0, s.find_first_not_of(L' '));
    // If only blanks were given, the string is empty by now: the search returns npos, npos + 1
    // wraps to 0, and erase(0) is valid on an empty string.
    s.erase(s.find_last_not_of(L' ') + 1);
    return !s.empty() && s != L"0";
}

// Only A to Z change, so the result does not depend on a locale and letters beyond ASCII stay as
// they are.
std::wstring LowerAscii(std::wstring s) {
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

// Names a filter must quote and escape right: quotes, a backslash, the like wildcards and the
// escape character, letters beyond ASCII.
const std::wstring kQuote = L"o'brien";
const std::wstring kBackslash = L"back\\slash'";
const std::wstring kWild = L"50%_off!";
const std::wstring kWide = L"Łódź_ünï";

class SummaryTest : public PageFixture {
  protected:
    // Names cycle with a period of 6, errors and missing ends with 7, missing starts with 11; the
    // periods share no factor, so the values mix. Each name, NULL included, gets 10 of the 60
    // jobs. 17 jobs fail (n % 7 is 2 or 5), 8 are running and 35 are ok.
    void InsertJobFixture() {
        const std::optional<std::wstring> kNone;
        const std::vector<std::optional<std::wstring>> arrApps = {kQuote, kBackslash, kWild,
                                                                  kWide,  L"plain",   kNone};
        // Jobs without an end have n % 7 == 0 and so take the first value, "0": no running job
        // here has an error. Reordering the list would change that and the number of failures.
        const std::vector<std::optional<std::wstring>> arrErrors = {L"0",   kNone,   L"1047", L"",
                                                                    L" 0 ", L"3301", L"0"};
        std::vector<std::wstring> arrRows;
        for (int n = 1; n <= 60; ++n) {
            Job j;
            j.nNumber = n;
            j.strApp = arrApps[static_cast<std::size_t>(n % 6)];
            // Starts over three days, some hours apart; every 11th job has no start, every 7th
            // no end (running when started).
            if (n % 11 != 0) {
                // Steps of 3100 seconds are a little under an hour. Job 10 starts at 06:36:40 and
                // job 12 at 08:20:00 on 5 March; job 11 has no start, which leaves the hour of
                // 07:00 empty for the summary to fill in.
                const DWORD nStart = LocalTime(2024, 3, 4, 22, 0, 0) + static_cast<DWORD>(n) * 3100;
                j.strStart = OdbcTime(nStart);
                if (n % 7 != 0)
                    j.strEnd = OdbcTime(nStart + 60);
            }
            j.strError = arrErrors[static_cast<std::size_t>(n % 7)];
            m_arrJobs.push_back(j);
            arrRows.push_back(L"(" + std::to_wstring(n) + L", " + Literal(j.strApp) + L", " +
                              Literal(j.strStart) + L", " + Literal(j.strEnd) + L", " +
                              Literal(j.strError) + L")");
        }
        ASSERT_TRUE(
            m_pDb->InsertRows(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, "
                              L"StartTime, EndTime, LastError) values",
                              arrRows));
    }

    // The rows as the database holds them, by a plain "group by" of every column that counts:
    // the reference the summaries are folded from here.
    struct Reference {
        // One distinct combination of the four values, with the number of rows that share it.
        std::optional<std::wstring> strApp, strStart, strEnd, strError;
        long long nCount;
    };
    // Reading the rows back, instead of reusing the inserted values, makes the expected groups
    // follow what the engine really holds.
    std::vector<Reference> ReadReference() {
        std::vector<Reference> arr;
        for (const auto& row : m_pDb->Query(L"select JDName, StartTime, EndTime, LastError, "
                                            L"count(*) from AgentSS0_12JOBHISTORY group by "
                                            L"JDName, StartTime, EndTime, LastError")) {
            EXPECT_EQ(row.size(), 5u);
            arr.push_back({row[0], row[1], row[2], row[3], std::stoll(row[4].value_or(L"0"))});
        }
        return arr;
    }

    // Runs one summary to its end: registers the callback, sends the request, then asks GetSummary
    // at each wake-up until the state is no longer 0. After 30 seconds the test is marked failed,
    // but the summary is still returned as it stands.
    CHistorySummary Summarize(const CSummaryRequest& request) {
        DoneLog log;
        View().SetFuncSummaryDone(&DoneLog::OnDone, &log);
        CHistorySummary summary;
        EXPECT_EQ(View().RequestSummary(request), 1);
        int nState = 0;
        {
            std::unique_lock<std::mutex> lock(log.mtx);
            // The condition is tested before the first sleep, so a summary that is already
            // finished needs no wake-up. GetSummary runs here with log.mtx held, the lock OnDone
            // needs, so it must not wait for a thread that is inside the callback.
            EXPECT_TRUE(log.cv.wait_for(lock, 30s, [&] {
                nState = View().GetSummary(summary);
                return nState != 0;
            }));
        }
        // log lives on this stack frame, so the view has to drop the pointer before the function
        // returns.
        View().SetFuncSummaryDone(nullptr, nullptr);
        EXPECT_EQ(nState, 1) << summary.strErrorState.str() << " "
                             << summary.strErrorMessage.str().size();
        return summary;
    }

    std::vector<Job> m_arrJobs;
};

// A filter case: how the view's filter is set, and which reference rows it keeps.
struct FilterCase {
    const char* pszName;
    std::function<void(JobFilter&)> set;
    // Must express the same condition as set. An unset optional is a NULL, and a NULL satisfies no
    // SQL comparison, so such a row stays only where the filter has no condition on that column.
    std::function<bool(const std::optional<std::wstring>& app,
                       const std::optional<std::wstring>& start)>
        keeps;
};

TEST_P(SummaryTest, EveryGroupingMatchesAPlainGroupByUnderHostileFilters) {
    InsertJobFixture();
    CJobAbstraction& view = MakeView(JOB_MODE);
    // Read once for all cases: they change the view's filter, not the table.
    const std::vector<Reference> arrReference = ReadReference();
    // Times written as "2024-03-05 09:30:00" sort as text in time order, which lets the last case
    // compare strings.
    const std::wstring strAfter = OdbcTime(LocalTime(2024, 3, 5, 9, 30, 0));
    const FilterCase arrCases[] = {
        {"none", [](JobFilter&) {}, [](auto&, auto&) { return true; }},
        {"hide hostile names",
         [](JobFilter& f) {
             for (const std::wstring& s : {kQuote, kBackslash, kWild})
                 f.GetHideAppList()->append(CString(s));
             f.SetAppFilter(FILTER_HIDE);
         },
         // SQL's <> keeps no NULL name.
         [](auto& app, auto&) {
             return app && *app != kQuote && *app != kBackslash && *app != kWild;
         }},
        {"only hostile names",
         [](JobFilter& f) {
             for (const std::wstring& s : {kBackslash, kWide})
                 f.GetOnlyAppList()->append(CString(s));
             f.SetAppFilter(FILTER_ONLY);
         },
         [](auto& app, auto&) { return app && (*app == kBackslash || *app == kWide); }},
        {"contains wildcards",
         [](JobFilter& f) {
             f.SetAppContainsFilter(FILTER_ONLY);
             // Capitals here against small letters in the name: the match must ignore ASCII case
             // and take % and _ as plain characters. Only 50%_off! holds the text, so 10 jobs
             // remain.
             f.SetAppContainsText(L"%_OFF!");
         },
         [](auto& app, auto&) {
             return app && LowerAscii(*app).find(L"%_off!") != std::wstring::npos;
         }},
        {"started after",
         [](JobFilter& f) {
             f.SetStartAfterFilter(FILTER_ONLY);
             // Job 13 starts at 09:11:40 and job 14 at 10:03:20, so job 14 is the first one kept.
             f.SetStartAfterValue(LocalTime(2024, 3, 5, 9, 30, 0));
         },
         [strAfter](auto&, auto& start) { return start && *start > strAfter; }},
    };
    for (const FilterCase& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        // All cases share one view, so the criteria of the previous case have to go first.
        view.GetJobFilter()->ClearFilters();
        c.set(*view.GetJobFilter());
        // Each pair holds the count, then the failures among it.
        std::map<std::wstring, std::pair<long long, long long>> status, apps, hours;
        for (const Reference& r : arrReference) {
            if (!c.keeps(r.strApp, r.strStart))
                continue;
            const bool bFailed = IsFailed(r.strError);
            // Failure is decided first, whatever the times are. Of the jobs with neither start nor
            // end, job 33 (error "3301") is failed and job 11 (" 0 ") is ok.
            const std::wstring strStatus = bFailed                     ? L"failed"
                                           : (r.strStart && !r.strEnd) ? L"running"
                                                                       : L"ok";
            status[strStatus].first += r.nCount;
            status[strStatus].second += bFailed ? r.nCount : 0;
            auto& app = apps[r.strApp ? *r.strApp : L"<null>"];
            app.first += r.nCount;
            app.second += bFailed ? r.nCount : 0;
            // The first 13 characters reach to the hour: "2024-03-04 22:51:40" goes to "2024-03-04
            // 22:00:00", the text a bucket must carry.
            auto& hour =
                hours[r.strStart ? r.strStart->substr(0, 13) + L":00:00" : std::wstring(L"<null>")];
            hour.first += r.nCount;
            hour.second += bFailed ? r.nCount : 0;
        }
        auto toLines = [](const std::map<std::wstring, std::pair<long long, long long>>& m) {
            Lines out;
            for (const auto& [k, v] : m)
                if (v.first > 0)
                    out.emplace_back(k, v.first, v.second);
            return out;
        };
        CSummaryRequest request;
        // Zero means that no application is folded, which the full comparison needs. The other
        // settings keep their defaults: all three groupings, with hourly buckets.
        request.nTopApps = 0;
        const CHistorySummary s = Summarize(request);
        EXPECT_EQ(s.nDone, 3);
        EXPECT_EQ(Counted(s.arrStatus), toLines(status));
        ASSERT_EQ(s.arrStatus.size(), 3u);  // ok, failed, running, zeros included
        EXPECT_EQ(s.arrStatus[0].strGroup.str(), L"ok");
        EXPECT_EQ(Counted(s.arrApps), toLines(apps));
        EXPECT_EQ(Counted(s.arrBuckets), toLines(hours));
        // The empty hours between are filled in, in time order, and the NULL bucket comes last.
        for (std::size_t i = 1; i < s.arrBuckets.size(); ++i) {
            // Strictly less also rules out a bucket listed twice.
            if (!s.arrBuckets[i].bNull) {
                EXPECT_LT(s.arrBuckets[i - 1].strGroup.str(), s.arrBuckets[i].strGroup.str());
            }
        }
    }
}

TEST_P(SummaryTest, TopApplicationsFoldTheRestIntoOneLine) {
    InsertJobFixture();
    MakeView(JOB_MODE);
    CSummaryRequest request;
    request.nGroupings = SUMMARY_BY_APP;
    request.nTopApps = 0;
    // The unfolded list is the yardstick: five names and NULL make six groups, so keeping two
    // folds four.
    const CHistorySummary all = Summarize(request);
    ASSERT_EQ(all.arrApps.size(), 6u);
    for (int bByFailures : {0, 1}) {
        request.nTopApps = 2;
        request.bAppsByFailures = bByFailures;
        const CHistorySummary top = Summarize(request);
        EXPECT_EQ(top.nDone, 1);
        EXPECT_TRUE(top.arrStatus.empty());
        ASSERT_EQ(top.arrApps.size(), 3u);
        EXPECT_EQ(top.arrApps[2].nFolded, 4);
        // A row lost or counted twice in the folding would show in these sums, which must stay at
        // 60 jobs and 17 failures.
        long long nCount = 0, nFailed = 0;
        for (const CSummaryGroup& g : top.arrApps) {
            nCount += g.nCount;
            nFailed += g.nFailed;
        }
        long long nAll = 0, nAllFailed = 0, nBest = 0;
        for (const CSummaryGroup& g : all.arrApps) {
            nAll += g.nCount;
            nAllFailed += g.nFailed;
            nBest = std::max(nBest, bByFailures ? g.nFailed : g.nCount);
        }
        EXPECT_EQ(nCount, nAll);
        EXPECT_EQ(nFailed, nAllFailed);
        // Values are compared, not names, because the ranking has ties: all six groups have 10
        // jobs, and five of them have 3 failures.
        EXPECT_EQ(bByFailures ? top.arrApps[0].nFailed : top.arrApps[0].nCount, nBest);
    }
}

// r5 has no submit time and must be missing from each grouping. If it were counted, "a" would have
// 3 requests with 2 failures, and "Failed" would stand at 2.
TEST_P(SummaryTest, RequestStatusesAndBucketsLeaveOutRequestsWithoutSubmitTime) {
    ASSERT_TRUE(m_pDb->Exec(
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, Status, "
        L"LastError) values "
        L"('2024-03-05 10:00:01', 'r1', 'a', 'Completed', '0'),"
        L"('2024-03-05 10:20:00', 'r2', 'a', 'Failed', '12'),"
        L"('2024-03-05 12:00:00', 'r3', 'b', NULL, NULL),"
        L"('2024-03-06 01:00:00', 'r4', 'o''b', 'Completed', NULL),"
        L"(NULL, 'r5', 'a', 'Failed', '3')"));
    MakeView(REQUEST_MODE);
    CSummaryRequest request;
    request.nBucket = SUMMARY_BUCKET_DAY;
    const CHistorySummary s = Summarize(request);
    EXPECT_EQ(s.nMode, REQUEST_MODE);
    EXPECT_EQ(Counted(s.arrStatus),
              (Lines{{L"<null>", 1, 0}, {L"Completed", 2, 0}, {L"Failed", 1, 0}}));
    EXPECT_EQ(s.arrStatus.front().strGroup.str(), L"Completed");  // most first
    EXPECT_EQ(Counted(s.arrApps), (Lines{{L"a", 2, 1}, {L"b", 1, 0}, {L"o'b", 1, 0}}));
    EXPECT_EQ(Counted(s.arrBuckets),
              (Lines{{L"2024-03-05 00:00:00", 3, 1}, {L"2024-03-06 00:00:00", 1, 0}}));
}

// Local buckets across both changes of a zone with daylight-saving time (TZ set here): the day of
// each change is one bucket of 23 or 25 hours, the skipped hour has no bucket, the repeated one
// is one bucket holding both passes.
TEST_P(SummaryTest, TimeBucketsFollowTheLocalCalendarAcrossDaylightSavingChanges) {
    // The rule means UTC+1 with summer time: in 2024 the clock jumps from 02:00 to 03:00 on 31
    // March and falls back from 03:00 to 02:00 on 27 October. It has to be in force before the
    // first LocalTime call.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    ASSERT_TRUE(m_pDb->Exec(
        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime, LastError) values "
        L"(1, 'a', '2024-03-31 01:30:00', '0'), (2, 'a', '2024-03-31 03:10:00', '7'),"
        L"(3, 'a', '2024-03-31 23:59:59', '0'), (4, 'a', '2024-10-27 01:59:00', '0'),"
        L"(5, 'a', '2024-10-27 02:10:00', '0'), (6, 'a', '2024-10-27 02:40:00', '9'),"
        L"(7, 'a', '2024-10-27 03:00:00', '0'), (8, 'a', '2024-10-28 00:00:00', '0')"));
    CJobAbstraction& view = MakeView(JOB_MODE);
    // Unlike Counted, this keeps the empty buckets and the order as delivered, since both are
    // under test here.
    auto labels = [](const CHistorySummary& s) {
        std::vector<std::wstring> out;
        for (const CSummaryGroup& g : s.arrBuckets)
            out.push_back(g.strGroup.str().substr(0, 16) + L"=" + std::to_wstring(g.nCount));
        return out;
    };
    // The bounds also decide which empty buckets are listed: 00:00 to 05:00 gives the hours 00 and
    // 04 with zero jobs, but none for 05:00, as the upper bound is excluded.
    auto between = [&](DWORD nAfter, DWORD nBefore) {
        JobFilter& f = *view.GetJobFilter();
        f.ClearFilters();
        f.SetStartAfterFilter(FILTER_ONLY);
        f.SetStartAfterValue(nAfter);
        f.SetStartBeforeFilter(FILTER_ONLY);
        f.SetStartBeforeValue(nBefore);
    };
    CSummaryRequest request;
    request.nGroupings = SUMMARY_BY_TIME;
    between(LocalTime(2024, 3, 31, 0, 0, 0), LocalTime(2024, 3, 31, 5, 0, 0));
    EXPECT_EQ(labels(Summarize(request)),
              (std::vector<std::wstring>{L"2024-03-31 00:00=0", L"2024-03-31 01:00=1",
                                         L"2024-03-31 03:00=1", L"2024-03-31 04:00=0"}));
    between(LocalTime(2024, 10, 27, 1, 0, 0), LocalTime(2024, 10, 27, 4, 0, 0));
    EXPECT_EQ(labels(Summarize(request)),
              (std::vector<std::wstring>{L"2024-10-27 01:00=1", L"2024-10-27 02:00=2",
                                         L"2024-10-27 03:00=1"}));
    request.nBucket = SUMMARY_BUCKET_DAY;
    between(LocalTime(2024, 3, 30, 0, 0, 0), LocalTime(2024, 4, 2, 0, 0, 0));
    EXPECT_EQ(labels(Summarize(request)),
              (std::vector<std::wstring>{L"2024-03-30 00:00=0", L"2024-03-31 00:00=3",
                                         L"2024-04-01 00:00=0"}));
    // Bounds at noon still give whole days labelled with midnight. Jobs 4 to 7 fall on the 27th;
    // job 8, at midnight exactly, belongs to the 28th.
    between(LocalTime(2024, 10, 26, 12, 0, 0), LocalTime(2024, 10, 28, 12, 0, 0));
    EXPECT_EQ(labels(Summarize(request)),
              (std::vector<std::wstring>{L"2024-10-26 00:00=0", L"2024-10-27 00:00=4",
                                         L"2024-10-28 00:00=1"}));
}

TEST_P(SummaryTest, ANewerRequestSupersedesAndRefusalsRunNothing) {
    InsertJobFixture();
    CJobAbstraction& view = MakeView(JOB_MODE);
    CSummaryRequest first;
    first.nGroupings = SUMMARY_BY_APP;
    // Nothing waits for this request, so the next one goes out while it may still be running.
    ASSERT_EQ(view.RequestSummary(first), 1);
    CSummaryRequest second;
    second.nGroupings = SUMMARY_BY_STATUS;
    const CHistorySummary s = Summarize(second);
    // The request carried in the result tells which one was answered; application groups could
    // only come from the first.
    EXPECT_EQ(s.request.nGroupings, SUMMARY_BY_STATUS);
    EXPECT_TRUE(s.arrApps.empty());
    EXPECT_EQ(s.nDone, 1);

    // Cancelling also discards a finished result: the state reads 0 afterwards.
    view.CancelSummary();
    CHistorySummary none;
    EXPECT_EQ(view.GetSummary(none), 0);
    EXPECT_EQ(none.nDone, 0);

    CSummaryRequest bad;
    bad.nGroupings = 0;
    EXPECT_EQ(view.RequestSummary(bad), 0);
    // The grouping is valid now, so the refusal can only come from the bucket.
    bad.nGroupings = SUMMARY_BY_TIME;
    bad.nBucket = 9;
    EXPECT_EQ(view.RequestSummary(bad), 0);
    // The request below is a plain default one; what gets it refused is this name of 65 characters
    // in the active filter, reported as SQLSTATE 22001, text too long.
    view.GetJobFilter()->GetOnlyAppList()->append(CString(std::wstring(65, L'x')));
    view.GetJobFilter()->SetAppFilter(FILTER_ONLY);
    EXPECT_EQ(view.RequestSummary(CSummaryRequest{}), 0);
    CString strState, strMessage;
    view.GetLastError(strState, strMessage);
    EXPECT_EQ(strState.str(), L"22001");
    EXPECT_EQ(view.GetSummary(none), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SummaryTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
