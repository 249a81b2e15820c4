// services_pending.cpp - stand-ins for the services whose units are not part of the module yet:
// each refuses the request as an unknown transaction ("Transacao invalida"/"FF"). A unit that
// brings a service deletes its stand-in here.
#include <cstdio>
#include <cstring>

#include "pos_reply.h"
#include "reprint_service.h"
#include "transaction_services.h"

namespace {

int NotAvailable(char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    std::snprintf(text, kRefusalTextSize, "%s", kTextInvalidTransaction);
    std::memcpy(code, kCodeRefused, 3);
    if (internalCode) *internalCode = 0;
    return 0;
}

}  // namespace

#define PENDING_SERVICE(name)                                \
    CORVANET_SERVICE(name)                                   \
    {                                                        \
        (void)request;                                       \
        (void)length;                                        \
        return NotAvailable(text, code, internalCode);       \
    }

PENDING_SERVICE(ObtemParamCodigoBarras)

// Stand-in of the receipt reprint (sub-code 26 of 240) until its unit comes.
int TrataReimpressaoCupom(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3])
{
    (void)request;
    (void)length;
    return NotAvailable(text, code, nullptr);
}
