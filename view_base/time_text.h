// The time texts of a timestamp read from a database (private to view_base/).
#pragma once

#include <sql.h>

#include "histview/platform/strings.h"

namespace histview::detail {

// strDisplay and strOdbc as GetSystemStringTime and GetODBCStringTime write them for the time
// value ConvertTimestamp gives for ts, with the zone looked up once instead of three times.
void TimestampTexts(const TIMESTAMP_STRUCT& ts, CString& strDisplay, CString& strOdbc);

}  // namespace histview::detail
