// host_load.cpp - the load of the acquirer's tables from the host (see host_load.h).
#include "host_load.h"

#include <cstdio>
#include <cstring>

#include "acquirer.h"
#include "audit.h"
#include "context.h"
#include "transaction_log.h"
#include "utilities.h"
#include "base_directory.h"
#include "company_opening.h"
#include "console_status.h"
#include "../messages/montamsg.h"
#include "installation_refusals.h"
#include "nv_inifile.h"
#include "nv_path.h"
#include "trn_parameters.h"
#include "pdv_reception.h"
#include "server_core.h"
#include "service_fields.h"
#include "timeout_table.h"
#include "trn_requests.h"

namespace {

// Loads tables 061 to 065 from the host part by part: 0800 requests go out, field 62 of the
// answers is stored in a temporary ini file per table, and a state on the company entry decides
// what follows. PegaCodigoGeVevo_TrataBit62 has to see an answer before trata_resp_800, because it
// stores the records and updates the table status from which trata_resp_800 chooses between
// another part, the next table and the end. The functions share the current company and the
// request and answer log records in Bank(). A load starts from a terminal's request or from the
// version list of a sign-on answer, and just the former gets replies.
const char kTraceId[] = "tvodravo";

// Load states.
enum : int32_t {
    // Set by ReadVersionList, once an approved sign-on answer has brought a usable field 62.
    kLoadSignOnAnswered = 3,
    kLoadHostAnswered002 = 4,
    // trata_resp_800 treats this like kLoadSignOnAnswered. A refused sign-on needs that: its field
    // 62 is not read, so the state does not move on before the failure is handled.
    kLoadSignOnSent = 10,
    // While this state holds, request_table_load refuses a further load.
    kLoadRunning = 12,
    kLoadFinished = 13,
    // Also set while an answer is being read, when its code or field 62 is unusable;
    // trata_resp_800 then ends the load through FailLoad.
    kLoadFailed = 14,
};

// The company state in which an answer "002" closes the company (no path of the module sets it).
constexpr int kCompanyCloseAwaited = 4;
// The log's transaction code of a table-load exchange and the code of the waiting reply.
constexpr uint8_t kLoadTrnCode = kTableLoadTrnCode;
constexpr uint8_t kWaitReplyTrnCode = 15;
// Main-record byte that marks a table-load request, and its value.
constexpr size_t kLogLoadMarker = 102;
constexpr uint8_t kLoadMarkerValue = 31;

const char kCountSection[] = "geral";
const char kNotWritten[] = "nao gravada no arquivo temporario";
const char kWaitText[] = "Aguarde processamento";

// One field of a block record, for the trace.
struct RecordField {
    const char* name;
    size_t width;
};

// The widths of a list must add up to the recordSize of its layout, since TraceRecord walks the
// record by them; here 6 + 6 + 1 + 1 + 3 = 17.
const RecordField kBinFields[] = {{"CodBinInicial", 6}, {"CodBinFinal", 6}, {"FlagDebCred", 1}, {"FlagServico", 1},
                                  {"CodBandeira", 3}};
const RecordField kParamFields[] = {{"FlagDebCred", 1},        {"FlagServico", 1},     {"CodTrans", 4},
                                    {"CodProcess", 6},         {"DescricaoProd", 40},  {"QtMinParcelas", 2},
                                    {"QtMaxParcelas", 2},      {"PrazoEntreParcelas", 2}, {"QtDiasPreDatado", 2},
                                    {"LimDiasPreDatado", 2}};
const RecordField kMessageFields[] = {{"CodMsg", 2}, {"DescricaoMsg", 40}};
const RecordField kBrandFields[] = {{"Cod", 3}, {"Descricao", 30}};

// Tables 062 to 065 arrive in blocks: version date (8), version sequence (2), 'N' on the last
// block, the count (and for 063 the brand code before it), then the records.
struct BlockLayout {
    const char* traceName;
    // Offsets count from the start of field 62. The stamp and the 'N' flag take 8 + 2 + 1 = 11
    // bytes, so the count stands at 11, or at 14 where the 3-byte brand code precedes it.
    // recordsAt must equal countAt + countDigits.
    size_t countAt;
    size_t countDigits;
    size_t recordsAt;
    size_t recordSize;
    const char* section;
    const char* countKey;
    const RecordField* fields;
    size_t fieldCount;
};

#define FIELDS(list) list, sizeof list / sizeof list[0]
// Indexed by table, that is the last digit of the code minus 1. The first row is empty because
// table 061 does not come in blocks and goes through ReadEmvPart.
const BlockLayout kBlocks[kTableKinds] = {
    {nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    {"Tab062BINS", 11, 3, 14, 17, "bins", "NumeroBins", FIELDS(kBinFields)},
    {"Tab063PARAMS", 14, 2, 16, 62, "params", "NumeroParams", FIELDS(kParamFields)},
    {"Tab064MSG", 11, 3, 14, 42, "mensagens", "NumeroMsg", FIELDS(kMessageFields)},
    {"Tab065BANDEIRA", 11, 2, 13, 33, "bandeiras", "NumeroBandeira", FIELDS(kBrandFields)},
};
#undef FIELDS

const char* const kUpdateNames[kTableKinds] = {"TAB061_EMV", "TAB062_BINS", "TAB063_PARAMS", "TAB064_MSG",
                                               "TAB065_BANDEIRA"};
// Width and start value of each table's last key.
const size_t kLastKeyWidth[kTableKinds] = {3, 14, 3, 2, 3};
// Each text must have the width given above. The 14 characters for table 062 are the two 6-digit
// BINs followed by the two flags, hence twelve zeros and two blanks.
const char* const kLastKeyStart[kTableKinds] = {"000", "000000000000  ", "000", "00", "000"};

// Table 061: one record per answer, of one of four kinds.
struct EmvKind {
    char kind;
    const char* keyFormat;
    const char* countKey;  // none for the kinds without a count
    // A pointer to member lets ReadEmvPart advance the right counter of the company without a case
    // for each kind.
    int32_t TableLoadFields::*count;
};
// GenerateEmvFiles later reads the installed table by the names Aid_NN, CaKey_NN, NumeroAid and
// NumeroCaKey, so a change here has to be made there as well.
const EmvKind kEmvKinds[] = {
    {'1', "Aid_%02d", "NumeroAid", &TableLoadFields::emv_aid_count},
    {'2', "CaKey_%02d", "NumeroCaKey", &TableLoadFields::emv_cakey_count},
    {'3', "Tab3_CertRev_%02d", nullptr, &TableLoadFields::emv_certrev_count},
    {'4', "Tab4_ChaveEmissor_%02d", nullptr, &TableLoadFields::emv_issuerkey_count},
};
const char kEmvSection[] = "DadosDoEstabelecimento";

void Trace(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kTraceId, function, __FILE__, line);
    DebugPrint("%s", text);
}

// n decimal digits at p: true and *value, else false.
bool Decimal(const uint8_t* p, size_t n, int* value)
{
    // On a non-digit the caller's value stays untouched. The callers pass at most three digits, so
    // the sum cannot overflow.
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

// A record goes into its table file as one ini value: a line break or a zero byte cannot stand
// in one (the write would be refused, or the value cut short) and would leave a hole in the table.
bool Storable(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] == '\0' || p[i] == '\r' || p[i] == '\n') return false;
    return true;
}

// A table whose records the file cannot hold, or whose file cannot be written, is abandoned like
// one whose block is of wrong size: its installed file stays as it was.
void AbandonTable(TableLoadSlot* slot, const char* traceName, const char* why = "com registro invalido")
{
    char text[80];
    std::snprintf(text, sizeof text, "%s %s", traceName, why);
    Trace("PegaCodigoGeVevo_TrataBit62", __LINE__, text);
    // With this status current_table_has_more reports no further part, so the load passes to the
    // next table, and EndLoad counts this one among the failed.
    slot->status = kTableAbandoned;
}

bool Is(const uint8_t* field, uint16_t length, const char* code)
{
    return field && length == std::strlen(code) && std::memcmp(field, code, length) == 0;
}

// The table index of a code "061" to "065", else -1.
int TableOfCode(const uint8_t* code)
{
    // Reads three bytes, so the caller must know they exist. "063" gives '3' - '1' = 2; an empty
    // load_table_code fails at its first character and gives -1.
    if (code[0] != '0' || code[1] != '6' || code[2] < '1' || code[2] > '5') return -1;
    return code[2] - '1';
}

// Sets the version and last key to the point before the first record, so table_load_key describes
// a load from the beginning. Status and record count are left to the caller.
void ResetTable(TableLoadSlot* slot, int table)
{
    std::memset(slot->version_date, '0', sizeof slot->version_date);
    std::memset(slot->version_seq, '0', sizeof slot->version_seq);
    // Table 062 has a longer key than the others, so blanks fill the array behind the shorter
    // start values.
    std::memset(slot->last_key, ' ', sizeof slot->last_key);
    std::memcpy(slot->last_key, kLastKeyStart[table], kLastKeyWidth[table]);
}

void TakeVersion(TableLoadSlot* slot, const uint8_t* stamp)
{
    // The stamp must have 10 readable bytes, the date and then the sequence; both callers have
    // checked the length by then.
    std::memcpy(slot->version_date, stamp, sizeof slot->version_date);
    std::memcpy(slot->version_seq, stamp + sizeof slot->version_date, sizeof slot->version_seq);
}

bool TempFile(const CompanyTableEntry* e, int table, char* path, size_t size)
{
    return TableFilePath(e->companyCode, table, ".tmp", path, size) == 1;
}

// The format carries the item number into the key: "item_%d" with 12 gives "item_12", "Aid_%02d"
// with 3 gives "Aid_03".
bool WriteItem(const char* path, const char* section, const char* format, int number, const char* value)
{
    char key[32];
    std::snprintf(key, sizeof key, format, number);
    return NV_InifileWriteString(section, key, value, path) == 1;
}

// ----- the sign-on answer ------------------------------------------------------------------------

void ReadVersionList(CompanyTableEntry* e, const uint8_t* f, uint16_t length)
{
    // The field holds 32 key bytes, a 2-digit count and 13-byte entries of table code (3), date
    // (8) and sequence (2).
    e->tableLoadState = kLoadSignOnAnswered;
    const size_t keyLength = length < 32 ? length : 32;
    // A field shorter than 32 bytes leaves the rest of the key at zero instead of bytes from an
    // earlier sign-on.
    std::memset(e->signOnKey, 0, sizeof e->signOnKey);
    std::memcpy(e->signOnKey, f, keyLength);
    // Tables start as current, so one that the host does not list, or a list without a valid
    // count, causes no load.
    for (TableLoadSlot& slot : e->tableLoad.tables) slot.status = kTableCurrent;
    int count = 0;
    if (length < 34 || !Decimal(f + 32, 2, &count)) return;
    if (count > kTableKinds) count = kTableKinds;
    for (int i = 0; i < count; ++i) {
        const size_t at = 34 + 13 * size_t(i);
        // The count is the host's claim; the field length decides. Entry 2 starts at 34 + 2 * 13 =
        // 60 and needs 73 bytes, otherwise the list ends there.
        if (at + 13 > length) break;
        const int table = TableOfCode(f + at);
        if (table < 0) continue;
        TableLoadSlot& slot = e->tableLoad.tables[table];
        if (std::memcmp(slot.version_date, f + at + 3, 8) == 0 && std::memcmp(slot.version_seq, f + at + 11, 2) == 0)
            continue;
        // A differing version means loading the whole table again, so the old version and key must
        // not remain as the starting point.
        ResetTable(&slot, table);
        slot.status = kTableToLoad;
        DebugPrint("%s - sera atualizada", kUpdateNames[table]);
    }
}

// ----- table 061 ---------------------------------------------------------------------------------

void ReadEmvPart(CompanyTableEntry* e, const uint8_t* f, uint16_t length)
{
    TableLoadSlot& slot = e->tableLoad.tables[kTableEmv];
    // The first three bytes are the key of this part, and "999" marks the last one. The caller has
    // ensured that they exist.
    if (std::memcmp(f, "999", 3) == 0) slot.status = kTableComplete;
    // The key is taken before the record is checked, so the next request moves past a part whose
    // record turns out to be unusable.
    std::memcpy(slot.last_key, f, 3);
    DebugPrint("%.03s", reinterpret_cast<const char*>(f));
    e->tableLoadState = kLoadRunning;
    int recordLength = 0;
    if (length < 7 || !Decimal(f + 3, 3, &recordLength)) {
        Trace("PegaCodigoGeVevo_TrataBit62", __LINE__, "Tab061EMV sem registro valido");
        return;
    }
    const char kind = char(f[6]);
    if (kind == '0') {
        // Kind '0' carries the version stamp instead of a record. It takes bytes 9 to 18, hence
        // the minimum of 19.
        if (length >= 19) TakeVersion(&slot, f + 9);
        return;
    }
    const EmvKind* k = nullptr;
    for (const EmvKind& candidate : kEmvKinds)
        if (candidate.kind == kind) k = &candidate;
    // A part of an unknown kind is passed over without failing the load.
    if (!k) return;
    const size_t available = size_t(length) - 3;
    // The stored text starts at offset 3, so it includes its own length digits and the kind; this
    // is why GenerateEmvFiles fills in company data from position 5 on. A length beyond the end of
    // the field is cut to what arrived.
    const size_t n = size_t(recordLength) < available ? size_t(recordLength) : available;
    if (!Storable(f + 3, n)) {
        AbandonTable(&slot, "Tab061EMV");
        return;
    }
    // Three length digits allow at most 999 characters, which leaves one byte for the terminator.
    char record[1000];
    std::memcpy(record, f + 3, n);
    record[n] = '\0';
    char path[NV_FILE_PATH_MAX + 1];
    if (!TempFile(e, kTableEmv, path, sizeof path)) return;
    int32_t& count = e->tableLoad.*(k->count);
    // The counter is raised first, so the keys start at 01, and the count in the file is rewritten
    // with the record so that the two agree after each part.
    const bool stored = WriteItem(path, kEmvSection, k->keyFormat, ++count, record) &&
                        (!k->countKey || NV_InifileWriteInt(kCountSection, k->countKey, count, path) == 1);
    DebugPrint("T%c:%s", kind, record);
    if (!stored) AbandonTable(&slot, "Tab061EMV", kNotWritten);
}

// ----- tables 062 to 065 -------------------------------------------------------------------------

// The value stored for one record of the table.
void ItemValue(int table, const uint8_t* block, const uint8_t* record, char* out)
{
    // out needs 66 bytes for the longest case, the 3-character brand code and a 62-character
    // product record with the terminator; ReadBlock passes 80.
    const BlockLayout& l = kBlocks[table];
    size_t used = 0;
    if (table == kTableBins) {
        // The two ends of a BIN range are split by a hyphen: "123456" and "123499" with flags "11"
        // and brand "002" become "123456-12349911002", which is 6 + 1 + 11 = 18 characters.
        std::memcpy(out, record, 6);
        out[6] = '-';
        std::memcpy(out + 7, record + 6, 11);
        used = 18;
    } else if (table == kTableParams) {
        // A products block names its brand once, before the count, so the code is put in front of
        // each record to make it stand on its own.
        std::memcpy(out, block + 11, 3);
        std::memcpy(out + 3, record, l.recordSize);
        used = 3 + l.recordSize;
    } else {
        std::memcpy(out, record, l.recordSize);
        used = l.recordSize;
    }
    out[used] = '\0';
}

void TraceRecord(int table, int number, const uint8_t* record)
{
    const BlockLayout& l = kBlocks[table];
    size_t at = 0;
    for (size_t i = 0; i < l.fieldCount; ++i) {
        DebugPrint("%03d - %s = %.*s", number, l.fields[i].name, int(l.fields[i].width),
                   reinterpret_cast<const char*>(record + at));
        at += l.fields[i].width;
    }
}

// The module's own brands as items 1 to 8 of the file.
bool WriteBuiltInBrands(const char* path)
{
    bool stored = true;
    const char* names = ResolveBasePath(kBuiltInBrandsPath);
    // Without the file the brands 001 to 008 go without names: the operator is told (once per state).
    if (!NV_PathExists(names))
        ReportInstallationRefusal(names, "arquivo nao existe: bandeiras 001 a 008 sem nome", "tvodravo",
                                  "GravaBandeirasPadrao", __FILE__, __LINE__);
    else
        ClearInstallationRefusal(names);
    for (int i = 1; i <= kBuiltInBrandCount; ++i) {
        char code[4];
        // The three digits serve twice, as the key in the names file and as the start of the
        // value.
        std::snprintf(code, sizeof code, "%03u", unsigned(i) % 1000u);
        char name[31] = "";
        NV_InifileGetString(kBuiltInBrandsSection, code, "", name, sizeof name, names);
        char value[34];
        // Padding and cutting the name to 30 gives 3 + 30 = 33 characters, the layout of a brand
        // record from the host.
        std::snprintf(value, sizeof value, "%s%-30.30s", code, name);
        // The write stands before the &&, so one failure does not keep the remaining brands from
        // being written.
        stored = WriteItem(path, kBlocks[kTableBrands].section, "item_%d", i, value) && stored;
    }
    return stored;
}

void ReadBlock(CompanyTableEntry* e, int table, const uint8_t* f, uint16_t length)
{
    const BlockLayout& l = kBlocks[table];
    TableLoadSlot& slot = e->tableLoad.tables[table];
    int count = 0;
    // The length test must come first, since the count digits are read from the field. A block of
    // table 062 with 5 records needs 14 + 5 * 17 = 99 bytes; a longer one is accepted.
    if (length < l.recordsAt || !Decimal(f + l.countAt, l.countDigits, &count) ||
        size_t(length) < l.recordsAt + size_t(count) * l.recordSize) {
        char text[64];
        std::snprintf(text, sizeof text, "%s com Tamanho errado", l.traceName);
        Trace("PegaCodigoGeVevo_TrataBit62", __LINE__, text);
        slot.status = kTableAbandoned;
        return;
    }
    // From the brand code of a products block (offset 11) to the end of the last record.
    if (!Storable(f + 11, l.recordsAt - 11 + size_t(count) * l.recordSize)) {
        AbandonTable(&slot, l.traceName);
        return;
    }
    char path[NV_FILE_PATH_MAX + 1];
    const bool file = TempFile(e, table, path, sizeof path);
    bool stored = true;
    for (int i = 0; i < count; ++i) {
        const uint8_t* record = f + l.recordsAt + size_t(i) * l.recordSize;
        char value[80];
        ItemValue(table, f, record, value);
        // The count runs on across the blocks of a table: after a first block of 50 records the
        // next one begins with item_51.
        ++slot.record_count;
        TraceRecord(table, slot.record_count, record);
        if (file) stored = WriteItem(path, l.section, "item_%d", slot.record_count, value) && stored;
    }
    if (table == kTableBrands) {
        // Must follow the loop, so that items 1 to 8 end up as the module's own brands whatever
        // the block wrote there.
        if (file) stored = WriteBuiltInBrands(path) && stored;
        // The built-in items exist even when the host sent fewer: 3 records give a count of 8,
        // while 12 stay 12.
        if (slot.record_count < kBuiltInBrandCount) slot.record_count = kBuiltInBrandCount;
    }
    // Written with each block, so the file's count matches its items whichever block proves to be
    // the last.
    if (file) stored = NV_InifileWriteInt(kCountSection, l.countKey, slot.record_count, path) == 1 && stored;
    if (!stored) {
        AbandonTable(&slot, l.traceName, kNotWritten);
        return;
    }
    // Without the 'N' the status stays kTableLoading, which makes current_table_has_more ask for
    // another block.
    if (f[10] == 'N') slot.status = kTableComplete;
    TakeVersion(&slot, f);
    // An empty block has no last record to read, so the previous key stays.
    if (count > 0) {
        const uint8_t* last = f + l.recordsAt + size_t(count - 1) * l.recordSize;
        switch (table) {
        // The first 14 characters of a BIN record, both BINs and the two flags, are its key. For
        // products the key is the brand code from the block header, not a part of the record.
        case kTableBins: std::memcpy(slot.last_key, last, 14); break;
        case kTableParams: std::memcpy(slot.last_key, f + 11, 3); break;
        default: std::memcpy(slot.last_key, last, kLastKeyWidth[table]); break;
        }
    }
    e->tableLoadState = kLoadRunning;
}

// ----- the 0800 of a load ------------------------------------------------------------------------

// Builds the 0800 of the company's table in load into buffer from the terminal-side record and
// sends it: logged, awaited in the time-out table, framed. True when it left. A log that refuses
// the record ends the module when fatalLog, else the 0800 is not sent.
bool SendLoadRequest(CompanyTableEntry* e, uint8_t* buffer, bool fatalLog)
{
    BankModule& b = Bank();
    // Tested before anything is built or logged, because a request sent without a time-out entry
    // would have nothing to end the wait for its answer.
    if (!timeout_table_has_room()) {
        Trace("SendLoadRequest", __LINE__, "Tabela de timeout cheia: pedido de carga de tabelas nao enviado");
        return false;
    }
    // monta_msg_host gets no company argument, so the current company and its data have to be in
    // place before the call.
    b.currentCompany = e;
    if (e->cnf) std::memcpy(b.currentCnf, e->cnf, kCompanyCnfSize);
    std::memset(b.currentNetworkCode, 0, sizeof b.currentNetworkCode);
    std::memcpy(b.currentNetworkCode, e->networkCode, sizeof e->networkCode);
    if (monta_msg_host(1, "0800", buffer) != kIsoOk) return false;
    const uint16_t length = host_message_length();

    uint8_t* main = b.requestLog.main;
    // trata_resp_800 goes on only with a record in this state and later sets it to finished.
    main[kLogState] = kTrnSent;
    main[kLogTrnCode] = kLoadTrnCode;
    char date[9];
    today_ddmmyyyy(date);
    std::memcpy(main + kLogDate, date, 9);
    main[kLogLoadMarker] = kLoadMarkerValue;
    char company[9] = {};
    // Company code, terminal and NSU are fixed-width fields without a terminator in the record;
    // the zeroed arrays, one byte longer, supply it.
    std::memcpy(company, e->companyCode, 8);
    char mmdd[5] = {};
    // The record is logged before the message leaves, so a refused record can still stop the
    // sending.
    const int rc = try_insert_request_log(company, mmdd);
    if (rc != 0) {
        if (fatalLog) FatalErrorExit(4);
        char text[64];
        std::snprintf(text, sizeof text, "Erro na gravacao da Log - Erro: %d", rc);
        Trace("SendLoadRequest", __LINE__, text);
        return false;
    }
    char terminal[9] = {};
    std::memcpy(terminal, main + kLogTerminalId, 8);
    char nsu[7] = {};
    std::memcpy(nsu, main + kLogNsu, 6);
    // Entered before sending, so even an immediate answer finds its entry waiting.
    insert_timeout_entry(terminal, nsu, CompanyRecordAnswerTimeout(e->cnf), company, kLoadTrnCode, e->establishment,
                         mmdd, nullptr, b.savedCompany, nullptr, nullptr, 0, 0);
    char routing[kHostRoutingLength + 1];
    // The routing is "00" and the 6-character NSU: NSU 000123 gives "00000123".
    std::snprintf(routing, sizeof routing, "00%.6s", nsu);
    send_host_message(0, routing, buffer, length);
    return true;
}

// A load that cannot go on: the tables completed so far are installed, the state becomes 14
// and a waiting terminal gets the failure.
void FailLoad(CompanyTableEntry* e, const uint8_t* record, bool install)
{
    // request_table_load passes false, since no table has arrived when its first request fails.
    // The other callers keep what was completed.
    if (install) AtualizaTimeStampETabelas(e);
    e->tableLoadState = kLoadFailed;
    if (!e->terminalWaitsLoad) return;
    // Cleared before the reply, so one request does not get a second result from a later failure.
    e->terminalWaitsLoad = 0;
    reply_table_load_result("99", "CARGA DE TABELAS FALHOU", record);
}

// The answer's record into the terminal-side one and the 0800 of the next part from it.
bool SendNextPart(CompanyTableEntry* e)
{
    BankModule& b = Bank();
    // The answer's record carries the terminal, its slot and the company into the next request,
    // and so on to the final reply. The complement is not part of that chain and is cleared.
    std::memcpy(b.requestLog.main, b.answerLog.main, kBankMainRecordSize);
    std::memset(b.requestLog.complement, 0, kBankComplementSize);
    b.requestLog.main[kLogTrnCode] = kLoadTrnCode;
    // A refused log record in mid-load returns false instead of ending the module, so the caller
    // can still install the completed tables and answer the terminal.
    return SendLoadRequest(e, b.hostFollowUp, false);
}

// The answer's record finished (state 4) and rewritten; a failed rewrite ends the module when
// fatal, else it is traced.
void FinishAnswerRecord(bool fatal)
{
    BankModule& b = Bank();
    uint8_t* main = b.answerLog.main;
    // This state is what makes trata_resp_800 turn the record away if it is presented again.
    main[kLogState] = kTrnFinished;
    char company[9] = {};
    std::memcpy(company, main + kLogCompany, 8);
    char nsu[7] = {};
    std::memcpy(nsu, main + kLogNsu, 6);
    if (write_log_record(company, main, b.answerLog.complement, nsu, b.answer.logDate) == 0) return;
    if (fatal) FatalErrorExit(5);
    Trace("trata_resp_800", __LINE__, "Erro GravaLog");
}

void EndLoad(CompanyTableEntry* e, const uint8_t* record)
{
    e->tableLoadState = kLoadFinished;
    // Abandoned tables are added to the count returned by the installation, so the text for the
    // terminal covers both ways of failing.
    int failed = AtualizaTimeStampETabelas(e);
    // A table abandoned for a block of wrong size was not received: it failed as well.
    for (const TableLoadSlot& slot : e->tableLoad.tables)
        if (slot.status == kTableAbandoned) ++failed;
    char code[3] = "00";
    char text[48] = "CARGA DE TABELAS CONCLUIDA";
    if (failed == 4) {
        std::strcpy(code, "99");
        std::strcpy(text, "CARGA DE TABELAS FALHOU");
    } else if (failed != 0) {
        std::strcpy(code, "99");
        std::snprintf(text, sizeof text, "FALHOU A CARGA DE %d TABELA(S)", failed);
    }
    // A load that began with a sign-on has no terminal behind it and ends without a reply.
    if (!e->terminalWaitsLoad) return;
    e->terminalWaitsLoad = 0;
    reply_table_load_result(code, text, record);
}

void SendLoadReply(const uint8_t* record, uint8_t result, uint8_t trnCode, const char* text)
{
    BankModule& b = Bank();
    uint8_t* r = b.reply;
    std::memset(r, 0, kReqHeaderSize);
    // The slot is a two-byte value copied byte by byte; it ties the reply to the request that the
    // terminal is waiting on.
    r[kReqSlot] = record[kLogSlot];
    r[kReqSlot + 1] = record[kLogSlot + 1];
    r[kReqMessageType] = result;
    r[kReqTrnCode] = trnCode;
    std::memcpy(r + kReqTerminalId, record + kLogTerminalId, 8);
    std::memcpy(r + kReqTerminalNumber, record + kLogTerminalNumber, 3);
    r[kReqKeyByte] = record[kLogKeyByte];
    std::memcpy(r + kReqCompany, record + kLogCompany, 8);
    const size_t used = kReqHeaderSize + PutServiceField(r + kReqHeaderSize, sizeof b.reply - kReqHeaderSize, 'D',
                                                         text, std::strlen(text));
    const uint16_t variable = uint16_t(used - kReqHeaderSize);
    // The length of the variable part goes low byte first: 300 is sent as 0x2C, 0x01.
    r[kReqVariableLength] = uint8_t(variable & 0xFF);
    r[kReqVariableLength + 1] = uint8_t(variable >> 8);
    send_pdv_reply(r, uint16_t(used));
}

}  // namespace

// ----- interfaces --------------------------------------------------------------------------------

int select_next_table()
{
    // Takes the first table marked for loading in the order 061 to 065 and prepares it, so one
    // table is in progress at a time. A 0 means that nothing is left to load.
    CompanyTableEntry* e = Bank().currentCompany;
    if (!e) return 0;
    for (int table = 0; table < kTableKinds; ++table) {
        TableLoadSlot& slot = e->tableLoad.tables[table];
        if (slot.status != kTableToLoad) continue;
        slot.status = kTableLoading;
        // Item numbers begin again together with the fresh temporary file; counters from an
        // earlier load would leave gaps in its keys.
        slot.record_count = 0;
        if (table == kTableEmv) {
            e->tableLoad.emv_aid_count = 0;
            e->tableLoad.emv_cakey_count = 0;
            e->tableLoad.emv_certrev_count = 0;
            e->tableLoad.emv_issuerkey_count = 0;
        }
        std::memcpy(e->tableLoad.load_table_code, "06", 2);
        // Turns the index back into the code, the reverse of TableOfCode: index 2 gives "063".
        e->tableLoad.load_table_code[2] = char('1' + table);
        e->tableLoad.load_table_code[3] = '\0';
        char path[NV_FILE_PATH_MAX + 1];
        if (TempFile(e, table, path, sizeof path)) {
            // The path is cut at its last slash to create the directory, then restored, because
            // the same buffer names the file to remove.
            char* slash = std::strrchr(path, '/');
            if (slash) {
                *slash = '\0';
                NV_PathMkdir(path, 1);
                *slash = '/';
            }
            // Later writes add to the file, so items of an interrupted load must be gone before
            // the first part arrives.
            NV_PathRemove(path);
        }
        return 1;
    }
    return 0;
}

int current_table_has_more()
{
    const CompanyTableEntry* e = Bank().currentCompany;
    if (!e) return 0;
    const int table = TableOfCode(reinterpret_cast<const uint8_t*>(e->tableLoad.load_table_code));
    // A status still at kTableLoading means that neither the last part nor an abandonment has
    // ended the current table.
    return table >= 0 && e->tableLoad.tables[table].status == kTableLoading ? 1 : 0;
}

// out needs 25 bytes: 10 for the version, up to 14 for the key and the terminator. The result has
// 24 characters for table 062 and 12 for table 064; before a table has been selected it is empty.
size_t table_load_key(const CompanyTableEntry* e, char* out)
{
    out[0] = '\0';
    if (!e) return 0;
    const int table = TableOfCode(reinterpret_cast<const uint8_t*>(e->tableLoad.load_table_code));
    if (table < 0) return 0;
    const TableLoadSlot& slot = e->tableLoad.tables[table];
    const size_t n = 10 + kLastKeyWidth[table];
    std::memcpy(out, slot.version_date, 8);
    std::memcpy(out + 8, slot.version_seq, 2);
    std::memcpy(out + 10, slot.last_key, kLastKeyWidth[table]);
    out[n] = '\0';
    return n;
}

void request_table_load()
{
    BankModule& b = Bank();
    CompanyTableEntry* e = b.currentCompany;
    if (!e) return;
    // A second load would reset the table slots that the running one is still filling.
    if (e->tableLoadState == kLoadRunning) {
        reply_error(kReplyRefused, "Ha carga de tabelas em andamento.", "99");
        return;
    }
    // Unlike a load after sign-on, a requested one takes all five tables from the beginning,
    // whatever versions are installed.
    for (int table = 0; table < kTableKinds; ++table) {
        ResetTable(&e->tableLoad.tables[table], table);
        e->tableLoad.tables[table].status = kTableToLoad;
    }
    e->tableLoadState = kLoadRunning;
    e->terminalWaitsLoad = 1;
    select_next_table();
    // The result goes back to the slot of this request.
    uint8_t* main = b.requestLog.main;
    main[kLogSlot] = b.request[kReqSlot];
    main[kLogSlot + 1] = b.request[kReqSlot + 1];
    if (!SendLoadRequest(e, b.hostRequest, true)) {
        // Nothing will answer a load whose first 0800 did not leave.
        main[kLogTrnCode] = kLoadTrnCode;
        FailLoad(e, main, false);
    }
}

int PegaCodigoGeVevo_TrataBit62(const uint8_t* start, uint16_t length)
{
    BankModule& b = Bank();
    CompanyTableEntry* e = b.currentCompany;
    // A refused answer leaves the state untouched, so trata_resp_800 can handle the refusal
    // according to the step the load had reached.
    if (!e || std::memcmp(b.answerLog.main + kLogResponseCode, "00", 2) != 0) return 0;
    const uint8_t* f = b.answer.fieldPtr[62 - 1];
    const uint16_t n = f ? b.answer.fieldLen[62 - 1] : 0;
    // Three bytes are the least that the readers below take without a check of their own, the key
    // of a table 061 part.
    if (n < 3) {
        // A sign-on answer without field 62 does not fail here; its state stays as it was and the
        // opening of the company goes on.
        if (!Is(start, length, "001")) e->tableLoadState = kLoadFailed;
        Trace("PegaCodigoGeVevo_TrataBit62", __LINE__, "Nao ha dados valido no campo do bit 62 o processo foi abortado");
        DebugPrint("abortado");
        return 0;
    }
    if (Is(start, length, "001")) {
        ReadVersionList(e, f, n);
        return 0;
    }
    if (Is(start, length, "002")) {
        e->tableLoadState = kLoadHostAnswered002;
        return 0;
    }
    // The length is checked first because TableOfCode reads three bytes. A code outside 061 to 065
    // fails the load.
    const int table = start && length == 3 ? TableOfCode(start) : -1;
    if (table < 0) e->tableLoadState = kLoadFailed;
    else if (table == kTableEmv) ReadEmvPart(e, f, n);
    else ReadBlock(e, table, f, n);
    return 0;
}

void trata_resp_800()
{
    BankModule& b = Bank();
    const uint8_t* main = b.answerLog.main;
    CompanyTableEntry* e = b.currentCompany;
    // A record that is not in the sent state, or an answer without a current company, causes no
    // action.
    if (main[kLogState] != kTrnSent || !e) return;
    int32_t index = -1;
    const int companyState = find_company_entry(reinterpret_cast<const char*>(main + kLogCompany), &index);
    const bool approved = std::memcmp(main + kLogResponseCode, "00", 2) == 0;
    switch (e->tableLoadState) {
    case kLoadSignOnAnswered:
    case kLoadSignOnSent:
        // Sign-on answers count only while the company still waits for its sign-on, so a late one
        // cannot open or fail it again.
        if (companyState != kCompanySignOnSent) return;
        FinishAnswerRecord(true);
        if (!approved) {
            fail_company_load(index);
            return;
        }
        release_parked_requests(index);
        // The parked requests ran on this entry; the table may have moved under them.
        e = &b.companies[index];
        b.currentCompany = e;
        // Tables marked by ReadVersionList start loading here. When a terminal is already waiting
        // for a load, none is started from the sign-on.
        if (!e->terminalWaitsLoad && select_next_table() && !SendNextPart(e)) FailLoad(e, main, true);
        return;
    case kLoadHostAnswered002:
        if (companyState != kCompanyCloseAwaited) return;
        FinishAnswerRecord(true);
        if (approved) close_company_entry();
        return;
    case kLoadRunning:
        // A failed rewrite is just traced here, so a problem with one log record does not stop the
        // module in the middle of a load.
        FinishAnswerRecord(false);
        if (!approved) {
            // Tables completed before the refusal are still installed; the state changes
            // afterwards.
            AtualizaTimeStampETabelas(e);
            e->tableLoadState = kLoadFailed;
            if (e->terminalWaitsLoad) {
                e->terminalWaitsLoad = 0;
                reply_table_load_result("99", "CARGA DE TABELAS FOI NEGADA", main);
            }
            return;
        }
        // The order matters: select_next_table marks a table as loading and empties its temporary
        // file, so it may run only when the current table has ended.
        if (current_table_has_more() || select_next_table()) {
            // Only a terminal that asked for the load waits for it: a load after a sign-on
            // sends no terminal anything.
            if (!SendNextPart(e)) FailLoad(e, main, true);
            else if (e->terminalWaitsLoad) reply_table_load_wait();
            return;
        }
        EndLoad(e, main);
        return;
    case kLoadFailed:
        // Reached when the answer could not be used. Tables that were already complete are
        // installed before a waiting terminal is told of the failure.
        FailLoad(e, main, true);
        return;
    default:
        return;
    }
}

void reply_table_load_result(const char* code, const char* text, const uint8_t* mainRecord)
{
    int result = 0;
    // Two digits become a number, so "99" is sent as 99; a null code or a non-digit gives 255, a
    // value that two digits cannot produce.
    const bool number = code && Decimal(reinterpret_cast<const uint8_t*>(code), 2, &result);
    SendLoadReply(mainRecord, number ? uint8_t(result) : 255, mainRecord[kLogTrnCode], text);
}

void reply_table_load_wait()
{
    DebugPrint("%.21s", kWaitText);
    // Result 0 with a transaction code of its own sets this notice apart from the final result,
    // which carries the code stored in the record.
    SendLoadReply(Bank().answerLog.main, 0, kWaitReplyTrnCode, kWaitText);
}
