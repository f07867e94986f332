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

struct dict_entry;         /* one key's record; opaque */
struct dict_expiry_index;  /* records that carry an expiry; opaque */

/* The keyspace. Fields are readable by the host; change them only through
 * the functions below. */
typedef struct dict {
    struct dict_entry **buckets; /* chain heads, one per bucket */
    uint64_t size;               /* number of buckets (1024, doubling) */
    uint64_t count;              /* linked records, expired ones included */
    uint64_t used_memory;        /* accounted bytes, never below 0 */
    int32_t maxmemory_mb;        /* limit in MiB; 0 or negative = none */
    uint64_t hits;               /* keyspace hits */
    uint64_t misses;             /* keyspace misses */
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

TOLVE_API dict *dict_create(int32_t maxmemory_mb);
TOLVE_API void dict_flush(dict *d);
TOLVE_API void dict_destroy(dict *d);
TOLVE_API void dict_set_max_memory(dict *d, int32_t maxmemory_mb);
TOLVE_API int32_t dict_maxmemory_mb(const dict *d);
TOLVE_API int64_t dict_last_accessed_ms(dict *d, const char *key);
TOLVE_API void dict_cleanup_expired(dict *d);
TOLVE_API int64_t current_time_ms(void);

TOLVE_API void dict_blob_set(dict_blob *b, const void *data, uint64_t len);
TOLVE_API void dict_blob_set_null(dict_blob *b);
TOLVE_API void dict_blob_free(dict_blob *b);
/* Caller-owned copy of exactly len bytes; null for an empty blob. */
TOLVE_API char *dict_blob_dup(const dict_blob *b);
TOLVE_API int dict_blob_eq(const dict_blob *a, const dict_blob *b);

/* ----------------------------------------------------------------- strings */

TOLVE_API int dict_set_string(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds);
TOLVE_API int dict_set_string_ifabsent(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds);
TOLVE_API int dict_set_string_ifexists(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds);
TOLVE_API int32_t dict_append_string(dict *d, const char *key, const char *data, uint64_t len);
TOLVE_API int64_t dict_setrange(dict *d, const char *key, int64_t offset, const char *data, uint64_t len);
/* Empty values are values: an existing empty string reads back as a non-null
 * pointer with length 0, and its copies are valid (free-able) zero-length
 * allocations; only a missing key (or another kind) yields null / 0. */
/* Borrowed pointer to the value bytes. */
TOLVE_API const char *dict_get_string(dict *d, const char *key, uint64_t *out_len);
/* 1 with a caller-owned copy in *out; 0 missing or another kind; -1 null out or no memory. */
TOLVE_API int dict_get_string_copy(dict *d, const char *key, char **out, uint64_t *out_len);
/* Caller-owned copy of the old value after storing the new one (which may be
 * empty); null when missing, another kind, or an argument is null. */
TOLVE_API char *dict_get_string_replace(dict *d, const char *key, const char *value, uint64_t len, uint64_t *out_old_len);
/* 1 with a caller-owned copy in *out and the key deleted; 0 missing or another
 * kind; -1 null out (or no memory for the copy: the key is kept). */
TOLVE_API int dict_set_getdel(dict *d, const char *key, char **out, uint64_t *out_len);
TOLVE_API int32_t dict_strlen(dict *d, const char *key);
/* Caller-owned copy, null, or DICT_WRONG_KIND. */
TOLVE_API char *dict_getrange(dict *d, const char *key, int64_t start, int64_t end, uint64_t *out_len);

/* Key-level operations, any kind. */
TOLVE_API const char *dict_type_name(dict *d, const char *key);
TOLVE_API int dict_del(dict *d, const char *key);
TOLVE_API int dict_exists(dict *d, const char *key);
TOLVE_API int dict_expire_ms(dict *d, const char *key, int64_t ms);
TOLVE_API int dict_expire(dict *d, const char *key, int32_t seconds);
TOLVE_API int dict_persist(dict *d, const char *key);
TOLVE_API int64_t dict_ttl(dict *d, const char *key);
TOLVE_API int64_t dict_pttl(dict *d, const char *key);

/* ----------------------------------------------------------------- bitmaps */

TOLVE_API int dict_setbit(dict *d, const char *key, int64_t offset, int value, int *out_old);
TOLVE_API int dict_getbit(dict *d, const char *key, int64_t offset, int *out_bit);
TOLVE_API int64_t dict_bitcount(dict *d, const char *key, int64_t start, int64_t end, int has_range, int is_bit);
TOLVE_API int64_t dict_bitpos(dict *d, const char *key, int bit, int64_t start, int64_t end, int has_range, int is_bit);

/* ------------------------------------------------ walking and whole keys */

TOLVE_API int dict_glob_match(const char *pattern, const char *text);
/* Caller-owned array (dict_free_keys) of borrowed key blobs. */
TOLVE_API int dict_keys(dict *d, const char *pattern, dict_blob **out, int *out_count);
TOLVE_API int dict_scan(dict *d, uint64_t *cursor, const char *pattern, int count, dict_blob **out, int *out_count);
TOLVE_API int dict_randomkey(dict *d, char **out, uint64_t *out_len);
TOLVE_API int dict_rename(dict *d, const char *src, const char *dst, int only_if_absent);
TOLVE_API int dict_copy(dict *d, const char *src, const char *dst, int replace);
TOLVE_API int dict_key_type(dict *d, const char *key);
TOLVE_API int32_t dict_key_count(dict *d, const char *key);
TOLVE_API void dict_free_keys(dict_blob *keys);
TOLVE_API void dict_free_blob_array(void *array);

/* ------------------------------------------------------------------- lists */

TOLVE_API int64_t dict_lpush(dict *d, const char *key, const char *data, uint64_t len);
TOLVE_API int64_t dict_rpush(dict *d, const char *key, const char *data, uint64_t len);
TOLVE_API int64_t dict_lpushx(dict *d, const char *key, const char *data, uint64_t len);
TOLVE_API int64_t dict_rpushx(dict *d, const char *key, const char *data, uint64_t len);
TOLVE_API int64_t dict_llen(dict *d, const char *key);
/* Caller-owned copy, null, or DICT_WRONG_KIND. */
TOLVE_API char *dict_lpop(dict *d, const char *key, uint64_t *out_len);
TOLVE_API char *dict_rpop(dict *d, const char *key, uint64_t *out_len);
TOLVE_API int dict_lpop_count(dict *d, const char *key, int count, dict_blob **out, int *out_count);
TOLVE_API int dict_rpop_count(dict *d, const char *key, int count, dict_blob **out, int *out_count);
TOLVE_API int dict_lrange(dict *d, const char *key, int start, int stop, dict_blob **out, int *out_count);
TOLVE_API int dict_lindex(dict *d, const char *key, int index, char **out, uint64_t *out_len);
TOLVE_API int dict_lset(dict *d, const char *key, int index, const char *data, uint64_t len);
TOLVE_API int dict_lrem(dict *d, const char *key, int count, const char *data, uint64_t len);
TOLVE_API int64_t dict_linsert(dict *d, const char *key, int before, const char *pivot, uint64_t pivot_len,
                               const char *element, uint64_t element_len);
TOLVE_API int64_t dict_lpos(dict *d, const char *key, const char *element, uint64_t element_len, int64_t rank,
                            int64_t count, int has_count, int64_t maxlen, int has_maxlen, int64_t *positions,
                            int *out_npositions);
TOLVE_API int dict_lmpop(dict *d, int nkeys, const char **keys, int from_left, int64_t count, dict_blob **out,
                         int *out_count);

/* ------------------------------------------------------------------ hashes */

TOLVE_API int dict_hset(dict *d, const char *key, const char *field, uint64_t field_len, const char *value,
                        uint64_t value_len);
TOLVE_API int dict_hget(dict *d, const char *key, const char *field, uint64_t field_len, char **out,
                        uint64_t *out_len);
/* As dict_hget, but *out is borrowed. */
TOLVE_API int dict_hget_field(dict *d, const char *key, const char *field, uint64_t field_len, char **out,
                              uint64_t *out_len);
TOLVE_API int dict_hdel(dict *d, const char *key, int n, const char **fields, const uint64_t *field_lens);
TOLVE_API int dict_hlen(dict *d, const char *key);
TOLVE_API int dict_hexists(dict *d, const char *key, const char *field, uint64_t field_len);
TOLVE_API int dict_hgetall(dict *d, const char *key, dict_blob **out, int *out_count);
TOLVE_API int dict_hkeys(dict *d, const char *key, dict_blob **out, int *out_count);
TOLVE_API int dict_hvals(dict *d, const char *key, dict_blob **out, int *out_count);
TOLVE_API int dict_hstrlen(dict *d, const char *key, const char *field, uint64_t field_len);
TOLVE_API int dict_hincrby(dict *d, const char *key, const char *field, uint64_t field_len, int64_t increment,
                           int64_t *out_result);
TOLVE_API int dict_hincrbyfloat(dict *d, const char *key, const char *field, uint64_t field_len, double increment,
                                double *out_result);
TOLVE_API int dict_hscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out, int *out_count);

/* -------------------------------------------------------------------- sets */

TOLVE_API int dict_sadd(dict *d, const char *key, int n, const char **members, const uint64_t *lens);
TOLVE_API int dict_srem(dict *d, const char *key, int n, const char **members, const uint64_t *lens);
TOLVE_API int dict_scard(dict *d, const char *key);
TOLVE_API int dict_sismember(dict *d, const char *key, const char *member, uint64_t len);
TOLVE_API int dict_smove(dict *d, const char *src, const char *dst, const char *member, uint64_t len);
TOLVE_API int dict_srandmember(dict *d, const char *key, int count, dict_blob **out, int *out_count);
TOLVE_API int dict_spop(dict *d, const char *key, int64_t count, dict_blob **out, int *out_count);
TOLVE_API int dict_sdiff(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count);
TOLVE_API int dict_sinter(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count);
TOLVE_API int dict_sunion(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count);
/* op is one of SSTORE_DIFF, SSTORE_INTER, SSTORE_UNION. */
TOLVE_API int dict_sstore(dict *d, const char *dst, int op, int nkeys, const char **keys);
TOLVE_API int dict_sscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out, int *out_count);
TOLVE_API int64_t dict_sintercard(dict *d, int nkeys, const char **keys, int64_t limit, int *out_wrong_kind);

/* ------------------------------------------------------------- sorted sets */

TOLVE_API int dict_zadd(dict *d, const char *key, int flags, const char *member, uint64_t len, double *out_value,
                        double score);
TOLVE_API int dict_zincrby(dict *d, const char *key, const char *member, uint64_t len, double *out_score,
                           double increment);
TOLVE_API int dict_zrem(dict *d, const char *key, int n, const char **members, const uint64_t *lens);
TOLVE_API int dict_zscore(dict *d, const char *key, const char *member, uint64_t len, double *out_score);
TOLVE_API int dict_zmscore(dict *d, const char *key, int n, const char **members, const uint64_t *lens,
                           double *out_scores, int *out_found);
TOLVE_API int dict_zcard(dict *d, const char *key);
TOLVE_API int dict_zrank(dict *d, const char *key, const char *member, uint64_t len, int reverse,
                         int64_t *out_rank, double *out_score);
TOLVE_API int dict_zrange(dict *d, const char *key, int64_t start, int64_t stop, int reverse, int with_scores,
                          dict_blob **out_members, double **out_scores, int *out_count);
TOLVE_API int dict_zrangebyscore(dict *d, const char *key, int reverse, int min_exclusive, int max_exclusive,
                                 int64_t offset, double min, double max, int64_t limit, dict_blob **out_members,
                                 double **out_scores, int *out_count);
TOLVE_API int dict_zcount(dict *d, const char *key, int min_exclusive, int max_exclusive, double min, double max);
TOLVE_API int dict_zscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out_members,
                         double **out_scores, int *out_count);
TOLVE_API int dict_zpop(dict *d, const char *key, int64_t count, int from_max, dict_blob **out_members,
                        double **out_scores, int *out_count);
TOLVE_API int64_t dict_zremrangebyrank(dict *d, const char *key, int64_t start, int64_t stop);
TOLVE_API int dict_zremrangebyscore(dict *d, const char *key, int min_exclusive, int max_exclusive, double min,
                                    double max);
TOLVE_API int64_t dict_zrangestore(dict *d, const char *dst, const char *src, int64_t start, int64_t stop,
                                   int reverse, double min, double max, int by_score, int min_exclusive,
                                   int max_exclusive, int64_t offset, int64_t limit);
TOLVE_API int dict_zrandmember(dict *d, const char *key, int64_t count, dict_blob **out_members, int *out_count);

/* ----------------------------------------------------------- server control */

/* Starts the server: 0 on success, -1 on failure (see tolve_last_error). */
TOLVE_API int tolve_server_start(int port, const char *password, int maxmemory_mb, const char *log_path);
TOLVE_API int tolve_server_stop(void);
TOLVE_API int tolve_server_status(void);
TOLVE_API const char *tolve_version(void);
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

TOLVE_API const char *tolve_get_keys_json(const char *pattern);
TOLVE_API const char *tolve_key_info(const char *key);
TOLVE_API const char *tolve_get_value(const char *key);
/* The two writers below record their change in the command log when one is
 * open. While the log is failing (a record could not be written and waits
 * to be retried), they change nothing and return -1; tolve_last_error then
 * reads "command log is failing: data-changing commands are refused until it
 * can be written". A write whose own record fails returns -1 with "Failed to
 * write the command log": its change is in memory, and its record is
 * retried with the others. */
TOLVE_API int tolve_set_value(const char *key, const char *value, int ttl_seconds);
TOLVE_API int tolve_del_key(const char *key);
TOLVE_API const char *tolve_get_stats_json(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLVE_H */
