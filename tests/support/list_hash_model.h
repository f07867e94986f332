// Reference model of list and hash values for differential tests.
//
// The operations work on the records of the store's reference model
// (keyspace_model.h), so lookups, expiry, eviction, whole-key commands and
// accounting follow the same rules there. A list keeps its elements in one
// array, head first; a hash keeps name, value, name, value ... in insertion
// order. Every search is a linear scan, deletions shift the later entries,
// and capacities grow 0, 4, 8, 16 ... It is deliberately naive so that it can
// be checked by reading; the engine's layouts are meant to be faster, never
// different.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "keyspace_model.h"

namespace tolve::model {

using kmodel::grow_if_full;
using kmodel::keyspace_model;
using kmodel::model_record;

// Each operation looks its key up through the store's find_kind, which removes an expired record
// and refreshes the access time of a live one, then edits that record's elems in place. The record
// pointer aims into a bucket's vector, so it must not be used after a call that may create, remove
// or evict records. Adding entries raises the accounted cap when it is full, and removing them
// never lowers it. A removal that empties a collection drops its key, which the pops rely on.
class list_hash_model {
  public:
    // The store is borrowed, not copied, so it must outlive this object; tests can reach the same
    // records through it directly.
    explicit list_hash_model(keyspace_model &store) : m_(store) {}

    // ---- lists

    int64_t push(const std::string &k, const std::string &e, bool head) {
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -1;
        if (!r) r = &m_.create(k, TYPE_LIST);
        // Runs before the insert because it compares the present count with cap: with 4 elements
        // and cap 4 the cap becomes 8, ready for the fifth.
        grow_if_full(*r, r->elems.size());
        r->elems.insert(head ? r->elems.begin() : r->elems.end(), e);
        // The length is read before evict(), which may remove this very record and leave r
        // dangling.
        const auto n = static_cast<int64_t>(r->elems.size());
        m_.evict();
        return n;
    }
    int64_t pushx(const std::string &k, const std::string &e, bool head) {
        bool wrong;
        // A missing key and a key of another kind both give 0 here; -1 is never returned, since
        // push sees the list just found.
        if (!find(k, TYPE_LIST, &wrong)) return 0;
        return push(k, e, head);
    }
    int64_t llen(const std::string &k) {
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        return wrong ? -1 : r ? static_cast<int64_t>(r->elems.size()) : 0;
    }
    // nullopt: missing or another kind (*wrong tells which).
    std::optional<std::string> pop(const std::string &k, bool head, bool *wrong) {
        model_record *r = find(k, TYPE_LIST, wrong);
        if (!r) return std::nullopt;
        // The tail index needs a non-empty list. That holds because each removal here drops the
        // key once its last element is gone.
        std::string e = take(*r, head ? 0 : r->elems.size() - 1);
        drop_if_empty(k, *r);
        return e;
    }
    int pop_count(const std::string &k, int count, bool head, std::vector<std::string> *out) {
        out->clear();
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -1;
        if (!r || count <= 0) return 0;
        int64_t n = std::min<int64_t>(count, static_cast<int64_t>(r->elems.size()));
        // Elements come out in popping order, so taking 2 from the tail of a, b, c yields c, b.
        for (int64_t i = 0; i < n; ++i) out->push_back(take(*r, head ? 0 : r->elems.size() - 1));
        drop_if_empty(k, *r);
        return static_cast<int>(n);
    }
    int lrange(const std::string &k, int start, int stop, std::vector<std::string> *out) {
        out->clear();
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -1;
        if (!r) return 0;
        int64_t n = static_cast<int64_t>(r->elems.size());
        int64_t a = start, b = stop;
        if (a < 0) a += n;
        if (b < 0) b += n;
        if (a < 0) a = 0;
        if (b >= n) b = n - 1;
        // With 5 elements, -2 .. -1 becomes 3 .. 4. No further checks are needed: a start past the
        // end or a stop still below 0 leaves a > b, and the loop does not run.
        for (int64_t i = a; i <= b; ++i) out->push_back(r->elems[static_cast<size_t>(i)]);
        return static_cast<int>(out->size());
    }
    int lindex(const std::string &k, int index, std::string *out) {
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -1;
        if (!r) return 0;
        // resolve folds both out-of-range directions into -1; *out is then left untouched, as it
        // is for a missing key.
        int64_t i = resolve(index, static_cast<int64_t>(r->elems.size()));
        if (i < 0) return 0;
        *out = r->elems[static_cast<size_t>(i)];
        return 1;
    }
    int lset(const std::string &k, int index, const std::string &e) {
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -2;
        if (!r) return 0;
        int64_t i = resolve(index, static_cast<int64_t>(r->elems.size()));
        if (i < 0) return -1;
        r->elems[static_cast<size_t>(i)] = e;
        return 1;
    }
    // The elements start .. stop by the range rules; an empty range drops
    // the key. 1 for a list, 0 missing, -1 another kind.
    int ltrim(const std::string &k, int64_t start, int64_t stop) {
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -1;
        if (!r) return 0;
        const int64_t n = static_cast<int64_t>(r->elems.size());
        // A start before the head is clamped to 0, so with 3 elements -100 .. 1 keeps the first
        // two. A start past the end stays as it is and keeps nothing.
        if (start < 0) start = std::max<int64_t>(0, start + n);
        if (stop < 0) stop += n;
        if (stop >= n) stop = n - 1;
        std::vector<std::string> kept;
        for (int64_t i = start; i <= stop; ++i) kept.push_back(r->elems[static_cast<size_t>(i)]);
        // Only the elements are replaced; cap keeps its value, so the slots stay accounted after a
        // trim.
        r->elems = std::move(kept);
        drop_if_empty(k, *r);
        return 1;
    }
    int lrem(const std::string &k, int count, const std::string &e) {
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -1;
        // INT_MIN is turned away because -count below would overflow an int.
        if (!r || count == INT_MIN) return 0;
        int removed = 0;
        if (count >= 0) {
            for (size_t i = 0; i < r->elems.size();) {
                // After a removal i stays put, since the next element has slid into its place. A
                // count of 0 removes each match.
                if (r->elems[i] == e && (count == 0 || removed < count)) {
                    take(*r, i);
                    ++removed;
                } else {
                    ++i;
                }
            }
        } else {
            // Walking from the tail, a removal shifts only entries already visited. For x, a, x,
            // b, x and count -2, indexes 4 and 2 go and x, a, b remains.
            for (int64_t i = static_cast<int64_t>(r->elems.size()) - 1; i >= 0 && removed < -count; --i) {
                if (r->elems[static_cast<size_t>(i)] != e) continue;
                take(*r, static_cast<size_t>(i));
                ++removed;
            }
        }
        if (removed) drop_if_empty(k, *r);
        return removed;
    }
    int64_t linsert(const std::string &k, bool before, const std::string &pivot, const std::string &e) {
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -2;
        if (!r) return 0;
        for (size_t i = 0; i < r->elems.size(); ++i) {
            if (r->elems[i] != pivot) continue;
            grow_if_full(*r, r->elems.size());
            // Only the first pivot from the head counts. Unlike push, this does not call evict(),
            // so a list grown here is held to the memory limit only at a later eviction.
            r->elems.insert(r->elems.begin() + static_cast<std::ptrdiff_t>(before ? i : i + 1), e);
            return static_cast<int64_t>(r->elems.size());
        }
        return -1;
    }
    int64_t lpos(const std::string &k, const std::string &e, int64_t rank, int64_t count, bool has_count,
                 int64_t maxlen, bool has_maxlen, std::vector<int64_t> *positions) {
        positions->clear();
        bool wrong;
        model_record *r = find(k, TYPE_LIST, &wrong);
        if (wrong) return -2;
        if (!r) return -1;
        // Number of matches to pass over: rank 1 and -1 give 0, rank 2 and -2 give 1. The sign
        // only picks the direction of the walk.
        int64_t skip = rank > 0 ? rank - 1 : -rank - 1;
        int64_t n = static_cast<int64_t>(r->elems.size());
        int64_t matches = 0;
        for (int64_t j = 0; j < n; ++j) {
            // maxlen bounds the elements examined, not the matches, and counts from whichever end
            // the walk starts; 0 means no bound.
            if (has_maxlen && maxlen > 0 && j >= maxlen) break;
            // i is a head-based index even on a tail walk, so with n = 5 and rank -1 the first
            // element examined is reported as 4.
            int64_t i = rank < 0 ? n - 1 - j : j;
            if (r->elems[static_cast<size_t>(i)] != e) continue;
            ++matches;
            if (matches <= skip) continue;
            if (!has_count) return i;
            if (count > 0 && static_cast<int64_t>(positions->size()) >= count) return matches;
            // Matches beyond 4096 are no longer stored but still counted, so the result can exceed
            // positions->size(); skipped matches are in it too.
            if (positions->size() < 4096) positions->push_back(i);
        }
        return has_count ? matches : -1;
    }
    int lmpop(const std::vector<std::string> &ks, bool left, int64_t count, std::vector<std::string> *out) {
        out->clear();
        for (size_t i = 0; i < ks.size(); ++i) {
            bool wrong;
            model_record *r = find(ks[i], TYPE_LIST, &wrong);
            // A key of another kind comes back as null and is passed over like a missing one. The
            // result is the index in ks of the list popped from, not a number of elements.
            if (!r || r->elems.empty()) continue;
            // A count of 0 or less still pops one element.
            int64_t n = std::max<int64_t>(1, std::min<int64_t>(count, static_cast<int64_t>(r->elems.size())));
            for (int64_t j = 0; j < n; ++j) out->push_back(take(*r, left ? 0 : r->elems.size() - 1));
            drop_if_empty(ks[i], *r);
            return static_cast<int>(i);
        }
        return -1;
    }

    // ---- hashes

    int hset(const std::string &k, const std::string &f, const std::string &val) {
        bool wrong;
        model_record *r = find(k, TYPE_HASH, &wrong);
        if (wrong) return -1;
        if (!r) r = &m_.create(k, TYPE_HASH);
        // An existing name keeps its place in the order, and this path returns without growing cap
        // or evicting.
        if (std::string *v = value_of(*r, f)) {
            *v = val;
            return 0;
        }
        // cap counts pairs for a hash, hence the halving: a fifth field finds 8 strings, 4 pairs,
        // and moves cap from 4 to 8.
        grow_if_full(*r, r->elems.size() / 2);
        r->elems.push_back(f);
        r->elems.push_back(val);
        m_.evict();
        return 1;
    }
    int hget(const std::string &k, const std::string &f, std::string *out) {
        bool wrong;
        model_record *r = find(k, TYPE_HASH, &wrong);
        if (wrong) return -1;
        if (!r) return 0;
        const std::string *v = value_of(*r, f);
        if (!v) return 0;
        *out = *v;
        return 1;
    }
    int hdel(const std::string &k, const std::vector<std::string> &fields) {
        bool wrong;
        model_record *r = find(k, TYPE_HASH, &wrong);
        if (wrong) return -1;
        if (!r || fields.empty()) return 0;
        int deleted = 0;
        for (const auto &f : fields) {
            std::string *v = value_of(*r, f);
            if (!v) continue;
            // v points at the value, so one back is its name: a value at index 3 erases 2 and 3.
            // The lookup is repeated per field because erasing shifts later pairs, and a name
            // listed twice counts once.
            const auto at = r->elems.begin() + (v - r->elems.data()) - 1;
            r->elems.erase(at, at + 2);
            ++deleted;
        }
        if (deleted) drop_if_empty(k, *r);
        return deleted;
    }
    int hlen(const std::string &k) {
        bool wrong;
        model_record *r = find(k, TYPE_HASH, &wrong);
        return wrong ? -1 : r ? static_cast<int>(r->elems.size() / 2) : 0;
    }
    int hexists(const std::string &k, const std::string &f) {
        bool wrong;
        model_record *r = find(k, TYPE_HASH, &wrong);
        // Another kind reads as 0, the same as a missing key or field.
        return r && value_of(*r, f) ? 1 : 0;
    }
    // what: 0 pairs, 1 names, 2 values
    int hlist(const std::string &k, int what, std::vector<std::string> *out) {
        out->clear();
        bool wrong;
        model_record *r = find(k, TYPE_HASH, &wrong);
        if (wrong) return -1;
        if (!r) return 0;
        for (size_t i = 0; i < r->elems.size(); i += 2) {
            if (what != 2) out->push_back(r->elems[i]);
            if (what != 1) out->push_back(r->elems[i + 1]);
        }
        // Counts strings, not fields, so pairs mode returns twice the number of fields.
        return static_cast<int>(out->size());
    }
    int hstrlen(const std::string &k, const std::string &f) {
        std::string s;
        int r = hget(k, f, &s);
        return r < 0 ? -1 : r == 0 ? 0 : static_cast<int>(s.size());
    }
    int hincrby(const std::string &k, const std::string &f, int64_t inc, int64_t *out) {
        std::string s;
        int r = hget(k, f, &s);
        if (r < 0) return -1;
        int64_t cur = r == 1 && !s.empty() ? std::strtoll(s.c_str(), nullptr, 10) : 0;
        // The sum is formed unsigned so that it wraps instead of being a signed overflow:
        // INT64_MAX plus 1 gives INT64_MIN.
        int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(cur) + static_cast<uint64_t>(inc));
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(sum));
        // hset looks the key up again and creates the key or field when missing, so an absent
        // value counts as 0.
        hset(k, f, buf);
        *out = sum;
        return 0;
    }
    int hincrbyfloat(const std::string &k, const std::string &f, double inc, double *out) {
        std::string s;
        int r = hget(k, f, &s);
        if (r < 0) return -1;
        double sum = inc + (r == 1 && !s.empty() ? std::strtod(s.c_str(), nullptr) : 0.0);
        *out = sum;
        // Only an infinite sum exceeds the largest finite double. *out already holds the sum at
        // this point, but the hash is left unchanged.
        if (std::isnan(sum) || std::fabs(sum) > 1.7976931348623157e308) return -2;
        char buf[64];
        // 17 significant digits let a double be read back exactly, at the price of text such as
        // 0.10000000000000001 for 0.1.
        std::snprintf(buf, sizeof buf, "%.17g", sum);
        hset(k, f, buf);
        return 0;
    }
    int hscan(const std::string &k, uint64_t *cursor, int count, std::vector<std::string> *out) {
        out->clear();
        bool wrong;
        model_record *r = find(k, TYPE_HASH, &wrong);
        if (wrong) {
            *cursor = 0;
            return -1;
        }
        if (count <= 0) count = 10;
        uint64_t n = r ? r->elems.size() / 2 : 0;
        // The cursor is a pair index. A missing key has n = 0 and always ends here, so r is not
        // null below and n - *cursor cannot wrap. With 25 fields and count 10 the cursor goes 0,
        // 10, 20, 0.
        if (*cursor >= n) {
            *cursor = 0;
            return 0;
        }
        uint64_t t = std::min<uint64_t>(static_cast<uint64_t>(count), n - *cursor);
        for (uint64_t i = *cursor; i < *cursor + t; ++i) {
            out->push_back(r->elems[2 * i]);
            out->push_back(r->elems[2 * i + 1]);
        }
        *cursor = *cursor + t == n ? 0 : *cursor + t;
        return 0;
    }

  private:
    keyspace_model &m_;

    // The live record of k when it holds the wanted kind; *wrong when it
    // holds another.
    model_record *find(const std::string &k, uint32_t type, bool *wrong) { return m_.find_kind(k, type, wrong); }
    // Maps a possibly negative index to 0 .. n - 1, or -1 when outside: for n = 3, -1 gives 2
    // while -4 and 3 give -1.
    static int64_t resolve(int64_t i, int64_t n) {
        if (i < 0) i += n;
        return i >= 0 && i < n ? i : -1;
    }
    // Needs i below the size. The string is moved out before erase closes the gap, and the caller
    // must follow up with drop_if_empty.
    static std::string take(model_record &r, size_t i) {
        std::string e = std::move(r.elems[i]);
        r.elems.erase(r.elems.begin() + static_cast<std::ptrdiff_t>(i));
        return e;
    }
    // The value stored under field f of a hash record, or null.
    static std::string *value_of(model_record &r, const std::string &f) {
        // Steps by two so that a value equal to f is not taken for a name. The pointer returned
        // lasts only until elems changes.
        for (size_t i = 0; i < r.elems.size(); i += 2)
            if (r.elems[i] == f) return &r.elems[i + 1];
        return nullptr;
    }
    // When the list or hash is empty this destroys r itself, so callers must not touch the record
    // afterwards.
    void drop_if_empty(const std::string &k, const model_record &r) { m_.remove_if_empty(k, r); }
};

}  // namespace tolve::model
