// A test seam of the ODBC access layer, not part of the library's interface: it makes one ODBC
// call of the process fail, so that a test can walk a fault through every call of an operation.
//
// Every driver call of view_base/odbc_access.cpp passes one check (CAbstraction::Check). Once
// armed with n, the check counts the calls of every thread and makes the n-th one fail as if the
// driver had answered SQL_ERROR, with the last error "injected fault: <call> failed". A call
// that asks the driver for something (execute, fetch, read a column, connect, allocate, set an
// attribute, commit) fails before the driver sees it. A call that releases something (free a
// handle, disconnect, unbind columns) still releases it and then reports the failure, so that the
// fault leaks nothing. Diagnostic reads are part of the check and are never failed; installer
// lookups of odbc.ini (SQLGetPrivateProfileStringW) do not reach a driver and are not counted.
//
// One fault per arming: after it the calls run normally (and are still counted) until the seam is
// disarmed. Unarmed, the check costs one relaxed atomic load.
#pragma once

#include "histview/platform/export.h"

namespace histview::test_hooks {

// What the failed call reports: an error ("HY000"), or a link failure ("08S01"),
// which marks the handle's connection as lost, so that the view makes it again at its next
// request.
enum class OdbcFault { Error, ConnectionLost };

// Arms the seam: the nCall-th ODBC call from now on fails (1: the next one). 0 disarms it. The
// count and the fault mark start again at each call.
HISTVIEW_API void ArmOdbcFault(long nCall, OdbcFault eFault = OdbcFault::Error);
// The name of the call that the armed fault failed ("SQLExecDirectW"), or null when the fault has
// not fallen yet: an operation that made fewer calls than armed ran without a fault.
HISTVIEW_API const char* OdbcFaultedCall();

}  // namespace histview::test_hooks
