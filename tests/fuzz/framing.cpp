// Fuzz target: request framing's parser (server/parser.h), called directly
// on the bytes, without a socket, a client or a keyspace; process_requests
// runs the same bytes end to end. The first byte picks the limits (the
// protocol's own, or small ones that an input can reach) and the size of
// the chunks in which the bytes arrive.
//
// What must hold for every input:
// - nothing is read or pointed at beyond the buffer, and a complete request
//   consumes at most what is there, its arguments inside what it consumed;
// - a complete request parses the same from exactly its own bytes, and no
//   shorter prefix of them is complete;
// - the requests cut from bytes that arrive in chunks, parsing again after
//   each arrival with the hints the framing keeps between arrivals, are the
//   requests cut from all the bytes at once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "server/parser.h"

namespace {

using tolve::parse_result;
using tolve::parse_status;

struct request {
    parse_status status;
    std::vector<std::string> args;
    bool operator==(const request &) const = default;
};

void require(bool ok) {
    if (!ok) std::abort();
}

// The framing's state between two arrivals: where the unconsumed bytes
// start, and what the inline scan has learnt about them.
struct cutter {
    tolve::parse_limits limits;
    size_t at = 0;
    tolve::inline_scan scan;
    bool stopped = false;  // malformed, too large or discarded: the framing stops reading
    // An inline line that holds a bare '\n' ends at a later "\r\n" only
    // when that has arrived too: such bytes cut differently by arrival.
    bool arrival_dependent = false;
    std::vector<request> found;

    parse_result parse_one(std::string_view rest, std::vector<std::string_view> &args) {
        if (rest[0] == '*') return tolve::parse_multibulk(rest, args, limits);
        return tolve::parse_inline(rest, args, scan, limits);
    }

    // Cuts every request the bytes [0, size) now hold beyond `at`.
    void arrive(std::string_view all) {
        std::vector<std::string_view> args;
        // What a search found about the end of the bytes holds only until
        // more bytes arrive; where no '\n' was, none can appear.
        scan.crlf_free = false;
        while (!stopped && at < all.size()) {
            const std::string_view rest = all.substr(at);
            note_line_ends(rest);
            const parse_result r = parse_one(rest, args);
            if (r.status == parse_status::need_more) return;
            if (r.status != parse_status::complete) {
                found.push_back({r.status, {}});
                stopped = true;
                return;
            }
            require(r.consumed > 0 && r.consumed <= rest.size());
            for (std::string_view a : args)
                require(a.data() >= rest.data() && a.data() + a.size() <= rest.data() + r.consumed);
            found.push_back({r.status, std::vector<std::string>(args.begin(), args.end())});
            check_own_bytes(rest.substr(0, r.consumed), found.back());
            at += r.consumed;
            scan.newline_free = 0;  // it was about the request just cut
        }
    }

    // An inline line ends at the first "\r\n" anywhere, or else at the first
    // '\n': a bare '\n' before the "\r\n" makes the cut depend on whether
    // the "\r\n" has arrived yet.
    void note_line_ends(std::string_view rest) {
        if (rest[0] == '*') return;
        const size_t lf = rest.find('\n');
        const size_t crlf = rest.find("\r\n");
        if (lf != std::string_view::npos && crlf != std::string_view::npos && lf < crlf + 1) arrival_dependent = true;
    }

    void check_own_bytes(std::string_view bytes, const request &whole) {
        std::vector<std::string_view> args;
        tolve::inline_scan fresh;
        const bool multibulk = bytes[0] == '*';
        if (!multibulk && bytes.substr(0, bytes.size() - 1).find('\n') != std::string_view::npos) {
            arrival_dependent = true;
            return;
        }
        const parse_result again =
            multibulk ? tolve::parse_multibulk(bytes, args, limits) : tolve::parse_inline(bytes, args, fresh, limits);
        require(again.status == parse_status::complete && again.consumed == bytes.size());
        require(std::vector<std::string>(args.begin(), args.end()) == whole.args);
        // A few shorter prefixes: never complete (a header line that ended
        // late may read as too long once its end is cut off).
        for (size_t n : {bytes.size() - 1, bytes.size() / 2, size_t(1)}) {
            if (n == 0 || n >= bytes.size()) continue;
            tolve::inline_scan scan;
            const parse_result cut = multibulk ? tolve::parse_multibulk(bytes.substr(0, n), args, limits)
                                               : tolve::parse_inline(bytes.substr(0, n), args, scan, limits);
            require(cut.status == parse_status::need_more || cut.status == parse_status::too_large);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tolve::fuzz::input in(data, size);
    const uint8_t flags = in.byte();
    const std::string_view rest = in.rest();
    // An exact-size copy: a read past the end shows under AddressSanitizer.
    const std::vector<char> bytes(rest.begin(), rest.end());
    const std::string_view all(bytes.data(), bytes.size());

    tolve::parse_limits limits;
    if (flags & 1) {
        limits.max_args = 4;
        limits.max_arg_len = 16;
        limits.max_header_line = 8;
        limits.max_inline_line = 32;
    }
    cutter whole;
    whole.limits = limits;
    whole.arrive(all);

    // 0 delivers everything at once, otherwise chunks of 1..127 bytes.
    const size_t chunk = (flags >> 1) == 0 ? all.size() : size_t(flags >> 1);
    if (whole.arrival_dependent) return 0;
    cutter chunked;
    chunked.limits = limits;
    for (size_t end = 0; end < all.size();) {
        end = std::min(all.size(), end + chunk);
        chunked.arrive(all.substr(0, end));
    }
    // The same requests, except that a header line which ends only past
    // its limit is refused as soon as the chunks show it is too long,
    // before its end arrives (whatever the whole line would have read as).
    const size_t n = chunked.found.size();
    const bool refused_early = n > 0 && chunked.found[n - 1].status == parse_status::too_large;
    require(n <= whole.found.size() + (refused_early ? 1 : 0));
    for (size_t i = 0; i + 1 < n; ++i) require(chunked.found[i] == whole.found[i]);
    if (!refused_early) require(chunked.found == whole.found);
    return 0;
}
