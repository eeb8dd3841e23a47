// Connecting the job, request and application report databases from the configuration, with the
// default data source for any that the configuration does not name or that fails to connect; and
// connecting one again after its connection was lost. Every connect, first or again, read or
// write, goes through ConnectOne, so each new connection gets the same per-connection settings.
#include <string.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <new>

#include "histview/outside/Blowfish.h"
#include "histview/outside/ScPlugin.h"
#include "job_view/caller_operation.h"
#include "job_view/connection_helpers.h"
#include "job_view/view_impl.h"

using histview::detail::Wipe;

namespace {

constexpr wchar_t kSubsystem[] = L"AgentSS0_12";
constexpr wchar_t kDefaultDsn[] = L"QRNReportsDB";
}  // namespace

void CJobAbstraction::Impl::ConnectOne(DbConnection& db) {
    // An entry that names several data sources (a cluster's nodes, or a primary and its standbys)
    // tries them in their order and stays on the first that answers; the ones that did not answer
    // are told in the last error, under 01000 when one did.
    if (db.source.arrDsns.size() > 1) {
        CString strRefused;
        for (const CString& strDsn : db.source.arrDsns) {
            db.source.strDsn = strDsn;
            ConnectOneSource(db);
            if (db.Link().bConnected)
                break;
            strRefused +=
                (strRefused.IsEmpty() ? L"" : L"; ") + strDsn + L": " + LastConnectError();
        }
        if (!db.Link().bConnected) {
            CString strState, strMessage;
            m_view.GetLastOdbcError(strState, strMessage);
            db.source.strDsn = db.source.arrDsns.front();
            m_view.SetLastError(strState,
                                L"none of the data sources answered (" + strRefused + L")");
        } else if (!strRefused.IsEmpty()) {
            m_view.SetLastError(
                L"01000", L"connected to " + db.source.strDsn + L"; before it, " + strRefused);
        }
        return;
    }
    ConnectOneSource(db);
}

void CJobAbstraction::Impl::ConnectOneSource(DbConnection& db) {
    // The link releases first whatever an earlier entry of the same type or a failed attempt left.
    db.Link().bCancelSafe = 0;
    db.Link().bBackslashEscapes = 0;
    db.Link().bWholeResults = 0;
    db.Link().strSettings.Empty();
    CString strDriverReport;
    const CString strOptions = DriverOptions(db, strDriverReport);
    // The plain password and the key live only for this connect.
    CString strPassword;
    {
        CString strKey;
        if (db.source.strKeyFile.IsEmpty() ||
            !ScPlugin::ReadPasswordKey(db.source.strKeyFile, strKey) ||
            !Blowfish::Decrypt(strKey, db.source.strStoredPassword, strPassword))
            strPassword = db.source.strStoredPassword;  // not stored encrypted: used as it is
        Wipe(strKey);
    }
    db.Link().bConnected = db.Link().odbc.Connect(m_view, db.source.strDsn, db.source.strUser,
                                                  strPassword, strOptions);
    Wipe(strPassword);
    if (db.Link().bConnected) {
        db.Link().bCancelSafe = CAbstraction::IsCancelSafe(db.Dbc());
        ApplyLiteralRules(db);
        db.Link().strSettings += strDriverReport;
    } else {
        db.Link().bWholeResults = 0;
    }
}

namespace {

// The library file of a data source's driver: its Driver key is either a path or the name of a
// section of odbcinst.ini. Lower case, for matching.
std::wstring DriverLibrary(const CString& strDsn, CString& strDriverName) {
    CString strDriver;
    CAbstraction::GetDataSourceSetting(strDsn, L"Driver", strDriver);
    strDriverName = strDriver;
    CString strLibrary = strDriver;
    if (strDriver.str().find(L'/') == std::wstring::npos)
        CAbstraction::GetDriverSetting(strDriver, L"Driver", strLibrary);
    std::wstring str = strLibrary.str();
    for (wchar_t& c : str)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return str;
}

}  // namespace

// psqlODBC by default reads a statement's whole result into memory before the first row is
// fetched: a page statement on a large history would move hundreds of megabytes. With a declared
// cursor and a small fetch size it reads only the rows fetched, and the statement texts stay the
// same. The data source's (or its driver section's) own setting wins; the view adds only what they
// leave unset.
CString CJobAbstraction::Impl::DriverOptions(DbConnection& db, CString& strReport) {
    strReport.Empty();
    CString strDriverName;
    if (DriverLibrary(db.source.strDsn, strDriverName).find(L"psqlodbc") == std::wstring::npos)
        return CString();
    struct Option {
        const wchar_t* pszKey;
        const wchar_t* pszBest;
    };
    CString strOptions;
    CString strUseDeclareFetch;
    for (const Option& o : {Option{L"UseDeclareFetch", L"1"}, Option{L"Fetch", L"100"}}) {
        CString strValue;
        const wchar_t* pszWhere = L"the data source";
        if (!CAbstraction::GetDataSourceSetting(db.source.strDsn, o.pszKey, strValue)) {
            pszWhere = L"the driver's section";
            if (!CAbstraction::GetDriverSetting(strDriverName, o.pszKey, strValue)) {
                pszWhere = L"set by the view";
                strValue = o.pszBest;
                strOptions += CString(o.pszKey) + L"=" + strValue + L";";
            }
        }
        strValue.TrimLeft();
        strValue.TrimRight();
        if (CString(o.pszKey) == CString(L"UseDeclareFetch"))
            strUseDeclareFetch = strValue;
        strReport +=
            L"driver option: " + CString(o.pszKey) + L"=" + strValue + L" (" + pszWhere + L")\n";
    }
    // psqlODBC reads anything but 1 as off.
    if (strUseDeclareFetch != CString(L"1")) {
        db.Link().bWholeResults = 1;
        strReport +=
            L"paging: every statement's whole result is read into memory "
            L"(UseDeclareFetch is off)\n";
    }
    return strOptions;
}

int CJobAbstraction::Impl::GetConnectionSettings(int nDatabase, CString& strSettings,
                                                 int& bWholeResults) {
    strSettings.Empty();
    bWholeResults = 0;
    DbConnection& db = nDatabase == 0 ? m_jobDb : nDatabase == 1 ? m_requestDb : m_appReportDb;
    // The settings are those of the connection as it is made.
    const CallerOperation op(*this, CallerOperation::Use::Locks, [&] { ConnectWhenNeeded(db); });
    if (!op)
        return 0;
    if (db.Link().bConnected) {
        strSettings = db.Link().strSettings;
        bWholeResults = db.Link().bWholeResults;
    }
    return 1;
}

// Every text literal of the library is written as the standard form: single quotes doubled, a
// backslash an ordinary character. MariaDB and MySQL read a backslash as an escape unless the
// session's sql_mode holds NO_BACKSLASH_ESCAPES, and PostgreSQL does while
// standard_conforming_strings is off; there a name like x\' would end its literal early. So each
// connection is put into the standard rules, and where that fails the quoting doubles backslashes
// for it (QuoteText).
void CJobAbstraction::Impl::ApplyLiteralRules(DbConnection& db) {
    CString strDbms, strVersion;
    m_view.GetDbmsName(db.Dbc(), strDbms, strVersion);
    CString strDriver, strDriverVersion;
    m_view.GetDriverName(db.Dbc(), strDriver, strDriverVersion);
    db.Link().strSettings = L"engine: " + strDbms + L" " + strVersion + L"\n";
    db.Link().strSettings += L"driver: " + strDriver + L" " + strDriverVersion + L"\n";

    std::wstring strLower = strDbms.str();
    for (wchar_t& c : strLower)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    const wchar_t* pszSet = nullptr;
    const wchar_t* pszRule = nullptr;
    if (strLower.find(L"mariadb") != std::wstring::npos ||
        strLower.find(L"mysql") != std::wstring::npos) {
        pszSet = L"set session sql_mode = concat(@@session.sql_mode, ',NO_BACKSLASH_ESCAPES')";
        pszRule = L"sql_mode NO_BACKSLASH_ESCAPES";
    } else if (strLower.find(L"postgres") != std::wstring::npos) {
        pszSet = L"set standard_conforming_strings = on";
        pszRule = L"standard_conforming_strings on";
    }
    if (pszSet == nullptr) {
        db.Link().strSettings += L"literals: standard (quotes doubled)\n";
        return;
    }
    if (m_view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), pszSet)) {
        db.Link().strSettings += L"literals: " + CString(pszRule) + L" (quotes doubled)\n";
    } else {
        db.Link().bBackslashEscapes = 1;
        db.Link().strSettings += L"literals: backslash escapes (" + CString(pszRule) +
                                 L" could not be set; quotes and backslashes doubled)\n";
    }
    // PostgreSQL compiles a statement whose estimate passes jit_above_cost; the estimate of a
    // page on a history of millions grows past it although the page reads twenty rows, and the
    // compilation then costs a hundred times the page (60 ms against 0.7 on 10M requests, over a
    // second on a partitioned history). The view's statements gain nothing from it.
    if (strLower.find(L"postgres") != std::wstring::npos) {
        if (m_view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), L"set jit = off"))
            db.Link().strSettings += L"server setting: jit off (set by the view)\n";
        else
            db.Link().strSettings +=
                L"server setting: jit as the server has it (jit = off could not "
                L"be set)\n";
    }
}

CString CJobAbstraction::Impl::QuoteText(const CString& strText, unsigned int nMode) const {
    const DbConnection* pDb = nMode == JOB_MODE ? &m_jobDb : &m_requestDb;
    if (!pDb->Link().bBackslashEscapes)
        return strText.QuoteDoubled();
    CString strOut;
    for (wchar_t c : strText.str()) {
        if (c == L'\'' || c == L'\\')
            strOut += c;
        strOut += c;
    }
    return strOut;
}

void CJobAbstraction::Impl::ReconnectIfLost() {
    for (DbConnection* pDb : {&m_jobDb, &m_requestDb, &m_appReportDb}) {
        if (m_view.TakeConnectionLost(pDb->Dbc(), pDb->Stmt()))
            pDb->Link().bReconnect = 1;
        if (!pDb->Link().bReconnect)
            continue;
        CString strState, strMessage;
        m_view.GetLastOdbcError(strState, strMessage);
        const CString strLostDsn = pDb->source.strDsn;
        ConnectOne(*pDb);  // a shared one once for all its views: the lock is held
        if (pDb->Link().bConnected) {
            pDb->Link().bReconnect = 0;
            // With several data sources the one that answered may be another than was lost.
            const CString strWhere =
                pDb->source.strDsn == strLostDsn ? CString() : L" to " + pDb->source.strDsn;
            m_view.SetLastError(L"01000", L"the connection to " + strLostDsn +
                                              L" was lost and has been made again" + strWhere +
                                              L" (" + strState + L" " + strMessage + L")");
        } else {
            // Once per request: the next one tries again, the server may be back by then.
            m_view.GetLastOdbcError(strState, strMessage);
            m_view.SetLastError(strState, L"the connection to " + strLostDsn +
                                              L" was lost and could not be made again: " +
                                              strMessage);
        }
    }
    // A lost write connection is made again by the next delete that needs it.
    for (WriteSource* pWrite : {&m_jobWrite, &m_requestWrite, &m_reportWrite}) {
        DbConnection& db = pWrite->db;
        if (m_view.TakeConnectionLost(db.Dbc(), db.Stmt())) {
            db.Link().odbc.Disconnect(m_view);
            db.Link().bConnected = 0;
        }
    }
}

void CJobAbstraction::Impl::ConnectDb() {
    std::unique_ptr<ScPlugin> pPlugin(new (std::nothrow) ScPlugin(TRUE));
    // A file that exists but cannot be used sends every database to the default: a fall-back, as
    // opposed to a deployment without a file, which means the default.
    CString strConfigProblem;
    bool bConfigFailed = false;
    CString strJobFailure;  // why the last job history entry failed to connect
    const long long nStatus = pPlugin ? pPlugin->SelectSubsystem(kSubsystem, 0) : -1;
    if (pPlugin && nStatus != 0 && pPlugin->HasConfigFile()) {
        bConfigFailed = true;
        std::wstring str = pPlugin->GetLastProblem().str();
        std::replace(str.begin(), str.end(), L'\n', L';');
        strConfigProblem = L"configuration " + CString(pPlugin->GetBaseTable()) + L": " + str;
    }
    if (pPlugin && nStatus == 0) {
        auto pList = std::make_unique<ScPluginList>();
        if (pPlugin->GetUserDRTypes(*pList) == 0) {
            CString strKeyFile;
            pPlugin->GetPasswordKeyFile(strKeyFile);  // no key file: passwords are used as stored
            for (const std::unique_ptr<ScPlugin>& pEntry : *pList) {
                if (!pEntry)
                    continue;
                CString strType = pEntry->GetDetailType();
                strType.TrimRight();
                DbConnection* pDb = nullptr;
                if (strType == CString(L"RequestHistory"))
                    pDb = &m_requestDb;
                else if (strType == CString(L"JobHistory"))
                    pDb = &m_jobDb;
                else if (strType == CString(L"App_Report_Field"))
                    pDb = &m_appReportDb;
                if (!pDb)
                    continue;
                pDb->source =
                    DbSource{pEntry->GetDetailDSN(),      pEntry->GetDetailUser(),
                             pEntry->GetDetailPassword(), strKeyFile,
                             pEntry->GetDetailReadOnly(), pEntry->GetDetailDeleteOnFallback(),
                             pEntry->GetDetailDSNs()};
                // Only the job history connects now; the other two when first needed (the last
                // entry of their type is the one that connects then).
                if (pDb == &m_jobDb) {
                    ConnectRead(*pDb);
                    strJobFailure = pDb->Link().bConnected ? CString() : LastConnectError();
                } else {
                    pDb->nDeferred = 1;
                }
                RememberWriteSource(*pDb, *pEntry);
            }
        }
        pList.reset();  // the entries are ours to destroy, whatever the status
    }
    pPlugin.reset();

    const CString* pConfigProblem = bConfigFailed ? &strConfigProblem : nullptr;
    for (DbConnection* pDb : {&m_requestDb, &m_jobDb, &m_appReportDb}) {
        if (pDb != &m_jobDb) {
            if (!pDb->nDeferred)
                UseDefaultSource(*pDb, pConfigProblem);
            pDb->nDeferred = pDb->nDeferred ? pDb->nDeferred : 2;
            continue;
        }
        if (!pDb->Link().bConnected) {
            // An entry was tried when its data source is named; else there was none to try.
            const bool bEntryFailed = !pDb->source.strDsn.IsEmpty();
            UseDefaultSource(*pDb, bEntryFailed ? &strJobFailure : pConfigProblem);
            ConnectRead(*pDb);
        }
    }
}

void CJobAbstraction::Impl::UseDefaultSource(DbConnection& db, const CString* pWhy) {
    // The write source belonged to the entry that failed, not to the default.
    if (WriteSource* pWrite = WriteSourceOf(db))
        ForgetWriteSource(*pWrite);
    if (pWhy) {
        db.bFellBack = 1;
        db.strFallbackFrom = db.source.strDsn;
        db.strFallbackReason = *pWhy;
    }
    // The default data source keeps the entry's read-only setting: a failing entry must not open
    // its history to deletes through the fall-back.
    db.source =
        DbSource{kDefaultDsn, L"", L"", L"", db.source.bReadOnly, db.source.bDeleteOnFallback};
}

CString CJobAbstraction::Impl::LastConnectError() const {
    CString strState, strMessage;
    m_view.GetLastOdbcError(strState, strMessage);
    CString str = strState;
    if (!strMessage.IsEmpty())
        str += (str.IsEmpty() ? L"" : L" ") + strMessage;
    return str.IsEmpty() ? CString(L"the connection failed") : str;
}

int CJobAbstraction::Impl::GetConnectionFallback(int nDatabase, CString& strFailedDsn,
                                                 CString& strReason) {
    strFailedDsn.Empty();
    strReason.Empty();
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return -1;
    DbConnection& db = nDatabase == 0 ? m_jobDb : nDatabase == 1 ? m_requestDb : m_appReportDb;
    // A deferred entry falls back only when it is tried.
    ConnectModeDb();
    ConnectWhenNeeded(db);
    if (!db.bFellBack)
        return 0;
    strFailedDsn = db.strFallbackFrom;
    strReason = db.strFallbackReason;
    return 1;
}

// The records a delete on a fallen-back connection removes are those of the default data source,
// not of the database the configuration names: a delete the user did not choose.
CString CJobAbstraction::Impl::FallbackRefusal() {
    const bool bJob = m_nMode == JOB_MODE;
    const DbConnection& db = bJob ? m_jobDb : m_requestDb;
    const DbConnection* pFellBack = nullptr;
    const wchar_t* pszWhat = bJob ? L"the job history" : L"the request history";
    if (db.bFellBack) {
        pFellBack = &db;
    } else if (bJob) {
        // The report rows of a job delete go to the report connection when it is apart; one that
        // fell back and is not apart would take them from the job's data source instead of its
        // own. Either way they would not be the configured ones.
        ReportsApart();
        if (m_appReportDb.bFellBack) {
            pFellBack = &m_appReportDb;
            pszWhat = L"the application report fields";
        }
    }
    if (!pFellBack || m_bDeleteOnFallback || pFellBack->source.bDeleteOnFallback)
        return CString();
    CString strWhy = CString(pszWhat) + L" fell back to the data source " +
                     pFellBack->source.strDsn + L" because ";
    if (pFellBack->strFallbackFrom.IsEmpty())
        strWhy += L"the configuration could not be used (" + pFellBack->strFallbackReason + L")";
    else
        strWhy += L"its data source " + pFellBack->strFallbackFrom + L" failed (" +
                  pFellBack->strFallbackReason + L")";
    return strWhy + L"; deletes do not follow a fall-back unless it is allowed";
}

int CJobAbstraction::Impl::IsFallbackDeleteRefused(CString& strWhy) {
    strWhy = FallbackRefusal();
    return strWhy.IsEmpty() ? 0 : 1;
}

CString CJobAbstraction::Impl::GetDataSourceName() const {
    return (m_nMode == JOB_MODE ? m_jobDb : m_requestDb).source.strDsn;
}

void CJobAbstraction::Impl::DisconnectDb() {
    // Handles are released whether or not the last attempt connected; bConnected keeps telling
    // how the last attempt went.
    for (DbConnection* pDb : {&m_requestDb, &m_jobDb, &m_appReportDb}) {
        LeaveShared(*pDb);
        if (pDb->own.odbc.HasHandles())
            pDb->own.odbc.Disconnect(m_view);
    }
    ForgetWriteSource(m_jobWrite);
    ForgetWriteSource(m_requestWrite);
    ForgetWriteSource(m_reportWrite);
}

// Nothing held in the database between calls. A read that stops before the end of its result, a
// one-row aggregate, or a driver's declared cursor would otherwise keep a read lock, a snapshot or
// a transaction until the next statement on the connection (on SQLite the WAL snapshot that
// stands in the writer's way), and the program that writes the history would wait on the view
// while it idles. So every operation ends its last read by releasing the statement, which
// replaces the link's statement; nothing keeps the old one, since every use asks the link.
void CJobAbstraction::Impl::ReleaseStatementOf(DbConnection& db) {
    DbLink& link = db.Link();
    if (link.odbc.GetStmtHandle() == nullptr)
        return;
    // The destructor may be cancelling the worker's statement on the caller's thread.
    CMutexLock lock(m_mtxStatementRelease);
    if (const DbConnection* pPage = m_notifiedPage.Connection(); pPage && &pPage->Link() == &link)
        m_notifiedPage.Forget();
    link.odbc.ReleaseStatement(m_view);
    // Without a statement the connection can run nothing: the next request makes it again.
    if (link.odbc.GetStmtHandle() == nullptr)
        link.bReconnect = 1;
    if (m_pFetchDb != nullptr && &m_pFetchDb->Link() == &link)
        m_pFetchDb = nullptr;
}

void CJobAbstraction::Impl::ReleaseAllStatements() {
    for (DbConnection* pDb : {&m_jobDb, &m_requestDb, &m_appReportDb})
        ReleaseStatementOf(*pDb);
}

void CJobAbstraction::Impl::ReleaseNotifiedPage() {
    HeldStatement page;
    {
        CMutexLock lock(m_mtxStatementRelease);
        page = std::move(m_notifiedPage);
    }
    page.Release();  // nothing when the connection has no statement left to release
}
