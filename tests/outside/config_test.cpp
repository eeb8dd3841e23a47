// The focus of this file is the configuration plug-in: finding and reading the TOML file,
// selecting a subsystem, the entries it lists, and the password key setting.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <histview/histview.h>

#include "outside/outside_fixture.h"

namespace histview::test {
namespace {

std::string Narrow(const CString& s) {
    std::string out;
    for (wchar_t c : s.str())
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

using ConfigTest = OutsideTest;

// One unusable state of config.toml. A null pszFile and an empty one differ: null leaves no file,
// so HasConfigFile must give 0, while "" writes a file with nothing in it, which counts as
// present. pszProblem is a part of the expected message, not the whole of it.
struct SelectCase {
    const char* pszName;
    const char* pszFile;  // null: no file at all; "<dir>", "<fifo>": a folder, a FIFO in its place
    const char* pszProblem;
};

TEST_F(ConfigTest, SubsystemCannotBeSelectedFromABadFile) {
    const SelectCase cases[] = {
        {"missing", nullptr, "does not exist"},
        {"folder", "<dir>", "cannot be read: it is a directory"},
        // A FIFO with no writer would block an open that waits for one.
        {"fifo", "<fifo>", "cannot be read: it is not a regular file but a FIFO"},
        {"empty", "", "does not configure the subsystem AgentSS0_12"},
        {"malformed", "[subsystems.AgentSS0_12\ndsn = 1\n", "not valid TOML (line 1"},
        {"other subsystem", "[subsystems.Other]\n", "does not configure the subsystem AgentSS0_12"},
        {"subsystem not a table", "[subsystems]\nAgentSS0_12 = \"x\"\n", "is not a table"},
        {"subsystems not a table", "subsystems = 3\n", "\"subsystems\" is not a table"},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The case before may have left a folder or a FIFO under this name. Creating the next one
        // over it would fail, and opening a leftover FIFO for writing would block because nobody
        // reads it. remove_all copes with a file, a folder, a FIFO and nothing at all.
        std::filesystem::remove_all(Path("config.toml"));
        if (c.pszFile && std::string(c.pszFile) == "<dir>")
            std::filesystem::create_directory(Path("config.toml"));
        else if (c.pszFile && std::string(c.pszFile) == "<fifo>")
            ASSERT_EQ(mkfifo(Path("config.toml").c_str(), 0600), 0);
        else if (c.pszFile)
            WriteConfig(c.pszFile);
        ScPlugin plugin(TRUE);
        // A file there that cannot be used is what sends the databases to a fall-back.
        EXPECT_EQ(plugin.HasConfigFile(), c.pszFile ? 1 : 0);
        // SelectSubsystem and GetUserDRTypes report success as 0, the reverse of HasConfigFile and
        // GetPasswordKey, where 1 is the good answer.
        EXPECT_NE(plugin.SelectSubsystem(L"AgentSS0_12", 0), 0);
        EXPECT_NE(Narrow(plugin.GetLastProblem()).find(c.pszProblem), std::string::npos)
            << Narrow(plugin.GetLastProblem());
        ScPluginList list;
        // Without a selected subsystem the listing must itself fail, not merely come back empty,
        // since an empty list is also a valid answer for a subsystem that has no databases.
        EXPECT_NE(plugin.GetUserDRTypes(list), 0);
        EXPECT_TRUE(list.empty());
    }
}

TEST_F(ConfigTest, MalformedFileProblemQuotesNoValue) {
    WriteConfig("[[subsystems.AgentSS0_12.databases]]\npassword = \"Sesame-9 x\ntype = 1\n");
    ScPlugin plugin(TRUE);
    EXPECT_NE(plugin.SelectSubsystem(L"AgentSS0_12", 0), 0);
    std::string strProblem = Narrow(plugin.GetLastProblem());
    EXPECT_NE(strProblem.find("line 2"), std::string::npos) << strProblem;
    EXPECT_EQ(strProblem.find("Sesame"), std::string::npos) << strProblem;
}

TEST_F(ConfigTest, EntriesComeInFileOrderWithBadOnesSkipped) {
    // Seven entries for the selected subsystem, each with a different flaw or none, and one for
    // another subsystem that must not be listed. Entries 2, 5, 6 and 7 are dropped; 1, 3 and 4
    // stay.
    WriteConfig(R"(
[subsystems.AgentSS0_12]
[[subsystems.AgentSS0_12.databases]]
dsn = "JobsDB"
user = "viewer"
password = "bf1:AAAA"
type = "JobHistory "
[[subsystems.AgentSS0_12.databases]]
dsn = "Skipped"
user = 5
password = "Sesame-1"
type = "RequestHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = "Lower"
type = "jobhistory"
[[subsystems.AgentSS0_12.databases]]
dsn = "Again"
type = "JobHistory"
pasword = "Sesame-2"
[[subsystems.AgentSS0_12.databases]]
user = "nodsn"
type = "App_Report_Field"
[[subsystems.AgentSS0_12.databases]]
dsn = "EmptyType"
type = ""
[[subsystems.AgentSS0_12.databases]]
dsn = ""
type = "RequestHistory"

[subsystems.Other]
[[subsystems.Other.databases]]
dsn = "NotMine"
type = "JobHistory"
)");
    ScPlugin plugin(TRUE);
    ASSERT_EQ(plugin.SelectSubsystem(L"AgentSS0_12", 0), 0);
    ScPluginList list;
    ASSERT_EQ(plugin.GetUserDRTypes(list), 0);
    struct Want {
        const wchar_t *pszDsn, *pszUser, *pszPassword, *pszType;
    };
    // The types come back exactly as written, with the trailing space of "JobHistory " and the
    // lower case of "jobhistory". A type that is not recognised is reported but still listed.
    // Entry 4 has the same type as entry 1 despite that space, yet both remain in the list: the
    // replacement shows only in the problem text.
    const Want want[] = {
        {L"JobsDB", L"viewer", L"bf1:AAAA", L"JobHistory "},
        {L"Lower", L"", L"", L"jobhistory"},
        {L"Again", L"", L"", L"JobHistory"},
    };
    ASSERT_EQ(list.size(), std::size(want));
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]->GetDetailDSN(), CString(want[i].pszDsn));
        EXPECT_EQ(list[i]->GetDetailUser(), CString(want[i].pszUser));
        EXPECT_EQ(list[i]->GetDetailPassword(), CString(want[i].pszPassword));
        EXPECT_EQ(list[i]->GetDetailType(), CString(want[i].pszType));
    }
    std::string strProblem = Narrow(plugin.GetLastProblem());
    // Problems are collected in one text even though both calls succeeded. The numbers count
    // entries in the file from 1, skipped ones included, so "Again" is database 4 although it is
    // third in the list. An empty dsn or type is treated like a missing one, as databases 7 and 6
    // show.
    for (const char* psz :
         {"database 2: \"user\" is not a text; entry skipped",
          "database 3: type \"jobhistory\" is none of",
          "database 4: unknown key \"pasword\" ignored",
          "database 4 replaces database 1 of the same type", "database 5 has no \"dsn\"; skipped",
          "database 6 has no \"type\"; skipped", "database 7 has no \"dsn\"; skipped"})
        EXPECT_NE(strProblem.find(psz), std::string::npos) << psz << " in\n" << strProblem;
    // Sesame-1 sits in the skipped entry 2 and Sesame-2 under the misspelt key of entry 4. The
    // messages may name the key but must not repeat its value.
    EXPECT_EQ(strProblem.find("Sesame"), std::string::npos) << strProblem;
}

TEST_F(ConfigTest, AnEntryMayNameAWriteDataSource) {
    // Three entries: a complete write data source, a write user without a write_dsn, and a
    // write_dsn of the wrong type. The second is kept and loses only its write part, while the
    // third is skipped altogether.
    WriteConfig(R"(
[subsystems.AgentSS0_12]
[[subsystems.AgentSS0_12.databases]]
dsn = "Standby"
type = "JobHistory"
write_dsn = "Primary"
write_user = "deleter"
write_password = "bf1:BBBB"
[[subsystems.AgentSS0_12.databases]]
dsn = "Plain"
type = "RequestHistory"
write_user = "orphan"
[[subsystems.AgentSS0_12.databases]]
dsn = "BadWrite"
type = "RequestHistory"
write_dsn = 3
write_password = "Sesame-3"
)");
    ScPlugin plugin(TRUE);
    ASSERT_EQ(plugin.SelectSubsystem(L"AgentSS0_12", 0), 0);
    ScPluginList list;
    ASSERT_EQ(plugin.GetUserDRTypes(list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->GetDetailDSN(), CString(L"Standby"));
    EXPECT_EQ(list[0]->GetDetailWriteDSN(), CString(L"Primary"));
    EXPECT_EQ(list[0]->GetDetailWriteUser(), CString(L"deleter"));
    EXPECT_EQ(list[0]->GetDetailWritePassword(), CString(L"bf1:BBBB"));
    // The lone write_user does not create a write data source, so an empty write DSN is how a
    // caller sees that the entry has none.
    EXPECT_TRUE(list[1]->GetDetailWriteDSN().IsEmpty());
    std::string strProblem = Narrow(plugin.GetLastProblem());
    for (const char* psz : {"database 2: \"write_user\" or \"write_password\" without",
                            "database 3: \"write_dsn\" is not a text; entry skipped"})
        EXPECT_NE(strProblem.find(psz), std::string::npos) << psz << " in\n" << strProblem;
    // The write keys must be known to the reader; otherwise they would be reported as misspelt,
    // the way "pasword" is in the test above.
    EXPECT_EQ(strProblem.find("unknown key"), std::string::npos) << strProblem;
    EXPECT_EQ(strProblem.find("Sesame"), std::string::npos) << strProblem;
}

// The nodes of a cluster, or a primary and its standbys: the list in order, its first the entry's
// data source; a list that names nothing usable skips the entry like a missing dsn.
TEST_F(ConfigTest, AnEntryMayNameSeveralDataSourcesInOrder) {
    WriteConfig(R"(
[subsystems.AgentSS0_12]
[[subsystems.AgentSS0_12.databases]]
dsn = ["Node1", "Node2", "Node3"]
type = "JobHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = "Single"
type = "RequestHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = ["Node1", 2]
type = "RequestHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = ["Node1", ""]
type = "RequestHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = []
type = "RequestHistory"
)");
    ScPlugin plugin(TRUE);
    ASSERT_EQ(plugin.SelectSubsystem(L"AgentSS0_12", 0), 0);
    ScPluginList list;
    ASSERT_EQ(plugin.GetUserDRTypes(list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->GetDetailDSN(), CString(L"Node1"));
    // GetDetailDSNs holds every name in file order, and GetDetailDSN is its first element. A dsn
    // given as a plain text yields a list of one, so callers can use the list form for both
    // spellings.
    EXPECT_EQ(list[0]->GetDetailDSNs(), (std::vector<CString>{L"Node1", L"Node2", L"Node3"}));
    EXPECT_EQ(list[1]->GetDetailDSNs(), (std::vector<CString>{L"Single"}));
    std::string strProblem = Narrow(plugin.GetLastProblem());
    // One bad element, here the number 2 or an empty text, rejects the whole entry even though
    // Node1 before it is usable. An empty list has no bad element and is reported as a missing dsn
    // instead.
    for (const char* psz : {"database 3: \"dsn\" is a list with an entry that is not",
                            "database 4: \"dsn\" is a list with an entry that is not",
                            "database 5 has no \"dsn\"; skipped"})
        EXPECT_NE(strProblem.find(psz), std::string::npos) << psz << " in\n" << strProblem;
}

TEST_F(ConfigTest, SelectedSubsystemWithoutDatabasesListsNothing) {
    WriteConfig("[subsystems.AgentSS0_12]\n");
    ScPlugin plugin(TRUE);
    ASSERT_EQ(plugin.SelectSubsystem(L"AgentSS0_12", 0), 0);
    ScPluginList list;
    // A subsystem table without databases is valid: the call returns 0 with an empty list. Only
    // the return value tells this apart from the failure below.
    EXPECT_EQ(plugin.GetUserDRTypes(list), 0);
    EXPECT_TRUE(list.empty());
    // A later failing selection forgets the earlier one.
    EXPECT_NE(plugin.SelectSubsystem(L"Nope", 0), 0);
    // If the earlier selection were kept, this call would return 0 and the caller would take the
    // list for that of "Nope".
    EXPECT_NE(plugin.GetUserDRTypes(list), 0);
}

TEST_F(ConfigTest, UnloadedPluginSelectsNothing) {
    WriteConfig("[subsystems.AgentSS0_12]\n");
    // The file is valid and does configure the subsystem, so the refusal can come only from
    // constructing the plug-in with FALSE.
    ScPlugin entry(FALSE);
    EXPECT_NE(entry.SelectSubsystem(L"AgentSS0_12", 0), 0);
    ScPlugin loaded(TRUE);
    // A copy takes over the loaded state and can select by itself, although SelectSubsystem was
    // not called on the original.
    ScPlugin copy(loaded);
    EXPECT_EQ(copy.SelectSubsystem(L"AgentSS0_12", 0), 0);
    EXPECT_EQ(CString(copy.GetBaseTable()), CString(loaded.GetBaseTable()));
}

TEST_F(ConfigTest, ConfigFileIsFoundByEnvironmentThenUserThenSystem) {
    // The user file exists from the start, so the next check proves that HISTVIEW_CONFIG wins over
    // it and not merely that nothing else was found.
    std::string strUser = WriteFile("xdg/histview/config.toml", "");
    EXPECT_EQ(Narrow(ScPlugin::FindConfigFile()), Path("config.toml"));
    unsetenv("HISTVIEW_CONFIG");
    setenv("XDG_CONFIG_HOME", Path("xdg").c_str(), 1);
    EXPECT_EQ(Narrow(ScPlugin::FindConfigFile()), strUser);
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", Path("home").c_str(), 1);
    // No file has been written below home yet, so the search passes over that folder and ends at
    // the system path. This check has to come before the next WriteFile: once the file exists, the
    // same environment gives the file under home.
    EXPECT_EQ(Narrow(ScPlugin::FindConfigFile()), "/etc/histview/config.toml");
    std::string strHome = WriteFile("home/.config/histview/config.toml", "");
    EXPECT_EQ(Narrow(ScPlugin::FindConfigFile()), strHome);
}

// One way of configuring the key file. An absent optional means that the thing itself is absent:
// no line in the configuration, no key.txt, or an unset variable. When pszWant is set, pszProblem
// is not looked at, because success requires an empty problem text.
struct KeyCase {
    const char* pszName;
    std::optional<std::string> strConfigLine;   // the password_key_file line
    std::optional<std::string> strKeyFileText;  // text of key.txt; none: no such file
    std::optional<std::string> strEnvFile;      // HISTVIEW_PASSWORD_KEY_FILE
    const wchar_t* pszWant;                     // the key, or null when there is none
    const char* pszProblem;
};

TEST_F(ConfigTest, PasswordKeyFromTheKeyFile) {
    const std::string strKey = kTestKey;
    const std::string strEnvKey = "ZYXWVUTSRQPONMLKJIHGFEDCBA";
    WriteFile("env-key.txt", strEnvKey + "\n");
    const std::string strEnv = Path("env-key.txt");
    const std::string strAbs = "password_key_file = \"" + Path("key.txt") + "\"\n";
    const std::string strNonAscii =
        "\xc3\xa9\xc3\xa9" + strKey.substr(2);  // 26 characters, 28 bytes
    const auto none = std::nullopt;
    // The key must have 26 characters after decoding, not 26 bytes: the non-ASCII key has 28 bytes
    // and is accepted, while the one starting with \xff has 26 bytes and is refused. One line end,
    // LF or CRLF, is not part of the key. The relative path is found beside config.toml. In "not
    // configured" key.txt exists, but nothing points to it, so it is not used.
    const KeyCase cases[] = {
        {"absolute path", strAbs, strKey + "\n", none, kTestKeyW, ""},
        {"relative path, CRLF", "password_key_file = \"key.txt\"\n", strKey + "\r\n", none,
         kTestKeyW, ""},
        {"no line end", strAbs, strKey, none, kTestKeyW, ""},
        {"non-ASCII", strAbs, strNonAscii, none, L"\u00e9\u00e9cdefghijklmnopqrstuvwxyz", ""},
        {"environment wins", strAbs, strKey, strEnv, L"ZYXWVUTSRQPONMLKJIHGFEDCBA", ""},
        {"environment only", none, none, strEnv, L"ZYXWVUTSRQPONMLKJIHGFEDCBA", ""},
        {"not configured", none, strKey, none, nullptr, "no password key file"},
        {"not a text", "password_key_file = 7\n", none, none, nullptr, "no password key file"},
        {"missing file", strAbs, none, none, nullptr, "cannot be read"},
        {"too short", strAbs, strKey.substr(1), none, nullptr, "26 characters"},
        {"too long", strAbs, strKey + "!\n", none, nullptr, "26 characters"},
        {"not UTF-8", strAbs, "\xff" + strKey.substr(1), none, nullptr, "26 characters"},
        {"empty", strAbs, "\n", none, nullptr, "26 characters"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // "not configured" writes key.txt; without this removal the file would still be there for
        // "missing file", which would then find a good key.
        std::filesystem::remove(Path("key.txt"));
        if (c.strKeyFileText)
            WriteFile("key.txt", *c.strKeyFileText);
        WriteConfig(c.strConfigLine.value_or(""));
        if (c.strEnvFile)
            setenv("HISTVIEW_PASSWORD_KEY_FILE", c.strEnvFile->c_str(), 1);
        else
            unsetenv("HISTVIEW_PASSWORD_KEY_FILE");
        ScPlugin plugin(TRUE);
        // The old value shows that a failure clears the output. Blowfish::Decrypt behaves
        // differently and leaves its output untouched.
        CString strGot = L"stale";
        int nGot = plugin.GetPasswordKey(strGot);
        if (c.pszWant) {
            EXPECT_EQ(nGot, 1);
            EXPECT_EQ(strGot, CString(c.pszWant));
            EXPECT_TRUE(plugin.GetLastProblem().IsEmpty()) << Narrow(plugin.GetLastProblem());
        } else {
            EXPECT_EQ(nGot, 0);
            EXPECT_TRUE(strGot.IsEmpty());
            std::string strProblem = Narrow(plugin.GetLastProblem());
            EXPECT_NE(strProblem.find(c.pszProblem), std::string::npos) << strProblem;
            // The key without its first and last letter. The short, long and non-UTF-8 variants
            // all still contain this middle part, so one search catches a message that quotes any
            // of them.
            EXPECT_EQ(strProblem.find("bcdefghijklmnopqrstuvwxy"), std::string::npos) << strProblem;
        }
    }
}

TEST_F(ConfigTest, KeyFileThatIsNotARegularFileIsRefusedAtOnce) {
    std::filesystem::create_directory(Path("keydir"));
    ASSERT_EQ(mkfifo(Path("keyfifo").c_str(), 0600), 0);
    // Opening a FIFO for reading waits until a writer appears, and none ever does here. If the key
    // file were opened without checking its kind first, the test would hang instead of failing.
    for (const char* pszName : {"keydir", "keyfifo"}) {
        SCOPED_TRACE(pszName);
        setenv("HISTVIEW_PASSWORD_KEY_FILE", Path(pszName).c_str(), 1);
        ScPlugin plugin(TRUE);
        CString strKey;
        EXPECT_EQ(plugin.GetPasswordKey(strKey), 0);
        EXPECT_TRUE(strKey.IsEmpty());
        EXPECT_NE(Narrow(plugin.GetLastProblem()).find("is not a regular file"), std::string::npos)
            << Narrow(plugin.GetLastProblem());
    }
    // A link to a regular key file is how some deployments put secrets in place.
    WriteFile("real.key", std::string(kTestKey) + "\n");
    // The kind of the link's target decides, not that of the link, so a check that does not follow
    // links would wrongly refuse this one.
    std::filesystem::create_symlink(Path("real.key"), Path("linked.key"));
    setenv("HISTVIEW_PASSWORD_KEY_FILE", Path("linked.key").c_str(), 1);
    ScPlugin plugin(TRUE);
    CString strKey;
    EXPECT_EQ(plugin.GetPasswordKey(strKey), 1);
    unsetenv("HISTVIEW_PASSWORD_KEY_FILE");
}

TEST_F(ConfigTest, EntryFlagsMustBeTrueOrFalse) {
    // The flag is given as a boolean, left out, and given as the text "yes". Left out it means 0;
    // the text is not converted, nor is the flag just ignored, but the whole entry is skipped.
    WriteConfig(R"(
[subsystems.AgentSS0_12]
[[subsystems.AgentSS0_12.databases]]
dsn = "Jobs"
type = "JobHistory"
delete_on_fallback = true
[[subsystems.AgentSS0_12.databases]]
dsn = "Requests"
type = "RequestHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = "Bad"
type = "RequestHistory"
delete_on_fallback = "yes"
)");
    ScPlugin plugin(TRUE);
    ASSERT_EQ(plugin.SelectSubsystem(L"AgentSS0_12", 0), 0);
    ScPluginList list;
    ASSERT_EQ(plugin.GetUserDRTypes(list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->GetDetailDeleteOnFallback(), 1);
    EXPECT_EQ(list[1]->GetDetailDeleteOnFallback(), 0);
    const std::string strProblem = Narrow(plugin.GetLastProblem());
    EXPECT_NE(strProblem.find("database 3: \"delete_on_fallback\" is not true or false; entry "
                              "skipped"),
              std::string::npos)
        << strProblem;
    EXPECT_EQ(strProblem.find("unknown key"), std::string::npos) << strProblem;
}

}  // namespace
}  // namespace histview::test
