// `histview prune`: removes old records in short batches beside a live writer, after a dry run's
// figures and a confirmation, with an optional archive and the audit log.
//
// The archive takes each batch's rows, as JSON lines, and is on disk (fsync) before the batch's
// delete runs. A gzip archive is a series of gzip members, one per batch, which gzip and zcat
// read as one stream. A run that was killed may leave a cut last line or member, of a batch that
// was therefore never removed: the next run cuts it off before appending.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"

#include <histview/job_view/HistorySchema.h>
#include "commands/common.h"
#include "shared/audit_log.h"
#include "shared/text.h"

namespace histview_cli {

namespace {

bool EndsWith(const std::wstring& str, const std::wstring& strEnd) {
    // The size test comes first because the subtraction is unsigned: for "a" against ".gz", 1 - 3
    // would wrap and compare would throw out_of_range.
    return str.size() >= strEnd.size() &&
           str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

// The end of the last whole gzip member of the file's bytes (0 when none is whole).
std::size_t WholeGzipMembers(const std::string& strBytes) {
    // nPos is where the next member starts and nEnd is where the last whole one stopped. With
    // members of 100 and 80 bytes and then 30 bytes of a cut one, nEnd goes 0, 100, 180, and the
    // third pass returns 180.
    std::size_t nEnd = 0, nPos = 0;
    while (nPos < strBytes.size()) {
        z_stream z{};
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its
        // own wrapper.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
            return nEnd;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strBytes.data() + nPos));
        z.avail_in = static_cast<uInt>(strBytes.size() - nPos);
        unsigned char buf[16384];
        int rc = Z_OK;
        // The inflated bytes are overwritten on each turn, since only the end of the member
        // matters. A cut member ends the loop too: once the input is used up, inflate can make no
        // progress and returns Z_BUF_ERROR rather than Z_OK.
        while (rc == Z_OK) {
            z.next_out = buf;
            z.avail_out = sizeof(buf);
            rc = inflate(&z, Z_NO_FLUSH);
        }
        // avail_in still counts what inflate did not consume, so the difference is the member's
        // own length even when another one follows it directly.
        const std::size_t nUsed = strBytes.size() - nPos - z.avail_in;
        inflateEnd(&z);
        if (rc != Z_STREAM_END)
            return nEnd;
        nPos += nUsed;
        nEnd = nPos;
    }
    return nEnd;
}

// One batch's text as a whole gzip member.
bool GzipMember(const std::string& strText, std::string& strOut) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    strOut.resize(deflateBound(&z, static_cast<uLong>(strText.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strText.data()));
    z.avail_in = static_cast<uInt>(strText.size());
    z.next_out = reinterpret_cast<Bytef*>(strOut.data());
    z.avail_out = static_cast<uInt>(strOut.size());
    // Z_STREAM_END is returned only when all input was taken and the trailer was written. Any
    // other code means that the member is incomplete, and the caller must not store it.
    const int rc = deflate(&z, Z_FINISH);
    strOut.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Owns the descriptor of the archive file. Open has to succeed before Store is called; the
// destructor closes the file on every way out of RunPrune, also after an Open that failed half
// way.
class Archive {
  public:
    ~Archive() {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Opens (creating, mode 0600) for appending, after cutting off what a killed run left half
    // written.
    bool Open(const std::wstring& strPath, std::wstring& strError) {
        // The name alone chooses the format, and the case counts: "old.gz" gets gzip members,
        // "old.GZ" plain JSON lines.
        m_bGzip = EndsWith(strPath, L".gz");
        m_strPath = Narrow(strPath);
        m_fd = open(m_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return Fail(strError);
        std::string strBytes;
        char buf[65536];
        // The existing archive is read into memory as a whole, because the end of the last whole
        // gzip member is found only by inflating from the first one.
        for (ssize_t n; (n = read(m_fd, buf, sizeof(buf))) > 0;)
            strBytes.append(buf, static_cast<std::size_t>(n));
        std::size_t nKeep = strBytes.size();
        if (m_bGzip)
            nKeep = WholeGzipMembers(strBytes);
        else if (!strBytes.empty() && strBytes.back() != '\n')
            nKeep = strBytes.rfind('\n') == std::string::npos ? 0 : strBytes.rfind('\n') + 1;
        if (nKeep != strBytes.size() && ftruncate(m_fd, static_cast<off_t>(nKeep)) != 0)
            return Fail(strError);
        // ftruncate does not move the file offset, which stands behind the bytes read. Without
        // this seek the next write would leave a gap of zero bytes after a cut.
        if (lseek(m_fd, 0, SEEK_END) < 0)
            return Fail(strError);
        return true;
    }
    // Writes the text (one batch) and waits until it is on disk.
    bool Store(const std::string& strText, std::wstring& strError) {
        std::string strMember;
        const std::string* pOut = &strText;
        if (m_bGzip) {
            if (!GzipMember(strText, strMember)) {
                strError = L"the archive could not be compressed";
                return false;
            }
            pOut = &strMember;
        }
        // write may take fewer bytes than asked for, so n moves on by what it took: after 4096 of
        // 10000 bytes the next call starts at byte 4096. A call interrupted by a signal before it
        // wrote anything is repeated.
        for (std::size_t n = 0; n < pOut->size();) {
            const ssize_t w = write(m_fd, pOut->data() + n, pOut->size() - n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return Fail(strError);
            n += static_cast<std::size_t>(w);
        }
        if (fsync(m_fd) != 0)
            return Fail(strError);
        return true;
    }

  private:
    // Builds the message from errno, so it has to be called directly after the system call that
    // failed. It returns false so that callers can return its result.
    bool Fail(std::wstring& strError) {
        strError = L"the archive " + Widen(m_strPath) + L": " + Widen(std::strerror(errno));
        return false;
    }
    std::string m_strPath;
    int m_fd = -1;
    bool m_bGzip = false;
};

// The archive, the progress and the JSON lines of one run.
class Sink : public PruneSink {
  public:
    Sink(const Options& opts, Archive* pArchive, long long nExpected)
        : m_opts(opts),
          m_pArchive(pArchive),
          m_nExpected(nExpected),
          m_bProgress(opts.eFormat != Format::Json && isatty(STDERR_FILENO)),
          m_tStart(std::chrono::steady_clock::now()) {}

    // Turns the rows into one text and stores it with a single Store call, so a gzip archive gets
    // one member per call. On failure it returns 0 and leaves the reason in m_strError, where
    // RunPrune looks first.
    int ArchiveRows(const PruneRows& rows) override {
        std::string strText;
        for (std::size_t r = 0; r < rows.arrRows.size(); ++r) {
            // m_nBatch is the last batch reported done, and these rows belong to the one after it:
            // with 2 batches done they are marked 3.
            std::wstring str = L"{\"table\": " + JsonString(rows.strTable.str()) +
                               L", \"batch\": " + std::to_wstring(m_nBatch + 1) + L", \"row\": {";
            for (std::size_t c = 0; c < rows.arrColumns.size(); ++c) {
                str += c ? L", " : L"";
                str += JsonString(rows.arrColumns[c].str()) + L": ";
                // The null flag keeps a database NULL apart from an empty text. Other values are
                // written as JSON strings, numbers included.
                str += rows.arrNull[r][c] ? L"null" : JsonString(rows.arrRows[r][c].str());
            }
            str += L"}}\n";
            strText += Narrow(str);
        }
        if (!m_pArchive->Store(strText, m_strError))
            return 0;
        m_nArchived += static_cast<long long>(rows.arrRows.size());
        return 1;
    }

    // Adds the batch to the run's totals, then reports it. The rate is an average since the sink
    // was built, not the speed of this batch.
    int BatchDone(const PruneBatch& batch) override {
        m_nBatch = batch.nBatch;
        m_nRows += batch.nRows;
        m_nReportRows += batch.nReportRows;
        const double fSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count();
        const double fRate = fSeconds > 0 ? m_nRows / fSeconds : 0;
        if (m_opts.eFormat == Format::Json) {
            Write(stdout, L"{\"batch\": " + std::to_wstring(batch.nBatch) + L", \"rows\": " +
                              std::to_wstring(batch.nRows) + L", \"report_rows\": " +
                              std::to_wstring(batch.nReportRows) + L", \"first_key\": " +
                              JsonString(batch.strFirstKey.str()) + L", \"last_key\": " +
                              JsonString(batch.strLastKey.str()) + L", \"ms\": " +
                              std::to_wstring(batch.nMilliseconds) + L", \"rows_total\": " +
                              std::to_wstring(m_nRows) + L", \"rows_per_s\": " +
                              std::to_wstring(static_cast<long long>(fRate)) + L"}\n");
            // Standard output is fully buffered when it is a pipe or a file; the flush lets a
            // reader see each batch as it finishes.
            std::fflush(stdout);
        } else if (m_bProgress) {
            // The expected count comes from the preview, and the rows removed can differ from it
            // beside a live writer, so the share is capped at 1. With 250 of 1000 rows done at 100
            // rows/s, the bar shows 7 of 30 marks, 25% and 7 seconds left.
            const double fDone =
                m_nExpected > 0 ? std::min(1.0, static_cast<double>(m_nRows) / m_nExpected) : 1.0;
            const int nBar = static_cast<int>(fDone * 30);
            const long long nLeft =
                fRate > 0 ? static_cast<long long>((m_nExpected - m_nRows) / fRate) : 0;
            Write(stderr, L"\r[" + std::wstring(static_cast<std::size_t>(nBar), L'#') +
                              std::wstring(static_cast<std::size_t>(30 - nBar), L' ') + L"] " +
                              std::to_wstring(static_cast<int>(fDone * 100)) + L"%  " +
                              GroupDigits(m_nRows) + L" rows  " +
                              GroupDigits(static_cast<long long>(fRate)) + L" rows/s  " +
                              FormatDuration(std::max(0LL, nLeft)) + L" left   ");
        }
        return 1;
    }
    void EndProgress() const {
        // Without a finished batch no bar was drawn, so there is no line to end.
        if (m_bProgress && m_nBatch > 0)
            Write(stderr, L"\n");
    }
    const std::wstring& ArchiveError() const { return m_strError; }
    long long Archived() const { return m_nArchived; }

  private:
    const Options& m_opts;
    Archive* m_pArchive;
    long long m_nExpected;
    bool m_bProgress;
    std::chrono::steady_clock::time_point m_tStart;
    int m_nBatch = 0;
    long long m_nRows = 0, m_nReportRows = 0, m_nArchived = 0;
    std::wstring m_strError;
};

std::wstring Batches(int n) {
    return std::to_wstring(n) + (n == 1 ? L" batch" : L" batches");
}

// The rule in words, for both the question and the audit entry. Keeping 1000 per application with
// no cutoff gives "keeping the newest 1000 per application, running work kept".
std::wstring RuleText(const Options& opts) {
    std::wstring str;
    if (opts.nPruneCutoff)
        str = L"older than " + FormatLocalTime(*opts.nPruneCutoff);
    if (opts.nKeep > 0)
        str += (str.empty() ? L"" : L", ") + std::wstring(L"keeping the newest ") +
               std::to_wstring(opts.nKeep) + (opts.bPerApp ? L" per application" : L"");
    str += opts.bIncludeRunning ? L", running work included" : L", running work kept";
    return str;
}

}  // namespace

// The order of the steps matters: the preview and dry run, then the refusals, the audit log check,
// the question, the archive, the audit log's Intend, and only then the removal. Each step before
// Prune can end the command with no record removed.
int RunPrune(const Options& opts) {
    int nExit = EXIT_OK;
    auto pSession = Open(opts, opts.nMode, nExit);
    if (!pSession)
        return nExit;
    CJobAbstraction& view = pSession->View();
    const bool bJob = opts.nMode == JOB_MODE;
    PruneRule rule;
    // The flag says whether the cutoff applies; the 0 on the next line only fills the field when
    // no cutoff was given.
    rule.bByAge = opts.nPruneCutoff ? 1 : 0;
    rule.nCutoff = opts.nPruneCutoff.value_or(0);
    rule.nKeep = opts.nKeep;
    rule.bPerApp = opts.bPerApp ? 1 : 0;
    rule.bIncludeRunning = opts.bIncludeRunning ? 1 : 0;
    rule.nBudgetMs = opts.nBatchMs;

    std::vector<PruneTableSummary> arrTables;
    if (!view.PreviewPrune(rule, arrTables)) {
        Error(L"the records to prune could not be counted: " + pSession->LastError());
        return EXIT_FAILED;
    }
    // The first table's count stands for the job or request records; it is the number in the
    // question and the full length of the progress bar.
    const long long nExpected = arrTables.empty() ? 0 : arrTables.front().nRows;
    // The dry run returns before the read-only and fall-back checks, so it also gives its figures
    // on a history that would refuse the prune, and it writes no audit record.
    if (opts.bDryRun) {
        for (const PruneTableSummary& t : arrTables) {
            if (opts.eFormat == Format::Json) {
                Write(stdout, L"{\"table\": " + JsonString(t.strTable.str()) + L", \"rows\": " +
                                  (t.nRows < 0 ? std::wstring(L"null") : std::to_wstring(t.nRows)) +
                                  L", \"min_key\": " + JsonString(t.strMinKey.str()) +
                                  L", \"max_key\": " + JsonString(t.strMaxKey.str()) +
                                  L", \"min_time\": " + JsonString(IsoText(t.strMinTime.str())) +
                                  L", \"max_time\": " + JsonString(IsoText(t.strMaxTime.str())) +
                                  L"}\n");
                continue;
            }
            std::wstring str = t.strTable.str() + L": ";
            // A negative count means the table was not counted, which differs from 0 rows; the
            // JSON form writes null for it.
            if (t.nRows < 0)
                str += L"not counted (on a data source of its own; the rows of the jobs above go)";
            else
                str += Plural(t.nRows, L"row") + L" would go";
            if (t.nRows > 0)
                str += L", keys " + t.strMinKey.str() + L" to " + t.strMaxKey.str();
            if (t.nRows > 0 && !t.strMinTime.IsEmpty())
                str += L", times " + t.strMinTime.str() + L" to " + t.strMaxTime.str();
            Write(stdout, str + L"\n");
        }
        return EXIT_OK;
    }

    AuditLog audit;
    AuditEntry entry;
    entry.strDataSource = view.GetDataSourceName().str();
    entry.strMode = ModeName(opts.nMode);
    entry.strCondition = L"prune: " + RuleText(opts);
    // The lambda holds the entry by reference, so each record carries what is filled in by then: a
    // refusal is recorded before strFilter and nRemoved are set, the final result after.
    auto Record = [&](const std::wstring& strResult, int nCode) {
        return RecordAudit(audit, entry, strResult, nCode);
    };
    // The option is applied to the view itself, so the one check below covers it as well as a view
    // that is read-only already.
    if (opts.bReadOnly)
        view.SetReadOnly(1);
    if (view.IsReadOnly()) {
        Error(L"the " + std::wstring(ModeName(opts.nMode)) + L" history on " + entry.strDataSource +
              L" is read-only; nothing was pruned");
        return Record(L"refused: read-only", EXIT_READ_ONLY);
    }
    CString strFallback;
    if (view.IsFallbackDeleteRefused(strFallback)) {
        Error(strFallback.str() + L"; nothing was pruned (--allow-fallback allows it)");
        return Record(L"refused: fall-back", EXIT_FALLBACK);
    }
    std::wstring strError;
    // Checked before the question, so that nobody confirms a prune that could not be logged.
    if (!audit.CanAppend(strError)) {
        Error(strError + L"; nothing was pruned");
        return EXIT_FAILED;
    }
    if (nExpected == 0) {
        if (opts.eFormat != Format::Json)
            Write(stdout, L"Nothing to prune.\n");
        return EXIT_OK;
    }
    std::wstring strQuestion = L"Prune " +
                               Plural(nExpected, bJob ? L"job record" : L"request record") + L" (" +
                               RuleText(opts) + L")";
    if (!opts.filter.IsEmpty())
        strQuestion += L" that pass the filter";
    strQuestion += bJob ? L", with their application report fields?" : L"?";
    if (!Confirm(opts, strQuestion))
        return Record(L"not confirmed", EXIT_DECLINED);

    // Opened only after the confirmation, because Open may create the file or cut its end; a
    // declined prune leaves it untouched.
    Archive archive;
    if (opts.strArchive && !archive.Open(*opts.strArchive, strError)) {
        Error(strError + L"; nothing was pruned");
        return EXIT_FAILED;
    }
    entry.strFilter = DescribeFilter(view, opts.nMode);
    // Comes after the archive is open, so an archive that cannot be opened leaves no intent
    // behind, and before Prune, so no removal starts unless this succeeded.
    if (!audit.Intend(entry, strError)) {
        Error(strError + L"; nothing was pruned");
        return EXIT_FAILED;
    }
    const auto tStart = std::chrono::steady_clock::now();
    Sink sink(opts, &archive, nExpected);
    const int bDone = view.Prune(rule, &sink, opts.strArchive ? 1 : 0);
    sink.EndProgress();
    long long nRows = 0, nReportRows = 0;
    int nBatches = 0;
    // Read whether or not Prune succeeded: batches finished before a failure stay removed, and
    // both the error message and the audit record have to count them.
    view.GetLastPruneCounts(nRows, nReportRows, nBatches);
    const double fSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    entry.nRemoved = nRows;
    std::wstring strCounts = std::wstring(bJob ? histview::schema::kJobHistory.pszName
                                               : histview::schema::kRequestHistory.pszName) +
                             L" " + std::to_wstring(nRows);
    if (bJob)
        strCounts += L", " + std::wstring(histview::schema::kAppReportField.pszName) + L" " +
                     std::to_wstring(nReportRows);
    wchar_t szSeconds[32];
    std::swprintf(szSeconds, 32, L"%.1f", fSeconds);
    strCounts += L"; " + Batches(nBatches) + L"; " + szSeconds + L" s";
    if (const int nPartitions = view.GetLastPrunePartitions(); nPartitions > 0)
        strCounts += L"; " + std::to_wstring(nPartitions) +
                     (nPartitions == 1 ? L" partition dropped" : L" partitions dropped");
    if (opts.strArchive)
        strCounts += L"; archived to " + *opts.strArchive;
    if (!bDone) {
        // A failed store is the sink's own error, which the session need not know of, so it goes
        // before the session's last error.
        const std::wstring strWhy =
            sink.ArchiveError().empty() ? pSession->LastError() : sink.ArchiveError();
        Error(L"the prune did not complete (" + strCounts + L" removed): " + strWhy +
              L"; run it again to go on");
        return Record(L"failed: " + strWhy + L" (" + strCounts + L")", EXIT_FAILED);
    }
    if (opts.eFormat != Format::Json)
        Write(stdout, L"Pruned " + Plural(nRows, bJob ? L"job record" : L"request record") +
                          (bJob ? L" and " + Plural(nReportRows, L"application report row") : L"") +
                          L" in " + Batches(nBatches) + L" (" + szSeconds + L" s).\n");
    return Record(L"pruned: " + strCounts, EXIT_OK);
}

}  // namespace histview_cli
