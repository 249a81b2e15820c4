// debit_services.h - the debit services of the dispatcher (declared in transaction_services.h):
// the debit sale with its voucher and cash-back variants (32), the pre-dated debit (34), the
// instalment debit (40, and 42 with an instalment type), the debit instalment query (39); the
// cash-back checks; and the establishment's pre-dated dates (the dates the debit BIN query
// announces), refreshed on every day change.
//
// Request fields as in service_fields.h. Amounts, down payments, instalments and dates must be
// digits: a value with anything else is refused as malformed ("S4"), as a value that is too long
// is; nothing is copied past its context field.
//
// Terminal record positions read (0-based): 42 voucher allowed; 159-162 cash maximum (whole currency units); 203-206 instalment bounds of
// 40/42; 207-210 of 39; amount limits (12-digit minimum, 12-digit maximum) 355 debit sale, 403
// pre-dated, 427 voucher, 451 instalment debit, 475 code 39, 579 purchase of a cash-back sale;
// 547-548 and 549-550 the days of the pre-dated window.
//
// Audit texts (kind 'E'): "Voucher nao habilitada" and "Debito nao habilitada"
// (ObtemParamDebitoVista), "CashBack nao habilitado" (TrataCompreSaque).
//
// Dates are local dates of the module's clock (module_config.h NowSeconds).
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"

struct CompanyTableEntry;
struct PreDatedDates;

// Refusal texts of the debit services.
inline constexpr char kTextOperationNotAllowed[] = "Operacao nao permitida";
inline constexpr char kTextCashOutOfLimit[] = "Saque fora do limite";
inline constexpr char kTextInvalidLaunchDate[] = "Data lanc. invalido";
inline constexpr char kTextPreDateOutOfLimit[] = "Data pre fora do limite";
inline constexpr char kTextInvalidDownPayment[] = "Valor Entrada invalido";
inline constexpr char kTextInvalidInstalmentDate[] = "Data Parc. invalida";
inline constexpr char kTextInvalidInstalmentType[] = "Tipo Parcelamento invalido";

// The "T:" cash amount of the request (searched from position): 1 with the value copied into out
// (13 bytes) when it holds 1 to 12 digits and is not zero; else 0 and out empty.
int TakeCashAmount(size_t position, char out[13]);
// The cash-back checks of a debit sale with cash (CashAmount set): 1 go on (TotalAmount filled),
// 0 refused with text and code.
int TrataCompreSaque(char text[kRefusalTextSize], char code[3]);

// 1 when today + (Terminal 547-548) days <= the YYMMDD date <= today + (Terminal 549-550) days.
int IsPreDateWithinLimits(const char* yymmdd);

// Today + n days as DDMMYYYY and a zero.
void DateInDays(char out[9], int days);
// A DDMMYYYY date before today is replaced by today's (1); else 0 and the text as it was.
int CompareTodayWithDate(char date[9]);

// The establishment's default pre-dated dates (latest from ComputePreDatedLimits, earliest and
// latest first instalment from the Terminal's day counts).
void ComputeDateLimits(const CompanyTableEntry& entry, PreDatedDates* out);
// The same dates from [Debito] of the acquirer configuration file (DataPreDatado,
// DataLimitePreDatado, DataLimitePrimParcela).
void ReadPreDatedDates(const CompanyTableEntry& entry, PreDatedDates* out, const char* path);
// The entry's dates: from the company's (else the global) acquirer file with local configuration
// on and a file there, else the defaults. Nothing without an acquirer configuration.
void RefreshPreDatedDates(CompanyTableEntry& entry);
// The main loop's day change: every open establishment.
void RefreshPreDatedDates();
