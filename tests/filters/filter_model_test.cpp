// The focus of this file is the filter model: which states make a filter active, what
// ClearFilters keeps, the list searches, and the independence of copies and assignments.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "histview/filters/JobFilter.h"
#include "histview/filters/ReqFilter.h"

namespace {

// Pairs a label for failure messages with one state setter. std::function wraps the pointer to the
// member function, so the filter becomes the first argument of the call: c.set(filter, e). Being a
// template, it lets both filter classes go through the same check.
template <class Filter>
struct StateCase {
    const char* pszName;
    std::function<void(Filter&, FilterState)> set;
};

// The rows are the coverage of the activation test: a criterion without a row here is not
// exercised by it, so a new state setter needs a row. The table is built on the first call and
// lives on, so the returned reference stays valid.
const std::vector<StateCase<JobFilter>>& JobStates() {
    static const std::vector<StateCase<JobFilter>> arr = {
        {"LastError", &JobFilter::SetLastErrorFilter},
        {"App", &JobFilter::SetAppFilter},
        {"Req", &JobFilter::SetReqFilter},
        {"JobIdBefore", &JobFilter::SetJobIdBeforeFilter},
        {"JobIdAfter", &JobFilter::SetJobIdAfterFilter},
        {"TrnIdBefore", &JobFilter::SetTrnIdBeforeFilter},
        {"TrnIdAfter", &JobFilter::SetTrnIdAfterFilter},
        {"StartBefore", &JobFilter::SetStartBeforeFilter},
        {"StartAfter", &JobFilter::SetStartAfterFilter},
        {"EndBefore", &JobFilter::SetEndBeforeFilter},
        {"EndAfter", &JobFilter::SetEndAfterFilter},
        {"AppContains", &JobFilter::SetAppContainsFilter},
        {"ReqContains", &JobFilter::SetReqContainsFilter},
        {"RequestId", &JobFilter::SetRequestIdFilter},
        {"Running", &JobFilter::SetRunningFilter},
        {"DurationMin", &JobFilter::SetDurationMinFilter},
        {"DurationMax", &JobFilter::SetDurationMaxFilter},
    };
    return arr;
}

// The same table for ReqFilter; the rule about adding a row for a new state setter holds here too.
const std::vector<StateCase<ReqFilter>>& ReqStates() {
    static const std::vector<StateCase<ReqFilter>> arr = {
        {"App", &ReqFilter::SetAppFilter},
        {"Req", &ReqFilter::SetReqFilter},
        {"SubmitBefore", &ReqFilter::SetSubmitBeforeFilter},
        {"SubmitAfter", &ReqFilter::SetSubmitAfterFilter},
        {"AppContains", &ReqFilter::SetAppContainsFilter},
        {"ReqContains", &ReqFilter::SetReqContainsFilter},
        {"Status", &ReqFilter::SetStatusFilter},
    };
    return arr;
}

// Every state alone, with FILTER_ONLY, FILTER_HIDE and a state value outside the enumeration,
// switches the filter on; ClearFilters switches it off again.
template <class Filter>
void ExpectEachStateActivates(const std::vector<StateCase<Filter>>& arrStates) {
    for (const StateCase<Filter>& c : arrStates) {
        for (FilterState e : {FILTER_ONLY, FILTER_HIDE, static_cast<FilterState>(-7)}) {
            // A fresh filter for each setter and state, so activity can come from that one call
            // alone. If the ASSERT fails it leaves just this helper, and the calling test still
            // goes on to the other filter class.
            Filter filter;
            ASSERT_EQ(filter.AreFiltersActive(), 0);
            c.set(filter, e);
            // Compares with 1, not merely with "not zero": an answer such as the count of active
            // criteria would pass here but an answer such as the state's own value would not.
            EXPECT_EQ(filter.AreFiltersActive(), 1) << c.pszName << " state " << e;
            filter.ClearFilters();
            EXPECT_EQ(filter.AreFiltersActive(), 0) << c.pszName;
        }
    }
}

TEST(FilterModel, EachStateAloneMakesTheFilterActive) {
    ExpectEachStateActivates(JobStates());
    ExpectEachStateActivates(ReqStates());
}

TEST(FilterModel, NewFilterIsInactiveWithEmptyListsAndZeroValues) {
    JobFilter job;
    EXPECT_EQ(job.AreFiltersActive(), 0);
    // The getters hand out pointers to the filter's own lists, so what is appended through them in
    // the later tests changes the filter itself.
    for (auto* pList :
         {job.GetOnlyAppList(), job.GetHideAppList(), job.GetOnlyReqList(), job.GetHideReqList()})
        EXPECT_TRUE(pList->isEmpty());
    EXPECT_EQ(job.GetLastErrorValue(), 0);
    EXPECT_EQ(job.GetJobIdBeforeValue(), 0u);
    EXPECT_EQ(job.GetEndAfterValue(), 0u);

    ReqFilter req;
    EXPECT_EQ(req.AreFiltersActive(), 0);
    for (auto* pList :
         {req.GetOnlyAppList(), req.GetHideAppList(), req.GetOnlyReqList(), req.GetHideReqList()})
        EXPECT_TRUE(pList->isEmpty());
    EXPECT_EQ(req.GetSubmitBeforeValue(), 0u);
}

// The state alone decides whether a criterion counts. Names and values are just its data, and
// filling them in must not switch it on.
TEST(FilterModel, ListsAndValuesAloneNeverActivate) {
    JobFilter job;
    job.GetOnlyAppList()->append(L"app");
    job.GetHideReqList()->append(L"req");
    job.SetJobIdBeforeValue(10);
    job.SetLastErrorValue(1);
    EXPECT_EQ(job.AreFiltersActive(), 0);

    job.SetAppFilter(FILTER_ONLY);  // an active criterion need not have names
    // The reverse direction: the criterion stays active after its list has been emptied, because
    // AreFiltersActive goes by the state and not by the entries.
    job.GetOnlyAppList()->clear();
    EXPECT_EQ(job.AreFiltersActive(), 1);

    ReqFilter req;
    req.GetOnlyReqList()->append(L"x");
    req.SetSubmitAfterValue(5);
    EXPECT_EQ(req.AreFiltersActive(), 0);
}

// ClearFilters resets states and nothing else. The stored values all differ from the zero of a new
// filter, so a reset of them would show, for example as 0 in place of 123456.
TEST(FilterModel, ClearFiltersKeepsListsAndValues) {
    JobFilter job;
    job.SetAppFilter(FILTER_HIDE);
    job.GetHideAppList()->append(L"Payroll");
    job.SetStartAfterFilter(FILTER_ONLY);
    job.SetStartAfterValue(123456);
    job.SetLastErrorFilter(FILTER_ONLY);
    job.SetLastErrorValue(-3);
    job.ClearFilters();
    EXPECT_EQ(job.GetAppFilter(), FILTER_OFF);
    EXPECT_EQ(job.GetStartAfterFilter(), FILTER_OFF);
    EXPECT_EQ(job.GetLastErrorFilter(), FILTER_OFF);
    EXPECT_EQ(job.InList(job.GetHideAppList(), L"Payroll"), 1);
    EXPECT_EQ(job.GetStartAfterValue(), 123456u);
    EXPECT_EQ(job.GetLastErrorValue(), -3);

    ReqFilter req;
    req.SetSubmitBeforeFilter(FILTER_ONLY);
    req.SetSubmitBeforeValue(99);
    req.GetOnlyAppList()->append(L"A");
    req.ClearFilters();
    EXPECT_EQ(req.GetSubmitBeforeFilter(), FILTER_OFF);
    EXPECT_EQ(req.GetSubmitBeforeValue(), 99u);
    EXPECT_EQ(req.HasEntries(req.GetOnlyAppList()), 1);
}

// A name matches when it equals a whole entry without regard to case. A null list or a null name
// is a plain "not found", not an error.
TEST(FilterModel, ListSearches) {
    JobFilter job;
    ReqFilter req;
    RWTValSlist<RWWString> names;
    names.append(L"ALPHA");
    names.append(L"Beta");
    // Holds an entry shorter than the name searched for, so that "alph" against "alpha" tests the
    // opposite direction from "alp" against "ALPHA". A comparison that stopped at the end of the
    // shorter text would pass one of the two and fail here.
    RWTValSlist<RWWString> prefixOnly;
    prefixOnly.append(L"alph");
    RWTValSlist<RWWString> empty;
    RWTValSlist<unsigned int> numbers;
    numbers.append(7);

    struct Case {
        const char* pszWhat;
        RWTValSlist<RWWString>* pList;
        const wchar_t* pszName;
        int nExpected;
    };
    const Case arrCases[] = {
        {"other case", &names, L"alpha", 1},
        {"second entry", &names, L"bEtA", 1},
        {"prefix of an entry", &names, L"alp", 0},
        {"entry is a prefix of the name", &prefixOnly, L"alpha", 0},
        {"empty list", &empty, L"alpha", 0},
        {"missing list", nullptr, L"alpha", 0},
        {"missing name", &names, nullptr, 0},
    };
    // Each case runs against both classes, so their searches are held to the same results.
    for (const Case& c : arrCases) {
        EXPECT_EQ(job.InList(c.pList, c.pszName), c.nExpected) << "JobFilter: " << c.pszWhat;
        EXPECT_EQ(req.InList(c.pList, c.pszName), c.nExpected) << "ReqFilter: " << c.pszWhat;
    }

    EXPECT_EQ(job.InList(&numbers, 7u), 1);
    EXPECT_EQ(job.InList(&numbers, 8u), 0);
    EXPECT_EQ(req.InList(&numbers, 7u), 1);
    EXPECT_EQ(req.InList(static_cast<RWTValSlist<unsigned int>*>(nullptr), 7u), 0);

    EXPECT_EQ(job.HasEntries(&empty), 0);
    EXPECT_EQ(job.HasEntries(&prefixOnly), 1);
    EXPECT_EQ(job.HasEntries(&numbers), 1);
    // The casts say which kind of list is meant; a bare nullptr would fit a text list as well as a
    // number list.
    EXPECT_EQ(req.HasEntries(static_cast<const RWTValSlist<RWWString>*>(nullptr)), 0);
    EXPECT_EQ(req.HasEntries(static_cast<const RWTValSlist<unsigned int>*>(nullptr)), 0);
}

// Copies the entries into a vector in list order, so that one comparison covers the contents, the
// count and the order.
std::vector<std::wstring> Names(RWTValSlist<RWWString>* pList) {
    std::vector<std::wstring> arr;
    for (const RWWString& s : *pList)
        arr.push_back(s.str());
    return arr;
}

// Each of the four lists gets different entries, so a copy that mixed two lists up would show. The
// hide list and the unused values are filled as well, because a copy must carry settings whose
// criterion is off. ExpectLikeJobSource repeats these values, so the two must be changed together.
JobFilter MakeJobSource() {
    JobFilter job;
    job.SetAppFilter(FILTER_ONLY);
    job.GetOnlyAppList()->append(L"a1");
    job.GetOnlyAppList()->append(L"a2");
    job.GetHideAppList()->append(L"h");
    job.GetOnlyReqList()->append(L"r");
    job.GetHideReqList()->append(L"x");
    job.SetTrnIdAfterFilter(FILTER_HIDE);
    job.SetTrnIdAfterValue(42);
    job.SetEndBeforeValue(777);
    return job;
}

// Called once right after copying and again after the source was edited; the second call is what
// shows that the lists are not shared.
void ExpectLikeJobSource(JobFilter& job) {
    EXPECT_EQ(job.GetAppFilter(), FILTER_ONLY);
    EXPECT_EQ(Names(job.GetOnlyAppList()), (std::vector<std::wstring>{L"a1", L"a2"}));
    EXPECT_EQ(Names(job.GetHideAppList()), (std::vector<std::wstring>{L"h"}));
    EXPECT_EQ(Names(job.GetOnlyReqList()), (std::vector<std::wstring>{L"r"}));
    EXPECT_EQ(Names(job.GetHideReqList()), (std::vector<std::wstring>{L"x"}));
    EXPECT_EQ(job.GetTrnIdAfterFilter(), FILTER_HIDE);
    EXPECT_EQ(job.GetTrnIdAfterValue(), 42u);
    EXPECT_EQ(job.GetEndBeforeValue(), 777u);
}

// Copy construction and assignment (the latter onto a target with settings of its own) give the
// same filter, and afterwards neither side sees the other's list edits.
TEST(FilterModel, CopiesAndAssignmentsAreDeepAndIndependent) {
    for (bool bAssign : {false, true}) {
        SCOPED_TRACE(bAssign ? "assignment" : "copy construction");
        JobFilter source = MakeJobSource();
        JobFilter target;
        // Settings that the source does not have. Assignment must replace them, not merge:
        // afterwards the last-error state is off and the list holds a1 and a2 without "stale".
        target.SetLastErrorFilter(FILTER_ONLY);
        target.GetOnlyAppList()->append(L"stale");
        JobFilter copied(source);
        if (bAssign)
            target = source;
        // Both objects exist in each round, but only the one made by the operation under test is
        // examined.
        JobFilter& copy = bAssign ? target : copied;
        ExpectLikeJobSource(copy);
        EXPECT_EQ(copy.GetLastErrorFilter(), FILTER_OFF);

        // Three kinds of edit: an added entry, a removed entry and a changed state. With shared
        // lists the copy would now show a1, a2, a3 and an empty hide list.
        source.GetOnlyAppList()->append(L"a3");
        source.GetHideAppList()->remove(L"h");
        source.SetAppFilter(FILTER_OFF);
        ExpectLikeJobSource(copy);

        // Independence in the other direction: emptying a list of the copy leaves the source's "r"
        // in place.
        copy.GetOnlyReqList()->clear();
        EXPECT_EQ(Names(source.GetOnlyReqList()), (std::vector<std::wstring>{L"r"}));
    }
}

TEST(FilterModel, ReqFilterCopiesAndAssignmentsAreDeepAndIndependent) {
    ReqFilter source;
    source.SetReqFilter(FILTER_HIDE);
    source.GetHideReqList()->append(L"label");
    source.SetSubmitAfterFilter(FILTER_ONLY);
    source.SetSubmitAfterValue(1000);

    ReqFilter copied(source);
    ReqFilter assigned;
    assigned.GetHideReqList()->append(L"stale");
    assigned = source;
    // From here on the source differs from both copies in a list and in a value, so the loop would
    // catch a copy that still looks at the source.
    source.GetHideReqList()->append(L"later");
    source.SetSubmitAfterValue(1);
    for (ReqFilter* p : {&copied, &assigned}) {
        EXPECT_EQ(p->GetReqFilter(), FILTER_HIDE);
        EXPECT_EQ(Names(p->GetHideReqList()), (std::vector<std::wstring>{L"label"}));
        EXPECT_EQ(p->GetSubmitAfterFilter(), FILTER_ONLY);
        EXPECT_EQ(p->GetSubmitAfterValue(), 1000u);
    }
    // Three objects came from one list. Clearing it in one must leave "label" in the other copy
    // and both "label" and "later" in the source, hence the 2 entries.
    assigned.GetHideReqList()->clear();
    EXPECT_EQ(Names(copied.GetHideReqList()), (std::vector<std::wstring>{L"label"}));
    EXPECT_EQ(source.GetHideReqList()->entries(), 2u);
}

// An assignment that emptied the target's lists before reading the source would destroy its own
// input here and lose a1 and a2. The reference makes both sides the same object.
TEST(FilterModel, SelfAssignmentKeepsTheSettings) {
    JobFilter job = MakeJobSource();
    JobFilter& alias = job;
    job = alias;
    ExpectLikeJobSource(job);
}

}  // namespace
