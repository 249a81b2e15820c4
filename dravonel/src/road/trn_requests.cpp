// trn_requests.cpp - the transaction requests of the bank module and their parking (see
// trn_requests.h).
#include "trn_requests.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "advice_report.h"
#include "aux_routines.h"
#include "context.h"
#include "crash_point.h"
#include "crash_points.h"
#include "transaction_log.h"
#include "utilities.h"
#include "chip_precheck.h"
#include "chip_records.h"
#include "company_opening.h"
#include "pdv_reception.h"
#include "console_status.h"
#include "exchange_expiry.h"
#include "../messages/field_builders.h"
#include "../messages/montamsg.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "trn_parameters.h"
#include "host_load.h"
#include "last_requests.h"
#include "timeout_table.h"
#include "tlv_walker.h"

namespace {

void Answer(uint8_t result, const char* text, const char* code)
{
    uint16_t total = 0;
    build_error_reply(result, text, code, &total);
    send_pdv_reply(Bank().reply, total);
}

void AnswerUnavailable()
{
    Answer(83, "Servico indisp.", "S0");
}

void AnswerError(uint16_t error)
{
    if (error == kParamNoTable) {
        Answer(0xFF, "Nao ha tabela definida", "FF");
        return;
    }
    char text[kPdvTextSize];
    char code[3];
    MapErrorToPdvText(error, text, code);
    Answer(error == 19 ? 0 : 0xFF, text, code);
}

CompanyTableEntry* CompanyAt(int32_t index)
{
    BankModule& b = Bank();
    if (!b.companies || index < 0 || index >= b.companyCount) return nullptr;
    return &b.companies[index];
}

// The record fields every request starts with.
void PrepareRecords()
{
    BankModule& b = Bank();
    uint8_t* main = b.requestLog.main;
    const uint8_t* r = b.request;
    std::memset(&b.requestLog, 0, sizeof b.requestLog);
    main[kLogKeyByte] = r[kReqKeyByte];
    main[kLogTrnCode] = r[kReqTrnCode];
    main[kLogModuleId] = uint8_t(kBankModuleId);
    main[kLogState] = kTrnSent;
    std::memcpy(main + kLogTerminalNumber, r + kReqTerminalNumber, 3);
    std::memcpy(main + kLogCompany, r + kReqCompany, 8);
    main[kLogCompany + 8] = 0;
    std::memcpy(main + kLogTerminalId, r + kReqTerminalId, 8);
    main[kLogTerminalId + 8] = 0;
}

// Parks the request in hand for the company and terminal of its header.
void ParkRequest()
{
    BankModule& b = Bank();
    const char* company = reinterpret_cast<const char*>(b.request + kReqCompany);
    const char* terminal = reinterpret_cast<const char*>(b.request + kReqTerminalId);
    int32_t index = 0;
    const bool known = find_parked_request(company, terminal, &index);
    if (!known) {
        if (b.parkedCount >= kParkedRequestsMax) {
            AnswerUnavailable();
            return;
        }
        index = b.parkedCount++;
    }
    ParkedRequest& slot = b.parked[index];
    const uint32_t length = b.requestLength;
    if (slot.request) NV_MemFree(slot.request);
    slot.request = static_cast<uint8_t*>(NV_MemMalloc(length ? length : 1));
    if (!slot.request) {
        // A slot without a copy would never be released: it goes.
        remove_parked_request(index);
        AnswerUnavailable();
        return;
    }
    std::memcpy(slot.request, b.request, length);
    slot.length = length;
    std::memcpy(slot.companyCode, company, 8);
    std::memcpy(slot.terminalId, terminal, 8);
    std::memcpy(slot.savedCompany, b.savedCompany, sizeof slot.savedCompany);
    DebugPrint("Requisicao estacionada (%d)", int(b.parkedCount));
}

// Takes the parked request of the slot into the request buffer, with the company code its
// terminal sent, and removes the slot.
void TakeParked(int32_t index)
{
    BankModule& b = Bank();
    ParkedRequest& slot = b.parked[index];
    std::memset(b.request, 0, sizeof b.request);
    const uint32_t length = slot.length < sizeof b.request ? slot.length : uint32_t(sizeof b.request);
    std::memcpy(b.request, slot.request, length);
    b.requestLength = uint16_t(length);
    std::memcpy(b.savedCompany, slot.savedCompany, sizeof b.savedCompany);
    b.savedCompany[sizeof b.savedCompany - 1] = '\0';
    NV_MemFree(slot.request);
    slot.request = nullptr;
    remove_parked_request(index);
}

// Walks the parked requests of the company, taking each out and handing it to step. Each is
// answered under its own terminal's company code; the caller's saved code is put back after.
template <typename Step>
void WalkParked(const CompanyTableEntry& company, Step step)
{
    BankModule& b = Bank();
    char callerSaved[sizeof b.savedCompany];
    std::memcpy(callerSaved, b.savedCompany, sizeof callerSaved);
    for (int32_t i = 0; i < b.parkedCount;) {
        const ParkedRequest& slot = b.parked[i];
        if (std::memcmp(slot.companyCode, company.companyCode, 8) != 0 || !slot.request) {
            ++i;
            continue;
        }
        TakeParked(i);
        step();
    }
    std::memcpy(b.savedCompany, callerSaved, sizeof b.savedCompany);
}

// The first text of the variable part reads as the number 31.
bool AsksTableLoad()
{
    ValueCursor values(Bank().request, sizeof Bank().request);
    const std::string_view first = values.Next();
    char text[16] = {};
    std::memcpy(text, first.data(), first.size() < sizeof text - 1 ? first.size() : sizeof text - 1);
    return !first.empty() && AtoiN(text, sizeof text - 1) == 31;
}

// "ECHO:": the 20 characters after the first 6 of its value, packed into 10 bytes at offset 90.
void KeepEcho()
{
    ValueCursor values(Bank().request, sizeof Bank().request);
    std::string_view echo;
    if (!values.Tagged("ECHO:", 0, &echo) || echo.size() < 26) return;
    uint8_t bytes[10];
    if (hex_to_bytes_f(echo.data() + 6, 20, bytes) == 0) std::memcpy(Bank().requestLog.main + kLogEcho, bytes, 10);
}

// Logs the request in hand under its company and writes what the log allocated into the
// message's places; the log date (MMDD) into logDate. A failed insert ends the module. The request
// is then its terminal's last one in the log.
void InsertRecord(char logDate[5])
{
    BankModule& b = Bank();
    insert_request_log(reinterpret_cast<const char*>(b.request + kReqCompany), logDate);
    CrashPoint(kCrashRequestLoggedUnnoted);
    note_request_logged(b.request, logDate, reinterpret_cast<const char*>(b.requestLog.main + kLogNsu));
}

}  // namespace

bool request_is_terminal_service()
{
    const uint8_t code = Bank().request[kReqTrnCode];
    return code == 23 || code == 21 || (code == 240 && AsksTableLoad());
}

int find_parked_request(const char* companyCode, const char* terminalId, int32_t* index)
{
    const BankModule& b = Bank();
    for (int32_t i = 0; i < b.parkedCount && i < kParkedRequestSlots; ++i) {
        const ParkedRequest& slot = b.parked[i];
        if (std::memcmp(slot.companyCode, companyCode, 8) == 0 && std::memcmp(slot.terminalId, terminalId, 8) == 0) {
            if (index) *index = i;
            return 1;
        }
    }
    return 0;
}

void remove_parked_request(int32_t index)
{
    BankModule& b = Bank();
    if (index < 0 || index >= b.parkedCount) return;
    std::memmove(&b.parked[index], &b.parked[index + 1], size_t(b.parkedCount - index - 1) * sizeof(ParkedRequest));
    --b.parkedCount;
    std::memset(&b.parked[b.parkedCount], 0, sizeof(ParkedRequest));
}

void release_parked_requests(int32_t index)
{
    CompanyTableEntry* company = CompanyAt(index);
    if (!company) return;
    company->state = kCompanyReady;
    WalkParked(*company, [] {
        // A replay is handled like a fresh request.
        BankModule& b = Bank();
        format_today_ddmmyyyy(b.today);
        clear_request_work_areas();
        handle_trn_pdv();
    });
}

void fail_company_load(int32_t index)
{
    CompanyTableEntry* company = CompanyAt(index);
    if (!company) return;
    company->state = kCompanyNeedsSignOn;
    WalkParked(*company, [] { AnswerUnavailable(); });
}

uint16_t report_chip_refused(const uint8_t* request, char* workArea)
{
    (void)workArea;  // the report reads the parsed request itself
    BankModule& b = Bank();
    const RequestContext& c = b.context;
    size_t aidLength = 0;
    const char* aid = FindTlvTagHex(c.chipData, 0x84, &aidLength);
    const char* record = aid ? FindAidRecord(b.currentCompany, aid, int(aidLength)) : nullptr;
    // The advice report needs the application's record; the transaction is refused all the same,
    // so the logged record is settled refused "28" with or without the report (left as sent, the
    // restart would turn a refusal the terminal was told into an undone transaction).
    {
        uint8_t* main = b.requestLog.main;
        if (record) WriteAdviceOfflineLog(request, record, &b.context, main);
        main[kLogState] = kTrnFinished;
        std::memcpy(main + kLogResponseCode, "28", 2);
        // Rewritten where it was logged: its date is the day it was logged under.
        char date[9] = {};
        std::memcpy(date, main + kLogDate, 8);
        char card[20];
        PanFromTrack2(c.cardData, card);
        std::memset(main + kLogCard, 0, kLogCardWidth + 1);
        std::memcpy(main + kLogCard, card, std::strlen(card));
        NV_MemWipe(card, sizeof card);
        std::memset(main + kLogAmount, 0, 13);
        std::memcpy(main + kLogAmount, c.amount, strnlen(c.amount, 12));
        const CompanyTableEntry* company = b.currentCompany;
        if (company && company->establishment[0]) std::memcpy(main + kLogEstablishment, company->establishment, 16);
        char companyCode[9] = {};
        std::memcpy(companyCode, main + kLogCompany, 8);
        char nsu[7] = {};
        std::memcpy(nsu, main + kLogNsu, 6);
        const char mmdd[5] = {date[2], date[3], date[0], date[1], 0};
        if (write_log_record(companyCode, main, b.requestLog.complement, nsu, mmdd) != 0) FatalErrorExit(5);
    }
    DebugPrint("NEGADA_PELO_CHIP (ADVICE)");
    return 28;
}

void handle_trn_pdv()
{
    BankModule& b = Bank();
    PrepareRecords();
    const char* companyCode = reinterpret_cast<const char*>(b.request + kReqCompany);
    int32_t index = -1;
    int state = find_company_entry(companyCode, &index);
    bool signOn = false;
    if (!state) {
        if (!abre_pdv(&index, nullptr) || !CompanyAt(index)) {
            Answer(0xFF, "Nao existe conf.", "S5");
            return;
        }
        signOn = true;
    }
    CompanyTableEntry* company = CompanyAt(index);
    if (!company) return;
    if (state == kCompanyStateTwo || state == kCompanyNeedsSignOn) {
        send_company_signon(company);
        signOn = true;
    }
    if (signOn) {
        // The sign-on sets the state: 3 when its 0800 left, else 5 (no room to await it, or
        // not built), and then the request cannot wait for it.
        state = company->state;
        if (state != kCompanySignOnSent) {
            AnswerUnavailable();
            return;
        }
    }
    if (state == kCompanySignOnSent) {
        ParkRequest();
        return;
    }

    company->slot = uint16_t(b.request[kReqSlot] | b.request[kReqSlot + 1] << 8);
    b.currentCompany = company;
    if (company->cnf) std::memcpy(b.currentCnf, company->cnf, kCompanyCnfSize);
    else std::memset(b.currentCnf, 0, sizeof b.currentCnf);
    std::memset(b.currentNetworkCode, 0, sizeof b.currentNetworkCode);
    std::memcpy(b.currentNetworkCode, company->networkCode, sizeof b.currentNetworkCode);
    company->newReceiptClient = 0;

    const uint8_t code = b.request[kReqTrnCode];
    if (code == 23) {
        product_query();
        return;
    }
    if (code == 240 && AsksTableLoad()) {
        request_table_load();
        return;
    }
    if (code == 21) {
        chip_precheck();
        return;
    }
    uint8_t outCode = code;
    uint16_t result = GetTrnParameters(b.request, sizeof b.request, &outCode);
    uint8_t* main = b.requestLog.main;
    const bool chipRefused = main[kLogTrnCode] == kTrnChipRefused;
    const uint8_t templateCode = code == 18 ? outCode : code;
    if (result == 0 && !chipRefused) {
        const char text[2] = {char(templateCode), 0};
        result = monta_msg_host(0, text, b.hostRequest);
    }
    if (result != 0) {
        AnswerError(result);
        return;
    }
    // The exchange's entry is taken before anything is logged or sent: with no room to await the
    // answer the request is refused, and no request leaves without its entry. The NSU and the log
    // date are written into it once the record is logged.
    int entry = -1;
    if (!chipRefused) {
        const RequestContext& c = b.context;
        const uint16_t timeout = company->cnf ? uint16_t(company->cnf[16] | company->cnf[17] << 8) : 0;
        char terminal[9] = {};
        std::memcpy(terminal, b.request + kReqTerminalId, 8);
        if (!insert_timeout_entry(terminal, nullptr, timeout, company->companyCode, templateCode,
                                  company->establishment, nullptr, c.track1, b.savedCompany, c.chipRecordCode,
                                  c.cvmResults, c.pinPresent, uint32_t(company->infoCvmPdv))) {
            AnswerUnavailable();
            return;
        }
        entry = PendingExchanges().count - 1;
    }
    KeepEcho();
    if (protect_card_for_insert(main, b.requestLog.complement) != 0) {
        if (entry >= 0) remove_timeout_entry(entry);
        Answer(0xFF, "Falha interna", "FF");
        return;
    }
    char logDate[5] = {};
    InsertRecord(logDate);
    CrashPoint(kCrashSaleRecordInserted);

    if (chipRefused) {
        report_chip_refused(b.request, b.workText);
        AnswerError(28);
        return;
    }
    char nsu[7] = {};
    std::memcpy(nsu, main + kLogNsu, 6);
    if (b.build.field64) {
        char time[7] = {};
        std::memcpy(time, main + kLogTime, 6);
        if (write_field64_value(b.field64KeyPrefix, nsu, time) != 0) DebugPrint("campo 64 nao calculado");
    }
    TimeoutTableEntry& e = PendingExchanges().entries[entry];
    std::memcpy(e.nsu, nsu, sizeof e.nsu);
    std::memcpy(e.logDate, logDate, sizeof e.logDate);
    remember_unavailable_reply(&e, main, b.requestLog.complement);
    if (templateCode == 35 || templateCode == 54 || templateCode == 55 || templateCode == 58) {
        // While it awaits its answer no other cancellation of the same original goes.
        std::memcpy(e.cancelledNsu, main + kLogOriginalNsu, sizeof e.cancelledNsu);
        std::memcpy(e.cancelledDate, main + kLogOriginalDate, sizeof e.cancelledDate);
    }
    char routing[9];
    std::snprintf(routing, sizeof routing, "00%.6s", nsu);
    send_host_message(0, routing, b.hostRequest, b.build.length);
    DebugPrint("apos o envia_host");
    CrashPoint(kCrashSaleRequestSent);
}
