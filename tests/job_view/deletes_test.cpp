// Focus: the deletes — each form's statements and the rows they leave, the report rows going with
// their jobs in one transaction (a failing companion leaves everything), range deletes under a
// filter and after a mode switch, the selection forms, and refusing to run while a fetch runs.
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::TestDatabase;
using P = CJobAbstractionProbe;

// Runs the view's delete calls against a test database on each engine and checks the return value,
// the last SQL text, the reported counts and the rows left behind. DeletesTest keeps jobs, report
// rows and requests in one database, and ResetRows brings them to the state that the kAll lists
// describe, so an expectation is one of those lists minus what should be gone. ReportsApartTest
// moves the report rows to a second data source, where a delete can succeed for the jobs and fail
// for the reports. Mode, selection and filters live in the view and carry over from one call to
// the next, so the order of the setup calls matters.
const wchar_t* const kSentinel = L"-- untouched --";
const std::vector<int> kAllJobs = {5, 9, 17, 100, 150, 200, 250};
// Job 150 has two rows, so a report count can differ from a job count. The list is sorted to match
// the order by in Reports().
const std::vector<int> kAllReports = {5, 17, 100, 150, 150, 200, 250};  // job 9 has none
// Sorted by character code, which puts the capital R first, as Requests() does. The id with a
// quote in it checks that values are escaped in the SQL.
const std::vector<std::wstring> kAllRequests = {L"R1", L"a", L"b", L"c", L"it's"};

// Keeps the order and drops every copy of a value: without 150, kAllReports becomes 5, 17, 100,
// 200, 250. Values that arrAll does not hold are ignored, so a case may name job 9 among the
// report rows gone although it has none.
template <class T>
std::vector<T> Without(const std::vector<T>& arrAll, const std::vector<T>& arrGone) {
    std::vector<T> arr;
    for (const T& v : arrAll)
        if (std::find(arrGone.begin(), arrGone.end(), v) == arrGone.end())
            arr.push_back(v);
    return arr;
}

// Owns one database and one view per test, and offers readers that look at the tables through the
// database object rather than through the view under test.
class DeletesTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        ResetRows();
        m_pView = std::make_unique<CJobAbstraction>();
        // One record is put into the page by hand, without a fetch, so that a test can tell
        // whether a delete disturbs the page in view.
        P::TopIndex(*m_pView) = 0;
        P::AddRecord(*m_pView, {L"250", L"x"});
    }
    // Empties the three tables and fills them again, so that several cases can run on one database
    // without seeing each other's deletes.
    void ResetRows() {
        std::vector<std::wstring> arrSql = {L"delete from AgentSS0_12JOBHISTORY",
                                            L"delete from AgentSS0_12APP_REPORT_FIELD",
                                            L"delete from AgentSS0_12REQUESTHISTORY"};
        // The filter tests rest on these values: jobs 9 and 150 are named y and the others x, and
        // job 17 alone has the label L1 and a request id.
        for (int n : kAllJobs) {
            const wchar_t* pszName = (n == 9 || n == 150) ? L"y" : L"x";
            const wchar_t* pszLabel = n == 17 ? L"L1" : L"L2";
            // Transaction_Number repeats the job number, so a delete keyed on either column would
            // remove the same job; the SQL text is what tells which column was used.
            arrSql.push_back(
                L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
                L"Transaction_Number, REQUEST_ID) values (" +
                std::to_wstring(n) + L", '" + pszName + L"', '" + pszLabel + L"', " +
                std::to_wstring(n) + L", " + (n == 17 ? L"'R1'" : L"NULL") + L")");
        }
        for (int n : kAllReports)
            arrSql.push_back(L"insert into AgentSS0_12APP_REPORT_FIELD values (" +
                             std::to_wstring(n) + L", 'f', 'v')");
        for (const std::wstring& strId : kAllRequests) {
            // The id goes into a quoted SQL literal, where a quote has to be doubled.
            std::wstring strQuoted = strId == L"it's" ? L"it''s" : strId;
            // Request a is the one row with label L1 and with a job number, 5, so a filter on L1
            // or a delete by job 5 reaches exactly that request.
            arrSql.push_back(
                L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, "
                L"Request_Label, JOB_NUMBER) values ('2021-01-01 00:00:00', '" +
                strQuoted + L"', '" + (strId == L"a" ? L"L1" : L"L2") + L"', " +
                (strId == L"a" ? L"5" : L"NULL") + L")");
        }
        ASSERT_TRUE(m_pDb->ExecAll(arrSql));
    }
    std::vector<int> Ints(const std::wstring& strSql) {
        std::vector<int> arr;
        for (const auto& row : m_pDb->Query(strSql))
            arr.push_back(std::stoi(row.at(0).value()));
        return arr;
    }
    std::vector<int> Jobs() {
        return Ints(L"select JOB_NUMBER from AgentSS0_12JOBHISTORY order by JOB_NUMBER");
    }
    std::vector<int> Reports() {
        return Ints(L"select JOB_NUMBER from AgentSS0_12APP_REPORT_FIELD order by JOB_NUMBER");
    }
    std::vector<std::wstring> Requests() {
        std::vector<std::wstring> arr;
        for (const auto& row : m_pDb->Query(L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY"))
            arr.push_back(row.at(0).value());
        // Sorted here and not by the query, because a database collation may place capitals and
        // quotes differently from kAllRequests.
        std::sort(arr.begin(), arr.end());
        return arr;
    }
    std::wstring Sql() { return P::Sql(*m_pView).str(); }

    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<CJobAbstraction> m_pView;  // destroyed before the database
};

// The upper bound comes first in DeleteRecords, and the next argument says whether the bounds
// belong to the range. A last argument of 1 ignores the column name passed and takes JOB_NUMBER
// for a number and REQUEST_ID for a text, whatever the mode; with 0 the passed name is used. So
// (200, 100, 1, nullptr, 1) removes jobs 100, 150 and 200, with 0 in third place only 150, and
// swapped bounds match nothing.
TEST_P(DeletesTest, EachFormsStatementsAndTheRowsLeft) {
    using Act = std::function<int(CJobAbstraction&)>;
    struct Case {
        unsigned int nMode;
        Act act;
        // 1 means that the statements ran, not that a row was found: deleting job 1234, which does
        // not exist, still gives 1.
        int nResult;
        std::wstring strSql;  // the last statement executed
        std::vector<int> arrJobsGone;
        std::vector<int> arrReportsGone;
        std::vector<std::wstring> arrRequestsGone;
    };
    // Builds an action that selects keys and deletes. It captures copies of the lists, since it
    // runs later, after the loop has set the mode and cleared the old selection. State 0 deletes
    // the listed keys and state 1 everything except them.
    auto Select = [](int nState, std::vector<unsigned int> arrJobs,
                     std::vector<const wchar_t*> arrIds) {
        return [=](CJobAbstraction& v) {
            v.SetSelectionState(nState);
            for (unsigned int n : arrJobs)
                v.AddSelectionItem(n);
            // Both kinds of key are added whatever the mode, to show that job mode looks at the
            // numbers alone and request mode at the texts alone. In job mode a state 0 selection
            // with just the text a therefore counts as empty and runs nothing.
            for (const wchar_t* psz : arrIds)
                v.AddSelectionItem(CString(psz));
            const int nResult = v.DeleteSelectedRecords();
            // A delete leaves the selection as it was, so the caller has to clear it before
            // choosing new keys.
            EXPECT_EQ(v.GetUIntSelectionTotal(), static_cast<int>(arrJobs.size()));
            EXPECT_EQ(v.GetCStringSelectionTotal(), static_cast<int>(arrIds.size()));
            return nResult;
        };
    };
    const std::wstring kJobDel = L"delete from AgentSS0_12JOBHISTORY";
    const std::wstring kAppDel = L"delete from AgentSS0_12APP_REPORT_FIELD";
    const std::wstring kReqDel = L"delete from AgentSS0_12REQUESTHISTORY";
    // When both statements run without a filter, the job delete comes first and the report delete
    // last, so strSql shows the report one. An empty column name already breaks the job delete,
    // which is why that case ends on it. Deleting by R1 in job mode passes the job table but fails
    // on the report table, and job 17 has to come back. With keys 5 and 9 in state 0 the last
    // statement names 9, while state 1 puts the keys into one statement of <> terms.
    const Case cases[] = {
        // job mode: the report rows go with the jobs
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecord(17, nullptr, 1); },
         1,
         kAppDel + L" where JOB_NUMBER=17",
         {17},
         {17},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecord(17, L"Transaction_Number", 1); },
         1,
         kAppDel + L" where JOB_NUMBER=17",
         {17},
         {17},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecord(9, nullptr, 1); },
         1,
         kAppDel + L" where JOB_NUMBER=9",
         {9},
         {},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecord(1234, nullptr, 1); },
         1,
         kAppDel + L" where JOB_NUMBER=1234",
         {},
         {},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecord(17, nullptr, 0); },
         0,
         kJobDel + L" where =17",
         {},
         {},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecords(200, 100, 1, nullptr, 1); },
         1,
         kAppDel + L" where JOB_NUMBER>=100 and JOB_NUMBER<=200",
         {100, 150, 200},
         {100, 150, 200},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecords(200, 100, 0, L"Ignored", 1); },
         1,
         kAppDel + L" where JOB_NUMBER>100 and JOB_NUMBER<200",
         {150},
         {150},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecords(100, 200, 1, nullptr, 1); },
         1,
         kAppDel + L" where JOB_NUMBER>=200 and JOB_NUMBER<=100",
         {},
         {},
         {}},
        // the report table has no such column: the jobs stay too
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecords(250, 100, 1, L"Transaction_Number", 0); },
         0,
         kAppDel + L" where Transaction_Number>=100 and Transaction_Number<=250",
         {},
         {},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteRecord(CString(L"R1"), nullptr, 1); },
         0,
         kAppDel + L" where REQUEST_ID='R1'",
         {},
         {},
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteAllRecords(nullptr); },
         1,
         kAppDel,
         kAllJobs,
         kAllJobs,
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteAllRecords(L""); },
         1,
         kAppDel,
         kAllJobs,
         kAllJobs,
         {}},
        {JOB_MODE,
         [](auto& v) { return v.DeleteAllRecords(L" where JOB_NUMBER<>5"); },
         1,
         kAppDel + L" where JOB_NUMBER<>5",
         Without(kAllJobs, {5}),
         Without(kAllJobs, {5}),
         {}},
        {JOB_MODE, Select(0, {5, 9}, {L"a"}), 1, kAppDel + L" where JOB_NUMBER=9", {5, 9}, {5}, {}},
        {JOB_MODE, Select(0, {1234, 17}, {}), 1, kAppDel + L" where JOB_NUMBER=17", {17}, {17}, {}},
        {JOB_MODE,
         Select(1, {5, 9}, {}),
         1,
         kAppDel + L" where JOB_NUMBER<>5 and JOB_NUMBER<>9",
         Without(kAllJobs, {5, 9}),
         Without(kAllJobs, {5, 9}),
         {}},
        {JOB_MODE, Select(1, {}, {L"a"}), 1, kAppDel, kAllJobs, kAllJobs, {}},
        {JOB_MODE, Select(0, {}, {L"a"}), 0, kSentinel, {}, {}, {}},
        // request mode: one statement, no companion
        {REQUEST_MODE,
         [](auto& v) { return v.DeleteRecord(CString(L"R1"), nullptr, 1); },
         1,
         kReqDel + L" where REQUEST_ID='R1'",
         {},
         {},
         {L"R1"}},
        {REQUEST_MODE,
         [](auto& v) { return v.DeleteRecord(CString(L"it's"), L"JDName", 1); },
         1,
         kReqDel + L" where REQUEST_ID='it''s'",
         {},
         {},
         {L"it's"}},
        {REQUEST_MODE,
         [](auto& v) { return v.DeleteRecord(CString(L"zz"), nullptr, 1); },
         1,
         kReqDel + L" where REQUEST_ID='zz'",
         {},
         {},
         {}},
        {REQUEST_MODE,
         [](auto& v) { return v.DeleteRecord(5, L"X", 1); },
         1,
         kReqDel + L" where JOB_NUMBER=5",
         {},
         {},
         {L"a"}},
        {REQUEST_MODE,
         [](auto& v) { return v.DeleteRecords(CString(L"b"), CString(L"a"), 1, nullptr, 1); },
         1,
         kReqDel + L" where REQUEST_ID>='a' and REQUEST_ID<='b'",
         {},
         {},
         {L"a", L"b"}},
        {REQUEST_MODE,
         [](auto& v) { return v.DeleteRecords(CString(L"c"), CString(L"a"), 0, nullptr, 1); },
         1,
         kReqDel + L" where REQUEST_ID>'a' and REQUEST_ID<'c'",
         {},
         {},
         {L"b"}},
        {REQUEST_MODE,
         [](auto& v) { return v.DeleteRecords(CString(L"it's"), CString(L"it's"), 1, nullptr, 1); },
         1,
         kReqDel + L" where REQUEST_ID>='it''s' and REQUEST_ID<='it''s'",
         {},
         {},
         {L"it's"}},
        {REQUEST_MODE,
         [](auto& v) { return v.DeleteAllRecords(nullptr); },
         1,
         kReqDel,
         {},
         {},
         kAllRequests},
        {REQUEST_MODE,
         Select(1, {5}, {L"a", L"b"}),
         1,
         kReqDel + L" where REQUEST_ID<>'a' and REQUEST_ID<>'b'",
         {},
         {},
         {L"R1", L"c", L"it's"}},
        {REQUEST_MODE,
         Select(0, {5}, {L"it's", L"a"}),
         1,
         kReqDel + L" where REQUEST_ID='a'",
         {},
         {},
         {L"it's", L"a"}},
        {REQUEST_MODE, Select(1, {5}, {}), 1, kReqDel, {}, {}, kAllRequests},
        {REQUEST_MODE, Select(0, {5}, {}), 0, kSentinel, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.nMode << ": " << testing::PrintToString(c.strSql));
        // Rows, mode and both selections are set anew for each case, because the same view serves
        // the whole table and would carry the last case's keys along.
        ResetRows();
        m_pView->SetMode(c.nMode);
        m_pView->RemoveAllUIntSelection();
        m_pView->RemoveAllCStringSelection();
        // A marker that no delete produces: if it is still there afterwards, the call executed no
        // statement, as expected for an empty state 0 selection.
        P::Sql(*m_pView) = kSentinel;
        EXPECT_EQ(c.act(*m_pView), c.nResult);
        EXPECT_EQ(Sql(), c.strSql);
        EXPECT_EQ(Jobs(), Without(kAllJobs, c.arrJobsGone));
        EXPECT_EQ(Reports(), Without(kAllReports, c.arrReportsGone));
        EXPECT_EQ(Requests(), Without(kAllRequests, c.arrRequestsGone));
        // The driver's count of the history rows removed, report rows not included.
        EXPECT_EQ(m_pView->GetLastDeleteCount(),
                  static_cast<long long>(c.nMode == JOB_MODE ? c.arrJobsGone.size()
                                                             : c.arrRequestsGone.size()));
        EXPECT_EQ(m_pView->GetNumOfRecordsInView(), 1);  // the page in view stays
    }
}

// Auto-commit must be on again after a job-mode delete, whatever its outcome: a statement of the
// view that follows is committed at once and seen by another connection.
void ExpectAutoCommit(CJobAbstraction& v, TestDatabase& db, const wchar_t* pszId) {
    const DbConnection& job = P::JobDb(v);
    const std::wstring strInsert =
        std::wstring(L"insert into AgentSS0_12REQUESTHISTORY (REQUEST_ID) values ('") + pszId +
        L"')";
    // The insert runs on the view's own handles and is then counted through the test database. If
    // auto-commit were still off, the row would be invisible there and the count 0. The id must be
    // new for each call, as the count has to be exactly 1.
    ASSERT_EQ(v.ExecuteSql(job.Env(), job.Dbc(), job.Stmt(), strInsert.c_str()), 1);
    EXPECT_EQ(db.QueryInt(std::wstring(L"select count(*) from AgentSS0_12REQUESTHISTORY where "
                                       L"REQUEST_ID='") +
                          pszId + L"'"),
              1);
}

TEST_P(DeletesTest, FailingCompanionLeavesTheJobRows) {
    // This delete succeeds and really removes job 5, so the comparison after the failures expects
    // every job but 5.
    ASSERT_EQ(m_pView->DeleteRecord(5, nullptr, 1), 1);
    ExpectAutoCommit(*m_pView, *m_pDb, L"after-success");

    // With the report table renamed the job delete still works and its companion fails, so the job
    // rows survive only if the transaction is rolled back.
    ASSERT_TRUE(m_pDb->Exec(L"alter table AgentSS0_12APP_REPORT_FIELD rename to APP_REPORT_AWAY"));
    EXPECT_EQ(m_pView->DeleteRecord(17, nullptr, 1), 0);
    EXPECT_EQ(m_pView->DeleteRecords(250, 100, 1, nullptr, 1), 0);
    EXPECT_EQ(m_pView->DeleteAllRecords(nullptr), 0);
    // Nothing is selected, so state 1 means all jobs except none: the widest delete a selection
    // can ask for.
    m_pView->SetSelectionState(1);
    EXPECT_EQ(m_pView->DeleteSelectedRecords(), 0);
    EXPECT_EQ(Jobs(), Without(kAllJobs, {5}));
    // The failure path has to restore auto-commit as well; otherwise later work of the view would
    // stay in an open transaction.
    ExpectAutoCommit(*m_pView, *m_pDb, L"after-failure");
}

// A delete that a cluster's certification or a deadlock rolls back (40001) runs again, a bounded
// number of times, and deletes what the first attempt would have: a trigger fails the first
// nFailures attempts that reach job 100 (a sequence, which a rollback does not undo, counts them).
TEST_P(DeletesTest, ConflictRolledBackIsRetriedAFewTimesThenReported) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "the conflict is raised by a PostgreSQL trigger";
    struct Case {
        int nFailures;
        int bDeleted;
    };
    // Two failures lie within the retry limit, so attempts 1 and 2 fail and the third deletes.
    // Fifty lie far beyond it, so the view has to give up.
    for (const Case c : {Case{2, 1}, Case{50, 0}}) {
        SCOPED_TRACE(c.nFailures);
        ResetRows();
        // The sequence is dropped and created again so that each case counts its attempts from 1.
        // The trigger acts on job 100 alone, which lies inside the range deleted below, between 17
        // and 150.
        ASSERT_TRUE(m_pDb->ExecAll(
            {L"drop sequence if exists hv_attempts", L"create sequence hv_attempts",
             L"create or replace function hv_conflict() returns trigger language plpgsql as $$ "
             L"begin if old.JOB_NUMBER = 100 and nextval('hv_attempts') <= " +
                 std::to_wstring(c.nFailures) +
                 L" then raise exception using errcode = '40001', message = 'could not "
                 L"serialize access'; end if; return old; end $$",
             L"create or replace trigger hv_conflict before delete on AgentSS0_12JOBHISTORY for "
             L"each row execute function hv_conflict()"}));
        EXPECT_EQ(m_pView->DeleteRecords(150, 17, 1, L"JOB_NUMBER", 1), c.bDeleted);
        if (c.bDeleted) {
            // Jobs 17, 100 and 150 are counted once, although two earlier attempts were rolled
            // back.
            EXPECT_EQ(m_pView->GetLastDeleteCount(), 3);
            EXPECT_EQ(Jobs(), Without(kAllJobs, {17, 100, 150}));
            // Two failed attempts and the one that succeeded make 3.
            EXPECT_EQ(m_pDb->QueryInt(L"select last_value from hv_attempts"), 3);
        } else {
            EXPECT_EQ(m_pView->GetLastDeleteCount(), 0);
            EXPECT_EQ(Jobs(), kAllJobs);
            // Four attempts in all, then the conflict is reported.
            EXPECT_EQ(m_pDb->QueryInt(L"select last_value from hv_attempts"), 4);
            CString strState, strMessage;
            m_pView->GetLastError(strState, strMessage);
            EXPECT_EQ(strState.str(), L"40001");
            EXPECT_NE(strMessage.str().find(L"rolled back 4 times"), std::wstring::npos)
                << strMessage.str();
        }
        // ResetRows deletes job 100 too, so a trigger left in place would fire for the setup of
        // the next case.
        ASSERT_TRUE(m_pDb->Exec(L"drop trigger hv_conflict on AgentSS0_12JOBHISTORY"));
    }
}

// What an inverted selection shows under a filter: every record that passes it but the listed
// ones. A row that cannot be deleted (a trigger refuses job 200) leaves every row in place, where
// one range delete per gap between the listed jobs had deleted the gaps before it.
TEST_P(DeletesTest, FilteredExceptSelectionGoesWholeOrNotAtAll) {
    // Job 200 passes the filter below and is not listed, so it is among the rows to delete and its
    // refusal must undo the whole call.
    ASSERT_TRUE(m_pDb->RefuseJobDelete(200));
    JobFilter* pFilter = m_pView->GetJobFilter();
    pFilter->SetAppFilter(FILTER_ONLY);
    pFilter->GetOnlyAppList()->append(L"x");  // 5, 17, 100, 200, 250
    m_pView->SetSelectionState(1);
    m_pView->AddSelectionItem(17u);
    m_pView->AddSelectionItem(250u);
    // Job 17 is listed twice on purpose. The statement names it once, in (17,250), while the
    // selection goes on counting three entries.
    m_pView->AddSelectionItem(17u);

    EXPECT_EQ(m_pView->DeleteFilteredExceptSelection(), 0);
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 0);
    EXPECT_EQ(Jobs(), kAllJobs);
    EXPECT_EQ(Reports(), kAllReports);

    ASSERT_TRUE(m_pDb->AllowJobDeletes());
    // The same call is repeated without selecting again, which works because the failed one left
    // filter and selection alone. Of the jobs named x, 17 and 250 are kept, so 5, 100 and 200 go,
    // each with one report row.
    EXPECT_EQ(m_pView->DeleteFilteredExceptSelection(), 1);
    EXPECT_EQ(Sql(),
              L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER not in (17,250) and ( "
              L"JDName='x' )");
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 3);
    EXPECT_EQ(m_pView->GetLastReportDeleteCount(), 3);
    EXPECT_EQ(Jobs(), Without(kAllJobs, {5, 100, 200}));
    EXPECT_EQ(Reports(), Without(kAllReports, {5, 100, 200}));
    EXPECT_EQ(m_pView->GetUIntSelectionTotal(), 3) << "the selection stays";

    // Requests: the listed id is kept, quotes and all; the filter is the request history's.
    m_pView->SetMode(REQUEST_MODE);
    ReqFilter* pReq = m_pView->GetReqFilter();
    pReq->SetReqFilter(FILTER_ONLY);
    pReq->GetOnlyReqList()->append(L"L2");  // all but a
    m_pView->SetSelectionState(1);
    m_pView->AddSelectionItem(CString(L"it's"));
    // The filter passes R1, b, c and it's, and the selection holds back it's, so three requests
    // go. Request a stays because its label is L1.
    EXPECT_EQ(m_pView->DeleteFilteredExceptSelection(), 1);
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 3);
    EXPECT_EQ(Requests(), (std::vector<std::wstring>{L"a", L"it's"})) << Sql();
}

TEST_P(DeletesTest, FilteredRangeDeleteTakesTheReportRowsOfExactlyItsJobs) {
    JobFilter* pFilter = m_pView->GetJobFilter();
    pFilter->SetAppFilter(FILTER_ONLY);
    pFilter->GetOnlyAppList()->append(L"x");
    ASSERT_EQ(P::ConstructFilterClause(*m_pView), 1);  // as the last page query would

    // The range holds jobs 100, 150 and 200, but 150 is named y. It has to stay together with its
    // two report rows, which a report delete on the bare range would have taken.
    EXPECT_EQ(m_pView->DeleteRecords(200, 100, 1, nullptr, 1), 1);
    // Under a filter the job delete is the last statement, unlike the unfiltered form, which ends
    // with the report delete.
    EXPECT_EQ(Sql(),
              L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER>=100 and "
              L"JOB_NUMBER<=200 and ( JDName='x' )");
    EXPECT_EQ(Jobs(), Without(kAllJobs, {100, 200}));
    EXPECT_EQ(Reports(), Without(kAllReports, {100, 200}));
    EXPECT_EQ(m_pView->GetLastReportDeleteCount(), 2);

    // A clause on the job number alone goes the same way.
    pFilter->ClearFilters();
    pFilter->SetJobIdBeforeFilter(FILTER_ONLY);
    pFilter->SetJobIdBeforeValue(250);
    ASSERT_EQ(P::ConstructFilterClause(*m_pView), 1);
    // Both bounds are excluded here. Jobs 5, 9, 17, 150 and 250 are left at this point, and the
    // clause below 250 spares 250 itself.
    EXPECT_EQ(m_pView->DeleteRecords(1000, 0, 0, nullptr, 1), 1);
    EXPECT_EQ(Sql(),
              L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER>0 and JOB_NUMBER<1000 "
              L"and JOB_NUMBER<250");
    EXPECT_EQ(Jobs(), std::vector<int>{250});
    EXPECT_EQ(Reports(), std::vector<int>{250});
    EXPECT_EQ(m_pView->GetLastReportDeleteCount(), 4);  // jobs 5, 17 and 150 twice; 9 has none
}

TEST_P(DeletesTest, RangeDeleteAfterModeSwitchUsesTheNewModesFilter) {
    // Both filters keep label L1; the job view names the column RequestLabel, which the request
    // table lacks.
    m_pView->GetJobFilter()->SetReqFilter(FILTER_ONLY);
    m_pView->GetJobFilter()->GetOnlyReqList()->append(L"L1");
    m_pView->GetReqFilter()->SetReqFilter(FILTER_ONLY);
    m_pView->GetReqFilter()->GetOnlyReqList()->append(L"L1");
    // Builds the clause while the view is in job mode, so that a text naming RequestLabel is
    // already stored when the mode changes.
    ASSERT_EQ(P::ConstructFilterClause(*m_pView), 1);
    ASSERT_EQ(P::FilterClause(*m_pView), CString(L"( RequestLabel='L1' )"));

    m_pView->SetMode(REQUEST_MODE);
    // The stored clause would fail here, so the delete has to build one from the request filter.
    // Requests a, b and c lie in the range, and a alone has the label L1.
    EXPECT_EQ(m_pView->DeleteRecords(CString(L"c"), CString(L"a"), 1, nullptr, 1), 1);
    EXPECT_EQ(Sql(),
              L"delete from AgentSS0_12REQUESTHISTORY where REQUEST_ID>='a' and "
              L"REQUEST_ID<='c' and ( Request_Label='L1' )");
    EXPECT_EQ(Requests(), Without(kAllRequests, {L"a"}));

    m_pView->SetMode(JOB_MODE);
    // Back in job mode the clause must name RequestLabel again. The range covers every job, and 17
    // is the one with the label.
    EXPECT_EQ(m_pView->DeleteRecords(250, 0, 1, nullptr, 1), 1);
    EXPECT_EQ(Sql(),
              L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER>=0 and "
              L"JOB_NUMBER<=250 and ( RequestLabel='L1' )");
    EXPECT_EQ(Jobs(), Without(kAllJobs, {17}));
    EXPECT_EQ(Reports(), Without(kAllReports, {17}));
}

// A record operation on the caller's thread must not share the statement handle with a running
// fetch: it waits up to 1000 ms and then fails without executing, and says it was busy.
TEST_P(DeletesTest, RecordOperationsFailWhileAFetchRuns) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "needs a statement that sleeps";
    MessageWindow window;
    m_pView->SetHwndNotify(window.GetHwnd());
    // Only the newest job sleeps, so the fetch takes about five seconds: longer than the three
    // waits below.
    m_pView->SetColFilter(L"JOB_NUMBER, pg_sleep(case when JOB_NUMBER=250 then 5 else 0 end)");
    // The return value 1 says that the fetch was started; its end is announced to the window, and
    // the calls below run in between.
    ASSERT_EQ(m_pView->SetRecords(0, 10, 1, 1), 1);

    // A refused call has to be recognisable as busy and not as a database error: the flag is set
    // and the state is HYT00, the ODBC code for an expired timeout.
    auto ExpectBusy = [&] {
        EXPECT_EQ(m_pView->IsBusyResult(), 1);
        CString strState, strMessage;
        m_pView->GetLastError(strState, strMessage);
        EXPECT_EQ(strState.str(), L"HYT00");
    };
    CStringArray arr;
    EXPECT_EQ(m_pView->GetJobRecordDetails(17, arr, L"JDName", nullptr), 0);
    EXPECT_TRUE(arr.IsEmpty());
    ExpectBusy();
    EXPECT_EQ(m_pView->DeleteRecord(17, nullptr, 1), 0);
    ExpectBusy();
    // Starts at -1 so that the 0 expected below shows that the call sets the total even when it is
    // refused.
    int nTotal = -1;
    // This call has a result of its own for the busy case, where the other two return the plain 0
    // of a failure.
    EXPECT_EQ(m_pView->GetTotalRecords(0, 0, nTotal), VIEW_BUSY);
    EXPECT_EQ(nTotal, 0);
    ExpectBusy();

    // The statement handle is free again only after the fetch has ended, so the calls that should
    // succeed have to wait for this.
    ASSERT_TRUE(histview::test::WaitWorkDone(window, 20000).has_value());
    // The refused delete was dropped, not queued: job 17 is still there after the fetch.
    EXPECT_EQ(Jobs(), kAllJobs);
    EXPECT_EQ(m_pView->GetJobRecordDetails(17, arr, L"JDName", nullptr), 1);
    // A call that succeeds clears the busy flag, so it describes the latest call and not an
    // earlier one.
    EXPECT_EQ(m_pView->IsBusyResult(), 0);
    EXPECT_EQ(m_pView->DeleteRecord(17, nullptr, 1), 1);
    EXPECT_EQ(Jobs(), Without(kAllJobs, {17}));
}

// Selections far past the size where one statement per key or one "<>" term per key works: on
// 200,000 jobs, 100,000 keys selected, then 100,000 kept; each in one call, all or nothing.
TEST_P(DeletesTest, HundredThousandKeySelectionsInOneCall) {
    // Each engine makes the numbers 1 to 200,000 in its own way: a recursive query, a MariaDB
    // sequence table, or generate_series.
    const std::wstring strJobs =
        GetParam() == Engine::SQLite
            ? L"with recursive c(n) as (select 1 union all select n + 1 from c where n < 200000) "
              L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) select n, 'x' from c"
        : GetParam() == Engine::MariaDB
            ? L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) select seq, 'x' from "
              L"seq_1_to_200000"
            : L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) select n, 'x' from "
              L"generate_series(1, 200000) n";
    // Gives every job exactly one report row, so both tables must show the same counts after a
    // delete.
    auto Fill = [&] {
        ASSERT_TRUE(m_pDb->ExecAll(
            {L"delete from AgentSS0_12JOBHISTORY", L"delete from AgentSS0_12APP_REPORT_FIELD",
             strJobs,
             L"insert into AgentSS0_12APP_REPORT_FIELD select JOB_NUMBER, 'f', 'v' from "
             L"AgentSS0_12JOBHISTORY"}));
    };
    auto Count = [&](const wchar_t* pszTable, const wchar_t* pszWhere) {
        return m_pDb->QueryInt(std::wstring(L"select count(*) from ") + pszTable + pszWhere);
    };
    // In both passes the odd jobs are the ones that should survive, so one condition serves to
    // check them.
    const wchar_t* const kOdd = L" where JOB_NUMBER % 2 = 1";
    for (int nState : {0, 1}) {
        SCOPED_TRACE(nState ? "all but 100,000" : "100,000 selected");
        Fill();
        // The second pass relies on this call starting an empty list. If the even keys of the
        // first pass were still there, every job would be listed and nothing deleted.
        m_pView->SetSelectionState(nState);
        // State 0 lists the even jobs (they go); state 1 lists the odd ones (they stay).
        for (unsigned int n = nState ? 1 : 2; n <= 200000; n += 2)
            m_pView->AddSelectionItem(n);
        EXPECT_EQ(m_pView->DeleteSelectedRecords(), 1);
        EXPECT_EQ(m_pView->GetLastDeleteCount(), 100000);
        for (const wchar_t* pszTable : {L"AgentSS0_12JOBHISTORY", L"AgentSS0_12APP_REPORT_FIELD"}) {
            // The total and the odd count are both 100,000, which together mean that the odd rows
            // are all there and no even row is left.
            EXPECT_EQ(Count(pszTable, L""), 100000) << pszTable;
            EXPECT_EQ(Count(pszTable, kOdd), 100000) << pszTable;
        }

        // A failing report delete leaves both tables as they were.
        Fill();
        ASSERT_TRUE(
            m_pDb->Exec(L"alter table AgentSS0_12APP_REPORT_FIELD rename to APP_REPORT_HIDDEN"));
        // The selection is still the one made above, so this repeats the same delete on the
        // refilled tables.
        EXPECT_EQ(m_pView->DeleteSelectedRecords(), 0);
        EXPECT_EQ(m_pView->GetLastDeleteCount(), 0);
        // The name has to be restored before the counts below and before the next pass, whose Fill
        // empties this table.
        ASSERT_TRUE(
            m_pDb->Exec(L"alter table APP_REPORT_HIDDEN rename to AgentSS0_12APP_REPORT_FIELD"));
        EXPECT_EQ(Count(L"AgentSS0_12JOBHISTORY", L""), 200000);
        EXPECT_EQ(Count(L"AgentSS0_12APP_REPORT_FIELD", L""), 200000);
    }

    // Request ids too, as quoted texts (a quote inside one included).
    std::vector<std::wstring> arrRows;
    // The doubled quote makes the stored ids r'0 to r'2999.
    for (int n = 0; n < 3000; ++n)
        arrRows.push_back(L"('2021-01-01 00:00:00', 'r''" + std::to_wstring(n) + L"')");
    ASSERT_TRUE(m_pDb->Exec(L"delete from AgentSS0_12REQUESTHISTORY"));
    ASSERT_TRUE(m_pDb->InsertRows(
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values", arrRows));
    m_pView->SetMode(REQUEST_MODE);
    for (int nState : {0, 1}) {
        m_pView->SetSelectionState(nState);
        // The first pass lists 0, 3, 6 and so on, and those 1,000 go. The second keeps 1, 4, 7 and
        // so on, so of the 2,000 left the 1,000 with remainder 2 go.
        for (int n = nState; n < 3000; n += 3)
            m_pView->AddSelectionItem(CString(L"r'" + std::to_wstring(n)));
        EXPECT_EQ(m_pView->DeleteSelectedRecords(), 1);
        EXPECT_EQ(m_pView->GetLastDeleteCount(), 1000);
    }
    // Left: the ids n % 3 == 1.
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), 1000);
    // An id on the kept list is looked up by its full text, to show that the quote in it was
    // matched and not merely survived by count.
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY where "
                              L"REQUEST_ID='r''1'"),
              1);
}

// The report table on a data source of its own (an App_Report_Field entry naming another
// database); the job database has no report table at all.
class ReportsApartTest : public ::testing::TestWithParam<Engine> {
  protected:
    static constexpr const char* kReports = "HvReportsApart";
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        m_pDb->AddSeparateDsn(kReports);
        std::vector<std::wstring> arrSchema;
        // Takes from the schema just the statements that mention the report table, so the second
        // database gets that table and nothing else of the schema.
        for (const std::wstring& strSql :
             histview::test::SchemaStatements(histview::test::SchemaFile(GetParam())))
            if (strSql.find(L"APP_REPORT_FIELD") != std::wstring::npos)
                arrSchema.push_back(strSql);
        ASSERT_TRUE(m_pDb->ExecOn(kReports, arrSchema));
        // With the table gone from the job database, a report delete sent to the wrong data source
        // fails instead of passing unnoticed.
        ASSERT_TRUE(m_pDb->Exec(L"drop table AgentSS0_12APP_REPORT_FIELD"));
        std::vector<std::wstring> arrJobs;
        for (int n : {5, 9, 17, 100, 150, 200})
            arrJobs.push_back(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (" +
                              std::to_wstring(n) + (n == 150 ? L", 'y')" : L", 'x')"));
        ASSERT_TRUE(m_pDb->ExecAll(arrJobs));
        std::vector<std::wstring> arrReports;
        // Job 9 has no report row and job 17 has two, so job and report counts differ and cannot
        // be mixed up unseen.
        for (int n : {5, 17, 17, 100, 150, 200})
            arrReports.push_back(L"insert into AgentSS0_12APP_REPORT_FIELD values (" +
                                 std::to_wstring(n) + L", 'f', 'v')");
        ASSERT_TRUE(m_pDb->ExecOn(kReports, arrReports));
        WriteConfig(false);
    }
    // Writes the configuration and replaces the view, so that the new settings take effect. A
    // filter pointer taken from the old view is dead after this call, and its selection and
    // filters are gone.
    void WriteConfig(bool bJobsReadOnly) {
        const std::string strConfig = m_pDb->Folder() + "/apart.toml";
        const std::wstring strUserW = m_pDb->User();
        // Copies character by character, which is right for a user name in plain ASCII.
        const std::string strUser(strUserW.begin(), strUserW.end());
        std::ofstream out(strConfig);
        out << "[subsystems.AgentSS0_12]\n";
        for (auto [pszType, pszDsn] :
             {std::pair{"JobHistory", "QRNReportsDB"}, std::pair{"App_Report_Field", kReports}}) {
            out << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << pszDsn << "\"\nuser = \""
                << strUser << "\"\ntype = \"" << pszType << "\"\n";
            // The key has to follow its own entry at once, since in TOML it belongs to the table
            // opened last. Only the job data source is marked.
            if (bJobsReadOnly && std::string(pszType) == "JobHistory")
                out << "read_only = true\n";
        }
        // Closed by hand so that the whole text is written before the view is made below; the
        // stream would otherwise live until the function returns.
        out.close();
        setenv("HISTVIEW_CONFIG", strConfig.c_str(), 1);
        m_pView = std::make_unique<CJobAbstraction>();
    }
    void TearDown() override {
        // The view goes first, while the databases it is connected to still exist.
        m_pView.reset();
        m_pDb.reset();
    }
    long long Jobs(const std::wstring& strWhere = L"") {
        return m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY" + strWhere);
    }
    long long Reports(const std::wstring& strWhere = L"") {
        return m_pDb->QueryIntOn(kReports,
                                 L"select count(*) from AgentSS0_12APP_REPORT_FIELD" + strWhere);
    }
    std::wstring LastError() {
        CString strState, strMessage;
        m_pView->GetLastError(strState, strMessage);
        return strMessage.str();
    }

    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<CJobAbstraction> m_pView;
};

TEST_P(ReportsApartTest, ReportRowsGoWhereTheyLive) {
    EXPECT_EQ(m_pView->DeleteRecord(17, nullptr, 1), 1);
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 1);
    EXPECT_EQ(m_pView->GetLastReportDeleteCount(), 2);
    EXPECT_EQ(Jobs(L" where JOB_NUMBER=17"), 0);
    EXPECT_EQ(Reports(L" where JOB_NUMBER=17"), 0);
    EXPECT_EQ(Reports(), 4);

    // Under a filter the report rows of exactly the jobs that passed it go.
    JobFilter* pFilter = m_pView->GetJobFilter();
    pFilter->SetAppFilter(FILTER_ONLY);
    pFilter->GetOnlyAppList()->append(L"x");
    ASSERT_EQ(P::ConstructFilterClause(*m_pView), 1);
    // Jobs 100 and 200 go, and 150 is spared by its name. Its report row can be spared only if the
    // delete on the other data source is limited to the jobs that passed the filter.
    EXPECT_EQ(m_pView->DeleteRecords(200, 100, 1, nullptr, 1), 1);
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 2);
    EXPECT_EQ(Jobs(), 3);  // 5, 9, 150
    EXPECT_EQ(Reports(), 2);
    EXPECT_EQ(Reports(L" where JOB_NUMBER=150"), 1);

    // All but job 5: its report row stays.
    m_pView->SetSelectionState(1);
    m_pView->AddSelectionItem(5u);
    // The filter on x is still set, yet jobs 9 and 150 both go, although 150 is named y. This call
    // looks at the selection alone; DeleteFilteredExceptSelection is the one that combines the
    // two.
    EXPECT_EQ(m_pView->DeleteSelectedRecords(), 1);
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 2);
    EXPECT_EQ(Jobs(), 1);
    EXPECT_EQ(Reports(), 1);
    EXPECT_EQ(Reports(L" where JOB_NUMBER=5"), 1);
}

// The filtered inverted delete on two data sources: the jobs in one transaction, then the report
// rows of exactly those jobs.
TEST_P(ReportsApartTest, FilteredExceptSelectionTakesTheReportRowsOfItsJobs) {
    JobFilter* pFilter = m_pView->GetJobFilter();
    pFilter->SetAppFilter(FILTER_ONLY);
    pFilter->GetOnlyAppList()->append(L"x");  // all but 150
    m_pView->SetSelectionState(1);
    m_pView->AddSelectionItem(17u);
    EXPECT_EQ(m_pView->DeleteFilteredExceptSelection(), 1) << LastError();
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 4);  // 5, 9, 100, 200
    // Jobs 5, 100 and 200 have one report row each and job 9 has none, hence 3 rows for 4 jobs.
    EXPECT_EQ(m_pView->GetLastReportDeleteCount(), 3);
    EXPECT_EQ(Jobs(), 2);
    EXPECT_EQ(Reports(), 3);
    // What stays is the two rows of the listed job 17 and the one of job 150, which the filter
    // leaves out.
    EXPECT_EQ(Reports(L" where JOB_NUMBER in (17, 150)"), 3);
}

TEST_P(ReportsApartTest, FailedReportPartNamesTheJobsAndALaterDeleteFinishesIt) {
    // Breaks just the second half: the jobs are deleted on their own data source, and the report
    // delete then finds no table.
    ASSERT_TRUE(m_pDb->ExecOn(kReports,
                              {L"alter table AgentSS0_12APP_REPORT_FIELD rename to REPORT_AWAY"}));
    // The result is 0 although four jobs are gone, so a caller must read the delete count as well
    // before taking 0 for nothing changed.
    EXPECT_EQ(m_pView->DeleteRecords(200, 17, 1, nullptr, 1), 0);
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 4);  // the jobs stay deleted
    EXPECT_EQ(m_pView->GetLastReportDeleteCount(), 0);
    EXPECT_EQ(Jobs(), 2);
    const std::wstring strError = LastError();
    // The message lists the job numbers because the job rows that could have told them are already
    // deleted.
    EXPECT_NE(strError.find(L"jobs 17, 100, 150, 200 remain on the data source HvReportsApart"),
              std::wstring::npos)
        << testing::PrintToString(strError);

    // Once the table answers again, the same delete removes the rows left behind, and only those.
    ASSERT_TRUE(m_pDb->ExecOn(kReports,
                              {L"alter table REPORT_AWAY rename to AgentSS0_12APP_REPORT_FIELD"}));
    // No job is left in the range, so the job count is 0, but the same range still finds the
    // report rows by number: two for 17 and one each for 100, 150 and 200. The call must therefore
    // not stop when no job matches.
    EXPECT_EQ(m_pView->DeleteRecords(200, 17, 1, nullptr, 1), 1);
    EXPECT_EQ(m_pView->GetLastDeleteCount(), 0);
    EXPECT_EQ(m_pView->GetLastReportDeleteCount(), 5);  // what the tools report as removed
    EXPECT_EQ(Reports(), 1);
    EXPECT_EQ(Reports(L" where JOB_NUMBER=5"), 1);
}

TEST_P(ReportsApartTest, ReadOnlySourcesRefuseEveryDelete) {
    // One read-only data source is enough to refuse the delete as a whole: the report rows, whose
    // own source is writable, must stay as well.
    WriteConfig(true);
    EXPECT_EQ(m_pView->IsReadOnly(), 1);
    EXPECT_EQ(m_pView->DeleteRecord(17, nullptr, 1), 0);
    EXPECT_EQ(m_pView->DeleteAllRecords(nullptr), 0);
    EXPECT_NE(LastError().find(L"QRNReportsDB is read-only"), std::wstring::npos) << LastError();
    EXPECT_EQ(Jobs(), 6);
    EXPECT_EQ(Reports(), 6);

    WriteConfig(false);
    EXPECT_EQ(m_pView->IsReadOnly(), 0);
    // The switch on the view refuses deletes in the same way as the configuration does, and here
    // it can be taken back, after which the delete works.
    m_pView->SetReadOnly(1);
    EXPECT_EQ(m_pView->IsReadOnly(), 1);
    EXPECT_EQ(m_pView->DeleteRecord(17, nullptr, 1), 0);
    EXPECT_EQ(Jobs(), 6);
    m_pView->SetReadOnly(0);
    EXPECT_EQ(m_pView->DeleteRecord(17, nullptr, 1), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReportsApartTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

INSTANTIATE_TEST_SUITE_P(Engines, DeletesTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
