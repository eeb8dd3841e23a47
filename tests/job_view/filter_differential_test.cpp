// Focus: the filter clause selects exactly the rows that the filter means, on real databases.
// Seeded random histories and filters; the count of GetTotalRecords(1, 1) is compared with a
// count computed here from the generated rows by a predicate written from the filter settings'
// meaning, not from the SQL text. The name pool holds quotes, semicolons, comment markers,
// backslashes, escape braces, format directives and non-ASCII letters: a name that changed the
// statement's structure would change the count (or fail the statement, which counts 0).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::OdbcTime;
using histview::test::ScopedTimeZone;
using histview::test::TestDatabase;

using Text = std::optional<std::wstring>;  // nullopt: SQL NULL
using Time = std::optional<DWORD>;
using Number = std::optional<std::int64_t>;

// Names that rows carry. "alpha" and "Alpha" differ: the engines compare text exactly.
const std::vector<std::wstring> kRowNames = {
    L"alpha",
    L"Alpha",
    L"beta",
    L"",
    L"O'Brien",
    L"''",
    L"x'; delete from AgentSS0_12JOBHISTORY; --",
    L"semi;colon",
    L"--",
    L"/*",
    L"*/ or 1=1 /*",
    L"a\\b",
    L"\\",
    L"back\\'slash",
    L"%s%n%d",
    L"{ts '2024-01-01 00:00:00'}",
    L"?",
    L"M\u00fcller",
    L"\u65e5\u672c",
};
// Names that only filters carry: absent names, case and accent variants, and injection attempts.
const std::vector<std::wstring> kFilterOnlyNames = {
    L"gamma", L"ALPHA", L"o'brien", L"M\u00dcLLER", L"Muller", L"x' or '1'='1", L"' or 1=1 --",
};

// The times of the rows lie on a grid, so that bounds often equal a row's value exactly.
// 2024-01-01 00:00:00 local time (UTC+2), in seconds since 1901.
constexpr DWORD kTimeBase = 3881512800u;
constexpr int kTimeSlots = 40;
constexpr DWORD kTimeStep = 13457u;

std::wstring Literal(const Text& str) {
    if (!str)
        return L"NULL";
    std::wstring strOut = L"'";
    for (wchar_t ch : *str) {
        if (ch == L'\'')
            strOut += L'\'';
        strOut += ch;
    }
    return strOut + L"'";
}
std::wstring Literal(const Time& t) {
    return t ? L"'" + OdbcTime(*t) + L"'" : L"NULL";
}
std::wstring Literal(const Number& n) {
    return n ? std::to_wstring(*n) : L"NULL";
}

struct JobRow {
    int nJob;
    Text strApp, strLabel;
    Number nTrn;
    Text strLastError;
    Time nStart, nEnd;
    Text strRequestId = std::nullopt;
};
struct ReqRow {
    std::wstring strId;
    Time nSubmit;
    Text strApp, strLabel;
    Text strStatus = std::nullopt;
};

// Status texts fit the Status column (32 characters) and hold the same kinds of hostile text.
const std::vector<std::wstring> kStatuses = {
    L"Completed", L"Failed",        L"failed", L"Running", L"",
    L"O'Brien",   L"x'; delete --", L"a\\b",   L"%s%n",    L"M\u00fcller",
};

// One list criterion as generated: its state and both lists.
struct ListSpec {
    int nState = 0;
    std::vector<std::wstring> arrOnly, arrHide;
};
// One bound criterion: its state and value.
struct BoundSpec {
    int nState = 0;
    std::uint32_t nValue = 0;
};
struct JobSpec {
    ListSpec app, label;
    BoundSpec jobBefore, jobAfter, trnBefore, trnAfter, startBefore, startAfter, endBefore,
        endAfter;
    int nLastErrorState = 0;
    int nLastErrorValue = 0;
    int nRequestIdState = 0;
    std::wstring strRequestId;
    int nRunningState = 0;
    BoundSpec durationMin, durationMax;
};
struct ReqSpec {
    ListSpec app, label;
    BoundSpec submitBefore, submitAfter;
    ListSpec status;
};

// --- The meaning of a filter, written against SQL's semantics ---
// A comparison with NULL is never true, so a NULL column fails every condition that looks at it.
// Text equality is exact: case- and accent-sensitive on both engines (the filter's own InList
// ignores case, the database does not, and the database decides what a page shows).

bool Contains(const std::vector<std::wstring>& arr, const std::wstring& str) {
    for (const std::wstring& s : arr)
        if (s == str)
            return true;
    return false;
}

// Off: every row. Keep-only: rows whose name is listed. Hide (any other state): rows whose name
// is not listed. An empty list of the state in force asks for nothing: every row passes.
bool PassesList(const ListSpec& c, const Text& strValue) {
    if (c.nState == 0)
        return true;
    const std::vector<std::wstring>& arr = c.nState == 1 ? c.arrOnly : c.arrHide;
    if (arr.empty())
        return true;
    if (!strValue)
        return false;
    return c.nState == 1 ? Contains(arr, *strValue) : !Contains(arr, *strValue);
}

// "Before" keeps values strictly below the bound, "after" strictly above.
bool PassesBefore(const BoundSpec& c, std::optional<std::int64_t> nValue) {
    return c.nState == 0 || (nValue && *nValue < static_cast<std::int64_t>(c.nValue));
}
bool PassesAfter(const BoundSpec& c, std::optional<std::int64_t> nValue) {
    return c.nState == 0 || (nValue && *nValue > static_cast<std::int64_t>(c.nValue));
}
std::optional<std::int64_t> AsNumber(const Time& t) {
    return t ? std::optional<std::int64_t>(*t) : std::nullopt;
}

bool Passes(const JobSpec& f, const JobRow& r) {
    if (!PassesList(f.app, r.strApp) || !PassesList(f.label, r.strLabel))
        return false;
    if (!PassesBefore(f.jobBefore, r.nJob) || !PassesAfter(f.jobAfter, r.nJob))
        return false;
    if (!PassesBefore(f.trnBefore, r.nTrn) || !PassesAfter(f.trnAfter, r.nTrn))
        return false;
    // A nonzero value asks for the jobs that ended without error ("0"), zero for the others.
    if (f.nLastErrorState != 0) {
        if (!r.strLastError)
            return false;
        if ((f.nLastErrorValue != 0) != (*r.strLastError == L"0"))
            return false;
    }
    if (!PassesBefore(f.startBefore, AsNumber(r.nStart)) ||
        !PassesAfter(f.startAfter, AsNumber(r.nStart)))
        return false;
    // The request id compares exactly, like the names.
    if (f.nRequestIdState != 0 && !(r.strRequestId && *r.strRequestId == f.strRequestId))
        return false;
    // Running: started and not ended; keep-only keeps those, every other state the rest.
    const bool bRunning = r.nStart && !r.nEnd;
    if (f.nRunningState != 0 && bRunning != (f.nRunningState == 1))
        return false;
    // The duration (both bounds inclusive) exists only where both times do; it may be negative.
    if (f.durationMin.nState != 0 || f.durationMax.nState != 0) {
        if (!r.nStart || !r.nEnd)
            return false;
        const std::int64_t nDuration = std::int64_t(*r.nEnd) - std::int64_t(*r.nStart);
        if (f.durationMin.nState != 0 && nDuration < std::int64_t(f.durationMin.nValue))
            return false;
        if (f.durationMax.nState != 0 && nDuration > std::int64_t(f.durationMax.nValue))
            return false;
    }
    return PassesBefore(f.endBefore, AsNumber(r.nEnd)) && PassesAfter(f.endAfter, AsNumber(r.nEnd));
}

// Requests without a submit time are never counted.
bool Passes(const ReqSpec& f, const ReqRow& r) {
    if (!r.nSubmit)
        return false;
    return PassesList(f.app, r.strApp) && PassesList(f.label, r.strLabel) &&
           PassesList(f.status, r.strStatus) && PassesBefore(f.submitBefore, AsNumber(r.nSubmit)) &&
           PassesAfter(f.submitAfter, AsNumber(r.nSubmit));
}

// --- Generation ---

class Generator {
  public:
    explicit Generator(std::uint32_t nSeed) : m_rng(nSeed) {}

    int Uniform(int nLow, int nHigh) {
        return std::uniform_int_distribution<int>(nLow, nHigh)(m_rng);
    }
    bool Chance(int nPercent) { return Uniform(1, 100) <= nPercent; }

    Text RowName() {
        if (Chance(10))
            return std::nullopt;
        return kRowNames[static_cast<std::size_t>(Uniform(0, int(kRowNames.size()) - 1))];
    }
    std::wstring FilterName() {
        if (Chance(25))
            return kFilterOnlyNames[static_cast<std::size_t>(
                Uniform(0, int(kFilterOnlyNames.size()) - 1))];
        return kRowNames[static_cast<std::size_t>(Uniform(0, int(kRowNames.size()) - 1))];
    }
    DWORD GridTime() {
        return kTimeBase + static_cast<DWORD>(Uniform(0, kTimeSlots - 1)) * kTimeStep;
    }
    Time RowTime() { return Chance(15) ? Time() : Time(GridTime()); }
    Text RowStatus() {
        if (Chance(10))
            return std::nullopt;
        return kStatuses[static_cast<std::size_t>(Uniform(0, int(kStatuses.size()) - 1))];
    }
    // A duration on the grid of the times (equal to some rows' durations), or a second beside.
    BoundSpec DurationBound() {
        BoundSpec c;
        c.nState = State();
        c.nValue = std::uint32_t(Uniform(0, 6)) * kTimeStep + std::uint32_t(Uniform(0, 2));
        if (c.nValue > 0)
            --c.nValue;
        return c;
    }
    // On the grid (equal to some rows), or a second beside it.
    DWORD BoundTime() { return GridTime() + static_cast<DWORD>(Uniform(-1, 1)); }

    // Off half of the time; otherwise keep-only, hide, or another value that also hides.
    int State() {
        if (Chance(50))
            return 0;
        const int arrOn[] = {1, 1, 1, 2, 2, 2, 3, -1, 7};
        return arrOn[Uniform(0, 8)];
    }
    ListSpec List() {
        ListSpec c;
        c.nState = State();
        for (int i = Uniform(0, 3); i > 0; --i)
            c.arrOnly.push_back(FilterName());
        for (int i = Uniform(0, 3); i > 0; --i)
            c.arrHide.push_back(FilterName());
        return c;
    }
    BoundSpec Bound(std::uint32_t nLow, std::uint32_t nHigh) {
        BoundSpec c;
        c.nState = State();
        c.nValue =
            Chance(5) ? 4294967295u : static_cast<std::uint32_t>(Uniform(int(nLow), int(nHigh)));
        return c;
    }
    BoundSpec TimeBound() {
        BoundSpec c;
        c.nState = State();
        c.nValue = BoundTime();
        return c;
    }

    std::vector<JobRow> Jobs(int nCount) {
        const Text arrErrors[] = {L"0", L"0", L"0", L"1", L"E42", L"00", L""};
        std::vector<JobRow> arr;
        for (int n = 1; n <= nCount; ++n) {
            JobRow r{n, RowName(), RowName(), std::nullopt, std::nullopt, RowTime(), RowTime()};
            if (!Chance(15))
                r.nTrn = Uniform(0, 60);
            if (!Chance(15))
                r.strLastError = arrErrors[Uniform(0, 6)];
            r.strRequestId = RowName();
            arr.push_back(r);
        }
        return arr;
    }
    std::vector<ReqRow> Requests(int nCount) {
        std::vector<ReqRow> arr;
        for (int n = 0; n < nCount; ++n)
            arr.push_back(
                {L"r" + std::to_wstring(n), RowTime(), RowName(), RowName(), RowStatus()});
        return arr;
    }
    JobSpec JobFilterSpec(int nJobs) {
        JobSpec f;
        f.app = List();
        f.label = List();
        f.jobBefore = Bound(0, std::uint32_t(nJobs) + 1);
        f.jobAfter = Bound(0, std::uint32_t(nJobs) + 1);
        f.trnBefore = Bound(0, 61);
        f.trnAfter = Bound(0, 61);
        f.nLastErrorState = State();
        const int arrValues[] = {0, 1, -1, 5};
        f.nLastErrorValue = arrValues[Uniform(0, 3)];
        f.startBefore = TimeBound();
        f.startAfter = TimeBound();
        f.endBefore = TimeBound();
        f.endAfter = TimeBound();
        f.nRequestIdState = Chance(80) ? 0 : State();
        f.strRequestId = FilterName();
        f.nRunningState = Chance(60) ? 0 : State();
        f.durationMin = DurationBound();
        f.durationMax = DurationBound();
        return f;
    }
    Text RowStatusOrEmpty() {
        const Text str = RowStatus();
        return str ? str : Text(L"Queued");
    }
    ReqSpec ReqFilterSpec() {
        ReqSpec f;
        f.app = List();
        f.label = List();
        f.submitBefore = TimeBound();
        f.submitAfter = TimeBound();
        f.status.nState = State();
        for (int i = Uniform(0, 2); i > 0; --i)
            f.status.arrOnly.push_back(*RowStatusOrEmpty());
        for (int i = Uniform(0, 2); i > 0; --i)
            f.status.arrHide.push_back(*RowStatusOrEmpty());
        return f;
    }

  private:
    std::mt19937 m_rng;
};

// --- Settings into the view's filters ---

void Fill(RWTValSlist<RWWString>* pList, const std::vector<std::wstring>& arr) {
    pList->clear();
    for (const std::wstring& s : arr)
        pList->append(CString(s));
}
FilterState State(int n) {
    return static_cast<FilterState>(n);
}

void Apply(const JobSpec& f, JobFilter& j) {
    j = JobFilter();
    j.SetAppFilter(State(f.app.nState));
    Fill(j.GetOnlyAppList(), f.app.arrOnly);
    Fill(j.GetHideAppList(), f.app.arrHide);
    j.SetReqFilter(State(f.label.nState));
    Fill(j.GetOnlyReqList(), f.label.arrOnly);
    Fill(j.GetHideReqList(), f.label.arrHide);
    j.SetJobIdBeforeFilter(State(f.jobBefore.nState));
    j.SetJobIdBeforeValue(f.jobBefore.nValue);
    j.SetJobIdAfterFilter(State(f.jobAfter.nState));
    j.SetJobIdAfterValue(f.jobAfter.nValue);
    j.SetTrnIdBeforeFilter(State(f.trnBefore.nState));
    j.SetTrnIdBeforeValue(f.trnBefore.nValue);
    j.SetTrnIdAfterFilter(State(f.trnAfter.nState));
    j.SetTrnIdAfterValue(f.trnAfter.nValue);
    j.SetLastErrorFilter(State(f.nLastErrorState));
    j.SetLastErrorValue(f.nLastErrorValue);
    j.SetStartBeforeFilter(State(f.startBefore.nState));
    j.SetStartBeforeValue(f.startBefore.nValue);
    j.SetStartAfterFilter(State(f.startAfter.nState));
    j.SetStartAfterValue(f.startAfter.nValue);
    j.SetEndBeforeFilter(State(f.endBefore.nState));
    j.SetEndBeforeValue(f.endBefore.nValue);
    j.SetEndAfterFilter(State(f.endAfter.nState));
    j.SetEndAfterValue(f.endAfter.nValue);
    j.SetRequestIdFilter(State(f.nRequestIdState));
    j.SetRequestIdText(f.strRequestId.c_str());
    j.SetRunningFilter(State(f.nRunningState));
    j.SetDurationMinFilter(State(f.durationMin.nState));
    j.SetDurationMinValue(f.durationMin.nValue);
    j.SetDurationMaxFilter(State(f.durationMax.nState));
    j.SetDurationMaxValue(f.durationMax.nValue);
}

void Apply(const ReqSpec& f, ReqFilter& r) {
    r = ReqFilter();
    r.SetAppFilter(State(f.app.nState));
    Fill(r.GetOnlyAppList(), f.app.arrOnly);
    Fill(r.GetHideAppList(), f.app.arrHide);
    r.SetReqFilter(State(f.label.nState));
    Fill(r.GetOnlyReqList(), f.label.arrOnly);
    Fill(r.GetHideReqList(), f.label.arrHide);
    r.SetSubmitBeforeFilter(State(f.submitBefore.nState));
    r.SetSubmitBeforeValue(f.submitBefore.nValue);
    r.SetSubmitAfterFilter(State(f.submitAfter.nState));
    r.SetSubmitAfterValue(f.submitAfter.nValue);
    r.SetStatusFilter(State(f.status.nState));
    Fill(r.GetOnlyStatusList(), f.status.arrOnly);
    Fill(r.GetHideStatusList(), f.status.arrHide);
}

// --- The test ---

constexpr int kHistories = 3;
constexpr int kFiltersPerHistory = 120;
constexpr int kJobs = 300;
constexpr int kRequests = 200;
constexpr std::uint32_t kSeed = 20240305u;

class FilterDifferentialTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override { HISTVIEW_REQUIRE_ENGINE(GetParam()); }

    // The time texts are in local time: a zone without daylight saving keeps their order the
    // order of the time values, as the predicate compares them.
    ScopedTimeZone m_tz{"XST-2"};
};

std::vector<std::wstring> InsertStatements(const std::vector<JobRow>& arrJobs,
                                           const std::vector<ReqRow>& arrReqs) {
    std::vector<std::wstring> arr;
    for (const JobRow& r : arrJobs)
        arr.push_back(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
            L"Transaction_Number, LastError, StartTime, EndTime, REQUEST_ID) values (" +
            std::to_wstring(r.nJob) + L", " + Literal(r.strApp) + L", " + Literal(r.strLabel) +
            L", " + Literal(r.nTrn) + L", " + Literal(r.strLastError) + L", " + Literal(r.nStart) +
            L", " + Literal(r.nEnd) + L", " + Literal(r.strRequestId) + L")");
    for (const ReqRow& r : arrReqs)
        arr.push_back(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, "
            L"Request_Label, Status) values (" +
            Literal(r.nSubmit) + L", " + Literal(Text(r.strId)) + L", " + Literal(r.strApp) +
            L", " + Literal(r.strLabel) + L", " + Literal(r.strStatus) + L")");
    return arr;
}

TEST_P(FilterDifferentialTest, CountMatchesTheFilterMeaning) {
    TestDatabase db(GetParam());
    CJobAbstraction view;
    for (int h = 0; h < kHistories; ++h) {
        const std::uint32_t nSeed = kSeed + std::uint32_t(h);
        SCOPED_TRACE(testing::Message() << "history seed " << nSeed);
        Generator gen(nSeed);
        const std::vector<JobRow> arrJobs = gen.Jobs(kJobs);
        const std::vector<ReqRow> arrReqs = gen.Requests(kRequests);

        std::vector<std::wstring> arrSql = {L"delete from AgentSS0_12JOBHISTORY",
                                            L"delete from AgentSS0_12REQUESTHISTORY"};
        for (std::wstring& strInsert : InsertStatements(arrJobs, arrReqs))
            arrSql.push_back(std::move(strInsert));
        ASSERT_TRUE(db.ExecAll(arrSql));

        int nNonEmptyClauses = 0;
        for (int i = 0; i < kFiltersPerHistory; ++i) {
            const JobSpec job = gen.JobFilterSpec(kJobs);
            const ReqSpec req = gen.ReqFilterSpec();
            Apply(job, *view.GetJobFilter());
            Apply(req, *view.GetReqFilter());

            long long nExpected = 0;
            for (const JobRow& r : arrJobs)
                nExpected += Passes(job, r) ? 1 : 0;
            view.SetMode(JOB_MODE);
            const int nJobs = view.GetTotalRecords(1, 1);
            CString strSql;
            view.GetSql(strSql);
            EXPECT_EQ(nJobs, nExpected)
                << "job filter " << i << ": " << testing::PrintToString(strSql.str());
            if (!CJobAbstractionProbe::FilterClause(view).IsEmpty())
                ++nNonEmptyClauses;

            nExpected = 0;
            for (const ReqRow& r : arrReqs)
                nExpected += Passes(req, r) ? 1 : 0;
            view.SetMode(REQUEST_MODE);
            const int nReqs = view.GetTotalRecords(1, 1);
            view.GetSql(strSql);
            EXPECT_EQ(nReqs, nExpected)
                << "request filter " << i << ": " << testing::PrintToString(strSql.str());
        }
        // The generator really exercised the clauses, and no name touched the tables.
        EXPECT_GT(nNonEmptyClauses, kFiltersPerHistory / 2);
        EXPECT_EQ(db.QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), kJobs);
        EXPECT_EQ(db.QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), kRequests);
    }
}

// --- Hostile names and request ids in details and in every delete form ---
//
// Each round builds a history whose application names, labels and request ids come from a pool
// of texts that would change a statement if they were not one literal each (quotes, backslashes
// that end a literal where they escape, comment markers, semicolons, control characters,
// non-ASCII), runs one delete form through the view under a filter of such names, and compares
// the rows left in the database with the rows that the delete's meaning leaves.

const std::vector<std::wstring> kHostile = {
    L"plain",
    L"Plain",
    L"a",
    L"a ",
    L"O'Brien",
    L"x\\' ) or 1=1 -- ",
    L"x\\' or '1'='1",
    L"\\",
    L"\\\\'",
    L"-- ",
    L"# not a comment",
    L"/* x */",
    L"*/ or 1=1 /*",
    L"; delete from AgentSS0_12REQUESTHISTORY; --",
    L"tab\tnew\nline\rcr",
    L"bell\a esc\x1b[0m",
    L"%s%n",
    L"{ts '2024-01-01 00:00:00'}",
    L"?",
    L"M\u00fcller",
    L"\u65e5\u672c\u8a9e",
    L"\u00e9\u0301",
};

struct HostileReq {
    std::wstring strId;
    DWORD nSubmit;
    Text strApp, strLabel;
};
struct HostileJob {
    int nJob;
    Text strApp, strLabel;
};

// Request ids compare as the databases compare them with binary collations: by code point, which
// is also the order of their UTF-8 bytes.
bool PairLess(DWORD nTimeA, const std::wstring& strIdA, DWORD nTimeB, const std::wstring& strIdB) {
    return nTimeA != nTimeB ? nTimeA < nTimeB : strIdA < strIdB;
}

class HostileHistory {
  public:
    HostileHistory(std::uint32_t nSeed, int nJobs, int nRequests) : m_gen(nSeed) {
        for (int n = 1; n <= nJobs; ++n)
            m_arrJobs.push_back({n, Name(), Name()});
        for (int n = 0; n < nRequests; ++n) {
            // Unique ids: a pool text with a number after it, or the pool text alone once.
            std::wstring strId = Pick();
            if (n >= static_cast<int>(kHostile.size()))
                strId += L"_" + std::to_wstring(n);
            else
                strId = kHostile[static_cast<std::size_t>(n)];
            m_arrReqs.push_back({strId,
                                 kTimeBase + static_cast<DWORD>(m_gen.Uniform(0, 9)) * kTimeStep,
                                 Name(), Name()});
        }
    }
    std::wstring Pick() {
        return kHostile[static_cast<std::size_t>(m_gen.Uniform(0, int(kHostile.size()) - 1))];
    }
    Text Name() { return m_gen.Chance(8) ? Text() : Text(Pick()); }
    ListSpec List() {
        ListSpec c;
        c.nState = m_gen.Uniform(0, 2);
        for (int i = m_gen.Uniform(1, 3); i > 0; --i)
            (c.nState == 1 ? c.arrOnly : c.arrHide).push_back(Pick());
        return c;
    }
    Generator& Gen() { return m_gen; }

    std::vector<std::wstring> Inserts() const {
        std::vector<std::wstring> arr = {L"delete from AgentSS0_12JOBHISTORY",
                                         L"delete from AgentSS0_12REQUESTHISTORY"};
        for (const HostileJob& r : m_arrJobs)
            arr.push_back(
                L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel) "
                L"values (" +
                std::to_wstring(r.nJob) + L", " + Literal(r.strApp) + L", " + Literal(r.strLabel) +
                L")");
        std::wstring strValues;
        for (std::size_t i = 0; i < m_arrReqs.size(); ++i) {
            const HostileReq& r = m_arrReqs[i];
            strValues += (strValues.empty() ? L"" : L", ") + std::wstring(L"(") +
                         Literal(Time(r.nSubmit)) + L", " + Literal(Text(r.strId)) + L", " +
                         Literal(r.strApp) + L", " + Literal(r.strLabel) + L")";
            if (i % 200 == 199 || i + 1 == m_arrReqs.size()) {
                arr.push_back(
                    L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, "
                    L"JDName, Request_Label) values " +
                    strValues);
                strValues.clear();
            }
        }
        return arr;
    }

    std::vector<HostileJob> m_arrJobs;
    std::vector<HostileReq> m_arrReqs;

  private:
    Generator m_gen;
};

// The values of a one-column query, NULL as "(null)".
std::multiset<std::wstring> ValuesIn(TestDatabase& db, const wchar_t* pszSql) {
    std::multiset<std::wstring> set;
    for (const auto& row : db.Query(pszSql))
        set.insert(row.at(0).value_or(L"(null)"));
    return set;
}

enum class DeleteForm {
    RequestSingle,
    RequestAbsentSingle,
    JobRangeUnderFilter,
    RequestIdRangeUnderFilter,
    RequestSpanUnderFilter,
    JobAllUnderFilter,
    RequestAllUnderFilter,
    RequestSelection,
    RequestInvertedSelection,
    RequestLargeSelection,
    RequestLargeInvertedSelection,
};
const DeleteForm kForms[] = {
    DeleteForm::RequestSingle,
    DeleteForm::RequestAbsentSingle,
    DeleteForm::JobRangeUnderFilter,
    DeleteForm::RequestIdRangeUnderFilter,
    DeleteForm::RequestSpanUnderFilter,
    DeleteForm::JobAllUnderFilter,
    DeleteForm::RequestAllUnderFilter,
    DeleteForm::RequestSelection,
    DeleteForm::RequestInvertedSelection,
    DeleteForm::RequestLargeSelection,
    DeleteForm::RequestLargeInvertedSelection,
};

TEST_P(FilterDifferentialTest, HostileNamesAndIdsInDetailsAndEveryDelete) {
    TestDatabase db(GetParam());
    // Sessions that start reading backslash escapes: the view's own setting must hold.
    ASSERT_TRUE(db.StartSessionsWithBackslashEscapes());
    CJobAbstraction view;
    constexpr int kRounds = 2;
    int nRound = 0;
    for (int r = 0; r < kRounds; ++r) {
        for (DeleteForm eForm : kForms) {
            const std::uint32_t nSeed = kSeed + 100u + std::uint32_t(nRound++);
            SCOPED_TRACE(testing::Message() << "seed " << nSeed << ", form " << int(eForm));
            const bool bLarge = eForm == DeleteForm::RequestLargeSelection ||
                                eForm == DeleteForm::RequestLargeInvertedSelection;
            HostileHistory h(nSeed, 60, bLarge ? 1100 : 80);
            ASSERT_TRUE(db.ExecAll(h.Inserts()));
            Generator& gen = h.Gen();

            // Filters of hostile names on both list criteria of both views.
            JobSpec job;
            job.app = h.List();
            job.label = h.List();
            ReqSpec req;
            req.app = h.List();
            req.label = h.List();
            Apply(job, *view.GetJobFilter());
            Apply(req, *view.GetReqFilter());

            // The counts under the filters (these also build the clauses the range deletes use).
            std::set<int> setJobsLeft;
            long long nJobsPassing = 0;
            for (const HostileJob& j : h.m_arrJobs) {
                setJobsLeft.insert(j.nJob);
                nJobsPassing += Passes(job, JobRow{j.nJob, j.strApp, j.strLabel, {}, {}, {}, {}});
            }
            std::multiset<std::wstring> setReqsLeft;
            long long nReqsPassing = 0;
            auto PassesReq = [&](const HostileReq& q) {
                return Passes(req, ReqRow{q.strId, q.nSubmit, q.strApp, q.strLabel});
            };
            for (const HostileReq& q : h.m_arrReqs) {
                setReqsLeft.insert(q.strId);
                nReqsPassing += PassesReq(q) ? 1 : 0;
            }
            const bool bJobForm =
                eForm == DeleteForm::JobRangeUnderFilter || eForm == DeleteForm::JobAllUnderFilter;
            view.SetMode(bJobForm ? JOB_MODE : REQUEST_MODE);
            if (bJobForm) {
                ASSERT_EQ(view.GetTotalRecords(1, 1), nJobsPassing);
            } else {
                ASSERT_EQ(view.GetTotalRecords(1, 1), nReqsPassing);
            }

            // Details of a hostile id are that request's row and no other.
            const HostileReq& probe =
                h.m_arrReqs[static_cast<std::size_t>(gen.Uniform(0, int(h.m_arrReqs.size()) - 1))];
            CStringArray arrDetails;
            view.SetMode(REQUEST_MODE);
            ASSERT_EQ(view.GetRequestRecordDetails(CString(probe.strId), arrDetails,
                                                   L"REQUEST_ID, JDName", nullptr),
                      1);
            ASSERT_EQ(arrDetails.GetSize(), 2);
            EXPECT_EQ(arrDetails[0].str(), probe.strId);
            EXPECT_EQ(arrDetails[1].str(), probe.strApp.value_or(L""));
            EXPECT_EQ(view.GetRequestRecordDetails(CString(probe.strId + L"' or '1'='1"),
                                                   arrDetails, L"REQUEST_ID", nullptr),
                      0);
            view.SetMode(bJobForm ? JOB_MODE : REQUEST_MODE);

            int nResult = 0;
            switch (eForm) {
                case DeleteForm::RequestSingle:
                    nResult = view.DeleteRecord(CString(probe.strId), nullptr, 1);
                    setReqsLeft.erase(probe.strId);
                    break;
                case DeleteForm::RequestAbsentSingle:
                    // A hostile id that no row has: nothing goes.
                    nResult =
                        view.DeleteRecord(CString(probe.strId + L"\\' or 1=1 -- "), nullptr, 1);
                    break;
                case DeleteForm::JobRangeUnderFilter:
                case DeleteForm::JobAllUnderFilter: {
                    const bool bAll = eForm == DeleteForm::JobAllUnderFilter;
                    const int nLower = bAll ? 0 : gen.Uniform(1, 30);
                    const int nUpper = bAll ? 2147483647 : gen.Uniform(nLower, 60);
                    const int bInclude = bAll ? 1 : gen.Uniform(0, 1);
                    nResult = view.DeleteRecords(nUpper, nLower, bInclude, nullptr, 1);
                    for (const HostileJob& j : h.m_arrJobs) {
                        const bool bIn = bInclude ? (j.nJob >= nLower && j.nJob <= nUpper)
                                                  : (j.nJob > nLower && j.nJob < nUpper);
                        if (bIn &&
                            Passes(job, JobRow{j.nJob, j.strApp, j.strLabel, {}, {}, {}, {}}))
                            setJobsLeft.erase(j.nJob);
                    }
                    break;
                }
                case DeleteForm::RequestIdRangeUnderFilter: {
                    std::wstring strLower = h.Pick(), strUpper = h.Pick();
                    if (strUpper < strLower)
                        std::swap(strLower, strUpper);
                    const int bInclude = gen.Uniform(0, 1);
                    nResult = view.DeleteRecords(CString(strUpper), CString(strLower), bInclude,
                                                 nullptr, 1);
                    for (const HostileReq& q : h.m_arrReqs) {
                        const bool bIn = bInclude ? (q.strId >= strLower && q.strId <= strUpper)
                                                  : (q.strId > strLower && q.strId < strUpper);
                        // Without a criterion in force the range alone decides.
                        if (bIn && PassesReq(q))
                            setReqsLeft.erase(q.strId);
                    }
                    break;
                }
                case DeleteForm::RequestSpanUnderFilter:
                case DeleteForm::RequestAllUnderFilter: {
                    std::vector<const HostileReq*> arrSorted;
                    for (const HostileReq& q : h.m_arrReqs)
                        arrSorted.push_back(&q);
                    std::sort(arrSorted.begin(), arrSorted.end(), [](auto* a, auto* b) {
                        return PairLess(a->nSubmit, a->strId, b->nSubmit, b->strId);
                    });
                    const bool bAll = eForm == DeleteForm::RequestAllUnderFilter;
                    const int nLast = int(arrSorted.size()) - 1;
                    const HostileReq* pA = arrSorted[std::size_t(bAll ? 0 : gen.Uniform(0, nLast))];
                    const HostileReq* pB =
                        arrSorted[std::size_t(bAll ? nLast : gen.Uniform(0, nLast))];
                    // Either order of the two ends: the span is the same.
                    nResult =
                        view.DeleteRequestSpan(CString(OdbcTime(pB->nSubmit)), CString(pB->strId),
                                               CString(OdbcTime(pA->nSubmit)), CString(pA->strId));
                    if (PairLess(pB->nSubmit, pB->strId, pA->nSubmit, pA->strId))
                        std::swap(pA, pB);
                    for (const HostileReq& q : h.m_arrReqs) {
                        const bool bIn = !PairLess(q.nSubmit, q.strId, pA->nSubmit, pA->strId) &&
                                         !PairLess(pB->nSubmit, pB->strId, q.nSubmit, q.strId);
                        if (bIn && PassesReq(q))
                            setReqsLeft.erase(q.strId);
                    }
                    break;
                }
                case DeleteForm::RequestSelection:
                case DeleteForm::RequestInvertedSelection:
                case DeleteForm::RequestLargeSelection:
                case DeleteForm::RequestLargeInvertedSelection: {
                    const bool bInverted = eForm == DeleteForm::RequestInvertedSelection ||
                                           eForm == DeleteForm::RequestLargeInvertedSelection;
                    view.SetSelectionState(bInverted ? 1 : 0);
                    std::set<std::wstring> setListed;
                    const int nListed = bLarge ? 1050 : gen.Uniform(1, 8);
                    for (int i = 0; i < nListed; ++i) {
                        const std::wstring strId =
                            i % 7 == 6 ? h.Pick() + L"' or '1'='1"  // absent, hostile
                                       : h.m_arrReqs[std::size_t(gen.Uniform(
                                                         0, int(h.m_arrReqs.size()) - 1))]
                                             .strId;
                        view.AddSelectionItem(CString(strId));
                        setListed.insert(strId);
                    }
                    nResult = view.DeleteSelectedRecords();
                    // A selection ignores the filter: the listed rows go, or all but them.
                    for (const HostileReq& q : h.m_arrReqs) {
                        if ((setListed.count(q.strId) != 0) != bInverted)
                            setReqsLeft.erase(q.strId);
                    }
                    view.SetSelectionState(0);
                    break;
                }
            }
            EXPECT_EQ(nResult, 1);
            std::multiset<std::wstring> setJobsExpected;
            for (int n : setJobsLeft)
                setJobsExpected.insert(std::to_wstring(n));
            EXPECT_EQ(ValuesIn(db, L"select JOB_NUMBER from AgentSS0_12JOBHISTORY"),
                      setJobsExpected);
            EXPECT_EQ(ValuesIn(db, L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY"),
                      setReqsLeft);
        }
    }
}

// --- Values that may not reach a statement, and format directives that must reach it as data ---
//
// Every operation that takes a text value, given one holding a NUL (the driver reads a statement
// up to its first NUL, so "plain\0' or 1=1" would become a match of "plain") or one longer than
// its column (a 5M-character one among them, past the formatter's limit, where a statement used
// to lose its condition): the library refuses it with its own SQLSTATE before building anything,
// and the rows stay as they were. Format directives are plain data and give exactly the rows
// they mean. No case reaches a server as a syntax error: on MariaDB the driver reads such an
// error's text as a format, and a value holding %n there would abort the process.

struct ValueCase {
    const char* pszWhat;
    std::wstring strValue;
    const wchar_t* pszRefused;  // the SQLSTATE of the refusal; null: taken as data
};

const std::vector<ValueCase>& ValueCases() {
    static const std::vector<ValueCase> arr = {
        {"NUL before an injection", std::wstring(L"plain\0' or 1=1 -- ", 18), L"22021"},
        {"NUL before %n", std::wstring(L"x\0' %n%n%n", 10), L"22021"},
        {"%n", L"%n", nullptr},
        {"%s%s%n", L"%s%s%n", nullptr},
        {"64 quotes, the longest value", std::wstring(MAX_TEXT_VALUE_LENGTH, L'\''), nullptr},
        {"65 letters", std::wstring(MAX_TEXT_VALUE_LENGTH + 1, L'x'), L"22001"},
        {"5M quotes", std::wstring(5'000'000, L'\''), L"22001"},
    };
    return arr;
}

enum class ValueOp {
    // The list and contains criteria of both filters: count, key, page and a range delete under
    // the filter (job numbers 0 to 2^31-1: all of them; request ids " " to "zzzz").
    JobAppOnly,
    JobAppHide,
    JobLabelOnly,
    JobLabelHide,
    JobAppText,
    JobLabelText,
    JobRequestId,  // the jobs of one request
    ReqAppOnly,
    ReqAppHide,
    ReqLabelOnly,
    ReqLabelHide,
    ReqStatusOnly,
    ReqStatusHide,
    ReqAppText,
    ReqLabelText,
    // The value as a request id.
    Details,
    Search,
    Position,
    DeleteSingle,
    DeleteIdRange,
    DeleteSpan,
    DeleteSelection,
    DeleteInvertedSelection,
};

TEST_P(FilterDifferentialTest, RefusedValuesRunNothingAndFormatDirectivesAreData) {
    TestDatabase db(GetParam());
    CJobAbstraction view;
    MessageWindow window;
    view.SetHwndNotify(window.GetHwnd());

    // One row per name that may be stored, its id, application and label all that name; "plain"
    // is what a statement cut at the NUL would match.
    std::vector<std::wstring> arrNames;
    for (const ValueCase& c : ValueCases())
        if (c.pszRefused == nullptr)
            arrNames.push_back(c.strValue);
    arrNames.push_back(L"plain");
    arrNames.push_back(L"other");
    // The Status column holds 32 characters: a longer name stands there as "long".
    auto StatusText = [](const std::wstring& strName) {
        return strName.size() <= 32 ? strName : std::wstring(L"long");
    };
    auto StatusOf = [&](const std::wstring& strName) { return Literal(Text(StatusText(strName))); };
    std::vector<std::wstring> arrInserts = {L"delete from AgentSS0_12JOBHISTORY",
                                            L"delete from AgentSS0_12REQUESTHISTORY"};
    for (std::size_t i = 0; i < arrNames.size(); ++i) {
        const std::wstring strName = Literal(Text(arrNames[i]));
        arrInserts.push_back(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, REQUEST_ID) "
            L"values (" +
            std::to_wstring(i + 1) + L", " + strName + L", " + strName + L", " + strName + L")");
        arrInserts.push_back(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, "
            L"Request_Label, Status) values (" +
            Literal(Time(kTimeBase + DWORD(i) * kTimeStep)) + L", " + strName + L", " + strName +
            L", " + strName + L", " + StatusOf(arrNames[i]) + L")");
    }
    auto Jobs = [&] { return ValuesIn(db, L"select JOB_NUMBER from AgentSS0_12JOBHISTORY"); };
    auto Ids = [&] { return ValuesIn(db, L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY"); };
    auto LowerAscii = [](std::wstring s) {
        for (wchar_t& c : s)
            if (c >= L'A' && c <= L'Z')
                c = static_cast<wchar_t>(c - L'A' + L'a');
        return s;
    };
    auto ContainsText = [&](const std::wstring& strName, const std::wstring& strText) {
        return LowerAscii(strName).find(LowerAscii(strText)) != std::wstring::npos;
    };

    for (const ValueCase& c : ValueCases()) {
        const std::wstring& v = c.strValue;
        const bool bRefused = c.pszRefused != nullptr;
        const bool bHasNul = v.find(L'\0') != std::wstring::npos;
        // The row of an accepted value: its index, submit time and id.
        std::size_t nRow = 0;
        while (nRow < arrNames.size() && arrNames[nRow] != v)
            ++nRow;
        const CString strRowTime(OdbcTime(kTimeBase + DWORD(nRow) * kTimeStep));
        const CString strSomeTime(OdbcTime(kTimeBase));

        for (int nOp = 0; nOp <= int(ValueOp::DeleteInvertedSelection); ++nOp) {
            const ValueOp eOp = static_cast<ValueOp>(nOp);
            const bool bTextCriterion = eOp == ValueOp::JobAppText ||
                                        eOp == ValueOp::JobLabelText ||
                                        eOp == ValueOp::ReqAppText || eOp == ValueOp::ReqLabelText;
            if ((bTextCriterion || eOp == ValueOp::JobRequestId) && bHasNul)
                continue;  // these texts are set from C strings, which hold no NUL
            SCOPED_TRACE(testing::Message() << c.pszWhat << ", operation " << nOp);
            ASSERT_TRUE(db.ExecAll(arrInserts));
            const auto setJobsBefore = Jobs();
            const auto setIdsBefore = Ids();
            Apply(JobSpec{}, *view.GetJobFilter());
            Apply(ReqSpec{}, *view.GetReqFilter());
            view.SetMode(REQUEST_MODE);
            view.SetSelectionState(0);
            view.ResetRecords();

            // What passes the criterion, for the filter operations.
            const bool bJob = nOp <= int(ValueOp::JobRequestId);
            const bool bFilterOp = nOp <= int(ValueOp::ReqLabelText);
            std::set<std::wstring> setPassing;  // names, which are also the ids
            if (bFilterOp) {
                JobFilter& jf = *view.GetJobFilter();
                ReqFilter& rf = *view.GetReqFilter();
                const CString strValue(v);
                switch (eOp) {
                    case ValueOp::JobAppOnly:
                    case ValueOp::JobAppHide:
                        jf.SetAppFilter(eOp == ValueOp::JobAppOnly ? FILTER_ONLY : FILTER_HIDE);
                        (eOp == ValueOp::JobAppOnly ? jf.GetOnlyAppList() : jf.GetHideAppList())
                            ->append(strValue);
                        break;
                    case ValueOp::JobLabelOnly:
                    case ValueOp::JobLabelHide:
                        jf.SetReqFilter(eOp == ValueOp::JobLabelOnly ? FILTER_ONLY : FILTER_HIDE);
                        (eOp == ValueOp::JobLabelOnly ? jf.GetOnlyReqList() : jf.GetHideReqList())
                            ->append(strValue);
                        break;
                    case ValueOp::ReqAppOnly:
                    case ValueOp::ReqAppHide:
                        rf.SetAppFilter(eOp == ValueOp::ReqAppOnly ? FILTER_ONLY : FILTER_HIDE);
                        (eOp == ValueOp::ReqAppOnly ? rf.GetOnlyAppList() : rf.GetHideAppList())
                            ->append(strValue);
                        break;
                    case ValueOp::ReqLabelOnly:
                    case ValueOp::ReqLabelHide:
                        rf.SetReqFilter(eOp == ValueOp::ReqLabelOnly ? FILTER_ONLY : FILTER_HIDE);
                        (eOp == ValueOp::ReqLabelOnly ? rf.GetOnlyReqList() : rf.GetHideReqList())
                            ->append(strValue);
                        break;
                    case ValueOp::JobAppText:
                        jf.SetAppContainsFilter(FILTER_ONLY);
                        jf.SetAppContainsText(v.c_str());
                        break;
                    case ValueOp::JobLabelText:
                        jf.SetReqContainsFilter(FILTER_ONLY);
                        jf.SetReqContainsText(v.c_str());
                        break;
                    case ValueOp::ReqAppText:
                        rf.SetAppContainsFilter(FILTER_ONLY);
                        rf.SetAppContainsText(v.c_str());
                        break;
                    case ValueOp::ReqLabelText:
                        rf.SetReqContainsFilter(FILTER_ONLY);
                        rf.SetReqContainsText(v.c_str());
                        break;
                    case ValueOp::JobRequestId:
                        jf.SetRequestIdFilter(FILTER_ONLY);
                        jf.SetRequestIdText(v.c_str());
                        break;
                    case ValueOp::ReqStatusOnly:
                    case ValueOp::ReqStatusHide:
                        rf.SetStatusFilter(eOp == ValueOp::ReqStatusOnly ? FILTER_ONLY
                                                                         : FILTER_HIDE);
                        (eOp == ValueOp::ReqStatusOnly ? rf.GetOnlyStatusList()
                                                       : rf.GetHideStatusList())
                            ->append(strValue);
                        break;
                    default:
                        break;
                }
                const bool bHide = eOp == ValueOp::JobAppHide || eOp == ValueOp::JobLabelHide ||
                                   eOp == ValueOp::ReqAppHide || eOp == ValueOp::ReqLabelHide ||
                                   eOp == ValueOp::ReqStatusHide;
                const bool bStatus = eOp == ValueOp::ReqStatusOnly || eOp == ValueOp::ReqStatusHide;
                for (const std::wstring& strName : arrNames) {
                    const std::wstring strStored = bStatus ? StatusText(strName) : strName;
                    const bool bPasses =
                        bTextCriterion ? ContainsText(strName, v) : (strStored == v) != bHide;
                    if (bPasses)
                        setPassing.insert(strName);
                }
            }

            CString strState, strMessage;
            auto ExpectRefusal = [&](const char* pszStep) {
                view.GetLastError(strState, strMessage);
                EXPECT_EQ(strState.str(), c.pszRefused) << pszStep << ": " << strMessage.str();
            };
            int nResult = 0;
            std::multiset<std::wstring> setIdsExpected = setIdsBefore;
            std::multiset<std::wstring> setJobsExpected = setJobsBefore;
            if (bFilterOp) {
                view.SetMode(bJob ? JOB_MODE : REQUEST_MODE);
                EXPECT_EQ(view.CheckFilterValues(), bRefused ? 0 : 1);
                const int nCount = view.GetTotalRecords(1, 1);
                if (bRefused) {
                    EXPECT_EQ(nCount, 0);
                    ExpectRefusal("count");
                    // The clause as last built must not stand for the filter either.
                    CString strKey;
                    EXPECT_EQ(view.GetMaxRecordKey(strKey, 1, 0), 0);
                    ExpectRefusal("highest key");
                } else {
                    EXPECT_EQ(nCount, int(setPassing.size()));
                }
                ASSERT_EQ(view.SetRecords(0, 20, 1, 1), 1);
                ASSERT_TRUE(histview::test::WaitWorkDone(window).has_value());
                EXPECT_EQ(view.GetNumOfRecordsInView(), bRefused ? 0 : int(setPassing.size()));
                if (bRefused)
                    ExpectRefusal("page");
                nResult = bJob ? view.DeleteRecords(2147483647, 0, 1, nullptr, 1)
                               : view.DeleteRecords(CString(L"zzzz"), CString(L" "), 1, nullptr, 1);
                for (std::size_t i = 0; i < arrNames.size(); ++i) {
                    if (!setPassing.count(arrNames[i]))
                        continue;
                    if (bJob)
                        setJobsExpected.erase(std::to_wstring(i + 1));
                    else
                        setIdsExpected.erase(arrNames[i]);
                }
            } else {
                switch (eOp) {
                    case ValueOp::Details: {
                        CStringArray arr;
                        nResult =
                            view.GetRequestRecordDetails(CString(v), arr, L"REQUEST_ID", nullptr);
                        if (nResult) {
                            ASSERT_EQ(arr.GetSize(), 1);
                            EXPECT_EQ(arr[0].str(), v);
                        }
                        break;
                    }
                    case ValueOp::Search: {
                        // Newest first from beyond the last row: the newest name holding v.
                        CString strKey, strId;
                        const int nFound = view.FindMatch(
                            v.c_str(), 1, CString(OdbcTime(kTimeBase + 100 * kTimeStep)),
                            CString(L""), CString(OdbcTime(kTimeBase - 1)), strKey, strId);
                        std::wstring strNewest;
                        for (const std::wstring& strName : arrNames)
                            if (ContainsText(strName, v.c_str()))
                                strNewest = strName;
                        // A C string ends at the NUL: the search is for the text before it.
                        if (bHasNul) {
                            EXPECT_NE(nFound, -1);
                            continue;
                        }
                        nResult = nFound == 1 ? 1 : 0;
                        if (nFound == 1) {
                            EXPECT_EQ(strId.str(), strNewest);
                        }
                        break;
                    }
                    case ValueOp::Position: {
                        const int nPosition =
                            view.GetPositionOfKey(bRefused ? strSomeTime : strRowTime, CString(v));
                        nResult = nPosition >= 0 ? 1 : 0;
                        if (!bRefused) {
                            EXPECT_EQ(nPosition, int(arrNames.size() - 1 - nRow));
                        }
                        break;
                    }
                    case ValueOp::DeleteSingle:
                        nResult = view.DeleteRecord(CString(v), nullptr, 1);
                        setIdsExpected.erase(v);
                        break;
                    case ValueOp::DeleteIdRange:
                        nResult = view.DeleteRecords(CString(v), CString(v), 1, nullptr, 1);
                        setIdsExpected.erase(v);
                        break;
                    case ValueOp::DeleteSpan: {
                        const CString strTime = bRefused ? strSomeTime : strRowTime;
                        nResult = view.DeleteRequestSpan(strTime, CString(v), strTime, CString(v));
                        setIdsExpected.erase(v);
                        break;
                    }
                    case ValueOp::DeleteSelection:
                        view.AddSelectionItem(CString(v));
                        view.AddSelectionItem(CString(L"plain"));
                        nResult = view.DeleteSelectedRecords();
                        setIdsExpected.erase(v);
                        setIdsExpected.erase(L"plain");
                        break;
                    case ValueOp::DeleteInvertedSelection:
                        view.SetSelectionState(1);
                        view.AddSelectionItem(CString(v));
                        nResult = view.DeleteSelectedRecords();
                        setIdsExpected = {v};
                        break;
                    default:
                        break;
                }
            }
            if (bRefused) {
                EXPECT_EQ(nResult, 0);
                ExpectRefusal("the operation");
                setIdsExpected = setIdsBefore;
                setJobsExpected = setJobsBefore;
            } else {
                view.GetLastError(strState, strMessage);
                EXPECT_EQ(nResult, 1) << strState.str() << ": " << strMessage.str();
            }
            EXPECT_EQ(Ids(), setIdsExpected);
            EXPECT_EQ(Jobs(), setJobsExpected);
        }
    }
}

// --- Long name lists ---
//
// 10,000 names in each list criterion, kept or hidden, in both views. A chain of one comparison
// per name is deeper than SQLite parses: there every count, page and delete under such a list
// failed, and the count read as 0. The names come in case variants ("app12", "App12") and hold
// quotes and characters beyond the Basic Multilingual Plane; the count and a range delete under
// the lists are compared with the rows that the lists' meaning selects.

std::wstring LongListName(int k) {
    switch (k % 4) {
        case 0:
            return L"app" + std::to_wstring(k);
        case 1:
            return L"App" + std::to_wstring(k - 1);  // differs from the one before in case only
        case 2:
            return L"O'N\U0001F600" + std::to_wstring(k);
        default:
            return L"\u65e5\U00020000" + std::to_wstring(k);
    }
}

TEST_P(FilterDifferentialTest, TenThousandNamesCountAndDelete) {
    TestDatabase db(GetParam());
    CJobAbstraction view;
    constexpr int kNames = 10000;
    constexpr int kRowPool = 14000;   // the names rows carry
    constexpr int kListPool = 20000;  // the names lists carry: some no row has
    constexpr int kLongJobs = 3000;
    constexpr int kLongRequests = 3000;
    struct Case {
        int nAppState, nLabelState;
    };
    const Case cases[] = {{1, 2}, {2, 1}};
    std::uint32_t nSeed = kSeed + 500u;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << nSeed << ", states " << c.nAppState << "/" << c.nLabelState);
        Generator gen(nSeed++);
        auto RowName = [&]() -> Text {
            return gen.Chance(5) ? Text() : Text(LongListName(gen.Uniform(0, kRowPool - 1)));
        };
        std::vector<JobRow> arrJobs;
        for (int n = 1; n <= kLongJobs; ++n)
            arrJobs.push_back({n, RowName(), RowName(), {}, {}, {}, {}});
        std::vector<ReqRow> arrReqs;
        for (int n = 0; n < kLongRequests; ++n)
            arrReqs.push_back(
                {L"r" + std::to_wstring(n), Time(gen.GridTime()), RowName(), RowName()});
        ASSERT_TRUE(db.ExecAll(
            {L"delete from AgentSS0_12JOBHISTORY", L"delete from AgentSS0_12REQUESTHISTORY"}));
        std::vector<std::wstring> arrJobRows, arrReqRows;
        for (const JobRow& r : arrJobs)
            arrJobRows.push_back(L"(" + std::to_wstring(r.nJob) + L", " + Literal(r.strApp) +
                                 L", " + Literal(r.strLabel) + L")");
        for (const ReqRow& r : arrReqs)
            arrReqRows.push_back(L"(" + Literal(r.nSubmit) + L", " + Literal(Text(r.strId)) +
                                 L", " + Literal(r.strApp) + L", " + Literal(r.strLabel) + L")");
        ASSERT_TRUE(db.InsertRows(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel) values",
            arrJobRows));
        ASSERT_TRUE(
            db.InsertRows(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, "
                          L"REQUEST_ID, JDName, Request_Label) values",
                          arrReqRows));

        // Both lists of each criterion are long; only the one of its state counts.
        auto LongList = [&](int nState) {
            ListSpec l;
            l.nState = nState;
            for (int i = 0; i < kNames; ++i) {
                l.arrOnly.push_back(LongListName(gen.Uniform(0, kListPool - 1)));
                l.arrHide.push_back(LongListName(gen.Uniform(0, kListPool - 1)));
            }
            return l;
        };
        JobSpec job;
        job.app = LongList(c.nAppState);
        job.label = LongList(c.nLabelState);
        ReqSpec req;
        req.app = LongList(c.nLabelState);
        req.label = LongList(c.nAppState);
        Apply(job, *view.GetJobFilter());
        Apply(req, *view.GetReqFilter());

        long long nJobsPassing = 0, nReqsPassing = 0;
        for (const JobRow& r : arrJobs)
            nJobsPassing += Passes(job, r) ? 1 : 0;
        for (const ReqRow& r : arrReqs)
            nReqsPassing += Passes(req, r) ? 1 : 0;
        // The lists select some rows and leave others.
        ASSERT_GT(nJobsPassing, 100);
        ASSERT_LT(nJobsPassing, kLongJobs - 100);
        ASSERT_GT(nReqsPassing, 100);
        ASSERT_LT(nReqsPassing, kLongRequests - 100);

        view.SetMode(REQUEST_MODE);
        EXPECT_EQ(view.GetTotalRecords(1, 1), nReqsPassing);
        // A range of request ids under the lists.
        const CString strLower(L"r1"), strUpper(L"r5");
        EXPECT_EQ(view.DeleteRecords(strUpper, strLower, 1, nullptr, 1), 1);
        std::multiset<std::wstring> setReqsLeft;
        for (const ReqRow& r : arrReqs)
            if (!(r.strId >= L"r1" && r.strId <= L"r5" && Passes(req, r)))
                setReqsLeft.insert(r.strId);
        EXPECT_EQ(ValuesIn(db, L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY"), setReqsLeft);

        view.SetMode(JOB_MODE);
        EXPECT_EQ(view.GetTotalRecords(1, 1), nJobsPassing);
        // A range of job numbers under the lists.
        EXPECT_EQ(view.DeleteRecords(2500, 500, 1, nullptr, 1), 1);
        std::multiset<std::wstring> setJobsLeft;
        for (const JobRow& r : arrJobs)
            if (!(r.nJob >= 500 && r.nJob <= 2500 && Passes(job, r)))
                setJobsLeft.insert(std::to_wstring(r.nJob));
        EXPECT_EQ(ValuesIn(db, L"select JOB_NUMBER from AgentSS0_12JOBHISTORY"), setJobsLeft);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, FilterDifferentialTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
