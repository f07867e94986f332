// Host inspection functions: list, describe, read, write and delete keys and
// read the statistics of the server's keyspace from any host thread.
//
// Each call holds s_mutex for its whole work, so it never sees a command of
// the worker half done. Results live in buffers of the calling thread,
// allocated on its first call and kept for the thread's life: two host
// threads never overwrite each other's text, and a pointer handed out stays
// valid until the same thread calls the same function again.
#include "host/host_api.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands/args.h"
#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "persistence/aof_sync.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

namespace {

constexpr const char *kEmptyList = "[]";
constexpr const char *kEmptyObject = "{}";
constexpr const char *kInvalidArguments = "Invalid key or value parameter";
constexpr const char *kLogWriteFailed = "Failed to write the command log";

// Room for a separator, the two quotes and the closing bracket.
constexpr size_t kKeyEntryFraming = 4;

// One function's result text on one thread: a fixed-size buffer allocated
// on first use, so threads that never call the function pay nothing.
template <size_t N>
class result_buffer {
  public:
    // Copies text in, cut to N - 1 bytes, and returns the terminated copy.
    const char *publish(std::string_view text) {
        if (!bytes_) bytes_ = std::make_unique<char[]>(N);
        const size_t n = std::min(text.size(), N - 1);
        std::memcpy(bytes_.get(), text.data(), n);
        bytes_[n] = '\0';
        return bytes_.get();
    }

  private:
    std::unique_ptr<char[]> bytes_;
};

thread_local result_buffer<kKeysJsonSize> t_keys_json;
thread_local result_buffer<kKeyInfoSize> t_key_info;
thread_local result_buffer<kValueSize> t_value;
thread_local result_buffer<kStatsJsonSize> t_stats_json;

}  // namespace

void append_json_escaped(std::string &out, std::string_view key) {
    for (char ch : key) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", byte);
                    out += code;
                } else {
                    out += ch;
                }
        }
    }
}

std::string keys_json_locked(std::string_view pattern) {
    if (s_dict == nullptr) return kEmptyList;
    borrowed_blob_array keys;
    keys_matching(s_dict, pattern, keys);

    std::string out = "[";
    std::string escaped;
    bool first = true;
    for (const dict_blob &key : keys.items()) {
        escaped.clear();
        append_json_escaped(escaped, blob_view(key));
        // A key that does not fit is left out; a shorter one later may fit.
        if (out.size() + escaped.size() + kKeyEntryFraming > kKeysJsonSize - 1) continue;
        if (!first) out += ',';
        out += '"';
        out += escaped;
        out += '"';
        first = false;
    }
    out += ']';
    return out;
}

std::string stats_json_locked() {
    const server_stats s = read_server_stats_locked();
    char text[kStatsJsonSize];
    std::snprintf(text, sizeof text,
                  "{\"ops_per_sec\":%" PRIu64 ",\"total_keys\":%" PRIu64 ",\"memory_used_bytes\":%" PRIu64
                  ",\"hits\":%" PRIu64 ",\"misses\":%" PRIu64 ",\"uptime\":%" PRId64
                  ",\"connected_clients\":%d,\"total_commands\":%" PRIu64 ",\"maxmemory\":%" PRIu64
                  ",\"evicted_keys\":%" PRIu64 ",\"version\":\"%s\",\"status\":\"running\"}",
                  s.ops_per_sec, s.keys, s.used_memory, s.hits, s.misses, s.uptime_ms / 1000, s.connected_clients,
                  s.total_commands, s.maxmemory_bytes, s.evicted_keys, kLibraryVersion);
    return text;
}

host_write host_store_locked(std::string_view key, std::string_view value, int32_t ttl_seconds) {
    if (!aof_accepts_writes()) return host_write::log_refused;
    if (keyspace_for_write_locked() == nullptr) return host_write::store_failed;
    if (!would_fit(s_dict, key, string_write(value.size()))) return host_write::too_large;
    // The expiry is fixed here once, so the log records the very time stored.
    const int64_t at_ms = ttl_seconds > 0 ? current_time_ms() + int64_t{ttl_seconds} * 1000 : 0;
    char *owned = stored_copy(value.data(), value.size());
    if (owned == nullptr && !value.empty()) return host_write::store_failed;
    if (!store_string(s_dict, key, owned, value.size(), at_ms)) return host_write::store_failed;

    if (at_ms > 0) {
        const std::string seconds = std::to_string(ttl_seconds);
        const std::string_view record[] = {"SET", key, value, "EX", seconds};
        log_command_with_expiry_locked(record, key, at_ms);
    } else {
        log_command_locked({"SET", key, value});
    }
    return aof_take_write_failure() ? host_write::log_failed : host_write::stored;
}

host_removal host_delete_locked(std::string_view key) {
    if (s_dict == nullptr) return host_removal::missing;
    if (!aof_accepts_writes()) return host_removal::log_refused;
    if (!key_delete(s_dict, key)) return host_removal::missing;
    log_command_locked({"DEL", key});
    return aof_take_write_failure() ? host_removal::log_failed : host_removal::removed;
}

}  // namespace tolve

using namespace tolve;

namespace {

// The log write of a change failed: the host learns it through the result
// and tolve_last_error instead of a success.
int log_failure() {
    set_last_error(kLogWriteFailed);
    return -1;
}

// The command log is failing: the change was refused and nothing changed.
int log_refusal() {
    set_last_error(kErrLogFailing.data());
    return -1;
}

}  // namespace

extern "C" {

TOLVE_API const char *tolve_get_keys_json(const char *pattern) {
    try {
        server_lock lock(s_mutex);
        return t_keys_json.publish(keys_json_locked(pattern ? pattern : "*"));
    } catch (...) {
        return kEmptyList;
    }
}

TOLVE_API const char *tolve_key_info(const char *key) {
    try {
        if (key == nullptr) return t_key_info.publish("");
        server_lock lock(s_mutex);
        const uint32_t kind = s_dict ? key_type(s_dict, key) : TYPE_NONE;
        const auto count = static_cast<int32_t>(s_dict ? key_length(s_dict, key) : 0);
        char text[kKeyInfoSize];
        std::snprintf(text, sizeof text, "%s %d", kind_name(kind), int(count));
        return t_key_info.publish(text);
    } catch (...) {
        return "";
    }
}

TOLVE_API const char *tolve_get_value(const char *key) {
    if (key == nullptr) return nullptr;
    try {
        server_lock lock(s_mutex);
        if (s_dict == nullptr) return nullptr;
        const outcome<std::string_view> value = string_get(s_dict, key);
        if (!value.ok() || value.value.empty()) return nullptr;
        // The value is handed out as a text: it ends at its first zero byte.
        const std::string_view bytes = value.value;
        return t_value.publish(bytes.substr(0, strnlen(bytes.data(), bytes.size())));
    } catch (...) {
        return nullptr;
    }
}

TOLVE_API int tolve_set_value(const char *key, const char *value, int ttl_seconds) {
    if (key == nullptr || value == nullptr) {
        set_last_error(kInvalidArguments);
        return -1;
    }
    try {
        server_lock lock(s_mutex);
        switch (host_store_locked(key, value, ttl_seconds)) {
            case host_write::stored:
                // Acknowledged only once on disk when the log syncs every write.
                return aof_commit_locked() ? 0 : log_failure();
            case host_write::too_large:
                set_last_error(kErrOom.data());
                return -1;
            case host_write::store_failed:
                return -1;
            case host_write::log_failed:
                return log_failure();
            case host_write::log_refused:
                return log_refusal();
        }
    } catch (...) {
    }
    return -1;
}

TOLVE_API int tolve_del_key(const char *key) {
    if (key == nullptr) return 0;
    try {
        server_lock lock(s_mutex);
        switch (host_delete_locked(key)) {
            case host_removal::removed:
                // Acknowledged only once on disk when the log syncs every write.
                return aof_commit_locked() ? 1 : log_failure();
            case host_removal::missing:
                return 0;
            case host_removal::log_failed:
                return log_failure();
            case host_removal::log_refused:
                return log_refusal();
        }
    } catch (...) {
    }
    return 0;
}

TOLVE_API const char *tolve_get_stats_json(void) {
    try {
        server_lock lock(s_mutex);
        return t_stats_json.publish(stats_json_locked());
    } catch (...) {
        return kEmptyObject;
    }
}

}  // extern "C"
