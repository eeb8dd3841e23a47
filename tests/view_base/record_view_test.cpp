// The focus of this file is the record view base: the work-done words and callback, the page
// accessors at their bounds, and the release of every record exactly once.
#include <gtest/gtest.h>

#include <vector>

#include "histview/view_base/CAbstraction.h"

namespace {

// Counts the destructions of its records through a shared counter, so a double delete or a leak
// shows as a wrong count.
class CountedRecord : public CRecord {
  public:
    explicit CountedRecord(int* pnDestroyed) : m_pnDestroyed(pnDestroyed) {}
    ~CountedRecord() override { ++*m_pnDestroyed; }

  private:
    int* m_pnDestroyed;
};

// The smallest concrete view: the viewer's row number maps to the list position plus an offset
// (0 by default), and the tests fill the list directly.
class TestView : public CAbstraction {
  public:
    int ConvertIndexToViewIndex(int nIndex) override { return nIndex - m_nOffset; }

    CRecord* Add(CRecord* p) {
        m_recordList.AddTail(p);
        return p;
    }
    void Empty() { EmptyRecordList(); }
    POSITION NextPosition() const { return m_posNext; }

    int m_nOffset = 0;
};

struct CallbackLog {
    int nCalls = 0;
    void* pLastParam = nullptr;
    static void Record(void* pParam) {
        auto* pLog = static_cast<CallbackLog*>(pParam);
        ++pLog->nCalls;
        pLog->pLastParam = pParam;
    }
};

TEST(RecordView, NewViewHasNothingToNotifyAndNoRecords) {
    TestView view;
    EXPECT_EQ(view.NotifyWorkDone(1, 0), 0);  // no window, no callback: nothing happens
    EXPECT_EQ(view.GetNumOfRecordsInView(), 0);
    EXPECT_EQ(view.GetNextRecord(0), nullptr);
    EXPECT_EQ(view.GetNextRecord(1), nullptr);
    for (int i : {-1, 0, 1})
        EXPECT_EQ(view.GetRecord(i), nullptr) << i;
}

TEST(RecordView, WorkDoneWordsCarryBothValuesIn16BitHalves) {
    struct Case {
        int a, b;
        WPARAM wExpected;
    };
    const Case arrCases[] = {
        {1, 0, 1},
        {0, 0, 0},
        {2, 3, 0x00030002},
        {65535, 65535, 0xFFFFFFFF},
        {65536, 65537, 0x00010000},  // only the low 16 bits of each value travel
        {0x12345, 0x6789A, 0x789A2345},
        {-1, -1, 0xFFFFFFFF},
        {-1, 0, 0x0000FFFF},
        {0, -2, 0xFFFE0000},
    };
    MessageWindow window;
    TestView view;
    view.SetHwndNotify(window.GetHwnd());
    for (const Case& c : arrCases) {
        EXPECT_NE(view.NotifyWorkDone(c.a, c.b), 0);
        MSG msg;
        ASSERT_TRUE(window.PeekMessage(msg)) << c.a << ", " << c.b;
        EXPECT_EQ(msg.hwnd, window.GetHwnd());
        EXPECT_EQ(msg.message, WM_WORK_DONE);
        EXPECT_EQ(msg.message, 1224u);
        EXPECT_EQ(msg.wParam, c.wExpected) << "NotifyWorkDone(" << c.a << ", " << c.b << ")";
        EXPECT_EQ(msg.lParam, 0);
    }
}

TEST(RecordView, CallbackRunsOnceWithItsParameterWhateverThePostGives) {
    struct Case {
        const char* pszWhat;
        bool bWindow;
        bool bDestroyWindowFirst;
        int nExpectedResult;
    };
    const Case arrCases[] = {
        {"no window", false, false, 0},
        {"live window", true, false, 1},
        {"destroyed window", true, true, 0},
    };
    for (const Case& c : arrCases) {
        TestView view;
        CallbackLog log;
        view.SetFuncWorkDone(&CallbackLog::Record, &log);
        auto pWindow = std::make_unique<MessageWindow>();
        if (c.bWindow)
            view.SetHwndNotify(pWindow->GetHwnd());
        if (c.bDestroyWindowFirst)
            pWindow.reset();
        EXPECT_EQ(view.NotifyWorkDone(2, 3) != 0, c.nExpectedResult != 0) << c.pszWhat;
        EXPECT_EQ(log.nCalls, 1) << c.pszWhat;
        EXPECT_EQ(log.pLastParam, &log) << c.pszWhat;
    }
}

TEST(RecordView, DeleteDoneCallbackIsStoredButNotCalled) {
    TestView view;
    CallbackLog log;
    view.SetFuncDeleteDone(&CallbackLog::Record, &log);
    view.NotifyWorkDone(0, 0);
    EXPECT_EQ(log.nCalls, 0);
}

class RecordViewPage : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i)
            m_arrRecords.push_back(m_view.Add(new CountedRecord(&m_nDestroyed)));
    }

    int m_nDestroyed = 0;
    TestView m_view;
    std::vector<CRecord*> m_arrRecords;
};

TEST_F(RecordViewPage, GetNextRecordWalksFromARestartToTheEnd) {
    EXPECT_EQ(m_view.GetNextRecord(0), nullptr);  // not started yet
    EXPECT_EQ(m_view.GetNextRecord(1), m_arrRecords[0]);
    EXPECT_EQ(m_view.GetNextRecord(0), m_arrRecords[1]);
    EXPECT_EQ(m_view.GetNextRecord(0), m_arrRecords[2]);
    EXPECT_EQ(m_view.GetNextRecord(0), nullptr);
    EXPECT_EQ(m_view.GetNextRecord(0), nullptr);
    EXPECT_EQ(m_view.GetNextRecord(5), m_arrRecords[0]);  // any nonzero value restarts
}

TEST_F(RecordViewPage, GetRecordMapsThroughTheDerivedViewAndChecksBounds) {
    EXPECT_EQ(m_view.GetNumOfRecordsInView(), 3);
    struct Case {
        int nOffset, nIndex;
        int nExpected;  // index into m_arrRecords, -1 for null
    };
    const Case arrCases[] = {
        {0, 0, 0},   {0, 2, 2},   {0, 3, -1},   {0, -1, -1},
        {40, 40, 0}, {40, 42, 2}, {40, 39, -1}, {40, 43, -1},
    };
    for (const Case& c : arrCases) {
        m_view.m_nOffset = c.nOffset;
        CRecord* pExpected =
            c.nExpected < 0 ? nullptr : m_arrRecords[static_cast<std::size_t>(c.nExpected)];
        EXPECT_EQ(m_view.GetRecord(c.nIndex), pExpected)
            << "offset " << c.nOffset << ", row " << c.nIndex;
    }
}

TEST_F(RecordViewPage, EmptyingDeletesEachRecordOnceAndEndsTheIteration) {
    m_view.GetNextRecord(1);
    m_view.Empty();
    EXPECT_EQ(m_nDestroyed, 3);
    EXPECT_EQ(m_view.GetNumOfRecordsInView(), 0);
    EXPECT_EQ(m_view.NextPosition(), nullptr);
    EXPECT_EQ(m_view.GetNextRecord(0), nullptr);

    m_view.Add(new CountedRecord(&m_nDestroyed));
    m_view.Add(nullptr);                          // a null entry is skipped, not deleted
    EXPECT_EQ(m_view.GetNextRecord(0), nullptr);  // still ended after a refill
    m_view.Empty();
    EXPECT_EQ(m_nDestroyed, 4);
}

TEST(RecordView, DestroyingTheViewDeletesEveryRecordOnce) {
    int nDestroyed = 0;
    {
        TestView view;
        for (int i = 0; i < 5; ++i)
            view.Add(new CountedRecord(&nDestroyed));
        view.GetNextRecord(1);
        view.GetNextRecord(0);  // a walk in progress does not change what is deleted
    }
    EXPECT_EQ(nDestroyed, 5);
}

}  // namespace
