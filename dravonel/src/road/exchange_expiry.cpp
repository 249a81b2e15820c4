// exchange_expiry.cpp - cancellation, superseded exchanges and reversals (see exchange_expiry.h).
#include "exchange_expiry.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "context.h"
#include "crash_point.h"
#include "crash_points.h"
#include "transaction_log.h"
#include "utilities.h"
#include "chip_records.h"
#include "company_opening.h"
#include "console_status.h"
#include "../messages/montamsg.h"
#include "nv_memory.h"
#include "pdv_reception.h"
#include "server_core.h"
#include "service_fields.h"
#include "timeout_table.h"
#include "trace_routing.h"
#include "trn_requests.h"

namespace {

const char kTraceId[] = "tvodravo";

// Terminated copies of an entry's keys.
struct ExchangeKeys {
    char nsu[7];
    char company[9];
    char logDate[5];
};

ExchangeKeys KeysOf(const TimeoutTableEntry& e)
{
    ExchangeKeys k = {};
    std::memcpy(k.nsu, e.nsu, 6);
    std::memcpy(k.company, e.companyCode, 8);
    std::memcpy(k.logDate, e.logDate, 4);
    return k;
}

void AuditLogError(const char* function, int line, const char* text)
{
    WriteAuditText('1', text, kTraceId, function, __FILE__, line);
}

void FailCompanyOf(const char* company)
{
    int32_t index = -1;
    if (find_company_entry(company, &index)) fail_company_load(index);
}

// The MTI of the reversal of a logged record, or null when the record takes none.
const char* ReversalMti(const uint8_t* main)
{
    const uint8_t code = main[kLogTrnCode];
    if (code == 112) return nullptr;
    if (code == 240 || code == 73) {
        const char* pc = reinterpret_cast<const char*>(main + kLogProcessingCode);
        if (std::strncmp(pc, "000002", 6) == 0 || std::strncmp(pc, "000001", 6) == 0) return nullptr;
        return "9420";
    }
    return code >= 32 && code <= 63 ? "0420" : nullptr;
}

}  // namespace

int build_unavailable_reply(uint8_t* reply, const uint8_t* main, const uint8_t* complement, uint16_t* total)
{
    *total = 0;
    int32_t index = -1;
    if (!find_company_entry(reinterpret_cast<const char*>(main + kLogCompany), &index)) return 0;
    const CompanyTableEntry& company = Bank().companies[index];
    std::memset(reply, 0, kReqHeaderSize);
    reply[kReqSlot] = uint8_t(company.slot & 0xFF);
    reply[kReqSlot + 1] = uint8_t(company.slot >> 8);
    reply[kReqMessageType] = kReplyUnavailable;
    reply[kReqTrnCode] = main[kLogTrnCode];
    std::memcpy(reply + kReqTerminalId, main + kLogTerminalId, 8);
    std::memcpy(reply + kReqTerminalNumber, main + kLogTerminalNumber, 3);
    reply[kReqKeyByte] = main[kLogKeyByte];
    std::memcpy(reply + kReqCompany, main + kLogCompany, 8);
    const size_t size = kBankReplyBufferSize;
    size_t used = kReqHeaderSize;
    used += PutServiceField(reply + used, size - used, 'D', "Servico indisp.", 15);
    char block[kResponseBlockSize];
    std::memset(block, '0', sizeof block);
    std::memcpy(block, "S0", 2);
    used += PutServiceField(reply + used, size - used, 'H', block, sizeof block);
    if (main[kLogChipFlag]) {
        char group[4] = {};
        std::memcpy(group, complement + kCompProductCode, 3);
        used += BuildChipTagsR11(reply + used, nullptr, 0, "00", '1', group);
    }
    const uint16_t variable = uint16_t(used - kReqHeaderSize);
    reply[kReqVariableLength] = uint8_t(variable & 0xFF);
    reply[kReqVariableLength + 1] = uint8_t(variable >> 8);
    *total = uint16_t(used);
    return 1;
}

void cancela_transacao(int index, uint8_t reason)
{
    TimeoutTable& t = PendingExchanges();
    if (index < 0 || index >= t.count) return;
    BankModule& b = Bank();
    const TimeoutTableEntry& e = t.entries[index];
    const ExchangeKeys k = KeysOf(e);
    const uint8_t code = e.internalCode;
    std::memcpy(b.savedCompany, e.savedCompany, sizeof b.savedCompany);
    b.savedCompany[8] = '\0';

    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    if (read_log_record(k.company, main, complement, k.nsu, k.logDate) != 0) {
        if (code == kTimeoutSignOn) FailCompanyOf(k.company);
        AuditLogError("cancela_transacao", __LINE__, "Erro na leitura da LOG * 3 *");
        remove_timeout_entry(index);
        return;
    }
    remove_timeout_entry(index);
    main[kLogState] = reason;
    if (write_log_record(k.company, main, complement, k.nsu, k.logDate) != 0) FatalErrorExit(5);
    // A sale written timed out, its terminal not yet answered and its reversal not yet sent.
    if (main[kLogTrnCode] != kTimeoutSignOn) CrashPoint(kCrashSaleTimedOut);
    if (main[kLogTrnCode] == kTimeoutSignOn) {
        FailCompanyOf(reinterpret_cast<const char*>(main + kLogCompany));
    } else {
        uint16_t total = 0;
        if (build_unavailable_reply(b.reply, main, complement, &total)) send_pdv_reply(b.reply, total);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

bool reversal_owed(const uint8_t* mainRecord)
{
    return ReversalMti(mainRecord) != nullptr;
}

int marca_trn_cancelada(int index, PendingReversal* owed)
{
    TimeoutTable& t = PendingExchanges();
    if (index < 0 || index >= t.count) return 0;
    int result = 0;
    BankModule& b = Bank();
    LogRecordPair saved;
    std::memcpy(&saved, &b.requestLog, sizeof saved);
    const ExchangeKeys k = KeysOf(t.entries[index]);
    remove_timeout_entry(index);

    uint8_t* main = b.requestLog.main;
    uint8_t complement[kBankComplementSize] = {};
    if (read_log_record(k.company, main, complement, k.nsu, k.logDate) != 0) {
        AuditLogError("marca_trn_cancelada", __LINE__, "Erro na leitura da LOG * 5 *");
    } else if (main[kLogTrnCode] != 1 && main[kLogTrnCode] != 2 && main[kLogState] == kTrnSent) {
        std::memcpy(main + kLogResponseCode, "00", 2);
        main[kLogState] = kTrnCancelled;
        if (write_log_record(k.company, main, complement, k.nsu, k.logDate) != 0) FatalErrorExit(5);
        CrashPoint(kCrashSaleSuperseded);
        // Its answer, an approval maybe, will find no exchange: the reversal must go now, not
        // only at the next start-up.
        if (owed && reversal_owed(main)) {
            std::memset(owed, 0, sizeof *owed);
            std::memcpy(owed->company, k.company, 8);
            std::memcpy(owed->nsu, k.nsu, 6);
            std::memcpy(owed->mmdd, k.logDate, 4);
            result = 1;
        }
    }
    std::memcpy(&b.requestLog, &saved, sizeof saved);
    NV_MemWipe(&saved, sizeof saved);
    NV_MemWipe(complement, sizeof complement);
    return result;
}

void owe_reversal(const char* function, const char* company, const char* terminal, const char* nsu,
                 const char* mmdd)
{
    OweReversal(company, nsu, mmdd);
    char text[128];
    std::snprintf(text, sizeof text, "Desfazimento aguardando envio (E:%.8s PDV:%.8s NSU:%.6s)", company, terminal, nsu);
    WriteAuditAndMessage(kTraceId, function, __FILE__, __LINE__, text);
}

void reverse_or_owe(const char* function, const char* company, const char* terminal, const char* nsu,
                    const char* mmdd)
{
    bool owed = false;
    if (!send_reversal(nsu, company, mmdd, &owed) && owed) owe_reversal(function, company, terminal, nsu, mmdd);
}

int mark_then_reverse(const char* company, const char* nsu, const char* mmdd, uint8_t* main, uint8_t* complement,
                      uint8_t mark, const char* crashPoint, bool keepMark)
{
    const uint8_t before = main[kLogState];
    main[kLogState] = mark;
    if (write_log_record(company, main, complement, nsu, mmdd) != 0) {
        main[kLogState] = before;
        return -1;
    }
    CrashPoint(crashPoint);
    // send_reversal reads and builds in module-wide areas of its own.
    BankModule& b = Bank();
    LogRecordPair kept = b.requestLog;
    const int sent = send_reversal(nsu, company, mmdd);
    b.requestLog = kept;
    NV_MemWipe(&kept, sizeof kept);
    if (sent == 1) return 1;
    if (keepMark) {
        // The terminal was told its sale is undone: the mark stays with the card copy, and the
        // reversal goes at the next pass, or from the recovery after a stop.
        owe_reversal("mark_then_reverse", company, reinterpret_cast<const char*>(main + kLogTerminalId), nsu, mmdd);
        return 0;
    }
    main[kLogState] = before;
    write_log_record(company, main, complement, nsu, mmdd);
    return 0;
}

int send_reversal(const char* nsu, const char* companyCode, const char* logDate, bool* owed)
{
    if (owed) *owed = false;
    BankModule& b = Bank();
    char company[9] = {}, date[5] = {}, original[7] = {};
    std::memcpy(company, companyCode, 8);
    std::memcpy(date, logDate, 4);
    std::memcpy(original, nsu, 6);
    uint8_t* main = b.reversalLog.main;
    const int read = read_log_record(company, main, b.reversalLog.complement, original, date);
    if (read != 0) {
        if (!log_record_missing(read)) {
            char text[112];
            std::snprintf(text, sizeof text, "Erro %d na leitura da LOG: desfazimento nao enviado (E:%.8s NSU:%.6s)",
                          read, company, original);
            WriteAuditText('\0', text, kTraceId, "send_reversal", __FILE__, __LINE__);
            // Unread, the record may well owe its reversal.
            if (owed) *owed = true;
        }
        return 0;
    }
    const char* mti = ReversalMti(main);
    if (!mti) return 0;
    if (owed) *owed = true;

    int32_t index = -1;
    if (!find_company_entry(reinterpret_cast<const char*>(main + kLogCompany), &index) &&
        !open_company(reinterpret_cast<const char*>(main + kLogCompany), SignOnTerminalOfRecord(main), &index))
        return 0;
    // The opening may have read another record into the reversal's place.
    if (read_log_record(company, main, b.reversalLog.complement, original, date) != 0) return 0;

    char establishment[16] = {};
    std::memcpy(establishment, main + kLogEstablishment, 15);
    int existing = -1;
    const bool rearm = find_reversal_entry(original, establishment, &existing) != 0;
    if (!rearm && !timeout_table_has_room()) {
        WriteAuditText('\0', "Tabela de timeout cheia: desfazimento nao enviado", kTraceId, "send_reversal", __FILE__,
                       __LINE__);
        return 0;
    }
    CompanyTableEntry& entry = b.companies[index];
    std::memcpy(b.currentCnf, entry.cnf, kCompanyCnfSize);
    b.currentCompany = &entry;
    if (monta_msg_host(1, mti, b.hostRequest) != kIsoOk) return 0;
    char routing[kHostRoutingLength + 1];
    std::snprintf(routing, sizeof routing, "00%.6s", reinterpret_cast<const char*>(main + kLogNsu));
    const int sent = send_host_message(0, routing, b.hostRequest, host_message_length());
    DebugPrint("apos o envia_host");
    const uint16_t timeout = CompanyRecordAnswerTimeout(entry.cnf);
    if (!sent) {
        // The link refused it: not sent. An entry that awaits an earlier copy's answer sends it
        // again at its time-out; without one the caller keeps the reversal owed.
        if (!rearm) return 0;
        PendingExchanges().entries[existing].expiry = timeout_clock_now() + timeout;
        return 1;
    }
    CrashPoint(kCrashReversalSent);

    if (rearm) {
        PendingExchanges().entries[existing].expiry = timeout_clock_now() + timeout;
    } else {
        insert_timeout_entry(reinterpret_cast<const char*>(main + kLogTerminalId), original, timeout, company,
                             kTimeoutReversal, establishment, date, nullptr, nullptr, nullptr, nullptr, 0, 0);
    }
    return 1;
}

namespace {

// Sends the listed reversals; the ones that went leave the list (their time-out entries send them
// again until answered), the others stay for the next pass. report: audit each one not sent.
void SendListedReversals(bool report)
{
    int i = 0;
    while (i < PendingReversalCount()) {
        const PendingReversal r = *PendingReversalAt(i);
        bool owed = false;
        // Sent, or owed no more (the record is gone, or takes no reversal): off the list.
        if (send_reversal(r.nsu, r.company, r.mmdd, &owed) || !owed) {
            RemovePendingReversal(i);
            continue;
        }
        ++i;
        if (!report) continue;
        char text[96];
        std::snprintf(text, sizeof text, "Desfazimento pendente nao enviado (E:%.8s NSU:%.6s)", r.company, r.nsu);
        WriteAuditText('\0', text, kTraceId, "send_recovered_reversals", __FILE__, __LINE__);
    }
}

}  // namespace

void send_recovered_reversals()
{
    SendListedReversals(true);
}

void retry_owed_reversals()
{
    SendListedReversals(false);
}
