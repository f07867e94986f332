/*
 * tolve.h - public interface of libtolve, an embeddable in-memory key-value
 * cache server.
 *
 * ABI contract
 * ------------
 * - Every function is a plain C symbol; the header is valid C11 and C++20.
 * - Keys handed to the dict_* family are NUL-terminated texts; values and
 *   elements are (pointer, length) pairs and may hold any bytes.
 * - Results are either BORROWED (they point into the keyspace and stay valid
 *   only until the keyspace is next modified; the server uses them while it
 *   holds its lock) or CALLER-OWNED (freshly allocated; release them with the
 *   standard free(), or dict_free_keys / dict_free_blob_array for arrays).
 *   Each function says which.
 * - Small integer codes: 1/0 mean done/not done (present/absent); -1 means a
 *   null argument and, in most value operations, a key of another kind; -2
 *   marks an allocation failure where it must be told apart. A few pointer
 *   results use the value (void *)1 as a "wrong kind" sentinel
 *   (DICT_WRONG_KIND). Exact codes are documented per function below.
 * - Threads: the dict_* engine never locks; callers serialise every call on
 *   one dict. The tolve_* functions may be called from any host thread: the
 *   server guards its keyspace with its own lock.
 * - The tolve_* inspection functions return texts in buffers owned by the
 *   library (one set per calling thread); the next call of the same function
 *   on the same thread overwrites them. Never free them.
 * - The library prints nothing: its log messages go only to a handler the
 *   host installs with tolve_set_log_handler.
 */
#ifndef TOLVE_H
#define TOLVE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TOLVE_API
#else
#define TOLVE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types */

/* A byte string. A stored blob owns len bytes plus a trailing zero byte;
 * an empty blob owns nothing (data null, len 0). */
typedef struct dict_blob {
    char *data;
    uint64_t len;
} dict_blob;

struct dict_entry;        /* one key's record; opaque */
struct dict_expiry_index; /* records that carry an expiry; opaque */

/* The keyspace. Fields are readable by the host; change them only through
 * the functions below. */
typedef struct dict {
    struct dict_entry **buckets;            /* chain heads, one per bucket */
    uint64_t size;                          /* number of buckets (1024, doubling) */
    uint64_t count;                         /* linked records, expired ones included */
    uint64_t used_memory;                   /* accounted bytes, never below 0 */
    int32_t maxmemory_mb;                   /* limit in MiB; 0 or negative = none */
    uint64_t hits;                          /* keyspace hits */
    uint64_t misses;                        /* keyspace misses */
    struct dict_expiry_index *expiry_index; /* internal */
} dict;

/* Kind codes. */
#define TYPE_NONE 0
#define TYPE_STRING 1
#define TYPE_LIST 2
#define TYPE_HASH 3
#define TYPE_SET 4
#define TYPE_ZSET 5

/* Sentinel pointer value meaning "the key holds another kind". */
#define DICT_WRONG_KIND ((void *)1)

/* dict_zadd flag bits. */
#define ZADD_NX 1
#define ZADD_XX 2
#define ZADD_GT 4
#define ZADD_LT 8
#define ZADD_CH 16
#define ZADD_INCR 32

/* dict_sstore operations: which combination of the source sets is stored
   (any other value stores the union). */
#define SSTORE_DIFF 0
#define SSTORE_INTER 1
#define SSTORE_UNION 2

/* ---------------------------------------------------- keyspace and memory */

/* A new, empty keyspace with a limit of maxmemory_mb MiB (0 or negative =
 * none); free it with dict_destroy. Null when memory is short. */
TOLVE_API dict *dict_create(int32_t maxmemory_mb);
/* Removes every key (the life counters stay). A null d is ignored. */
TOLVE_API void dict_flush(dict *d);
/* Frees the keyspace and everything in it. A null d is ignored. */
TOLVE_API void dict_destroy(dict *d);
/* Sets the limit in MiB (0 or negative = none); writes beyond it evict the
 * least recently used keys. A null d is ignored. */
TOLVE_API void dict_set_max_memory(dict *d, int32_t maxmemory_mb);
/* The limit in MiB; 0 for none or a null d. */
TOLVE_API int32_t dict_maxmemory_mb(const dict *d);
/* The key's previous access time in ms (the call itself counts as an
 * access); 0 when the key is missing or an argument is null. */
TOLVE_API int64_t dict_last_accessed_ms(dict *d, const char *key);
/* Removes every key whose expiry has passed. A null d is ignored. */
TOLVE_API void dict_cleanup_expired(dict *d);
/* The clock the keyspace reads: Unix time in ms. */
TOLVE_API int64_t current_time_ms(void);

/* Replaces b's bytes by a private copy of len bytes (data may be b's own).
 * When memory is short b ends up empty. A null b is ignored. */
TOLVE_API void dict_blob_set(dict_blob *b, const void *data, uint64_t len);
/* Frees b's bytes and leaves it empty. A null b is ignored. */
TOLVE_API void dict_blob_set_null(dict_blob *b);
/* The same as dict_blob_set_null. */
TOLVE_API void dict_blob_free(dict_blob *b);
/* Caller-owned copy of exactly len bytes; null for an empty blob. */
TOLVE_API char *dict_blob_dup(const dict_blob *b);
/* 1 when both blobs hold the same non-empty bytes, else 0 (empty or null
 * blobs are never equal). */
TOLVE_API int dict_blob_eq(const dict_blob *a, const dict_blob *b);

/* ----------------------------------------------------------------- strings */

/* Stores the value under key, replacing a value of any kind; seconds > 0
 * makes it expire that many seconds from now. 0 stored; -1 null argument or
 * no memory. */
TOLVE_API int dict_set_string(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds);
/* As dict_set_string, only when the key is missing: 1 stored, 0 the key
 * exists (nothing changed), -1 null argument or no memory. */
TOLVE_API int dict_set_string_ifabsent(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds);
/* As dict_set_string, only when the key exists (of any kind): 1 stored, 0
 * the key is missing, -1 null argument or no memory. */
TOLVE_API int dict_set_string_ifexists(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds);
/* Appends to a string (a missing key starts empty): the new length; -1 null
 * argument or another kind; -2 no memory. */
TOLVE_API int32_t dict_append_string(dict *d, const char *key, const char *data, uint64_t len);
/* Writes data at offset, zero-filling any gap (a missing key starts empty;
 * nothing is created for len 0): the new length; -1 another kind; -2 null
 * argument or no memory; -3 negative offset; -4 the string would pass
 * 512 MiB. */
TOLVE_API int64_t dict_setrange(dict *d, const char *key, int64_t offset, const char *data, uint64_t len);
/* Empty values are values: an existing empty string reads back as a non-null
 * pointer with length 0, and its copies are valid (free-able) zero-length
 * allocations; only a missing key (or another kind) yields null / 0. */
/* Borrowed pointer to the value bytes (followed by a zero byte), *out_len
 * its length; null (and 0) when missing, another kind or a null argument. */
TOLVE_API const char *dict_get_string(dict *d, const char *key, uint64_t *out_len);
/* 1 with a caller-owned copy in *out; 0 missing or another kind; -1 null out or no memory. */
TOLVE_API int dict_get_string_copy(dict *d, const char *key, char **out, uint64_t *out_len);
/* Caller-owned copy of the old value after storing the new one (which may be
 * empty); null when missing, another kind, or an argument is null. */
TOLVE_API char *dict_get_string_replace(dict *d, const char *key, const char *value, uint64_t len,
                                        uint64_t *out_old_len);
/* 1 with a caller-owned copy in *out and the key deleted; 0 missing or another
 * kind; -1 null out (or no memory for the copy: the key is kept). */
TOLVE_API int dict_set_getdel(dict *d, const char *key, char **out, uint64_t *out_len);
/* The string's length; -1 missing or a null argument; -2 another kind. */
TOLVE_API int32_t dict_strlen(dict *d, const char *key);
/* Caller-owned copy of the bytes from start to end inclusive (negative
 * counts from the end), *out_len its length; null when missing, for an
 * empty range or when memory is short; DICT_WRONG_KIND for another kind. */
TOLVE_API char *dict_getrange(dict *d, const char *key, int64_t start, int64_t end, uint64_t *out_len);

/* Key-level operations, any kind. */
/* "string", "list", "hash", "set", "zset", or "none" (missing or a null
 * argument); a static text. */
TOLVE_API const char *dict_type_name(dict *d, const char *key);
/* 1 deleted, 0 missing or a null argument. */
TOLVE_API int dict_del(dict *d, const char *key);
/* 1 the key exists, 0 not (or a null argument). */
TOLVE_API int dict_exists(dict *d, const char *key);
/* Makes the key expire ms from now (ms <= 0 clears its expiry): 1 done,
 * 0 missing or a null argument. */
TOLVE_API int dict_expire_ms(dict *d, const char *key, int64_t ms);
/* As dict_expire_ms, in seconds. */
TOLVE_API int dict_expire(dict *d, const char *key, int32_t seconds);
/* Clears the key's expiry: 1 cleared, 0 missing, no expiry or a null argument. */
TOLVE_API int dict_persist(dict *d, const char *key);
/* Seconds left (rounded up); -1 no expiry; -2 missing or a null argument. */
TOLVE_API int64_t dict_ttl(dict *d, const char *key);
/* Milliseconds left; -1 no expiry; -2 missing or a null argument. */
TOLVE_API int64_t dict_pttl(dict *d, const char *key);

/* ----------------------------------------------------------------- bitmaps */
/* Bits count from the most significant bit of the first byte. A range of
 * dict_bitcount / dict_bitpos applies when has_range is set: start and end
 * inclusive, negative counting from the end, in bytes or (is_bit) bits. */

/* Sets (value != 0) or clears the bit at offset (0 .. 2^32 - 1), growing the
 * string with zero bytes: 0 with the old bit in *out_old; -1 another kind;
 * -2 bad offset, null argument or no memory. */
TOLVE_API int dict_setbit(dict *d, const char *key, int64_t offset, int value, int *out_old);
/* 0 with the bit in *out_bit (0 past the end or for a missing key); -1
 * another kind; -2 negative offset or a null argument. */
TOLVE_API int dict_getbit(dict *d, const char *key, int64_t offset, int *out_bit);
/* The number of one bits; 0 missing or a null argument; -1 another kind. */
TOLVE_API int64_t dict_bitcount(dict *d, const char *key, int64_t start, int64_t end, int has_range, int is_bit);
/* The position of the first bit equal to bit; -1 none (missing, empty, or
 * a null argument); -2 another kind. Looking for a 0 without a range in a
 * string of ones answers the position just past its end. */
TOLVE_API int64_t dict_bitpos(dict *d, const char *key, int bit, int64_t start, int64_t end, int has_range, int is_bit);

/* ------------------------------------------------ walking and whole keys */
/* Patterns: '*' matches any run of bytes, '?' any one byte, every other
 * byte itself; a null or empty pattern matches every key. */

/* 1 when text matches pattern, else 0 (0 for a null pattern; a null text is
 * the empty text). */
TOLVE_API int dict_glob_match(const char *pattern, const char *text);
/* Caller-owned array (dict_free_keys) of borrowed key blobs: every live
 * matching key; the count (also in *out_count), 0 for a null argument. */
TOLVE_API int dict_keys(dict *d, const char *pattern, dict_blob **out, int *out_count);
/* One page of up to count (<= 0: 10) matching keys from *cursor, which
 * becomes the next page's cursor (0 at the end). The page is a
 * caller-owned array (dict_free_keys) of borrowed blobs, allocated even when
 * empty. 0 done; -1 null argument or no memory. */
TOLVE_API int dict_scan(dict *d, uint64_t *cursor, const char *pattern, int count, dict_blob **out, int *out_count);
/* 1 with a caller-owned copy of a random live key; 0 none (or no memory);
 * -1 null out. */
TOLVE_API int dict_randomkey(dict *d, char **out, uint64_t *out_len);
/* Moves src's value (and expiry) to dst, replacing dst unless
 * only_if_absent: 1 done (src == dst included, without only_if_absent);
 * 0 dst exists and only_if_absent; -1 src missing, null argument or no
 * memory. */
TOLVE_API int dict_rename(dict *d, const char *src, const char *dst, int only_if_absent);
/* Copies src's value and expiry to dst: 1 done; 0 dst exists and not
 * replace, or dst is src; -1 src missing, null argument or no memory. */
TOLVE_API int dict_copy(dict *d, const char *src, const char *dst, int replace);
/* The key's TYPE_* code; TYPE_NONE when missing or a null argument. */
TOLVE_API int dict_key_type(dict *d, const char *key);
/* A string's length in bytes, a collection's element count; 0 when missing. */
TOLVE_API int32_t dict_key_count(dict *d, const char *key);
/* Frees an array from dict_keys or dict_scan (not the borrowed bytes). */
TOLVE_API void dict_free_keys(dict_blob *keys);
/* Frees a result array (free()); owned member bytes must be freed first. */
TOLVE_API void dict_free_blob_array(void *array);

/* ------------------------------------------------------------------- lists */
/* Positions count from the head (0) or, negative, from the tail (-1). A
 * missing key reads as an empty list; an emptied list is deleted. */

/* Pushes one element onto the head / tail (a missing key becomes a list):
 * the new length; -1 another kind, null argument or no memory for the key.
 * The X forms push only onto an existing list: 0 when the key is missing,
 * of another kind or an argument is null. */
TOLVE_API int64_t dict_lpush(dict *d, const char *key, const char *data, uint64_t len);
TOLVE_API int64_t dict_rpush(dict *d, const char *key, const char *data, uint64_t len);
TOLVE_API int64_t dict_lpushx(dict *d, const char *key, const char *data, uint64_t len);
TOLVE_API int64_t dict_rpushx(dict *d, const char *key, const char *data, uint64_t len);
/* The length; 0 missing or null argument; -1 another kind. */
TOLVE_API int64_t dict_llen(dict *d, const char *key);
/* Pops the head / tail element: a caller-owned copy (non-null even when
 * empty) with its length in *out_len; null when missing, empty, a null
 * argument or no memory; DICT_WRONG_KIND for another kind (*out_len
 * untouched). */
TOLVE_API char *dict_lpop(dict *d, const char *key, uint64_t *out_len);
TOLVE_API char *dict_rpop(dict *d, const char *key, uint64_t *out_len);
/* Pops up to count elements into a caller-owned array whose blobs own their
 * bytes (free each, then the array): the number popped (0 for count <= 0,
 * a missing key or a null key); -1 null out, another kind or no memory. */
TOLVE_API int dict_lpop_count(dict *d, const char *key, int count, dict_blob **out, int *out_count);
TOLVE_API int dict_rpop_count(dict *d, const char *key, int count, dict_blob **out, int *out_count);
/* Copies of the elements from start to stop inclusive, owned as with
 * dict_lpop_count: their number; -1 null out, another kind or no memory. */
TOLVE_API int dict_lrange(dict *d, const char *key, int start, int stop, dict_blob **out, int *out_count);
/* 1 with a caller-owned copy of the element at index in *out; 0 missing or
 * out of range; -1 null out, another kind or no memory. */
TOLVE_API int dict_lindex(dict *d, const char *key, int index, char **out, uint64_t *out_len);
/* Replaces the element at index: 1 done; 0 missing; -1 index out of range;
 * -2 another kind, null argument or no memory. */
TOLVE_API int dict_lset(dict *d, const char *key, int index, const char *data, uint64_t len);
/* Removes up to |count| elements equal to data (count 0: all), from the head
 * or, for a negative count, from the tail: the number removed; 0 also for a
 * null argument; -1 another kind. */
TOLVE_API int dict_lrem(dict *d, const char *key, int count, const char *data, uint64_t len);
/* Inserts element before (before != 0) or after the first pivot: the new
 * length; 0 missing; -1 pivot not found; -2 another kind or null argument. */
TOLVE_API int64_t dict_linsert(dict *d, const char *key, int before, const char *pivot, uint64_t pivot_len,
                               const char *element, uint64_t element_len);
/* Finds element, skipping |rank| - 1 matches (negative rank: from the tail),
 * looking at no more than maxlen elements when has_maxlen and maxlen > 0.
 * Without has_count: the position of the match, or -1. With has_count: the
 * number of matches met, and the positions of up to count (0: all, at most
 * 4096) of them in positions (which may be null), *out_npositions their
 * number. -1 also missing or null argument; -2 another kind. */
TOLVE_API int64_t dict_lpos(dict *d, const char *key, const char *element, uint64_t element_len, int64_t rank,
                            int64_t count, int has_count, int64_t maxlen, int has_maxlen, int64_t *positions,
                            int *out_npositions);
/* Pops up to count (at least 1) elements from the head (from_left) or tail
 * of the first of nkeys keys that holds a non-empty list, owned as with
 * dict_lpop_count: the index of that key; -1 none, null argument or no
 * memory. */
TOLVE_API int dict_lmpop(dict *d, int nkeys, const char **keys, int from_left, int64_t count, dict_blob **out,
                         int *out_count);
/* Keeps only the elements start .. stop (the dict_lrange index rules, 64-bit);
 * an empty range removes the key. 1 when the list existed, 0 when the key is
 * missing, -1 when it holds another kind. */
TOLVE_API int dict_ltrim(dict *d, const char *key, int64_t start, int64_t stop);

/* ------------------------------------------------------------------ hashes */
/* Field names and values are (pointer, length) pairs; an empty value is a
 * value. A missing key reads as an empty hash; an emptied hash is deleted. */

/* 1 field added, 0 value replaced; -1 another kind, null argument or no memory. */
TOLVE_API int dict_hset(dict *d, const char *key, const char *field, uint64_t field_len, const char *value,
                        uint64_t value_len);
/* 1 with a caller-owned copy of the value in *out; 0 missing (or a null key
 * or field); -1 null out, another kind or no memory. */
TOLVE_API int dict_hget(dict *d, const char *key, const char *field, uint64_t field_len, char **out, uint64_t *out_len);
/* As dict_hget, but *out is borrowed. */
TOLVE_API int dict_hget_field(dict *d, const char *key, const char *field, uint64_t field_len, char **out,
                              uint64_t *out_len);
/* Deletes n fields (null entries are skipped): the number deleted; 0 for
 * n <= 0 or a null argument; -1 another kind. */
TOLVE_API int dict_hdel(dict *d, const char *key, int n, const char **fields, const uint64_t *field_lens);
/* The number of fields; 0 missing or null argument; -1 another kind. */
TOLVE_API int dict_hlen(dict *d, const char *key);
/* 1 the field exists; 0 not, another kind or a null argument. */
TOLVE_API int dict_hexists(dict *d, const char *key, const char *field, uint64_t field_len);
/* Caller-owned arrays (dict_free_blob_array) of borrowed blobs in insertion
 * order: name, value, name, value ... / the names / the values. The number
 * of blobs; 0 missing or a null key; -1 null out, another kind or no memory. */
TOLVE_API int dict_hgetall(dict *d, const char *key, dict_blob **out, int *out_count);
TOLVE_API int dict_hkeys(dict *d, const char *key, dict_blob **out, int *out_count);
TOLVE_API int dict_hvals(dict *d, const char *key, dict_blob **out, int *out_count);
/* The value's length; 0 missing or null argument; -1 another kind. */
TOLVE_API int dict_hstrlen(dict *d, const char *key, const char *field, uint64_t field_len);
/* Adds increment to the field's number (a missing field counts as 0; the
 * sum wraps) and stores it as decimal text: 0 with the sum in *out_result;
 * -1 another kind, null argument or no memory. */
TOLVE_API int dict_hincrby(dict *d, const char *key, const char *field, uint64_t field_len, int64_t increment,
                           int64_t *out_result);
/* The same for floats: 0 with the sum; -2 the sum is NaN or infinite
 * (*out_result holds it, nothing is stored); -1 another kind, null argument
 * or no memory. */
TOLVE_API int dict_hincrbyfloat(dict *d, const char *key, const char *field, uint64_t field_len, double increment,
                                double *out_result);
/* A page of up to count (<= 0: 10) pairs from position *cursor, which
 * becomes the next page's (0 at the end), as a caller-owned array of
 * borrowed blobs, name then value. 0 done; -1 null argument, another kind
 * or no memory. */
TOLVE_API int dict_hscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out, int *out_count);
/* Random fields: count > 0 picks min(count, pairs) distinct fields, count < 0
 * picks -count fields that may repeat, 0 picks none. With with_values each
 * pick is two blobs, name then value. Caller-owned array (free it, not the
 * blobs) of blobs borrowed from the hash; returns the number of blobs, 0 for
 * a missing key, -1 for another kind or when memory runs out. */
TOLVE_API int dict_hrandfield(dict *d, const char *key, int64_t count, int with_values, dict_blob **out,
                              int *out_count);

/* -------------------------------------------------------------------- sets */
/* Members are (pointer, length) pairs; in member arrays a null pointer is
 * the empty member. Members keep the order they were added in. Listings are
 * caller-owned arrays (dict_free_blob_array) of borrowed blobs unless said
 * otherwise. An emptied set is deleted. */

/* Adds n members: the number newly added; -1 another kind, null argument or
 * no memory. */
TOLVE_API int dict_sadd(dict *d, const char *key, int n, const char **members, const uint64_t *lens);
/* Removes n members: the number removed; 0 missing or null argument; -1
 * another kind. */
TOLVE_API int dict_srem(dict *d, const char *key, int n, const char **members, const uint64_t *lens);
/* The number of members; 0 missing or null argument; -1 another kind. */
TOLVE_API int dict_scard(dict *d, const char *key);
/* 1 the set holds member; 0 not, another kind or a null argument. */
TOLVE_API int dict_sismember(dict *d, const char *key, const char *member, uint64_t len);
/* Moves member from src to dst: 1 moved (it leaves src even when dst
 * already held it, which answers 0); 0 otherwise (src lacks it, another
 * kind, null argument, no memory). */
TOLVE_API int dict_smove(dict *d, const char *src, const char *dst, const char *member, uint64_t len);
/* count > 0: up to count distinct random members; count < 0: -count picks
 * that may repeat. Their number; 0 missing or null key; -1 null out,
 * another kind or no memory. */
TOLVE_API int dict_srandmember(dict *d, const char *key, int count, dict_blob **out, int *out_count);
/* Removes up to count random members and hands them out; the blobs own
 * their bytes (free each, then the array). Their number; 0 missing, count
 * <= 0 or null key; -1 null out, another kind or no memory. */
TOLVE_API int dict_spop(dict *d, const char *key, int64_t count, dict_blob **out, int *out_count);
/* The members of the first set that no other set holds / that every other
 * set holds (in the first set's order), or of all the sets (first seen
 * first). Keys missing or of another kind count as empty sets. Their
 * number; 0 for no keys or a null d; -1 null out, a null key or no memory. */
TOLVE_API int dict_sdiff(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count);
TOLVE_API int dict_sinter(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count);
TOLVE_API int dict_sunion(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count);
/* Replaces dst by the combination op (SSTORE_DIFF, SSTORE_INTER or
 * SSTORE_UNION) of the sets: the number of members stored; -1 null
 * argument or no memory. */
TOLVE_API int dict_sstore(dict *d, const char *dst, int op, int nkeys, const char **keys);
/* A page of up to count (<= 0: 10) members from position *cursor, which
 * becomes the next page's (0 at the end). 0 done; -1 null argument, another
 * kind or no memory. */
TOLVE_API int dict_sscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out, int *out_count);
/* The number of members every set holds, stopping at limit (> 0); 0 with
 * *out_wrong_kind = 1 when a key holds another kind; 0 for a null argument. */
TOLVE_API int64_t dict_sintercard(dict *d, int nkeys, const char **keys, int64_t limit, int *out_wrong_kind);

/* ------------------------------------------------------------- sorted sets */
/* Items are ordered by score, then by member bytes. A key of another kind
 * reads as a missing one everywhere but dict_zadd. Listings hand out a
 * caller-owned member array (dict_free_blob_array) of borrowed blobs unless
 * said otherwise, and a caller-owned score array (free) beside it. An
 * emptied sorted set is deleted. */

/* Adds or rescores member under ZADD_* flags. A NaN score, or a NaN sum with
 * ZADD_INCR, changes nothing. Answers 1 when the member counts toward ZADD's
 * reply (added; rescored with ZADD_CH; incremented), else 0; -1 another
 * kind, null argument or no memory for the key. *out_value: with ZADD_INCR
 * the new score, else 1 when the member was added or rescored, 0 when not. */
TOLVE_API int dict_zadd(dict *d, const char *key, int flags, const char *member, uint64_t len, double *out_value,
                        double score);
/* dict_zadd with ZADD_INCR: *out_score holds the new score unless -1. */
TOLVE_API int dict_zincrby(dict *d, const char *key, const char *member, uint64_t len, double *out_score,
                           double increment);
/* Removes n members: the number removed; 0 also for a null argument. */
TOLVE_API int dict_zrem(dict *d, const char *key, int n, const char **members, const uint64_t *lens);
/* 1 with the member's score in *out_score; 0 missing (*out_score 0). */
TOLVE_API int dict_zscore(dict *d, const char *key, const char *member, uint64_t len, double *out_score);
/* The scores of n members: out_scores[i] (0 when absent) and out_found[i]
 * (1 present, 0 absent), either array may be null. Always 0. */
TOLVE_API int dict_zmscore(dict *d, const char *key, int n, const char **members, const uint64_t *lens,
                           double *out_scores, int *out_found);
/* The number of items; 0 missing or null argument. */
TOLVE_API int dict_zcard(dict *d, const char *key);
/* 1 with the member's rank (from the lowest score, or from the highest when
 * reverse) and score; 0 missing (both 0). */
TOLVE_API int dict_zrank(dict *d, const char *key, const char *member, uint64_t len, int reverse, int64_t *out_rank,
                         double *out_score);
/* Items from rank start to stop inclusive (negative counts from the end;
 * reversed, ranks count from the highest score), with scores when
 * with_scores and out_scores is not null. Their number; -1 null out or no
 * memory. */
TOLVE_API int dict_zrange(dict *d, const char *key, int64_t start, int64_t stop, int reverse, int with_scores,
                          dict_blob **out_members, double **out_scores, int *out_count);
/* Items with min <= score <= max (either end exclusive on request),
 * reversed on request, then skipping offset (negative = 0) and keeping
 * limit (<= 0 = all); scores when out_scores is not null. Their number; -1
 * null out or no memory. */
TOLVE_API int dict_zrangebyscore(dict *d, const char *key, int reverse, int min_exclusive, int max_exclusive,
                                 int64_t offset, double min, double max, int64_t limit, dict_blob **out_members,
                                 double **out_scores, int *out_count);
/* The number of items in the score range; 0 missing or null argument. */
TOLVE_API int dict_zcount(dict *d, const char *key, int min_exclusive, int max_exclusive, double min, double max);
/* A page of up to count (<= 0: 10) items with scores from position *cursor,
 * which becomes the next page's (0 at the end). 0 done; -1 null argument or
 * no memory. */
TOLVE_API int dict_zscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out_members,
                         double **out_scores, int *out_count);
/* Removes up to count items from the low end (or the high end, highest
 * first, when from_max) and hands them out; the member blobs own their
 * bytes. Their number; -1 null out or no memory. */
TOLVE_API int dict_zpop(dict *d, const char *key, int64_t count, int from_max, dict_blob **out_members,
                        double **out_scores, int *out_count);
/* Removes the items from rank start to stop: the number removed. */
TOLVE_API int64_t dict_zremrangebyrank(dict *d, const char *key, int64_t start, int64_t stop);
/* Removes the items in the score range: the number removed. */
TOLVE_API int dict_zremrangebyscore(dict *d, const char *key, int min_exclusive, int max_exclusive, double min,
                                    double max);
/* Replaces dst by the items of src selected as dict_zrange (by_score 0) or
 * dict_zrangebyscore (by_score != 0) select them: the number stored; -1
 * null argument or no memory. */
TOLVE_API int64_t dict_zrangestore(dict *d, const char *dst, const char *src, int64_t start, int64_t stop, int reverse,
                                   double min, double max, int by_score, int min_exclusive, int max_exclusive,
                                   int64_t offset, int64_t limit);
/* count > 0: up to count distinct random members; count < 0: -count picks
 * that may repeat. The blobs own their bytes. Their number; 0 missing or
 * count 0; -1 null out, a count below -2147483647 or no memory. */
TOLVE_API int dict_zrandmember(dict *d, const char *key, int64_t count, dict_blob **out_members, int *out_count);

/* ----------------------------------------------------------- server control */

/* Starts the server: 0 on success, -1 on failure (see tolve_last_error). */
TOLVE_API int tolve_server_start(int port, const char *password, int maxmemory_mb, const char *log_path);
/* Stops the server: joins its worker thread, disconnects every client,
 * closes the command log and frees the keyspace. Always 0 (also when the
 * server is not running). Call it from a host thread, never from a log
 * handler. */
TOLVE_API int tolve_server_stop(void);
/* 1 while the server runs, else 0. */
TOLVE_API int tolve_server_status(void);
/* The library's version text, static. */
TOLVE_API const char *tolve_version(void);
/* The text of the last failure of a tolve_* call ("" when none); owned by
 * the library, overwritten by the next failure and cleared by
 * tolve_server_stop. */
TOLVE_API const char *tolve_last_error(void);

/* Selects the IPv4 address the next tolve_server_start listens on, given as
 * a dotted-quad text ("127.0.0.1" for this machine only). Null or "" selects
 * every IPv4 address, which is also the setting until this is called. A
 * running server keeps its address until it is stopped and started again.
 * Returns 0, or -1 for a text that is not an IPv4 address (see
 * tolve_last_error); the setting is unchanged then. */
TOLVE_API int tolve_set_bind_address(const char *address);

/* Sets who may use the HTTP interface; takes effect with the next request.
 * Browser requests from another site (marked by their Sec-Fetch-Site or
 * Origin headers) get 403, except from cors_origin: the one origin, such as
 * "https://app.example:8443", matched exactly, whose pages may read the
 * answers (they carry "Access-Control-Allow-Origin: <cors_origin>"). Null or
 * "" allows no other origin. Without a password, a request whose Host header
 * names neither an IP literal, "localhost" nor one of host_names (a comma
 * separated list such as "cache.lan,cache"; null or "" for none) gets 403.
 * Returns 0, or -1 for a malformed origin or name (see tolve_last_error);
 * the settings are unchanged then. */
TOLVE_API int tolve_set_http_access(const char *cors_origin, const char *host_names);

/* Sets how many network clients the server serves at once (default 128).
 * A connection beyond the limit receives "-ERR max number of clients
 * reached" and is closed. Call before tolve_server_start; the value holds
 * for every later start. 0 on success; -1 while the server runs or when
 * max_clients is below 1 (see tolve_last_error). Each client uses one file
 * descriptor: the process's descriptor limit must leave room for them. */
TOLVE_API int tolve_set_maxclients(int max_clients);

/* Sets how many MiB of replies a client may leave unread before the server
 * closes its connection (default 256; 0 = no limit). Call before
 * tolve_server_start; the value holds for every later start. 0 on success;
 * -1 while the server runs or when limit_mb is negative. */
TOLVE_API int tolve_set_client_output_limit_mb(int limit_mb);

/* Sets how many MiB one client's input buffer may hold (default 512): a
 * request that does not fit is answered "-ERR bulk string or multi bulk
 * length exceeds proto-max-bulk-len" and its connection closed, and an HTTP
 * body that cannot fit gets 413. Connections that have not authenticated
 * while a password is set are held to far smaller requests whatever this
 * limit is. Call before tolve_server_start; the value holds for every later
 * start. 0 on success; -1 while the server runs or when limit_mb is below 1
 * (see tolve_last_error). */
TOLVE_API int tolve_set_client_input_limit_mb(int limit_mb);

/* Serves the memcached text protocol on a second TCP port (0, the default:
 * not served), on the same address and by the same worker thread as the
 * DAVU port, over the same keyspace: a key stored through one is read
 * through the other. The client limit and the output limit count both
 * ports. With a password, a memcached connection must first send
 * "set <any key> 0 0 <n>\r\ndefault <password>\r\n". Call before
 * tolve_server_start; the value holds for every later start. 0 on success;
 * -1 while the server runs or for a port outside 0..65535 (see
 * tolve_last_error). */
TOLVE_API int tolve_set_memcached_port(int port);

/* The largest value a memcached client may store, in MiB (default 1); a
 * longer one is answered "SERVER_ERROR object too large for cache". Call
 * before tolve_server_start. 0 on success; -1 while the server runs or for
 * a limit outside 1..512 (see tolve_last_error). */
TOLVE_API int tolve_set_memcached_max_item_mb(int limit_mb);

/* Chooses when the command log's records are synced to the disk (every
 * record reaches the kernel before its command is answered, so a crash of
 * the process loses none; the policy is about a crash of the machine):
 *   "always"   - the records of each pass of the server's loop are synced
 *                with one fdatasync before any reply of that pass is sent,
 *                and tolve_set_value / tolve_del_key return after theirs:
 *                an acknowledged write is on disk;
 *   "everysec" - a background thread syncs once a second (the default):
 *                about the last second of writes may be lost;
 *   "no"       - the kernel writes back when it likes (typically within
 *                30 s).
 * May be called at any time, also while the server runs (it takes effect
 * at once, as CONFIG SET appendfsync does), and holds for every later
 * start. 0 on success; -1 for a null or unknown text (see
 * tolve_last_error), the policy unchanged then. */
TOLVE_API int tolve_set_log_fsync(const char *policy);

/* ------------------------------------------------------------ log messages */

/* Severity of a log message, most severe first. A host that filters keeps
 * the messages whose level is at most the one it wants. */
typedef enum tolve_log_level {
    TOLVE_LOG_ERROR = 0,   /* something failed: data may not be kept */
    TOLVE_LOG_WARNING = 1, /* something went wrong and was handled */
    TOLVE_LOG_NOTICE = 2,  /* start, stop, command-log replay: what an operator wants to see */
    TOLVE_LOG_DEBUG = 3    /* details for finding faults */
} tolve_log_level;

/* Receives one log message: a NUL-terminated text of one line, without a
 * line end, borrowed for the duration of the call. */
typedef void (*tolve_log_handler)(tolve_log_level level, const char *message, void *user);

/* Installs the handler that receives the library's log messages, with a
 * user pointer handed back on every call; a null handler removes it.
 * Without a handler the library writes nothing anywhere.
 *
 * Threads: may be called from any thread at any time. The handler is called
 * from the thread that has something to report: the host thread inside
 * tolve_server_start and tolve_server_stop (start, command-log replay,
 * stop), or the server's worker thread (for example when command-log writes
 * fail and recover). Calls are serialised, so the handler never runs twice
 * at once; when tolve_set_log_handler returns, the previous handler is not
 * running and will not be called again. The handler may run while the
 * server holds its lock: it must return quickly, must not call any other
 * tolve_* or dict_* function (it may call tolve_set_log_handler) and must
 * not throw. */
TOLVE_API void tolve_set_log_handler(tolve_log_handler handler, void *user);

/* ------------------------------------------------------ host inspection API */

/* Keys here are NUL-terminated texts; the returned texts live in the
 * library's per-thread buffers (see the top of this file). */

/* A JSON array of the live keys matching pattern (null: "*"), as strings;
 * keys that would pass the 512 KiB buffer are left out. "[]" when the server
 * has no keyspace or memory is short. */
TOLVE_API const char *tolve_get_keys_json(const char *pattern);
/* "<kind> <count>": the kind name ("none" when missing) and the string's
 * length or the collection's element count; "" for a null key. */
TOLVE_API const char *tolve_key_info(const char *key);
/* A string value up to its first zero byte (at most 64 KiB); null when the
 * key is missing, of another kind, empty, or null. */
TOLVE_API const char *tolve_get_value(const char *key);
/* The two writers below record their change in the command log when one is
 * open. While the log is failing (a record could not be written and waits
 * to be retried), they change nothing and return -1; tolve_last_error then
 * reads "command log is failing: data-changing commands are refused until it
 * can be written". A write whose own record fails returns -1 with "Failed to
 * write the command log": its change is in memory, and its record is
 * retried with the others. */
/* Stores value as a string (ttl_seconds > 0: expiring), creating the
 * keyspace when the server has none: 0 stored; -1 (see tolve_last_error)
 * for a null argument, a value that could never fit the memory limit, the
 * log cases above, or no memory. */
TOLVE_API int tolve_set_value(const char *key, const char *value, int ttl_seconds);
/* 1 deleted; 0 missing (or a null key); -1 for the log cases above. */
TOLVE_API int tolve_del_key(const char *key);
/* A JSON object of the server's numbers (keys, memory, hits, misses,
 * clients, commands, evictions, version ...); "{}" when memory is short. */
TOLVE_API const char *tolve_get_stats_json(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLVE_H */
