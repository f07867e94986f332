// docs/operations.md against the program and the server: its flag table
// lists every flag `tolve-server --help` offers and no other (the README's
// shorter table has its own test beside the program), and every line INFO
// reports is named on the page.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_server.h"

namespace {

std::string program_output(const std::string &command) {
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The flags the help text introduces: lines that start with "  --name".
std::set<std::string> help_flags() {
    std::set<std::string> flags;
    std::istringstream help(program_output(std::string(TOLVE_SERVER_PATH) + " --help"));
    const std::regex flag("^  (--[a-z][a-z-]*)");
    std::smatch m;
    for (std::string line; std::getline(help, line);)
        if (std::regex_search(line, m, flag)) flags.insert(m[1]);
    return flags;
}

// The flags of a document's table: rows that start with "| `--name".
std::set<std::string> table_flags(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::set<std::string> flags;
    const std::regex row("^\\| `(--[a-z][a-z-]*)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, row)) flags.insert(m[1]);
    return flags;
}

TEST(OperationsDocument, FlagTableListsExactlyTheFlagsOfTheProgram) {
    const std::set<std::string> offered = help_flags();
    ASSERT_GT(offered.size(), 3u) << "tolve-server --help listed no flags";
    const std::set<std::string> documented = table_flags(TOLVE_DOCS_DIR "/operations.md");
    for (const std::string &flag : offered) EXPECT_TRUE(documented.count(flag)) << "operations.md lacks " << flag;
    for (const std::string &flag : documented)
        EXPECT_TRUE(offered.count(flag)) << "operations.md lists " << flag << ", which tolve-server does not have";
}

TEST(OperationsDocument, NamesEveryInfoLine) {
    std::ifstream in(TOLVE_DOCS_DIR "/operations.md");
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(page.empty());
    tolve::test::LocalKeyspace keyspace;
    tolve::client c;
    std::istringstream report(tolve::test::run_command(c, {"INFO"}));
    int named = 0;
    for (std::string line; std::getline(report, line);) {
        const size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || line[0] == '$' || colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        ++named;
        EXPECT_NE(page.find("`" + name), std::string::npos) << "operations.md does not name the INFO line " << name;
    }
    EXPECT_GT(named, 10) << "INFO reported no lines";
}

}  // namespace
