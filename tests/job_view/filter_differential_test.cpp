// Focus: the filter clause selects exactly the rows that the filter means, on real databases.
// Seeded random histories and filters; the count of GetTotalRecords(1, 1) is compared with a
// count computed here from the generated rows by a predicate written from the filter settings'
// meaning, not from the SQL text. The name pool holds quotes, semicolons, comment markers,
// backslashes, escape braces, format directives and non-ASCII letters: a name that changed the
// statement's structure would change the count (or fail the statement, which counts 0).
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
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
};
struct ReqRow {
    std::wstring strId;
    Time nSubmit;
    Text strApp, strLabel;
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
};
struct ReqSpec {
    ListSpec app, label;
    BoundSpec submitBefore, submitAfter;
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
    return PassesBefore(f.endBefore, AsNumber(r.nEnd)) && PassesAfter(f.endAfter, AsNumber(r.nEnd));
}

// Requests without a submit time are never counted.
bool Passes(const ReqSpec& f, const ReqRow& r) {
    if (!r.nSubmit)
        return false;
    return PassesList(f.app, r.strApp) && PassesList(f.label, r.strLabel) &&
           PassesBefore(f.submitBefore, AsNumber(r.nSubmit)) &&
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
            arr.push_back(r);
        }
        return arr;
    }
    std::vector<ReqRow> Requests(int nCount) {
        std::vector<ReqRow> arr;
        for (int n = 0; n < nCount; ++n)
            arr.push_back({L"r" + std::to_wstring(n), RowTime(), RowName(), RowName()});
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
        return f;
    }
    ReqSpec ReqFilterSpec() {
        ReqSpec f;
        f.app = List();
        f.label = List();
        f.submitBefore = TimeBound();
        f.submitAfter = TimeBound();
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
            L"Transaction_Number, LastError, StartTime, EndTime) values (" +
            std::to_wstring(r.nJob) + L", " + Literal(r.strApp) + L", " + Literal(r.strLabel) +
            L", " + Literal(r.nTrn) + L", " + Literal(r.strLastError) + L", " + Literal(r.nStart) +
            L", " + Literal(r.nEnd) + L")");
    for (const ReqRow& r : arrReqs)
        arr.push_back(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, "
            L"Request_Label) values (" +
            Literal(r.nSubmit) + L", " + Literal(Text(r.strId)) + L", " + Literal(r.strApp) +
            L", " + Literal(r.strLabel) + L")");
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

INSTANTIATE_TEST_SUITE_P(Engines, FilterDifferentialTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
