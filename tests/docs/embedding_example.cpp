// The complete host program of docs/embedding.md, built from the document
// as printed (tests/CMakeLists.txt takes it out of the block opened with
// "```c host.c"), runs on
// a free port and prints exactly the two text blocks that follow it: its
// standard output, then its standard error with the document's port 7000.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_server.h"

namespace {

// The bodies of the ```text blocks that follow the host program's block.
std::vector<std::string> text_blocks_after_example(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<std::string> blocks;
    std::string line;
    bool after_example = false, inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            if (inside) {
                inside = false;
            } else if (line == "```c host.c") {
                after_example = true;
            } else if (line == "```text" && after_example) {
                inside = true;
                blocks.emplace_back();
            } else {
                if (after_example && !blocks.empty()) break;  // the example's output ends at other code
                inside = line != "```";
            }
            continue;
        }
        if (inside && !blocks.empty()) blocks.back() += line + "\n";
    }
    return blocks;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(EmbeddingDocument, TheHostProgramPrintsWhatTheDocumentShows) {
    const std::vector<std::string> expected = text_blocks_after_example(TOLVE_DOCS_DIR "/embedding.md");
    ASSERT_GE(expected.size(), 2u) << "the example needs its standard output and standard error blocks";

    tolve::test::TempDir dir;
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    const int port = tolve::test::pick_free_port();
    const std::string command =
        std::string("timeout 60 ") + TOLVE_EMBEDDING_HOST + " " + std::to_string(port) + " > " + out + " 2> " + err;
    ASSERT_EQ(std::system(command.c_str()), 0) << tolve::test::read_file(err);

    EXPECT_EQ(tolve::test::read_file(out), expected[0]);
    EXPECT_EQ(tolve::test::read_file(err), replace_all(expected[1], "7000", std::to_string(port)));
}

}  // namespace
