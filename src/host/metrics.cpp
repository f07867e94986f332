// The metrics page: one table names every metric, its type, its help text
// and where its value comes from, so a metric cannot lose its description.
#include "host/metrics.h"

#include <cstdint>
#include <cstdio>

#include "keyspace/keyspace.h"
#include "server/state.h"

namespace tolve {

namespace {

// Renders one server_stats snapshot as monitoring text. metrics_text walks the table in order and
// hands each row to append_metric, which calls the row's reader function on the snapshot;
// append_keys_by_kind and the build line follow separately because their samples carry a label,
// which a row cannot describe. Nothing here takes a lock or keeps state, so the figures are those
// the caller gathered beforehand.
enum class metric_type { counter, gauge };

// The strings go into the page unescaped, so a line break or backslash in help would upset the
// line-based format. The reader is a plain function pointer, so a lambda used for it cannot
// capture anything.
struct metric {
    const char *name;
    metric_type type;
    const char *help;
    uint64_t (*value)(const server_stats &);  // every figure is a whole number
};

// Row order is output order. The uptime row tests for a positive value before its cast, since a
// negative one would wrap to a huge unsigned number; the division drops the fraction, so 1999 ms
// gives 1.
constexpr metric kMetrics[] = {
    {"tolve_commands_processed_total", metric_type::counter,
     "Commands and HTTP requests processed since start or CONFIG RESETSTAT.",
     [](const server_stats &s) { return s.total_commands; }},
    {"tolve_keyspace_hits_total", metric_type::counter, "Key lookups that found their key.",
     [](const server_stats &s) { return s.hits; }},
    {"tolve_keyspace_misses_total", metric_type::counter, "Key lookups that did not find their key.",
     [](const server_stats &s) { return s.misses; }},
    {"tolve_keys", metric_type::gauge, "Keys in the keyspace, expired keys not yet removed included.",
     [](const server_stats &s) { return s.keys; }},
    {"tolve_expiring_keys", metric_type::gauge, "Keys that carry an expiry time.",
     [](const server_stats &s) { return s.expiring_keys; }},
    {"tolve_memory_used_bytes", metric_type::gauge, "Memory the keyspace accounts for, in bytes.",
     [](const server_stats &s) { return s.used_memory; }},
    {"tolve_memory_rss_bytes", metric_type::gauge, "Resident memory of the whole process, in bytes.",
     [](const server_stats &s) { return s.rss_bytes; }},
    {"tolve_memory_max_bytes", metric_type::gauge, "Memory limit of the keyspace in bytes; 0 means no limit.",
     [](const server_stats &s) { return s.maxmemory_bytes; }},
    {"tolve_evicted_keys_total", metric_type::counter, "Keys removed to stay within the memory limit.",
     [](const server_stats &s) { return s.evicted_keys; }},
    {"tolve_expired_keys_total", metric_type::counter, "Keys removed because their expiry time passed.",
     [](const server_stats &s) { return s.expired_keys; }},
    {"tolve_connected_clients", metric_type::gauge, "Client connections open now.",
     [](const server_stats &s) { return static_cast<uint64_t>(s.connected_clients); }},
    {"tolve_connections_received_total", metric_type::counter, "Client connections accepted since start.",
     [](const server_stats &s) { return s.total_connections; }},
    {"tolve_command_log_enabled", metric_type::gauge, "1 while a command log is written, else 0.",
     [](const server_stats &s) { return uint64_t{s.log_open}; }},
    {"tolve_command_log_failing", metric_type::gauge, "1 while writes to the command log fail, else 0.",
     [](const server_stats &s) { return uint64_t{s.log_failing}; }},
    {"tolve_uptime_seconds", metric_type::gauge, "Seconds since the server started.",
     [](const server_stats &s) { return static_cast<uint64_t>(s.uptime_ms > 0 ? s.uptime_ms / 1000 : 0); }},
};

void append_metric(std::string &out, const metric &m, const server_stats &s) {
    // The name is written three times and the help once. snprintf cuts longer text silently, which
    // would lose the closing newline and run the next metric into this one; the rows above need
    // less than half of this.
    char line[512];
    const char *type = m.type == metric_type::counter ? "counter" : "gauge";
    std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s %llu\n", m.name, m.help, m.name, type, m.name,
                  static_cast<unsigned long long>(m.value(s)));
    out += line;
}

// One series per kind, so that a query can sum them or pick one.
void append_keys_by_kind(std::string &out, const server_stats &s) {
    // Written once, ahead of the loop, because the samples below all belong to one metric name.
    out +=
        "# HELP tolve_keys_by_kind Keys in the keyspace by the kind of their value.\n"
        "# TYPE tolve_keys_by_kind gauge\n";
    // The kind constant is both loop counter and array index, so the kinds must stay consecutive;
    // one numbered above TYPE_ZSET would not appear until this bound moves. A kind with no keys
    // still gets its line, with 0.
    for (uint32_t kind = TYPE_STRING; kind <= TYPE_ZSET; ++kind) {
        char line[128];
        std::snprintf(line, sizeof line, "tolve_keys_by_kind{kind=\"%s\"} %llu\n", kind_name(kind),
                      static_cast<unsigned long long>(s.keys_by_kind[kind]));
        out += line;
    }
}

}  // namespace

std::string metrics_text(const server_stats &s) {
    std::string out;
    // Only a starting capacity to avoid regrowth; a longer page still fits.
    out.reserve(3072);
    for (const metric &m : kMetrics) append_metric(out, m, s);
    append_keys_by_kind(out, s);
    out += "# HELP tolve_build_info The library version, as the label.\n# TYPE tolve_build_info gauge\n";
    // The information sits in the label, so the sample value is a constant 1.
    out += "tolve_build_info{version=\"";
    out += kLibraryVersion;
    out += "\"} 1\n";
    return out;
}

}  // namespace tolve
