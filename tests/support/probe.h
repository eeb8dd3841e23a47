// White-box access to CJobAbstraction for the tests: its private fields by reference and its
// private operations by name. Tests use it to set up a state (a page in view, a key range) and to
// call the building steps one at a time.
#pragma once

#include <histview/histview.h>

#include "job_view/view_impl.h"

struct CJobAbstractionProbe {
    using V = CJobAbstraction;
    using Impl = CJobAbstraction::Impl;
    static Impl& I(V& v) { return *v.m_pImpl; }

    // fields
    static CEvent& StartWorkEvent(V& v) { return I(v).m_hStartWorkEvent; }
    static CEvent& WorkIdleEvent(V& v) { return I(v).m_hWorkIdleEvent; }
    static CEvent& StopEvent(V& v) { return I(v).m_hStopEvent; }
    static CEvent& ExitedEvent(V& v) { return I(v).m_hExitedEvent; }
    static unsigned int& Mode(V& v) { return I(v).m_nMode; }
    static std::atomic<int>& TopIndex(V& v) { return I(v).m_nTopIndex; }
    static int& TotalRecords(V& v) { return I(v).m_nTotalRecords; }
    static int& MinJobNum(V& v) { return I(v).m_nMinJobNum; }
    static int& MaxJobNum(V& v) { return I(v).m_nMaxJobNum; }
    static CString& MinSubmitTime(V& v) { return I(v).m_strMinSubmitTime; }
    static CString& MaxSubmitTime(V& v) { return I(v).m_strMaxSubmitTime; }
    static int& RefreshOnTop(V& v) { return I(v).m_bRefreshOnTop; }
    static CString& FilterClause(V& v) { return I(v).m_strFilterClause; }
    static CString& ColFilter(V& v) { return I(v).m_strColFilter; }
    static CUIntArray& TimestampCols(V& v) { return I(v).m_arrTimestampCols; }
    static int& ColumnsChanged(V& v) { return I(v).m_bColumnsChanged; }
    static int& RequestedTop(V& v) { return I(v).m_nRequestedTop; }
    static int& RequestedCount(V& v) { return I(v).m_nRequestedCount; }
    static CString& Sql(V& v) { return I(v).m_strSql; }
    static SQLHENV& Env(V& v) { return I(v).m_hEnv; }
    static SQLHDBC& Dbc(V& v) { return I(v).m_hDbc; }
    static SQLHSTMT& Stmt(V& v) { return I(v).m_hStmt; }
    static DbConnection& JobDb(V& v) { return I(v).m_jobDb; }
    static DbConnection& RequestDb(V& v) { return I(v).m_requestDb; }
    static DbConnection& AppReportDb(V& v) { return I(v).m_appReportDb; }
    static CUIntArray& UIntSelection(V& v) { return I(v).m_arrUIntSelection; }
    static CStringArray& StringSelection(V& v) { return I(v).m_arrStringSelection; }
    static CMsgCodeTranslator*& Translator(V& v) { return I(v).m_pMsgCodeTranslator; }
    static CRecordList& RecordList(V& v) { return v.m_recordList; }
    static CWorkerThread& WorkerThread(V& v) { return I(v).m_hWorkerThread; }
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
    static void ClearRecords(V& v) { v.ResetRecords(); }
    // Empties the last error, so that the next one is the next operation's.
    static void ClearLastError(V& v) { v.SetLastError(CString(), CString()); }

    // private operations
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
    static int GetWhereClause(V& v, int nTop, int nCount, CString& w, CString& o, int& asc, int& f,
                              int& l, int& mn, int& mx, int& start) {
        return I(v).GetWhereClause(nTop, nCount, w, o, asc, f, l, mn, mx, start);
    }
    static int FillRecordList(V& v, const CString& w, const CString& o, int asc, int mn, int mx,
                              int start, int& keep) {
        return I(v).FillRecordList(w, o, asc, mn, mx, start, keep);
    }
    static int GetReqWhereClause(V& v, int nTop, int nCount, CString& w, CString& o, int& asc,
                                 int& f, int& l, int& skip, CString& mn, CString& mx,
                                 CString& start, int& incl) {
        return I(v).GetReqWhereClause(nTop, nCount, w, o, asc, f, l, skip, mn, mx, start, incl);
    }
    static int FillReqRecordList(V& v, const CString& w, const CString& o, int skip, int asc,
                                 const CString& start, int incl, int& keep) {
        return I(v).FillReqRecordList(w, o, skip, asc, start, incl, keep);
    }
    // The plan of the mode's planner for a request with the caller's settings.
    using Plan = Impl::PagePlan;
    using Move = Impl::Move;
    static Plan PlanOf(V& v, int nTop, int nCount) {
        const Impl::FetchRequest r = I(v).CallerRequest(nTop, nCount, I(v).m_bRefreshOnTop);
        return r.nMode == JOB_MODE ? I(v).PlanJobPage(r) : I(v).PlanRequestPage(r);
    }
    static int GetJobNum(V& v, int i) { return I(v).GetJobNum(i); }
    static int GetFirstJobNum(V& v) { return I(v).GetFirstJobNum(); }
    static int GetLastJobNum(V& v) { return I(v).GetLastJobNum(); }
    static int GetRecordField(V& v, CString& s, int i, int c) {
        return I(v).GetRecordField(s, i, c);
    }
    static int GetFirstRecordField(V& v, CString& s, int c) {
        return I(v).GetFirstRecordField(s, c);
    }
    static int GetLastRecordField(V& v, CString& s, int c) { return I(v).GetLastRecordField(s, c); }
    static int GetRecordKey(V& v, CString& s, int i) { return I(v).GetRecordKey(s, i); }
    static int GetFirstKey(V& v, CString& s) { return I(v).GetFirstKey(s); }
    static int GetLastKey(V& v, CString& s) { return I(v).GetLastKey(s); }
    static int GetSelectedItem(V& v, int i, unsigned int& n) { return I(v).GetSelectedItem(i, n); }
    static int GetSelectedItem(V& v, int i, CString& s) { return I(v).GetSelectedItem(i, s); }
    static int GetMinRecordKey(V& v, CString& k, CString& o, int u, int r) {
        return I(v).GetMinRecordKey(k, o, u, r);
    }
    static int GetMaxRecordKey(V& v, CString& k, CString& o, int u, int r) {
        return I(v).GetMaxRecordKey(k, o, u, r);
    }
    static void ConnectDb(V& v) { I(v).ConnectDb(); }
    // Makes the connections the view defers until they are needed (request, then report).
    static void ConnectDeferred(V& v) {
        I(v).ConnectWhenNeeded(I(v).m_requestDb);
        I(v).ConnectWhenNeeded(I(v).m_appReportDb);
        v.SetMode(I(v).m_nMode);
    }
    static void DisconnectDb(V& v) { I(v).DisconnectDb(); }
};
