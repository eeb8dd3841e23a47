// The demo history: an SQLite file with a large, realistic job and request history, the private
// ODBC files that make it the data source "QRNReportsDB", and a configuration file for it.
#pragma once

#include <string>

namespace histview_cli {

// schema/sqlite.sql, embedded at build time.
const char* SqliteSchema();

struct DemoSettings {
    int nJobs = 1000000;
    int nRequests = 200000;
    bool bRegenerate = false;  // rebuild the database even when it exists
    bool bProgress = true;     // draw a progress bar on standard error
    long long tNow = 0;        // the clock the history ends at, in seconds since 1970; 0: now
};

struct DemoPaths {
    std::string strFolder;    // $XDG_DATA_HOME/histview or ~/.local/share/histview
    std::string strDatabase;  // history.sqlite
    std::string strOdbcIni;   // odbc.ini (the data source)
    std::string strConfig;    // config.toml
};

// The folder and files of the demo.
DemoPaths GetDemoPaths();

// Creates the database unless it exists (or bRegenerate), then writes the ODBC and configuration
// files and points ODBCINI, ODBCSYSINI and HISTVIEW_CONFIG of this process at them. On failure
// returns false with the reason in strError. nSeconds receives the generation time (0 when the
// database was already there).
bool PrepareDemo(const DemoSettings& settings, DemoPaths& paths, double& nSeconds,
                 std::string& strError);

// Writes the history into a new SQLite file at strPath (replacing it). False with the reason.
bool GenerateHistory(const std::string& strPath, const DemoSettings& settings,
                     std::string& strError);

}  // namespace histview_cli
