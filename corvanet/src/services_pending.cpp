// services_pending.cpp - stand-ins for the services whose units are not part of the module yet:
// each refuses the request as an unknown transaction ("Transacao invalida"/"FF"). A unit that
// brings a service deletes its stand-in here.
#include <cstdio>
#include <cstring>

#include "pos_reply.h"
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

PENDING_SERVICE(ObtemParamConsultaBins)
PENDING_SERVICE(ObtemParamAvs)
PENDING_SERVICE(ObtemParamTrocaSenha)
PENDING_SERVICE(ObtemParametroConsultaProduto)
PENDING_SERVICE(ObtemParametroFrota)
PENDING_SERVICE(ObtemParamDebitoVista)
PENDING_SERVICE(ObtemParamDebitoPreDatado)
PENDING_SERVICE(ObtemParamConsultaDebito)
PENDING_SERVICE(ObtemParamDebitoParcelado)
PENDING_SERVICE(ObtemParamDebitoParceladoTipo)
