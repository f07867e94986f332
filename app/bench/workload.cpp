/*
 * Writes benchmark requests as wire bytes and judges the replies to them. Setup parses the command
 * texts once into pieces; each request then joins those pieces, or the SET/GET mix, with a key
 * number drawn for it. Sources hold a reference to the workload, so it must outlive them, and
 * setup must finish before they write requests. The sequential key counter is shared by the
 * sources, while the random state, the turn and the scratch word belong to each one. The key
 * number returned with a request lets the memcached judge rebuild the key it expects.
 */
#include "workload.h"

#include <charconv>

namespace tolve::bench {

// Works in two passes: the first splits the text into words and resolves quotes and escapes, the
// second cuts each word at its markers. Markers are thus found inside quoted words too. On failure
// out is left untouched, as it is cleared only after both error checks.
bool parse_command_template(std::string_view text, command_template &out, std::string &error) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (quoted) {
            if (ch == '"') {
                quoted = false;
            } else if (ch == '\\' && i + 1 < text.size()) {
                char next = text[++i];
                // Besides n, r and t, an escaped character stands for itself, which is how a quote
                // or backslash gets into a quoted word. Outside quotes a backslash is an ordinary
                // character.
                word += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
            } else {
                word += ch;
            }
        } else if (ch == ' ') {
            if (in_word) words.push_back(std::move(word));
            // The word has just been moved from, so it is cleared to a known state before reuse.
            word.clear();
            in_word = false;
        } else if (ch == '"') {
            // A quote counts as being in a word even before any character follows, so "" still
            // yields a word. Quotes may also open mid-word: a"b c"d is the one word ab cd.
            quoted = in_word = true;
        } else {
            word += ch;
            in_word = true;
        }
    }
    if (quoted) {
        error = "unterminated quote in command: " + std::string(text);
        return false;
    }
    if (in_word) words.push_back(std::move(word));
    if (words.empty()) {
        error = "empty command";
        return false;
    }
    static constexpr struct {
        std::string_view marker;
        template_piece::kind_t kind;
    } kMarkers[] = {
        {"__key__", template_piece::key}, {"__val__", template_piece::value}, {"__rand__", template_piece::random}};
    out.clear();
    for (const std::string &w : words) {
        template_word pieces;
        std::string_view rest = w;
        while (!rest.empty()) {
            size_t best = rest.size(), best_len = 0;
            template_piece::kind_t best_kind = template_piece::literal;
            for (const auto &m : kMarkers) {
                size_t at = rest.find(m.marker);
                // Keeps the marker that comes first in the rest of the word. A marker that is
                // absent gives npos, which is never below best.
                if (at < best) best = at, best_len = m.marker.size(), best_kind = m.kind;
            }
            // "user:__key__:x" is cut in two rounds: first best is 5 and best_len 7, giving the
            // literal "user:" and a key piece, then ":x" has no marker and goes in whole as the
            // last literal.
            if (best > 0) pieces.push_back({template_piece::literal, std::string(rest.substr(0, best))});
            if (best_len == 0) break;
            pieces.push_back({best_kind, {}});
            rest.remove_prefix(best + best_len);
        }
        if (pieces.empty()) pieces.push_back({template_piece::literal, {}});  // "" is an empty word
        out.push_back(std::move(pieces));
    }
    return true;
}

// Takes its own copy of the options. On failure the options are already replaced and the templates
// before the bad one are kept, so the workload is not ready for use.
bool workload::setup(const bench_options &options, std::string &error) {
    opt = options;
    templates.clear();
    for (const std::string &text : opt.commands) {
        command_template t;
        if (!parse_command_template(text, t, error)) return false;
        templates.push_back(std::move(t));
    }
    value.assign(size_t(opt.value_size), 'x');
    next_key = 0;
    return true;
}

request_source::request_source(workload &w, uint64_t seed) : w_(w), state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

// splitmix64: cheap, and different seeds give unrelated streams.
uint64_t request_source::draw() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Sequential order wraps at the keyspace: with 3 keys the numbers run 0, 1, 2, 0. The counter is
// shared, so sources split one sequence between them, and relaxed order is enough because nothing
// else is published through it. The keyspace must not be zero, as both branches divide by it.
int64_t request_source::draw_key() {
    if (w_.opt.order == key_order::sequential)
        return w_.next_key.fetch_add(1, std::memory_order_relaxed) % w_.opt.keyspace;
    return int64_t(draw() % uint64_t(w_.opt.keyspace));
}

namespace {

void append_decimal(std::string &out, uint64_t v) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(res.ptr - buf));
}

// Writes the length in bytes ahead of the data, so the data may hold any bytes. "hello" becomes
// "$5\r\nhello\r\n".
void append_bulk(std::string &out, std::string_view bytes) {
    out += '$';
    append_decimal(out, bytes.size());
    out += "\r\n";
    out += bytes;
    out += "\r\n";
}

void append_array_header(std::string &out, size_t count) {
    out += '*';
    append_decimal(out, count);
    out += "\r\n";
}

}  // namespace

void request_source::append_key(std::string &out, int64_t key) const {
    out += w_.opt.key_prefix;
    append_decimal(out, uint64_t(key));
}

void request_source::append_davu_set_get(std::string &out, request_kind kind, int64_t key) {
    // The key is built in the scratch word first because its length has to be written before it.
    word_.clear();
    append_key(word_, key);
    if (kind == request_kind::set) {
        out += "*3\r\n$3\r\nSET\r\n";
        append_bulk(out, word_);
        append_bulk(out, w_.value);
    } else {
        out += "*2\r\n$3\r\nGET\r\n";
        append_bulk(out, word_);
    }
}

void request_source::append_memcached(std::string &out, request_kind kind, int64_t key) {
    if (kind == request_kind::set) {
        out += "set ";
        append_key(out, key);
        // The two zeros are the flags and the expiry time, where zero means the item does not
        // expire. The byte count follows.
        out += " 0 0 ";
        append_decimal(out, w_.value.size());
        out += "\r\n";
        out += w_.value;
        out += "\r\n";
    } else {
        out += "get ";
        append_key(out, key);
        out += "\r\n";
    }
}

// Expands each word in full before writing it, since its length comes first. The same key number
// fills every __key__ of the request, while each __rand__ draws a new number from this source,
// also when keys are sequential.
void request_source::append_template(std::string &out, const command_template &t, int64_t key) {
    append_array_header(out, t.size());
    for (const template_word &pieces : t) {
        word_.clear();
        for (const template_piece &p : pieces) {
            switch (p.kind) {
                case template_piece::literal:
                    word_ += p.text;
                    break;
                case template_piece::key:
                    append_key(word_, key);
                    break;
                case template_piece::value:
                    word_ += w_.value;
                    break;
                case template_piece::random:
                    append_decimal(word_, draw() % uint64_t(w_.opt.keyspace));
                    break;
            }
        }
        append_bulk(out, word_);
    }
}

sent_request request_source::append_next(std::string &out) {
    // Drawn for templates without __key__ as well, so the sequential counter moves by one for each
    // request.
    int64_t key = draw_key();
    uint64_t turn = turn_++;
    if (!w_.templates.empty()) {
        append_template(out, w_.templates[turn % w_.templates.size()], key);
        return {request_kind::command, key, 0};
    }
    // The mix cycles through set_ratio SETs, then get_ratio GETs.
    uint64_t cycle = uint64_t(w_.opt.set_ratio + w_.opt.get_ratio);
    request_kind kind = turn % cycle < uint64_t(w_.opt.set_ratio) ? request_kind::set : request_kind::get;
    if (w_.opt.protocol == wire_protocol::memcached)
        append_memcached(out, kind, key);
    else
        append_davu_set_get(out, kind, key);
    return {kind, key, 0};
}

// Checks the error flag first, whatever the request was. A template command has no known reply
// form, so any reply that is not an error passes, null included.
verdict judge_davu_reply(const workload &w, const sent_request &req, const davu_reply &reply, std::string &why) {
    if (reply.is_error) {
        why = "error reply: " + std::string(reply.text);
        return verdict::error;
    }
    switch (req.kind) {
        case request_kind::set:
            if (reply.type == '+' && reply.text == "OK") return verdict::ok;
            why = "SET answered with a reply of type '" + std::string(1, reply.type) + "' instead of +OK";
            return verdict::error;
        case request_kind::get:
            if (reply.is_null) return verdict::miss;
            // Compares the length with the value written by SET, not the bytes.
            if (reply.type == '$' && reply.text.size() == w.value.size()) return verdict::ok;
            why = "GET answered with a reply of type '" + std::string(1, reply.type) + "' or a value of " +
                  std::to_string(reply.text.size()) + " bytes";
            return verdict::error;
        case request_kind::command:
            return verdict::ok;
    }
    return verdict::error;
}

verdict judge_memcached_reply(const workload &w, const sent_request &req, const memcached_reply &reply,
                              std::string &why) {
    if (reply.kind == memcached_reply::error) {
        why = "error reply: " + std::string(reply.line);
        return verdict::error;
    }
    if (req.kind == request_kind::set) {
        if (reply.kind == memcached_reply::status && reply.line == "STORED") return verdict::ok;
        why = "set answered with: " + std::string(reply.line);
        return verdict::error;
    }
    if (reply.kind == memcached_reply::miss) return verdict::miss;
    // Must spell the key just as append_key does. Comparing it catches a reply that belongs to
    // another request, which the length alone would not show.
    std::string expected = w.opt.key_prefix + std::to_string(req.key);
    if (reply.kind == memcached_reply::value && reply.key == expected && reply.data.size() == w.value.size())
        return verdict::ok;
    why = "get answered with: " + std::string(reply.line);
    return verdict::error;
}

}  // namespace tolve::bench
