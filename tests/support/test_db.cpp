// Real test databases behind the data source "QRNReportsDB" (see test_db.h).
//
// Driver options, chosen for tests:
//   SQLite3: Timeout=10000 (busy timeout, ms): the test's own connection and the view's connection
//            write the same file; waiting for the lock beats failing with "database is locked",
//            and 10 s still bounds a real deadlock. JournalMode=WAL lets a reader and a writer work
//            at the same time. SyncPragma=OFF: no fsync for throw-away files. StepAPI=0 (the
//            driver's default: a result is read in full at execution), as a viewer's source would
//            be.
//   psqlODBC (Unicode): SSLmode=disable on loopback; everything else at the driver's defaults.
//   MariaDB Connector/ODBC (Unicode): CHARSET=utf8mb4, so that every character of a name reaches
//            the server; everything else at the driver's defaults.
//
// unixODBC caches what it reads from the ini files, in the driver manager and again in the
// installer library the drivers read their settings through. An entry is keyed by the file name
// as the caller gives it ("ODBC.INI", not the ODBCINI path), the section, the key and the search
// mode (ODBCSEARCH), and stays in use long after its nominal 20 seconds; a missing entry is cached
// too. The driver manager's cache cannot be cleared from outside. So within one process the ini
// entries of a data source name must never change: each engine has one folder per process with
// fixed contents (the SQLite file and the PostgreSQL database keep their names and are emptied and
// re-created by every TestDatabase), and the engines use different search modes, SQLite the user
// file and a server engine the system file, so that "QRNReportsDB" can name both. There are only
// two files, so the two server engines take turns by process: the system file belongs to
// PostgreSQL unless HISTVIEW_TEST_SERVER_ENGINE=MariaDB gives it to MariaDB (tests/CMakeLists.txt
// runs every program that has MariaDB cases once more that way, on those cases alone).
#include "support/test_db.h"

#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "support/schema_statements.h"

namespace histview::test {

namespace fs = std::filesystem;

namespace {

// The support code's window on the ODBC access layer: nothing but CAbstraction's operations.
class SupportAccess final : public CAbstraction {
  public:
    int ConvertIndexToViewIndex(int /*nIndex*/) override { return -1; }
};

struct Session {
    SupportAccess access;
    SQLHENV hEnv = SQL_NULL_HENV;
    SQLHDBC hDbc = SQL_NULL_HDBC;
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    bool bConnected = false;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { access.DisconnectODBC(hEnv, hDbc, hStmt); }

    bool Open(const std::wstring& strDsn, const std::wstring& strUser) {
        bConnected = access.ConnectODBC(hEnv, hDbc, hStmt, strDsn, strUser, L"") == 1;
        return bConnected;
    }
    std::wstring LastError() const {
        CString strState, strMessage;
        access.GetLastOdbcError(strState, strMessage);
        return strState.str() + L" " + strMessage.str();
    }
    bool Run(const std::wstring& strSql) {
        return access.ExecuteSql(hEnv, hDbc, hStmt, strSql) == 1;
    }
    bool RunAll(const std::vector<std::wstring>& arrSql) {
        if (!bConnected || !access.SetAutoCommit(hDbc, 0))
            return false;
        bool bOk = true;
        for (const auto& strSql : arrSql) {
            if (!Run(strSql)) {
                bOk = false;
                break;
            }
        }
        bOk = access.EndTransaction(hDbc, bOk ? 1 : 0) == 1 && bOk;
        access.SetAutoCommit(hDbc, 1);
        return bOk;
    }
};

std::string Narrow(const std::wstring& str) {
    std::string out;
    for (wchar_t c : str)
        out += (c >= 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

std::wstring Widen(const std::string& str) {
    return std::wstring(str.begin(), str.end());
}

void UseUtf8Locale() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!std::setlocale(LC_ALL, "C.UTF-8"))
            std::setlocale(LC_ALL, "C.utf8");
    });
}

std::string ReadFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string str;
    std::getline(in, str);
    return str;
}

// The absolute path of a driver library, looked up in the system's odbcinst.ini and the usual
// driver folders.
std::string FindDriver(const char* pszSection, const char* pszFile) {
    std::vector<fs::path> arrCandidates;
    std::ifstream in("/etc/odbcinst.ini");
    std::string strLine, strSection;
    while (std::getline(in, strLine)) {
        if (!strLine.empty() && strLine.front() == '[') {
            strSection = strLine.substr(1, strLine.find(']') - 1);
        } else if (strSection == pszSection && strLine.rfind("Driver", 0) == 0) {
            auto pos = strLine.find('=');
            if (pos == std::string::npos)
                continue;
            std::string strValue = strLine.substr(pos + 1);
            strValue.erase(0, strValue.find_first_not_of(" \t"));
            strValue.erase(strValue.find_last_not_of(" \t\r") + 1);
            if (!strValue.empty())
                arrCandidates.emplace_back(strValue);
        }
    }
    arrCandidates.emplace_back(pszFile);
    for (const fs::path& p : arrCandidates) {
        if (p.is_absolute()) {
            if (fs::exists(p))
                return p.string();
            continue;
        }
        for (const char* pszDir :
             {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc",
              "/usr/local/lib", "/usr/lib64", "/usr/lib"}) {
            fs::path full = fs::path(pszDir) / p;
            if (fs::exists(full))
                return full.string();
        }
    }
    return {};
}

const std::string& SqliteDriver() {
    static const std::string str = FindDriver("SQLite3", "libsqlite3odbc.so");
    return str;
}
const std::string& PgDriver() {
    static const std::string str = FindDriver("PostgreSQL Unicode", "psqlodbcw.so");
    return str;
}
const std::string& MariaDbDriver() {
    static const std::string str = FindDriver("MariaDB Unicode", "libmaodbc.so");
    return str;
}

// The server engine that owns the system ini file in this process (see the top of this file).
Engine SystemFileEngine() {
    const char* psz = std::getenv("HISTVIEW_TEST_SERVER_ENGINE");
    return psz && std::string(psz) == "MariaDB" ? Engine::MariaDB : Engine::PostgreSQL;
}

struct Server {
    std::string strPort;
    std::string strUser;
};

// The server that pg_server.sh or mariadb_server.sh started, or why there is none.
std::optional<Server> FindServer(Engine e, std::string* pWhy) {
    fs::path dir = e == Engine::MariaDB ? HISTVIEW_TEST_MARIADB_DIR : HISTVIEW_TEST_PG_DIR;
    // A cluster run names the folder of its own servers (the Galera nodes).
    if (const char* psz = std::getenv("HISTVIEW_TEST_MARIADB_SERVER_DIR");
        psz && e == Engine::MariaDB)
        dir = psz;
    const std::string strName = EngineName(e);
    if (fs::exists(dir / "unavailable")) {
        if (pWhy)
            *pWhy = strName + " unavailable: " + ReadFirstLine(dir / "unavailable");
        return std::nullopt;
    }
    if (!fs::exists(dir / "port")) {
        if (pWhy)
            *pWhy = "no " + strName + " test server (" + dir.string() +
                    "/port missing): run the tests through ctest, which starts it";
        return std::nullopt;
    }
    const char* pszPooler =
        e == Engine::PostgreSQL ? std::getenv("HISTVIEW_TEST_PG_POOLER_DIR") : nullptr;
    if (pszPooler && !fs::exists(fs::path(pszPooler) / "port")) {
        if (pWhy)
            *pWhy = "no pooler for PostgreSQL: " +
                    (fs::exists(fs::path(pszPooler) / "unavailable")
                         ? ReadFirstLine(fs::path(pszPooler) / "unavailable")
                         : std::string(pszPooler) + "/port missing");
        return std::nullopt;
    }
    Server server{ReadFirstLine(dir / "port"), ReadFirstLine(dir / "user")};
    if (server.strUser.empty())
        server.strUser = "histview";
    return server;
}

// How a data source name is used in this process. Once the driver manager has read a name, its
// entries must stay as they were (see the top of this file).
enum class DsnRole { Database, Broken, Separate };

// The folder of this process's ODBC files: odbcinst.ini, odbc.ini (the system file, with the
// PostgreSQL sources) and one folder per engine. unixODBC reads ODBCSYSINI once per process, so it
// never changes; nor does ODBCINI (sqlite/odbc.ini, the user file, with the SQLite sources).
// Removes the folders of test processes that ended without cleaning up (a crash, a kill).
void RemoveStaleFolders() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string strName = entry.path().filename().string();
        const std::string strPrefix = "histview-test-";
        if (strName.rfind(strPrefix, 0) != 0)
            continue;
        const long nPid = std::strtol(strName.c_str() + strPrefix.size(), nullptr, 10);
        if (nPid <= 0 || nPid == getpid())
            continue;
        if (kill(static_cast<pid_t>(nPid), 0) != 0 && errno == ESRCH) {
            std::error_code ecRemove;
            fs::remove_all(entry.path(), ecRemove);
        }
    }
}

const std::string& ProcessFolder() {
    static const std::string str = [] {
        RemoveStaleFolders();
        std::random_device rd;
        std::ostringstream name;
        name << "histview-test-" << getpid() << "-" << std::hex << (rd() & 0xFFFFFF);
        const fs::path p = fs::temp_directory_path() / name.str();
        fs::create_directories(p);
        std::ofstream inst(p / "odbcinst.ini");
        if (!SqliteDriver().empty())
            inst << "[SQLite3]\nDriver = " << SqliteDriver() << "\nDontDLClose = 1\n\n";
        if (!PgDriver().empty())
            inst << "[PostgreSQL Unicode]\nDriver = " << PgDriver() << "\nDontDLClose = 1\n\n";
        if (!MariaDbDriver().empty())
            inst << "[MariaDB Unicode]\nDriver = " << MariaDbDriver() << "\nDontDLClose = 1\n\n";
        return p.string();
    }();
    return str;
}

// The fixed files of one engine in this process: its folder, the SQLite file, the PostgreSQL
// database name and the data source names in its ini file. Removed when the process ends.
class EngineFiles {
  public:
    explicit EngineFiles(Engine e) : m_eEngine(e) {
        const fs::path root = ProcessFolder();
        m_strFolder = (root / (e == Engine::SQLite    ? "sqlite"
                               : e == Engine::MariaDB ? "mariadb"
                                                      : "pg"))
                          .string();
        fs::create_directories(m_strFolder);
        m_strIni = e == Engine::SQLite ? (root / "sqlite" / "odbc.ini").string()
                                       : (root / "odbc.ini").string();
        std::random_device rd;
        std::ostringstream db;
        db << "hv_" << getpid() << "_" << std::hex << (rd() & 0xFFFFFF);
        m_strDbName = db.str();
        m_arrDsns.emplace_back("QRNReportsDB", DsnRole::Database);
        if (e != Engine::SQLite)
            m_arrDsns.emplace_back("HistviewAdmin", DsnRole::Database);
    }
    EngineFiles(const EngineFiles&) = delete;
    EngineFiles& operator=(const EngineFiles&) = delete;
    ~EngineFiles() {
        std::error_code ec;
        fs::remove_all(m_strFolder, ec);
        fs::remove(m_strIni, ec);
        fs::remove(fs::path(ProcessFolder()) / "odbcinst.ini", ec);
        fs::remove(ProcessFolder(), ec);  // only once empty: the other engine may still use it
    }

    const std::string& Folder() const { return m_strFolder; }
    const std::string& DbName() const { return m_strDbName; }
    std::string SqliteFile() const { return (fs::path(m_strFolder) / "history.sqlite").string(); }
    // The database of a data source added with DsnRole::Separate.
    std::string SeparateDb(const std::string& strName) const {
        std::string str = m_strDbName + "_" + strName;
        for (char& c : str)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return str;
    }

    // Adds a data source name (a no-op when it is there with that role); false when the name
    // already has another role in this process.
    bool AddDsn(const std::string& strName, DsnRole eRole) {
        for (const auto& [strKnown, eKnown] : m_arrDsns) {
            if (strKnown == strName)
                return eKnown == eRole;
        }
        m_arrDsns.emplace_back(strName, eRole);
        return true;
    }

    // A data source name for the same database on a server at another port (a cluster's node).
    void SetPort(const std::string& strName, const std::string& strPort) {
        m_mapPorts[strName] = strPort;
    }

    // Writes odbc.ini and points the driver manager at this engine's files (ODBCINI, ODBCSYSINI,
    // ODBCSEARCH) for this process.
    void Activate(const std::optional<Server>& server) const {
        {
            std::ofstream ini(m_strIni, std::ios::trunc);
            for (const auto& [strName, eRole] : m_arrDsns)
                ini << Section(strName, eRole, server);
        }
        const fs::path root = ProcessFolder();
        setenv("ODBCSYSINI", root.c_str(), 1);
        setenv("ODBCINI", (root / "sqlite" / "odbc.ini").c_str(), 1);
        setenv("ODBCSEARCH", m_eEngine == Engine::SQLite ? "ODBC_USER_DSN" : "ODBC_SYSTEM_DSN", 1);
    }

    // Removes the files tests left in the folder, the ini files aside.
    void Clean() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_strFolder, ec)) {
            const std::string strName = entry.path().filename().string();
            if (strName != "odbc.ini" && strName != "odbcinst.ini")
                fs::remove_all(entry.path(), ec);
        }
    }

  private:
    std::string Section(const std::string& strName, DsnRole eRole,
                        const std::optional<Server>& server) const {
        std::string str = "[" + strName + "]\n";
        if (m_eEngine == Engine::SQLite) {
            // A file in a folder that does not exist: the driver cannot create it.
            const std::string strFile =
                eRole == DsnRole::Database ? SqliteFile()
                : eRole == DsnRole::Separate
                    ? (fs::path(m_strFolder) / (strName + ".sqlite")).string()
                    : (fs::path(m_strFolder) / "missing" / "history.sqlite").string();
            str += "Driver = " + SqliteDriver() + "\nDatabase = " + strFile +
                   "\nTimeout = 10000\nJournalMode = WAL\nSyncPragma = OFF\nStepAPI = 0\n";
        } else {
            // The administration data source names the server's own database.
            const bool bMariaDb = m_eEngine == Engine::MariaDB;
            std::string strDb =
                strName == "HistviewAdmin" ? (bMariaDb ? "mysql" : "postgres") : m_strDbName;
            if (eRole == DsnRole::Broken)
                strDb = m_strDbName + "_missing";
            else if (eRole == DsnRole::Separate)
                strDb = SeparateDb(strName);
            std::string strPort = server ? server->strPort : "1";
            if (auto it = m_mapPorts.find(strName); it != m_mapPorts.end())
                strPort = it->second;
            // The pooler runs, when the run names one, carry the histories' data sources through
            // it; the administration source stays direct (databases are made and dropped there).
            if (!bMariaDb && server && strName != "HistviewAdmin" && eRole != DsnRole::Broken)
                if (const char* pszPooler = std::getenv("HISTVIEW_TEST_PG_POOLER_DIR"))
                    if (fs::exists(fs::path(pszPooler) / "port"))
                        strPort = ReadFirstLine(fs::path(pszPooler) / "port");
            const std::string strUser = server ? server->strUser : "";
            if (bMariaDb) {
                str += "Driver = " + MariaDbDriver() + "\nSERVER = 127.0.0.1\nPORT = " + strPort +
                       "\nDATABASE = " + strDb + "\nUSER = " + strUser + "\nCHARSET = utf8mb4\n";
            } else {
                str += "Driver = " + PgDriver() + "\nServername = 127.0.0.1\nPort = " + strPort +
                       "\nDatabase = " + strDb + "\nUsername = " + strUser +
                       "\nSSLmode = disable\n";
            }
        }
        return str + "\n";
    }

    Engine m_eEngine;
    std::string m_strFolder;
    std::string m_strIni;
    std::string m_strDbName;
    std::vector<std::pair<std::string, DsnRole>> m_arrDsns;
    std::map<std::string, std::string> m_mapPorts;
};

EngineFiles& Files(Engine e) {
    static EngineFiles sqlite(Engine::SQLite);
    static EngineFiles pg(Engine::PostgreSQL);
    static EngineFiles mariadb(Engine::MariaDB);
    return e == Engine::SQLite ? sqlite : e == Engine::MariaDB ? mariadb : pg;
}

// unixODBC fixes the location of the system files at the first ODBC call of the process, which may
// come before any TestDatabase (a test of a failing connection). Point it at this process's files
// from the start; that also keeps the machine's own data sources and configuration out of the
// tests.
const bool g_bOdbcFilesSet = [] {
    Files(Engine::SQLite).Activate(std::nullopt);
    setenv("HISTVIEW_CONFIG", (fs::path(ProcessFolder()) / "no-config.toml").c_str(), 1);
    return true;
}();

// Drops a server database of that name and creates it empty, with the text settings of the
// test data.
std::vector<std::wstring> CreateDatabaseStatements(Engine e, const std::wstring& strDb) {
    if (e == Engine::MariaDB)
        return {L"drop database if exists " + strDb,
                L"create database " + strDb + L" character set utf8mb4 collate utf8mb4_nopad_bin"};
    return {L"drop database if exists " + strDb + L" with (force)",
            L"create database " + strDb + L" encoding 'UTF8' template template0"};
}

// Runs statements, one by one in auto-commit, on the server's own database ("postgres", "mysql").
// The ODBC environment variables are restored afterwards.
bool RunOnAdmin(Engine e, const Server& server, const std::vector<std::wstring>& arrSql,
                std::string* pWhy) {
    const std::string strName = EngineName(e);
    struct SavedEnv {
        const char* pszName;
        std::optional<std::string> strValue;
    };
    SavedEnv saved[] = {{"ODBCINI", {}}, {"ODBCSYSINI", {}}, {"ODBCSEARCH", {}}};
    for (SavedEnv& v : saved) {
        if (const char* psz = std::getenv(v.pszName))
            v.strValue = psz;
    }
    Files(e).Activate(server);
    bool bOk = false;
    {
        Session s;
        if (!s.Open(L"HistviewAdmin", Widen(server.strUser))) {
            if (pWhy)
                *pWhy =
                    "cannot connect to the " + strName + " test server: " + Narrow(s.LastError());
        } else {
            bOk = true;
            for (const auto& strSql : arrSql) {
                if (!s.Run(strSql)) {
                    if (pWhy)
                        *pWhy = strName + " statement failed: " + Narrow(s.LastError());
                    bOk = false;
                    break;
                }
            }
        }
    }
    for (const SavedEnv& v : saved) {
        if (v.strValue)
            setenv(v.pszName, v.strValue->c_str(), 1);
        else
            unsetenv(v.pszName);
    }
    return bOk;
}

void RemoveSqliteFiles(const std::string& strFile) {
    std::error_code ec;
    for (const char* pszSuffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(strFile + pszSuffix, ec);
}

}  // namespace

const char* SchemaFile(Engine e) {
    return e == Engine::SQLite    ? "sqlite.sql"
           : e == Engine::MariaDB ? "mariadb.sql"
                                  : "postgresql.sql";
}

std::vector<std::wstring> SchemaStatements(const char* pszFile) {
    return SplitSchemaFile((fs::path(HISTVIEW_SOURCE_DIR) / "schema" / pszFile).string());
}

const char* EngineName(Engine e) {
    return e == Engine::SQLite ? "SQLite" : e == Engine::MariaDB ? "MariaDB" : "PostgreSQL";
}

std::string EngineParamName(const ::testing::TestParamInfo<Engine>& info) {
    return EngineName(info.param);
}

bool EngineAvailable(Engine e, std::string* pWhy) {
    UseUtf8Locale();
    struct Answer {
        bool bAvailable = false;
        std::string strWhy;
    };
    static std::mutex mtx;
    static std::optional<Answer> answers[3];
    std::lock_guard<std::mutex> lock(mtx);
    std::optional<Answer>& cached = answers[static_cast<int>(e)];
    if (!cached) {
        Answer a;
        if (e == Engine::SQLite) {
            a.bAvailable = !SqliteDriver().empty();
            if (!a.bAvailable)
                a.strWhy = "the SQLite3 ODBC driver (libsqlite3odbc.so) is not installed";
        } else if (e != SystemFileEngine()) {
            a.strWhy =
                std::string(EngineName(e)) +
                " runs in test processes of its own (HISTVIEW_TEST_SERVER_ENGINE=" + EngineName(e) +
                "), which ctest starts";
        } else if ((e == Engine::PostgreSQL ? PgDriver() : MariaDbDriver()).empty()) {
            a.strWhy = e == Engine::PostgreSQL
                           ? "the PostgreSQL Unicode ODBC driver (psqlodbcw.so) is not installed"
                           : "the MariaDB Unicode ODBC driver (libmaodbc.so) is not installed";
        } else if (auto server = FindServer(e, &a.strWhy)) {
            a.bAvailable = RunOnAdmin(e, *server, {L"select 1"}, &a.strWhy);
        }
        cached = a;
    }
    if (!cached->bAvailable && pWhy)
        *pWhy = cached->strWhy;
    return cached->bAvailable;
}

bool ServersRequired() {
    const char* psz = std::getenv("HISTVIEW_TEST_REQUIRE_SERVERS");
    return psz && std::string(psz) == "1";
}

bool EngineRequired(Engine e) {
    return ServersRequired() && (e == Engine::SQLite || e == SystemFileEngine());
}

struct TestDatabase::Connection : Session {};

TestDatabase::TestDatabase(Engine e) : m_eEngine(e) {
    UseUtf8Locale();
    std::string strWhy;
    if (!EngineAvailable(e, &strWhy)) {
        ADD_FAILURE() << "TestDatabase(" << EngineName(e) << ") without the engine: " << strWhy;
        return;
    }
    EngineFiles& files = Files(e);
    m_strFolder = files.Folder();
    files.Clean();
    std::optional<Server> server;
    if (e == Engine::SQLite) {
        RemoveSqliteFiles(files.SqliteFile());
    } else {
        server = FindServer(e, nullptr);
        const std::wstring strDb = Widen(files.DbName());
        const std::vector<std::wstring> arrCreate = CreateDatabaseStatements(e, strDb);
        if (!RunOnAdmin(e, *server, arrCreate, &strWhy)) {
            ADD_FAILURE() << "cannot create the " << EngineName(e) << " test database: " << strWhy;
            return;
        }
        m_strDbName = files.DbName();
    }
    files.Activate(server);
    setenv("HISTVIEW_CONFIG", (fs::path(m_strFolder) / "no-config.toml").c_str(), 1);

    if (!ExecAll(SchemaStatements(SchemaFile(e))))
        ADD_FAILURE() << "cannot create the history tables: " << Narrow(Conn().LastError());
}

TestDatabase::~TestDatabase() {
    m_pConn.reset();
    if (m_strFolder.empty())
        return;
    EngineFiles& files = Files(m_eEngine);
    if (!m_arrSeparateDbs.empty()) {
        if (auto server = FindServer(m_eEngine, nullptr)) {
            std::vector<std::wstring> arrDrops;
            for (const std::string& strDb : m_arrSeparateDbs)
                arrDrops.push_back(L"drop database if exists " + Widen(strDb) +
                                   (m_eEngine == Engine::PostgreSQL ? L" with (force)" : L""));
            std::string strWhy;
            if (!RunOnAdmin(m_eEngine, *server, arrDrops, &strWhy))
                ADD_FAILURE() << "cannot drop a second test database: " << strWhy;
        }
    }
    if (m_eEngine == Engine::SQLite) {
        RemoveSqliteFiles(files.SqliteFile());
    } else if (!m_strDbName.empty()) {
        if (auto server = FindServer(m_eEngine, nullptr)) {
            // The view's connections are closed by now; a connection that a test leaked is cut.
            std::wstring strDrop = L"drop database if exists " + Widen(m_strDbName);
            if (m_eEngine == Engine::PostgreSQL)
                strDrop += L" with (force)";
            std::string strWhy;
            if (!RunOnAdmin(m_eEngine, *server, {strDrop}, &strWhy))
                ADD_FAILURE() << "cannot drop the " << EngineName(m_eEngine)
                              << " test database: " << strWhy;
        }
    }
    files.Clean();
}

std::wstring TestDatabase::User() const {
    if (m_eEngine == Engine::SQLite)
        return L"";
    auto server = FindServer(m_eEngine, nullptr);
    return server ? Widen(server->strUser) : L"";
}

std::wstring TestDatabase::Password() const {
    return L"";
}

void TestDatabase::AddDsn(const std::string& strName) {
    if (!Files(m_eEngine).AddDsn(strName, DsnRole::Database))
        ADD_FAILURE() << "data source name " << strName
                      << " named a broken source earlier in this process; unixODBC caches ini "
                         "entries, so give it another name";
    Files(m_eEngine).Activate(m_eEngine == Engine::SQLite ? std::nullopt
                                                          : FindServer(m_eEngine, nullptr));
}

void TestDatabase::AddDsnOnPort(const std::string& strName, const std::string& strPort) {
    Files(m_eEngine).SetPort(strName, strPort);
    AddDsn(strName);
}

void TestDatabase::AddBrokenDsn(const std::string& strName) {
    if (!Files(m_eEngine).AddDsn(strName, DsnRole::Broken))
        ADD_FAILURE() << "data source name " << strName
                      << " named a working source earlier in this process; unixODBC caches ini "
                         "entries, so give it another name";
    Files(m_eEngine).Activate(m_eEngine == Engine::SQLite ? std::nullopt
                                                          : FindServer(m_eEngine, nullptr));
}

void TestDatabase::AddSeparateDsn(const std::string& strName) {
    EngineFiles& files = Files(m_eEngine);
    if (!files.AddDsn(strName, DsnRole::Separate))
        ADD_FAILURE() << "data source name " << strName << " has another role in this process";
    std::optional<Server> server;
    if (m_eEngine != Engine::SQLite) {
        server = FindServer(m_eEngine, nullptr);
        const std::wstring strDb = Widen(files.SeparateDb(strName));
        const std::vector<std::wstring> arrCreate = CreateDatabaseStatements(m_eEngine, strDb);
        std::string strWhy;
        if (!server || !RunOnAdmin(m_eEngine, *server, arrCreate, &strWhy))
            ADD_FAILURE() << "cannot create a second test database: " << strWhy;
        m_arrSeparateDbs.push_back(files.SeparateDb(strName));
    }
    files.Activate(server);
}

bool TestDatabase::ExecOn(const std::string& strDsn, const std::vector<std::wstring>& arrSql) {
    Session s;
    if (!s.Open(Widen(strDsn), User())) {
        ADD_FAILURE() << "cannot connect to " << strDsn << ": " << Narrow(s.LastError());
        return false;
    }
    const bool bOk = s.RunAll(arrSql);
    if (!bOk)
        ADD_FAILURE() << "statement on " << strDsn << " failed: " << Narrow(s.LastError());
    return bOk;
}

long long TestDatabase::QueryIntOn(const std::string& strDsn, const std::wstring& strSql) {
    Session s;
    int nValue = -1;
    if (!s.Open(Widen(strDsn), User()) || !s.Run(strSql) ||
        !s.access.GetSqlResult(s.hStmt, nValue)) {
        ADD_FAILURE() << "query on " << strDsn << " failed: " << Narrow(s.LastError());
        return -1;
    }
    return nValue;
}

TestDatabase::Connection& TestDatabase::Conn() {
    if (!m_pConn) {
        m_pConn = std::make_unique<Connection>();
        if (!m_pConn->Open(Dsn(), User()))
            ADD_FAILURE() << "cannot connect to the test database: "
                          << Narrow(m_pConn->LastError());
        // The tests write their literals in the standard form, with backslashes as ordinary
        // characters; MariaDB reads them so only in this mode.
        else if (m_eEngine == Engine::MariaDB &&
                 !m_pConn->Run(L"set session sql_mode = "
                               L"concat(@@session.sql_mode, ',NO_BACKSLASH_ESCAPES')"))
            ADD_FAILURE() << "cannot set the test connection's sql_mode: "
                          << Narrow(m_pConn->LastError());
    }
    return *m_pConn;
}

bool TestDatabase::Exec(const std::wstring& strSql) {
    return ExecAll({strSql});
}

bool TestDatabase::ExecAll(const std::vector<std::wstring>& arrSql) {
    return Conn().RunAll(arrSql);
}

bool TestDatabase::RefuseJobDelete(int nJob) {
    const std::wstring strJob = std::to_wstring(nJob);
    if (m_eEngine == Engine::SQLite)
        return Exec(
            L"create trigger hv_refuse before delete on AgentSS0_12JOBHISTORY when "
            L"old.JOB_NUMBER = " +
            strJob + L" begin select raise(abort, 'refused'); end");
    if (m_eEngine == Engine::PostgreSQL)
        return ExecAll(
            {L"create or replace function hv_refuse() returns trigger language plpgsql "
             L"as $$ begin if old.JOB_NUMBER = " +
                 strJob + L" then raise exception 'refused'; end if; return old; end $$",
             L"create trigger hv_refuse before delete on AgentSS0_12JOBHISTORY for each "
             L"row execute function hv_refuse()"});
    return Exec(
        L"create trigger hv_refuse before delete on AgentSS0_12JOBHISTORY for each row "
        L"begin if old.JOB_NUMBER = " +
        strJob + L" then signal sqlstate '45000' set message_text = 'refused'; end if; end");
}

bool TestDatabase::AllowJobDeletes() {
    return Exec(m_eEngine == Engine::PostgreSQL ? L"drop trigger hv_refuse on AgentSS0_12JOBHISTORY"
                                                : L"drop trigger hv_refuse");
}

bool TestDatabase::InsertRows(const std::wstring& strInsertHead,
                              const std::vector<std::wstring>& arrRows) {
    constexpr std::size_t kRowsPerStatement = 200;
    std::vector<std::wstring> arrSql;
    for (std::size_t i = 0; i < arrRows.size(); i += kRowsPerStatement) {
        std::wstring strSql = strInsertHead + L" ";
        for (std::size_t j = i; j < arrRows.size() && j < i + kRowsPerStatement; ++j) {
            if (j > i)
                strSql += L", ";
            strSql += arrRows[j];
        }
        arrSql.push_back(std::move(strSql));
    }
    return arrSql.empty() || ExecAll(arrSql);
}

std::vector<std::vector<std::optional<std::wstring>>> TestDatabase::Query(
    const std::wstring& strSql) {
    std::vector<std::vector<std::optional<std::wstring>>> rows;
    Connection& c = Conn();
    if (!c.Run(strSql)) {
        ADD_FAILURE() << "query failed: " << Narrow(strSql) << ": " << Narrow(c.LastError());
        return rows;
    }
    SQLSMALLINT nCount = 0;
    if (!c.access.GetSqlColCount(c.hStmt, nCount) || nCount <= 0)
        return rows;
    CUIntArray arrTimes;
    c.access.GetSqlTimestampCol(c.hStmt, nCount, arrTimes);
    while (c.access.GetSqlRecord(c.hStmt)) {
        std::vector<std::optional<std::wstring>> row;
        for (SQLSMALLINT nCol = 1; nCol <= nCount; ++nCol) {
            bool bTime = false;
            for (UINT n : arrTimes)
                bTime = bTime || n == static_cast<UINT>(nCol);
            CString strText, strOdbc;
            int bNull = 0;
            if (!c.access.GetSqlColData(c.hStmt, static_cast<SQLUSMALLINT>(nCol), strText, strOdbc,
                                        bTime ? 1 : 0, bNull)) {
                ADD_FAILURE() << "reading column " << nCol << " failed: " << Narrow(c.LastError());
                row.emplace_back(std::nullopt);
            } else if (bNull) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(bTime ? strOdbc.str() : strText.str());
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

long long TestDatabase::QueryInt(const std::wstring& strSql) {
    auto rows = Query(strSql);
    if (rows.empty() || rows[0].empty() || !rows[0][0])
        return -1;
    try {
        return std::stoll(*rows[0][0]);
    } catch (...) {
        return -1;
    }
}

bool TestDatabase::StartSessionsWithBackslashEscapes() {
    if (m_eEngine != Engine::PostgreSQL)
        return true;
    return Exec(
        L"do $$ begin execute format('alter database %I set "
        L"standard_conforming_strings = off', current_database()); end $$");
}

long long TestDatabase::OtherSessions() {
    if (m_eEngine == Engine::SQLite)
        return 0;
    return QueryInt(m_eEngine == Engine::PostgreSQL
                        ? L"select count(*) from pg_stat_activity where datname = "
                          L"current_database() and backend_type = 'client backend' and pid <> "
                          L"pg_backend_pid()"
                        : L"select count(*) from information_schema.processlist where db = "
                          L"database() and id <> connection_id()");
}

long long TestDatabase::OtherSessionsInTransaction() {
    if (m_eEngine == Engine::SQLite)
        return 0;
    return QueryInt(m_eEngine == Engine::PostgreSQL
                        ? L"select count(*) from pg_stat_activity where datname = "
                          L"current_database() and state like 'idle in transaction%'"
                        : L"select count(*) from information_schema.innodb_trx t join "
                          L"information_schema.processlist p on p.id = t.trx_mysql_thread_id "
                          L"where p.db = database() and p.id <> connection_id()");
}

void TestDatabase::CutOtherSessions() {
    if (m_eEngine == Engine::PostgreSQL) {
        Query(
            L"select pg_terminate_backend(pid) from pg_stat_activity where datname = "
            L"current_database() and pid <> pg_backend_pid()");
    } else if (m_eEngine == Engine::MariaDB) {
        for (const auto& row : Query(L"select id from information_schema.processlist where db = "
                                     L"database() and id <> connection_id()")) {
            if (row.at(0))
                Exec(L"kill connection " + *row[0]);
        }
    }
}

bool ServerReadsEscapes(CAbstraction& view, DbConnection& db, Engine e) {
    CString strText, strOdbc;
    const wchar_t* pszSql = e == Engine::PostgreSQL
                                ? L"select case when current_setting("
                                  L"'standard_conforming_strings') = 'on' then 0 else 1 end"
                                : L"select case when @@session.sql_mode like "
                                  L"'%NO_BACKSLASH_ESCAPES%' then 0 else 1 end";
    EXPECT_EQ(view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), pszSql), 1);
    EXPECT_EQ(view.GetSqlResult(db.Stmt(), strText, strOdbc, 0), 1);
    return strText.str() == L"1";
}

std::wstring OdbcTime(DWORD nSeconds) {
    CString str;
    CAbstraction::GetODBCStringTime(nSeconds, str);
    return str.str();
}

DWORD LocalTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond) {
    TIMESTAMP_STRUCT ts{};
    ts.year = static_cast<SQLSMALLINT>(nYear);
    ts.month = static_cast<SQLUSMALLINT>(nMonth);
    ts.day = static_cast<SQLUSMALLINT>(nDay);
    ts.hour = static_cast<SQLUSMALLINT>(nHour);
    ts.minute = static_cast<SQLUSMALLINT>(nMinute);
    ts.second = static_cast<SQLUSMALLINT>(nSecond);
    return CAbstraction::ConvertTimestamp(&ts);
}

ScopedTimeZone::ScopedTimeZone(const char* pszTz) {
    if (const char* pszOld = std::getenv("TZ"))
        m_strOld = pszOld;
    setenv("TZ", pszTz, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (m_strOld)
        setenv("TZ", m_strOld->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

std::optional<std::pair<int, int>> WaitWorkDone(MessageWindow& window, unsigned nTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        const auto nLeft = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        MSG msg;
        if (!window.WaitMessage(msg, nLeft == 0 ? 1 : nLeft))
            return std::nullopt;
        if (msg.message != WM_WORK_DONE)
            continue;
        const auto w = static_cast<unsigned long long>(msg.wParam);
        return std::make_pair(static_cast<int>(w & 0xFFFF), static_cast<int>((w >> 16) & 0xFFFF));
    }
}

}  // namespace histview::test
