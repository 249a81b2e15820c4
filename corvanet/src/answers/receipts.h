// receipts.h - the receipt ("comprovante") of an answered transaction: the lines the reply carries
// as 'I' items (host_answer.h HostAnswerWork::receipt: {length = text length + 1, 'I', text},
// copy separators {1, '/'}), the two text copies kept for reprint (each line as 0x40 followed by
// the text; the first the full receipt, the second the reduced ticket), and the scrambled receipt
// copy file "log/tck_<MMDD>.005".
//
// The receipt is either the host's text of bit 62 (first character 'F', lines separated by 0x40;
// "[CARTAO]" becomes the masked card number, "TOTAL" becomes "TOT. ") laid out here, or built
// from the templates of the transaction kind (credit, debit, instalment and pre-dated debit,
// cancellations). Line width: the printer's column count of the company record (8 hexadecimal
// characters at offset 18, bits 9 to 16); below 38 the narrow templates of 20 columns.
//
// Bounds: every stored piece (a line, each part of a split line, each repeated host line) is
// checked against the 4000-byte buffer and dropped with the consistency message "Overflow Buffer
// de Impressao" when it does not fit; the reply then goes out with the lines that fit. The text
// copies stop at 9000 bytes. A copy-file record keeps the whole lines that fit in 1500 bytes.
//
// Thread-safety: under the module mutex (answer handling on "RxHost").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t kReceiptCopyRecordSize = 1512;
inline constexpr size_t kReceiptCopyTextSize = 1500;
inline constexpr size_t kReceiptLineMax = 80;

// One line (at most 80 characters; the bilingual form may lengthen it).
void AppendReceiptLine(const char* text, size_t length);
// {1, '/'}, unless it would pass 4000 bytes.
void AppendCopySeparator();
// The bilingual transform of a line (line holds 100 bytes, terminated): see the source.
void BilingualTransform(char line[101]);
// The local receipt of an approved answer by receipt kind.
void BuildReceiptByKind(uint8_t kind);
// The host's receipt of bit 62 (text as received, first character 'F'; copies 1 or 2).
void AppendHostReceiptText(const char* text, size_t length, int copies);
// The receipts of a chip transaction approved offline (its reply and reprint) and of the approved
// cancellation of one, built alone in the buffer from the answer's records. The reprint's form
// carries "REIMPRESSO" centred below the title.
void BuildOfflineReceipt();
void BuildOfflineReprintReceipt();
void BuildOfflineCancelReceipt();
// The capture of bit 62 of 9070 and 9510 answers: 'F' and host text lines of at most 80
// characters each, or 'R', the product letter and the sales summary of that product (1); any
// other text 0.
int CaptureSummaryReceiptLines(const char* field, uint16_t length);
// The sales summary of an installment product ('D' dollar, 'I' IATA, 'S' without interest) from
// its fields (text behind the letter, each field ended by 0x40), in this order: summary date
// DDMMYY, currency symbol, brand, sales summary number, shop code, terminal, establishment (9
// characters printed), a line printed as it comes, the period "hhmmsshhmmss", the date of the
// (first) credit DDMMYY, the option, the two quantities, the amounts (4 for 'D' and 'S', 5 for
// 'I'; digits in cents), the due payments (11-character entries DDMM and 7 digits; the year runs
// on from the summary date's and turns after a December entry) and "S" when more summaries
// follow. Missing fields print empty; every line holds at most 80 characters, a longer field is
// cut. The "DATA:" line shows the answer's bit 13 and bit 12 with today's year. 1 laid out, 0 for
// another product letter.
int LayOutSalesSummary(char product, const char* text, size_t length);
// The reduced ticket, written to the second text copy.
void BuildReducedTicket(int lines);
// Appends the copy-file record of the answer's receipt and keeps its offset in the complement.
void WriteReceiptCopy();
// Reads length bytes at offset: 0 when all were read, else -1.
int ReadFileBlockAt(FILE* file, void* buffer, size_t length, long offset);

// Puts the receipt hooks of the answer handling in place (start-up).
void InstallReceiptHooks();

// Tests only: the text copy written to, and the flags, back to their start.
void ResetReceiptsForTest();
