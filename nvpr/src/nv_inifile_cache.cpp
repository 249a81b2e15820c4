// nv_inifile_cache.cpp - the radix-tree cache: whole ini files kept in memory, read from memory,
// read again when they changed on disk, and written by merging the pending changes into the
// file line by line.
//
// Every cached file is a node in a tree keyed by its path. A node in use by an operation is held
// by its reference count; an unused node sits on one of four lists: dirty (changes not yet
// written, never dropped), cold, warm and hot (bounded; the overflow moves down a list and falls
// off the cold one). Per-path settings, exact or by prefix, choose write-through or write-back
// and whether every access compares the file's identity with the disk.
//
// All of it is guarded by one mutex, released only while a file is read or rewritten and while
// a file's status is taken. The load state in the node's identity (0 not loaded, 1 loading, 2
// loaded) keeps other threads off a file while one thread loads it: they wait on the one
// condition variable, which is broadcast after every load, reload or discard.
#include "nv_inifile_cache.h"

#include <cstring>

#include "nv_atomic.h"
#include "nv_inifile_parser.h"
#include "nv_memory.h"
#include "nv_radix_tree.h"
#include "nv_sync.h"
#include "nv_thread_local.h"
#include "nv_time.h"
#include "nv_trace.h"

namespace {

// Every operation of the cache runs in a trace scope of its own, so that a failure traced below
// it (a file that cannot be read or replaced) names the cache operation that met it. The source
// is the unit's own name, whatever directory the runtime was built in.
const char kTraceContext[] = "nvpr/inifile";
const char kTraceUnit[] = "nvpr\\src\\nv_inifile_radixtree";
#define NV_INIFILE_CACHE_SCOPE() \
    NV_TraceScope traceScope(kTraceContext, __func__, kTraceUnit, __LINE__)

// Path keys are not folded to lower case: file names on this platform are case-sensitive, and
// folding would let "A.ini" and "a.ini" share one cached copy. The switch keeps the folding
// code for platforms whose file systems ignore case.
constexpr bool kFoldPathCase = false;

enum : int32_t {
    kStateNotLoaded = 0,
    kStateLoading = 1,
    kStateLoaded = 2,
};

enum : int32_t {
    kListDirty = 0,
    kListCold = 1,
    kListWarm = 2,
    kListHot = 3,
    kListCount = 4,
    kInUse = -1,
};

const int32_t kListBound[kListCount] = {0, 2, 4, 8};
const int kAgeLook = 3;              // nodes looked at from the tail of the hot list
const uint64_t kHotWindowMs = 5000;  // a read older than this leaves the hot list

// ---- Path records -----------------------------------------------------------------------------
// A record is a user part of fixed size, this key part, the path as given and (when folding)
// the folded path, each with its terminator. An exact record's key includes the terminator, so
// that it matches only its own path; a prefix record's key leaves it out.

struct PathKey {
    const char* key;
    size_t keyLength;
    uint32_t prefix;
};

constexpr size_t KeyOffset(size_t userSize)
{
    return (userSize + alignof(PathKey) - 1) & ~(alignof(PathKey) - 1);
}

inline PathKey* KeyPart(void* record, size_t userSize)
{
    return reinterpret_cast<PathKey*>(static_cast<char*>(record) + KeyOffset(userSize));
}

inline const char* RecordPath(const PathKey* k) { return reinterpret_cast<const char*>(k + 1); }

void RecordKeyOf(NV_RADIX_KEY* key, const void* item, void* userData)
{
    size_t userSize = reinterpret_cast<uintptr_t>(userData);
    const PathKey* k = KeyPart(const_cast<void*>(item), userSize);
    key->data = k->key;
    key->length = k->keyLength;
}

// The lookup key of a path: the path itself, or a folded copy.
class PathLookup {
public:
    explicit PathLookup(const char* path) : length_(strlen(path))
    {
        if (!kFoldPathCase) {
            data_ = path;
            return;
        }
        char* p = length_ < sizeof local_ ? local_
                                          : static_cast<char*>(NV_MemMalloc(length_ + 1));
        if (p != local_) heap_ = p;
        if (!p) return;
        for (size_t i = 0; i <= length_; ++i) {
            char c = path[i];
            p[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        data_ = p;
    }
    ~PathLookup()
    {
        if (heap_) NV_MemFree(heap_);
    }
    PathLookup(const PathLookup&) = delete;
    PathLookup& operator=(const PathLookup&) = delete;

    bool ok() const { return data_ != nullptr; }
    const char* data() const { return data_; }
    size_t length() const { return length_; }  // without the terminator, which data() has

private:
    char local_[256];  // most paths: no allocation per lookup
    char* heap_ = nullptr;
    const char* data_ = nullptr;
    size_t length_;
};

// Finds the record of exactly this path and kind; with add, creates it (user part zeroed).
NV_RESULT NV_InifilePathRecordFindOrAdd(NV_RADIX_TREE** tree, size_t userSize, const char* path,
                                        int prefix, int add, void** record)
{
    *record = nullptr;
    PathLookup lookup(path);
    if (!lookup.ok()) return NV_ENOMEM;
    size_t keyLength = lookup.length() + (prefix ? 0 : 1);
    void* found = NV_RadixFind(tree, lookup.data(), keyLength, nullptr);
    if (found) {
        *record = found;
        return NV_SUCCESS;
    }
    if (!add) return NV_ENOENT;
    size_t length = lookup.length();
    size_t texts = (length + 1) * (kFoldPathCase ? 2 : 1);
    size_t total = KeyOffset(userSize) + sizeof(PathKey) + texts;
    void* r = NV_MemMallocZero(total);
    if (!r) return NV_ENOMEM;
    PathKey* k = KeyPart(r, userSize);
    char* text = reinterpret_cast<char*>(k + 1);
    memcpy(text, path, length + 1);
    if (kFoldPathCase) {
        memcpy(text + length + 1, lookup.data(), length + 1);
        k->key = text + length + 1;
    } else {
        k->key = text;
    }
    k->keyLength = keyLength;
    k->prefix = prefix ? 1 : 0;
    NV_RESULT rc = NV_RadixInsert(tree, r);
    if (rc != NV_SUCCESS) {
        NV_MemFree(r);
        return rc;
    }
    *record = r;
    return NV_SUCCESS;
}

// ---- Nodes, settings and the process-wide state -----------------------------------------------

struct NV_INIFILE_CACHE_NODE {
    NV_INIFILE_CACHE_NODE* next;
    NV_INIFILE_CACHE_NODE* prev;
    NV_INIFILE_MODEL model;
    NV_INIFILE_IDENTITY identity;  // its state word is the load state
    NV_CLOCK readTime;
    int32_t hasReadTime;
    int32_t references;
    int32_t highestReadCount;
    int32_t reads;
    int32_t list;  // kInUse while an operation holds it
    uint64_t checkedWindow;  // the check window in which the identity was last compared (0: none)
};
typedef NV_INIFILE_CACHE_NODE Node;

const char* NodePath(Node* n) { return RecordPath(KeyPart(n, sizeof(Node))); }

struct NodeList {
    Node* head;
    Node* tail;
    int32_t count;
};

struct CacheState {
    NV_MUTEX_OBJ mutex;  // a zeroed block is a ready critical section
    NV_COND_OBJ cond;
    NV_RADIX_TREE* files;
    NV_RADIX_TREE* settings;
    NodeList lists[kListCount];
    NV_CLOCK latest;  // the latest clock reading of a value read
    NV_RESULT initResult;
};

CacheState g_cache;
NV_ONCE g_cacheOnce;

// Check windows: the calling thread's open window (0: none) and how deep it is nested; every
// outermost window takes a new number, so that a file checked in an earlier window, or in
// another thread's, is checked again.
uint64_t g_lastWindow;
thread_local uint64_t t_window;
thread_local uint32_t t_windowDepth;

NV_RESULT InitOnce()
{
    NV_RESULT rc = NV_CondObjInit(&g_cache.cond, 0);
    if (rc == NV_SUCCESS) {
        rc = NV_RadixCreate(&g_cache.files, RecordKeyOf,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(sizeof(Node))));
    }
    if (rc == NV_SUCCESS) {
        rc = NV_RadixCreate(
            &g_cache.settings, RecordKeyOf,
            reinterpret_cast<void*>(static_cast<uintptr_t>(sizeof(NV_INIFILE_CACHE_SETTINGS))));
    }
    g_cache.initResult = rc;
    return rc;
}

NV_RESULT NV_InifileCacheInit()
{
    if (NV_AtomicLoad(&g_cacheOnce) != 1) NV_CallOnce(InitOnce, &g_cacheOnce);
    if (NV_AtomicLoad(&g_cacheOnce) != 1) return NV_EDEADLK;
    return g_cache.initResult;
}

void Lock() { NV_MutexObjLock(&g_cache.mutex); }
void Unlock() { NV_MutexObjUnlock(&g_cache.mutex); }
void WaitForChange() { NV_CondObjWait(&g_cache.cond, &g_cache.mutex, -1); }

const NV_INIFILE_CACHE_SETTINGS kDefaultSettings = {1, 1, 0};

bool IsDefault(const NV_INIFILE_CACHE_SETTINGS& s)
{
    return s.check == kDefaultSettings.check && s.fileIndex == kDefaultSettings.fileIndex &&
           s.writeBack == kDefaultSettings.writeBack;
}

// The settings of a path: the exact record, else the longest prefix record, else the defaults.
NV_INIFILE_CACHE_SETTINGS SettingsOf(const char* path)
{
    PathLookup lookup(path);
    if (!lookup.ok()) return kDefaultSettings;
    auto* s = static_cast<NV_INIFILE_CACHE_SETTINGS*>(
        NV_RadixFindLongestPrefix(&g_cache.settings, lookup.data(), lookup.length() + 1, nullptr));
    return s ? *s : kDefaultSettings;
}

// ---- Lists ------------------------------------------------------------------------------------

void ListRemove(Node* n)
{
    NodeList& l = g_cache.lists[n->list];
    if (n->prev) n->prev->next = n->next;
    else l.head = n->next;
    if (n->next) n->next->prev = n->prev;
    else l.tail = n->prev;
    --l.count;
    n->next = n->prev = nullptr;
    n->list = kInUse;
}

void ListPushHead(int32_t list, Node* n)
{
    NodeList& l = g_cache.lists[list];
    n->prev = nullptr;
    n->next = l.head;
    if (l.head) l.head->prev = n;
    else l.tail = n;
    l.head = n;
    ++l.count;
    n->list = list;
}

void MoveTailToHead(int32_t from, int32_t to)
{
    Node* n = g_cache.lists[from].tail;
    ListRemove(n);
    ListPushHead(to, n);
}

void NodeFree(Node* n)
{
    if (n->list != kInUse) ListRemove(n);
    PathKey* k = KeyPart(n, sizeof(Node));
    NV_RadixRemove(&g_cache.files, k->key, k->keyLength, nullptr);
    NV_InifileModelFree(&n->model);
    NV_MemFree(n);
}

// Files whose reads are older than the hot window leave the hot list.
void NV_InifileCacheAge()
{
    for (int i = 0; i < kAgeLook; ++i) {
        Node* n = g_cache.lists[kListHot].tail;
        if (!n) return;
        if (n->hasReadTime &&
            NV_ClockDiff(&n->readTime, &g_cache.latest, NV_CLOCK_MILLISECONDS) <= kHotWindowMs) {
            return;
        }
        MoveTailToHead(kListHot, kListWarm);
    }
}

void NV_InifileCacheTrim()
{
    while (g_cache.lists[kListHot].count > kListBound[kListHot]) MoveTailToHead(kListHot, kListWarm);
    while (g_cache.lists[kListWarm].count > kListBound[kListWarm])
        MoveTailToHead(kListWarm, kListCold);
    while (g_cache.lists[kListCold].count > kListBound[kListCold])
        NodeFree(g_cache.lists[kListCold].tail);
}

int32_t ChooseList(const Node* n)
{
    if (n->model.dirty) return kListDirty;
    if (n->highestReadCount == 1) return n->reads == 0 ? kListCold : kListWarm;
    return n->hasReadTime ? kListHot : kListCold;
}

// Gives up an operation's hold on a node. The last holder puts it on a list; after a failed load
// a clean node is dropped instead (a dirty one keeps its changes on the dirty list).
void NV_InifileCacheRequeue(Node* n, bool dropWhenClean = false)
{
    if (--n->references > 0) return;
    if (dropWhenClean && !n->model.dirty) {
        NodeFree(n);
        return;
    }
    ListPushHead(ChooseList(n), n);
    NV_InifileCacheAge();
    NV_InifileCacheTrim();
}

// Takes a hold on the node of the path; creates it (not loaded, empty) when create is set.
NV_RESULT NV_InifileCacheNodeAcquire(const char* path, bool create, Node** out)
{
    *out = nullptr;
    void* record = nullptr;
    NV_RESULT rc = NV_InifilePathRecordFindOrAdd(&g_cache.files, sizeof(Node), path, 0, 0, &record);
    if (rc == NV_SUCCESS) {
        Node* n = static_cast<Node*>(record);
        if (n->list != kInUse) ListRemove(n);
        ++n->references;
        *out = n;
        return NV_SUCCESS;
    }
    if (rc != NV_ENOENT || !create) return rc == NV_ENOENT ? NV_SUCCESS : rc;
    rc = NV_InifilePathRecordFindOrAdd(&g_cache.files, sizeof(Node), path, 0, 1, &record);
    if (rc != NV_SUCCESS) return rc;
    Node* n = static_cast<Node*>(record);
    n->list = kInUse;
    n->references = 1;
    n->identity.state = kStateNotLoaded;
    rc = NV_InifileModelInit(&n->model);
    if (rc != NV_SUCCESS) {
        n->references = 0;
        NodeFree(n);
        return rc;
    }
    *out = n;
    return NV_SUCCESS;
}

// ---- Merging a file with the pending changes --------------------------------------------------

struct MergeState {
    NV_INIFILE_MODEL* old;
    NV_INIFILE_MODEL* fresh;
    NV_INIFILE_SECTION* curOld;  // the old model's section of the lines being read, or none
    NV_INIFILE_SECTION* curNew;  // the new model's; none: key lines are left out
};

struct EmitContext {
    NV_INIFILE_SECTION* target;
    NV_INIFILE_WRITER* writer;
};

int EmitEntry(void* item, void* user, void*)
{
    auto* e = static_cast<NV_INIFILE_ENTRY*>(item);
    auto* c = static_cast<EmitContext*>(user);
    if (!e->changed || e->deleted) return 0;
    NV_RESULT rc = NV_InifileEntryCreate(c->target, NV_InifileEntryName(e), e->keyLength,
                                         NV_InifileEntryValue(e), e->valueLength, nullptr);
    if (rc == NV_EEXIST) return 0;  // already written from its own line
    if (rc != NV_SUCCESS) return rc;
    return c->writer->handlers.keyValue(c->writer, NV_InifileEntryName(e), e->keyLength,
                                        NV_InifileEntryValue(e), e->valueLength);
}

// The changed keys of the current old section that the file did not hold, as new key lines in
// the layout last captured.
NV_RESULT EmitPending(MergeState* m, NV_INIFILE_WRITER* w)
{
    if (!m->curOld || !m->curNew || m->curOld->flags < NV_INIFILE_SECTION_CHANGED) return 0;
    EmitContext c = {m->curNew, w};
    return NV_RadixWalk(&m->curOld->entries, nullptr, 0, 0, EmitEntry, &c);
}

NV_INIFILE_SECTION* OldSection(MergeState* m, const char* name, size_t length, NV_RESULT* rc)
{
    NV_INIFILE_SECTION* s = nullptr;
    *rc = NV_InifileSectionFindOrAdd(m->old, name, length, &s, 0);
    if (*rc == NV_ENOENT) *rc = NV_SUCCESS;
    return s;
}

struct EndContext {
    MergeState* merge;
    NV_INIFILE_WRITER* writer;
};

// A changed section the file never had: its header (none for the nameless one) and its keys.
int EmitNewSection(void* item, void* user, void*)
{
    auto* s = static_cast<NV_INIFILE_SECTION*>(item);
    auto* c = static_cast<EndContext*>(user);
    if (s->flags < NV_INIFILE_SECTION_CHANGED || (s->flags & NV_INIFILE_SECTION_DELETED)) return 0;
    NV_INIFILE_SECTION* fresh = nullptr;
    NV_RESULT rc = NV_InifileSectionFindOrAdd(c->merge->fresh, NV_InifileSectionName(s),
                                              s->nameLength, &fresh, 1);
    if (rc == NV_EEXIST) return 0;
    if (rc != NV_SUCCESS) return rc;
    if (s->nameLength) {
        rc = c->writer->handlers.section(c->writer, NV_InifileSectionName(s), s->nameLength);
        if (rc != NV_SUCCESS) return rc;
    }
    c->merge->curOld = s;
    c->merge->curNew = fresh;
    return EmitPending(c->merge, c->writer);
}

NV_RESULT MergeHeader(const NV_INIFILE_EVENT* ev, NV_INIFILE_WRITER* w, MergeState* m)
{
    NV_RESULT rc = w->handlers.sectionLayout(w, ev);
    if (rc == NV_SUCCESS) rc = EmitPending(m, w);
    if (rc != NV_SUCCESS) return rc;
    m->curOld = nullptr;
    m->curNew = nullptr;
    NV_INIFILE_SECTION* old = OldSection(m, ev->section, ev->sectionLength, &rc);
    if (rc != NV_SUCCESS) return rc;
    if (old && (old->flags & NV_INIFILE_SECTION_DELETED)) return NV_SUCCESS;  // header and keys go
    NV_INIFILE_SECTION* fresh = nullptr;
    rc = NV_InifileSectionFindOrAdd(m->fresh, ev->section, ev->sectionLength, &fresh, 1);
    if (rc == NV_EEXIST) return NV_SUCCESS;  // a repeated header goes with its key lines
    if (rc != NV_SUCCESS) return rc;
    m->curOld = old;
    m->curNew = fresh;
    return w->handlers.section(w, ev->section, ev->sectionLength);
}

NV_RESULT MergeKey(const NV_INIFILE_EVENT* ev, NV_INIFILE_WRITER* w, MergeState* m)
{
    NV_RESULT rc = w->handlers.keyLayout(w, ev);
    if (rc != NV_SUCCESS) return rc;
    if (!m->curNew) return NV_SUCCESS;
    NV_INIFILE_ENTRY* old = nullptr;
    if (m->curOld) {
        rc = NV_InifileEntryFind(m->curOld, ev->key, ev->keyLength, &old);
        if (rc != NV_SUCCESS && rc != NV_ENOENT) return rc;
    }
    if (old && old->changed) {
        if (old->deleted) return NV_SUCCESS;
        rc = NV_InifileEntryCreate(m->curNew, ev->key, ev->keyLength, NV_InifileEntryValue(old),
                                   old->valueLength, nullptr);
        if (rc == NV_EEXIST) return NV_SUCCESS;
        if (rc != NV_SUCCESS) return rc;
        return w->handlers.keyValue(w, ev->key, ev->keyLength, NV_InifileEntryValue(old),
                                    old->valueLength);
    }
    // The file's own line: its value without the quotes (the rewrite parses with them).
    const char* value = ev->value;
    size_t valueLength = ev->valueLength;
    if (valueLength >= 2 && (value[0] == '"' || value[0] == '\'') &&
        value[valueLength - 1] == value[0]) {
        ++value;
        valueLength -= 2;
    }
    rc = NV_InifileEntryCreate(m->curNew, ev->key, ev->keyLength, value, valueLength, nullptr);
    if (rc == NV_EEXIST) return NV_SUCCESS;  // a repeated key loses its line
    if (rc != NV_SUCCESS) return rc;
    return w->handlers.comment(w, ev);
}

NV_RESULT MergeEnd(NV_INIFILE_WRITER* w, MergeState* m)
{
    NV_RESULT rc = EmitPending(m, w);
    if (rc != NV_SUCCESS) return rc;
    EndContext c = {m, w};
    rc = NV_RadixWalk(&m->old->sections, nullptr, 0, 0, EmitNewSection, &c);
    if (rc != NV_SUCCESS) return rc;
    return w->handlers.end(w);
}

NV_RESULT NV_InifileCacheMerge(const NV_INIFILE_EVENT* ev, NV_INIFILE_WRITER* w, void* user)
{
    auto* m = static_cast<MergeState*>(user);
    NV_RESULT rc = w->handlers.lineEnd(w, ev);
    if (rc != NV_SUCCESS) return rc;
    switch (ev->kind) {
    case NV_INIFILE_EVENT_HEADER:
        return MergeHeader(ev, w, m);
    case NV_INIFILE_EVENT_KEY:
        return MergeKey(ev, w, m);
    case NV_INIFILE_EVENT_OTHER:
        return w->handlers.comment(w, ev);
    default:
        return MergeEnd(w, m);
    }
}

// The nameless section (keys before the first header) is current at the start of a document.
NV_RESULT MergeStart(MergeState* m)
{
    NV_RESULT rc = NV_SUCCESS;
    m->curOld = OldSection(m, "", 0, &rc);
    m->curNew = nullptr;
    if (rc != NV_SUCCESS) return rc;
    if (m->curOld && (m->curOld->flags & NV_INIFILE_SECTION_DELETED)) {
        m->curOld = nullptr;
        return NV_SUCCESS;
    }
    return NV_InifileSectionFindOrAdd(m->fresh, "", 0, &m->curNew, 1);
}

// ---- Loading ----------------------------------------------------------------------------------

enum LoadKind { kReload, kDiscard };

// Called with the mutex held; releases it while the file is read or rewritten.
NV_RESULT NV_InifileCacheLoad(Node* n, LoadKind kind)
{
    bool waited = false;
    while (n->identity.state == kStateLoading) {
        WaitForChange();
        waited = true;
    }
    NV_RESULT rc = NV_SUCCESS;
    if (kind == kReload) {
        // Another thread has just loaded it.
        if (waited && n->identity.state != kStateNotLoaded) return NV_SUCCESS;
        NV_INIFILE_MODEL fresh;
        rc = NV_InifileModelInit(&fresh);
        if (rc != NV_SUCCESS) return rc;
        MergeState merge = {&n->model, &fresh, nullptr, nullptr};
        if (!n->model.sections) rc = NV_InifileModelInit(&n->model);  // after a discard
        if (rc == NV_SUCCESS) rc = MergeStart(&merge);
        if (rc != NV_SUCCESS) {
            NV_InifileModelFree(&fresh);
            return rc;
        }
        n->identity.state = kStateLoading;
        int rewrite = n->model.dirty;
        NV_INIFILE_IDENTITY identity;
        Unlock();
        rc = NV_InifileRewrite(&identity, NodePath(n), rewrite, NV_InifileCacheMerge, &merge);
        Lock();
        if (rc == NV_SUCCESS) {
            NV_InifileModelFree(&n->model);
            n->model = fresh;
            n->model.dirty = 0;
            n->highestReadCount = 0;
            n->reads = 0;
            n->identity = identity;
            n->identity.state = kStateLoaded;
        } else {
            NV_InifileModelFree(&fresh);
            n->identity.state = kStateNotLoaded;
        }
    } else {
        // The changes go; the next use reads the file again.
        NV_InifileModelFree(&n->model);
        n->identity.state = kStateNotLoaded;
    }
    NV_CondObjBroadcast(&g_cache.cond);
    return rc;
}

// Makes the node's model current: loads it when it is not loaded, and when the settings ask for
// it, loads it again when the file on disk is no longer the one loaded.
// Inside a check window a file compared (or loaded) once in that window is used as it is.
NV_RESULT NV_InifileCacheValidate(Node* n, const NV_INIFILE_CACHE_SETTINGS& settings)
{
    while (n->identity.state == kStateLoading) WaitForChange();
    if (n->identity.state == kStateLoaded && (!settings.check || (t_window && n->checkedWindow == t_window)))
        return NV_SUCCESS;
    NV_RESULT rc = NV_SUCCESS;
    if (n->identity.state != kStateLoaded) {
        rc = NV_InifileCacheLoad(n, kReload);
    } else {
        NV_INIFILE_IDENTITY now;
        Unlock();
        rc = NV_InifileIdentityOfPath(&now, NodePath(n), settings.fileIndex);
        Lock();
        // Someone else may have loaded or discarded it meanwhile.
        if (n->identity.state != kStateLoaded || rc != NV_SUCCESS || !NV_InifileIdentityEqual(&now, &n->identity))
            rc = NV_InifileCacheLoad(n, kReload);
    }
    if (rc == NV_SUCCESS) n->checkedWindow = t_window;
    return rc;
}

// Steps 1 to 3 of every use of a cached file; on success the caller holds the node and the mutex.
// On failure neither is held.
NV_RESULT UseFile(const char* path, NV_INIFILE_CACHE_SETTINGS* settings, Node** node)
{
    *node = nullptr;
    NV_RESULT rc = NV_InifileCacheInit();
    if (rc != NV_SUCCESS) return rc;
    if (!path) path = "";
    Lock();
    *settings = SettingsOf(path);
    Node* n = nullptr;
    rc = NV_InifileCacheNodeAcquire(path, true, &n);
    if (rc == NV_SUCCESS) {
        rc = NV_InifileCacheValidate(n, *settings);
        if (rc != NV_SUCCESS) NV_InifileCacheRequeue(n, true);
    }
    if (rc != NV_SUCCESS) {
        Unlock();
        return rc;
    }
    *node = n;
    return NV_SUCCESS;
}

void DoneWithFile(Node* n)
{
    NV_InifileCacheRequeue(n);
    Unlock();
}

void NoteReadCount(Node* n, int readCount)
{
    if (readCount > n->highestReadCount) n->highestReadCount = readCount;
}

}  // namespace

// ---- The back-end's operations ----------------------------------------------------------------

NV_RESULT NV_InifileCacheGetValue(const char* path, const char* section, const char*,
                                  const char* key, char* buffer, size_t* length, size_t size)
{
    NV_INIFILE_CACHE_SCOPE();
    *length = 0;
    if (!buffer || !size) return NV_ERANGE;
    buffer[0] = 0;
    NV_INIFILE_CACHE_SETTINGS settings;
    Node* n = nullptr;
    NV_RESULT rc = UseFile(path, &settings, &n);
    if (rc != NV_SUCCESS) return rc;
    int readCount = 0;
    rc = NV_InifileModelGet(section, &n->model, key, buffer, length, size, &readCount);
    if (rc == NV_SUCCESS || rc == NV_ERANGE) NoteReadCount(n, readCount);
    if (rc == NV_SUCCESS) ++n->reads;  // a value cut to the buffer is no whole read
    // After every value read, found or not: a file read more than once per key stays hot for a
    // while after its last read, and the latest reading ages the other hot files.
    NV_CLOCK now;
    if (n->highestReadCount != 1 && NV_ClockNow(&now) == NV_SUCCESS) {
        n->readTime = now;
        n->hasReadTime = 1;
        g_cache.latest = now;
    }
    DoneWithFile(n);
    return rc;
}

NV_RESULT NV_InifileCacheGetSections(const char* path, char* buffer, size_t* length, size_t size)
{
    NV_INIFILE_CACHE_SCOPE();
    *length = 0;
    NV_INIFILE_CACHE_SETTINGS settings;
    Node* n = nullptr;
    NV_RESULT rc = UseFile(path, &settings, &n);
    if (rc != NV_SUCCESS) return rc;
    rc = NV_InifileModelListSections(&n->model, buffer, length, size);
    DoneWithFile(n);
    return rc;
}

NV_RESULT NV_InifileCacheGetKeys(const char* path, const char* section, char* buffer,
                                 size_t* length, size_t size)
{
    NV_INIFILE_CACHE_SCOPE();
    *length = 0;
    NV_INIFILE_CACHE_SETTINGS settings;
    Node* n = nullptr;
    NV_RESULT rc = UseFile(path, &settings, &n);
    if (rc != NV_SUCCESS) return rc;
    rc = NV_InifileModelListKeys(&n->model, section, buffer, length, size);
    DoneWithFile(n);
    return rc;
}

NV_RESULT NV_InifileCacheGetKeyValues(const char* path, const char* section, char* buffer,
                                      size_t* length, size_t size)
{
    NV_INIFILE_CACHE_SCOPE();
    *length = 0;
    NV_INIFILE_CACHE_SETTINGS settings;
    Node* n = nullptr;
    NV_RESULT rc = UseFile(path, &settings, &n);
    if (rc != NV_SUCCESS) return rc;
    int pairs = 0, highest = 0;
    rc = NV_InifileModelListPairs(&n->model, section, buffer, length, size, &pairs, &highest);
    NoteReadCount(n, highest);
    n->reads = pairs;
    DoneWithFile(n);
    return rc;
}

NV_RESULT NV_InifileCacheWriteValue(const char* path, const char* section, const char*,
                                    const char* key, const char* value)
{
    NV_INIFILE_CACHE_SCOPE();
    if (!section) return NV_EINVAL;
    NV_RESULT rc = NV_InifileCheckWrite(section, key, value);
    if (rc != NV_SUCCESS) return rc;
    NV_INIFILE_CACHE_SETTINGS settings;
    Node* n = nullptr;
    rc = UseFile(path, &settings, &n);
    if (rc != NV_SUCCESS) return rc;
    bool wasClean = !n->model.dirty;
    rc = NV_InifileModelSet(section, &n->model, key, key ? value : nullptr);
    if (rc == NV_SUCCESS && !settings.writeBack && n->model.dirty) {
        // Write-through: the file is written now. When that fails, the change the caller was
        // told failed must not stay behind in memory to be written later: the cached copy is
        // dropped and the file read again (changes left by write-back stay pending).
        rc = NV_InifileCacheLoad(n, kReload);
        if (rc != NV_SUCCESS && wasClean) NV_InifileCacheLoad(n, kDiscard);
    }
    DoneWithFile(n);
    return rc;
}

NV_RESULT NV_InifileCacheSetValue(const char* path, const char* section, const char* key,
                                  const char* value)
{
    return NV_InifileCacheWriteValue(path, section, "", key, value);
}

NV_RESULT NV_InifileCacheFlush_internal(const char* path, int mode)
{
    NV_INIFILE_CACHE_SCOPE();
    // The runtime's rules refuse a bad mode or a discard on a write-through path before the
    // cache is looked at; the bank module's look first (a path not cached gives 0).
    const bool looksFirst = NV_InifileCurrentRules()->flushLooksFirst != 0;
    if (mode == 0) mode = 1;
    if (mode != 1 && mode != 2 && !looksFirst) return NV_EINVAL;
    NV_RESULT rc = NV_InifileCacheInit();
    if (rc != NV_SUCCESS) return rc;
    if (!path) path = "";
    Lock();
    if (mode == 2 && !looksFirst && !SettingsOf(path).writeBack) {
        Unlock();
        return NV_EINVAL;
    }
    Node* n = nullptr;
    rc = NV_InifileCacheNodeAcquire(path, false, &n);
    if (rc != NV_SUCCESS || !n) {
        Unlock();
        return rc;
    }
    if ((mode != 1 && mode != 2) || (mode == 2 && !SettingsOf(path).writeBack)) {
        DoneWithFile(n);
        return NV_EINVAL;
    }
    if (mode == 1) {
        while (n->identity.state == kStateLoading) WaitForChange();
        if (n->model.dirty) rc = NV_InifileCacheLoad(n, kReload);
    } else {
        rc = NV_InifileCacheLoad(n, kDiscard);
    }
    DoneWithFile(n);
    return rc;
}

NV_RESULT NV_InifileCacheClear_internal()
{
    NV_INIFILE_CACHE_SCOPE();
    NV_RESULT rc = NV_InifileCacheInit();
    if (rc != NV_SUCCESS) return rc;
    NV_RESULT first = NV_SUCCESS;
    Lock();
    for (int32_t i = g_cache.lists[kListDirty].count; i > 0; --i) {
        Node* n = g_cache.lists[kListDirty].tail;
        if (!n) break;
        ListRemove(n);
        ++n->references;
        while (n->identity.state == kStateLoading) WaitForChange();
        if (n->model.dirty) {
            rc = NV_InifileCacheLoad(n, kReload);
            if (rc != NV_SUCCESS && first == NV_SUCCESS) first = rc;
        }
        NV_InifileCacheRequeue(n);
    }
    for (int32_t list = kListCold; list < kListCount; ++list) {
        while (Node* n = g_cache.lists[list].head) NodeFree(n);
    }
    Unlock();
    return first;
}

NV_RESULT NV_InifileCacheConfigure(const char* path, uint32_t mode, int type)
{
    NV_INIFILE_CACHE_SCOPE();
    bool prefix = !path || !*path || (mode & NV_INIFILE_MODE_PREFIX);
    mode &= ~static_cast<uint32_t>(NV_INIFILE_MODE_PREFIX);
    if (mode != NV_INIFILE_MODE_WRITE_POLICY && mode != NV_INIFILE_MODE_CHECKING) return NV_EINVAL;
    if (type != 1 && type != 2 && type != 255) return NV_EINVAL;
    NV_RESULT rc = NV_InifileCacheInit();
    if (rc != NV_SUCCESS) return rc;
    if (!path) path = "";

    Lock();
    void* record = nullptr;
    rc = NV_InifilePathRecordFindOrAdd(&g_cache.settings, sizeof(NV_INIFILE_CACHE_SETTINGS), path,
                                       prefix, 0, &record);
    if (rc == NV_ENOENT) {
        rc = NV_InifilePathRecordFindOrAdd(&g_cache.settings, sizeof(NV_INIFILE_CACHE_SETTINGS),
                                           path, prefix, 1, &record);
        if (rc == NV_SUCCESS) *static_cast<NV_INIFILE_CACHE_SETTINGS*>(record) = kDefaultSettings;
    }
    if (rc != NV_SUCCESS) {
        Unlock();
        return rc;
    }
    auto* s = static_cast<NV_INIFILE_CACHE_SETTINGS*>(record);
    if (mode == NV_INIFILE_MODE_WRITE_POLICY) {
        s->writeBack = type == 2 ? 1 : 0;
    } else if (type == 255) {
        s->check = 1;
        s->fileIndex = 1;
    } else {
        s->check = type == 2 ? 1 : 0;
    }
    if (type == 255 && IsDefault(*s)) {
        PathKey* k = KeyPart(record, sizeof(NV_INIFILE_CACHE_SETTINGS));
        NV_RadixRemove(&g_cache.settings, k->key, k->keyLength, nullptr);
        NV_MemFree(record);
    }
    Unlock();
    return NV_SUCCESS;
}

NV_RESULT NV_InifileCacheQuery(int* answer, const char* path, int mode)
{
    NV_INIFILE_CACHE_SCOPE();
    if (mode != NV_INIFILE_MODE_WRITE_POLICY && mode != NV_INIFILE_MODE_CHECKING) {
        if (answer) *answer = -1;
        return NV_EINVAL;
    }
    NV_RESULT rc = NV_InifileCacheInit();
    if (rc != NV_SUCCESS) return rc;
    Lock();
    NV_INIFILE_CACHE_SETTINGS s = SettingsOf(path ? path : "");
    Unlock();
    int value = mode == NV_INIFILE_MODE_WRITE_POLICY ? (s.writeBack ? 2 : 1) : (s.check ? 2 : 1);
    if (answer) *answer = value;
    return NV_SUCCESS;
}

void NV_InifileCacheGetStats(NV_INIFILE_CACHE_STATS* stats)
{
    memset(stats, 0, sizeof *stats);
    if (NV_InifileCacheInit() != NV_SUCCESS) return;
    Lock();
    int32_t inUse = 0;
    for (int32_t i = 0; i < kListCount; ++i) stats->listed[i] = g_cache.lists[i].count;
    struct Counter {
        static int Count(void*, void* user, void*)
        {
            ++*static_cast<int32_t*>(user);
            return 0;
        }
    };
    NV_RadixWalk(&g_cache.files, nullptr, 0, 0, Counter::Count, &inUse);
    stats->files = inUse;
    Unlock();
}

int NV_InifileCacheListOf(const char* path)
{
    if (NV_InifileCacheInit() != NV_SUCCESS) return -2;
    Lock();
    void* record = nullptr;
    int list = -2;
    if (NV_InifilePathRecordFindOrAdd(&g_cache.files, sizeof(Node), path ? path : "", 0, 0,
                                      &record) == NV_SUCCESS) {
        list = static_cast<Node*>(record)->list;
    }
    Unlock();
    return list;
}

const NV_INIFILE_BACKEND NV_InifileCacheBackend = {
    NV_InifileCacheGetSections,    NV_InifileCacheGetKeys,        NV_InifileCacheGetKeyValues,
    NV_InifileCacheGetValue,       NV_InifileCacheWriteValue,     NV_InifileCacheClear_internal,
    NV_InifileCacheFlush_internal, NV_InifileCacheConfigure,      NV_InifileCacheQuery,
    NV_INIFILE_BACKEND_CACHE,
};

void NV_InifileCacheBeginCheckWindow()
{
    if (t_windowDepth++ == 0) t_window = __atomic_add_fetch(&g_lastWindow, 1, __ATOMIC_RELAXED);
}

void NV_InifileCacheEndCheckWindow()
{
    if (t_windowDepth == 0) return;
    if (--t_windowDepth == 0) t_window = 0;
}
