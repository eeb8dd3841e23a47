// The focus of this file is the ordered lists: RWTValSlist's removal and copies, and CRecordList's
// two ends, positions and index look-up.
#include <gtest/gtest.h>

#include <vector>

#include "histview/platform/collections.h"
#include "histview/view_base/CRecord.h"

namespace {

// Copies the entries in iteration order into a vector, so one EXPECT_EQ checks contents, order and
// count together. It works on a copy, so the list under test stays as it was.
template <class T>
std::vector<T> Items(const RWTValSlist<T>& list) {
    return std::vector<T>(list.begin(), list.end());
}

// The list starts as 3, 1, 3, 2. Removing 3 takes the leading one and leaves 1, 3, 2, so the later
// 3 shows that the search stops at the first match. Removing the absent 9 returns false and
// changes nothing.
TEST(RWTValSlist, RemoveTakesOnlyTheFirstEqualEntry) {
    RWTValSlist<unsigned> list;
    for (unsigned n : {3u, 1u, 3u, 2u})
        list.append(n);
    EXPECT_TRUE(list.remove(3));
    EXPECT_EQ(Items(list), (std::vector<unsigned>{1, 3, 2}));
    EXPECT_FALSE(list.remove(9));
    EXPECT_EQ(list.entries(), 3u);
    list.prepend(0);
    list.insert(4);  // insert adds at the end
    EXPECT_EQ(Items(list), (std::vector<unsigned>{0, 1, 3, 2, 4}));
}

TEST(RWTValSlist, CopiesAreIndependentBothWays) {
    RWTValSlist<RWWString> source;
    source.append(L"a");
    source.append(L"b");
    RWTValSlist<RWWString> copy(source);
    source.append(L"c");
    copy.remove(L"a");
    EXPECT_EQ(Items(source), (std::vector<RWWString>{L"a", L"b", L"c"}));
    EXPECT_EQ(Items(copy), (std::vector<RWWString>{L"b"}));

    // The copy holds only "b" here and the source three entries. A count of 3 afterwards shows
    // that assignment replaces the old entry instead of adding to it, and that clearing the source
    // does not reach the copy.
    copy = source;
    source.clear();
    EXPECT_TRUE(source.isEmpty());
    EXPECT_EQ(copy.entries(), 3u);
}

// The list stores pointers to these records. The array is declared first, so it is destroyed after
// the list that points into it.
class CRecordListTest : public ::testing::Test {
  protected:
    CRecord m_arrRecords[3];
    CRecordList m_list;
};

TEST_F(CRecordListTest, EmptyListHasNoPositions) {
    EXPECT_TRUE(m_list.IsEmpty());
    EXPECT_EQ(m_list.GetHeadPosition(), nullptr);
    EXPECT_EQ(m_list.GetTailPosition(), nullptr);
    EXPECT_EQ(m_list.FindIndex(0), nullptr);
}

TEST_F(CRecordListTest, HeadAndTailInsertionsKeepOrderBothWays) {
    m_list.AddTail(&m_arrRecords[1]);
    m_list.AddHead(&m_arrRecords[0]);
    m_list.AddTail(&m_arrRecords[2]);
    ASSERT_EQ(m_list.GetCount(), 3);
    EXPECT_EQ(m_list.GetHead(), &m_arrRecords[0]);
    EXPECT_EQ(m_list.GetTail(), &m_arrRecords[2]);

    std::vector<CRecord*> forward, backward;
    // GetNext returns the record at pos and moves pos on, to null after the tail, so the loop
    // header has no step of its own.
    for (POSITION pos = m_list.GetHeadPosition(); pos != nullptr;)
        forward.push_back(m_list.GetNext(pos));
    for (POSITION pos = m_list.GetTailPosition(); pos != nullptr;)
        backward.push_back(m_list.GetPrev(pos));
    EXPECT_EQ(forward,
              (std::vector<CRecord*>{&m_arrRecords[0], &m_arrRecords[1], &m_arrRecords[2]}));
    EXPECT_EQ(backward,
              (std::vector<CRecord*>{&m_arrRecords[2], &m_arrRecords[1], &m_arrRecords[0]}));
}

TEST_F(CRecordListTest, FindIndexCountsFromTheHead) {
    for (CRecord& r : m_arrRecords)
        m_list.AddTail(&r);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_list.GetAt(m_list.FindIndex(i)), &m_arrRecords[i]) << i;
    EXPECT_EQ(m_list.FindIndex(-1), nullptr);
    EXPECT_EQ(m_list.FindIndex(3), nullptr);
}

// FindIndex answers from its own arrays, not by walking: they must agree with the links after
// insertions at both ends, and after a RemoveAll refilled the other way round.
TEST(CRecordList, FindIndexAgreesWithTheLinksAfterMixedInsertionsAndReuse) {
    CRecord arrRecords[6];
    CRecordList list;
    // Walks the links from the head and expects FindIndex(i) to give the very position reached
    // after i steps.
    auto expectIndexMatchesWalk = [&list] {
        int i = 0;
        for (POSITION pos = list.GetHeadPosition(); pos != nullptr; ++i) {
            // Looked up before GetNext, which changes pos.
            const POSITION found = list.FindIndex(i);
            EXPECT_EQ(found, pos) << i;
            list.GetNext(pos);
        }
        // i now equals the number of linked entries, so it must match the count, and as an index
        // it lies one past the end.
        EXPECT_EQ(i, list.GetCount());
        EXPECT_EQ(list.FindIndex(i), nullptr);
    };
    // Mixing both ends puts records 0 to 4 in order although they arrive as 2, 1, 3, 0, 4. Each
    // AddHead shifts the index of the entries already there.
    list.AddTail(&arrRecords[2]);
    list.AddHead(&arrRecords[1]);
    list.AddTail(&arrRecords[3]);
    list.AddHead(&arrRecords[0]);
    list.AddTail(&arrRecords[4]);
    ASSERT_EQ(list.GetAt(list.FindIndex(0)), &arrRecords[0]);
    ASSERT_EQ(list.GetAt(list.FindIndex(4)), &arrRecords[4]);
    expectIndexMatchesWalk();

    // Index data left from the first filling would show here, or in the reversed order below,
    // where record 5 gets index 0.
    list.RemoveAll();
    EXPECT_EQ(list.FindIndex(0), nullptr);
    for (CRecord& r : arrRecords)  // a page read upwards: every record at the head
        list.AddHead(&r);
    EXPECT_EQ(list.GetAt(list.FindIndex(0)), &arrRecords[5]);
    EXPECT_EQ(list.GetAt(list.FindIndex(5)), &arrRecords[0]);
    expectIndexMatchesWalk();
}

TEST_F(CRecordListTest, RemoveAllLeavesAnEmptyReusableList) {
    for (CRecord& r : m_arrRecords)
        m_list.AddHead(&r);
    m_list.RemoveAll();  // the records are the fixture's and must survive this
    EXPECT_EQ(m_list.GetCount(), 0);
    EXPECT_EQ(m_list.GetHeadPosition(), nullptr);
    EXPECT_EQ(m_list.GetTailPosition(), nullptr);
    m_list.AddHead(&m_arrRecords[1]);
    EXPECT_EQ(m_list.GetHead(), m_list.GetTail());
    EXPECT_EQ(m_list.GetCount(), 1);
}

}  // namespace
