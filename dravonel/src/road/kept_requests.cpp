// kept_requests.cpp - requests kept for a log that could not be searched (see kept_requests.h).
#include "kept_requests.h"

#include <cstdio>
#include <cstring>

#include "context.h"
#include "nv_memory.h"
#include "owed_journal.h"
#include "pdv_reception.h"
#include "trace_routing.h"
#include "undo.h"

namespace {

const char kTraceId[] = "tvodravo";

struct KeptRequest {
    uint8_t* bytes;
    uint16_t length;
    uint8_t retrying;     // handed to its handler right now
    uint8_t failedAgain;  // its handler kept it again during the retry
    uint8_t untold;       // the operator message about it could not be written: tried again
    char note[192];       // that message
};

KeptRequest g_kept[kKeptRequestsMax];
int g_keptCount = 0;

int FindKept(const uint8_t* request, size_t length)
{
    for (int i = 0; i < g_keptCount; ++i)
        if (g_kept[i].length == length && std::memcmp(g_kept[i].bytes, request, length) == 0) return i;
    return -1;
}

void DropKept(int index)
{
    NV_MemWipe(g_kept[index].bytes, g_kept[index].length);
    NV_MemFree(g_kept[index].bytes);
    for (int i = index; i + 1 < g_keptCount; ++i) g_kept[i] = g_kept[i + 1];
    --g_keptCount;
    std::memset(&g_kept[g_keptCount], 0, sizeof g_kept[g_keptCount]);
}

}  // namespace

int keep_request_for_retry(const uint8_t* request, size_t length, int cause, const char* what, const char* function)
{
    if (!request || length < kReqHeaderSize || length > kBankPosBufferSize) return -1;
    const int found = FindKept(request, length);
    if (found >= 0) {
        if (g_kept[found].retrying) g_kept[found].failedAgain = 1;
        return 0;
    }
    char text[192];
    uint8_t* copy = g_keptCount < kKeptRequestsMax ? static_cast<uint8_t*>(NV_MemMalloc(length)) : nullptr;
    if (!copy) {
        // The terminal will not ask again: the operator must hear that this one is not done.
        std::snprintf(text, sizeof text, "Erro %d %s; pedido nao guardado (PDV:%.8s E:%.8s)", cause,
                      what, reinterpret_cast<const char*>(request + kReqTerminalId),
                      reinterpret_cast<const char*>(request + kReqCompany));
        WriteAuditAndMessage(kTraceId, function, __FILE__, __LINE__, text);
        return -1;
    }
    std::memcpy(copy, request, length);
    // Journaled before it counts as kept: a restart finds it there (a journal that cannot be
    // written is told by the journal; the request is kept for this run all the same).
    journal_add(kJournalKeptRequest, request, length, length);
    KeptRequest& kept = g_kept[g_keptCount++];
    std::memset(&kept, 0, sizeof kept);
    kept.bytes = copy;
    kept.length = uint16_t(length);
    std::snprintf(text, sizeof text, "Erro %d %s; nova tentativa a seguir (PDV:%.8s E:%.8s)", cause,
                  what, reinterpret_cast<const char*>(request + kReqTerminalId),
                  reinterpret_cast<const char*>(request + kReqCompany));
    WriteAuditText('\0', text, kTraceId, function, __FILE__, __LINE__);
    if (WriteOperatorMessage(text) != NV_SUCCESS) {
        kept.untold = 1;
        std::memcpy(kept.note, text, sizeof kept.note);
    }
    return 1;
}

void retry_kept_requests()
{
    {
        BankMutexHold hold;
        for (int k = 0; k < g_keptCount; ++k)
            if (g_kept[k].untold && WriteOperatorMessage(g_kept[k].note) == NV_SUCCESS) g_kept[k].untold = 0;
    }
    int i = 0;
    for (;;) {
        uint8_t request[kBankPosBufferSize];
        uint16_t length = 0;
        {
            BankMutexHold hold;
            if (i >= g_keptCount) return;
            g_kept[i].retrying = 1;
            g_kept[i].failedAgain = 0;
            length = g_kept[i].length;
            std::memcpy(request, g_kept[i].bytes, length);
        }
        // As on arrival: the undo takes the module mutex itself, the others take it whole.
        if (request[kReqMessageType] == kPdvUndo) undo_thread(request, length);
        else handle_pdv_message(request, length);
        {
            BankMutexHold hold;
            const int at = FindKept(request, length);
            if (at >= 0 && !g_kept[at].failedAgain) {
                DropKept(at);
                journal_remove(kJournalKeptRequest, request, length);
            } else if (at >= 0) {
                g_kept[at].retrying = 0;
                i = at + 1;
            }
        }
        NV_MemWipe(request, length);
    }
}

void restore_kept_request(const uint8_t* request, size_t length)
{
    if (!request || length < kReqHeaderSize || length > kBankPosBufferSize || FindKept(request, length) >= 0) return;
    uint8_t* copy = g_keptCount < kKeptRequestsMax ? static_cast<uint8_t*>(NV_MemMalloc(length)) : nullptr;
    if (!copy) {
        char text[160];
        std::snprintf(text, sizeof text, "Pedido guardado nao retomado (PDV:%.8s E:%.8s)",
                      reinterpret_cast<const char*>(request + kReqTerminalId),
                      reinterpret_cast<const char*>(request + kReqCompany));
        WriteAuditAndMessage(kTraceId, "restore_kept_request", __FILE__, __LINE__, text);
        return;
    }
    std::memcpy(copy, request, length);
    KeptRequest& kept = g_kept[g_keptCount++];
    std::memset(&kept, 0, sizeof kept);
    kept.bytes = copy;
    kept.length = uint16_t(length);
}

int KeptRequestCount()
{
    return g_keptCount;
}

bool IsRequestKept(const uint8_t* request, size_t length)
{
    return FindKept(request, length) >= 0;
}

void ClearKeptRequestsForTest()
{
    while (g_keptCount > 0) DropKept(g_keptCount - 1);
}
