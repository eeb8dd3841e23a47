// Retention: removing the records a rule selects from a live history, in batches short enough that
// the product's writer, which shares the database, never waits out its busy timeout.
//
// Two steps. Planning turns the rule into segments: conditions on the history's own columns, one
// for the whole history or, for a per-application count, one per application that holds more
// records than it keeps (a chain of one term per application would grow with their number, and
// SQLite refuses expression trees deeper than 1000). Only the bounds of the kept records are read
// from the database for that; the texts themselves are built by the functions below, which touch
// nothing. Running then walks each segment in key order: a batch reads the next rows of the
// segment after the last key of the batch before (one indexed range read, at most the batch's
// size), and removes them in one transaction on their key range. Nothing is held from one batch to
// the next: a kill at any point leaves whole batches, and the same rule run again finds what is
// left.
//
// A job batch removes only the jobs it read (their numbers are part of its condition), and their
// report rows by the same numbers; with an archive a request batch too removes only the rows it
// handed over. So a job that ends between the read and the delete stays for the next run instead
// of going unrecorded, or without its report rows.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "histview/job_view/HistorySchema.h"
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

namespace {

namespace schema = histview::schema;
const wchar_t* const kJobTable = schema::kJobHistory.pszName;
const wchar_t* const kAppReportTable = schema::kAppReportField.pszName;

// Keys per "in" list of an archived batch's delete: a statement of a few ten kilobytes.
constexpr std::size_t kKeysPerList = 2000;
// The first batch, before any was measured (at the default budget; a shorter budget starts
// smaller), and the bounds a measured size stays within.
constexpr int kFirstBatchRows = 200;
constexpr int kMinBatchRows = 10;
constexpr int kMaxBatchRows = 50000;

bool IsTimeColumn(const wchar_t* pszColumn) {
    const std::wstring str = pszColumn;
    return str == L"StartTime" || str == L"EndTime" || str == L"SUBMIT_TIME";
}

CString TimeLiteral(const CString& strOdbcTime) {
    return CString(L"{ts '") + strOdbcTime + L"'}";
}

// --- Planning: texts only ---

// The rule's terms on the history's columns, without the count bound and the filter: age and
// running work. Empty when neither limits anything.
CString AgeAndRunningTerms(unsigned int nMode, const PruneRule& rule, const CString& strCutoff) {
    std::wstring str;
    auto And = [&str](const std::wstring& strTerm) {
        if (!str.empty())
            str += L" and ";
        str += strTerm;
    };
    const std::wstring strTs = rule.bByAge ? TimeLiteral(strCutoff).str() : std::wstring();
    if (nMode == JOB_MODE) {
        if (rule.bByAge)
            And(rule.bIncludeRunning ? L"coalesce(EndTime, StartTime)<" + strTs
                                     : L"EndTime<" + strTs);
        else if (!rule.bIncludeRunning)
            And(L"EndTime is not null");
    } else {
        if (rule.bByAge)
            And(L"SUBMIT_TIME<" + strTs);
        if (!rule.bIncludeRunning)
            And(L"(Status is null or Status not in ('Running', 'Queued'))");
    }
    return CString(std::move(str));
}

// "key strictly below the bound" (bBelow) or "strictly above" in the history's order. For requests
// the bound is the pair (submit time, request id), the id already quoted.
CString KeyBeyond(unsigned int nMode, const CString& strKey, const CString& strQuotedId,
                  bool bBelow) {
    const wchar_t* pszOp = bBelow ? L"<" : L">";
    if (nMode == JOB_MODE)
        return CString(L"JOB_NUMBER") + pszOp + strKey;
    const CString strTs = TimeLiteral(strKey);
    return CString(L"(SUBMIT_TIME") + pszOp + strTs + L" or (SUBMIT_TIME=" + strTs +
           L" and REQUEST_ID" + pszOp + L"'" + strQuotedId + L"'))";
}

// " and <key> from first to last, both included".
CString KeyRangeTerm(unsigned int nMode, const CString& strFirst, const CString& strFirstId,
                     const CString& strLast, const CString& strLastId) {
    if (nMode == JOB_MODE)
        return CString(L" and JOB_NUMBER>=") + strFirst + L" and JOB_NUMBER<=" + strLast;
    const CString strA = TimeLiteral(strFirst), strB = TimeLiteral(strLast);
    return CString(L" and (SUBMIT_TIME>") + strA + L" or (SUBMIT_TIME=" + strA +
           L" and REQUEST_ID>='" + strFirstId + L"')) and (SUBMIT_TIME<" + strB +
           L" or (SUBMIT_TIME=" + strB + L" and REQUEST_ID<='" + strLastId + L"'))";
}

// " where <terms>": the condition of one segment.
CString SegmentCondition(const CString& strTerms, const CString& strKeepTerm,
                         const CString& strAppTerm, const CString& strFilterAnd) {
    std::wstring str;
    for (const CString* p : {&strTerms, &strKeepTerm, &strAppTerm})
        if (!p->IsEmpty()) {
            str += str.empty() ? L" where " : L" and ";
            str += p->str();
        }
    if (str.empty())
        str = L" where 1=1";
    str += strFilterAnd.str();  // " and <clause>" or empty
    return CString(std::move(str));
}

const schema::HistoryTable& TableOf(unsigned int nMode) {
    return nMode == JOB_MODE ? schema::kJobHistory : schema::kRequestHistory;
}

// The columns a batch reads: the key (and the request id) alone, or every column to archive.
std::vector<const wchar_t*> BatchColumns(unsigned int nMode, int bArchive) {
    const schema::HistoryTable& table = TableOf(nMode);
    if (bArchive)
        return std::vector<const wchar_t*>(table.ppColumns, table.ppColumns + table.nColumns);
    if (nMode == JOB_MODE)
        return {L"JOB_NUMBER"};
    return {L"SUBMIT_TIME", L"REQUEST_ID"};
}

CString BatchSelect(unsigned int nMode, const CString& strSegment, const CString& strAfterTerm,
                    int nRows, int bArchive) {
    std::wstring str = L"select ";
    const std::vector<const wchar_t*> arrColumns = BatchColumns(nMode, bArchive);
    for (std::size_t i = 0; i < arrColumns.size(); ++i) {
        str += i ? L", " : L"";
        str += arrColumns[i];
    }
    str += L" from ";
    str += TableOf(nMode).pszName;
    str += strSegment.str();
    if (!strAfterTerm.IsEmpty())
        str += L" and " + strAfterTerm.str();
    str += nMode == JOB_MODE ? L" order by JOB_NUMBER" : L" order by SUBMIT_TIME, REQUEST_ID";
    str += L" limit " + std::to_wstring(nRows);
    return CString(std::move(str));
}

// " where <column> in (k1, ...)" per kKeysPerList keys (SQL literals already).
std::vector<CString> KeyLists(const wchar_t* pszColumn, const std::vector<CString>& arrKeys,
                              const CString& strPrefix) {
    std::vector<CString> arr;
    for (std::size_t i = 0; i < arrKeys.size(); i += kKeysPerList) {
        std::wstring str = strPrefix.str();
        str += str.empty() ? L" where " : L" and ";
        str += pszColumn;
        str += L" in (";
        for (std::size_t j = i; j < std::min(arrKeys.size(), i + kKeysPerList); ++j) {
            str += j > i ? L"," : L"";
            str += arrKeys[j].str();
        }
        str += L')';
        arr.emplace_back(std::move(str));
    }
    return arr;
}

int ClampBudget(int nMs) {
    return nMs >= 1 && nMs <= 60000 ? nMs : 50;
}

}  // namespace

// PostgreSQL: the partitions of a history (pg_inherits), oldest name first, as names to put in
// SQL; and the condition true for rows that no segment removes.
static CString PartitionsQuery(const wchar_t* pszTable) {
    std::wstring str =
        L"select i.inhrelid::regclass::text from pg_inherits i join pg_class c on "
        L"c.oid = i.inhrelid where i.inhparent = to_regclass(lower('";
    str += pszTable;
    str += L"')) and pg_get_expr(c.relpartbound, c.oid) not like '%DEFAULT%' order by 1";
    return CString(std::move(str));
}
static CString KeptCondition(const std::vector<CString>& arrSegments) {
    std::wstring str = L" where ";
    for (std::size_t i = 0; i < arrSegments.size(); ++i) {
        // " where X" -> "(X) is not true": NULL comparisons count as kept, as they are.
        str += i ? L" and (" : L"(";
        str += arrSegments[i].str().substr(7);
        str += L") is not true";
    }
    return CString(std::move(str));
}

struct CJobAbstraction::Impl::PrunePlan {
    unsigned int nMode = JOB_MODE;
    // MariaDB or MySQL: a batch runs at READ COMMITTED (see RunPruneBatch).
    int bInnoDb = 0;
    std::vector<CString> arrSegments;  // " where ..." each; none: nothing to remove
};

int CJobAbstraction::Impl::ResolvePrune(const PruneRule& rule, SQLHENV hEnv, SQLHDBC hDbc,
                                        SQLHSTMT hStmt, PrunePlan& plan) {
    plan = PrunePlan{};
    plan.nMode = m_nMode == JOB_MODE ? JOB_MODE : REQUEST_MODE;
    const bool bJob = plan.nMode == JOB_MODE;
    if (rule.nKeep < 0 || (!rule.bByAge && rule.nKeep == 0)) {
        m_view.SetLastError(L"HY000",
                            L"a prune needs a cutoff time or a number of records to "
                            L"keep; nothing was removed");
        return 0;
    }
    if (rule.bPerApp && rule.nKeep == 0) {
        m_view.SetLastError(L"HY000",
                            L"a count per application needs a number of records to "
                            L"keep; nothing was removed");
        return 0;
    }
    CString strFilterAnd;
    if (AppendRangeFilter(strFilterAnd) < 0)
        return 0;
    CString strCutoff;
    if (rule.bByAge)
        CAbstraction::GetODBCStringTime(rule.nCutoff, strCutoff);
    const CString strTerms = AgeAndRunningTerms(plan.nMode, rule, strCutoff);
    const wchar_t* pszTable = TableOf(plan.nMode).pszName;
    const CString strFilterWhere =
        strFilterAnd.IsEmpty() ? CString() : CString(L" where 1=1") + strFilterAnd;
    if (rule.nKeep == 0) {
        plan.arrSegments.push_back(SegmentCondition(strTerms, CString(), CString(), strFilterAnd));
        return 1;
    }
    // The groups whose kept records are counted apart: the whole history, or each application
    // that holds more records under the filter than it keeps (NULL names form a group too).
    std::vector<CString> arrAppTerms{CString()};
    if (rule.bPerApp) {
        arrAppTerms.clear();
        m_strSql = CString(L"select JDName from ") + pszTable + strFilterWhere +
                   L" group by JDName having count(*)>" + std::to_wstring(rule.nKeep);
        if (!m_view.ExecuteSql(hEnv, hDbc, hStmt, m_strSql))
            return 0;
        CString strName, strOdbc;
        int bNull = 0, bEnd = 0;
        while (m_view.GetSqlRecord(hStmt, bEnd) &&
               m_view.GetSqlColData(hStmt, 1, strName, strOdbc, 0, bNull))
            arrAppTerms.push_back(bNull ? CString(L"JDName is null")
                                        : CString(L"JDName='") + QuoteText(strName, plan.nMode) +
                                              L"'");
        if (!bEnd)
            return 0;
    }
    // Each group's newest nKeep-th record under the filter: everything below it may go.
    for (const CString& strApp : arrAppTerms) {
        std::wstring strSql =
            bJob ? L"select JOB_NUMBER from " : L"select SUBMIT_TIME, REQUEST_ID from ";
        strSql += pszTable;
        strSql += strFilterWhere.IsEmpty() && strApp.IsEmpty() ? L"" : L" where 1=1";
        strSql += strFilterAnd.str();
        if (!strApp.IsEmpty())
            strSql += L" and " + strApp.str();
        strSql +=
            bJob ? L" order by JOB_NUMBER desc" : L" order by SUBMIT_TIME desc, REQUEST_ID desc";
        strSql += L" limit 1 offset " + std::to_wstring(rule.nKeep - 1);
        m_strSql = CString(strSql);
        if (!m_view.ExecuteSql(hEnv, hDbc, hStmt, m_strSql))
            return 0;
        int bEnd = 0;
        CString strKey, strId, strOdbc;
        if (!m_view.GetSqlRecord(hStmt, bEnd)) {
            if (!bEnd)
                return 0;
            continue;  // no more records than it keeps
        }
        if (!m_view.GetSqlColData(hStmt, 1, strKey, strOdbc, bJob ? 0 : 1))
            return 0;
        if (!bJob) {
            strKey = strOdbc;
            if (!m_view.GetSqlColData(hStmt, 2, strId, strOdbc, 0))
                return 0;
        }
        const CString strKeep =
            KeyBeyond(plan.nMode, strKey, bJob ? CString() : QuoteText(strId, plan.nMode), true);
        plan.arrSegments.push_back(SegmentCondition(strTerms, strKeep, strApp, strFilterAnd));
    }
    return 1;
}

int CJobAbstraction::Impl::RunPruneBatch(const PrunePlan& plan, std::size_t nSegment,
                                         const DbConnection& db, int nRows, CString& strAfter,
                                         PruneSink* pSink, int bArchive, PruneBatch& batch,
                                         int& nRead) {
    const SQLHENV hEnv = db.Env();
    const SQLHDBC hDbc = db.Dbc();
    const SQLHSTMT hStmt = db.Stmt();
    nRead = 0;
    const bool bJob = plan.nMode == JOB_MODE;
    const CString& strSegment = plan.arrSegments[nSegment];
    m_strSql = BatchSelect(plan.nMode, strSegment, strAfter, nRows, bArchive);
    if (!m_view.ExecuteSql(hEnv, hDbc, hStmt, m_strSql))
        return 0;
    const std::vector<const wchar_t*> arrColumns = BatchColumns(plan.nMode, bArchive);
    PruneRows rows;
    rows.strTable = TableOf(plan.nMode).pszName;
    for (const wchar_t* psz : arrColumns)
        rows.arrColumns.emplace_back(psz);
    // Where the key (and the request id) stand in the row.
    const std::size_t nKeyCol =
        std::find_if(
            arrColumns.begin(), arrColumns.end(),
            [&](const wchar_t* p) { return std::wstring(p) == TableOf(plan.nMode).pszKey; }) -
        arrColumns.begin();
    const std::size_t nIdCol =
        bJob ? nKeyCol : std::find_if(arrColumns.begin(), arrColumns.end(), [](const wchar_t* p) {
                             return std::wstring(p) == L"REQUEST_ID";
                         }) - arrColumns.begin();
    int bEnd = 0;
    while (m_view.GetSqlRecord(hStmt, bEnd)) {
        std::vector<CString> arrValues(arrColumns.size());
        std::vector<int> arrNull(arrColumns.size(), 0);
        for (std::size_t i = 0; i < arrColumns.size(); ++i) {
            const auto nColumn = static_cast<SQLUSMALLINT>(i + 1);
            if (IsTimeColumn(arrColumns[i])) {
                CString strText;
                if (!m_view.GetSqlColData(hStmt, nColumn, strText, arrValues[i], 1, arrNull[i]))
                    return 0;
                continue;
            }
            // Whole: an archived row is the only copy left once the batch is deleted, so a text
            // (a Message of up to 1024 characters) must not be cut as the pages cut it.
            if (!m_view.GetSqlColWholeText(hStmt, nColumn, arrValues[i], arrNull[i]))
                return 0;
        }
        rows.arrRows.push_back(std::move(arrValues));
        rows.arrNull.push_back(std::move(arrNull));
    }
    if (!bEnd)
        return 0;
    if (rows.arrRows.empty())
        return 1;
    nRead = static_cast<int>(rows.arrRows.size());

    const std::vector<CString>& first = rows.arrRows.front();
    const std::vector<CString>& last = rows.arrRows.back();
    const CString strFirstId = bJob ? CString() : QuoteText(first[nIdCol], plan.nMode);
    const CString strLastId = bJob ? CString() : QuoteText(last[nIdCol], plan.nMode);
    const CString strRange =
        KeyRangeTerm(plan.nMode, first[nKeyCol], strFirstId, last[nKeyCol], strLastId);
    strAfter = KeyBeyond(plan.nMode, last[nKeyCol], strLastId, false);
    batch.strFirstKey = bJob ? first[nKeyCol] : first[nKeyCol] + L"|" + first[nIdCol];
    batch.strLastKey = bJob ? last[nKeyCol] : last[nKeyCol] + L"|" + last[nIdCol];

    // The keys of the rows read: with an archive only they may go, and a job's report rows go by
    // its number (a subquery on the job table would be run once per report row by MariaDB).
    std::vector<CString> arrKeys;
    for (const auto& row : rows.arrRows)
        arrKeys.push_back(bJob ? row[nIdCol]
                               : CString(L"'") + QuoteText(row[nIdCol], plan.nMode) + L"'");
    std::vector<CString> arrConditions{strSegment + strRange};
    if (bArchive || bJob)
        arrConditions =
            KeyLists(bJob ? L"JOB_NUMBER" : L"REQUEST_ID", arrKeys, strSegment + strRange);
    if (bArchive) {
        if (!pSink || !pSink->ArchiveRows(rows)) {
            m_view.SetLastError(L"HY000",
                                L"the archive did not take the batch's rows; the "
                                L"batch was not removed");
            return 0;
        }
        if (bJob) {
            PruneRows reports;
            reports.strTable = kAppReportTable;
            for (std::size_t i = 0; i < schema::kAppReportField.nColumns; ++i)
                reports.arrColumns.emplace_back(schema::kAppReportField.ppColumns[i]);
            DbConnection* pRep = ReportsApart() ? DeleteConnection(m_appReportDb) : nullptr;
            if (ReportsApart() && !pRep)
                return 0;
            SQLHENV hRepEnv = pRep ? pRep->Env() : hEnv;
            SQLHDBC hRepDbc = pRep ? pRep->Dbc() : hDbc;
            SQLHSTMT hRepStmt = pRep ? pRep->Stmt() : hStmt;
            for (const CString& strList : KeyLists(L"JOB_NUMBER", arrKeys, CString())) {
                m_strSql = CString(L"select JOB_NUMBER, FIELD_NAME, FIELD_VALUE from ") +
                           kAppReportTable + strList;
                if (!m_view.ExecuteSql(hRepEnv, hRepDbc, hRepStmt, m_strSql))
                    return 0;
                int bRepEnd = 0;
                while (m_view.GetSqlRecord(hRepStmt, bRepEnd)) {
                    std::vector<CString> arrValues(3);
                    std::vector<int> arrNull(3, 0);
                    for (SQLUSMALLINT c = 0; c < 3; ++c)
                        if (!m_view.GetSqlColWholeText(hRepStmt, c + 1, arrValues[c], arrNull[c]))
                            return 0;
                    reports.arrRows.push_back(std::move(arrValues));
                    reports.arrNull.push_back(std::move(arrNull));
                }
                if (!bRepEnd)
                    return 0;
            }
            if (!reports.arrRows.empty() && !pSink->ArchiveRows(reports)) {
                m_view.SetLastError(L"HY000",
                                    L"the archive did not take the batch's application "
                                    L"report rows; the batch was not removed");
                return 0;
            }
        }
    }
    if (bJob && !ReportsApart()) {
        // One transaction: the report rows of the batch's jobs by their numbers, then the jobs
        // under the rule. A job read matches the rule still when it is deleted (an end time is
        // set once, and the keep bound was fixed before the first batch), so the two agree.
        if (DeleteRefused())
            return 0;
        std::vector<std::pair<CString, int>> arrStatements;
        // InnoDB's default isolation locks the gaps next to the rows a delete scans as well, and
        // the writer's inserts of a job and its report rows then deadlock with the batch. At
        // READ COMMITTED a delete locks the rows it removes alone, which the writer never
        // touches. For this transaction only.
        if (plan.bInnoDb)
            arrStatements.emplace_back(L"set transaction isolation level read committed", 0);
        const std::vector<CString> arrLists = KeyLists(L"JOB_NUMBER", arrKeys, CString());
        for (std::size_t i = 0; i < arrLists.size(); ++i) {
            arrStatements.emplace_back(CString(L"delete from ") + kJobTable + arrConditions[i], 1);
            arrStatements.emplace_back(CString(L"delete from ") + kAppReportTable + arrLists[i], 2);
        }
        long long nRowsDeleted = 0;
        m_nLastReportDeleteCount = 0;
        if (!RunDeleteStatements(db, arrStatements, nRowsDeleted))
            return 0;
        batch.nRows = nRowsDeleted;
        batch.nReportRows = m_nLastReportDeleteCount;
        return 1;
    }
    const CString strUnfiltered = CString(L" where 1=1") + strRange;
    if (!ExecuteDelete(arrConditions, bJob ? &strUnfiltered : nullptr))
        return 0;
    batch.nRows = m_nLastDeleteCount;
    batch.nReportRows = m_nLastReportDeleteCount;
    return 1;
}

// A partitioned history on PostgreSQL: each partition whose rows all go (and that holds some, and
// not the newest key, where the writer's next rows belong) is detached and dropped in one
// transaction, with its jobs' report rows, instead of deleted row by row. The check runs again
// under a share lock on the partition, which stops writes into that partition only, so no row
// arrives between the check and the drop; the parent's exclusive lock, which the detach needs,
// lasts only the detach and drop at the end. Not with an archive (its rows would go unrecorded),
// nor with the report table on a data source of its own (its rows could not go in the same
// transaction).
int CJobAbstraction::Impl::DropWholePartitions(const PrunePlan& plan, SQLHENV hEnv, SQLHDBC hDbc,
                                               SQLHSTMT hStmt) {
    if (plan.arrSegments.empty())
        return 1;
    CString strDbms, strVersion;
    m_view.GetDbmsName(hDbc, strDbms, strVersion);
    if (strDbms.str().find(L"PostgreSQL") == std::wstring::npos)
        return 1;
    const bool bJob = plan.nMode == JOB_MODE;
    const schema::HistoryTable& table = TableOf(plan.nMode);
    auto ReadColumn = [&](const CString& strSql, std::vector<CString>& arr) {
        m_strSql = strSql;
        if (!m_view.ExecuteSql(hEnv, hDbc, hStmt, m_strSql))
            return 0;
        CString strText, strOdbc;
        int bEnd = 0;
        while (m_view.GetSqlRecord(hStmt, bEnd) &&
               m_view.GetSqlColData(hStmt, 1, strText, strOdbc, 0))
            arr.push_back(strText);
        return bEnd;
    };
    std::vector<CString> arrParts;
    if (!ReadColumn(PartitionsQuery(table.pszName), arrParts))
        return 0;
    if (arrParts.empty())
        return 1;
    const CString strKept = KeptCondition(plan.arrSegments);
    const CString strNewest = CString(L"select ") + table.pszKey + L" from " + table.pszName +
                              L" order by " + table.pszKey + L" desc limit 1";
    for (const CString& strPart : arrParts) {
        std::vector<CString> arrKept;
        // A first look without a lock: most partitions keep a row and are left to the batches.
        if (!ReadColumn(CString(L"select 1 from ") + strPart + strKept + L" limit 1", arrKept))
            return 0;
        if (!arrKept.empty())
            continue;
        if (!m_view.SetAutoCommit(hDbc, 0))
            return 0;
        int bOk = 1, bDrop = 0;
        long long nRows = 0;
        SQLLEN nReports = 0;
        auto Run = [&](const CString& strSql) {
            m_strSql = strSql;
            return bOk = bOk && m_view.ExecuteSql(hEnv, hDbc, hStmt, m_strSql);
        };
        auto One = [&](const CString& strSql, CString& strValue) {
            CString strOdbc;
            int bEnd = 0;
            strValue.Empty();
            if (!Run(strSql))
                return 0;
            if (!m_view.GetSqlRecord(hStmt, bEnd))
                return bEnd;
            return bOk = m_view.GetSqlColData(hStmt, 1, strValue, strOdbc, 0);
        };
        CString strCount, strKeptRow, strNewestKey, strInPart;
        if (Run(CString(L"lock table ") + strPart + L" in share mode") &&
            One(CString(L"select 1 from ") + strPart + strKept + L" limit 1", strKeptRow) &&
            One(CString(L"select count(*) from ") + strPart, strCount) &&
            One(strNewest, strNewestKey)) {
            nRows = std::wcstoll(strCount.c_str(), nullptr, 10);
            // The newest key's partition: for a key its text; for a submit time the ODBC text.
            if (!strNewestKey.IsEmpty() && bJob)
                One(CString(L"select count(*) from ") + strPart + L" where " + table.pszKey + L"=" +
                        strNewestKey,
                    strInPart);
            else if (!strNewestKey.IsEmpty())
                One(CString(L"select count(*) from ") + strPart + L" where " + table.pszKey +
                        L"=(" + strNewest + L")",
                    strInPart);
            bDrop = bOk && strKeptRow.IsEmpty() && nRows > 0 &&
                    std::wcstoll(strInPart.c_str(), nullptr, 10) == 0;
        }
        if (bOk && bDrop && bJob) {
            if (Run(CString(L"delete from ") + kAppReportTable +
                    L" where JOB_NUMBER in (select JOB_NUMBER from " + strPart + L")"))
                bOk = m_view.GetSqlRowCount(hStmt, nReports);
        }
        if (bOk && bDrop) {
            Run(CString(L"alter table ") + table.pszName + L" detach partition " + strPart);
            Run(CString(L"drop table ") + strPart);
        }
        bOk = m_view.EndTransaction(hDbc, bOk ? 1 : 0) && bOk;
        if (!bOk)
            m_view.EndTransaction(hDbc, 0);
        if (!m_view.SetAutoCommit(hDbc, 1))
            m_view.SetAutoCommit(hDbc, 1);
        if (!bOk)
            return 0;
        if (bDrop) {
            m_nPruneRows += nRows;
            m_nPruneReportRows += nReports;
            ++m_nPrunePartitions;
        }
    }
    return 1;
}

int CJobAbstraction::Impl::Prune(const PruneRule& rule, PruneSink* pSink, int bArchive) {
    m_nPruneRows = 0;
    m_nPruneReportRows = 0;
    m_nPruneBatches = 0;
    m_nPrunePartitions = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op || DeleteRefused())
        return 0;
    if (bArchive && !pSink) {
        m_view.SetLastError(L"HY000", L"an archived prune needs a sink; nothing was removed");
        return 0;
    }
    DbConnection* pDb = DeleteTarget();
    if (pDb == nullptr)
        return 0;
    const SQLHENV hEnv = pDb->Env();
    const SQLHDBC hDbc = pDb->Dbc();
    const SQLHSTMT hStmt = pDb->Stmt();
    PrunePlan plan;
    if (!ResolvePrune(rule, hEnv, hDbc, hStmt, plan))
        return 0;
    {
        CString strDbms, strVersion;
        m_view.GetDbmsName(hDbc, strDbms, strVersion);
        plan.bInnoDb = strDbms.str().find(L"MariaDB") != std::wstring::npos ||
                               strDbms.str().find(L"MySQL") != std::wstring::npos
                           ? 1
                           : 0;
    }
    if (!bArchive && !ReportsApart() && !DropWholePartitions(plan, hEnv, hDbc, hStmt))
        return 0;
    const double fBudget = ClampBudget(rule.nBudgetMs);
    int nRows = std::clamp(static_cast<int>(fBudget * kFirstBatchRows / 50), kMinBatchRows,
                           kFirstBatchRows);
    for (std::size_t nSegment = 0; nSegment < plan.arrSegments.size(); ++nSegment) {
        CString strAfter;
        for (;;) {
            PruneBatch batch;
            batch.nBatch = m_nPruneBatches + 1;
            int nRead = 0;
            const auto tStart = std::chrono::steady_clock::now();
            const int bOk =
                RunPruneBatch(plan, nSegment, *pDb, nRows, strAfter, pSink, bArchive, batch, nRead);
            const double fMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart)
                    .count();
            if (!bOk)
                return 0;
            if (nRead == 0)
                break;
            m_nPruneRows += batch.nRows;
            m_nPruneReportRows += batch.nReportRows;
            ++m_nPruneBatches;
            batch.nMilliseconds = static_cast<int>(fMs + 0.5);
            // The next size from this batch's rate, aiming a little below the budget and growing
            // at most by half at a time: a batch's time is not quite proportional to its rows,
            // and a fast batch on a warm cache must not make the next one far too long.
            const double fRate = nRead / std::max(fMs, 0.1);
            const double fNext = std::min(fRate * fBudget * 0.8, 1.5 * nRead);
            nRows = std::clamp(static_cast<int>(fNext), kMinBatchRows, kMaxBatchRows);
            if (pSink && !pSink->BatchDone(batch)) {
                m_view.SetLastError(L"HY000", L"the prune was stopped after batch " +
                                                  std::to_wstring(batch.nBatch));
                return 0;
            }
        }
    }
    return 1;
}

int CJobAbstraction::Impl::PreviewPrune(const PruneRule& rule,
                                        std::vector<PruneTableSummary>& arrTables) {
    arrTables.clear();
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    DbConnection* pDb = DeleteTarget();
    if (pDb == nullptr)
        return 0;
    const SQLHENV hEnv = pDb->Env();
    const SQLHDBC hDbc = pDb->Dbc();
    const SQLHSTMT hStmt = pDb->Stmt();
    PrunePlan plan;
    if (!ResolvePrune(rule, hEnv, hDbc, hStmt, plan))
        return 0;
    const bool bJob = plan.nMode == JOB_MODE;
    const wchar_t* pszTable = TableOf(plan.nMode).pszName;
    const CString strTimeColumn =
        bJob ? (rule.bIncludeRunning ? L"coalesce(EndTime, StartTime)" : L"EndTime")
             : L"SUBMIT_TIME";
    PruneTableSummary history, reports;
    history.strTable = pszTable;
    reports.strTable = kAppReportTable;
    const bool bApart = bJob && ReportsApart();
    if (bApart)
        reports.nRows = -1;
    // One value of a one-row result; 1 with bFound 0 when there is no row or it is NULL.
    auto Value = [&](const CString& strSql, int bTime, CString& strValue, int& bFound) {
        m_strSql = strSql;
        bFound = 0;
        if (!m_view.ExecuteSql(hEnv, hDbc, hStmt, m_strSql))
            return 0;
        int bEnd = 0, bNull = 0;
        CString strText, strOdbc;
        if (!m_view.GetSqlRecord(hStmt, bEnd))
            return bEnd;
        if (!m_view.GetSqlColData(hStmt, 1, strText, strOdbc, bTime, bNull))
            return 0;
        bFound = bNull ? 0 : 1;
        strValue = bTime ? strOdbc : strText;
        return 1;
    };
    auto Lower = [](const CString& a, const CString& b, bool bNumber) {
        if (bNumber)
            return std::wcstoll(a.c_str(), nullptr, 10) < std::wcstoll(b.c_str(), nullptr, 10);
        return a.str() < b.str();
    };
    auto Widen = [&](CString& strMin, CString& strMax, const CString& strLow,
                     const CString& strHigh, bool bNumber) {
        if (strMin.IsEmpty() || Lower(strLow, strMin, bNumber))
            strMin = strLow;
        if (strMax.IsEmpty() || Lower(strMax, strHigh, bNumber))
            strMax = strHigh;
    };
    for (const CString& strSegment : plan.arrSegments) {
        CString strCount;
        int bFound = 0;
        if (!Value(CString(L"select count(*) from ") + pszTable + strSegment, 0, strCount, bFound))
            return 0;
        const long long nCount = bFound ? std::wcstoll(strCount.c_str(), nullptr, 10) : 0;
        if (nCount == 0)
            continue;
        history.nRows += nCount;
        // Edges in index order, not min()/max(): a driver types an aggregate of a time column as
        // text on some engines.
        const CString strKeyCol = bJob ? L"JOB_NUMBER" : L"SUBMIT_TIME";
        CString strLow, strHigh;
        const CString strBase = CString(L"select ") + strKeyCol + L" from " + pszTable + strSegment;
        if (!Value(strBase + L" order by " + strKeyCol + L" limit 1", bJob ? 0 : 1, strLow,
                   bFound) ||
            !Value(strBase + L" order by " + strKeyCol + L" desc limit 1", bJob ? 0 : 1, strHigh,
                   bFound))
            return 0;
        Widen(history.strMinKey, history.strMaxKey, strLow, strHigh, bJob);
        if (bJob) {
            const CString strTimeBase = CString(L"select ") + strTimeColumn + L" from " + pszTable +
                                        strSegment + L" and " + strTimeColumn + L" is not null";
            CString strT0, strT1;
            int bT0 = 0, bT1 = 0;
            if (!Value(strTimeBase + L" order by " + strTimeColumn + L" limit 1", 1, strT0, bT0) ||
                !Value(strTimeBase + L" order by " + strTimeColumn + L" desc limit 1", 1, strT1,
                       bT1))
                return 0;
            if (bT0 && bT1)
                Widen(history.strMinTime, history.strMaxTime, strT0, strT1, false);
            if (!bApart) {
                const CString strIn = CString(L" where JOB_NUMBER in (select JOB_NUMBER from ") +
                                      pszTable + strSegment + L")";
                CString strReports, strR0, strR1;
                if (!Value(CString(L"select count(*) from ") + kAppReportTable + strIn, 0,
                           strReports, bFound))
                    return 0;
                const long long nReports =
                    bFound ? std::wcstoll(strReports.c_str(), nullptr, 10) : 0;
                if (nReports > 0) {
                    reports.nRows += nReports;
                    const CString strRepBase =
                        CString(L"select JOB_NUMBER from ") + kAppReportTable + strIn;
                    if (!Value(strRepBase + L" order by JOB_NUMBER limit 1", 0, strR0, bFound) ||
                        !Value(strRepBase + L" order by JOB_NUMBER desc limit 1", 0, strR1, bFound))
                        return 0;
                    Widen(reports.strMinKey, reports.strMaxKey, strR0, strR1, true);
                }
            }
        } else {
            Widen(history.strMinTime, history.strMaxTime, strLow, strHigh, false);
        }
    }
    arrTables.push_back(history);
    if (bJob)
        arrTables.push_back(reports);
    return 1;
}

// The public face.
int CJobAbstraction::Prune(const PruneRule& rule, PruneSink* pSink, int bArchive) {
    return m_pImpl->Prune(rule, pSink, bArchive);
}

int CJobAbstraction::PreviewPrune(const PruneRule& rule,
                                  std::vector<PruneTableSummary>& arrTables) {
    return m_pImpl->PreviewPrune(rule, arrTables);
}

int CJobAbstraction::GetLastPrunePartitions() const {
    return m_pImpl->GetLastPrunePartitions();
}

void CJobAbstraction::GetLastPruneCounts(long long& nRows, long long& nReportRows,
                                         int& nBatches) const {
    m_pImpl->GetLastPruneCounts(nRows, nReportRows, nBatches);
}
