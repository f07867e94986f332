// Argument helpers shared by every command family (see args.h).
#include "commands/args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "persistence/aof.h"

namespace tolve {

// ---- argument counts ---------------------------------------------------------

bool require_args(argv_t argv, size_t min_argc, std::string_view reported_name) {
    // A true result means argv[0] through argv[min_argc - 1] may be read; the handler relies on
    // this before it indexes its arguments.
    if (argv.size() >= min_argc) return true;
    rb_wrong_args(reported_name);
    return false;
}

bool require_args_unnamed(argv_t argv, size_t min_argc) {
    if (argv.size() >= min_argc) return true;
    rb_error("wrong number of arguments");
    return false;
}

// `at` must be a valid index into argv, since argv[at] is read without a check and the subtraction
// below would wrap for a larger one. *numkeys is written only on success, so after a false result
// the caller must not use it.
bool parse_numkeys(argv_t argv, size_t at, std::string_view lower_name, size_t *numkeys) {
    int64_t n = 0;
    if (!parse_int_arg(argv[at], &n)) return false;
    if (n <= 0) {
        rb_error(kErrNumkeys);
        return false;
    }
    // The count is compared with what is left after argv[at], not added to `at`, so a huge count
    // cannot overflow the test. With 5 arguments and `at` 1, three remain: a count of 3 passes and
    // 4 gets the arity error. n is above 0 here, so the cast keeps its value.
    if (static_cast<uint64_t>(n) > argv.size() - at - 1) {
        rb_wrong_args(lower_name);
        return false;
    }
    *numkeys = static_cast<size_t>(n);
    return true;
}

// ---- timeouts ----------------------------------------------------------------

bool parse_timeout_arg(std::string_view arg, double *seconds) {
    constexpr double kMaxTimeoutSeconds = 1000000000.0;
    errno = 0;
    char *stop = nullptr;
    const double v = std::strtod(arg.data(), &stop);
    // An empty argument needs the first test: strtod consumes nothing, so stop equals both the
    // start and the end and the second test alone would pass it. NaN must be caught here because
    // both range comparisons below are false for it. Infinity gets through and is answered by
    // those comparisons, as negative or as out of range.
    if (stop == arg.data() || stop != arg.data() + arg.size() || std::isnan(v)) {
        rb_error("timeout is not a float or out of range");
        return false;
    }
    if (v < 0) {
        rb_error("timeout is negative");
        return false;
    }
    if (v > kMaxTimeoutSeconds) {
        rb_error("timeout is out of range");
        return false;
    }
    *seconds = v;
    return true;
}

// ---- numbers -----------------------------------------------------------------

bool parse_int_arg(std::string_view arg, int64_t *out, std::string_view error) {
    if (parse_strict_ll(arg, out)) return true;
    rb_error(error);
    return false;
}

bool parse_int_arg_in(std::string_view arg, int64_t lo, int64_t hi, int64_t *out, std::string_view error) {
    int64_t v = 0;
    // The value goes into a local first, so *out stays untouched when the number parses but lies
    // outside the bounds. Both bounds are themselves accepted.
    if (!parse_strict_ll(arg, &v) || v < lo || v > hi) {
        rb_error(error);
        return false;
    }
    *out = v;
    return true;
}

bool parse_float_arg(std::string_view arg, double *out, std::string_view error) {
    if (parse_strict_float(arg, out)) return true;
    rb_error(error);
    return false;
}

// ---- expiry ------------------------------------------------------------------

void rb_invalid_expire(std::string_view lower_name) {
    std::string text = "invalid expire time in '";
    text.append(lower_name);
    text.append("' command");
    rb_error(text);
}

// Both steps are checked for overflow, and *at_ms is written only on success. With now_ms 5000, a
// relative value of 10 in units of 1000 gives 10000 and then 15000; the same value taken as
// absolute stays 10000, which is also after now.
bool expire_at_from(int64_t value, int64_t unit_ms, bool absolute, int64_t now_ms, int64_t *at_ms) {
    int64_t ms = 0;
    if (__builtin_mul_overflow(value, unit_ms, &ms)) return false;
    int64_t at = ms;
    if (!absolute && __builtin_add_overflow(now_ms, ms, &at)) return false;
    // This also turns down zero and negative lifetimes, as their sum is never later than now_ms. A
    // time equal to now_ms counts as past.
    if (at <= now_ms) return false;
    *at_ms = at;
    return true;
}

namespace {

// One row per option word. The scanner tests the two valueless words by their bit and returns
// before it reads unit_ms, so their 0 never reaches a request.
struct expiry_word {
    std::string_view word;
    unsigned bit;
    int64_t unit_ms;  // 0: takes no value
    bool absolute;
};

constexpr expiry_word kExpiryWords[] = {
    {"EX", kExpiryEx, 1000, false}, {"PX", kExpiryPx, 1, false},           {"EXAT", kExpiryExat, 1000, true},
    {"PXAT", kExpiryPxat, 1, true}, {"KEEPTTL", kExpiryKeepTtl, 0, false}, {"PERSIST", kExpiryPersist, 0, false},
};

}  // namespace

option_scan scan_expiry_option(argv_t argv, size_t &i, unsigned accepted, expiry_request &req) {
    for (const expiry_word &w : kExpiryWords) {
        // A known word that the command does not accept is skipped like an unknown one, so it ends
        // as no_match and the caller decides how to answer it. argv[i] is read unchecked: i must
        // be below argv.size().
        if ((accepted & w.bit) == 0 || !arg_is(argv[i], w.word)) continue;
        if (w.bit == kExpiryKeepTtl) {
            // mode is left alone, so KEEPTTL after EX 10 keeps the timed request, and the order of
            // the two words does not matter.
            req.keep_ttl = true;
            return option_scan::consumed;
        }
        if (w.bit == kExpiryPersist) {
            // Only mode changes here; value and unit_ms may still hold an earlier timed option, so
            // readers must look at mode first.
            req.mode = expiry_request::kind::persist;
            return option_scan::consumed;
        }
        if (i + 1 >= argv.size()) {
            rb_error(kErrSyntax);
            return option_scan::failed;
        }
        int64_t value = 0;
        // On failure neither i nor req has changed. The sign is not checked here: EX -5 is
        // recorded and only refused when resolve_expiry computes the time.
        if (!parse_int_arg(argv[i + 1], &value)) return option_scan::failed;
        // i stops on the value, not after it, so a caller's loop must still advance by one. For
        // SET k v EX 10, i goes from 3 to 4.
        ++i;
        req.mode = expiry_request::kind::timed;
        req.value = value;
        req.unit_ms = w.unit_ms;
        req.absolute = w.absolute;
        return option_scan::consumed;
    }
    return option_scan::no_match;
}

bool resolve_expiry(const expiry_request &req, std::string_view lower_name, int64_t now_ms, int64_t *at_ms) {
    if (expire_at_from(req.value, req.unit_ms, req.absolute, now_ms, at_ms)) return true;
    rb_invalid_expire(lower_name);
    return false;
}

// ---- replies -----------------------------------------------------------------

void rb_blob(const dict_blob &b) {
    // An empty stored blob has no data pointer; it is still a value.
    rb_bulk_len(b.data ? b.data : "", static_cast<size_t>(b.len));
}

void reply_logged_count_locked(argv_t argv, const counted &count) {
    if (!count.ok()) return rb_error(kErrWrongType);
    // A count of 0 is answered but not logged, so the log gets no record for a call that added or
    // removed nothing.
    if (count.value > 0) log_command_locked(argv);
    rb_int(count.value);
}

void reply_blob_list(std::span<const dict_blob> items, list_form form) {
    // The header announces the number of elements before any is written, so exactly n blobs must
    // follow it.
    const auto n = static_cast<int64_t>(items.size());
    if (form == list_form::set) {
        rb_set_hdr(n);
    } else {
        rb_arr_hdr(n);
    }
    for (const dict_blob &b : items) rb_blob(b);
}

// ---- memory limit ------------------------------------------------------------

bool oom_refused_locked(std::string_view key, const key_write &w) {
    // The sense is the reverse of would_fit: true means refused and already answered. The test
    // must come before the write, while the caller can still leave the key as it was.
    if (would_fit(s_dict, key, w)) return false;
    rb_error(kErrOom);
    return true;
}

// ---- command log -------------------------------------------------------------

void log_command_locked(argv_t argv) { aof_write_cmd(argv); }

// Lets a handler log a command it puts together itself. The span points into the list's own array,
// which lives only until the caller's full expression ends, so it must not be kept.
void log_command_locked(std::initializer_list<std::string_view> args) {
    aof_write_cmd(argv_t(args.begin(), args.size()));
}

void log_command_with_expiry_locked(argv_t argv, std::string_view key, int64_t at_ms) {
    aof_write_with_expiry(argv, key, at_ms);
}

}  // namespace tolve
