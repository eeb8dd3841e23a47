// The viewer's settings, kept between sessions in $XDG_CONFIG_HOME/histview/viewer.toml
// (~/.config/histview/viewer.toml): the history shown last, the time form, the columns of each
// history and the last filter of each. A file that cannot be read or holds something else is
// ignored (the defaults hold); it is written again on every change, whole, through a file beside
// it that is renamed into place, so that a crash leaves the old settings or the new ones.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <toml++/toml.h>

#include "shared/text.h"
#include "viewer/viewer.h"

namespace histview_cli {

namespace {

namespace fs = std::filesystem;

// XDG_CONFIG_HOME counts only when it is set, not empty and absolute; otherwise HOME decides. With
// XDG_CONFIG_HOME=conf and HOME=/home/u the result is /home/u/.config/histview/viewer.toml.
fs::path SettingsPath() {
    const char* pszXdg = std::getenv("XDG_CONFIG_HOME");
    if (pszXdg && *pszXdg && fs::path(pszXdg).is_absolute())
        return fs::path(pszXdg) / "histview" / "viewer.toml";
    const char* pszHome = std::getenv("HOME");
    if (pszHome && *pszHome)
        return fs::path(pszHome) / ".config" / "histview" / "viewer.toml";
    // The empty path means there is no place for settings; SaveSettings and LoadSettings both test
    // for it and return without doing anything.
    return {};
}

// Keeps the order of the input, which for the columns is the order they were set in. An empty
// vector becomes an empty array, not a missing key.
toml::array Strings(const std::vector<std::wstring>& arr) {
    toml::array a;
    for (const auto& s : arr)
        a.push_back(Narrow(s));
    return a;
}
// Same conversion for the filter lists. The pointer is dereferenced unchecked, so the caller must
// pass a real list.
toml::array Strings(RWTValSlist<RWWString>* pList) {
    toml::array a;
    for (const RWWString& s : *pList)
        a.push_back(Narrow(s.str()));
    return a;
}
// Forgiving on purpose of the loader: a missing key or one that is no array gives an empty vector,
// and elements that are not strings are skipped, so ["a", 3, "b"] reads as a and b.
std::vector<std::wstring> ReadStrings(const toml::table& t, const char* pszKey) {
    std::vector<std::wstring> arr;
    if (const toml::array* p = t[pszKey].as_array())
        for (const toml::node& n : *p)
            if (auto s = n.value<std::string>())
                arr.push_back(Widen(*s));
    return arr;
}
// The list is emptied first, so it ends up holding just what the file names; a missing key leaves
// it empty.
void ReadList(const toml::table& t, const char* pszKey, RWTValSlist<RWWString>* pList) {
    pList->clear();
    for (const auto& s : ReadStrings(t, pszKey))
        pList->append(RWWString(s));
}

// A list criterion as "<key>_state" (0 off, 1 only, 2 hide) with its two lists.
void WriteListCriterion(toml::table& t, const std::string& strKey, FilterState e,
                        RWTValSlist<RWWString>* pOnly, RWTValSlist<RWWString>* pHide) {
    // The numbers are fixed here rather than taken from the enum, so the file does not depend on
    // the enum's own values. ReadState must map them back the same way.
    t.insert_or_assign(strKey + "_state", static_cast<int64_t>(e == FILTER_OFF    ? 0
                                                               : e == FILTER_ONLY ? 1
                                                                                  : 2));
    // Both lists are written whatever the state is, so names entered earlier survive while the
    // criterion is off.
    t.insert_or_assign(strKey + "_only", Strings(pOnly));
    t.insert_or_assign(strKey + "_hide", Strings(pHide));
}
// Reverse of the mapping in WriteListCriterion. A missing key counts as 0, and a number outside 1
// and 2, say 7, also reads as off.
FilterState ReadState(const toml::table& t, const std::string& strKey) {
    const int64_t n = t[strKey].value_or<int64_t>(0);
    return n == 1 ? FILTER_ONLY : n == 2 ? FILTER_HIDE : FILTER_OFF;
}
// The lists are filled in place, but the state comes back through eOut, because the filter takes
// it by a setter; the caller has to pass it on afterwards.
void ReadListCriterion(const toml::table& t, const std::string& strKey, FilterState& eOut,
                       RWTValSlist<RWWString>* pOnly, RWTValSlist<RWWString>* pHide) {
    eOut = ReadState(t, strKey + "_state");
    ReadList(t, (strKey + "_only").c_str(), pOnly);
    ReadList(t, (strKey + "_hide").c_str(), pHide);
}

// A value criterion as "<key>" (its value) present only while it is on.
template <class V>
void WriteValue(toml::table& t, const char* pszKey, FilterState e, V nValue) {
    // Absence of the key is the only sign for "off", so no separate state is stored. TOML integers
    // are signed 64-bit, so an unsigned 32-bit value such as 4294967295 is kept as a positive
    // number.
    if (e != FILTER_OFF)
        t.insert_or_assign(pszKey, static_cast<int64_t>(nValue));
}
// The optional keeps "no such key" apart from a stored 0, which is a value like the others.
std::optional<int64_t> ReadValue(const toml::table& t, const char* pszKey) {
    return t[pszKey].value<int64_t>();
}

}  // namespace

// Takes the whole state from the viewer and the session's filters, builds one TOML tree and writes
// it. It reports nothing: when a step fails, the settings simply are not saved.
void Viewer::SaveSettings() {
    const fs::path path = SettingsPath();
    // The filters live in the session's view, so without a session there would be only half a file
    // to write.
    if (path.empty() || !m_pSession)
        return;
    toml::table root;
    root.insert_or_assign("history", m_nMode == JOB_MODE ? "job" : "request");
    root.insert_or_assign("times", m_bRelativeTimes ? "relative" : "iso");
    toml::table columns;
    // Index 0 is the job history and index 1 the request history; LoadSettings uses the same
    // pairing.
    columns.insert_or_assign("job", Strings(m_arrModes[0].arrColumns));
    columns.insert_or_assign("request", Strings(m_arrModes[1].arrColumns));
    root.insert_or_assign("columns", std::move(columns));

    JobFilter& jf = *m_pSession->View().GetJobFilter();
    toml::table job;
    WriteListCriterion(job, "app", jf.GetAppFilter(), jf.GetOnlyAppList(), jf.GetHideAppList());
    WriteListCriterion(job, "label", jf.GetReqFilter(), jf.GetOnlyReqList(), jf.GetHideReqList());
    // Unlike the lists, a text is stored only while its criterion is on; the text of one switched
    // off is not kept across sessions.
    if (jf.GetAppContainsFilter() != FILTER_OFF)
        job.insert_or_assign("app_contains", Narrow(jf.GetAppContainsText().str()));
    if (jf.GetReqContainsFilter() != FILTER_OFF)
        job.insert_or_assign("label_contains", Narrow(jf.GetReqContainsText().str()));
    if (jf.GetRequestIdFilter() != FILTER_OFF)
        job.insert_or_assign("request_id", Narrow(jf.GetRequestIdText().str()));
    if (jf.GetLastErrorFilter() != FILTER_OFF)
        job.insert_or_assign("last_error", static_cast<int64_t>(jf.GetLastErrorValue()));
    // Has three states but no value, so the state itself is the number: 1 for only, 2 for hide, no
    // key for off.
    if (jf.GetRunningFilter() != FILTER_OFF)
        job.insert_or_assign("running", jf.GetRunningFilter() == FILTER_ONLY ? 1 : 2);
    // From here on the key's presence means on and its number is the bound. The keys must match
    // the tables in LoadSettings letter by letter, or a criterion is silently lost on the next
    // start.
    WriteValue(job, "duration_min", jf.GetDurationMinFilter(), jf.GetDurationMinValue());
    WriteValue(job, "duration_max", jf.GetDurationMaxFilter(), jf.GetDurationMaxValue());
    WriteValue(job, "job_below", jf.GetJobIdBeforeFilter(), jf.GetJobIdBeforeValue());
    WriteValue(job, "job_above", jf.GetJobIdAfterFilter(), jf.GetJobIdAfterValue());
    WriteValue(job, "trn_below", jf.GetTrnIdBeforeFilter(), jf.GetTrnIdBeforeValue());
    WriteValue(job, "trn_above", jf.GetTrnIdAfterFilter(), jf.GetTrnIdAfterValue());
    WriteValue(job, "start_before", jf.GetStartBeforeFilter(), jf.GetStartBeforeValue());
    WriteValue(job, "start_after", jf.GetStartAfterFilter(), jf.GetStartAfterValue());
    WriteValue(job, "end_before", jf.GetEndBeforeFilter(), jf.GetEndBeforeValue());
    WriteValue(job, "end_after", jf.GetEndAfterFilter(), jf.GetEndAfterValue());

    ReqFilter& rf = *m_pSession->View().GetReqFilter();
    toml::table req;
    WriteListCriterion(req, "app", rf.GetAppFilter(), rf.GetOnlyAppList(), rf.GetHideAppList());
    WriteListCriterion(req, "label", rf.GetReqFilter(), rf.GetOnlyReqList(), rf.GetHideReqList());
    // Status is a list criterion of the requests alone; the job table has "last_error" and
    // "running" instead.
    WriteListCriterion(req, "status", rf.GetStatusFilter(), rf.GetOnlyStatusList(),
                       rf.GetHideStatusList());
    if (rf.GetAppContainsFilter() != FILTER_OFF)
        req.insert_or_assign("app_contains", Narrow(rf.GetAppContainsText().str()));
    if (rf.GetReqContainsFilter() != FILTER_OFF)
        req.insert_or_assign("label_contains", Narrow(rf.GetReqContainsText().str()));
    WriteValue(req, "submit_before", rf.GetSubmitBeforeFilter(), rf.GetSubmitBeforeValue());
    WriteValue(req, "submit_after", rf.GetSubmitAfterFilter(), rf.GetSubmitAfterValue());
    toml::table filter;
    filter.insert_or_assign("job", std::move(job));
    filter.insert_or_assign("request", std::move(req));
    root.insert_or_assign("filter", std::move(filter));

    std::error_code ec;
    // The error code is not looked at here: if the directory could not be made, opening the file
    // below fails and the flush test catches it.
    fs::create_directories(path.parent_path(), ec);
    // In the same directory as the target, so the rename stays within one file system and can
    // replace the old file in one step.
    const fs::path tmp = path.string() + ".part";
    {
        // Truncating drops what an interrupted earlier write may have left. The block closes the
        // stream before the rename.
        std::ofstream out(tmp, std::ios::trunc);
        out << "# histview viewer settings, written by the viewer on every change\n"
            << root << "\n";
        // Stream errors stick, so this one test covers the open, the writes and the flush.
        // Returning here leaves the old settings in place.
        if (!out.flush())
            return;
    }
    // The overload with an error code does not throw; if the rename fails, the old file stays as
    // it was.
    fs::rename(tmp, path, ec);
}

// Reads the file into local objects, replaces the view's filters whole, has the library check
// them, and only then sets the mode on the session. The session must exist by then.
void Viewer::LoadSettings() {
    const fs::path path = SettingsPath();
    std::error_code ec;
    // A first start without a file ends here, as does a path that names a directory. The early
    // returns also skip SetMode and NoteDatabaseState at the end.
    if (path.empty() || !fs::is_regular_file(path, ec) || !m_pSession)
        return;
    toml::table root;
    // Nothing has been changed up to this point, so a syntax error leaves the viewer's state as it
    // was.
    try {
        root = toml::parse_file(path.string());
    } catch (const std::exception&) {
        return;  // a broken file: the defaults
    }
    // Only the exact word "relative" switches the form; a missing key or another word means iso.
    m_bRelativeTimes = root["times"].value_or<std::string>("iso") == "relative";
    if (const toml::table* pColumns = root["columns"].as_table()) {
        for (unsigned nMode : {JOB_MODE, REQUEST_MODE}) {
            // A missing or empty list is stored as an empty one without a check; only lists with
            // names go through CheckColumnList.
            std::vector<std::wstring> arr =
                ReadStrings(*pColumns, nMode == JOB_MODE ? "job" : "request");
            // CheckColumnList fills in its reason, which is dropped here: refused columns do not
            // raise a message at start.
            std::wstring strWhy;
            // Names the table no longer has are refused: the default columns then.
            if (arr.empty() || CheckColumnList(nMode, arr, strWhy))
                m_arrModes[nMode == JOB_MODE ? 0 : 1].arrColumns = arr;
        }
    }
    // Fresh filters, so a criterion the file does not mention ends up as constructed and not as it
    // was in the view. They are assigned below even when the file has no "filter" table.
    JobFilter jf;
    ReqFilter rf;
    if (const toml::table* pFilter = root["filter"].as_table()) {
        if (const toml::table* p = (*pFilter)["job"].as_table()) {
            const toml::table& t = *p;
            // One variable serves each list criterion in turn, since ReadListCriterion sets it on
            // each call.
            FilterState e = FILTER_OFF;
            ReadListCriterion(t, "app", e, jf.GetOnlyAppList(), jf.GetHideAppList());
            jf.SetAppFilter(e);
            ReadListCriterion(t, "label", e, jf.GetOnlyReqList(), jf.GetHideReqList());
            jf.SetReqFilter(e);
            // The file does not store a state for the texts, so a key that is there switches the
            // criterion on.
            if (auto s = t["app_contains"].value<std::string>()) {
                jf.SetAppContainsText(Widen(*s).c_str());
                jf.SetAppContainsFilter(FILTER_ONLY);
            }
            if (auto s = t["label_contains"].value<std::string>()) {
                jf.SetReqContainsText(Widen(*s).c_str());
                jf.SetReqContainsFilter(FILTER_ONLY);
            }
            if (auto s = t["request_id"].value<std::string>()) {
                jf.SetRequestIdText(Widen(*s).c_str());
                jf.SetRequestIdFilter(FILTER_ONLY);
            }
            // A stored 0 must switch this on too: the summary panel sets 0 for failed jobs. Hence
            // the test is on the optional, not on the number.
            if (auto n = ReadValue(t, "last_error")) {
                jf.SetLastErrorValue(static_cast<int>(*n));
                jf.SetLastErrorFilter(FILTER_ONLY);
            }
            // 1 means only and other numbers mean hide; off is expressed by leaving the key out,
            // not by 0.
            if (auto n = ReadValue(t, "running"))
                jf.SetRunningFilter(*n == 1 ? FILTER_ONLY : FILTER_HIDE);
            // Pairs each key with its two setters through member pointers, so that one loop
            // applies the same range test to all of them. A new numeric criterion needs a row here
            // and a WriteValue in SaveSettings.
            const struct {
                const char* pszKey;
                void (JobFilter::*pSetState)(FilterState);
                void (JobFilter::*pSetValue)(unsigned int);
            } arrNumbers[] = {
                {"duration_min", &JobFilter::SetDurationMinFilter, &JobFilter::SetDurationMinValue},
                {"duration_max", &JobFilter::SetDurationMaxFilter, &JobFilter::SetDurationMaxValue},
                {"job_below", &JobFilter::SetJobIdBeforeFilter, &JobFilter::SetJobIdBeforeValue},
                {"job_above", &JobFilter::SetJobIdAfterFilter, &JobFilter::SetJobIdAfterValue},
                {"trn_below", &JobFilter::SetTrnIdBeforeFilter, &JobFilter::SetTrnIdBeforeValue},
                {"trn_above", &JobFilter::SetTrnIdAfterFilter, &JobFilter::SetTrnIdAfterValue},
            };
            // The setters take 32 bits but the file can hold 64: without the test 4294967296 would
            // be cut to 0 and -1 would become 4294967295. A number out of range leaves the
            // criterion off.
            for (const auto& c : arrNumbers)
                if (auto n = ReadValue(t, c.pszKey); n && *n >= 0 && *n <= 0xFFFFFFFFLL) {
                    (jf.*c.pSetValue)(static_cast<unsigned int>(*n));
                    (jf.*c.pSetState)(FILTER_ONLY);
                }
            // The time setters take a DWORD, and a member pointer must match its parameter type
            // exactly, so they get a table of their own.
            const struct {
                const char* pszKey;
                void (JobFilter::*pSetState)(FilterState);
                void (JobFilter::*pSetValue)(DWORD);
            } arrTimes[] = {
                {"start_before", &JobFilter::SetStartBeforeFilter, &JobFilter::SetStartBeforeValue},
                {"start_after", &JobFilter::SetStartAfterFilter, &JobFilter::SetStartAfterValue},
                {"end_before", &JobFilter::SetEndBeforeFilter, &JobFilter::SetEndBeforeValue},
                {"end_after", &JobFilter::SetEndAfterFilter, &JobFilter::SetEndAfterValue},
            };
            for (const auto& c : arrTimes)
                if (auto n = ReadValue(t, c.pszKey); n && *n >= 0 && *n <= 0xFFFFFFFFLL) {
                    (jf.*c.pSetValue)(static_cast<DWORD>(*n));
                    (jf.*c.pSetState)(FILTER_ONLY);
                }
        }
        if (const toml::table* p = (*pFilter)["request"].as_table()) {
            // Same steps as for the jobs, with the status list added and only two time bounds,
            // which are therefore written out instead of looped over.
            const toml::table& t = *p;
            FilterState e = FILTER_OFF;
            ReadListCriterion(t, "app", e, rf.GetOnlyAppList(), rf.GetHideAppList());
            rf.SetAppFilter(e);
            ReadListCriterion(t, "label", e, rf.GetOnlyReqList(), rf.GetHideReqList());
            rf.SetReqFilter(e);
            ReadListCriterion(t, "status", e, rf.GetOnlyStatusList(), rf.GetHideStatusList());
            rf.SetStatusFilter(e);
            if (auto s = t["app_contains"].value<std::string>()) {
                rf.SetAppContainsText(Widen(*s).c_str());
                rf.SetAppContainsFilter(FILTER_ONLY);
            }
            if (auto s = t["label_contains"].value<std::string>()) {
                rf.SetReqContainsText(Widen(*s).c_str());
                rf.SetReqContainsFilter(FILTER_ONLY);
            }
            // The same 32-bit limits as for the job values; a number outside them leaves this
            // bound off.
            if (auto n = ReadValue(t, "submit_before"); n && *n >= 0 && *n <= 0xFFFFFFFFLL) {
                rf.SetSubmitBeforeValue(static_cast<DWORD>(*n));
                rf.SetSubmitBeforeFilter(FILTER_ONLY);
            }
            if (auto n = ReadValue(t, "submit_after"); n && *n >= 0 && *n <= 0xFFFFFFFFLL) {
                rf.SetSubmitAfterValue(static_cast<DWORD>(*n));
                rf.SetSubmitAfterFilter(FILTER_ONLY);
            }
        }
    }
    *m_pSession->View().GetJobFilter() = jf;
    *m_pSession->View().GetReqFilter() = rf;
    // A saved value the library refuses (edited by hand: too long) would fail every page: the
    // filter is dropped instead.
    if (!m_pSession->View().CheckFilterValues()) {
        // Both filters are dropped, not only the refused one. The columns and the time form read
        // above stay.
        m_pSession->View().GetJobFilter()->ClearFilters();
        m_pSession->View().GetReqFilter()->ClearFilters();
    }
    // Only "request" changes the mode; with another word or no key m_nMode keeps the value it had.
    if (root["history"].value_or<std::string>("job") == "request")
        m_nMode = REQUEST_MODE;
    // Has to follow the lines above: it hands the session the restored mode together with the
    // columns just loaded.
    m_pSession->SetMode(m_nMode, Mode().arrColumns);
    NoteDatabaseState();
}

}  // namespace histview_cli
