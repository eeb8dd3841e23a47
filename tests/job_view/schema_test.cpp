// Focus: the one description of the history tables (HistorySchema.h) against the schema files that
// create them for each engine: the same tables, the same columns in the same order, the key column
// first where the pages read it from field 0, and the index on the request pair.
#include <algorithm>
#include <cwctype>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace {

namespace schema = histview::schema;

std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return s;
}

// The column names of the CREATE TABLE statement of pszTable, in order; empty when there is none.
std::vector<std::wstring> ColumnsOf(const std::vector<std::wstring>& arrStatements,
                                    const wchar_t* pszTable) {
    const std::wregex create(L"^\\s*CREATE TABLE IF NOT EXISTS (\\w+) \\(([^;]*)\\)",
                             std::regex::icase);
    for (const std::wstring& str : arrStatements) {
        std::wsmatch m;
        if (!std::regex_search(str, m, create) || m[1].str() != pszTable)
            continue;
        std::vector<std::wstring> arr;
        const std::wregex column(L"(?:^|,)\\s*(\\w+)\\s+\\w+");
        const std::wstring strBody = m[2].str();
        for (auto it = std::wsregex_iterator(strBody.begin(), strBody.end(), column);
             it != std::wsregex_iterator(); ++it)
            arr.push_back((*it)[1].str());
        return arr;
    }
    return {};
}

TEST(SchemaTest, DescriptionMatchesEverySchemaFile) {
    for (const char* pszFile :
         {"sqlite.sql", "postgresql.sql", "mariadb.sql", "postgresql_partitioned.sql"}) {
        SCOPED_TRACE(pszFile);
        const std::vector<std::wstring> arrStatements = histview::test::SchemaStatements(pszFile);
        ASSERT_FALSE(arrStatements.empty());
        for (const schema::HistoryTable* pTable :
             {&schema::kJobHistory, &schema::kRequestHistory, &schema::kAppReportField}) {
            SCOPED_TRACE(std::string(pTable->pszName, pTable->pszName + wcslen(pTable->pszName)));
            const std::vector<std::wstring> arrDescribed(pTable->ppColumns,
                                                         pTable->ppColumns + pTable->nColumns);
            EXPECT_EQ(ColumnsOf(arrStatements, pTable->pszName), arrDescribed);
            // The pages read their key from the first column.
            if (pTable != &schema::kAppReportField) {
                EXPECT_EQ(std::wstring(pTable->ppColumns[0]), pTable->pszKey);
            }
        }
        const std::wstring strPairIndex =
            std::wstring(L"CREATE INDEX IF NOT EXISTS ") + schema::kRequestPairIndex + L" ON " +
            schema::kRequestHistory.pszName + L" (" + schema::kRequestHistory.pszKey + L", " +
            schema::kRequestHistory.pszTieKey + L")";
        auto Holds = [&](const std::wstring& strIndex) {
            return std::any_of(
                arrStatements.begin(), arrStatements.end(), [&](const std::wstring& s) {
                    std::wstring strFolded = std::regex_replace(s, std::wregex(L"\\s+"), L" ");
                    return Upper(strFolded).find(Upper(strIndex)) != std::wstring::npos;
                });
        };
        EXPECT_TRUE(Holds(strPairIndex)) << "no index on the request pair";
        EXPECT_TRUE(Holds(std::wstring(L"CREATE INDEX IF NOT EXISTS ") + schema::kJobRequestIndex +
                          L" ON " + schema::kJobHistory.pszName + L" (" +
                          schema::kJobRequestColumn + L")"))
            << "no index on the jobs' request id";
    }
}

}  // namespace
