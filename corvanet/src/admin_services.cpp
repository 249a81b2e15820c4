// admin_services.cpp - the administrative services of transaction code 240, chosen by the
// sub-code in the first field of the variable part. The table-load request (31) is served here;
// the other sub-codes are refused as unknown transactions until their units come.
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "corvanet_module.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "table_load.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

const char kAuditId[] = "corvanet/administrativo";
inline constexpr int kSubCodeTableLoad = 31;
inline constexpr uint8_t kAnsweredHere = 240;

// Field n (from 1) of the variable part: its text and length, bounded by the bytes received.
bool RequestField(const uint8_t* request, size_t length, int n, const char** text, size_t* size)
{
    size_t at = kPosHeaderSize;
    for (int i = 1; at < length; ++i) {
        const char* start = reinterpret_cast<const char*>(request + at);
        const size_t k = strnlen(start, length - at);
        if (i == n) {
            *text = start;
            *size = k;
            return true;
        }
        at += k + 1;
    }
    return false;
}

// A field read as a decimal number (-1 when absent, empty or not digits).
int FieldNumber(const uint8_t* request, size_t length, int n)
{
    const char* text = nullptr;
    size_t size = 0;
    if (!RequestField(request, length, n, &text, &size) || size == 0 || size > 6) return -1;
    int value = 0;
    for (size_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int Refuse(char text[kRefusalTextSize], char code[3], const char* why, const char* refusalCode)
{
    std::snprintf(text, kRefusalTextSize, "%s", why);
    std::memcpy(code, refusalCode, 3);
    return 0;
}

bool AreTablesLoaded(const CompanyTableEntry& entry)
{
    return HasSixTables(entry);
}

// Sub-code 31: the terminal asks for a table load.
int TrataCargaTabelas(char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    CorvanetModule& m = Module();
    CompanyTableEntry* e = CurrentEstablishment();
    if (!e) return Refuse(text, code, kTextInvalidTransaction, kCodeRefused);
    if (m.tableLoadBlock == 1 && AreTablesLoaded(*e)) {
        e->tableLoadState = kLoadDone;
        char company[9], line[64];
        EntryCompanyCode(*e, company);
        std::snprintf(line, sizeof line, kTableLoadBlockedFormat, company);
        WriteAuditText('\0', line, kAuditId, "TrataCargaTabelas", __FILE__, __LINE__);
        return Refuse(text, code, "Carga de tabelas bloqueada", kCodeRefused);
    }
    if (e->tableLoadRequested) {
        // The request waited for the opening's load, which is done now.
        e->tableLoadRequested = 0;
        uint16_t length = 0;
        BuildPosReply(m.exchange, kReplyDone, "Carga ok!", kCodeDone, &length);
        SendReply(length);
        *internalCode = kAnsweredHere;
        return 1;
    }
    if (e->tableLoadState == kLoadStarting || e->tableLoadState == kLoadReceiving)
        return Refuse(text, code, "Carga de Tabelas em andamento", kCodeRefused);
    *internalCode = kLogCodeTableLoad;
    Context().TrnCode = kLogCodeTableLoad;
    m.logRecord[0][kLogOffsetCode] = kLogCodeTableLoad;
    m.logRecord[0][kLogOffsetModuleId] = uint8_t(m.traits ? m.traits->moduleId : 0);
    e->tableLoadState = kLoadStarting;
    ResetTableLoad();
    return 1;
}

}  // namespace

CORVANET_SERVICE(ObtemParamAdministrativo)
{
    if (internalCode) *internalCode = 0;
    const int subCode = FieldNumber(request, length, 1);
    uint8_t internal = 0;
    int rc = 0;
    switch (subCode) {
    case kSubCodeTableLoad:
        rc = TrataCargaTabelas(text, code, &internal);
        break;
    default:
        // Receipt reprint (26), communication test (38), statistics (39), PIN-pad registration
        // (40), the informational answers (49, 50), the key-injector load (51) and the
        // consumer-credit sales (field 2 = 10) are not part of the module yet.
        rc = Refuse(text, code, kTextInvalidTransaction, kCodeRefused);
        break;
    }
    if (rc && internalCode) *internalCode = internal;
    return rc;
}
