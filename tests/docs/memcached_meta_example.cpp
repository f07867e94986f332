// docs/memcached-meta.md's example session runs as printed: its request
// lines (and ms's data line) are sent to a server's memcached port, and the
// replies must be the lines printed between them, CAS numbers masked.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "memcached_peer.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// The first fenced block of the document.
std::string first_block(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const size_t open = text.find("```\n");
    const size_t close = text.find("```", open + 4);
    if (open == std::string::npos || close == std::string::npos) return "";
    return text.substr(open + 4, close - open - 4);
}

bool is_request(const std::string &line) {
    for (const char *name : {"mg", "ms", "md", "ma", "mn", "me"}) {
        const std::string n(name);
        if (line == n || line.rfind(n + " ", 0) == 0) return true;
    }
    return false;
}

TEST(MemcachedMetaDocument, TheExampleSessionRunsAsPrinted) {
    std::istringstream lines(first_block(TOLVE_DOCS_DIR "/memcached-meta.md"));
    std::string session;
    std::string printed;
    bool data_follows = false;
    for (std::string line; std::getline(lines, line);) {
        if (data_follows || is_request(line)) {
            session += line + "\r\n";
            data_follows = !data_follows && line.rfind("ms ", 0) == 0;
        } else {
            printed += line + "\r\n";
        }
    }
    ASSERT_FALSE(session.empty());
    TestServer server({.memcached = true});
    TextClient client(server.memcached_port());
    EXPECT_EQ(mask_numbers_after(client.exchange(session), " c"), mask_numbers_after(printed, " c"));
}

}  // namespace
}  // namespace tolve::test
