// The dashboard's JSON texts (see dashboard.h).
#include "host/dashboard.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "host/host_api.h"
#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "server/reply.h"
#include "server/slowlog.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

namespace {

// Builds the dashboard's JSON answers by appending to one string from start to end, with no
// document tree in between. A scoped writer opens an object when constructed and closes it when
// destroyed, so the nesting of C++ scopes is the nesting of the JSON. Three entry points at the
// end use the helpers above them: one snapshots the server figures and the slow log, one lists a
// page of keys, and one shows a slice of a single key. They read the shared keyspace and counters
// directly, so the caller's lock has to cover the whole call.
constexpr char kHexDigits[] = "0123456789abcdef";

// ---- JSON pieces -------------------------------------------------------------------

void append_quoted(std::string &out, std::string_view utf8) {
    out += '"';
    append_json_escaped(out, utf8);  // valid UTF-8 needs only the quote, backslash and controls escaped
    out += '"';
}

// The longest uint64_t has 20 digits, and the longest int64_t is a minus sign and 19 digits, so 24
// bytes hold either one with its terminator.
void append_u64(std::string &out, uint64_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, n);
    out += text;
}

void append_i64(std::string &out, int64_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, n);
    out += text;
}

// Members: `"name":` before each value, a comma before all but the first.
class json_members {
  public:
    // The opening brace is written here and the closing one by the destructor. A nested object
    // must therefore go out of scope before its parent names another member, or the braces and
    // commas interleave.
    explicit json_members(std::string &out) : out_(out) { out_ += '{'; }
    ~json_members() { out_ += '}'; }
    // A copy would write a second closing brace when destroyed.
    json_members(const json_members &) = delete;
    json_members &operator=(const json_members &) = delete;

    // Returns the output string itself, positioned just after the colon. The caller must append
    // exactly one JSON value to it before naming the next member; arrays and nested objects are
    // built this way.
    std::string &name(std::string_view member) {
        if (!first_) out_ += ',';
        first_ = false;
        append_quoted(out_, member);
        out_ += ':';
        return out_;
    }
    void u64(std::string_view member, uint64_t n) { append_u64(name(member), n); }
    void i64(std::string_view member, int64_t n) { append_i64(name(member), n); }
    void boolean(std::string_view member, bool b) { name(member) += b ? "true" : "false"; }
    void text(std::string_view member, std::string_view utf8) { append_quoted(name(member), utf8); }
    void bytes(std::string_view member, std::string_view b) { append_json_bytes(name(member), b); }

  private:
    std::string &out_;
    bool first_ = true;
};

// ---- the figures -------------------------------------------------------------------

void append_keys(json_members &o, const server_stats &s) {
    // Stays open until the function returns, so all that follows lands inside "keys" and its brace
    // closes before the caller adds another member.
    json_members keys(o.name("keys"));
    keys.u64("total", s.keys);
    keys.u64("expiring", s.expiring_keys);
    // Relies on the kind constants from TYPE_STRING to TYPE_ZSET being consecutive and on
    // keys_by_kind being indexed by them.
    for (uint32_t kind = TYPE_STRING; kind <= TYPE_ZSET; ++kind) keys.u64(kind_name(kind), s.keys_by_kind[kind]);
}

void append_command_log(json_members &o, const server_stats &s) {
    json_members log(o.name("command_log"));
    log.boolean("enabled", s.log_open);
    log.boolean("last_write_ok", aof_last_write_ok());
    log.boolean("failing", s.log_failing);
    log.i64("last_write_time", static_cast<int64_t>(aof_last_write_time()));
}

void append_slowlog_entry(std::string &out, const slowlog_entry &e) {
    json_members entry(out);
    entry.u64("id", e.id);
    entry.i64("time", e.unix_seconds);
    entry.i64("duration_us", e.duration_us);
    // This is the same string that entry writes to, so once the bracket is closed the next member
    // simply continues after it.
    std::string &args = entry.name("args");
    args += '[';
    for (size_t i = 0; i < e.args.size(); ++i) {
        if (i > 0) args += ',';
        append_json_bytes(args, e.args[i]);
    }
    args += ']';
    entry.bytes("client_addr", e.client_addr);
    entry.bytes("client_name", e.client_name);
}

void append_slowlog(json_members &o, std::optional<uint64_t> after_id) {
    const std::deque<slowlog_entry> &entries = slowlog_entries_locked();
    json_members log(o.name("slowlog"));
    // Counts the whole log, not the entries sent below, so it can exceed the size of the "entries"
    // array.
    log.u64("length", entries.size());
    log.i64("slower_than_us", slowlog_slower_than());
    log.i64("max_len", slowlog_max_len_locked());
    std::string &list = log.name("entries");
    list += '[';
    // Newest first: the entries a page already has end the list.
    size_t shown = std::min(entries.size(), kDashboardSlowlogEntries);
    // The search stops at the first id that is not newer, and its index becomes the count to send.
    // With ids 9, 8, 7, 6 and after_id 7 it stops at index 2, so 9 and 8 are sent. If none of the
    // capped entries is that old, the full capped count goes out.
    if (after_id)
        shown = static_cast<size_t>(std::find_if(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(shown),
                                                 [&](const slowlog_entry &e) { return e.id <= *after_id; }) -
                                    entries.begin());
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) list += ',';
        append_slowlog_entry(list, entries[i]);
    }
    list += ']';
}

// ---- the key browser ---------------------------------------------------------------

// The browser only looks: its reads put the hit and miss counts back as
// they were, so that looking at keys does not change the hit ratio shown.
class lookups_uncounted {
  public:
    // Reads through d at once, so d must not be null; callers check s_dict first.
    explicit lookups_uncounted(dict *d) : d_(d), hits_(d->hits), misses_(d->misses) {}
    // Runs on every way out of the scope, early returns and exceptions included. Hits counted by
    // anyone else in between would be lost too, which is why the lock has to span the object's
    // life.
    ~lookups_uncounted() {
        d_->hits = hits_;
        d_->misses = misses_;
    }
    lookups_uncounted(const lookups_uncounted &) = delete;
    lookups_uncounted &operator=(const lookups_uncounted &) = delete;

  private:
    dict *d_;
    uint64_t hits_, misses_;
};

void append_bytes_array(std::string &out, std::span<const dict_blob> items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        append_json_bytes(out, blob_view(items[i]));
    }
    out += ']';
}

// The page of a collection that starts at offset: [offset, offset + page).
struct element_page {
    uint64_t offset;
    uint64_t length;
    // Exclusive end, cut to the collection's length: with 2500 elements, offset 1000 ends at 2000
    // and offset 2000 ends at 2500.
    uint64_t end() const { return std::min(length, offset + uint64_t(kDashboardElements)); }
};

void append_list(std::string &out, std::string_view key, const element_page &page) {
    owned_blob_array items;
    // The range includes its last index, hence end() - 1. The offset test also keeps an empty
    // collection from turning that into 0 - 1; a page past the end gives an empty array.
    if (page.offset < page.length)
        list_range(s_dict, key, static_cast<int>(page.offset), static_cast<int>(page.end() - 1), items);
    append_bytes_array(out, items.items());
}

void append_set(std::string &out, std::string_view key, const element_page &page) {
    borrowed_blob_array items;
    // The offset serves as the scan's starting cursor. The cursor is not read afterwards, because
    // append_elements works out the next offset from page.end().
    uint64_t cursor = page.offset;
    if (page.offset < page.length) set_scan(s_dict, key, cursor, static_cast<int>(kDashboardElements), items);
    append_bytes_array(out, items.items());
}

void append_hash(std::string &out, std::string_view key, const element_page &page) {
    borrowed_blob_array pairs;
    uint64_t cursor = page.offset;
    if (page.offset < page.length) hash_scan(s_dict, key, cursor, static_cast<int>(kDashboardElements), pairs);
    const std::span<const dict_blob> items = pairs.items();
    out += '[';
    // Fields and values alternate in one flat array, so the index moves by two, and the i + 1 test
    // keeps the value read in bounds.
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (i > 0) out += ',';
        // Declared inside the loop body so that its closing brace is written before the next
        // round's comma.
        json_members pair(out);
        pair.bytes("field", blob_view(items[i]));
        pair.bytes("value", blob_view(items[i + 1]));
    }
    out += ']';
}

// Scores as the sorted-set commands answer them, in a string: "inf" and
// "-inf" are scores too, and JSON has no number for them.
void append_zset(std::string &out, std::string_view key, const element_page &page) {
    borrowed_blob_array members;
    score_array scores;
    if (page.offset < page.length)
        zset_range(s_dict, key, static_cast<int64_t>(page.offset), static_cast<int64_t>(page.end() - 1), false, members,
                   &scores);
    const std::span<const dict_blob> items = members.items();
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        json_members item(out);
        item.bytes("member", blob_view(items[i]));
        float_text_buf buf;
        // scores runs parallel to members, so one index serves both. buf is declared outside the
        // call because the returned text may point into it.
        item.text("score", float_text(scores.data[i], buf));
    }
    out += ']';
}

// A cut inside a UTF-8 sequence moves back to its start, so that a text
// value stays text from one chunk to the next.
size_t text_cut(std::string_view value, size_t from, size_t most) {
    size_t end = std::min(value.size(), from + most);
    // The tail needs no adjusting, and value[end] would lie past the last byte.
    if (end == value.size()) return end;
    // A UTF-8 sequence has at most three continuation bytes, so three steps reach its start.
    // Stopping at from + 1 keeps the chunk non-empty, so a client following "next" makes progress
    // even through binary data.
    for (int back = 0; back < 3 && end > from + 1 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80; ++back)
        --end;
    return end;
}

// Text a page can show as it is: UTF-8 with no control bytes but line
// breaks and tabs.
bool is_plain_text(std::string_view bytes) {
    const bool no_controls = std::none_of(bytes.begin(), bytes.end(), [](char ch) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare as below
        // 0x20 and non-ASCII text would count as binary.
        const auto byte = static_cast<unsigned char>(ch);
        return (byte < 0x20 && ch != '\n' && ch != '\r' && ch != '\t') || byte == 0x7f;
    });
    return no_controls && is_utf8(bytes);
}

void append_string(json_members &o, std::string_view key, uint64_t offset) {
    const outcome<std::string_view> value = string_get(s_dict, key);
    const std::string_view bytes = value.ok() ? value.value : std::string_view{};
    // substr throws when its start lies past the end, so a large offset is clamped; it then yields
    // an empty value with a null "next".
    const size_t from = std::min<uint64_t>(offset, bytes.size());
    const size_t end = text_cut(bytes, from, kDashboardStringBytes);
    const std::string_view chunk = bytes.substr(from, end - from);
    o.bytes("value", chunk);
    // Judged for this chunk alone, and separate from the hex form: a chunk holding a zero byte can
    // be valid UTF-8, and so be written as a string, yet still be marked binary.
    o.boolean("binary", !is_plain_text(chunk));
    if (end < bytes.size())
        o.u64("next", end);
    else
        o.name("next") += "null";
}

void append_elements(json_members &o, std::string_view key, uint32_t kind, const element_page &page) {
    std::string &out = o.name("elements");
    switch (kind) {
        case TYPE_LIST:
            append_list(out, key, page);
            break;
        case TYPE_HASH:
            append_hash(out, key, page);
            break;
        case TYPE_SET:
            append_set(out, key, page);
            break;
        // Sorted sets land here; strings do not, since the caller sends them to append_string.
        default:
            append_zset(out, key, page);
            break;
    }
    // For 2500 elements, successive pages answer 1000, then 2000, then null, which ends the walk.
    if (page.end() < page.length)
        o.u64("next", page.end());
    else
        o.name("next") += "null";
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length and the range its second byte must lie in (which
        // rules out overlong forms, surrogates and code points past U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They
        // fall through to the final else, as do stray continuation bytes and 0xF5 upwards.
        if (lead >= 0xC2 && lead <= 0xDF) {
            len = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3;
            if (lead == 0xE0) lo = 0xA0;
            // ED A0 80 would decode to U+D800, the first surrogate, so after 0xED the second byte
            // stops at 0x9F.
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Checked before any later byte is read, so a sequence cut off at the end of the input is
        // rejected rather than read past.
        if (bytes.size() - i < len) return false;
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < lo || second > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The bytes FF 0A become {"hex":"ff0a"}. One malformed sequence puts the entire string in hex; an
// empty string is valid UTF-8 and stays "".
void append_json_bytes(std::string &out, std::string_view bytes) {
    if (is_utf8(bytes)) return append_quoted(out, bytes);
    out += "{\"hex\":\"";
    for (char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 15];
    }
    out += "\"}";
}

std::string dashboard_data_json_locked(std::optional<uint64_t> slowlog_after_id) {
    const server_stats s = read_server_stats_locked();
    std::string out;
    out.reserve(4096);
    {
        // The inner block makes the destructor append the final brace before out is returned.
        // Without it the brace would be written after the return value was formed and could be
        // missing from the answer.
        json_members o(out);
        o.text("version", kLibraryVersion);
        o.i64("time_ms", current_time_ms());
        o.i64("uptime_ms", s.uptime_ms);
        o.u64("commands_processed", s.total_commands);
        o.u64("ops_per_sec", s.ops_per_sec);
        o.u64("keyspace_hits", s.hits);
        o.u64("keyspace_misses", s.misses);
        o.u64("evicted_keys", s.evicted_keys);
        o.u64("expired_keys", s.expired_keys);
        o.u64("used_memory", s.used_memory);
        o.u64("used_memory_rss", s.rss_bytes);
        o.u64("maxmemory", s.maxmemory_bytes);
        o.i64("connected_clients", s.connected_clients);
        o.i64("blocked_clients", s.blocked_clients);
        o.u64("total_connections", s.total_connections);
        append_keys(o, s);
        append_command_log(o, s);
        append_slowlog(o, slowlog_after_id);
    }
    return out;
}

std::string dashboard_scan_json_locked(std::string_view pattern, uint64_t cursor) {
    std::string out;
    if (s_dict == nullptr) return "{\"cursor\":0,\"keys\":[]}";
    lookups_uncounted quiet(s_dict);
    // The keys are copied before their kinds are looked up: a lookup may
    // remove a key that has just expired, and with it borrowed bytes.
    std::vector<std::string> keys;
    {
        borrowed_blob_array page;
        // The scan advances cursor in place, and that value is what the client sends back. A
        // failed scan answers 0, which ends the walk instead of inviting a retry from the same
        // place.
        if (keys_scan(s_dict, cursor, pattern, kDashboardScanPage, page, TYPE_NONE, kDashboardScanVisits) != result::ok)
            cursor = 0;
        for (const dict_blob &key : page.items()) keys.emplace_back(blob_view(key));
    }
    {
        json_members o(out);
        o.u64("cursor", cursor);
        std::string &list = o.name("keys");
        list += '[';
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) list += ',';
            json_members entry(list);
            entry.bytes("key", keys[i]);
            entry.text("type", key_type_name(s_dict, keys[i]));
        }
        list += ']';
    }
    return out;
}

std::optional<std::string> dashboard_key_json_locked(std::string_view key, uint64_t offset) {
    if (s_dict == nullptr) return std::nullopt;
    lookups_uncounted quiet(s_dict);
    const uint32_t kind = key_type(s_dict, key);
    if (kind == TYPE_NONE) return std::nullopt;
    // A negative length is raised to 0 first, since converting it to unsigned would give a huge
    // length and endless pages.
    const auto length = static_cast<uint64_t>(std::max<int64_t>(key_length(s_dict, key), 0));
    std::string out;
    {
        json_members o(out);
        o.bytes("key", key);
        o.text("type", kind_name(kind));
        o.i64("ttl_ms", key_pttl(s_dict, key));
        o.u64("memory", key_charge(s_dict, key));
        o.u64("length", length);
        // Echoes the offset as requested, even when it lies past the end and the content comes
        // back empty.
        o.u64("offset", offset);
        if (kind == TYPE_STRING)
            append_string(o, key, offset);
        else
            append_elements(o, key, kind, {offset, length});
    }
    return out;
}

}  // namespace tolve
