// pending_steps.cpp - the named steps of units to come (see pending_steps.h).
#include "pending_steps.h"

#include "bank_context.h"
#include "bank_utilities.h"

void handle_trn_pdv()
{
    DebugPrint("Transacao do PDV codigo %u", unsigned(Bank().request[kReqTrnCode]));
}

void release_parked_requests(int32_t index)
{
    BankModule& b = Bank();
    if (index >= 0 && index < b.companyCount) b.companies[index].state = kCompanyReady;
}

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

void fail_company_load(int32_t index)
{
    BankModule& b = Bank();
    if (index >= 0 && index < b.companyCount) b.companies[index].state = kCompanyNeedsSignOn;
}

int GenerateEmvFiles(CompanyTableEntry*)
{
    return 0;
}
