// nv_radix_tree.h - an ordered map from byte-string keys to caller-owned items (crit-bit tree).
//
// Exact lookup, longest-prefix lookup, insert, remove and an in-order walk over the items whose
// keys start with a prefix. The tree never copies keys: it asks the key extractor for an item's
// key whenever it needs one, so an item can carry its key inside itself; the key must not change
// while the item is in the tree. Keys may be prefixes of one another; keys are ordered by
// unsigned byte comparison, a prefix before the longer key. Items are never touched or freed by
// the tree; a null item cannot be stored.
//
// Walk and destroy use no recursion, so deep trees (long keys sharing long prefixes) are safe.
//
// Thread-safety: none of its own. A tree shared by threads needs the caller's lock around every
// operation. A walk's function may remove the item it is given (the walk keeps its own stack of
// the nodes still to visit, none of which that removal frees), but must not otherwise change the
// tree it walks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

struct NV_RADIX_KEY {
    const void* data;
    size_t length;
};

// Fills key with the item's key (data and length). userData is the tree's user data.
typedef void (*NV_RADIX_KEY_FN)(NV_RADIX_KEY* key, const void* item, void* userData);
// Called for each item of a walk; a non-zero result stops the walk and becomes its result.
typedef int (*NV_RADIX_WALK_FN)(void* item, void* userData, void* treeUserData);

struct NV_RADIX_TREE;

enum : unsigned {
    NV_RADIX_WALK_DESCENDING = 0x1,
};

// Every operation after create takes the address of the handle that create filled.
NV_RESULT NV_RadixCreate(NV_RADIX_TREE** tree, NV_RADIX_KEY_FN extractor, void* userData);
// Frees every node and the tree record and clears the handle; the items are not touched.
void NV_RadixDestroy(NV_RADIX_TREE** tree);
// The item with exactly this key, or dflt.
void* NV_RadixFind(NV_RADIX_TREE** tree, const void* key, size_t length, void* dflt);
// The item whose key is the longest prefix of the given key (the key itself included), or dflt.
void* NV_RadixFindLongestPrefix(NV_RADIX_TREE** tree, const void* key, size_t length, void* dflt);
// 0; 17 when an item with the same key is present; 12 out of memory; 22 null item or a key
// longer than 2^31-1 bytes.
NV_RESULT NV_RadixInsert(NV_RADIX_TREE** tree, void* item);
// 0 and the removed item in *item (when item is not null); 2 when no item has this key.
NV_RESULT NV_RadixRemove(NV_RADIX_TREE** tree, const void* key, size_t length, void** item);
// Calls fn(item, userData, tree's user data) for every item whose key starts with the prefix
// (null = every item), ascending, or descending with NV_RADIX_WALK_DESCENDING. Returns the first
// non-zero result of fn, 0 when all were visited, 12 when the walk's stack cannot grow.
NV_RESULT NV_RadixWalk(NV_RADIX_TREE** tree, const void* prefix, size_t length, unsigned flags,
                       NV_RADIX_WALK_FN fn, void* userData);

// Trees whose items are zero-terminated texts keyed by the text itself (without terminator).
NV_RESULT NV_RadixCreateStr(NV_RADIX_TREE** tree);
void* NV_RadixFindStr(NV_RADIX_TREE** tree, const char* key, void* dflt);
NV_RESULT NV_RadixInsertStr(NV_RADIX_TREE** tree, const char* text);
NV_RESULT NV_RadixRemoveStr(NV_RADIX_TREE** tree, const char* key, void** item);
NV_RESULT NV_RadixWalkStr(NV_RADIX_TREE** tree, const char* prefix, unsigned flags,
                          NV_RADIX_WALK_FN fn, void* userData);
