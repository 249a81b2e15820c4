// pending_steps.cpp - the named steps of units to come (see pending_steps.h).
#include "pending_steps.h"

#include "bank_context.h"
#include "aux_routines.h"
#include "bank_utilities.h"
#include "company_steps.h"

void dispatch_pdv_request()
{
    DebugPrint("Requisicao do PDV tipo %u codigo %u", unsigned(Bank().request[kReqMessageType]),
               unsigned(Bank().request[kReqTrnCode]));
}

void trata_msg_host(const uint8_t*, uint16_t length)
{
    DebugPrint("Mensagem do host (%u bytes)", unsigned(length));
}

void expire_pending_exchanges(int64_t) {}

int GenerateEmvFiles(CompanyTableEntry*)
{
    return 0;
}

void send_bin_list_to_core(CompanyTableEntry*) {}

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
