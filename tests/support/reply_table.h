// Table-driven protocol exchanges: each row is one request and the exact
// reply bytes expected for it, run in order on one connection.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "test_client.h"

namespace tolve::test {

struct exchange {
    std::vector<std::string> request;
    std::string reply;
};

// Printable form of a request for failure messages (NUL and CR/LF escaped).
inline std::string describe(const std::vector<std::string> &request) {
    std::string out;
    for (const std::string &arg : request) {
        if (!out.empty()) out += ' ';
        for (char ch : arg) {
            if (ch == '\0') out += "\\0";
            else if (ch == '\r') out += "\\r";
            else if (ch == '\n') out += "\\n";
            else out += ch;
        }
    }
    return out;
}

inline void run_table(TestClient &client, std::span<const exchange> table) {
    for (const exchange &row : table) EXPECT_EQ(client.cmd(row.request), row.reply) << describe(row.request);
}

// Switches the connection to protocol version 3 (the HELLO reply is read
// and dropped).
inline void use_protocol3(TestClient &client) {
    const std::string hello = client.cmd({"HELLO", "3"});
    ASSERT_FALSE(hello.empty());
    ASSERT_NE(hello[0], '-') << hello;
}

}  // namespace tolve::test
