/*
 * Writes the audit log of deletes as JSON lines and reads it back to find the deletes whose
 * outcome was not recorded. Intend gives an entry a new id and appends a flushed intent line;
 * Append writes the outcome under that id, so the caller passes the same AuditEntry to both.
 * UnfinishedIntents then pairs the lines by id in file order. It does so by matching literal text,
 * so LineStart, Intend, IdOf and UnfinishedIntents must agree on the spelling and place of the id
 * and result keys. The Describe functions turn a filter or a key list into the words an entry
 * carries.
 */
#include "shared/audit_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>
#include <vector>

#include "shared/output.h"
#include "shared/text.h"

namespace histview_cli {

namespace {

// Keeps a log line or message short when a delete lists very many keys; DescribeKeys adds the
// total once this is passed.
constexpr std::size_t kKeysShown = 50;

// Names the effective user, whose rights the process acts with. A user without a passwd entry, or
// a failed lookup, gives "uid 1000" in place of a name, so the field is not left blank.
std::wstring UserName() {
    const uid_t uid = geteuid();
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* pResult = nullptr;
    std::wstring str;
    // A return of 0 with a null pResult means that no such user exists, so both are tested.
    // pw_name points into buffer and has to be converted before buffer goes out of scope.
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &pResult) == 0 && pResult)
        str = Widen(pResult->pw_name);
    return str.empty() ? L"uid " + std::to_wstring(uid) : str;
}

std::wstring UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The text takes 20 characters and its terminator, as in 2024-01-31T12:00:00Z, so 32 is
    // enough.
    char sz[32];
    std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return Widen(sz);
}

// The log is opened without following a symbolic link (a link planted in its place would send
// the records elsewhere) and without blocking (a FIFO would hold every delete until something
// reads it), and must be a regular file. -1 with the reason otherwise; *pSize its size before
// the append.
int OpenForAppend(const std::wstring& strPath, std::wstring& strError, off_t* pSize = nullptr) {
    // Returns -1 so that a failing branch can set the reason and leave in one statement.
    auto Fail = [&](const std::wstring& strWhy) {
        strError = L"the audit log " + strPath + L" cannot be written: " + strWhy;
        return -1;
    };
    const int fd =
        open(Narrow(strPath).c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int nErr = errno;
        if (nErr == ELOOP)
            return Fail(L"it is a symbolic link; it must be a regular file");
        // Opening a FIFO for writing with O_NONBLOCK gives ENXIO when nothing reads it. With a
        // reader the open succeeds, and the S_ISREG test below turns it away.
        if (nErr == ENXIO)
            return Fail(L"it is not a regular file (a FIFO)");
        return Fail(Widen(std::strerror(nErr)));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Fail(L"it is not a regular file");
    }
    // Taken before anything is appended: a size of 0 tells AppendLine that the file's folder entry
    // may not be on disk yet.
    if (pSize)
        *pSize = st.st_size;
    return fd;
}

// Appends the line in one write (appends of two processes do not interleave inside it), and with
// bSync flushes it to disk, with the folder's entry when the file is new. A line written only in
// part is cut off again, so that no reader sees half a record glued to the next one.
bool AppendLine(const std::wstring& strPath, const std::wstring& strLine, bool bSync,
                std::wstring& strError) {
    off_t nBefore = 0;
    const int fd = OpenForAppend(strPath, strError, &nBefore);
    if (fd < 0)
        return false;
    const std::string strBytes = Narrow(strLine);
    // One write normally takes the whole line; a short one tells no reason, and the rest of the
    // line, written again, either goes too or says why not (a full disk, the file size limit).
    std::size_t nDone = 0;
    int nErr = 0;
    while (nDone < strBytes.size()) {
        const ssize_t n = write(fd, strBytes.data() + nDone, strBytes.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing counts as an I/O error; going round again could loop forever.
        if (n <= 0) {
            nErr = n < 0 ? errno : EIO;
            break;
        }
        nDone += static_cast<std::size_t>(n);
    }
    bool bOk = nDone == strBytes.size();
    // O_APPEND put the partial bytes at the end, so the end minus nDone is where the line began.
    // With 1000 bytes before and 40 of 100 written, the end is 1040 and the file is cut back to
    // 1000. The nEnd test also covers a failed lseek, which gives -1.
    if (!bOk && nDone > 0) {
        const off_t nEnd = lseek(fd, 0, SEEK_END);
        if (nEnd >= static_cast<off_t>(nDone))
            static_cast<void>(ftruncate(fd, nEnd - static_cast<off_t>(nDone)));
    }
    if (bOk && bSync && fsync(fd) != 0) {
        nErr = errno;
        bOk = false;
    }
    close(fd);
    // Flushing a file does not flush the folder that names it, so a new file could vanish in a
    // crash although its line was synced. The test is for an empty file, not a missing one,
    // because CanAppend may have created it already.
    if (bOk && bSync && nBefore == 0) {
        const std::string strFolder = std::filesystem::path(Narrow(strPath)).parent_path().string();
        // A bare file name has no parent path; its folder is the current one.
        const int nDir =
            open(strFolder.empty() ? "." : strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (nDir >= 0) {
            static_cast<void>(fsync(nDir));
            close(nDir);
        }
    }
    if (!bOk)
        strError = L"the audit log " + strPath + L" cannot be written: " +
                   Widen(std::strerror(nErr ? nErr : EIO));
    return bOk;
}

// 128 random bits in hex: an id that no other delete of any process shares.
std::wstring NewId() {
    unsigned char bytes[16] = {};
    std::size_t nGot = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
    // 16 are there or the call fails.
    while (nGot < sizeof bytes) {
        const ssize_t n = getrandom(bytes + nGot, sizeof bytes - nGot, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        nGot += static_cast<std::size_t>(n);
    }
    if (nGot < sizeof bytes) {
        // No random source: the time, the process and a counter still tell deletes apart.
        static unsigned nCounter = 0;
        const unsigned long long a = static_cast<unsigned long long>(std::time(nullptr));
        // The process id fills the upper 32 bits and the counter the lower ones, so two ids made
        // in the same second by one process still differ.
        const unsigned long long b = (static_cast<unsigned long long>(getpid()) << 32) | ++nCounter;
        std::memcpy(bytes, &a, 8);
        std::memcpy(bytes + 8, &b, 8);
    }
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring str;
    for (unsigned char c : bytes) {
        // The high half of the byte comes first: 0x3f becomes "3f", and the 16 bytes give 32
        // characters.
        str += kHex[c >> 4];
        str += kHex[c & 15];
    }
    return str;
}

// Leaves the JSON object open: the caller adds its own fields and the closing brace. The id must
// come right after the user, in the spelling that IdOf searches for. The web user and the address
// are written together as soon as one of them is set.
std::wstring LineStart(const AuditEntry& e) {
    return L"{\"time\": " + JsonString(UtcNow()) + L", \"user\": " + JsonString(UserName()) +
           (e.strId.empty() ? L"" : L", \"id\": " + JsonString(e.strId)) +
           (e.strWebUser.empty() && e.strAddress.empty()
                ? L""
                : L", \"web_user\": " + JsonString(e.strWebUser) + L", \"address\": " +
                      JsonString(e.strAddress));
}

// The id of a line, or empty. Ids are hex and follow the user: inside a JSON text every quote is
// escaped, so no text can hold the key.
std::wstring IdOf(const std::wstring& strLine) {
    static const std::wstring kKey = L", \"id\": \"";
    const std::size_t n = strLine.find(kKey);
    if (n == std::wstring::npos)
        return L"";
    const std::size_t nStart = n + kKey.size();
    const std::size_t nEnd = strLine.find(L'"', nStart);
    // A line that ends before the closing quote of its id counts as having none.
    return nEnd == std::wstring::npos ? L"" : strLine.substr(nStart, nEnd - nStart);
}

// " and " between the parts of a filter description.
void AddPart(std::wstring& str, const std::wstring& strPart) {
    // The separator goes in front of a part unless it is the first, as in "application only alpha;
    // job number above 110".
    str += (str.empty() ? L"" : L"; ") + strPart;
}

void AddList(std::wstring& str, const wchar_t* pszWhat, FilterState e,
             RWTValSlist<RWWString>* pOnly, RWTValSlist<RWWString>* pHide) {
    // A criterion that is off adds nothing, which is how DescribeFilter ends up empty when none is
    // on.
    if (e == FILTER_OFF)
        return;
    // A state other than FILTER_ONLY is read as hiding here, after FILTER_OFF has been ruled out.
    RWTValSlist<RWWString>* pList = e == FILTER_ONLY ? pOnly : pHide;
    std::vector<std::wstring> arr;
    for (const RWWString& s : *pList)
        arr.push_back(s.str());
    AddPart(str,
            std::wstring(pszWhat) + (e == FILTER_ONLY ? L" only " : L" not ") + DescribeKeys(arr));
}

void AddContains(std::wstring& str, const wchar_t* pszWhat, FilterState e, const RWWString& s) {
    if (e != FILTER_OFF)
        AddPart(str, std::wstring(pszWhat) + L" contains \"" + s.str() + L"\"");
}

void AddNumber(std::wstring& str, const wchar_t* pszWhat, FilterState e, unsigned long long n) {
    if (e != FILTER_OFF)
        AddPart(str, std::wstring(pszWhat) + L" " + std::to_wstring(n));
}

// The bound is written in local time, unlike the line's own "time" field, which is UTC.
void AddTime(std::wstring& str, const wchar_t* pszWhat, FilterState e, DWORD n) {
    if (e != FILTER_OFF)
        AddPart(str, std::wstring(pszWhat) + L" " + FormatLocalTime(n));
}

}  // namespace

// The path is read once, so an AuditLog keeps the setting it was built with.
AuditLog::AuditLog() {
    ScPlugin plugin(TRUE);
    m_strPath = plugin.GetAuditLogFile().str();
}

bool AuditLog::CanAppend(std::wstring& strError) const {
    if (!IsConfigured())
        return true;
    // Opening is the whole test. It leaves an empty file behind when there was none.
    const int fd = OpenForAppend(m_strPath, strError);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool AuditLog::Intend(AuditEntry& e, std::wstring& strError) const {
    if (!IsConfigured())
        return true;
    // The id has to be set before LineStart runs, since that is what writes it into the line.
    e.strId = NewId();
    // The result must stay the last field: UnfinishedIntents knows an intent by this exact line
    // ending.
    const std::wstring strLine =
        LineStart(e) + L", \"data_source\": " + JsonString(e.strDataSource) + L", \"mode\": " +
        JsonString(e.strMode) + L", \"condition\": " + JsonString(e.strCondition) +
        L", \"filter\": " + JsonString(e.strFilter) +
        L", \"removed\": 0, \"result\": \"intent\"}\n";
    if (AppendLine(m_strPath, strLine, true, strError))
        return true;
    // Without an intent in the log the entry must not carry an id: a later Append would write an
    // outcome that answers nothing.
    e.strId.clear();
    return false;
}

bool AuditLog::Append(const AuditEntry& e, std::wstring& strError) const {
    if (!IsConfigured())
        return true;
    // The filter is not repeated here; for an entry with an id, the intent line holds it.
    const std::wstring strLine =
        LineStart(e) + L", \"data_source\": " + JsonString(e.strDataSource) + L", \"mode\": " +
        JsonString(e.strMode) + L", \"condition\": " + JsonString(e.strCondition) +
        L", \"removed\": " + std::to_wstring(e.nRemoved) + L", \"result\": " +
        JsonString(e.strResult) + L"}\n";
    // An outcome is flushed as well: without it the intent reads as a delete never told.
    return AppendLine(m_strPath, strLine, !e.strId.empty(), strError);
}

bool AuditLog::UnfinishedIntents(std::vector<std::wstring>& arrLines,
                                 std::wstring& strError) const {
    arrLines.clear();
    if (!IsConfigured())
        return true;
    const int fd = open(Narrow(m_strPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return true;  // no delete has been logged yet
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // errno is read before close can change it. 0 stands for a file that did open but failed
        // the check, and selects the last message below.
        const int nErr = fd < 0 ? errno : 0;
        if (fd >= 0)
            close(fd);
        strError = L"the audit log " + m_strPath + L" cannot be read: " +
                   (nErr == ELOOP ? std::wstring(L"it is a symbolic link")
                    : nErr        ? Widen(std::strerror(nErr))
                                  : std::wstring(L"it is not a regular file"));
        return false;
    }
    std::string strText;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        strText.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    static const std::wstring kIntent = L", \"result\": \"intent\"}";
    std::vector<std::pair<std::wstring, std::wstring>> arrOpen;  // id, line
    std::size_t nFrom = 0;
    while (nFrom < strText.size()) {
        // A last line without a newline is still read: its end is then the end of the text.
        std::size_t nEnd = strText.find('\n', nFrom);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        const std::wstring strLine = Widen(strText.substr(nFrom, nEnd - nFrom));
        nFrom = nEnd + 1;
        const std::wstring strId = IdOf(strLine);
        // Lines without an id were not written ahead, so they neither open nor answer an intent.
        if (strId.empty())
            continue;
        const bool bIntent =
            strLine.size() >= kIntent.size() &&
            strLine.compare(strLine.size() - kIntent.size(), kIntent.size(), kIntent) == 0;
        // An intent is kept until a later line with its id removes it. Intent a, intent b, outcome
        // a leaves b. The removal keeps the order, so the result is in file order.
        if (bIntent)
            arrOpen.emplace_back(strId, strLine);
        else
            arrOpen.erase(std::remove_if(arrOpen.begin(), arrOpen.end(),
                                         [&](const auto& p) { return p.first == strId; }),
                          arrOpen.end());
    }
    for (auto& p : arrOpen)
        arrLines.push_back(std::move(p.second));
    return true;
}

// A mode other than JOB_MODE is read from the request filter. The parts follow the order of the
// calls, and the helpers skip the criteria that are off.
std::wstring DescribeFilter(CJobAbstraction& view, unsigned nMode) {
    std::wstring str;
    if (nMode == JOB_MODE) {
        JobFilter& f = *view.GetJobFilter();
        AddList(str, L"application", f.GetAppFilter(), f.GetOnlyAppList(), f.GetHideAppList());
        AddList(str, L"request label", f.GetReqFilter(), f.GetOnlyReqList(), f.GetHideReqList());
        AddContains(str, L"application", f.GetAppContainsFilter(), f.GetAppContainsText());
        AddContains(str, L"request label", f.GetReqContainsFilter(), f.GetReqContainsText());
        AddNumber(str, L"job number below", f.GetJobIdBeforeFilter(), f.GetJobIdBeforeValue());
        AddNumber(str, L"job number above", f.GetJobIdAfterFilter(), f.GetJobIdAfterValue());
        AddNumber(str, L"transaction below", f.GetTrnIdBeforeFilter(), f.GetTrnIdBeforeValue());
        AddNumber(str, L"transaction above", f.GetTrnIdAfterFilter(), f.GetTrnIdAfterValue());
        // The value picks the side: 0 means jobs with an error, as ApplyFilter sets it for
        // --errors, and 1 jobs without one.
        if (f.GetLastErrorFilter() != FILTER_OFF)
            AddPart(str, f.GetLastErrorValue() ? L"jobs without an error" : L"jobs with an error");
        AddTime(str, L"started before", f.GetStartBeforeFilter(), f.GetStartBeforeValue());
        AddTime(str, L"started after", f.GetStartAfterFilter(), f.GetStartAfterValue());
        AddTime(str, L"ended before", f.GetEndBeforeFilter(), f.GetEndBeforeValue());
        AddTime(str, L"ended after", f.GetEndAfterFilter(), f.GetEndAfterValue());
    } else {
        ReqFilter& f = *view.GetReqFilter();
        AddList(str, L"application", f.GetAppFilter(), f.GetOnlyAppList(), f.GetHideAppList());
        AddList(str, L"request label", f.GetReqFilter(), f.GetOnlyReqList(), f.GetHideReqList());
        AddContains(str, L"application", f.GetAppContainsFilter(), f.GetAppContainsText());
        AddContains(str, L"request label", f.GetReqContainsFilter(), f.GetReqContainsText());
        AddTime(str, L"submitted before", f.GetSubmitBeforeFilter(), f.GetSubmitBeforeValue());
        AddTime(str, L"submitted after", f.GetSubmitAfterFilter(), f.GetSubmitAfterValue());
    }
    return str;
}

std::wstring DescribeKeys(const std::vector<std::wstring>& arrKeys) {
    std::wstring str;
    for (std::size_t i = 0; i < arrKeys.size() && i < kKeysShown; ++i)
        str += (i ? L", " : L"") + arrKeys[i];
    // The number is the total, not the rest: 51 keys give the first 50 and then "... (51 keys)".
    if (arrKeys.size() > kKeysShown)
        str += L", ... (" + GroupDigits(static_cast<long long>(arrKeys.size())) + L" keys)";
    return str;
}

}  // namespace histview_cli
