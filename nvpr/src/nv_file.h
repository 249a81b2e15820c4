// nv_file.h - the runtime's file object.
//
// An NV_FILE is one record with a table of eleven operations, so that every caller reads, writes,
// seeks and flushes the same way whatever lies below: the plain platform descriptor (the
// "handle" back-end), the same descriptor used as a C-runtime descriptor, a C stream on top of
// it, or the runtime's own buffer (NV_FILE_BUFFER). Opening takes a path, a small open-flags word
// and optional attributes (access hint, write-through, buffering layer and size, sharing).
//
// Every system call goes through nv_sys (platform/src/nv_syscall.h); every failed call is traced
// (level 30, context "nvpr/file") and returned translated. Descriptors are never inherited by
// child processes (O_CLOEXEC). New files are created owner-only (0600) unless the attributes ask
// for other permission bits (and the runtime profile applies them). Paths longer than
// NV_FILE_PATH_MAX characters are refused with 36.
//
// Runtime profile (nv_profile.h): the values of the two access hints, the layer's default buffer
// size (512 bytes; the bank module 4096), and the permission word of the process-wide default
// attributes with whether it is applied (the bank module's attributes carry 438 but its files
// stay owner-only). An open without attributes uses the process-wide defaults.
//
// Thread-safety: a file object has no lock; one thread uses it at a time (callers hold their own
// locks around shared files). Different objects may be used by different threads freely.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

enum : uint32_t { NV_FILE_MAGIC = 0x0AEF00FE };
enum : size_t { NV_FILE_PATH_MAX = 259 };

// Open flags: access (bits 0-3) | disposition (bits 4-7).
enum : uint32_t {
    NV_FILE_READ = 0x2,
    NV_FILE_WRITE = 0x4,
    NV_FILE_READWRITE = 0x6,
    NV_FILE_CREATE_NEW = 0x30,      // fails with 17 when the file exists
    NV_FILE_CREATE_ALWAYS = 0x50,   // create or truncate
    NV_FILE_OPEN_EXISTING = 0x60,   // fails with 2 when the file does not exist
    NV_FILE_OPEN_ALWAYS = 0x90,     // open or create
};

// Attribute values. The hint values are those of the default runtime profile; code shared by
// programs with different profiles takes them from NV_FileHintRandom / NV_FileHintSequential.
enum : uint32_t {
    NV_FILE_HINT_SEQUENTIAL = 0x08000000,
    NV_FILE_HINT_RANDOM = 0x10000000,

    NV_FILE_MODE_WRITE_THROUGH = 0x1,
    NV_FILE_LAYER_MASK = 0xF0,
    NV_FILE_LAYER_DEFAULT = 0x00,   // C stream when the file has a descriptor, else none
    NV_FILE_LAYER_NONE = 0x10,
    NV_FILE_LAYER_STREAM = 0x20,
    NV_FILE_LAYER_BUFFER = 0x40,
    NV_FILE_BUFSIZE_MASK = 0xF00,
    NV_FILE_BUFSIZE_DEFAULT = 0x000,  // 512 bytes
    NV_FILE_BUFSIZE_FILE = 0x100,     // the file's current size
    NV_FILE_BUFSIZE_FIELD = 0x200,    // the attributes' buffer-size field
};
enum : int32_t {
    NV_FILE_BUFFER_DEFAULT = 512,
    NV_FILE_BUFFER_MAX = 0x40000,
};

// Flush flags; 0 means both.
enum : unsigned {
    NV_FILE_FLUSH_LAYER = 0x1,
    NV_FILE_FLUSH_PLATFORM = 0x2,
};

// Whence of the seek operations.
enum { NV_FILE_BEGIN = 0, NV_FILE_CURRENT = 1, NV_FILE_END = 2 };

struct NV_FILE_ATTR {
    int32_t bufferSize;     // for NV_FILE_BUFSIZE_FIELD
    uint32_t accessHint;    // NV_FILE_HINT_SEQUENTIAL, NV_FILE_HINT_RANDOM; other values add nothing
    uint32_t mode;          // write-through | layer | buffer size
    uint32_t denyMode;      // sharing granted to others: 0, 2, 4, 6 or 8 (else 22)
    int32_t wantDescriptor; // non-zero: give the file a C-runtime descriptor
    uint32_t permissions;   // permission bits of a file this open creates; 0: owner-only (0600)
};

struct NV_FILE;
struct NV_FILE_OPS;

struct NV_FILE {
    uint32_t magic;            // NV_FILE_MAGIC while open, 0 otherwise
    int32_t descriptor;        // C-runtime descriptor, or -1 when the file has none
    void* layer;               // the buffering layer's record, or null
    const NV_FILE_OPS* ops;    // the operations table in use
    intptr_t handle;           // the platform descriptor below everything, or -1
};

// The eleven operations; each takes the file object first.
struct NV_FILE_OPS {
    NV_RESULT (*close)(NV_FILE* f);
    NV_RESULT (*flush)(NV_FILE* f, unsigned flags);
    NV_RESULT (*read)(NV_FILE* f, size_t* count, void* buffer, size_t size);
    NV_RESULT (*readAt)(NV_FILE* f, size_t* count, void* buffer, size_t size, int64_t offset);
    NV_RESULT (*seek)(NV_FILE* f, int64_t* newPosition, int64_t offset, int whence);
    NV_RESULT (*size)(NV_FILE* f, int64_t* size);
    NV_RESULT (*truncate)(NV_FILE* f, int64_t size);
    NV_RESULT (*write)(NV_FILE* f, size_t* count, const void* data, size_t size);
    NV_RESULT (*writeAt)(NV_FILE* f, size_t* count, const void* data, size_t size, int64_t offset);
    NV_RESULT (*readLine)(NV_FILE* f, char* buffer, size_t size);
    NV_RESULT (*duplicate)(NV_FILE* f, NV_FILE* out);
};

// The back-end tables (exposed so callers and tests can tell which one a file uses).
extern const NV_FILE_OPS NV_FileOpsHandle;      // plain platform descriptor
extern const NV_FILE_OPS NV_FileOpsDescriptor;  // C-runtime descriptor
extern const NV_FILE_OPS NV_FileOpsStream;      // C stream layer
extern const NV_FILE_OPS NV_FileOpsBuffer;      // the runtime's own buffer layer

// The access-hint values of the process's runtime profile.
uint32_t NV_FileHintRandom();
uint32_t NV_FileHintSequential();

// Attributes. Every function taking "attr" takes a pointer to the attributes handle.
// A new record is a copy of the process-wide defaults.
NV_RESULT NV_FileAttrCreate(NV_FILE_ATTR** out);
// The process-wide defaults become a copy of the attributes; null restores the profile's
// defaults (all zero but the permission word); a handle holding null gives 22. No lock: set them
// at start-up.
NV_RESULT NV_FileAttrSetDefaults(NV_FILE_ATTR** attr);
// A copy of the process-wide defaults.
void NV_FileAttrGetDefaults(NV_FILE_ATTR* out);
void NV_FileAttrDestroy(NV_FILE_ATTR** attr);
NV_RESULT NV_FileAttrSetHint(NV_FILE_ATTR** attr, uint32_t hint);
NV_RESULT NV_FileAttrSetMode(NV_FILE_ATTR** attr, uint32_t mode);
NV_RESULT NV_FileAttrSetBufferSize(NV_FILE_ATTR** attr, int32_t size);
NV_RESULT NV_FileAttrSetDenyMode(NV_FILE_ATTR** attr, uint32_t denyMode);
NV_RESULT NV_FileAttrSetPermissions(NV_FILE_ATTR** attr, uint32_t permissions);

// Opening and closing. attr may be null (or point to null): default attributes.
NV_RESULT NV_FileOpen(NV_FILE** out, const char* path, uint32_t flags, NV_FILE_ATTR** attr);
NV_RESULT NV_FileOpenObject(NV_FILE* f, const char* path, uint32_t flags, NV_FILE_ATTR** attr);
NV_RESULT NV_FileClose(NV_FILE** file);
NV_RESULT NV_FileCloseObject(NV_FILE* f);
int NV_FileIsValid(NV_FILE** file);
int NV_FileObjIsValid(const NV_FILE* f);

// Operations on a handle (NV_FILE**) or on a record held by the caller (Obj), each through its
// slot of the table. A null or closed file gives 22. Out counts and positions may be null.
NV_RESULT NV_FileFlush(NV_FILE** file);  // flags 0: the layer's buffer and the platform's
NV_RESULT NV_FileFlushEx(NV_FILE** file, unsigned flags);
NV_RESULT NV_FileObjFlush(NV_FILE* f, unsigned flags);
NV_RESULT NV_FileRead(NV_FILE** file, size_t* count, void* buffer, size_t size);
NV_RESULT NV_FileObjRead(NV_FILE* f, size_t* count, void* buffer, size_t size);
NV_RESULT NV_FileReadAt(NV_FILE** file, size_t* count, void* buffer, size_t size, int64_t offset);
NV_RESULT NV_FileObjReadAt(NV_FILE* f, size_t* count, void* buffer, size_t size, int64_t offset);
NV_RESULT NV_FileSeek(NV_FILE** file, int64_t* newPosition, int64_t offset, int whence);
NV_RESULT NV_FileObjSeek(NV_FILE* f, int64_t* newPosition, int64_t offset, int whence);
NV_RESULT NV_FileTell(NV_FILE** file, int64_t* position);
NV_RESULT NV_FileObjTell(NV_FILE* f, int64_t* position);
NV_RESULT NV_FileGetSize(NV_FILE** file, int64_t* size);  // the position stays where it was
NV_RESULT NV_FileObjGetSize(NV_FILE* f, int64_t* size);
// The file gets exactly size bytes (new bytes are zeros; negative sizes give 22); afterwards the
// position is the end of the file.
NV_RESULT NV_FileTruncate(NV_FILE** file, int64_t size);
NV_RESULT NV_FileObjTruncate(NV_FILE* f, int64_t size);
// A write reports the bytes that reached the file (or the layer) in count; anything less than
// size comes with the failure that stopped it.
NV_RESULT NV_FileWrite(NV_FILE** file, size_t* count, const void* data, size_t size);
NV_RESULT NV_FileObjWrite(NV_FILE* f, size_t* count, const void* data, size_t size);
NV_RESULT NV_FileWriteAt(NV_FILE** file, size_t* count, const void* data, size_t size, int64_t offset);
NV_RESULT NV_FileObjWriteAt(NV_FILE* f, size_t* count, const void* data, size_t size, int64_t offset);
// Read and write at an offset in one positioned system call (pread, pwrite) for a file without a
// layer, leaving its position alone; other files fall back to the "at" forms above, which move
// the position. For record files whose users never rely on the position. A read reports what it
// got (short at the end of the file); a write continues a short write like NV_FileObjWrite.
NV_RESULT NV_FileObjPread(NV_FILE* f, size_t* count, void* buffer, size_t size, int64_t offset);
NV_RESULT NV_FileObjPwrite(NV_FILE* f, size_t* count, const void* data, size_t size, int64_t offset);
// One line into buffer (terminated, keeping its line end); 301 at the end of the file.
NV_RESULT NV_FileReadLine(NV_FILE** file, char* buffer, size_t size);
NV_RESULT NV_FileObjReadLine(NV_FILE* f, char* buffer, size_t size);
// A second object on the same open file (a duplicated descriptor, not inherited either). The
// source must be open (22) and without a layer (38). NV_FileDuplicate allocates the new object
// (12 when out of memory) and clears *out on failure.
NV_RESULT NV_FileDuplicate(NV_FILE** file, NV_FILE** out);
NV_RESULT NV_FileObjDuplicate(NV_FILE* f, NV_FILE* out);

// ---- File utilities (nv_fileutil.cpp) ---------------------------------------------------------

// Opens the path for writing with NV_FILE_OPEN_ALWAYS and closes it again: an empty file when
// there was none, an existing one unchanged.
NV_RESULT NV_FileTouch(const char* path);
// Copies a regular file: the bytes go to a new file beside the target (with the source's
// permission bits), which is flushed and then renamed over the target, so a failed copy never
// leaves a half-written target. failIfExists: 17 when the target exists. Failures are traced
// (level 30, "nvpr/file") and translated.
NV_RESULT NV_FileCopyRaw(const char* source, const char* target, int failIfExists);
enum : uint32_t {
    NV_FILE_COPY_FAIL_IF_EXISTS = 0x1,
    NV_FILE_COPY_MOVE = 0x2,  // after a successful copy the source is removed (result ignored)
};
NV_RESULT NV_FileCopy(const char* source, const char* target, uint32_t flags);
// Copies a directory tree: creates the target with its missing parents (result ignored), then
// copies every entry but "." and ".." - directories by recursion, files (and symbolic links, as
// the files they name) with NV_FileCopy fail-if-exists. 1 when everything was copied; 0 when the
// source cannot be listed, a name does not fit 260 characters or a copy fails (what was copied
// stays).
int NV_DirCopyTree(const char* source, const char* target);

// The own buffer engine. The buffer holds either input (read-ahead kept at its end:
// data[start .. start + held), start + held == size) or output not yet written (data[0 .. held),
// start == size). Empty: held 0, start == size. A read or write function that returns 4
// (NV_EINTR) is called again.
typedef NV_RESULT (*NV_FILE_BUF_READ_FN)(void* context, size_t* count, void* buffer, size_t size);
typedef NV_RESULT (*NV_FILE_BUF_WRITE_FN)(void* context, size_t* count, const void* data, size_t size);

struct NV_FILE_BUFFER {
    void* context;
    NV_FILE_BUF_READ_FN read;
    NV_FILE_BUF_WRITE_FN write;
    char* data;
    size_t size;
    size_t held;
    size_t start;
};

void NV_FileBufInit(NV_FILE_BUFFER* b, char* data, size_t size, NV_FILE_BUF_READ_FN read,
                    NV_FILE_BUF_WRITE_FN write, void* context);
NV_RESULT NV_FileBufFill(NV_FILE_BUFFER* b);
NV_RESULT NV_FileBufRead(NV_FILE_BUFFER* b, size_t* count, void* buffer, size_t size);
// 302 (NV_ERROR_BUFFER_POSITION) while input is held.
NV_RESULT NV_FileBufWrite(NV_FILE_BUFFER* b, size_t* count, const void* data, size_t size);
NV_RESULT NV_FileBufFlushWrite(NV_FILE_BUFFER* b);
void NV_FileBufDiscard(NV_FILE_BUFFER* b);
// Reads one line (it keeps its CR, LF or CR LF) into buffer, terminated; count is its length.
NV_RESULT NV_FileBufReadLine(NV_FILE_BUFFER* b, size_t* count, char* buffer, size_t size);
// A read function for an empty input: 0 bytes and 301.
NV_RESULT NV_FileNullRead(void* context, size_t* count, void* buffer, size_t size);
