// The focus of this file is the demo history: what the generator writes must be a history that
// could have been recorded by now.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "commands/demo_data.h"

namespace histview::test {
namespace {

// The first column of the first row of a query, as text; empty on failure or NULL.
std::string QueryText(sqlite3* db, const char* pszSql) {
    sqlite3_stmt* p = nullptr;
    std::string str;
    if (sqlite3_prepare_v2(db, pszSql, -1, &p, nullptr) == SQLITE_OK &&
        sqlite3_step(p) == SQLITE_ROW && sqlite3_column_text(p, 0))
        str = reinterpret_cast<const char*>(sqlite3_column_text(p, 0));
    sqlite3_finalize(p);
    return str;
}

// Regression: the newest jobs of a request ran one after another past the clock, so the history
// showed jobs starting and ending up to an hour in the future.
TEST(DemoHistory, NoJobStartsOrEndsAfterTheClock) {
    namespace fs = std::filesystem;
    fs::path file = fs::temp_directory_path() / ("hv_demo_" + std::to_string(getpid()) + ".sqlite");
    histview_cli::DemoSettings settings;
    settings.nJobs = 60000;
    settings.nRequests = 2000;
    settings.bProgress = false;
    // The history ends at a busy hour, 14:00 on the last weekday, when requests still run (a
    // weekend afternoon is quiet enough that nothing may be running).
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 14;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_mday -= tm.tm_wday == 0 ? 2 : tm.tm_wday == 6 ? 1 : 0;
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
    settings.tNow = t;
    std::string strError;
    ASSERT_TRUE(histview_cli::GenerateHistory(file.string(), settings, strError)) << strError;
    localtime_r(&t, &tm);
    char szNow[20];
    std::strftime(szNow, sizeof szNow, "%Y-%m-%d %H:%M:%S", &tm);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(QueryText(db, "select count(*) from AgentSS0_12JOBHISTORY"), "60000");
    std::string strStart = QueryText(db, "select max(StartTime) from AgentSS0_12JOBHISTORY");
    std::string strEnd = QueryText(db, "select max(EndTime) from AgentSS0_12JOBHISTORY");
    EXPECT_FALSE(strStart.empty());
    EXPECT_LE(strStart, szNow);
    EXPECT_LE(strEnd, szNow);
    EXPECT_NE(QueryText(db, "select count(*) from AgentSS0_12JOBHISTORY where EndTime is null"),
              "0");
    sqlite3_close(db);
    fs::remove(file);
}

}  // namespace
}  // namespace histview::test
