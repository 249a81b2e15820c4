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
