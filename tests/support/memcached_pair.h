// A test suite that sends the same sessions to a reference memcached and to
// Tolve's memcached port: both servers are started once per suite on free
// loopback ports, and every test (and every case a test runs) begins with
// both empty and their counters reset. Without memcached installed the
// tests skip, saying so.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memcached_peer.h"
#include "test_server.h"

namespace tolve::test {

// One scripted session: what it shows, and its request bytes.
struct session_case {
    const char *name;
    std::string bytes;
};

class MemcachedPairTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        peer_ = new MemcachedPeer();
        tolve_ = new TestServer({.memcached = true});
    }
    static void TearDownTestSuite() {
        delete tolve_;
        tolve_ = nullptr;
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (!MemcachedPeer::installed()) GTEST_SKIP() << kMemcachedPath << " is not installed: nothing to compare with";
        ASSERT_TRUE(peer_->running()) << "memcached did not start";
        ASSERT_TRUE(tolve_->running());
        for (int port : ports()) {
            TextClient c(port);
            ASSERT_EQ(c.exchange("flush_all\r\nstats reset\r\n"), "OK\r\nRESET\r\n");
        }
    }
    static std::vector<int> ports() { return {peer_->port(), tolve_->memcached_port()}; }

    static inline MemcachedPeer *peer_ = nullptr;
    static inline TestServer *tolve_ = nullptr;
};

}  // namespace tolve::test
