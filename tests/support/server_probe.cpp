#include "server_probe.h"

#include <thread>

#include "server/server.h"

namespace tolve::test {

bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return holds();
        // The poll interval: short against a pass of the loop, long enough
        // not to compete with the server for its lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
