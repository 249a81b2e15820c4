// trn_parameters.h - the request parameter services of the bank module: between the
// reception of a transaction request and the build of its host message, GetTrnParameters clears
// the request context, lets the chip reader take the chip fields and hands the request to the
// service of its transaction code. A service reads the request's values, checks them against the
// company's tables, fills the request context that the field builders read, chooses the
// processing code and the code handed back (the code the record keeps, or for a
// pre-authorisation the template code of the build).
//
// Reading the variable part: the first texts are read by position through a ValueCursor, the
// others by tag. The cursor never passes 30 + the variable length (nor the buffer): a value
// missing there is empty, a value cut by that end is read as far as it goes. A positional value
// is read whole: one longer than the width the service reads is refused (6 "Tamanho Invalido",
// or the code the service gives for that value), never split into two values.
//
// Results: 0, or the error number that MapErrorToPdvText turns into the terminal's refusal: 2
// kind not handled or a required field missing, 6 a value too long, 10 inconsistent data
// (traced "Erro!! --> tvodravo : <line>" and audited with kind 65), 13 CPF/CNPJ, 22 amount, 23
// card or entry mode not allowed, 24 document type, 25 CMC-7, 27 date; and 29 no BIN table, which
// the POS flow answers itself.
//
// Thread-safety: module-wide state (request, context, current company, request-side records);
// under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr uint16_t kParamKindNotHandled = 2;
inline constexpr uint16_t kParamTooLong = 6;
inline constexpr uint16_t kParamInconsistent = 10;
inline constexpr uint16_t kParamDocument = 13;
inline constexpr uint16_t kParamAmount = 22;
inline constexpr uint16_t kParamNotAllowed = 23;
inline constexpr uint16_t kParamDocumentType = 24;
inline constexpr uint16_t kParamCmc7 = 25;
inline constexpr uint16_t kParamDate = 27;
// The company has no BIN table in memory (its installed file missing or refused): the terminal is
// told "Nao ha tabela definida" rather than a card or entry-mode fault. Its number stands apart
// from the error table's (29 there is the retry of a log that could not be read, 31 a cancellation of a
// transaction cancelled already).
inline constexpr uint16_t kParamNoTable = 30;

// The record's transaction code of a chip transaction that the card refused: logged, reported,
// never sent to the host.
inline constexpr uint8_t kTrnChipRefused = 130;

// The values of a request's variable part, read one after another.
class ValueCursor {
public:
    // request holds size bytes (header and variable part).
    ValueCursor(const uint8_t* request, size_t size);
    // The next value (without its terminator); empty past the end.
    std::string_view Next();
    // The offset of the next value in the request (for the tag searches that follow the cursor).
    size_t Offset() const { return pos_; }
    const uint8_t* Request() const { return request_; }
    size_t Size() const { return size_; }
    // The text of a tag ("SADQ:"), searched from offset to the end of the variable part: true
    // with its value.
    bool Tagged(const char* tag, size_t offset, std::string_view* value) const;

private:
    const uint8_t* request_;
    size_t size_;
    size_t pos_;
    size_t end_;
};

// The cheque-query request data (Bank().chequeQuery), filled by ObtemDadosConsultaCheque.
struct ChequeQueryData {
    char amount[13];
    char kind;           // '1' or '9'
    char documentType;   // '1' CNPJ, '2' CPF
    char document[15];
    char cmc7[31];
    char bank[4];
    char agency[5];
    char chequeNumber[7];
    char account[11];
};
static_assert(sizeof(ChequeQueryData) <= 93);
ChequeQueryData& ChequeQuery();

// Prepares the request (Bank().request, size bytes of buffer) for its build: 0 or an error
// number; *outCode the code handed back (see above).
uint16_t GetTrnParameters(const uint8_t* request, size_t size, uint8_t* outCode);

uint16_t ObtemParametrosDebito(ValueCursor& values, uint8_t* outCode);
uint16_t ObtemParametrosDebitoPre(ValueCursor& values);
uint16_t ObtemParametrosSaldoDebito(ValueCursor& values);
uint16_t ObtemParametrosCredito(ValueCursor& values, uint8_t* outCode);
uint16_t ObtemParametrosPreAutorizacao(ValueCursor& values, uint8_t* outCode);
uint16_t ObtemParametrosCancDebitoCredito(ValueCursor& values);
uint16_t ObtemDadosConsultaCheque(ValueCursor& values);

// Today (local time) as "ddmmyyyy" (9 bytes).
void today_ddmmyyyy(char out[9]);

// The check digits of a CPF (11 digits) or CNPJ (14 digits); false for any other text.
bool cpf_is_valid(std::string_view digits);
bool cnpj_is_valid(std::string_view digits);
