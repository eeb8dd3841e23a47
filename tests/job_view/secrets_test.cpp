// Focus: after a view has connected with a stored password, neither the plain password nor the
// password key is anywhere in the process's memory; only the stored form is.
//
// The view runs in a child process (this test program started again on one case, with a fresh
// memory image), and this process reads the child's memory through /proc. The password and the key
// are random, made here at run time, so that no copy of them sits in the program's own image.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_db.h"

extern char** environ;

namespace {

using histview::test::Engine;
using histview::test::TestDatabase;

const char* const kChildFlag = "HISTVIEW_SECRETS_CHILD";

std::string RandomText(std::size_t nLength) {
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device rd;
    std::string str;
    for (std::size_t i = 0; i < nLength; ++i)
        str += kAlphabet[rd() % (sizeof kAlphabet - 1)];
    return str;
}

// The text as UTF-8, UTF-16LE and UTF-32LE bytes (ASCII text): the forms a copy of it may take.
std::vector<std::string> Encodings(const std::string& str) {
    std::string str16, str32;
    for (char c : str) {
        str16 += c;
        str16 += '\0';
        str32 += c;
        str32.append(3, '\0');
    }
    return {str, str16, str32};
}

// One readable mapping of a process: its line of /proc/<pid>/maps and its bytes.
struct Region {
    std::string strMap;
    std::string strBytes;
};

// Every readable mapping of the process, region by region.
std::vector<Region> ReadMemory(pid_t pid) {
    std::vector<Region> arrRegions;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (fd < 0)
        return arrRegions;
    std::string strLine;
    while (std::getline(maps, strLine)) {
        std::istringstream in(strLine);
        std::string strRange, strPerms;
        in >> strRange >> strPerms;
        if (strPerms.empty() || strPerms[0] != 'r' || strLine.find("[vvar]") != std::string::npos)
            continue;
        const auto nDash = strRange.find('-');
        const unsigned long long nFrom = std::stoull(strRange.substr(0, nDash), nullptr, 16);
        const unsigned long long nTo = std::stoull(strRange.substr(nDash + 1), nullptr, 16);
        std::string strBytes(nTo - nFrom, '\0');
        const ssize_t nRead =
            pread(fd, strBytes.data(), strBytes.size(), static_cast<off_t>(nFrom));
        if (nRead > 0) {
            strBytes.resize(static_cast<std::size_t>(nRead));
            arrRegions.push_back({strLine, std::move(strBytes)});
        }
    }
    close(fd);
    return arrRegions;
}

// Where the text's tail occurs: one line per copy, naming the form, the mapping and the offset in
// it. A freed block starts with the allocator's own pointers, which cover the first 16 bytes of a
// copy; the last ten characters of a text survive in every form.
std::vector<std::string> Copies(const std::vector<Region>& arrRegions, const std::string& strText) {
    static const char* const kForms[] = {"UTF-8", "UTF-16", "UTF-32"};
    std::vector<std::string> arrWhere;
    const std::vector<std::string> arrForms = Encodings(strText.substr(strText.size() - 10));
    for (std::size_t i = 0; i < arrForms.size(); ++i)
        for (const Region& region : arrRegions)
            for (auto pos = region.strBytes.find(arrForms[i]); pos != std::string::npos;
                 pos = region.strBytes.find(arrForms[i], pos + 1))
                arrWhere.push_back(std::string(kForms[i]) + " at +0x" +
                                   (std::ostringstream() << std::hex << pos).str() + " in " +
                                   region.strMap);
    return arrWhere;
}

std::string Lines(const std::vector<std::string>& arr) {
    std::string str;
    for (const std::string& s : arr)
        str += s + "\n";
    return str;
}

// The child's part: connect a view as the configuration says, say so, and hold still until the
// parent closes the pipe. Skipped when run as an ordinary test.
TEST(SecretsChild, ConnectsAndWaits) {
    if (!std::getenv(kChildFlag))
        GTEST_SKIP() << "the child process of SecretsTest";
    // The support code pointed this process at ODBC files of its own; take the parent's back
    // before the first ODBC call.
    for (const char* pszName : {"ODBCINI", "ODBCSYSINI", "ODBCSEARCH", "HISTVIEW_CONFIG"})
        setenv(pszName, std::getenv((std::string(kChildFlag) + "_" + pszName).c_str()), 1);
    CJobAbstraction view;
    ASSERT_EQ(view.GetTotalRecords(0, 0), 3);  // the job connection is live
    ASSERT_EQ(write(STDOUT_FILENO, "ready\n", 6), 6);
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(SecretsTest, NeitherPasswordNorKeyStayInMemoryAfterConnect) {
    if (kSanitized)
        GTEST_SKIP()
            << "a sanitizer's shadow and allocator regions span terabytes: too much to read";
    HISTVIEW_REQUIRE_ENGINE(Engine::SQLite);
    TestDatabase db(Engine::SQLite);
    ASSERT_TRUE(db.ExecAll({L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (1)",
                            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (2)",
                            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (3)"}));
    const std::string strPassword = RandomText(18);
    const std::string strKey = RandomText(26);
    CString strStored;
    {
        CString strWideKey(std::wstring(strKey.begin(), strKey.end()));
        CString strWidePassword(std::wstring(strPassword.begin(), strPassword.end()));
        ASSERT_EQ(Blowfish::Encrypt(strWideKey, strWidePassword, strStored), 1);
    }
    const std::string strStoredText(strStored.str().begin(), strStored.str().end());
    const std::string strKeyFile = db.Folder() + "/secret.key";
    std::ofstream(strKeyFile) << strKey << "\n";
    const std::string strConfig = db.Folder() + "/secrets.toml";
    std::ofstream(strConfig) << "password_key_file = \"" << strKeyFile
                             << "\"\n[subsystems.AgentSS0_12]\n"
                                "[[subsystems.AgentSS0_12.databases]]\ndsn = \"QRNReportsDB\"\n"
                                "password = \""
                             << strStoredText << "\"\ntype = \"JobHistory\"\n";

    // The child: this program on the child case, with the ODBC files and the configuration.
    std::vector<std::string> arrEnv;
    for (char** p = environ; *p; ++p) {
        const std::string str = *p;
        if (str.rfind("GTEST_", 0) != 0 && str.rfind("GLIBC_TUNABLES=", 0) != 0)
            arrEnv.push_back(str);
    }
    arrEnv.push_back(std::string(kChildFlag) + "=1");
    // Without the allocator's per-thread caches and fast bins a freed block is handed out again
    // less soon, so a copy left in freed memory is still there to be found.
    arrEnv.push_back("GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0");
    for (const char* pszName : {"ODBCINI", "ODBCSYSINI", "ODBCSEARCH"})
        arrEnv.push_back(std::string(kChildFlag) + "_" + pszName + "=" + std::getenv(pszName));
    arrEnv.push_back(std::string(kChildFlag) + "_HISTVIEW_CONFIG=" + strConfig);
    std::vector<char*> envp;
    for (std::string& s : arrEnv)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string strSelf = "/proc/self/exe", strFilter = "--gtest_filter=SecretsChild.*";
    char* argv[] = {strSelf.data(), strFilter.data(), nullptr};
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    pid_t pid = 0;
    const int nSpawn = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    ASSERT_EQ(nSpawn, 0);

    // Wait for "ready" (or the child's end) in what it writes.
    std::string strOut;
    char buffer[4096];
    for (ssize_t n; strOut.find("ready\n") == std::string::npos &&
                    (n = read(fromChild[0], buffer, sizeof buffer)) > 0;)
        strOut.append(buffer, static_cast<std::size_t>(n));
    const bool bReady = strOut.find("ready\n") != std::string::npos;
    std::vector<Region> arrMemory;
    if (bReady)
        arrMemory = ReadMemory(pid);
    close(toChild[1]);
    for (ssize_t n; (n = read(fromChild[0], buffer, sizeof buffer)) > 0;)
        strOut.append(buffer, static_cast<std::size_t>(n));
    close(fromChild[0]);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    ASSERT_TRUE(bReady) << strOut;
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strOut;

    ASSERT_FALSE(arrMemory.empty()) << "the child's memory could not be read";
    EXPECT_FALSE(Copies(arrMemory, strStoredText).empty())
        << "the search does not see the stored form";
    const std::vector<std::string> arrPassword = Copies(arrMemory, strPassword);
    EXPECT_TRUE(arrPassword.empty()) << "the plain password is in memory:\n" << Lines(arrPassword);
    const std::vector<std::string> arrKey = Copies(arrMemory, strKey);
    EXPECT_TRUE(arrKey.empty()) << "the password key is in memory:\n" << Lines(arrKey);
}

}  // namespace
