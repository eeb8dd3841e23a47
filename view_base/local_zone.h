// Local time without the C library's time-zone lock (private to view_base/).
//
// localtime_r and mktime take one process-wide lock on every call, which serialises every view's
// worker in a process. Here the zone's rules are read once per TZ setting, as the C library itself
// reads them: its own localtime_r is asked for the local offset across the whole span of time
// values, and the transitions it reports become a table. Conversions then look the offset up in
// that table, with no lock and no system call, and give what localtime_r and mktime give.
//
// Which zone is current is not looked up in the environment per value: each thread remembers where
// it found TZ and re-reads it when that entry changed (view_base/local_zone.cpp), so a change of TZ
// reaches the next conversion, as with the C library after tzset.
//
// The few local times that are not one instant (skipped by a daylight-saving change, or repeated
// by one) and times beyond the table still go to mktime, so they keep its answer exactly.
#pragma once

#include <cstdint>
#include <ctime>

namespace histview::detail {

// What localtime_r gives for the Unix time t: every field of tmLocal, tm_gmtoff and tm_zone
// included (tm_zone stays valid for the life of the process). false when the C library cannot
// convert t.
bool LocalCalendar(std::int64_t nUnix, std::tm& tmLocal);

// What mktime gives for the local date and time of tmLocal (tm_isdst -1: the zone decides),
// normalising fields out of their ranges as mktime does; tm_wday and tm_yday are not read, and
// tmLocal is not changed. false when mktime fails.
bool LocalToUnix(const std::tm& tmLocal, std::int64_t& nUnix);

// Both of the above against one reading of the zone: what LocalToUnix gives for tmLocal, clamped
// to [nLow, nHigh], and then what LocalCalendar gives for that instant. false when mktime fails.
bool LocalRoundTrip(const std::tm& tmLocal, std::int64_t nLow, std::int64_t nHigh,
                    std::int64_t& nUnix, std::tm& tmOut);

}  // namespace histview::detail
