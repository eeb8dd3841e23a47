// The benchmark histories, row by row. Every value is a function of the row's index i (0 is the
// oldest), so the generator and the benchmark agree on the data without reading it back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace histview::bench {

// Bump when the rows change: run_bench.sh regenerates cached histories of another version.
constexpr const char* kDataVersion = "histories-v1";

constexpr int kJobs = 1000000;
constexpr int kRequests = 1000000;
constexpr int kApps = 50;
// One job and one request a minute from 2020-01-01 00:00:00 (local time, which the benchmark
// pins to UTC).
constexpr std::int64_t kBaseUnixTime = 1577836800;

inline std::uint64_t Mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Gaps everywhere: a third of the numbers missing in a regular pattern, five more every ten jobs,
// and a purge of 10,000 numbers every 250,000 jobs. Mean distance about 1.85.
inline int JobNumber(int i) {
    return 1000 + i + i / 3 + 5 * (i / 10) + 10000 * (i / 250000);
}

inline std::string Timestamp(std::int64_t nUnix) {
    const std::time_t t = static_cast<std::time_t>(nUnix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char sz[80];  // room for any int, which the compiler cannot rule out
    std::snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return sz;
}

inline std::string AppName(unsigned n) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "App%02u", n % kApps);
    return sz;
}

struct JobRow {
    int nJobNumber;
    std::string strApp, strLabel;
    int nTransaction;
    std::string strLastError, strStart, strEnd, strRequestId, strUser, strHost;
    int nExitCode;
    std::string strMessage;
};

inline std::int64_t JobStartUnix(int i) {
    return kBaseUnixTime + std::int64_t{i} * 60 + static_cast<std::int64_t>((Mix(i) >> 24) % 30);
}

inline JobRow MakeJob(int i) {
    const std::uint64_t h = Mix(static_cast<std::uint64_t>(i));
    JobRow r;
    char sz[128];
    r.nJobNumber = JobNumber(i);
    r.strApp = AppName(static_cast<unsigned>(h % kApps));
    std::snprintf(sz, sizeof sz, "Label%03u", static_cast<unsigned>((h >> 8) % 1000));
    r.strLabel = sz;
    r.nTransaction = 5000000 + i;
    const bool bFailed = (h >> 20) % 20 == 0;
    std::snprintf(sz, sizeof sz, "E%u", static_cast<unsigned>((h >> 28) % 900 + 100));
    r.strLastError = bFailed ? sz : "0";
    const std::int64_t nStart = JobStartUnix(i);
    r.strStart = Timestamp(nStart);
    r.strEnd = Timestamp(nStart + 1 + static_cast<std::int64_t>((h >> 32) % 600));
    std::snprintf(sz, sizeof sz, "R%07d", i);
    r.strRequestId = sz;
    std::snprintf(sz, sizeof sz, "user%02u", static_cast<unsigned>((h >> 40) % 20));
    r.strUser = sz;
    std::snprintf(sz, sizeof sz, "host%u", static_cast<unsigned>((h >> 44) % 8));
    r.strHost = sz;
    r.nExitCode = bFailed ? 1 + static_cast<int>((h >> 48) % 9) : 0;
    std::snprintf(sz, sizeof sz, "Job %d of %s ran on %s and ended with exit code %d", r.nJobNumber,
                  r.strApp.c_str(), r.strHost.c_str(), r.nExitCode);
    r.strMessage = sz;
    return r;
}

struct RequestRow {
    std::string strSubmit, strRequestId, strApp, strLabel, strUser;
    int nPriority;
    std::string strStatus;
    int nJobNumber;
    std::string strLastError;
};

// Strictly increasing, so no two requests share a submit time.
inline std::int64_t RequestSubmitUnix(int i) {
    return kBaseUnixTime + std::int64_t{i} * 60 +
           static_cast<std::int64_t>((Mix(~std::uint64_t(i)) >> 24) % 59);
}

inline RequestRow MakeRequest(int i) {
    const std::uint64_t h = Mix(~static_cast<std::uint64_t>(i));
    static const char* const kStatus[] = {"Done", "Done", "Done", "Failed", "Cancelled", "Held"};
    RequestRow r;
    char sz[64];
    r.strSubmit = Timestamp(RequestSubmitUnix(i));
    std::snprintf(sz, sizeof sz, "R%07d", i);
    r.strRequestId = sz;
    r.strApp = AppName(static_cast<unsigned>(h % kApps));
    std::snprintf(sz, sizeof sz, "Label%03u", static_cast<unsigned>((h >> 8) % 1000));
    r.strLabel = sz;
    std::snprintf(sz, sizeof sz, "user%02u", static_cast<unsigned>((h >> 40) % 20));
    r.strUser = sz;
    r.nPriority = static_cast<int>((h >> 16) % 10);
    r.strStatus = kStatus[(h >> 32) % 6];
    r.nJobNumber = JobNumber(i);
    r.strLastError = r.strStatus == "Failed" ? "E500" : "0";
    return r;
}

}  // namespace histview::bench
