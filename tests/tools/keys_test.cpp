// The viewer's key table against the manual's key table: a key bound but not documented, or
// documented but not bound, is a fault of one of them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "shared/text.h"
#include "viewer/keys.h"

namespace {

// The key names of the first cell of each row of the manual's table under "| Key | Does |":
// names in backticks, and the words around them that are no separators ("or", "then").
std::set<std::string> DocumentedKeys() {
    std::ifstream in(std::string(HISTVIEW_SOURCE_DIR) + "/docs/VIEWER.md");
    std::set<std::string> keys;
    bool bInTable = false;
    const std::regex name(R"(`([^`]+)`|mouse wheel|[A-Za-z][A-Za-z0-9-]*)");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| Key | Does |", 0) == 0) {
            bInTable = true;
            continue;
        }
        if (!bInTable || line.rfind("|---", 0) == 0)
            continue;
        if (line.rfind("| ", 0) != 0)
            break;
        const std::string strCell = line.substr(2, line.find(" |", 1) - 2);
        for (std::sregex_iterator it(strCell.begin(), strCell.end(), name), end; it != end; ++it) {
            const std::string s = (*it)[1].matched ? (*it)[1].str() : it->str();
            if (s != "or" && s != "then")
                keys.insert(s);
        }
    }
    return keys;
}

TEST(ViewerKeys, TableAndManualNameTheSameKeys) {
    const std::set<std::string> documented = DocumentedKeys();
    ASSERT_FALSE(documented.empty()) << "no key table in docs/VIEWER.md";
    std::set<std::string> bound;
    for (const auto& b : histview_cli::KeyTable())
        for (const auto& k : b.arrKeys)
            bound.insert(histview_cli::Narrow(k.pszName));
    for (const auto& s : bound)
        EXPECT_TRUE(documented.count(s)) << "bound, not in docs/VIEWER.md: " << s;
    for (const auto& s : documented)
        EXPECT_TRUE(bound.count(s)) << "in docs/VIEWER.md, not bound: " << s;
}

// A key bound twice would reach only its first action; the help would list it under both.
TEST(ViewerKeys, EachKeyHasOneAction) {
    std::set<std::pair<bool, unsigned>> seen;
    for (const auto& b : histview_cli::KeyTable())
        for (const auto& k : b.arrKeys)
            EXPECT_TRUE(seen.insert({k.bFunction, k.nCode}).second)
                << histview_cli::Narrow(k.pszName) << " is bound twice";
}

}  // namespace
