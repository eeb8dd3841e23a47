/*
 * Makes the demo history and points the process at it. PrepareDemo reuses a finished database or
 * has GenerateHistory write one under a temporary name, then finds the ODBC driver, writes the
 * configuration files and sets the environment variables that name them. GenerateHistory draws and
 * sorts the submit times, shares the jobs out among the requests, inserts the rows request by
 * request and builds the indexes last. The tables of names and errors at the top are its raw
 * material, and parts of the code rely on their positions. Failures come back as false with
 * strError filled in.
 */
#include "commands/demo_data.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <histview/histview.h>

#include "shared/text.h"

namespace fs = std::filesystem;

namespace histview_cli {

namespace {

// What the demo history is made of. Names are chosen to look like a real batch shop, with a few
// non-ASCII ones so that the wide-character paths are exercised.
const std::array kApps = {
    "PAYROLL_WEEKLY", "PAYROLL_MONTHLY", "GL_CLOSE",        "AP_INVOICE_PRINT", "AR_DUNNING",
    "CRM_SYNC",       "ETL_SALES_DAILY", "ETL_STOCK",       "BACKUP_DB01",      "BACKUP_FILESRV",
    "REPORT_KPI",     "EDI_INBOUND",     "EDI_OUTBOUND",    "BANK_STATEMENTS",  "SEPA_Überweisung",
    "LOG_ROTATE",     "INDEX_REBUILD",   "MAIL_NEWSLETTER", "ORDER_EXPORT",     "PRICE_UPDATE",
    "Müller_Import",  "WAREHOUSE_PICK",  "TAX_VAT_RETURN",  "HR_ONBOARDING",    "DATA_PURGE",
    "CUBE_REFRESH",   "PDF_ARCHIVE",     "FTP_PULL_Łódź",   "SAP_IDOC_LOAD",    "CERT_RENEWAL"};
const std::array kLabels = {"nightly",     "hourly",  "adhoc",    "month-end",
                            "quarter-end", "rerun",   "Q3 audit", "test",
                            "urgent",      "weekend", "catch-up", "Jahresabschluss"};
const std::array kUsers = {"batch",   "ops",     "jsmith",     "mgarcía", "akowalski", "lchen",
                           "système", "etl_svc", "backup_svc", "dbrown",  "nmüller",   "scheduler"};
const std::array kHosts = {"app01.prod", "app02.prod",  "app03.prod",  "etl01.prod",
                           "db01.prod",  "batch-a.dc2", "batch-b.dc2", "win-sched01"};
// One way for a job to fail. nWeight is a share relative to the sum of all weights, not a
// percentage, and pszName may be null for a code that has no name.
struct ErrorKind {
    const char* pszCode;
    const char* pszName;
    const char* pszMessage;
    int nExit;
    int nWeight;
};
// The weights add up to 117, so the first entry is drawn in 30 of 117 failures, about 26 percent.
// GenerateHistory compares against the code "6002" to mark a request as cancelled, so that code
// must change in both places.
const std::array kErrors = {
    ErrorKind{"1012", "QRN_FILE_NOT_FOUND", "Input file not found", 2, 30},
    ErrorKind{"1047", "QRN_PERMISSION_DENIED", "Permission denied on output folder", 13, 10},
    ErrorKind{"2003", "QRN_DB_DEADLOCK", "Database deadlock, transaction rolled back", 40, 12},
    ErrorKind{"2040", "QRN_DB_CONNECT_FAILED", "Cannot connect to database server", 41, 8},
    ErrorKind{"3301", "QRN_JOB_TIMEOUT", "Job exceeded its time limit", 124, 15},
    ErrorKind{"4005", "QRN_AGENT_LOST", "Agent connection lost", 255, 6},
    ErrorKind{"5120", "QRN_DISK_FULL", "No space left on device", 28, 4},
    ErrorKind{"6002", "QRN_CANCELLED_BY_USER", "Cancelled by user", 130, 10},
    ErrorKind{"7001", "QRN_SCRIPT_ERROR", "Script ended with an error", 1, 20},
    ErrorKind{"9999", nullptr, "Unknown failure", 99, 2},  // a code without a name
};
// The order is tied to the switch in GenerateHistory, which picks the kind of value by the
// position of the name. A new or moved name needs its case changed as well.
const std::array kFieldNames = {"RecordsProcessed", "OutputFile", "Amount", "Region", "Pages"};
// The draw in GenerateHistory uses the fixed index range 0 to 4, so an entry added here is not
// picked until that range grows too.
const std::array kRegions = {"EMEA", "APAC", "AMER", "Nordics", "DACH"};
// Used by position: 0 completed, 1 failed, 2 cancelled, 3 running, 4 queued.
const std::array kStatuses = {"Completed", "Failed", "Cancelled", "Running", "Queued"};

// Seconds of local time as "YYYY-MM-DD HH:MM:SS".
void LocalText(std::time_t t, char* buf) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // buf must hold 20 characters: 19 of text and the terminating zero.
    std::strftime(buf, 20, "%Y-%m-%d %H:%M:%S", &tm);
}

// How busy an hour is: office hours on weekdays, a quiet night, a little weekend work.
int HourWeight(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    bool bWeekend = tm.tm_wday == 0 || tm.tm_wday == 6;
    // Weights run from 1 to 10 because the caller compares them with a draw from 1 to 10: weight
    // 10 keeps every candidate time, weight 1 keeps one in ten.
    static const int arrWeekday[24] = {1, 1, 1,  1,  1, 1, 2, 4, 9, 10, 10, 9,
                                       6, 9, 10, 10, 9, 6, 4, 3, 2, 2,  1,  1};
    if (bWeekend)
        return (tm.tm_hour >= 9 && tm.tm_hour <= 14) ? 2 : 1;
    return arrWeekday[tm.tm_hour];
}

// Progress bar on standard error. It stays silent unless it was asked for and standard error is a
// terminal, so redirected output gets no control characters.
class Progress {
  public:
    Progress(bool bShow, long long nTotal)
        : m_bShow(bShow && isatty(STDERR_FILENO)), m_nTotal(nTotal) {}
    void Update(long long nDone, const char* pszWhat) {
        if (!m_bShow)
            return;
        // The lower limit of 1 avoids a division by zero when there is nothing to do.
        int nPercent = static_cast<int>(nDone * 100 / std::max(1LL, m_nTotal));
        // Redraws only when the whole percentage changes, so frequent calls cost little.
        if (nPercent == m_nLast)
            return;
        m_nLast = nPercent;
        char bar[41];
        int nFill = nPercent * 40 / 100;
        for (int i = 0; i < 40; ++i)
            bar[i] = i < nFill ? '#' : '.';
        bar[40] = 0;
        // The carriage return draws over the previous bar, and the padding to 28 characters wipes
        // the rest of a longer text. At 50 percent, 20 of the 40 cells are filled.
        std::fprintf(stderr, "\r  [%s] %3d%%  %-28s", bar, nPercent, pszWhat);
        std::fflush(stderr);
    }
    void Done() {
        if (m_bShow)
            std::fprintf(stderr, "\n");
    }

  private:
    bool m_bShow;
    long long m_nTotal;
    // Starts below 0 so that the first update, at 0 percent, is drawn.
    int m_nLast = -1;
};

// Owns the connection and closes it on every way out. SQLite usually hands back a handle even when
// opening fails, so the destructor tests the pointer and not the outcome.
struct Db {
    sqlite3* p = nullptr;
    ~Db() {
        if (p)
            sqlite3_close(p);
    }
    bool Exec(const std::string& strSql, std::string& strError) {
        char* pszErr = nullptr;
        if (sqlite3_exec(p, strSql.c_str(), nullptr, nullptr, &pszErr) != SQLITE_OK) {
            // Names the statement by its first 80 characters, enough to recognise it without
            // repeating a whole table definition.
            strError = std::string("SQLite: ") + (pszErr ? pszErr : "error") +
                       " in: " + strSql.substr(0, 80);
            sqlite3_free(pszErr);
            return false;
        }
        return true;
    }
};

// Owns a prepared statement. Finalizing matters beyond memory: sqlite3_close refuses to close a
// connection that still has open statements.
struct Stmt {
    sqlite3_stmt* p = nullptr;
    ~Stmt() {
        if (p)
            sqlite3_finalize(p);
    }
};

// The schema's statements, tables first and indexes apart: the indexes are built after the rows
// are in, which is several times faster than keeping them up to date row by row.
void SplitSchema(std::vector<std::string>& arrTables, std::vector<std::string>& arrIndexes) {
    std::stringstream in(SqliteSchema());
    std::string strLine, strStmt;
    while (std::getline(in, strLine)) {
        // Comments go first, so a semicolon inside one does not end a statement. The cut is purely
        // textual, so the schema must not hold two hyphens inside a quoted text.
        std::size_t c = strLine.find("--");
        if (c != std::string::npos)
            strLine.resize(c);
        strStmt += strLine + "\n";
        // A statement ends with the line that holds its semicolon. Two statements on one line
        // would be stored as one, and a last statement without a semicolon would be dropped.
        if (strLine.find(';') != std::string::npos) {
            std::size_t b = strStmt.find_first_not_of(" \t\r\n");
            if (b != std::string::npos) {
                // Leading blanks are removed because the index test looks at the very start. Only
                // text that begins with exactly CREATE INDEX is held back; everything else runs
                // before the rows are inserted.
                std::string s = strStmt.substr(b);
                (s.rfind("CREATE INDEX", 0) == 0 ? arrIndexes : arrTables).push_back(s);
            }
            strStmt.clear();
        }
    }
}

// Finds the SQLite3 ODBC driver library: from odbcinst.ini, made absolute when it is a bare name.
std::string FindSqliteDriver() {
    // The driver manager's own lookup of odbcinst.ini ($ODBCSYSINI, else the system's).
    CString strValue;
    // The result is not tested: a setting that was not found shows up as empty text and is
    // replaced by the usual library name below.
    CAbstraction::GetDriverSetting(CString(L"SQLite3"), L"Driver", strValue);
    std::string strDriver = Narrow(strValue.str());
    if (strDriver.empty())
        strDriver = "libsqlite3odbc.so";
    // A value with a slash is taken as a path and is either there or not; the folders below are
    // searched only for a bare file name.
    if (strDriver.find('/') != std::string::npos)
        return fs::exists(strDriver) ? strDriver : "";
    // The first folder that holds the file wins, so the order decides when several copies are
    // installed.
    for (const char* pszDir :
         {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc",
          "/usr/lib64/odbc", "/usr/lib64", "/usr/local/lib", "/usr/lib"}) {
        std::string s = std::string(pszDir) + "/" + strDriver;
        if (fs::exists(s))
            return s;
    }
    return "";
}

// Writes to a temporary name and renames it over the target, so a program that reads the file
// meets the old text or the new one, not a half-written one.
bool WriteFile(const std::string& strPath, const std::string& strText, std::string& strError) {
    std::string strTmp = strPath + ".tmp";
    {
        // The inner block ends the stream's life, which flushes and closes the file before it is
        // renamed.
        std::ofstream out(strTmp, std::ios::trunc);
        out << strText;
        if (!out) {
            strError = "cannot write " + strTmp;
            return false;
        }
    }
    std::error_code ec;
    fs::rename(strTmp, strPath, ec);
    if (ec) {
        strError = "cannot replace " + strPath + ": " + ec.message();
        return false;
    }
    return true;
}

// TOML basic string: quotes and backslashes escaped.
std::string TomlString(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        // Only these two characters are escaped, which is enough for the codes and names from
        // kErrors that are passed in; control characters would need more.
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

}  // namespace

DemoPaths GetDemoPaths() {
    DemoPaths paths;
    const char* pszXdg = std::getenv("XDG_DATA_HOME");
    const char* pszHome = std::getenv("HOME");
    // An empty XDG_DATA_HOME counts as unset. With HOME=/home/u the database becomes
    // /home/u/.local/share/histview/history.sqlite; without HOME the path starts at the current
    // folder.
    std::string strBase =
        (pszXdg && *pszXdg) ? pszXdg : std::string(pszHome ? pszHome : ".") + "/.local/share";
    paths.strFolder = strBase + "/histview";
    paths.strDatabase = paths.strFolder + "/history.sqlite";
    paths.strOdbcIni = paths.strFolder + "/odbc.ini";
    paths.strConfig = paths.strFolder + "/config.toml";
    return paths;
}

// Writes a complete history to strPath, replacing what is there. settings.nRequests must be at
// least 1, because the jobs are shared out by dividing by it. On failure a partial file may
// remain, which the caller removes.
bool GenerateHistory(const std::string& strPath, const DemoSettings& settings,
                     std::string& strError) {
    std::error_code ec;
    // The error code is ignored because the file is usually not there; one that could not be
    // removed shows up in the statements that follow.
    fs::remove(strPath, ec);
    Db db;
    if (sqlite3_open(strPath.c_str(), &db.p) != SQLITE_OK) {
        strError = "cannot create " + strPath + ": " + sqlite3_errmsg(db.p);
        return false;
    }
    std::vector<std::string> arrTables, arrIndexes;
    SplitSchema(arrTables, arrIndexes);
    // Trades durability for speed: without a journal there is no rollback, which is acceptable
    // only because the file is discarded when anything fails.
    if (!db.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; "
                 "PRAGMA temp_store=MEMORY;",
                 strError))
        return false;
    for (const auto& s : arrTables)
        if (!db.Exec(s, strError))
            return false;
    // One transaction holds all rows, which spares a commit for each insert.
    if (!db.Exec("BEGIN", strError))
        return false;

    // Declared after db so that they are destroyed before it: the statements are finalized first
    // and the connection can then close.
    Stmt job, req, field;
    // The rows below bind every column of each table, in the order the schema gives them.
    const std::string strJob = histview::schema::InsertAllColumns(histview::schema::kJobHistory);
    const std::string strReq =
        histview::schema::InsertAllColumns(histview::schema::kRequestHistory);
    const std::string strField =
        histview::schema::InsertAllColumns(histview::schema::kAppReportField);
    const char* pszJob = strJob.c_str();
    const char* pszReq = strReq.c_str();
    const char* pszField = strField.c_str();
    if (sqlite3_prepare_v2(db.p, pszJob, -1, &job.p, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db.p, pszReq, -1, &req.p, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db.p, pszField, -1, &field.p, nullptr) != SQLITE_OK) {
        strError = std::string("SQLite: ") + sqlite3_errmsg(db.p);
        return false;
    }

    // The fixed seed makes runs repeatable: with the same settings, including a set tNow, the same
    // build draws the same history in the same time zone. A draw added or removed changes
    // everything after it.
    std::mt19937_64 rng(20240611);
    // Both ends are included, so an index draw must end at the size minus 1.
    auto uniform = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };

    // Submit times: bursts of several requests per second at busy times, single ones otherwise,
    // over the last 120 days.
    const int nRequests = settings.nRequests;
    const std::time_t tNow =
        settings.tNow ? static_cast<std::time_t>(settings.tNow) : std::time(nullptr);
    // The start of the 120-day window. The draw below stops an hour before tNow, so even the last
    // second of a burst, at most 60 s later, stays in the past.
    const std::time_t tBegin = tNow - 120LL * 86400;
    std::vector<std::time_t> arrSubmit;
    arrSubmit.reserve(static_cast<std::size_t>(nRequests));
    while (static_cast<int>(arrSubmit.size()) < nRequests) {
        std::time_t t =
            tBegin + std::uniform_int_distribution<long long>(0, tNow - tBegin - 3600)(rng);
        // Rejects candidates in proportion to how quiet the hour is: a time of weight 4 survives 4
        // draws in 10. The loop repeats until enough times are kept.
        if (uniform(1, 10) > HourWeight(t))
            continue;
        // Bursts need a weight of at least 9, which only weekday office hours reach, and then come
        // up in 3 of 10 cases.
        int nBurst = (HourWeight(t) >= 9 && chance(0.3)) ? uniform(5, 60) : 1;
        for (int i = 0; i < nBurst && static_cast<int>(arrSubmit.size()) < nRequests; ++i) {
            arrSubmit.push_back(t);
            // The time moves on by one second in about 35 percent of the steps, so roughly three
            // requests of a burst share a second.
            if (chance(0.7))
                t += uniform(0, 1);  // several per second, some in the same second
        }
    }
    // The order is needed below: the daily counter restarts whenever the date changes, so the
    // requests of a day must be adjacent, and job numbers are to rise with the submit time.
    std::sort(arrSubmit.begin(), arrSubmit.end());

    // Jobs per request: about nJobs / nRequests each, varied, summing to nJobs exactly.
    std::vector<int> arrJobs(static_cast<std::size_t>(nRequests), settings.nJobs / nRequests);
    // Hands out the remainder: 10 jobs for 4 requests start as 2 each and become 3, 3, 2, 2. With
    // fewer jobs than requests the latest requests get none and end up queued.
    for (int i = 0; i < settings.nJobs % nRequests; ++i)
        arrJobs[static_cast<std::size_t>(i)]++;
    // Moves up to 3 jobs between neighbours, so the sum stays the same. Both sides must keep at
    // least one job: 3 and 3 with d = 2 become 5 and 1, while d = 3 is skipped.
    for (std::size_t i = 0; i + 1 < arrJobs.size(); ++i) {
        int d = uniform(-3, 3);
        if (arrJobs[i] + d >= 1 && arrJobs[i + 1] - d >= 1) {
            arrJobs[i] += d;
            arrJobs[i + 1] -= d;
        }
    }

    int nErrorWeight = 0;
    for (const auto& e : kErrors)
        nErrorWeight += e.nWeight;
    // Weighted choice: the draw is reduced by each weight until it reaches 0 or less. A draw of 35
    // leaves 5 after the first entry and -5 after the second, so the second is taken. The final
    // return is there for form, as the draw cannot exceed the sum.
    auto pickError = [&]() -> const ErrorKind& {
        int w = uniform(1, nErrorWeight);
        for (const auto& e : kErrors) {
            if ((w -= e.nWeight) <= 0)
                return e;
        }
        return kErrors[0];
    };

    Progress progress(settings.bProgress, nRequests);
    long long nJobNumber = 100000;
    unsigned nTransaction = 7000000;
    char szSubmit[20], szStart[20], szEnd[20], szRequestId[32], szValue[64], szMessage[96];
    int nDayCounter = 0;
    std::string strLastDay;
    for (int r = 0; r < nRequests; ++r) {
        std::time_t tSubmit = arrSubmit[static_cast<std::size_t>(r)];
        LocalText(tSubmit, szSubmit);
        std::string strDay(szSubmit, 10);
        if (strDay != strLastDay) {
            strLastDay = strDay;
            nDayCounter = 0;
        }
        // Cuts the date out of the submit text at offsets 0, 5 and 8: the first request on
        // 2030-03-05 becomes REQ-20300305-000001. The counter makes the id unique within its day.
        std::snprintf(szRequestId, sizeof szRequestId, "REQ-%.4s%.2s%.2s-%06d", szSubmit,
                      szSubmit + 5, szSubmit + 8, ++nDayCounter);
        const char* pszApp = kApps[static_cast<std::size_t>(uniform(0, kApps.size() - 1))];
        // Draws of 12 to 15 are clamped to the last label, which therefore gets 5 of 16 requests
        // and each other label 1 of 16.
        const char* pszLabel = kLabels[static_cast<std::size_t>(
            std::min(uniform(0, 15), static_cast<int>(kLabels.size()) - 1))];
        const char* pszUser = kUsers[static_cast<std::size_t>(uniform(0, kUsers.size() - 1))];
        // Depends on the byte length of the name alone, so an application writes report fields for
        // all its requests or for none: the 9 bytes of ETL_STOCK qualify, the 8 of CRM_SYNC do
        // not.
        bool bReports = (std::strlen(pszApp) % 3) == 0;  // some applications write report fields
        ++nTransaction;

        // The request's jobs run one after another.
        const ErrorKind* pFirstError = nullptr;
        // Stays negative while the request has no job, which is how the request row below
        // recognises a queued one.
        long long nFirstJob = -1;
        bool bRunning = false;
        std::time_t tStart = tSubmit + uniform(0, 20);
        for (int j = 0; j < arrJobs[static_cast<std::size_t>(r)]; ++j) {
            // The number only ever rises, across requests too, so it is unique; the extra steps
            // below just leave gaps.
            nJobNumber += 1;
            if (chance(0.04))
                nJobNumber += uniform(1, 12);  // numbers taken by other agents
            if (chance(0.00002))
                nJobNumber += uniform(500, 5000);  // a purged range
            if (nFirstJob < 0)
                nFirstJob = nJobNumber;
            // A job never starts after the clock: one that would is running since just now.
            if (tStart > tNow)
                tStart = tNow - uniform(0, 60);
            // Nine jobs in ten take up to 5 minutes, the rest from 5 minutes to 2 hours.
            int nDuration = chance(0.9) ? uniform(2, 300) : uniform(300, 7200);
            std::time_t tEnd = tStart + nDuration;
            const ErrorKind* pError = chance(0.1) ? &pickError() : nullptr;
            // Only the first failure is kept, as it decides the request's status and error code.
            // The pointer refers to the static table and so outlives the loop.
            if (pError && !pFirstError)
                pFirstError = pError;
            LocalText(tStart, szStart);
            // SQLITE_STATIC makes SQLite read the caller's buffers instead of copying them, so the
            // shared buffers must not change between the bind and the step.
            sqlite3_bind_int64(job.p, 1, nJobNumber);
            sqlite3_bind_text(job.p, 2, pszApp, -1, SQLITE_STATIC);
            sqlite3_bind_text(job.p, 3, pszLabel, -1, SQLITE_STATIC);
            sqlite3_bind_int64(job.p, 4, nTransaction);
            sqlite3_bind_text(job.p, 5, pError ? pError->pszCode : "0", -1, SQLITE_STATIC);
            sqlite3_bind_text(job.p, 6, szStart, 19, SQLITE_STATIC);
            // Both branches bind columns 7, 11 and 12, because a reset keeps earlier bindings and
            // a value left out would carry over from the previous job.
            if (tEnd > tNow) {  // still running
                bRunning = true;
                sqlite3_bind_null(job.p, 7);
                sqlite3_bind_null(job.p, 11);
                sqlite3_bind_text(job.p, 12, "Running", -1, SQLITE_STATIC);
            } else {
                LocalText(tEnd, szEnd);
                sqlite3_bind_text(job.p, 7, szEnd, 19, SQLITE_STATIC);
                sqlite3_bind_int(job.p, 11, pError ? pError->nExit : 0);
                if (pError)
                    std::snprintf(szMessage, sizeof szMessage, "%s", pError->pszMessage);
                else
                    std::snprintf(szMessage, sizeof szMessage, "Completed normally, %d records",
                                  uniform(0, 250000));
                sqlite3_bind_text(job.p, 12, szMessage, -1, SQLITE_STATIC);
            }
            sqlite3_bind_text(job.p, 8, szRequestId, -1, SQLITE_STATIC);
            sqlite3_bind_text(job.p, 9, pszUser, -1, SQLITE_STATIC);
            sqlite3_bind_text(job.p, 10,
                              kHosts[static_cast<std::size_t>(uniform(0, kHosts.size() - 1))], -1,
                              SQLITE_STATIC);
            if (sqlite3_step(job.p) != SQLITE_DONE) {
                strError = std::string("SQLite: ") + sqlite3_errmsg(db.p);
                return false;
            }
            sqlite3_reset(job.p);

            // Report fields exist only for jobs that ended without an error by tNow.
            if (bReports && !pError && tEnd <= tNow) {
                // The names start at position r modulo 5 and run on from there, so a job's fields
                // differ: r = 4 with three fields gives Pages, RecordsProcessed and OutputFile.
                int nFields = uniform(1, 3);
                for (int k = 0; k < nFields; ++k) {
                    const char* pszFieldName =
                        kFieldNames[static_cast<std::size_t>((r + k) % kFieldNames.size())];
                    switch ((r + k) % kFieldNames.size()) {
                        case 0:
                            std::snprintf(szValue, sizeof szValue, "%d", uniform(0, 500000));
                            break;
                        case 1:
                            std::snprintf(szValue, sizeof szValue, "/data/out/%s/%lld.csv", pszApp,
                                          nJobNumber);
                            break;
                        case 2:
                            std::snprintf(szValue, sizeof szValue, "%d.%02d EUR", uniform(0, 99999),
                                          uniform(0, 99));
                            break;
                        case 3:
                            std::snprintf(szValue, sizeof szValue, "%s",
                                          kRegions[static_cast<std::size_t>(uniform(0, 4))]);
                            break;
                        default:
                            std::snprintf(szValue, sizeof szValue, "%d", uniform(1, 400));
                            break;
                    }
                    sqlite3_bind_int64(field.p, 1, nJobNumber);
                    sqlite3_bind_text(field.p, 2, pszFieldName, -1, SQLITE_STATIC);
                    sqlite3_bind_text(field.p, 3, szValue, -1, SQLITE_STATIC);
                    if (sqlite3_step(field.p) != SQLITE_DONE) {
                        strError = std::string("SQLite: ") + sqlite3_errmsg(db.p);
                        return false;
                    }
                    sqlite3_reset(field.p);
                }
            }
            // The next job starts up to 30 s after this one ends. If that lies after tNow, the
            // clamp at the top of the loop moves it back.
            tStart = tEnd + uniform(0, 30);
        }

        // The request row comes after its jobs because its status, first job number and error code
        // are known only then.
        sqlite3_bind_text(req.p, 1, szSubmit, 19, SQLITE_STATIC);
        sqlite3_bind_text(req.p, 2, szRequestId, -1, SQLITE_STATIC);
        sqlite3_bind_text(req.p, 3, pszApp, -1, SQLITE_STATIC);
        sqlite3_bind_text(req.p, 4, pszLabel, -1, SQLITE_STATIC);
        sqlite3_bind_text(req.p, 5, pszUser, -1, SQLITE_STATIC);
        sqlite3_bind_int(req.p, 6, chance(0.7) ? 5 : uniform(1, 9));
        // A running job outweighs any failure, then the first error decides between cancelled and
        // failed. A request without jobs would fall through to completed, so the test below turns
        // it into queued.
        const char* pszStatus =
            bRunning ? kStatuses[3]
            : pFirstError
                ? (std::strcmp(pFirstError->pszCode, "6002") == 0 ? kStatuses[2] : kStatuses[1])
                : kStatuses[0];
        if (nFirstJob < 0)
            pszStatus = kStatuses[4];
        sqlite3_bind_text(req.p, 7, pszStatus, -1, SQLITE_STATIC);
        if (nFirstJob < 0)
            sqlite3_bind_null(req.p, 8);
        else
            sqlite3_bind_int64(req.p, 8, nFirstJob);
        sqlite3_bind_text(req.p, 9, pFirstError ? pFirstError->pszCode : "0", -1, SQLITE_STATIC);
        if (sqlite3_step(req.p) != SQLITE_DONE) {
            strError = std::string("SQLite: ") + sqlite3_errmsg(db.p);
            return false;
        }
        sqlite3_reset(req.p);
        // Reports every 1024th request, starting with the first.
        if ((r & 1023) == 0)
            progress.Update(r, "writing jobs and requests");
    }
    progress.Update(nRequests, "building indexes");
    // Still inside the transaction and before user_version is set, so a run that fails here leaves
    // no file that PrepareDemo would take for finished.
    for (const auto& s : arrIndexes)
        if (!db.Exec(s, strError))
            return false;
    // WAL, kept in the file: the viewer reads a snapshot while a writer appends to the log, so
    // neither waits for the other.
    if (!db.Exec("COMMIT; PRAGMA user_version=1; PRAGMA journal_mode=WAL;", strError))
        return false;
    progress.Done();
    return true;
}

// Makes the demo ready to open; nSeconds stays 0 when an existing database is reused. The
// configuration files are rewritten on each run, even when the database is kept.
bool PrepareDemo(const DemoSettings& settings, DemoPaths& paths, double& nSeconds,
                 std::string& strError) {
    paths = GetDemoPaths();
    nSeconds = 0;
    std::error_code ec;
    fs::create_directories(paths.strFolder, ec);
    if (ec) {
        strError = "cannot create the folder " + paths.strFolder + ": " + ec.message();
        return false;
    }
    // A database counts as there only when its generation finished (user_version 1): an
    // interrupted run leaves only the temporary file, which the next run replaces.
    bool bComplete = false;
    // An error while looking counts as not there, which leads to a new database.
    if (!settings.bRegenerate && fs::exists(paths.strDatabase, ec)) {
        sqlite3* p = nullptr;
        // Opened read-only, so the check can neither create nor change the file.
        if (sqlite3_open_v2(paths.strDatabase.c_str(), &p, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(p, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                bComplete = sqlite3_column_int(s, 0) == 1;
            // Reached with a null statement too when the prepare failed; SQLite accepts that. It
            // must come before the close.
            sqlite3_finalize(s);
        }
        sqlite3_close(p);
    }
    if (!bComplete) {
        if (settings.bProgress)
            std::fprintf(stderr, "Creating the demo history (%d jobs, %d requests) in %s\n",
                         settings.nJobs, settings.nRequests, paths.strDatabase.c_str());
        auto t0 = std::chrono::steady_clock::now();
        // Next to the final name and so on the same file system, where the rename can replace an
        // old database in one step.
        std::string strTmp = paths.strDatabase + ".part";
        if (!GenerateHistory(strTmp, settings, strError)) {
            fs::remove(strTmp, ec);
            return false;
        }
        // GenerateHistory has closed its connection by now, so the log has been folded into the
        // file and the rename moves a complete database.
        fs::rename(strTmp, paths.strDatabase, ec);
        if (ec) {
            strError = "cannot move the new database into place: " + ec.message();
            return false;
        }
        nSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (settings.bProgress)
            std::fprintf(stderr, "  done in %.1f s\n", nSeconds);
    }

    // Looked up before ODBCSYSINI is set below; after that the lookup would read the demo's own
    // odbcinst.ini. A missing driver leaves the new database in place for the next run.
    std::string strDriver = FindSqliteDriver();
    if (strDriver.empty()) {
        strError =
            "the SQLite3 ODBC driver (libsqlite3odbc.so) is not installed: install the package "
            "libsqliteodbc";
        return false;
    }
    // StepAPI reads rows as they are stepped instead of materialising whole results; JournalMode
    // keeps the file in WAL mode, where readers and a writer never wait for each other; NoCreat
    // makes a missing database file an error instead of a new empty database; Timeout waits for
    // locks.
    std::string strIni =
        "; Written by histview demo; rewritten on every run.\n"
        "[QRNReportsDB]\n"
        "Description = histview demo history\n"
        "Driver = HistviewSQLite3\n"
        "Database = " +
        paths.strDatabase +
        "\n"
        "StepAPI = 1\n"
        "JournalMode = WAL\n"
        "Timeout = 5000\n"
        "NoCreat = 1\n"
        "SyncPragma = NORMAL\n";
    // The section name must match the Driver entry in odbc.ini above, which is how the data source
    // finds the library path.
    std::string strInst =
        "; Written by histview demo.\n"
        "[HistviewSQLite3]\n"
        "Description = SQLite3 ODBC Driver\n"
        "Driver = " +
        strDriver + "\n";
    std::string strConfig =
        "# Written by histview demo; rewritten on every run.\n"
        "# All three history databases are the demo's SQLite file.\n"
        "[subsystems.AgentSS0_12]\n\n";
    // All three entries name the data source by the section title used in odbc.ini, so the two
    // texts must change together.
    for (const char* pszType : {"JobHistory", "RequestHistory", "App_Report_Field"})
        strConfig += std::string("[[subsystems.AgentSS0_12.databases]]\ntype = \"") + pszType +
                     "\"\ndsn = \"QRNReportsDB\"\nuser = \"\"\npassword = \"\"\n\n";
    strConfig += "[message_codes]\n";
    // Entries without a name are skipped: a null pointer cannot be turned into a string, and the
    // code then has no translation in the configuration.
    for (const auto& e : kErrors)
        if (e.pszName)
            strConfig += TomlString(e.pszCode) + " = " + TomlString(e.pszName) + "\n";
    // Stops at the first failure, and the variables below are set only when all three files are
    // written.
    if (!WriteFile(paths.strOdbcIni, strIni, strError) ||
        !WriteFile(paths.strFolder + "/odbcinst.ini", strInst, strError) ||
        !WriteFile(paths.strConfig, strConfig, strError))
        return false;
    // Replaces existing values, for this process and the programs it starts. The variables must be
    // set before the first ODBC connection, so PrepareDemo has to run before a session is opened.
    setenv("ODBCINI", paths.strOdbcIni.c_str(), 1);
    setenv("ODBCSYSINI", paths.strFolder.c_str(), 1);
    setenv("HISTVIEW_CONFIG", paths.strConfig.c_str(), 1);
    return true;
}

}  // namespace histview_cli
