// A view on a fresh real database with a window for its notifications, and small readers of the
// page in view, for the paging and lifecycle tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace histview::test {

// A notification pair as the view meant it: the 16-bit halves read as signed values.
using Pair = std::pair<int, int>;

class PageFixture : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
    }
    void TearDown() override {
        m_pView.reset();
        m_pDb.reset();
    }

    // The view is made after the rows are in, so that its connection sees them from the start.
    CJobAbstraction& MakeView(unsigned int nMode = JOB_MODE) {
        m_pView = std::make_unique<CJobAbstraction>();
        m_pView->SetHwndNotify(m_window.GetHwnd());
        m_pView->SetMode(nMode);
        return *m_pView;
    }
    CJobAbstraction& View() { return *m_pView; }

    // SetRecords, then the pair of the notification; nullopt when refused or not answered.
    std::optional<Pair> Fetch(int nTop, int nCount, int bForce = 0, int bRefreshOnTop = 1) {
        MSG msg;
        while (m_window.PeekMessage(msg)) {
        }
        if (!m_pView->SetRecords(nTop, nCount, bForce, bRefreshOnTop))
            return std::nullopt;
        auto pair = WaitWorkDone(m_window);
        if (!pair || !CJobAbstractionProbe::WaitIdle(*m_pView))
            return std::nullopt;
        return Pair{static_cast<short>(pair->first), static_cast<short>(pair->second)};
    }

    // Job numbers: field 0 of each record in view, first record first.
    std::vector<long long> KeysInView() {
        std::vector<long long> arrKeys;
        for (CRecord* p = m_pView->GetNextRecord(1); p; p = m_pView->GetNextRecord(0))
            arrKeys.push_back(p->m_arrColumns.IsEmpty() ? -1
                                                        : std::stoll(p->m_arrColumns[0].str()));
        return arrKeys;
    }
    // Request ids of the records in view, first record first.
    std::vector<std::wstring> IdsInView() {
        std::vector<std::wstring> arrIds;
        for (CRecord* p = m_pView->GetNextRecord(1); p; p = m_pView->GetNextRecord(0))
            arrIds.push_back(p->m_strKey.str());
        return arrIds;
    }

    std::wstring Sql() { return CJobAbstractionProbe::Sql(*m_pView).str(); }

    // Jobs with the given numbers, each with JDName "app<number % nApps>".
    void InsertJobs(const std::vector<long long>& arrNumbers, int nApps = 1) {
        std::vector<std::wstring> arrRows;
        for (long long n : arrNumbers)
            arrRows.push_back(L"(" + std::to_wstring(n) + L", 'app" + std::to_wstring(n % nApps) +
                              L"')");
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values", arrRows));
    }
    static std::vector<long long> Range(long long nFirst, long long nLast) {
        std::vector<long long> arr;
        for (long long n = nFirst; n <= nLast; ++n)
            arr.push_back(n);
        return arr;
    }
    // Descending job numbers from nHigh, nCount of them (stopping at 1).
    static std::vector<long long> Down(long long nHigh, int nCount) {
        std::vector<long long> arr;
        for (long long n = nHigh; n >= 1 && static_cast<int>(arr.size()) < nCount; --n)
            arr.push_back(n);
        return arr;
    }

    MessageWindow m_window;  // outlives the view, which posts to it
    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<CJobAbstraction> m_pView;
};

}  // namespace histview::test
