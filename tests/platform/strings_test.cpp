// The focus of this file is CString: formatting with wide %s, trimming, quoting and comparison,
// and the bounds of the growable arrays.
#include <gtest/gtest.h>

#include <string>

#include "histview/platform/strings.h"

namespace {

// Each row formats one kind of argument and compares the whole text. In "[%*s]" the width comes
// from the argument before the text, so 4 and "x" give three spaces and the x.
TEST(CStringFormat, ConversionsGiveTheirPrintfText) {
    const CString strName(L"name");
    const std::wstring wstr = L"std";
    struct Case {
        const char* pszWhat;
        CString strGot;
        const wchar_t* pszExpected;
    };
    // Returns the formatted string by value, so that each row of the table can build its result in
    // place. The arguments are taken by value too, so the CString and std::wstring rows pass
    // objects, not pointers.
    auto format = [](auto... args) {
        CString s;
        s.Format(args...);
        return s;
    };
    const Case arrCases[] = {
        {"wide pointer", format(L"[%s]", L"abc"), L"[abc]"},
        {"CString argument", format(L"%s=%d", strName, 42), L"name=42"},
        {"std::wstring argument", format(L"%s", wstr), L"std"},
        {"non-ASCII wide text", format(L"%s", L"\u00e9t\u00e9 \u65e5"), L"\u00e9t\u00e9 \u65e5"},
        {"unsigned", format(L"%u", 4294967295u), L"4294967295"},
        {"long", format(L"%ld", -1234567890123L), L"-1234567890123"},
        {"width and zero pad", format(L"%04u-%02u", 7u, 3u), L"0007-03"},
        {"left-justified text", format(L"[%-5s]", L"ab"), L"[ab   ]"},
        {"precision on text", format(L"[%.2s]", L"abcdef"), L"[ab]"},
        {"star width on text", format(L"[%*s]", 4, L"x"), L"[   x]"},
        {"wide character", format(L"%c%c", L'\u00e9', L'z'), L"\u00e9z"},
        {"explicit %ls stays", format(L"%ls", L"ok"), L"ok"},
        {"percent sign", format(L"100%% %s", L"sure"), L"100% sure"},
        {"SQL-like literal", format(L"JOB_NUMBER < %u and x = '%s'", 12u, L"a"),
         L"JOB_NUMBER < 12 and x = 'a'"},
    };
    for (const Case& c : arrCases)
        EXPECT_EQ(c.strGot.str(), std::wstring(c.pszExpected)) << c.pszWhat;
}

TEST(CStringFormat, TextsLongerThanTheFirstBufferAreComplete) {
    const std::wstring strLong(5000, L'q');
    CString s;
    s.Format(L"<%s>%d", strLong, 9);
    // 5000 letters plus "<", ">" and "9" make 5003. The closing characters also show that the end
    // of the text was not cut off.
    EXPECT_EQ(s.GetLength(), 5003);
    EXPECT_EQ(s.str(), L"<" + strLong + L">9");

    // Repeats the long text behind an existing prefix, which must survive the growth of the
    // string.
    CString strAppended(L"head:");
    strAppended.AppendFormat(L"%s", strLong);
    EXPECT_EQ(strAppended.str(), L"head:" + strLong);
}

TEST(CStringFormat, FormatReplacesAndAppendFormatAppends) {
    CString s(L"old");
    s.Format(L"%d", 1);
    EXPECT_EQ(s.str(), L"1");
    s.AppendFormat(L" and %d", 2);
    EXPECT_EQ(s.str(), L"1 and 2");
}

// A part that cannot be written is reported, never dropped in silence: a statement built from it
// would say something else.
TEST(CStringFormat, RejectedOrOverLongFormatFailsAndLeavesEarlierTextAlone) {
    CString s(L"kept");
    // The two calls fail differently: AppendFormat keeps what was there before, while Format,
    // which replaces the text, leaves the string empty.
    EXPECT_FALSE(s.AppendFormat(L"%"));  // a dangling conversion
    EXPECT_EQ(s.str(), L"kept");
    EXPECT_FALSE(s.Format(L"%"));
    EXPECT_TRUE(s.IsEmpty());

    // The two letters fewer make room for "<" and ">", so the formatted part is exactly
    // FORMAT_MAX_LENGTH long and still accepted. The limit applies to that part alone: with the 5
    // characters of "head:" the whole string is longer than it.
    const std::wstring strFits(CString::FORMAT_MAX_LENGTH - 2, L'q');
    CString strAtLimit(L"head:");
    EXPECT_TRUE(strAtLimit.AppendFormat(L"<%s>", strFits));
    EXPECT_EQ(strAtLimit.GetLength(), int(CString::FORMAT_MAX_LENGTH) + 5);

    // One character over the limit is enough to be refused.
    const std::wstring strTooLong(CString::FORMAT_MAX_LENGTH + 1, L'q');
    CString strOver(L"head:");
    EXPECT_FALSE(strOver.AppendFormat(L"%s", strTooLong));
    EXPECT_EQ(strOver.str(), L"head:");
    EXPECT_FALSE(strOver.Format(L" where x='%s'", strTooLong));
    EXPECT_TRUE(strOver.IsEmpty());
    // A failed call must not spoil the object for later ones.
    EXPECT_TRUE(strOver.Format(L"%d", 7));
}

// White space inside the text stays: "  a b " followed by the control characters loses only its
// right end or only its left end.
TEST(CStringTrim, RemovesEveryKindOfWhiteSpaceAtOneEnd) {
    struct Case {
        const wchar_t* pszIn;
        const wchar_t* pszRight;
        const wchar_t* pszLeft;
    };
    const Case arrCases[] = {
        {L"", L"", L""},
        {L"   ", L"", L""},
        {L"abc", L"abc", L"abc"},
        {L"  a b \t\r\n\v\f", L"  a b", L"a b \t\r\n\v\f"},
        {L"\t\nx", L"\t\nx", L"x"},
    };
    for (const Case& c : arrCases) {
        // Each end is trimmed on a string of its own, so neither result can influence the other.
        CString strRight(c.pszIn), strLeft(c.pszIn);
        // c refers to the array element itself, so the subtraction gives the index of the row.
        EXPECT_EQ(strRight.TrimRight().str(), c.pszRight) << "TrimRight, case " << (&c - arrCases);
        EXPECT_EQ(strLeft.TrimLeft().str(), c.pszLeft) << "TrimLeft, case " << (&c - arrCases);
    }
}

// Existing pairs get no special treatment: the three quotes in ''x' become six, four before the x
// and two after it.
TEST(CStringQuote, DoublesEverySingleQuote) {
    EXPECT_EQ(CString(L"").QuoteDoubled().str(), L"");
    EXPECT_EQ(CString(L"plain").QuoteDoubled().str(), L"plain");
    EXPECT_EQ(CString(L"O'Brien").QuoteDoubled().str(), L"O''Brien");
    EXPECT_EQ(CString(L"''x'").QuoteDoubled().str(), L"''''x''");
}

// Only the sign of a result is checked, not its size; zero means equal.
TEST(CStringCompare, CompareNoCaseOrdersWithoutRegardToCase) {
    EXPECT_EQ(CString(L"Alpha").CompareNoCase(L"aLPHA"), 0);
    EXPECT_EQ(CString(L"").CompareNoCase(L""), 0);
    EXPECT_LT(CString(L"alph").CompareNoCase(L"ALPHA"), 0);  // a prefix sorts first
    EXPECT_GT(CString(L"ALPHA").CompareNoCase(L"alph"), 0);
    EXPECT_LT(CString(L"abc").CompareNoCase(L"ABD"), 0);
    EXPECT_GT(CString(L"b").CompareNoCase(L"A"), 0);
    EXPECT_LT(CString(L"a").CompareNoCase(L"B"), 0);  // raw codes would say 'a' > 'B'
}

// The array holds 0 to 4. A count that runs past the end is cut short: RemoveAt(3, 99) removes 3
// and 4 and leaves 012. A start at 5, just past the last element, a negative start, and a zero or
// negative count all leave the array unchanged.
TEST(CTypedArray, RemoveAtIgnoresWhatLiesOutside) {
    auto make = [] {
        CUIntArray arr;
        for (UINT n = 0; n < 5; ++n)
            arr.Add(n);
        return arr;
    };
    // Writes each element as one digit, so a result compares as a short text. This holds only for
    // values from 0 to 9, which make() respects.
    auto contents = [](const CUIntArray& arr) {
        std::wstring s;
        for (UINT n : arr)
            s += static_cast<wchar_t>(L'0' + n);
        return s;
    };
    struct Case {
        int i, nCount;
        const wchar_t* pszLeft;
    };
    const Case arrCases[] = {
        {0, 1, L"1234"},  {4, 1, L"0123"},   {1, 2, L"034"},   {3, 99, L"012"},
        {5, 1, L"01234"}, {-1, 1, L"01234"}, {0, 0, L"01234"}, {2, -3, L"01234"},
    };
    for (const Case& c : arrCases) {
        // A fresh array for each row, because RemoveAt changes it.
        CUIntArray arr = make();
        arr.RemoveAt(c.i, c.nCount);
        EXPECT_EQ(contents(arr), c.pszLeft) << "RemoveAt(" << c.i << ", " << c.nCount << ")";
    }
}

}  // namespace
