/*
 * Turns the outcome of a delete into one JSON line and appends it to the configured file. The
 * constructor resolves the path once; CanAppend and Append each open the file afresh from it, and
 * an empty path makes both succeed without touching the disk. Asking CanAppend before a delete
 * finds an unwritable file early, but Append can still fail afterwards and then gives its own
 * reason.
 */
#include "audit_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "output.h"
#include "text.h"

namespace histview_cli {

namespace {

constexpr std::size_t kKeysShown = 50;

// Looks up the effective user and falls back to the number ("uid 1000") when the account has no
// entry, so the line still identifies who ran the delete.
std::wstring UserName() {
    const uid_t uid = geteuid();
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* pResult = nullptr;
    std::wstring str;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &pResult) == 0 && pResult)
        str = Widen(pResult->pw_name);
    return str.empty() ? L"uid " + std::to_wstring(uid) : str;
}

std::wstring UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char sz[32];
    std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return Widen(sz);
}

// O_APPEND puts each write at the end the file has at that moment; the mode 0600 counts only when
// this open creates the file.
int OpenForAppend(const std::wstring& strPath) {
    return open(Narrow(strPath).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

AuditLog::AuditLog() {
    ScPlugin plugin(TRUE);
    m_strPath = plugin.GetAuditLogFile().str();
}

bool AuditLog::CanAppend(std::wstring& strError) const {
    if (!IsConfigured())
        return true;
    const int fd = OpenForAppend(m_strPath);
    if (fd < 0) {
        strError =
            L"the audit log " + m_strPath + L" cannot be written: " + Widen(std::strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

bool AuditLog::Append(const AuditEntry& e, std::wstring& strError) const {
    if (!IsConfigured())
        return true;
    const std::wstring strLine =
        L"{\"time\": " + JsonString(UtcNow()) + L", \"user\": " + JsonString(UserName()) +
        L", \"data_source\": " + JsonString(e.strDataSource) + L", \"mode\": " +
        JsonString(e.strMode) + L", \"condition\": " + JsonString(e.strCondition) +
        L", \"removed\": " + std::to_wstring(e.nRemoved) + L", \"result\": " +
        JsonString(e.strResult) + L"}\n";
    const std::string strBytes = Narrow(strLine);
    const int fd = OpenForAppend(m_strPath);
    // One write of the whole line: appends of two processes do not interleave inside it.
    const bool bOk = fd >= 0 && write(fd, strBytes.data(), strBytes.size()) ==
                                    static_cast<ssize_t>(strBytes.size());
    // Saved before close, which may overwrite errno and with it the reason reported below.
    const int nErr = errno;
    if (fd >= 0)
        close(fd);
    if (!bOk)
        strError =
            L"the audit log " + m_strPath + L" cannot be written: " + Widen(std::strerror(nErr));
    return bOk;
}

// With 60 keys the first 50 are joined and ", ... (60 keys)" follows; with exactly 50 nothing is
// cut.
std::wstring DescribeKeys(const std::vector<std::wstring>& arrKeys) {
    std::wstring str;
    for (std::size_t i = 0; i < arrKeys.size() && i < kKeysShown; ++i)
        str += (i ? L", " : L"") + arrKeys[i];
    if (arrKeys.size() > kKeysShown)
        str += L", ... (" + GroupDigits(static_cast<long long>(arrKeys.size())) + L" keys)";
    return str;
}

}  // namespace histview_cli
