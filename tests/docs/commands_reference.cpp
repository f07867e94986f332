// docs/commands.md against the command table: every command the server
// reports has exactly one entry, no entry names a command that does not
// exist, and each entry's facts line says what COMMAND says of it (the
// words a request holds and the flags). The facts come from the server's
// own COMMAND reply, so the reference follows the table, not a copy of it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_server.h"

using tolve::client;
using tolve::test::LocalKeyspace;
using tolve::test::run_command;

namespace {

// Reads the protocol-2 reply of COMMAND: an array of entries, each
// [name, arity, [flag words], first key, last key, step].
class CommandReply {
  public:
    explicit CommandReply(std::string bytes) : bytes_(std::move(bytes)) {}

    // The facts line the reference gives each command, keyed by upper-case
    // name.
    std::map<std::string, std::string> facts_lines() {
        std::map<std::string, std::string> lines;
        const long entries = header('*');
        for (long i = 0; i < entries; ++i) {
            EXPECT_EQ(header('*'), 6);
            std::string name = bulk();
            for (char &ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            const long arity = header(':');
            std::string flags;
            for (long f = header('*'); f > 0; --f) flags += (flags.empty() ? "" : ", ") + simple();
            for (int k = 0; k < 3; ++k) header(':');
            const std::string words =
                arity >= 0 ? "exactly " + std::to_string(arity) : "at least " + std::to_string(-arity);
            lines[name] = "Words: " + words + " · flags: " + (flags.empty() ? "none" : flags);
        }
        EXPECT_EQ(at_, bytes_.size()) << "bytes left after the last entry";
        return lines;
    }

  private:
    std::string line() {
        const size_t end = bytes_.find("\r\n", at_);
        if (end == std::string::npos) throw std::runtime_error("reply cut short");
        std::string text = bytes_.substr(at_, end - at_);
        at_ = end + 2;
        return text;
    }
    long header(char marker) {
        const std::string text = line();
        if (text.empty() || text[0] != marker) throw std::runtime_error("unexpected reply line: " + text);
        return std::stol(text.substr(1));
    }
    std::string simple() {
        const std::string text = line();
        return text.substr(1);
    }
    std::string bulk() {
        const long len = header('$');
        std::string text = bytes_.substr(at_, size_t(len));
        at_ += size_t(len) + 2;
        return text;
    }

    std::string bytes_;
    size_t at_ = 0;
};

struct Entry {
    std::string facts;  // the first non-empty line after the heading
    int count = 0;      // headings with this name
};

// Entries are the level-3 headings "### NAME".
std::map<std::string, Entry> reference_entries(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::map<std::string, Entry> entries;
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("### ", 0) == 0) {
            current = line.substr(4);
            ++entries[current].count;
        } else if (!current.empty() && !line.empty()) {
            if (entries[current].facts.empty()) entries[current].facts = line;
        }
    }
    return entries;
}

TEST(CommandReference, HasOneEntryPerCommandWithTheFactsOfTheTable) {
    LocalKeyspace keyspace;
    client c;
    const std::map<std::string, std::string> facts = CommandReply(run_command(c, {"COMMAND"})).facts_lines();
    ASSERT_FALSE(facts.empty());
    const std::map<std::string, Entry> entries = reference_entries(TOLVE_DOCS_DIR "/commands.md");

    for (const auto &[name, line] : facts) {
        const auto it = entries.find(name);
        if (it == entries.end()) {
            ADD_FAILURE() << "docs/commands.md has no entry \"### " << name << "\"";
            continue;
        }
        EXPECT_EQ(it->second.count, 1) << name << " has more than one entry";
        EXPECT_EQ(it->second.facts, line) << "the facts line of " << name << " differs from the command table";
    }
    for (const auto &[name, entry] : entries)
        EXPECT_TRUE(facts.count(name)) << "docs/commands.md has an entry for " << name << ", which is no command";
}

}  // namespace
