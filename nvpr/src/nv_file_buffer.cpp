// nv_file_buffer.cpp - the runtime's own buffer: the engine (NV_FILE_BUFFER, usable over any
// pair of read and write functions, e.g. by the ini code) and the file layer built on it.
//
// The engine's buffer holds either input or output, never both. Input is read-ahead kept at the
// end of the buffer (data[start .. start + held), start + held == size); output is data not yet
// written (data[0 .. held), start == size). The layer keeps the caller's view of the file
// position (the logical position), which differs from the descriptor's by what the buffer holds.
#include <cstring>

#include "nv_file_internal.h"
#include "nv_memory.h"

namespace {

bool HasOutput(const NV_FILE_BUFFER* b)
{
    return b->held > 0 && b->start == b->size;
}

bool HasInput(const NV_FILE_BUFFER* b)
{
    return b->held > 0 && b->start < b->size;
}

NV_RESULT CallRead(NV_FILE_BUFFER* b, size_t* count, void* buffer, size_t size)
{
    NV_RESULT rc;
    do {
        *count = 0;
        rc = b->read(b->context, count, buffer, size);
    } while (rc == NV_EINTR);
    return rc;
}

// Writes all of data; *written tells how much went out before a failure.
NV_RESULT CallWriteAll(NV_FILE_BUFFER* b, const char* data, size_t size, size_t* written)
{
    size_t done = 0;
    NV_RESULT rc = NV_SUCCESS;
    while (done < size) {
        size_t n = 0;
        rc = b->write(b->context, &n, data + done, size - done);
        if (n > size - done) n = size - done;
        done += n;
        if (rc == NV_EINTR) {
            rc = NV_SUCCESS;
            continue;
        }
        if (rc != NV_SUCCESS) break;
        // A write function that takes nothing and reports no failure would loop forever.
        if (n == 0) {
            rc = NV_EIO;
            break;
        }
    }
    *written = done;
    return rc;
}

}  // namespace

void NV_FileBufInit(NV_FILE_BUFFER* b, char* data, size_t size, NV_FILE_BUF_READ_FN read,
                    NV_FILE_BUF_WRITE_FN write, void* context)
{
    b->context = context;
    b->read = read;
    b->write = write;
    b->data = data;
    b->size = size;
    b->held = 0;
    b->start = size;
}

NV_RESULT NV_FileBufFill(NV_FILE_BUFFER* b)
{
    if (b->held > 0) return NV_SUCCESS;
    b->start = b->size;
    size_t n = 0;
    NV_RESULT rc = CallRead(b, &n, b->data, b->start);
    if (n > b->start) n = b->start;
    if (rc != NV_SUCCESS) return rc;
    if (n > 0) {
        std::memmove(b->data + b->start - n, b->data, n);
        b->start -= n;
        b->held = n;
    }
    return NV_SUCCESS;
}

NV_RESULT NV_FileBufRead(NV_FILE_BUFFER* b, size_t* count, void* buffer, size_t size)
{
    size_t dummy;
    if (!count) count = &dummy;
    *count = 0;
    if (size == 0) return NV_SUCCESS;
    if (HasOutput(b)) {
        NV_RESULT rc = NV_FileBufFlushWrite(b);
        if (rc != NV_SUCCESS) return rc;
    }
    if (b->held == 0) {
        if (size >= b->size) {
            NV_RESULT rc = CallRead(b, count, buffer, size);
            if (*count > size) *count = size;
            return rc;
        }
        NV_RESULT rc = NV_FileBufFill(b);
        if (rc != NV_SUCCESS) return rc;
        if (b->held == 0) return NV_SUCCESS;  // end of the input
    }
    size_t n = size < b->held ? size : b->held;
    std::memcpy(buffer, b->data + b->start, n);
    b->start += n;
    b->held -= n;
    if (b->held == 0) b->start = b->size;
    *count = n;
    return NV_SUCCESS;
}

NV_RESULT NV_FileBufWrite(NV_FILE_BUFFER* b, size_t* count, const void* data, size_t size)
{
    size_t dummy;
    if (!count) count = &dummy;
    *count = 0;
    if (HasInput(b)) return NV_ERROR_BUFFER_POSITION;
    if (size == 0) return NV_SUCCESS;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    if (b->held + left > b->size) {
        NV_RESULT rc = NV_FileBufFlushWrite(b);
        if (rc != NV_SUCCESS) return rc;
        size_t chunkMax = b->size > 8192 ? b->size : 8192;
        while (left > b->size) {
            size_t chunk = left < chunkMax ? left : chunkMax;
            size_t written = 0;
            rc = CallWriteAll(b, p, chunk, &written);
            *count += written;
            if (rc != NV_SUCCESS) return rc;
            p += chunk;
            left -= chunk;
        }
    }
    if (left) {
        std::memcpy(b->data + b->held, p, left);
        b->held += left;
        b->start = b->size;
    }
    *count = size;
    return NV_SUCCESS;
}

NV_RESULT NV_FileBufFlushWrite(NV_FILE_BUFFER* b)
{
    if (!HasOutput(b)) return NV_SUCCESS;
    size_t written = 0;
    NV_RESULT rc = CallWriteAll(b, b->data, b->held, &written);
    if (rc != NV_SUCCESS) {
        // Keep what did not go out, so a later flush can try again; nothing is silently lost.
        std::memmove(b->data, b->data + written, b->held - written);
        b->held -= written;
        return rc;
    }
    b->held = 0;
    b->start = b->size;
    return NV_SUCCESS;
}

void NV_FileBufDiscard(NV_FILE_BUFFER* b)
{
    // Only input is dropped: pending output is data the caller has written.
    if (HasOutput(b)) return;
    b->held = 0;
    b->start = b->size;
}

NV_RESULT NV_FileBufReadLine(NV_FILE_BUFFER* b, size_t* count, char* buffer, size_t size)
{
    size_t dummy;
    if (!count) count = &dummy;
    *count = 0;
    if (size == 0 || !buffer) return NV_EINVAL;
    if (HasOutput(b)) {
        NV_RESULT rc = NV_FileBufFlushWrite(b);
        if (rc != NV_SUCCESS) {
            buffer[0] = '\0';
            return rc;
        }
    }
    size_t n = 0;
    NV_RESULT rc = NV_SUCCESS;
    while (n + 1 < size) {
        if (b->held == 0) {
            rc = NV_FileBufFill(b);
            if (rc == NV_FINISHED) rc = NV_SUCCESS;  // an input that reports its end
            if (rc != NV_SUCCESS || b->held == 0) break;
        }
        char c = b->data[b->start++];
        if (--b->held == 0) b->start = b->size;
        buffer[n++] = c;
        if (c == '\n') break;
        if (c == '\r') {
            if (n + 1 < size) {
                // The LF of a CR LF may still be in the file; a failure to look is left to the
                // next read, the line itself is complete.
                if (b->held == 0 && NV_FileBufFill(b) != NV_SUCCESS) break;
                if (b->held > 0 && b->data[b->start] == '\n') {
                    ++b->start;
                    if (--b->held == 0) b->start = b->size;
                    buffer[n++] = '\n';
                }
            }
            break;
        }
    }
    buffer[n] = '\0';
    *count = n;
    return rc;
}

NV_RESULT NV_FileNullRead(void* context, size_t* count, void* buffer, size_t size)
{
    (void)context;
    (void)buffer;
    (void)size;
    if (count) *count = 0;
    return NV_FINISHED;
}

// ---- the layer ------------------------------------------------------------------------------

namespace {

struct BufferLayer {
    const NV_FILE_OPS* below;  // the table in use before the layer
    NV_FILE_BUFFER engine;
    int64_t position;          // the caller's view of the file position
    char* data;                // engine.size + 1 bytes, the last a terminator
};

BufferLayer* Layer(NV_FILE* f)
{
    return static_cast<BufferLayer*>(f->layer);
}

NV_RESULT BelowRead(void* context, size_t* count, void* buffer, size_t size)
{
    NV_FILE* f = static_cast<NV_FILE*>(context);
    return Layer(f)->below->read(f, count, buffer, size);
}

NV_RESULT BelowWrite(void* context, size_t* count, const void* data, size_t size)
{
    NV_FILE* f = static_cast<NV_FILE*>(context);
    return Layer(f)->below->write(f, count, data, size);
}

NV_RESULT BufferClose(NV_FILE* f)
{
    BufferLayer* l = Layer(f);
    // Pending output goes out first; its failure is the close's result, the file is closed anyway.
    NV_RESULT rc = NV_FileBufFlushWrite(&l->engine);
    NV_RESULT closed = l->below->close(f);
    if (rc == NV_SUCCESS) rc = closed;
    NV_MemFree(l->data);
    NV_MemFree(l);
    f->layer = nullptr;
    return rc;
}

NV_RESULT BufferFlush(NV_FILE* f, unsigned flags)
{
    BufferLayer* l = Layer(f);
    if (flags == 0) flags = NV_FILE_FLUSH_LAYER | NV_FILE_FLUSH_PLATFORM;
    NV_RESULT rc = NV_SUCCESS;
    if (flags & NV_FILE_FLUSH_LAYER) rc = NV_FileBufFlushWrite(&l->engine);
    unsigned rest = flags & ~static_cast<unsigned>(NV_FILE_FLUSH_LAYER);
    if (rc == NV_SUCCESS && rest) rc = l->below->flush(f, rest);
    return rc;
}

NV_RESULT BufferRead(NV_FILE* f, size_t* count, void* buffer, size_t size)
{
    BufferLayer* l = Layer(f);
    if (count) *count = 0;
    if (size && !buffer) return NV_EINVAL;
    char* p = static_cast<char*>(buffer);
    size_t total = 0;
    NV_RESULT rc = NV_SUCCESS;
    while (total < size) {
        size_t n = 0;
        rc = NV_FileBufRead(&l->engine, &n, p + total, size - total);
        total += n;
        if (rc != NV_SUCCESS || n == 0) break;
    }
    l->position += static_cast<int64_t>(total);
    if (count) *count = total;
    // Bytes already handed over count as read; the failure shows again on the next call.
    return total > 0 ? NV_SUCCESS : rc;
}

NV_RESULT BufferWrite(NV_FILE* f, size_t* count, const void* data, size_t size)
{
    BufferLayer* l = Layer(f);
    if (count) *count = 0;
    if (size && !data) return NV_EINVAL;
    size_t n = 0;
    NV_RESULT rc = NV_FileBufWrite(&l->engine, &n, data, size);
    if (rc == NV_ERROR_BUFFER_POSITION) {
        // Read-ahead is held: put the descriptor back where the caller is, then write there.
        rc = l->below->seek(f, nullptr, -static_cast<int64_t>(l->engine.held), NV_FILE_CURRENT);
        if (rc != NV_SUCCESS) return rc;
        NV_FileBufDiscard(&l->engine);
        rc = NV_FileBufWrite(&l->engine, &n, data, size);
    }
    l->position += static_cast<int64_t>(n);
    if (count) *count = n;
    return rc;
}

NV_RESULT BufferSeek(NV_FILE* f, int64_t* newPosition, int64_t offset, int whence)
{
    BufferLayer* l = Layer(f);
    NV_RESULT rc = NV_FileBufFlushWrite(&l->engine);
    if (rc != NV_SUCCESS) return rc;
    NV_FileBufDiscard(&l->engine);
    if (whence == NV_FILE_CURRENT) {
        offset += l->position;
        whence = NV_FILE_BEGIN;
    }
    int64_t pos = 0;
    rc = l->below->seek(f, &pos, offset, whence);
    if (rc != NV_SUCCESS) return rc;
    l->position = pos;
    if (newPosition) *newPosition = pos;
    return NV_SUCCESS;
}

NV_RESULT BufferTruncate(NV_FILE* f, int64_t size)
{
    BufferLayer* l = Layer(f);
    NV_RESULT rc = NV_FileBufFlushWrite(&l->engine);
    if (rc == NV_SUCCESS) rc = l->below->truncate(f, size);
    if (rc != NV_SUCCESS) return rc;
    // The read-ahead may be gone from the file; the descriptor now is at the new end.
    NV_FileBufDiscard(&l->engine);
    return BufferSeek(f, nullptr, 0, NV_FILE_END);
}

NV_RESULT BufferReadLine(NV_FILE* f, char* buffer, size_t size)
{
    BufferLayer* l = Layer(f);
    size_t n = 0;
    NV_RESULT rc = NV_FileBufReadLine(&l->engine, &n, buffer, size);
    l->position += static_cast<int64_t>(n);
    if (rc == NV_SUCCESS && n == 0) return NV_FINISHED;
    return rc;
}

}  // namespace

const NV_FILE_OPS NV_FileOpsBuffer = {
    BufferClose, BufferFlush, BufferRead, NvFileGenericReadAt, BufferSeek, NvFileGenericSize,
    BufferTruncate, BufferWrite, NvFileGenericWriteAt, BufferReadLine, NvFileNoDuplicate,
};

NV_RESULT NvFileBufferAttach(NV_FILE* f, size_t bufferSize)
{
    BufferLayer* l = static_cast<BufferLayer*>(NV_MemMallocZero(sizeof(BufferLayer)));
    if (!l) return NV_ENOMEM;
    l->data = static_cast<char*>(NV_MemMallocZero(bufferSize + 1));
    if (!l->data) {
        NV_MemFree(l);
        return NV_ENOMEM;
    }
    l->below = f->ops;
    l->position = 0;
    NV_FileBufInit(&l->engine, l->data, bufferSize, BelowRead, BelowWrite, f);
    f->layer = l;
    f->ops = &NV_FileOpsBuffer;
    return NV_SUCCESS;
}
