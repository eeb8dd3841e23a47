// Generates the benchmark histories: 1,000,000 jobs with gaps in their numbers and 1,000,000
// requests, the same rows for both engines. Loading goes around the library on purpose: the
// library reads histories, it does not bulk-load them.
//
//   gen_history sqlite <schema.sql> <file.db>   creates the SQLite file with the schema's tables
//                                                and indexes, one transaction, prepared inserts
//   gen_history copy jobs|requests               writes COPY text (tab-separated) to stdout
//   gen_history version                          the version of the rows, for the data cache
//
// The rows are a pure function of their index, so both engines get identical histories.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_data.h"
#include "histview/job_view/HistorySchema.h"

namespace {

using histview::bench::JobRow;
using histview::bench::MakeJob;
using histview::bench::MakeRequest;
using histview::bench::RequestRow;

// Accepts the success codes of all the calls it wraps: SQLITE_OK from exec and prepare,
// SQLITE_DONE from the step of an insert. The message is that of the connection's latest call, so
// check each result before making another.
bool Check(sqlite3* pDb, int rc, const char* pszWhat) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return true;
    std::fprintf(stderr, "gen_history: %s: %s\n", pszWhat, sqlite3_errmsg(pDb));
    return false;
}

// Builds the file from nothing in one transaction. bOk carries the first failure through to the
// end, where the cleanup runs in any case and a failed file is deleted, so no partial history can
// pass for a finished one.
int GenerateSqlite(const char* pszSchema, const char* pszFile) {
    std::ifstream schema(pszSchema);
    // Checked before the old file is removed, so a wrong schema path leaves an existing database
    // in place.
    if (!schema) {
        std::fprintf(stderr, "gen_history: cannot read %s\n", pszSchema);
        return 1;
    }
    std::stringstream ss;
    ss << schema.rdbuf();
    // The result is ignored because the file need not exist. Without the removal the schema would
    // run against the old tables.
    std::remove(pszFile);
    sqlite3* pDb = nullptr;
    if (sqlite3_open(pszFile, &pDb) != SQLITE_OK) {
        std::fprintf(stderr, "gen_history: cannot create %s\n", pszFile);
        return 1;
    }
    bool bOk =
        Check(pDb,
              sqlite3_exec(pDb, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr,
                           nullptr, nullptr),
              "pragmas") &&
        Check(pDb, sqlite3_exec(pDb, ss.str().c_str(), nullptr, nullptr, nullptr), "schema") &&
        Check(pDb, sqlite3_exec(pDb, "BEGIN", nullptr, nullptr, nullptr), "begin");

    // Null from the start, because sqlite3_finalize accepts null and is reached even if a prepare
    // was skipped.
    sqlite3_stmt* pJob = nullptr;
    sqlite3_stmt* pReq = nullptr;
    // The SQL comes from the schema definitions, but the bind positions below are written out by
    // hand: they must follow the column order of kJobHistory and kRequestHistory.
    bOk = bOk &&
          Check(pDb,
                sqlite3_prepare_v2(
                    pDb, histview::schema::InsertAllColumns(histview::schema::kJobHistory).c_str(),
                    -1, &pJob, nullptr),
                "prepare jobs") &&
          Check(pDb,
                sqlite3_prepare_v2(
                    pDb,
                    histview::schema::InsertAllColumns(histview::schema::kRequestHistory).c_str(),
                    -1, &pReq, nullptr),
                "prepare requests");

    for (int i = 0; bOk && i < histview::bench::kJobs; ++i) {
        const JobRow r = MakeJob(i);
        // Bind positions start at 1. For the texts, -1 means up to the terminating zero, and
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the row may go out of scope.
        sqlite3_bind_int(pJob, 1, r.nJobNumber);
        sqlite3_bind_text(pJob, 2, r.strApp.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pJob, 3, r.strLabel.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(pJob, 4, r.nTransaction);
        sqlite3_bind_text(pJob, 5, r.strLastError.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pJob, 6, r.strStart.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pJob, 7, r.strEnd.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pJob, 8, r.strRequestId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pJob, 9, r.strUser.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pJob, 10, r.strHost.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(pJob, 11, r.nExitCode);
        sqlite3_bind_text(pJob, 12, r.strMessage.c_str(), -1, SQLITE_TRANSIENT);
        bOk = Check(pDb, sqlite3_step(pJob), "insert job");
        // A statement that has been stepped must be reset before new values can be bound. The old
        // values survive the reset, but the next pass overwrites all twelve.
        sqlite3_reset(pJob);
    }
    // Runs in the same transaction as the jobs, and not at all if one of them failed.
    for (int i = 0; bOk && i < histview::bench::kRequests; ++i) {
        const RequestRow r = MakeRequest(i);
        sqlite3_bind_text(pReq, 1, r.strSubmit.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pReq, 2, r.strRequestId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pReq, 3, r.strApp.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pReq, 4, r.strLabel.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pReq, 5, r.strUser.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(pReq, 6, r.nPriority);
        sqlite3_bind_text(pReq, 7, r.strStatus.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(pReq, 8, r.nJobNumber);
        sqlite3_bind_text(pReq, 9, r.strLastError.c_str(), -1, SQLITE_TRANSIENT);
        bOk = Check(pDb, sqlite3_step(pReq), "insert request");
        sqlite3_reset(pReq);
    }
    // Both statements are finalized before the close, on failure too: sqlite3_close refuses to
    // close a connection that still has statements.
    sqlite3_finalize(pJob);
    sqlite3_finalize(pReq);
    // ANALYZE stores the statistics for the query planner in the file, so its later readers find
    // them. It runs only if COMMIT succeeded, because sqlite3_exec stops at the first error.
    bOk = bOk &&
          Check(pDb, sqlite3_exec(pDb, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr), "commit");
    // Closed before the file is removed, so no open handle is left on a deleted database.
    sqlite3_close(pDb);
    if (!bOk)
        std::remove(pszFile);
    return bOk ? 0 : 1;
}

int WriteCopy(const char* pszTable) {
    // A large buffer: the text is several hundred megabytes and goes straight into psql.
    static char buffer[1 << 20];
    // Has to come before the first output to stdout. The buffer is static because the stream keeps
    // using it after this function returns.
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    if (std::strcmp(pszTable, "jobs") == 0) {
        // The fields contain no tab, newline or backslash, so the COPY text needs no escaping. Job
        // numbers are not consecutive: i = 0 gives 1000, i = 10 gives 1000 + 10 + 3 + 5 = 1018.
        for (int i = 0; i < histview::bench::kJobs; ++i) {
            const JobRow r = MakeJob(i);
            std::printf("%d\t%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t%s\n", r.nJobNumber,
                        r.strApp.c_str(), r.strLabel.c_str(), r.nTransaction,
                        r.strLastError.c_str(), r.strStart.c_str(), r.strEnd.c_str(),
                        r.strRequestId.c_str(), r.strUser.c_str(), r.strHost.c_str(), r.nExitCode,
                        r.strMessage.c_str());
        }
    } else if (std::strcmp(pszTable, "requests") == 0) {
        // Request i carries the same request ID and job number as job i, so the two tables match
        // row by row although they are written by separate runs.
        for (int i = 0; i < histview::bench::kRequests; ++i) {
            const RequestRow r = MakeRequest(i);
            std::printf("%s\t%s\t%s\t%s\t%s\t%d\t%s\t%d\t%s\n", r.strSubmit.c_str(),
                        r.strRequestId.c_str(), r.strApp.c_str(), r.strLabel.c_str(),
                        r.strUser.c_str(), r.nPriority, r.strStatus.c_str(), r.nJobNumber,
                        r.strLastError.c_str());
        }
    } else {
        // 2 stands for a wrong argument, as in main; a failed write below gives 1.
        std::fprintf(stderr, "gen_history: unknown table %s\n", pszTable);
        return 2;
    }
    // Pushes out the rest of the buffer here, so that a write failing at the very end still shows
    // in the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // puts returns a negative value on failure, so the comparison yields exit status 0 when the
    // version was written and 1 when not.
    if (argc == 2 && std::strcmp(argv[1], "version") == 0)
        return std::puts(histview::bench::kDataVersion) < 0;
    // Each command checks its exact argument count before argv is indexed; any other combination
    // falls through to the usage text.
    if (argc == 4 && std::strcmp(argv[1], "sqlite") == 0)
        return GenerateSqlite(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "copy") == 0)
        return WriteCopy(argv[2]);
    std::fprintf(
        stderr,
        "usage: gen_history sqlite <schema.sql> <file.db> | gen_history copy jobs|requests\n");
    return 2;
}
