// Runs the built histview binary as a child process (output captured, exit code) and drives it on
// a private tmux server for the screen tests. Waits are on conditions with time-outs.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace histview::test {

struct ToolResult {
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

inline std::string ToolPath() {
    return HISTVIEW_TOOL_PATH;
}

inline std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs histview with the arguments and the environment of this process plus arrEnv ("NAME=value").
// Standard input is /dev/null unless strInput is given (then a file with that text).
inline ToolResult RunTool(const std::vector<std::string>& arrArgs,
                          const std::vector<std::string>& arrEnv = {},
                          const std::string* pInput = nullptr) {
    namespace fs = std::filesystem;
    static int nRun = 0;
    fs::path base = fs::temp_directory_path() /
                    ("hv_tool_" + std::to_string(getpid()) + "_" + std::to_string(nRun++));
    std::string strOut = base.string() + ".out", strErr = base.string() + ".err",
                strIn = base.string() + ".in";
    if (pInput)
        std::ofstream(strIn) << *pInput;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(pInput ? strIn.c_str() : "/dev/null", O_RDONLY);
        int out = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& e : arrEnv)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        std::string strTool = ToolPath();
        argv.push_back(strTool.data());
        std::vector<std::string> arrCopy = arrArgs;
        for (auto& a : arrCopy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(strTool.c_str(), argv.data());
        _exit(127);
    }
    ToolResult r;
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    r.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    r.strOut = ReadAll(strOut);
    r.strErr = ReadAll(strErr);
    std::error_code ec;
    fs::remove(strOut, ec);
    fs::remove(strErr, ec);
    fs::remove(strIn, ec);
    return r;
}

inline int Shell(const std::string& strCommand, std::string* pOut = nullptr) {
    FILE* p = popen((strCommand + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    int nStatus = pclose(p);
    if (pOut)
        *pOut = s;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char ch : s)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// A histview viewer in a detached tmux session of its own server.
class TmuxViewer {
  public:
    // arrEnv: "NAME=value" settings for the program, on top of this process's environment.
    TmuxViewer(const std::vector<std::string>& arrArgs, int nCols, int nRows,
               const std::vector<std::string>& arrEnv = {}) {
        m_strSocket = "hvtest" + std::to_string(getpid()) + "_" + std::to_string(s_nCount++);
        // Settings of a viewer of its own: one test's saved filter or time form never reaches the
        // next test (or the user's own).
        m_strConfigHome =
            (std::filesystem::temp_directory_path() / ("hvcfg_" + m_strSocket)).string();
        std::string strCmd =
            "env LC_ALL=C.UTF-8 TERM=screen XDG_CONFIG_HOME=" + Quote(m_strConfigHome);
        for (const auto& e : arrEnv)
            strCmd += " " + Quote(e);
        strCmd += " " + Quote(ToolPath());
        for (const auto& a : arrArgs)
            strCmd += " " + Quote(a);
        // The shell stays after the program ends, so that its exit code can be seen; the server
        // is killed with the object.
        strCmd += "; echo HISTVIEW_EXIT=$?; exec sleep 600";
        m_bStarted = Tmux("-f /dev/null new-session -d -x " + std::to_string(nCols) + " -y " +
                          std::to_string(nRows) + " " + Quote(strCmd)) == 0;
    }
    ~TmuxViewer() {
        Tmux("kill-server");
        std::error_code ec;
        std::filesystem::remove_all(m_strConfigHome, ec);
    }
    // The folder that stands for ~/.config here (XDG_CONFIG_HOME).
    const std::string& ConfigHome() const { return m_strConfigHome; }

    bool Started() const { return m_bStarted; }
    int Tmux(const std::string& strArgs, std::string* pOut = nullptr) const {
        return Shell("tmux -L " + m_strSocket + " " + strArgs, pOut);
    }
    std::string Screen() const {
        std::string s;
        Tmux("capture-pane -p -t 0", &s);
        return s;
    }
    void Keys(const std::string& strKeys) const { Tmux("send-keys -t 0 " + strKeys); }
    void Type(const std::string& strText) const { Tmux("send-keys -t 0 -l " + Quote(strText)); }
    // Waits until the screen satisfies the condition; the last screen in *pLast.
    bool WaitFor(const std::function<bool(const std::string&)>& pred, std::string* pLast = nullptr,
                 int nTimeoutMs = 10000) const {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        std::string s;
        do {
            s = Screen();
            if (pred(s)) {
                if (pLast)
                    *pLast = s;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // polling the pane
        } while (std::chrono::steady_clock::now() < tEnd);
        if (pLast)
            *pLast = s;
        return false;
    }
    bool WaitText(const std::string& strText, std::string* pLast = nullptr,
                  int nTimeoutMs = 10000) const {
        return WaitFor([&](const std::string& s) { return s.find(strText) != std::string::npos; },
                       pLast, nTimeoutMs);
    }

  private:
    static inline int s_nCount = 0;
    std::string m_strSocket;
    std::string m_strConfigHome;
    bool m_bStarted = false;
};

}  // namespace histview::test
