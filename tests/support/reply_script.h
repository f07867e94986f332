// Table-driven protocol scripts: each step is one request and the exact
// reply bytes expected for it, run in order on one connection.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_client.h"

namespace tolve::test {

struct script_step {
    std::vector<std::string> request;
    std::string reply;
};

// The request as readable text for failure messages (bytes below 0x20
// shown as \xNN).
inline std::string describe_request(const std::vector<std::string> &request) {
    std::string out;
    for (const std::string &arg : request) {
        if (!out.empty()) out += ' ';
        for (unsigned char ch : arg) {
            if (ch < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out += "\\x";
                out += digits[ch >> 4];
                out += digits[ch & 15];
            } else {
                out += char(ch);
            }
        }
    }
    return out.size() > 120 ? out.substr(0, 120) + "..." : out;
}

inline void run_script(TestClient &client, const std::vector<script_step> &steps) {
    for (const script_step &step : steps)
        EXPECT_EQ(client.cmd(step.request), step.reply) << "request: " << describe_request(step.request);
}

// Switches the connection to protocol 3 (HELLO 3; its reply is skipped).
inline void use_protocol3(TestClient &client) {
    const std::string hello = client.cmd({"HELLO", "3"});
    ASSERT_FALSE(hello.empty());
    ASSERT_EQ(hello[0], '%') << hello;
}

}  // namespace tolve::test
