// Connecting the three history databases (stub).
#include "histview/job_view/CJobAbstraction.h"

void CJobAbstraction::ConnectDb() {}
void CJobAbstraction::DisconnectDb() {}
void CJobAbstraction::ConnectOne(DbConnection&, const CString&, const CString&, const CString&) {}
