// The flag table of docs/operations.md against `tolve-server --help`: it
// lists every flag the program offers and no flag it does not have. (The
// README's shorter table has its own test beside the program's.)
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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

}  // namespace
