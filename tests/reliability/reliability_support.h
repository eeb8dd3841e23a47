// Helpers of the reliability tests: a PostgreSQL server of this test process alone (so that it can
// be stopped and restarted without disturbing the suites that share the run's server), a small
// session on it through CAbstraction's operations, and a counter of work-done notifications.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace histview::reliability {

namespace fs = std::filesystem;

// What job pages promise where the job numbers have gaps: a jump's start is an estimate that takes
// the numbers as consecutive, so a page lands near its position, but it is always a run of
// consecutive records of the list, in descending order, nCount long unless it reaches an end.
inline void ExpectRunOfConsecutiveRecords(const std::vector<long long>& arrShown,
                                          const std::vector<long long>& arrAll, int nCount) {
    ASSERT_FALSE(arrShown.empty());
    auto it = std::find(arrAll.begin(), arrAll.end(), arrShown.front());
    ASSERT_NE(it, arrAll.end());
    const auto nAt = it - arrAll.begin();
    ASSERT_LE(nAt + static_cast<long>(arrShown.size()), static_cast<long>(arrAll.size()));
    EXPECT_TRUE(std::equal(arrShown.begin(), arrShown.end(), it));
    const bool bAtAnEnd =
        nAt == 0 || nAt + static_cast<long>(arrShown.size()) == static_cast<long>(arrAll.size());
    EXPECT_TRUE(static_cast<int>(arrShown.size()) == nCount || bAtAnEnd);
}

inline std::string ReadLine(const fs::path& path) {
    std::ifstream in(path);
    std::string str;
    std::getline(in, str);
    return str;
}

inline std::wstring Widen(const std::string& str) {
    return std::wstring(str.begin(), str.end());
}

inline std::string Narrow(const std::wstring& str) {
    std::string out;
    for (wchar_t c : str)
        out += (c >= 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

// Quotes a word for /bin/sh.
inline std::string ShellQuote(const std::string& str) {
    std::string out = "'";
    for (char c : str)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Waits until pred() holds, polling; false on time-out.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One connection through the library's ODBC layer (a concrete record view that shows nothing).
class Session final : public CAbstraction {
  public:
    explicit Session(const std::wstring& strDsn, const std::wstring& strUser = L"") {
        m_bOpen = ConnectODBC(m_hEnv, m_hDbc, m_hStmt, strDsn, strUser, L"") == 1;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() override { DisconnectODBC(m_hEnv, m_hDbc, m_hStmt); }
    int ConvertIndexToViewIndex(int) override { return -1; }

    bool IsOpen() const { return m_bOpen; }
    bool Exec(const std::wstring& strSql) {
        return m_bOpen && ExecuteSql(m_hEnv, m_hDbc, m_hStmt, strSql) == 1;
    }
    // Runs the statements in one transaction; true when all succeeded and it was committed.
    bool ExecAll(const std::vector<std::wstring>& arrSql) {
        if (!m_bOpen || !SetAutoCommit(m_hDbc, 0))
            return false;
        bool bOk = true;
        for (const std::wstring& strSql : arrSql)
            bOk = bOk && ExecuteSql(m_hEnv, m_hDbc, m_hStmt, strSql) == 1;
        bOk = EndTransaction(m_hDbc, bOk ? 1 : 0) == 1 && bOk;
        SetAutoCommit(m_hDbc, 1);
        return bOk;
    }
    // The first column of the first row as a number; -1 on any failure or NULL.
    long long QueryInt(const std::wstring& strSql) {
        if (!Exec(strSql) || !GetSqlRecord(m_hStmt))
            return -1;
        CString strText, strOdbc;
        int bNull = 0;
        if (!GetSqlColData(m_hStmt, 1, strText, strOdbc, 0, bNull) || bNull)
            return -1;
        try {
            return std::stoll(strText.str());
        } catch (...) {
            return -1;
        }
    }
    std::wstring LastError() const {
        CString strState, strMessage;
        GetLastOdbcError(strState, strMessage);
        return strState.str() + L" " + strMessage.str();
    }

  private:
    SQLHENV m_hEnv = nullptr;
    SQLHDBC m_hDbc = nullptr;
    SQLHSTMT m_hStmt = nullptr;
    bool m_bOpen = false;
};

// A PostgreSQL cluster that only this process uses, started by tests/support/pg_server.sh in a
// folder of its own. Stop() kills the server at once (as a crash or a lost network would), and
// Resume() starts it again on the same cluster and port, so the rows can be checked afterwards.
class PrivatePg {
  public:
    PrivatePg() {
        std::random_device rd;
        std::ostringstream name;
        name << "histview-reliability-pg-" << getpid() << "-" << std::hex << (rd() & 0xFFFFFF);
        m_dir = fs::temp_directory_path() / name.str();
        const std::string strCmd =
            ShellQuote(std::string(HISTVIEW_SOURCE_DIR) + "/tests/support/pg_server.sh") +
            " start " + ShellQuote(m_dir.string()) + " >/dev/null 2>&1";
        if (std::system(strCmd.c_str()) != 0 || fs::exists(m_dir / "unavailable") ||
            !fs::exists(m_dir / "port")) {
            m_strWhy = fs::exists(m_dir / "unavailable")
                           ? ReadLine(m_dir / "unavailable")
                           : "the private PostgreSQL server did not start";
            return;
        }
        m_strPort = ReadLine(m_dir / "port");
        m_strUser = ReadLine(m_dir / "user");
        m_strCluster = ReadLine(m_dir / "cluster");
        m_strBindir = ReadLine(m_dir / "bindir");
        m_bUp = true;
    }
    PrivatePg(const PrivatePg&) = delete;
    PrivatePg& operator=(const PrivatePg&) = delete;
    ~PrivatePg() {
        const std::string strCmd =
            ShellQuote(std::string(HISTVIEW_SOURCE_DIR) + "/tests/support/pg_server.sh") +
            " stop " + ShellQuote(m_dir.string()) + " >/dev/null 2>&1";
        [[maybe_unused]] int n = std::system(strCmd.c_str());
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    bool Started() const { return !m_strPort.empty(); }
    const std::string& Why() const { return m_strWhy; }
    const std::string& User() const { return m_strUser; }
    bool IsUp() const { return m_bUp; }

    // Stops the server without a clean shutdown: its sessions die in the middle of what they do.
    bool Stop() {
        m_bUp =
            !RunPgCtl("stop -D " + ShellQuote(m_strCluster + "/data") + " -m immediate -w -t 20");
        return !m_bUp;
    }
    bool Resume() {
        m_bUp = RunPgCtl("start -D " + ShellQuote(m_strCluster + "/data") + " -l " +
                         ShellQuote(m_strCluster + "/server.log") + " -w -t 30 -o " +
                         ShellQuote("-p " + m_strPort));
        return m_bUp;
    }

    // The odbc.ini section of a data source on this server's "postgres" database, for the ini file
    // that the test support wrote (the PostgreSQL data sources are in the system file).
    void AddDsn(const std::string& strName) const {
        const char* pszSysIni = std::getenv("ODBCSYSINI");
        ASSERT_NE(pszSysIni, nullptr);
        std::string strDriver;
        {
            std::ifstream in(fs::path(pszSysIni) / "odbcinst.ini");
            std::string strLine, strSection;
            while (std::getline(in, strLine)) {
                if (!strLine.empty() && strLine.front() == '[')
                    strSection = strLine;
                else if (strSection == "[PostgreSQL Unicode]" && strLine.rfind("Driver", 0) == 0)
                    strDriver = strLine.substr(strLine.find('=') + 1);
            }
        }
        ASSERT_FALSE(strDriver.empty());
        std::ofstream ini(fs::path(pszSysIni) / "odbc.ini", std::ios::app);
        ini << "\n[" << strName << "]\nDriver =" << strDriver
            << "\nServername = 127.0.0.1\nPort = " << m_strPort
            << "\nDatabase = postgres\nUsername = " << m_strUser << "\nSSLmode = disable\n\n";
    }

  private:
    bool RunPgCtl(const std::string& strArgs) const {
        std::string strCmd = ShellQuote(m_strBindir + "/pg_ctl") + " " + strArgs;
        if (getuid() == 0)
            strCmd = "runuser -u postgres -- " + strCmd;
        return std::system((strCmd + " >/dev/null 2>&1").c_str()) == 0;
    }

    fs::path m_dir;
    std::string m_strWhy;
    std::string m_strPort;
    std::string m_strUser;
    std::string m_strCluster;
    std::string m_strBindir;
    bool m_bUp = false;
};

// Counts the work-done callbacks, apart by the thread they come on: the caller's thread answers a
// same-page request at once, the worker answers an accepted fetch.
struct NotifyCounter {
    std::thread::id idCaller = std::this_thread::get_id();
    std::atomic<int> nOnCaller{0};
    std::atomic<int> nOnWorker{0};

    static void Callback(void* p) {
        auto* pThis = static_cast<NotifyCounter*>(p);
        if (std::this_thread::get_id() == pThis->idCaller)
            ++pThis->nOnCaller;
        else
            ++pThis->nOnWorker;
    }
};

}  // namespace histview::reliability
