// The focus of this file is the histview-encrypt-password command: its output decrypts to the
// password it read, it never takes the password as an argument, and it fails clearly.
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <histview/histview.h>

#include "outside/outside_fixture.h"

// POSIX leaves it to the program to declare this variable. Passing it to posix_spawn hands the
// command the current environment, including what a test has changed with setenv just before.
extern char** environ;

namespace histview::test {
namespace {

#ifdef HISTVIEW_ENCRYPT_TOOL_PATH

// What one run of the command left behind. nExit stays -1 when the command could not be started or
// was ended by a signal; a real exit status lies between 0 and 255, so -1 cannot be mistaken for
// an expected one.
struct ToolResult {
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

class EncryptToolTest : public OutsideTest {
  protected:
    // Runs the command with the text on its standard input (a file, so not a terminal).
    ToolResult Run(const std::vector<std::string>& arrArgs, const std::string& strInput) {
        std::string strIn = WriteFile("stdin.txt", strInput);
        std::string strOut = Path("stdout.txt"), strErr = Path("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, strIn.c_str(), O_RDONLY, 0);
        // Output goes to files instead of pipes, so the command cannot block on a full pipe while
        // the test waits for it to end. O_TRUNC matters because one test calls Run several times
        // and must not read the rest of a longer earlier output.
        posix_spawn_file_actions_addopen(&actions, 1, strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> argv;
        std::string strTool = HISTVIEW_ENCRYPT_TOOL_PATH;
        argv.push_back(strTool.data());
        // argv wants pointers to writable characters, so the arguments are copied. The pointers
        // lead into strTool and arrCopy, which therefore must not change or go away before
        // posix_spawn has returned.
        std::vector<std::string> arrCopy = arrArgs;
        for (std::string& s : arrCopy)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        ToolResult result;
        pid_t pid = 0;
        int nSpawn = posix_spawn(&pid, strTool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself. ADD_FAILURE is used because the fatal
        // ASSERT macros cannot stand in a function that returns a value.
        if (nSpawn != 0) {
            ADD_FAILURE() << "cannot start " << strTool;
            return result;
        }
        int nStatus = 0;
        waitpid(pid, &nStatus, 0);
        // WEXITSTATUS has a meaning only after a normal exit, so it is asked for only when
        // WIFEXITED holds.
        result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
        result.strOut = ReadAll(strOut);
        result.strErr = ReadAll(strErr);
        return result;
    }
    static std::string ReadAll(const std::string& strPath) {
        std::ifstream in(strPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Turns the command's output back into the password. Widening byte by byte is enough because
    // the stored form is ASCII, and the line end must go because it does not belong to that form.
    // The result of Decrypt is not checked: on refusal it leaves the marker text in place, which
    // then fails the caller's comparison visibly.
    static CString Decrypted(const std::string& strLine) {
        std::wstring strStored(strLine.begin(), strLine.end());
        while (!strStored.empty() && strStored.back() == L'\n')
            strStored.pop_back();
        CString strPlain = L"(not decrypted)";
        Blowfish::Decrypt(kTestKeyW, strStored, strPlain);
        return strPlain;
    }
};

TEST_F(EncryptToolTest, PrintsAStoredFormOfThePasswordOnItsInput) {
    std::string strKeyFile = WriteFile("key", std::string(kTestKey) + "\n");
    // Through --key-file, through the environment, and through the configuration file.
    ToolResult r = Run({"--key-file", strKeyFile}, "hunter2\n");
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Decrypted(r.strOut), CString(L"hunter2"));
    EXPECT_EQ(r.strOut.find("hunter2"), std::string::npos);

    setenv("HISTVIEW_PASSWORD_KEY_FILE", strKeyFile.c_str(), 1);
    r = Run({}, "p\xc3\xa4ss word\r\n");
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Decrypted(r.strOut), CString(L"p\u00e4ss word"));
    // The variable wins over password_key_file, so while it is set the next run would not test the
    // configuration file at all.
    unsetenv("HISTVIEW_PASSWORD_KEY_FILE");

    WriteConfig("password_key_file = \"key\"\n");
    r = Run({}, "no line end");
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Decrypted(r.strOut), CString(L"no line end"));
}

TEST_F(EncryptToolTest, WarnsWhenOthersMayReadTheKeyOrStoredPasswords) {
    const std::string strKeyFile = WriteFile("key", std::string(kTestKey) + "\n");
    const std::string strConfig = WriteConfig(
        "password_key_file = \"key\"\n[subsystems.AgentSS0_12]\n"
        "[[subsystems.AgentSS0_12.databases]]\ndsn = \"D\"\npassword = \"bf1:x\"\ntype = "
        "\"JobHistory\"\n");
    // Read permission for the group alone (0640) or for others alone (0604) is enough for a
    // warning. The configuration file is named too, since it holds a stored password.
    struct Case {
        mode_t nKeyMode, nConfigMode;
        std::vector<std::string> arrNamed;  // the files the warnings name
    } cases[] = {
        {0644, 0600, {strKeyFile}},
        {0600, 0640, {strConfig}},
        {0604, 0604, {strKeyFile, strConfig}},
        {0600, 0600, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.nKeyMode << " " << c.nConfigMode);
        ASSERT_EQ(chmod(strKeyFile.c_str(), c.nKeyMode), 0);
        ASSERT_EQ(chmod(strConfig.c_str(), c.nConfigMode), 0);
        ToolResult r = Run({}, "pw\n");
        // The warnings go to standard error and do not turn the run into a failure.
        EXPECT_EQ(r.nExit, 0) << r.strErr;
        for (const std::string& strFile : {strKeyFile, strConfig}) {
            // Both files are checked in both directions: with modes 0644 and 0600 the key file
            // must be named and the configuration file must not.
            const bool bNamed =
                std::find(c.arrNamed.begin(), c.arrNamed.end(), strFile) != c.arrNamed.end();
            EXPECT_EQ(r.strErr.find("chmod 600 " + strFile) != std::string::npos, bNamed)
                << r.strErr;
        }
    }
}

TEST_F(EncryptToolTest, FailsClearlyWithoutPrintingSecrets) {
    std::string strKeyFile = WriteFile("key", std::string(kTestKey) + "\n");
    std::string strShortKey = WriteFile("short", "abc\n");
    // Exit status 2 stands for a wrong command line, 1 for a key or password that cannot be used.
    // The secret is placed both in arguments and on the input, so that neither path may echo it;
    // the unknown option must be reported without its value.
    struct Case {
        const char* pszName;
        std::vector<std::string> arrArgs;
        std::string strInput;
        int nExit;
        const char* pszMessage;
    } cases[] = {
        {"password as argument",
         {"--key-file", strKeyFile, "Sesame-7"},
         "",
         2,
         "never from the command line"},
        {"unknown option", {"--password=Sesame-7"}, "", 2, "unknown option"},
        {"key file without path", {"--key-file"}, "Sesame-7", 2, "needs a path"},
        {"no key", {}, "Sesame-7", 1, "no password key file"},
        {"short key", {"--key-file", strShortKey}, "Sesame-7", 1, "26 characters"},
        {"missing key file", {"--key-file", Path("none")}, "Sesame-7", 1, "cannot be read"},
        {"empty password", {"--key-file", strKeyFile}, "\n", 1, "empty"},
        {"two lines", {"--key-file", strKeyFile}, "Sesame-7\nmore\n", 1, "more than one line"},
        {"not UTF-8", {"--key-file", strKeyFile}, "Sesame-7\xff", 1, "not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ToolResult r = Run(c.arrArgs, c.strInput);
        EXPECT_EQ(r.nExit, c.nExit);
        // Nothing may reach standard output on failure, so a script that captures it does not take
        // a message for a stored password.
        EXPECT_TRUE(r.strOut.empty()) << r.strOut;
        EXPECT_NE(r.strErr.find(c.pszMessage), std::string::npos) << r.strErr;
        EXPECT_EQ(r.strErr.find("Sesame"), std::string::npos) << r.strErr;
        EXPECT_EQ(r.strErr.find(kTestKey), std::string::npos) << r.strErr;
    }
    // Help is a success and goes to standard output, and it needs neither a key nor a password.
    ToolResult r = Run({"--help"}, "");
    EXPECT_EQ(r.nExit, 0);
    EXPECT_NE(r.strOut.find("Usage: histview-encrypt-password"), std::string::npos);
}

#endif  // HISTVIEW_ENCRYPT_TOOL_PATH

}  // namespace
}  // namespace histview::test
