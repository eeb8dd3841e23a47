#include "job_view/caller_operation.h"

CJobAbstraction::Impl::CallerOperation::CallerOperation(Impl& view, Use eUse)
    : m_view(view), m_eUse(eUse) {
    if (Begin())
        Lock();
}

CJobAbstraction::Impl::CallerOperation::~CallerOperation() {
    // The release comes before the locks go: another view sharing the connection must not start
    // on a statement that still holds this one's result.
    if (m_lock && m_eUse == Use::Reads)
        if (m_target.pDb != nullptr)
            m_view.ReleaseStatementOf(*m_target.pDb);
}

bool CJobAbstraction::Impl::CallerOperation::Begin() {
    m_bIdle = m_view.WaitForIdle();
    m_view.NoteBusy(!m_bIdle);
    return m_bIdle;
}

void CJobAbstraction::Impl::CallerOperation::Lock() {
    if (m_eUse == Use::IdleOnly)
        return;
    m_lock.emplace(m_view);
    m_target = m_view.CallerTarget();
}
