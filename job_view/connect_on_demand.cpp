// Connections on demand. A view connects its job history at construction, so that a broken
// default shows at once; the request and report databases connect when they are first needed. A
// viewer that never leaves job mode holds one server connection instead of three, which is what
// lets a server's connection limit admit as many viewers as it has connections.
#include "job_view/view_impl.h"

void CJobAbstraction::Impl::ConnectWhenNeeded(DbConnection& db) {
    const int nDeferred = db.nDeferred;
    if (!nDeferred)
        return;
    db.nDeferred = 0;
    ConnectRead(db);
    if (db.Link().bConnected || nDeferred != 1)
        return;
    // As at construction: a failing entry falls back to the default data source.
    const CString strWhy = LastConnectError();
    UseDefaultSource(db, &strWhy);
    ConnectRead(db);
}

void CJobAbstraction::Impl::ConnectModeDb() {
    if (m_nMode == JOB_MODE || !m_requestDb.nDeferred)
        return;
    ConnectWhenNeeded(m_requestDb);
    SetMode(m_nMode);
}
