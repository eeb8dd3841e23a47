// histview-encrypt-password: reads a password from standard input and prints its stored form for
// the "password" field of the configuration file. The password never comes from the command line
// (other users could read it there) and is never echoed or printed; neither is the key.
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include <histview/histview.h>

#include "outside/utf8.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // no usable key, no usable password, encryption failed
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: histview-encrypt-password [--key-file PATH]\n"
    "\n"
    "Reads a password from standard input and prints its stored form (\"bf1:...\") for the\n"
    "\"password\" field of a database in the histview configuration file.\n"
    "\n"
    "On a terminal the password is asked for twice without echo; otherwise standard input is\n"
    "read to its end and one trailing line end is dropped. The password is never taken from\n"
    "the command line.\n"
    "\n"
    "The password key (26 characters) is read from the file that HISTVIEW_PASSWORD_KEY_FILE\n"
    "names, else from the file named by password_key_file in the configuration file\n"
    "(HISTVIEW_CONFIG, else $XDG_CONFIG_HOME/histview/config.toml, else\n"
    "/etc/histview/config.toml).\n"
    "\n"
    "Options:\n"
    "  --key-file PATH  read the password key from PATH instead\n"
    "  --help           show this text\n"
    "\n"
    "Exit status: 0 printed, 1 no usable key or password, 2 wrong usage.\n";

void Wipe(std::string& str) {
    if (!str.empty())
        explicit_bzero(str.data(), str.size());
    str.clear();
}

void Wipe(CString& str) {
    if (!str.IsEmpty())
        explicit_bzero(str.str().data(), str.str().size() * sizeof(wchar_t));
    str.Empty();
}

// The password's UTF-8 bytes as wide text; false when they are not UTF-8 (or hold a NUL).
bool DecodeUtf8(std::string_view in, CString& strOut) {
    std::wstring str;
    if (!histview::outside::FromUtf8(in, str))
        return false;
    strOut = CString(std::move(str));
    return true;
}

// The terminal's settings while echo is off, to put back on every way out.
termios g_savedTerminal;
volatile sig_atomic_t g_bEchoOff = 0;

void RestoreEcho() {
    if (g_bEchoOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        g_bEchoOff = 0;
    }
}

void OnSignal(int nSignal) {
    RestoreEcho();
    signal(nSignal, SIG_DFL);
    raise(nSignal);
}

// One line from the terminal without echo; false at end of input or on an error.
bool ReadHidden(const char* pszPrompt, std::string& strLine) {
    std::fputs(pszPrompt, stderr);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0) {
        termios quiet = g_savedTerminal;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(nSignal, OnSignal);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0)
            g_bEchoOff = 1;
    }
    bool bOk = static_cast<bool>(std::getline(std::cin, strLine));
    RestoreEcho();
    if (!strLine.empty() && strLine.back() == '\r')
        strLine.pop_back();
    return bOk;
}

// The whole of a redirected standard input, minus one trailing line end.
bool ReadPiped(std::string& strText) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        strText.append(buffer, n);
    explicit_bzero(buffer, sizeof buffer);
    if (std::ferror(stdin))
        return false;
    if (!strText.empty() && strText.back() == '\n')
        strText.pop_back();
    if (!strText.empty() && strText.back() == '\r')
        strText.pop_back();
    return true;
}

int Fail(const std::string& strMessage) {
    std::cerr << "histview-encrypt-password: " << strMessage << "\n";
    return kExitFailure;
}

// UTF-8 for the terminal; only diagnostics and the stored form (base64) pass through here.
std::string Narrow(const CString& str) {
    return histview::outside::ToUtf8(str.str());
}

}  // namespace

int main(int argc, char** argv) {
    // No core dump and no reading of this process's memory by others: it holds the key and the
    // password.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const char* pszKeyFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return kExitOk;
        }
        if (arg == "--key-file" && i + 1 < argc) {
            pszKeyFile = argv[++i];
        } else if (arg.rfind("--key-file=", 0) == 0) {
            pszKeyFile = argv[i] + std::strlen("--key-file=");
        } else if (arg == "--key-file") {
            std::cerr << "histview-encrypt-password: --key-file needs a path\n";
            return kExitUsage;
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "histview-encrypt-password: unknown option (see --help)\n";
            return kExitUsage;
        } else {
            // Do not repeat the argument: it may be the password itself.
            std::cerr << "histview-encrypt-password: the password is read from standard input, "
                         "never from the command line (see --help)\n";
            return kExitUsage;
        }
    }
    if (pszKeyFile) {
        if (!*pszKeyFile) {
            std::cerr << "histview-encrypt-password: --key-file needs a path\n";
            return kExitUsage;
        }
        setenv("HISTVIEW_PASSWORD_KEY_FILE", pszKeyFile, 1);
    }

    CString strKey;
    {
        ScPlugin plugin(TRUE);
        if (!plugin.GetPasswordKey(strKey))
            return Fail(Narrow(plugin.GetLastProblem()));
        // The stored form is only as safe as the key: say so when others may read it.
        for (const auto& [strPath, nMode] : plugin.GetExposedSecretFiles()) {
            char szMode[8];
            std::snprintf(szMode, sizeof szMode, "%04o", nMode);
            std::cerr << "histview-encrypt-password: warning: " << Narrow(strPath)
                      << " holds a secret and is readable by group or others (mode " << szMode
                      << "); fix: chmod 600 " << Narrow(strPath) << "\n";
        }
    }

    std::string strBytes;
    if (isatty(STDIN_FILENO)) {
        std::string strAgain;
        bool bRead = ReadHidden("Password: ", strBytes) && ReadHidden("Again: ", strAgain);
        bool bSame = bRead && strBytes == strAgain;
        Wipe(strAgain);
        if (!bRead) {
            Wipe(strKey);
            Wipe(strBytes);
            return Fail("no password was entered");
        }
        if (!bSame) {
            Wipe(strKey);
            Wipe(strBytes);
            return Fail("the two passwords differ");
        }
    } else if (!ReadPiped(strBytes)) {
        Wipe(strKey);
        Wipe(strBytes);
        return Fail("standard input cannot be read");
    }

    CString strPassword;
    bool bText = DecodeUtf8(strBytes, strPassword);
    bool bOneLine = strBytes.find('\n') == std::string::npos;
    bool bEmpty = strBytes.empty();
    Wipe(strBytes);
    int nResult = kExitOk;
    CString strStored;
    if (bEmpty) {
        nResult = Fail("the password is empty");
    } else if (!bText) {
        nResult = Fail("the password is not UTF-8 text");
    } else if (!bOneLine) {
        nResult = Fail("the password has more than one line");
    } else if (!Blowfish::Encrypt(strKey, strPassword, strStored)) {
        nResult = Fail("the password could not be encrypted (no random numbers?)");
    } else {
        std::cout << Narrow(strStored) << "\n";
    }
    Wipe(strPassword);
    Wipe(strKey);
    return nResult;
}
