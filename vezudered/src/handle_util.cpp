// handle_util.cpp - checked opaque handles kept in a registry (a crit-bit tree keyed by the
// handle's address).
#include "handle_util.h"

#include <cstdint>
#include <cstring>

#include "nv_memory.h"
#include "nv_radix_tree.h"
#include "nv_sync.h"
#include "nv_trace.h"

namespace {

// Hands out memory blocks whose callers see only an address 16 bytes past the real start, the
// bytes before it holding a header. Allocation builds that header and enters it in one
// process-wide tree; the check, size and free calls look the address up there under the same
// mutex. The tree is created by the first allocation, so until then every lookup misses.
const char kTraceContext[] = "vezudered/handle";
const char kTraceFile[] = "vezudered\\src\\interno\\handle_util";

// The block behind a handle: the registry's key (the handle's address, big-endian) and the size,
// then the caller's memory.
struct HandleHeader {
    uint8_t key[8];
    size_t size;
};
// Distance from block start to handle; allocation and the header layout both depend on it, so the
// assert stops the header growing into the caller's bytes.
constexpr size_t kHeaderSize = 16;
static_assert(sizeof(HandleHeader) <= kHeaderSize, "handle header");

struct Registry {
    NV_MUTEX_OBJ mutex = {};  // set up on first use
    NV_RADIX_TREE* tree = nullptr;
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

void KeyOf(const void* handle, uint8_t key[8])
{
    // Address 0x1234 becomes 00 00 00 00 00 00 12 34; widening to 64 bits keeps the key at 8 bytes
    // whatever the pointer size.
    uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(handle));
    for (int i = 7; i >= 0; --i, v >>= 8) key[i] = uint8_t(v);
}

void ExtractKey(NV_RADIX_KEY* key, const void* item, void*)
{
    // The key points into the block itself, so a block must leave the tree before it is freed.
    key->data = static_cast<const HandleHeader*>(item)->key;
    key->length = 8;
}

// Called with the lock held.
HandleHeader* Find(Registry& r, const void* handle)
{
    if (!r.tree) return nullptr;
    uint8_t key[8];
    KeyOf(handle, key);
    return static_cast<HandleHeader*>(NV_RadixFind(&r.tree, key, sizeof key, nullptr));
}

void TraceMisuse(const char* text, const char* function, int line)
{
    NV_TRACE_CONTEXT where;
    NV_TraceContextInit(&where, kTraceContext, function, kTraceFile, line);
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &where.part, kTraceContext, text, kTraceFile, line, 30};
    NV_TraceDispatch(&msg);
}

bool IsNone(const void* handle)
{
    return reinterpret_cast<uintptr_t>(handle) < 8;
}

}  // namespace

void* HANDLEUTIL_Allocate(size_t n)
{
    // Without this, adding the header to a huge n would wrap round to a tiny allocation.
    if (n > SIZE_MAX - kHeaderSize) return nullptr;
    auto* block = static_cast<uint8_t*>(NV_MemMallocZero(kHeaderSize + n));
    if (!block) return nullptr;
    void* handle = block + kHeaderSize;
    auto* header = reinterpret_cast<HandleHeader*>(block);
    KeyOf(handle, header->key);
    header->size = n;

    Registry& r = TheRegistry();
    MutexHold lock(&r.mutex);
    NV_RESULT rc = r.tree ? NV_SUCCESS : NV_RadixCreate(&r.tree, ExtractKey, nullptr);
    if (rc == NV_SUCCESS) rc = NV_RadixInsert(&r.tree, header);
    if (rc != NV_SUCCESS) {
        NV_MemFree(block);
        return nullptr;
    }
    return handle;
}

int HANDLEUTIL_Checa(const void* handle)
{
    if (IsNone(handle)) {
        TraceMisuse("Erro na checagem de handle", "HANDLEUTIL_Checa", __LINE__);
        return 0;
    }
    Registry& r = TheRegistry();
    MutexHold lock(&r.mutex);
    return Find(r, handle) ? 1 : 0;
}

size_t HANDLEUTIL_Size(const void* handle)
{
    if (IsNone(handle)) return 0;
    Registry& r = TheRegistry();
    MutexHold lock(&r.mutex);
    const HandleHeader* h = Find(r, handle);
    // Read while the lock is held, since a concurrent free must take it to unregister the block
    // first.
    return h ? h->size : 0;
}

void HANDLEUTIL_Desaloca(void* handle)
{
    void* removed = nullptr;
    if (!IsNone(handle)) {
        Registry& r = TheRegistry();
        MutexHold lock(&r.mutex);
        if (r.tree) {
            uint8_t key[8];
            KeyOf(handle, key);
            if (NV_RadixRemove(&r.tree, key, sizeof key, &removed) != NV_SUCCESS) removed = nullptr;
        }
    }
    // Of two threads freeing one handle, only the first gets the block; the other lands here.
    if (!removed) {
        TraceMisuse("Erro no free de handle", "HANDLEUTIL_Desaloca", __LINE__);
        return;
    }
    // The tree returned the header, which is the allocation's start; the handle itself is not.
    NV_MemFree(removed);  // wiped by the allocator's default
}
