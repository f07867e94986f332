// The server's module state: the lock, the start parameters, the keyspace,
// the client table and the CONFIG table.
//
// Each global names the one file that writes it; every other file only reads
// it, and changes it, where it must, through a function of that file. The
// statistics counters are in server/stats.h, the reply buffer in
// server/reply.h.
//
// Threads and the lock: the worker thread runs every handler. s_mutex (a
// recursive mutex) guards s_dict, s_clients and the statistics; take it with
// a server_lock guard object, never with bare lock/unlock calls. Functions
// whose name ends in _locked expect the caller to hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "tolve.h"

namespace tolve {

struct client;

// The release of this library, as tolve_version() and HELLO report it.
inline constexpr char kLibraryVersion[] = "1.3.2";
// The release the INFO report and the HTTP status page name. They keep the
// number of the release whose report formats they still follow: scripts and
// dashboards that parse them compare this text, so it moves with those
// formats rather than with every library release.
inline constexpr char kReportVersion[] = "1.3.1";

// ---- the lock and the start parameters (written by lifecycle.cpp) -----------

extern std::recursive_mutex s_mutex;
using server_lock = std::lock_guard<std::recursive_mutex>;

extern int s_port;
extern int s_listen_fd;
// The memcached text protocol's port (0: not served) and its listener.
extern int s_memcached_port;
extern int s_memcached_listen_fd;
// The port memcached clients reach now: s_memcached_port while its
// listener is open, else 0.
int memcached_port();
// Data blocks longer than this are refused ("object too large").
inline constexpr size_t kDefaultMemcachedMaxItem = size_t{1} << 20;
extern size_t s_memcached_max_item_bytes;
// Written by the host thread, read by the worker once per pass.
extern std::atomic<int> s_running;
extern char s_password[256];
extern char s_persist_file[512];

// ---- the keyspace (written by lifecycle.cpp) ----------------------------------

extern dict *s_dict;

// s_dict, created without a memory limit when there is none yet (a host
// write before the first start or after a stop); null when that fails.
dict *keyspace_for_write_locked();

// ---- the client table (written by loop.cpp) -----------------------------------

// Slots 0 .. s_client_count - 1 are in use, live records in accept order;
// the table grows as connections arrive, up to s_max_clients.
extern std::vector<client *> s_clients;
extern int s_client_count;
extern uint64_t s_next_client_id;  // the last id handed out; never reset

// Closes and frees every client record (stop); returns how many were still
// connected.
int clients_free_all_locked();
// Start: the table begins empty.
void clients_reset_locked();

// ---- limits (written by lifecycle.cpp) ----------------------------------------

// Connections served at once unless the host sets another limit before start.
inline constexpr int kDefaultMaxClients = 128;
// Unsent reply bytes a client may hold before it is closed, unless the host
// sets another limit before start.
inline constexpr size_t kDefaultClientOutputLimit = size_t{256} << 20;
// Bytes a client's input buffer may grow to (its terminating NUL included)
// unless the host sets another limit before start.
inline constexpr size_t kDefaultClientInputLimit = size_t{512} << 20;
// Unsent reply bytes a connection that must still authenticate may leave
// waiting before it is closed.
inline constexpr size_t kPreAuthOutputLimit = 64 * 1024;

extern int s_max_clients;
extern size_t s_client_output_limit;  // bytes; 0 = no limit
extern size_t s_client_input_limit;   // bytes an input buffer may hold

// CONFIG SET maxclients: a new limit for the next connections (at least 1).
void set_max_clients_locked(int max_clients);

// ---- the CONFIG table (written by lifecycle.cpp) ------------------------------

struct config_entry {
    const char *name;
    char value[256];
};
inline constexpr int kConfigRows = 20;
inline constexpr int kConfigMaxClientsRow = 16;  // "maxclients": the limit in force
// "slowlog-log-slower-than" and "slowlog-max-len": the slow-command log's
// settings in force.
inline constexpr int kConfigSlowlogSlowerThanRow = 17;
inline constexpr int kConfigSlowlogMaxLenRow = 18;
// "appendfsync": the command log's fsync policy in force.
inline constexpr int kConfigAppendFsyncRow = 19;

extern config_entry s_config[kConfigRows];

const char *config_get_locked(std::string_view name);  // null when the row does not exist
// Stores value (cut to fit) as the text of row, a row of s_config.
void config_store_locked(config_entry &row, std::string_view value);
// Writes the keyspace's memory limit, in bytes, into the "maxmemory" row.
void config_show_memory_limit_locked();
// Writes the slow-command log's threshold and length into their rows.
void config_show_slowlog_settings_locked();
// Writes the command log's fsync policy into the "appendfsync" row.
void config_show_fsync_policy_locked();

// ---- host control -------------------------------------------------------------

// Records the text tolve_last_error returns (host functions that fail).
void set_last_error(const char *text);

// True when the password matches s_password (constant-time compare).
bool password_matches(std::string_view candidate);

}  // namespace tolve
