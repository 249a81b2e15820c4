// request_chip_steps.cpp - issuer, chip and offline steps of the request road.
#include "request_chip_steps.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "card_data_checks.h"
#include "card_protection.h"
#include "chip_data.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "crash_point.h"
#include "host_answer_reply.h"
#include "module_config.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "record_cipher.h"
#include "server_core.h"
#include "request_routing.h"
#include "service_rules.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_undo.h"

namespace {

const char kAuditId[] = "corvanet/offline";
constexpr size_t kComplementIssuerName = 0;
constexpr size_t kComplementIssuerCode = 53;
constexpr size_t kComplementOriginalCode = 268;
constexpr size_t kComplementOperator = 103;
constexpr size_t kLogOffsetDocument = 133;
constexpr size_t kAidOfflineLimit = 60;

// With this default in place TrataTrnOffLine finds no AID entry and refuses the sale before
// anything is logged.
const char* NoAid(const CompanyTableEntry&, const char*)
{
    return nullptr;
}
// Returning 0 means "not stored", which makes an offline sale fail and an advice go out with only
// an audit line.
int NoStore(CompanyTableEntry&, const char*, const uint8_t*, size_t)
{
    return 0;
}
const OfflineRoadHooks kDefaults = {NoAid, NoStore};
// Both members are non-null at all times, here and after SetOfflineRoadHooks, so the callers use
// them without a check.
OfflineRoadHooks g_hooks = kDefaults;

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

uint8_t* Main()
{
    return Module().logRecord[0];
}
uint8_t* Complement()
{
    return Module().logComplement[0];
}

void CompanyOfRequest(char out[9])
{
    // The header field has no terminator, so the copy gets one in its ninth byte.
    std::memcpy(out, Module().exchange.request + kPosHdrCompanyCode, 8);
    out[8] = '\0';
}

// Text fields copied up to their zero byte within room.
void PutText(uint8_t* out, size_t room, const char* text, size_t textRoom)
{
    // Bounded by both the source and the destination field. No terminator is written, so the
    // destination has to be zeroed beforehand for a short text to end properly.
    const size_t n = strnlen(text, textRoom < room ? textRoom : room);
    std::memcpy(out, text, n);
}

void KeepOperator()
{
    CorvanetModule& m = Module();
    if (const char* opr = FindRequestField(m.exchange.request, m.exchange.requestLength, "OPR:", kPosHeaderSize)) {
        // Counts the bytes received from the value onwards, so a value at the very end of the
        // message without its zero byte is not read past the request.
        const size_t room = m.exchange.requestLength - size_t(reinterpret_cast<const uint8_t*>(opr) - m.exchange.request);
        const size_t n = strnlen(opr, room < 20 ? room : 20);
        // All 20 bytes are cleared first, so a shorter operator leaves no tail of an earlier one
        // behind it.
        std::memset(Complement() + kComplementOperator, 0, 20);
        std::memcpy(Complement() + kComplementOperator, opr, n);
    }
}

// From here on the card work area holds the card number masked only.
char* MaskWorkAreaCard()
{
    CorvanetModule& m = Module();
    char* card = reinterpret_cast<char*>(m.workArea);
    // Forces an end inside the buffer, so the strlen below cannot run past the work area.
    card[sizeof m.workArea - 1] = '\0';
    MaskCardNumber(card, std::strlen(card), nullptr);
    return card;
}

// Builds the advice message (internal code 0x82, the context's code as given) into the routing's
// host buffer; false on a failure.
bool BuildAdvice(uint8_t contextCode)
{
    RoutingState& s = CurrentRouting();
    // The context keeps this code after the call, even on failure. Callers therefore take
    // LoggedCodeOf from the request's own code before they call BuildAdvice.
    Context().TrnCode = contextCode;
    ClearMessageBuildState();
    uint16_t length = 0;
    const uint16_t kind = Routing().buildHostRequest(kLogCodeCardDeclinedAdvice, nullptr, s.hostMessage,
                                                     sizeof s.hostMessage, &length);
    // hostLength is set only after this check, so a failed build does not announce a message
    // length for the buffer.
    if (kind != 0 || length == 0 || length > sizeof s.hostMessage) return false;
    s.hostLength = length;
    return true;
}

// The NSU, time and date the log insertion allocated, over the zeros the advice was built with
// (bits 11, 12 and 13), and the NSU in bit 38 as the stored advice sends it again: the host
// answers by bit 11, so an advice sent with zeros there would never find its exchange.
void FillAdviceAllocatedFields(const char* nsu, const char* mmdd, const char* hhmmss)
{
    RoutingState& s = CurrentRouting();
    Routing().fillAllocatedFields(s.hostMessage, s.hostLength, nsu, mmdd, hhmmss);
    // Position 0 means the built message kept no place for bit 38, and then there is nothing to
    // fill.
    if (KeptHostFieldPosition(38) != 0) FillKeptHostField(38, nsu, 6);
}

// Encrypts and stores the offline record of the transaction; false when nothing was stored.
bool StoreRecord(CompanyTableEntry& entry, const char* nsu)
{
    // One static buffer serves all calls, so this relies on the module mutex that the request
    // handlers run under.
    static uint8_t record[kOfflineRecordSize];
    BuildOfflineRecord(record);
    const CorvanetModule& m = Module();
    char company[9];
    EntryCompanyCode(entry, company);
    const uint8_t nid = Main()[146];
    bool stored = false;
    // Encryption works in place, and only a result of 0 leads to the store hook, so a record that
    // failed to encrypt is not handed on.
    if (CryptRecord(record, record, sizeof record, company, nsu, uint32_t(m.traits ? m.traits->moduleId : 0), nid) ==
        0)
        stored = g_hooks.storeOfflineTransaction(entry, nsu, record, sizeof record) != 0;
    // Runs on both outcomes, because the buffer held track and chip data before it was encrypted.
    NV_MemWipe(record, sizeof record);
    // Set only while it is 0, so later records do not move the time taken for the first one.
    if (stored && entry.firstOfflineTime == 0) entry.firstOfflineTime = NowSeconds();
    return stored;
}

void WipeRoad()
{
    CorvanetModule& m = Module();
    RoutingState& s = CurrentRouting();
    // Callers send the reply and finish the log first: after this the host message, the context
    // and the request are gone.
    NV_MemWipe(s.hostMessage, sizeof s.hostMessage);
    s.hostLength = 0;
    ClearTransactionContext();
    NV_MemWipe(m.exchange.request, sizeof m.exchange.request);
    m.exchange.requestLength = 0;
}

void RefuseCallIssuer()
{
    ReplyToRequest(kReplyRefused, kTextCallIssuer, kCodeRefused);
}

// The record state 5 and rewritten (a road that could not finish after the insert).
void MarkFailed(const char* company, const char* nsu, const char* mmdd)
{
    // The record was already inserted under this NSU and date, so the state is changed in the
    // buffer and the whole record written again.
    Main()[kLogOffsetState] = kLogStateFailed;
    WriteTerminalLog(company, Main(), Complement(), nsu, mmdd);
}

// An amount text (its first n characters) right-aligned in 12 '0'-filled digits.
void Amount12(const char* text, size_t n, char out[13])
{
    // Keeps the copy inside the 12 digits: "1500" becomes "000000001500", and of a longer text the
    // first 12 characters count.
    if (n > 12) n = 12;
    std::memset(out, '0', 12);
    std::memcpy(out + 12 - n, text, n);
    out[12] = '\0';
}

// An offline voucher sale that came without the terminal's echo repeats a chip voucher the host
// timed out ("73"): when the terminal's last transaction in the log is that one - this module's,
// the request's NID its NID + 1, read from the chip ("051"), the same amount and card - its host
// NSU is the authorisation of the offline sale.
void TakeVoucherAuthorisation(TransactionLogRecord& r)
{
    CorvanetModule& m = Module();
    PosMessageHeader header;
    if (!ParsePosMessageHeader(m.exchange.request, kPosHeaderSize, &header)) return;
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    if (!FindTerminalLastTransaction(header, main, complement)) {
        Audit("TrataTrnOffLine", __LINE__, "Trn nao existe [Off/Voucher]");
        return;
    }
    TransactionLogRecord last;
    DecodeLogRecord(main, &last);
    // The decoded copy in last still holds what the comparison needs; it is wiped at the end of
    // the function.
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    const TransactionContext& ctx = Context();
    char amount[13], lastAmount[13];
    Amount12(ctx.Amount, strnlen(ctx.Amount, sizeof ctx.Amount), amount);
    Amount12(last.amount, strnlen(last.amount, sizeof last.amount), lastAmount);
    char masked[kLogCardLength + 1], card[kLogCardLength] = {};
    LogTextOf(last.cardNumber, sizeof last.cardNumber, masked);
    // Takes the card number up to the '=' of the track data. The loop stops one short of the
    // array, which was zeroed, so card is always terminated.
    for (size_t i = 0; i + 1 < sizeof card && ctx.CardData[i] && ctx.CardData[i] != '='; ++i) card[i] = ctx.CardData[i];
    // Without traits the value is -1 and the test below fails at once, so no authorisation is
    // taken over.
    const int32_t moduleId = m.traits ? m.traits->moduleId : -1;
    // NextNid handles the wrap: a last NID of 255 is matched by a request with NID 0. If one
    // condition fails, the authorisation in r stays as it was.
    const bool repeated = moduleId >= 0 && last.moduleId == uint8_t(moduleId) && header.nid == NextNid(last.nid) &&
                          std::memcmp(last.entryMode, "051", 3) == 0 &&
                          std::memcmp(last.responseCode, "73", 2) == 0 && std::strcmp(amount, lastAmount) == 0 &&
                          MatchesMask(masked, card);
    if (repeated) std::memcpy(r.authorisation, last.hostNsu, sizeof r.authorisation);
    NV_MemWipe(masked, sizeof masked);
    NV_MemWipe(card, sizeof card);
    NV_MemWipe(&last, sizeof last);
}

}  // namespace

const OfflineRoadHooks& OfflineRoad()
{
    return g_hooks;
}

void SetOfflineRoadHooks(const OfflineRoadHooks* hooks)
{
    // Starting from the defaults means a set with only one hook puts the other back to its default
    // instead of keeping an earlier one.
    g_hooks = kDefaults;
    if (!hooks) return;
    if (hooks->findAidEntry) g_hooks.findAidEntry = hooks->findAidEntry;
    if (hooks->storeOfflineTransaction) g_hooks.storeOfflineTransaction = hooks->storeOfflineTransaction;
}

// ----- issuer and pending EMV results ------------------------------------------------------------

void PrepareIssuerForRecords()
{
    const char* issuer = CurrentIssuer();
    if (!issuer) return;
    TransactionContext& ctx = Context();
    const CompanyTableEntry* entry = CurrentEstablishment();
    const bool aidAndProduct = ModuleServiceRules().aidTagsAndProductStep != 0;
    if (aidAndProduct && ctx.ChipData[0] && entry) {
        const char* aid = g_hooks.findAidEntry(*entry, issuer);
        // The AID entry's discard list: its second text, behind the 3-digit length at 1176.
        const char* list = nullptr;
        // List and length stay null and 0 unless a usable list is found; AdjustEmvDataForAid is
        // called either way.
        size_t listLength = 0;
        if (aid) {
            const int n = AtoiN(aid + 1176, 3);
            // The length comes from the entry's own text, so it is checked against the record
            // width before use. "012" gives the 12 bytes from 1179 to 1190.
            if (n > 0 && 1179 + size_t(n) <= size_t(kAidRecordWidth)) {
                list = aid + 1179;
                listLength = size_t(n);
            }
        }
        AdjustEmvDataForAid(list, listLength, ctx.ChipData);
    }
    // The issuer entry starts with its 2-character code, followed by the name; the complement
    // keeps the two in separate fields.
    std::memcpy(Complement() + kComplementIssuerName, issuer + 2, 20);
    std::memcpy(Complement() + kComplementIssuerCode, issuer, 2);
    if (aidAndProduct) CompleteComplementRecord(Main(), Complement(), issuer);
    else PackCardDataText(Complement());
}

void TakePendingEmvResult(uint8_t key[kEmvKeySize])
{
    // Cleared before the early return, so a caller cannot go on with an old key when the
    // establishment is missing or has nothing pending.
    std::memset(key, 0, kEmvKeySize);
    CompanyTableEntry* e = CurrentEstablishment();
    if (!e || !e->pendingEmvCount) return;
    int index = 0;
    FindPendingEmvResult(*e, key, &index);
}

void MarkPendingEmvInProgress(const uint8_t key[kEmvKeySize])
{
    static const uint8_t kZero[kEmvKeySize] = {};
    CompanyTableEntry* e = CurrentEstablishment();
    if (!e || std::memcmp(key, kZero, kEmvKeySize) == 0) return;
    int index = 0;
    // State 2 marks the entry as taken by an exchange; ResetPendingEmvOf puts it back to 1. The
    // index is used only when the search succeeded.
    if (FindEmvPendingEntry(*e, key, &index)) e->pendingEmv[index].state = 2;
}

void ResetPendingEmvOf(const TimeoutTableEntry& t)
{
    static const uint8_t kZero[kEmvKeySize] = {};
    if (std::memcmp(t.emvKey, kZero, kEmvKeySize) == 0) return;
    int32_t estab = -1;
    // The establishment is looked up by the time-out entry's own company code, not taken from
    // CurrentEstablishment, which belongs to the request being handled.
    FindEstablishment(t.companyCode, &estab);
    if (estab < 0) return;
    CompanyTableEntry& e = Establishments().entries[estab];
    int index = 0;
    if (FindEmvPendingEntry(e, t.emvKey, &index)) e.pendingEmv[index].state = 1;
}

// ----- stored record ---------------------------------------------------------------------------

void BuildOfflineRecord(uint8_t out[kOfflineRecordSize])
{
    // PutText adds no terminators, so this fill is what pads each short field. The fields lie back
    // to back, from offset 0 to 1245.
    std::memset(out, 0, kOfflineRecordSize);
    const TransactionContext& ctx = Context();
    char track[41];
    size_t n = strnlen(ctx.CardData, 40);
    std::memcpy(track, ctx.CardData, n);
    track[n] = '\0';
    // Drops a single trailing 'F', so a track ending in "123F" is stored ending in "123". n is
    // tested first because an empty track has no last character.
    if (n && track[n - 1] == 'F') track[--n] = '\0';
    PutText(out + 0, 40, track, sizeof track);
    NV_MemWipe(track, sizeof track);
    PutText(out + 40, 999, ctx.ChipData, sizeof ctx.ChipData);
    PutText(out + 1039, 90, ctx.CardholderNameExtended, sizeof ctx.CardholderNameExtended);
    PutText(out + 1129, 15, ctx.ClientVersion, sizeof ctx.ClientVersion);
    PutText(out + 1144, 15, ctx.ClientVersionDetail, sizeof ctx.ClientVersionDetail);
    PutText(out + 1159, 20, ctx.DeviceData1, sizeof ctx.DeviceData1);
    PutText(out + 1179, 19, ctx.DeviceData2, sizeof ctx.DeviceData2);
    PutText(out + 1198, 16, ctx.PinpadVersion, sizeof ctx.PinpadVersion);
    // DeviceData3 is stored as three fixed slices in another order: bytes 20 to 32, then 8 to 19,
    // then 33 to 39. They are copied whole, zero bytes included.
    std::memcpy(out + 1214, ctx.DeviceData3 + 20, 13);
    std::memcpy(out + 1227, ctx.DeviceData3 + 8, 12);
    std::memcpy(out + 1239, ctx.DeviceData3 + 33, 7);
}

// ----- the offline road ------------------------------------------------------------------------

void TrataTrnOffLine(uint8_t internalCode)
{
    TransactionContext& ctx = Context();
    CompanyTableEntry* entry = CurrentEstablishment();
    if (!entry) return;
    char company[9];
    CompanyOfRequest(company);
    TransactionLogRecord r;
    // r is a decoded copy: a change to it reaches the log record only through EncodeLogRecord,
    // which is why decode and encode alternate below.
    DecodeLogRecord(Main(), &r);
    const char* echo = nullptr;
    size_t echoLength = 0;
    if (FindRequestValue("ECHO:", kPosHeaderSize, &echo, &echoLength)) {
        char text[10];
        // At most 9 characters are used, leaving room for the terminator in text.
        const size_t n = echoLength < 9 ? echoLength : 9;
        std::memcpy(text, echo, n);
        text[n] = '\0';
        SetLogText(r.authorisation, sizeof r.authorisation, text);
    }
    // The code the log keeps for the service (a pre-authorisation's 16 or 17): the advice's
    // bit 61 marks a pre-authorisation by it.
    Complement()[kComplementOriginalCode] = LoggedCodeOf(internalCode, ctx.TrnCode);
    r.code = kLogCodeOfflineApproved;

    // Internal codes 0x20 to 0x2F count as debit and search the card ranges with '1'; other codes
    // search with '0'.
    const bool debit = internalCode >= 0x20 && internalCode <= 0x2F;
    const char* range = FindCardRange(debit ? '1' : '0', ctx.CardData);
    if (!range) {
        ReplyToRequest(kReplyRefused, "Vevo nao habilitada", kCodeRefused);
        return;
    }
    SetCurrentCardRange(range);
    // The range carries the issuer's two-character code without a terminator, so it is copied out
    // before the lookup.
    const char code2[3] = {range[kRangeIssuerOffset], range[kRangeIssuerOffset + 1], '\0'};
    SetCurrentIssuer(FindIssuerEntry(code2));
    if (!CurrentIssuer()) {
        ReplyToRequest(kReplyRefused, kTextInvalidTransaction, kCodeRefused);
        return;
    }
    const bool voucher = debit && IssuerPosition(kIssuerVoucher) == '1';
    // A debit voucher gets "183000", another debit "002000", and the rest "003000". The context
    // and the log record receive the same value.
    const char* pc = debit ? (voucher ? "183000" : "002000") : "003000";
    std::snprintf(ctx.ProcessingCode, sizeof ctx.ProcessingCode, "%s", pc);
    SetLogText(r.processingCode, sizeof r.processingCode, pc);
    // An echo sent by the terminal has already filled the authorisation, so the log is searched
    // only without one.
    if (voucher && !echo) TakeVoucherAuthorisation(r);
    EncodeLogRecord(r, Main());

    // Refusals before InsertRequestRecord need no MarkFailed, because no log record has been
    // inserted yet.
    if (!BuildAdvice(kLogCodeOfflineApproved)) {
        RefuseCallIssuer();
        return;
    }
    const char* aid = g_hooks.findAidEntry(*entry, CurrentIssuer());
    if (!aid) {
        ReplyToRequest(kReplyRefused, kTextInvalidTransaction, kCodeRefused);
        return;
    }
    char amount[13], limit[13];
    Amount12(ctx.Amount, strnlen(ctx.Amount, 12), amount);
    // The entry's four digits are widened to the 12-digit form of the amount: "0500" becomes
    // "000000050000".
    std::memcpy(limit, "000000", 6);
    std::memcpy(limit + 6, aid + kAidOfflineLimit, 4);
    std::memcpy(limit + 10, "00", 3);
    // With equal widths the text comparison orders like numbers. Under the limit 000000050000 an
    // amount of 49999 goes on and 50000 is refused; a limit of "0000" refuses every amount.
    if (std::memcmp(amount, limit, 12) >= 0) {
        ReplyToRequest(kReplyRefused, kTextOfflineAmount, kCodeRefused);
        return;
    }

    KeepOperator();
    // Decoded afresh, so that the encode below puts back the record as it stands now and not the
    // copy taken earlier.
    DecodeLogRecord(Main(), &r);
    std::memcpy(r.responseCode, "00", 2);
    r.state = kLogStateOfflineStored;
    EncodeLogRecord(r, Main());
    char nsu[7], mmdd[5], hhmmss[7];
    const int rc = InsertRequestRecord(company, true, nsu, mmdd, hhmmss);
    if (rc != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "Erro na gravacao da Log [1] - Erro: %d", rc);
        Audit("TrataTrnOffLine", __LINE__, line);
        RefuseCallIssuer();
        return;
    }
    DecodeLogRecord(Main(), &r);
    // The NSU exists only once the insert has returned. These two fields reach the log with the
    // later WriteTerminalLog.
    SetLogText(r.hostNsu, sizeof r.hostNsu, nsu);
    SetLogText(r.document, sizeof r.document, nsu);
    EncodeLogRecord(r, Main());
    RoutingState& s = CurrentRouting();
    FillAdviceAllocatedFields(nsu, mmdd, hhmmss);
    FillTransactionBlock(s.hostMessage, s.hostLength, nsu);
    // Masking here does not harm the stored record: BuildOfflineRecord takes the card data from
    // the context, not from the work area.
    MaskWorkAreaCard();
    // Kept for the later send before the terminal hears of it: an approval that could not be
    // sent later is refused instead.
    if (!StoreRecord(*entry, nsu)) {
        char line[96];
        std::snprintf(line, sizeof line, "Trn offline nao armazenada E:%.8s N:%.6s", company, nsu);
        Audit("TrataTrnOffLine", __LINE__, line);
        // The insert has already put the record in the log as stored offline, so it has to be
        // marked failed and not just abandoned.
        MarkFailed(company, nsu, mmdd);
        RefuseCallIssuer();
        WipeRoad();
        return;
    }
    WriteTerminalLog(company, Main(), Complement(), nsu, mmdd);
    // The reply is built from both log buffers, and WipeRoad follows it because it clears the
    // request and the context.
    ReplyOfflineApproved(Main(), Complement());
    WipeRoad();
}

void TrataAdvice(uint8_t internalCode)
{
    CorvanetModule& m = Module();
    CompanyTableEntry* entry = CurrentEstablishment();
    if (!entry) return;
    char company[9];
    CompanyOfRequest(company);
    Complement()[kComplementOriginalCode] = LoggedCodeOf(internalCode, Context().TrnCode);
    Main()[kLogOffsetCode] = kLogCodeCardDeclinedAdvice;
    if (!BuildAdvice(kLogCodeCardDeclinedAdvice)) {
        RefuseCallIssuer();
        return;
    }
    KeepOperator();
    // Set before the insert, so the record carries this state from its first write.
    Main()[kLogOffsetState] = kLogStateOfflineSent;
    char nsu[7], mmdd[5], hhmmss[7];
    const int rc = InsertRequestRecord(company, true, nsu, mmdd, hhmmss);
    if (rc != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "Erro na gravacao da Log [1] - Erro: %d", rc);
        Audit("TrataAdvice", __LINE__, line);
        RefuseCallIssuer();
        return;
    }
    // The document number is the NSU, which the insert has just allocated, so the record is
    // written a second time.
    std::memcpy(Main() + kLogOffsetDocument, nsu, 6);
    WriteTerminalLog(company, Main(), Complement(), nsu, mmdd);
    RoutingState& s = CurrentRouting();
    FillAdviceAllocatedFields(nsu, mmdd, hhmmss);
    FillTransactionBlock(s.hostMessage, s.hostLength, nsu);
    // Points into the work area, not to a copy, so the buffer must stay untouched until the
    // time-out entry has been made.
    char* masked = MaskWorkAreaCard();

    TimeoutEntryInput in = {};
    char terminal[9];
    std::memcpy(terminal, Main(), 8);
    terminal[8] = '\0';
    in.terminalId = terminal;
    in.terminalNumber = reinterpret_cast<const char*>(m.exchange.request + kPosHdrTerminalNumber);
    in.nsu = nsu;
    in.seconds = entry->companyRecord ? CompanyRecordAnswerTimeout(entry->companyRecord) : 0;
    in.companyCode = company;
    in.exchangeCode = kLogCodeCardDeclinedAdvice;
    in.maskedCard = masked;
    in.message = s.hostMessage;
    in.messageLength = s.hostLength;
    in.moduleBlock = s.moduleBlock;
    in.date = mmdd;
    in.time = hhmmss;
    in.origin = kLogCodeCardDeclinedAdvice;
    // The entry is made before the message is sent, so an answer finds its exchange waiting. When
    // it cannot be made, the advice is not sent and the inserted record is marked failed.
    if (!InsertTimeoutEntry(in, NowSeconds())) {
        Audit("TrataAdvice", __LINE__, "Overflow tab.timeout [1]");
        RefuseCallIssuer();
        MarkFailed(company, nsu, mmdd);
        WipeRoad();
        return;
    }
    // The transmission record lets an unanswered advice be sent again; a build that lets such an
    // advice go keeps none.
    const bool retried = !m.traits || m.traits->adviceTimeoutRetries;
    // Unlike in TrataTrnOffLine, a failed store is only audited: the advice is still sent below,
    // and the terminal is refused in either case.
    if (retried && !StoreRecord(*entry, nsu)) {
        char line[96];
        std::snprintf(line, sizeof line, "Advice nao armazenado E:%.8s N:%.6s", company, nsu);
        Audit("TrataAdvice", __LINE__, line);
    }
    CrashPoint("advice-stored");
    // The routing text is "00" and the six NSU digits, so NSU 001234 gives "00001234". It fills
    // the 8 bytes without a terminator.
    char routing[8] = {'0', '0'};
    std::memcpy(routing + 2, nsu, 6);
    SendHostMessage(0, routing, s.hostMessage, s.hostLength);
    if (m.traceFlag) {
        std::printf("apos o envia_host\n");
        std::fflush(stdout);
    }
    // This is the normal end as well: the terminal gets its refusal now, without waiting for the
    // host to answer the advice.
    RefuseCallIssuer();
    WipeRoad();
}
