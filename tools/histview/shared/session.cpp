/*
 * Runs the reads of a history view, counts and deletes ranges of its keys, and puts connection
 * trouble into words. A Session hands requests to its page client, waits for the answer and sorts
 * the outcome into a FetchResult; where a page fails, a count under the filter tells an empty list
 * from an error. The range functions share the view's one filter object and the clause built from
 * it, so whoever narrows the filter must restore it and rebuild the clause before returning. The
 * describing functions look again at the configuration file, the ODBC settings and the
 * environment, and return text for the user.
 */
#include "shared/session.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/text.h"

namespace histview_cli {

namespace {

std::vector<std::wstring> ColumnsOf(const histview::schema::HistoryTable& table) {
    return std::vector<std::wstring>(table.ppColumns, table.ppColumns + table.nColumns);
}

}  // namespace

// The library's description of its tables, as lists of names.
const std::vector<std::wstring>& TableColumns(unsigned nMode) {
    // Both lists are built on the first call and live until the program ends, so callers may keep
    // the reference. A mode other than JOB_MODE gets the request columns.
    static const std::vector<std::wstring> arrJob = ColumnsOf(histview::schema::kJobHistory);
    static const std::vector<std::wstring> arrRequest =
        ColumnsOf(histview::schema::kRequestHistory);
    return nMode == JOB_MODE ? arrJob : arrRequest;
}

const std::vector<std::wstring>& ReportFieldColumns() {
    static const std::vector<std::wstring> arr = ColumnsOf(histview::schema::kAppReportField);
    return arr;
}

// Names are compared without regard to case, as in CheckColumnList, so a column typed by the user
// in another case gets the same type. A name in neither list counts as text.
ColumnType TypeOfColumn(const std::wstring& strName) {
    CString s(strName);
    for (const wchar_t* psz : {L"JOB_NUMBER", L"Transaction_Number", L"ExitCode", L"Priority"})
        if (s.CompareNoCase(CString(psz)) == 0)
            return ColumnType::Integer;
    for (const wchar_t* psz : {L"StartTime", L"EndTime", L"SUBMIT_TIME"})
        if (s.CompareNoCase(CString(psz)) == 0)
            return ColumnType::Time;
    return ColumnType::Text;
}

const wchar_t* KeyColumn(unsigned nMode) {
    return nMode == JOB_MODE ? histview::schema::kJobHistory.pszKey
                             : histview::schema::kRequestHistory.pszKey;
}
const wchar_t* ModeName(unsigned nMode) {
    return nMode == JOB_MODE ? L"job" : L"request";
}

// An empty list is valid and stands for all columns, which is how Session::Columns reads it.
// Otherwise each name must be known and must not repeat an earlier one, both without regard to
// case. strWhy is set only when the result is false.
bool CheckColumnList(unsigned nMode, const std::vector<std::wstring>& arrColumns,
                     std::wstring& strWhy) {
    const auto& arrKnown = TableColumns(nMode);
    if (arrColumns.empty())
        return true;
    for (std::size_t i = 0; i < arrColumns.size(); ++i) {
        const std::wstring& c = arrColumns[i];
        bool bKnown = false;
        for (const auto& k : arrKnown)
            bKnown = bKnown || CString(k).CompareNoCase(CString(c)) == 0;
        if (!bKnown) {
            strWhy = L"'" + c + L"' is not a column of the " + ModeName(nMode) + L" history";
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (CString(arrColumns[j]).CompareNoCase(CString(c)) == 0) {
                strWhy = L"'" + c + L"' is listed twice";
                return false;
            }
        }
    }
    // The key has to come first because PageClient::CopyPage takes a job row's number from column
    // 0; with another column there the number would be wrong or 0.
    if (CString(arrColumns[0]).CompareNoCase(CString(KeyColumn(nMode))) != 0) {
        strWhy = std::wstring(L"the list must begin with the key column ") + KeyColumn(nMode);
        return false;
    }
    return true;
}

// An empty list gives an empty string, which SetMode then passes on as the column filter.
std::wstring JoinColumns(const std::vector<std::wstring>& arrColumns) {
    std::wstring str;
    for (const auto& c : arrColumns)
        str += (str.empty() ? L"" : L", ") + c;
    return str;
}

namespace {
// Read by the Session constructor alone: it must be set before a session is created, and a later
// change does not reach sessions that exist. The fallback setting below works the same way.
bool g_bSessionsReadOnly = false;
}  // namespace

bool g_bSessionsAllowFallback = false;

void SetSessionsAllowFallback(bool bAllow) {
    g_bSessionsAllowFallback = bAllow;
}

void SetSessionsReadOnly(bool bReadOnly) {
    g_bSessionsReadOnly = bReadOnly;
}

Session::Session() : m_pView(std::make_unique<CJobAbstraction>()) {
    m_pView->SetReadOnly(g_bSessionsReadOnly ? 1 : 0);
    m_pView->SetDeleteOnFallback(g_bSessionsAllowFallback ? 1 : 0);
    m_pView->SetHwndNotify(m_window.GetHwnd());
    m_pView->SetMode(JOB_MODE);
    // Every page lands where it was asked for, so the position shown is the position held.
    m_pView->SetExactJumps(1);
    // A page next to the one in view is read at once on this thread, rather than handed to the
    // worker and waited for; PageClient turns this off again where such a page is slow.
    m_pView->SetPagesOnCallerThread(1);
}

// The list is taken as given, so a list from the user has to pass CheckColumnList first. It is
// stored here as well as in the view because Columns must name the cells of the rows that come
// back.
void Session::SetMode(unsigned nMode, const std::vector<std::wstring>& arrColumns) {
    m_nMode = nMode;
    m_arrColumns = arrColumns;
    m_pView->SetMode(nMode);
    m_pView->SetColFilter(JoinColumns(arrColumns).c_str());
}

const std::vector<std::wstring>& Session::Columns() const {
    return m_arrColumns.empty() ? TableColumns(m_nMode) : m_arrColumns;
}

bool Session::Healthy() {
    return Answers(*m_pView);
}

// The table alone answering is not enough: a statement under the filter may fail where the plain
// aggregate runs (a filter the engine cannot parse), and that failure is no empty list.
bool Session::ListIsEmpty() {
    int nTotal = 0;
    // Both tests are needed: nTotal starts at 0, so without the status a failed count could pass
    // for an empty list.
    return m_pView->GetTotalRecords(1, 1, nTotal) == 1 && nTotal == 0;
}

// Only the status of the lookup matters here; the key it finds is thrown away.
bool Session::Answers(CJobAbstraction& view) {
    CString strKey;
    return view.GetMaxRecordKey(strKey, 0, 0) != 0;
}

// Joins the two parts with a colon only when both are there: HY000 and "disk full" give "HY000:
// disk full", and a message alone stands without a colon. An empty result means that the view
// holds no diagnostic.
std::wstring Session::LastError() const {
    CString strState, strMessage;
    m_pView->GetLastError(strState, strMessage);
    if (strState.IsEmpty() && strMessage.IsEmpty())
        return L"";
    std::wstring str = strState.str();
    if (!strMessage.IsEmpty())
        str += (str.empty() ? L"" : L": ") + strMessage.str();
    return str;
}

// Asks by the library's own positions, unlike Place. The rows are cleared first, so every result
// but Ok leaves arrRows empty and no caller shows an old page by mistake.
FetchResult Session::Fetch(int nTop, int nCount, bool bForce, bool bRefresh,
                           std::vector<Row>& arrRows, unsigned nTimeoutMs) {
    arrRows.clear();
    // A page asked by the library's own position is not placed: the next IssueAt counts again.
    m_client.ForgetPlace();
    if (!m_client.Issue(nTop, nCount, bForce, bRefresh))
        return FetchResult::Refused;
    const std::optional<PageAnswer> answer = m_client.Wait(nTimeoutMs);
    if (!answer)
        return FetchResult::TimedOut;
    // A failed statement and an empty list send the same notification, so a count has to decide
    // between them.
    if (answer->bFailed)
        return ListIsEmpty() ? FetchResult::Empty : FetchResult::Failed;
    arrRows = m_client.CopyPage(m_nMode);
    return FetchResult::Ok;
}

// The first call loads the top page with a refresh, even when a deeper page is wanted. With nTop
// 500 and nCount 100 it reads 0 to 99 and then asks for 500; the next call, for 600, needs one
// read. A request for the top refreshes each time. If the opening read does not succeed, its
// result is returned and the deeper page is not tried.
FetchResult Session::FetchPage(int nTop, int nCount, std::vector<Row>& arrRows,
                               unsigned nTimeoutMs) {
    if (!m_bFetched || nTop == 0) {
        const FetchResult e = Fetch(0, nCount, true, true, arrRows, nTimeoutMs);
        m_bFetched = true;
        if (e != FetchResult::Ok || nTop == 0)
            return e;
    }
    return Fetch(nTop, nCount, false, false, arrRows, nTimeoutMs);
}

// Forces the top page as FetchPage does, but without asking for the refresh.
FetchResult Session::FetchNewest(int nCount, std::vector<Row>& arrRows, unsigned nTimeoutMs) {
    return Fetch(0, nCount, true, false, arrRows, nTimeoutMs);
}

// The counterpart of Fetch for true positions: IssueAt translates nTop into the library's
// position, and TakePage places the page that came. The page is taken as one to stay on (bSettle),
// so it is counted rather than estimated unless it is the library's top.
FetchResult Session::Place(int nTop, int nCount, bool bForce, bool bRefresh, bool bEnd, int nTotal,
                           PageClient::PlacedPage& page, unsigned nTimeoutMs) {
    page = {};
    if (!m_client.IssueAt(nTop, nCount, bForce, bRefresh, bEnd, nTotal))
        return FetchResult::Refused;
    const std::optional<PageAnswer> answer = m_client.Wait(nTimeoutMs);
    if (!answer) {
        // The next IssueAt would reckon from the page last placed: if that stood at 200 and the
        // library called it 205, a request for 300 goes out as 305. After a timeout or a failure
        // that page may no longer be in view, so the offset is given up. A refused request leaves
        // the place as it was.
        m_client.ForgetPlace();
        return FetchResult::TimedOut;
    }
    if (answer->bFailed) {
        m_client.ForgetPlace();
        return ListIsEmpty() ? FetchResult::Empty : FetchResult::Failed;
    }
    page = m_client.TakePage(*answer, m_nMode, true, nTotal);
    return FetchResult::Ok;
}

FetchResult Session::FetchAt(int nTop, int nCount, bool bEnd, int nTotal,
                             PageClient::PlacedPage& page, unsigned nTimeoutMs) {
    // As in FetchPage, the first call begins with a refreshed top page, which also gives IssueAt a
    // placed page to reckon from. bEnd is held back for that read and passed with the one that
    // follows.
    if (!m_bFetched) {
        const FetchResult e = Place(0, nCount, true, true, false, nTotal, page, nTimeoutMs);
        m_bFetched = true;
        if (e != FetchResult::Ok || nTop == 0)
            return e;
    }
    // bEnd has an effect only with nTop above 0, since PageClient::IsEnd never takes position 0
    // for the end.
    return Place(nTop, nCount, nTop == 0, false, bEnd, nTotal, page, nTimeoutMs);
}

namespace {

// One bound of a filter: its state and its value.
template <class F, class V>
struct Bound {
    // Pointers to the filter's getters and setters, so that Narrow and CountInRange are written
    // once for job numbers and submit times. Each constant below ties together the four members of
    // one bound; a mix of two bounds would test one and set the other.
    FilterState (F::*pGetState)() const;
    void (F::*pSetState)(FilterState);
    V (F::*pGetValue)() const;
    void (F::*pSetValue)(V);
};

// The "before" bounds are the upper ones (key < value) and the "after" bounds the lower ones (key
// > value).
constexpr Bound<JobFilter, unsigned> kJobIdBefore{
    &JobFilter::GetJobIdBeforeFilter, &JobFilter::SetJobIdBeforeFilter,
    &JobFilter::GetJobIdBeforeValue, &JobFilter::SetJobIdBeforeValue};
constexpr Bound<JobFilter, unsigned> kJobIdAfter{
    &JobFilter::GetJobIdAfterFilter, &JobFilter::SetJobIdAfterFilter,
    &JobFilter::GetJobIdAfterValue, &JobFilter::SetJobIdAfterValue};
constexpr Bound<ReqFilter, DWORD> kSubmitBefore{
    &ReqFilter::GetSubmitBeforeFilter, &ReqFilter::SetSubmitBeforeFilter,
    &ReqFilter::GetSubmitBeforeValue, &ReqFilter::SetSubmitBeforeValue};
constexpr Bound<ReqFilter, DWORD> kSubmitAfter{
    &ReqFilter::GetSubmitAfterFilter, &ReqFilter::SetSubmitAfterFilter,
    &ReqFilter::GetSubmitAfterValue, &ReqFilter::SetSubmitAfterValue};

// Turns on a strict bound at nLimit, an upper one with bUpper, unless the user's own bound is
// already tighter.
template <class F, class V>
void Narrow(F& f, const Bound<F, V>& b, V nLimit, bool bUpper) {
    // With an upper limit of 101, a user's bound of 201 is replaced by 101 while one of 51 stays.
    // The value of a bound that is off means nothing and is overwritten. The limit never widens
    // what the user chose.
    V nOwn = (f.*b.pGetValue)();
    if ((f.*b.pGetState)() == FILTER_OFF || (bUpper ? nOwn > nLimit : nOwn < nLimit))
        (f.*b.pSetValue)(nLimit);
    (f.*b.pSetState)(FILTER_ONLY);
}

// Counts what passes the filter narrowed by narrow(), then puts the user's filter back and
// rebuilds its clause.
template <class F, class Narrow>
int CountNarrowed(CJobAbstraction& view, F* pFilter, Narrow narrow) {
    // A copy of the whole filter, so that narrow may change any part of it. pFilter must point to
    // the view's own filter, since the count goes through the view.
    F saved = *pFilter;
    narrow(*pFilter);
    int n = 0;
    const int bCounted = view.GetTotalRecords(1, 1, n) == 1;
    *pFilter = saved;
    // Putting the values back does not change the clause already built from the narrowed ones. A
    // delete runs on the clause as last built, so without this step it would follow the wrong
    // filter.
    RebuildFilterClause(view);
    // -1 keeps a failed count apart from a range that holds nothing.
    return bCounted ? n : -1;
}

// Counts what passes the filter with keys from nLower to nUpper: strict bounds just outside the
// range, tightened only where the user's own bound is wider.
template <class F, class V>
int CountInRange(CJobAbstraction& view, F* pFilter, const Bound<F, V>& below,
                 const Bound<F, V>& above, V nLower, V nUpper) {
    // The range from 100 to 200 becomes key < 201 and key > 99. At the ends of the type the step
    // outward would wrap around, 0xFFFFFFFF + 1 to 0 and 0 - 1 to the highest value, and shut out
    // everything. There the bound is left alone, as no key lies beyond it.
    return CountNarrowed(view, pFilter, [&](F& f) {
        if (nUpper < 0xFFFFFFFFu)
            Narrow(f, below, static_cast<V>(nUpper + 1), true);
        if (nLower > 0)
            Narrow(f, above, static_cast<V>(nLower - 1), false);
    });
}

}  // namespace

// Looks up the highest key under the filter for its side effect, the clause built anew from the
// filter's present values; the key itself is dropped. False means that the lookup failed.
bool RebuildFilterClause(CJobAbstraction& view) {
    CString strKey;
    return view.GetMaxRecordKey(strKey, 1, 1) != 0;
}

// Both ends belong to the range. The result is -1 when the count fails, and the user's filter is
// in force again on return.
int CountJobRange(CJobAbstraction& view, unsigned nLower, unsigned nUpper) {
    return CountInRange(view, view.GetJobFilter(), kJobIdBefore, kJobIdAfter, nLower, nUpper);
}

// The range is passed as arguments, upper end first, and the filter's values stay untouched. The
// clause is rebuilt beforehand so that the delete follows the filter as it is set now.
int DeleteJobRange(CJobAbstraction& view, unsigned nLower, unsigned nUpper) {
    RebuildFilterClause(view);
    return view.DeleteRecords(static_cast<int>(nUpper), static_cast<int>(nLower), 1, nullptr, 1);
}

// DeleteFilteredExceptSelection takes no bounds, so the range has to go through the filter itself,
// unlike in DeleteJobRange.
int DeleteJobRangeExceptSelection(CJobAbstraction& view, unsigned nLower, unsigned nUpper) {
    // The range narrows a copy of the filter, as the count does; an indexed lookup of the highest
    // key rebuilds the clause, which the delete uses as last built.
    JobFilter* pFilter = view.GetJobFilter();
    const JobFilter saved = *pFilter;
    if (nUpper < 0xFFFFFFFFu)
        Narrow(*pFilter, kJobIdBefore, nUpper + 1, true);
    if (nLower > 0)
        Narrow(*pFilter, kJobIdAfter, nLower - 1, false);
    CString strKey;
    // The delete runs only if the narrowed clause was built. After a failed lookup the view may
    // still hold the wider clause, and the delete would reach records outside the range; 0 is
    // returned instead.
    const int nResult =
        view.GetMaxRecordKey(strKey, 1, 1) ? view.DeleteFilteredExceptSelection() : 0;
    *pFilter = saved;
    // Brings the clause back in line with the restored filter, whether or not the delete ran.
    view.GetMaxRecordKey(strKey, 1, 1);
    return nResult;
}

int CountRequestRange(CJobAbstraction& view, DWORD nLower, DWORD nUpper) {
    return CountInRange(view, view.GetReqFilter(), kSubmitBefore, kSubmitAfter, nLower, nUpper);
}

// Takes the same steps as DeleteJobRange, with the bounds as time texts, upper end first.
int DeleteRequestRange(CJobAbstraction& view, DWORD nLower, DWORD nUpper) {
    RebuildFilterClause(view);
    // The key column is fixed text; the bounds are the library's own time texts.
    return view.DeleteRecords(CString(FormatLocalTime(nUpper)), CString(FormatLocalTime(nLower)), 1,
                              histview::schema::kRequestHistory.pszKey, 0);
}

// The bound is strict: for job 100 the count starts at 101. If the user's own lower bound is 150
// it stays in force, and the count starts at 151. A failed count gives -1.
int CountJobsAbove(CJobAbstraction& view, unsigned nJobNumber) {
    return CountNarrowed(view, view.GetJobFilter(),
                         [&](JobFilter& f) { Narrow(f, kJobIdAfter, nJobNumber, false); });
}

namespace {

// Changes A to Z and nothing else, whatever the locale, so the bytes of other characters in a
// UTF-8 name stay intact.
std::string LowerAscii(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// The carriage return is among the trimmed characters because getline leaves it on the lines of a
// file with CRLF endings. A blank line gives an empty string.
std::string TrimText(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Whether an ini file holds the section [strDsn]: only to name the file in advice, since the
// driver manager answers the values but not where it found them.
bool HoldsSection(const std::string& strFile, const std::string& strDsn) {
    // A file that cannot be opened yields no lines, so it counts as one without the section.
    std::ifstream in(strFile);
    // Built in steps: GCC 12 at -O3 warns (-Wrestrict) about the one-line concatenation.
    std::string strWanted(1, '[');
    strWanted += LowerAscii(strDsn);
    strWanted += ']';
    // The trimmed line has to be the section header and nothing more, in any case: " [HistDB]"
    // matches the name histdb.
    for (std::string line; std::getline(in, line);)
        if (LowerAscii(TrimText(line)) == strWanted)
            return true;
    return false;
}

}  // namespace

// Checks from the worst case down: no file, a file whose subsystem cannot be selected, then a file
// that works but reported a problem. Empty text means that there is nothing to warn about.
std::wstring ConfigurationWarning() {
    CString strConfig = ScPlugin::FindConfigFile();
    std::string strPath = Narrow(strConfig.str());
    // With an error code, exists reports failure instead of throwing; a path that cannot be
    // examined is then treated as missing.
    std::error_code ec;
    if (strConfig.IsEmpty() || !std::filesystem::exists(strPath, ec))
        return L"no configuration file at " + strConfig.str() +
               L" (HISTVIEW_CONFIG names another): every history uses the data source " +
               kDefaultDsn;
    // The library reads the file without blocking (a FIFO in its place is refused), and says
    // why it cannot be read.
    ScPlugin plugin(TRUE);
    if (plugin.SelectSubsystem(kSubsystem, 0) != 0)
        return L"configuration " + strConfig.str() + L": " + plugin.GetLastProblem().str() +
               L"; every history uses the data source " + kDefaultDsn +
               L", and deletes are refused there (--allow-fallback allows them)";
    // The subsystem was selected, so its settings are in use and no fallback is mentioned; only
    // the problem is passed on.
    if (!plugin.GetLastProblem().IsEmpty())
        return L"configuration " + strConfig.str() + L": " + plugin.GetLastProblem().str();
    return L"";
}

// Either setting is enough to call the source found, so an entry with Driver= but no Database= is
// still described, and ConnectAdvice can name what it lacks.
DataSourceEntry FindDataSource(const std::wstring& strDsn) {
    DataSourceEntry e;
    // The values as the driver manager finds them, the drivers' own lookup.
    CString strDriver, strDatabase;
    const bool bDriver = CAbstraction::GetDataSourceSetting(CString(strDsn), L"Driver", strDriver);
    const bool bDatabase =
        CAbstraction::GetDataSourceSetting(CString(strDsn), L"Database", strDatabase);
    e.bFound = bDriver || bDatabase;
    e.strDriver = Narrow(strDriver.str());
    e.strDatabase = Narrow(strDatabase.str());
    // The driver may be given as a name or as a library path, so any text with "sqlite" in it
    // counts, in any case: SQLite3 as well as libsqlite3odbc.so.
    e.bSqlite = LowerAscii(e.strDriver).find("sqlite") != std::string::npos;

    const char* pszIni = std::getenv("ODBCINI");
    const char* pszHome = std::getenv("HOME");
    const char* pszSys = std::getenv("ODBCSYSINI");
    // ODBCINI replaces the whole path of the user's file, while ODBCSYSINI names only the
    // directory in which odbc.ini is looked for.
    const std::string strUser =
        pszIni ? pszIni : std::string(pszHome ? pszHome : "") + "/.odbc.ini";
    const std::string strSystem = std::string(pszSys ? pszSys : "/etc") + "/odbc.ini";
    // unixODBC's ODBCSEARCH limits the search to the user's or the system's file.
    const char* pszSearch = std::getenv("ODBCSEARCH");
    const std::string strSearch = pszSearch ? pszSearch : "";
    e.strFile = strSearch == "ODBC_SYSTEM_DSN" ? strSystem : strUser;
    // Without a limit on the search, a source that was found but has no section in the user's file
    // is put down to the system's file. A source that was not found keeps the user's file, as the
    // place to define it.
    if (e.bFound && strSearch.empty() && !HoldsSection(strUser, Narrow(strDsn)))
        e.strFile = strSystem;
    return e;
}

// Speaks up only for a SQLite source with a path, since for other drivers Database= need not be a
// file. Empty text means that this is not the trouble, and ConnectAdvice goes on to its next case.
std::wstring MissingFileAdvice(const std::wstring& strDsn) {
    DataSourceEntry e = FindDataSource(strDsn);
    std::error_code ec;
    if (!e.bFound || !e.bSqlite || e.strDatabase.empty() ||
        std::filesystem::exists(e.strDatabase, ec))
        return L"";
    return L"the database file " + Widen(e.strDatabase) + L" (Database= of [" + strDsn + L"] in " +
           Widen(e.strFile) +
           L") does not exist: correct Database= or create the file with the tables of "
           L"schema/sqlite.sql (`histview demo` makes a demo one)";
}

// The cases go from the most basic to the most general: no such source, a missing database file,
// no Database= at all, and last the things to check by hand. The text ends without a full stop
// because DescribeConnectionProblem adds its own.
std::wstring ConnectAdvice(const std::wstring& strDsn) {
    DataSourceEntry e = FindDataSource(strDsn);
    std::wstring strFile = Widen(e.strFile);
    if (!e.bFound)
        return L"define the data source " + strDsn + L" in " + strFile + L" (a [" + strDsn +
               L"] section with Driver= and Database=), or name a defined "
               L"one in the configuration file";
    std::wstring strMissing = MissingFileAdvice(strDsn);
    if (!strMissing.empty())
        return strMissing;
    if (e.bSqlite && e.strDatabase.empty())
        return L"[" + strDsn + L"] in " + strFile + L" names no Database= file: add it";
    return L"check [" + strDsn + L"] in " + strFile + L" (Driver=" + Widen(e.strDriver) +
           L", Database=" + Widen(e.strDatabase) +
           L"), that its server is running, and the user and password";
}

// The view numbers its connections 0 for jobs, 1 for requests and 2 for the report fields; a mode
// that is neither job nor request asks about the last. Empty text means that no fallback is in
// use. When no failed source is named, the blame goes to the configuration.
std::wstring DescribeFallback(CJobAbstraction& view, unsigned nMode) {
    const int nDatabase = nMode == JOB_MODE ? 0 : nMode == REQUEST_MODE ? 1 : 2;
    CString strFailed, strReason;
    if (view.GetConnectionFallback(nDatabase, strFailed, strReason) != 1)
        return L"";
    const wchar_t* pszWhat = nDatabase == 0   ? L"the job history"
                             : nDatabase == 1 ? L"the request history"
                                              : L"the application report fields";
    return std::wstring(pszWhat) + L" is read from the default data source " + kDefaultDsn + L": " +
           (strFailed.IsEmpty() ? L"the configuration could not be used"
                                : L"its data source " + strFailed.str() + L" failed") +
           L" (" + strReason.str() + L"); deletes there are refused unless allowed";
}

// Builds a report of several lines: the driver's message, the configuration, the sources in the
// order tried, the ODBC files and one piece of advice. The configuration is read afresh, so the
// report shows the file as it stands now.
std::wstring DescribeConnectionProblem(unsigned nMode, const std::wstring& strDiagnostic) {
    std::wstring str;
    std::wstring strMode = nMode == JOB_MODE ? L"job" : L"request";
    str += L"The " + strMode + L" history cannot be read.\n";
    if (!strDiagnostic.empty())
        str += L"  Driver: " + strDiagnostic + L"\n";

    CString strConfig = ScPlugin::FindConfigFile();
    std::error_code ec;
    bool bConfig = !strConfig.IsEmpty() && std::filesystem::exists(Narrow(strConfig.str()), ec);
    std::vector<std::wstring> arrDsns;
    if (bConfig) {
        ScPlugin plugin(TRUE);
        long long nStatus = plugin.SelectSubsystem(kSubsystem, 0);
        if (nStatus != 0) {
            str += L"  Configuration " + strConfig.str() + L": " + plugin.GetLastProblem().str() +
                   L"\n";
        } else {
            ScPluginList list;
            plugin.GetUserDRTypes(list);
            std::wstring strWanted = nMode == JOB_MODE ? L"JobHistory" : L"RequestHistory";
            for (const auto& p : list) {
                if (!p)
                    continue;
                CString strType = p->GetDetailType();
                // The comparison that follows is exact, so blanks at the end of the stored type
                // would hide a match.
                strType.TrimRight();
                if (strType.str() == strWanted)
                    arrDsns.push_back(p->GetDetailDSN().str());
            }
            str += L"  Configuration " + strConfig.str() + L": subsystem " + kSubsystem;
            str += arrDsns.empty()
                       ? L" names no " + strWanted + L" database\n"
                       : L", " + strWanted + L" on data source " + arrDsns.back() + L"\n";
        }
    } else {
        str += L"  Configuration: none at " + strConfig.str() +
               L" (set HISTVIEW_CONFIG to use another file)\n";
    }
    // The default goes in last, as the source of last resort. It also keeps the list from being
    // empty, which front() relies on below.
    arrDsns.push_back(kDefaultDsn);
    str += L"  Data sources tried: ";
    for (std::size_t i = 0; i < arrDsns.size(); ++i)
        str += (i ? L", then " : L"") + arrDsns[i] +
               (i + 1 == arrDsns.size() ? L" (the default)" : L"");
    str += L"\n";
    const char* pszIni = std::getenv("ODBCINI");
    const char* pszSys = std::getenv("ODBCSYSINI");
    str += L"  ODBC: user data sources in " +
           (pszIni ? Widen(pszIni) : std::wstring(L"~/.odbc.ini")) +
           L", drivers and system data sources in " +
           (pszSys ? Widen(pszSys) : std::wstring(L"/etc")) + L"\n";
    // The advice is for the first source in the list: the configured one if there is any,
    // otherwise the default.
    str += L"To fix: " + ConnectAdvice(arrDsns.front()) +
           L". `histview doctor` checks each step; `histview demo` sets up a demo history.\n";
    return str;
}

}  // namespace histview_cli
