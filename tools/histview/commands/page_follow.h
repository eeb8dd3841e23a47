// `histview page --follow`: the page, then every record that arrives at the top of the history,
// until the program is interrupted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shared/output.h"
#include "shared/session.h"

namespace histview_cli {

// Prints the page (rows newest first, as read) oldest first, then follows the history: once a
// second one lookup of the newest key, and the records above the newest one printed so far (or
// *pNewestSeen, the top row read before a page further down, when given) printed oldest first, in
// the same columns: each record once, also when a read fails and the connection is made again.
// JSON writes one object per line; CSV and the table print their header once. Returns EXIT_OK
// when interrupted (SIGINT, SIGTERM), EXIT_FAILED when the view stops answering.
int FollowPage(Session& session, Format eFormat, const std::vector<std::wstring>& arrHeaders,
               const CellKinds& arrKinds, const std::vector<Row>& arrFirst, const Row* pNewestSeen,
               const std::function<TextRows(const std::vector<Row>&)>& fnText);

}  // namespace histview_cli
