// White-box access to CJobAbstraction for the tests: its private fields by reference and its
// private operations by name. Tests use it to set up a state (a page in view, a key range) and to
// call the building steps one at a time.
#pragma once

#include <histview/histview.h>

struct CJobAbstractionProbe {
    using V = CJobAbstraction;

    // fields
    static CEvent& StartWorkEvent(V& v) { return v.m_hStartWorkEvent; }
    static CEvent& WorkIdleEvent(V& v) { return v.m_hWorkIdleEvent; }
    static CEvent& StopEvent(V& v) { return v.m_hStopEvent; }
    static CEvent& ExitedEvent(V& v) { return v.m_hExitedEvent; }
    static unsigned int& Mode(V& v) { return v.m_nMode; }
    static std::atomic<int>& TopIndex(V& v) { return v.m_nTopIndex; }
    static int& TotalRecords(V& v) { return v.m_nTotalRecords; }
    static int& MinJobNum(V& v) { return v.m_nMinJobNum; }
    static int& MaxJobNum(V& v) { return v.m_nMaxJobNum; }
    static CString& MinSubmitTime(V& v) { return v.m_strMinSubmitTime; }
    static CString& MaxSubmitTime(V& v) { return v.m_strMaxSubmitTime; }
    static int& RefreshOnTop(V& v) { return v.m_bRefreshOnTop; }
    static CString& FilterClause(V& v) { return v.m_strFilterClause; }
    static CString& ColFilter(V& v) { return v.m_strColFilter; }
    static CUIntArray& TimestampCols(V& v) { return v.m_arrTimestampCols; }
    static int& ColumnsChanged(V& v) { return v.m_bColumnsChanged; }
    static int& RequestedTop(V& v) { return v.m_nRequestedTop; }
    static int& RequestedCount(V& v) { return v.m_nRequestedCount; }
    static CString& Sql(V& v) { return v.m_strSql; }
    static SQLHENV& Env(V& v) { return v.m_hEnv; }
    static SQLHDBC& Dbc(V& v) { return v.m_hDbc; }
    static SQLHSTMT& Stmt(V& v) { return v.m_hStmt; }
    static DbConnection& JobDb(V& v) { return v.m_jobDb; }
    static DbConnection& RequestDb(V& v) { return v.m_requestDb; }
    static DbConnection& AppReportDb(V& v) { return v.m_appReportDb; }
    static CUIntArray& UIntSelection(V& v) { return v.m_arrUIntSelection; }
    static CStringArray& StringSelection(V& v) { return v.m_arrStringSelection; }
    static CMsgCodeTranslator*& Translator(V& v) { return v.m_pMsgCodeTranslator; }
    static CRecordList& RecordList(V& v) { return v.m_recordList; }
    static CWorkerThread& WorkerThread(V& v) { return v.m_hWorkerThread; }
    static int ReadStatements(V& v) { return v.m_nReadStatements; }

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
    static int ConstructFilterClause(V& v) { return v.ConstructFilterClause(); }
    static int ConstructJobFilter(V& v, CString& s, JobFilter* p) {
        return v.ConstructJobFilter(s, p);
    }
    static int ConstructReqFilter(V& v, CString& s, ReqFilter* p) {
        return v.ConstructReqFilter(s, p);
    }
    static void SetStringFilter(V& v, CString& out, CString col, RWTValSlist<RWWString>* p, int b) {
        v.SetStringFilter(out, col, p, b);
    }
    static void SetStringFilter(V& v, CString& out, CString col, CString value, int b) {
        v.SetStringFilter(out, col, value, b);
    }
    static void SetUIntegerFilter(V& v, CString& out, CString col, RWTValSlist<unsigned int>* p,
                                  int b) {
        v.SetUIntegerFilter(out, col, p, b);
    }
    static void SetUIntegerFilter(V& v, CString& out, CString col, unsigned int n, int b) {
        v.SetUIntegerFilter(out, col, n, b);
    }
    static void SetTimeFilter(V& v, CString& out, CString col, DWORD t, int b) {
        v.SetTimeFilter(out, col, t, b);
    }
    static int GetWhereClause(V& v, int nTop, int nCount, CString& w, CString& o, int& asc, int& f,
                              int& l, int& mn, int& mx, int& start) {
        return v.GetWhereClause(nTop, nCount, w, o, asc, f, l, mn, mx, start);
    }
    static int FillRecordList(V& v, const CString& w, const CString& o, int asc, int mn, int mx,
                              int start, int& keep) {
        return v.FillRecordList(w, o, asc, mn, mx, start, keep);
    }
    static int GetReqWhereClause(V& v, int nTop, int nCount, CString& w, CString& o, int& asc,
                                 int& f, int& l, int& skip, CString& mn, CString& mx,
                                 CString& start, int& incl) {
        return v.GetReqWhereClause(nTop, nCount, w, o, asc, f, l, skip, mn, mx, start, incl);
    }
    static int FillReqRecordList(V& v, const CString& w, const CString& o, int skip, int asc,
                                 const CString& start, int incl, int& keep) {
        return v.FillReqRecordList(w, o, skip, asc, start, incl, keep);
    }
    // The plan of the mode's planner for a request with the caller's settings.
    using Plan = V::PagePlan;
    using Move = V::Move;
    static Plan PlanOf(V& v, int nTop, int nCount) {
        const V::FetchRequest r = v.CallerRequest(nTop, nCount, v.m_bRefreshOnTop);
        return r.nMode == JOB_MODE ? v.PlanJobPage(r) : v.PlanRequestPage(r);
    }
    static int GetJobNum(V& v, int i) { return v.GetJobNum(i); }
    static int GetFirstJobNum(V& v) { return v.GetFirstJobNum(); }
    static int GetLastJobNum(V& v) { return v.GetLastJobNum(); }
    static int GetRecordField(V& v, CString& s, int i, int c) { return v.GetRecordField(s, i, c); }
    static int GetFirstRecordField(V& v, CString& s, int c) { return v.GetFirstRecordField(s, c); }
    static int GetLastRecordField(V& v, CString& s, int c) { return v.GetLastRecordField(s, c); }
    static int GetRecordKey(V& v, CString& s, int i) { return v.GetRecordKey(s, i); }
    static int GetFirstKey(V& v, CString& s) { return v.GetFirstKey(s); }
    static int GetLastKey(V& v, CString& s) { return v.GetLastKey(s); }
    static int GetSelectedItem(V& v, int i, unsigned int& n) { return v.GetSelectedItem(i, n); }
    static int GetSelectedItem(V& v, int i, CString& s) { return v.GetSelectedItem(i, s); }
    static int GetMinRecordKey(V& v, CString& k, CString& o, int u, int r) {
        return v.GetMinRecordKey(k, o, u, r);
    }
    static int GetMaxRecordKey(V& v, CString& k, CString& o, int u, int r) {
        return v.GetMaxRecordKey(k, o, u, r);
    }
    static void ConnectDb(V& v) { v.ConnectDb(); }
    // Makes the connections the view defers until they are needed (request, then report).
    static void ConnectDeferred(V& v) {
        v.ConnectWhenNeeded(v.m_requestDb);
        v.ConnectWhenNeeded(v.m_appReportDb);
        v.SetMode(v.m_nMode);
    }
    static void DisconnectDb(V& v) { v.DisconnectDb(); }
};
