// A total to show while the exact count runs. On a history of billions of records the count
// takes minutes; a viewer needs a figure for its status line and its scroll range at once. A
// count that stops after a bound answers exactly for small histories and says "at least" for
// large ones; the engine's own statistics of the table say roughly how many there are when no
// filter narrows them.
#include <string>

#include "histview/job_view/HistorySchema.h"
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

namespace {

const wchar_t* TableOfMode(unsigned int nMode) {
    return nMode == JOB_MODE ? histview::schema::kJobHistory.pszName
                             : histview::schema::kRequestHistory.pszName;
}

// The engine's row estimate of a table, capped to what an int holds; empty where the engine keeps
// none that a statement can read. The table names are the library's own constants.
CString StatisticsStatement(const CString& strDbms, const wchar_t* pszTable) {
    const std::wstring strName = strDbms.str();
    const std::wstring strTable = pszTable;
    if (strName.find(L"PostgreSQL") != std::wstring::npos) {
        // A partitioned table keeps no tuples of its own: its partitions' figures are summed.
        // reltuples is -1 for a table never analysed.
        const std::wstring strReg = L"to_regclass('" + strTable + L"')";
        return CString(
            L"select cast(least(coalesce(sum(case when reltuples > 0 then reltuples else 0 "
            L"end), 0), 2147483647) as integer) from pg_class where oid = " +
            strReg + L" or oid in (select inhrelid from pg_inherits where inhparent = " + strReg +
            L")");
    }
    if (strName.find(L"MariaDB") != std::wstring::npos ||
        strName.find(L"MySQL") != std::wstring::npos)
        return CString(
            L"select cast(least(coalesce(sum(TABLE_ROWS), 0), 2147483647) as signed) from "
            L"information_schema.TABLES where TABLE_SCHEMA = database() and upper(TABLE_NAME) = "
            L"upper('" +
            strTable + L"')");
    return CString();
}

}  // namespace

int CJobAbstraction::Impl::EstimateRecords(const DbTarget& target, int& nTotal, int& nKind) {
    nTotal = 0;
    nKind = TOTAL_EXACT;
    // The count's own condition (the filter, and in the request history the submit time), applied
    // to the newest TOTAL_ESTIMATE_BOUND records only: the statement reads no more than those,
    // however few pass the filter.
    const CString strCount = CountStatement(target.nMode, 1, 1);
    if (strCount.IsEmpty())
        return 0;
    const std::wstring strText = strCount.str();
    const std::size_t nWhere = strText.find(L" where ");
    const std::wstring strCondition =
        nWhere == std::wstring::npos ? std::wstring() : strText.substr(nWhere + 7);
    const histview::schema::HistoryTable& table = target.nMode == JOB_MODE
                                                      ? histview::schema::kJobHistory
                                                      : histview::schema::kRequestHistory;
    const std::wstring strNewest = std::wstring(L"(select * from ") + table.pszName +
                                   L" order by " + table.pszKey + L" desc limit " +
                                   std::to_wstring(TOTAL_ESTIMATE_BOUND) + L") b";
    int nRead = 0, nPassing = 0;
    m_strSql = CString(L"select count(*) from " + strNewest);
    if (!m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), m_strSql) ||
        !m_view.GetSqlResult(target.Stmt(), nRead))
        return 0;
    nPassing = nRead;
    if (!strCondition.empty()) {
        m_strSql = CString(L"select count(*) from " + strNewest + L" where " + strCondition);
        if (!m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), m_strSql) ||
            !m_view.GetSqlResult(target.Stmt(), nPassing))
            return 0;
    }
    nTotal = nPassing;
    // Fewer records than the bound: those read were all there are.
    if (nRead < TOTAL_ESTIMATE_BOUND)
        return 1;
    nKind = TOTAL_AT_LEAST;
    // Statistics count the whole table: they stand for the list only when no filter narrows it.
    if (!m_strFilterClause.IsEmpty())
        return 1;
    CString strDbms, strVersion;
    if (!m_view.GetDbmsName(target.Dbc(), strDbms, strVersion))
        return 1;
    const CString strStats = StatisticsStatement(strDbms, TableOfMode(target.nMode));
    int nStats = 0;
    // A missing figure leaves the bound: the statistics are a better answer, not a needed one.
    if (strStats.IsEmpty() ||
        !m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), strStats) ||
        !m_view.GetSqlResult(target.Stmt(), nStats))
        return 1;
    m_strSql = strStats;
    if (nStats > nPassing) {
        nTotal = nStats;
        nKind = TOTAL_ESTIMATED;
    }
    return 1;
}

int CJobAbstraction::Impl::GetTotalEstimate(int& nTotal, int& nKind) {
    nTotal = 0;
    nKind = TOTAL_EXACT;
    CallerOperation op(*this);
    if (!op)
        return 0;
    return EstimateRecords(op.Target(), nTotal, nKind);
}
