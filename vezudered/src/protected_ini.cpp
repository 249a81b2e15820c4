// protected_ini.cpp - scrambled configuration files unscrambled in memory and read with the ini
// parser; the ini wrappers of the transaction-log library.
#include "protected_ini.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "handle_util.h"
#include "nv_file.h"
#include "nv_inifile.h"
#include "nv_inifile_parser.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

const char kTraceContext[] = "vezudered/protected";

// What a protected-file handle holds.
struct PlainText {
    char* data;     // NV_MemMalloc'd, wiped before release; null for an empty file
    size_t length;
};

// The caller passes its own __LINE__, so the trace points at the check that failed and not at this
// helper.
void TraceText(const char* text, int line)
{
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, nullptr, kTraceContext, text, __FILE__, line, 30};
    NV_TraceDispatch(&msg);
}

// Reads the whole regular file at path into a new block. Returns 0, or a traced error.
NV_RESULT ReadWhole(const char* path, char** data, size_t* length)
{
    *data = nullptr;
    *length = 0;
    // O_NONBLOCK matters because the file type is checked only after the open: opening a FIFO
    // without a writer would otherwise block here for good. O_CLOEXEC keeps the descriptor out of
    // programs started by another thread meanwhile.
    int fd = nv_sys.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) {
        int err = errno;
        return NV_LIBC_FAIL(kTraceContext, "open", err);
    }
    NV_RESULT rc = NV_SUCCESS;
    struct stat st;
    char* block = nullptr;
    size_t size = 0;
    if (nv_sys.fstat(fd, &st) != 0) {
        int err = errno;
        rc = NV_LIBC_FAIL(kTraceContext, "fstat", err);
    } else if (!S_ISREG(st.st_mode)) {
        TraceText("protected file is not a regular file", __LINE__);
        rc = NV_EACCES;
    } else if (uint64_t(st.st_size) > kProtectedFileMaxSize) {
        TraceText("protected file too large", __LINE__);
        rc = NV_EFBIG;
    } else {
        // For an empty file this still asks for a block of one byte, so the result is a non-null
        // pointer with length 0, which the caller must free as usual.
        size = size_t(st.st_size);
        // One byte more than the size: a file that grew while read is told apart.
        block = static_cast<char*>(NV_MemMalloc(size + 1));
        if (!block) rc = NV_ENOMEM;
    }
    size_t got = 0;
    while (rc == NV_SUCCESS) {
        // Asks for up to size + 1 bytes in total. With size 10, an unchanged file gives 10 bytes
        // and then 0, ending the loop with got = 10; a file that grew gives an 11th byte, so got
        // exceeds size and the loop stops.
        ssize_t n = nv_sys.read(fd, block + got, size + 1 - got);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            rc = NV_LIBC_FAIL(kTraceContext, "read", err);
        } else if (n == 0) {
            break;
        } else {
            got += size_t(n);
            if (got > size) break;
        }
    }
    nv_sys.close(fd);
    // Catches both directions: got is below size when the file shrank after fstat, and above it
    // when it grew.
    if (rc == NV_SUCCESS && got != size) {
        TraceText("protected file changed size while read", __LINE__);
        rc = NV_EIO;
    }
    if (rc != NV_SUCCESS) {
        if (block) {
            // Wipes the whole block, however much was read, because a failed read may already have
            // left part of the file in it.
            NV_MemWipe(block, size + 1);
            NV_MemFree(block);
        }
        return rc;
    }
    *data = block;
    *length = size;
    return NV_SUCCESS;
}

// Needs size of at least 1, since size - 1 would wrap at 0; the caller checks this first. A null
// default counts as empty text. With size 4, "hello" becomes "hel" and the result is 3.
int CopyDefault(const char* def, char* buffer, size_t size)
{
    if (!def) def = "";
    const size_t n = NV_StrLenN(def, size - 1);
    std::memmove(buffer, def, n);
    buffer[n] = '\0';
    return int(n);
}

}  // namespace

// Works in place, so the scrambled byte is kept in c before it is overwritten; it is the next b.
// With initial 1, subtrahend 2, xorByte 3 and first key digit '1' (0x31), 0x74 becomes 0x72 after
// the subtraction, then 0x43, 0x42 and finally 0x41, 'A'. A damaged byte therefore spoils only
// itself and the byte after it.
void UnscrambleProtectedFile(const ProtectedFileKey& key, void* buffer, size_t length)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint8_t b = key.initial;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = p[i];
        p[i] = uint8_t(uint8_t(c - key.subtrahend) ^ uint8_t(key.key[i % 8]) ^ b ^ key.xorByte);
        b = c;
    }
}

void ScrambleProtectedFile(const ProtectedFileKey& key, void* buffer, size_t length)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint8_t b = key.initial;
    for (size_t i = 0; i < length; ++i) {
        // The exact inverse: XOR first, then add. The cast around the sum wraps it modulo 256. The
        // chain continues with the scrambled byte, as in the other direction; carrying on the
        // plain byte would make the two disagree from the second byte.
        const uint8_t c = uint8_t(uint8_t(p[i] ^ uint8_t(key.key[i % 8]) ^ b ^ key.xorByte) + key.subtrahend);
        p[i] = c;
        b = c;
    }
}

int OpenProtectedIniFile(void** handle, const char* path, const ProtectedFileKey* key)
{
    if (!handle) return 0;
    *handle = nullptr;
    if (!path || !*path || !key) return 0;

    void* h = HANDLEUTIL_Allocate(sizeof(PlainText));
    if (!h) return 0;
    char* data = nullptr;
    size_t length = 0;
    if (ReadWhole(path, &data, &length) != NV_SUCCESS) {
        HANDLEUTIL_Desaloca(h);
        return 0;
    }
    // The result is not checked as ini text, so a return of 1 says that the file was read, not
    // that the key fitted.
    UnscrambleProtectedFile(*key, data, length);
    PlainText text = {data, length};
    std::memcpy(h, &text, sizeof text);
    *handle = h;
    return 1;
}

int HandleIniGetString(const char* section, const char* key, const char* def, char* buffer,
                       size_t size, const void* handle)
{
    if (!buffer || size == 0) return 0;
    // A none handle is a normal case here (the file could not be opened): no trace for it.
    if (!handle || !HANDLEUTIL_Checa(handle) || !key) return CopyDefault(def, buffer, size);
    PlainText text;
    std::memcpy(&text, handle, sizeof text);
    if (!section) section = "";
    // The parser's callback writes the value straight into the caller's buffer and reports through
    // found and delivered, which are read after the parse.
    NV_INIFILE_VALUE_SEARCH s = {section, std::strlen(section), key, std::strlen(key),
                                 buffer, size, 0, 0, false};
    NV_RESULT rc = NV_InifileParseBuffer(text.data ? text.data : "", text.length,
                                         NV_InifileFindValue, &s, "protected file", 0);
    // The found flag decides, not the length. After a parse error the default is written from the
    // start of the buffer, over anything the search put there.
    if (rc != NV_SUCCESS || !s.found) return CopyDefault(def, buffer, size);
    return int(s.delivered);
}

void RemoveTempIniFile(void** handle)
{
    if (!handle || !*handle) return;
    if (HANDLEUTIL_Checa(*handle)) {
        PlainText text;
        std::memcpy(&text, *handle, sizeof text);
        // The text goes before the handle because the handle's memory holds the only pointer to
        // it. A handle that fails the check is never read.
        if (text.data) {
            NV_MemWipe(text.data, text.length);
            NV_MemFree(text.data);
        }
    }
    HANDLEUTIL_Desaloca(*handle);  // traces a handle that was not live
    *handle = nullptr;
}

int GetIniInt(const char* section, const char* key, int def, const char* path)
{
    return NV_InifileGetInt(section, key, def, path);
}

int GetIniString(const char* section, const char* key, const char* def, char* buffer, size_t size,
                 const char* path)
{
    return NV_InifileGetString(section, key, def, buffer, size, path);
}

void ConfigUnscramble(void* buffer, size_t length, const ProtectedFileKey* key)
{
    if (buffer && key) UnscrambleProtectedFile(*key, buffer, length);
}

void ConfigScramble(void* buffer, size_t length, const ProtectedFileKey* key)
{
    if (buffer && key) ScrambleProtectedFile(*key, buffer, length);
}

// A result of 0 covers both nothing to remove and a directory that could not be opened.
int RemoveStaleTempIniFiles(const char* directory)
{
    if (!directory || !*directory) return 0;
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, directory) != NV_SUCCESS) return 0;
    int removed = 0;
    // sizeof already counts the terminator, so the 12-character prefix gives 13 and the extra byte
    // holds the '*'.
    char pattern[sizeof kStaleTempIniPrefix + 1];
    NV_StrFormat(pattern, sizeof pattern, "%s*", kStaleTempIniPrefix);
    if (NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD, pattern) == NV_SUCCESS) {
        while (NV_PathDirRead(&it) == NV_SUCCESS) {
            if (it->entryType == DT_DIR) continue;
            char* path = NV_PathJoinAlloc(directory, it->entryName);
            if (!path) break;
            if (NV_PathRemove(path) == NV_SUCCESS) ++removed;
            NV_MemFree(path);
        }
    }
    // Reached also when the filter was refused or a path could not be allocated, so the iterator
    // is released on each of these ways out.
    NV_PathDirClose(&it);
    return removed;
}

int UnscrambleToTempIni(void** handle, const char* path, const ProtectedFileKey* key)
{
    if (handle) *handle = nullptr;
    if (!handle) return 0;
    // The number removed is ignored: a failed clean-up does not stop the file from being opened.
    // It runs even when path or key turns out to be unusable.
    RemoveStaleTempIniFiles("./");
    return OpenProtectedIniFile(handle, path, key);
}

int OpenProtectedConfigFile(const char* directory, const char* fileName, const ProtectedFileKey* key,
                            void** handle)
{
    if (!handle) return 0;
    *handle = nullptr;
    // Refusing both kinds of separator keeps the name from leading into another directory.
    if (!directory || !fileName || !*fileName || std::strchr(fileName, '/') || std::strchr(fileName, '\\'))
        return 0;
    char path[NV_FILE_PATH_MAX + 1];
    if (NV_PathJoin(path, sizeof path, directory, fileName) <= 1) return 0;
    return UnscrambleToTempIni(handle, path, key);
}

int ScrambleConfigFile(const char* source, const char* destination, const ProtectedFileKey* key)
{
    if (!source || !*source || !destination || !*destination || !key) return 0;
    char* data = nullptr;
    size_t length = 0;
    if (ReadWhole(source, &data, &length) != NV_SUCCESS) return 0;
    // Scrambled in place, so only scrambled bytes reach the temporary file. The source is
    // completely read and closed by now, so source and destination may be the same path.
    ScrambleProtectedFile(*key, data, length);

    char temp[NV_FILE_PATH_MAX + 1];
    NV_FILE* f = nullptr;
    NV_RESULT rc = NV_FileCreateTemp(&f, nullptr, temp, sizeof temp, nullptr, destination, "prot", 6, ".tmp");
    if (rc == NV_SUCCESS) {
        size_t written = 0;
        // An empty source skips the write; written stays 0, equal to length, and an empty
        // destination results.
        rc = length ? NV_FileWrite(&f, &written, data, length) : NV_SUCCESS;
        if (rc == NV_SUCCESS && written != length) rc = NV_EIO;
        if (rc == NV_SUCCESS) rc = NV_FileFlush(&f);
        // Closed even after a failed write, but its result counts only when no earlier step
        // failed. The rename comes last, so the destination is replaced only by a file that was
        // fully written, flushed and closed.
        const NV_RESULT closed = NV_FileClose(&f);
        if (rc == NV_SUCCESS) rc = closed;
        if (rc == NV_SUCCESS) rc = NV_PathRenameReplace(temp, destination);
        if (rc != NV_SUCCESS) NV_PathRemove(temp);
    }
    if (data) {
        NV_MemWipe(data, length);
        NV_MemFree(data);
    }
    return rc == NV_SUCCESS ? 1 : 0;
}
