// Rebuilding the keyspace from the command log: the persistence layer reads
// the records, and this file applies each one through the dispatcher, so a
// replayed command has exactly the effect it had when it was written. Only
// the commands the command table flags as replayed are accepted, so a
// damaged or foreign file cannot run connection, blocking or administration
// commands.
#include "server/restore.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "server/client.h"
#include "server/dispatch.h"
#include "server/parser.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {

namespace {

// Only commands flagged as replayed are applied: the writes whose records
// carry their own name. SPOP, LMPOP and the blocking pops are logged in
// deterministic forms (SREM, LPOP, RPOP), so their own names never appear
// in a log the server wrote; neither do the connection and administration
// commands a damaged or foreign file might hold.
bool is_replayed_name(std::string_view name) {
    const command_def *def = find_command(name);
    return def != nullptr && (def->flags & kCmdReplayed) != 0;
}

// The record the replay runs commands as: it has no connection, and it must
// pass the authentication gate even when a password is configured.
client s_replay_client;

void reset_replay_client() {
    s_replay_client = client{};
    s_replay_client.fd = -1;
    s_replay_client.authenticated = 1;
    s_replay_client.replay = true;
}

// The time, in ms, of an absolute expiry record ("EXPIREAT key s",
// "PEXPIREAT key ms") that has passed by now; 0 for any other record. The
// command itself refuses such a time and keeps the key, but at replay it
// means the key expired while the server was down. It is given to the key
// as it is: expiry is held during the replay (a later record may still
// extend the key's life), and the sweep after it removes the key if nothing
// did.
int64_t passed_expiry_ms(std::string_view name, argv_t argv) {
    const bool seconds = name == "EXPIREAT";
    if ((!seconds && name != "PEXPIREAT") || argv.size() < 3) return 0;
    int64_t when = 0;
    if (!parse_strict_ll(argv[2], &when)) return 0;
    const int64_t unit = seconds ? 1000 : 1;
    if (when > INT64_MAX / unit) return 0;  // far beyond any clock
    const int64_t at_ms = when < INT64_MIN / unit ? 1 : std::max<int64_t>(when * unit, 1);
    return at_ms <= current_time_ms() ? at_ms : 0;
}

}  // namespace

bool restore_apply_record(argv_t argv) {
    if (argv.empty()) return false;
    // Matched exactly as the dispatcher matched it when the record was
    // written: the log keeps the name as the client spelled it.
    const std::string name = command_name(argv[0]);
    if (!is_replayed_name(name)) return false;
    if (const int64_t at_ms = passed_expiry_ms(name, argv); at_ms > 0) {
        if (dict_entry *e = find_entry(s_dict, argv[1])) entry_set_expire(s_dict, e, at_ms);
        return true;
    }
    reset_replay_client();
    dispatch_command(&s_replay_client, argv, true);
    const bool refused = reply_is_error();
    reply_discard();
    return !refused;
}

void restore_from_command_log(const char *path) {
    if (path == nullptr || *path == '\0') return;
    server_lock lock(s_mutex);
    if (s_dict == nullptr) return;
    const uint64_t hits = s_dict->hits;
    const uint64_t misses = s_dict->misses;
    hold_expiry(s_dict, true);
    aof_replay(path, restore_apply_record);
    hold_expiry(s_dict, false);
    dict_cleanup_expired(s_dict);
    s_dict->hits = hits;
    s_dict->misses = misses;
    reset_replay_client();
    reply_discard();
}

}  // namespace tolve
