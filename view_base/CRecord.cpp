// One row of a page in view.
#include "histview/view_base/CRecord.h"

CRecord::CRecord() = default;

// The column texts go first, then the members themselves.
CRecord::~CRecord() {
    m_arrColumns.RemoveAll();
    m_arrOdbcTimes.RemoveAll();
}
