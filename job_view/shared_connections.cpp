// Connection sharing between the views of one process (SetConnectionSharing).
//
// A shared connection is made and owned by the process's registry, keyed by the whole login
// (data source name, user, stored password, password key file): a view joins one only with the
// login it would have connected with itself. A view that joined one uses the shared connection's
// link itself (DbConnection::pShared), only while it holds the connection's lock (ConnectionLock),
// so a statement renewed or a connection made again by one view is what the next operation of
// every other view finds: there is no copy to keep in step. The operations of one view run on one
// thread at a time (the caller's, or the worker's while the caller waits for it); joining and
// leaving take the statement-release lock that the destructor's cancel takes.
//
// Lock order: a view locks all its shared connections at once, in the order of their addresses,
// and connects a shared one on demand only before it locks (a connect needed while it holds the
// locks makes a connection of the view's own instead), so no two views can wait on each other.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>

#include "histview/platform/mutex.h"

#include "job_view/connection_helpers.h"
#include "job_view/view_impl.h"

using histview::detail::Wipe;

namespace {

// A lock that is handed to its waiters in the order they came. The views of a shared connection
// take it once per operation; a plain mutex lets the view that has just released it take it again
// before a woken waiter runs, and on few cores some views then wait for dozens of operations of
// the others.
class HISTVIEW_CAPABILITY("mutex") HandOffLock {
  public:
    void lock() HISTVIEW_ACQUIRE() {
        CMutexLock lock(m_mtx);
        if (!m_bHeld) {
            m_bHeld = true;
            return;
        }
        Waiter waiter;
        m_queue.push_back(&waiter);
        while (!waiter.bGranted)
            waiter.cv.Wait(m_mtx);
    }
    void unlock() HISTVIEW_RELEASE() {
        CMutexLock lock(m_mtx);
        if (m_queue.empty()) {
            m_bHeld = false;
            return;
        }
        // Still held: it passes to the first waiter. Notified under the lock, because the waiter
        // lives on its own stack and may leave as soon as it sees the grant.
        Waiter* pNext = m_queue.front();
        m_queue.pop_front();
        pNext->bGranted = true;
        pNext->cv.NotifyOne();
    }

  private:
    struct Waiter {
        CCondVar cv;
        bool bGranted = false;  // written and read under the lock's m_mtx
    };
    CMutex m_mtx;  // guards whether the lock is held and who waits for it
    bool m_bHeld HISTVIEW_GUARDED_BY(m_mtx) = false;
    std::deque<Waiter*> m_queue HISTVIEW_GUARDED_BY(m_mtx);
};

// Holds a HandOffLock from construction to destruction.
class HISTVIEW_SCOPED_CAPABILITY HandOffGuard {
  public:
    explicit HandOffGuard(HandOffLock& lock) HISTVIEW_ACQUIRE(lock) : m_lock(lock) {
        m_lock.lock();
    }
    ~HandOffGuard() HISTVIEW_RELEASE() { m_lock.unlock(); }
    HandOffGuard(const HandOffGuard&) = delete;
    HandOffGuard& operator=(const HandOffGuard&) = delete;

  private:
    HandOffLock& m_lock;
};

}  // namespace

// Lock order: the registry's lock is never held with a connection's lock. A view holds the locks
// of its shared connections (in the order of their addresses) over a whole operation, then takes
// its m_mtxStatementRelease to join or leave one (see view_impl.h).
struct CJobAbstraction::Impl::SharedRegistry {
    // Guards the list and every connection's counts of users.
    static CMutex s_mtx;
    std::vector<std::shared_ptr<SharedConnection>> arrConnections HISTVIEW_GUARDED_BY(s_mtx);

    static SharedRegistry& Instance() {
        static SharedRegistry registry;
        return registry;
    }
};

constinit CMutex CJobAbstraction::Impl::SharedRegistry::s_mtx;

struct CJobAbstraction::Impl::SharedConnection {
    // bReadOnly is a setting of each view's entry, not of the login.
    explicit SharedConnection(const DbSource& source) {
        db.source = source;
        db.source.bReadOnly = 0;
        login = db.source;
    }
    HandOffLock mtx;  // held over each whole operation on the connection, granted in turn
    DbConnection db HISTVIEW_GUARDED_BY(mtx);
    // The login db was made for, fixed when made: what the registry finds the connection by.
    DbSource login HISTVIEW_GUARDED_BY(SharedRegistry::s_mtx);
    // Read connections of views that joined it, and the views among them.
    int nUsers HISTVIEW_GUARDED_BY(SharedRegistry::s_mtx) = 0;
    int nViews HISTVIEW_GUARDED_BY(SharedRegistry::s_mtx) = 0;
};

namespace {

std::atomic<int> g_bShareConnections{0};
std::atomic<int> g_nViewsPerConnection{0};

bool SameLogin(const DbSource& a, const DbSource& b) {
    return a.strDsn == b.strDsn && a.strUser == b.strUser &&
           a.strStoredPassword == b.strStoredPassword && a.strKeyFile == b.strKeyFile;
}

}  // namespace

int CJobAbstraction::Impl::SetConnectionSharing(int bShare) {
    return g_bShareConnections.exchange(bShare ? 1 : 0);
}

int CJobAbstraction::Impl::GetConnectionSharing() {
    return g_bShareConnections.load();
}

int CJobAbstraction::Impl::SetSharedConnectionViews(int nViews) {
    return g_nViewsPerConnection.exchange(nViews > 0 ? nViews : 0);
}

std::shared_ptr<CJobAbstraction::Impl::SharedConnection>* CJobAbstraction::Impl::SharedSlot(
    const DbConnection& db) {
    if (&db == &m_jobDb)
        return &m_pSharedJob;
    if (&db == &m_requestDb)
        return &m_pSharedRequest;
    if (&db == &m_appReportDb)
        return &m_pSharedReport;
    return nullptr;
}

void CJobAbstraction::Impl::ConnectRead(DbConnection& db) {
    LeaveShared(db);  // a later entry of the type, or the fall-back, leaves the earlier one
    std::shared_ptr<SharedConnection>* pSlot = SharedSlot(db);
    if (!m_bShared || pSlot == nullptr || m_nLockDepth > 0) {
        ConnectOne(db);
        return;
    }
    SharedRegistry& registry = SharedRegistry::Instance();
    std::shared_ptr<SharedConnection> pShared;
    const int nLimit = g_nViewsPerConnection.load();
    bool bNewView = true;
    {
        CMutexLock lock(SharedRegistry::s_mtx);
        // The view's own other history on the same login first: a second view is not added.
        for (const auto* pOther : {&m_pSharedJob, &m_pSharedRequest, &m_pSharedReport}) {
            if (*pOther && SameLogin((*pOther)->login, db.source)) {
                pShared = *pOther;
                bNewView = false;
                break;
            }
        }
        // Else the connection of the login with the fewest views, below the limit.
        for (const std::shared_ptr<SharedConnection>& p : registry.arrConnections) {
            if (!bNewView)
                break;
            if (!SameLogin(p->login, db.source) || (nLimit > 0 && p->nViews >= nLimit))
                continue;
            if (!pShared || p->nViews < pShared->nViews)
                pShared = p;
        }
        if (!pShared) {
            pShared = std::make_shared<SharedConnection>(db.source);
            registry.arrConnections.push_back(pShared);
        }
        ++pShared->nUsers;
        if (bNewView)
            ++pShared->nViews;
    }
    *pSlot = pShared;
    // The view's own link of an earlier connect is not used while it shares.
    if (db.own.odbc.HasHandles())
        db.own.odbc.Disconnect(m_view);
    db.own = DbLink{};
    bool bConnected = false;
    {
        HandOffGuard lock(pShared->mtx);
        // Not made yet, or lost and not made again: this view's connect is the one it would
        // make by itself.
        if (!pShared->db.Link().bConnected) {
            ConnectOne(pShared->db);
            if (pShared->db.Link().bConnected)
                pShared->db.Link().bReconnect = 0;
        }
        bConnected = pShared->db.Link().bConnected != 0;
        CMutexLock release(m_mtxStatementRelease);
        db.pShared = &pShared->db.own;
    }
    if (!bConnected)
        LeaveShared(db);
}

void CJobAbstraction::Impl::LeaveShared(DbConnection& db) {
    std::shared_ptr<SharedConnection>* pSlot = SharedSlot(db);
    if (pSlot == nullptr || !*pSlot)
        return;
    std::shared_ptr<SharedConnection> pShared = std::move(*pSlot);
    pSlot->reset();
    bool bViewLeaves = true;
    for (const auto* pOther : {&m_pSharedJob, &m_pSharedRequest, &m_pSharedReport})
        bViewLeaves = bViewLeaves && *pOther != pShared;
    {
        // The link belongs to the shared connection.
        CMutexLock release(m_mtxStatementRelease);
        db.pShared = nullptr;
    }
    SharedRegistry& registry = SharedRegistry::Instance();
    bool bLast = false;
    {
        CMutexLock lock(SharedRegistry::s_mtx);
        if (bViewLeaves)
            --pShared->nViews;
        if (--pShared->nUsers == 0) {
            bLast = true;
            Wipe(pShared->login.strStoredPassword);
            auto& arr = registry.arrConnections;
            arr.erase(std::remove(arr.begin(), arr.end(), pShared), arr.end());
        }
    }
    if (!bLast)
        return;
    // No view can reach it any more; the lock orders this after the last one's operation.
    HandOffGuard lock(pShared->mtx);
    if (pShared->db.own.odbc.HasHandles())
        pShared->db.own.odbc.Disconnect(m_view);
    Wipe(pShared->db.source.strStoredPassword);
}

CJobAbstraction::Impl::ConnectionLock::ConnectionLock(Impl& view) : m_view(view) {
    if (m_view.m_nLockDepth++ > 0 || !m_view.m_bShared)
        return;
    std::vector<std::shared_ptr<SharedConnection>>& arr = m_view.m_arrLocked;
    for (const auto* pSlot :
         {&m_view.m_pSharedJob, &m_view.m_pSharedRequest, &m_view.m_pSharedReport}) {
        if (*pSlot && std::find(arr.begin(), arr.end(), *pSlot) == arr.end())
            arr.push_back(*pSlot);
    }
    std::sort(arr.begin(), arr.end(), [](const auto& a, const auto& b) {
        return std::less<const SharedConnection*>()(a.get(), b.get());
    });
    for (const std::shared_ptr<SharedConnection>& p : arr)
        p->mtx.lock();
}

void CJobAbstraction::Impl::ConnectionLock::Unlock() {
    if (!m_bLocked)
        return;
    m_bLocked = false;
    if (--m_view.m_nLockDepth > 0 || m_view.m_arrLocked.empty())
        return;
    // A connection that this view's statements found lost is made again by the next operation of
    // whichever view comes first.
    for (DbConnection* pDb : {&m_view.m_jobDb, &m_view.m_requestDb, &m_view.m_appReportDb}) {
        if (pDb->pShared != nullptr && m_view.m_view.TakeConnectionLost(pDb->Dbc(), pDb->Stmt()))
            pDb->Link().bReconnect = 1;  // the link of every view on it
    }
    std::vector<std::shared_ptr<SharedConnection>>& arr = m_view.m_arrLocked;
    for (auto it = arr.rbegin(); it != arr.rend(); ++it)
        (*it)->mtx.unlock();
    arr.clear();
}
