// Focus: the details of one record read afresh — the statements, quoting, NULL and time columns,
// the first of several rows, the row-in-view checks (including a first column that is not a job
// number), the chooser form's handle restore, and calls from the work-done callback.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::TestDatabase;
using P = CJobAbstractionProbe;

// A statement text that no build produces. Where a test finds it still in the view after a call,
// the call gave up before it wrote any statement.
const wchar_t* const kSentinel = L"-- untouched --";

// Copies the texts into standard strings so that a whole row can be compared in one expectation,
// number and order of columns included.
std::vector<std::wstring> Texts(const CStringArray& arr) {
    std::vector<std::wstring> v;
    for (const CString& s : arr)
        v.push_back(s.str());
    return v;
}

// Builds the expected text with the view's own formatter, so the expectations follow whatever
// display form it gives. They check that a time column is shown in that form, not what the form
// looks like.
std::wstring DisplayTime(int y, int mo, int d, int h, int mi, int s) {
    CString str;
    CAbstraction::GetSystemStringTime(histview::test::LocalTime(y, mo, d, h, mi, s), str);
    return str.str();
}

// Holds one seeded database and one view for each test, repeated for each engine. Tests reach the
// view's internal state through the probe: they plant a page of rows directly and read back the
// statement text and the current handles.
class DetailsTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        // The rows are picked for their edge cases. Job 12 has a quote in its name (ap'p once
        // stored), a NULL LastError and two report rows, while job 77 has one report row. The
        // single request has a quote in its id and belongs to job 77, so it can be found by either
        // key.
        ASSERT_TRUE(m_pDb->ExecAll({
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, LastError, StartTime) "
            L"values (12, 'ap''p', NULL, '2021-03-04 05:06:07')",
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, LastError, StartTime) "
            L"values (77, 'JD77', 'E1', '2022-01-02 03:04:05')",
            L"insert into AgentSS0_12APP_REPORT_FIELD values (12, 'a', '1')",
            L"insert into AgentSS0_12APP_REPORT_FIELD values (12, 'b', '2')",
            L"insert into AgentSS0_12APP_REPORT_FIELD values (77, 'c', '3')",
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, JOB_NUMBER) "
            L"values ('2021-05-06 07:08:09', 'it''s', 'JDr', 77)",
        }));
        m_pView = std::make_unique<CJobAbstraction>();
        P::Sql(*m_pView) = kSentinel;
    }
    // Puts job rows 12 and 77 in view at positions 40 and 41.
    void PutJobsInView() {
        // Positions count over the whole result, not within the page. With a top index of 40 the
        // first added row answers to 40 and the second to 41, so mixing up position and offset
        // would show.
        P::TopIndex(*m_pView) = 40;
        P::AddRecord(*m_pView, {L"12", L"ap'p"});
        P::AddRecord(*m_pView, {L"77", L"JD77"});
    }
    // The view works through one current set of environment, connection and statement handles. A
    // read that borrows another connection must leave these equal to the handles of the current
    // mode's connection, or later reads would go to the wrong database.
    void ExpectModeHandles(const DbConnection& db) {
        EXPECT_EQ(P::Env(*m_pView), db.Env());
        EXPECT_EQ(P::Dbc(*m_pView), db.Dbc());
        EXPECT_EQ(P::Stmt(*m_pView), db.Stmt());
    }
    CString Sql() { return P::Sql(*m_pView); }

    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<CJobAbstraction> m_pView;  // destroyed before the database
};

// A null and an empty table name both select the job table, and an empty column list becomes "*".
// The number goes into the statement as a signed decimal, so -5 gives JOB_NUMBER=-5 and simply
// finds nothing.
TEST_P(DetailsTest, JobDetailsByNumber) {
    struct Case {
        int nJob;
        const wchar_t* pszColumns;
        const wchar_t* pszTable;
        int nResult;
        std::wstring strSql;
        std::vector<std::wstring> arrDetails;
        bool bFailed;  // a failed statement, which the error count tells from no such record
    };
    const Case cases[] = {
        {77,
         L"JDName, StartTime",
         nullptr,
         1,
         L"select JDName, StartTime from AgentSS0_12JOBHISTORY where JOB_NUMBER=77",
         {L"JD77", DisplayTime(2022, 1, 2, 3, 4, 5)},
         false},
        {12,
         L"JDName, LastError, JOB_NUMBER",
         L"",
         1,
         L"select JDName, LastError, JOB_NUMBER from AgentSS0_12JOBHISTORY where JOB_NUMBER=12",
         {L"ap'p", L"", L"12"},
         false},
        {77,
         L"FIELD_NAME, FIELD_VALUE",
         L"AgentSS0_12APP_REPORT_FIELD",
         1,
         L"select FIELD_NAME, FIELD_VALUE from AgentSS0_12APP_REPORT_FIELD where JOB_NUMBER=77",
         {L"c", L"3"},
         false},
        {13,
         L"JDName",
         nullptr,
         0,
         L"select JDName from AgentSS0_12JOBHISTORY where JOB_NUMBER=13",
         {},
         false},
        {-5,
         L"",
         nullptr,
         0,
         L"select * from AgentSS0_12JOBHISTORY where JOB_NUMBER=-5",
         {},
         false},
        {12,
         L"NoSuchColumn",
         nullptr,
         0,
         L"select NoSuchColumn from AgentSS0_12JOBHISTORY where JOB_NUMBER=12",
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strSql);
        CStringArray arr;
        // The leftover entry shows that the array is emptied even when no row is found or the
        // statement fails; otherwise "stale" would appear in the comparison below.
        arr.Add(L"stale");
        const unsigned long long nErrors = m_pView->GetErrorCount();
        EXPECT_EQ(m_pView->GetJobRecordDetails(c.nJob, arr, c.pszColumns, c.pszTable), c.nResult);
        EXPECT_EQ(m_pView->GetErrorCount() != nErrors, c.bFailed);
        // The statement text is kept for failed statements too, so the view can still show what it
        // tried to run.
        EXPECT_EQ(Sql().str(), c.strSql);
        EXPECT_EQ(Texts(arr), c.arrDetails);
    }
}

// The id is passed as plain text and its quotes are doubled on the way into the literal: it's
// becomes 'it''s' in the statement, yet the value read back has its single quote again.
TEST_P(DetailsTest, RequestIdsStayOneLiteral) {
    CStringArray arr;
    EXPECT_EQ(
        m_pView->GetRequestRecordDetails(L"it's", arr, L"REQUEST_ID, JDName, SUBMIT_TIME", nullptr),
        1);
    EXPECT_EQ(Sql().str(),
              L"select REQUEST_ID, JDName, SUBMIT_TIME from AgentSS0_12REQUESTHISTORY where "
              L"REQUEST_ID='it''s'");
    EXPECT_EQ(Texts(arr),
              (std::vector<std::wstring>{L"it's", L"JDr", DisplayTime(2021, 5, 6, 7, 8, 9)}));

    // Without doubling, this id would close the literal and add a condition that is true for every
    // row. Doubled, it is one long text that equals no stored id, so the result is 0 and the
    // earlier row's texts are cleared.
    EXPECT_EQ(m_pView->GetRequestRecordDetails(L"x' or '1'='1", arr, L"", L""), 0);
    EXPECT_EQ(Sql().str(),
              L"select * from AgentSS0_12REQUESTHISTORY where REQUEST_ID='x'' or ''1''=''1'");
    EXPECT_TRUE(arr.IsEmpty());
}

// A position is first turned into a row of the page in view, and that row's first column then
// becomes the job number of a fresh select.
TEST_P(DetailsTest, RowInViewOfTheJobPage) {
    PutJobsInView();
    CStringArray arr;
    ASSERT_EQ(m_pView->GetRecordDetails(40, arr, L"", static_cast<const wchar_t*>(nullptr)), 1);
    EXPECT_EQ(Sql().str(), L"select * from AgentSS0_12JOBHISTORY where JOB_NUMBER=12");
    ASSERT_EQ(arr.GetSize(), 12);  // one entry per column, NULL ones included
    EXPECT_EQ(arr.GetAt(0).str(), L"12");
    EXPECT_EQ(arr.GetAt(1).str(), L"ap'p");
    EXPECT_EQ(arr.GetAt(4).str(), L"");

    EXPECT_EQ(m_pView->GetRecordDetails(41, arr, L"JDName", L""), 1);
    EXPECT_EQ(Texts(arr), std::vector<std::wstring>{L"JD77"});

    // The page holds positions 40 and 41, so these are one before it, one past it and a negative
    // one. Each must be refused without a statement, and the array must still be emptied.
    for (int nIndex : {39, 42, -1}) {
        SCOPED_TRACE(nIndex);
        // The successful reads above replaced the statement text, so the marker has to be planted
        // again for the check to mean anything.
        P::Sql(*m_pView) = kSentinel;
        EXPECT_EQ(m_pView->GetRecordDetails(nIndex, arr, L"", L""), 0);
        EXPECT_TRUE(arr.IsEmpty());
        EXPECT_EQ(Sql().str(), kSentinel);
    }
}

// The first column is text, but it is put into the statement without quotes as a number. Its form
// is therefore checked strictly beforehand, and anything but an optional sign followed by decimal
// digits ends the call with 0.
TEST_P(DetailsTest, FirstColumnThatIsNoJobNumberIsNeverExecuted) {
    P::TopIndex(*m_pView) = 0;
    // Covers text after the number, an empty key, blanks on either side, a fraction, signs without
    // digits, a doubled sign and hexadecimal. The last entry is "12" in full-width digits, which a
    // wide-character digit test may accept although it is not plain ASCII.
    const wchar_t* const arrRefused[] = {
        L"12 or 1=1",        L"",     L" 12",          L"12 ", L"1.5", L"+", L"-", L"--1",
        L"12;delete from x", L"0x1F", L"\uFF11\uFF12",
    };
    for (const wchar_t* pszKey : arrRefused) {
        SCOPED_TRACE(testing::Message() << "key [" << CString(pszKey).str().size() << "]");
        // Drops the previous key's row, so that position 0 refers to the key of this round.
        m_pView->ResetRecords();
        P::AddRecord(*m_pView, {pszKey});
        CStringArray arr;
        EXPECT_EQ(m_pView->GetRecordDetails(0, arr, L"", L""), 0);
        // The form with a chooser number has to apply the same check as the form with a table
        // name.
        EXPECT_EQ(m_pView->GetRecordDetails(0, arr, L"", 2), 0);
        EXPECT_TRUE(arr.IsEmpty());
        EXPECT_EQ(Sql().str(), kSentinel);
    }
    // A sign is part of a decimal integer.
    m_pView->ResetRecords();
    P::AddRecord(*m_pView, {L"+12"});
    CStringArray arr;
    EXPECT_EQ(m_pView->GetRecordDetails(0, arr, L"JDName", L""), 1);
    // The sign is copied as it stands; the database reads +12 as the number 12 and finds job 12.
    EXPECT_EQ(Sql().str(), L"select JDName from AgentSS0_12JOBHISTORY where JOB_NUMBER=+12");
    EXPECT_EQ(Texts(arr), std::vector<std::wstring>{L"ap'p"});
}

TEST_P(DetailsTest, RowInViewOfTheRequestPage) {
    m_pView->SetMode(REQUEST_MODE);
    P::TopIndex(*m_pView) = 3;
    // Column 0 of a request row is its time; the key is the request id.
    P::AddRecord(*m_pView, {L"2021-05-06 07:08:09", L"JDr"}, L"it's", L"2021-05-06 07:08:09");
    CStringArray arr;
    // The same call as on the job page now selects by REQUEST_ID, as a quoted literal, because the
    // mode decides both the table and the key.
    EXPECT_EQ(m_pView->GetRecordDetails(3, arr, L"JDName", L""), 1);
    EXPECT_EQ(Sql().str(),
              L"select JDName from AgentSS0_12REQUESTHISTORY where REQUEST_ID='it''s'");
    EXPECT_EQ(Texts(arr), std::vector<std::wstring>{L"JDr"});
}

// In job mode a chooser value of 1 reads the report field table over a connection of its own,
// while 0 and 2 stay with the job table.
TEST_P(DetailsTest, ChooserFormPicksTheTableAndGivesTheHandlesBack) {
    PutJobsInView();
    CStringArray arr;
    // Several report rows match: only the first row's texts come back.
    EXPECT_EQ(m_pView->GetJobRecordDetails(12, arr, L"FIELD_NAME", 1), 1);
    EXPECT_EQ(Sql().str(),
              L"select FIELD_NAME from AgentSS0_12APP_REPORT_FIELD where JOB_NUMBER=12");
    ASSERT_EQ(arr.GetSize(), 1);
    // Job 12 has the report rows a and b, and the statement sets no order, so either may come
    // first.
    EXPECT_TRUE(arr.GetAt(0) == CString(L"a") || arr.GetAt(0) == CString(L"b"));
    ExpectModeHandles(P::JobDb(*m_pView));

    EXPECT_EQ(m_pView->GetRecordDetails(40, arr, L"FIELD_NAME, FIELD_VALUE", 1), 1);
    EXPECT_EQ(
        Sql().str(),
        L"select FIELD_NAME, FIELD_VALUE from AgentSS0_12APP_REPORT_FIELD where JOB_NUMBER=12");
    EXPECT_EQ(arr.GetSize(), 2);
    ExpectModeHandles(P::JobDb(*m_pView));

    EXPECT_EQ(m_pView->GetRecordDetails(41, arr, L"JDName", 2), 1);
    EXPECT_EQ(Sql().str(), L"select JDName from AgentSS0_12JOBHISTORY where JOB_NUMBER=77");
    EXPECT_EQ(m_pView->GetJobRecordDetails(77, arr, L"JDName", 0), 1);
    EXPECT_EQ(Sql().str(), L"select JDName from AgentSS0_12JOBHISTORY where JOB_NUMBER=77");

    // A failed read on the borrowed connection still gives the handles back.
    EXPECT_EQ(m_pView->GetJobRecordDetails(12, arr, L"NoSuchColumn", 1), 0);
    EXPECT_TRUE(arr.IsEmpty());
    ExpectModeHandles(P::JobDb(*m_pView));
    // Moves the connection aside and leaves an unconnected one in its place, so the read fails
    // before any statement can run. The connection is put back right after the call, as the last
    // job-mode read below needs it.
    DbConnection appDb = std::move(P::AppReportDb(*m_pView));
    P::AppReportDb(*m_pView) = DbConnection{};  // as if that database had not connected
    EXPECT_EQ(m_pView->GetRecordDetails(40, arr, L"FIELD_NAME", 1), 0);
    P::AppReportDb(*m_pView) = std::move(appDb);
    EXPECT_TRUE(arr.IsEmpty());
    ExpectModeHandles(P::JobDb(*m_pView));
    EXPECT_EQ(m_pView->GetJobRecordDetails(12, arr, L"FIELD_NAME", 1), 1);

    // In request mode every value reads the request table on the request connection.
    m_pView->SetMode(REQUEST_MODE);
    // In job mode 1 and 2 choose different tables; here both must give the same statement, the
    // same row and the request connection's handles.
    for (int nApp : {1, 2}) {
        EXPECT_EQ(m_pView->GetJobRecordDetails(77, arr, L"REQUEST_ID", nApp), 1);
        EXPECT_EQ(Sql().str(),
                  L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY where JOB_NUMBER=77");
        EXPECT_EQ(Texts(arr), std::vector<std::wstring>{L"it's"});
        ExpectModeHandles(P::RequestDb(*m_pView));
    }
}

// Without a translator the conversion returns 0 and leaves the output text as it was, unlike the
// detail reads, which empty their output. The pointer is taken out just for the one call.
TEST_P(DetailsTest, MessageCodeNameWithoutTranslator) {
    CString strName = L"before";
    CMsgCodeTranslator* pTranslator = P::Translator(*m_pView);
    P::Translator(*m_pView) = nullptr;
    EXPECT_EQ(m_pView->ConvertToMsgCodeName(L"E100", strName), 0);
    P::Translator(*m_pView) = pTranslator;
    EXPECT_EQ(strName, CString(L"before"));
}

// The work-done callback runs on the worker thread; reads made there use the fetch's handles.
struct CallbackReads {
    CJobAbstraction* pView = nullptr;
    // Guards bDone and the results, which the worker thread writes while the test thread waits for
    // them.
    std::mutex mtx;
    std::condition_variable cv;
    bool bDone = false;
    // The start value -1 differs from both 0 and 1, the results seen from these reads, so a value
    // that was not filled in stands out.
    int nJob = -1, nApp = -1, nAgain = -1;
    std::vector<std::wstring> arrJob, arrAgain;

    static void OnWorkDone(void* pParam) {
        auto& self = *static_cast<CallbackReads*>(pParam);
        CStringArray arrJob, arrApp, arrAgain;
        // The order of the three reads matters: the second borrows the report connection, so the
        // third succeeds only if the handles of the running fetch were given back in between. All
        // three run before the lock is taken, which is held just to publish the results.
        const int nJob = self.pView->GetJobRecordDetails(77, arrJob, L"JDName", nullptr);
        const int nApp = self.pView->GetJobRecordDetails(12, arrApp, L"FIELD_NAME", 1);
        const int nAgain = self.pView->GetRecordDetails(1, arrAgain, L"JDName", 2);
        std::lock_guard<std::mutex> lock(self.mtx);
        // The callback may run more than once; the first set of results stands.
        if (self.bDone)
            return;
        self.nJob = nJob;
        self.nApp = nApp;
        self.nAgain = nAgain;
        self.arrJob = Texts(arrJob);
        self.arrAgain = Texts(arrAgain);
        self.bDone = true;
        self.cv.notify_all();
    }
};

TEST_P(DetailsTest, ReadsFromTheWorkDoneCallback) {
    CallbackReads reads;
    reads.pView = m_pView.get();
    m_pView->SetFuncWorkDone(&CallbackReads::OnWorkDone, &reads);
    // JOB_NUMBER has to come first, because the read by position inside the callback takes the job
    // number from the row's first column.
    m_pView->SetColFilter(L"JOB_NUMBER, JDName");
    ASSERT_EQ(m_pView->SetRecords(0, 10, 1, 1), 1);
    {
        std::unique_lock<std::mutex> lock(reads.mtx);
        // The predicate covers a callback that finished before the wait began as well as spurious
        // wake-ups. The time limit turns a missing callback into a failed test instead of a hang.
        ASSERT_TRUE(reads.cv.wait_for(lock, std::chrono::seconds(20), [&] { return reads.bDone; }));
    }
    // The view holds a pointer to the local reads object, so the callback is removed before that
    // object goes out of scope.
    m_pView->SetFuncWorkDone(nullptr, nullptr);
    EXPECT_EQ(reads.nJob, 1);
    EXPECT_EQ(reads.arrJob, std::vector<std::wstring>{L"JD77"});
    EXPECT_EQ(reads.nApp, 1);
    // Position 1 of the fresh page, newest first, is job 12.
    EXPECT_EQ(reads.nAgain, 1);
    EXPECT_EQ(reads.arrAgain, std::vector<std::wstring>{L"ap'p"});
    ExpectModeHandles(P::JobDb(*m_pView));
}

INSTANTIATE_TEST_SUITE_P(Engines, DetailsTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
