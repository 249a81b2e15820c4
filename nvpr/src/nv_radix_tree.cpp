// nv_radix_tree.cpp - crit-bit tree with length nodes for keys that are prefixes of others.
//
// A slot (the root, or a child of a node) holds a tag and a pointer: empty, a leaf (the pointer
// is the caller's item) or an internal node. A node decides on one byte index: a crit-bit node
// sends keys whose byte there has the critical bit to child 1; a length node (mask 0xFF) sends
// keys of exactly index bytes to child 0 (always a leaf) and longer keys to child 1. Along any
// path byte indexes grow; at one index the length node stands above the crit-bit nodes, and
// those stand in the order of their critical bits, highest first. With that order, child 0
// before child 1 is ascending key order.
#include "nv_radix_tree.h"

#include <cstring>

#include "nv_memory.h"

namespace {

enum : uint8_t {
    kEmpty = '0',
    kLeaf = 'l',
    kNode = 'n',
};
constexpr uint8_t kLengthMask = 0xFF;

struct Node {
    void* child[2];
    int32_t index;
    uint8_t tag[2];
    uint8_t mask;  // every bit but the critical bit, or 0xFF for a length node
};

struct SlotRef {
    void** ptr;
    uint8_t* tag;
};

}  // namespace

struct NV_RADIX_TREE {
    void* root;
    uint8_t rootTag;
    NV_RADIX_KEY_FN extractor;
    void* userData;
};

namespace {

inline NV_RADIX_KEY KeyOf(const NV_RADIX_TREE* t, const void* item)
{
    NV_RADIX_KEY k = {nullptr, 0};
    t->extractor(&k, item, t->userData);
    if (!k.data) k.length = 0;
    return k;
}

inline int Direction(const Node* n, const unsigned char* key, size_t length)
{
    size_t i = static_cast<size_t>(n->index);
    return length > i && (n->mask | key[i]) == 0xFF ? 1 : 0;
}

inline bool SameKey(const NV_RADIX_KEY& k, const void* key, size_t length)
{
    return k.length == length && (length == 0 || std::memcmp(k.data, key, length) == 0);
}

// Length of the common prefix of two byte strings, eight bytes at a time where they agree.
size_t CommonPrefix(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen)
{
    size_t n = alen < blen ? alen : blen;
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t wa, wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        if (wa != wb) break;
        i += 8;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// The leaf at the end of the key's path (the only candidate); the tree must not be empty.
void* Descend(const NV_RADIX_TREE* t, const unsigned char* key, size_t length)
{
    void* p = t->root;
    uint8_t tag = t->rootTag;
    while (tag == kNode) {
        const Node* n = static_cast<const Node*>(p);
        int d = Direction(n, key, length);
        p = n->child[d];
        tag = n->tag[d];
    }
    return p;
}

inline NV_RADIX_TREE* TreeOf(NV_RADIX_TREE** tree)
{
    return tree ? *tree : nullptr;
}

void StrKey(NV_RADIX_KEY* key, const void* item, void*)
{
    key->data = item;
    key->length = std::strlen(static_cast<const char*>(item));
}

struct StackEntry {
    void* ptr;
    uint8_t tag;
};

}  // namespace

NV_RESULT NV_RadixCreate(NV_RADIX_TREE** tree, NV_RADIX_KEY_FN extractor, void* userData)
{
    if (!tree) return NV_EINVAL;
    *tree = nullptr;
    if (!extractor) return NV_EINVAL;
    NV_RADIX_TREE* t = static_cast<NV_RADIX_TREE*>(NV_MemMalloc(sizeof(NV_RADIX_TREE)));
    if (!t) return NV_ENOMEM;
    t->root = nullptr;
    t->rootTag = kEmpty;
    t->extractor = extractor;
    t->userData = userData;
    *tree = t;
    return NV_SUCCESS;
}

void NV_RadixDestroy(NV_RADIX_TREE** tree)
{
    NV_RADIX_TREE* t = TreeOf(tree);
    if (!t) return;
    // Rotate left children up until the top node has a leaf on its left; then free it and go on
    // with its right child. Every node is freed once, with no recursion and no stack.
    void* p = t->root;
    uint8_t tag = t->rootTag;
    while (tag == kNode) {
        Node* n = static_cast<Node*>(p);
        if (n->tag[0] == kNode) {
            Node* left = static_cast<Node*>(n->child[0]);
            n->child[0] = left->child[1];
            n->tag[0] = left->tag[1];
            left->child[1] = n;
            left->tag[1] = kNode;
            p = left;
        } else {
            p = n->child[1];
            tag = n->tag[1];
            NV_MemFree(n);
        }
    }
    NV_MemFree(t);
    *tree = nullptr;
}

void* NV_RadixFind(NV_RADIX_TREE** tree, const void* key, size_t length, void* dflt)
{
    NV_RADIX_TREE* t = TreeOf(tree);
    if (!t || t->rootTag == kEmpty || (!key && length)) return dflt;
    void* leaf = Descend(t, static_cast<const unsigned char*>(key), length);
    return SameKey(KeyOf(t, leaf), key, length) ? leaf : dflt;
}

void* NV_RadixFindLongestPrefix(NV_RADIX_TREE** tree, const void* key, size_t length, void* dflt)
{
    NV_RADIX_TREE* t = TreeOf(tree);
    if (!t || t->rootTag == kEmpty || (!key && length)) return dflt;
    const unsigned char* k = static_cast<const unsigned char*>(key);
    void* leaf = Descend(t, k, length);
    NV_RADIX_KEY c = KeyOf(t, leaf);
    if (c.length <= length && (c.length == 0 || std::memcmp(c.data, k, c.length) == 0)) return leaf;

    // Every shorter prefix of the key in the tree is child 0 of a length node on the key's path
    // whose index is within the common prefix; the deepest one is the longest.
    size_t common = CommonPrefix(static_cast<const unsigned char*>(c.data), c.length, k, length);
    const Node* best = nullptr;
    void* p = t->root;
    uint8_t tag = t->rootTag;
    while (tag == kNode) {
        const Node* n = static_cast<const Node*>(p);
        if (static_cast<size_t>(n->index) > common) break;
        if (n->mask == kLengthMask) best = n;
        int d = Direction(n, k, length);
        p = n->child[d];
        tag = n->tag[d];
    }
    return best ? best->child[0] : dflt;
}

NV_RESULT NV_RadixInsert(NV_RADIX_TREE** tree, void* item)
{
    NV_RADIX_TREE* t = TreeOf(tree);
    if (!t || !item) return NV_EINVAL;
    NV_RADIX_KEY nk = KeyOf(t, item);
    if (nk.length > static_cast<size_t>(INT32_MAX)) return NV_EINVAL;
    const unsigned char* k = static_cast<const unsigned char*>(nk.data);
    if (t->rootTag == kEmpty) {
        t->root = item;
        t->rootTag = kLeaf;
        return NV_SUCCESS;
    }

    NV_RADIX_KEY c = KeyOf(t, Descend(t, k, nk.length));
    const unsigned char* ck = static_cast<const unsigned char*>(c.data);
    size_t i = CommonPrefix(ck, c.length, k, nk.length);
    if (i == c.length && i == nk.length) return NV_EEXIST;

    uint8_t mask;
    uint8_t crit = 0;
    int newDir;
    if (i == c.length) {
        mask = kLengthMask;  // the present key is a prefix of the new one
        newDir = 1;
    } else if (i == nk.length) {
        mask = kLengthMask;  // the new key is a prefix of the present one
        newDir = 0;
    } else {
        unsigned diff = ck[i] ^ k[i];
        crit = 0x80;
        while (!(diff & crit)) crit >>= 1;
        mask = static_cast<uint8_t>(~crit);
        newDir = (mask | k[i]) == 0xFF ? 1 : 0;
    }
    const bool newIsLength = mask == kLengthMask;

    Node* fresh = static_cast<Node*>(NV_MemMalloc(sizeof(Node)));
    if (!fresh) return NV_ENOMEM;

    // Find where the new node belongs on the key's path.
    SlotRef s = {&t->root, &t->rootTag};
    while (*s.tag == kNode) {
        Node* n = static_cast<Node*>(*s.ptr);
        size_t idx = static_cast<size_t>(n->index);
        if (idx > i) break;
        if (idx == i) {
            bool isLength = n->mask == kLengthMask;
            if (newIsLength && !isLength) break;
            if (!newIsLength && !isLength && static_cast<uint8_t>(~n->mask) < crit) break;
        }
        int d = Direction(n, k, nk.length);
        s = {&n->child[d], &n->tag[d]};
    }

    fresh->index = static_cast<int32_t>(i);
    fresh->mask = mask;
    fresh->child[newDir] = item;
    fresh->tag[newDir] = kLeaf;
    fresh->child[1 - newDir] = *s.ptr;
    fresh->tag[1 - newDir] = *s.tag;
    *s.ptr = fresh;
    *s.tag = kNode;
    return NV_SUCCESS;
}

NV_RESULT NV_RadixRemove(NV_RADIX_TREE** tree, const void* key, size_t length, void** item)
{
    NV_RADIX_TREE* t = TreeOf(tree);
    if (!t || (!key && length)) return NV_EINVAL;
    if (t->rootTag == kEmpty) return NV_ENOENT;
    const unsigned char* k = static_cast<const unsigned char*>(key);

    SlotRef parentSlot = {nullptr, nullptr};
    Node* parent = nullptr;
    int dir = 0;
    void* p = t->root;
    uint8_t tag = t->rootTag;
    SlotRef s = {&t->root, &t->rootTag};
    while (tag == kNode) {
        parentSlot = s;
        parent = static_cast<Node*>(p);
        dir = Direction(parent, k, length);
        s = {&parent->child[dir], &parent->tag[dir]};
        p = *s.ptr;
        tag = *s.tag;
    }
    if (!SameKey(KeyOf(t, p), key, length)) return NV_ENOENT;

    if (!parent) {
        t->root = nullptr;
        t->rootTag = kEmpty;
    } else {
        *parentSlot.ptr = parent->child[1 - dir];
        *parentSlot.tag = parent->tag[1 - dir];
        NV_MemFree(parent);
    }
    if (item) *item = p;
    return NV_SUCCESS;
}

NV_RESULT NV_RadixWalk(NV_RADIX_TREE** tree, const void* prefix, size_t length, unsigned flags,
                       NV_RADIX_WALK_FN fn, void* userData)
{
    NV_RADIX_TREE* t = TreeOf(tree);
    if (!t || !fn) return NV_EINVAL;
    if (!prefix) length = 0;
    if (t->rootTag == kEmpty) return NV_SUCCESS;
    const unsigned char* k = static_cast<const unsigned char*>(prefix);

    // The subtree below the last node that decides inside the prefix holds every candidate.
    void* top = t->root;
    uint8_t topTag = t->rootTag;
    while (topTag == kNode) {
        const Node* n = static_cast<const Node*>(top);
        if (static_cast<size_t>(n->index) >= length) break;
        int d = Direction(n, k, length);
        top = n->child[d];
        topTag = n->tag[d];
    }
    // All keys there share their first `length` bytes: one leaf tells whether they match.
    void* probe = top;
    uint8_t probeTag = topTag;
    while (probeTag == kNode) {
        const Node* n = static_cast<const Node*>(probe);
        probe = n->child[0];
        probeTag = n->tag[0];
    }
    NV_RADIX_KEY pk = KeyOf(t, probe);
    if (pk.length < length || (length > 0 && std::memcmp(pk.data, k, length) != 0)) return NV_SUCCESS;

    const int first = (flags & NV_RADIX_WALK_DESCENDING) ? 1 : 0;
    StackEntry local[16];
    StackEntry* stack = local;
    size_t capacity = 16;
    size_t used = 0;
    NV_RESULT rc = NV_SUCCESS;
    stack[used++] = {top, topTag};
    while (used > 0) {
        StackEntry e = stack[--used];
        if (e.tag == kLeaf) {
            rc = fn(e.ptr, userData, t->userData);
            if (rc != 0) break;
            continue;
        }
        if (used + 2 > capacity) {
            size_t grown = capacity + capacity / 2;
            StackEntry* bigger = static_cast<StackEntry*>(NV_MemMalloc(grown * sizeof(StackEntry)));
            if (!bigger) {
                rc = NV_ENOMEM;
                break;
            }
            std::memcpy(bigger, stack, used * sizeof(StackEntry));
            if (stack != local) NV_MemFree(stack);
            stack = bigger;
            capacity = grown;
        }
        const Node* n = static_cast<const Node*>(e.ptr);
        stack[used++] = {n->child[1 - first], n->tag[1 - first]};
        stack[used++] = {n->child[first], n->tag[first]};
    }
    if (stack != local) NV_MemFree(stack);
    return rc;
}

NV_RESULT NV_RadixCreateStr(NV_RADIX_TREE** tree)
{
    return NV_RadixCreate(tree, StrKey, nullptr);
}

void* NV_RadixFindStr(NV_RADIX_TREE** tree, const char* key, void* dflt)
{
    if (!key) return dflt;
    return NV_RadixFind(tree, key, std::strlen(key), dflt);
}

NV_RESULT NV_RadixInsertStr(NV_RADIX_TREE** tree, const char* text)
{
    return NV_RadixInsert(tree, const_cast<char*>(text));
}

NV_RESULT NV_RadixRemoveStr(NV_RADIX_TREE** tree, const char* key, void** item)
{
    if (!key) return NV_EINVAL;
    return NV_RadixRemove(tree, key, std::strlen(key), item);
}

NV_RESULT NV_RadixWalkStr(NV_RADIX_TREE** tree, const char* prefix, unsigned flags,
                          NV_RADIX_WALK_FN fn, void* userData)
{
    return NV_RadixWalk(tree, prefix, prefix ? std::strlen(prefix) : 0, flags, fn, userData);
}
