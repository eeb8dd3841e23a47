// One row of a page in view.
#pragma once

#include "histview/platform/strings.h"

class HISTVIEW_API CRecord {
  public:
    CStringArray m_arrColumns;  // display texts of the row's columns, in result order
    CString m_strKey;           // request rows: the request id; job rows: empty
    CString m_strOdbcTime;      // request rows: the time key as ODBC time text; job rows: empty
    // One entry per column: the ODBC time text ("YYYY-MM-DD HH:MM:SS", local) of a time column
    // with a value, empty for every other column. Lets a caller compute with the times or write
    // them in a form of its own without parsing the locale's display text.
    CStringArray m_arrOdbcTimes;

    CRecord();
    virtual ~CRecord();
};
