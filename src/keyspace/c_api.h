// The exported C face of the engine in binary-safe form: each function has
// the name, parameters and integer codes of its dict_* twin in tolve.h, with
// keys as std::string_view and lists of keys as spans, so that keys may hold
// NUL bytes. The extern "C" symbols call these (a null key is answered as a
// null dict); tests use them to check the C codes with any key bytes.
// exports.cpp defines them, and only there are results turned into codes.
//
// Handlers never call these: they use the named results of keyspace.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "keyspace/results.h"
#include "tolve.h"

namespace tolve::c_api {

// The type of the key picks the form: a std::string_view does not convert to const char *, so a
// call that passes one cannot reach the extern "C" function of the same name. A key is all the
// bytes of its view: the three bytes a, NUL, b are one key here, while the C twin stops at the NUL
// and sees just a.
int64_t dict_last_accessed_ms(dict *d, std::string_view key);
// Answers 0 when the value was stored and -1 when it was not. The two conditional forms below use
// another scale: 1 stored, 0 condition not met, -1 failed. A caller that swaps one for the other
// must change its test, because 0 is success here and "nothing stored" there.
int dict_set_string(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds);
int dict_set_string_ifabsent(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds);
int dict_set_string_ifexists(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds);
// A negative answer is a code, not a length. This one and dict_setrange both use -1 for a key of
// another kind, but here the other engine failures share -2, while dict_setrange tells a bad
// offset (-3) and a too large result (-4) apart.
int32_t dict_append_string(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_setrange(dict *d, std::string_view key, int64_t offset, const char *data, uint64_t len);
// The pointer is borrowed: no copy is made for the caller, who must not free it.
// dict_get_string_copy is the form that hands over bytes of the caller's own. Take the length from
// *out_len, since a value may hold NUL bytes.
const char *dict_get_string(dict *d, std::string_view key, uint64_t *out_len);
int dict_get_string_copy(dict *d, std::string_view key, char **out, uint64_t *out_len);
char *dict_get_string_replace(dict *d, std::string_view key, const char *value, uint64_t len, uint64_t *out_old_len);
int dict_set_getdel(dict *d, std::string_view key, char **out, uint64_t *out_len);
int32_t dict_strlen(dict *d, std::string_view key);
// Has three kinds of answer: null, the marker DICT_WRONG_KIND, or a copy the caller owns. Compare
// with the marker before reading or freeing the pointer. dict_lpop and dict_rpop answer in the
// same way.
char *dict_getrange(dict *d, std::string_view key, int64_t start, int64_t end, uint64_t *out_len);
const char *dict_type_name(dict *d, std::string_view key);
int dict_del(dict *d, std::string_view key);
int dict_exists(dict *d, std::string_view key);
int dict_expire_ms(dict *d, std::string_view key, int64_t ms);
int dict_expire(dict *d, std::string_view key, int32_t seconds);
int dict_persist(dict *d, std::string_view key);
int64_t dict_ttl(dict *d, std::string_view key);
int64_t dict_pttl(dict *d, std::string_view key);
int dict_setbit(dict *d, std::string_view key, int64_t offset, int value, int *out_old);
int dict_getbit(dict *d, std::string_view key, int64_t offset, int *out_bit);
// The failure codes of the two bit reads differ: dict_bitcount answers -1, dict_bitpos -2, and for
// dict_bitpos -1 is the answer for a null dict. Test each against its own code.
int64_t dict_bitcount(dict *d, std::string_view key, int64_t start, int64_t end, int has_range, int is_bit);
int64_t dict_bitpos(dict *d, std::string_view key, int bit, int64_t start, int64_t end, int has_range, int is_bit);
int dict_keys(dict *d, std::string_view pattern, dict_blob **out, int *out_count);
int dict_scan(dict *d, uint64_t *cursor, std::string_view pattern, int count, dict_blob **out, int *out_count);
int dict_rename(dict *d, std::string_view src, std::string_view dst, int only_if_absent);
int dict_copy(dict *d, std::string_view src, std::string_view dst, int replace);
int dict_key_type(dict *d, std::string_view key);
int32_t dict_key_count(dict *d, std::string_view key);
// members and lens run in parallel: lens[i] is the byte length of members[i], and both arrays need
// n entries. A null entry in members counts as the empty member.
int dict_sadd(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens);
int dict_srem(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens);
int dict_scard(dict *d, std::string_view key);
int dict_sismember(dict *d, std::string_view key, const char *member, uint64_t len);
int dict_smove(dict *d, std::string_view src, std::string_view dst, const char *member, uint64_t len);
int dict_srandmember(dict *d, std::string_view key, int count, dict_blob **out, int *out_count);
int dict_spop(dict *d, std::string_view key, int64_t count, dict_blob **out, int *out_count);
// A key_list holds views, so a null key cannot be expressed here; the C twin checks its array of
// pointers before it builds this list.
int dict_sdiff(dict *d, tolve::key_list keys, dict_blob **out, int *out_count);
int dict_sinter(dict *d, tolve::key_list keys, dict_blob **out, int *out_count);
int dict_sunion(dict *d, tolve::key_list keys, dict_blob **out, int *out_count);
int dict_sstore(dict *d, std::string_view dst, int op, tolve::key_list keys);
// *cursor is read and then updated for the next call. The answer is 0 on success, not the number
// of members, which is in *out_count. dict_hscan and dict_zscan follow the same rule.
int dict_sscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out, int *out_count);
int64_t dict_sintercard(dict *d, tolve::key_list keys, int64_t limit, int *out_wrong_kind);
int dict_hset(dict *d, std::string_view key, const char *field, uint64_t field_len, const char *value,
              uint64_t value_len);
int dict_hget(dict *d, std::string_view key, const char *field, uint64_t field_len, char **out, uint64_t *out_len);
// Differs from dict_hget in ownership: this one lends a pointer to the value, which the caller
// must neither write through nor free, while dict_hget hands out a copy.
int dict_hget_field(dict *d, std::string_view key, const char *field, uint64_t field_len, char **out,
                    uint64_t *out_len);
int dict_hdel(dict *d, std::string_view key, int n, const char **fields, const uint64_t *field_lens);
int dict_hlen(dict *d, std::string_view key);
int dict_hexists(dict *d, std::string_view key, const char *field, uint64_t field_len);
int dict_hgetall(dict *d, std::string_view key, dict_blob **out, int *out_count);
int dict_hkeys(dict *d, std::string_view key, dict_blob **out, int *out_count);
int dict_hvals(dict *d, std::string_view key, dict_blob **out, int *out_count);
int dict_hstrlen(dict *d, std::string_view key, const char *field, uint64_t field_len);
int dict_hincrby(dict *d, std::string_view key, const char *field, uint64_t field_len, int64_t increment,
                 int64_t *out_result);
int dict_hincrbyfloat(dict *d, std::string_view key, const char *field, uint64_t field_len, double increment,
                      double *out_result);
int dict_hscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out, int *out_count);
int dict_zadd(dict *d, std::string_view key, int flags, const char *member, uint64_t len, double *out_value,
              double score);
int dict_zincrby(dict *d, std::string_view key, const char *member, uint64_t len, double *out_score, double increment);
int dict_zrem(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens);
int dict_zscore(dict *d, std::string_view key, const char *member, uint64_t len, double *out_score);
// out_scores and out_found, where given, need room for n entries. Entry i answers members[i], and
// out_found[i] tells a real score of 0.0 from a member that has none.
int dict_zmscore(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens, double *out_scores,
                 int *out_found);
int dict_zcard(dict *d, std::string_view key);
int dict_zrank(dict *d, std::string_view key, const char *member, uint64_t len, int reverse, int64_t *out_rank,
               double *out_score);
int dict_zrange(dict *d, std::string_view key, int64_t start, int64_t stop, int reverse, int with_scores,
                dict_blob **out_members, double **out_scores, int *out_count);
int dict_zrangebyscore(dict *d, std::string_view key, int reverse, int min_exclusive, int max_exclusive, int64_t offset,
                       double min, double max, int64_t limit, dict_blob **out_members, double **out_scores,
                       int *out_count);
int dict_zcount(dict *d, std::string_view key, int min_exclusive, int max_exclusive, double min, double max);
int dict_zscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out_members, double **out_scores,
               int *out_count);
int dict_zpop(dict *d, std::string_view key, int64_t count, int from_max, dict_blob **out_members, double **out_scores,
              int *out_count);
int64_t dict_zremrangebyrank(dict *d, std::string_view key, int64_t start, int64_t stop);
int dict_zremrangebyscore(dict *d, std::string_view key, int min_exclusive, int max_exclusive, double min, double max);
int64_t dict_zrangestore(dict *d, std::string_view dst, std::string_view src, int64_t start, int64_t stop, int reverse,
                         double min, double max, int by_score, int min_exclusive, int max_exclusive, int64_t offset,
                         int64_t limit);
int dict_zrandmember(dict *d, std::string_view key, int64_t count, dict_blob **out_members, int *out_count);
int64_t dict_lpush(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_rpush(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_lpushx(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_rpushx(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_llen(dict *d, std::string_view key);
char *dict_lpop(dict *d, std::string_view key, uint64_t *out_len);
char *dict_rpop(dict *d, std::string_view key, uint64_t *out_len);
int dict_lpop_count(dict *d, std::string_view key, int count, dict_blob **out, int *out_count);
int dict_rpop_count(dict *d, std::string_view key, int count, dict_blob **out, int *out_count);
int dict_lrange(dict *d, std::string_view key, int start, int stop, dict_blob **out, int *out_count);
int dict_lindex(dict *d, std::string_view key, int index, char **out, uint64_t *out_len);
int dict_lset(dict *d, std::string_view key, int index, const char *data, uint64_t len);
int dict_lrem(dict *d, std::string_view key, int count, const char *data, uint64_t len);
int64_t dict_linsert(dict *d, std::string_view key, int before, const char *pivot, uint64_t pivot_len,
                     const char *element, uint64_t element_len);
// positions may be null; when it is not, it needs room for kListMaxPositions entries, whatever
// count says, because that is the size the engine is told. *out_npositions receives the number of
// positions.
int64_t dict_lpos(dict *d, std::string_view key, const char *element, uint64_t element_len, int64_t rank, int64_t count,
                  int has_count, int64_t maxlen, int has_maxlen, int64_t *positions, int *out_npositions);
int dict_lmpop(dict *d, tolve::key_list keys, int from_left, int64_t count, dict_blob **out, int *out_count);

}  // namespace tolve::c_api
