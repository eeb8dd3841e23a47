// Deleting history records: by key, by key range under the filter, all, or the selection.
//
// In job mode a job's application report rows go with it. When both tables are served by one data
// source, every statement of a delete runs in one transaction on the job connection, so a failure
// leaves both tables as they were. When the report table lives on a data source of its own, the
// jobs go first, in one transaction on the job connection that also collects their numbers; then
// the report rows of exactly those jobs go, in one transaction on the report connection. If that
// second part fails, the jobs stay deleted and the error names the jobs whose report rows remain;
// a later delete of the same records removes them (report rows under its condition whose job no
// longer exists go with it).
//
// A selection of many keys becomes a few statements with key lists, not one statement per key or
// one term per key: a chain of "<>" terms is a tree as deep as the list, which SQLite refuses past
// 1000, and each statement is a round trip.
#include <algorithm>
#include <chrono>
#include <cwchar>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "histview/job_view/HistorySchema.h"
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

namespace {

namespace schema = histview::schema;
const wchar_t* const kJobTable = schema::kJobHistory.pszName;
const wchar_t* const kRequestTable = schema::kRequestHistory.pszName;
const wchar_t* const kAppReportTable = schema::kAppReportField.pszName;
const wchar_t* const kJobNumber = schema::kJobHistory.pszKey;
const wchar_t* const kRequestId = schema::kRequestHistory.pszTieKey;

// The end of the error text of a delete that refused a value before its first statement.
constexpr const wchar_t* kNothingDeleted = L"nothing was deleted";

// Selections below this size keep one statement per key (plain) or one "<>" term per key
// (inverted); larger ones use key lists.
constexpr int kKeyListThreshold = 1000;
// Keys per "in" list: a statement of a few ten kilobytes, well inside every engine's limits.
constexpr std::size_t kKeysPerStatement = 2000;

CString KeyColumn(const wchar_t* pszKeyColumn, int bDefaultKeyColumn, const wchar_t* pszDefault) {
    return bDefaultKeyColumn ? CString(pszDefault) : CString(pszKeyColumn);
}

// " where <column> in (k1, k2, ...)" or "not in": the keys are SQL literals already.
CString KeyListCondition(const wchar_t* pszColumn, bool bNot, const std::vector<CString>& arrKeys,
                         std::size_t nFrom, std::size_t nTo) {
    std::wstring str = L" where ";
    str += pszColumn;
    str += bNot ? L" not in (" : L" in (";
    for (std::size_t i = nFrom; i < nTo; ++i) {
        if (i > nFrom)
            str += L',';
        str += arrKeys[i].str();
    }
    str += L')';
    return CString(std::move(str));
}

std::vector<CString> JobLiterals(const std::vector<int>& arrJobs) {
    std::vector<CString> arr;
    arr.reserve(arrJobs.size());
    for (int n : arrJobs)
        arr.emplace_back(std::to_wstring(n));
    return arr;
}

std::vector<CString> ChunkedInLists(const wchar_t* pszColumn, const std::vector<CString>& arrKeys) {
    std::vector<CString> arr;
    for (std::size_t i = 0; i < arrKeys.size(); i += kKeysPerStatement)
        arr.push_back(KeyListCondition(pszColumn, false, arrKeys, i,
                                       std::min(arrKeys.size(), i + kKeysPerStatement)));
    return arr;
}

// "5, 9-12, 40": the jobs as runs, for a message.
std::wstring DescribeJobs(const std::vector<int>& arrSorted) {
    std::wstring str;
    for (std::size_t i = 0; i < arrSorted.size();) {
        std::size_t j = i;
        while (j + 1 < arrSorted.size() && arrSorted[j + 1] == arrSorted[j] + 1)
            ++j;
        if (!str.empty())
            str += L", ";
        str += std::to_wstring(arrSorted[i]);
        if (j > i)
            str += L"-" + std::to_wstring(arrSorted[j]);
        i = j + 1;
    }
    return str;
}

}  // namespace

int CJobAbstraction::Impl::ReportsApart() {
    // With a write data source the job deletes go there; a report table on either of the two is
    // reached through that connection.
    auto Apart = [this] {
        const CString& strReports = m_appReportDb.source.strDsn;
        return m_nMode == JOB_MODE && strReports.CompareNoCase(m_jobDb.source.strDsn) != 0 &&
               (m_jobWrite.strDsn.IsEmpty() || strReports.CompareNoCase(m_jobWrite.strDsn) != 0);
    };
    // A report connection not made yet is needed now; whether its entry connects or falls back
    // decides where the report rows are.
    if (Apart() && m_appReportDb.nDeferred)
        ConnectWhenNeeded(m_appReportDb);
    return Apart() ? 1 : 0;
}

int CJobAbstraction::Impl::DeleteRefused() {
    const bool bJob = m_nMode == JOB_MODE;
    const DbConnection& db = bJob ? m_jobDb : m_requestDb;
    CString strWhy;
    if (m_bReadOnly)
        strWhy = L"the view is read-only";
    else if (db.source.bReadOnly)
        strWhy = CString(L"the data source ") + db.source.strDsn + L" is read-only";
    else if (ReportsApart() && m_appReportDb.source.bReadOnly)
        strWhy = CString(L"the data source ") + m_appReportDb.source.strDsn +
                 L" of the application report fields is read-only";
    else
        strWhy = FallbackRefusal();
    if (strWhy.IsEmpty())
        return 0;
    m_view.SetLastError(L"HY000", strWhy + L"; nothing was deleted");
    return 1;
}

// A cluster that certifies transactions (Galera) rolls back a delete that met another node's write
// of the same rows, and every engine rolls back the victim of a deadlock; either reports 40001 (or
// PostgreSQL's 40P01), and nothing of the delete stays. Running the same statements again deletes
// no more than the first attempt would have: the conditions are the same texts. Bounded, with a
// growing pause so that the other writer can finish; the last failure is then reported.
int CJobAbstraction::Impl::RunDeleteStatements(
    const DbConnection& db, const std::vector<std::pair<CString, int>>& arrStatements,
    long long& nCounted, std::vector<int>* pCollected) {
    constexpr int kAttempts = 4;
    const std::size_t nCollectedBefore = pCollected ? pCollected->size() : 0;
    for (int nAttempt = 1;; ++nAttempt) {
        if (RunDeleteStatementsOnce(db, arrStatements, nCounted, pCollected))
            return 1;
        CString strState, strMessage;
        m_view.GetLastOdbcError(strState, strMessage);
        const bool bConflict = strState == CString(L"40001") || strState == CString(L"40P01");
        if (!bConflict || arrStatements.empty())
            return 0;
        if (nAttempt == kAttempts) {
            // What the rolled-back statements would have deleted stays; the callers tell what
            // an earlier part of the delete did.
            m_view.SetLastError(strState, strMessage + L" (the delete was rolled back " +
                                              CString(std::to_wstring(kAttempts).c_str()) +
                                              L" times for a conflict with another writer)");
            return 0;
        }
        if (pCollected)
            pCollected->resize(nCollectedBefore);
        std::this_thread::sleep_for(std::chrono::milliseconds(25 << (2 * (nAttempt - 1))));
    }
}

int CJobAbstraction::Impl::RunDeleteStatementsOnce(
    const DbConnection& db, const std::vector<std::pair<CString, int>>& arrStatements,
    long long& nCounted, std::vector<int>* pCollected) {
    // Always a transaction: even a single delete is followed by its row count, and a failure
    // there must not leave the rows deleted under a failed result.
    const bool bTransaction = !arrStatements.empty();
    if (bTransaction) {
        if (!arrStatements.empty())
            m_strSql = arrStatements.front().first;
        if (!m_view.SetAutoCommit(db.Dbc(), 0))
            return 0;
    }
    long long nRows = 0, nReportRows = 0;
    int bOk = 1;
    for (const auto& [strSql, bCounted] : arrStatements) {
        m_strSql = strSql;
        if (!m_view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), strSql)) {
            bOk = 0;
            break;
        }
        if (bCounted < 0) {
            // A key query: the numbers of the jobs the next statement deletes.
            // Only the whole list will do: a job missed here keeps its report rows, and one
            // missed by the query for existing jobs would lose them while it stays.
            CString strText, strOdbc;
            int bEnd = 0;
            while (m_view.GetSqlRecord(db.Stmt(), bEnd) &&
                   m_view.GetSqlColData(db.Stmt(), 1, strText, strOdbc, 0))
                pCollected->push_back(static_cast<int>(std::wcstol(strText.c_str(), nullptr, 10)));
            if (!bEnd) {
                bOk = 0;
                break;
            }
            continue;
        }
        SQLLEN nChanged = 0;
        if (bCounted && !m_view.GetSqlRowCount(db.Stmt(), nChanged)) {
            bOk = 0;
            break;
        }
        (bCounted == 2 ? nReportRows : nRows) += nChanged;
    }
    if (bTransaction) {
        if (bOk)
            bOk = m_view.EndTransaction(db.Dbc(), 1);
        if (!bOk)
            m_view.EndTransaction(db.Dbc(), 0);
        // A connection left out of auto-commit would keep every later read in a transaction of
        // its own, with a snapshot that no longer sees what others commit: one more try.
        if (!m_view.SetAutoCommit(db.Dbc(), 1))
            m_view.SetAutoCommit(db.Dbc(), 1);
    }
    if (bOk) {
        nCounted += nRows;
        m_nLastReportDeleteCount += nReportRows;
    }
    return bOk;
}

int CJobAbstraction::Impl::ExecuteDelete(const std::vector<CString>& arrConditions,
                                         const CString* pUnfilteredRange) {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    if (DeleteRefused())
        return 0;
    if (ReportsApart())
        return DeleteJobsApart(arrConditions, pUnfilteredRange);
    const bool bJob = m_nMode == JOB_MODE;
    std::vector<std::pair<CString, int>> arrStatements;
    for (const CString& strCondition : arrConditions) {
        if (!bJob) {
            arrStatements.emplace_back(CString(L"delete from ") + kRequestTable + strCondition, 1);
            continue;
        }
        CString strMain = CString(L"delete from ") + kJobTable + strCondition;
        if (pUnfilteredRange) {
            // A filter clause names job history columns that the report table lacks: pick the
            // report rows through the job table, before the jobs themselves are gone.
            CString strCompanion(L"delete from ");
            strCompanion += kAppReportTable;
            strCompanion += L" where JOB_NUMBER in (select JOB_NUMBER from ";
            strCompanion += kJobTable;
            strCompanion += strCondition;
            strCompanion += L")";
            arrStatements.emplace_back(strCompanion, 2);
            arrStatements.emplace_back(strMain, 1);
        } else {
            arrStatements.emplace_back(strMain, 1);
            arrStatements.emplace_back(CString(L"delete from ") + kAppReportTable + strCondition,
                                       2);
        }
    }
    const DbConnection* pDb = DeleteTarget();
    if (pDb == nullptr)
        return 0;
    long long nCounted = 0;
    const int bOk = RunDeleteStatements(*pDb, arrStatements, nCounted);
    m_nLastDeleteCount = nCounted;
    return bOk;
}

int CJobAbstraction::Impl::DeleteJobsApart(const std::vector<CString>& arrConditions,
                                           const CString* pUnfilteredRange) {
    // 1. The jobs, and under the same condition in the same transaction, their numbers.
    std::vector<std::pair<CString, int>> arrStatements;
    for (const CString& strCondition : arrConditions) {
        arrStatements.emplace_back(CString(L"select JOB_NUMBER from ") + kJobTable + strCondition,
                                   -1);
        arrStatements.emplace_back(CString(L"delete from ") + kJobTable + strCondition, 1);
    }
    const DbConnection* pDb = DeleteTarget();
    if (pDb == nullptr)
        return 0;
    std::vector<int> arrJobs;
    long long nCounted = 0;
    if (!RunDeleteStatements(*pDb, arrStatements, nCounted, &arrJobs))
        return 0;
    m_nLastDeleteCount = nCounted;

    // 2. Report rows left behind by an earlier delete whose second part failed: rows under the
    // same key condition whose job is gone. A condition the report table cannot answer (one on
    // job history columns) finds none.
    // The report connection itself, or a private one where it is shared (null: cannot be made).
    DbConnection* const pRep = DeleteConnection(m_appReportDb);
    DbConnection& rep = pRep ? *pRep : m_appReportDb;
    std::set<int> setJobs(arrJobs.begin(), arrJobs.end());
    std::vector<int> arrCandidates;
    std::vector<CString> arrSweep =
        pUnfilteredRange ? std::vector<CString>{*pUnfilteredRange} : arrConditions;
    for (const CString& strCondition : arrSweep) {
        m_strSql = CString(L"select distinct JOB_NUMBER from ") + kAppReportTable + strCondition;
        if (!pRep || !m_view.ExecuteSql(rep.Env(), rep.Dbc(), rep.Stmt(), m_strSql))
            continue;
        CString strText, strOdbc;
        int bNull = 0;
        while (m_view.GetSqlRecord(rep.Stmt()) &&
               m_view.GetSqlColData(rep.Stmt(), 1, strText, strOdbc, 0, bNull)) {
            const int nJob = static_cast<int>(std::wcstol(strText.c_str(), nullptr, 10));
            if (!bNull && setJobs.insert(nJob).second)
                arrCandidates.push_back(nJob);
        }
    }
    if (!arrCandidates.empty()) {
        std::vector<int> arrExisting;
        std::vector<std::pair<CString, int>> arrQueries;
        for (const CString& strCondition : ChunkedInLists(kJobNumber, JobLiterals(arrCandidates)))
            arrQueries.emplace_back(CString(L"select JOB_NUMBER from ") + kJobTable + strCondition,
                                    -1);
        long long nNone = 0;
        if (RunDeleteStatements(*pDb, arrQueries, nNone, &arrExisting)) {
            for (int n : arrExisting)
                setJobs.erase(n);
        } else {
            for (int n : arrCandidates)
                setJobs.erase(n);  // not known to be orphans: leave them
        }
        for (int n : arrJobs)
            setJobs.insert(n);
    }
    if (setJobs.empty())
        return 1;

    // 3. The report rows of those jobs, in one transaction on their own connection.
    const std::vector<int> arrSorted(setJobs.begin(), setJobs.end());
    std::vector<std::pair<CString, int>> arrReportDeletes;
    for (const CString& strCondition : ChunkedInLists(kJobNumber, JobLiterals(arrSorted)))
        arrReportDeletes.emplace_back(CString(L"delete from ") + kAppReportTable + strCondition, 2);
    long long nReportRows = 0;
    if (pRep && RunDeleteStatements(rep, arrReportDeletes, nReportRows))
        return 1;
    CString strState, strMessage;
    m_view.GetLastOdbcError(strState, strMessage);
    if (!pRep || !rep.Link().bConnected)
        strMessage = L"the data source is not connected";
    m_view.SetLastError(strState.IsEmpty() ? CString(L"HY000") : strState,
                        L"the job records were deleted, but the application report fields of job" +
                            std::wstring(arrSorted.size() == 1 ? L" " : L"s ") +
                            DescribeJobs(arrSorted) + L" remain on the data source " +
                            rep.source.strDsn.str() + L" (" + strMessage.str() +
                            L"); delete the same records again to remove them");
    return 0;
}

int CJobAbstraction::Impl::AppendRangeFilter(CString& strCondition) {
    // The clause names the columns of the history it was built for.
    const int bClause =
        ((m_nFilterClauseMode == JOB_MODE) != (m_nMode == JOB_MODE) || m_nFilterClauseMode == 0)
            ? ConstructFilterClause()
            : FilterClauseUsable();
    // Without its filter the range would take records the user did not choose.
    if (!bClause)
        return -1;
    if (m_strFilterClause.IsEmpty())
        return 0;
    strCondition += L" and ";
    strCondition += m_strFilterClause;
    return 1;
}

int CJobAbstraction::Impl::DeleteAllRecords(const wchar_t* pszCondition) {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    return ExecuteDelete({CString(pszCondition)}, nullptr);
}

int CJobAbstraction::Impl::DeleteRecord(int nKey, const wchar_t* pszKeyColumn,
                                        int bDefaultKeyColumn) {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    const CString strCondition = L" where " +
                                 KeyColumn(pszKeyColumn, bDefaultKeyColumn, kJobNumber) + L"=" +
                                 std::to_wstring(nKey);
    return ExecuteDelete({strCondition}, nullptr);
}

int CJobAbstraction::Impl::DeleteRecord(CString strKey, const wchar_t* pszKeyColumn,
                                        int bDefaultKeyColumn) {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    if (!AcceptText(strKey, L"the key to delete", kNothingDeleted))
        return 0;
    const CString strCondition = L" where " +
                                 KeyColumn(pszKeyColumn, bDefaultKeyColumn, kRequestId) + L"='" +
                                 QuoteText(strKey, m_nMode) + L"'";
    return ExecuteDelete({strCondition}, nullptr);
}

int CJobAbstraction::Impl::DeleteRecords(int nUpper, int nLower, int bIncludeBounds,
                                         const wchar_t* pszKeyColumn, int bDefaultKeyColumn) {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    const CString strColumn = KeyColumn(pszKeyColumn, bDefaultKeyColumn, kJobNumber);
    CString strCondition = L" where " + strColumn + (bIncludeBounds ? L">=" : L">") +
                           std::to_wstring(nLower) + L" and " + strColumn +
                           (bIncludeBounds ? L"<=" : L"<") + std::to_wstring(nUpper);
    const CString strRange = strCondition;
    const int bFiltered = AppendRangeFilter(strCondition);
    if (bFiltered < 0)
        return 0;
    return ExecuteDelete({strCondition}, bFiltered ? &strRange : nullptr);
}

int CJobAbstraction::Impl::DeleteRecords(CString strUpper, CString strLower, int bIncludeBounds,
                                         const wchar_t* pszKeyColumn, int bDefaultKeyColumn) {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    if (!AcceptText(strLower, L"the lower bound of the range", kNothingDeleted) ||
        !AcceptText(strUpper, L"the upper bound of the range", kNothingDeleted))
        return 0;
    const CString strColumn = KeyColumn(pszKeyColumn, bDefaultKeyColumn, kRequestId);
    CString strCondition = L" where " + strColumn + (bIncludeBounds ? L">='" : L">'") +
                           QuoteText(strLower, m_nMode) + L"' and " + strColumn +
                           (bIncludeBounds ? L"<='" : L"<'") + QuoteText(strUpper, m_nMode) + L"'";
    const CString strRange = strCondition;
    const int bFiltered = AppendRangeFilter(strCondition);
    if (bFiltered < 0)
        return 0;
    return ExecuteDelete({strCondition}, bFiltered ? &strRange : nullptr);
}

namespace {

// "YYYY-MM-DD HH:MM:SS": the only text that may stand inside a time literal of a span.
bool IsOdbcTimeText(const CString& strTime) {
    constexpr std::wstring_view kShape = L"0000-00-00 00:00:00";  // 0: a digit
    const std::wstring& s = strTime.str();
    if (s.size() != kShape.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool bOk = kShape[i] == L'0' ? (s[i] >= L'0' && s[i] <= L'9') : s[i] == kShape[i];
        if (!bOk)
            return false;
    }
    return true;
}

}  // namespace

// Requests between two records, both included, in the list's order: the pair (SUBMIT_TIME,
// REQUEST_ID) at or above the lower record's and at or below the upper's. Which of the two is the
// upper is left to the database, whose order of ids it is: either reading of the pair holds.
int CJobAbstraction::Impl::RequestSpanCondition(const CString& strTimeA, const CString& strIdA,
                                                const CString& strTimeB, const CString& strIdB,
                                                CString& strCondition) {
    if (m_nMode != REQUEST_MODE || !IsOdbcTimeText(strTimeA) || !IsOdbcTimeText(strTimeB))
        return 0;
    if (!AcceptText(strIdA, L"the request id of one end of the span") ||
        !AcceptText(strIdB, L"the request id of one end of the span"))
        return 0;
    const std::wstring strA = QuoteText(strIdA, m_nMode).str();
    const std::wstring strB = QuoteText(strIdB, m_nMode).str();
    auto Between = [](const CString& strLowTime, const std::wstring& strLowId,
                      const CString& strHighTime, const std::wstring& strHighId) {
        const std::wstring strLow = L"{ts '" + strLowTime.str() + L"'}";
        const std::wstring strHigh = L"{ts '" + strHighTime.str() + L"'}";
        return L"(SUBMIT_TIME>=" + strLow + L" and SUBMIT_TIME<=" + strHigh +
               L" and (SUBMIT_TIME>" + strLow + L" or REQUEST_ID>='" + strLowId +
               L"') and (SUBMIT_TIME<" + strHigh + L" or REQUEST_ID<='" + strHighId + L"'))";
    };
    strCondition = L" where (" + Between(strTimeA, strA, strTimeB, strB) + L" or " +
                   Between(strTimeB, strB, strTimeA, strA) + L")";
    return AppendRangeFilter(strCondition) < 0 ? 0 : 1;
}

int CJobAbstraction::Impl::CountRequestSpan(CString strTimeA, CString strIdA, CString strTimeB,
                                            CString strIdB) {
    CallerOperation op(*this);
    CString strCondition;
    if (!op || !RequestSpanCondition(strTimeA, strIdA, strTimeB, strIdB, strCondition))
        return 0;
    m_strSql = CString(L"select count(*) from ") + kRequestTable + strCondition;
    const DbTarget& target = op.Target();
    int nCount = 0;
    if (!m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), m_strSql) ||
        !m_view.GetSqlResult(target.Stmt(), nCount))
        nCount = 0;
    return nCount;
}

int CJobAbstraction::Impl::DeleteRequestSpan(CString strTimeA, CString strIdA, CString strTimeB,
                                             CString strIdB) {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    CString strCondition;
    if (!RequestSpanCondition(strTimeA, strIdA, strTimeB, strIdB, strCondition))
        return 0;
    return ExecuteDelete({strCondition}, nullptr);
}

// The listed keys of the selection as SQL literals of the mode, sorted and without repeats.
std::vector<CString> CJobAbstraction::Impl::SelectionLiterals() const {
    std::vector<CString> arrKeys;
    if (m_nMode == JOB_MODE) {
        for (UINT nJob : m_arrUIntSelection)
            arrKeys.emplace_back(std::to_wstring(static_cast<int>(nJob)));
    } else {
        for (const CString& strId : m_arrStringSelection)
            arrKeys.push_back(CString(L"'") + QuoteText(strId, m_nMode) + L"'");
    }
    std::sort(arrKeys.begin(), arrKeys.end());
    arrKeys.erase(std::unique(arrKeys.begin(), arrKeys.end()), arrKeys.end());
    return arrKeys;
}

int CJobAbstraction::Impl::DeleteSelectedRecords() {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    const bool bJob = m_nMode == JOB_MODE;
    // Every listed id is looked at before the first statement: a refused one fails the whole
    // delete, not the keys after it.
    if (!bJob)
        for (const CString& strId : m_arrStringSelection)
            if (!AcceptText(strId, L"a request id of the selection", kNothingDeleted))
                return 0;
    const int nListed = bJob ? m_arrUIntSelection.GetSize() : m_arrStringSelection.GetSize();
    if (nListed >= kKeyListThreshold) {
        const std::vector<CString> arrKeys = SelectionLiterals();
        const wchar_t* pszColumn = bJob ? kJobNumber : kRequestId;
        // All but the listed: one statement, since the exclusions of one list cannot be split
        // into statements that each exclude only a part.
        if (m_nSelectionState != 0)
            return ExecuteDelete({KeyListCondition(pszColumn, true, arrKeys, 0, arrKeys.size())},
                                 nullptr);
        return ExecuteDelete(ChunkedInLists(pszColumn, arrKeys), nullptr);
    }
    if (m_nSelectionState == 0) {
        // One statement per key (in job mode with its report rows), all in one transaction: a
        // failure part way leaves every selected record.
        if (nListed == 0)
            return 0;
        std::vector<CString> arrConditions;
        arrConditions.reserve(static_cast<std::size_t>(nListed));
        if (bJob) {
            for (UINT nJob : m_arrUIntSelection)
                arrConditions.push_back(CString(L" where ") + kJobNumber + L"=" +
                                        std::to_wstring(static_cast<int>(nJob)));
        } else {
            for (const CString& strId : m_arrStringSelection)
                arrConditions.push_back(CString(L" where ") + kRequestId + L"='" +
                                        QuoteText(strId, m_nMode) + L"'");
        }
        return ExecuteDelete(arrConditions, nullptr);
    }
    std::wstring strCondition;
    const wchar_t* pszJoin = L" where ";
    if (bJob) {
        for (UINT nJob : m_arrUIntSelection) {
            strCondition += pszJoin;
            strCondition += kJobNumber;
            strCondition += L"<>" + std::to_wstring(static_cast<int>(nJob));
            pszJoin = L" and ";
        }
    } else {
        for (const CString& strId : m_arrStringSelection) {
            strCondition += pszJoin;
            strCondition += kRequestId;
            strCondition += L"<>'" + QuoteText(strId, m_nMode).str() + L"'";
            pszJoin = L" and ";
        }
    }
    return ExecuteDelete({CString(std::move(strCondition))}, nullptr);
}

int CJobAbstraction::Impl::DeleteFilteredExceptSelection() {
    m_nLastDeleteCount = 0;
    m_nLastReportDeleteCount = 0;
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    const bool bJob = m_nMode == JOB_MODE;
    const std::vector<CString> arrKeys = SelectionLiterals();
    // One statement: the filter and the exceptions together, so that a failure on any row leaves
    // every row in place. Split into ranges or statements, an interruption would leave some of
    // them deleted and others not.
    CString strCondition = arrKeys.empty() ? CString(L" where 1=1")
                                           : KeyListCondition(bJob ? kJobNumber : kRequestId, true,
                                                              arrKeys, 0, arrKeys.size());
    AppendRangeFilter(strCondition);
    // The clause names job history columns: the report rows go by the jobs' numbers. Report rows
    // left by an earlier delete are looked for under the same condition, which the report table
    // answers only when the filter is on job numbers alone.
    return ExecuteDelete({strCondition}, &strCondition);
}

int CJobAbstraction::Impl::IsReadOnly() const {
    const DbConnection& db = m_nMode == JOB_MODE ? m_jobDb : m_requestDb;
    return (m_bReadOnly || db.source.bReadOnly) ? 1 : 0;
}
