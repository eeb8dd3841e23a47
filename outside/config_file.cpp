// Reading the TOML configuration file with toml++. Every problem becomes a text for a diagnostic;
// none of them quotes a value of the file, since a malformed or misplaced line may hold a password.
#include "outside/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <toml++/toml.h>

namespace histview::outside {

namespace fs = std::filesystem;

namespace {

// A failed conversion, which a NUL in the text also causes, gives a fixed placeholder, so callers
// building a message need no error path of their own.
std::wstring Widen(std::string_view str) {
    std::wstring strOut;
    if (!FromUtf8(str, strOut))
        return L"(not UTF-8)";
    return strOut;
}

// Key names are not secret, but keep a diagnostic line short.
std::wstring KeyName(std::string_view str) {
    std::wstring strOut = Widen(str);
    // The cut is made on wide characters after the conversion, so it cannot split a multi-byte
    // sequence. A key of 41 characters comes out as 40 plus the dots, 45 with the quotes.
    if (strOut.size() > 40)
        strOut = strOut.substr(0, 40) + L"...";
    return L"\"" + strOut + L"\"";
}

// A variable that is set but empty counts as unset, so FindConfigPath moves on to its next choice.
// The pointer belongs to the environment and must not be freed.
const char* EnvText(const char* pszName) {
    const char* psz = std::getenv(pszName);
    return (psz && *psz) ? psz : nullptr;
}

// Reads a text field of an entry; false (with a problem noted) when it is there and not a text.
bool ReadTextField(const toml::table& entry, const char* pszKey, CString& strOut, bool& bPresent,
                   const std::wstring& strWhere, std::vector<std::wstring>& arrProblems) {
    bPresent = false;
    const toml::node* pNode = entry.get(pszKey);
    // A missing field is no error: strOut keeps what it had, and the caller decides from bPresent
    // or an empty value whether the field was needed.
    if (!pNode)
        return true;
    bPresent = true;
    const auto* pText = pNode->as_string();
    if (!pText) {
        arrProblems.push_back(strWhere + L": " + KeyName(pszKey) +
                              L" is not a text; entry skipped");
        return false;
    }
    // Converting into a local first means that a refused text leaves strOut as it was.
    std::wstring strValue;
    if (!FromUtf8(pText->get(), strValue)) {
        arrProblems.push_back(strWhere + L": " + KeyName(pszKey) +
                              L" is not valid UTF-8 text; entry skipped");
        return false;
    }
    strOut = CString(std::move(strValue));
    return true;
}

// Reads "dsn": one text, or an array of texts naming the data sources to try in turn; false (with
// a problem noted) when it is neither or a name is empty.
bool ReadDsnField(const toml::table& entry, ConfigEntry& out, bool& bPresent,
                  const std::wstring& strWhere, std::vector<std::wstring>& arrProblems) {
    const toml::node* pNode = entry.get("dsn");
    const toml::array* pList = pNode ? pNode->as_array() : nullptr;
    // A missing key and a value of any other kind both take this path, so ReadTextField does the
    // reporting for dsn = 5 as it does for the other fields.
    if (!pList) {
        if (!ReadTextField(entry, "dsn", out.m_strDsn, bPresent, strWhere, arrProblems))
            return false;
        // dsn = "" still returns true but leaves the list empty; ReadSubsystem then reports the
        // entry as having no "dsn".
        if (!out.m_strDsn.IsEmpty())
            out.m_arrDsns.push_back(out.m_strDsn);
        return true;
    }
    bPresent = true;
    for (const toml::node& element : *pList) {
        std::wstring strValue;
        const auto* pText = element.as_string();
        if (!pText || !FromUtf8(pText->get(), strValue) || strValue.empty()) {
            arrProblems.push_back(strWhere +
                                  L": \"dsn\" is a list with an entry that is not a data source "
                                  L"name; entry skipped");
            // Names read before the bad one are already in out, so the caller must drop the whole
            // entry on false, as ReadSubsystem does.
            return false;
        }
        out.m_arrDsns.push_back(CString(std::move(strValue)));
    }
    // An empty array is not refused here: m_strDsn stays empty and the entry is later treated as
    // lacking a "dsn".
    if (!out.m_arrDsns.empty())
        out.m_strDsn = out.m_arrDsns.front();
    return true;
}

// The parameter is a copy, so trimming does not alter the caller's text. Only the right end is
// trimmed: "JobHistory  " is known, while " JobHistory" is not.
bool IsKnownType(CString strType) {
    strType.TrimRight();
    return strType == CString(L"JobHistory") || strType == CString(L"RequestHistory") ||
           strType == CString(L"App_Report_Field");
}

// Problems are collected and not thrown, so one bad entry does not cost the others. m_bTable turns
// false only when the node itself is no table; a missing or unusable "databases" leaves it true
// with no entries. strName serves only the messages.
ConfigSubsystem ReadSubsystem(const std::wstring& strName, const toml::node& node) {
    ConfigSubsystem ss;
    const toml::table* pTable = node.as_table();
    if (!pTable) {
        ss.m_bTable = false;
        ss.m_arrProblems.push_back(L"subsystem " + strName + L" is not a table");
        return ss;
    }
    for (auto&& [key, value] : *pTable) {
        if (key.str() != "databases")
            ss.m_arrProblems.push_back(L"subsystem " + strName + L": unknown key " +
                                       KeyName(key.str()) + L" ignored");
    }
    const toml::node* pDatabases = pTable->get("databases");
    if (!pDatabases) {
        ss.m_arrProblems.push_back(L"subsystem " + strName + L" lists no databases");
        return ss;
    }
    const toml::array* pArray = pDatabases->as_array();
    if (!pArray) {
        ss.m_arrProblems.push_back(L"subsystem " + strName +
                                   L": \"databases\" is not an array of tables; ignored");
        return ss;
    }
    std::map<std::wstring, int> mapTypeSeen;  // trimmed type -> entry number that set it
    int nNumber = 0;
    for (const toml::node& element : *pArray) {
        // Counted before any check can skip the element, so the number in a message is the
        // position in the file: after a bad first element the next one is still database 2.
        ++nNumber;
        std::wstring strWhere = L"subsystem " + strName + L", database " + std::to_wstring(nNumber);
        const toml::table* pEntry = element.as_table();
        if (!pEntry) {
            ss.m_arrProblems.push_back(strWhere + L" is not a table; skipped");
            continue;
        }
        for (auto&& [key, value] : *pEntry) {
            std::string_view k = key.str();
            // This list must name every key read below; a field added there but not here would be
            // used and yet reported as ignored.
            if (k != "dsn" && k != "user" && k != "password" && k != "type" && k != "write_dsn" &&
                k != "write_user" && k != "write_password" && k != "read_only" &&
                k != "delete_on_fallback")
                ss.m_arrProblems.push_back(strWhere + L": unknown key " + KeyName(k) + L" ignored");
        }
        ConfigEntry entry;
        // bOther only satisfies the parameter: each call overwrites it, and nothing reads it,
        // because those fields may be left out.
        bool bDsn = false, bType = false, bOther = false;
        bool bGood = ReadDsnField(*pEntry, entry, bDsn, strWhere, ss.m_arrProblems);
        // The call stands to the left of && so that it runs even after an earlier field failed.
        // With bGood first, a wrong "user" would hide a wrong "password" until the next run.
        bGood =
            ReadTextField(*pEntry, "user", entry.m_strUser, bOther, strWhere, ss.m_arrProblems) &&
            bGood;
        bGood = ReadTextField(*pEntry, "password", entry.m_strPassword, bOther, strWhere,
                              ss.m_arrProblems) &&
                bGood;
        bGood =
            ReadTextField(*pEntry, "type", entry.m_strType, bType, strWhere, ss.m_arrProblems) &&
            bGood;
        bGood = ReadTextField(*pEntry, "write_dsn", entry.m_strWriteDsn, bOther, strWhere,
                              ss.m_arrProblems) &&
                bGood;
        bGood = ReadTextField(*pEntry, "write_user", entry.m_strWriteUser, bOther, strWhere,
                              ss.m_arrProblems) &&
                bGood;
        bGood = ReadTextField(*pEntry, "write_password", entry.m_strWritePassword, bOther, strWhere,
                              ss.m_arrProblems) &&
                bGood;
        // The pointers lead into the local entry, so a flag found is stored directly and one left
        // out keeps its default of false.
        for (auto [pszFlag, pFlagValue] :
             {std::pair{"read_only", &entry.m_bReadOnly},
              std::pair{"delete_on_fallback", &entry.m_bDeleteOnFallback}}) {
            const toml::node* pNode = pEntry->get(pszFlag);
            if (!pNode)
                continue;
            if (const auto* pFlag = pNode->as_boolean()) {
                *pFlagValue = pFlag->get();
            } else {
                ss.m_arrProblems.push_back(strWhere + L": " + KeyName(pszFlag) +
                                           L" is not true or false; entry skipped");
                // Dropping the entry is the cautious choice: were read_only = "true", a text,
                // merely ignored, the flag would stay false and the entry would permit deletes.
                bGood = false;
            }
        }
        if (!bGood)
            continue;
        if (entry.m_strWriteDsn.IsEmpty() &&
            (!entry.m_strWriteUser.IsEmpty() || !entry.m_strWritePassword.IsEmpty()))
            ss.m_arrProblems.push_back(strWhere +
                                       L": \"write_user\" or \"write_password\" without "
                                       L"\"write_dsn\" is not used; deletes go to \"dsn\"");
        // An empty text selects no database and names no data source: it counts as missing.
        bDsn = bDsn && !entry.m_strDsn.IsEmpty();
        bType = bType && !entry.m_strType.IsEmpty();
        if (!bDsn || !bType) {
            // One message per entry: when both are missing, only the lack of "dsn" is reported.
            ss.m_arrProblems.push_back(
                strWhere + (bDsn ? L" has no \"type\"" : L" has no \"dsn\"") + L"; skipped");
            continue;
        }
        // The trimmed copy is for the messages and the map key; the stored entry keeps its type as
        // the file wrote it.
        CString strTrimmed = entry.m_strType;
        strTrimmed.TrimRight();
        if (!IsKnownType(entry.m_strType)) {
            ss.m_arrProblems.push_back(strWhere + L": type " + KeyName(ToUtf8(strTrimmed.str())) +
                                       L" is none of JobHistory, RequestHistory, App_Report_Field "
                                       L"(case matters); it is not used");
        } else {
            // If entries 1 and 3 are both JobHistory, entry 3 reports that it replaces database 1,
            // and a later one would name 3. The map serves only this message: all of these entries
            // stay in m_arrEntries, in file order.
            auto it = mapTypeSeen.find(strTrimmed.str());
            if (it != mapTypeSeen.end())
                ss.m_arrProblems.push_back(strWhere + L" replaces database " +
                                           std::to_wstring(it->second) + L" of the same type");
            mapTypeSeen[strTrimmed.str()] = nNumber;
        }
        // An entry of unknown type gets here too, so code that walks m_arrEntries must compare the
        // type itself.
        ss.m_arrEntries.push_back(std::move(entry));
    }
    return ss;
}

// Needs doc.m_strPath to be set already, since relative paths are resolved against it. Each part
// is read independently, and a bad one adds a problem without stopping the rest.
void ReadDocument(const toml::table& root, ConfigDocument& doc) {
    for (auto&& [key, value] : root) {
        std::string_view k = key.str();
        if (k != "password_key_file" && k != "audit_log" && k != "subsystems" &&
            k != "message_codes")
            doc.m_arrProblems.push_back(L"unknown key " + KeyName(k) + L" ignored");
    }
    for (auto [pszKey, pPath] : {std::pair{"password_key_file", &doc.m_strKeyFile},
                                 std::pair{"audit_log", &doc.m_strAuditLog}}) {
        const toml::node* pKey = root.get(pszKey);
        if (!pKey)
            continue;
        std::wstring strPath;
        const auto* pText = pKey->as_string();
        if (!pText || !FromUtf8(pText->get(), strPath) || strPath.empty()) {
            doc.m_arrProblems.push_back(KeyName(pszKey) + L" is not a path text; ignored");
        } else {
            fs::path path(pText->get());
            // With the file at /etc/histview/config.toml, "keys/main.key" becomes
            // /etc/histview/keys/main.key, whatever the working directory is. An absolute path is
            // taken as it stands.
            if (path.is_relative())
                path = fs::path(ToUtf8(doc.m_strPath.str())).parent_path() / path;
            std::wstring strAbsolute;
            if (FromUtf8(path.string(), strAbsolute))
                *pPath = CString(strAbsolute);
        }
    }
    if (const toml::node* pSubsystems = root.get("subsystems")) {
        if (const toml::table* pTable = pSubsystems->as_table()) {
            // A subsystem that is not a table still gets its map element, with m_bTable false and
            // the problem in its own list, so it can be told from one the file does not name.
            for (auto&& [key, value] : *pTable)
                doc.m_mapSubsystems[Widen(key.str())] = ReadSubsystem(Widen(key.str()), value);
        } else {
            doc.m_arrProblems.push_back(L"\"subsystems\" is not a table; ignored");
        }
    }
    if (const toml::node* pCodes = root.get("message_codes")) {
        if (const toml::table* pTable = pCodes->as_table()) {
            for (auto&& [key, value] : *pTable) {
                const auto* pText = value.as_string();
                std::wstring strCode, strName;
                // TOML keys are always text, so a bare 101 = "name" arrives here with the key
                // "101". An empty name is accepted.
                if (!pText || !FromUtf8(key.str(), strCode) || !FromUtf8(pText->get(), strName)) {
                    doc.m_arrProblems.push_back(L"message code " + KeyName(key.str()) +
                                                L" has no text name; skipped");
                    continue;
                }
                doc.m_mapMsgCodes[strCode] = CString(std::move(strName));
            }
        } else {
            doc.m_arrProblems.push_back(L"\"message_codes\" is not a table; ignored");
        }
    }
}

}  // namespace

// strText is empty whenever this returns false, and the descriptor is closed on each path that
// follows a successful open.
bool ReadRegularFile(const std::string& strFile, std::string& strText, std::wstring& strWhy) {
    strText.clear();
    // A FIFO would block the open (and then the read) until some other process writes to it: the
    // open does not wait, and anything but a regular file is refused before a byte is read. A
    // symbolic link to a regular file is fine (deployments link configuration files into place).
    const int fd = ::open(strFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        strWhy = Widen(std::strerror(errno));
        return false;
    }
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so it concerns the very file that
    // will be read even if the name is pointed elsewhere meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved before close, which may overwrite errno.
        const int nErr = errno;
        ::close(fd);
        // st starts zeroed, so a mode of 0 means that fstat itself failed; only then is the errno
        // text the reason.
        strWhy = S_ISDIR(st.st_mode)    ? L"it is a directory"
                 : S_ISFIFO(st.st_mode) ? L"it is not a regular file but a FIFO"
                 : st.st_mode != 0      ? L"it is not a regular file"
                                        : Widen(std::strerror(nErr));
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arriving before any data was transferred is no failure; the read is simply
        // repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            strWhy = Widen(std::strerror(errno));
            ::close(fd);
            // Drops what was read so far, so a caller cannot mistake part of a file for the whole.
            strText.clear();
            return false;
        }
        if (n == 0)
            break;
        // A read may return less than the buffer holds, so exactly n bytes are added and only a
        // result of 0 ends the loop.
        strText.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

CString FindConfigPath() {
    // Returned without testing that the file exists: a mistyped path then shows up as Missing in
    // ReadConfigFile and does not silently select another file.
    if (const char* psz = EnvText("HISTVIEW_CONFIG"))
        return CString(Widen(psz));
    fs::path user;
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME. An absolute one rules HOME out,
    // even when no file exists below it; the system file is then next.
    if (const char* pszXdg = EnvText("XDG_CONFIG_HOME"); pszXdg && fs::path(pszXdg).is_absolute())
        user = fs::path(pszXdg) / "histview" / "config.toml";
    else if (const char* pszHome = EnvText("HOME"))
        user = fs::path(pszHome) / ".config" / "histview" / "config.toml";
    std::error_code ec;
    // The error_code overload makes a failed lookup count as "not there" where the other would
    // throw.
    if (!user.empty() && fs::exists(user, ec))
        return CString(Widen(user.string()));
    return CString(L"/etc/histview/config.toml");
}

ConfigDocument ReadConfigFile(const CString& strPath) {
    ConfigDocument doc;
    doc.m_strPath = strPath;
    try {
        std::string strFile = ToUtf8(strPath.str());
        std::error_code ec;
        if (strFile.empty() || !fs::exists(strFile, ec)) {
            doc.m_eStatus = ConfigStatus::Missing;
            doc.m_arrProblems.push_back(L"the configuration file " + strPath.str() +
                                        L" does not exist");
            return doc;
        }
        std::string strText;
        std::wstring strWhy;
        if (!ReadRegularFile(strFile, strText, strWhy)) {
            doc.m_eStatus = ConfigStatus::Unreadable;
            doc.m_arrProblems.push_back(L"the configuration file " + strPath.str() +
                                        L" cannot be read: " + strWhy);
            return doc;
        }
        toml::table root;
        // The inner try keeps syntax errors, which have a position to report, apart from other
        // exceptions, which the outer handler turns into Unreadable.
        try {
            root = toml::parse(strText, strFile);
        } catch (const toml::parse_error& e) {
            doc.m_eStatus = ConfigStatus::Malformed;
            // Only the position is given; the parser's own description is left out because it
            // could repeat text from the file.
            doc.m_arrProblems.push_back(L"the configuration file " + strPath.str() +
                                        L" is not valid TOML (line " +
                                        std::to_wstring(e.source().begin.line) + L", column " +
                                        std::to_wstring(e.source().begin.column) + L")");
            return doc;
        }
        // Read means only that the TOML parsed. ReadDocument may still add problems, so callers
        // need to look at the lists as well as the status.
        doc.m_eStatus = ConfigStatus::Read;
        ReadDocument(root, doc);
    } catch (const std::exception&) {
        // Replaces a document that may be half filled, so that no partial set of subsystems is
        // taken for the real one; the path is lost with it and must be set again.
        doc = ConfigDocument{};
        doc.m_strPath = strPath;
        doc.m_eStatus = ConfigStatus::Unreadable;
        doc.m_arrProblems.push_back(L"the configuration file " + strPath.str() +
                                    L" cannot be read");
    }
    return doc;
}

// clear() alone would leave the bytes in memory, and a plain memset could be optimised away. Call
// this while the string still has its full length, because only size() bytes are overwritten.
void WipeSecret(std::string& str) {
    if (!str.empty())
        explicit_bzero(str.data(), str.size());
    str.clear();
}

void WipeSecret(std::wstring& str) {
    // The length is in bytes: with a 4-byte wchar_t, 10 characters need 40, and size() alone would
    // leave most of the secret in place.
    if (!str.empty())
        explicit_bzero(str.data(), str.size() * sizeof(wchar_t));
    str.clear();
}

}  // namespace histview::outside
