// Server lifecycle: the module state, start and stop, and the host control
// functions.
//
// Start builds everything under s_mutex (keyspace, log replay, log, socket)
// and launches the worker last; stop joins the worker first, without the
// lock, and then tears everything down under it. What survives a stop: the
// CONFIG table, the client id counter and the lock itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "persistence/aof_sync.h"
#include "persistence/rewrite.h"
#include "server/log.h"
#include "server/loop.h"
#include "server/registry.h"
#include "server/restore.h"
#include "server/slowlog.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

std::recursive_mutex s_mutex;
int s_port = 6379;
int s_listen_fd = -1;
int s_memcached_port = 0;
int s_memcached_listen_fd = -1;
size_t s_memcached_max_item_bytes = kDefaultMemcachedMaxItem;
std::atomic<int> s_running{0};
char s_password[256] = "";
char s_persist_file[512] = "";
dict *s_dict = nullptr;
int s_max_clients = kDefaultMaxClients;
size_t s_client_output_limit = kDefaultClientOutputLimit;
size_t s_client_input_limit = kDefaultClientInputLimit;

config_entry s_config[kConfigRows] = {
    {"maxmemory", ""},
    {"maxmemory-policy", "allkeys-lru"},
    {"appendonly", "no"},
    {"timeout", "0"},
    {"tcp-keepalive", "300"},
    {"databases", "1"},
    {"save", ""},
    {"loglevel", "notice"},
    {"dir", "./"},
    {"daemonize", "no"},
    {"pidfile", ""},
    {"requirepass", ""},
    {"tcp-backlog", "511"},
    {"auto-aof-rewrite-percentage", "100"},
    {"auto-aof-rewrite-min-size", "64mb"},
    {"lazyfree-lazy-eviction", "no"},
    {"maxclients", "128"},
    {"slowlog-log-slower-than", ""},  // filled at start from the settings in force
    {"slowlog-max-len", ""},
    {"appendfsync", "everysec"},  // kept equal to the policy in force
};

namespace {

// As the tcp-backlog row says; a burst of connects waits there until the
// loop takes it.
constexpr int kListenBacklog = 511;
constexpr int kDefaultPort = 6379;

char s_last_error[1024] = "";
std::thread s_thread;
// The IPv4 address to listen on, in network order; set by the host before a
// start (guarded by s_mutex).
in_addr_t s_bind_addr = htonl(INADDR_ANY);

template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
    std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

int fail(const char *text) {
    copy_text(s_last_error, text);
    return -1;
}

void close_listener() {
    if (s_listen_fd >= 0) ::close(s_listen_fd);
    s_listen_fd = -1;
    if (s_memcached_listen_fd >= 0) ::close(s_memcached_listen_fd);
    s_memcached_listen_fd = -1;
}

// The command log's writer and replay tell the operator what happens to the
// log through the library's log. Installed during static initialisation,
// before any start can replay or open a log.
const bool kCommandLogMessagesForwarded = (aof_set_message_sink(log_vmessage), true);

// The log rewrite learns which keys a record touches from the command table.
const bool kRewriteKnowsRecordKeys = (rewrite_set_record_keys(command_keys), true);

std::string bind_failure(int port, const char *cause) {
    return "Failed to bind to port " + std::to_string(port) + ": " + cause;
}

// A listening socket on the bind address and port, into *fd; on failure
// the failure text, else an empty one.
std::string listen_on(int port, int *fd) {
    // Ports are 16-bit; a larger number would silently bind another port.
    if (port > 65535) return bind_failure(port, "port out of range");
    // Non-blocking: the loop accepts until the backlog is empty.
    *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*fd < 0) return "Failed to create socket";
    int one = 1;
    ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = s_bind_addr;
    addr.sin_port = htons(uint16_t(port));
    if (::bind(*fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return bind_failure(port, std::strerror(errno));
    if (::listen(*fd, kListenBacklog) != 0) return "Failed to listen on socket";
    return {};
}

// Opens, binds and listens on the DAVU port and, when one is set, the
// memcached port; on failure returns the failure text, else an empty one.
std::string open_listener_locked() {
    std::string failure = listen_on(s_port, &s_listen_fd);
    if (failure.empty() && s_memcached_port > 0) failure = listen_on(s_memcached_port, &s_memcached_listen_fd);
    if (failure.empty() && !loop_open()) failure = "Failed to create socket";
    if (!failure.empty()) close_listener();
    return failure;
}

// A key that expires is logged as removed, so that a later replay meets the
// removal where it happened: a write that followed it (SETNX, APPEND, a new
// push) then finds the key gone, as it did when it was made.
void log_expired_key(void *, std::string_view key) {
    const std::string_view removal[] = {"DEL", key};
    aof_write_cmd(removal);
}

int start_locked(int maxmemory_mb) {
    if (s_dict != nullptr) dict_destroy(s_dict);
    s_dict = dict_create(maxmemory_mb);
    if (s_dict == nullptr) return fail("Failed to allocate in-memory dictionary");
    config_show_memory_limit_locked();
    std::snprintf(s_config[kConfigMaxClientsRow].value, sizeof s_config[0].value, "%d", s_max_clients);
    config_show_slowlog_settings_locked();
    slowlog_reset_locked();
    if (s_persist_file[0] != '\0') copy_text(s_config[2].value, "yes");
    clients_reset_locked();
    stats_reset_for_start_locked();

    aof_close();  // a log left open by an earlier start that failed later on
    if (s_persist_file[0] != '\0') {
        restore_from_command_log(s_persist_file);
        std::string why;
        if (!aof_open(s_persist_file, &why))
            return fail(("Failed to open command log '" + std::string(s_persist_file) + "': " + why).c_str());
        set_expiry_listener(s_dict, {log_expired_key, nullptr});
    }

    const std::string listen_failure = open_listener_locked();
    if (!listen_failure.empty()) {
        aof_close();
        return fail(listen_failure.c_str());
    }
    s_running = 1;
    return 0;
}

// The address the listening socket is bound to, as "a.b.c.d:port".
std::string listen_address() {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char host[INET_ADDRSTRLEN] = "0.0.0.0";
    if (::getsockname(s_listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(s_port);
}

// The start notice, written while the state it describes cannot change yet;
// it is sent once the worker runs.
std::string started_message_locked() {
    if (!log_enabled()) return {};
    const int32_t limit_mb = dict_maxmemory_mb(s_dict);
    const std::string limit = limit_mb > 0 ? std::to_string(limit_mb) + " MiB" : "none";
    const char *log_path = s_persist_file[0] != '\0' ? s_persist_file : "none";
    return "tolve " + std::string(kLibraryVersion) + " started: listening on " + listen_address() + ", memory limit " +
           limit + ", command log " + log_path;
}

}  // namespace

int memcached_port() { return s_memcached_listen_fd >= 0 ? s_memcached_port : 0; }

void config_show_memory_limit_locked() {
    const uint64_t bytes = s_dict != nullptr ? static_cast<uint64_t>(dict_maxmemory_mb(s_dict)) << 20 : 0;
    std::snprintf(s_config[0].value, sizeof s_config[0].value, "%llu", static_cast<unsigned long long>(bytes));
}

void config_show_slowlog_settings_locked() {
    std::snprintf(s_config[kConfigSlowlogSlowerThanRow].value, sizeof s_config[0].value, "%lld",
                  static_cast<long long>(slowlog_slower_than()));
    std::snprintf(s_config[kConfigSlowlogMaxLenRow].value, sizeof s_config[0].value, "%lld",
                  static_cast<long long>(slowlog_max_len_locked()));
}

void config_show_fsync_policy_locked() {
    config_store_locked(s_config[kConfigAppendFsyncRow], aof_fsync_policy_name(aof_fsync_policy_in_force()));
}

const char *config_get_locked(std::string_view name) {
    for (const config_entry &row : s_config)
        if (name.size() == std::strlen(row.name) && strncasecmp(row.name, name.data(), name.size()) == 0)
            return row.value;
    return nullptr;
}

void config_store_locked(config_entry &row, std::string_view value) {
    value = value.substr(0, sizeof row.value - 1);
    std::memcpy(row.value, value.data(), value.size());
    row.value[value.size()] = '\0';
}

void set_max_clients_locked(int max_clients) {
    if (max_clients >= 1) s_max_clients = max_clients;
}

dict *keyspace_for_write_locked() {
    if (s_dict == nullptr) s_dict = dict_create(0);
    return s_dict;
}

void set_last_error(const char *text) { copy_text(s_last_error, text); }

bool password_matches(std::string_view candidate) {
    // Every byte of the longer text is looked at, whatever the outcome, so the
    // time taken does not tell how much of a guess was right.
    std::string_view secret(s_password);
    size_t n = std::max(candidate.size(), secret.size());
    unsigned diff = candidate.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
        unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        diff |= unsigned(a ^ b);
    }
    return diff == 0;
}

}  // namespace tolve

using namespace tolve;

extern "C" {

TOLVE_API int tolve_server_start(int port, const char *password, int maxmemory_mb, const char *log_path) {
    if (s_running) return fail("Server is already running");
    std::string started;
    try {
        s_port = port < 1 ? kDefaultPort : port;
        copy_text(s_password, password);
        copy_text(s_persist_file, log_path);
        {
            server_lock lock(s_mutex);
            if (start_locked(maxmemory_mb) != 0) return -1;
            started = started_message_locked();
        }
        try {
            s_thread = std::thread(server_thread_func);
        } catch (const std::system_error &) {
            s_running = 0;
            server_lock lock(s_mutex);
            loop_close();
            close_listener();
            aof_close();
            return fail("Failed to create server worker thread");
        }
    } catch (const std::exception &) {
        s_running = 0;
        return fail("Failed to allocate in-memory dictionary");
    }
    s_last_error[0] = '\0';
    if (!started.empty()) log_message(TOLVE_LOG_NOTICE, "%s", started.c_str());
    return 0;
}

TOLVE_API int tolve_server_stop(void) {
    if (!s_running) return 0;
    s_running = 0;
    try {
        if (s_thread.joinable()) s_thread.join();
    } catch (const std::system_error &) {
        // Only a join from the worker itself fails; nothing can be torn down then.
        return 0;
    }
    loop_close();
    close_listener();
    int disconnected = 0;
    {
        server_lock lock(s_mutex);
        disconnected = clients_free_all_locked();
        aof_close();
        dict_destroy(s_dict);
        s_dict = nullptr;
        forget_stats_baseline_locked();
    }
    s_last_error[0] = '\0';
    log_message(TOLVE_LOG_NOTICE, "tolve stopped: port %d closed, %d client%s disconnected", s_port, disconnected,
                disconnected == 1 ? "" : "s");
    return 0;
}

TOLVE_API int tolve_set_bind_address(const char *address) {
    in_addr parsed{};
    if (address == nullptr || *address == '\0') {
        parsed.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, address, &parsed) != 1) {
        return fail("Invalid bind address: expected an IPv4 address such as 127.0.0.1");
    }
    server_lock lock(s_mutex);
    s_bind_addr = parsed.s_addr;
    return 0;
}

TOLVE_API int tolve_set_memcached_port(int port) {
    if (s_running) return fail("Server is already running");
    if (port < 0 || port > 65535) return fail("The memcached port must be 0 (off) or 1 to 65535");
    s_memcached_port = port;
    return 0;
}

TOLVE_API int tolve_set_memcached_max_item_mb(int limit_mb) {
    if (s_running) return fail("Server is already running");
    if (limit_mb < 1 || limit_mb > 512) return fail("The memcached item limit must be 1 to 512 MiB");
    s_memcached_max_item_bytes = size_t(limit_mb) << 20;
    return 0;
}

TOLVE_API int tolve_server_status(void) { return s_running; }

TOLVE_API int tolve_set_maxclients(int max_clients) {
    if (s_running) return fail("Server is already running");
    if (max_clients < 1) return fail("The client limit must be at least 1");
    server_lock lock(s_mutex);
    set_max_clients_locked(max_clients);
    return 0;
}

TOLVE_API int tolve_set_client_output_limit_mb(int limit_mb) {
    if (s_running) return fail("Server is already running");
    if (limit_mb < 0) return fail("The client output limit must not be negative");
    s_client_output_limit = size_t(limit_mb) << 20;
    return 0;
}

TOLVE_API int tolve_set_client_input_limit_mb(int limit_mb) {
    if (s_running) return fail("Server is already running");
    if (limit_mb < 1) return fail("The client input limit must be at least 1 MiB");
    s_client_input_limit = size_t(limit_mb) << 20;
    return 0;
}

TOLVE_API int tolve_set_log_fsync(const char *policy) {
    aof_fsync_policy chosen{};
    if (policy == nullptr || !aof_parse_fsync_policy(policy, &chosen))
        return fail("Unknown command-log fsync policy: expected always, everysec or no");
    server_lock lock(s_mutex);
    aof_set_fsync_policy_locked(chosen);
    config_show_fsync_policy_locked();
    return 0;
}

TOLVE_API const char *tolve_version(void) { return kLibraryVersion; }

TOLVE_API const char *tolve_last_error(void) { return s_last_error; }

}  // extern "C"
