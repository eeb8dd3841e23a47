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

    // --- True places ---
    // The library places its pages by positions of its own, which drift from the records' true
    // places while other programs insert and delete (it learns of inserts at the top only, and of
    // deletes not at all). These ask for a page by its true position (the records before it in
    // the newest-first list under the filter), relative to the library's page in view, and place
    // the page that came by counting the records before its first row. nTotal: the true total,
    // -1 while unknown. bEnd: the last page, wherever the total has gone meanwhile.
    bool IssueAt(int nTop, int nCount, bool bForce, bool bRefresh, bool bEnd, int nTotal);
    struct PlacedPage {
        std::vector<Row> arrRows;
        int nTop = 0;           // the true position of the first row
        bool bCounted = false;  // counted now, not carried from the page before
        bool bEnd = false;      // the page holds the oldest records: nTop + rows is the total
    };
    // The answer to IssueAt, copied and placed. bSettle: the caller stays on this page (it is
    // counted); a page passed by on the way keeps the estimate. The library's top page stands at
    // 0 uncounted (newer records than its newest key come with the next follow).
    PlacedPage TakePage(const PageAnswer& answer, unsigned nMode, bool bSettle, int nTotal);
    // The library's page in view is not the one last placed (an answer dropped, a new view).
    void ForgetPlace() { m_bPlaced = false; }
    bool PlaceKnown() const { return m_bPlaced; }
    // The page in view is the library's top page, read from its newest key.
    bool AtLibraryTop() const { return m_bPlaced && m_nLibTop == 0; }
    // The library's own total: outside deletes leave it above the true one.
    int LibraryTotal() const { return m_nLibTotal; }
    void SetLibraryTotal(int nTotal) { m_nLibTotal = nTotal; }

  private:
    bool IsEnd(int nTop, int nCount, bool bEnd, bool bRefresh, int nTotal) const;

    CJobAbstraction& m_view;
    MessageWindow& m_window;
    int m_nAsked = 0;  // the page size of the request issued last
    // The library's page in view: its place as the library counts it, and as it truly stands.
    bool m_bPlaced = false;
    int m_nLibTop = 0, m_nTop = 0, m_nRows = 0;
    int m_nLibTotal = -1;
    // The request in flight, as asked of the library.
    int m_nAskedLibTop = 0;
    bool m_bAskedEnd = false;
};

}  // namespace histview_cli
