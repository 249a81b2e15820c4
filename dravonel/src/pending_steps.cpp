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

// Answers a table-load request with error 2 and closes a company's sign-on once its answer is in.
// Both paths work on the shared Bank() areas, the reply buffer and the answer's log record, so
// calls must not overlap.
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
    // Only a sent record whose company still waits for its sign-on goes further; a finished record
    // is left alone.
    if (!b.currentCompany || main[kLogState] != kTrnSent) return;
    int32_t index = -1;
    if (!find_company_entry(reinterpret_cast<const char*>(main + kLogCompany), &index) ||
        b.companies[index].state != kCompanySignOnSent)
        return;
    // Marked finished and logged before the parked requests run, so they start with the sign-on
    // already closed in the log.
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
    // Two digits become their number, "31" giving 31; a code such as "S2" gives 0xFF.
    reply[kReqMessageType] = digits ? uint8_t((code[0] - '0') * 10 + code[1] - '0') : 0xFF;
    reply[kReqTrnCode] = main[kLogTrnCode];
    std::memcpy(reply + kReqTerminalId, main + kLogTerminalId, 8);
    std::memcpy(reply + kReqTerminalNumber, main + kLogTerminalNumber, 3);
    reply[kReqKeyByte] = main[kLogKeyByte];
    std::memcpy(reply + kReqCompany, main + kLogCompany, 8);
    const size_t n = PutServiceField(reply + kReqHeaderSize, kBankReplyBufferSize - kReqHeaderSize, 'D', text,
                                     std::strlen(text));
    // Low byte first: 300 is stored as 44 and 1.
    reply[kReqVariableLength] = uint8_t(n & 0xFF);
    reply[kReqVariableLength + 1] = uint8_t(n >> 8);
    send_pdv_reply(reply, uint16_t(kReqHeaderSize + n));
}
