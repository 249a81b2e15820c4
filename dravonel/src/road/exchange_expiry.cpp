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
#include "host_load.h"
#include "kept_outcomes.h"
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

// A state still to write on the record: one awaiting its answer or its confirmation, or an approved
// cancellation finished at its answer that its terminal undid.
bool MarkStillToWrite(const uint8_t* main)
{
    const uint8_t state = main[kLogState];
    return state == kTrnSent || state == kTrnApproved || finished_at_its_answer(main);
}

// An approved cancellation (or one whose answer is still awaited on record, the host having approved
// it) that ends reversed: it gives back the original its approval marked.
bool GivesBackWhenReversed(const uint8_t* main)
{
    return MarkStillToWrite(main) && std::memcmp(main + kLogResponseCode, "00", 2) == 0 && reversal_owed(main);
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

void remember_unavailable_reply(TimeoutTableEntry* e, const uint8_t* main, const uint8_t* complement)
{
    e->trnCode = main[kLogTrnCode];
    std::memcpy(e->terminalNumber, main + kLogTerminalNumber, sizeof e->terminalNumber);
    e->keyByte = main[kLogKeyByte];
    e->chipFlag = main[kLogChipFlag];
    std::memcpy(e->productCode, complement + kCompProductCode, sizeof e->productCode);
}

void reply_unavailable_from_entry(const TimeoutTableEntry& e)
{
    if (!e.trnCode) return;  // nothing kept: no transaction of a terminal
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    main[kLogTrnCode] = e.trnCode;
    std::memcpy(main + kLogTerminalId, e.terminalId, 8);
    std::memcpy(main + kLogTerminalNumber, e.terminalNumber, sizeof e.terminalNumber);
    main[kLogKeyByte] = e.keyByte;
    std::memcpy(main + kLogCompany, e.companyCode, 8);
    main[kLogChipFlag] = e.chipFlag;
    std::memcpy(complement + kCompProductCode, e.productCode, sizeof e.productCode);
    uint16_t total = 0;
    BankModule& b = Bank();
    if (build_unavailable_reply(b.reply, main, complement, &total)) send_pdv_reply(b.reply, total);
}

void cancela_transacao(int index, uint8_t reason, bool* unread)
{
    if (unread) *unread = false;
    TimeoutTable& t = PendingExchanges();
    if (index < 0 || index >= t.count) return;
    BankModule& b = Bank();
    const TimeoutTableEntry& e = t.entries[index];
    const ExchangeKeys k = KeysOf(e);
    const uint8_t code = e.internalCode;
    std::memcpy(b.savedCompany, e.savedCompany, sizeof b.savedCompany);
    b.savedCompany[8] = '\0';

    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    const int read = read_log_record(k.company, main, complement, k.nsu, k.logDate);
    if (read != 0 && code != kTimeoutSignOn && !log_record_missing(read)) {
        // Unread is not missing: the sale times out all the same. Its terminal is answered as on
        // the ordinary road, and its time-out state is owed (with its reversal, when it takes one).
        const uint8_t trn = e.trnCode;
        const bool mayTakeReversal = (trn >= 32 && trn <= 63) || trn == 240 || trn == 73;
        char text[128];
        std::snprintf(text, sizeof text, "Erro %d na leitura da LOG * 3 *: %s (E:%.8s NSU:%.6s)", read,
                      mayTakeReversal ? "desfazimento devido" : "estado de timeout devido", k.company, k.nsu);
        AuditLogError("cancela_transacao", __LINE__, text);
        const TimeoutTableEntry kept = e;
        remove_timeout_entry(index);
        reply_unavailable_from_entry(kept);
        if (unread) *unread = true;
        return;
    }
    if (read != 0) {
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
    const TimeoutTableEntry& e = t.entries[index];
    const ExchangeKeys k = KeysOf(e);
    char terminal[9] = {};
    std::memcpy(terminal, e.terminalId, 8);
    const bool takesReversal = e.internalCode != kTimeoutSignOn && e.internalCode != kTableLoadTrnCode;
    remove_timeout_entry(index);

    uint8_t* main = b.requestLog.main;
    uint8_t complement[kBankComplementSize] = {};
    const int read = read_log_record(k.company, main, complement, k.nsu, k.logDate);
    if (read != 0 && log_record_missing(read)) {
        AuditLogError("marca_trn_cancelada", __LINE__, "Erro na leitura da LOG * 5 *");
    } else if (read != 0) {
        // Unread is not missing: the sale may have been approved, and its answer will find no
        // exchange. Its reversal is owed, its record to be written cancelled before it goes.
        char text[128];
        std::snprintf(text, sizeof text, "Erro %d na leitura da LOG * 5 *: desfazimento devido (E:%.8s NSU:%.6s)", read,
                      k.company, k.nsu);
        AuditLogError("marca_trn_cancelada", __LINE__, text);
        if (takesReversal)
            owe_reversal("marca_trn_cancelada", k.company, terminal, k.nsu, k.logDate, kTrnCancelled, false);
    } else if (main[kLogTrnCode] != 1 && main[kLogTrnCode] != 2 && main[kLogState] == kTrnSent) {
        std::memcpy(main + kLogResponseCode, "00", 2);
        main[kLogState] = kTrnCancelled;
        // Settled without a reversal to carry it, the card copy goes.
        if (!reversal_owed(main)) drop_card_copy(complement);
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

namespace {

// The audit trail and the operator told; true when the operator message was written.
bool TellOwed(const char* function, const PendingReversal& r, const char* what, bool audit = true)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s (E:%.8s PDV:%.8s NSU:%.6s)", what, r.company, r.terminal, r.nsu);
    if (audit) WriteAuditText('\0', text, kTraceId, function, __FILE__, __LINE__);
    return WriteOperatorMessage(text) == NV_SUCCESS;
}

const char kOwedText[] = "Desfazimento aguardando envio";
const char kOwedSentText[] = "Desfazimento pendente enviado";

// The operator hears that the reversal waits once, whoever finds it waiting.
void TellOwedOnce(const char* function, PendingReversal* r)
{
    if (r->reported == 1) return;
    // Marked once the message was written: one that could not be is tried again at a later pass
    // (the audit trail has it from the first try).
    const bool written = TellOwed(function, *r, kOwedText, r->reported == 0);
    r->reported = written ? 1 : 2;
}

// Seconds before a reversal that could not even be built (its company, its record) is tried again.
constexpr uint32_t kOwedRetrySeconds = 30;

}  // namespace

void owe_reversal(const char* function, const char* company, const char* terminal, const char* nsu,
                  const char* mmdd, uint8_t mark, bool tell)
{
    const int listed = OweReversalOf(company, nsu, mmdd, terminal, mark);
    if (listed < 0) {
        // No memory for the entry: the record keeps what is owed for the recovery.
        char text[112];
        std::snprintf(text, sizeof text, "Desfazimento nao listado para envio (E:%.8s NSU:%.6s)", company, nsu);
        WriteAuditText('\0', text, kTraceId, function, __FILE__, __LINE__);
        return;
    }
    PendingReversal* r = PendingReversalEntry(FindPendingReversal(company, nsu, mmdd));
    if (!r) return;
    if (!r->terminal[0] && terminal) std::memcpy(r->terminal, terminal, strnlen(terminal, 8));
    // A try made under the module mutex never waited for the link's room: the sender's first try,
    // which may wait, is due at its next pass.
    if (tell) TellOwedOnce(function, r);
}

void reverse_or_owe(const char* function, const char* company, const char* terminal, const char* nsu,
                    const char* mmdd)
{
    bool owed = false;
    if (!send_reversal(nsu, company, mmdd, &owed) && owed) owe_reversal(function, company, terminal, nsu, mmdd);
}

int mark_then_reverse(const char* company, const char* nsu, const char* mmdd, uint8_t* main, uint8_t* complement,
                      uint8_t mark, const char* crashPoint, bool oweUnwritten)
{
    const uint8_t before = main[kLogState];
    // An approved cancellation that ends reversed gives back the original its approval marked:
    // the give-back is kept before the decision is written, so that no stop between them loses it.
    const bool givesBack = GivesBackWhenReversed(main);
    char terminal[9] = {};
    std::memcpy(terminal, main + kLogTerminalId, 8);
    // The terminal's word on it is put on record first (listed with the state still to write, and
    // so journalled), then the give-back, then the decision: a kill at any step leaves the restart
    // the word, which it finishes (the mark written, the reversal sent, the original given back).
    const bool listedHere = givesBack && OweReversalOf(company, nsu, mmdd, terminal, mark) == 1;
    if (givesBack) {
        CrashPoint(kCrashGiveBackWordKept);
        keep_give_back(main, mmdd);
        CrashPoint(kCrashGiveBackKept);
    }
    main[kLogState] = mark;
    if (write_log_record(company, main, complement, nsu, mmdd) != 0) {
        main[kLogState] = before;
        // The decision stands although its record could not say so: the sender writes the mark
        // before it sends the reversal (the give-back goes at the passes).
        if (oweUnwritten) {
            owe_reversal("mark_then_reverse", company, terminal, nsu, mmdd, mark);
        } else if (givesBack) {
            forget_give_back(main, mmdd);
            if (listedHere) RemovePendingReversal(FindPendingReversal(company, nsu, mmdd));
        }
        return -1;
    }
    // The record says it now: the reversal goes from here (or is owed below), not from the list
    // (where this word, or the same word replayed by a restart, put it with its state to write).
    if (givesBack) {
        const int listed = FindPendingReversal(company, nsu, mmdd);
        if (listed >= 0 && PendingReversalAt(listed)->mark == mark) RemovePendingReversal(listed);
    }
    if (givesBack) {
        CrashPoint(kCrashGiveBackDecisionWritten);
        give_back_original(main, mmdd);
    }
    CrashPoint(crashPoint);
    // send_reversal reads and builds in module-wide areas of its own.
    BankModule& b = Bank();
    LogRecordPair kept = b.requestLog;
    bool owed = false;
    const int sent = send_reversal(nsu, company, mmdd, &owed);
    b.requestLog = kept;
    NV_MemWipe(&kept, sizeof kept);
    if (sent == 1) return 1;
    if (!owed) {
        // The transaction takes no reversal (or is gone): nothing owed, the record as it was.
        main[kLogState] = before;
        write_log_record(company, main, complement, nsu, mmdd);
        return 0;
    }
    // The record keeps its mark with the card copy: the reversal is owed, sent by the paced sender
    // (or by the recovery after a stop), and the host's probe hears "78" meanwhile.
    owe_reversal("mark_then_reverse", company, terminal, nsu, mmdd);
    return 0;
}

namespace {

// A reversal built in the host message buffer, and what its time-out entry needs once it went.
struct PreparedReversal {
    char company[9];
    char date[5];
    char original[7];
    char terminal[9];
    char establishment[16];
    char routing[kHostRoutingLength + 1];
    uint16_t length;
    uint16_t timeout;   // the company's answer time-out (0 when the company is not known)
    int existing;       // the reversal entry that awaits an earlier copy's answer, or -1
};

enum class Prepared {
    Built,     // in the host message buffer
    NotOwed,   // the transaction takes no reversal, is not there, or its reversal was answered
    NotNow,    // owed and not built (unread record, no company, no room, no build)
};

// Whether the record still owes its reversal: timed out, cancelled or reversed on request and not
// answered (the card copy kept), or still sent or approved with the state of the decision still
// to write (mark).
bool StillOwes(const uint8_t* main, const uint8_t* complement, uint8_t mark)
{
    const uint8_t state = main[kLogState];
    if (mark && MarkStillToWrite(main)) return true;
    return (state == kTrnTimedOut || state == kTrnCancelled || state == kTrnReversedOnRequest) &&
           !reversal_answered(main, complement);
}

// A record still sent (1) or approved (2) takes the state of the decision (mark): a time-out's
// state as the watchdog writes it, a sent sale cancelled as a superseded one is. False when the
// log did not take it (the record as it was, the audit trail told).
bool WriteMark(const PreparedReversal* p, uint8_t* main, uint8_t* complement, uint8_t mark)
{
    const uint8_t before = main[kLogState];
    if (!MarkStillToWrite(main)) return true;
    if (before == kTrnSent && mark != kTrnTimedOut) std::memcpy(main + kLogResponseCode, "00", 2);
    // An approved cancellation's word kept before its give-back was (a kill between them): the
    // give-back is kept before the decision is written, and done once it is. One the record still
    // shows awaiting its answer (the start-up's cancellation of what was in flight) marked nothing.
    const bool givesBack = before != kTrnSent && GivesBackWhenReversed(main);
    if (givesBack) keep_give_back(main, p->date);
    main[kLogState] = mark;
    if (write_log_record(p->company, main, complement, p->original, p->date) == 0) {
        if (givesBack) {
            // What the give-back does (a word of the sale's terminal kept under the mark) reads
            // and sends in the module's areas: the record in hand is kept across it.
            LogRecordPair kept;
            std::memcpy(kept.main, main, sizeof kept.main);
            std::memcpy(kept.complement, complement, sizeof kept.complement);
            give_back_original(kept.main, p->date);
            std::memcpy(main, kept.main, sizeof kept.main);
            std::memcpy(complement, kept.complement, sizeof kept.complement);
            NV_MemWipe(&kept, sizeof kept);
        }
        return true;
    }
    main[kLogState] = before;
    char text[112];
    std::snprintf(text, sizeof text, "Erro ao gravar Log: desfazimento aguarda a marca (E:%.8s NSU:%.6s)", p->company,
                  p->original);
    WriteAuditText('\0', text, kTraceId, "send_reversal", __FILE__, __LINE__);
    return false;
}

// Reads the logged transaction (company, NSU, MMDD) and builds its reversal. With mark, a record
// still sent (1) or approved (2) is first written with that state (a sent one cancelled with
// response code "00"), the card copy kept; a mark that cannot be written sends nothing yet. A
// record whose reversal was answered builds nothing; listed, neither does one that no longer owes
// its reversal (confirmed since, never marked): it leaves the pending list, and the audit trail
// says why.
Prepared PrepareReversal(const char* nsu, const char* companyCode, const char* logDate, uint8_t mark, bool listed,
                         PreparedReversal* p)
{
    BankModule& b = Bank();
    std::memset(p, 0, sizeof *p);
    p->existing = -1;
    std::memcpy(p->company, companyCode, 8);
    std::memcpy(p->date, logDate, 4);
    std::memcpy(p->original, nsu, 6);
    uint8_t* main = b.reversalLog.main;
    uint8_t* complement = b.reversalLog.complement;
    const int read = read_log_record(p->company, main, complement, p->original, p->date);
    if (read != 0) {
        if (log_record_missing(read)) return Prepared::NotOwed;
        char text[112];
        std::snprintf(text, sizeof text, "Erro %d na leitura da LOG: desfazimento nao enviado (E:%.8s NSU:%.6s)",
                      read, p->company, p->original);
        WriteAuditText('\0', text, kTraceId, "send_reversal", __FILE__, __LINE__);
        // Unread, the record may well owe its reversal.
        return Prepared::NotNow;
    }
    const char* mti = ReversalMti(main);
    if (!mti) {
        // It takes no reversal, but a state still to write is written, as its own road would have
        // written it (settled cancelled or reversed, without the card copy no reversal carries);
        // one the log does not take yet waits.
        if (mark == kTrnCancelled || mark == kTrnReversedOnRequest) drop_card_copy(complement);
        if (mark && !WriteMark(p, main, complement, mark)) return Prepared::NotNow;
        return Prepared::NotOwed;
    }
    // A reversal already answered owes nothing, whoever asks; one listed goes only while its
    // record still owes it.
    if (listed ? !StillOwes(main, complement, mark) : reversal_answered(main, complement)) {
        if (listed) {
            char text[128];
            std::snprintf(text, sizeof text, "Desfazimento nao mais devido (E:%.8s NSU:%.6s Estado:%u): retirado da lista",
                          p->company, p->original, unsigned(main[kLogState]));
            WriteAuditText('\0', text, kTraceId, "send_owed_reversals", __FILE__, __LINE__);
        }
        return Prepared::NotOwed;
    }
    // Sent without its state, its answer could not settle it and a restart would send it again: it
    // waits until the log takes the state (kept in the journal meanwhile).
    if (mark && !WriteMark(p, main, complement, mark)) return Prepared::NotNow;
    std::memcpy(p->terminal, main + kLogTerminalId, 8);

    int32_t index = -1;
    if (!find_company_entry(reinterpret_cast<const char*>(main + kLogCompany), &index) &&
        !open_company(reinterpret_cast<const char*>(main + kLogCompany), SignOnTerminalOfRecord(main), &index))
        return Prepared::NotNow;
    // The opening may have read another record into the reversal's place.
    if (read_log_record(p->company, main, complement, p->original, p->date) != 0) return Prepared::NotNow;

    std::memcpy(p->establishment, main + kLogEstablishment, 15);
    const bool rearm = find_reversal_entry(p->original, p->establishment, &p->existing) != 0;
    if (!rearm) p->existing = -1;
    CompanyTableEntry& entry = b.companies[index];
    p->timeout = CompanyRecordAnswerTimeout(entry.cnf);
    if (!rearm && !reversal_entry_has_room()) {
        WriteAuditText('\0', "Tabela de timeout cheia: desfazimento nao enviado", kTraceId, "send_reversal", __FILE__,
                       __LINE__);
        return Prepared::NotNow;
    }
    std::memcpy(b.currentCnf, entry.cnf, kCompanyCnfSize);
    b.currentCompany = &entry;
    if (monta_msg_host(1, mti, b.hostRequest) != kIsoOk) return Prepared::NotNow;
    std::snprintf(p->routing, sizeof p->routing, "00%.6s", reinterpret_cast<const char*>(main + kLogNsu));
    p->length = host_message_length();
    return Prepared::Built;
}

// The reversal's entry awaits its answer: armed anew, or added (true when added).
bool ArmReversalEntry(const PreparedReversal& p)
{
    int existing = -1;
    if (find_reversal_entry(p.original, p.establishment, &existing)) {
        PendingExchanges().entries[existing].expiry = timeout_clock_now() + p.timeout;
        return false;
    }
    insert_timeout_entry(p.terminal, p.original, p.timeout, p.company, kTimeoutReversal, p.establishment, p.date,
                         nullptr, nullptr, nullptr, nullptr, 0, 0);
    return true;
}

// The link took the reversal: its entry awaits the answer (armed anew, or added).
void ReversalTaken(const PreparedReversal& p)
{
    CrashPoint(kCrashReversalSent);
    ArmReversalEntry(p);
}

}  // namespace

int send_reversal(const char* nsu, const char* companyCode, const char* logDate, bool* owed)
{
    if (owed) *owed = false;
    PreparedReversal p;
    const Prepared got = PrepareReversal(nsu, companyCode, logDate, 0, false, &p);
    if (got == Prepared::NotOwed) return 0;
    if (owed) *owed = true;
    if (got == Prepared::NotNow) return 0;
    const int sent = send_host_message_quiet(0, p.routing, Bank().hostRequest, p.length);
    DebugPrint("apos o envia_host");
    if (!sent) {
        // The link refused it: not sent. An entry that awaits an earlier copy's answer sends it
        // again at its time-out; without one the caller keeps the reversal owed.
        if (p.existing < 0) return 0;
        PendingExchanges().entries[p.existing].expiry = timeout_clock_now() + p.timeout;
        return 1;
    }
    ReversalTaken(p);
    return 1;
}

namespace {

// The reversals listed: one step of send_owed_reversals.
int SendOwedReversalList()
{
    for (;;) {
        PreparedReversal p;
        uint8_t frame[kBankHostBufferSize];
        MessageFieldList fields;
        PendingReversal listed;
        bool added = false;
        {
            BankMutexHold hold;
            const uint32_t now = timeout_clock_now();
            int i = 0;
            while (i < PendingReversalCount() && PendingReversalAt(i)->nextTry > now) ++i;
            if (i >= PendingReversalCount()) return 0;
            listed = *PendingReversalAt(i);
            const Prepared got = PrepareReversal(listed.nsu, listed.company, listed.mmdd, listed.mark, true, &p);
            // The preparation may have read or opened: the entry is found again by its keys.
            const int at = FindPendingReversal(listed.company, listed.nsu, listed.mmdd);
            PendingReversal* r = PendingReversalEntry(at);
            if (!r) continue;
            if (got == Prepared::NotOwed) {
                RemovePendingReversal(at);
                continue;
            }
            if (got == Prepared::Built) PendingMarkDone(r);  // written
            r->nextTry = now + (p.timeout ? p.timeout : kOwedRetrySeconds);
            if (got == Prepared::NotNow) {
                // Not built: it is told it waits, once, and tried at its next turn.
                TellOwedOnce("send_owed_reversals", r);
                continue;
            }
            // Its 0420 went already and its answer interval runs (a start sent it from the journal
            // before its day could be walked, which lists it again): its entry sends it again at its
            // time-out, not now.
            if (p.existing >= 0) {
                const uint32_t expiry = PendingExchanges().entries[p.existing].expiry;
                if (expiry > now && expiry - now <= p.timeout) {
                    NV_MemWipe(Bank().hostRequest, p.length);
                    if (r->reported) TellOwed("send_owed_reversals", *r, kOwedSentText);
                    RemovePendingReversal(at);
                    continue;
                }
            }
            BankModule& b = Bank();
            std::memcpy(frame, b.hostRequest, p.length);
            NV_MemWipe(b.hostRequest, p.length);
            GetMessageFieldList(1, &fields);
            // Armed before the send: the answer may come before the mutex is taken again, and
            // must find its entry.
            added = ArmReversalEntry(p);
        }
        // The link may wait for room before it refuses: the module mutex is not held meanwhile.
        const int sent = send_host_message_quiet(0, p.routing, frame, p.length, &fields, true);
        BankMutexHold hold;
        if (!sent && added) {
            // Not sent: the entry armed for it goes (an earlier copy's entry stays armed).
            int index = -1;
            if (find_reversal_entry(p.original, p.establishment, &index)) remove_timeout_entry(index);
        }
        if (!sent) {
            // The link is down: the others would wait too. Each reversal waiting and not told yet
            // is told now, once.
            for (int i = 0; i < PendingReversalCount(); ++i) TellOwedOnce("send_owed_reversals", PendingReversalEntry(i));
            return 1;
        }
        CrashPoint(kCrashReversalSent);
        const int at = FindPendingReversal(listed.company, listed.nsu, listed.mmdd);
        if (PendingReversal* r = PendingReversalEntry(at)) {
            if (r->reported) TellOwed("send_owed_reversals", *r, kOwedSentText);
            RemovePendingReversal(at);
        }
    }
}

// A non-confirmation's 0202 that the link did not take, as built, with its record's keys.
struct OwedConfirmation {
    char company[9];
    char nsu[7];
    char mmdd[5];
    char terminal[9];
    char routing[kHostRoutingLength + 1];
    uint8_t frame[kBankHostBufferSize];
    uint16_t length;
    MessageFieldList fields;
    uint8_t reported;
    uint32_t nextTry;
};

constexpr int kOwedConfirmationsMax = 64;
OwedConfirmation* g_owedConfirmations[kOwedConfirmationsMax];
int g_owedConfirmationCount = 0;

void DropOwedConfirmation(int index)
{
    NV_MemWipe(g_owedConfirmations[index], sizeof(OwedConfirmation));
    NV_MemFree(g_owedConfirmations[index]);
    for (int i = index; i + 1 < g_owedConfirmationCount; ++i) g_owedConfirmations[i] = g_owedConfirmations[i + 1];
    g_owedConfirmations[--g_owedConfirmationCount] = nullptr;
}

int FindOwedConfirmation(const char* company, const char* nsu, const char* mmdd)
{
    for (int i = 0; i < g_owedConfirmationCount; ++i) {
        const OwedConfirmation& o = *g_owedConfirmations[i];
        if (std::memcmp(o.company, company, 8) == 0 && std::memcmp(o.nsu, nsu, 6) == 0 &&
            std::memcmp(o.mmdd, mmdd, 4) == 0)
            return i;
    }
    return -1;
}

void TellConfirmation(const char* function, const OwedConfirmation& o, const char* what)
{
    PendingReversal r = {};
    std::memcpy(r.company, o.company, 8);
    std::memcpy(r.nsu, o.nsu, 6);
    std::memcpy(r.terminal, o.terminal, 8);
    TellOwed(function, r, what);
}

// The record still waits for its 0202: cancelled with its card copy kept (the copy goes once the
// 0202 went).
bool ConfirmationStillOwed(const OwedConfirmation& o)
{
    uint8_t* main = Bank().reversalLog.main;
    uint8_t* complement = Bank().reversalLog.complement;
    const int read = read_log_record(o.company, main, complement, o.nsu, o.mmdd);
    if (read != 0 && !log_record_missing(read)) return true;  // unread: it may well
    return read == 0 && main[kLogState] == kTrnCancelled && !reversal_answered(main, complement);
}

// The 0202 went: the record's card copy goes with it.
void ConfirmationSettled(const OwedConfirmation& o)
{
    uint8_t* main = Bank().reversalLog.main;
    uint8_t* complement = Bank().reversalLog.complement;
    if (read_log_record(o.company, main, complement, o.nsu, o.mmdd) != 0 || main[kLogState] != kTrnCancelled) return;
    drop_card_copy(complement);
    write_log_record(o.company, main, complement, o.nsu, o.mmdd);
}

// The non-confirmations owed: one step of send_owed_reversals, with the same pace and the same
// stop at the link's first refusal.
int SendOwedConfirmations()
{
    for (;;) {
        uint8_t frame[kBankHostBufferSize];
        char routing[kHostRoutingLength + 1];
        MessageFieldList fields;
        uint16_t length = 0;
        char company[9], nsu[7], mmdd[5];
        {
            BankMutexHold hold;
            const uint32_t now = timeout_clock_now();
            int i = 0;
            while (i < g_owedConfirmationCount && g_owedConfirmations[i]->nextTry > now) ++i;
            if (i >= g_owedConfirmationCount) return 0;
            OwedConfirmation& o = *g_owedConfirmations[i];
            if (!ConfirmationStillOwed(o)) {
                char text[128];
                std::snprintf(text, sizeof text, "Confirmacao nao mais devida (E:%.8s NSU:%.6s): retirada da lista",
                              o.company, o.nsu);
                WriteAuditText('\0', text, kTraceId, "send_owed_reversals", __FILE__, __LINE__);
                DropOwedConfirmation(i);
                continue;
            }
            o.nextTry = now + kOwedRetrySeconds;
            std::memcpy(frame, o.frame, o.length);
            length = o.length;
            std::memcpy(routing, o.routing, sizeof routing);
            fields = o.fields;
            std::memcpy(company, o.company, sizeof company);
            std::memcpy(nsu, o.nsu, sizeof nsu);
            std::memcpy(mmdd, o.mmdd, sizeof mmdd);
        }
        // The link may wait for room before it refuses: the module mutex is not held meanwhile.
        const int sent = send_host_message_quiet(1, routing, frame, length, &fields, true);
        BankMutexHold hold;
        const int at = FindOwedConfirmation(company, nsu, mmdd);
        if (!sent) {
            if (at >= 0 && !g_owedConfirmations[at]->reported) {
                g_owedConfirmations[at]->reported = 1;
                TellConfirmation("send_owed_reversals", *g_owedConfirmations[at], kOwedText);
            }
            return 1;
        }
        if (at < 0) continue;
        ConfirmationSettled(*g_owedConfirmations[at]);
        if (g_owedConfirmations[at]->reported)
            TellConfirmation("send_owed_reversals", *g_owedConfirmations[at], kOwedSentText);
        DropOwedConfirmation(at);
    }
}

}  // namespace

int owe_confirmation(const char* company, const char* nsu, const char* mmdd, const char* terminal,
                     const char* routing, const uint8_t* frame, uint16_t length, const MessageFieldList& fields)
{
    if (FindOwedConfirmation(company, nsu, mmdd) >= 0) return 1;
    if (g_owedConfirmationCount >= kOwedConfirmationsMax || length > kBankHostBufferSize) return 0;
    auto* o = static_cast<OwedConfirmation*>(NV_MemMallocZero(sizeof(OwedConfirmation)));
    if (!o) return 0;
    std::memcpy(o->company, company, 8);
    std::memcpy(o->nsu, nsu, 6);
    std::memcpy(o->mmdd, mmdd, 4);
    std::memcpy(o->terminal, terminal, strnlen(terminal, 8));
    std::memcpy(o->routing, routing, kHostRoutingLength);
    std::memcpy(o->frame, frame, length);
    o->length = length;
    o->fields = fields;
    o->reported = 1;
    g_owedConfirmations[g_owedConfirmationCount++] = o;
    TellConfirmation("trata_nao_confirmacao_pdv", *o, kOwedText);
    return 1;
}

int OwedConfirmationCount()
{
    return g_owedConfirmationCount;
}

void ClearOwedConfirmationsForTest()
{
    while (g_owedConfirmationCount > 0) DropOwedConfirmation(g_owedConfirmationCount - 1);
}

int send_owed_reversals()
{
    if (SendOwedReversalList()) return 1;
    return SendOwedConfirmations();
}
