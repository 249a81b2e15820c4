// cancellation_services.h - the cancellations of the dispatcher (debit 35, credit 54, keyed
// credit 55, by NSU 58; declared in transaction_services.h), the consumer-credit cancellation of
// the administrative services (175), the look-up of the cancelled transaction (the original) in
// the transaction log, the originals approved offline and not yet sent, and the undone mark of an
// exchange that the terminal left behind.
//
// The original: the services read it into the second pair of record buffers of the module
// (Module().logRecord[1] and logComplement[1]), where the host-request builders find it, check it
// against the request and copy into the log record in preparation: the original's host reference
// (into the document field), its NSU (reference-NSU field), entry mode, and into the new
// complement its transaction code (offset 21) and its bytes 194-209.
//
// An original already cancelled (state 0x87, set by the answer of its cancellation) is refused by
// every cancellation ("Cancelamento invalido"/"S2"), so that no sale is refunded twice; 35 and 55
// refuse an amount of more than 12 characters ("Valor Invalido"/"S4") like 54. The original of 58
// must be a record of this module (the company's log holds every module's), whatever module id
// the request names: else "Dados invalidos"/"S4".
//
// With the Fininvest conversion on for the card's issuer, the credit cancellations (54, 55, 58)
// cancel the converted sales (160 to 174); 175, the code of their own cancellation, is refused as
// 54, 55 and 58 are without the conversion. Code 58 lets the converted sales through its first
// code rule, so that the issuer's rule after the card range decides.
//
// Request fields: document and date fields are taken up to the next byte 0x04; the date of 35, 54
// and 55 may follow the document in its own field, behind a 0x04, or come as the next field; a
// missing date means today (the module's current date). 175 is reached through the administrative request:
// its fields follow that request's first three (sub-code, "10", operation).
//
// Card data: the card number the services compare is the request's, masked as the log keeps it;
// every local copy is wiped before the service returns.
//
// Steps of other units reached through CancellationHooks: the immediate send of a stored offline
// transaction (the offline transmission unit sets it at start): nonzero sent. Without it the
// default finds nothing to send.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"

struct CompanyTableEntry;

// Look-up modes of FindOriginalInLog.
enum : int {
    kFindByDocument = 0,       // key: 9 digits, against the host reference (the NSU for 0x83)
    kFindByAuthorisation = 1,  // key: 6 digits, against the authorisation code; 8 and 26 skipped
};

// Refusal texts of the cancellations.
inline constexpr char kTextDocumentMissing[] = "DOC inexistente";
inline constexpr char kTextInvalidDocument[] = "Num Doc.invalido";
inline constexpr char kTextInvalidData[] = "Dados invalidos";
inline constexpr char kTextOriginalDenied[] = "Trn orig. negada";
inline constexpr char kTextInvalidCancellation[] = "Cancelamento invalido";
inline constexpr char kTextInvalidCancelKind[] = "Tipo cancel. invalido";
inline constexpr char kTextInvalidOfflineData[] = "Dados inval offline";
inline constexpr char kTextWait[] = "Aguarde...";
inline constexpr char kTextTryAgain[] = "Tente novamente";
inline constexpr char kTextInvalidCardNumber[] = "Num.cartao invalido";
inline constexpr char kTextInvalidTrack2[] = "Trilha 2 Invalida";
inline constexpr char kCodeNotInLog[] = "S3";
inline constexpr char kCodeWait[] = "F0";

// The original of the company on the date DDMM or, when not there, on the day before (with the
// current year); main and complement receive it. 1 found, 0 not.
int FindOriginalInLog(const char* company, uint8_t* main, uint8_t* complement, const char* key, const char* ddmm,
                      int mode);
// The same on one date: the company's log of that day, newest record first; only records of this
// module match. The search is always ended.
int FindOriginalInLogOnDate(const char* company, uint8_t* main, uint8_t* complement, const char* key,
                            const char* ddmm, int mode);

// An original approved offline (code 0x83) that is not finished: 1 handled (text and code set:
// the request refused, or parked until the advice is answered), 0 the service goes on.
int TrataEstadoCancelamento(const uint8_t* original, const uint8_t* complement, char text[kRefusalTextSize],
                            char code[3]);
// Fee-bearing originals ("003009", "003900"): the request's amount may be the original's plus
// its fee (Amount becomes the original's); the fee is copied into the new record. 0 refused.
int CheckCashBackAmounts(const uint8_t* original);
// The logged transaction of timeout entry index is marked undone (state 1 becomes 6 with
// response "00") and the entry removed.
void marca_trn_cancelada(int index);

// ----- the original in Module().logRecord[1] / logComplement[1], shared with the
// pre-authorisation services ------------------------------------------------------------------------
// The original found by document (OriginalDocument, OriginalDate) for the request's company; 0
// with "DOC inexistente"/"S3".
int LookUpOriginalByDocument(char text[kRefusalTextSize], char code[3]);
// The card number (up to '=') masked as the log keeps it equals the original's card number.
int OriginalCardMatches(const char* cardNumber);
// The amount text equals the original's amount (as numbers).
int OriginalAmountIs(const char* amount);
// The original's state may be cancelled (2, 4, 0x84) and its response is "00"; else 0 with
// "Cancelamento invalido"/"S2" (0x87), "DOC inexistente"/"S4" or "Trn orig. negada"/"S4".
int CheckOriginalState(char text[kRefusalTextSize], char code[3]);
// The original's host reference into the log record's document field, its NSU into the
// reference-NSU field.
void CopyOriginalReference();

struct CancellationHooks {
    // Sends the stored offline transaction of the records at once: nonzero sent.
    int (*sendOfflineNow)(CompanyTableEntry* establishment, const uint8_t* main, const uint8_t* complement);
};
const CancellationHooks& Cancellations();
// Null members keep the defaults; null puts the defaults back.
void SetCancellationHooks(const CancellationHooks* hooks);
