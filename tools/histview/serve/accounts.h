// The local accounts of `histview serve`: one line per user in a file only its owner may read,
// "name role hash", the password kept as an argon2id hash (libsodium's string form, which holds
// its own salt and cost). `histview user add|remove|passwd` edit it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace histview_serve {

// What a signed-in user may do. Each role includes the ones before it.
enum class Role { Viewer, Operator, Admin };
const char* RoleName(Role e);
std::optional<Role> ParseRole(const std::string& str);
// Operators and admins delete; viewers only read.
inline bool MayDelete(Role e) {
    return e == Role::Operator || e == Role::Admin;
}

struct Account {
    std::string strName;
    Role eRole = Role::Viewer;
    std::string strHash;  // argon2id, libsodium's string form
};

// A name: 1 to 64 of A-Z a-z 0-9 . _ -, which never needs quoting in the file, a log or a header.
bool IsValidUserName(const std::string& str);

// The default accounts file: $XDG_CONFIG_HOME/histview/users (~/.config/histview/users).
std::string DefaultAccountsFile();

// An argon2id hash of the password; empty when hashing failed (out of memory).
std::string HashPassword(const std::string& strPassword);
bool VerifyPassword(const std::string& strHash, const std::string& strPassword);

// The accounts of one file, read again whenever the file changed, so that a removed user or a
// new role takes effect on the next request without a restart.
class AccountStore {
  public:
    explicit AccountStore(std::string strPath) : m_strPath(std::move(strPath)) {}
    // An account that lives only in this process (the demo's), besides the file's.
    void AddInMemory(Account a);
    // The account of that name, as the file says now.
    std::optional<Account> Find(const std::string& strName);
    // Checks a password; when the user is unknown a hash is still verified, so that the answer
    // takes as long either way.
    std::optional<Account> Authenticate(const std::string& strName, const std::string& strPassword);

    // Reads and writes the whole file (the user command). False with the reason.
    bool Load(std::vector<Account>& arr, std::string& strError) const;
    bool Save(const std::vector<Account>& arr, std::string& strError) const;
    const std::string& Path() const { return m_strPath; }

  private:
    void Refresh();

    std::string m_strPath;
    std::mutex m_mutex;
    std::vector<Account> m_arrFile, m_arrMemory;
    long long m_nStamp = -1;  // the file's modification time and size when last read
    std::string m_strDummyHash;
};

// `histview user add NAME --role ROLE | remove NAME | passwd NAME | list [--users FILE]`.
int RunUserCommand(int argc, char** argv);

}  // namespace histview_serve
