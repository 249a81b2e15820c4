// host_probe.cpp - the probe 0600/0610, the referral list of bit 48 and the statistics file.
#include "host_probe.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "base_directory.h"
#include "chip_data.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "host_answer_reply.h"
#include "host_answer_rules.h"
#include "module_config.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "nv_time.h"
#include "parameter_tables.h"
#include "request_routing.h"
#include "reversals.h"
#include "trace_routing.h"
#include "transaction_context.h"

namespace {

const char kAuditId[] = "corvanet/sonda";
constexpr size_t kEstablishmentSize = 15;
// Offsets into the raw log record. The probe keeps its verdict in that raw copy: "80" or "77" is
// written over the stored response code and read back by the later steps.
constexpr size_t kLogOffsetResponseCode = 38;
constexpr size_t kLogOffsetEstablishment = 169;

// One probe at a time: LeRegBit13 fills this area, trata_0600 answers from it and empties it.
// Nothing here locks it, so both steps must run without another probe coming between them.
ProbeWorkArea g_probe;

void AuditProbe(const char* function, int line, const char* text)
{
    WriteAuditText('S', text, kAuditId, function, __FILE__, line);
}

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// A field of the answer as a terminated text of at most width characters.
void FieldText(int bit, size_t width, char* out)
{
    const HostFieldSlot& f = AnswerField(bit);
    size_t n = f.data ? f.length : 0;
    if (n > width) n = width;
    // The field's data carries no terminator, so out must have room for width + 1 bytes. An absent
    // field gives an empty text, and a longer one is cut at width.
    if (n) std::memcpy(out, f.data, n);
    out[n] = '\0';
}

// Drops the flags and both halves of the record but leaves nsu and mmdd standing; LeRegBit13 sets
// these two anew for each probe.
void EndProbe()
{
    ProbeWorkArea& p = g_probe;
    p.inProgress = 0;
    p.found = 0;
    p.readFailed = 0;
    NV_MemWipe(p.main, sizeof p.main);
    NV_MemWipe(p.complement, sizeof p.complement);
}

// Gives -1 for a character that is no hexadecimal digit; callers must test for it before they
// combine two digits.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The establishment's Terminal record byte, '0' without loaded tables.
char TerminalByte(const CompanyTableEntry* e, size_t offset)
{
    // Unloaded tables and an offset past the record read like a stored '0', so a caller that tests
    // for '0' treats "not configured" and "switched off" alike.
    if (!e || !TablesLoaded(*e) || !e->tables.terminal || offset >= size_t(kTerminalRecordWidth)) return '0';
    return e->tables.terminal[offset];
}

// Field 127 of the probe starts with the host NSU of the probed record (its text up to the first
// zero byte, at most the field's width). A field 127 shorter than that text does not match.
bool ProbeHostNsuMatches()
{
    const char* stored = reinterpret_cast<const char*>(g_probe.main + kLogOffsetHostNsu);
    const size_t n = strnlen(stored, sizeof TransactionLogRecord{}.hostNsu);
    const HostFieldSlot& b127 = AnswerField(127);
    const size_t have = b127.data ? b127.length : 0;
    // With "1234" stored, a field of "123499" matches and "123" does not. An empty stored text
    // matches whatever came, and the n == 0 test keeps memcmp away from a null pointer.
    return have >= n && (n == 0 || std::memcmp(b127.data, stored, n) == 0);
}

// The probed number: digits only, at most six once the leading zeros are dropped.
bool IsModuleNsu(const char* digits)
{
    while (*digits == '0') ++digits;
    // Counts what follows the leading zeros: "000123456" leaves six digits and passes, "001234567"
    // leaves seven and is refused. A text of zeros alone leaves none and passes.
    size_t n = 0;
    for (; digits[n]; ++n)
        if (!IsDigit(digits[n])) return false;
    return n <= 6;
}

}  // namespace

ProbeWorkArea& ProbeWork()
{
    return g_probe;
}

// ----- probe ---------------------------------------------------------------------------------

int LeRegBit13(const char* field, uint16_t length)
{
    ProbeWorkArea& p = g_probe;
    // Clears what an earlier probe may have left, so that its found flag or record cannot answer
    // for this one.
    EndProbe();
    char digits[10];
    size_t n = field ? length : 0;
    if (n > 9) n = 9;
    if (n) std::memcpy(digits, field, n);
    digits[n] = '\0';
    // Set before the lookup because the number is needed even when nothing is found: the audit
    // text and the routing of the reply both use it.
    ToSixDigits(digits, p.nsu);
    p.inProgress = 1;

    char establishment[kEstablishmentSize + 1];
    FieldText(42, kEstablishmentSize, establishment);
    FieldText(13, 4, p.mmdd);
    // A number that is no NSU of this module (a non-digit, or more than six digits once the
    // leading zeros are dropped) names no transaction here: cut to six digits it would name
    // another one, whose state the host would then take for this one's.
    const int rc = IsModuleNsu(digits) ? ReadTerminalLogViaEstab(establishment, p.main, p.complement, p.nsu, p.mmdd)
                                       : 1;
    // The lookup has three outcomes: a failed read sets readFailed and silences the probe, another
    // nonzero code becomes the answer "80", and zero sets found. The failed read must be tested
    // first, or it would be reported to the host as a missing transaction.
    if (LogReadFailed(rc)) {
        // A log that could not be read says nothing about the transaction: no "80" for it; the
        // probe goes unanswered and the host asks again.
        NV_MemWipe(p.main, sizeof p.main);
        NV_MemWipe(p.complement, sizeof p.complement);
        p.inProgress = 0;
        p.readFailed = 1;
        char text[96];
        std::snprintf(text, sizeof text, "Sonda:erro na leitura da log N:%s rc=%d", p.nsu, rc);
        AuditProbe("LeRegBit13", __LINE__, text);
        return 0;
    }
    if (rc != 0) {
        NV_MemWipe(p.main, sizeof p.main);
        NV_MemWipe(p.complement, sizeof p.complement);
        // Written after the wipe, so the record is all zeros but for this code. ProbeAnswerCode
        // relies on it to stop before it reads a state that was never stored.
        std::memcpy(p.main + kLogOffsetResponseCode, "80", 2);
        p.inProgress = 0;
        AuditProbe("LeRegBit13", __LINE__, "Sonda:nao achou na log");
        return 0;
    }
    p.found = 1;
    {
        // A confirmation whose state write failed stands as written until the pass writes it.
        TransactionLogRecord r;
        DecodeLogRecord(p.main, &r);
        char company[9];
        LogTextOf(r.company, sizeof r.company, company);
        NV_MemWipe(&r, sizeof r);
        // Works on the raw record, so it has to come before ProbeAnswerCode decodes the state. The
        // decoded copy above only supplies the company code and does not see the change.
        ApplyUnwrittenConfirmation(company, p.nsu, p.mmdd, p.main);
    }
    const size_t given = std::strlen(establishment);
    // A field 42 shorter than the full width counts as different even when its characters agree.
    // The record stays found and the result stays 1; only the code in the work copy becomes "77",
    // and the log itself is not touched.
    if (given != kEstablishmentSize ||
        std::memcmp(p.main + kLogOffsetEstablishment, establishment, kEstablishmentSize) != 0) {
        AuditProbe("LeRegBit13", __LINE__, "Sonda:cod estabel diferente");
        std::memcpy(p.main + kLogOffsetResponseCode, "77", 2);
    }
    return 1;
}

// Starts from the stored code and lets the record's state replace it, since the state tells what
// became of the transaction after the host's answer. A record stored with "00" but still in
// kLogStateAnswered therefore goes out as "77", with the pending message written as well.
void ProbeAnswerCode(char out[3])
{
    const ProbeWorkArea& p = g_probe;
    const char* stored = reinterpret_cast<const char*>(p.main + kLogOffsetResponseCode);
    out[0] = stored[0];
    out[1] = stored[1];
    out[2] = '\0';
    if (std::memcmp(stored, "80", 2) == 0) return;
    TransactionLogRecord r;
    DecodeLogRecord(p.main, &r);
    const char* code = nullptr;
    bool pending = false;
    switch (r.state) {
    case kLogStateUndone:
        code = r.partialVoucher == 1 ? "05" : "86";
        break;
    case kLogStateFailed:
    case kLogStatePendingNotConfirmed:
    case kLogStateCreditUndone:  // the terminal undid it and its reversal went: it does not stand
        code = "86";
        break;
    // 135 is 0x87, the state given to a transaction that a cancellation cancelled.
    case 135:
        code = "78";
        break;
    case kLogStateAnswered:
        code = "77";
        pending = true;
        break;
    case kLogStateSent:
        code = "09";
        pending = true;
        break;
    // States not listed keep the stored response code.
    default:
        break;
    }
    NV_MemWipe(&r, sizeof r);
    if (code) std::memcpy(out, code, 3);
    if (pending) WriteFrontEndMessage(kAuditId, "ProbeAnswerCode", __FILE__, __LINE__, kProbeMessagePending);
}

// Returns 1 when the results were loaded, 0 when there is nothing to load and -1 when a matching
// entry exists but its record cannot be read. It searches the current establishment's list, so the
// probed record's establishment must be the current one by then.
int LoadProbeEmvResults()
{
    const ProbeWorkArea& p = g_probe;
    CompanyTableEntry* e = CurrentEstablishment();
    if (!p.found || !e || !e->pendingEmv) return 0;
    const char* nsu = reinterpret_cast<const char*>(p.main + kLogOffsetNsu);
    const char* date = reinterpret_cast<const char*>(p.main + kLogOffsetDate);
    for (int32_t i = 0; i < e->pendingEmvCount; ++i) {
        const EmvPendingEntry& entry = e->pendingEmv[i];
        // Number and date must both match; an entry with the same number from another day is
        // passed over.
        if (std::memcmp(entry.nsu, nsu, 6) != 0 || std::memcmp(entry.date, date, 4) != 0) continue;
        char company[9];
        EntryCompanyCode(*e, company);
        uint8_t record[kEmvResultRecordSize] = {};
        if (ReadEmvPendingRecord(company, entry, record) != 0) return -1;
        LoadEmvResultRecord(record);
        NV_MemWipe(record, sizeof record);
        return 1;
    }
    return 0;
}

void trata_0600()
{
    ProbeWorkArea& p = g_probe;
    HostAnswerWork& w = HostAnswer();
    // LeRegBit13 must have run for this same answer, as everything below works from what it left.
    // Each way out passes through EndProbe, so no record data outlives the probe.
    if (!AnswerHasField(125) || p.readFailed) {
        EndProbe();
        return;
    }
    // An establishment that did not match while the company records are still being entered
    // into the index may only be missing from it yet: no answer.
    if (std::memcmp(p.main + kLogOffsetResponseCode, "77", 2) == 0 && !CompanyRecordsLoaded()) {
        EndProbe();
        return;
    }
    // Only a found record has a host NSU to compare; the "80" answer for an unknown transaction
    // goes out without this check.
    if (p.found && AnswerRules().probeChecksHostNsu && !ProbeHostNsuMatches()) {
        AuditProbe("trata_0600", __LINE__, "Sonda:nsu host diferente");
        EndProbe();
        return;
    }

    TransactionLogRecord log;
    DecodeLogRecord(p.main, &log);
    char company[9] = "";
    if (p.found) {
        LogTextOf(log.company, sizeof log.company, company);
    } else {
        char establishment[kEstablishmentSize + 1];
        FieldText(42, kEstablishmentSize, establishment);
        // Without a record the company can only come from the establishment code in field 42. If
        // company stays empty, index stays -1.
        ObtemEmpresaViaEstab(company, establishment);
    }
    int32_t index = -1;
    if (company[0]) FindEstablishment(company, &index);
    // Kept so that the establishment current before the probe can be put back after the reply. The
    // probe's own must be set before PrepareHostBuildInputs, which is handed
    // CurrentEstablishment().
    const int32_t previous = CurrentRouting().current;
    SetCurrentEstablishment(index);
    ClearTransactionContext();
    PrepareHostBuildInputs(nullptr, 0, log, CurrentEstablishment());
    NV_MemWipe(&log, sizeof log);
    HostBuildInputs& in = CurrentHostBuildInputs();
    in.clearMessageBuildState = ClearMessageBuildState;
    in.consoleTrace = Module().traceFlag != 0;

    // The header that came is passed on for the reply only when it has the full size and does not
    // begin with "000"; otherwise the builder gets a null header.
    const bool withHeader = w.headerLength == kHostHeaderSize && std::memcmp(w.header, "000", 3) != 0;
    // Static, so this function must not run twice at the same time. It is wiped once the message
    // has been handed over.
    static uint8_t message[kHostRequestMax];
    const uint16_t rc = monta_msg_host(1, "0610", message, sizeof message,
                                       withHeader ? reinterpret_cast<const uint8_t*>(w.header) : nullptr);
    // A failed build sends nothing: the probe is audited and left unanswered, and the cleanup
    // below still runs.
    if (rc != 0) {
        AuditProbe("trata_0600", __LINE__, "Sonda:erro no montamsg");
        ClearTransactionContext();
    } else {
        // Exactly eight characters with no terminator: "00" and the six-digit number, so 001234
        // becomes "00001234".
        const char routing[8] = {'0', '0', p.nsu[0], p.nsu[1], p.nsu[2], p.nsu[3], p.nsu[4], p.nsu[5]};
        SendHostMessage(0, routing, message, HostMessageLength());
    }
    NV_MemWipe(message, sizeof message);
    SetCurrentEstablishment(previous);
    EndProbe();
}

// ----- referral ------------------------------------------------------------------------------

int PegaRespostaReferida(const char* field, uint16_t length)
{
    HostAnswerWork& w = HostAnswer();
    // TerminalByte also gives '0' when the establishment or its tables are missing, so those cases
    // end here too.
    if (TerminalByte(AnswerEstablishment(), 68) == '0') {
        Audit("PegaRespostaReferida", __LINE__, "Nao fez referida: TerminalCnf");
        return 0;
    }
    if (std::memcmp(w.log.responseCode, "77", 2) != 0) {
        Audit("PegaRespostaReferida", __LINE__, "Nao fez referida: Codresp != 77");
        return 0;
    }
    if (std::memcmp(w.log.entryMode, "05", 2) == 0) {
        Audit("PegaRespostaReferida", __LINE__, "Nao fez referida: bit22");
        return 0;
    }
    if (!field || length < 6) return 0;
    const int high = HexValue(field[4]), low = HexValue(field[5]);
    // Two hexadecimal digits, so "0A" means ten entries. An unreadable count becomes 0 and leaves
    // the text as it was.
    int count = high < 0 || low < 0 ? 0 : high * 16 + low;
    if (count > kReferralEntriesMax) count = kReferralEntriesMax;

    static const char kPrefix[] = "CNFP001:";
    char* text = w.referralText;
    // New entries go behind text already collected, which is why the prefix is added only while
    // the text is empty.
    size_t used = std::strlen(text);
    for (int i = 0; i < count; ++i) {
        const size_t at = 6 + size_t(i) * kReferralEntrySize;
        // The announced count is not relied on: an entry that does not lie wholly within the field
        // ends the loop, since later ones would start still further out.
        if (at + kReferralEntrySize > length) break;
        const char* e = field + at;
        const int h = HexValue(e[18]), l = HexValue(e[19]);
        if (!IsDigit(e[0]) || !IsDigit(e[1]) || h < 0 || l < 0) continue;
        char entry[40];
        // An entry of "07", sixteen characters, "1F" and 'M' becomes "[007", those characters and
        // ",31,11]". The longest result is 28 characters, which fits in entry.
        int n = std::snprintf(entry, sizeof entry, "[%03d", (e[0] - '0') * 10 + (e[1] - '0'));
        // The 16 characters as they came; a zero byte would end the text early: a blank instead.
        for (int k = 0; k < 16; ++k) entry[n++] = e[2 + k] ? e[2 + k] : ' ';
        n += std::snprintf(entry + n, sizeof entry - size_t(n), ",%02d,%s]", h * 16 + l, e[20] == 'M' ? "11" : "10");
        const size_t prefix = used == 0 ? sizeof kPrefix - 1 : 0;
        // An entry is taken whole or not at all, counted with the prefix if it is the first. used
        // may reach kReferralTextMax exactly, so the text buffer needs one more byte for the
        // terminator.
        if (used + prefix + size_t(n) > kReferralTextMax) continue;
        std::memcpy(text + used, kPrefix, prefix);
        used += prefix;
        std::memcpy(text + used, entry, size_t(n));
        used += size_t(n);
        text[used] = '\0';
    }
    w.referralLength = uint16_t(used);
    return 0;
}

// ----- statistics ----------------------------------------------------------------------------

const char* StatisticsFilePath(char* out, size_t size)
{
    NV_DATETIME now;
    if (NV_DateTimeNow(&now, NV_TIME_LOCAL) != NV_SUCCESS) return nullptr;
    char relative[64];
    std::snprintf(relative, sizeof relative, "/tarvo/./estatist/%04u%02u%02u.005", unsigned(now.year) % 10000,
                  unsigned(now.month) % 100, unsigned(now.day) % 100);
    const int n = std::snprintf(out, size, "%s", ResolveBasePath(relative));
    // A path that was cut would name another file, so it is refused with null. The name carries
    // the local date, which starts a new file each day.
    return n > 0 && size_t(n) < size ? out : nullptr;
}

void WriteStatistics(const char* mti, const char* nsu, const char* mmdd, const char* hhmmss, const char* result)
{
    if (Config().traceRecording == 0) return;
    NV_DATETIME now;
    if (NV_DateTimeNow(&now, NV_TIME_LOCAL) != NV_SUCCESS) return;
    if (!mti) mti = "";
    char nowDate[6], nowTime[9];
    std::snprintf(nowDate, sizeof nowDate, "%02u/%02u", unsigned(now.day) % 100, unsigned(now.month) % 100);
    std::snprintf(nowTime, sizeof nowTime, "%02u:%02u:%02u", unsigned(now.hour) % 100, unsigned(now.minute) % 100,
                  unsigned(now.second) % 100);
    char date[6] = "", time[9] = "";
    // The date comes as month and day and is written day first: "1225" becomes "25/12". The time
    // is filled only when there is a date, so a line never shows a time alone.
    if (mmdd && std::strlen(mmdd) >= 4) std::snprintf(date, sizeof date, "%c%c/%c%c", mmdd[2], mmdd[3], mmdd[0], mmdd[1]);
    if (date[0] && hhmmss && std::strlen(hhmmss) >= 6)
        std::snprintf(time, sizeof time, "%c%c:%c%c:%c%c", hhmmss[0], hhmmss[1], hhmmss[2], hhmmss[3], hhmmss[4],
                      hhmmss[5]);
    const char* laterDate = nowDate;
    const char* laterTime = nowTime;
    // These two cases leave the second date and time blank. For "0420" the present moment also
    // replaces the date and time passed in; the copies include the terminator, as the arrays are
    // of equal size.
    if (std::strlen(mti) >= 4 && mti[3] == '2') {
        laterDate = laterTime = "";
    } else if (std::strcmp(mti, "0420") == 0) {
        std::memcpy(date, nowDate, sizeof date);
        std::memcpy(time, nowTime, sizeof time);
        laterDate = laterTime = "";
    }
    char line[128];
    // The widths pad short values and the precisions cut long ones, so every line has 45
    // characters with its newline, and a missing NSU shows as six blanks.
    const int n = std::snprintf(line, sizeof line, "%4.4s;%6.6s;%5s;%8s;%5s;%8s;%1.1s;\n", mti, nsu ? nsu : "", date,
                                time, laterDate, laterTime, result ? result : "");
    if (n <= 0) return;

    char path[320];
    if (!StatisticsFilePath(path, sizeof path)) return;
    NV_FILE* file = nullptr;
    // Opened and closed for each line, and created when missing. A failure here only loses the
    // line; the caller is not told and goes on.
    if (NV_FileOpen(&file, path, NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, nullptr) != NV_SUCCESS) return;
    int64_t position = 0;
    size_t written = 0;
    // Written only after the seek to the end has succeeded, since otherwise the line would land
    // over the start of the file.
    if (NV_FileSeek(&file, &position, 0, NV_FILE_END) == NV_SUCCESS)
        NV_FileWrite(&file, &written, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    NV_FileClose(&file);
}

namespace {

void StatisticsHook(const char* mti, const char* nsu, const char* mmdd, const char* hhmmss, char result)
{
    const char text[2] = {result, '\0'};
    WriteStatistics(mti, nsu, mmdd, hhmmss, text);
}

}  // namespace

void InstallProbeHooks()
{
    // Starts from the hooks already installed and replaces four of them, so those set by other
    // modules survive. Building the set from nothing would drop them.
    HostAnswerHooks h = AnswerHooks();
    h.probe = trata_0600;
    h.probeRecord = LeRegBit13;
    h.referral = PegaRespostaReferida;
    h.statistics = StatisticsHook;
    SetHostAnswerHooks(&h);
}
