/*
 * Keeps the accounts of the browser viewer in a text file, checks passwords against their Argon2id
 * hashes, and runs the command that edits that file. A lookup goes through Find, which rereads the
 * file when its stamp has changed, so an edit by the command reaches a running process without a
 * restart. The command works on its own copy instead: it loads the whole list, changes one entry
 * and saves the whole list again. The in-memory accounts, the file's accounts and the stamp are
 * shared between threads under one mutex, while Load and Save touch none of them and take no lock.
 */
#include "serve/accounts.h"

#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace histview_serve {

// Save writes these words and ParseRole must accept each of them, or the next Load would refuse
// the file.
const char* RoleName(Role e) {
    switch (e) {
        case Role::Operator:
            return "operator";
        case Role::Admin:
            return "admin";
        default:
            return "viewer";
    }
}

// Matches exactly, case included: "Admin" gives no role, which Load reports as a malformed line
// and the command as an unknown role.
std::optional<Role> ParseRole(const std::string& str) {
    if (str == "viewer")
        return Role::Viewer;
    if (str == "operator")
        return Role::Operator;
    if (str == "admin")
        return Role::Admin;
    return std::nullopt;
}

// The allowed characters keep the file format intact: a space would split the name into two
// fields, and a leading '#' would turn the account into a comment.
bool IsValidUserName(const std::string& str) {
    if (str.empty() || str.size() > 64)
        return false;
    for (char c : str)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/u the result is
// /home/u/.config/histview/users; with neither variable it is relative to the working directory.
std::string DefaultAccountsFile() {
    const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
    std::string strBase;
    if (pszConfig && *pszConfig)
        strBase = pszConfig;
    else if (const char* pszHome = std::getenv("HOME"))
        strBase = std::string(pszHome) + "/.config";
    else
        strBase = ".";
    return strBase + "/histview/users";
}

// Returns an empty string on failure, which callers must check. The result carries its own salt
// and cost settings, so hashing one password twice gives different strings and only VerifyPassword
// can compare them.
std::string HashPassword(const std::string& strPassword) {
    if (sodium_init() < 0)
        return "";
    char szHash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(
            szHash, strPassword.data(), strPassword.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return "";
    return szHash;
}

// The prefix test compares the 10 characters of "$argon2id$", so an empty hash or one of another
// scheme is refused before libsodium sees it.
bool VerifyPassword(const std::string& strHash, const std::string& strPassword) {
    if (sodium_init() < 0 || strHash.compare(0, 10, "$argon2id$") != 0)
        return false;
    return crypto_pwhash_str_verify(strHash.c_str(), strPassword.data(), strPassword.size()) == 0;
}

// These accounts never reach the file through this call, and Find searches them first, so one of
// them hides a file account of the same name.
void AccountStore::AddInMemory(Account a) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrMemory.push_back(std::move(a));
}

// The caller holds m_mutex. The stamp is the modification time in nanoseconds plus the size: 5 s
// and 7 ns with 100 bytes gives 5000000107. No path or no file gives -2.
void AccountStore::Refresh() {
    struct stat st {};
    const long long nStamp = m_strPath.empty() || stat(m_strPath.c_str(), &st) != 0
                                 ? -2
                                 : static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                                       st.st_mtim.tv_nsec + static_cast<long long>(st.st_size);
    if (nStamp == m_nStamp)
        return;
    // Stored before loading, so a malformed file is reported once per change and not at every
    // lookup.
    m_nStamp = nStamp;
    std::vector<Account> arr;
    std::string strError;
    if (nStamp != -2 && !Load(arr, strError))
        std::fprintf(stderr, "histview serve: %s\n", strError.c_str());
    // With stamp -2 the list is still empty here, so deleting the file drops its accounts at the
    // next lookup.
    m_arrFile = std::move(arr);
}

// Returns a copy, which stays valid after the lock is released and a later Refresh replaces the
// list.
std::optional<Account> AccountStore::Find(const std::string& strName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Refresh();
    for (const auto* p : {&m_arrMemory, &m_arrFile})
        for (const Account& a : *p)
            if (a.strName == strName)
                return a;
    return std::nullopt;
}

// Find takes and releases the mutex itself, so it must not be called with the lock held. The slow
// check of a known account's hash then runs unlocked and does not hold up other lookups.
std::optional<Account> AccountStore::Authenticate(const std::string& strName,
                                                  const std::string& strPassword) {
    std::optional<Account> a = Find(strName);
    if (!a) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // An unknown name is checked against a dummy hash too, so that a quick refusal does
            // not reveal which names exist. The hash is made at the first such name and kept.
            if (m_strDummyHash.empty())
                m_strDummyHash = HashPassword("not a password of anyone");
        }
        VerifyPassword(m_strDummyHash, strPassword);
        return std::nullopt;
    }
    if (!VerifyPassword(a->strHash, strPassword))
        return std::nullopt;
    return a;
}

bool AccountStore::Load(std::vector<Account>& arr, std::string& strError) const {
    arr.clear();
    std::ifstream in(m_strPath);
    if (!in) {
        strError = "cannot read the accounts file " + m_strPath + ": " + std::strerror(errno);
        return false;
    }
    std::string strLine;
    int nLine = 0;
    while (std::getline(in, strLine)) {
        // Counted before the skip, so the number in an error message matches the line in an
        // editor, comments and blank lines included.
        ++nLine;
        if (strLine.empty() || strLine[0] == '#')
            continue;
        std::istringstream fields(strLine);
        Account a;
        std::string strRole;
        fields >> a.strName >> strRole >> a.strHash;
        auto eRole = ParseRole(strRole);
        // A line with too few fields leaves the later strings empty and is caught here.
        if (!IsValidUserName(a.strName) || !eRole || a.strHash.empty()) {
            strError = m_strPath + ":" + std::to_string(nLine) + ": not \"name role hash\"";
            return false;
        }
        a.eRole = *eRole;
        arr.push_back(std::move(a));
    }
    return true;
}

// Replaces the whole file, so the caller passes the complete list. Comments added by hand are
// lost, since Load skips them.
bool AccountStore::Save(const std::vector<Account>& arr, std::string& strError) const {
    // Written next to the file and renamed over it: a reader sees the old file or the new one.
    const std::size_t nSlash = m_strPath.rfind('/');
    if (nSlash != std::string::npos) {
        const std::string strDir = m_strPath.substr(0, nSlash);
        const std::size_t nParent = strDir.rfind('/');
        // Creates up to two missing levels, for /home/u/.config/histview/users first .config, then
        // histview. The results are ignored because an existing directory also fails; a real
        // problem shows when the file is opened.
        if (nParent != std::string::npos && nParent > 0)
            mkdir(strDir.substr(0, nParent).c_str(), 0700);
        mkdir(strDir.c_str(), 0700);
    }
    const std::string strTemp = m_strPath + ".new";
    // With this mask the new file gets mode 0600, readable by its owner alone. The mask belongs to
    // the whole process, so it is put back right after the open.
    const mode_t nOld = umask(077);
    FILE* f = std::fopen(strTemp.c_str(), "w");
    umask(nOld);
    if (!f) {
        strError = "cannot write " + strTemp + ": " + std::strerror(errno);
        return false;
    }
    std::fputs("# histview serve accounts: name role argon2id-hash\n", f);
    for (const Account& a : arr)
        std::fprintf(f, "%s %s %s\n", a.strName.c_str(), RoleName(a.eRole), a.strHash.c_str());
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    const bool bOk = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    std::fclose(f);
    if (!bOk || std::rename(strTemp.c_str(), m_strPath.c_str()) != 0) {
        strError = "cannot write " + m_strPath + ": " + std::strerror(errno);
        std::remove(strTemp.c_str());
        return false;
    }
    return true;
}

namespace {

const char kUserUsage[] =
    "usage: histview user add NAME --role viewer|operator|admin [--users FILE]\n"
    "       histview user passwd NAME [--role ROLE] [--users FILE]\n"
    "       histview user remove NAME [--users FILE]\n"
    "       histview user list [--users FILE]\n"
    "The password is read from the terminal (twice, not shown) or, when standard input is not a\n"
    "terminal, as its first line. The default file is $XDG_CONFIG_HOME/histview/users.\n";

// The password: asked twice without echo on a terminal, else the first line of standard input.
bool ReadPassword(std::string& strPassword, std::string& strError) {
    auto ReadLine = [](std::string& str) { return static_cast<bool>(std::getline(std::cin, str)); };
    if (!isatty(STDIN_FILENO)) {
        if (!ReadLine(strPassword)) {
            strError = "no password on standard input";
            return false;
        }
    } else {
        termios old{};
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        // Only the echo is turned off; line editing such as backspace keeps working.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::string strAgain;
        std::fputs("Password: ", stderr);
        const bool bFirst = ReadLine(strPassword);
        std::fputs("\nAgain: ", stderr);
        const bool bSecond = bFirst && ReadLine(strAgain);
        std::fputs("\n", stderr);
        // Restored before any return, or the user's shell would be left without echo.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        const bool bSame = bSecond && strAgain == strPassword;
        sodium_memzero(strAgain.data(), strAgain.size());
        if (!bSame) {
            strError = "the two passwords differ";
            return false;
        }
    }
    // getline removes the LF but leaves the CR of a CRLF line, which would otherwise become part
    // of the password and count towards its length.
    if (!strPassword.empty() && strPassword.back() == '\r')
        strPassword.pop_back();
    if (strPassword.size() < 8) {
        strError = "a password has at least 8 characters";
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 on success, 1 when the file or hashing fails or the name to add exists, 2 for bad
// usage or a refused password, and 3 for an unknown user. Needs argc of at least 2.
int RunUserCommand(int argc, char** argv) {
    // argv: histview user VERB NAME [options]
    std::vector<std::string> arr(argv + 2, argv + argc);
    std::string strVerb, strName, strFile = DefaultAccountsFile();
    std::optional<Role> eRole;
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const std::string& s = arr[i];
        if (s == "--help" || s == "-h") {
            std::fputs(kUserUsage, stdout);
            return 0;
        }
        // An option without its value falls through: in "add bob --role" the last word is reported
        // as unexpected.
        if ((s == "--role" || s == "--users") && i + 1 < arr.size()) {
            const std::string& v = arr[++i];
            if (s == "--users") {
                strFile = v;
            } else if (!(eRole = ParseRole(v))) {
                std::fprintf(stderr, "histview user: unknown role '%s'\n%s", v.c_str(), kUserUsage);
                return 2;
            }
        } else if (strVerb.empty()) {
            strVerb = s;
        } else if (strName.empty() && s[0] != '-') {
            strName = s;
        } else {
            std::fprintf(stderr, "histview user: unexpected '%s'\n%s", s.c_str(), kUserUsage);
            return 2;
        }
    }
    const bool bList = strVerb == "list";
    if ((strVerb != "add" && strVerb != "remove" && strVerb != "passwd" && !bList) ||
        (!bList && !IsValidUserName(strName)) || (strVerb == "add" && !eRole)) {
        std::fputs(strVerb == "add" && IsValidUserName(strName) && !eRole
                       ? "histview user: add needs --role\n"
                       : "histview user: a verb and a NAME of 1 to 64 letters, digits, . _ -\n",
                   stderr);
        std::fputs(kUserUsage, stderr);
        return 2;
    }
    AccountStore store(strFile);
    std::vector<Account> accounts;
    std::string strError;
    // A missing file counts as an empty list, so the first add can create it and list prints
    // nothing.
    if (access(strFile.c_str(), F_OK) == 0 && !store.Load(accounts, strError)) {
        std::fprintf(stderr, "histview user: %s\n", strError.c_str());
        return 1;
    }
    if (bList) {
        for (const Account& a : accounts)
            std::printf("%s %s\n", a.strName.c_str(), RoleName(a.eRole));
        return 0;
    }
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const Account& a) { return a.strName == strName; });
    if (strVerb == "add" && it != accounts.end()) {
        std::fprintf(stderr, "histview user: %s exists; passwd changes the password\n",
                     strName.c_str());
        return 1;
    }
    if (strVerb != "add" && it == accounts.end()) {
        std::fprintf(stderr, "histview user: no user %s in %s\n", strName.c_str(), strFile.c_str());
        return 3;
    }
    if (strVerb == "remove") {
        accounts.erase(it);
    } else {
        std::string strPassword;
        if (!ReadPassword(strPassword, strError)) {
            std::fprintf(stderr, "histview user: %s\n", strError.c_str());
            return 2;
        }
        std::string strHash = HashPassword(strPassword);
        sodium_memzero(strPassword.data(), strPassword.size());
        if (strHash.empty()) {
            std::fputs("histview user: the password could not be hashed\n", stderr);
            return 1;
        }
        // The checks above leave the end iterator to add alone, and add has already been refused
        // without a role, so the dereference is valid.
        if (it == accounts.end())
            accounts.push_back({strName, *eRole, strHash});
        else {
            it->strHash = strHash;
            // passwd without --role keeps the present role.
            if (eRole)
                it->eRole = *eRole;
        }
    }
    if (!store.Save(accounts, strError)) {
        std::fprintf(stderr, "histview user: %s\n", strError.c_str());
        return 1;
    }
    return 0;
}

}  // namespace histview_serve
