// nv_inifile_model.cpp - the in-memory document of a cached ini file: sections and entries in
// radix trees keyed by their lower-cased names, with the flags that say what is still to be
// written to the file.
#include <cstring>

#include "nv_inifile_cache.h"
#include "nv_memory.h"
#include "nv_radix_tree.h"

namespace {

// ASCII folding by hand, independent of the C locale: 'A' (65) becomes 'a' (97), and bytes outside
// A to Z, UTF-8 sequences included, pass through unchanged.
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Copies exactly length characters and adds the terminator itself, so dst needs length + 1 bytes
// and src need not be terminated.
void LowerCopy(char* dst, const char* src, size_t length)
{
    for (size_t i = 0; i < length; ++i) dst[i] = Lower(src[i]);
    dst[length] = 0;
}

// A name folded to lower case for a lookup: on the stack when short, else on the heap.
class LowerName {
public:
    // The local buffer must also hold the terminator, so 23 characters is the longest name kept on
    // the stack; one of 24 goes to the heap. A failed allocation leaves data_ null, which callers
    // must test through ok() before using data().
    LowerName(const char* text, size_t length) : length_(length)
    {
        if (length < sizeof local_) {
            data_ = local_;
        } else {
            heap_ = static_cast<char*>(NV_MemMalloc(length + 1));
            data_ = heap_;
        }
        if (data_) LowerCopy(data_, text, length);
    }
    ~LowerName()
    {
        if (heap_) NV_MemFree(heap_);
    }
    // Copying is ruled out because data_ may point into the object's own local_, and a copied
    // heap_ would be freed twice.
    LowerName(const LowerName&) = delete;
    LowerName& operator=(const LowerName&) = delete;

    bool ok() const { return data_ != nullptr; }
    const char* data() const { return data_; }
    size_t length() const { return length_; }

private:
    char local_[24];
    char* heap_ = nullptr;
    char* data_ = nullptr;
    size_t length_;
};

// Key callback for the sections tree. The key is read from the item itself, so the folded name
// stored behind the header must stay unchanged while the section is in the tree. The length leaves
// out the terminator.
void SectionKeyOf(NV_RADIX_KEY* key, const void* item, void*)
{
    auto* s = static_cast<const NV_INIFILE_SECTION*>(item);
    key->data = NV_InifileSectionKey(s);
    key->length = s->nameLength;
}

// The same for entries: the tree is keyed by the folded copy, never by the spelling that lists
// return.
void EntryKeyOf(NV_RADIX_KEY* key, const void* item, void*)
{
    auto* e = static_cast<const NV_INIFILE_ENTRY*>(item);
    key->data = NV_InifileEntryKey(e);
    key->length = e->keyLength;
}

int FreeEntry(void* item, void*, void*)
{
    NV_MemFree(item);
    return 0;
}

// Walk callback that frees a section with everything it owns. The entries go first, then their
// tree, and the section last, because s->entries lives inside it.
int FreeSection(void* item, void*, void*)
{
    auto* s = static_cast<NV_INIFILE_SECTION*>(item);
    if (s->entries) {
        NV_RadixWalk(&s->entries, nullptr, 0, 0, FreeEntry, nullptr);
        NV_RadixDestroy(&s->entries);
    }
    NV_MemFree(s);
    return 0;
}

// Builds a clean entry in one block, so a single NV_MemFree releases it. For key "Ab" and value
// "xyz" the text part is 2 * 3 + 4 = 10 bytes: "ab", "Ab" and "xyz", each with its zero. Returns
// null when memory runs out or a length is above SIZE_MAX / 4, a limit that keeps the size sum
// from wrapping.
NV_INIFILE_ENTRY* NewEntry(const char* key, size_t keyLength, const char* value,
                           size_t valueLength)
{
    size_t text = 2 * (keyLength + 1) + valueLength + 1;
    if (keyLength > SIZE_MAX / 4 || valueLength > SIZE_MAX / 4) return nullptr;
    auto* e = static_cast<NV_INIFILE_ENTRY*>(NV_MemMalloc(sizeof(NV_INIFILE_ENTRY) + text));
    if (!e) return nullptr;
    e->readCount = 0;
    e->changed = 0;
    e->deleted = 0;
    e->keyLength = keyLength;
    e->valueLength = valueLength;
    char* p = reinterpret_cast<char*>(e + 1);
    LowerCopy(p, key, keyLength);
    p += keyLength + 1;
    memcpy(p, key, keyLength);
    p[keyLength] = 0;
    p += keyLength + 1;
    // An empty value skips the copy, so value is not read when valueLength is 0.
    if (valueLength) memcpy(p, value, valueLength);
    p[valueLength] = 0;
    return e;
}

// Raises the dirty mark on all three levels together: entry, section and model. Callers set or
// clear the entry's deleted flag themselves.
void MarkChanged(NV_INIFILE_MODEL* model, NV_INIFILE_SECTION* section, NV_INIFILE_ENTRY* entry)
{
    entry->changed = 1;
    // Keeps the deleted bit and reduces whatever count stood above it to the plain changed mark:
    // flags of 7 become 3, and 0 becomes 2.
    section->flags = (section->flags & NV_INIFILE_SECTION_DELETED) + NV_INIFILE_SECTION_CHANGED;
    model->dirty = 1;
}

// Puts a new entry in place of an old one with the same key.
NV_RESULT ReplaceEntry(NV_INIFILE_SECTION* section, NV_INIFILE_ENTRY* old, NV_INIFILE_ENTRY* e)
{
    // Both entries have the same folded key, so the old one has to leave the tree before the new
    // one can be inserted. On success the old entry is freed and pointers to it are dead; on
    // failure e still belongs to the caller.
    NV_RadixRemove(&section->entries, NV_InifileEntryKey(old), old->keyLength, nullptr);
    NV_RESULT rc = NV_RadixInsert(&section->entries, e);
    if (rc != NV_SUCCESS) {
        // The node just freed makes room for the old entry again.
        if (NV_RadixInsert(&section->entries, old) != NV_SUCCESS) NV_MemFree(old);
        return rc;
    }
    NV_MemFree(old);
    return NV_SUCCESS;
}

struct DeleteAll {
    uint32_t count;
};

// Walk callback for deleting a whole section. It returns 0 to keep the walk going and counts each
// entry it visits, including those that were already deleted.
int MarkDeleted(void* item, void* user, void*)
{
    auto* e = static_cast<NV_INIFILE_ENTRY*>(item);
    e->deleted = 1;
    e->changed = 1;  // a later write into the section must not bring the key back
    ++static_cast<DeleteAll*>(user)->count;
    return 0;
}

// ---- Lists ------------------------------------------------------------------------------------

struct ListState {
    char* buffer;
    size_t size;
    size_t used;  // items with their terminators
    bool cut;
    int pairs;
    int highest;
};

// An item of up to two parts joined by "="; it, its terminator and the final one must fit.
int AddItem(ListState* l, const char* a, size_t alen, const char* b, size_t blen)
{
    size_t itemLength = alen + (b ? 1 + blen : 0);
    // Two bytes are reserved, one for the item's terminator and one for the list's. With size 8
    // and used 0, an item of up to 6 characters fits. Testing used + 2 first keeps the subtraction
    // after it from going below zero.
    if (l->used + 2 > l->size || itemLength > l->size - 2 - l->used) {
        l->cut = true;
        return 1;
    }
    char* p = l->buffer + l->used;
    memcpy(p, a, alen);
    p += alen;
    if (b) {
        *p++ = '=';
        memcpy(p, b, blen);
        p += blen;
    }
    *p = 0;
    l->used += itemLength + 1;
    return 0;
}

// Skips deleted sections and the one with the empty name. That one can still be reached by
// NV_InifileModelGet and ListEntries, which treat a null section as "".
int ListSection(void* item, void* user, void*)
{
    auto* s = static_cast<NV_INIFILE_SECTION*>(item);
    if ((s->flags & NV_INIFILE_SECTION_DELETED) || s->nameLength == 0) return 0;
    return AddItem(static_cast<ListState*>(user), NV_InifileSectionName(s), s->nameLength, nullptr,
                   0);
}

int ListKey(void* item, void* user, void*)
{
    auto* e = static_cast<NV_INIFILE_ENTRY*>(item);
    if (e->deleted) return 0;
    return AddItem(static_cast<ListState*>(user), NV_InifileEntryName(e), e->keyLength, nullptr, 0);
}

int ListPair(void* item, void* user, void*)
{
    auto* e = static_cast<NV_INIFILE_ENTRY*>(item);
    auto* l = static_cast<ListState*>(user);
    if (e->deleted) return 0;
    // The item is added before the counters move, so a pair that did not fit is neither counted in
    // pairs nor has its read count raised.
    int rc = AddItem(l, NV_InifileEntryName(e), e->keyLength, NV_InifileEntryValue(e),
                     e->valueLength);
    if (rc) return rc;
    if (e->readCount < NV_INIFILE_READ_COUNT_MAX) ++e->readCount;
    ++l->pairs;
    if (e->readCount > l->highest) l->highest = e->readCount;
    return 0;
}

// Adds the list's closing zero, for which AddItem kept room. With the single item "a=bcd", used is
// 6, the closing zero goes to index 6 and the length is 7. An empty list gives length 1. A cut
// list takes precedence over the walk's own result.
NV_RESULT FinishList(ListState* l, NV_RESULT walked, size_t* length)
{
    if (l->size) l->buffer[l->used] = 0;
    *length = l->used + 1;
    if (l->cut) return NV_ERANGE;
    return walked;
}

// Shared body of the key and pair lists; fn decides what is added for each entry. The length stays
// 0 on the early returns, and the buffer then holds an empty string if it has any room.
NV_RESULT ListEntries(NV_INIFILE_MODEL* model, const char* section, ListState* l,
                      NV_RADIX_WALK_FN fn, size_t* length)
{
    *length = 0;
    if (!l->buffer || !l->size) return NV_ERANGE;
    l->buffer[0] = 0;
    if (!section) section = "";
    NV_INIFILE_SECTION* s = nullptr;
    NV_RESULT rc = NV_InifileSectionFindOrAdd(model, section, strlen(section), &s, 0);
    if (rc != NV_SUCCESS) return rc;
    if (s->flags & NV_INIFILE_SECTION_DELETED) return NV_ENOENT;
    rc = NV_RadixWalk(&s->entries, nullptr, 0, 0, fn, l);
    // A walk result of 1 is AddItem's request to stop, not an error code. It is turned into
    // success here, and FinishList reports the short buffer from the cut flag instead.
    return FinishList(l, rc == 1 ? NV_SUCCESS : rc, length);
}

}  // namespace

NV_RESULT NV_InifileModelInit(NV_INIFILE_MODEL* model)
{
    model->dirty = 0;
    return NV_RadixCreate(&model->sections, SectionKeyOf, nullptr);
}

// Can be called again on a model already freed, since the null tree pointer is tested first.
// Section and entry pointers handed out earlier are dead afterwards.
void NV_InifileModelFree(NV_INIFILE_MODEL* model)
{
    if (model->sections) {
        NV_RadixWalk(&model->sections, nullptr, 0, 0, FreeSection, nullptr);
        NV_RadixDestroy(&model->sections);
    }
    model->sections = nullptr;
    model->dirty = 0;
}

NV_RESULT NV_InifileSectionFindOrAdd(NV_INIFILE_MODEL* model, const char* name, size_t length,
                                     NV_INIFILE_SECTION** section, int add)
{
    *section = nullptr;
    // A model without a tree, as NV_InifileModelFree leaves it, reads as empty but cannot take a
    // new section.
    if (!model->sections) return add ? NV_ENOMEM : NV_ENOENT;
    LowerName key(name, length);
    if (!key.ok()) return NV_ENOMEM;
    auto* s = static_cast<NV_INIFILE_SECTION*>(
        NV_RadixFind(&model->sections, key.data(), key.length(), nullptr));
    // With add set, NV_EEXIST still delivers the section, so callers that only want it to exist
    // must accept that code as success. Deleted sections are found too; callers check the flag.
    if (s) {
        *section = s;
        return add ? NV_EEXIST : NV_SUCCESS;
    }
    if (!add) return NV_ENOENT;
    if (length > SIZE_MAX / 4) return NV_ENOMEM;
    s = static_cast<NV_INIFILE_SECTION*>(
        NV_MemMalloc(sizeof(NV_INIFILE_SECTION) + 2 * (length + 1)));
    if (!s) return NV_ENOMEM;
    s->flags = 0;
    s->nameLength = length;
    char* p = reinterpret_cast<char*>(s + 1);
    // For the name "Abc" the folded key and its zero take bytes 0 to 3, the original spelling
    // bytes 4 to 6, and the last zero is at 2 * 3 + 1 = 7.
    memcpy(p, key.data(), length + 1);
    memcpy(p + length + 1, name, length);
    p[2 * length + 1] = 0;
    // The entries tree is made before the section goes into the model, so a section reached
    // through the model has one.
    NV_RESULT rc = NV_RadixCreate(&s->entries, EntryKeyOf, nullptr);
    if (rc == NV_SUCCESS) rc = NV_RadixInsert(&model->sections, s);
    if (rc != NV_SUCCESS) {
        if (s->entries) NV_RadixDestroy(&s->entries);
        NV_MemFree(s);
        return rc;
    }
    *section = s;
    return NV_SUCCESS;
}

NV_RESULT NV_InifileEntryFind(NV_INIFILE_SECTION* section, const char* key, size_t keyLength,
                              NV_INIFILE_ENTRY** entry)
{
    *entry = nullptr;
    LowerName k(key, keyLength);
    if (!k.ok()) return NV_ENOMEM;
    *entry = static_cast<NV_INIFILE_ENTRY*>(
        NV_RadixFind(&section->entries, k.data(), k.length(), nullptr));
    return *entry ? NV_SUCCESS : NV_ENOENT;
}

// On success the section owns the entry; on failure it is freed here. No dirty flag is touched, so
// a caller making a real change must follow up with MarkChanged, as NV_InifileModelSet does.
NV_RESULT NV_InifileEntryCreate(NV_INIFILE_SECTION* section, const char* key, size_t keyLength,
                                const char* value, size_t valueLength, NV_INIFILE_ENTRY** entry)
{
    if (entry) *entry = nullptr;
    NV_INIFILE_ENTRY* e = NewEntry(key, keyLength, value, valueLength);
    if (!e) return NV_ENOMEM;
    NV_RESULT rc = NV_RadixInsert(&section->entries, e);
    if (rc != NV_SUCCESS) {
        NV_MemFree(e);
        return rc;
    }
    if (entry) *entry = e;
    return NV_SUCCESS;
}

NV_RESULT NV_InifileModelSet(const char* section, NV_INIFILE_MODEL* model, const char* key,
                             const char* value)
{
    if (!section) return NV_EINVAL;
    size_t sectionLength = strlen(section);
    NV_INIFILE_SECTION* s = nullptr;

    if (key && !value) {
        // Deleting a key: nothing to do when the model does not hold it.
        NV_RESULT rc = NV_InifileSectionFindOrAdd(model, section, sectionLength, &s, 0);
        if (rc == NV_ENOENT) return NV_SUCCESS;
        if (rc != NV_SUCCESS) return rc;
        NV_INIFILE_ENTRY* e = nullptr;
        rc = NV_InifileEntryFind(s, key, strlen(key), &e);
        if (rc == NV_ENOENT) return NV_SUCCESS;
        if (rc != NV_SUCCESS) return rc;
        if (e->deleted) return NV_SUCCESS;
        // The entry stays in the tree as a deletion mark, because the file still has to be told
        // about it. Removing it here would lose that change.
        e->deleted = 1;
        MarkChanged(model, s, e);
        return NV_SUCCESS;
    }

    // A missing section is added even when the request is to delete it, so the deletion is
    // recorded in the model too.
    NV_RESULT rc = NV_InifileSectionFindOrAdd(model, section, sectionLength, &s, 1);
    if (rc != NV_SUCCESS && rc != NV_EEXIST) return rc;

    if (!key) {
        // Deleting the section: every entry goes; the header goes at the next write.
        DeleteAll all = {0};
        NV_RadixWalk(&s->entries, nullptr, 0, 0, MarkDeleted, &all);
        // The count sits above the deleted bit: three entries give 1 + 2 * 3 = 7, while a section
        // without entries gives 1, deleted but not changed.
        s->flags = NV_INIFILE_SECTION_DELETED + NV_INIFILE_SECTION_CHANGED * all.count;
        model->dirty = 1;
        return NV_SUCCESS;
    }

    size_t keyLength = strlen(key);
    size_t valueLength = strlen(value);
    NV_INIFILE_ENTRY* e = nullptr;
    rc = NV_InifileEntryFind(s, key, keyLength, &e);
    if (rc == NV_ENOENT) {
        rc = NV_InifileEntryCreate(s, key, keyLength, value, valueLength, &e);
        if (rc != NV_SUCCESS) return rc;
    } else if (rc != NV_SUCCESS) {
        return rc;
    } else if (e->valueLength == valueLength) {
        // A deleted entry is never equal: setting it brings it back.
        if (!e->deleted && memcmp(NV_InifileEntryValue(e), value, valueLength) == 0) {
            return NV_SUCCESS;
        }
        // Equal lengths allow the value to be overwritten in place; its terminator is already
        // where it belongs, and pointers to the entry stay valid.
        memcpy(const_cast<char*>(NV_InifileEntryValue(e)), value, valueLength);
    } else {
        // Another length needs a new block, since the value is part of the entry's single
        // allocation. It is built before the old entry is touched, so running out of memory here
        // leaves the old value in place.
        NV_INIFILE_ENTRY* replacement = NewEntry(key, keyLength, value, valueLength);
        if (!replacement) return NV_ENOMEM;
        replacement->readCount = e->readCount;
        // The key keeps the spelling it was first written with.
        memcpy(const_cast<char*>(NV_InifileEntryName(replacement)), NV_InifileEntryName(e),
               keyLength);
        rc = ReplaceEntry(s, e, replacement);
        if (rc != NV_SUCCESS) {
            NV_MemFree(replacement);
            return rc;
        }
        e = replacement;
    }
    e->deleted = 0;
    // Writing a key revives a deleted section, but only with this key: MarkDeleted flagged each of
    // the other entries, and those flags stay.
    s->flags &= ~static_cast<uint32_t>(NV_INIFILE_SECTION_DELETED);
    MarkChanged(model, s, e);
    return NV_SUCCESS;
}

NV_RESULT NV_InifileModelGet(const char* section, NV_INIFILE_MODEL* model, const char* key,
                             char* buffer, size_t* length, size_t size, int* readCount)
{
    *length = 0;
    if (readCount) *readCount = 0;
    if (!buffer || !size) return NV_ERANGE;
    buffer[0] = 0;
    if (!key) return NV_ENOENT;
    if (!section) section = "";
    NV_INIFILE_SECTION* s = nullptr;
    NV_RESULT rc = NV_InifileSectionFindOrAdd(model, section, strlen(section), &s, 0);
    if (rc != NV_SUCCESS) return rc;
    if (s->flags & NV_INIFILE_SECTION_DELETED) return NV_ENOENT;
    NV_INIFILE_ENTRY* e = nullptr;
    rc = NV_InifileEntryFind(s, key, strlen(key), &e);
    if (rc != NV_SUCCESS) return rc;
    if (e->deleted) return NV_ENOENT;
    // The count rises before the size test, so a read that ends in NV_ERANGE counts as well. It
    // stops at the maximum instead of wrapping.
    if (e->readCount < NV_INIFILE_READ_COUNT_MAX) ++e->readCount;
    if (readCount) *readCount = e->readCount;
    // A value of 5 characters needs size 6. With size 5, 4 characters and a zero are delivered and
    // the length is 5, so the length alone does not tell a caller how much room is needed.
    if (e->valueLength >= size) {
        memcpy(buffer, NV_InifileEntryValue(e), size - 1);
        buffer[size - 1] = 0;
        *length = size;
        return NV_ERANGE;
    }
    memcpy(buffer, NV_InifileEntryValue(e), e->valueLength + 1);
    *length = e->valueLength + 1;
    return NV_SUCCESS;
}

NV_RESULT NV_InifileModelListSections(NV_INIFILE_MODEL* model, char* buffer, size_t* length,
                                      size_t size)
{
    *length = 0;
    if (!buffer || !size) return NV_ERANGE;
    buffer[0] = 0;
    ListState l = {buffer, size, 0, false, 0, 0};
    NV_RESULT rc = model->sections
                       ? NV_RadixWalk(&model->sections, nullptr, 0, 0, ListSection, &l)
                       : NV_SUCCESS;
    // As in ListEntries, 1 only means that the walk was stopped by a full buffer.
    return FinishList(&l, rc == 1 ? NV_SUCCESS : rc, length);
}

NV_RESULT NV_InifileModelListKeys(NV_INIFILE_MODEL* model, const char* section, char* buffer,
                                  size_t* length, size_t size)
{
    ListState l = {buffer, size, 0, false, 0, 0};
    return ListEntries(model, section, &l, ListKey, length);
}

NV_RESULT NV_InifileModelListPairs(NV_INIFILE_MODEL* model, const char* section, char* buffer,
                                   size_t* length, size_t size, int* pairs, int* highestReadCount)
{
    ListState l = {buffer, size, 0, false, 0, 0};
    NV_RESULT rc = ListEntries(model, section, &l, ListPair, length);
    // Both counters are filled in on errors too: they are 0 when the section is missing, and cover
    // just the delivered pairs when the list was cut.
    if (pairs) *pairs = l.pairs;
    if (highestReadCount) *highestReadCount = l.highest;
    return rc;
}
