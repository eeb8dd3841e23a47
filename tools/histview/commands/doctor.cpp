// `histview doctor`: each step from the configuration to the first page, checked and told with what
// to fix.
#include "commands/commands.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <sstream>

#include "commands/common.h"
#include "shared/audit_log.h"
#include "shared/text.h"

namespace histview_cli {

namespace {

// The checks as they are made: one line each (and its fix) on a table, collected for JSON.
class Report {
  public:
    explicit Report(Format eFormat) : m_eFormat(eFormat) {}

    void Ok(const std::wstring& s) { Add(L"ok", s, L""); }
    void Warn(const std::wstring& s, const std::wstring& fix) { Add(L"warn", s, fix); }
    void Fail(const std::wstring& s, const std::wstring& fix) {
        ++m_nProblems;
        Add(L"fail", s, fix);
    }
    // The summary (JSON: every check); the exit code.
    int Finish() const {
        if (m_eFormat == Format::Json) {
            std::wstring str =
                L"{\"problems\": " + std::to_wstring(m_nProblems) + L", \"checks\": [";
            for (std::size_t i = 0; i < m_arrChecks.size(); ++i)
                str +=
                    std::wstring(i ? L"," : L"") + L"\n {\"level\": " +
                    JsonString(m_arrChecks[i].pszLevel) + L", \"check\": " +
                    JsonString(m_arrChecks[i].strWhat) + L", \"fix\": " +
                    (m_arrChecks[i].strFix.empty() ? L"null" : JsonString(m_arrChecks[i].strFix)) +
                    L"}";
            Write(stdout, str + L"\n]}\n");
        } else {
            Write(stdout, m_nProblems
                              ? L"\n" + std::to_wstring(m_nProblems) + L" problem(s) found.\n"
                              : L"\nAll checks passed.\n");
        }
        return m_nProblems ? EXIT_NO_DATABASE : EXIT_OK;
    }

  private:
    struct Check {
        const wchar_t* pszLevel;
        std::wstring strWhat, strFix;
    };
    void Add(const wchar_t* pszLevel, const std::wstring& s, const std::wstring& fix) {
        m_arrChecks.push_back({pszLevel, s, fix});
        if (m_eFormat == Format::Json)
            return;
        std::wstring strTag = pszLevel;
        if (strTag == L"fail")
            strTag = L"FAIL";
        strTag.resize(6, L' ');
        Write(stdout, strTag + s + L"\n" + (fix.empty() ? L"" : L"      fix: " + fix + L"\n"));
    }

    Format m_eFormat;
    std::vector<Check> m_arrChecks;
    int m_nProblems = 0;
};

// A database entry of the configuration.
struct Entry {
    std::wstring strType, strDsn, strUser;
    CString strPassword;
    // Every data source of the entry in order when it names several (strDsn is the first).
    std::vector<CString> arrDsns = {};
};

// A data source as the library connects it, and the tables it must answer for.
struct Target {
    std::wstring strType, strDsn, strUser;
    CString strPassword;
    std::vector<std::wstring> arrTables;
};

void WarnExposedSecretFiles(const ScPlugin& plugin, Report& report) {
    for (const auto& [strPath, nMode] : plugin.GetExposedSecretFiles()) {
        wchar_t szMode[8];
        std::swprintf(szMode, 8, L"%04o", nMode);
        report.Warn(L"the file " + strPath.str() +
                        L" holds a secret and is readable by group or others " + L"(mode " +
                        szMode + L")",
                    L"chmod 600 " + strPath.str());
    }
}

// The journal mode an SQLite history is used in, as the driver's connect settings left it; empty
// when it cannot be read.
std::wstring SqliteJournalMode(CJobAbstraction& probe, SQLHENV hEnv, SQLHDBC hDbc,
                               SQLHSTMT& hStmt) {
    CString strMode, strScratch;
    if (!probe.ExecuteSql(hEnv, hDbc, hStmt, CString(L"PRAGMA journal_mode")) ||
        !probe.GetSqlResult(hStmt, strMode, strScratch, 0))
        strMode.Empty();
    probe.ReleaseSqlStatement(hDbc, hStmt);
    std::wstring str = strMode.str();
    for (wchar_t& c : str)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return str;
}

// 1. The configuration file and the subsystem: the database entries it holds.
std::vector<Entry> CheckConfiguration(Report& report, ScPlugin& plugin, bool bHaveConfig,
                                      const CString& strConfig) {
    std::vector<Entry> arrEntries;
    if (!bHaveConfig) {
        report.Warn(L"no configuration file at " + strConfig.str() +
                        L"; every database uses the default data source " + kDefaultDsn,
                    L"write one (docs/CONFIGURATION.md) or set HISTVIEW_CONFIG, unless the "
                    L"default is what you want");
        return arrEntries;
    }
    if (plugin.SelectSubsystem(kSubsystem, 0) != 0) {
        report.Fail(L"configuration " + strConfig.str() + L": " + plugin.GetLastProblem().str(),
                    std::wstring(L"correct the file so that it configures the subsystem ") +
                        kSubsystem +
                        L" (docs/CONFIGURATION.md); until then the default data "
                        L"source is used");
        return arrEntries;
    }
    ScPluginList list;
    plugin.GetUserDRTypes(list);
    report.Ok(L"configuration " + strConfig.str() + L": subsystem " + kSubsystem + L" with " +
              std::to_wstring(list.size()) + L" database entr" +
              (list.size() == 1 ? L"y" : L"ies"));
    // Entries the reader skipped or doubted (wrong value types, no dsn or type, unknown keys) are
    // told here: they are not in the list.
    if (!plugin.GetLastProblem().IsEmpty())
        report.Warn(L"configuration " + strConfig.str() + L": " + plugin.GetLastProblem().str(),
                    L"correct these entries (docs/CONFIGURATION.md); a skipped entry's database "
                    L"uses the default data source");
    for (const auto& p : list) {
        if (!p)
            continue;
        CString strType = p->GetDetailType();
        strType.TrimRight();
        Entry e{strType.str(), p->GetDetailDSN().str(), p->GetDetailUser().str(),
                p->GetDetailPassword(), p->GetDetailDSNs()};
        if (e.strType != L"JobHistory" && e.strType != L"RequestHistory" &&
            e.strType != L"App_Report_Field")
            report.Warn(
                L"entry of type '" + e.strType + L"' (data source " + e.strDsn + L") is ignored",
                L"use the type JobHistory, RequestHistory or App_Report_Field (exact "
                L"spelling)");
        else
            arrEntries.push_back(e);
    }
    return arrEntries;
}

// The audit log: a delete whose intent has no outcome may have removed records that no line
// accounts for (the process ended between the two).
void CheckAuditLog(Report& report) {
    AuditLog audit;
    if (!audit.IsConfigured())
        return;
    std::vector<std::wstring> arrOpen;
    std::wstring strAuditError;
    if (!audit.UnfinishedIntents(arrOpen, strAuditError)) {
        report.Fail(strAuditError + L"; every delete is refused until it can be written",
                    L"make " + audit.Path() + L" a regular file (not a link, FIFO or folder)");
    } else if (arrOpen.empty()) {
        report.Ok(L"audit log " + audit.Path() + L": every delete begun has its outcome");
    } else {
        for (const std::wstring& strLine : arrOpen)
            report.Warn(L"audit log " + audit.Path() +
                            L": a delete was begun and its outcome was never written (the "
                            L"process ended in between, or it is still running): " +
                            strLine,
                        L"check the history for what it removed; the line's id names it");
    }
}

// 2. The key file, needed only for stored (encrypted) passwords. True with the key when it reads.
bool CheckPasswordKey(Report& report, ScPlugin& plugin, bool bHaveConfig,
                      const std::vector<Entry>& arrEntries, CString& strKey) {
    bool bEncrypted = false;
    for (const auto& e : arrEntries)
        bEncrypted = bEncrypted || e.strPassword.str().rfind(L"bf1:", 0) == 0;
    const bool bKey = bHaveConfig && plugin.GetPasswordKey(strKey);
    if (bEncrypted && !bKey)
        report.Fail(L"passwords are stored encrypted but the password key cannot be read: " +
                        plugin.GetLastProblem().str(),
                    L"name a readable key file of 26 characters in the configuration or in "
                    L"HISTVIEW_PASSWORD_KEY_FILE");
    else if (bKey)
        report.Ok(L"password key file readable");
    else
        report.Ok(L"no stored passwords need the key file");
    return bKey;
}

// 3. The data sources as the library connects them: configured entries first, the default for
// every database without one; stored passwords decrypted.
std::vector<Target> MakeTargets(Report& report, const std::vector<Entry>& arrEntries, bool bKey,
                                const CString& strKey) {
    // Job deletes take the report rows through the job connection only when the report table is
    // on the same data source; otherwise they go to the report connection.
    std::wstring strReportDsn = kDefaultDsn, strJobDsn = kDefaultDsn;
    for (const auto& e : arrEntries) {
        if (e.strType == L"App_Report_Field")
            strReportDsn = e.strDsn;
        else if (e.strType == L"JobHistory")
            strJobDsn = e.strDsn;
    }
    const bool bReportsApart = CString(strReportDsn).CompareNoCase(CString(strJobDsn)) != 0;
    const std::wstring strJobs = histview::schema::kJobHistory.pszName;
    const std::wstring strRequests = histview::schema::kRequestHistory.pszName;
    const std::wstring strReports = histview::schema::kAppReportField.pszName;
    auto tablesOf = [&](const std::wstring& strType) -> std::vector<std::wstring> {
        if (strType == L"JobHistory" && bReportsApart)
            return {strJobs};
        if (strType == L"JobHistory")
            return {strJobs, strReports};
        if (strType == L"RequestHistory")
            return {strRequests};
        return {strReports};
    };
    std::vector<Target> arrTargets;
    for (const wchar_t* pszType : {L"JobHistory", L"RequestHistory", L"App_Report_Field"}) {
        const Entry* pEntry = nullptr;
        for (const auto& e : arrEntries)
            if (e.strType == pszType)
                pEntry = &e;  // a later entry of a type replaces an earlier one
        Target t{pszType, pEntry ? pEntry->strDsn : kDefaultDsn, pEntry ? pEntry->strUser : L"",
                 pEntry ? pEntry->strPassword : CString(), tablesOf(pszType)};
        if (pEntry && t.strPassword.str().rfind(L"bf1:", 0) == 0) {
            CString strPlain;
            if (bKey && Blowfish::Decrypt(strKey, t.strPassword, strPlain))
                t.strPassword = strPlain;
            else
                report.Warn(L"the stored password of " + t.strDsn +
                                L" does not decrypt with the key; it is used as it stands",
                            L"store it again with histview-encrypt-password and the deployment's "
                            L"key");
        }
        arrTargets.push_back(t);
        // The other nodes of a cluster entry are checked too: the view moves to them when the
        // first does not answer.
        for (std::size_t n = 1; pEntry && n < pEntry->arrDsns.size(); ++n) {
            Target node = t;
            node.strDsn = pEntry->arrDsns[n].str();
            arrTargets.push_back(node);
        }
    }
    return arrTargets;
}

// The journal mode of an SQLite file: WAL, or the advice to use it.
void CheckJournalMode(Report& report, CJobAbstraction& probe, SQLHENV hEnv, SQLHDBC hDbc,
                      SQLHSTMT& hStmt, const Target& t, const DataSourceEntry& source) {
    const std::wstring strMode = SqliteJournalMode(probe, hEnv, hDbc, hStmt);
    const std::wstring strFile = L"SQLite file of " + t.strDsn + L": journal mode ";
    if (strMode == L"wal")
        report.Ok(strFile +
                  L"wal: readers read a snapshot while the writer appends to the log, "
                  L"so the viewer and the program that writes the history never wait "
                  L"for each other");
    else if (!strMode.empty())
        report.Warn(strFile + strMode +
                        L": a writer waits until no one reads, and readers wait while it "
                        L"writes (up to the busy timeout, Timeout= in ms, then the write fails)",
                    L"set JournalMode = WAL in [" + t.strDsn + L"] of " + Widen(source.strFile) +
                        L" (the file keeps the mode), so that readers and the writer never wait "
                        L"for each other; every program that opens the file needs write access "
                        L"to its folder, and the file must not be on a network file system");
}

// What an engine needs to give back the space that a prune (or a delete) freed: said once per
// data source, with the figures that tell whether it is worth it now.
void CheckSpaceAfterPrune(Report& report, CJobAbstraction& probe, SQLHENV hEnv, SQLHDBC hDbc,
                          SQLHSTMT& hStmt, const Target& t, const DataSourceEntry& source) {
    auto Int = [&](const wchar_t* pszSql) {
        int n = -1;
        if (!probe.ExecuteSql(hEnv, hDbc, hStmt, CString(pszSql)) || !probe.GetSqlResult(hStmt, n))
            n = -1;
        probe.ReleaseSqlStatement(hDbc, hStmt);
        return n;
    };
    const std::wstring strWhat = L"space after pruning on " + t.strDsn + L": ";
    if (source.bSqlite) {
        const int nVacuum = Int(L"PRAGMA auto_vacuum");
        const long long nFree = Int(L"PRAGMA freelist_count");
        const long long nPage = Int(L"PRAGMA page_size");
        const std::wstring strFree =
            nFree >= 0 && nPage > 0
                ? GroupDigits(nFree * nPage / (1024 * 1024)) + L" MB of free pages in the file"
                : L"free pages unknown";
        const std::wstring strMode = nVacuum == 1   ? L"auto_vacuum FULL"
                                     : nVacuum == 2 ? L"auto_vacuum INCREMENTAL"
                                                    : L"auto_vacuum NONE";
        report.Ok(strWhat + strFree + L", " + strMode +
                  L": pruned pages are reused by new rows; the file shrinks only by a vacuum. "
                  L"With NONE: sqlite3 FILE 'VACUUM' (rewrites the file, needs as much free disk "
                  L"again, and holds the write lock while it runs: at a quiet time). With "
                  L"INCREMENTAL: sqlite3 FILE 'PRAGMA incremental_vacuum' after each prune (short, "
                  L"a writer hardly waits). In WAL mode the -wal file keeps its largest size until "
                  L"a checkpoint truncates it: sqlite3 FILE 'PRAGMA wal_checkpoint(TRUNCATE)'");
        return;
    }
    CString strDbms, strVersion;
    probe.GetDbmsName(hDbc, strDbms, strVersion);
    if (strDbms.str().find(L"PostgreSQL") != std::wstring::npos) {
        const int nOn =
            Int(L"select case when current_setting('autovacuum') = 'on' then 1 else 0 end");
        report.Ok(strWhat + (nOn == 1 ? L"autovacuum on" : L"autovacuum OFF") +
                  L": after a prune autovacuum marks the removed rows' space free for new rows "
                  L"(the files keep their size; VACUUM (VERBOSE) on the history runs it at once); "
                  L"VACUUM FULL gives the space back to the system but locks the table while it "
                  L"rewrites it; a dropped partition (histview prune on a partitioned history) "
                  L"returns its files at once");
        if (nOn == 0)
            report.Warn(
                strWhat + L"autovacuum is off",
                L"turn autovacuum on, or run VACUUM on the history tables after each prune");
        return;
    }
    report.Ok(strWhat +
              L"InnoDB reuses the pages of pruned rows for new ones; the file shrinks only by "
              L"OPTIMIZE TABLE (a rebuild, with innodb_file_per_table), at a quiet time");
}

// Whether each table of the target answers on its connection (the counting is the library's).
void CheckTables(Report& report, CJobAbstraction& probe, SQLHENV hEnv, SQLHDBC hDbc,
                 SQLHSTMT& hStmt, const Target& t) {
    for (const auto& strTable : t.arrTables) {
        // Only whether the table answers: the counting is the library's (step 4).
        SQLSMALLINT nColumns = 0;
        if (probe.ExecuteSql(hEnv, hDbc, hStmt,
                             CString(L"select * from " + strTable + L" where 1=0")) &&
            probe.GetSqlColCount(hStmt, nColumns)) {
            report.Ok(L"  table " + strTable + L": " + Plural(nColumns, L"column"));
        } else {
            CString s, m;
            probe.GetLastError(s, m);
            bool bCompanion =
                t.strType == L"JobHistory" && strTable.find(L"APP_REPORT") != std::wstring::npos;
            DataSourceEntry e = FindDataSource(t.strDsn);
            std::wstring strFix =
                L"create it in the database of [" + t.strDsn + L"] in " + Widen(e.strFile) +
                (e.strDatabase.empty() ? L"" : L" (Database=" + Widen(e.strDatabase) + L")") +
                L" with the statements of " +
                (e.bSqlite ? L"schema/sqlite.sql"
                           : L"schema/postgresql.sql (MariaDB, MySQL: schema/mariadb.sql)");
            if (bCompanion) {
                report.Warn(L"  table " + strTable +
                                L" cannot be read on the job history connection: " + m.str(),
                            L"job deletes remove report fields through this connection; " + strFix);
            } else {
                report.Fail(L"  table " + strTable + L": " + s.str() + L" " + m.str(), strFix);
            }
        }
    }
}

// Connects each target as the library would and checks its tables. strMissing per target: the
// advice for an SQLite file that is missing, checked before anything connects (the driver would
// create an empty file in its place).
void CheckTargets(Report& report, const std::vector<Target>& arrTargets,
                  const std::vector<std::wstring>& arrMissing) {
    CJobAbstraction probe;
    std::vector<std::wstring> arrJournalChecked, arrSpaceChecked;
    for (std::size_t nTarget = 0; nTarget < arrTargets.size(); ++nTarget) {
        const Target& t = arrTargets[nTarget];
        SQLHENV hEnv = nullptr;
        SQLHDBC hDbc = nullptr;
        SQLHSTMT hStmt = nullptr;
        std::wstring strWhat = t.strType + L" database on data source " + t.strDsn +
                               (t.strUser.empty() ? L"" : L" as " + t.strUser);
        if (!arrMissing[nTarget].empty()) {
            report.Fail(strWhat + L": its database file is missing", arrMissing[nTarget]);
            continue;
        }
        if (!probe.ConnectODBC(hEnv, hDbc, hStmt, CString(t.strDsn), CString(t.strUser),
                               t.strPassword)) {
            CString s, m;
            probe.GetLastError(s, m);
            bool bDefault = t.strDsn == kDefaultDsn;
            report.Fail(
                strWhat + L": cannot connect: " + s.str() + L" " + m.str(),
                ConnectAdvice(t.strDsn) +
                    (bDefault ? L""
                              : L"; meanwhile the library falls back to QRNReportsDB for reads "
                                L"and refuses deletes there"));
            probe.DisconnectODBC(hEnv, hDbc, hStmt);
            continue;
        }
        report.Ok(strWhat + L": connected");
        // Each SQLite file once: its journal mode decides whether the viewer and the program
        // that writes the history wait for each other.
        const DataSourceEntry source = FindDataSource(t.strDsn);
        if (source.bSqlite && std::find(arrJournalChecked.begin(), arrJournalChecked.end(),
                                        t.strDsn) == arrJournalChecked.end()) {
            arrJournalChecked.push_back(t.strDsn);
            CheckJournalMode(report, probe, hEnv, hDbc, hStmt, t, source);
        }
        CheckTables(report, probe, hEnv, hDbc, hStmt, t);
        if (t.strType != L"App_Report_Field" &&
            std::find(arrSpaceChecked.begin(), arrSpaceChecked.end(), t.strDsn) ==
                arrSpaceChecked.end()) {
            arrSpaceChecked.push_back(t.strDsn);
            CheckSpaceAfterPrune(report, probe, hEnv, hDbc, hStmt, t, source);
        }
        probe.DisconnectODBC(hEnv, hDbc, hStmt);
    }
}

// 4. and 5.: the view end to end, and the settings in force on each connection.
void CheckView(Report& report) {
    // 4. The view end to end: the first page of each history.
    for (unsigned nMode : {JOB_MODE, REQUEST_MODE}) {
        Session session;
        session.SetMode(nMode, {});
        std::vector<Row> arrRows;
        FetchResult e = session.FetchPage(0, 5, arrRows, 20000);
        std::wstring strWhat = std::wstring(L"first page of the ") + ModeName(nMode) + L" history";
        if (e == FetchResult::Ok)
            report.Ok(strWhat + L": " + Plural(static_cast<long long>(arrRows.size()), L"row") +
                      L" of " + Plural(session.View().GetTotalRecords(0, 0), L"record"));
        else if (e == FetchResult::Empty)
            report.Warn(strWhat + L": the history is empty", L"");
        else
            report.Fail(
                strWhat + L": " +
                    (session.LastError().empty() ? L"the fetch failed" : session.LastError()),
                L"see the failures above");
    }
    // 5. The settings in force on each connection, as the library made them.
    {
        Session session;
        const wchar_t* arrNames[] = {L"JobHistory", L"RequestHistory", L"App_Report_Field"};
        for (int n = 0; n < 3; ++n) {
            CString strSettings;
            int bWholeResults = 0;
            session.View().GetConnectionSettings(n, strSettings, bWholeResults);
            std::wstringstream lines(strSettings.str());
            for (std::wstring strLine; std::getline(lines, strLine);) {
                if (strLine.find(L"jit = off could not be set") != std::wstring::npos)
                    report.Warn(std::wstring(arrNames[n]) + L" connection: " + strLine,
                                L"turn JIT off for the viewers' role on the server (alter role "
                                L"... set jit = off): past a few million records its compilation "
                                L"costs more than the page");
                else
                    report.Ok(std::wstring(arrNames[n]) + L" connection: " + strLine);
            }
            if (bWholeResults)
                report.Warn(
                    std::wstring(arrNames[n]) +
                        L" connection: the data source turns UseDeclareFetch off, so every page "
                        L"reads the statement's whole result into memory first",
                    L"set UseDeclareFetch = 1 in the data source, or remove the line and "
                    L"histview sets it");
        }
    }
}

}  // namespace

int RunDoctor(const Options& opts) {
    Report report(opts.eFormat);
    CString strConfig = ScPlugin::FindConfigFile();
    std::error_code ec;
    ScPlugin plugin(TRUE);
    const bool bHaveConfig =
        !strConfig.IsEmpty() && std::filesystem::exists(Narrow(strConfig.str()), ec);
    const std::vector<Entry> arrEntries =
        CheckConfiguration(report, plugin, bHaveConfig, strConfig);
    if (bHaveConfig)
        CheckAuditLog(report);
    CString strKey;
    const bool bKey = CheckPasswordKey(report, plugin, bHaveConfig, arrEntries, strKey);
    // Secrets other users may read: the key file, a configuration file holding passwords.
    if (bHaveConfig)
        WarnExposedSecretFiles(plugin, report);
    const std::vector<Target> arrTargets = MakeTargets(report, arrEntries, bKey, strKey);
    std::vector<std::wstring> arrMissing;
    for (const auto& t : arrTargets)
        arrMissing.push_back(MissingFileAdvice(t.strDsn));
    CheckTargets(report, arrTargets, arrMissing);
    CheckView(report);
    return report.Finish();
}

}  // namespace histview_cli
