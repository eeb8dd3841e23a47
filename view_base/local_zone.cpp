#include "view_base/local_zone.h"

#include <unistd.h>  // environ

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "histview/platform/mutex.h"

namespace histview::detail {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kDay = 86400;
// The table spans every time value (1901-01-01 00:00:00 to 2037-02-06 06:28:15 UTC) and two days
// on either side, so that a local time near either end still finds its offset.
constexpr std::int64_t kTableStart = -2177452800LL - 2 * kDay;
constexpr std::int64_t kTableEnd = 4294967295LL - 2177452800LL + 2 * kDay;
// The C library is asked once a day; a change found between two answers is then narrowed to its
// second. No zone's rules change twice within one day and back.
constexpr std::int64_t kProbeStep = kDay;
// Local offsets lie within a day of UTC; a local time's instant lies within this of it.
constexpr std::int64_t kOffsetBound = 30 * 3600;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Seconds of the local date and time as if it were UTC, fields normalised the way mktime does.
std::int64_t LocalSeconds(std::int64_t nYear, std::int64_t nMonth0, std::int64_t nDay,
                          std::int64_t nHour, std::int64_t nMinute, std::int64_t nSecond) {
    const std::int64_t nYears = FloorDiv(nMonth0, 12);
    const auto nMonth = static_cast<unsigned>(nMonth0 - nYears * 12 + 1);
    const std::chrono::year_month_day first{std::chrono::year{static_cast<int>(nYear + nYears)},
                                            std::chrono::month{nMonth}, std::chrono::day{1}};
    const std::int64_t nDays = sys_days{first}.time_since_epoch().count() + nDay - 1;
    return nDays * kDay + nHour * 3600 + nMinute * 60 + nSecond;
}

// The calendar fields of seconds counted as UTC.
void CivilFields(std::int64_t nSeconds, std::tm& tm) {
    const std::int64_t nDays = FloorDiv(nSeconds, kDay);
    const std::int64_t nTime = nSeconds - nDays * kDay;
    const sys_days day{days{nDays}};
    const std::chrono::year_month_day ymd{day};
    const std::chrono::year_month_day jan1{ymd.year(), std::chrono::January, std::chrono::day{1}};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(nTime / 3600);
    tm.tm_min = static_cast<int>(nTime / 60 % 60);
    tm.tm_sec = static_cast<int>(nTime % 60);
    tm.tm_wday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
    tm.tm_yday = static_cast<int>((day - sys_days{jan1}).count());
}

// One stretch of time with one local offset, from nStart (Unix seconds) to the next one's start.
struct Segment {
    std::int64_t nStart;
    long nOffset;
    int nDst;
    const char* pszZone;
};

class Zone {
  public:
    // Reads the rules of the zone TZ names now (pszTz null: TZ unset).
    explicit Zone(const char* pszTz) : m_bTzSet(pszTz != nullptr), m_strTz(pszTz ? pszTz : "") {
        tzset();
        Build();
    }

    bool Matches(const char* pszTz) const {
        return m_bTzSet == (pszTz != nullptr) && (!pszTz || m_strTz == pszTz);
    }

    // The segment of nUnix, or null outside the table (or for a zone the table cannot describe).
    const Segment* Find(std::int64_t nUnix) const {
        if (!m_bUsable || nUnix < kTableStart || nUnix > kTableEnd)
            return nullptr;
        auto it = std::upper_bound(m_arrSegments.begin(), m_arrSegments.end(), nUnix,
                                   [](std::int64_t n, const Segment& s) { return n < s.nStart; });
        return &*(it - 1);
    }

    // The one instant whose local time is nLocal, or false when there is none or more than one
    // (a daylight-saving gap or overlap) or it lies beyond the table.
    bool Unique(std::int64_t nLocal, std::int64_t& nUnix) const {
        if (!m_bUsable || nLocal - kOffsetBound < kTableStart || nLocal + kOffsetBound > kTableEnd)
            return false;
        const Segment* pFirst = Find(nLocal - kOffsetBound);
        const Segment* pLast = Find(nLocal + kOffsetBound);
        const Segment* const pEnd = m_arrSegments.data() + m_arrSegments.size();
        int nFound = 0;
        for (const Segment* p = pFirst; p <= pLast; ++p) {
            const std::int64_t t = nLocal - p->nOffset;
            const std::int64_t nNext = p + 1 < pEnd ? p[1].nStart : kTableEnd + 1;
            if (t >= p->nStart && t < nNext) {
                nUnix = t;
                ++nFound;
            }
        }
        return nFound == 1;
    }

  private:
    struct Probe {
        long nOffset = 0;
        int nDst = 0;
        std::string strZone;
        bool bOk = false;
        bool operator==(const Probe& o) const {
            return nOffset == o.nOffset && nDst == o.nDst && strZone == o.strZone && bOk == o.bOk;
        }
    };

    Probe Ask(std::int64_t nUnix) {
        Probe p;
        const std::time_t t = static_cast<std::time_t>(nUnix);
        std::tm tm{};
        if (!localtime_r(&t, &tm))
            return p;
        p.bOk = true;
        p.nOffset = tm.tm_gmtoff;
        p.nDst = tm.tm_isdst;
        p.strZone = tm.tm_zone ? tm.tm_zone : "";
        // A zone with leap seconds does not write local time as UTC plus an offset; such a zone
        // stays with the C library.
        std::tm expected{};
        CivilFields(nUnix + tm.tm_gmtoff, expected);
        if (expected.tm_year != tm.tm_year || expected.tm_mon != tm.tm_mon ||
            expected.tm_mday != tm.tm_mday || expected.tm_hour != tm.tm_hour ||
            expected.tm_min != tm.tm_min || expected.tm_sec != tm.tm_sec)
            m_bUsable = false;
        return p;
    }

    void Add(std::int64_t nStart, const Probe& p) {
        if (!p.bOk) {
            m_bUsable = false;
            return;
        }
        auto it = std::find(m_arrNames.begin(), m_arrNames.end(), p.strZone);
        if (it == m_arrNames.end())
            it = m_arrNames.insert(m_arrNames.end(), p.strZone);
        m_arrSegments.push_back(Segment{nStart, p.nOffset, p.nDst, nullptr});
        m_arrZoneIndex.push_back(static_cast<std::size_t>(it - m_arrNames.begin()));
    }

    void Build() {
        Probe current = Ask(kTableStart);
        Add(kTableStart, current);
        for (std::int64_t t = kTableStart; t < kTableEnd && m_bUsable;) {
            const std::int64_t nNext = std::min(t + kProbeStep, kTableEnd);
            const Probe next = Ask(nNext);
            if (next == current) {
                t = nNext;
                continue;
            }
            // The first second after t that answers differently: a change of offset, of daylight
            // saving or of the zone's name.
            std::int64_t lo = t;
            std::int64_t hi = nNext;
            while (hi - lo > 1) {
                const std::int64_t mid = lo + (hi - lo) / 2;
                if (Ask(mid) == current)
                    lo = mid;
                else
                    hi = mid;
            }
            current = Ask(hi);
            Add(hi, current);
            t = hi;
        }
        // The names are stored now that no insertion moves them.
        for (std::size_t i = 0; i < m_arrSegments.size(); ++i)
            m_arrSegments[i].pszZone = m_arrNames[m_arrZoneIndex[i]].c_str();
    }

    bool m_bTzSet;
    std::string m_strTz;
    bool m_bUsable = true;
    std::vector<Segment> m_arrSegments;
    std::vector<std::size_t> m_arrZoneIndex;
    std::vector<std::string> m_arrNames;
};

// Every zone read so far, never freed: a tm_zone handed out stays valid, and a worker converting
// while the process exits finds its zone still there.
//
// Which zone is current follows TZ as it is now, but without looking TZ up for every time value:
// each thread remembers where in the environment it last found TZ (the environment array, the
// entry's slot and pointer, and its value) or, with TZ unset, where the array ended. setenv,
// putenv and unsetenv of TZ, or of any variable while TZ is unset, change one of those, and a
// changed one sends the thread back to the environment. So a conversion costs two pointer
// comparisons and a comparison of TZ's short value, and the first conversion after TZ changed
// reads the new zone, as before.
class ZoneCache {
  public:
    const Zone& Current() {
        thread_local Watch t_watch;
        char** pEnviron = environ;
        if (t_watch.pZone && pEnviron == t_watch.pEnviron) {
            if (!pEnviron) {
                if (!t_watch.bSet)
                    return *t_watch.pZone;
            } else if (t_watch.bSet) {
                const char* pszSlot = pEnviron[t_watch.nSlot];
                if (pszSlot == t_watch.pszEntry &&
                    std::strcmp(pszSlot + 3, t_watch.strValue.c_str()) == 0)
                    return *t_watch.pZone;
            } else if (!pEnviron[t_watch.nSlot] &&
                       (t_watch.nSlot == 0 || pEnviron[t_watch.nSlot - 1] == t_watch.pszEntry)) {
                return *t_watch.pZone;
            }
        }
        return Refresh(t_watch);
    }

  private:
    struct Watch {
        char** pEnviron = nullptr;
        bool bSet = false;               // whether TZ was set
        std::size_t nSlot = 0;           // TZ's entry, or the terminating null without TZ
        const char* pszEntry = nullptr;  // the entry at nSlot ("TZ=..."), or the one before it
        std::string strValue;            // TZ's value, when set
        const Zone* pZone = nullptr;
    };

    const Zone& Refresh(Watch& watch) {
        // Where TZ is now: the first "TZ=" entry, as getenv finds it.
        char** pEnviron = environ;
        watch.pEnviron = pEnviron;
        watch.bSet = false;
        watch.nSlot = 0;
        watch.pszEntry = nullptr;
        watch.strValue.clear();
        if (pEnviron) {
            for (; pEnviron[watch.nSlot]; ++watch.nSlot) {
                const char* p = pEnviron[watch.nSlot];
                if (p[0] == 'T' && p[1] == 'Z' && p[2] == '=') {
                    watch.bSet = true;
                    break;
                }
            }
            if (watch.bSet) {
                watch.pszEntry = pEnviron[watch.nSlot];
                watch.strValue = watch.pszEntry + 3;
            } else if (watch.nSlot > 0) {
                watch.pszEntry = pEnviron[watch.nSlot - 1];
            }
        }
        watch.pZone = Find(watch.bSet ? watch.strValue.c_str() : nullptr);
        return *watch.pZone;
    }

    const Zone* Find(const char* pszTz) {
        CMutexLock lock(m_mtx);
        for (const std::unique_ptr<Zone>& p : m_arrZones)
            if (p->Matches(pszTz))
                return p.get();
        m_arrZones.push_back(std::make_unique<Zone>(pszTz));
        return m_arrZones.back().get();
    }

    CMutex m_mtx;  // guards the list of zones (not the zones, which never change once made)
    std::vector<std::unique_ptr<Zone>> m_arrZones HISTVIEW_GUARDED_BY(m_mtx);
};

ZoneCache& Zones() {
    static ZoneCache* pCache = new ZoneCache;
    return *pCache;
}

}  // namespace

static bool CalendarIn(const Zone& zone, std::int64_t nUnix, std::tm& tmLocal) {
    const Segment* pSegment = zone.Find(nUnix);
    if (!pSegment) {
        const std::time_t t = static_cast<std::time_t>(nUnix);
        return localtime_r(&t, &tmLocal) != nullptr;
    }
    CivilFields(nUnix + pSegment->nOffset, tmLocal);
    tmLocal.tm_isdst = pSegment->nDst;
    tmLocal.tm_gmtoff = pSegment->nOffset;
    tmLocal.tm_zone = pSegment->pszZone;
    return true;
}

static bool UnixIn(const Zone& zone, const std::tm& tmLocal, std::int64_t& nUnix) {
    // mktime finds the offset with the seconds held within 0..59 and adds the rest afterwards.
    const int nSecond = std::clamp(tmLocal.tm_sec, 0, 59);
    const std::int64_t nLocal =
        LocalSeconds(std::int64_t{tmLocal.tm_year} + 1900, tmLocal.tm_mon, tmLocal.tm_mday,
                     tmLocal.tm_hour, tmLocal.tm_min, nSecond);
    if (zone.Unique(nLocal, nUnix)) {
        nUnix += tmLocal.tm_sec - nSecond;
        return true;
    }
    std::tm tm = tmLocal;
    tm.tm_isdst = -1;
    // mktime answers -1 both for failure and for 1969-12-31 23:59:59 UTC; tm_wday tells them apart.
    tm.tm_wday = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1)
        return false;
    nUnix = static_cast<std::int64_t>(t);
    return true;
}

bool LocalCalendar(std::int64_t nUnix, std::tm& tmLocal) {
    return CalendarIn(Zones().Current(), nUnix, tmLocal);
}

bool LocalToUnix(const std::tm& tmLocal, std::int64_t& nUnix) {
    return UnixIn(Zones().Current(), tmLocal, nUnix);
}

bool LocalRoundTrip(const std::tm& tmLocal, std::int64_t nLow, std::int64_t nHigh,
                    std::int64_t& nUnix, std::tm& tmOut) {
    const Zone& zone = Zones().Current();
    if (!UnixIn(zone, tmLocal, nUnix))
        return false;
    nUnix = std::clamp(nUnix, nLow, nHigh);
    return CalendarIn(zone, nUnix, tmOut);
}

}  // namespace histview::detail
