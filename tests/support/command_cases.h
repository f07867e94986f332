// Table-driven protocol checks: a list of requests, each with the exact reply
// bytes expected, sent in order over one connection (so a table may build up
// state), plus small builders for expected reply bytes.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_client.h"

namespace tolve::test {

struct command_case {
    std::vector<std::string> args;
    std::string reply;
};

// Sends every case in order and compares the whole reply frame byte for byte.
inline void expect_replies(TestClient &c, std::span<const command_case> cases) {
    for (const command_case &k : cases) {
        std::string request;
        for (const std::string &a : k.args) request += "'" + a + "' ";
        SCOPED_TRACE(request);
        EXPECT_EQ(c.cmd(k.args), k.reply);
    }
}

inline std::string bulk(std::string_view s) {
    return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
inline std::string integer(long long v) { return ":" + std::to_string(v) + "\r\n"; }
inline std::string error(std::string_view text) { return "-" + std::string(text) + "\r\n"; }
inline std::string err(std::string_view text) { return "-ERR " + std::string(text) + "\r\n"; }
inline std::string wrong_args(std::string_view name) {
    return err("wrong number of arguments for '" + std::string(name) + "' command");
}
inline const std::string kOk = "+OK\r\n";
inline const std::string kNil2 = "$-1\r\n";
inline const std::string kNil3 = "_\r\n";
inline const std::string kEmptyBulk = "$0\r\n\r\n";
inline const std::string kWrongType = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";

// A number from an integer reply (":<n>\r\n"); 0 for anything else.
inline long long int_of(const std::string &reply) {
    return reply.size() > 1 && reply[0] == ':' ? std::stoll(reply.substr(1)) : 0;
}

}  // namespace tolve::test
