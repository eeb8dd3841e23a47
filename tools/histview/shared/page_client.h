// The page protocol of a history view as the viewer and the commands speak it: a request handed
// to the view's worker, its work-done notification decoded, and the page in view copied out as
// values. Every page the tool reads passes through here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <histview/histview.h>

namespace histview_cli {

// One row of a page, copied out of the view (records are only valid until the next fetch).
struct Row {
    std::vector<std::wstring> arrColumns;
    std::vector<std::wstring> arrOdbcTimes;  // per column: the ODBC time text of a time value
    unsigned nJobNumber = 0;                 // job rows
    std::wstring strKey;                     // request rows: the request id
    std::wstring strOdbcTime;                // request rows: the submit time as ODBC text
};

// What a work-done notification says about the request it answers.
struct PageAnswer {
    // The page could not be read: the statement failed, or the filtered list is empty (which the
    // notification does not tell apart).
    bool bFailed = false;
    int nInView = 0;  // the records the view holds now
};

class PageClient {
  public:
    PageClient(CJobAbstraction& view, MessageWindow& window) : m_view(view), m_window(window) {}

    // Hands the request to the view; false when the view does not accept it. A view that reads
    // near pages on the caller's thread (SetPagesOnCallerThread) has answered it on return; when
    // such a call keeps the caller longer than a key may wait, every later page goes to the
    // worker.
    bool Issue(int nTop, int nCount, bool bForce, bool bRefresh);
    // Decodes the WM_WORK_DONE that answers the request issued last.
    PageAnswer Decode(const MSG& msg) const;
    // Waits for the answer to the request issued last; other notifications are dropped. Empty when
    // none came in time.
    std::optional<PageAnswer> Wait(unsigned nTimeoutMs);
    // The page in view as rows of the mode's table. REQUIRES: the last request was answered.
    std::vector<Row> CopyPage(unsigned nMode) const;

  private:
    CJobAbstraction& m_view;
    MessageWindow& m_window;
    int m_nAsked = 0;  // the page size of the request issued last
};

}  // namespace histview_cli
