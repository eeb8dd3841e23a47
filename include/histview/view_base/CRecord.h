// One row of a page in view.
#pragma once

#include "histview/platform/strings.h"

class HISTVIEW_API CRecord {
  public:
    CStringArray m_arrColumns;  // display texts of the row's columns, in result order
    CString m_strKey;           // request rows: the request id; job rows: empty
    CString m_strOdbcTime;      // request rows: the time key as ODBC time text; job rows: empty

    CRecord();
    virtual ~CRecord();
};
