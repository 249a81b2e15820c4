// chip_data.cpp - the request's chip fields, the EMV result records and their pending list, and
// the packed card data of the complement record.
#include "chip_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "host_answer_hooks.h"
#include "parameter_tables.h"
#include "nv_memory.h"
#include "prodtarvo.h"
#include "control_files.h"
#include "tlv_walker.h"
#include "transaction_context.h"
#include "transaction_dispatcher.h"
#include "transaction_log_record.h"

namespace {

// Turns the chip fields of a request into values of the shared transaction context, and keeps the
// chip results a terminal reports until they go to the host. A result is packed into a fixed-size
// record, appended to a control file through replaceable hooks, and listed by date, NSU and record
// number in the establishment's pending list. Later the list leads back to the record, which is
// unpacked into the context. The list changes in memory first, and a separate hook writes it to
// its file. The last part packs card text into the complement record and adds the product code.
const char kAuditId[] = "corvanet/emv";

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// The establishment's pending-EMV list written whole over its file. The list in memory stays as
// it is when the file cannot be written; the operator is told, since a restart would read the
// older file.
void WritePendingListFile(CompanyTableEntry* entry)
{
    if (!entry) return;
    char company[9];
    EntryCompanyCode(*entry, company);
    // A missing or empty list gives a count of 0, so the write gets a length of 0 bytes. Three
    // pending entries give 3 * 16 = 48 bytes.
    const size_t count = entry->pendingEmv && entry->pendingEmvCount > 0 ? size_t(entry->pendingEmvCount) : 0;
    if (WriteTxEmvControl(company, reinterpret_cast<const uint8_t*>(entry->pendingEmv), count * sizeof(EmvPendingEntry)) !=
        0) {
        char text[48];
        std::snprintf(text, sizeof text, "Erro grava tabtxemv E:%s", company);
        Audit("WritePendingListFile", __LINE__, text);
    }
}
// The per-day control files keep the result records; the pending list has its own file.
const EmvControlHooks kControlFiles = {AppendEmvResultRecord, ReadEmvResultRecord, WritePendingListFile};
// The hooks in force, shared by the record and list functions below. Calls go through this copy at
// the moment they are made, so a replacement also reaches callers installed earlier.
EmvControlHooks g_control = kControlFiles;

// At most room - 1 characters of value into out, terminated.
void CutInto(char* out, size_t room, const char* value, size_t n)
{
    // The value need not be terminated, since n alone bounds the copy. The room must be at least
    // 1, because room - 1 is unsigned and would wrap at 0.
    if (n > room - 1) n = room - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

void SetEntryMode(const char* mode)
{
    // The whole field is cleared first so that nothing of an earlier value stays behind the three
    // new characters.
    TransactionContext& ctx = Context();
    std::memset(ctx.EntryMode, 0, sizeof ctx.EntryMode);
    std::memcpy(ctx.EntryMode, mode, 3);
}

// Handles item type 3. The first two characters choose the case: "03" gives entry mode "051", "00"
// gives "801" or "021", and "991" gives "791". Other values leave the context as it was.
void TakeChipReadItem(const char* v, size_t n)
{
    TransactionContext& ctx = Context();
    if (n < 2) return;
    if (v[0] == '0' && v[1] == '3') {
        // Each length test is the end of the positions it guards: 3 + 2 = 5, 9 + 2 = 11, 11 + 16 =
        // 27 and 31 + 2 = 33. A shorter item fills the leading fields and leaves the later ones
        // with their previous values.
        if (n >= 5) CutInto(ctx.ChipApplicationKind, sizeof ctx.ChipApplicationKind, v + 3, 2);
        if (n >= 11) CutInto(ctx.ChipSequenceNumber, sizeof ctx.ChipSequenceNumber, v + 9, 2);
        if (n >= 27) CutInto(ctx.ChipValues, sizeof ctx.ChipValues, v + 11, 16);
        if (n >= 33 && ClientInterfaceFlag()) {
            // The first value is the card's expiry YYMM, a full 4-character area without a
            // terminator: the expiry field compares all four characters.
            std::memcpy(ctx.ChipClientValueA, v + 27, sizeof ctx.ChipClientValueA);
            CutInto(ctx.ChipClientValueB, sizeof ctx.ChipClientValueB, v + 31, 2);
        }
        SetEntryMode("051");
        ctx.SecurityCodeWaived = 1;
    } else if (v[0] == '0' && v[1] == '0') {
        ctx.SecurityCodeWaived = 0;
        // A third character of '1' or '2' gives "801". Any other third character, or an item of
        // just two characters, gives "021".
        SetEntryMode(n >= 3 && (v[2] == '1' || v[2] == '2') ? "801" : "021");
    } else if (v[0] == '9' && v[1] == '9' && n >= 3 && v[2] == '1') {
        ctx.SecurityCodeWaived = 0;
        SetEntryMode("791");
    }
}

// The result must point to at least 4 readable characters, because they are copied without looking
// for a terminator. A null extra keeps the codes already in the context.
void SetDecision(char decision, char detail, const char* result, const char* extra)
{
    TransactionContext& ctx = Context();
    ctx.ChipDecision = decision;
    ctx.ChipDecisionDetail = detail;
    std::memcpy(ctx.ChipResultCode, result, 4);
    if (extra) std::memcpy(ctx.ChipExtraCodes, extra, 2);
}

void TakeDecisionItem(const char* v, size_t n)
{
    if (n < 1) return;
    // Four zero bytes clear the result code when the decision is neither '0' nor '1'. For example
    // "1Z300" gives decision '1', extra codes "Z3" and result "0002".
    const char* result = v[0] == '0' ? "0009" : v[0] == '1' ? "0002" : "\0\0\0\0";
    // A fifth character of '1' overrides the result chosen from the first, so "1Z301" ends with
    // "0001" while the decision stays '1'.
    if (n >= 5 && v[4] == '1') result = "0001";
    SetDecision(v[0], '0', result, n >= 3 ? v + 1 : nullptr);
}

// Handles item type 5. Items are taken in field order, so one that follows type 4 overrides its
// decision. "10" plus two codes gives '0' with "0010", and "11" plus two codes gives '1' with
// "0004". "01" gives '1' with "0005" and keeps the detail and extra codes already set.
void TakeOtherDecisionItem(const char* v, size_t n)
{
    if (n >= 4 && v[0] == '1' && v[1] == '0') SetDecision('0', '1', "0010", v + 2);
    else if (n >= 4 && v[0] == '1' && v[1] == '1') SetDecision('1', '1', "0004", v + 2);
    else if (n >= 2 && v[0] != '1' && v[1] == '1') SetDecision('1', Context().ChipDecisionDetail, "0005", nullptr);
}

// Walks the items; fn(type, value, length) for each whole item; fn returning false stops.
template <typename Fn>
void WalkItems(const char* value, size_t length, Fn fn)
{
    size_t i = 0;
    while (i + 5 <= length) {
        // The five header characters must all be digits before they are converted, and a malformed
        // header ends the walk. Items already handed to fn keep their effect.
        if (!IsDigits(value + i, 5)) return;
        const size_t n = size_t(AtoiN(value + i + 2, 3));
        // The whole value must lie inside the field before fn sees it, so fn may read n characters
        // without further checks.
        if (i + 5 + n > length) return;
        if (!fn(value + i, value + i + 5, n)) return;
        // The declared length moves the walk, so a ';' inside a value is harmless. In
        // "0500201;0400110" the first item takes 5 + 2 = 7 characters, the separator is skipped,
        // and the next header starts at 8. A missing separator is accepted too.
        i += 5 + n;
        if (i < length && value[i] == ';') ++i;
    }
}

bool FindDpchipValue(size_t position, const char** value, size_t* length)
{
    return FindRequestValue("DPCHIP:", position, value, length);
}

// Packs hexadecimal text (n characters) into out; returns the bytes written.
size_t PackHex(uint8_t* out, const char* text, size_t n)
{
    if (n == 0) return 0;
    // A failed conversion leaves zero bytes in place of partly converted ones. The size is the
    // same either way and rounds up, so 5 characters take 3 bytes.
    if (AsciiToBcd(out, text, n) != 0) std::memset(out, 0, (n + 1) / 2);
    return (n + 1) / 2;
}

int32_t LoadI32(const uint8_t* p)
{
    // Built byte by byte, so the stored form does not depend on the machine's byte order. Bytes 02
    // 01 00 00 give 2 + 1 * 256 = 258.
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void StoreI32(uint8_t* p, int32_t v)
{
    const uint32_t u = uint32_t(v);
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}

int CurrentYear()
{
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return t.tm_year + 1900;
}

}  // namespace

const EmvControlHooks& EmvControl()
{
    return g_control;
}

void SetEmvControlHooks(const EmvControlHooks* hooks)
{
    // Starts again from the control-file functions, so members left null fall back to them and not
    // to hooks set earlier. A null argument restores the full default set.
    g_control = kControlFiles;
    if (!hooks) return;
    if (hooks->appendResultRecord) g_control.appendResultRecord = hooks->appendResultRecord;
    if (hooks->readResultRecord) g_control.readResultRecord = hooks->readResultRecord;
    if (hooks->writePendingList) g_control.writePendingList = hooks->writePendingList;
}

// ----- request fields -------------------------------------------------------------------------------

int TakeChipData(size_t position)
{
    TransactionContext& ctx = Context();
    // Clears just these two values. Other chip fields keep what the context held unless the
    // request supplies them.
    ctx.ChipDataFromTerminal = 0;
    ctx.ChipDecision = 0;
    const char* value = nullptr;
    size_t length = 0;
    int found = 0;
    // "EMV:" takes precedence, and "DPCHIP:" is looked for only when it is absent.
    if (FindRequestValue("EMV:", position, &value, &length)) {
        ctx.SecurityCodeWaived = 1;
        const char* end = value + length;
        char* outs[3] = {ctx.ChipData, ctx.EntryMode, ctx.ChipSequenceNumber};
        const size_t rooms[3] = {sizeof ctx.ChipData, sizeof ctx.EntryMode, sizeof ctx.ChipSequenceNumber};
        const char* p = value;
        // The value holds chip data, entry mode and sequence number, separated by ';'. The test p
        // <= end lets a trailing ';' store an empty last field, while a field with no separator
        // before it is never reached and keeps its context value.
        for (int i = 0; i < 3 && p <= end; ++i) {
            const char* semi = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
            const char* stop = semi ? semi : end;
            CutInto(outs[i], rooms[i], p, size_t(stop - p));
            if (!semi) break;
            p = semi + 1;
        }
        found = 1;
    } else if (FindDpchipValue(position, &value, &length)) {
        SetChipReadFlag(1);
        ParseDpchipItems(value, length);
        found = 1;
    }
    // Applies to the entry mode now in the context, whichever field set it and even when neither
    // was found: "059" becomes "051".
    if (std::memcmp(ctx.EntryMode, "059", 3) == 0) ctx.EntryMode[2] = '1';
    return found;
}

void ParseDpchipItems(const char* value, size_t length)
{
    if (!value) return;
    WalkItems(value, length, [](const char* item, const char* v, size_t n) {
        TransactionContext& ctx = Context();
        const int type = AtoiN(item, 2);
        switch (type) {
        case 1:
        case 2:
            // Types 1 and 2 share one destination, so when both are present the later one in the
            // field remains.
            CutInto(ctx.ChipData, sizeof ctx.ChipData, v, n);
            ctx.ChipDataFromTerminal = 1;
            break;
        case 3: TakeChipReadItem(v, n); break;
        case 4: TakeDecisionItem(v, n); break;
        case 5: TakeOtherDecisionItem(v, n); break;
        default: break;
        }
        return true;
    });
}

size_t FindDpchipItem(const char* value, size_t length, const char* type, char* out, size_t room)
{
    size_t found = 0;
    if (out && room) out[0] = '\0';
    if (!value || !type) return 0;
    WalkItems(value, length, [&](const char* item, const char* v, size_t n) {
        // Returning true moves on to the next item, and returning false below stops at the first
        // match, so later duplicates are not looked at.
        if (item[0] != type[0] || item[1] != type[1]) return true;
        if (out && room) CutInto(out, room, v, n);
        // The full length is reported even when the copy was cut, so a caller must not use it as
        // the length of the text in out. An item with an empty value returns 0, the same as a
        // missing one.
        found = n;
        return false;
    });
    return found;
}

int IsDpchipResult01(size_t position)
{
    const char* value = nullptr;
    size_t length = 0;
    if (!FindDpchipValue(position, &value, &length)) return 0;
    char item[8];
    const size_t n = FindDpchipItem(value, length, "05", item, sizeof item);
    return n >= 2 && item[0] == '0' && item[1] == '1' ? 1 : 0;
}

// ----- chip data -----------------------------------------------------------------------------------

void AdjustEmvDataForAid(const char* discardList, size_t listLength, char* chipData)
{
    if (!chipData) return;
    TransactionContext& ctx = Context();
    size_t n = 0;
    // Both tags are read before the discard loop, so they reach the context even when the list
    // names them for removal. An absent tag leaves its field unchanged.
    if (const char* v = FindTlvTagHex(chipData, 0x5F34, &n))
        CutInto(ctx.PanSequenceNumber, sizeof ctx.PanSequenceNumber, v, n);
    if (const char* v = FindTlvTagHex(chipData, 0x9F0B, &n))
        CutInto(ctx.CardholderNameExtended, sizeof ctx.CardholderNameExtended, v, n);
    if (!discardList) return;
    // The list: hexadecimal tags one after the other (two bytes when the first's low 5 bits are set).
    for (size_t i = 0; i + 2 <= listLength;) {
        char byte[3] = {discardList[i], discardList[i + 1], '\0'};
        uint32_t tag = uint32_t(std::strtoul(byte, nullptr, 16));
        size_t used = 2;
        // In the list "959F33", 0x95 has low bits 0x15 and stands alone, using 2 characters. 0x9F
        // has low bits 0x1F, so the next pair joins it: 0x9F * 256 + 0x33 = 0x9F33, using 4.
        if ((tag & 0x1F) == 0x1F && i + 4 <= listLength) {
            char second[3] = {discardList[i + 2], discardList[i + 3], '\0'};
            tag = tag * 256 + uint32_t(std::strtoul(second, nullptr, 16));
            used = 4;
        }
        // Repeats until a removal no longer succeeds, so repeated occurrences of the tag go as
        // well. The text is edited in place.
        while (RemoveTlvTagHex(chipData, tag) == 0) {
        }
        i += used;
    }
}

size_t FilterEmvData(const char* chipData, char* out, size_t room, uint32_t tag)
{
    if (out && room) out[0] = '\0';
    if (!chipData || !out || room == 0) return 0;
    const size_t length = strnlen(chipData, 800);
    if (length >= 800) return 0;
    TlvMatch m;
    if (SearchTlv(chipData, length, 1, tag, &m) != 0) return 0;
    // The copy starts at the tag itself, so tag and length stay with the value. A TLV too long for
    // the room is cut to room - 1 characters, and the cut length is returned.
    const size_t n = m.totalLength < room ? m.totalLength : room - 1;
    std::memcpy(out, m.tag, n);
    out[n] = '\0';
    return n;
}

size_t SelectEmvResultTags(const char* chipData, char* out, size_t room)
{
    if (!out || room == 0) return 0;
    out[0] = '\0';
    size_t used = 0;
    static const uint32_t kTags[] = {0x9F26, 0x9F27, 0x9F10, 0x9F37, 0x95};
    for (uint32_t tag : kTags) {
        // Chip data is limited to 799 characters by the filter, so 801 bytes hold any single TLV
        // uncut.
        char one[801];
        const size_t n = FilterEmvData(chipData, one, sizeof one, tag);
        // A TLV that does not fit is left out whole, since a partial one could not be parsed. The
        // loop goes on, so a shorter later tag may still be taken.
        if (n == 0 || used + n >= room) continue;
        std::memcpy(out + used, one, n);
        used += n;
        out[used] = '\0';
    }
    return used;
}

int TakeDpchipEmvResults(char* data, size_t* dataLength, size_t position, char* script, size_t* scriptLength)
{
    if (dataLength) *dataLength = 0;
    if (scriptLength) *scriptLength = 0;
    if (data) data[0] = '\0';
    if (script) script[0] = '\0';
    const char* value = nullptr;
    size_t length = 0;
    if (!FindDpchipValue(position, &value, &length)) return 0;
    // Static to keep the 1001 bytes off the stack. It is shared between calls, which relies on the
    // module mutex, and it holds chip data, so it is wiped before returning.
    static char item[kEmvScriptMax + 1];
    int found = 0;
    if (FindDpchipItem(value, length, "02", item, sizeof item) && data) {
        const size_t n = SelectEmvResultTags(item, data, kEmvScriptMax + 1);
        if (dataLength) *dataLength = n;
        // Set once item "02" has a value, even when none of the wanted tags is in it and the data
        // length stays 0.
        found = 1;
    }
    const size_t s = FindDpchipItem(value, length, "06", script, script ? kEmvScriptMax + 1 : 0);
    if (s) {
        // Measured on the stored text, because the length returned by the search may be larger
        // than what fitted.
        if (scriptLength) *scriptLength = strnlen(script, kEmvScriptMax);
        found = 1;
    }
    NV_MemWipe(item, sizeof item);
    return found;
}

// ----- result records --------------------------------------------------------------------------------

void CompleteYearOfMmdd(const char* hostReference, size_t referenceLength, const char* transactionMmdd,
                        const char* controlMmdd, int controlYear, uint8_t key[kEmvResultKeySize])
{
    // Zero fill first, then the reference is placed against the right edge. Reference "123456789"
    // (9 characters) starts at position 3 and gives "000123456789". A reference longer than 12
    // keeps its first 12 characters.
    std::memset(key, '0', 12);
    size_t n = hostReference ? strnlen(hostReference, referenceLength) : 0;
    if (n > 12) n = 12;
    std::memcpy(key + 12 - n, hostReference, n);
    std::memcpy(key + 12, transactionMmdd, 4);
    int year = controlYear;
    const bool controlJanuary = controlMmdd[0] == '0' && controlMmdd[1] == '1';
    const bool controlDecember = controlMmdd[0] == '1' && controlMmdd[1] == '2';
    const bool trnJanuary = transactionMmdd[0] == '0' && transactionMmdd[1] == '1';
    const bool trnDecember = transactionMmdd[0] == '1' && transactionMmdd[1] == '2';
    // Corrects the year when the two dates lie on either side of New Year. Control date 0102 of
    // 2025 with transaction date 1231 gives 2024, so the key ends in "24".
    if (controlJanuary && trnDecember) --year;
    else if (controlDecember && trnJanuary) ++year;
    key[16] = uint8_t('0' + (year / 10) % 10);
    key[17] = uint8_t('0' + year % 10);
}

void BuildEmvResultRecord(const uint8_t* main, const char* data, size_t dataLength, const char* script,
                          size_t scriptLength, uint8_t record[kEmvResultRecordSize])
{
    std::memset(record, 0, kEmvResultRecordSize);
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    // Bytes 0-5 hold the NSU and 7-24 the key. From 25 come the script length in two bytes, low
    // byte first, the packed script, and the chip data in the same form.
    std::memcpy(record, r.nsu, 6);
    char today[5];
    FormatTodayMmdd(today);
    char date[5];
    LogTextOf(r.date, sizeof r.date, date);
    CompleteYearOfMmdd(r.hostNsu, sizeof r.hostNsu, date, today, CurrentYear(), record + 7);
    char text[64];
    // The cut must come before the room for chip data is worked out, because both subtractions
    // below are unsigned and would wrap on a longer script.
    if (scriptLength > kEmvScriptMax) {
        std::snprintf(text, sizeof text, "Tam Isr=%zu > 1000", scriptLength);
        Audit("InsereRegResultEmv", __LINE__, text);
        scriptLength = kEmvScriptMax;
    }
    // Each packed half rounds up: an odd script leaves room for one character less of chip data
    // than the 1000, or the record would run one byte past its 529.
    const size_t packedRoom = kEmvResultRecordSize - 29 - (scriptLength + 1) / 2;
    size_t dataMax = kEmvScriptMax - scriptLength;
    if (dataMax > 2 * packedRoom) dataMax = 2 * packedRoom;
    if (dataLength > dataMax) {
        std::snprintf(text, sizeof text, "Tam Emv=%zu > %zu", dataLength, dataMax);
        Audit("InsereRegResultEmv", __LINE__, text);
        dataLength = dataMax;
    }
    size_t at = 25;
    record[at++] = uint8_t(scriptLength);
    record[at++] = uint8_t(scriptLength >> 8);
    at += PackHex(record + at, script, scriptLength);
    record[at++] = uint8_t(dataLength);
    record[at++] = uint8_t(dataLength >> 8);
    PackHex(record + at, data, dataLength);
    NV_MemWipe(&r, sizeof r);
}

// Returns 1 on success although the hook reports success as 0. The key is handed out before the
// append, so it is filled even when the result is 0; the record number is set only on success. The
// company code is the 8 characters at 185 of the main record.
int InsereRegResultEmv(const uint8_t* mainRecord, uint8_t*, size_t dataLength, const char* data, size_t scriptLength,
                       const char* script, uint8_t* key, int32_t* recordNumber, const char* controlMmdd)
{
    uint8_t record[kEmvResultRecordSize];
    BuildEmvResultRecord(mainRecord, data, dataLength, script, scriptLength, record);
    if (key) std::memcpy(key, record + 7, kEmvResultKeySize);
    char company[9];
    std::memcpy(company, mainRecord + 185, 8);
    company[8] = '\0';
    int32_t number = 0;
    const int rc = g_control.appendResultRecord(company, record, controlMmdd, &number);
    NV_MemWipe(record, sizeof record);
    if (rc != 0) return 0;
    if (recordNumber) *recordNumber = number;
    return 1;
}

void ParseEmvResultRecord(const uint8_t* record, size_t* dataLength, char* data, size_t* scriptLength, char* script)
{
    *dataLength = *scriptLength = 0;
    data[0] = script[0] = '\0';
    size_t s = size_t(record[25]) | size_t(record[26]) << 8;
    if (s >= 900) return;
    // The position of the second length depends on the packed script. With 101 script characters
    // it is 27 + 51 = 78, and the chip data starts at 80.
    size_t at = 27 + (s + 1) / 2;
    size_t d = size_t(record[at]) | size_t(record[at + 1]) << 8;
    if (d >= 900 - s) d = 0;
    BcdToAscii(script, record + 27, (s + 1) / 2);
    // Unpacking yields whole bytes, so an odd length produces one character too many; the
    // terminator at the stored length drops it.
    script[s] = '\0';
    BcdToAscii(data, record + at + 2, (d + 1) / 2);
    data[d] = '\0';
    *scriptLength = s;
    *dataLength = d;
}

// ----- pending list ------------------------------------------------------------------------------------

int IncluiTabelaEnvioEmvFinish(CompanyTableEntry& entry, const char* controlMmdd, const char* nsu,
                               int32_t recordNumber)
{
    if (entry.pendingEmvCount >= entry.pendingEmvLimit) {
        const size_t limit = size_t(entry.pendingEmvLimit + kEmvPendingGrowth);
        // Kept in a local until checked, so a failed growth does not overwrite the list pointer. A
        // successful one may move the list, so pointers to entries taken earlier must not be used
        // afterwards.
        void* grown = NV_MemRealloc(entry.pendingEmv, limit * sizeof(EmvPendingEntry));
        if (!grown) {
            Audit("IncluiTabelaEnvioEmvFinish", __LINE__, "Inclui-falta mem");
            return 0;
        }
        entry.pendingEmv = static_cast<EmvPendingEntry*>(grown);
        std::memset(entry.pendingEmv + entry.pendingEmvLimit, 0, kEmvPendingGrowth * sizeof(EmvPendingEntry));
        entry.pendingEmvLimit = int32_t(limit);
    }
    // Changes the list in memory only; the file is written through the writePendingList hook.
    // Duplicates are not looked for.
    EmvPendingEntry& e = entry.pendingEmv[entry.pendingEmvCount++];
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.date, controlMmdd, 4);
    std::memcpy(e.nsu, nsu, 6);
    StoreI32(e.recordNumber, recordNumber);
    e.state = 1;
    return 1;
}

int FindEmvPendingEntry(const CompanyTableEntry& entry, const uint8_t* key, int* index)
{
    if (!key) return 0;
    for (int i = 0; i < entry.pendingEmvCount; ++i) {
        // Compares date, NSU and record number, the first 14 bytes of an entry. The state lies
        // after them, so an entry matches whether it is pending or already sent.
        if (std::memcmp(&entry.pendingEmv[i], key, kEmvPendingKeySize) == 0) {
            if (index) *index = i;
            return 1;
        }
    }
    return 0;
}

int RemoveEmvPendingEntry(CompanyTableEntry& entry, const uint8_t* key)
{
    int i = 0;
    if (!FindEmvPendingEntry(entry, key, &i)) return 0;
    // Closes the gap and keeps the order. With 5 entries and index 1, the 3 behind it move down;
    // removing the last one moves nothing. The vacated slot is then cleared.
    std::memmove(&entry.pendingEmv[i], &entry.pendingEmv[i + 1],
                 size_t(entry.pendingEmvCount - i - 1) * sizeof(EmvPendingEntry));
    --entry.pendingEmvCount;
    std::memset(&entry.pendingEmv[entry.pendingEmvCount], 0, sizeof(EmvPendingEntry));
    return 1;
}

// Makes entries marked as sent eligible again, since the search for the next pending result takes
// state 1 only.
void ResetEmvPendingStates(CompanyTableEntry& entry)
{
    for (int i = 0; i < entry.pendingEmvCount; ++i)
        if (entry.pendingEmv[i].state == 2) entry.pendingEmv[i].state = 1;
}

int ReadEmvPendingRecord(const char* company, const EmvPendingEntry& e, uint8_t record[kEmvResultRecordSize])
{
    char mmdd[5];
    // The date in an entry has no terminator, so it is copied out before being passed on as text.
    std::memcpy(mmdd, e.date, 4);
    mmdd[4] = '\0';
    return g_control.readResultRecord(company, record, LoadI32(e.recordNumber), mmdd);
}

void LoadEmvResultRecord(const uint8_t* record)
{
    TransactionContext& ctx = Context();
    static char data[1001], script[kEmvScriptMax + 1];
    size_t dataLength = 0, scriptLength = 0;
    ParseEmvResultRecord(record, &dataLength, data, &scriptLength, script);
    // The context fields carry separate lengths and get no terminator, so the whole field may be
    // used and readers must go by the length.
    if (dataLength > sizeof ctx.EmvResult) dataLength = sizeof ctx.EmvResult;
    if (scriptLength > sizeof ctx.IssuerScript) scriptLength = sizeof ctx.IssuerScript;
    ctx.EmvResultLength = int32_t(dataLength);
    std::memcpy(ctx.EmvResult, data, dataLength);
    ctx.IssuerScriptLength = int32_t(scriptLength);
    std::memcpy(ctx.IssuerScript, script, scriptLength);
    std::memcpy(ctx.EmvResultKey, record + 7, kEmvResultKeySize);
    NV_MemWipe(data, sizeof data);
    NV_MemWipe(script, sizeof script);
}

int FindPendingEmvResult(CompanyTableEntry& entry, uint8_t entryKey[kEmvPendingKeySize], int* index)
{
    char company[9];
    EntryCompanyCode(entry, company);
    int i = 0;
    while (i < entry.pendingEmvCount) {
        // A copy and not a reference, because the removal below shifts the list and the key must
        // stay intact meanwhile.
        EmvPendingEntry e = entry.pendingEmv[i];
        if (e.state != 1) {
            ++i;
            continue;
        }
        uint8_t record[kEmvResultRecordSize] = {};
        if (ReadEmvPendingRecord(company, e, record) != 0) {
            RemoveEmvPendingEntry(entry, reinterpret_cast<const uint8_t*>(&e));
            // The index is not advanced: after the removal the next entry already sits at i.
            continue;
        }
        LoadEmvResultRecord(record);
        NV_MemWipe(record, sizeof record);
        if (entryKey) std::memcpy(entryKey, &e, kEmvPendingKeySize);
        // The index holds only until the list next changes; the 14-byte key still identifies the
        // entry after that. Its state is left at 1 here.
        if (index) *index = i;
        return 1;
    }
    return 0;
}

int LoadEmvResultOf(const CompanyTableEntry& entry, const char* nsu, const char* mmdd)
{
    char company[9];
    EntryCompanyCode(entry, company);
    // Entries of any state are considered, and one whose record cannot be read stays in the list.
    // An NSU match alone is not enough, because the entry's date is that of the control file; the
    // transaction's own date is at 7 + 12 = 19 in the record.
    for (int i = 0; i < entry.pendingEmvCount; ++i) {
        const EmvPendingEntry& e = entry.pendingEmv[i];
        if (std::memcmp(e.nsu, nsu, 6) != 0) continue;
        uint8_t record[kEmvResultRecordSize] = {};
        // The record names its transaction: NSU, and the date in its key.
        const bool ours = ReadEmvPendingRecord(company, e, record) == 0 && std::memcmp(record, nsu, 6) == 0 &&
                          std::memcmp(record + 7 + 12, mmdd, 4) == 0;
        if (ours) LoadEmvResultRecord(record);
        NV_MemWipe(record, sizeof record);
        if (ours) return 1;
    }
    return 0;
}

void FreeEmvPendingList(CompanyTableEntry& entry)
{
    NV_MemFree(entry.pendingEmv);
    // Pointer and counts are reset together so that later searches see an empty list and not the
    // freed memory.
    entry.pendingEmv = nullptr;
    entry.pendingEmvCount = entry.pendingEmvLimit = 0;
}

// ----- packed card data ---------------------------------------------------------------------------------

void PackHexPaddedF(uint8_t field[25], const char* text)
{
    char padded[49];
    // The filler marks where the text ends after packing. "12345" becomes FF, 12, 34, 5F and then
    // 22 bytes of FF, 25 in all.
    std::memset(padded, 'F', 48);
    padded[48] = '\0';
    const size_t n = text ? strnlen(text, 48) : 0;
    std::memcpy(padded, text, n);
    field[0] = 0xFF;
    PackHex(field + 1, padded, 48);
    NV_MemWipe(padded, sizeof padded);
}

void PackCardDataText(uint8_t* complement)
{
    // Already packed, or no card text to pack: the packed form reaches over the issuer code and
    // the device data at 53-74, which must not be overwritten with an empty card.
    if (complement[kComplementCardText] == 0xFF || complement[kComplementCardText] == 0) return;
    char text[49];
    // The text is taken out first because the packed form is written over the same position. The
    // marker it leaves there makes a second call do nothing.
    CutInto(text, sizeof text, reinterpret_cast<const char*>(complement + kComplementCardText), 48);
    NV_MemWipe(complement + kComplementCardText, 1 + 24);
    uint8_t field[25];
    PackHexPaddedF(field, text);
    std::memcpy(complement + kComplementCardText, field, sizeof field);
    NV_MemWipe(text, sizeof text);
    NV_MemWipe(field, sizeof field);
}

void CopyPackedBlock(uint8_t field[25], const uint8_t* complement)
{
    std::memcpy(field, complement + kComplementCardText, 25);
}

void UnpackPackedField(char out[49], const uint8_t field[25])
{
    out[0] = '\0';
    // Without the marker the field is not in packed form, and the result is empty text.
    if (field[0] != 0xFF) return;
    BcdToAscii(out, field + 1, 24);
    out[48] = '\0';
    // The first 'F' is where the padding starts. A text that filled all 48 characters has none and
    // is returned whole.
    if (char* f = std::strchr(out, 'F')) *f = '\0';
}

void UnpackHexPaddedF(char out[49], const uint8_t* complement)
{
    UnpackPackedField(out, complement + kComplementCardText);
}

void BuildProductKey(char kind, const char* issuerCode, int productNumber, char out[4])
{
    out[0] = kind;
    out[1] = issuerCode ? issuerCode[0] : '0';
    out[2] = issuerCode ? issuerCode[1] : '0';
    out[3] = '\0';
    // For issuer "24" the product number replaces the kind: kind '0' with number 74 gives "A24".
    // Numbers not listed keep the kind passed in. A null issuer code gives "00" and so does not
    // reach this case.
    if (out[1] == '2' && out[2] == '4') {
        switch (productNumber) {
        case 19: out[0] = 'D'; break;
        case 20: out[0] = 'E'; break;
        case 74: out[0] = 'A'; break;
        case 75: out[0] = 'B'; break;
        case 79: out[0] = '1'; break;
        case 80: out[0] = 'C'; break;
        default: break;
        }
    }
}

void CompleteComplementRecord(const uint8_t* mainRecord, uint8_t* complement, const char* issuer)
{
    PackCardDataText(complement);
    TransactionLogRecord r;
    DecodeLogRecord(mainRecord, &r);
    const char kind = (std::memcmp(r.processingCode, "182000", 6) == 0 || std::memcmp(r.processingCode, "290020", 6) == 0)
                          ? '1'
                          : '0';
    char key[4];
    // The product number is byte 77 of the complement, beyond the packed card data, which ends at
    // 67, so the packing above does not disturb it.
    BuildProductKey(kind, issuer, complement[77], key);
    uint8_t info[10] = {};
    GetCardProductInfo(info, key);
    std::memcpy(complement + kComplementProductCode, info, sizeof info);
    NV_MemWipe(&r, sizeof r);
}

namespace {
void SelectAnswerIssuer(CompanyTableEntry* entry, const char issuerCode[2])
{
    // Without an establishment the selection is cleared, so the issuer of an earlier answer does
    // not stay current.
    if (!entry) return ClearCardSelection();
    // The code arrives as two characters without a terminator, so it is copied before the lookup.
    const char code[3] = {issuerCode[0], issuerCode[1], '\0'};
    SetCurrentIssuer(FindIssuerRecord(*entry, code));
}
int RemovePending(CompanyTableEntry* entry, const uint8_t* key)
{
    return entry ? RemoveEmvPendingEntry(*entry, key) : 0;
}
void WritePending(CompanyTableEntry* entry)
{
    if (entry) g_control.writePendingList(entry);
}
}  // namespace

void InstallChipAnswerHooks()
{
    // Starts from the hooks already in place and replaces three of them, so those set by other
    // units are kept.
    HostAnswerHooks h = AnswerHooks();
    h.findIssuerEntry = SelectAnswerIssuer;
    h.removeEmvPending = RemovePending;
    h.writeEmvControl = WritePending;
    SetHostAnswerHooks(&h);
}

void ResetChipDataForTest()
{
    // Restores the control-file hooks only; the transaction context and the pending lists are not
    // touched.
    g_control = kControlFiles;
}
