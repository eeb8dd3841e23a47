// The focus of this file is the process setting that turns SQLite's memory statistics off: it
// applies only before SQLite starts in the process, and it reaches the SQLite library that the
// ODBC driver uses. Each case runs in a process of its own (a re-executed death-test child), since
// SQLite starts once per process.
#include <sqlite3.h>

#include <cstdlib>

#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::TestDatabase;

// Exit codes of the child: 0 when everything held, otherwise the step that did not.
enum Step { kHeld = 0, kNotApplied = 10, kPageFailed, kCountersMoved, kCountersStill, kReapplied };

// Reads through the SQLite ODBC driver, then reports what SQLite's memory counter says.
int ReadAndCheck(bool bDisableFirst) {
    if (bDisableFirst && CAbstraction::DisableSqliteMemoryStatistics() != 1)
        return kNotApplied;
    TestDatabase db(Engine::SQLite);
    if (db.QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY") != 0)
        return kPageFailed;
    const sqlite3_int64 nUsed = sqlite3_memory_used();
    if (bDisableFirst && nUsed != 0)
        return kCountersMoved;
    if (!bDisableFirst && nUsed == 0)
        return kCountersStill;
    // SQLite has started now: the setting is refused and changes nothing.
    if (CAbstraction::DisableSqliteMemoryStatistics() != 0)
        return kReapplied;
    return kHeld;
}

TEST(SqliteMemoryStatistics, OffBeforeSqliteStartsAndRefusedAfterwards) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
    EXPECT_EXIT(std::_Exit(ReadAndCheck(true)), ::testing::ExitedWithCode(kHeld), "");
    // The control: without the setting the driver's allocations are counted.
    EXPECT_EXIT(std::_Exit(ReadAndCheck(false)), ::testing::ExitedWithCode(kHeld), "");
}

}  // namespace
