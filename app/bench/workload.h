// What tolve-bench sends and what it accepts back.
//
// A workload is either the SET/GET mix or a list of command templates.
// Every connection owns a request_source that writes its next request into
// an output buffer and returns the record the reply is later judged
// against, so judging needs no lookup beyond the connection's own queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench_options.h"
#include "reply_parser.h"

namespace tolve::bench {

enum class request_kind : uint8_t { set, get, command };

// One request on the wire, waiting for its reply.
struct sent_request {
    request_kind kind;
    int64_t key;      // key number, for checking a memcached VALUE line
    int64_t sent_ns;  // steady-clock time of sending
};

// One word of a command template: literal text with placeholders cut out.
struct template_piece {
    enum kind_t { literal, key, value, random } kind;
    std::string text;  // for literal
};
using template_word = std::vector<template_piece>;
using command_template = std::vector<template_word>;

// Splits a --command text into words (spaces separate, double quotes group,
// backslash escapes inside quotes) and cuts out __key__, __val__, __rand__.
// False with a message in error for an unterminated quote or no words.
bool parse_command_template(std::string_view text, command_template &out, std::string &error);

// Everything the sources of one run share: templates, the value bytes and,
// for sequential keys, the next key number.
struct workload {
    bench_options opt;
    std::vector<command_template> templates;
    std::string value;
    std::atomic<int64_t> next_key{0};

    // False with a message when a template does not parse.
    bool setup(const bench_options &options, std::string &error);
};

class request_source {
  public:
    request_source(workload &w, uint64_t seed);

    // Appends the next request to out; the caller stamps sent_ns.
    sent_request append_next(std::string &out);

  private:
    int64_t draw_key();
    uint64_t draw();
    void append_key(std::string &out, int64_t key) const;
    void append_davu_set_get(std::string &out, request_kind kind, int64_t key);
    void append_memcached(std::string &out, request_kind kind, int64_t key);
    void append_template(std::string &out, const command_template &t, int64_t key);

    workload &w_;
    uint64_t state_;
    uint64_t turn_ = 0;  // position in the mix cycle or the template list
    std::string word_;   // scratch for one expanded word
};

enum class verdict { ok, miss, error };

// Judges a DAVU reply to req. A miss is a GET that found no key; an error
// is an error reply or a reply of the wrong form (why says which).
verdict judge_davu_reply(const workload &w, const sent_request &req, const davu_reply &reply, std::string &why);
verdict judge_memcached_reply(const workload &w, const sent_request &req, const memcached_reply &reply,
                              std::string &why);

}  // namespace tolve::bench
