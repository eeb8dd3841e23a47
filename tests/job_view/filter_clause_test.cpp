// Focus: the filter settings of either view turned into SQL condition text, character for
// character; the formatting steps on their own; GetSql and SetColFilter.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

using P = CJobAbstractionProbe;
using histview::test::Engine;
using histview::test::ScopedTimeZone;
using histview::test::TestDatabase;

// The clause builds need no rows, only a view: one on an empty SQLite database. (A view without
// any data source would do as well, but its failed look-up of the data source name would be
// remembered by the driver manager for the later database tests of this process.) The time texts
// are pinned to a zone two hours east of UTC without daylight saving.
class FilterClauseTest : public ::testing::Test {
  protected:
    // The order of these members matters: the database and the time zone are in place before the
    // view is constructed, and they outlive it, since members are destroyed in reverse order.
    TestDatabase m_db{Engine::SQLite};
    // In this notation the sign counts westwards, so -2 means two hours ahead of UTC.
    ScopedTimeZone m_tz{"XST-2"};
    CJobAbstraction m_view;
};

// 2024-03-05 14:07:09 and 2024-01-01 00:00:00 local time (UTC+2), in seconds since 1901.
constexpr DWORD kTimeT = 3887093229u;
// From 1901 to 1970 there are 25202 days, or 2177452800 seconds. Taking them off leaves
// 1704060000, which is 2023-12-31 22:00:00 UTC and so midnight in the test's zone. Both constants
// are above 2147483647 and would turn negative in a signed 32-bit type.
constexpr DWORD kTimeU = 3881512800u;
const std::wstring kTextT = L"2024-03-05 14:07:09";
const std::wstring kTextU = L"2024-01-01 00:00:00";

// Appends in the order given, which is also the order of the names in the expected clause.
void Names(RWTValSlist<RWWString>* pList, std::initializer_list<const wchar_t*> names) {
    for (const wchar_t* p : names)
        pList->append(p);
}

// One row of the table: the mode to build in, a function that changes filters still at their
// defaults, and the whole clause expected. Both filters are passed so that a case can also fill
// the one its mode must ignore.
struct ClauseCase {
    const char* pszName;
    unsigned int nMode;
    std::function<void(JobFilter&, ReqFilter&)> setUp;
    std::wstring strExpected;
};

// Compares whole clauses, so blanks, brackets, the joining words and the order of the conditions
// are all fixed here. Any change to the generated text, even one with the same meaning, has to be
// made in this table too.
TEST_F(FilterClauseTest, SettingsGiveTheExactClause) {
    const ClauseCase cases[] = {
        {"OnlyListOfTwoNames", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             // An only-list joins its names with "or" and "=", as a row may match any of them. A
             // hide-list uses "and" and "<>", as a row must differ from all of them.
             j.SetAppFilter(FILTER_ONLY);
             Names(j.GetOnlyAppList(), {L"alpha", L"beta"});
         },
         L"( JDName='alpha' or JDName='beta' )"},
        {"HideListBoundLastErrorAndStartTime", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetAppFilter(FILTER_HIDE);
             Names(j.GetHideAppList(), {L"alpha"});
             j.SetJobIdAfterFilter(FILTER_ONLY);
             j.SetJobIdAfterValue(1000);
             j.SetLastErrorFilter(FILTER_ONLY);
             // The value, not the filter state, picks the comparison: 0 gives LastError<>'0', and
             // the cases further down show that 1 and -1 give LastError='0'.
             j.SetLastErrorValue(0);
             j.SetStartAfterFilter(FILTER_ONLY);
             j.SetStartAfterValue(kTimeT);
         },
         L"( JDName<>'alpha' ) and JOB_NUMBER>1000 and LastError<>'0' and StartTime>{ts '" +
             kTextT + L"'}"},
        {"EmptyOnlyListContributesNothing", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             // The list is switched on but has no names. It must add neither empty brackets nor a
             // leading "and" before the job number condition.
             j.SetReqFilter(FILTER_ONLY);
             j.SetJobIdBeforeFilter(FILTER_ONLY);
             j.SetJobIdBeforeValue(500);
         },
         L"JOB_NUMBER<500"},
        {"RequestHideListAndSubmitTime", REQUEST_MODE,
         [](JobFilter&, ReqFilter& r) {
             r.SetReqFilter(FILTER_HIDE);
             // The request table spells this column Request_Label, while the job table has
             // RequestLabel, so the two builds cannot share the column name.
             Names(r.GetHideReqList(), {L"r1", L"r2"});
             r.SetSubmitBeforeFilter(FILTER_ONLY);
             r.SetSubmitBeforeValue(kTimeU);
         },
         L"( Request_Label<>'r1' and Request_Label<>'r2' ) and SUBMIT_TIME<{ts '" + kTextU + L"'}"},
        {"EmptyListBetweenTwoLeavesOneAnd", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetAppFilter(FILTER_ONLY);
             Names(j.GetOnlyAppList(), {L"alpha"});
             j.SetReqFilter(FILTER_HIDE);  // hide-list empty; the only-list does not count
             Names(j.GetOnlyReqList(), {L"ignored"});
             j.SetTrnIdBeforeFilter(FILTER_ONLY);
             j.SetTrnIdBeforeValue(7);
         },
         L"( JDName='alpha' ) and Transaction_Number<7"},
        {"EmptyListLastDanglesNothing", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetJobIdBeforeFilter(FILTER_ONLY);
             j.SetJobIdBeforeValue(9);
             j.SetReqFilter(FILTER_ONLY);
         },
         L"JOB_NUMBER<9"},
        {"OnlyActiveCriterionWithEmptyList", JOB_MODE,
         [](JobFilter& j, ReqFilter&) { j.SetAppFilter(FILTER_ONLY); }, L""},
        {"StateTwoHides", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetAppFilter(FILTER_HIDE);
             Names(j.GetOnlyAppList(), {L"kept"});
             Names(j.GetHideAppList(), {L"x", L"y"});
         },
         L"( JDName<>'x' and JDName<>'y' )"},
        {"StateSevenHides", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             // A state outside the known values is treated as hide: the hide-list is used and the
             // only-list is ignored. The next case shows the same for a negative state.
             j.SetReqFilter(static_cast<FilterState>(7));
             Names(j.GetOnlyReqList(), {L"kept"});
             Names(j.GetHideReqList(), {L"x"});
         },
         L"( RequestLabel<>'x' )"},
        {"NegativeStateHides", REQUEST_MODE,
         [](JobFilter&, ReqFilter& r) {
             r.SetAppFilter(static_cast<FilterState>(-1));
             Names(r.GetOnlyAppList(), {L"kept"});
             Names(r.GetHideAppList(), {L"x"});
         },
         L"( JDName<>'x' )"},
        {"OnlyIgnoresHideList", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             // With both lists filled, the state selects one of them; they are not combined.
             j.SetAppFilter(FILTER_ONLY);
             Names(j.GetOnlyAppList(), {L"a"});
             Names(j.GetHideAppList(), {L"b"});
         },
         L"( JDName='a' )"},
        {"UpperJobBoundComesFirst", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             // The lower bound is set first here, yet the "<" condition still leads, because the
             // order is fixed by the build and not by the calls.
             j.SetJobIdAfterValue(50);
             j.SetJobIdAfterFilter(FILTER_ONLY);
             j.SetJobIdBeforeValue(100);
             j.SetJobIdBeforeFilter(FILTER_ONLY);
         },
         L"JOB_NUMBER<100 and JOB_NUMBER>50"},
        {"LargestBoundIsUnsigned", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetTrnIdAfterFilter(FILTER_ONLY);
             // The largest 32-bit value; formatted as a signed number it would come out as -1 and
             // the condition would let nearly everything through.
             j.SetTrnIdAfterValue(4294967295u);
         },
         L"Transaction_Number>4294967295"},
        {"LastErrorValueOne", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetLastErrorFilter(FILTER_ONLY);
             j.SetLastErrorValue(1);
         },
         L"LastError='0'"},
        {"LastErrorValueMinusOne", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             // Hide gives the same text as only would: for this criterion the state just switches
             // the condition on.
             j.SetLastErrorFilter(FILTER_HIDE);
             j.SetLastErrorValue(-1);
         },
         L"LastError='0'"},
        {"LastErrorValueZero", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetLastErrorFilter(FILTER_ONLY);
             j.SetLastErrorValue(0);
         },
         L"LastError<>'0'"},
        {"EveryJobCriterionInFixedOrder", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             // Set in reverse order: the clause order must not follow it.
             j.SetEndAfterFilter(FILTER_ONLY);
             // The fixed order is name list, request list, job number, transaction number, last
             // error, start time, end time. Within each pair of bounds the upper one comes first.
             j.SetEndAfterValue(kTimeU);
             j.SetEndBeforeFilter(FILTER_ONLY);
             j.SetEndBeforeValue(kTimeT);
             j.SetStartAfterFilter(FILTER_ONLY);
             j.SetStartAfterValue(kTimeU);
             j.SetStartBeforeFilter(FILTER_ONLY);
             j.SetStartBeforeValue(kTimeT);
             j.SetLastErrorFilter(FILTER_ONLY);
             j.SetLastErrorValue(1);
             j.SetTrnIdAfterFilter(FILTER_ONLY);
             j.SetTrnIdAfterValue(3);
             j.SetTrnIdBeforeFilter(FILTER_ONLY);
             j.SetTrnIdBeforeValue(4);
             j.SetJobIdAfterFilter(FILTER_ONLY);
             j.SetJobIdAfterValue(1);
             j.SetJobIdBeforeFilter(FILTER_ONLY);
             j.SetJobIdBeforeValue(2);
             j.SetReqFilter(FILTER_ONLY);
             Names(j.GetOnlyReqList(), {L"q"});
             j.SetAppFilter(FILTER_HIDE);
             Names(j.GetHideAppList(), {L"p"});
         },
         L"( JDName<>'p' ) and ( RequestLabel='q' ) and JOB_NUMBER<2 and JOB_NUMBER>1 and "
         L"Transaction_Number<4 and Transaction_Number>3 and LastError='0' and StartTime<{ts '" +
             kTextT + L"'} and StartTime>{ts '" + kTextU + L"'} and EndTime<{ts '" + kTextT +
             L"'} and EndTime>{ts '" + kTextU + L"'}"},
        {"EveryRequestCriterionInFixedOrder", REQUEST_MODE,
         [](JobFilter&, ReqFilter& r) {
             // The request view follows the same pattern with fewer criteria: name list, request
             // list, then the submit time with its upper bound first.
             r.SetSubmitAfterFilter(FILTER_ONLY);
             r.SetSubmitAfterValue(kTimeU);
             r.SetSubmitBeforeFilter(FILTER_ONLY);
             r.SetSubmitBeforeValue(kTimeT);
             r.SetReqFilter(FILTER_ONLY);
             Names(r.GetOnlyReqList(), {L"q1", L"q2"});
             r.SetAppFilter(FILTER_ONLY);
             Names(r.GetOnlyAppList(), {L"p"});
         },
         L"( JDName='p' ) and ( Request_Label='q1' or Request_Label='q2' ) and SUBMIT_TIME<{ts '" +
             kTextT + L"'} and SUBMIT_TIME>{ts '" + kTextU + L"'}"},
        {"QuotesDoubled", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetAppFilter(FILTER_ONLY);
             // Each quote is doubled and the literal adds one at either end. The name made of two
             // quotes therefore becomes four plus two, six in a row, and end' finishes with three.
             Names(j.GetOnlyAppList(), {L"O'Brien", L"''", L"end'"});
         },
         L"( JDName='O''Brien' or JDName='''''' or JDName='end''' )"},
        {"HostileNamesStayInsideOneLiteral", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             j.SetReqFilter(FILTER_HIDE);
             // Quotes are the one thing changed. Comment marks, semicolons, backslashes, a time
             // escape and non-ASCII letters pass through as they are, and %s%n would show if the
             // text were ever used as a format string.
             Names(j.GetHideReqList(),
                   {L"x'; drop table AgentSS0_12JOBHISTORY; --", L"/* c */", L"a\\'b\\", L"%s%n",
                    L"{ts '2024-01-01 00:00:00'}", L"M\u00fcller", L"\u65e5\u672c"});
         },
         L"( RequestLabel<>'x''; drop table AgentSS0_12JOBHISTORY; --' and "
         L"RequestLabel<>'/* c */' and RequestLabel<>'a\\''b\\' and RequestLabel<>'%s%n' and "
         L"RequestLabel<>'{ts ''2024-01-01 00:00:00''}' and RequestLabel<>'M\u00fcller' and "
         L"RequestLabel<>'\u65e5\u672c' )"},
        {"AllOffWithListsAndValues", JOB_MODE,
         [](JobFilter& j, ReqFilter&) {
             // Names and values are filled in but no state is set, so nothing may reach the
             // clause: the state alone switches a criterion on.
             Names(j.GetOnlyAppList(), {L"a"});
             Names(j.GetHideReqList(), {L"b"});
             j.SetJobIdBeforeValue(5);
             j.SetLastErrorValue(1);
         },
         L""},
        {"RequestModeIgnoresJobFilter", REQUEST_MODE,
         [](JobFilter& j, ReqFilter& r) {
             // The job filter is active here as well, but in request mode its bound must not
             // appear beside the submit time.
             j.SetJobIdBeforeFilter(FILTER_ONLY);
             j.SetJobIdBeforeValue(5);
             r.SetSubmitAfterFilter(FILTER_ONLY);
             r.SetSubmitAfterValue(kTimeT);
         },
         L"SUBMIT_TIME>{ts '" + kTextT + L"'}"},
        {"OtherModeBuildsFromRequestFilter", 3,
         [](JobFilter& j, ReqFilter& r) {
             // Mode 3 is neither of the two named modes and builds from the request filter, so the
             // active job bound is ignored.
             j.SetJobIdBeforeFilter(FILTER_ONLY);
             r.SetReqFilter(FILTER_ONLY);
             Names(r.GetOnlyReqList(), {L"r"});
         },
         L"( Request_Label='r' )"},
        {"JobModeIgnoresRequestFilter", JOB_MODE,
         [](JobFilter&, ReqFilter& r) {
             r.SetSubmitAfterFilter(FILTER_ONLY);
             r.SetSubmitAfterValue(kTimeT);
         },
         L""},
    };
    for (const ClauseCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        *m_view.GetJobFilter() = JobFilter();
        *m_view.GetReqFilter() = ReqFilter();
        // Both filters are put back to their defaults just before this, so no setting carries over
        // from the previous case.
        c.setUp(*m_view.GetJobFilter(), *m_view.GetReqFilter());
        P::Mode(m_view) = c.nMode;
        // The old text shows that a build replaces the clause rather than adding to it, which
        // matters most for the cases that expect an empty clause.
        P::FilterClause(m_view) = L"stale clause of an earlier build";
        // An empty clause is still a successful build and returns 1; the result 0 is for a filter
        // that is missing altogether.
        EXPECT_EQ(P::ConstructFilterClause(m_view), 1);
        EXPECT_EQ(P::FilterClause(m_view).str(), c.strExpected);
    }
}

// Past 100 names a list becomes one "in" list: a chain of one term per name nests a level deeper
// per name, beyond what SQLite parses at a thousand.
TEST_F(FilterClauseTest, LongListsBecomeOneInList) {
    // The pieces are put together as head, first name, then join and name for each further one,
    // then tail, with the quotes belonging to the pieces. For 101 included names this gives ( C in
    // ('n0','O''Brien','n2', and so on up to 'n100') ).
    struct Case {
        std::size_t nNames;
        int bInclude;
        std::wstring strHead, strJoin, strTail;
    };
    // Both sides of the limit are tested, since 100 names still give the chain and 101 the list.
    // Each size is built for including and for excluding.
    const Case cases[] = {
        {100, 1, L"( C='", L"' or C='", L"' )"},
        {100, 0, L"( C<>'", L"' and C<>'", L"' )"},
        {101, 1, L"( C in ('", L"','", L"') )"},
        {101, 0, L"( C not in ('", L"','", L"') )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nNames << " names, include " << c.bInclude);
        RWTValSlist<RWWString> names;
        std::wstring strExpected = c.strHead;
        for (std::size_t i = 0; i < c.nNames; ++i) {
            // A quote in a name is doubled in either form.
            const std::wstring strName = i == 1 ? L"O'Brien" : L"n" + std::to_wstring(i);
            names.append(CString(strName));
            strExpected += (i ? c.strJoin : L"") + (i == 1 ? L"O''Brien" : strName);
        }
        strExpected += c.strTail;
        CString strOut(L"stale");
        // The names reach the view without doubled quotes, while the expected text has them
        // doubled, so the doubling is checked in both forms.
        P::SetStringFilter(m_view, strOut, L"C", &names, c.bInclude);
        EXPECT_EQ(strOut.str(), strExpected);
    }
}

// A null filter gives 0 and clears the output, so a caller that ignores the result does not go on
// with the conditions of an earlier build.
TEST_F(FilterClauseTest, MissingFilterGivesZeroAndEmptyClause) {
    CString strClause(L"stale");
    EXPECT_EQ(P::ConstructJobFilter(m_view, strClause, nullptr), 0);
    EXPECT_TRUE(strClause.IsEmpty());
    strClause = L"stale";
    EXPECT_EQ(P::ConstructReqFilter(m_view, strClause, nullptr), 0);
    EXPECT_TRUE(strClause.IsEmpty());
}

TEST_F(FilterClauseTest, BuildsIntoTheGivenTextFromTheGivenFilter) {
    // The builds translate the filter they are handed, not the view's own.
    JobFilter job;
    job.SetJobIdBeforeFilter(FILTER_ONLY);
    job.SetJobIdBeforeValue(12);
    CString strClause;
    // Marks the view's own clause, to show below that the build wrote to the text it was given and
    // nowhere else.
    P::FilterClause(m_view) = L"untouched";
    EXPECT_EQ(P::ConstructJobFilter(m_view, strClause, &job), 1);
    EXPECT_EQ(strClause.str(), L"JOB_NUMBER<12");
    EXPECT_EQ(P::FilterClause(m_view).str(), L"untouched");
}

// Each step replaces its output, even when it has nothing to say: an empty or null list leaves
// empty text, not the text that was there before.
TEST_F(FilterClauseTest, FormattingStepsOverwriteTheirOutput) {
    CString strOut(L"stale");
    RWTValSlist<unsigned int> numbers;
    P::SetUIntegerFilter(m_view, strOut, L"N", &numbers, 1);
    EXPECT_EQ(strOut.str(), L"");
    numbers.append(3);
    numbers.append(4294967295u);
    P::SetUIntegerFilter(m_view, strOut, L"N", &numbers, 1);
    // The numbers stand without quotes and are printed as unsigned, and the last argument switches
    // between "=" joined by "or" and "<>" joined by "and".
    EXPECT_EQ(strOut.str(), L"( N=3 or N=4294967295 )");
    P::SetUIntegerFilter(m_view, strOut, L"N", &numbers, 0);
    EXPECT_EQ(strOut.str(), L"( N<>3 and N<>4294967295 )");

    strOut = L"stale";
    RWTValSlist<RWWString> names;
    P::SetStringFilter(m_view, strOut, L"C", &names, 0);
    EXPECT_EQ(strOut.str(), L"");
    strOut = L"stale";
    // The cast gives the null a list type, so the list form is called and not the one for a single
    // text.
    P::SetStringFilter(m_view, strOut, L"C", static_cast<RWTValSlist<RWWString>*>(nullptr), 1);
    EXPECT_EQ(strOut.str(), L"");

    P::SetStringFilter(m_view, strOut, L"C", CString(L"it's"), 0);
    EXPECT_EQ(strOut.str(), L"C<>'it''s'");
    // For a single number the last argument means a direction, not including or excluding: 0 gives
    // ">" here, and 1 gives "<" for the time below. With a list of numbers the same 0 gives "<>".
    P::SetUIntegerFilter(m_view, strOut, L"N", 0u, 0);
    EXPECT_EQ(strOut.str(), L"N>0");
    P::SetTimeFilter(m_view, strOut, L"T", kTimeT, 1);
    EXPECT_EQ(strOut.str(), L"T<{ts '" + kTextT + L"'}");
}

TEST_F(FilterClauseTest, GetSqlCopiesTheLastStatement) {
    P::Sql(m_view) = L"select count(*) from AgentSS0_12JOBHISTORY";
    CString strSql(L"old");
    m_view.GetSql(strSql);
    EXPECT_EQ(strSql.str(), L"select count(*) from AgentSS0_12JOBHISTORY");
}

TEST_F(FilterClauseTest, GetSqlWhileAFetchRunsGivesEmptyText) {
    // A fetch that does not end within the wait: the worker may be writing m_strSql.
    P::Sql(m_view) = L"select 1";
    // With the event reset the view takes a fetch to be running, although there is none. GetSql
    // then waits, gives up and hands back empty text instead of a copy that might be half written.
    P::WorkIdleEvent(m_view).ResetEvent();
    CString strSql(L"old");
    m_view.GetSql(strSql);
    // Marks the view as idle again before anything else uses it.
    P::WorkIdleEvent(m_view).SetEvent();
    EXPECT_TRUE(strSql.IsEmpty());
}

TEST_F(FilterClauseTest, SetColFilterStoresTheListAndFlagsTheColumns) {
    // Cleared first, so that the 1 checked below can come only from the call.
    P::ColumnsChanged(m_view) = 0;
    m_view.SetColFilter(L"JOB_NUMBER, JDName, StartTime");
    EXPECT_EQ(P::ColFilter(m_view).str(), L"JOB_NUMBER, JDName, StartTime");
    EXPECT_EQ(P::ColumnsChanged(m_view), 1);

    P::ColumnsChanged(m_view) = 0;
    // A null list is stored as empty text and counts as a change too, so the columns are flagged
    // just as for a real list.
    m_view.SetColFilter(nullptr);
    EXPECT_TRUE(P::ColFilter(m_view).IsEmpty());
    EXPECT_EQ(P::ColumnsChanged(m_view), 1);
}

}  // namespace
