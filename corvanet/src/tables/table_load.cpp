// table_load.cpp - the 0810 handler and the storing of a table load.
#include "table_load.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "audit.h"
#include "aux_routines.h"
#include "corvanet_module.h"
#include "emv_files.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "host_answer_reply.h"
#include "host_answer_rules.h"
#include "module_config.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "parameter_tables.h"
#include "pos_intake.h"
#include "pos_reply.h"
#include "request_routing.h"
#include "server_core.h"
#include "answer_side_replies.h"
#include "table_files.h"
#include "table_hash.h"
#include "trace_routing.h"

namespace {

// Handles the host's answers to 0800 table-load requests and carries a load from its first block
// to installed tables. trata_resp_800 passes field 48 to PegaDadosAdicionais0800, which starts a
// load or stores a block in the ".tmp" file through the savers, and then acts on the resulting
// tableLoadState: it asks for the next block, or checks and installs the file. The load's
// counters, hash, write-failure flag and state live in the CompanyTableEntry between answers.
// ResetTableLoad has to run before the first block, as counters and hash must describe exactly
// what the ".tmp" holds.
const char kAuditId[] = "corvanet/carga";
const char kRecords[] = "DadosDoEstabelecimento";
const char kGeneral[] = "Geral";
const char kTmp[] = "tmp";
inline constexpr size_t kPathMax = 300;
inline constexpr int kAidStoredMax = kAidRecordWidth;  // what the table readers take back
inline constexpr uint8_t kOriginOpening = 1;

// The line is a parameter because __LINE__ used in here would name this function instead of the
// place that reports.
void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

void AuditAndMessage(const char* function, int line, const char* text)
{
    Audit(function, line, text);
    WriteFrontEndMessage(kAuditId, function, __FILE__, line, text);
}

// The caller guarantees n readable bytes; n of 0 counts as digits.
bool IsDigits(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

CompanyTableEntry* Current()
{
    return CurrentEstablishment();
}

// ----- batch writes of the temporary table file ---------------------------------------------------

// Writes into the ".tmp" stay in the ini cache until the batch ends; only that file is affected.
class TmpBatch {
public:
    // A company code that gives no path leaves the batch inert, and End then reports false, so the
    // caller sees the failure.
    explicit TmpBatch(const char* company) : path_(TableFileOf(buffer_, sizeof buffer_, company, kTmp))
    {
        if (path_) NV_InifileConfigurePath(path_, NV_INIFILE_MODE_WRITE_POLICY, 2);
    }
    // Writes the pending changes and goes back to writing through; false when the file could
    // not be written (the pending changes are then dropped).
    bool End()
    {
        if (!path_) return false;
        const NV_RESULT rc = NV_InifileCacheFlushEx(path_, 1);
        // Dropping the failed changes keeps them from being written by some later flush of the
        // same file.
        if (rc != NV_SUCCESS) NV_InifileCacheFlushEx(path_, 2);
        NV_InifileConfigurePath(path_, NV_INIFILE_MODE_WRITE_POLICY, 1);
        // A null path marks the batch as ended, so the destructor does not flush a second time.
        path_ = nullptr;
        return rc == NV_SUCCESS;
    }
    // Covers a scope left without End; the result is lost here, so code that must know about a
    // failed write calls End itself.
    ~TmpBatch()
    {
        if (path_) End();
    }
    // A copy would end the same batch twice and set the write policy back while the other object
    // still relies on it.
    TmpBatch(const TmpBatch&) = delete;
    TmpBatch& operator=(const TmpBatch&) = delete;

private:
    char buffer_[kPathMax];
    const char* path_;
};

// ----- savers -----------------------------------------------------------------------------------

enum class KeyBy { kFixed, kNth, kNumber };

// One row tells Save how to name, cut, fill and count one kind of record. kFixed uses the key as
// it stands, kNth numbers records by arrival and kNumber takes the record's own first two digits:
// the third range becomes "Range_003", while acquirer data starting with "07" becomes
// "Acquirer_07" whenever it arrives.
struct SaverRule {
    const char* key;       // the fixed key or the printf format of the number
    KeyBy by;
    bool skipNumber;       // the value starts after the 2-digit record number
    int width;             // 0: the whole data
    char fill;             // '\0': no fill
    // A pointer to member lets the one Save routine raise the right counter of whichever
    // establishment is current.
    int32_t TableLoadCounters::*counter;
};

const SaverRule kTerminalSaver = {"Terminal", KeyBy::kFixed, false, kTerminalRecordWidth, '0', &TableLoadCounters::terminal};
const SaverRule kRangeSaver = {"Range_%03u", KeyBy::kNth, false, kRangeRecordWidth, ' ', &TableLoadCounters::range};
// The record's number is checked and dropped, but the key follows arrival order: an issuer
// numbered 07 that comes second is stored as "Issuer_02". The CA key rule works the same way.
const SaverRule kIssuerSaver = {"Issuer_%02u", KeyBy::kNth, true, kIssuerRecordWidth, '0', &TableLoadCounters::issuer};
const SaverRule kAcquirerSaver = {"Acquirer_%02u", KeyBy::kNumber, true, kAcquirerRecordWidth, ' ',
                                  &TableLoadCounters::acquirer};
const SaverRule kCryptoSaver = {"Tabela_%02u", KeyBy::kNumber, true, kCryptoRecordWidth, ' ', &TableLoadCounters::crypto};
const SaverRule kIccSaver = {"Icc_%03u", KeyBy::kNumber, true, kIccRecordWidth, ' ', &TableLoadCounters::icc};
// The number names the key and also stays in the value. With no fill character, a short record
// keeps its own length, and a longer one is cut at kAidStoredMax.
const SaverRule kAidSaver = {"Aid_%03u", KeyBy::kNumber, false, kAidStoredMax, '\0', &TableLoadCounters::aid};
const SaverRule kCaKeySaver = {"CaKey_%03u", KeyBy::kNth, true, kCaKeyRecordWidth, ' ', &TableLoadCounters::caKey};
const SaverRule kPromptSaver = {"Prompt_%02u", KeyBy::kNth, false, kPromptRecordWidth, ' ', &TableLoadCounters::prompt};
const SaverRule kGroupSaver = {"Grupo_%02u", KeyBy::kNth, false, kGroupRecordWidth, ' ', &TableLoadCounters::group};

// Stores value under key in the current establishment's ".tmp" and folds it into the load hash.
int StoreValue(CompanyTableEntry& e, const char* key, const char* value)
{
    char company[9];
    EntryCompanyCode(e, company);
    // The hash takes the value before the write is tried. If the write fails, hash and file
    // differ, and loadWriteFailed keeps such a load from being installed.
    AddTableHashEntry(e.loadHash, kRecords, key, value);
    if (!PutTableIniString(company, kRecords, key, value, kTmp)) {
        // Stays set until ResetTableLoad clears it, so one lost record spoils the whole load even
        // when later blocks are stored well.
        e.loadWriteFailed = 1;
        char text[96];
        std::snprintf(text, sizeof text, "Erro na gravacao da tabela (%s)", key);
        Audit("SaveTableRecord", __LINE__, text);
        return 0;
    }
    return 1;
}

// Stores one record by its rule: checks the number, raises the counter, makes the key, then cuts
// or fills the data to the rule's width. Returns 0 without an establishment, on a bad number, when
// memory runs out or when the write fails.
int Save(const SaverRule& rule, const char* data, size_t length)
{
    CompanyTableEntry* e = Current();
    if (!e) return 0;
    // Tested before the counter moves, so a record refused here is not counted. It also guarantees
    // the two bytes that skipNumber takes off below, so length cannot wrap.
    if ((rule.by == KeyBy::kNumber || rule.skipNumber) && (length < 2 || !IsDigits(data, 2))) {
        Audit("SaveTableRecord", __LINE__, "Numero de registro invalido");
        return 0;
    }
    int32_t& counter = e->loadCounters.*rule.counter;
    // Raised before the key is made, so keys numbered by arrival start at 1.
    ++counter;
    char key[32];
    if (rule.by == KeyBy::kFixed) std::snprintf(key, sizeof key, "%s", rule.key);
    else if (rule.by == KeyBy::kNth) std::snprintf(key, sizeof key, rule.key, unsigned(counter));
    else std::snprintf(key, sizeof key, rule.key, unsigned(AtoiN(data, 2)));
    if (rule.skipNumber) {
        data += 2;
        length -= 2;
    }
    // With a fill character and a width of 10, 7 characters of data are stored as those 7 plus 3
    // fill characters, and 12 are cut to 10. Without a fill character, the 7 are stored as 7.
    const size_t width = rule.width > 0 ? size_t(rule.width) : length;
    const size_t take = length < width ? length : width;
    const size_t stored = rule.fill ? width : take;
    char* value = static_cast<char*>(NV_MemMalloc(stored + 1));
    if (!value) return 0;
    if (rule.fill) std::memset(value, rule.fill, stored);
    if (take) std::memcpy(value, data, take);
    value[stored] = '\0';
    const int rc = StoreValue(*e, key, value);
    // Wiped over its full size before it is freed, so the record's data does not stay behind in
    // the heap.
    NV_MemWipe(value, stored + 1);
    NV_MemFree(value);
    return rc;
}

// Characters that would change the ini file's structure or cut the value.
bool HoldsLineBreakOrNul(const char* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (data[i] == '\r' || data[i] == '\n' || data[i] == '\0') return true;
    return false;
}

typedef int (*Saver)(const char*, size_t);

// Maps the two-digit identifier at the head of a record to its saver, for example 13 to
// SaveAidRecord. Null for an identifier not listed makes MontaTabelaCarga refuse the block.
Saver SaverOf(int id)
{
    switch (id) {
    case 1: return SaveTerminalRecord;
    case 2: return SaveRangeRecord;
    case 3: return SaveIssuerRecord;
    case 4: return SaveAcquirerRecord;
    case 5: return SaveCryptoTableRecord;
    case 12: return SaveIccRecord;
    case 13: return SaveAidRecord;
    case 14: return SaveCaKeyRecord;
    case 20: return SaveSpecialBins;
    case 30: return SavePromptRecord;
    case 31: return SaveGroupRecord;
    default: return nullptr;
    }
}

// ----- the end of an exchange -----------------------------------------------------------------

int32_t CurrentIndex()
{
    return CurrentRouting().current;
}

uint8_t Origin()
{
    return HostAnswer().origin;
}

// The establishment keeps its tables (phase 1, parked requests run) or has none (phase 0,
// parked requests refused with text and code).
void Settle(CompanyTableEntry& e, const char* text, const char* code)
{
    const int32_t index = CurrentIndex();
    // Looks at the tables in memory, not at the counts of the load. The savers only write the
    // ".tmp", so after a failed load the establishment can go on with the tables it already had.
    if (HasSixTables(e)) {
        e.tableLoadState = kLoadDone;
        ResumeOpeningWaitRequests(index);
    } else {
        e.tableLoadState = kLoadNone;
        RejectPendingRequests(index, text, code);
    }
}

bool OpeningState(const CompanyTableEntry& e)
{
    return e.state == kEstabOpening || e.state == kEstabOpenRequested;
}

// A failed rewrite is audited but does not stop the caller. The numbered text tells which branch
// of the handler was closing the record.
void SetLogState(uint8_t state, const char* failureText)
{
    HostAnswer().log.state = state;
    if (RewriteAnswerLog() != 0) Audit("trata_resp_800", __LINE__, failureText);
}

// The new 0800 that asks for the next block: a copy of the answered record (internal code 12,
// state 1) under a new NSU, the exchange with the first exchange's origin and terminal.
void RequestNextBlock(CompanyTableEntry& e)
{
    CorvanetModule& m = Module();
    HostAnswerWork& w = HostAnswer();
    // Copied by value so that the new code and state go into the new record while the answered one
    // in w.log stays as it is.
    TransactionLogRecord copy = w.log;
    copy.code = kLogCodeTableLoad;
    copy.state = kLogStateSent;
    NV_MemWipe(m.logRecord, sizeof m.logRecord);
    NV_MemWipe(m.logComplement, sizeof m.logComplement);
    EncodeLogRecord(copy, m.logRecord[0]);
    RoutingState& routing = CurrentRouting();
    SetCurrentEstablishment(CurrentIndex());
    ClearMessageBuildState();
    std::memcpy(routing.tableLoadCode, "001", 4);
    uint16_t length = 0;
    const uint16_t kind = Routing().buildHostRequest(kLogCodeTableLoad, "0800", routing.hostMessage,
                                                     sizeof routing.hostMessage, &length);
    // A nonzero kind, an empty message or one longer than the buffer all count as a failed build.
    // Nothing has been logged or sent at this point, so ending the load is enough.
    if (kind != 0 || length == 0 || length > sizeof routing.hostMessage) {
        FinishEstablishmentLoad("Erro 0800");
        return;
    }
    routing.hostLength = length;
    char company[9];
    EntryCompanyCode(e, company);
    char nsu[7], mmdd[5], hhmmss[7];
    const int rc = InsertRoutingLogRecord(company, false, nsu, mmdd, hhmmss);
    if (rc != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "Erro na gravacao da Log [3.1] - Erro: %d", rc);
        Audit("trata_resp_800", __LINE__, line);
        // A reply goes out only when a terminal asked for the load itself; requests parked behind
        // the load are dealt with by Settle.
        if (Origin() == kLogCodeTableLoad) SendPlainTextReply(kCodeUnavailable, kServiceUnavailableText);
        Settle(e, kServiceUnavailableText, kCodeUnavailable);
        return;
    }
    // The message was built before its NSU, date and time existed. They come from the log
    // insertion, so they are filled in here, before the timeout entry and the send use the
    // message.
    Routing().fillAllocatedFields(routing.hostMessage, routing.hostLength, nsu, mmdd, hhmmss);
    char terminal[9];
    std::memcpy(terminal, copy.terminalId, 8);
    terminal[8] = '\0';
    TimeoutEntryInput in = {};
    in.terminalId = terminal;
    in.nsu = nsu;
    in.seconds = e.companyRecord ? CompanyRecordAnswerTimeout(e.companyRecord) : 0;
    in.companyCode = company;
    in.exchangeCode = kLogCodeTableLoad;
    in.message = routing.hostMessage;
    in.messageLength = routing.hostLength;
    in.moduleBlock = routing.moduleBlock;
    in.date = mmdd;
    in.time = hhmmss;
    in.origin = Origin();
    // Registered before sending: without a timeout entry the request is not sent at all.
    if (!InsertTimeoutEntry(in, NowSeconds())) {
        // The record is already in the log as sent, so it is rewritten as undone, by changing the
        // state byte in its encoded form.
        m.logRecord[0][kLogOffsetState] = kLogStateUndone;
        if (WriteTerminalLog(company, m.logRecord[0], nullptr, nsu, mmdd) != 0)
            Audit("trata_resp_800", __LINE__, "Erro regrava 0800[5]");
        Audit("trata_resp_800", __LINE__, "Nao inseriu TabTimeout (0800)");
        if (Origin() == kLogCodeTableLoad) SendPlainTextReply(kCodeUnavailable, kServiceUnavailableText);
        e.tableLoadState = HasSixTables(e) ? kLoadDone : kLoadNone;
        RejectPendingServiceUnavailable(CurrentIndex());
        return;
    }
    // Two zeros and the six NSU digits, with no terminator: NSU "000123" gives "00000123".
    char routingField[8] = {'0', '0'};
    std::memcpy(routingField + 2, nsu, 6);
    SendHostMessage(0, routingField, routing.hostMessage, routing.hostLength);
    NV_MemWipe(routing.hostMessage, sizeof routing.hostMessage);
    routing.hostLength = 0;
    // When the establishment already has tables, parked openings run on them at once instead of
    // waiting for the whole load. The state is kLoadStarting only for the request after the start
    // answer; stored blocks move it on.
    if (e.tableLoadState == kLoadStarting && HasSixTables(e)) ResumeOpeningWaitRequests(CurrentIndex());
    if (Origin() == kLogCodeTableLoad && AnswerRules().tableLoadWaitReply) SendReply(BuildWaitReply());
}

// Replaces the ".ini" by the loaded tables (hash already written and checked by the end of the
// load): ".tmp" -> ".new", read back and checked, ".new" -> ".ini", loaded. False (audited) when
// any step fails.
bool InstallLoadedTables(CompanyTableEntry& e)
{
    char company[9];
    EntryCompanyCode(e, company);
    if (!RenameTableFile(company, kTmp, "new")) {
        Audit("trata_resp_800", __LINE__, "Erro ao renomear tabela .tmp");
        return false;
    }
    char path[kPathMax];
    const char* fresh = TableFileOf(path, sizeof path, company, "new");
    if (!fresh || !VerifyTableFile(fresh, company)) {
        Audit("trata_resp_800", __LINE__, "Hash da Tabela nao confere!");
        return false;
    }
    // Up to here the ".ini" in use is untouched, so a failure above leaves the old tables on disk.
    // This rename replaces them.
    if (!RenameTableFile(company, "new", "ini")) {
        Audit("trata_resp_800", __LINE__, "Erro ao renomear tabela .new");
        return false;
    }
    // Brings the new ".ini" into memory. The file is already replaced, so false here means that
    // the tables could not be taken up, not that the old file is back.
    return CarregaTabelaControle(CurrentIndex()) == 1;
}

// How the end of a load went.
enum class LoadEnd { kComplete, kIncomplete, kInvalid };

// After the last block: the counts, stamps and version written and hashed; a load missing one of
// the six tables stops here; the table hash written and the file read back and checked; only then
// the EMV parameter files built from it, so that the terminals never get the parameters of tables
// that are not installed.
LoadEnd EndOfLoad(CompanyTableEntry& e)
{
    char company[9];
    EntryCompanyCode(e, company);
    const TableLoadCounters& c = e.loadCounters;
    struct Count {
        const char* key;
        int32_t value;
    };
    const Count counts[] = {
        {"NumeroRanges", c.range},     {"NumeroIssuers", c.issuer},          {"NumeroAcquirer", c.acquirer},
        {"NumeroBinsEspeciais", c.specialBins}, {"NumeroPrompt", c.prompt}, {"NumeroGrupo", c.group},
        {"NumeroAid", c.aid},          {"NumeroCaKey", c.caKey},            {"NumeroIcc", c.icc},
        {"NumeroTabCripto", c.crypto},
    };
    std::time_t now = std::time_t(NowSeconds());
    struct tm t = {};
    localtime_r(&now, &t);
    char date[16], time[16];
    // Both stamps are plain decimal numbers. tm_year counts from 1900 and tm_mon from 0, hence the
    // corrections. The time loses a leading zero: 09:05:07 gives 90507.
    std::snprintf(date, sizeof date, "%d", (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday);
    std::snprintf(time, sizeof time, "%d", t.tm_hour * 10000 + t.tm_min * 100 + t.tm_sec);
    char version[kTableVersionSize];
    std::memcpy(version, e.sentTableVersion, sizeof version);
    version[kTableVersionSize - 1] = '\0';
    bool written = true;
    {
        // The batch has to end before HT is written and the file is verified, so that the check
        // reads what really reached the disk.
        TmpBatch batch(company);
        auto put = [&](const char* key, const char* value) {
            // Counts, stamps and version are folded into the hash as well, so a later change to
            // one of them is noticed too.
            AddTableHashEntry(e.loadHash, kGeneral, key, value);
            if (!PutTableIniString(company, kGeneral, key, value, kTmp)) written = false;
        };
        for (const Count& k : counts) {
            char text[16];
            std::snprintf(text, sizeof text, "%d", int(k.value));
            put(k.key, text);
        }
        put("DataUltimaInicializacao", date);
        put("HorarioUltimaInicializacao", time);
        put("VersaoTabela", version);
        if (!batch.End()) written = false;
    }
    if (!written) {
        e.loadWriteFailed = 1;
        AuditAndMessage("TrataFimDaCarga", __LINE__, "Erro na gravacao da tabela");
        return LoadEnd::kIncomplete;
    }
    // Crypto tables, CA keys, special bins, prompts and groups may be missing; a load with none of
    // them still passes.
    if (c.terminal == 0 || c.range == 0 || c.acquirer == 0 || c.aid == 0 || c.icc == 0 || c.issuer == 0) {
        AuditAndMessage("TrataFimDaCarga", __LINE__, kTextIncompleteTable);
        return LoadEnd::kIncomplete;
    }
    char ht[kTableHashTextSize];
    // The hash text cannot cover itself, so HT is written directly and not through put, after the
    // last value has been folded in.
    TableHashToText(e.loadHash, ht);
    if (!PutTableIniString(company, kGeneral, "HT", ht, kTmp)) {
        e.loadWriteFailed = 1;
        Audit("TrataFimDaCarga", __LINE__, "Erro na gravacao da tabela (HT)");
        return LoadEnd::kInvalid;
    }
    char path[kPathMax];
    const char* loaded = TableFileOf(path, sizeof path, company, kTmp);
    if (!loaded || !VerifyTableFile(loaded, company)) {
        Audit("TrataFimDaCarga", __LINE__, "Hash da Tabela nao confere!");
        return LoadEnd::kInvalid;
    }
    const HostAnswerWork& w = HostAnswer();
    char establishment[16];
    // The log field is 15 characters without a terminator, so one is added here.
    std::memcpy(establishment, w.log.establishment, 15);
    establishment[15] = '\0';
    // Cleared so that the number in the audit text comes from this call and not from an earlier
    // failure.
    errno = 0;
    // Reads the ".tmp" because the renames come later, in InstallLoadedTables.
    const int rc = BuildEmvParameterFiles(company, establishment, kEmvSourceTmp, e.emvFallback.discardAidsDisabled);
    if (rc != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Erro %d geracao EMV (%d)", rc, errno);
        AuditAndMessage("TrataFimDaCarga", __LINE__, text);
        return LoadEnd::kIncomplete;
    }
    return LoadEnd::kComplete;
}

// Ends a load whose last block was approved. A write lost in an earlier block rules the file out
// before any further work; then EndOfLoad completes and checks it and InstallLoadedTables puts it
// in use. Each failure goes to FinishEstablishmentLoad, which settles the state and the parked
// requests.
void LastBlockAnswered(CompanyTableEntry& e)
{
    if (e.loadWriteFailed) {
        FinishEstablishmentLoad(kTextInvalidTable);
        return;
    }
    switch (EndOfLoad(e)) {
    case LoadEnd::kIncomplete:
        FinishEstablishmentLoad(kTextIncompleteTable);
        return;
    case LoadEnd::kInvalid:
        FinishEstablishmentLoad(kTextInvalidTable);
        return;
    case LoadEnd::kComplete:
        break;
    }
    if (!InstallLoadedTables(e)) {
        FinishEstablishmentLoad(kTextInvalidTable);
        return;
    }
    SaveEchoTestConfig();
    // Sent after the installation, so the terminal does not hear of success while the tables could
    // still be refused.
    if (Origin() == kLogCodeTableLoad) SendReply(BuildPosReplyFromHost(0));
    e.tableLoadState = kLoadDone;
    ResumeOpeningWaitRequests(CurrentIndex());
}

void TableLoadHandler()
{
    trata_resp_800();
}

}  // namespace

// ----- public -------------------------------------------------------------------------------------

bool HasSixTables(const CompanyTableEntry& e)
{
    // The terminal is a single record, so its presence is tested; the other five are lists that
    // need at least one entry.
    const EstablishmentTables& t = e.tables;
    return t.terminal && t.acquirerCount > 0 && t.rangeCount > 0 && t.issuerCount > 0 && t.iccCount > 0 &&
           t.aidCount > 0;
}

// Like the savers below, hands its rule to Save. The data is the record body without the
// five-digit head and needs no terminator, as n gives its length.
int SaveTerminalRecord(const char* d, size_t n)
{
    return Save(kTerminalSaver, d, n);
}
int SaveRangeRecord(const char* d, size_t n)
{
    return Save(kRangeSaver, d, n);
}
int SaveIssuerRecord(const char* d, size_t n)
{
    return Save(kIssuerSaver, d, n);
}
int SaveAcquirerRecord(const char* d, size_t n)
{
    return Save(kAcquirerSaver, d, n);
}
int SaveCryptoTableRecord(const char* d, size_t n)
{
    return Save(kCryptoSaver, d, n);
}
int SaveIccRecord(const char* d, size_t n)
{
    return Save(kIccSaver, d, n);
}
int SaveAidRecord(const char* d, size_t n)
{
    return Save(kAidSaver, d, n);
}
int SaveCaKeyRecord(const char* d, size_t n)
{
    return Save(kCaKeySaver, d, n);
}
int SavePromptRecord(const char* d, size_t n)
{
    return Save(kPromptSaver, d, n);
}
int SaveGroupRecord(const char* d, size_t n)
{
    return Save(kGroupSaver, d, n);
}

// Keeps the whole list under one key, with no width or number to apply. The count is the length
// divided by the width of one bin, rounded down. A second list in the same load replaces the value
// and the count instead of adding to them.
int SaveSpecialBins(const char* data, size_t length)
{
    CompanyTableEntry* e = Current();
    if (!e) return 0;
    e->loadCounters.specialBins = int32_t(length / kSpecialBinWidth);
    char* copy = static_cast<char*>(NV_MemMalloc(length + 1));
    if (!copy) return 0;
    if (length) std::memcpy(copy, data, length);
    copy[length] = '\0';
    const int rc = StoreValue(*e, "BinsEspeciais", copy);
    NV_MemWipe(copy, length + 1);
    NV_MemFree(copy);
    return rc;
}

// Clears the sequence, counters, failure flag, ".tmp" and hash together. Records left from an
// abandoned load would otherwise sit in the file without being in the new hash, and the final
// check would fail.
void ResetTableLoad()
{
    CompanyTableEntry* e = Current();
    if (!e) return;
    std::memcpy(e->tableSequence, "000", 4);
    e->loadCounters = TableLoadCounters{};
    e->loadWriteFailed = 0;
    char company[9];
    EntryCompanyCode(*e, company);
    RemoveTableFile(company, kTmp);
    InitTableHash(e->loadHash);
}

// Walks records made of a 2-digit identifier, a 3-digit size and that many characters. "20003123"
// reads as identifier 20, size 3 and data "123", and moves on by 8. Returns 1 when each record was
// accepted and the batch reached the file.
int MontaTabelaCarga(const char* records, long length)
{
    CompanyTableEntry* e = Current();
    // A record head alone takes 5 characters. The test also stops the negative length that a field
    // 48 shorter than 16 characters produces, before anything is read.
    if (length <= 4 || !records || !e) {
        Audit("MontaTabelaCarga", __LINE__, "Tam bit48 invalido");
        return 0;
    }
    char company[9];
    EntryCompanyCode(*e, company);
    TmpBatch batch(company);
    long left = length;
    const char* at = records;
    while (left > 0) {
        int id = -1;
        size_t size = 0;
        if (left >= 5 && IsDigits(at, 5)) {
            id = AtoiN(at, 2);
            size = size_t(AtoiN(at + 2, 3));
        }
        // The order of the tests matters: with fewer than 5 characters left, id is still -1, so
        // left - 5 is not evaluated as a huge unsigned number.
        const bool fits = id >= 0 && size <= size_t(left - 5);
        const Saver saver = fits ? SaverOf(id) : nullptr;
        if (fits && id == 0) {  // an empty slot: ignored
            at += 5 + size;
            left -= long(5 + size);
            continue;
        }
        // The data is scanned before the saver runs, because a line break or NUL would break up or
        // cut the value in the ini file.
        if (!saver || HoldsLineBreakOrNul(at + 5, size) || !saver(at + 5, size)) {
            // A failed write has already been audited by StoreValue, so only other causes are
            // reported here.
            if (!e->loadWriteFailed) Audit("MontaTabelaCarga", __LINE__, "Ident tabela invalido");
            if (!batch.End()) e->loadWriteFailed = 1;
            return 0;
        }
        at += 5 + size;
        left -= long(5 + size);
    }
    // Until the batch ends the records may exist only in the cache, so success is reported after
    // the flush and not before.
    if (!batch.End()) {
        e->loadWriteFailed = 1;
        Audit("MontaTabelaCarga", __LINE__, "Erro na gravacao da tabela");
        return 0;
    }
    return 1;
}

// Reads field 48 and moves the load state. "LG" carries a table version and whether a load
// follows; "IN" carries a block of records. Other content changes nothing and returns 1; 0 means
// that a block was refused.
int PegaDadosAdicionais0800(const char* bit48, size_t length)
{
    CompanyTableEntry* e = Current();
    if (!e || !bit48) return 1;
    char company[9];
    EntryCompanyCode(*e, company);
    char blocked[64];
    std::snprintf(blocked, sizeof blocked, kTableLoadBlockedFormat, company);
    const int block = Module().tableLoadBlock;
    // Setting 1 ignores field 48 altogether, but only while the establishment has its six tables;
    // one without tables can still load.
    if (block == 1 && HasSixTables(*e)) {
        e->tableLoadState = kLoadDone;
        Audit("PegaDadosAdicionais0800", __LINE__, blocked);
        return 1;
    }
    if (length >= 2 && std::memcmp(bit48, "LG", 2) == 0) {
        // Takes what follows "LG", cut to the space available. The buffer is cleared first, so a
        // shorter version stays terminated.
        const size_t n = length - 2 < kTableVersionSize - 1 ? length - 2 : kTableVersionSize - 1;
        std::memset(e->sentTableVersion, 0, sizeof e->sentTableVersion);
        std::memcpy(e->sentTableVersion, bit48 + 2, n);
        // A field of 12 characters or fewer has no indicator; the NUL then counts as no load
        // wanted, unless reloadTables forces one.
        const char indicator = length > 12 ? bit48[12] : '\0';
        if (indicator != 'S' && e->reloadTables != 1) {
            e->tableLoadState = kLoadDone;
        } else if (block == 2 && HasSixTables(*e)) {
            // Setting 2 is looked at only once a load is wanted, so the audit line appears just
            // for loads that were really held back.
            e->tableLoadState = kLoadDone;
            Audit("PegaDadosAdicionais0800", __LINE__, blocked);
        } else {
            e->tableLoadState = kLoadStarting;
            ResetTableLoad();
        }
        return 1;
    }
    if (length >= 2 && std::memcmp(bit48, "IN", 2) == 0) {
        if (length >= 6) {
            // An "IN" field holds the last-block mark at offset 2, the sequence at 3 to 5, the
            // version from 6 and the records from 16.
            std::memcpy(e->tableSequence, bit48 + 3, 3);
            e->tableSequence[3] = '\0';
        }
        if (length >= 16) {
            std::memset(e->sentTableVersion, 0, sizeof e->sentTableVersion);
            std::memcpy(e->sentTableVersion, bit48 + 6, kTableVersionSize - 1);
        }
        // A field shorter than 16 gives a pointer to its end and a negative length (10 characters
        // give -6), which MontaTabelaCarga refuses.
        const int rc = MontaTabelaCarga(bit48 + (length >= 16 ? 16 : length), long(length) - 16);
        // 'F' makes the handler finish the load after this answer; with any other mark it goes on
        // to ask for the next block.
        e->tableLoadState = (length > 2 && bit48[2] == 'F') ? kLoadLastBlock : kLoadReceiving;
        return rc;
    }
    return 1;
}

// Completes and checks the ".tmp" without installing it; returns 0 when there is no current
// establishment.
int TrataFimDaCarga()
{
    CompanyTableEntry* e = Current();
    return e && EndOfLoad(*e) == LoadEnd::kComplete ? 1 : 0;
}

// Ends a load that will not be installed, or an exchange with no load to follow. A text goes out
// under code "S7"; null passes on the host's own response code and display text. The state becomes
// done or none depending on whether the establishment has its tables.
void FinishEstablishmentLoad(const char* text)
{
    HostAnswerWork& w = HostAnswer();
    if (Origin() == kLogCodeTableLoad) {
        if (text) SendPlainTextReply("S7", text);
        else SendReply(BuildPlainTextReply(w.responseCode, w.displayLength, w.displayText));
    }
    // Checked after the reply, so a terminal that asked for the load is answered even without an
    // establishment.
    CompanyTableEntry* e = Current();
    if (!e) return;
    if (HasSixTables(*e)) {
        e->tableLoadState = kLoadDone;
        if (Origin() == kOriginOpening) ResumeOpeningWaitRequests(CurrentIndex());
    } else {
        e->tableLoadState = kLoadNone;
        RejectPendingServiceUnavailable(CurrentIndex());
    }
}

uint16_t BuildWaitReply()
{
    // sizeof counts the terminating NUL, which is not part of the displayed text.
    const uint16_t length = BuildPlainTextReply(kCodeDone, sizeof kTextWait - 1, kTextWait);
    Module().exchange.reply[kPosHdrTransactionCode] = 15;
    return length;
}

// Takes one 0810 through a row of early exits, then a switch on the load state. By then field 48
// has been handled, so the switch sees the state this very answer led to: the answer that starts a
// load already asks for its first block.
void trata_resp_800()
{
    HostAnswerWork& w = HostAnswer();
    char nsu[7];
    LogTextOf(w.log.nsu, sizeof w.log.nsu, nsu);
    // An answer whose log record is no longer waiting is only counted; its field 48 is not read,
    // so a repeated block is not stored twice.
    if (w.log.state != kLogStateSent) {
        AnswerHooks().statistics(w.mti, nsu, "", "", '2');
        return;
    }
    int bit48 = 0;
    // bit48 stays 0 when the field is missing, so during a load an approved answer without it ends
    // the load as invalid.
    if (AnswerHasField(48)) bit48 = PegaDadosAdicionais0800(AnswerField(48).data, AnswerField(48).length);
    if (w.log.code == kInternalInjectorData) {
        ReplyInjectorData();
        return;
    }
    AnswerHooks().statistics(w.requestMti, nsu, w.requestDate, w.requestTime, '0');
    std::memcpy(w.terminalId, w.log.company, 8);
    w.terminalId[8] = '\0';
    // An answer with field 3 is closed in the log and passed on to the terminal; it takes no part
    // in the state switch.
    if (AnswerHasField(3)) {
        SetLogState(kLogStateFinished, "Erro GravaLog [1]");
        SendReply(BuildPosReplyFromHost(0));
        return;
    }
    // A negative index means the answer belongs to no establishment, and e stays null for the
    // tests below.
    CompanyTableEntry* e = w.establishmentIndex >= 0 ? Current() : nullptr;
    const bool approved = std::strcmp(w.responseCode, "00") == 0;
    if (w.networkCode == kNetworkCode002) {
        // Nothing is done with the answer, but an opening waiting for it is not left hanging, nor
        // a load of this exchange left marked as running with no exchange to go on with.
        if (e && OpeningState(*e) && (Origin() == kOriginOpening || Origin() == kLogCodeTableLoad))
            Settle(*e, approved ? kServiceUnavailableText : w.displayText, approved ? kCodeUnavailable : w.responseCode);
        else if (e && e->tableLoadState >= kLoadStarting &&
                 (w.log.code == kLogCodeTableLoad || w.log.code == kLogCodeOpening))
            FinishEstablishmentLoad(nullptr);
        return;
    }
    if (!e) {
        SetLogState(kLogStateFinished, "Erro GravaLog [2]");
        return;
    }
    switch (e->tableLoadState) {
    case kLoadStarting:
    case kLoadReceiving:
        SetLogState(kLogStateFinished, "Erro GravaLog [3]");
        // A refused request ends the load with the host's own code and text, hence the null.
        if (!approved) {
            FinishEstablishmentLoad(nullptr);
        } else if (AnswerHasField(48) && bit48 == 1 && !e->loadWriteFailed) {
            RequestNextBlock(*e);
        } else {
            AuditAndMessage("trata_resp_800", __LINE__, kTextInvalidTable);
            FinishEstablishmentLoad(kTextInvalidTable);
        }
        break;
    // No further request follows the last block: a refusal ends the load and an approval goes on
    // to the final checks.
    case kLoadLastBlock:
        SetLogState(kLogStateFinished, "Erro GravaLog [4]");
        if (!approved) FinishEstablishmentLoad(nullptr);
        else LastBlockAnswered(*e);
        break;
    case kLoadNone:
    case kLoadDone:
        SetLogState(kLogStateFinished, "Erro GravaLog [2]");
        // An approved answer has no refusal text to offer, so requests that must be rejected get
        // the service-unavailable text and code; otherwise they get the host's. With tables
        // present, Settle lets them run.
        if (OpeningState(*e))
            Settle(*e, approved ? kServiceUnavailableText : w.displayText, approved ? kCodeUnavailable : w.responseCode);
        else if (Origin() == kLogCodeTableLoad)
            FinishEstablishmentLoad(nullptr);  // no load follows: the terminal that asked gets the answer
        break;
    // An unknown state is logged with response code "FF" and settled like a failed load, which
    // brings tableLoadState back to done or none.
    default:
        std::memcpy(w.log.responseCode, "FF", 2);
        SetLogState(kLogStateFinished, "Erro GravaLog [5]");
        FinishEstablishmentLoad(nullptr);
        break;
    }
}

void InstallTableLoadHandler()
{
    // Starts from a copy of the installed hooks and changes one member, so the hooks set by other
    // modules are kept.
    HostAnswerHooks hooks = AnswerHooks();
    hooks.tableLoadAnswer = TableLoadHandler;
    SetHostAnswerHooks(&hooks);
}
