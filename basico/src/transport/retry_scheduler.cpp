// retry_scheduler.cpp - the retry schedule, its plans and its file (see retry_scheduler.h).
#include "retry_scheduler.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base_directory.h"
#include "ini_wrappers.h"
#include "module_startup.h"
#include "nv_sync.h"
#include "nv_file.h"
#include "nv_map.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "record_cipher.h"

namespace {

// Header offsets.
constexpr size_t kName = 0, kTries = 64, kPauseTries = 68, kCycles = 72, kPauseCycles = 76, kDue = 80,
                 kTriesLeft = 84, kLength = 88, kKey = 92;
// 63 characters and the terminator. The text written by NameKey is both the map key and the first
// field of an item's header, so the two must keep the same width.
constexpr size_t kNameArea = 64;
constexpr uint32_t kFileOpenFlags = NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS;  // 0x94

// A map value: the name (the key) and the item's heap block (header and payload).
struct Slot {
    char name[kNameArea];
    uint8_t* item;
};

// State shared by the whole file and guarded by g_mutex; the helpers that touch it take no lock
// themselves and rely on their caller holding it. The buffer outlives each rewrite so that it is
// not allocated anew every time.
struct Scheduler {
    bool started = false;
    int32_t moduleId = 0;
    NV_MAP map = {};
    NV_FILE* file = nullptr;
    uint8_t* buffer = nullptr;
    size_t bufferSize = 0;
    RetryPlan plan = {3, 30, 0, 3600};
};

NV_MUTEX_OBJ g_mutex = {};
Scheduler g_s;

// Header fields are little-endian words at fixed offsets, so the block in memory is byte for byte
// what goes into the file.
int32_t Get(const uint8_t* item, size_t at)
{
    int32_t v = 0;
    NV_LoadI32LE(item + at, &v);
    return v;
}

void Put(uint8_t* item, size_t at, int32_t v)
{
    NV_StoreI32LE(item + at, v);
}

// The length goes through uint32_t before it is widened, so a set top bit cannot be sign-extended
// into a huge size_t.
size_t ItemSize(const uint8_t* item)
{
    return kScheduledItemHeaderSize + size_t(uint32_t(Get(item, kLength)));
}

// Serves as the map's release callback and is also called directly by LoadFile before an item is
// replaced. The size comes from the item's own header, so the length field must be intact until
// the wipe. A null item is skipped, which a slot just added depends on.
void FreeSlot(void* value)
{
    Slot* slot = static_cast<Slot*>(value);
    if (slot->item) {
        NV_MemWipe(slot->item, ItemSize(slot->item));
        NV_MemFree(slot->item);
    }
    slot->item = nullptr;
}

// Wall-clock seconds, because due times are stored in the file and must still mean something after
// a restart.
int64_t Now()
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return int64_t(time(nullptr));
    return int64_t(ts.tv_sec);
}

// Names are cut at 63 characters, so two names that differ only after that are the same item. Null
// becomes the empty name.
void NameKey(char* out, const char* name)
{
    NV_StrFormat(out, kNameArea, "%.63s", name ? name : "");
}

// The cipher of an item's payload, in place (the same call deciphers).
bool Crypt(uint8_t* item, int32_t moduleId)
{
    // Name, length and key must already be in the header, which stays in clear so that the same
    // parameters can be rebuilt later.
    const uint32_t length = uint32_t(Get(item, kLength));
    const uint32_t key = uint32_t(Get(item, kKey));
    char idB[16];
    // The product is taken in 64 bits so it cannot wrap. Length 100 and key 250000 give 25000000,
    // reduced to 5000000 and written as "05000000".
    NV_StrFormat(idB, sizeof idB, "%08u", unsigned((uint64_t(length) * key) % 10000000u));
    char name[kNameArea];
    NV_StrFormat(name, sizeof name, "%.63s", reinterpret_cast<const char*>(item + kName));
    // The module id takes part in the cipher, so a payload deciphers only under the id it was
    // stored with.
    return CryptRecord(item + kScheduledItemHeaderSize, item + kScheduledItemHeaderSize, length, name, idB,
                       uint32_t(moduleId), uint8_t(key & 0xFF)) == 0;
}

void SchedulerPath(char* out, size_t size)
{
    NV_StrFormat(out, size, "%s/scheduler.%03d", ResolveBasePath(kSchedulerDir), int(g_s.moduleId));
}

void CloseFile()
{
    if (g_s.file) NV_FileClose(&g_s.file);
    g_s.file = nullptr;
}

// Carries the walk's progress and its error, since the callback's own return value only says
// whether to stop.
struct Serial {
    size_t used;
    NV_RESULT rc;
};

// Appends one record: a 4-byte little-endian size, then the header and the still ciphered payload.
int AppendItem(NV_MAP*, void* user, int, void* value)
{
    Serial* s = static_cast<Serial*>(user);
    const uint8_t* item = static_cast<Slot*>(value)->item;
    if (!item) return 0;
    const size_t n = ItemSize(item);
    const size_t need = s->used + 4 + n;
    if (need > g_s.bufferSize) {
        // Doubles until the record fits: with 4096 bytes of which 4000 are used, a 200-byte item
        // needs 4204 and the buffer becomes 8192.
        size_t grown = g_s.bufferSize ? g_s.bufferSize : 4096;
        while (grown < need) grown *= 2;
        uint8_t* b = static_cast<uint8_t*>(NV_MemMalloc(grown));
        if (!b) {
            s->rc = NV_ENOMEM;
            return 1;
        }
        if (g_s.buffer) {
            std::memcpy(b, g_s.buffer, s->used);
            NV_MemWipe(g_s.buffer, g_s.bufferSize);
            NV_MemFree(g_s.buffer);
        }
        g_s.buffer = b;
        g_s.bufferSize = grown;
    }
    NV_StoreU32LE(g_s.buffer + s->used, uint32_t(n));
    std::memcpy(g_s.buffer + s->used + 4, item, n);
    s->used += 4 + n;
    return 0;
}

// Writes the whole schedule over the file and cuts it at the written length; any failure closes
// and deletes the file.
NV_RESULT Rewrite()
{
    char dir[NV_FILE_PATH_MAX + 1];
    NV_StrCopy(dir, sizeof dir, ResolveBasePath(kSchedulerDir));
    NV_RESULT rc = NV_PathMkdirEx(dir, 1, 0700);
    char path[NV_FILE_PATH_MAX + 1];
    SchedulerPath(path, sizeof path);
    if (rc == NV_SUCCESS && g_s.file) {
        NV_FILE_STAT st;
        // If the path is gone while the handle is open, writes would land in a file no one can
        // open by name; closing makes the next step create it again.
        if (NV_PathStat(&st, path, NV_STAT_TYPE) != NV_SUCCESS) CloseFile();  // removed under us
    }
    if (rc == NV_SUCCESS && !g_s.file) {
        rc = NV_FileOpen(&g_s.file, path, kFileOpenFlags, nullptr);
        if (rc != NV_SUCCESS) g_s.file = nullptr;
    }
    Serial s = {0, NV_SUCCESS};
    if (rc == NV_SUCCESS) {
        NV_MapWalk(&g_s.map, nullptr, AppendItem, 1, &s);
        rc = s.rc;
    }
    // An empty schedule skips the write, and the truncation below leaves a file of zero length.
    if (rc == NV_SUCCESS && s.used) {
        size_t written = 0;
        rc = NV_FileWriteAt(&g_s.file, &written, g_s.buffer, s.used, 0);
        if (rc == NV_SUCCESS && written != s.used) rc = NV_EBADF;
    }
    // Without the cut, a schedule that became shorter would leave old records behind the new ones,
    // and LoadFile would bring them back.
    if (rc == NV_SUCCESS) rc = NV_FileTruncate(&g_s.file, int64_t(s.used));
    if (g_s.buffer) NV_MemWipe(g_s.buffer, s.used);
    // The map is left as it is, so the next successful Rewrite puts the whole schedule back on
    // disk.
    if (rc != NV_SUCCESS) {
        CloseFile();
        NV_PathRemove(path);
    }
    return rc;
}

Slot* Find(const char* name)
{
    char key[kNameArea];
    NameKey(key, name);
    return static_cast<Slot*>(NV_MapFind(&g_s.map, key));
}

// A tries-left count that is a multiple of the tries per cycle marks a cycle boundary. With 3
// tries and 9 left the long pause applies, with 8 and 7 the short one, with 6 the long one again.
// A new item therefore starts with the pause between cycles.
int32_t NextPause(const uint8_t* item)
{
    const int32_t tries = Get(item, kTries);
    const int32_t left = Get(item, kTriesLeft);
    return (tries != 0 && left % tries != 0) ? Get(item, kPauseTries) : Get(item, kPauseCycles);
}

// Cycles pass unchanged, since a negative number is how an endless plan is expressed.
RetryPlan Corrected(RetryPlan p)
{
    if (p.triesPerCycle <= 0) p.triesPerCycle = 1;
    if (p.pauseBetweenTries < 30) p.pauseBetweenTries = 30;
    if (p.pauseBetweenCycles < 30) p.pauseBetweenCycles = 30;
    return p;
}

// Takes g_mutex itself, so callers must not hold it.
NV_RESULT Schedule(const char* name, const void* payload, size_t length, RetryPlan plan)
{
    MutexHold hold(&g_mutex);
    if (!g_s.started || !name || !*name || (!payload && length) || length > 0x7FFFFFFF - kScheduledItemHeaderSize)
        return NV_EINVAL;
    // A name already scheduled keeps its payload, plan and due time; the new ones are ignored and
    // the call still succeeds.
    if (Find(name)) return NV_SUCCESS;
    if (plan.triesPerCycle <= 0) plan.triesPerCycle = 1;  // never a division by zero
    uint8_t* item = static_cast<uint8_t*>(NV_MemMallocZero(kScheduledItemHeaderSize + length));
    if (!item) return NV_ENOMEM;
    NameKey(reinterpret_cast<char*>(item + kName), name);
    Put(item, kTries, plan.triesPerCycle);
    Put(item, kPauseTries, plan.pauseBetweenTries);
    Put(item, kCycles, plan.cycles);
    Put(item, kPauseCycles, plan.pauseBetweenCycles);
    // The first cycle is not counted in cycles: 3 tries and 2 cycles give (2 + 1) * 3 = 9 tries.
    // With cycles at -2 the result is -3, and counting down moves away from 0.
    Put(item, kTriesLeft, int32_t((int64_t(plan.cycles) + 1) * plan.triesPerCycle));
    const int64_t due = Now() + NextPause(item);
    Put(item, kDue, int32_t(due));
    Put(item, kLength, int32_t(length));
    const uint32_t key = ModuleRandom32() % kRetryKeyNumberRange + uint32_t(due);
    Put(item, kKey, int32_t(key));
    if (length) std::memcpy(item + kScheduledItemHeaderSize, payload, length);
    // Has to follow the name, length and key fields, because the cipher parameters are read from
    // them.
    if (!Crypt(item, g_s.moduleId)) {
        NV_MemWipe(item, kScheduledItemHeaderSize + length);
        NV_MemFree(item);
        return NV_ENOMEM;
    }
    Slot* slot = static_cast<Slot*>(NV_MapFindOrAdd(&g_s.map, reinterpret_cast<char*>(item + kName)));
    if (!slot) {
        NV_MemFree(item);
        return NV_ENOMEM;
    }
    slot->item = item;
    // A write error is returned to the caller, but the item stays scheduled in memory.
    return Rewrite();
}

// A file that cannot be opened counts as an empty schedule. Reading stops at the first damaged
// record and keeps those before it; payloads stay ciphered.
NV_RESULT LoadFile()
{
    char path[NV_FILE_PATH_MAX + 1];
    SchedulerPath(path, sizeof path);
    NV_FILE* f = nullptr;
    if (NV_FileOpen(&f, path, NV_FILE_READ | NV_FILE_OPEN_EXISTING, nullptr) != NV_SUCCESS) return NV_SUCCESS;
    // A record is never longer than what is left of the file: a damaged length word ends the
    // loading instead of asking for gigabytes.
    int64_t left = 0;
    // With no known size nothing is left to read, so the first record's size check ends the
    // loading.
    if (NV_FileObjGetSize(f, &left) != NV_SUCCESS) left = 0;
    for (;;) {
        uint8_t word[4];
        size_t got = 0;
        if (NV_FileRead(&f, &got, word, sizeof word) != NV_SUCCESS || got != sizeof word) break;
        left -= int64_t(sizeof word);
        uint32_t n = 0;
        NV_LoadU32LE(word, &n);
        if (n < kScheduledItemHeaderSize || int64_t(n) > left) break;
        left -= int64_t(n);
        uint8_t* item = static_cast<uint8_t*>(NV_MemMalloc(n));
        if (!item) break;
        got = 0;
        // The header's length must agree with the record size, since ItemSize and Crypt later
        // trust it for how far to read and wipe.
        if (NV_FileRead(&f, &got, item, n) != NV_SUCCESS || got != n ||
            uint32_t(Get(item, kLength)) != n - kScheduledItemHeaderSize) {
            NV_MemFree(item);
            break;
        }
        // The name is used as a C string from here on, so its end is forced whatever the file
        // held.
        item[kNameArea - 1] = '\0';
        Slot* slot = item[0] ? static_cast<Slot*>(NV_MapFindOrAdd(&g_s.map, reinterpret_cast<char*>(item))) : nullptr;
        if (!slot) {
            NV_MemFree(item);
            continue;
        }
        // When a name occurs twice in the file, the later record replaces the earlier one.
        FreeSlot(slot);
        slot->item = item;
    }
    NV_FileClose(&f);
    return NV_SUCCESS;
}

struct DueSearch {
    int64_t now;
    Slot* found;
};

// Due means strictly before now: an item due at 1030 is first offered at 1031. The walk stops at
// the first match, which need not be the longest overdue.
int FirstDue(NV_MAP*, void* user, int, void* value)
{
    DueSearch* d = static_cast<DueSearch*>(user);
    Slot* slot = static_cast<Slot*>(value);
    if (!slot->item || int64_t(Get(slot->item, kDue)) >= d->now) return 0;
    d->found = slot;
    return 1;
}

}  // namespace

NV_RESULT RetrySchedulerStart(int32_t moduleId)
{
    // Three digits are what the file name "scheduler.%03d" provides for.
    if (moduleId < 0 || moduleId > 999) return NV_EINVAL;
    MutexHold hold(&g_mutex);
    // A second start drops the items in memory and reads the file of the new module id; the retry
    // plan is kept.
    if (g_s.started) {
        NV_MapClear(&g_s.map);
        CloseFile();
    }
    NV_RESULT rc = NV_MapInit(&g_s.map, int32_t(sizeof(Slot)), FreeSlot);
    if (rc != NV_SUCCESS) return rc;
    g_s.moduleId = moduleId;
    g_s.started = true;
    return LoadFile();
}

void RetrySchedulerStop()
{
    MutexHold hold(&g_mutex);
    // The file is not rewritten here, so the items are still on disk for the next start.
    if (g_s.started) NV_MapClear(&g_s.map);
    CloseFile();
    if (g_s.buffer) {
        NV_MemWipe(g_s.buffer, g_s.bufferSize);
        NV_MemFree(g_s.buffer);
    }
    g_s = Scheduler();
}

NV_RESULT LoadRetryControl()
{
    MutexHold hold(&g_mutex);
    char section[16];
    // The section is the module id, so RetrySchedulerStart has to come first; before it the id is
    // 0.
    NV_StrFormat(section, sizeof section, "%d", int(g_s.moduleId));
    const char* path = ResolveBasePath(kRetryControlPath);
    int tries = GetIniInt(section, "NumTentativas", 3, path);
    if (tries < 0) tries = 3;
    if (tries == 0) tries = 1;  // a plan of no tries per cycle could never be followed
    int cycles = GetIniInt(section, "NumCiclos", 2, path);
    if (cycles < 0) cycles = 0;
    const int minutes = GetIniInt(section, "NumMin", 60, path);
    // Minutes become seconds, capped where the product would overflow: up to 35791394 minutes are
    // multiplied, more gives 0x7FFFFFFF.
    g_s.plan = {tries, 30, cycles, minutes < 0 ? 3600 : (minutes > 0x7FFFFFFF / 60 ? 0x7FFFFFFF : minutes * 60)};
    return NV_SUCCESS;
}

NV_RESULT SetRetryPlan(int32_t tries, int32_t pauseBetweenTries, int32_t cycles, int32_t pauseBetweenCycles)
{
    MutexHold hold(&g_mutex);
    g_s.plan = Corrected({tries, pauseBetweenTries, cycles, pauseBetweenCycles});
    return NV_SUCCESS;
}

RetryPlan GetRetryPlan()
{
    MutexHold hold(&g_mutex);
    return g_s.plan;
}

NV_RESULT ScheduleItemOnce(const char* name, const void* payload, size_t length)
{
    // One try and no further cycle leave a count of 1, so the first counted attempt removes the
    // item.
    return Schedule(name, payload, length, {1, 30, 0, 30});
}

NV_RESULT ScheduleItemForever(const char* name, const void* payload, size_t length)
{
    // The plan is copied under its own short lock, released before Schedule locks again.
    RetryPlan plan = GetRetryPlan();
    plan.cycles = -2;
    return Schedule(name, payload, length, plan);
}

NV_RESULT ScheduleItem(const char* name, const void* payload, size_t length)
{
    return Schedule(name, payload, length, GetRetryPlan());
}

NV_RESULT ScheduleItemWithPlan(const char* name, const void* payload, size_t length, int32_t tries,
                               int32_t pauseBetweenTries, int32_t cycles, int32_t pauseBetweenCycles)
{
    return Schedule(name, payload, length, Corrected({tries, pauseBetweenTries, cycles, pauseBetweenCycles}));
}

int IsItemScheduled(const char* name)
{
    MutexHold hold(&g_mutex);
    return g_s.started && name && Find(name) ? 1 : 0;
}

// The item is neither removed nor postponed here. Until the caller reports back through
// ItemAttempted or RemoveScheduledItem, the same item can be offered again at once.
int TakeDueItem(void* payload, size_t size, char* name, size_t nameSize)
{
    MutexHold hold(&g_mutex);
    if (!g_s.started) return 0;
    DueSearch d = {Now(), nullptr};
    NV_MapWalk(&g_s.map, nullptr, FirstDue, 1, &d);
    if (!d.found) return 0;
    const uint8_t* item = d.found->item;
    const size_t length = size_t(uint32_t(Get(item, kLength)));
    uint8_t* plain = static_cast<uint8_t*>(NV_MemMalloc(kScheduledItemHeaderSize + length));
    bool ok = plain != nullptr;
    if (ok) {
        // Deciphering works on a copy, so the scheduled item, which Rewrite also writes out, stays
        // ciphered.
        std::memcpy(plain, item, kScheduledItemHeaderSize + length);
        ok = Crypt(plain, g_s.moduleId);
    }
    if (!ok) {
        // No memory for the work copy, or the record key cannot be loaded now: both pass, so the
        // item stays and is offered again at the next call.
        if (plain) {
            NV_MemWipe(plain, kScheduledItemHeaderSize + length);
            NV_MemFree(plain);
        }
        return 0;
    }
    // A payload longer than the caller's buffer is cut to fit, and the result is still 1.
    if (payload && size) std::memcpy(payload, plain + kScheduledItemHeaderSize, length < size ? length : size);
    if (name && nameSize) NV_StrFormat(name, nameSize, "%s", d.found->name);
    NV_MemWipe(plain, kScheduledItemHeaderSize + length);
    NV_MemFree(plain);
    return 1;
}

NV_RESULT ItemAttempted(const char* name, int count)
{
    MutexHold hold(&g_mutex);
    Slot* slot = g_s.started ? Find(name) : nullptr;
    if (!slot || !slot->item) return NV_ENOENT;
    uint8_t* item = slot->item;
    // With count 0 the item is only postponed and no try is used up.
    if (count) Put(item, kTriesLeft, Get(item, kTriesLeft) - 1);
    if (Get(item, kTriesLeft) != 0) {
        // The 1 taken off offsets the strict comparison in FirstDue: at 1000 with a pause of 30
        // the due time is 1029, so the item is offered at 1030.
        Put(item, kDue, int32_t(Now() - 1 + NextPause(item)));
    } else {
        char key[kNameArea];
        // The name lives in the slot being deleted, so the key is copied out first; slot and item
        // must not be used after the delete.
        NV_StrCopy(key, sizeof key, slot->name);
        NV_MapDelete(&g_s.map, key);
    }
    return Rewrite();
}

NV_RESULT RemoveScheduledItem(const char* name)
{
    MutexHold hold(&g_mutex);
    if (!g_s.started) return NV_EINVAL;
    char key[kNameArea];
    NameKey(key, name);
    const NV_RESULT rc = NV_MapDelete(&g_s.map, key);
    // The caller gets the map's result, not that of the write.
    Rewrite();
    return rc;
}

// The due time may already lie in the past, and an endless item shows a negative number of tries.
NV_RESULT GetScheduledItemState(const char* name, int64_t* due, int32_t* triesLeft)
{
    MutexHold hold(&g_mutex);
    Slot* slot = g_s.started ? Find(name) : nullptr;
    if (!slot || !slot->item) return NV_ENOENT;
    if (due) *due = Get(slot->item, kDue);
    if (triesLeft) *triesLeft = Get(slot->item, kTriesLeft);
    return NV_SUCCESS;
}
