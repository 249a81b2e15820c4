// nv_file_internal.h - pieces shared by the file object's units (nv_file.cpp: object, open and
// the descriptor back-ends; nv_file_stream.cpp: C stream layer; nv_file_buffer.cpp: own buffer
// engine and layer). Not for use outside the file object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_file.h"
#include "nv_trace.h"

#define NV_FILE_CONTEXT "nvpr/file"
// Trace a failed platform call of the file object (every unit of it names itself "nvpr\\src\\nv_file"
// in the traces) and give its translation.
#define NV_FILE_UNIT "nvpr\\src\\nv_file"
#define NV_FILE_FAIL(call, err) NV_LIBC_FAIL_IN(NV_FILE_CONTEXT, (call), (err), NV_FILE_UNIT)

// The descriptor every back-end finally works on (the C-runtime descriptor, which on this
// platform is the platform descriptor itself, or the plain handle).
inline int NvFileFd(const NV_FILE* f)
{
    return f->descriptor >= 0 ? f->descriptor : static_cast<int>(f->handle);
}

// Whence of the operations to the platform's; values outside 0-2 become an invalid whence that
// the platform refuses (so they fail there, traced, like any other bad argument).
int NvFileWhence(int whence);

// Generic operations over the table in use (f->ops).
NV_RESULT NvFileGenericReadAt(NV_FILE* f, size_t* count, void* buffer, size_t size, int64_t offset);
NV_RESULT NvFileGenericWriteAt(NV_FILE* f, size_t* count, const void* data, size_t size,
                               int64_t offset);
NV_RESULT NvFileGenericSize(NV_FILE* f, int64_t* size);
NV_RESULT NvFileGenericReadLine(NV_FILE* f, char* buffer, size_t size);
NV_RESULT NvFileNoDuplicate(NV_FILE* f, NV_FILE* out);

// Put a layer on top of an open file; on success f->ops and f->layer are the layer's.
// access is the open flags' access (NV_FILE_READ, NV_FILE_WRITE or NV_FILE_READWRITE).
NV_RESULT NvFileStreamAttach(NV_FILE* f, size_t bufferSize, uint32_t access);
NV_RESULT NvFileBufferAttach(NV_FILE* f, size_t bufferSize);
