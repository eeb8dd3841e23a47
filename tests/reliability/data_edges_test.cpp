// Focus: awkward data through the real view on both engines: NULLs in every column, texts around
// the 255-byte read buffer in one- to four-byte characters, times at daylight-saving changes and at
// the ends of the 1901-2037 range, job numbers at INT_MAX, empty tables, a single record, and
// requests that all share one submit time.
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::ScopedTimeZone;
using histview::test::TestDatabase;
using histview::test::WaitWorkDone;
using Pair = std::pair<int, int>;

std::size_t Utf8Length(const std::wstring& str) {
    std::size_t n = 0;
    for (wchar_t c : str)
        n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    return n;
}

std::wstring Repeat(const std::wstring& str, int n) {
    std::wstring out;
    for (int i = 0; i < n; ++i)
        out += str;
    return out;
}

std::wstring Quote(const std::wstring& str) {
    std::wstring out = L"'";
    for (wchar_t c : str)
        out += c == L'\'' ? std::wstring(L"''") : std::wstring(1, c);
    return out + L"'";
}

class DataEdgesTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
    }
    CJobAbstraction& MakeView(unsigned int nMode) {
        m_pView = std::make_unique<CJobAbstraction>();
        m_pView->SetHwndNotify(m_window.GetHwnd());
        m_pView->SetMode(nMode);
        return *m_pView;
    }
    std::optional<Pair> Fetch(int nTop, int nCount, int bForce = 0) {
        MSG msg;
        while (m_window.PeekMessage(msg)) {
        }
        if (!m_pView->SetRecords(nTop, nCount, bForce, 1))
            return std::nullopt;
        auto pair = WaitWorkDone(m_window);
        if (!pair)
            return std::nullopt;
        return Pair{static_cast<short>(pair->first), static_cast<short>(pair->second)};
    }
    std::vector<long long> Jobs() {
        std::vector<long long> arr;
        for (CRecord* p = m_pView->GetNextRecord(1); p; p = m_pView->GetNextRecord(0))
            arr.push_back(p->m_arrColumns.IsEmpty() || p->m_arrColumns[0].IsEmpty()
                              ? -1
                              : std::stoll(p->m_arrColumns[0].str()));
        return arr;
    }
    std::vector<std::wstring> Ids() {
        std::vector<std::wstring> arr;
        for (CRecord* p = m_pView->GetNextRecord(1); p; p = m_pView->GetNextRecord(0))
            arr.push_back(p->m_strKey.str());
        return arr;
    }
    void InsertRequests(const std::vector<std::pair<std::wstring, std::wstring>>& arrIdTime) {
        std::vector<std::wstring> arrRows;
        for (const auto& [strId, strTime] : arrIdTime)
            arrRows.push_back(L"({ts '" + strTime + L"'}, '" + strId + L"')");
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values", arrRows));
    }
    // Pages of nCount from the top down, then back up: every id exactly once going down, and the
    // same pages again going up.
    // arrExpected {L"*"}: any order of nTotal distinct ids.
    void ExpectPagesCoverEveryRequestOnce(const std::vector<std::wstring>& arrExpected, int nCount,
                                          int nTotal = -1) {
        if (nTotal < 0)
            nTotal = static_cast<int>(arrExpected.size());
        std::vector<std::wstring> arrAll;
        std::map<int, std::vector<std::wstring>> pages;
        for (int nTop = 0; nTop < nTotal; nTop += nCount) {
            SCOPED_TRACE("down to " + std::to_string(nTop));
            ASSERT_TRUE(Fetch(nTop, nCount).has_value());
            pages[nTop] = Ids();
            EXPECT_EQ(pages[nTop].size(),
                      static_cast<std::size_t>(std::min(nCount, nTotal - nTop)));
            arrAll.insert(arrAll.end(), pages[nTop].begin(), pages[nTop].end());
        }
        if (!arrExpected.empty() && arrExpected.front() != L"*")
            EXPECT_EQ(arrAll, arrExpected);
        else
            EXPECT_EQ(std::set<std::wstring>(arrAll.begin(), arrAll.end()).size(),
                      static_cast<std::size_t>(nTotal));
        for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
            SCOPED_TRACE("up to " + std::to_string(it->first));
            ASSERT_TRUE(Fetch(it->first, nCount).has_value());
            EXPECT_EQ(Ids(), it->second);
        }
        // Jumps over pages in both directions.
        const int nLast = (nTotal - 1) / nCount * nCount;
        for (int nTop : {nLast, 0, nLast}) {
            SCOPED_TRACE("jump to " + std::to_string(nTop));
            ASSERT_TRUE(Fetch(nTop, nCount, 1).has_value());
            EXPECT_EQ(Ids(), pages[nTop]);
        }
    }

    std::unique_ptr<TestDatabase> m_pDb;
    MessageWindow m_window;
    std::unique_ptr<CJobAbstraction> m_pView;
};

TEST_P(DataEdgesTest, NullsInEveryColumn) {
    ScopedTimeZone tz("UTC0");
    ASSERT_TRUE(
        m_pDb->ExecAll({L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (7)",
                        L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER) values (7)",
                        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values "
                        L"({ts '2024-01-01 00:00:00'}, 'RN')"}));
    CJobAbstraction& v = MakeView(JOB_MODE);
    ASSERT_NE(Fetch(0, 10), (Pair{1, 0}));
    ASSERT_EQ(v.GetNumOfRecordsInView(), 1);
    const CRecord* p = v.GetRecord(0);
    ASSERT_EQ(p->m_arrColumns.GetSize(), 12);
    EXPECT_EQ(p->m_arrColumns[0], CString(L"7"));
    for (int i = 1; i < 12; ++i)
        EXPECT_TRUE(p->m_arrColumns[i].IsEmpty()) << "column " << i;
    CStringArray arr;
    ASSERT_EQ(v.GetRecordDetails(0, arr, CString(L""), static_cast<const wchar_t*>(nullptr)), 1);
    ASSERT_EQ(arr.GetSize(), 12);
    for (int i = 1; i < 12; ++i)
        EXPECT_TRUE(arr[i].IsEmpty()) << "detail " << i;
    ASSERT_EQ(v.GetRecordDetails(0, arr, CString(L"FIELD_NAME, FIELD_VALUE"), 1), 1);
    EXPECT_EQ(arr.GetSize(), 2);
    EXPECT_EQ(v.GetTotalRecords(1, 1), 1);

    v.SetMode(REQUEST_MODE);
    ASSERT_NE(Fetch(0, 10), (Pair{1, 0}));
    EXPECT_EQ(Ids(), std::vector<std::wstring>{L"RN"});
    ASSERT_EQ(v.GetRecordDetails(0, arr, CString(L""), static_cast<const wchar_t*>(nullptr)), 1);
    EXPECT_EQ(arr.GetSize(), 9);
}

// The driver hands over at most 255 bytes of a text; what the view shows is a prefix of the stored
// text, cut at a character boundary, never a broken or widened byte.
TEST_P(DataEdgesTest, TextsAroundTheReadBuffer) {
    const std::vector<std::wstring> arrTexts = {
        Repeat(L"a", 255),         Repeat(L"b", 256),      Repeat(L"c", 300),
        Repeat(L"\u00e9", 150),    Repeat(L"\u20ac", 100), Repeat(L"x\u20ac", 80),
        Repeat(L"\U0001F600", 70), Repeat(L"'", 260),
    };
    std::vector<std::wstring> arrSql;
    for (std::size_t i = 0; i < arrTexts.size(); ++i)
        arrSql.push_back(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, Message) values (" +
                         std::to_wstring(i + 1) + L", " + Quote(arrTexts[i]) + L")");
    for (std::size_t i = 0; i < arrSql.size(); ++i) {
        // The SQLite driver refuses characters outside the basic plane in statement text.
        if (GetParam() == Engine::SQLite && arrTexts[i][0] > 0xFFFF) {
            ASSERT_TRUE(m_pDb->Exec(
                L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, Message) values (" +
                std::to_wstring(i + 1) + L", cast(x'" + Repeat(L"F09F9880", 70) + L"' as text))"));
            continue;
        }
        ASSERT_TRUE(m_pDb->Exec(arrSql[i])) << "text " << i + 1;
    }
    CJobAbstraction& v = MakeView(JOB_MODE);
    ASSERT_TRUE(Fetch(0, 20).has_value());
    ASSERT_EQ(v.GetNumOfRecordsInView(), static_cast<int>(arrTexts.size()));
    auto check = [](const std::wstring& strShown, const std::wstring& strStored) {
        EXPECT_EQ(strStored.compare(0, strShown.size(), strShown), 0)
            << "not a prefix of the stored text";
        EXPECT_LE(Utf8Length(strShown), 255u);
        // Only the character that did not fit whole is missing.
        EXPECT_GE(Utf8Length(strShown), std::min<std::size_t>(Utf8Length(strStored), 252));
    };
    for (std::size_t i = 0; i < arrTexts.size(); ++i) {
        SCOPED_TRACE("text " + std::to_string(i + 1));
        const CRecord* p = v.GetRecord(static_cast<int>(arrTexts.size() - 1 - i));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->m_arrColumns[0], CString(std::to_wstring(i + 1).c_str()));
        check(p->m_arrColumns[11].str(), arrTexts[i]);
        CStringArray arr;
        ASSERT_EQ(v.GetJobRecordDetails(static_cast<int>(i + 1), arr, CString(L"Message"),
                                        static_cast<const wchar_t*>(nullptr)),
                  1);
        ASSERT_EQ(arr.GetSize(), 1);
        check(arr[0].str(), arrTexts[i]);
    }
}

TEST_P(DataEdgesTest, RequestsAcrossDaylightSavingChanges) {
    // Central European time: 02:00 becomes 03:00 on 31 March, 03:00 becomes 02:00 on 27 October.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::vector<std::pair<std::wstring, std::wstring>> arrRequests = {
        {L"a", L"2024-03-31 01:30:00"}, {L"b", L"2024-03-31 01:59:59"},
        {L"c", L"2024-03-31 03:00:00"}, {L"d", L"2024-03-31 03:30:00"},
        {L"e", L"2024-10-27 01:59:59"}, {L"f", L"2024-10-27 02:00:00"},
        {L"g", L"2024-10-27 02:30:00"}, {L"h", L"2024-10-27 02:59:59"},
        {L"i", L"2024-10-27 03:00:00"}, {L"j", L"2024-10-27 03:30:00"},
    };
    InsertRequests(arrRequests);
    MakeView(REQUEST_MODE);
    ExpectPagesCoverEveryRequestOnce({L"j", L"i", L"h", L"g", L"f", L"e", L"d", L"c", L"b", L"a"},
                                     3);
}

TEST_P(DataEdgesTest, TimesAtTheEndsOfTheRange) {
    ScopedTimeZone tz("UTC0");
    // Time value 0, the lowest 32-bit Unix time, the epoch, and time value 2^32 - 1.
    InsertRequests({{L"r0", L"1901-01-01 00:00:00"},
                    {L"r1", L"1901-12-13 20:45:52"},
                    {L"r2", L"1970-01-01 00:00:00"},
                    {L"r3", L"2037-02-06 06:28:15"}});
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, StartTime, EndTime) values "
                    L"(1, {ts '1901-01-01 00:00:00'}, {ts '2037-02-06 06:28:15'})"));
    CJobAbstraction& v = MakeView(REQUEST_MODE);
    ExpectPagesCoverEveryRequestOnce({L"r3", L"r2", L"r1", L"r0"}, 1);
    ASSERT_TRUE(Fetch(0, 4, 1).has_value());
    ASSERT_EQ(v.GetNumOfRecordsInView(), 4);
    EXPECT_EQ(v.GetRecord(0)->m_strOdbcTime, CString(L"2037-02-06 06:28:15"));
    EXPECT_EQ(v.GetRecord(3)->m_strOdbcTime, CString(L"1901-01-01 00:00:00"));
    CString strKey;
    ASSERT_EQ(v.GetMaxRecordKey(strKey, 0, 0), 1);
    EXPECT_EQ(strKey, CString(L"2037-02-06 06:28:15"));
    ASSERT_EQ(v.GetMinRecordKey(strKey, 0, 0), 1);
    EXPECT_EQ(strKey, CString(L"1901-01-01 00:00:00"));

    v.SetMode(JOB_MODE);
    ASSERT_TRUE(Fetch(0, 4, 1).has_value());
    ASSERT_EQ(v.GetNumOfRecordsInView(), 1);
    EXPECT_FALSE(v.GetRecord(0)->m_arrColumns[5].IsEmpty());
    EXPECT_FALSE(v.GetRecord(0)->m_arrColumns[6].IsEmpty());
    EXPECT_NE(v.GetRecord(0)->m_arrColumns[5], v.GetRecord(0)->m_arrColumns[6]);
}

TEST_P(DataEdgesTest, JobNumbersAtIntMax) {
    std::vector<long long> arrJobs;
    for (long long n = INT_MAX; n > INT_MAX - 10LL; --n)
        arrJobs.push_back(n);
    for (long long n : {3LL, 2LL, 1LL})
        arrJobs.push_back(n);
    std::vector<std::wstring> arrRows;
    for (long long n : arrJobs)
        arrRows.push_back(L"(" + std::to_wstring(n) + L")");
    ASSERT_TRUE(
        m_pDb->InsertRows(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values", arrRows));
    CJobAbstraction& v = MakeView(JOB_MODE);
    auto slice = [&](int nTop, int nCount) {
        std::vector<long long> arr;
        for (int i = nTop; i < nTop + nCount && i < static_cast<int>(arrJobs.size()); ++i)
            arr.push_back(arrJobs[i]);
        return arr;
    };
    // The gap between 3 and INT_MAX - 9 makes jumps estimates: exact at the first page and the end,
    // runs of consecutive records elsewhere.
    for (int nTop : {0, 4, 8, 12, 8, 4, 0, 12, 0, 9, 1}) {
        SCOPED_TRACE("top " + std::to_string(nTop));
        ASSERT_TRUE(Fetch(nTop, 4).has_value());
        if (nTop == 0 || nTop + 4 == 13)
            EXPECT_EQ(Jobs(), slice(nTop, 4));
        else
            histview::reliability::ExpectRunOfConsecutiveRecords(Jobs(), arrJobs, 4);
    }
    EXPECT_EQ(v.GetMaxRecordKey(0, 0), INT_MAX);
    EXPECT_EQ(v.GetTotalRecords(0, 0), 13);
    // Bounds at the ends of the unsigned filter values.
    v.GetJobFilter()->SetJobIdAfterFilter(FILTER_ONLY);
    v.GetJobFilter()->SetJobIdAfterValue(static_cast<unsigned>(INT_MAX) - 2);
    ASSERT_TRUE(Fetch(0, 10, 1).has_value());
    EXPECT_EQ(Jobs(), (std::vector<long long>{INT_MAX, INT_MAX - 1LL}));
    v.GetJobFilter()->SetJobIdAfterValue(UINT_MAX);
    EXPECT_EQ(Fetch(0, 10, 1), (Pair{1, 0}));
    EXPECT_EQ(v.GetTotalRecords(1, 1), 0);
    v.GetJobFilter()->ClearFilters();
    EXPECT_EQ(v.DeleteRecord(INT_MAX, nullptr, 1), 1);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), 12);
}

TEST_P(DataEdgesTest, EmptyTables) {
    for (unsigned int nMode : {JOB_MODE, REQUEST_MODE}) {
        SCOPED_TRACE(nMode == JOB_MODE ? "job mode" : "request mode");
        CJobAbstraction& v = MakeView(nMode);
        EXPECT_EQ(Fetch(0, 10), (Pair{1, 0}));
        EXPECT_EQ(v.GetNumOfRecordsInView(), 0);
        EXPECT_EQ(v.GetTotalRecords(0, 0), 0);
        EXPECT_EQ(v.GetMinRecordKey(0, 0), -1);
        // The maximum of no rows is NULL: no key, whatever the result says.
        CString strKey = L"x";
        v.GetMaxRecordKey(strKey, 0, 0);
        EXPECT_TRUE(strKey.IsEmpty());
        CStringArray arr;
        EXPECT_EQ(v.GetRecordDetails(0, arr, CString(L""), static_cast<const wchar_t*>(nullptr)),
                  0);
        EXPECT_EQ(v.DeleteAllRecords(L""), 1);
        EXPECT_EQ(Fetch(0, 10, 1), (Pair{1, 0}));
    }
}

TEST_P(DataEdgesTest, SingleRecord) {
    ScopedTimeZone tz("UTC0");
    ASSERT_TRUE(
        m_pDb->ExecAll({L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (42)",
                        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values "
                        L"({ts '2024-02-29 12:00:00'}, 'only')"}));
    for (unsigned int nMode : {JOB_MODE, REQUEST_MODE}) {
        SCOPED_TRACE(nMode == JOB_MODE ? "job mode" : "request mode");
        CJobAbstraction& v = MakeView(nMode);
        ASSERT_TRUE(Fetch(0, 10).has_value());
        ASSERT_EQ(v.GetNumOfRecordsInView(), 1);
        // A one-record page that is loaded: answered at once.
        EXPECT_EQ(Fetch(0, 1), (Pair{0, 0}));
        // Past the only record: an empty page (the pair varies by mode and engine).
        EXPECT_TRUE(Fetch(1, 10).has_value());
        EXPECT_EQ(v.GetNumOfRecordsInView(), 0);
        ASSERT_TRUE(Fetch(0, 10).has_value());
        ASSERT_EQ(v.GetNumOfRecordsInView(), 1);
        if (nMode == JOB_MODE)
            EXPECT_EQ(Jobs(), std::vector<long long>{42});
        else
            EXPECT_EQ(Ids(), std::vector<std::wstring>{L"only"});
        EXPECT_EQ(v.GetTotalRecords(1, 1), 1);
    }
}

// Request pages start at a submit time of the page in view, the start excluded below the page; a
// time shared across a page boundary is therefore left out as a whole there (a known limit of
// paging by time alone, in docs/RELIABILITY.md). With every request at one time: the count, the
// first page and the end of the list are right, and the page below the first is empty, not wrong.
// Requests of one second are ordered by request id: every one has its own position, whether a
// page is reached downward, at the end or by a skip.
TEST_P(DataEdgesTest, AllRequestsShareOneSubmitTime) {
    ScopedTimeZone tz("UTC0");
    std::vector<std::pair<std::wstring, std::wstring>> arrRequests;
    for (int i = 0; i < 23; ++i)
        arrRequests.emplace_back(L"s" + std::to_wstring(100 + i), L"2024-07-01 12:00:00");
    InsertRequests(arrRequests);
    CJobAbstraction& v = MakeView(REQUEST_MODE);
    EXPECT_EQ(v.GetTotalRecords(1, 1), 23);
    auto Ids5 = [](int nFirst) {
        std::vector<std::wstring> arr;
        for (int i = 0; i < 5; ++i)
            arr.push_back(L"s" + std::to_wstring(nFirst - i));
        return arr;
    };
    ASSERT_TRUE(Fetch(0, 5).has_value());
    EXPECT_EQ(Ids(), Ids5(122));
    ASSERT_TRUE(Fetch(5, 5).has_value());
    EXPECT_EQ(Ids(), Ids5(117));
    ASSERT_TRUE(Fetch(18, 5).has_value());  // the end of the list: the earliest five, upward
    EXPECT_EQ(Ids(), Ids5(104));
    ASSERT_TRUE(Fetch(9, 5).has_value());  // above and apart: a skip upward from the page in view
    EXPECT_EQ(Ids(), Ids5(113));
}

INSTANTIATE_TEST_SUITE_P(Engines, DataEdgesTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
