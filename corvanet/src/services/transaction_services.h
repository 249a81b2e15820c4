// transaction_services.h - the services of the transaction dispatcher (transaction_dispatcher.h):
// one function per transaction code of a terminal's request.
//
// The service contract: the request as received (the 30-byte header and the variable part of
// NUL-separated "TAG:value" texts; length is the number of bytes received, never read past),
// the refusal text (at most 33 characters) and the 2-character code for the terminal, and the
// internal transaction code whose host request is to be built (the dispatcher presets it to the
// request's transaction code). 1: go on (the service filled the transaction context and the log
// record in preparation); 0: refused with text and code. The BIN query (21), the fuel product
// query (23), the administrative (240) and the bar-code services (242) answer the terminal
// themselves and return 1; the request road then ends.
//
// Thread-safety: the services run under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"

typedef int (*TransactionService)(const uint8_t* request, size_t length, char text[kRefusalTextSize],
                                  char code[3], uint8_t* internalCode);

#define CORVANET_SERVICE(name) \
    int name(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)

// Credit.
CORVANET_SERVICE(ObtemParamCreditoVista);         // 16 swiped
CORVANET_SERVICE(ObtemParamCreditoDigitado);      // 17 keyed
CORVANET_SERVICE(ObtemParamCreditoTaxa);          // 48 instalments and service fee
CORVANET_SERVICE(ObtemParamCreditoTaxaDigitado);  // 50 keyed, instalments
CORVANET_SERVICE(ObtemParamCredito);              // 56 by operation and plan type
CORVANET_SERVICE(ObtemParamConsultaCredito);      // 63 processing code "300010"
// Pre-authorisation family, chosen by the first character of the variable part.
CORVANET_SERVICE(ObtemParamPreAutorizacao);       // 18
// BIN query and service-1 replies.
CORVANET_SERVICE(ObtemParamConsultaBins);         // 21 (answers the terminal itself)
CORVANET_SERVICE(ObtemParamAvs);                  // 22 address verification, "393000"
CORVANET_SERVICE(ObtemParamTrocaSenha);           // 109 PIN change of a chip card
// Fleet and fuel control.
CORVANET_SERVICE(ObtemParametroConsultaProduto);  // 23 (answers the terminal itself)
CORVANET_SERVICE(ObtemParametroFrota);            // 32 with "FUELCTRL:1"
// Debit, voucher, cash-back.
CORVANET_SERVICE(ObtemParamDebitoVista);          // 32
CORVANET_SERVICE(ObtemParamDebitoPreDatado);      // 34
CORVANET_SERVICE(ObtemParamConsultaDebito);       // 39 "300020"
CORVANET_SERVICE(ObtemParamDebitoParcelado);      // 40 "173000"
CORVANET_SERVICE(ObtemParamDebitoParceladoTipo);  // 42, sent as 40
// Cancellations.
CORVANET_SERVICE(ObtemParamCancelamentoDebito);           // 35
CORVANET_SERVICE(ObtemParamCancelamentoCredito);          // 54 "200030"
CORVANET_SERVICE(ObtemParamCancelamentoCreditoDigitado);  // 55 "200030"
CORVANET_SERVICE(ObtemParamCancelamentoPorNsu);           // 58 "200030"
CORVANET_SERVICE(ObtemParamCancelamentoCrediario);        // 175, from the consumer-credit menu of 240
// Administrative services by sub-code (answers the terminal itself or builds a request).
CORVANET_SERVICE(ObtemParamAdministrativo);       // 240
// Bar-code and bill-payment services by sub-code.
CORVANET_SERVICE(ObtemParamCodigoBarras);         // 242
