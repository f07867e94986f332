/*
 * Reads the server's client table and dictionary under s_mutex, so each result is a snapshot that
 * may be out of date once the lock is released.
 */
#include "server_probe.h"

#include "server/client.h"
#include "server/state.h"

namespace tolve::test {

int parked_clients() {
    server_lock lock(s_mutex);
    int parked = 0;
    for (int i = 0; i < s_client_count; ++i) {
        const client *c = s_clients[size_t(i)];
        if (c != nullptr && c->blocked != 0) ++parked;
    }
    return parked;
}

int client_count() {
    server_lock lock(s_mutex);
    return s_client_count;
}

uint64_t key_count() {
    server_lock lock(s_mutex);
    return s_dict != nullptr ? s_dict->count : 0;
}

}  // namespace tolve::test
