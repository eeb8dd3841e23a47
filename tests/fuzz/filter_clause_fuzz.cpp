// Fuzz target: filter clause construction. The bytes choose the criteria, their states and values
// and the names of the lists; the clause is then read back with a small SQL tokenizer. Property:
// quotes balance, every list name comes back as exactly one string literal equal to it, the only
// other literals are the fixed '0' of the last-error criterion and the time escapes, and nothing
// but column names, operators, numbers, "and"/"or" and parentheses lies between them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/probe.h"

namespace {

// A cursor over the fuzzer's input: each read takes from the front and lowers n. Reads past the
// end give 0 instead of failing, so an input of any length, even an empty one, drives a complete
// run.
struct Bytes {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() { return n ? (--n, *p++) : 0; }
    // Uses up to four bytes. The cast before the last shift keeps a byte of 128 or more from being
    // shifted into the sign bit of an int.
    unsigned Word() {
        return Byte() | Byte() << 8 | Byte() << 16 | static_cast<unsigned>(Byte()) << 24;
    }
    // Gives 0 to 11 characters, one input byte for each, and fewer if the input ends first. An
    // empty name is a valid result and must come back from the clause as an empty literal.
    std::wstring Name() {
        std::wstring s;
        for (size_t nLen = Byte() % 12; nLen > 0 && n; --nLen) {
            const uint8_t b = Byte();
            // Quotes, blanks, SQL punctuation and characters beyond ASCII, often.
            static const wchar_t kSpecial[] = L"'\"; -()={}%_\\\u00e9\u20ac";
            // Bytes below 64 pick from the special characters; the minus 1 leaves out the
            // terminating NUL, which would cut the name short at c_str(). With 15 characters in
            // the table, byte 30 gives index 0, the single quote. Byte 65 stands for itself, and
            // 250 to 255 give one character beyond Latin-1.
            s += b < 64 ? kSpecial[b % (sizeof(kSpecial) / sizeof(wchar_t) - 1)]
                        : static_cast<wchar_t>(b < 250 ? b : 0x4e2d);
        }
        return s;
    }
};

// The trap is what the fuzzer records as a finding; the reason is not printed and serves whoever
// reads the code or a stack trace. Callers rely on this never returning, since they index the
// token or character they have just checked without an else branch.
[[noreturn]] void Fail(const char* pszWhy) {
    __builtin_trap();
    (void)pszWhy;
}

// Tokens of the clause; string literals decoded.
struct Token {
    // TsOpen is the opening of a time escape, the brace together with "ts" and its blank; TsClose
    // is the closing brace.
    enum Kind { Word, Number, Literal, Op, Open, Close, TsOpen, TsClose } kind;
    std::wstring text;
};

// Splits the clause without any knowledge of its grammar, which is left to CheckStructure. A
// character that fits no branch, such as a semicolon or a minus sign, traps, so text that escaped
// from a literal is likely to be caught here already.
std::vector<Token> Tokenize(const std::wstring& s) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        const wchar_t c = s[i];
        if (c == L' ') {
            ++i;
        } else if (c == L'\'') {
            std::wstring lit;
            ++i;
            // A quote followed by another quote is one quote of the text; a quote followed by
            // anything else, or by the end, closes the literal. So 'a''b' decodes to a'b, and ''''
            // to a single quote.
            for (;;) {
                if (i >= s.size())
                    Fail("unterminated literal");
                if (s[i] == L'\'') {
                    if (i + 1 < s.size() && s[i + 1] == L'\'') {
                        lit += L'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                lit += s[i++];
            }
            out.push_back({Token::Literal, lit});
        } else if (c == L'(' || c == L')') {
            out.push_back({c == L'(' ? Token::Open : Token::Close, std::wstring(1, c)});
            ++i;
        } else if (c == L'{') {
            if (s.compare(i, 4, L"{ts ") != 0)
                Fail("brace that is not a time escape");
            out.push_back({Token::TsOpen, L"{ts"});
            i += 4;
        } else if (c == L'}') {
            out.push_back({Token::TsClose, L"}"});
            ++i;
        } else if (c == L'=' || c == L'<' || c == L'>') {
            std::wstring op(1, c);
            ++i;
            // Joins <>, <= and >= into one token, because CheckStructure expects exactly one
            // operator between column and value.
            if (i < s.size() && (s[i] == L'>' || s[i] == L'='))
                op += s[i++];
            out.push_back({Token::Op, op});
        } else if (c >= L'0' && c <= L'9') {
            std::wstring num;
            while (i < s.size() && s[i] >= L'0' && s[i] <= L'9')
                num += s[i++];
            out.push_back({Token::Number, num});
        } else if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_') {
            std::wstring w;
            while (i < s.size() &&
                   ((s[i] >= L'A' && s[i] <= L'Z') || (s[i] >= L'a' && s[i] <= L'z') ||
                    (s[i] >= L'0' && s[i] <= L'9') || s[i] == L'_'))
                w += s[i++];
            out.push_back({Token::Word, w});
        } else {
            Fail("stray character outside a literal");
        }
    }
    return out;
}

// The comparison is exact, case included. A column that the clause builder starts to use has to be
// added here, or correct clauses will trap.
bool IsColumn(const std::wstring& w) {
    for (const wchar_t* p :
         {L"JDName", L"RequestLabel", L"Request_Label", L"JOB_NUMBER", L"Transaction_Number",
          L"LastError", L"StartTime", L"EndTime", L"SUBMIT_TIME"})
        if (w == p)
            return true;
    return false;
}

// Checks the structure: term (and|or term)*, a term being "( term ... )" or
// column op (literal | number | {ts literal}).
void CheckStructure(const std::vector<Token>& t, std::multiset<std::wstring>& names,
                    bool bExpectLastError) {
    size_t i = 0;
    int nDepth = 0;
    // The checker alternates between two positions: before a term, where an opening parenthesis or
    // a column may come, and after one, where a closing parenthesis, "and" or "or" may come. This
    // is why "()" and two terms in a row both fail.
    bool bWantTerm = true;
    while (i < t.size()) {
        if (bWantTerm) {
            if (t[i].kind == Token::Open) {
                ++nDepth;
                ++i;
                continue;
            }
            if (t[i].kind != Token::Word || !IsColumn(t[i].text))
                Fail("a term that does not start with a column");
            const std::wstring& col = t[i].text;
            if (i + 2 >= t.size() + 0 && i + 2 > t.size())
                Fail("short term");
            if (i + 1 >= t.size() || t[i + 1].kind != Token::Op)
                Fail("column without operator");
            i += 2;
            if (i >= t.size())
                Fail("operator without value");
            if (t[i].kind == Token::Literal) {
                // The last-error criterion is compared with a fixed literal that is not a list
                // name, so it must not be looked up in names, and it is accepted only when the
                // criterion is on.
                if (col == L"LastError") {
                    if (t[i].text != L"0" || !bExpectLastError)
                        Fail("unexpected last-error literal");
                } else {
                    auto it = names.find(t[i].text);
                    if (it == names.end())
                        Fail("a literal that is not one of the names");
                    // Erasing by iterator strikes off a single copy. A name that was added twice
                    // therefore has to appear twice in the clause, and a third appearance traps.
                    names.erase(it);
                }
                ++i;
            } else if (t[i].kind == Token::Number) {
                ++i;
            } else if (t[i].kind == Token::TsOpen) {
                // A time escape is three tokens: opening, literal, closing. The 19 characters are
                // the length of a "YYYY-MM-DD HH:MM:SS" text.
                if (i + 2 >= t.size() || t[i + 1].kind != Token::Literal ||
                    t[i + 2].kind != Token::TsClose || t[i + 1].text.size() != 19)
                    Fail("malformed time escape");
                i += 3;
            } else {
                Fail("no value");
            }
            bWantTerm = false;
        } else {
            if (t[i].kind == Token::Close) {
                if (--nDepth < 0)
                    Fail("unbalanced parenthesis");
                ++i;
                continue;
            }
            if (t[i].kind != Token::Word || (t[i].text != L"and" && t[i].text != L"or"))
                Fail("stray token between terms");
            ++i;
            bWantTerm = true;
        }
    }
    // After a final "and" or "or" a term is still wanted, which is an error. The empty clause also
    // ends in that state but is allowed, since it is what a filter without criteria gives.
    if (nDepth != 0 || (bWantTerm && !t.empty()))
        Fail("clause ends inside a term or group");
    if (!names.empty())
        Fail("a name is missing from the clause");
}

// One view serves all runs of the process, as the initializer runs once. The environment has to be
// set before the constructor, so that neither a configuration nor ODBC data sources of the machine
// are picked up.
CJobAbstraction* View() {
    static CJobAbstraction* p = [] {
        setenv("HISTVIEW_CONFIG", "/nonexistent/histview-fuzz.toml", 1);
        setenv("ODBCINI", "/nonexistent/odbc.ini", 1);
        setenv("ODBCSYSINI", "/nonexistent", 1);
        return new CJobAbstraction;  // no database: the constructor falls back and fails quietly
    }();
    return p;
}

}  // namespace

// The order of the reads below is the input format: adding or moving one changes what the saved
// inputs of a corpus mean. While the filter is filled, names collects the literals expected in the
// clause, and the tokenizer and structure check then compare the two.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes b{data, size};
    CJobAbstraction& v = *View();
    const bool bJob = b.Byte() & 1;
    std::multiset<std::wstring> names;
    // Spreads up to four names over the two lists and notes those the clause must contain. A state
    // that is neither FILTER_OFF nor FILTER_ONLY is taken to select the hide list.
    auto fillList = [&](RWTValSlist<RWWString>* pOnly, RWTValSlist<RWWString>* pHide,
                        FilterState e) {
        for (int k = b.Byte() % 5; k > 0; --k) {
            std::wstring s = b.Name();
            const bool bOnly = b.Byte() & 1;
            (bOnly ? pOnly : pHide)->append(RWWString(s.c_str()));
            // Only the list that the state selects reaches the clause.
            if (e != FILTER_OFF && (e == FILTER_ONLY) == bOnly)
                names.insert(s);
        }
    };
    // Gives 0 to 3, four values for the three named states, so the builder also meets a state that
    // is none of them.
    auto state = [&] { return static_cast<FilterState>(b.Byte() % 4); };
    CString strClause;
    int nResult;
    bool bLastError = false;
    if (bJob) {
        JobFilter f;
        f.SetAppFilter(state());
        // The state must be set before this call, because fillList gets it back from the filter to
        // decide which names to expect.
        fillList(f.GetOnlyAppList(), f.GetHideAppList(), f.GetAppFilter());
        f.SetReqFilter(state());
        fillList(f.GetOnlyReqList(), f.GetHideReqList(), f.GetReqFilter());
        f.SetJobIdBeforeFilter(state());
        f.SetJobIdBeforeValue(b.Word());
        f.SetJobIdAfterFilter(state());
        f.SetJobIdAfterValue(b.Word());
        f.SetTrnIdBeforeFilter(state());
        f.SetTrnIdBeforeValue(b.Word());
        f.SetTrnIdAfterFilter(state());
        f.SetTrnIdAfterValue(b.Word());
        f.SetLastErrorFilter(state());
        // The cast lets negative error numbers through: a word with all bits set becomes -1.
        f.SetLastErrorValue(static_cast<int>(b.Word()));
        // Permits the fixed literal but does not demand it; a missing last-error term is not
        // noticed by the check.
        bLastError = f.GetLastErrorFilter() != FILTER_OFF;
        f.SetStartBeforeFilter(state());
        f.SetStartBeforeValue(b.Word());
        f.SetStartAfterFilter(state());
        f.SetStartAfterValue(b.Word());
        f.SetEndBeforeFilter(state());
        f.SetEndBeforeValue(b.Word());
        f.SetEndAfterFilter(state());
        f.SetEndAfterValue(b.Word());
        nResult = CJobAbstractionProbe::ConstructJobFilter(v, strClause, &f);
        if (!f.AreFiltersActive() && !strClause.IsEmpty())
            Fail("inactive filter gave a clause");
    } else {
        ReqFilter f;
        f.SetAppFilter(state());
        fillList(f.GetOnlyAppList(), f.GetHideAppList(), f.GetAppFilter());
        f.SetReqFilter(state());
        fillList(f.GetOnlyReqList(), f.GetHideReqList(), f.GetReqFilter());
        f.SetSubmitBeforeFilter(state());
        f.SetSubmitBeforeValue(b.Word());
        f.SetSubmitAfterFilter(state());
        f.SetSubmitAfterValue(b.Word());
        // bLastError stays false on this path, so a last-error literal in a request clause traps.
        nResult = CJobAbstractionProbe::ConstructReqFilter(v, strClause, &f);
    }
    if (nResult != 1)
        Fail("a build with a filter failed");
    const std::vector<Token> tokens = Tokenize(strClause.str());
    CheckStructure(tokens, names, bLastError);
    return 0;
}
