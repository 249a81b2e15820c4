// pending_steps.cpp - the named steps of units to come (see pending_steps.h).
#include "pending_steps.h"

#include "bank_context.h"
#include "bank_utilities.h"

void dispatch_pdv_request()
{
    DebugPrint("Requisicao do PDV tipo %u codigo %u", unsigned(Bank().request[kReqMessageType]),
               unsigned(Bank().request[kReqTrnCode]));
}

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

void expire_pending_exchanges(int64_t) {}

void fail_company_load(int32_t index)
{
    BankModule& b = Bank();
    if (index >= 0 && index < b.companyCount) b.companies[index].state = kCompanyNeedsSignOn;
}

int GenerateEmvFiles(CompanyTableEntry*)
{
    return 0;
}

void send_bin_list_to_core(CompanyTableEntry*) {}
