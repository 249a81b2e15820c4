// credit_services.h - the credit services of the dispatcher (transaction codes 16, 17, 48, 50, 56
// and 63, declared in transaction_services.h), the limit and instalment checks they share, the fee
// deduction of "TRAT:2", the consumer-credit code mapping of the plan services, and the steps
// that lay a company's acquirer configuration over its Terminal record.
//
// Request fields: the positional fields of the variable part, in order, each ended by a NUL;
// a field missing at the end of the request reads as empty. Nothing is read past the bytes
// received or past the variable-part length. Amounts, fees and instalments must be digits
// only: a value with anything else is refused as malformed ("Valor Invalido", "Valor taxa
// invalido", "Num.Parc. invalido", code "S4"), and codes 48 and 50 refuse instalments of more
// than 2 characters as code 56 does.
//
// Terminal record positions read (0-based): 44 credit allowed (48); 183-198 instalment limits
// (2 digits low, 2 digits high); 211-354 amount limits (12 digits minimum, 12 maximum).
//
// The brand code: with the card-brand table switched on (brand_table.h) the log record's 3-byte
// terminal-number field becomes '#' and the 16-bit little-endian brand code; replies built from
// such a record take the request's terminal number from the timeout entry instead.
//
// Steps of other units reached through CreditHooks: the Fininvest conversion of a credit into
// the private-label product (1 go on, possibly with another internal code; 0 refused with text
// and code). Until that unit comes the hook changes nothing and lets the request go on.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"

struct CompanyTableEntry;

// Refusal texts of the services.
inline constexpr char kTextInvalidAmount[] = "Valor Invalido";
inline constexpr char kTextInvalidCard[] = "Cartao invalido";
inline constexpr char kTextNetworkNotEnabled[] = "Vevo nao habilitada";
inline constexpr char kTextCardNeedsCvc2[] = "Cartao exige CVC2";
inline constexpr char kTextTrnNotEnabled[] = "Trans. nao habilitada";
inline constexpr char kTextAmountOutOfLimit[] = "Valor fora do limite";
inline constexpr char kTextInvalidFee[] = "Valor taxa invalido";
inline constexpr char kTextInvalidInstalments[] = "Num.Parc. invalido";
inline constexpr char kTextInvalidDate[] = "Data invalida";
inline constexpr char kTextInvalidInterest[] = "Juros invalido";
inline constexpr char kTextInvalidInstalmentValue[] = "Valor parcela invalido";
inline constexpr char kTextInvalidOperation[] = "Tipo operacao invalida";
inline constexpr char kTextInstalmentsOutOfLimit[] = "Parcelas fora do limite";
inline constexpr char kTextInstalmentsNoInterest[] = "Parc inval sem juros";
inline constexpr char kTextInstalmentsWithInterest[] = "Parc inval com juros";
inline constexpr char kCodeMalformed[] = "S4";
inline constexpr char kCodeBusinessRule[] = "S2";

// ----- helpers ----------------------------------------------------------------------------------
// 1 when the amount (right-aligned in 12 '0'-filled digits) is not zero and lies between the
// 12-digit texts minimum and maximum (compared as text).
int IsAmountInRange(const char* amount, const char* minimum, const char* maximum);
// 1 when low <= value <= high (2-digit numbers).
int IsWithinTwoDigitRange(int value, int low, int high);
// list 1 credit, 2 debit; field: 3 bytes (the log record's terminal-number field). 1 when the
// brand code was written, 0 when the field was left as it was.
int AppendBrandCode(int list, char* field, const char* cardNumber);
// The amount limits of the context's transaction code on the current Terminal record.
int CheckCreditAmountLimits();
// The instalment limits; 0 with the refusal text and "S2".
int CheckInstallmentLimits(char text[kRefusalTextSize], char code[3]);
// The "TRAT:2" fee deduction over the request (the amount becomes amount - fee for processing
// codes "003009" and "003900"); 0 when the fee is not smaller than the amount.
int ApplyFeeDeduction(const uint8_t* request, size_t length);
// Plan kind and sub-kind of a consumer-credit plan to its internal and transaction codes; 0 with
// "Tipo Operacao Invalido" / "Tipo Trn Invalido" and "S4".
int MapConsumerCreditCode(char planKind, char subKind, char text[kRefusalTextSize], uint8_t* internalCode,
                          uint8_t* transactionCode, char code[3]);

// ----- acquirer configuration over the Terminal record -----------------------------------------
// The credit block a Terminal record implies when there is no acquirer file.
void DeriveCreditBlockFromTerminal(CompanyTableEntry& entry);
// The credit and debit blocks of the entry's acquirer configuration onto its Terminal record.
void ApplyAcquirerConfigToTerminal(CompanyTableEntry& entry);
// The service-fee cap of a block (kind 1 credit, 2 debit) against the Terminal's values.
void SmallestServiceFeeLimit(CompanyTableEntry& entry, int kind);

// ----- hooks ------------------------------------------------------------------------------------
struct CreditHooks {
    // The Fininvest conversion after the chip rule: 1 go on (*internalCode may change), 0 refused.
    int (*convertCreditToFininvest)(uint8_t* internalCode, char text[kRefusalTextSize], char code[3]);
};
const CreditHooks& Credit();
// Null members keep the defaults; null puts the defaults back.
void SetCreditHooks(const CreditHooks* hooks);
