// company_steps_pending.cpp - stand-ins for the company and reply steps (company_steps.h) until
// the terminal-request unit exists. The table search, the error reply and the two sends do what
// the module needs of them; the opening and the sign-on refuse (no company is opened, no
// sign-on is sent).
#include "company_steps.h"

#include <cstring>

#include "bank_context.h"
#include "bank_utilities.h"
#include "interpdv.h"
#include "intercom.h"

int find_company_entry(const char* companyCode, int32_t* index)
{
    const BankModule& b = Bank();
    for (int32_t i = 0; companyCode && b.companies && i < b.companyCount; ++i) {
        if (std::memcmp(b.companies[i].companyCode, companyCode, 8) != 0) continue;
        if (index) *index = i;
        return b.companies[i].state;
    }
    return 0;
}

int abre_pdv(int32_t*, char* errorText)
{
    if (errorText) errorText[0] = 0;
    DebugPrint("abertura de empresa indisponivel");
    return 0;
}

void send_company_signon(CompanyTableEntry*)
{
    DebugPrint("sign-on indisponivel");
}

void build_error_reply(uint8_t result, const char* text, const char* code, uint16_t* total)
{
    BankModule& b = Bank();
    uint8_t* r = b.reply;
    const size_t n = std::strlen(text);
    std::memcpy(r, b.request, kReqHeaderSize);
    r[kReqMessageType] = result;
    size_t at = kReqHeaderSize;
    r[at++] = uint8_t(n + 1);
    r[at++] = 'D';
    std::memcpy(r + at, text, n);
    at += n;
    r[at++] = 86;
    r[at++] = 'H';
    std::memset(r + at, 0, 85);
    std::memcpy(r + at, code, 2);
    at += 85;
    const size_t variable = at - kReqHeaderSize;
    r[kReqVariableLength] = uint8_t(variable & 0xFF);
    r[kReqVariableLength + 1] = uint8_t(variable >> 8);
    *total = uint16_t(at);
}

void send_pdv_reply(uint8_t* reply, uint16_t total)
{
    const BankModule& b = Bank();
    if (b.savedCompany[0]) std::memcpy(reply + kReqCompany, b.savedCompany, 8);
    SendPdvMessageAndClear(reply, total);
}

void send_host_message(uint8_t kind, const char* routing, uint8_t* message, uint16_t length)
{
    envia_msg_host(kind, routing, message, length);
    std::memset(message, 0, length);
}
