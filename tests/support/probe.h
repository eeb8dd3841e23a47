// The tests' seam into CJobAbstraction: the one friend the public class declares. It reaches the
// implementation behind the view (job_view/view_impl.h) by reference, never the public class's
// own state, so that a test can set up a state (a page in view, a key range, a stopped worker) and
// run one step of a fetch or a filter build at a time. Everything a test can do through the public
// operations it does through them instead.
#pragma once

#include <histview/histview.h>

#include "job_view/view_impl.h"

struct CJobAbstractionProbe {
    using V = CJobAbstraction;
    using Impl = CJobAbstraction::Impl;
    static Impl& I(V& v) { return *v.m_pImpl; }

    // state
    static CEvent& WorkIdleEvent(V& v) { return I(v).m_hWorkIdleEvent; }
    static CEvent& StopEvent(V& v) { return I(v).m_hStopEvent; }
    // The worker releases a page's statement after its notification: a test that reads the
    // view's handles or connection state after a page waits for the worker to be idle first.
    static bool WaitIdle(V& v, DWORD nTimeoutMs = 20000) {
        return WaitForSingleObject(I(v).m_hWorkIdleEvent, nTimeoutMs) == WAIT_OBJECT_0;
    }
    // The mode alone, without what SetMode changes with it (the current connection).
    static unsigned int& Mode(V& v) { return I(v).m_nMode; }
    static std::atomic<int>& TopIndex(V& v) { return I(v).m_nTopIndex; }
    // The list's geometry as the view holds it between fetches.
    static int& TotalRecords(V& v) { return I(v).m_geometry.nTotal; }
    static int& MinJobNum(V& v) { return I(v).m_geometry.nMinJob; }
    static int& MaxJobNum(V& v) { return I(v).m_geometry.nMaxJob; }
    static CString& MinSubmitTime(V& v) { return I(v).m_geometry.strMinTime; }
    static CString& MaxSubmitTime(V& v) { return I(v).m_geometry.strMaxTime; }
    static CString& FilterClause(V& v) { return I(v).m_strFilterClause; }
    static CString& ColFilter(V& v) { return I(v).m_strColFilter; }
    static int& ColumnsChanged(V& v) { return I(v).m_bColumnsChanged; }
    static int& RequestedTop(V& v) { return I(v).m_nRequestedTop; }
    // The text of the last statement built, without the wait for idle that GetSql makes.
    static CString& Sql(V& v) { return I(v).m_strSql; }
    // The handles the caller's next operation runs on (its mode's connection).
    static SQLHENV Env(V& v) { return I(v).CallerTarget().Env(); }
    static SQLHDBC Dbc(V& v) { return I(v).CallerTarget().Dbc(); }
    static SQLHSTMT Stmt(V& v) { return I(v).CallerTarget().Stmt(); }
    static DbConnection& JobDb(V& v) { return I(v).m_jobDb; }
    static DbConnection& RequestDb(V& v) { return I(v).m_requestDb; }
    static DbConnection& AppReportDb(V& v) { return I(v).m_appReportDb; }
    static CUIntArray& UIntSelection(V& v) { return I(v).m_arrUIntSelection; }
    static CStringArray& StringSelection(V& v) { return I(v).m_arrStringSelection; }
    static CMsgCodeTranslator*& Translator(V& v) { return I(v).m_pMsgCodeTranslator; }
    static int ReadStatements(V& v) { return I(v).m_nReadStatements; }

    // Appends a record with the given columns (and keys) to the page in view, as a fill would.
    static CRecord* AddRecord(V& v, std::initializer_list<const wchar_t*> columns,
                              const wchar_t* pszKey = L"", const wchar_t* pszOdbcTime = L"") {
        auto* p = new CRecord;
        for (const wchar_t* c : columns)
            p->m_arrColumns.Add(c);
        p->m_strKey = pszKey;
        p->m_strOdbcTime = pszOdbcTime;
        v.m_recordList.AddTail(p);
        return p;
    }
    // Empties the last error, so that the next one is the next operation's.
    static void ClearLastError(V& v) { v.SetLastError(CString(), CString()); }

    // filter clause steps
    static int ConstructFilterClause(V& v) { return I(v).ConstructFilterClause(); }
    static int ConstructJobFilter(V& v, CString& s, JobFilter* p) {
        return I(v).ConstructJobFilter(s, p);
    }
    static int ConstructReqFilter(V& v, CString& s, ReqFilter* p) {
        return I(v).ConstructReqFilter(s, p);
    }
    static void SetStringFilter(V& v, CString& out, CString col, RWTValSlist<RWWString>* p, int b) {
        I(v).SetStringFilter(out, col, p, b);
    }
    static void SetStringFilter(V& v, CString& out, CString col, CString value, int b) {
        I(v).SetStringFilter(out, col, value, b);
    }
    static void SetUIntegerFilter(V& v, CString& out, CString col, RWTValSlist<unsigned int>* p,
                                  int b) {
        I(v).SetUIntegerFilter(out, col, p, b);
    }
    static void SetUIntegerFilter(V& v, CString& out, CString col, unsigned int n, int b) {
        I(v).SetUIntegerFilter(out, col, n, b);
    }
    static void SetTimeFilter(V& v, CString& out, CString col, DWORD t, int b) {
        I(v).SetTimeFilter(out, col, t, b);
    }

    // page steps
    // The plan for a request with the caller's settings: the refresh before it (whose geometry
    // the view keeps, as a fetch's would), then the planner.
    using Plan = Impl::PagePlan;
    using Move = Impl::Move;
    static Plan PlanOf(V& v, int nTop, int nCount) {
        Impl& impl = I(v);
        const Impl::FetchRequest r = impl.CallerRequest(nTop, nCount, LastRequest(v).bRefreshOnTop);
        const Impl::PageInView inView = impl.ViewNow(r.nMode);
        const Impl::GeometryRefresh refreshed = impl.RefreshGeometry(r, inView);
        impl.StoreGeometry(refreshed.geometry);
        return Impl::PlanPage(r, refreshed, inView,
                              r.nMode == JOB_MODE ? histview::schema::kJobHistory
                                                  : histview::schema::kRequestHistory);
    }
    // The planner alone, on values: no view and no connection take part.
    using Request = Impl::FetchRequest;
    using Refresh = Impl::GeometryRefresh;
    using InView = Impl::PageInView;
    static Plan PlanFromValues(const Request& r, const Refresh& refreshed, const InView& inView) {
        return Impl::PlanPage(r, refreshed, inView,
                              r.nMode == JOB_MODE ? histview::schema::kJobHistory
                                                  : histview::schema::kRequestHistory);
    }
    // The reader over a plan of one read in the job history: from nStartKey (included) in one
    // direction, within the key range [nMinKey, nMaxKey], for the size of the last accepted
    // request. 0 in the request mode.
    static int FillRecordList(V& v, const CString& strWhere, const CString& /*strOrder*/,
                              int bAscending, int nMinKey, int nMaxKey, int nStartKey,
                              int& bKeepRunning) {
        Plan plan;
        plan.strWhere = strWhere;
        plan.minKey.nNumber = nMinKey;
        plan.maxKey.nNumber = nMaxKey;
        plan.arrReads[0].start.nNumber = nStartKey;
        plan.arrReads[0].bAscending = bAscending;
        return ReadOnePart(v, JOB_MODE, plan, bKeepRunning);
    }
    // The same in the request history, from a start time without a request id (every request of
    // that second on the included side when bInclusive), dropping nSkip rows. 0 in the job mode.
    static int FillReqRecordList(V& v, const CString& strWhere, const CString& /*strOrder*/,
                                 int nSkip, int bAscending, const CString& strStartTime,
                                 int bInclusive, int& bKeepRunning) {
        Plan plan;
        plan.strWhere = strWhere;
        Impl::PageRead& read = plan.arrReads[0];
        read.start.nNumber = 0;
        read.start.strTime = strStartTime;
        read.bAscending = bAscending;
        read.bInclusive = bInclusive;
        read.nSkip = nSkip;
        return ReadOnePart(v, REQUEST_MODE, plan, bKeepRunning);
    }

    // the page in view: the job number of page index i (-1: none), and the fields and keys that
    // the record details read
    static int GetJobNum(V& v, int i) {
        return i < 0 ? -1 : static_cast<int>(I(v).KeyInView(JOB_MODE, i).nNumber);
    }
    static int GetFirstJobNum(V& v) { return GetJobNum(v, 0); }
    static int GetLastJobNum(V& v) {
        return static_cast<int>(I(v).KeyInView(JOB_MODE, -1).nNumber);
    }
    static int GetRecordField(V& v, CString& s, int i, int c) {
        return I(v).GetRecordField(s, i, c);
    }
    static int GetFirstRecordField(V& v, CString& s, int c) { return I(v).GetRecordField(s, 0, c); }
    static int GetLastRecordField(V& v, CString& s, int c) {
        return I(v).GetRecordField(s, v.GetNumOfRecordsInView() - 1, c);
    }
    static int GetRecordKey(V& v, CString& s, int i) { return I(v).GetRecordKey(s, i); }
    static int GetFirstKey(V& v, CString& s) { return I(v).GetRecordKey(s, 0); }
    static int GetLastKey(V& v, CString& s) {
        return I(v).GetRecordKey(s, v.GetNumOfRecordsInView() - 1);
    }

    // totals and connections
    static int GetMinRecordKey(V& v, CString& k, CString& o, int u, int r) {
        return I(v).GetMinRecordKey(k, o, u, r);
    }
    static int GetMaxRecordKey(V& v, CString& k, CString& o, int u, int r) {
        return I(v).GetMaxRecordKey(k, o, u, r);
    }
    // Makes the connections the view defers until they are needed (request, then report).
    static void ConnectDeferred(V& v) {
        I(v).ConnectWhenNeeded(I(v).m_requestDb);
        I(v).ConnectWhenNeeded(I(v).m_appReportDb);
        v.SetMode(I(v).m_nMode);
    }
    static void DisconnectDb(V& v) { I(v).DisconnectDb(); }

  private:
    // The last accepted request; before the first one, a request for nothing with a refresh.
    static const Impl::FetchRequest& LastRequest(V& v) {
        static const Impl::FetchRequest none;
        return I(v).m_pRequest ? *I(v).m_pRequest : none;
    }
    static int ReadOnePart(V& v, unsigned int nMode, Plan plan, int& bKeepRunning) {
        Impl& impl = I(v);
        if (impl.m_nMode != nMode)
            return 0;
        const Impl::FetchRequest& last = LastRequest(v);
        const Impl::FetchRequest request =
            impl.CallerRequest(impl.m_nRequestedTop, last.nCount, last.bRefreshOnTop);
        plan.arrReads[0].nRows = request.nCount;
        Impl::PageResult result = impl.ReadPage(request, plan, impl.m_geometry, impl.m_jumpSample,
                                                impl.m_bColumnsPending || request.bColumnsChanged);
        if (result.bStopped)
            bKeepRunning = 0;
        return impl.ApplyPage(impl.m_geometry, request.bColumnsChanged, std::move(result));
    }
};
