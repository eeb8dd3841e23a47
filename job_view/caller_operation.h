// One operation of the caller's thread on the view's connections, as a scope.
//
// Every such operation shares the statement handles, m_strSql and the filter clause with the page
// fetch, so it first waits for the worker to be idle (at once from the work-done callback). A
// reading operation then holds the connection locks and works on the caller's target until its
// end, where the statement it read on is released (nothing stays held in the database between
// calls) before the locks go. When the worker stays busy nothing is run: the scope answers false,
// the last error says "busy" (SQLSTATE HYT00) and IsBusyResult tells it apart from every answer
// the operation gives after running.
#pragma once

#include <optional>

#include "job_view/view_impl.h"

class CJobAbstraction::Impl::CallerOperation {
  public:
    enum class Use {
        Reads,     // the wait, the connection locks, the caller's target and the release
        Locks,     // the wait and the locks: the operation reads the connections' state only
        IdleOnly,  // the wait alone: the operation takes its own connections or none
    };

    explicit CallerOperation(Impl& view, Use eUse = Use::Reads);
    // prepare() runs after the wait and before the locks: a connection made on demand there is
    // one of those the locks take.
    template <class Prepare>
    CallerOperation(Impl& view, Use eUse, Prepare prepare) : m_view(view), m_eUse(eUse) {
        if (Begin()) {
            prepare();
            Lock();
        }
    }
    ~CallerOperation();
    CallerOperation(const CallerOperation&) = delete;
    CallerOperation& operator=(const CallerOperation&) = delete;

    // False when the worker was still busy after the wait: nothing may run.
    explicit operator bool() const { return m_bIdle; }
    // The mode and connection to run on; an operation may point it at another of the view's
    // connections for its read, whose statement is then the one released.
    DbTarget& Target() { return m_target; }

  private:
    bool Begin();
    void Lock();

    Impl& m_view;
    Use m_eUse = Use::Reads;
    bool m_bIdle = false;
    std::optional<ConnectionLock> m_lock;
    DbTarget m_target;
};
