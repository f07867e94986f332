// The exported C face of the keyspace engine: every dict_* function of
// include/tolve.h that reaches a key. Keyless exports (dict_create,
// dict_blob_*, current_time_ms, dict_randomkey, ...) are defined where they
// live.
//
// Each function here is a thin translation in two steps. The extern "C"
// symbol turns its NUL-terminated keys into views (a null key is answered as
// a null dict); its binary-safe form in tolve::c_api (c_api.h) checks the
// other pointers (each operation has its own invalid-argument code), turns
// (pointer, length) pairs into views, calls the operation of keyspace.h and
// maps its named result to the C code documented in tolve.h. This is the
// only place that knows those codes. Nothing here throws; the internals
// allocate with nothrow/malloc.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"

namespace {

// Runs op on views of a caller's array of nkeys NUL-terminated keys.
// `invalid` answers a null array or a null key (a bad entry must never turn
// into the empty key) and memory running out; nkeys <= 0 gives op an empty
// list.
template <class R, class F>
R with_key_views(int nkeys, const char **keys, R invalid, F &&op) noexcept {
    // The try covers op as well as the vector, because this function is noexcept and an exception
    // that left it would end the process. The views point into the caller's strings and the list
    // points into `views`, so op must not keep either of them after it returns.
    try {
        std::vector<std::string_view> views;
        if (nkeys > 0) {
            // Tested only when keys are expected, so a null array together with nkeys 0 is a valid
            // empty list, not an error.
            if (keys == nullptr) return invalid;
            views.reserve(static_cast<size_t>(nkeys));
            for (int i = 0; i < nkeys; ++i) {
                // Must come before the view is built, since making a string_view from a null
                // pointer is undefined. For the keys {"a", null, "b"} the function leaves at i = 1
                // and op does not run at all, so no operation works on half a list.
                if (keys[i] == nullptr) return invalid;
                // Measures the key up to its first NUL. The bytes are not copied.
                views.emplace_back(keys[i]);
            }
        }
        return op(tolve::key_list(views));
    } catch (...) {
        return invalid;
    }
}

// A caller's (pointer, length) bytes as a view; the pointer is not read
// for length 0 (the empty view still points at bytes).
std::string_view bytes_view(const char *data, uint64_t len) {
    // Length 0 gives a view with a non-null pointer even when data is null. That lets
    // dict_setrange accept a null data pointer with length 0 and still pass on a proper empty
    // view.
    return len ? std::string_view(data, static_cast<size_t>(len)) : std::string_view("");
}

// What a null pointer among a caller's members stands for: the empty member
// (as storing it would make it) or nothing at all.
enum class null_member { empty, skipped };

// Runs op on views of a caller's n (pointer, length) members; `invalid`
// answers null arrays and memory running out; n <= 0 gives op an empty list.
template <class R, class F>
R with_member_views(int n, const char **members, const uint64_t *lens, R invalid, null_member nulls, F &&op) noexcept {
    // Stricter than with_key_views: null arrays are refused even when n is 0. A caller that wants
    // n = 0 to be harmless whatever the arrays are must test n itself, as dict_hdel does.
    if (members == nullptr || lens == nullptr) return invalid;
    try {
        std::vector<std::string_view> views;
        if (n > 0) views.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // For n = 3 and the members {"a", null, "b"}, null_member::empty gives op three views
            // with the middle one empty, and null_member::skipped gives it two. The length beside
            // a null member is not read. Only the first mode keeps view i in step with members[i],
            // which dict_zmscore depends on.
            if (members[i] != nullptr) {
                views.push_back(bytes_view(members[i], lens[i]));
            } else if (nulls == null_member::empty) {
                views.emplace_back("");
            }
        }
        return op(tolve::member_list(views));
    } catch (...) {
        return invalid;
    }
}

// Clears a caller's (array, count) pair before anything can fail.
void clear_out(dict_blob **out, int *out_count) {
    // Clears both or neither: with one of the pointers null nothing is written, and the caller is
    // left to refuse the call.
    if (out != nullptr && out_count != nullptr) {
        *out = nullptr;
        *out_count = 0;
    }
}

// The C code of a count: its value when ok, else `failure`.
int count_code(const tolve::counted &c, int failure) { return c.ok() ? static_cast<int>(c.value) : failure; }

// The C code of a listing handed to a caller: its length when ok (the
// array is the caller's now), else -1.
template <bool Owning>
int listing_code(tolve::result r, tolve::blob_array<Owning> &items, dict_blob **out, int *out_count) {
    // Callers write the engine call as the first argument. `items` is passed by reference, so that
    // call has filled it by the time this body runs. On failure *out and *out_count keep the
    // cleared values the caller gave them earlier, so that clearing must come before this.
    if (r != tolve::result::ok) return -1;
    *out = items.release(out_count);
    // release(out_count) sets the count, so it can be read only after the release above. Both
    // pointers must be non-null here; the callers check them.
    return *out_count;
}

// A null key is answered as a null dict would be: the C functions hand
// the dict on only with their keys present, and a null key becomes "".
dict *dict_for(dict *d, bool keys_present) { return keys_present ? d : nullptr; }
// Goes together with dict_for for keys: the "" made from a null key travels with a null dict, so
// it is not looked up as the real empty key. For the patterns of dict_keys and dict_scan it is
// used alone, and there a null pattern does become the empty pattern of a live dict.
std::string_view key_view(const char *key) { return key ? std::string_view(key) : std::string_view(""); }

// The C code of a yes/no operation.
int yes_no(bool done) { return done ? 1 : 0; }

// A caller-owned copy handed to a C caller, with its length.
char *hand_out(tolve::owned_bytes &bytes, uint64_t *out_len) {
    // The length is read before release gives the pointer away, so the order does not depend on
    // what release leaves behind in `bytes`.
    if (out_len) *out_len = bytes.len;
    return bytes.release();
}

}  // namespace

namespace tolve::c_api {

// ---- keyspace and memory --------------------------------------------------------

int64_t dict_last_accessed_ms(dict *d, std::string_view key) { return d ? tolve::key_last_accessed_ms(d, key) : 0; }

// ---- strings ---------------------------------------------------------------------

int dict_set_string(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds) {
    // A null value is refused even with len 0. To store an empty string a caller passes a non-null
    // pointer and length 0.
    if (!d || !value) return -1;
    return tolve::string_set(d, key, bytes_view(value, len), seconds) == tolve::result::ok ? 0 : -1;
}
int dict_set_string_ifabsent(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds) {
    if (!d || !value) return -1;
    const tolve::result r = tolve::string_set_if_absent(d, key, bytes_view(value, len), seconds);
    // not_done, the key being there already, is an ordinary answer and becomes 0; other failures
    // become -1.
    return r == tolve::result::ok ? 1 : r == tolve::result::not_done ? 0 : -1;
}
int dict_set_string_ifexists(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds) {
    if (!d || !value) return -1;
    const tolve::result r = tolve::string_set_if_exists(d, key, bytes_view(value, len), seconds);
    // The unmet condition arrives here as `missing`, not as not_done as in
    // dict_set_string_ifabsent. Testing for the wrong one of the two would turn an ordinary 0 into
    // -1.
    return r == tolve::result::ok ? 1 : r == tolve::result::missing ? 0 : -1;
}
int32_t dict_append_string(dict *d, std::string_view key, const char *data, uint64_t len) {
    if (!d || !data) return -1;
    const tolve::counted length = tolve::string_append(d, key, bytes_view(data, len));
    if (length.ok()) return static_cast<int32_t>(length.value);
    // A wrong kind shares -1 with the null arguments, and the remaining failures get -2.
    // dict_strlen has these two codes the other way round, so the mappings cannot be shared.
    return length.status == tolve::result::wrong_kind ? -1 : -2;
}
int64_t dict_setrange(dict *d, std::string_view key, int64_t offset, const char *data, uint64_t len) {
    // Null data is allowed when len is 0, because bytes_view does not read the pointer then. With
    // len 5 and null data the answer is -2.
    if (!d || (!data && len > 0)) return -2;
    const tolve::counted length = tolve::string_set_range(d, key, offset, bytes_view(data, len));
    // The default takes in running out of memory and whatever other status the engine may give, so
    // a new result code would show up as -2 until it gets a case of its own.
    switch (length.status) {
        case tolve::result::ok:
            return length.value;
        case tolve::result::wrong_kind:
            return -1;
        case tolve::result::out_of_range:
            return -3;
        case tolve::result::too_large:
            return -4;
        default:
            return -2;
    }
}
const char *dict_get_string(dict *d, std::string_view key, uint64_t *out_len) {
    // Written first so that a null dict or a failed read leaves a length of 0 beside the null
    // pointer.
    if (out_len) *out_len = 0;
    if (!d) return nullptr;
    const tolve::outcome<std::string_view> value = tolve::string_get(d, key);
    // A key of another kind and a missing key both end as null here, so a caller that must tell
    // them apart has to ask for the type as well.
    if (!value.ok()) return nullptr;
    if (out_len) *out_len = value.value.size();
    // Lends the bytes of the view without copying them. The pointer is good only for as long as
    // the engine keeps those bytes in place, so use it before the key is changed.
    return value.value.data();
}
int dict_get_string_copy(dict *d, std::string_view key, char **out, uint64_t *out_len) {
    if (out_len) *out_len = 0;
    // Without a place for the copy there is nothing to hand over, so this is an error even for a
    // null dict, which is tested later and answers 0.
    if (!out) return -1;
    *out = nullptr;
    // A null key is answered like a null dict.
    if (!d) return 0;
    tolve::owned_bytes copy;
    const tolve::result r = tolve::string_get_copy(d, key, copy);
    // Memory must be tested before the general failure below: it is an error (-1), while a missing
    // key or another kind is simply "no string here" (0).
    if (r == tolve::result::no_memory) return -1;
    if (r != tolve::result::ok) return 0;
    *out = hand_out(copy, out_len);
    return 1;
}
char *dict_get_string_replace(dict *d, std::string_view key, const char *value, uint64_t len, uint64_t *out_old_len) {
    // Cleared ahead of the checks, so that a null answer always comes with an old length of 0.
    if (out_old_len) *out_old_len = 0;
    if (!d || !value) return nullptr;
    tolve::owned_bytes old;
    // One null stands for every status but ok, so the caller cannot tell from the pointer why it
    // got no old value.
    if (tolve::string_swap(d, key, bytes_view(value, len), old) != tolve::result::ok) return nullptr;
    return hand_out(old, out_old_len);
}
int dict_set_getdel(dict *d, std::string_view key, char **out, uint64_t *out_len) {
    if (out_len) *out_len = 0;
    if (!out) return -1;
    *out = nullptr;
    if (!d) return 0;
    tolve::owned_bytes taken;
    const tolve::result r = tolve::string_take(d, key, taken);
    // Same scale as dict_get_string_copy: -1 for no memory, 0 for nothing taken, 1 with the bytes.
    // On 1 the caller holds the bytes that string_take put in `taken` and must release them.
    if (r == tolve::result::no_memory) return -1;
    if (r != tolve::result::ok) return 0;
    *out = hand_out(taken, out_len);
    return 1;
}
int32_t dict_strlen(dict *d, std::string_view key) {
    if (!d) return -1;
    const tolve::counted length = tolve::string_length(d, key);
    if (length.ok()) return static_cast<int32_t>(length.value);
    // Here a wrong kind is -2 and the other failures join the null dict at -1, the reverse of
    // dict_append_string.
    return length.status == tolve::result::wrong_kind ? -2 : -1;
}
char *dict_getrange(dict *d, std::string_view key, int64_t start, int64_t end, uint64_t *out_len) {
    if (out_len) *out_len = 0;
    if (!d) return nullptr;
    tolve::owned_bytes range;
    const tolve::result r = tolve::string_range(d, key, start, end, range);
    // The marker is a special pointer value and not an allocation. It needs its own test before
    // the general failure, which would otherwise turn it into a plain null. *out_len is already 0
    // at this point.
    if (r == tolve::result::wrong_kind) return static_cast<char *>(DICT_WRONG_KIND);
    if (r != tolve::result::ok) return nullptr;
    return hand_out(range, out_len);
}

// ---- key-level operations, any kind -------------------------------------------------

const char *dict_type_name(dict *d, std::string_view key) { return d ? tolve::key_type_name(d, key) : "none"; }
int dict_del(dict *d, std::string_view key) { return d ? yes_no(tolve::key_delete(d, key)) : 0; }
int dict_exists(dict *d, std::string_view key) { return d ? yes_no(tolve::key_exists(d, key)) : 0; }
// ms goes to the engine unchanged, so what a zero or negative time means is decided by
// key_expire_ms and not here.
int dict_expire_ms(dict *d, std::string_view key, int64_t ms) {
    return d ? yes_no(tolve::key_expire_ms(d, key, ms)) : 0;
}
int dict_expire(dict *d, std::string_view key, int32_t seconds) {
    // The cast comes before the multiplication. 3,000,000 seconds are 3,000,000,000 ms, more than
    // an int32_t holds (2,147,483,647), so a product taken in 32 bits would overflow. The
    // string_view key makes this call choose the form above and not the extern "C" symbol.
    return dict_expire_ms(d, key, static_cast<int64_t>(seconds) * 1000);
}
int dict_persist(dict *d, std::string_view key) { return d ? yes_no(tolve::key_persist(d, key)) : 0; }
// A null dict answers -2 here and in dict_pttl. Other values come straight from the engine,
// negative ones included, so a caller must test for the codes before using the result as a time.
int64_t dict_ttl(dict *d, std::string_view key) { return d ? tolve::key_ttl(d, key) : -2; }
int64_t dict_pttl(dict *d, std::string_view key) { return d ? tolve::key_pttl(d, key) : -2; }

// ---- bitmaps ------------------------------------------------------------------------

// The C code of a bit write or read: 0 with the bit, -1 another kind, -2 a
// bad offset or no memory.
static int bit_code(const tolve::outcome<int> &bit, int *out_bit) {
    // *out_bit is written only on success. After -1 or -2 the caller's variable still has its old
    // content, unlike the out parameters that other functions clear at the start.
    if (bit.status == tolve::result::wrong_kind) return -1;
    if (!bit.ok()) return -2;
    if (out_bit) *out_bit = bit.value;
    return 0;
}
// The range of a bit read as the C callers give it.
static tolve::bit_range bit_range_of(int64_t start, int64_t end, int has_range, int is_bit) {
    // Turns the C flags into bools, so any nonzero has_range or is_bit counts as true. start and
    // end are copied even when has_range is 0; the flag travels with them to say whether they
    // count.
    return {start, end, has_range != 0, is_bit != 0};
}
int dict_setbit(dict *d, std::string_view key, int64_t offset, int value, int *out_old) {
    if (!d) return -2;
    // Any nonzero value is passed as a set bit: 1, 2 and -1 do the same. What comes back through
    // out_old is the bit the engine reports, not the one just passed in.
    return bit_code(tolve::bits_set(d, key, offset, value != 0), out_old);
}
int dict_getbit(dict *d, std::string_view key, int64_t offset, int *out_bit) {
    if (!d) return -2;
    return bit_code(tolve::bits_get(d, key, offset), out_bit);
}
int64_t dict_bitcount(dict *d, std::string_view key, int64_t start, int64_t end, int has_range, int is_bit) {
    if (!d) return 0;
    const tolve::counted n = tolve::bits_count(d, key, bit_range_of(start, end, has_range, is_bit));
    // The count is returned in the full 64 bits, without the narrowing of count_code. A negative
    // result means failure.
    return n.ok() ? n.value : -1;
}
int64_t dict_bitpos(dict *d, std::string_view key, int bit, int64_t start, int64_t end, int has_range, int is_bit) {
    if (!d) return -1;
    // Unlike the value in dict_setbit, bit is passed on as the caller's int and is not reduced to
    // 0 or 1 here.
    const tolve::counted at = tolve::bits_position(d, key, bit, bit_range_of(start, end, has_range, is_bit));
    // Failure needs -2 because a null dict already answers -1 above.
    return at.ok() ? at.value : -2;
}

// ---- walking and whole keys ----------------------------------------------------------

int dict_keys(dict *d, std::string_view pattern, dict_blob **out, int *out_count) {
    // Clears each pointer by itself, unlike clear_out, which needs both. With out null and
    // out_count given, the caller still reads a count of 0 beside the answer 0.
    if (out) *out = nullptr;
    if (out_count) *out_count = 0;
    if (!d || !out || !out_count) return 0;
    // The array is the borrowed kind, in contrast to the owned_blob_array of the popping
    // functions. A caller must release it in the way that fits borrowed items.
    tolve::borrowed_blob_array keys;
    tolve::keys_matching(d, pattern, keys);
    *out = keys.release(out_count);
    return *out_count;
}
int dict_scan(dict *d, uint64_t *cursor, std::string_view pattern, int count, dict_blob **out, int *out_count) {
    // All four pointers are tested before anything is written, so a refused call changes neither
    // the cursor nor the outputs.
    if (!d || !cursor || !out || !out_count) return -1;
    clear_out(out, out_count);
    tolve::borrowed_blob_array page;
    const std::string_view p = pattern;
    // *cursor is passed as an lvalue, so the engine can move it forward in the caller's variable.
    // On failure the outputs stay null and 0.
    if (tolve::keys_scan(d, *cursor, p, count, page) != tolve::result::ok) return -1;
    *out = page.release(out_count);
    return 0;
}
// dict_rename and dict_copy: 1 done, 0 not done (the destination stays),
// -1 a missing source or no memory.
static int move_code(tolve::result r) { return r == tolve::result::ok ? 1 : r == tolve::result::not_done ? 0 : -1; }
int dict_rename(dict *d, std::string_view src, std::string_view dst, int only_if_absent) {
    // A null source or destination arrives as a null dict too, so it shares -1 with a missing
    // source.
    if (!d) return -1;
    return move_code(tolve::key_rename(d, src, dst, only_if_absent != 0));
}
int dict_copy(dict *d, std::string_view src, std::string_view dst, int replace) {
    if (!d) return -1;
    return move_code(tolve::key_copy(d, src, dst, replace != 0));
}
// The engine's kind is cast straight to the number the C callers know, so the two sets of values
// have to stay equal.
int dict_key_type(dict *d, std::string_view key) { return d ? static_cast<int>(tolve::key_type(d, key)) : TYPE_NONE; }
int32_t dict_key_count(dict *d, std::string_view key) {
    // Narrowed from the engine's length to 32 bits. A null dict gives 0, so 0 does not show that a
    // key is there and empty.
    return d ? static_cast<int32_t>(tolve::key_length(d, key)) : 0;
}

// The sets' combinations by SSTORE_* op, as dict_sdiff, dict_sinter and
// dict_sunion hand them out.
static int set_combination(dict *d, int op, key_list keys, dict_blob **out, int *out_count) {
    // clear_out tests the pointers itself, so it may run before they are checked. With one of them
    // null it writes nothing and the next line answers -1.
    clear_out(out, out_count);
    if (!out || !out_count) return -1;
    // A null dict has no sets, so the combination is an empty listing and not an error.
    // dict_sstore, which would have to write, answers -1 for the same case.
    if (!d) return 0;
    tolve::borrowed_blob_array combined;
    return listing_code(tolve::set_combine(d, op, keys, combined), combined, out, out_count);
}

// ---- sets ---------------------------------------------------------------------------

int dict_sadd(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens) {
    if (!d) return -1;
    // Here null arrays and engine failures give the same -1. The lambda captures by reference,
    // which is sound because with_member_views runs it before returning. With n = 0 the engine
    // still gets the call, with an empty list.
    return with_member_views(n, members, lens, -1, null_member::empty,
                             [&](tolve::member_list m) { return count_code(tolve::set_add(d, key, m), -1); });
}
int dict_srem(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens) {
    if (!d) return 0;
    // Two failure values are at work: 0 when the arrays are null or the views cannot be built, and
    // -1 when the engine refuses, for instance because of the key's kind.
    return with_member_views(n, members, lens, 0, null_member::empty,
                             [&](tolve::member_list m) { return count_code(tolve::set_remove(d, key, m), -1); });
}
int dict_scard(dict *d, std::string_view key) {
    if (!d) return 0;
    // A null dict counts as an empty set (0), while a failure of the engine is -1, so test for a
    // negative answer before using the size.
    return count_code(tolve::set_size(d, key), -1);
}
int dict_sismember(dict *d, std::string_view key, const char *member, uint64_t len) {
    if (!d || !member) return 0;
    // Only ok becomes 1. A missing key, a missing member and a key of another kind all read as 0,
    // so this cannot serve as a check of the kind.
    return tolve::set_contains(d, key, {member, static_cast<size_t>(len)}) == tolve::result::ok ? 1 : 0;
}
int dict_smove(dict *d, std::string_view src, std::string_view dst, const char *member, uint64_t len) {
    if (!d || !member) return 0;
    // 0 covers every status but ok. A caller cannot tell a member that was not there from a move
    // the engine refused.
    return tolve::set_move(d, src, dst, {member, static_cast<size_t>(len)}) == tolve::result::ok ? 1 : 0;
}
int dict_srandmember(dict *d, std::string_view key, int count, dict_blob **out, int *out_count) {
    // The pointers are checked first and cleared second, so -1 for a null pointer leaves the other
    // one untouched, while the null dict below finds both cleared.
    if (!out || !out_count) return -1;
    clear_out(out, out_count);
    if (!d) return 0;
    tolve::borrowed_blob_array picked;
    return listing_code(tolve::set_random_members(d, key, count, picked), picked, out, out_count);
}
int dict_spop(dict *d, std::string_view key, int64_t count, dict_blob **out, int *out_count) {
    if (!out || !out_count) return -1;
    clear_out(out, out_count);
    if (!d) return 0;
    // Popped members leave the set, so they are collected in the owning kind of array and the
    // caller receives them with it. dict_srandmember leaves its members in the set and uses the
    // borrowed kind.
    tolve::owned_blob_array popped;
    return listing_code(tolve::set_pop(d, key, count, popped), popped, out, out_count);
}
int dict_sdiff(dict *d, key_list keys, dict_blob **out, int *out_count) {
    // The SSTORE_* codes are shared with dict_sstore, so the listing and the storing form of an
    // operation run on the same op value.
    return set_combination(d, SSTORE_DIFF, keys, out, out_count);
}
int dict_sinter(dict *d, key_list keys, dict_blob **out, int *out_count) {
    return set_combination(d, SSTORE_INTER, keys, out, out_count);
}
int dict_sunion(dict *d, key_list keys, dict_blob **out, int *out_count) {
    return set_combination(d, SSTORE_UNION, keys, out, out_count);
}
int dict_sstore(dict *d, std::string_view dst, int op, key_list keys) {
    if (!d) return -1;
    // op is passed on unchecked by this layer; a value the engine refuses comes back as a status
    // and becomes -1.
    return count_code(tolve::set_store(d, dst, op, keys), -1);
}
int dict_sscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out, int *out_count) {
    if (!cursor || !out || !out_count) return -1;
    clear_out(out, out_count);
    // A null dict counts as a scan that is complete: the cursor goes to 0, so a caller that loops
    // until it sees 0 stops, where an untouched cursor could keep it going for ever.
    if (!d) {
        *cursor = 0;
        return 0;
    }
    tolve::borrowed_blob_array page;
    // listing_code answers the page length, which is reduced to 0 here. A page of 7 members gives
    // 0 with *out_count 7. An empty page is not an error, so the length must not be taken for the
    // end of the scan.
    return listing_code(tolve::set_scan(d, key, *cursor, count, page), page, out, out_count) < 0 ? -1 : 0;
}
int64_t dict_sintercard(dict *d, key_list keys, int64_t limit, int *out_wrong_kind) {
    // Reset before the null test, so the flag never carries a value over from an earlier call.
    if (out_wrong_kind != nullptr) *out_wrong_kind = 0;
    if (!d) return 0;
    const tolve::counted shared = tolve::set_intersection_size(d, keys, limit);
    // The return value is 0 for any failure, which looks like an empty intersection. The flag is
    // what sets a key of another kind apart, so a caller that cares must pass out_wrong_kind.
    if (shared.status == tolve::result::wrong_kind && out_wrong_kind != nullptr) *out_wrong_kind = 1;
    return shared.ok() ? shared.value : 0;
}

// ---- hashes -------------------------------------------------------------------------

int dict_hset(dict *d, std::string_view key, const char *field, uint64_t field_len, const char *value,
              uint64_t value_len) {
    // Field and value must both be non-null even when empty; an empty one is a non-null pointer
    // with length 0.
    if (!d || !field || !value) return -1;
    return count_code(tolve::hash_set(d, key, bytes_view(field, field_len), bytes_view(value, value_len)), -1);
}
int dict_hget(dict *d, std::string_view key, const char *field, uint64_t field_len, char **out, uint64_t *out_len) {
    if (!out) return -1;
    *out = nullptr;
    if (out_len) *out_len = 0;
    if (!d || !field) return 0;
    tolve::owned_bytes value;
    const tolve::result r = tolve::hash_get_copy(d, key, bytes_view(field, field_len), value);
    // A missing field is an ordinary 0, and the failures left for the next line, such as another
    // kind, are -1. dict_get_string_copy differs: there another kind gives 0 as well.
    if (r == tolve::result::missing) return 0;
    if (r != tolve::result::ok) return -1;
    if (out_len) *out_len = value.len;
    *out = value.release();
    return 1;
}
int dict_hget_field(dict *d, std::string_view key, const char *field, uint64_t field_len, char **out,
                    uint64_t *out_len) {
    if (!out) return -1;
    *out = nullptr;
    if (out_len) *out_len = 0;
    if (!d || !field) return 0;
    // A plain view in place of owned_bytes is the whole difference from dict_hget: nothing is
    // allocated, and the pointer handed out below still belongs to the engine. The const_cast
    // there only fits the C signature and gives no right to write or free.
    std::string_view value;
    const tolve::result r = tolve::hash_get(d, key, bytes_view(field, field_len), value);
    if (r == tolve::result::missing) return 0;
    if (r != tolve::result::ok) return -1;
    if (out_len) *out_len = value.size();
    *out = const_cast<char *>(value.data());
    return 1;
}
int dict_hdel(dict *d, std::string_view key, int n, const char **fields, const uint64_t *field_lens) {
    // Tested before the arrays, so n = 0 answers 0 whatever the pointers are.
    if (!d || n <= 0) return 0;
    // Null fields are dropped, not read as the empty field as in dict_srem, so a null entry cannot
    // delete a field whose name is empty.
    return with_member_views(n, fields, field_lens, 0, null_member::skipped,
                             [&](tolve::member_list f) { return count_code(tolve::hash_delete(d, key, f), -1); });
}
int dict_hlen(dict *d, std::string_view key) {
    if (!d) return 0;
    return count_code(tolve::hash_size(d, key), -1);
}
int dict_hexists(dict *d, std::string_view key, const char *field, uint64_t field_len) {
    if (!d || !field) return 0;
    // As with dict_sismember, a key of another kind is reported as 0, the same as an absent field.
    return tolve::hash_contains(d, key, bytes_view(field, field_len)) == tolve::result::ok ? 1 : 0;
}
// The hash listings (dict_hgetall, dict_hkeys, dict_hvals) by their engine call.
static int hash_listing(dict *d, std::string_view key, dict_blob **out, int *out_count,
                        tolve::result (*list)(dict *, std::string_view, tolve::borrowed_blob_array &)) {
    // The engine call arrives as a function pointer, so the three listings share one order of
    // steps: check, clear, null dict, fill, hand out. A new listing needs only an engine function
    // of the same signature.
    if (!out || !out_count) return -1;
    clear_out(out, out_count);
    if (!d) return 0;
    tolve::borrowed_blob_array items;
    return listing_code(list(d, key, items), items, out, out_count);
}
int dict_hgetall(dict *d, std::string_view key, dict_blob **out, int *out_count) {
    return hash_listing(d, key, out, out_count, tolve::hash_pairs);
}
int dict_hkeys(dict *d, std::string_view key, dict_blob **out, int *out_count) {
    return hash_listing(d, key, out, out_count, tolve::hash_fields);
}
int dict_hvals(dict *d, std::string_view key, dict_blob **out, int *out_count) {
    return hash_listing(d, key, out, out_count, tolve::hash_values);
}
int dict_hstrlen(dict *d, std::string_view key, const char *field, uint64_t field_len) {
    if (!d || !field) return 0;
    // A null dict or field gives 0, the same as a value of length 0. Only -1 signals a failure.
    return count_code(tolve::hash_value_length(d, key, bytes_view(field, field_len)), -1);
}
int dict_hincrby(dict *d, std::string_view key, const char *field, uint64_t field_len, int64_t increment,
                 int64_t *out_result) {
    if (!d || !field) return -1;
    const tolve::outcome<int64_t> sum = tolve::hash_increment(d, key, bytes_view(field, field_len), increment);
    // All failures fold into -1, and *out_result is not touched then, so a caller must look at the
    // return value before reading the sum.
    if (!sum.ok()) return -1;
    if (out_result) *out_result = sum.value;
    return 0;
}
int dict_hincrbyfloat(dict *d, std::string_view key, const char *field, uint64_t field_len, double increment,
                      double *out_result) {
    if (!d || !field) return -1;
    const tolve::outcome<double> sum = tolve::hash_increment_float(d, key, bytes_view(field, field_len), increment);
    // Tested ahead of the general failure, because this status has its own code and still carries
    // a value: the caller gets -2 and can see the sum that was refused. Every other failure leaves
    // *out_result alone.
    if (sum.status == tolve::result::nan_or_inf) {
        if (out_result) *out_result = sum.value;
        return -2;
    }
    if (!sum.ok()) return -1;
    if (out_result) *out_result = sum.value;
    return 0;
}
int dict_hscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out, int *out_count) {
    // The cursor and both outputs are required, since a scan without any one of them could neither
    // go on nor deliver its page.
    if (!cursor || !out || !out_count) return -1;
    clear_out(out, out_count);
    if (!d) {
        *cursor = 0;
        return 0;
    }
    tolve::borrowed_blob_array page;
    return listing_code(tolve::hash_scan(d, key, *cursor, count, page), page, out, out_count) < 0 ? -1 : 0;
}
int dict_hrandfield(dict *d, std::string_view key, int64_t count, int with_values, dict_blob **out, int *out_count) {
    if (!out || !out_count) return -1;
    clear_out(out, out_count);
    if (!d) return 0;
    tolve::borrowed_blob_array picked;
    // with_values changes what the array holds, and the answer is the number of array items as
    // listing_code counts them, not necessarily the number of fields.
    return listing_code(tolve::hash_random_fields(d, key, count, with_values != 0, picked), picked, out, out_count);
}

// ---- sorted sets --------------------------------------------------------------------

int dict_zadd(dict *d, std::string_view key, int flags, const char *member, uint64_t len, double *out_value,
              double score) {
    if (!d || !member) return -1;
    // flags goes on as the caller's bit set. It is read again below, because the meaning of
    // *out_value depends on ZADD_INCR.
    const tolve::zadd_result r = tolve::zset_add(d, key, flags, bytes_view(member, len), score);
    // Only these two statuses are errors to the C caller. Any other one goes on to the lines below
    // and is told through *out_value and the return value.
    if (r.status == tolve::result::wrong_kind || r.status == tolve::result::no_memory) return -1;
    // With ZADD_INCR *out_value is the new score; otherwise 1 when the
    // member was added or rescored, 0 when it was left alone.
    if (out_value) *out_value = (flags & ZADD_INCR) ? r.score : (r.changed ? 1.0 : 0.0);
    // `counted` and `changed` are separate facts: a member that was changed but not counted gives
    // 0 here with *out_value 1.0. The return value alone does not show that a score moved.
    return r.counted ? 1 : 0;
}
int dict_zincrby(dict *d, std::string_view key, const char *member, uint64_t len, double *out_score, double increment) {
    // A local takes the score so that *out_score is written only when the call did not fail.
    // ZADD_INCR makes dict_zadd put the new score there and not its 1.0 or 0.0 mark.
    double value = 0.0;
    const int r = dict_zadd(d, key, ZADD_INCR, member, len, &value, increment);
    if (r >= 0 && out_score) *out_score = value;
    return r;
}
int dict_zrem(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens) {
    if (!d) return 0;
    // Every failure is 0 here, where dict_srem answers -1 for a refusal by the engine. A caller
    // cannot tell a key of another kind from members that were absent.
    return with_member_views(n, members, lens, 0, null_member::empty,
                             [&](tolve::member_list m) { return count_code(tolve::zset_remove(d, key, m), 0); });
}
int dict_zscore(dict *d, std::string_view key, const char *member, uint64_t len, double *out_score) {
    // Cleared first, so a member that is not found reads as 0.0. Since 0.0 is also a valid score,
    // the return value decides.
    if (out_score) *out_score = 0.0;
    if (!d || !member) return 0;
    const tolve::outcome<double> found = tolve::zset_score(d, key, bytes_view(member, len));
    if (!found.ok()) return 0;
    if (out_score) *out_score = found.value;
    return 1;
}
int dict_zmscore(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens, double *out_scores,
                 int *out_found) {
    // Also keeps a negative n from being cast to a huge size_t in the next line.
    if (n <= 0) return 0;
    // Starts with n empty optionals, so entries the engine does not fill read as "not found". This
    // is what a null dict, null arrays or a failed lookup end up as.
    std::vector<std::optional<double>> scores(static_cast<size_t>(n));
    if (d) {
        // null_member::empty matters here: skipping a null member would shift the later views, and
        // scores[i] would no longer belong to members[i]. The helper's result is ignored, because
        // an untouched `scores` already tells the story.
        with_member_views(n, members, lens, 0, null_member::empty, [&](tolve::member_list m) {
            tolve::zset_scores(d, key, m, scores);
            return 0;
        });
    }
    // Fills all n entries of the arrays given. For the scores {2.5, none} out_scores becomes {2.5,
    // 0.0} and out_found {1, 0}. Either array may be null.
    for (int i = 0; i < n; ++i) {
        const std::optional<double> &score = scores[static_cast<size_t>(i)];
        if (out_scores) out_scores[i] = score.value_or(0.0);
        if (out_found) out_found[i] = score ? 1 : 0;
    }
    return 0;
}
int dict_zcard(dict *d, std::string_view key) {
    if (!d) return 0;
    // A failure counts as size 0, unlike dict_scard and dict_hlen, which answer -1.
    return count_code(tolve::zset_size(d, key), 0);
}
int dict_zrank(dict *d, std::string_view key, const char *member, uint64_t len, int reverse, int64_t *out_rank,
               double *out_score) {
    // The cleared rank 0 and score 0.0 are also possible real results, so they mean something only
    // when the return value is 1.
    if (out_rank) *out_rank = 0;
    if (out_score) *out_score = 0.0;
    if (!d || !member) return 0;
    tolve::zset_rank_of found;
    if (tolve::zset_rank(d, key, bytes_view(member, len), reverse != 0, found) != tolve::result::ok) return 0;
    if (out_rank) *out_rank = found.rank;
    if (out_score) *out_score = found.score;
    return 1;
}

// Hands a sorted-set listing to a C caller: its length when ok, else -1.
static int zset_listing_code(tolve::result r, tolve::borrowed_blob_array &members, tolve::score_array &scores,
                             dict_blob **out_members, double **out_scores, int *out_count) {
    // Neither array is released on failure, so the caller keeps the nulls and the 0 that
    // clear_zset_out wrote.
    if (r != tolve::result::ok) return -1;
    // out_scores is optional, but out_members and out_count must be non-null, as the callers have
    // checked. The count comes from the members' release and holds for both arrays.
    if (out_scores) *out_scores = scores.release();
    *out_members = members.release(out_count);
    return *out_count;
}
// Clears a caller's sorted-set listing before anything can fail.
static void clear_zset_out(dict_blob **out_members, double **out_scores, int *out_count) {
    *out_members = nullptr;
    // Only this pointer is tested. The other two are written without a test, so every caller
    // checks them first.
    if (out_scores) *out_scores = nullptr;
    *out_count = 0;
}

int dict_zrange(dict *d, std::string_view key, int64_t start, int64_t stop, int reverse, int with_scores,
                dict_blob **out_members, double **out_scores, int *out_count) {
    if (!out_members || !out_count) return -1;
    clear_zset_out(out_members, out_scores, out_count);
    if (!d) return 0;
    tolve::borrowed_blob_array members;
    tolve::score_array scores;
    // Scores are requested only when the caller both asks for them and has a place for them;
    // otherwise the engine gets a null pointer in their place. The by-score form has no
    // with_scores parameter and goes by out_scores alone.
    const tolve::result r =
        tolve::zset_range(d, key, start, stop, reverse != 0, members, with_scores && out_scores ? &scores : nullptr);
    return zset_listing_code(r, members, scores, out_members, out_scores, out_count);
}
int dict_zrangebyscore(dict *d, std::string_view key, int reverse, int min_exclusive, int max_exclusive, int64_t offset,
                       double min, double max, int64_t limit, dict_blob **out_members, double **out_scores,
                       int *out_count) {
    if (!out_members || !out_count) return -1;
    clear_zset_out(out_members, out_scores, out_count);
    if (!d) return 0;
    tolve::borrowed_blob_array members;
    tolve::score_array scores;
    // The order changes here: the C parameters give the exclusive flags before the bounds, the
    // interval takes the bounds first. min_exclusive 1, max_exclusive 0, min 1 and max 5 become
    // {1, 5, true, false}.
    const tolve::score_interval range{min, max, min_exclusive != 0, max_exclusive != 0};
    const tolve::result r =
        tolve::zset_range_by_score(d, key, range, reverse != 0, offset, limit, members, out_scores ? &scores : nullptr);
    return zset_listing_code(r, members, scores, out_members, out_scores, out_count);
}
int dict_zcount(dict *d, std::string_view key, int min_exclusive, int max_exclusive, double min, double max) {
    if (!d) return 0;
    // Written in the interval's order, bounds first and flags second. Failures answer 0, the same
    // as an interval with no members.
    return count_code(tolve::zset_count(d, key, {min, max, min_exclusive != 0, max_exclusive != 0}), 0);
}
int dict_zscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out_members, double **out_scores,
               int *out_count) {
    // Here out_scores is required, unlike in dict_zrange: a scan always delivers members with
    // their scores.
    if (!cursor || !out_members || !out_scores || !out_count) return -1;
    clear_zset_out(out_members, out_scores, out_count);
    if (!d) {
        *cursor = 0;
        return 0;
    }
    tolve::borrowed_blob_array members;
    tolve::score_array scores;
    const tolve::result r = tolve::zset_scan(d, key, *cursor, count, members, scores);
    // As in the other scans, the page length is in *out_count and the answer is only 0 or -1.
    return zset_listing_code(r, members, scores, out_members, out_scores, out_count) < 0 ? -1 : 0;
}
int dict_zpop(dict *d, std::string_view key, int64_t count, int from_max, dict_blob **out_members, double **out_scores,
              int *out_count) {
    if (!out_members || !out_scores || !out_count) return -1;
    clear_zset_out(out_members, out_scores, out_count);
    if (!d) return 0;
    // An owning array, since the popped members leave the sorted set. zset_listing_code takes the
    // borrowed kind, so the steps of handing out are written out below.
    tolve::owned_blob_array members;
    tolve::score_array scores;
    if (tolve::zset_pop(d, key, count, from_max != 0, members, scores) != tolve::result::ok) return -1;
    *out_scores = scores.release();
    *out_members = members.release(out_count);
    return *out_count;
}
int64_t dict_zremrangebyrank(dict *d, std::string_view key, int64_t start, int64_t stop) {
    if (!d) return 0;
    return tolve::zset_remove_rank_range(d, key, start, stop).value;
}
int dict_zremrangebyscore(dict *d, std::string_view key, int min_exclusive, int max_exclusive, double min, double max) {
    if (!d) return 0;
    // Answers 0 both for a failure and for an interval that held nothing.
    return count_code(tolve::zset_remove_score_range(d, key, {min, max, min_exclusive != 0, max_exclusive != 0}), 0);
}
int64_t dict_zrangestore(dict *d, std::string_view dst, std::string_view src, int64_t start, int64_t stop, int reverse,
                         double min, double max, int by_score, int min_exclusive, int max_exclusive, int64_t offset,
                         int64_t limit) {
    if (!d) return -1;
    // The selection carries the rank bounds and the score interval side by side, with by_score
    // telling which is meant. All fields are filled in either case, so the C caller has to pass
    // something for the half that is not in use.
    tolve::zset_selection sel;
    sel.by_score = by_score != 0;
    sel.start = start;
    sel.stop = stop;
    sel.scores = {min, max, min_exclusive != 0, max_exclusive != 0};
    sel.reverse = reverse != 0;
    sel.offset = offset;
    sel.limit = limit;
    const tolve::counted stored = tolve::zset_range_store(d, dst, src, sel);
    // A stored count of 0 is a success and is returned as such; only -1 is a failure.
    return stored.ok() ? stored.value : -1;
}
int dict_zrandmember(dict *d, std::string_view key, int64_t count, dict_blob **out_members, int *out_count) {
    if (!out_members || !out_count) return -1;
    clear_out(out_members, out_count);
    if (!d) return 0;
    // An owning array, although nothing is removed. That differs from dict_srandmember, so the two
    // results are not released in the same way by a caller that follows the array's kind.
    tolve::owned_blob_array picked;
    return listing_code(tolve::zset_random_members(d, key, count, picked), picked, out_members, out_count);
}

// ---- lists --------------------------------------------------------------------------

// A push's C code: the new length, or `failure` (another kind, no memory).
static int64_t push_code(const tolve::counted &length, int64_t failure) { return length.ok() ? length.value : failure; }
int64_t dict_lpush(dict *d, std::string_view key, const char *data, uint64_t len) {
    if (!d || !data) return -1;
    // Null arguments and engine failures share -1 for the pushes that may create a list. The forms
    // for existing lists below use 0 for both.
    return push_code(tolve::list_push(d, key, tolve::list_end::head, bytes_view(data, len)), -1);
}
int64_t dict_rpush(dict *d, std::string_view key, const char *data, uint64_t len) {
    if (!d || !data) return -1;
    return push_code(tolve::list_push(d, key, tolve::list_end::tail, bytes_view(data, len)), -1);
}
int64_t dict_lpushx(dict *d, std::string_view key, const char *data, uint64_t len) {
    if (!d || !data) return 0;
    // Failure is 0, so a key that does not exist, one of another kind and no memory all read as
    // "nothing pushed".
    return push_code(tolve::list_push_existing(d, key, tolve::list_end::head, bytes_view(data, len)), 0);
}
int64_t dict_rpushx(dict *d, std::string_view key, const char *data, uint64_t len) {
    if (!d || !data) return 0;
    return push_code(tolve::list_push_existing(d, key, tolve::list_end::tail, bytes_view(data, len)), 0);
}
int64_t dict_llen(dict *d, std::string_view key) {
    if (!d) return 0;
    const tolve::counted n = tolve::list_size(d, key);
    // A null dict is an empty list (0), while a key of another kind or another failure is -1.
    return n.ok() ? n.value : -1;
}
// dict_lpop and dict_rpop: the popped copy, null, or DICT_WRONG_KIND.
static char *pop_element(dict *d, std::string_view key, tolve::list_end where, uint64_t *out_len) {
    tolve::owned_bytes element;
    // A null dict takes the status of a missing key, so both follow the same path below and leave
    // with null and a length of 0.
    const tolve::result r = d ? tolve::list_pop(d, key, where, element) : tolve::result::missing;
    // Another kind leaves *out_len as it was.
    if (r == tolve::result::wrong_kind) return static_cast<char *>(DICT_WRONG_KIND);
    // Comes after the wrong-kind return on purpose, as the C contract leaves *out_len alone in
    // that case. dict_getrange clears its length first and so differs.
    if (out_len) *out_len = 0;
    if (r != tolve::result::ok) return nullptr;
    if (out_len) *out_len = element.len;
    return element.release();
}
char *dict_lpop(dict *d, std::string_view key, uint64_t *out_len) {
    return pop_element(d, key, tolve::list_end::head, out_len);
}
char *dict_rpop(dict *d, std::string_view key, uint64_t *out_len) {
    return pop_element(d, key, tolve::list_end::tail, out_len);
}
static int pop_elements(dict *d, std::string_view key, tolve::list_end where, int count, dict_blob **out,
                        int *out_count) {
    // Both ends share these steps: -1 without outputs, then cleared outputs, then 0 for a null
    // dict. A negative count is not refused here; its meaning is left to list_pop_many.
    if (!out || !out_count) return -1;
    clear_out(out, out_count);
    if (!d) return 0;
    tolve::owned_blob_array popped;
    return listing_code(tolve::list_pop_many(d, key, where, count, popped), popped, out, out_count);
}
int dict_lpop_count(dict *d, std::string_view key, int count, dict_blob **out, int *out_count) {
    return pop_elements(d, key, tolve::list_end::head, count, out, out_count);
}
int dict_rpop_count(dict *d, std::string_view key, int count, dict_blob **out, int *out_count) {
    return pop_elements(d, key, tolve::list_end::tail, count, out, out_count);
}
int dict_lrange(dict *d, std::string_view key, int start, int stop, dict_blob **out, int *out_count) {
    if (!out || !out_count) return -1;
    clear_out(out, out_count);
    if (!d) return 0;
    // Ranges are handed out in an owning array, like pops, although the elements stay in the list.
    // The set and hash listings use the borrowed kind.
    tolve::owned_blob_array range;
    return listing_code(tolve::list_range(d, key, start, stop, range), range, out, out_count);
}
int dict_lindex(dict *d, std::string_view key, int index, char **out, uint64_t *out_len) {
    // Requires out but not out_len. The checks run so that a null out is -1 and a null dict is 0
    // with *out already null.
    if (!out) return -1;
    *out = nullptr;
    if (out_len) *out_len = 0;
    if (!d) return 0;
    tolve::owned_bytes element;
    const tolve::result r = tolve::list_index(d, key, index, element);
    // An absent element is the ordinary 0, and any other failure is -1. On 1 the caller owns the
    // copy in *out.
    if (r == tolve::result::missing) return 0;
    if (r != tolve::result::ok) return -1;
    if (out_len) *out_len = element.len;
    *out = element.release();
    return 1;
}
int dict_lset(dict *d, std::string_view key, int index, const char *data, uint64_t len) {
    if (!d || !data) return -2;
    // Success is 1 and not 0. A missing key (0) is kept apart from an index outside the list (-1),
    // and the default puts another kind and no memory together with the null arguments at -2.
    switch (tolve::list_set(d, key, index, bytes_view(data, len))) {
        case tolve::result::ok:
            return 1;
        case tolve::result::missing:
            return 0;
        case tolve::result::out_of_range:
            return -1;
        default:
            return -2;
    }
}
int dict_lrem(dict *d, std::string_view key, int count, const char *data, uint64_t len) {
    if (!d || !data) return 0;
    // The sign of count is passed on as given. 0 can mean null arguments or that nothing was
    // removed, and -1 that the engine refused.
    return count_code(tolve::list_remove(d, key, count, bytes_view(data, len)), -1);
}
int dict_ltrim(dict *d, std::string_view key, int64_t start, int64_t stop) {
    // The default folds every status other than ok and wrong_kind into 0, so 0 says only that
    // nothing was trimmed for some reason other than the kind.
    switch (tolve::list_trim(d, key, start, stop)) {
        case tolve::result::ok:
            return 1;
        case tolve::result::wrong_kind:
            return -1;
        default:
            return 0;
    }
}
int64_t dict_linsert(dict *d, std::string_view key, int before, const char *pivot, uint64_t pivot_len,
                     const char *element, uint64_t element_len) {
    if (!d || !pivot || !element) return -2;
    const tolve::counted length =
        tolve::list_insert(d, key, before != 0, bytes_view(pivot, pivot_len), bytes_view(element, element_len));
    // `missing` is taken out before the general test, because it is the ordinary -1, while the
    // other failures share -2 with the null arguments.
    if (length.status == tolve::result::missing) return -1;
    return length.ok() ? length.value : -2;
}
int64_t dict_lpos(dict *d, std::string_view key, const char *element, uint64_t element_len, int64_t rank, int64_t count,
                  int has_count, int64_t maxlen, int has_maxlen, int64_t *positions, int *out_npositions) {
    if (out_npositions) *out_npositions = 0;
    if (!d || !element) return -1;
    // The two has_ flags travel with their values, so the engine can tell a count or maxlen of 0
    // that was given from one that was left out.
    const tolve::list_search search{rank, count, has_count != 0, maxlen, has_maxlen != 0};
    int npositions = 0;
    // The span tells the engine how much it may write. With positions given it claims
    // kListMaxPositions entries, so the caller's array must be that large even if it expects few
    // matches; with a null array it is empty.
    const std::span<int64_t> slots(positions, positions ? static_cast<size_t>(tolve::kListMaxPositions) : 0);
    const tolve::counted found =
        tolve::list_position(d, key, bytes_view(element, element_len), search, slots, npositions);
    // Written before the status is looked at, so the number the engine reported reaches the caller
    // on failure as well.
    if (out_npositions) *out_npositions = npositions;
    // A wrong kind has its own code, -2. Every other failure joins the null arguments at -1.
    if (found.status == tolve::result::wrong_kind) return -2;
    return found.ok() ? found.value : -1;
}
int dict_lmpop(dict *d, key_list keys, int from_left, int64_t count, dict_blob **out, int *out_count) {
    // An empty key list is an error here, while the set functions pass one on to the engine.
    if (!d || !out || !out_count || keys.empty()) return -1;
    clear_out(out, out_count);
    tolve::owned_blob_array popped;
    const tolve::outcome<size_t> which =
        tolve::list_multi_pop(d, keys, from_left ? tolve::list_end::head : tolve::list_end::tail, count, popped);
    // Failure must be negative, because the value returned on success is an unsigned number that
    // may be 0. The outputs are still null and 0 at this point.
    if (!which.ok()) return -1;
    *out = popped.release(out_count);
    return static_cast<int>(which.value);
}

}  // namespace tolve::c_api

using tolve::key_list;

// ---- the exported symbols ------------------------------------------------------------
// A null key is answered as a null dict: the operation's own invalid-argument
// code, with its out parameters still cleared.

extern "C" {

// The pattern of the symbols below: the key pointer is passed as dict_for's bool, so null is
// false, and the same pointer makes the view. A null key thus arrives as a null dict with an empty
// view, and the null test in the binary-safe form answers it.
TOLVE_API int64_t dict_last_accessed_ms(dict *d, const char *key) {
    return tolve::c_api::dict_last_accessed_ms(dict_for(d, key), key_view(key));
}

TOLVE_API int dict_set_string(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds) {
    return tolve::c_api::dict_set_string(dict_for(d, key), key_view(key), value, len, seconds);
}

TOLVE_API int dict_set_string_ifabsent(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds) {
    return tolve::c_api::dict_set_string_ifabsent(dict_for(d, key), key_view(key), value, len, seconds);
}

TOLVE_API int dict_set_string_ifexists(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds) {
    return tolve::c_api::dict_set_string_ifexists(dict_for(d, key), key_view(key), value, len, seconds);
}

TOLVE_API int32_t dict_append_string(dict *d, const char *key, const char *data, uint64_t len) {
    return tolve::c_api::dict_append_string(dict_for(d, key), key_view(key), data, len);
}

TOLVE_API int64_t dict_setrange(dict *d, const char *key, int64_t offset, const char *data, uint64_t len) {
    return tolve::c_api::dict_setrange(dict_for(d, key), key_view(key), offset, data, len);
}

TOLVE_API const char *dict_get_string(dict *d, const char *key, uint64_t *out_len) {
    return tolve::c_api::dict_get_string(dict_for(d, key), key_view(key), out_len);
}

TOLVE_API int dict_get_string_copy(dict *d, const char *key, char **out, uint64_t *out_len) {
    return tolve::c_api::dict_get_string_copy(dict_for(d, key), key_view(key), out, out_len);
}

TOLVE_API char *dict_get_string_replace(dict *d, const char *key, const char *value, uint64_t len,
                                        uint64_t *out_old_len) {
    return tolve::c_api::dict_get_string_replace(dict_for(d, key), key_view(key), value, len, out_old_len);
}

TOLVE_API int dict_set_getdel(dict *d, const char *key, char **out, uint64_t *out_len) {
    return tolve::c_api::dict_set_getdel(dict_for(d, key), key_view(key), out, out_len);
}

TOLVE_API int32_t dict_strlen(dict *d, const char *key) {
    return tolve::c_api::dict_strlen(dict_for(d, key), key_view(key));
}

// A null key gives plain null and length 0, not DICT_WRONG_KIND, since the null test comes before
// the engine is asked.
TOLVE_API char *dict_getrange(dict *d, const char *key, int64_t start, int64_t end, uint64_t *out_len) {
    return tolve::c_api::dict_getrange(dict_for(d, key), key_view(key), start, end, out_len);
}

TOLVE_API const char *dict_type_name(dict *d, const char *key) {
    return tolve::c_api::dict_type_name(dict_for(d, key), key_view(key));
}

TOLVE_API int dict_del(dict *d, const char *key) { return tolve::c_api::dict_del(dict_for(d, key), key_view(key)); }

TOLVE_API int dict_exists(dict *d, const char *key) {
    return tolve::c_api::dict_exists(dict_for(d, key), key_view(key));
}

TOLVE_API int dict_expire_ms(dict *d, const char *key, int64_t ms) {
    return tolve::c_api::dict_expire_ms(dict_for(d, key), key_view(key), ms);
}

TOLVE_API int dict_expire(dict *d, const char *key, int32_t seconds) {
    return tolve::c_api::dict_expire(dict_for(d, key), key_view(key), seconds);
}

TOLVE_API int dict_persist(dict *d, const char *key) {
    return tolve::c_api::dict_persist(dict_for(d, key), key_view(key));
}

// A null key therefore reads as -2, the answer for a null dict, and not as an error code of its
// own.
TOLVE_API int64_t dict_ttl(dict *d, const char *key) { return tolve::c_api::dict_ttl(dict_for(d, key), key_view(key)); }

TOLVE_API int64_t dict_pttl(dict *d, const char *key) {
    return tolve::c_api::dict_pttl(dict_for(d, key), key_view(key));
}

TOLVE_API int dict_setbit(dict *d, const char *key, int64_t offset, int value, int *out_old) {
    return tolve::c_api::dict_setbit(dict_for(d, key), key_view(key), offset, value, out_old);
}

TOLVE_API int dict_getbit(dict *d, const char *key, int64_t offset, int *out_bit) {
    return tolve::c_api::dict_getbit(dict_for(d, key), key_view(key), offset, out_bit);
}

TOLVE_API int64_t dict_bitcount(dict *d, const char *key, int64_t start, int64_t end, int has_range, int is_bit) {
    return tolve::c_api::dict_bitcount(dict_for(d, key), key_view(key), start, end, has_range, is_bit);
}

TOLVE_API int64_t dict_bitpos(dict *d, const char *key, int bit, int64_t start, int64_t end, int has_range,
                              int is_bit) {
    return tolve::c_api::dict_bitpos(dict_for(d, key), key_view(key), bit, start, end, has_range, is_bit);
}

// d is passed as it is, without dict_for: a null pattern is not a missing key, and it reaches the
// engine as the empty pattern.
TOLVE_API int dict_keys(dict *d, const char *pattern, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_keys(d, key_view(pattern), out, out_count);
}

// As in dict_keys, a null pattern does not make the dict null. The -1 answer is for a null dict,
// cursor or output pointer, or for a scan that failed.
TOLVE_API int dict_scan(dict *d, uint64_t *cursor, const char *pattern, int count, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_scan(d, cursor, key_view(pattern), count, out, out_count);
}

// One null name is enough to make the dict null, so a rename with half its arguments answers -1
// and touches no key.
TOLVE_API int dict_rename(dict *d, const char *src, const char *dst, int only_if_absent) {
    return tolve::c_api::dict_rename(dict_for(d, src && dst), key_view(src), key_view(dst), only_if_absent);
}

TOLVE_API int dict_copy(dict *d, const char *src, const char *dst, int replace) {
    return tolve::c_api::dict_copy(dict_for(d, src && dst), key_view(src), key_view(dst), replace);
}

TOLVE_API int dict_key_type(dict *d, const char *key) {
    return tolve::c_api::dict_key_type(dict_for(d, key), key_view(key));
}

TOLVE_API int32_t dict_key_count(dict *d, const char *key) {
    return tolve::c_api::dict_key_count(dict_for(d, key), key_view(key));
}

TOLVE_API int dict_sadd(dict *d, const char *key, int n, const char **members, const uint64_t *lens) {
    return tolve::c_api::dict_sadd(dict_for(d, key), key_view(key), n, members, lens);
}

TOLVE_API int dict_srem(dict *d, const char *key, int n, const char **members, const uint64_t *lens) {
    return tolve::c_api::dict_srem(dict_for(d, key), key_view(key), n, members, lens);
}

TOLVE_API int dict_scard(dict *d, const char *key) { return tolve::c_api::dict_scard(dict_for(d, key), key_view(key)); }

TOLVE_API int dict_sismember(dict *d, const char *key, const char *member, uint64_t len) {
    return tolve::c_api::dict_sismember(dict_for(d, key), key_view(key), member, len);
}

// The member's null test is left to the binary-safe form. A null src, dst or member gives the same
// 0.
TOLVE_API int dict_smove(dict *d, const char *src, const char *dst, const char *member, uint64_t len) {
    return tolve::c_api::dict_smove(dict_for(d, src && dst), key_view(src), key_view(dst), member, len);
}

TOLVE_API int dict_srandmember(dict *d, const char *key, int count, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_srandmember(dict_for(d, key), key_view(key), count, out, out_count);
}

TOLVE_API int dict_spop(dict *d, const char *key, int64_t count, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_spop(dict_for(d, key), key_view(key), count, out, out_count);
}

// With a null key the cursor goes back to 0 and the page is empty, so a caller's scan loop ends
// instead of failing.
TOLVE_API int dict_sscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_sscan(dict_for(d, key), key_view(key), cursor, count, out, out_count);
}

TOLVE_API int dict_hset(dict *d, const char *key, const char *field, uint64_t field_len, const char *value,
                        uint64_t value_len) {
    return tolve::c_api::dict_hset(dict_for(d, key), key_view(key), field, field_len, value, value_len);
}

TOLVE_API int dict_hget(dict *d, const char *key, const char *field, uint64_t field_len, char **out,
                        uint64_t *out_len) {
    return tolve::c_api::dict_hget(dict_for(d, key), key_view(key), field, field_len, out, out_len);
}

TOLVE_API int dict_hget_field(dict *d, const char *key, const char *field, uint64_t field_len, char **out,
                              uint64_t *out_len) {
    return tolve::c_api::dict_hget_field(dict_for(d, key), key_view(key), field, field_len, out, out_len);
}

TOLVE_API int dict_hdel(dict *d, const char *key, int n, const char **fields, const uint64_t *field_lens) {
    return tolve::c_api::dict_hdel(dict_for(d, key), key_view(key), n, fields, field_lens);
}

TOLVE_API int dict_hlen(dict *d, const char *key) { return tolve::c_api::dict_hlen(dict_for(d, key), key_view(key)); }

TOLVE_API int dict_hexists(dict *d, const char *key, const char *field, uint64_t field_len) {
    return tolve::c_api::dict_hexists(dict_for(d, key), key_view(key), field, field_len);
}

TOLVE_API int dict_hgetall(dict *d, const char *key, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_hgetall(dict_for(d, key), key_view(key), out, out_count);
}

TOLVE_API int dict_hkeys(dict *d, const char *key, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_hkeys(dict_for(d, key), key_view(key), out, out_count);
}

TOLVE_API int dict_hvals(dict *d, const char *key, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_hvals(dict_for(d, key), key_view(key), out, out_count);
}

TOLVE_API int dict_hstrlen(dict *d, const char *key, const char *field, uint64_t field_len) {
    return tolve::c_api::dict_hstrlen(dict_for(d, key), key_view(key), field, field_len);
}

TOLVE_API int dict_hincrby(dict *d, const char *key, const char *field, uint64_t field_len, int64_t increment,
                           int64_t *out_result) {
    return tolve::c_api::dict_hincrby(dict_for(d, key), key_view(key), field, field_len, increment, out_result);
}

TOLVE_API int dict_hincrbyfloat(dict *d, const char *key, const char *field, uint64_t field_len, double increment,
                                double *out_result) {
    return tolve::c_api::dict_hincrbyfloat(dict_for(d, key), key_view(key), field, field_len, increment, out_result);
}

TOLVE_API int dict_hscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_hscan(dict_for(d, key), key_view(key), cursor, count, out, out_count);
}

TOLVE_API int dict_hrandfield(dict *d, const char *key, int64_t count, int with_values, dict_blob **out,
                              int *out_count) {
    return tolve::c_api::dict_hrandfield(dict_for(d, key), key_view(key), count, with_values, out, out_count);
}

TOLVE_API int dict_zadd(dict *d, const char *key, int flags, const char *member, uint64_t len, double *out_value,
                        double score) {
    return tolve::c_api::dict_zadd(dict_for(d, key), key_view(key), flags, member, len, out_value, score);
}

TOLVE_API int dict_zincrby(dict *d, const char *key, const char *member, uint64_t len, double *out_score,
                           double increment) {
    return tolve::c_api::dict_zincrby(dict_for(d, key), key_view(key), member, len, out_score, increment);
}

TOLVE_API int dict_zrem(dict *d, const char *key, int n, const char **members, const uint64_t *lens) {
    return tolve::c_api::dict_zrem(dict_for(d, key), key_view(key), n, members, lens);
}

TOLVE_API int dict_zscore(dict *d, const char *key, const char *member, uint64_t len, double *out_score) {
    return tolve::c_api::dict_zscore(dict_for(d, key), key_view(key), member, len, out_score);
}

// A null key still fills the output arrays: each of the n entries becomes score 0.0 and found 0.
TOLVE_API int dict_zmscore(dict *d, const char *key, int n, const char **members, const uint64_t *lens,
                           double *out_scores, int *out_found) {
    return tolve::c_api::dict_zmscore(dict_for(d, key), key_view(key), n, members, lens, out_scores, out_found);
}

TOLVE_API int dict_zcard(dict *d, const char *key) { return tolve::c_api::dict_zcard(dict_for(d, key), key_view(key)); }

TOLVE_API int dict_zrank(dict *d, const char *key, const char *member, uint64_t len, int reverse, int64_t *out_rank,
                         double *out_score) {
    return tolve::c_api::dict_zrank(dict_for(d, key), key_view(key), member, len, reverse, out_rank, out_score);
}

TOLVE_API int dict_zrange(dict *d, const char *key, int64_t start, int64_t stop, int reverse, int with_scores,
                          dict_blob **out_members, double **out_scores, int *out_count) {
    return tolve::c_api::dict_zrange(dict_for(d, key), key_view(key), start, stop, reverse, with_scores, out_members,
                                     out_scores, out_count);
}

TOLVE_API int dict_zrangebyscore(dict *d, const char *key, int reverse, int min_exclusive, int max_exclusive,
                                 int64_t offset, double min, double max, int64_t limit, dict_blob **out_members,
                                 double **out_scores, int *out_count) {
    return tolve::c_api::dict_zrangebyscore(dict_for(d, key), key_view(key), reverse, min_exclusive, max_exclusive,
                                            offset, min, max, limit, out_members, out_scores, out_count);
}

TOLVE_API int dict_zcount(dict *d, const char *key, int min_exclusive, int max_exclusive, double min, double max) {
    return tolve::c_api::dict_zcount(dict_for(d, key), key_view(key), min_exclusive, max_exclusive, min, max);
}

TOLVE_API int dict_zscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out_members,
                         double **out_scores, int *out_count) {
    return tolve::c_api::dict_zscan(dict_for(d, key), key_view(key), cursor, count, out_members, out_scores, out_count);
}

TOLVE_API int dict_zpop(dict *d, const char *key, int64_t count, int from_max, dict_blob **out_members,
                        double **out_scores, int *out_count) {
    return tolve::c_api::dict_zpop(dict_for(d, key), key_view(key), count, from_max, out_members, out_scores,
                                   out_count);
}

TOLVE_API int64_t dict_zremrangebyrank(dict *d, const char *key, int64_t start, int64_t stop) {
    return tolve::c_api::dict_zremrangebyrank(dict_for(d, key), key_view(key), start, stop);
}

TOLVE_API int dict_zremrangebyscore(dict *d, const char *key, int min_exclusive, int max_exclusive, double min,
                                    double max) {
    return tolve::c_api::dict_zremrangebyscore(dict_for(d, key), key_view(key), min_exclusive, max_exclusive, min, max);
}

// The destination comes before the source here, the reverse of dict_rename and dict_copy. Either
// one being null makes the dict null and the answer -1.
TOLVE_API int64_t dict_zrangestore(dict *d, const char *dst, const char *src, int64_t start, int64_t stop, int reverse,
                                   double min, double max, int by_score, int min_exclusive, int max_exclusive,
                                   int64_t offset, int64_t limit) {
    return tolve::c_api::dict_zrangestore(dict_for(d, src && dst), key_view(dst), key_view(src), start, stop, reverse,
                                          min, max, by_score, min_exclusive, max_exclusive, offset, limit);
}

TOLVE_API int dict_zrandmember(dict *d, const char *key, int64_t count, dict_blob **out_members, int *out_count) {
    return tolve::c_api::dict_zrandmember(dict_for(d, key), key_view(key), count, out_members, out_count);
}

TOLVE_API int64_t dict_lpush(dict *d, const char *key, const char *data, uint64_t len) {
    return tolve::c_api::dict_lpush(dict_for(d, key), key_view(key), data, len);
}

TOLVE_API int64_t dict_rpush(dict *d, const char *key, const char *data, uint64_t len) {
    return tolve::c_api::dict_rpush(dict_for(d, key), key_view(key), data, len);
}

TOLVE_API int64_t dict_lpushx(dict *d, const char *key, const char *data, uint64_t len) {
    return tolve::c_api::dict_lpushx(dict_for(d, key), key_view(key), data, len);
}

TOLVE_API int64_t dict_rpushx(dict *d, const char *key, const char *data, uint64_t len) {
    return tolve::c_api::dict_rpushx(dict_for(d, key), key_view(key), data, len);
}

TOLVE_API int64_t dict_llen(dict *d, const char *key) {
    return tolve::c_api::dict_llen(dict_for(d, key), key_view(key));
}

// For a null key the result is null with *out_len 0, the same as for a key that is not there.
TOLVE_API char *dict_lpop(dict *d, const char *key, uint64_t *out_len) {
    return tolve::c_api::dict_lpop(dict_for(d, key), key_view(key), out_len);
}

TOLVE_API char *dict_rpop(dict *d, const char *key, uint64_t *out_len) {
    return tolve::c_api::dict_rpop(dict_for(d, key), key_view(key), out_len);
}

TOLVE_API int dict_lpop_count(dict *d, const char *key, int count, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_lpop_count(dict_for(d, key), key_view(key), count, out, out_count);
}

TOLVE_API int dict_rpop_count(dict *d, const char *key, int count, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_rpop_count(dict_for(d, key), key_view(key), count, out, out_count);
}

TOLVE_API int dict_lrange(dict *d, const char *key, int start, int stop, dict_blob **out, int *out_count) {
    return tolve::c_api::dict_lrange(dict_for(d, key), key_view(key), start, stop, out, out_count);
}

TOLVE_API int dict_lindex(dict *d, const char *key, int index, char **out, uint64_t *out_len) {
    return tolve::c_api::dict_lindex(dict_for(d, key), key_view(key), index, out, out_len);
}

TOLVE_API int dict_lset(dict *d, const char *key, int index, const char *data, uint64_t len) {
    return tolve::c_api::dict_lset(dict_for(d, key), key_view(key), index, data, len);
}

TOLVE_API int dict_lrem(dict *d, const char *key, int count, const char *data, uint64_t len) {
    return tolve::c_api::dict_lrem(dict_for(d, key), key_view(key), count, data, len);
}

TOLVE_API int dict_ltrim(dict *d, const char *key, int64_t start, int64_t stop) {
    return tolve::c_api::dict_ltrim(dict_for(d, key), key_view(key), start, stop);
}

TOLVE_API int64_t dict_linsert(dict *d, const char *key, int before, const char *pivot, uint64_t pivot_len,
                               const char *element, uint64_t element_len) {
    return tolve::c_api::dict_linsert(dict_for(d, key), key_view(key), before, pivot, pivot_len, element, element_len);
}

TOLVE_API int64_t dict_lpos(dict *d, const char *key, const char *element, uint64_t element_len, int64_t rank,
                            int64_t count, int has_count, int64_t maxlen, int has_maxlen, int64_t *positions,
                            int *out_npositions) {
    return tolve::c_api::dict_lpos(dict_for(d, key), key_view(key), element, element_len, rank, count, has_count,
                                   maxlen, has_maxlen, positions, out_npositions);
}

TOLVE_API int dict_glob_match(const char *pattern, const char *text) {
    // The two nulls are treated differently: a null pattern matches nothing, while a null text is
    // matched as an empty text, so the pattern decides.
    if (!pattern) return 0;
    return yes_no(tolve::glob_match(pattern, text ? std::string_view(text) : std::string_view()));
}
TOLVE_API int dict_sdiff(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count) {
    // Cleared here as well as in the binary-safe form, because with_key_views may answer -1 for a
    // null array or key without ever running the lambda. A null key in the list is thus an error,
    // while a null dict with good keys gives an empty result.
    clear_out(out, out_count);
    return with_key_views(nkeys, keys, -1, [&](key_list k) { return tolve::c_api::dict_sdiff(d, k, out, out_count); });
}
TOLVE_API int dict_sinter(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count) {
    clear_out(out, out_count);
    return with_key_views(nkeys, keys, -1, [&](key_list k) { return tolve::c_api::dict_sinter(d, k, out, out_count); });
}
TOLVE_API int dict_sunion(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count) {
    clear_out(out, out_count);
    return with_key_views(nkeys, keys, -1, [&](key_list k) { return tolve::c_api::dict_sunion(d, k, out, out_count); });
}
TOLVE_API int dict_sstore(dict *d, const char *dst, int op, int nkeys, const char **keys) {
    // Tested here because the lambda turns dst into a view implicitly, which is undefined for a
    // null pointer. The dict needs no test at this point; the binary-safe form answers -1 for a
    // null one.
    if (!dst) return -1;
    return with_key_views(nkeys, keys, -1, [&](key_list k) { return tolve::c_api::dict_sstore(d, dst, op, k); });
}
TOLVE_API int64_t dict_sintercard(dict *d, int nkeys, const char **keys, int64_t limit, int *out_wrong_kind) {
    if (out_wrong_kind != nullptr) *out_wrong_kind = 0;
    // The result type is named because the plain 0 would make the template deduce int, and the
    // 64-bit count from the lambda would be cut down on its way out. A null key answers 0 with the
    // flag cleared, not set.
    return with_key_views<int64_t>(
        nkeys, keys, 0, [&](key_list k) { return tolve::c_api::dict_sintercard(d, k, limit, out_wrong_kind); });
}
TOLVE_API int dict_lmpop(dict *d, int nkeys, const char **keys, int from_left, int64_t count, dict_blob **out,
                         int *out_count) {
    // An absent list (nkeys 0 or less) passes with_key_views as an empty one and is then refused
    // with -1 by the binary-safe form. R is deduced as int from the -1, which fits the int that
    // form returns.
    return with_key_views(nkeys, keys, -1,
                          [&](key_list k) { return tolve::c_api::dict_lmpop(d, k, from_left, count, out, out_count); });
}

}  // extern "C"
