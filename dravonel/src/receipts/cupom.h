// cupom.h - the receipts of the bank module: the receipt buffer and its line writers, the
// establishment header, the dispatcher that picks the receipt of an approved host answer, the
// sale, balance and cancellation receipts with their instalment and financing lines, the cheque
// query receipt, and the small text formatters they share.
//
// The receipt buffer is Bank().answer.receipt with its count Bank().answer.receiptLength: 9000
// bytes holding reply items exactly as they go into the reply's variable part - a printed line is
// {n + 1, 'I', n characters} (n at most 40), the separator between the customer's and the
// merchant's copy is {1, '/'}. For a terminal whose client takes the receipt as a service field
// (the company entry's newReceiptClient) the cheque query writes plain text instead: each line's
// characters and '@'. A line that does not fit is dropped and reported ("Overflow Buffer de
// Impressao" on standard output); the receipt goes as far as it was built.
//
// The builders read copies of the transaction's main and complement records (Bank().answerLog as
// the answer left them), the answer fields of Bank().answer and the current company. Receipts
// show a card by its last four digits only. The one record change is the instalment debit's
// first posting date, written into Bank().answerLog's complement for the answer handler to store.
//
// Thread-safety: none of its own; only the host-answer thread calls it, under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

inline constexpr size_t kReceiptLineWidth = 40;
inline constexpr size_t kReceiptColumns = 38;
inline constexpr size_t kReceiptNameSize = 31;  // the cardholder name: 30 characters and NUL

// ---- The buffer ----------------------------------------------------------------------------------
// One line of min(length, 40) characters of text; the characters taken, 0 when the line was dropped.
uint16_t AddReceiptLine(const char* text, uint16_t length);
// The same for a terminated text.
uint16_t AddReceiptText(const char* text);
// The separator item {1, '/'}.
void AddCopySeparator();
// The current company's header lines, each cut to width, then one empty line; nothing without a
// current company.
void AddEstablishmentHeader(int width);
// As AddReceiptLine; with the current company's newReceiptClient set, the characters uncut and '@'.
uint16_t AddQueryReceiptLine(const char* text, uint16_t length);
uint16_t AddQueryReceiptText(const char* text);
void AddQueryEstablishmentHeader(int width);

// ---- The dispatcher ------------------------------------------------------------------------------
// The receipt of the answer in hand (approved answers only) into the buffer, chosen by the
// cancellation codes, then the processing code, then transaction code 112 (cheque query).
void BuildReceiptByProcessingCode();
// The cardholder name the receipts print: bit 44, else the track 1 kept with the exchange, else
// the chip's name, as the last BuildReceiptByProcessingCode completed it.
const char* ReceiptCardholderName();

// ---- Sale, balance and cancellation receipts (main 592 bytes, complement 411 bytes) -------------
void BuildConvenioReceipt(const uint8_t* main, const uint8_t* complement);
void BuildConvenioBalanceReceipt(const uint8_t* main, const uint8_t* complement);
void BuildCreditReceipt(const uint8_t* main, const uint8_t* complement);
void BuildStoreInstallmentReceipt(const uint8_t* main, const uint8_t* complement);
void BuildDebitReceipt(const uint8_t* main, const uint8_t* complement);
// kind 0 own debit product at sight, 1 pre-dated.
void BuildOwnProductDebitReceipt(const uint8_t* main, const uint8_t* complement, int kind);
void BuildOwnDebitReceipt(const uint8_t* main, const uint8_t* complement);
void BuildOwnPreDatedReceipt(const uint8_t* main, const uint8_t* complement);
void BuildCancellationReceipt(const uint8_t* main, const uint8_t* complement);
void BuildPrivateLabelReceipt(const uint8_t* main, const uint8_t* complement);
void BuildInstallmentDebitReceipt(const uint8_t* main, const uint8_t* complement);
void BuildK9RReceipt(const uint8_t* main, const uint8_t* complement);
void BuildIssuerInstallmentReceipt(const uint8_t* main, const uint8_t* complement);
// With the current company's reduced-ticket switch on: the reduced ticket, 1; else nothing, 0.
int AddReducedTicket(const uint8_t* main, const uint8_t* complement, const char* title, bool withInstallments);
// The chip lines of Bank().answerLog's complement: the application label; sequence number,
// counter and cryptogram with an empty line when all three are there.
void AddChipDataLines();

// ---- Cheque query ----------------------------------------------------------------------------
// The one-copy cheque query receipt from the 9010's bit 62; sets Bank().answer.secondaryCode to
// the account status or to a returned cheque's alinea when they restrict. A block too short to
// hold the status reads it as two blanks: "OUTROS", and the query counts as restricted. 0.
int BuildChequeQueryReceipt(const CompanyTableEntry* company, const uint8_t* block, uint16_t length);
// The account status text of a 2-character status code (letter case ignored).
const char* ChequeStatusText(const char* code);
// The transaction's title (at most 38 characters, out holds 39): by the processing code when one
// is given (non-empty), else by the transaction code; empty when none applies.
void ProductTitle(const char* processingCode, uint8_t trnCode, int installments, char* out);

// ---- Formatters ------------------------------------------------------------------------------
// The last four digits of a card number or a track 2 (out: 4 characters and NUL).
void CardLastFour(const char* card, char out[5]);
// The text (trailing blanks removed, at most 38 characters) centred in 38 blanks (out: 39 bytes).
void CenterReceiptText(char out[kReceiptColumns + 1], const char* text);
// Removes trailing blanks in place; a text of blanks only is left as it is.
void TrimTrailingBlanks(char* text);
// Nonzero when the date cannot be printed.
int IsInvalidDate(int day, int month, int year);
// The digits written into the mask from the right (mask characters that are not letters or digits
// are kept), the result starting at the leftmost written digit, into out (terminated, cut to
// outSize - 1); returns the result's length.
size_t FillDigitMask(const char* digits, const char* mask, char* out, size_t outSize);
