// Table-driven protocol checks: each row is one request and the exact reply
// bytes expected for it, sent in order over one connection (so a table may
// build up state), plus builders for expected reply bytes.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_client.h"

namespace tolve::test {

struct exchange {
    std::vector<std::string> request;
    std::string reply;
};

// The request as readable text for failure messages: arguments separated by
// spaces, bytes below 0x20 shown as \xNN, cut after 120 characters.
inline std::string describe(const std::vector<std::string> &request) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::string &arg : request) {
        if (!out.empty()) out += ' ';
        for (unsigned char ch : arg) {
            if (ch < 0x20) {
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

// Sends every row in order and compares each whole reply frame byte for byte.
inline void run_table(TestClient &client, std::span<const exchange> table) {
    for (const exchange &row : table)
        EXPECT_EQ(client.cmd(row.request), row.reply) << "request: " << describe(row.request);
}
inline void run_table(TestClient &client, std::initializer_list<exchange> table) {
    run_table(client, std::span<const exchange>(table.begin(), table.size()));
}

// Switches the connection to protocol 3 (HELLO 3, whose map reply is checked
// for its type byte only). Callers that must stop on failure wrap it in
// ASSERT_NO_FATAL_FAILURE.
inline void use_protocol3(TestClient &client) {
    const std::string hello = client.cmd({"HELLO", "3"});
    ASSERT_EQ(hello.substr(0, 1), "%") << hello;
}

// The protocol-3 bytes of a protocol-2 reply that holds no double, map or
// set: only the null forms differ ("$-1" and "*-1" become "_").
inline std::string as_protocol3(std::string reply) {
    for (std::string_view null2 : {"$-1\r\n", "*-1\r\n"})
        for (size_t at = reply.find(null2); at != std::string::npos; at = reply.find(null2, at + 3))
            reply.replace(at, null2.size(), "_\r\n");
    return reply;
}

// Runs a table that starts from an empty keyspace twice: as given in
// protocol 2, then, after FLUSHALL, in protocol 3 with as_protocol3 replies.
inline void run_table_in_both_protocols(TestClient &client, std::span<const exchange> table) {
    run_table(client, table);
    ASSERT_EQ(client.cmd({"FLUSHALL"}), "+OK\r\n");
    ASSERT_NO_FATAL_FAILURE(use_protocol3(client));
    for (const exchange &row : table)
        EXPECT_EQ(client.cmd(row.request), as_protocol3(row.reply)) << "protocol 3, request: " << describe(row.request);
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
// The ends of the signed 64-bit range, as a client spells them.
inline const std::string kInt64Min = "-9223372036854775808";
inline const std::string kInt64Max = "9223372036854775807";
inline const std::string kNotInteger = "-ERR value is not an integer or out of range\r\n";
inline const std::string kSyntax = "-ERR syntax error\r\n";
inline const std::string kOom = "-OOM command not allowed when used memory > 'maxmemory'.\r\n";

// A number from an integer reply (":<n>\r\n"); 0 for anything else.
inline long long int_of(const std::string &reply) {
    return reply.size() > 1 && reply[0] == ':' ? std::stoll(reply.substr(1)) : 0;
}

}  // namespace tolve::test
