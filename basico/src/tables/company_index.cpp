// company_index.cpp - the bank module's company index (see company_index.h).
#include "company_index.h"

#include <cstdio>
#include <cstring>

#include "nv_map.h"
#include "nv_memory.h"
#include "nv_string.h"
#include "nv_sync.h"

namespace {

// Key areas at the start of each element, rounded up so that the caller's data that follows is
// aligned for any type.
constexpr size_t kCompanyKeyArea = 16;   // 8 characters and the terminator
constexpr size_t kTerminalKeyArea = 48;  // 32 and the terminator
constexpr size_t kParkedKeyArea = 64;    // 48 and the terminator
// Size of the fixed header. Its last two bytes, at offset 28, are the length word, so a message
// needs at least 30 bytes before that word can be read.
constexpr size_t kPosHeader = 30;

// All state of the index. The mutex guards the three maps and the hooks. ready is set last by
// CompanyIndexInit, and until then every IndexLock fails.
struct CompanyIndex {
    bool ready = false;
    NV_MAP companies = {};
    NV_MAP messages = {};
    NV_MAP terminals = {};
    NV_MUTEX mutex = nullptr;
    int32_t reserved = 0;
    CompanyIndexReleaseFn companyHook = nullptr;
    CompanyIndexReleaseFn terminalHook = nullptr;
};

CompanyIndex g_index;

// Release callback of the company map. A block starts with its key, so the hook gets the address
// after the key area, the same one GetCompanyData returns. The hook is read at release time, so
// one set later also applies to elements that already exist.
void FreeCompany(void* block)
{
    if (g_index.companyHook) g_index.companyHook(static_cast<char*>(block) + kCompanyKeyArea);
}

void FreeTerminal(void* block)
{
    if (g_index.terminalHook) g_index.terminalHook(static_cast<char*>(block) + kTerminalKeyArea);
}

// The pointer is stored as plain bytes after the key area, and memcpy reads it without treating
// those bytes as a typed object.
void* ParkedCopy(void* block)
{
    void* copy = nullptr;
    std::memcpy(&copy, static_cast<char*>(block) + kParkedKeyArea, sizeof copy);
    return copy;
}

void SetParkedCopy(void* block, void* copy)
{
    std::memcpy(static_cast<char*>(block) + kParkedKeyArea, &copy, sizeof copy);
}

// Serves both as the release callback of the message map and as the way ParkMessage drops an older
// copy. Clearing the pointer afterwards keeps a later release from freeing the same copy twice.
void FreeParked(void* block)
{
    void* copy = ParkedCopy(block);
    if (copy) NV_MemFree(copy);
    SetParkedCopy(block, nullptr);
}

// Holds the index mutex; ok() is false when the index is not ready or the lock failed.
class IndexLock {
public:
    // The result starts as NV_EINVAL, so an index that is not initialised reports bad arguments
    // without touching the mutex.
    IndexLock() : rc_(NV_EINVAL)
    {
        if (g_index.ready && g_index.mutex) rc_ = NV_MutexLock(&g_index.mutex);
    }
    ~IndexLock()
    {
        // Unlocks only what this object locked; a failed lock must not release another thread's
        // hold.
        if (rc_ == NV_SUCCESS) NV_MutexUnlock(&g_index.mutex);
    }
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;
    bool ok() const { return rc_ == NV_SUCCESS; }
    NV_RESULT rc() const { return rc_; }

private:
    NV_RESULT rc_;
};

// A key cut to max characters and upper-cased.
void MakeKey(char* out, size_t max, const char* text)
{
    // The size max + 1 does the cutting, so out must have room for that many bytes. A null text
    // becomes an empty key.
    NV_StrFormat(out, max + 1, "%s", text ? text : "");
    NV_StrToUpper(out);
}

// The code is not padded but the number is: "abc" and 12 give "ABC00000012". The length therefore
// varies, and VisitTerminalOfCompany finds the number by counting from the end.
void TerminalKey(char* out, const char* companyCode, int32_t number)
{
    char key[kTerminalKeyArea];
    NV_StrFormat(key, sizeof key, "%.8s%08d", companyCode ? companyCode : "", static_cast<int>(number));
    MakeKey(out, kTerminalKeyMax, key);
}

// Carries the caller's visitor through the map's single user pointer. keyArea lets VisitElement
// serve both the company and the terminal store.
struct CompanyWalk {
    CompanyVisitFn visitor;
    void* user;
    size_t keyArea;
};

int VisitElement(NV_MAP*, void* userData, int, void* block)
{
    const CompanyWalk* w = static_cast<const CompanyWalk*>(userData);
    // The visitor gets the data and also the whole block, which begins with the key text.
    return w->visitor(static_cast<char*>(block) + w->keyArea, block, w->user);
}

struct TerminalWalk {
    TerminalOfCompanyVisitFn visitor;
    void* user;
};

int VisitTerminalOfCompany(NV_MAP*, void* userData, int, void* block)
{
    const TerminalWalk* w = static_cast<const TerminalWalk*>(userData);
    const char* key = static_cast<const char*>(block);
    const size_t n = std::strlen(key);
    char code[kCompanyKeyMax + 1] = "";
    int32_t number = 0;
    // GetTerminalDataByKey accepts keys of any form, so a key shorter than eight characters is
    // reported with an empty code and number 0.
    if (n >= 8) {
        // The last eight characters are the number and the rest is the code, cut to fit.
        // "ABC00000012" has 11 characters, which gives the code "ABC" and the number 12.
        const size_t codeLength = n - 8 < kCompanyKeyMax ? n - 8 : kCompanyKeyMax;
        std::memcpy(code, key, codeLength);
        code[codeLength] = '\0';
        number = NV_AtoiN(key + n - 8, 8);
    }
    return w->visitor(static_cast<char*>(block) + kTerminalKeyArea, code, number, w->user);
}

// A walk that runs to its end reports NV_FINISHED, which callers see as success. Other results,
// such as a visitor's own stop value, pass through.
NV_RESULT WalkResult(int rc)
{
    return rc == NV_FINISHED ? NV_SUCCESS : rc;
}

// Stores the first block reached and returns non-zero to stop the walk. The block may be used only
// while the caller still holds the index lock.
int TakeFirst(NV_MAP*, void* userData, int, void* block)
{
    *static_cast<void**>(userData) = block;
    return 1;
}

// Also runs after a partly failed CompanyIndexInit, when the mutex may not exist yet. It takes no
// lock, so no other thread may be using the index.
void ClearAll()
{
    NV_MapClear(&g_index.companies);
    NV_MapClear(&g_index.messages);
    NV_MapClear(&g_index.terminals);
    if (g_index.mutex) NV_MutexDestroy(&g_index.mutex);
    g_index.mutex = nullptr;
}

}  // namespace

NV_RESULT CompanyIndexInit(int32_t companyDataSize, int32_t terminalDataSize, int32_t reserved)
{
    if (g_index.ready || companyDataSize < 0 || terminalDataSize < 0) return NV_EINVAL;
    // The element size is the key area, the caller's data and one byte more: 100 bytes of company
    // data make 16 + 100 + 1 = 117.
    NV_RESULT rc = NV_MapInit(&g_index.companies, int32_t(kCompanyKeyArea) + companyDataSize + 1, FreeCompany);
    if (rc == NV_SUCCESS) {
        rc = NV_MapInit(&g_index.messages, int32_t(kParkedKeyArea + sizeof(void*)), FreeParked);
        if (rc == NV_SUCCESS) {
            rc = NV_MapInit(&g_index.terminals, int32_t(kTerminalKeyArea) + terminalDataSize + 1, FreeTerminal);
            if (rc == NV_SUCCESS) rc = NV_MutexCreate(&g_index.mutex, 0);
        }
    }
    if (rc != NV_SUCCESS) {
        ClearAll();
        return rc;
    }
    g_index.reserved = reserved;
    // Set only when the stores and the mutex exist, because this flag is what lets IndexLock use
    // the mutex.
    g_index.ready = true;
    return NV_SUCCESS;
}

// Must come after CompanyIndexInit, since it needs the lock. A null hook means nothing is called
// on release.
NV_RESULT CompanyIndexSetReleaseHooks(CompanyIndexReleaseFn company, CompanyIndexReleaseFn terminal)
{
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    g_index.companyHook = company;
    g_index.terminalHook = terminal;
    return NV_SUCCESS;
}

void* GetCompanyData(const char* companyCode)
{
    IndexLock lock;
    if (!lock.ok() || !companyCode) return nullptr;
    char key[kCompanyKeyArea];
    MakeKey(key, kCompanyKeyMax, companyCode);
    // An unknown code adds an element, so this is not a pure query. The returned pointer is used
    // after the mutex is released and is good only until the element is removed.
    char* block = static_cast<char*>(NV_MapFindOrAdd(&g_index.companies, key));
    return block ? block + kCompanyKeyArea : nullptr;
}

void* GetTerminalDataByKey(const char* key)
{
    IndexLock lock;
    if (!lock.ok() || !key) return nullptr;
    char k[kTerminalKeyArea];
    MakeKey(k, kTerminalKeyMax, key);
    char* block = static_cast<char*>(NV_MapFindOrAdd(&g_index.terminals, k));
    return block ? block + kTerminalKeyArea : nullptr;
}

// Builds the key without the lock and leaves the locking to GetTerminalDataByKey, so the mutex is
// not taken twice. RemoveTerminal and the parking wrappers work the same way.
void* GetTerminalData(const char* companyCode, int32_t terminalNumber)
{
    char key[kTerminalKeyArea];
    TerminalKey(key, companyCode, terminalNumber);
    return GetTerminalDataByKey(key);
}

NV_RESULT ForEachCompany(CompanyVisitFn visitor, void* user)
{
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    if (!visitor) return NV_EINVAL;
    CompanyWalk w = {visitor, user, kCompanyKeyArea};
    return WalkResult(NV_MapWalk(&g_index.companies, nullptr, VisitElement, 1, &w));
}

NV_RESULT ForEachTerminal(CompanyVisitFn visitor, void* user)
{
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    if (!visitor) return NV_EINVAL;
    CompanyWalk w = {visitor, user, kTerminalKeyArea};
    return WalkResult(NV_MapWalk(&g_index.terminals, nullptr, VisitElement, 1, &w));
}

NV_RESULT ForEachTerminalOfCompany(TerminalOfCompanyVisitFn visitor, const char* companyCode, void* user)
{
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    if (!visitor || !companyCode) return NV_EINVAL;
    char prefix[kCompanyKeyArea];
    // The walk matches by prefix, so "AB" also reaches the terminals of "ABC". The code given to
    // the visitor tells them apart.
    MakeKey(prefix, kCompanyKeyMax, companyCode);
    TerminalWalk w = {visitor, user};
    return WalkResult(NV_MapWalk(&g_index.terminals, prefix, VisitTerminalOfCompany, 1, &w));
}

NV_RESULT RemoveCompany(const char* companyCode)
{
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    if (!companyCode) return NV_EINVAL;
    char key[kCompanyKeyArea];
    MakeKey(key, kCompanyKeyMax, companyCode);
    // The delete runs FreeCompany, and so the hook, while the lock is held. Terminals and parked
    // messages of the company stay in their own stores.
    return NV_MapDelete(&g_index.companies, key);
}

NV_RESULT RemoveTerminalByKey(const char* key)
{
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    if (!key) return NV_EINVAL;
    char k[kTerminalKeyArea];
    MakeKey(k, kTerminalKeyMax, key);
    return NV_MapDelete(&g_index.terminals, k);
}

NV_RESULT RemoveTerminal(const char* companyCode, int32_t terminalNumber)
{
    char key[kTerminalKeyArea];
    TerminalKey(key, companyCode, terminalNumber);
    return RemoveTerminalByKey(key);
}

NV_RESULT ParkMessage(const void* message, size_t size, const char* key)
{
    if (!message || !key || size < kPosHeader) return NV_EINVAL;
    uint16_t variable = 0;
    NV_LoadU16LE(static_cast<const char*>(message) + 28, &variable);
    // A length word of 100 makes a message of 130 bytes. It is accepted when size is 130 or more
    // and refused at 129; bytes beyond the computed length are not copied.
    const size_t length = kPosHeader + variable;
    if (length > size) return NV_EINVAL;  // the length word claims more than was given
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    char k[kParkedKeyArea];
    MakeKey(k, kParkedKeyMax, key);
    // The copy is made before the element is looked up, so running out of memory here neither adds
    // an empty element nor loses the older copy.
    char* copy = static_cast<char*>(NV_MemMalloc(length + 1));
    if (!copy) return NV_ENOMEM;
    std::memcpy(copy, message, length);
    copy[length] = '\0';
    void* block = NV_MapFindOrAdd(&g_index.messages, k);
    if (!block) {
        NV_MemFree(copy);
        return NV_ENOMEM;
    }
    // An existing element may still own an older copy, which must be freed before its pointer is
    // overwritten.
    FreeParked(block);
    SetParkedCopy(block, copy);
    return NV_SUCCESS;
}

NV_RESULT ParkMessageByTerminal(const void* message, size_t size)
{
    if (!message || size < kPosHeader) return NV_EINVAL;
    const char* m = static_cast<const char*>(message);
    char key[kParkedKeyArea];
    // The precision limits each read to eight bytes, as the fields in the header need not end in a
    // NUL. Both fields lie within the 30 bytes already checked.
    NV_StrFormat(key, sizeof key, "%.8s%.8s", m + 4, m + 20);
    return ParkMessage(message, size, key);
}

NV_RESULT ParkMessageByTerminalAndNumber(const void* message, size_t size, int32_t number)
{
    if (!message || size < kPosHeader) return NV_EINVAL;
    const char* m = static_cast<const char*>(message);
    char key[kParkedKeyArea];
    NV_StrFormat(key, sizeof key, "%.8s%08d%.8s", m + 4, static_cast<int>(number), m + 20);
    return ParkMessage(message, size, key);
}

NV_RESULT TakeParkedMessageByKey(void** message, const char* key)
{
    if (!message) return NV_EINVAL;
    *message = nullptr;
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    char k[kParkedKeyArea];
    MakeKey(k, kParkedKeyMax, key);
    void* block = nullptr;
    // The key is used as a prefix, so a company code alone finds any message parked for it. An
    // empty or null key takes the first message of all.
    NV_MapWalk(&g_index.messages, k, TakeFirst, 1, &block);
    if (!block) return NV_SUCCESS;
    *message = ParkedCopy(block);
    // Ownership passes to the caller. Without clearing the pointer, the delete below would run
    // FreeParked and free the copy just handed over.
    SetParkedCopy(block, nullptr);
    char found[kParkedKeyArea];
    // The full key is needed because k may be only its beginning. It is copied out first, since
    // the delete releases the block that holds it.
    NV_StrCopy(found, sizeof found, static_cast<const char*>(block));
    NV_MapDelete(&g_index.messages, found);
    return NV_CONTINUE;
}

NV_RESULT TakeParkedMessageByCode(void** message, const char* companyCode)
{
    char key[kCompanyKeyArea];
    NV_StrFormat(key, sizeof key, "%.8s", companyCode ? companyCode : "");
    return TakeParkedMessageByKey(message, key);
}

NV_RESULT TakeParkedMessage(void** message, const char* companyCode, int32_t terminalNumber)
{
    char key[kTerminalKeyArea];
    // Produces the start of the keys made by ParkMessageByTerminalAndNumber, so the terminal id
    // that follows the number there need not be known.
    TerminalKey(key, companyCode, terminalNumber);
    return TakeParkedMessageByKey(message, key);
}

NV_RESULT HasParkedMessage(const char* key)
{
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    if (!key) return NV_ENODATA;
    char k[kParkedKeyArea];
    MakeKey(k, kParkedKeyMax, key);
    // Needs the whole key, unlike the take functions: a company code alone does not find a message
    // parked under a longer key.
    return NV_MapFind(&g_index.messages, k) ? NV_SUCCESS : NV_ENODATA;
}

NV_RESULT TouchParkedMessages(const char* prefix)
{
    IndexLock lock;
    if (!lock.ok()) return lock.rc();
    char k[kParkedKeyArea];
    MakeKey(k, kParkedKeyMax, prefix);
    void* block = nullptr;
    NV_MapWalk(&g_index.messages, k, TakeFirst, 1, &block);  // the walk touches what it reaches
    return NV_SUCCESS;
}

int64_t CompanyIndexLastUse(const void* companyData)
{
    IndexLock lock;
    if (!lock.ok() || !companyData) return 0;
    // Steps back over the key area to the start of the element, so the pointer must be one that
    // GetCompanyData or a company walk gave out.
    return NV_MapLastUse(&g_index.companies, static_cast<const char*>(companyData) - kCompanyKeyArea);
}

void CompanyIndexResetForTest()
{
    // The stores are cleared while the hooks are still set; resetting the structure first would
    // lose both the hooks and the elements.
    if (g_index.ready) ClearAll();
    g_index = CompanyIndex();
}
