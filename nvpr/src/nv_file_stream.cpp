// nv_file_stream.cpp - the C stream layer of the file object.
//
// A C stream (fully buffered, over a buffer the layer owns) on top of the file's descriptor. The
// stream is a cookie stream whose read, write, seek and close go through nv_sys like every other
// call of the file object, so faults injected there reach streamed files too. The C streams ask
// for a repositioning between a write and a following read (and the other way round); the layer
// does it, remembering the last direction.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "nv_file_internal.h"
#include "nv_memory.h"
#include "nv_syscall.h"

namespace {

enum Direction { kNone = 0, kRead = 1, kWrite = 2 };

struct StreamLayer {
    const NV_FILE_OPS* below;  // the table in use before the layer
    FILE* stream;
    int direction;
    char* buffer;              // size + 1 bytes
    int fd;
    int lastError;             // errno of the last failed call below the stream
};

// ---- cookie functions: the stream's own calls, through the system-call table ----------------

ssize_t CookieRead(void* cookie, char* buf, size_t size)
{
    StreamLayer* l = static_cast<StreamLayer*>(cookie);
    for (;;) {
        ssize_t n = nv_sys.read(l->fd, buf, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            l->lastError = errno;
            return -1;
        }
    }
}

// Returns the bytes written; less than size (0 included) tells the stream that the write failed.
ssize_t CookieWrite(void* cookie, const char* buf, size_t size)
{
    StreamLayer* l = static_cast<StreamLayer*>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = nv_sys.write(l->fd, buf + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            l->lastError = errno;
            break;
        }
        if (n == 0) {
            l->lastError = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done < size) errno = l->lastError;
    return static_cast<ssize_t>(done);
}

int CookieSeek(void* cookie, off64_t* offset, int whence)
{
    StreamLayer* l = static_cast<StreamLayer*>(cookie);
    off_t pos = nv_sys.lseek(l->fd, static_cast<off_t>(*offset), whence);
    if (pos < 0) {
        l->lastError = errno;
        return -1;
    }
    *offset = pos;
    return 0;
}

int CookieClose(void* cookie)
{
    StreamLayer* l = static_cast<StreamLayer*>(cookie);
    int fd = l->fd;
    l->fd = -1;
    if (nv_sys.close(fd) != 0) {
        l->lastError = errno;
        return -1;
    }
    return 0;
}

StreamLayer* Layer(NV_FILE* f)
{
    return static_cast<StreamLayer*>(f->layer);
}

// errno of a failed stream call: what the call below the stream reported, if it did.
int StreamErrno(StreamLayer* l)
{
    int err = l->lastError ? l->lastError : errno;
    l->lastError = 0;
    return err ? err : EIO;
}

void FreeLayer(StreamLayer* l)
{
    NV_MemFree(l->buffer);
    NV_MemFree(l);
}

// Reposition before a change of direction, as the C streams require.
NV_RESULT Turn(StreamLayer* l, int direction)
{
    if (l->direction != kNone && l->direction != direction) {
        l->lastError = 0;
        if (fseeko(l->stream, 0, SEEK_CUR) != 0) return NV_FILE_FAIL("fseeko", StreamErrno(l));
    }
    l->direction = direction;
    return NV_SUCCESS;
}

// ---- operations ---------------------------------------------------------------------------

NV_RESULT StreamClose(NV_FILE* f)
{
    StreamLayer* l = Layer(f);
    l->lastError = 0;
    // fclose writes what is pending and closes the descriptor (through the cookie).
    NV_RESULT rc = NV_SUCCESS;
    if (fclose(l->stream) != 0) rc = NV_FILE_FAIL("fclose", StreamErrno(l));
    FreeLayer(l);
    f->layer = nullptr;
    f->ops = nullptr;
    f->descriptor = -1;
    f->handle = -1;
    return rc;
}

NV_RESULT StreamFlush(NV_FILE* f, unsigned flags)
{
    StreamLayer* l = Layer(f);
    if (flags == 0) flags = NV_FILE_FLUSH_LAYER | NV_FILE_FLUSH_PLATFORM;
    NV_RESULT rc = NV_SUCCESS;
    if (flags & NV_FILE_FLUSH_LAYER) {
        l->lastError = 0;
        if (fflush(l->stream) != 0) {
            rc = NV_FILE_FAIL("fflush", StreamErrno(l));
            clearerr(l->stream);
        }
    }
    unsigned rest = flags & ~static_cast<unsigned>(NV_FILE_FLUSH_LAYER);
    if (rc == NV_SUCCESS && rest) rc = l->below->flush(f, rest);
    return rc;
}

NV_RESULT StreamRead(NV_FILE* f, size_t* count, void* buffer, size_t size)
{
    StreamLayer* l = Layer(f);
    if (count) *count = 0;
    if (size == 0) return NV_SUCCESS;
    if (!buffer) return NV_EINVAL;
    NV_RESULT rc = Turn(l, kRead);
    if (rc != NV_SUCCESS) return rc;
    // A stream that met the end once stays there until told otherwise; the file may have grown.
    clearerr(l->stream);
    l->lastError = 0;
    size_t n = fread(buffer, 1, size, l->stream);
    if (n == 0 && ferror(l->stream)) {
        rc = NV_FILE_FAIL("fread", StreamErrno(l));
        clearerr(l->stream);
        return rc;
    }
    if (count) *count = n;
    return NV_SUCCESS;
}

NV_RESULT StreamWrite(NV_FILE* f, size_t* count, const void* data, size_t size)
{
    StreamLayer* l = Layer(f);
    if (count) *count = 0;
    if (size == 0) return NV_SUCCESS;
    if (!data) return NV_EINVAL;
    NV_RESULT rc = Turn(l, kWrite);
    if (rc != NV_SUCCESS) return rc;
    l->lastError = 0;
    size_t n = fwrite(data, 1, size, l->stream);
    if (count) *count = n;
    if (n < size) {
        rc = NV_FILE_FAIL("fwrite", StreamErrno(l));
        clearerr(l->stream);
    }
    return rc;
}

NV_RESULT StreamSeek(NV_FILE* f, int64_t* newPosition, int64_t offset, int whence)
{
    StreamLayer* l = Layer(f);
    l->lastError = 0;
    if (fseeko(l->stream, static_cast<off_t>(offset), NvFileWhence(whence)) != 0)
        return NV_FILE_FAIL("fseeko", StreamErrno(l));
    l->direction = kNone;
    off_t pos = ftello(l->stream);
    if (pos < 0) return NV_FILE_FAIL("ftello", StreamErrno(l));
    if (newPosition) *newPosition = static_cast<int64_t>(pos);
    return NV_SUCCESS;
}

NV_RESULT StreamTruncate(NV_FILE* f, int64_t size)
{
    StreamLayer* l = Layer(f);
    NV_RESULT rc = StreamFlush(f, NV_FILE_FLUSH_LAYER);
    if (rc == NV_SUCCESS) rc = l->below->truncate(f, size);
    if (rc != NV_SUCCESS) return rc;
    // The stream must forget what it read ahead and where it thought it was: to the new end.
    return StreamSeek(f, nullptr, 0, NV_FILE_END);
}

NV_RESULT StreamReadLine(NV_FILE* f, char* buffer, size_t size)
{
    StreamLayer* l = Layer(f);
    if (size == 0 || !buffer) return NV_EINVAL;
    NV_RESULT rc = Turn(l, kRead);
    if (rc != NV_SUCCESS) return rc;
    clearerr(l->stream);
    l->lastError = 0;
    int n = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    if (!fgets(buffer, n, l->stream)) {
        buffer[0] = '\0';
        if (ferror(l->stream)) {
            rc = NV_FILE_FAIL("fgets", StreamErrno(l));
            clearerr(l->stream);
            return rc;
        }
        return NV_FINISHED;
    }
    return NV_SUCCESS;
}

}  // namespace

const NV_FILE_OPS NV_FileOpsStream = {
    StreamClose, StreamFlush, StreamRead, NvFileGenericReadAt, StreamSeek, NvFileGenericSize,
    StreamTruncate, StreamWrite, NvFileGenericWriteAt, StreamReadLine, NvFileNoDuplicate,
};

NV_RESULT NvFileStreamAttach(NV_FILE* f, size_t bufferSize, uint32_t access)
{
    StreamLayer* l = static_cast<StreamLayer*>(NV_MemMallocZero(sizeof(StreamLayer)));
    if (!l) return NV_ENOMEM;
    l->buffer = static_cast<char*>(NV_MemMalloc(bufferSize + 1));
    if (!l->buffer) {
        NV_MemFree(l);
        return NV_ENOMEM;
    }
    l->below = f->ops;
    l->fd = NvFileFd(f);
    l->direction = kNone;
    const char* mode = access == NV_FILE_READWRITE ? "r+b" : access == NV_FILE_READ ? "rb" : "wb";
    cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
    l->stream = fopencookie(l, mode, io);
    if (!l->stream) {
        NV_RESULT rc = NV_FILE_FAIL("fopencookie", errno ? errno : ENOMEM);
        FreeLayer(l);
        return rc;
    }
    if (setvbuf(l->stream, l->buffer, _IOFBF, bufferSize) != 0) NV_FILE_FAIL("setvbuf", errno);
    f->layer = l;
    f->ops = &NV_FileOpsStream;
    return NV_SUCCESS;
}
