/*
 * Places each node at 160 points on a 32-bit ring and finds a key's node by binary search on the
 * key's hash. The constructor takes 40 digests per node name from md5_digest, which feeds padded
 * 64-byte blocks to md5_block, and then sorts the points. node_of relies on that order and changes
 * nothing. Nodes are known by their index in the name list, so the ring keeps no names.
 */
#include "ketama.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tolve::test {
namespace {

// MD5 as RFC 1321 describes it: 64-byte blocks, four rounds of sixteen steps.
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Four rotations per round: step 17 is in round 1, so it uses entry 1 * 4 + 1 = 5, a rotation by
// 9.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// Folds one block into state, which carries the hash from block to block. Words are assembled byte
// by byte, low byte first, so the host's byte order does not matter.
void md5_block(std::array<uint32_t, 4> &state, const unsigned char *block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
               uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int g;
        if (round == 0) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (round == 1) {
            f = (d & b) | (~d & c);
            // Each round reads all sixteen words in its own order; step 16 takes word 81 % 16 = 1.
            g = (5 * i + 1) % 16;
        } else if (round == 2) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + std::rotl(a + f + kSine[size_t(i)] + m[g], kShift[size_t(round * 4 + i % 4)]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adds to the old state instead of replacing it, so earlier blocks keep their effect.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

std::string md5_digest(std::string_view bytes) {
    std::array<uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // The message, a 0x80 byte, zeros up to 56 mod 64, then its bit length.
    std::string padded(bytes);
    padded += char(0x80);
    while (padded.size() % 64 != 56) padded += char(0);
    const uint64_t bits = uint64_t(bytes.size()) * 8;
    // Low byte first. These eight bytes complete the last block: a 56-byte message is padded to
    // 120 and ends as two blocks of 64.
    for (int i = 0; i < 8; ++i) padded += char((bits >> (8 * i)) & 0xff);
    for (size_t at = 0; at < padded.size(); at += 64)
        md5_block(state, reinterpret_cast<const unsigned char *>(padded.data() + at));
    std::string digest(16, '\0');
    for (int i = 0; i < 16; ++i) digest[size_t(i)] = char((state[size_t(i / 4)] >> (8 * (i % 4))) & 0xff);
    return digest;
}

uint32_t fnv1a_64_low32(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    // Read as unsigned char, so bytes from 0x80 up do not sign-extend into the upper bits of the
    // hash.
    for (unsigned char ch : bytes) {
        hash ^= ch;
        hash *= 0x100000001b3ull;
    }
    return uint32_t(hash);
}

KetamaRing::KetamaRing(const std::vector<std::string> &node_names) {
    constexpr int kPointsPerNode = 160;
    for (size_t node = 0; node < node_names.size(); ++node) {
        // Each digest of "name-i" yields four points, its 4-byte groups read
        // little-endian.
        for (int i = 0; i < kPointsPerNode / 4; ++i) {
            const std::string digest = md5_digest(node_names[node] + "-" + std::to_string(i));
            for (int group = 0; group < 4; ++group) {
                const auto byte = [&](int k) { return uint32_t(uint8_t(digest[size_t(group * 4 + k)])); };
                points_.push_back({byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0), node});
            }
        }
    }
    std::sort(points_.begin(), points_.end(), [](const point &x, const point &y) { return x.value < y.value; });
}

// Needs a ring of at least one node, since wrapping reads the first point. With points at 10 and
// 50, hash 50 takes the second and hash 51 wraps to the first.
size_t KetamaRing::node_of(std::string_view key) const {
    const uint32_t hash = fnv1a_64_low32(key);
    auto at =
        std::lower_bound(points_.begin(), points_.end(), hash, [](const point &p, uint32_t h) { return p.value < h; });
    return at == points_.end() ? points_.front().node : at->node;
}

}  // namespace tolve::test
