// Focus: the selection kept by key — duplicates, removing one or all, the inverted state, ids
// compared exactly, and SetSelectionState emptying only the current mode's list.
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::TestDatabase;
using P = CJobAbstractionProbe;

// The selection needs no database; one is set up only so that the view connects hermetically.
class SelectionTest : public ::testing::Test {
  protected:
    // Declared before the view because members are built in order and destroyed in reverse: the
    // database is set up before the view is constructed and outlives it.
    TestDatabase m_db{Engine::SQLite};
    CJobAbstraction m_view;

    // Copies the job selection in list order into a vector, so that one EXPECT_EQ checks the
    // content, the order and the duplicates together.
    std::vector<UINT> JobList() {
        std::vector<UINT> arr;
        for (UINT n : P::UIntSelection(m_view))
            arr.push_back(n);
        return arr;
    }
};

TEST_F(SelectionTest, AddingKeepsDuplicatesAndReturnsIndices) {
    EXPECT_EQ(m_view.AddSelectionItem(5u), 0);
    EXPECT_EQ(m_view.AddSelectionItem(7u), 1);
    // A key already in the list is appended again: the second 5 gets index 2, not the 0 of the
    // first.
    EXPECT_EQ(m_view.AddSelectionItem(5u), 2);
    // The request ids are in a list of their own, so their indices start at 0 again.
    EXPECT_EQ(m_view.AddSelectionItem(CString(L"R1")), 0);
    EXPECT_EQ(m_view.AddSelectionItem(CString(L"R1")), 1);
    EXPECT_EQ(m_view.GetUIntSelectionTotal(), 3);
    EXPECT_EQ(m_view.GetCStringSelectionTotal(), 2);
}

TEST_F(SelectionTest, RemoveTakesFirstOrEveryEqualEntry) {
    struct Case {
        UINT nKey;
        int bAll;
        // Tells whether anything was removed, not how many: taking both 5s out of {5, 7, 5} still
        // gives 1.
        int nResult;
        std::vector<UINT> arrLeft;
    };
    const Case cases[] = {
        {5, 0, 1, {7, 5}},    {5, 1, 1, {7}},       {7, 1, 1, {5, 5}},
        {9, 1, 0, {5, 7, 5}}, {9, 0, 0, {5, 7, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.nKey << " all " << c.bAll);
        // All cases use the same view, so what the previous case left has to go first.
        m_view.RemoveAllUIntSelection();
        for (UINT n : {5u, 7u, 5u})
            m_view.AddSelectionItem(n);
        EXPECT_EQ(m_view.RemoveSelectionItem(c.nKey, c.bAll), c.nResult);
        EXPECT_EQ(JobList(), c.arrLeft);
    }
}

TEST_F(SelectionTest, RequestIdsCompareExactly) {
    m_view.AddSelectionItem(CString(L"R1"));
    m_view.AddSelectionItem(CString(L"x"));
    m_view.AddSelectionItem(CString(L"R1"));
    EXPECT_EQ(m_view.IsItemSelected(CString(L"R1")), 1);
    EXPECT_EQ(m_view.IsItemSelected(CString(L"r1")), 0);
    EXPECT_EQ(m_view.IsItemSelected(CString(L"R1 ")), 0);
    // The miss must leave both "R1" entries in place; the exact key then removes the two and only
    // "x" stays.
    EXPECT_EQ(m_view.RemoveSelectionItem(CString(L"r1"), 1), 0);
    EXPECT_EQ(m_view.RemoveSelectionItem(CString(L"R1"), 1), 1);
    // Fatal on failure, since GetAt(0) below needs an entry.
    ASSERT_EQ(m_view.GetCStringSelectionTotal(), 1);
    EXPECT_EQ(P::StringSelection(m_view).GetAt(0), CString(L"x"));
}

TEST_F(SelectionTest, StateInvertsWhatIsSelected) {
    struct Case {
        int nState;
        std::vector<UINT> arrListed;
        UINT nKey;
        int nSelected;
    };
    // A nonzero state, -3 included, selects the keys that are not listed; with an empty list,
    // state 1 therefore selects 42 and state 0 does not.
    const Case cases[] = {
        {0, {5, 7}, 5, 1},  {0, {5, 7}, 6, 0}, {1, {5, 7}, 5, 0}, {1, {5, 7}, 6, 1},
        {-3, {5, 7}, 6, 1}, {1, {}, 42, 1},    {0, {}, 42, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.nState << " key " << c.nKey);
        // Must come before the keys are added, as it empties the job list; this also clears the
        // previous case's keys.
        m_view.SetSelectionState(c.nState);
        for (UINT n : c.arrListed)
            m_view.AddSelectionItem(n);
        m_view.AddSelectionItem(CString(L"5"));  // the other list never counts for a job number
        EXPECT_EQ(m_view.GetSelectionState(), c.nState);
        EXPECT_EQ(m_view.IsItemSelected(c.nKey), c.nSelected);
        // SetSelectionState leaves this list alone in job mode, so it is emptied here.
        m_view.RemoveAllCStringSelection();
    }
    // The request list is empty after the loop, so every id counts as selected.
    m_view.SetSelectionState(1);
    EXPECT_EQ(m_view.IsItemSelected(CString(L"any")), 1);
}

TEST_F(SelectionTest, StateEmptiesOnlyTheCurrentModesList) {
    m_view.AddSelectionItem(5u);
    m_view.AddSelectionItem(CString(L"R1"));
    m_view.SetSelectionState(1);  // job mode
    EXPECT_EQ(m_view.GetUIntSelectionTotal(), 0);
    EXPECT_EQ(m_view.GetCStringSelectionTotal(), 1);

    // Puts a job back so that both lists hold one entry when the mode changes.
    m_view.AddSelectionItem(5u);
    m_view.SetMode(REQUEST_MODE);
    EXPECT_EQ(m_view.GetUIntSelectionTotal(), 1);  // SetMode leaves the selection alone
    m_view.SetSelectionState(0);
    EXPECT_EQ(m_view.GetUIntSelectionTotal(), 1);
    EXPECT_EQ(m_view.GetCStringSelectionTotal(), 0);
    EXPECT_EQ(m_view.GetSelectionState(), 0);
}

}  // namespace
