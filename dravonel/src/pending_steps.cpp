// pending_steps.cpp - the named steps of units to come (see pending_steps.h).
#include "pending_steps.h"

#include "bank_context.h"
#include "aux_routines.h"
#include "bank_utilities.h"
#include "company_opening.h"
#include "pdv_reception.h"
#include "bank_log.h"
#include "console_status.h"
#include "service_fields.h"
#include "trn_requests.h"

#include <cstring>

namespace {

void NotYet(const char* what)
{
    DebugPrint("%s do PDV codigo %u", what, unsigned(Bank().request[kReqTrnCode]));
}

}  // namespace

void TrataTrnDesfazimento()
{
    NotYet("Desfazimento");
}

void trata_confirmacao_pdv()
{
    NotYet("Confirmacao");
}

void trata_nao_confirmacao_pdv()
{
    NotYet("Nao confirmacao");
}

void resend_pending_transaction()
{
    NotYet("Reenvio de pendencia");
}

void reverse_pending_transaction()
{
    NotYet("Desfazimento de pendencia");
}

int GenerateEmvFiles(CompanyTableEntry*)
{
    return 0;
}

int EmvFileExists(const CompanyTableEntry*)
{
    return 1;
}

int ParamsEMV(const uint8_t* request, size_t size)
{
    const char* chip = FindRequestField(request, size, "DPCHIP:", 0);
    return chip && *chip ? -1 : 0;
}

void WriteAdviceOfflineLog(const uint8_t*, const char*, const char*, const uint8_t*) {}

namespace {

void AnswerUndefined()
{
    char text[kPdvTextSize];
    char code[3];
    MapErrorToPdvText(2, text, code);
    uint16_t total = 0;
    build_error_reply(0xFF, text, code, &total);
    send_pdv_reply(Bank().reply, total);
}

}  // namespace

void chip_precheck()
{
    AnswerUndefined();
}

void product_query()
{
    AnswerUndefined();
}

void request_table_load()
{
    AnswerUndefined();
}

int PegaCodigoGeVevo_TrataBit62(const uint8_t*, uint16_t)
{
    return 0;
}

void trata_resp_800()
{
    BankModule& b = Bank();
    uint8_t* main = b.answerLog.main;
    if (!b.currentCompany || main[kLogState] != kTrnSent) return;
    int32_t index = -1;
    if (!find_company_entry(reinterpret_cast<const char*>(main + kLogCompany), &index) ||
        b.companies[index].state != kCompanySignOnSent)
        return;
    main[kLogState] = kTrnFinished;
    char company[9] = {}, nsu[7] = {};
    std::memcpy(company, main + kLogCompany, 8);
    std::memcpy(nsu, main + kLogNsu, 6);
    if (write_log_record(company, main, b.answerLog.complement, nsu, b.answer.logDate) != 0) FatalErrorExit(5);
    if (std::memcmp(main + kLogResponseCode, "00", 2) == 0) release_parked_requests(index);
    else fail_company_load(index);
}

void reply_table_load_result(const char* code, const char* text, const uint8_t* main)
{
    uint8_t* reply = Bank().reply;
    std::memset(reply, 0, kReqHeaderSize);
    reply[kReqSlot] = main[kLogSlot];
    reply[kReqSlot + 1] = main[kLogSlot + 1];
    const bool digits = code[0] >= '0' && code[0] <= '9' && code[1] >= '0' && code[1] <= '9';
    reply[kReqMessageType] = digits ? uint8_t((code[0] - '0') * 10 + code[1] - '0') : 0xFF;
    reply[kReqTrnCode] = main[kLogTrnCode];
    std::memcpy(reply + kReqTerminalId, main + kLogTerminalId, 8);
    std::memcpy(reply + kReqTerminalNumber, main + kLogTerminalNumber, 3);
    reply[kReqKeyByte] = main[kLogKeyByte];
    std::memcpy(reply + kReqCompany, main + kLogCompany, 8);
    const size_t n = PutServiceField(reply + kReqHeaderSize, kBankReplyBufferSize - kReqHeaderSize, 'D', text,
                                     std::strlen(text));
    reply[kReqVariableLength] = uint8_t(n & 0xFF);
    reply[kReqVariableLength + 1] = uint8_t(n >> 8);
    send_pdv_reply(reply, uint16_t(kReqHeaderSize + n));
}

void BuildReceiptByProcessingCode() {}

void AddEstablishmentHeader(int) {}

uint16_t AddReceiptLine(const char* text, uint16_t length)
{
    HostAnswerState& a = Bank().answer;
    const uint16_t n = length < 40 ? length : 40;
    if (size_t(a.receiptLength) + n + 2 > sizeof a.receipt) return 0;
    a.receipt[a.receiptLength] = uint8_t(n + 1);
    a.receipt[a.receiptLength + 1] = 'I';
    std::memcpy(a.receipt + a.receiptLength + 2, text, n);
    a.receiptLength = uint16_t(a.receiptLength + n + 2);
    return n;
}
