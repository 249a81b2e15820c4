// nv_map.h - a small map from text keys to fixed-size value blocks, with an optional limit on
// the number of values and a last-use time per value so that idle values can be expired.
//
// The caller's record type begins with its key text: a value block is valueSize bytes, zeroed
// when it is added, with the key copied (terminated) at its start; the map keeps the blocks in a
// radix tree (nv_radix_tree.h) keyed by that text, compared byte by byte (letter case counts).
// A key must leave room for its terminator: a key of valueSize characters or more is refused
// rather than stored cut (a cut key could never be found again by its own text).
//
// Every block also carries, after the caller's bytes, the last time (seconds of the system's
// real-time clock) it was found, added, walked or touched. Expiry drops the values not used for
// a given number of seconds.
//
// Ownership: the map owns the blocks. Before a block is freed (delete, expiry, clear) the
// free-value function, when there is one, is called with it. A pointer handed out stays valid
// until its value is deleted.
//
// Thread-safety: none. Every user guards its map with its own lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

struct NV_RADIX_TREE;
struct NV_MAP;

// Called with a value block before the map frees it.
typedef void (*NV_MAP_FREE_FN)(void* value);
// Called by NV_MapWalk for each value; a non-zero result stops the walk and becomes its result.
// The function may delete the value it is given (NV_MapDelete), but no other value.
typedef int (*NV_MAP_WALK_FN)(NV_MAP* map, void* userData, int walkArgument, void* value);

struct NV_MAP {
    NV_RADIX_TREE* tree;
    int32_t valueSize;
    int32_t count;
    int32_t limit;          // 0: no limit
    int32_t walkArgument;   // passed unchanged to every walk function
    NV_MAP_FREE_FN freeValue;
};

// 0; 22 for a null map or a value size below 1; 12 without memory (the record is then zeroed).
NV_RESULT NV_MapInit(NV_MAP* map, int32_t valueSize, NV_MAP_FREE_FN freeValue);
// Limit (0 = none; negative counts as 0) and walk argument. 0, or 22 for a null map.
NV_RESULT NV_MapSetLimits(NV_MAP* map, int32_t limit, int32_t walkArgument);
// The block of the key, created zeroed with the key when missing; null when the map is full,
// the key does not fit, memory is short or the insertion fails. The block is touched.
void* NV_MapFindOrAdd(NV_MAP* map, const char* key);
// The block of the key, touched; null when missing.
void* NV_MapFind(NV_MAP* map, const char* key);
// Removes and frees the value (after the free-value function). 0, or 2 when missing.
NV_RESULT NV_MapDelete(NV_MAP* map, const char* key);
// Calls fn for every value whose key starts with prefix (null or empty: every value), touching
// each before its call; ascending byte order of the keys with a non-zero ascending flag (a key
// before its own extensions), else descending. 0 after the last value, else fn's first non-zero
// result (or 12 when the walk cannot allocate its stack).
int NV_MapWalk(NV_MAP* map, const char* prefix, NV_MAP_WALK_FN fn, int ascending, void* userData);
// Deletes every value whose last use plus seconds is not later than now. 0.
NV_RESULT NV_MapExpire(NV_MAP* map, int32_t seconds);
// Deletes every value and destroys the tree; the map may be initialised again. 0.
NV_RESULT NV_MapClear(NV_MAP* map);
// 1 when the map holds no value (or has no tree), else 0.
int NV_MapIsEmpty(const NV_MAP* map);
// Marks the block as used now; nothing for null.
void NV_MapTouch(NV_MAP* map, void* value);
// The block's last-use time in seconds (0 for null).
int64_t NV_MapLastUse(const NV_MAP* map, const void* value);
