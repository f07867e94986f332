// Consistent hashing as a client library computes it for a memcached pool
// (ketama points over MD5, keys hashed with the 32-bit fold of FNV-1a 64),
// so that a test can predict, as an application hashing in its own client
// would, which node of a proxied pool holds a key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolve::test {

// The 16-byte MD5 digest of the bytes.
std::string md5_digest(std::string_view bytes);

// FNV-1a over 64 bits, folded to its low 32 bits as the pool's hash does.
uint32_t fnv1a_64_low32(std::string_view bytes);

// A ring of 160 points per node (weight 1 each, named "host:port"): the node
// of a key is the one of the first point at or after the key's hash, wrapping
// around to the first point.
class KetamaRing {
  public:
    explicit KetamaRing(const std::vector<std::string> &node_names);
    // Index into the node list the ring was built from.
    size_t node_of(std::string_view key) const;

  private:
    struct point {
        uint32_t value;
        size_t node;
    };
    std::vector<point> points_;
};

}  // namespace tolve::test
