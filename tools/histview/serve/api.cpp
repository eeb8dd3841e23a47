// The core JSON API: pages by position, counts and key ranges, positions of keys, details,
// search, deletes. Every answer carries values as text, times in ISO 8601; a refusal is
// {"error": "..."} with no driver detail beyond its SQLSTATE.
#include <algorithm>
#include <cstdlib>

#include "commands/common.h"
#include "serve/routes.h"
#include "shared/audit_log.h"
#include "shared/text.h"

namespace histview_serve {

using histview_cli::FetchResult;
using histview_cli::Narrow;
using histview_cli::Row;
using histview_cli::Session;
using histview_cli::Widen;
using nlohmann::json;

namespace {

// Why a statement failed, without the driver's message (it may name hosts, files or users).
std::string Failure(const Session& s, const std::string& strWhat) {
    // LastError is cut at its first colon, so a text such as "42S02:message" adds just "(SQLSTATE
    // 42S02)"; with no error text the sentence stands alone.
    const std::wstring str = s.LastError();
    const std::size_t n = str.find(L':');
    return strWhat + (str.empty() ? "" : " (SQLSTATE " + Narrow(str.substr(0, n)) + ")");
}

// Returns -1 for a value that is not a number, which the caller can tell from a real one as long
// as nMin is 0 or more. Numbers out of range are clamped, not refused: for the count of a page,
// 9999 becomes 500 and 0 becomes 1.
int IntParam(const httplib::Request& req, const char* pszName, int nDefault, int nMin, int nMax) {
    if (!req.has_param(pszName))
        return nDefault;
    auto n = histview_cli::ParseInteger(Widen(req.get_param_value(pszName)));
    if (!n)
        return -1;
    return static_cast<int>(std::clamp<long long>(*n, nMin, nMax));
}

// The key fields are what the browser sends back to name this record. A job needs its number
// alone; a request needs its time and its id, since several requests can share one time.
json RowJson(const Row& r, unsigned nMode, long long nPosition) {
    json cells = json::array();
    histview_cli::TextRows text = histview_cli::PageText({r});
    for (const auto& s : text.front())
        cells.push_back(Narrow(s));
    json j = {{"pos", nPosition}, {"cells", cells}};
    if (nMode == JOB_MODE)
        j["key"] = std::to_string(r.nJobNumber);
    else {
        j["key"] = Narrow(r.strOdbcTime);
        j["id"] = Narrow(r.strKey);
    }
    return j;
}

json Totals(CJobAbstraction& view) {
    int nTotal = 0;
    CString strMin, strMax;
    view.GetLastTotals(nTotal, strMin, strMax);
    return {
        {"total", nTotal}, {"min_key", Narrow(strMin.str())}, {"max_key", Narrow(strMax.str())}};
}

void Page(const httplib::Request& req, httplib::Response& res, const Caller&, ViewAccess& va) {
    const int nTop = IntParam(req, "top", 0, 0, 0x7FFFFFFF);
    const int nCount = IntParam(req, "count", 50, 1, 500);
    if (nTop < 0 || nCount < 0)
        return SendError(res, 400, "top and count are whole numbers");
    Session* p = va.Prepare(req, res);
    if (!p)
        return;
    // Taken from the load in Prepare, to decide whether the page lies inside the list at all. A
    // top at or past the total is no error: the answer then has no rows but still carries the
    // totals.
    json jTotals = Totals(p->View());
    const int nTotal = jTotals["total"].get<int>();
    histview_cli::PageClient::PlacedPage page;
    page.nTop = nTop;
    if (nTop < nTotal) {
        // A page that reaches the end is asked for as the last records, wherever the total has
        // gone meanwhile; every page is placed by counting the records before it.
        const int n = std::min(nCount, nTotal - nTop);
        // With a total of 120, top 100 and count 50 ask for n = 20, and 100 + 20 reaches the
        // total, so the fetch is for the last records. Top 0 asks for 50 and is an ordinary page.
        const FetchResult e = p->FetchAt(nTop, n, nTop + n >= nTotal, nTotal, page);
        if (e == FetchResult::Failed || e == FetchResult::TimedOut || e == FetchResult::Refused)
            return SendError(res, 503, Failure(*p, "the page could not be read"));
        // The fetch may have found other totals, so they are read again. If the page holds the
        // end, its own place and size decide: 18 rows from position 100 make a total of 118.
        jTotals = Totals(p->View());
        // A page that holds the oldest record tells the true total, also after outside deletes.
        if (page.bEnd)
            jTotals["total"] = page.nTop + static_cast<int>(page.arrRows.size());
    }
    const std::vector<Row>& arr = page.arrRows;
    // The place the page really has, which can differ from the one asked for; row positions and
    // the answer's top are both counted from it.
    const int nTrue = page.nTop;
    json rows = json::array();
    for (std::size_t i = 0; i < arr.size(); ++i)
        rows.push_back(RowJson(arr[i], va.Mode(), nTrue + static_cast<long long>(i)));
    json cols = json::array();
    for (const auto& c : p->Columns())
        cols.push_back(Narrow(c));
    jTotals["top"] = nTrue;
    jTotals["rows"] = rows;
    jTotals["columns"] = cols;
    jTotals["generation"] = va.Generation();
    jTotals["mode"] = histview_cli::ModeName(va.Mode());
    SendJson(res, jTotals);
}

void Count(const httplib::Request& req, httplib::Response& res, const Caller&, ViewAccess& va) {
    Session* p = va.Prepare(req, res);
    if (!p)
        return;
    // Counts anew instead of reusing the totals of the last load. Both queries must succeed, or
    // the answer would pair a count with a missing key range.
    int nTotal = 0;
    std::wstring strMin, strMax;
    if (p->View().GetTotalRecords(1, 1, nTotal) != 1 ||
        !histview_cli::KeyRange(p->View(), strMin, strMax))
        return SendError(res, 503, Failure(*p, "the records could not be counted"));
    SendJson(res, {{"total", nTotal},
                   {"min_key", Narrow(strMin)},
                   {"max_key", Narrow(strMax)},
                   {"generation", va.Generation()}});
}

// The position of a job number under the filter: its own when listed, else the next lower one's.
void Position(const httplib::Request& req, httplib::Response& res, const Caller&, ViewAccess& va) {
    Session* p = va.Prepare(req, res);
    if (!p)
        return;
    const std::string strKey = req.get_param_value("key");
    // Stays negative when counting fails, which is how both branches report an error; 0 is a valid
    // position, the newest record.
    int nPos = -1;
    if (va.Mode() == JOB_MODE) {
        auto n = histview_cli::ParseInteger(Widen(strKey));
        if (!n || *n < 0 || *n > 0xFFFFFFFFLL)
            return SendError(res, 400, "key is a job number");
        // The number of jobs above the key is its position. With jobs 9, 7 and 5 listed, key 7 has
        // one above it and gives 1; key 6 is not listed, has two above it and gives 2, the place
        // of job 5.
        nPos = histview_cli::CountJobsAbove(p->View(), static_cast<unsigned>(*n));
    } else {
        nPos = p->View().GetPositionOfKey(CString(Widen(strKey)),
                                          CString(Widen(req.get_param_value("id"))));
    }
    if (nPos < 0)
        return SendError(res, 503, Failure(*p, "the position could not be counted"));
    SendJson(res, {{"position", nPos}, {"generation", va.Generation()}});
}

void Details(const httplib::Request& req, httplib::Response& res, const Caller&, ViewAccess& va) {
    Session* p = va.Prepare(req, res);
    if (!p)
        return;
    CJobAbstraction& view = p->View();
    const std::string strKey = req.get_param_value("key");
    if (strKey.empty() || strKey.size() > 64 || histview_cli::FirstInvalidUtf8(strKey))
        return SendError(res, 400, "key is a job number or a request id");
    // The detail calls return 0 both for a missing record and for a failed read. Comparing the
    // error count before and after tells a 404 from a 503.
    const unsigned long long nErrors = view.GetErrorCount();
    CStringArray arr;
    int nOk = 0;
    std::vector<std::wstring> arrKnown;
    const bool bReport = req.get_param_value("report") == "1";
    if (va.Mode() == JOB_MODE) {
        auto n = histview_cli::ParseInteger(Widen(strKey));
        // The limit is that of int, which the detail call takes.
        if (!n || *n < 0 || *n > 0x7FFFFFFF)
            return SendError(res, 400, "key is a job number");
        if (bReport) {
            nOk = view.GetJobRecordDetails(static_cast<int>(*n), arr, CString(), 1);
            arrKnown = histview_cli::ReportFieldColumns();
        } else {
            // The cast selects the overload that takes a text as its last argument; the report
            // call above passes the number 1 there instead.
            nOk = view.GetJobRecordDetails(static_cast<int>(*n), arr, CString(),
                                           static_cast<const wchar_t*>(nullptr));
            arrKnown = histview_cli::TableColumns(JOB_MODE);
        }
    } else {
        nOk = view.GetRequestRecordDetails(CString(Widen(strKey)), arr, CString(), nullptr);
        arrKnown = histview_cli::TableColumns(REQUEST_MODE);
    }
    if (!nOk) {
        if (view.GetErrorCount() != nErrors)
            return SendError(res, 503, Failure(*p, "the record could not be read"));
        return SendError(res, 404, "no such record");
    }
    // Labels and values are matched by index, so the label list is made for as many entries as the
    // record returned.
    const auto arrLabels = histview_cli::Labels(arrKnown, arr.GetSize());
    json fields = json::array();
    for (int i = 0; i < arr.GetSize(); ++i) {
        const std::wstring& strLabel = arrLabels[static_cast<std::size_t>(i)];
        const bool bTime =
            !bReport && histview_cli::TypeOfColumn(strLabel) == histview_cli::ColumnType::Time;
        // Each field is a pair in an array, not a member of an object, so the order of the columns
        // and repeated labels survive.
        fields.push_back(
            {Narrow(strLabel), Narrow(bTime ? histview_cli::IsoText(arr[i].str()) : arr[i].str())});
        // An error number gets a second pair with its name, right after its own. Empty and 0 mean
        // no error, and a number without a known name adds nothing.
        if (strLabel == L"LastError" && !arr[i].IsEmpty() && arr[i].str() != L"0") {
            CString strName;
            if (view.ConvertToMsgCodeName(arr[i], strName))
                fields.push_back({"LastError name", Narrow(strName.str())});
        }
    }
    SendJson(res, {{"fields", fields}});
}

// The next record, older or newer than the one given, whose name or label holds the text.
void Search(const httplib::Request& req, httplib::Response& res, const Caller&, ViewAccess& va) {
    const std::string strText = req.get_param_value("text");
    if (strText.empty() || strText.size() > 64 || histview_cli::FirstInvalidUtf8(strText))
        return SendError(res, 400, "text is 1 to 64 characters");
    Session* p = va.Prepare(req, res);
    if (!p)
        return;
    CJobAbstraction& view = p->View();
    const bool bOlder = req.get_param_value("older") != "0";
    json jTotals = Totals(view);
    // The far end of the list in the direction of the search: the oldest key when going older, the
    // newest when going newer.
    const CString strLimit(Widen(jTotals[bOlder ? "min_key" : "max_key"].get<std::string>()));
    // Without a record to start from, the search starts above the newest one, which it then
    // includes: a job number one higher, or the newest second after every request id.
    std::wstring strFromKey = Widen(req.get_param_value("from_key"));
    std::wstring strFromId = Widen(req.get_param_value("from_id"));
    if (strFromKey.empty() && bOlder) {
        const std::wstring strMax = Widen(jTotals["max_key"].get<std::string>());
        // No newest key means that the filtered list is empty, so there is nothing to search.
        if (strMax.empty())
            return SendJson(res, {{"found", false}});
        if (va.Mode() == JOB_MODE) {
            // With 500 as the newest job the search starts from 501, so job 500 itself is looked
            // at.
            strFromKey = std::to_wstring(histview_cli::ParseInteger(strMax).value_or(0) + 1);
        } else {
            strFromKey = strMax;
            strFromId = L"~";
        }
    }
    CString strKey, strId;
    // Below 0 the search failed, 0 means no match, and otherwise strKey and strId name the record
    // found.
    const int n = view.FindMatch(Widen(strText).c_str(), bOlder ? 1 : 0, CString(strFromKey),
                                 CString(strFromId), strLimit, strKey, strId);
    if (n < 0)
        return SendError(res, 503, Failure(*p, "the search failed"));
    if (n == 0)
        return SendJson(res, {{"found", false}});
    // The browser needs the position to open the page that holds the match; it is counted under
    // the same filter the search ran with.
    const int nPos = view.GetPositionOfKey(strKey, strId);
    if (nPos < 0)
        return SendError(res, 503, Failure(*p, "the position could not be counted"));
    SendJson(res, {{"found", true},
                   {"key", Narrow(strKey.str())},
                   {"id", Narrow(strId.str())},
                   {"position", nPos},
                   {"generation", va.Generation()}});
}

// Deletes the listed records ({"keys": [...]}), or with "all_except" every record of the history
// but them (the filter does not limit it). Written to the audit log ahead, with the user and the
// address.
void Delete(const httplib::Request& req, httplib::Response& res, const Caller& c, ViewAccess& va) {
    // Parsed without exceptions: malformed JSON gives a value that is not an object and so ends in
    // the 400 below.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("keys") || !body["keys"].is_array() ||
        body["keys"].size() > 100000)
        return SendError(res, 400, "the body is {\"keys\": [...], \"all_except\": false}");
    const bool bAllExcept = body.value("all_except", false);
    Session* p = va.Prepare(req, res);
    if (!p)
        return;
    CJobAbstraction& view = p->View();
    const bool bJob = va.Mode() == JOB_MODE;
    // The whole list is checked before the view's selection is touched, so one bad key refuses the
    // request and no part of it is deleted.
    std::vector<std::wstring> arrKeys;
    for (const auto& k : body["keys"]) {
        if (!k.is_string())
            return SendError(res, 400, "keys are texts");
        const std::string s = k.get<std::string>();
        if (s.empty() || s.size() > 64 || histview_cli::FirstInvalidUtf8(s))
            return SendError(res, 400, "a key is 1 to 64 characters");
        if (bJob) {
            auto n = histview_cli::ParseInteger(Widen(s));
            if (!n || *n < 0 || *n > 0xFFFFFFFFLL)
                return SendError(res, 400, "job keys are job numbers");
        }
        arrKeys.push_back(Widen(s));
    }
    // An empty list is refused for a plain delete. With all_except it passes, and then means every
    // record of the history, as there is none to spare.
    if (arrKeys.empty() && !bAllExcept)
        return SendError(res, 400, "no key to delete");
    histview_cli::AuditLog audit;
    histview_cli::AuditEntry entry;
    entry.strDataSource = view.GetDataSourceName().str();
    entry.strMode = histview_cli::ModeName(va.Mode());
    entry.strWebUser = Widen(c.strUser);
    entry.strAddress = Widen(c.strAddress);
    entry.strCondition = (bAllExcept ? L"all except " : L"") +
                         std::wstring(bJob ? L"jobs " : L"requests ") +
                         histview_cli::DescribeKeys(arrKeys);
    std::wstring strError;
    // Completes the shared entry with a result and appends it. Its callers do not act on a failed
    // append: the request is refused or the delete has run by then.
    auto Record = [&](const std::wstring& strResult) {
        entry.strResult = strResult;
        return audit.Append(entry, strError);
    };
    CString strFallback;
    // Both refusals come before the selection is made and leave their own line in the audit log.
    if (view.IsReadOnly()) {
        Record(L"refused: read-only");
        return SendError(res, 403, "this history is read-only");
    }
    if (view.IsFallbackDeleteRefused(strFallback)) {
        Record(L"refused: fall-back");
        return SendError(res, 409,
                         "the history fell back to the default data source; "
                         "deletes there are refused");
    }
    // The selection belongs to the view, which outlives this request. Keys left from before would
    // be deleted along with the new ones, so it is emptied first and again after the delete.
    view.RemoveAllUIntSelection();
    view.RemoveAllCStringSelection();
    // State 1 turns the selection round: the keys added below are then the ones to keep.
    view.SetSelectionState(bAllExcept ? 1 : 0);
    for (const auto& s : arrKeys) {
        if (bJob)
            view.AddSelectionItem(static_cast<unsigned>(*histview_cli::ParseInteger(s)));
        else
            view.AddSelectionItem(CString(s));
    }
    // The intent must be on record before the first record goes. If it cannot be written the
    // delete does not start, so no delete runs without a trace.
    if (!audit.Intend(entry, strError))
        return SendError(res, 503, "the audit log cannot be written; nothing was deleted");
    const int nResult = view.DeleteSelectedRecords();
    // Taken after a failure too, so the audit line shows how many records went before the delete
    // stopped.
    entry.nRemoved = view.GetLastDeleteCount();
    view.RemoveAllUIntSelection();
    view.RemoveAllCStringSelection();
    view.SetSelectionState(0);
    const std::string strFail = nResult ? "" : Failure(*p, "the delete did not complete");
    // A delete that ran but removed nothing is logged apart from one that removed records; the
    // browser gets success with a count of 0 for it.
    Record(nResult ? (entry.nRemoved ? L"deleted" : L"no record matched")
                   : L"failed: " + Widen(strFail));
    if (!nResult)
        return SendError(res, 503, strFail);
    SendJson(res, {{"deleted", entry.nRemoved}, {"complete", true}});
}

}  // namespace

// The third value marks a route that deletes. It makes the server check the role and audit
// refusals, so a new route that removes records must set it.
void AddApiRoutes(std::vector<ApiRoute>& arr) {
    arr.push_back({"GET", "/api/page", false, Page});
    arr.push_back({"GET", "/api/count", false, Count});
    arr.push_back({"GET", "/api/position", false, Position});
    arr.push_back({"GET", "/api/details", false, Details});
    arr.push_back({"GET", "/api/search", false, Search});
    arr.push_back({"POST", "/api/delete", true, Delete});
}

}  // namespace histview_serve
