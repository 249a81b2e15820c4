// pending_steps.cpp - the named steps of units to come (see pending_steps.h).
#include "pending_steps.h"

#include "bank_context.h"
#include "aux_routines.h"
#include "bank_utilities.h"
#include "company_opening.h"
#include "pdv_reception.h"

void trata_msg_host(const uint8_t*, uint16_t length)
{
    DebugPrint("Mensagem do host (%u bytes)", unsigned(length));
}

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

