// preauth_services.cpp - transaction code 18, the pre-authorisation family: the first character
// of the variable part chooses the operation ('0' pre-authorisation, '2' its cancellation, '3'
// its capture, sent as an advice, '4' the cancellation of a capture, '5' a keyed pre-authorisation
// for a given establishment and capture code). Every operation uses the processing code "003000".
//
// Transaction codes logged and internal codes: '0' 16 swiped / 17 keyed, internal 18; '2' 26;
// '3' 25; '4' 27; '5' 28. The cancellations look their original up in the transaction log
// (cancellation_services.h): '2' by authorisation code (going on without an original when none
// is found: the host decides), '4' by document. An original already cancelled (0x87) is refused
// ("Cancelamento invalido"/"S2"). Terminal record positions: 50 pre-authorisation and capture
// without instalments allowed, 51 capture with instalments allowed.
//
// Values taken without a length check by the terminal's layout stay within their fields: the
// amount of operation '4' has at most 12 characters ("Valor Invalido"/"S4"), and the field after
// the capture code of operation '5' is cut at 12.
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "cancellation_services.h"
#include "card_data_checks.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "module_config.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "service_fields.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

using namespace svc;

// Reads the variable part of a pre-authorisation request into the transaction context and the main
// log record. ObtemParamPreAutorizacao takes the operation character and hands one FieldCursor on
// to the chosen parser, so the order of the Next calls is the layout of the request. A parser
// returns 1 with the internal code set, or 0 once text and code hold the refusal. The two
// cancellations also work on the module's second log buffer, which holds the original, and carry
// fields of it into the main record. CommonTail runs last because it reads the entry mode and
// transaction code set before it.
const char kAuditId[] = "corvanet/preautorizacao";
constexpr char kTextNotAllowed[] = "Operacao nao permitida";
constexpr char kTextInvalidParameter[] = "Parametro invalido";
constexpr char kTextInvalidAuthorisation[] = "Cod.autorizacao invalido";
constexpr char kTextInvalidCaptureCode[] = "Cod.Captur. Invalido";

using Operation = int (*)(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode);

// Keeps the log record and the context on the same entry mode. Three characters are copied without
// a terminator, so mode must have at least three.
void SetEntryModes(const char* mode)
{
    SetLogEntryMode(mode);
    std::memcpy(Context().EntryMode, mode, 3);
}

// The four characters after '=' of the card data (a track 2) as the expiry.
void ExpiryFromTrack()
{
    TransactionContext& ctx = Context();
    const char* eq = std::strchr(ctx.CardData, '=');
    // With "=2512..." the expiry becomes "2512". Without '=' or with fewer than four characters
    // after it, the expiry already in the context stays.
    if (eq && strnlen(eq + 1, 4) == 4) CopyText(ctx.Expiry, sizeof ctx.Expiry, eq + 1, 4);
}

// An expiry field of at most 4 characters (MMYY stored as YYMM when it has 4 digits).
bool TakeShortExpiry(const char* f, size_t n)
{
    if (n > 4) return false;
    // A field of 0 to 3 characters is accepted without being stored; with exactly 4 the result is
    // that of TakeExpiry.
    return n < 4 || TakeExpiry(f, n);
}

// The card range of kind '0' and its issuer; 0 with "Vevo nao habilitada"/"FF".
int RangeAndIssuer(char text[kRefusalTextSize], char code[3])
{
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('0', &rangeFound)) return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    return 1;
}

// The original authorisation: at most 6 characters, right-aligned and '0'-filled.
bool TakeOriginalAuthorisation(const char* f, size_t n)
{
    if (n > 6) return false;
    char* a = Context().OriginalAuthorization;
    // The six zeros go in first and the text is laid over their right end: "1234" (n = 4) starts
    // at offset 2 and gives "001234". An empty field leaves "000000", which the cancellation of a
    // pre-authorisation takes as "no authorisation given".
    std::memset(a, '0', 6);
    std::memcpy(a + 6 - n, f, n);
    a[6] = '\0';
    return true;
}

// A keyed card: the peripheral code preset to the company's typed-terminal kind (its acquirer
// configuration; '0' without one), then the request's "PERIFERICO:" (its result not checked).
void TakeKeyedPeripheral()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    const AcquirerConfig* c = e ? e->acquirerConfig : nullptr;
    Context().PeripheralCode[0] = c ? c->typedTerminalKind : '0';
    TakePeripheralCode(kPosHeaderSize);
}

// The swiped card's chip rule, or the keyed card's peripheral code.
int SwipedOrKeyedEnd(bool keyed, char text[kRefusalTextSize], char code[3])
{
    if (!keyed) return RejectSwipedChipCard(text, code, '0');
    TakeKeyedPeripheral();
    return 1;
}

// Overwrites the instalments, date, expiry and reference NSU of the main record with the
// original's, the reference taking the original's own NSU. The record is decoded, changed and
// encoded again so that its other fields keep their values; changes made to a copy decoded earlier
// would be lost or would undo these. The time is taken over for the cancellation of a capture, not
// for that of a pre-authorisation.
void CopyOriginalFields(const TransactionLogRecord& original, bool withTime)
{
    TransactionLogRecord record;
    DecodeLogRecord(LogMain(), &record);
    std::memcpy(record.instalments, original.instalments, sizeof record.instalments);
    std::memcpy(record.date, original.date, sizeof record.date);
    std::memcpy(record.expiry, original.expiry, sizeof record.expiry);
    std::memcpy(record.referenceNsu, original.nsu, sizeof record.referenceNsu);
    if (withTime) std::memcpy(record.time, original.time, sizeof record.time);
    EncodeLogRecord(record, LogMain());
    NV_MemWipe(&record, sizeof record);
}

int ObtemParmPreAutorizacaoTipo_0(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    // Here '0' forbids the operation and other values let it pass, while the capture below asks
    // for '1' in the same position.
    if (TerminalAt(kTerminalPreAuthAllowed) == '0') return Refuse(text, code, kTextNotAllowed, kCodeMalformed);
    SetProcessingCode("003000");
    TakeSecurityAndPrompts();
    size_t n = 0;
    const char* f = fields.Next(&n);
    // A card number has at most 19 digits, so a field of 20 or more characters is handled as track
    // data. The result also decides the transaction code, the entry mode and the final card check.
    const bool keyed = n < 20;
    if (keyed) {
        ctx.TrnCode = 17;
        if (!TakeKeyedCard(f, n)) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    } else {
        ctx.TrnCode = 16;
        if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    }
    // A chip read keeps the chip's entry mode in the log.
    if (ChipReadFlag() && strnlen(ctx.EntryMode, 3) == 3) SetLogEntryMode(ctx.EntryMode);
    else SetEntryModes(keyed ? "011" : "021");
    // The rest follows in fixed order: expiry, amount, PIN block, second amount. Each Next moves
    // the cursor, so leaving one out would shift the fields after it.
    f = fields.Next(&n);
    if (!TakeShortExpiry(f, n)) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    TakePinBlock(f, n);
    f = fields.Next(&n);
    CopyText(ctx.SecondAmount, sizeof ctx.SecondAmount, f, n < 9 ? n : 9);
    *internalCode = 18;
    TakeCtahValue(kPosHeaderSize);
    if (!RangeAndIssuer(text, code)) return 0;
    return SwipedOrKeyedEnd(keyed, text, code);
}

int ObtemParmPreAutorizacaoTipo_2(FieldCursor& fields, char text[kRefusalTextSize], char code[3],
                                  uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    ctx.TrnCode = 26;
    TakeSecurityAndPrompts();
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    // One parser takes both kinds of card here, so the length of the card data tells them apart
    // afterwards: fewer than 20 characters is logged as keyed ("011"), otherwise as swiped
    // ("021").
    SetEntryModes(strnlen(ctx.CardData, 20) < 20 ? "011" : "021");
    ExpiryFromTrack();
    // This field and the one after the amount are stepped over: their Next calls must stay, or the
    // amount and the original's date would be read from the wrong place.
    fields.Next(&n);
    f = fields.Next(&n);
    // "1050" passes; "10,50", "000" and a text of 13 digits are refused before anything is copied.
    if (n > 12 || !IsDigits(f, n) || AllCharsEqual(f, n, '0')) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    CopyText(ctx.Amount, sizeof ctx.Amount, f, n);
    fields.Next(&n);
    f = fields.Next(&n);
    CopyText(ctx.OriginalDate, sizeof ctx.OriginalDate, f, n < 4 ? n : 4);
    f = fields.Next(&n);
    if (!TakeOriginalAuthorisation(f, n)) return Refuse(text, code, kTextInvalidAuthorisation, kCodeMalformed);
    f = fields.Next(&n);
    CopyText(ctx.OriginalDocument, sizeof ctx.OriginalDocument, f, n < 9 ? n : 9);

    CorvanetModule& m = Module();
    char company[9];
    // The company code in the request header is 8 characters without a terminator, so it is copied
    // and closed for use as a text.
    std::memcpy(company, m.exchange.request + kPosHdrCompanyCode, 8);
    company[8] = '\0';
    // "000000" stands for an absent authorisation. The search is then skipped by the && below and
    // the cancellation goes on as one without an original.
    const bool none = std::strcmp(ctx.OriginalAuthorization, "000000") == 0;
    const char* key = none ? "??????" : ctx.OriginalAuthorization;
    bool found = !none && FindOriginalInLog(company, m.logRecord[1], m.logComplement[1], key, ctx.OriginalDate,
                                            kFindByAuthorisation);
    TransactionLogRecord o;
    DecodeLogRecord(m.logRecord[1], &o);
    // A hit counts only when the record belongs to the requesting company; otherwise it is treated
    // like no hit.
    found = found && std::memcmp(o.company, company, 8) == 0;
    int rc = 1;
    if (found) {
        // The state is checked before the type, so an original already cancelled gets that refusal
        // first. Codes 16 and 17 are the ones operation '0' sets; a capture (25) found by its
        // authorisation is refused here.
        if (!CheckOriginalState(text, code)) rc = 0;
        else if (o.code != 16 && o.code != 17) rc = Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
        else CopyOriginalFields(o, false);
    } else {
        // Going on without an original requires an empty second buffer, so that no leftover record
        // can pass for the original of this cancellation.
        NV_MemWipe(m.logRecord[1], sizeof m.logRecord[1]);
        NV_MemWipe(m.logComplement[1], sizeof m.logComplement[1]);
    }
    NV_MemWipe(&o, sizeof o);
    if (!rc) return 0;
    // Decoded afresh so that the fields just copied from the original are kept. The document and
    // authorisation come from the request, and are logged whether or not an original was found.
    TransactionLogRecord record;
    DecodeLogRecord(LogMain(), &record);
    SetLogText(record.document, sizeof record.document, ctx.OriginalDocument);
    SetLogText(record.authorisation, sizeof record.authorisation, ctx.OriginalAuthorization);
    EncodeLogRecord(record, LogMain());
    NV_MemWipe(&record, sizeof record);
    if (!RangeAndIssuer(text, code)) return 0;
    *internalCode = 26;
    return 1;
}

int ObtemParmPreAutorizacaoTipo_3(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    ctx.TrnCode = 25;
    SetProcessingCode("003000");
    TakeSecurityAndPrompts();
    size_t n = 0;
    const char* f = fields.Next(&n);
    const bool keyed = n < 20;
    if (keyed) {
        if (!TakeKeyedCard(f, n)) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
        SetEntryModes("011");
    } else {
        if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
        SetEntryModes("021");
        ExpiryFromTrack();
    }
    // Next is called for a swiped card too, to keep the position, but its expiry field is not
    // looked at: the expiry was taken from the track above.
    f = fields.Next(&n);
    if (keyed && !TakeShortExpiry(f, n)) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    TakePinBlock(f, n);
    // A capture starts with no original authorisation, written as six zeros. The two fields after
    // it are stepped over, as are the two after the second amount.
    CopyText(ctx.OriginalAuthorization, sizeof ctx.OriginalAuthorization, "000000", 6);
    fields.Next(&n);
    fields.Next(&n);
    f = fields.Next(&n);
    CopyText(ctx.SecondAmount, sizeof ctx.SecondAmount, f, n < 9 ? n : 9);
    fields.Next(&n);
    fields.Next(&n);
    f = fields.Next(&n);
    if (n > 2 || !IsDigits(f, n)) return Refuse(text, code, kTextInvalidInstalments, kCodeMalformed);
    CopyText(ctx.Installments, sizeof ctx.Installments, f, n);
    // The number of instalments picks the terminal position to test: "01" gives 1 and asks for the
    // position without instalments, "03" gives 3 and asks for the one with them. This is why the
    // permission can be checked only after the last field.
    const bool withInstalments = AtoiN(f, n) >= 2;
    if (TerminalAt(withInstalments ? kTerminalPreAuthInstalments : kTerminalPreAuthAllowed) != '1') {
        WriteAuditText('E', withInstalments ? "Captura preaut. parcelada nao habilitada"
                                            : "Captura preaut. a vista nao habilitada",
                       kAuditId, "ObtemParmPreAutorizacaoTipo_3", __FILE__, __LINE__);
        return Refuse(text, code, kTextNotAllowed, kCodeMalformed);
    }
    if (!RangeAndIssuer(text, code)) return 0;
    *internalCode = 25;
    TakeCtahValue(kPosHeaderSize);
    return SwipedOrKeyedEnd(keyed, text, code);
}

int ObtemParmPreAutorizacaoTipo_4(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    TakeSecurityAndPrompts();
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    char card[20] = {};
    // Takes the card number out of the track: copying ends at '=', at the end of the data or after
    // 19 characters. The zeroed 20-byte array keeps the text terminated.
    for (size_t i = 0; i < 19 && ctx.CardData[i] && ctx.CardData[i] != '='; ++i) card[i] = ctx.CardData[i];
    // The destructor wipes the card copy on each of the returns below, the refusals included.
    struct Wipe {
        char* p;
        ~Wipe() { NV_MemWipe(p, 20); }
    } wipe{card};
    ctx.TrnCode = 27;
    // Kind 2 is set for data of up to 19 characters, a bare card number, and kind 1 for longer
    // data.
    ctx.CaptureKind = strnlen(ctx.CardData, 20) <= 19 ? 2 : 1;
    fields.Next(&n);
    f = fields.Next(&n);
    if (n > 12) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    CopyText(ctx.Amount, sizeof ctx.Amount, f, n);
    fields.Next(&n);
    f = fields.Next(&n);
    CopyText(ctx.OriginalDate, sizeof ctx.OriginalDate, f, n < 4 ? n : 4);
    f = fields.Next(&n);
    if (!TakeOriginalAuthorisation(f, n)) return Refuse(text, code, kTextInvalidAuthorisation, kCodeMalformed);
    f = fields.Next(&n);
    CopyText(ctx.OriginalDocument, sizeof ctx.OriginalDocument, f, n < 9 ? n : 9);
    if (!LookUpOriginalByDocument(text, code)) return 0;
    // Finding the document is not enough: the amount and the card must also be those of the
    // original, or the request is refused before its state is looked at.
    if (!OriginalAmountIs(ctx.Amount) || !OriginalCardMatches(card))
        return Refuse(text, code, kTextInvalidData, kCodeMalformed);
    CorvanetModule& m = Module();
    TransactionLogRecord o;
    DecodeLogRecord(m.logRecord[1], &o);
    char authorisation[10];
    LogTextOf(o.authorisation, sizeof o.authorisation, authorisation);
    const size_t a = std::strlen(authorisation);
    // The logged authorisation is aligned the same way as the one from the request, so a stored
    // "1234" equals "001234". One longer than 6 characters counts as different.
    char aligned[7] = "000000";
    if (a <= 6) std::memcpy(aligned + 6 - a, authorisation, a);
    const bool sameAuthorisation = a <= 6 && std::strcmp(aligned, ctx.OriginalAuthorization) == 0;
    int rc = 1;
    // A wrong authorisation gets the same text as a document that does not exist. Then comes the
    // state, and last the type: only a capture (25) can be cancelled here.
    if (!sameAuthorisation) rc = Refuse(text, code, kTextDocumentMissing, kCodeMalformed);
    else if (!CheckOriginalState(text, code)) rc = 0;
    else if (o.code != 25) rc = Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    if (rc) {
        // From here on the context holds the bare card number instead of the track. The buffer is
        // wiped first because the number is shorter and the rest of the track would stay behind
        // it.
        NV_MemWipe(ctx.CardData, sizeof ctx.CardData);
        CopyText(ctx.CardData, sizeof ctx.CardData, card, std::strlen(card));
        CopyOriginalFields(o, true);
        TransactionLogRecord record;
        DecodeLogRecord(LogMain(), &record);
        // The authorisation and entry mode logged are those of the original, not of this request;
        // the context gets the same entry mode a few lines below.
        std::memcpy(record.authorisation, o.authorisation, sizeof record.authorisation);
        std::memcpy(record.entryMode, o.entryMode, sizeof record.entryMode);
        EncodeLogRecord(record, LogMain());
        NV_MemWipe(&record, sizeof record);
        CopyOriginalReference();
        std::memcpy(ctx.EntryMode, o.entryMode, 3);
        ctx.OriginalState = o.state;
        // The issuer is chosen after the card data has been cut to the number, and the internal
        // code is set only when that succeeds.
        if (!RangeAndIssuer(text, code)) rc = 0;
        else *internalCode = 27;
    }
    NV_MemWipe(&o, sizeof o);
    return rc;
}

int ObtemParmPreAutorizacaoTipo_5(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    SetProcessingCode("003000");
    size_t n = 0;
    const char* f = fields.Next(&n);
    // This operation takes keyed cards alone: a field long enough to be a track is refused before
    // it is parsed.
    if (n >= 20 || !TakeKeyedCard(f, n)) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    ctx.TrnCode = 28;
    SetEntryModes("011");
    f = fields.Next(&n);
    if (!TakeShortExpiry(f, n)) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    // The establishment must have 1 to 15 characters and the capture code 1 to 8, so an empty
    // field is refused in both cases.
    if (n < 1 || n > 15) return Refuse(text, code, kTextInvalidEstablishment, kCodeMalformed);
    f = fields.Next(&n);
    if (n < 1 || n > 8) return Refuse(text, code, kTextInvalidCaptureCode, kCodeMalformed);
    f = fields.Next(&n);
    CopyText(ctx.SecondAmount, sizeof ctx.SecondAmount, f, n);
    if (!RangeAndIssuer(text, code)) return 0;
    *internalCode = 28;
    return 1;
}

// The common tail of '0' and '3': the security code (swiped kind 1 for the entry modes "02",
// "05" and "80", else keyed kind 2; none for the capture) and the brand code.
int CommonTail(char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    // The mode is read from the log record instead of being passed in, since a chip read in
    // operation '0' may have kept a mode other than "011" or "021". Two characters decide: "021"
    // counts as swiped, "011" as keyed.
    const uint8_t* mode = LogMain() + kLogOffsetEntryMode;
    const bool swiped = std::memcmp(mode, "02", 2) == 0 || std::memcmp(mode, "05", 2) == 0 ||
                        std::memcmp(mode, "80", 2) == 0;
    if (!ctx.SecurityCodeWaived && ctx.TrnCode != 25 && !AdjustCvvIndicator(ctx.SecurityCode, swiped ? 1 : 2))
        return Refuse(text, code, kTextCardNeedsCvc2, kCodeBusinessRule);
    BrandCodeToLog(1);
    return 1;
}

}  // namespace

CORVANET_SERVICE(ObtemParamPreAutorizacao)
{
    FieldCursor fields(request, length);
    size_t n = 0;
    const char* operation = fields.Next(&n);
    struct Entry {
        char operation;
        Operation run;
        bool tail;
    };
    // The last column says whether CommonTail follows. A new operation needs its row here, or its
    // character is refused as an invalid parameter.
    static const Entry kOperations[] = {
        {'0', ObtemParmPreAutorizacaoTipo_0, true},  {'2', ObtemParmPreAutorizacaoTipo_2, false},
        {'3', ObtemParmPreAutorizacaoTipo_3, true},  {'4', ObtemParmPreAutorizacaoTipo_4, false},
        {'5', ObtemParmPreAutorizacaoTipo_5, false},
    };
    for (const Entry& e : kOperations) {
        // The length test comes first, so an empty field is not read and ends in the refusal
        // below. Only the first character counts: a field "30" runs operation '3'.
        if (n == 0 || operation[0] != e.operation) continue;
        if (!e.run(fields, text, code, internalCode)) return 0;
        return e.tail ? CommonTail(text, code) : 1;
    }
    return Refuse(text, code, kTextInvalidParameter, kCodeRefused);
}
