// nv_result_text.cpp - the error-text sources: the last error of the C library or the platform,
// and the two sources a program may add. See nv_result.h.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "nv_result.h"

namespace {

// strerror's text lives in a static buffer on some C libraries: one copy at a time.
std::mutex g_textMutex;

NV_RESULT CopyOut(int err, void* code, size_t codeSize, char* text, size_t textSize, bool cutCrLf)
{
    if (code) {
        if (codeSize != 4) return NV_EINVAL;
        int32_t value = err;
        std::memcpy(code, &value, 4);
    }
    if (text && textSize) {
        std::lock_guard<std::mutex> lock(g_textMutex);
        const char* message = std::strerror(err);
        size_t n = std::strlen(message);
        if (n > textSize - 1) n = textSize - 1;
        std::memcpy(text, message, n);
        text[n] = '\0';
        if (cutCrLf && n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n') text[n - 2] = '\0';
        text[textSize - 1] = '\0';
    }
    return NV_SUCCESS;
}

NV_RESULT LibcSource(void* code, size_t codeSize, char* text, size_t textSize)
{
    int err = errno;
    if (code && codeSize != 4) return NV_EINVAL;
    return CopyOut(err, code, codeSize, text, textSize, false);
}

NV_RESULT PlatformSource(void* code, size_t codeSize, char* text, size_t textSize)
{
    int err = errno;
    if (code && codeSize != 4) return NV_EINVAL;
    return CopyOut(err, code, codeSize, text, textSize, true);
}

std::atomic<NV_ERROR_SOURCE_FN> g_source2{nullptr};
std::atomic<NV_ERROR_SOURCE_FN> g_source3{nullptr};

}  // namespace

NV_RESULT NV_ErrorSetSource2(NV_ERROR_SOURCE_FN function)
{
    g_source2.store(function);
    return NV_SUCCESS;
}

NV_RESULT NV_ErrorSetSource3(NV_ERROR_SOURCE_FN function)
{
    g_source3.store(function);
    return NV_SUCCESS;
}

NV_ERROR_SOURCE_FN NV_ErrorGetSource(unsigned number)
{
    switch (number) {
    case 0: return LibcSource;
    case 1: return PlatformSource;
    case 2: return g_source2.load();
    case 3: return g_source3.load();
    default: return nullptr;
    }
}

NV_RESULT NV_ErrorGetText(unsigned number, void* code, size_t codeSize, char* text, size_t textSize)
{
    NV_ERROR_SOURCE_FN fn = NV_ErrorGetSource(number);
    return fn ? fn(code, codeSize, text, textSize) : NV_ENOSYS;
}
