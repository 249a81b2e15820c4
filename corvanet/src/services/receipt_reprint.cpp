// receipt_reprint.cpp - the receipt reprint (240, sub-code 26) and the clean-up thread
// "ApagaLogReimpressao".
#include "receipt_reprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "base_directory.h"
#include "cancellation_services.h"
#include "console_status.h"
#include "control_files.h"
#include "corvanet_module.h"
#include "host_answer.h"
#include "module_config.h"
#include "module_startup.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_thread_local.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "receipts.h"
#include "reprint_service.h"
#include "scramblers.h"
#include "service_fields.h"
#include "service_rules.h"
#include "service_utilities.h"
#include "transaction_context.h"
#include "transaction_log_record.h"

namespace {

// Answers a receipt reprint and removes receipt files that are past their age.
// TrataReimpressaoCupom checks configuration and date, finds the transaction in the log, gets the
// receipt lines from the day's copy file or by rebuilding them, and SendReprint sends them. Lines
// travel as items throughout: a length byte followed by that many bytes. The clean-up runs apart
// in its own thread, started by StartReceiptCleanUp, with an atomic flag that admits one pass at a
// time. Both halves judge age through CompleteMmdd, which gives a date without a year its year.
const char kAuditId[] = "corvanet/reimpressao";
constexpr uint8_t kTrnEnds = 104;
constexpr uint8_t kStateNotConfirmedAnswered = 135;
constexpr int kRebuiltReceiptDays = 30;
constexpr size_t kReplyCodeSize = 85;
constexpr uint32_t kPauseMs = 100;

const char kTextNotAllowed[] = "Operacao nao permitida";
const char kTextExpired[] = "Reimpressao vencida";
const char kTextNoConfig[] = "Nao existe conf.";
const char kTextNoReceipt[] = "Cupom inexistente";
const char kTextReprintOk[] = "Reimpressao OK";

// ----- dates ------------------------------------------------------------------------------------

bool LocalDate(int64_t now, struct tm* out)
{
    const time_t t = time_t(now);
    return localtime_r(&t, out) != nullptr;
}

// MMDD completed with the nearest past year as YYYYMMDD (out 9 bytes); false when the text is no
// month and day.
bool CompleteMmdd(int64_t now, const char* mmdd, char out[9])
{
    if (!mmdd || strnlen(mmdd, 4) != 4 || !IsDigits(mmdd, 4)) return false;
    const int month = AtoiN(mmdd, 2), day = AtoiN(mmdd + 2, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    struct tm today = {};
    if (!LocalDate(now, &today)) return false;
    int year = today.tm_year + 1900;
    // A month and day later than today must belong to last year. On 5 January, "1231" compares as
    // 1231 > 105 and gets the previous year, while "0105" keeps the current one.
    if (month * 100 + day > (today.tm_mon + 1) * 100 + today.tm_mday) --year;
    std::snprintf(out, 9, "%04u%02u%02u", unsigned(year) % 10000u, unsigned(month) % 100u, unsigned(day) % 100u);
    return true;
}

// The MMDD before the cut-off of today minus days.
bool IsBefore(int64_t now, const char* mmdd, int days)
{
    char date[9], cutOff[9];
    // A text that is no date counts as not before the cut-off, so a file with such a name is kept.
    if (!CompleteMmdd(now, mmdd, date)) return false;
    DateDaysAgoAt(now, days, cutOff);
    // Both dates are YYYYMMDD, so comparing them as texts compares them in time. The cut-off day
    // itself is not before.
    return std::strcmp(date, cutOff) < 0;
}

// ----- the reply --------------------------------------------------------------------------------

// text (a zero-terminated field of at most width characters) right-aligned over '0'.
void RightAligned(char* out, size_t width, const char* field, size_t fieldWidth)
{
    char text[16];
    LogTextOf(field, fieldWidth, text);
    size_t n = std::strlen(text);
    // A text longer than the width keeps its first characters. "1234" in a width of 6 becomes
    // "001234".
    if (n > width) n = width;
    std::memset(out, '0', width);
    std::memcpy(out + width - n, text, n);
}

// The 'H' item text of a reprint (85 characters) from the transaction's record.
void ReprintCodeText(const TransactionLogRecord& r, char out[kReplyCodeSize + 1])
{
    // Fixed layout by offset: date 2, time 6, host NSU 12, establishment 21, document 36, network
    // name 61, NSU 77, module 83. Positions not written below keep their '0', so this fill must
    // come first.
    std::memset(out, '0', kReplyCodeSize);
    out[kReplyCodeSize] = '\0';
    std::memcpy(out + 2, r.date, 4);
    std::memcpy(out + 6, r.time, 6);
    RightAligned(out + 12, 9, r.hostNsu, sizeof r.hostNsu);
    char establishment[16];
    LogTextOf(r.establishment, sizeof r.establishment, establishment);
    // Unlike the numbers, the establishment is left-aligned and filled with blanks to 15
    // characters.
    std::memset(out + 21, ' ', 15);
    std::memcpy(out + 21, establishment, std::strlen(establishment));
    RightAligned(out + 36, 6, r.document, sizeof r.document);
    std::memcpy(out + 61, "CORVANET        ", 16);
    std::memcpy(out + 77, r.nsu, 6);
    // Two digits of the module id: 7 gives "07".
    out[83] = char('0' + r.moduleId / 10 % 10);
    out[84] = char('0' + r.moduleId % 10);
}

// Header of the request with result 0, 'D' "Reimpressao OK", the whole lines that fit, the 'H'
// item; sent.
void SendReprint(const uint8_t* lines, size_t length, const TransactionLogRecord& r)
{
    CorvanetModule& m = Module();
    uint16_t used16 = 0;
    BuildShortReply(m.exchange.request, m.exchange.reply, kReplyDone, kTextReprintOk, &used16);
    size_t used = used16;
    // Keeps 87 bytes back for the closing 'H' item: its length byte, its letter and the 85
    // characters. Lines that would reach into them are dropped, so the item still fits after a
    // long receipt.
    const size_t room = sizeof m.exchange.reply - (kReplyCodeSize + 2);
    for (size_t at = 0; at < length;) {
        const size_t item = size_t(lines[at]) + 1;
        // Stops at the first line that is incomplete or does not fit; no line is sent in part.
        if (at + item > length || used + item > room) break;
        std::memcpy(m.exchange.reply + used, lines + at, item);
        used += item;
        at += item;
    }
    char code[kReplyCodeSize + 1];
    ReprintCodeText(r, code);
    used += PutTextItem(m.exchange.reply + used, sizeof m.exchange.reply - used, 'H', code, kReplyCodeSize);
    // The length can be stored only now that the last item is in place, and it does not count the
    // header.
    StoreLe16(m.exchange.reply + kPosVariableLengthOffset, uint16_t(used - kPosHeaderSize));
    SendReply(uint16_t(used));
}

// ----- the receipt copy file --------------------------------------------------------------------

// The bill-payment receipt of the record from the day's copy file, marked, into out; its length,
// or 0 when the copy is not there.
size_t ReadReceiptCopy(const TransactionLogRecord& r, const TransactionLogComplement& c, uint8_t* out,
                       size_t outSize)
{
    const ScramblerConstants* k = ModuleStartUpScramblers();
    // Without the scrambler constants the text could not be read, and position 0 means that the
    // record has no copy.
    if (!k || c.receiptPosition == 0) return 0;
    char date[5], relative[64], path[4096];
    LogTextOf(r.date, sizeof r.date, date);
    // The date becomes part of a file name, so anything but four digits ends here. "1231" gives
    // tck_1231.005, the 12-character form the clean-up looks for.
    if (strnlen(date, 4) != 4 || !IsDigits(date, 4)) return 0;
    std::snprintf(relative, sizeof relative, "/tarvo/./log/tck_%s.005", date);
    std::snprintf(path, sizeof path, "%s", ResolveBasePath(relative));
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    uint8_t block[kReceiptCopyRecordSize];
    const int rc = ReadFileBlockAt(f, block, sizeof block, long(c.receiptPosition));
    std::fclose(f);
    size_t written = 0;
    char host[10], stored[11];
    LogTextOf(r.hostNsu, sizeof r.hostNsu, host);
    std::memcpy(stored, block, 10);
    stored[10] = '\0';
    // A copy record starts with the host NSU in 10 bytes, then the text length with its low byte
    // first (0x2C 0x01 is 300), then the scrambled text at offset 12.
    const size_t length = size_t(block[10]) | size_t(block[11]) << 8;
    // The block is used only when it was read, carries the host NSU of this transaction and states
    // a length within the text area. Otherwise written stays 0 and the caller reports a missing
    // receipt.
    if (rc == 0 && std::strcmp(stored, host) == 0 && length <= kReceiptCopyTextSize) {
        // The whole text area is unscrambled, not just the part in use; the marking then works on
        // the stated length.
        UnscrambleTicketText(*k, block + 12, kReceiptCopyTextSize);
        written = MarkReceiptReprint(block + 12, length, 4, out, outSize);
    }
    NV_MemWipe(block, sizeof block);
    return written;
}

// ----- the rebuilt receipt ------------------------------------------------------------------------

// The receipt of any other transaction rebuilt from its records (marked by the builder) into out.
size_t RebuildReceipt(const TransactionLogRecord& r, const TransactionLogComplement& c, int32_t establishment,
                      uint8_t* out, size_t outSize)
{
    // Borrows the host-answer work area: the records are placed in it, the builder runs on them,
    // and what was put there is cleared again before returning. A new input set here needs its own
    // clearing below, or it stays for the next user of the area.
    HostAnswerWork& w = HostAnswer();
    CorvanetModule& m = Module();
    w.log = r;
    w.complement = c;
    w.establishmentIndex = establishment;
    NV_MemWipe(m.workArea, sizeof m.workArea);
    // The builder is run with the card number at the start of the work area, the rest of which has
    // just been wiped.
    std::memcpy(m.workArea, r.cardNumber, sizeof r.cardNumber);
    BuildOfflineReprintReceipt();
    size_t n = w.receiptLength < outSize ? w.receiptLength : outSize;
    // Whole items only.
    size_t whole = 0;
    while (whole < n && whole + size_t(w.receipt[whole]) + 1 <= n) whole += size_t(w.receipt[whole]) + 1;
    n = whole;
    std::memcpy(out, w.receipt, n);
    NV_MemWipe(w.receipt, sizeof w.receipt);
    w.receiptLength = 0;
    NV_MemWipe(w.textCopy, sizeof w.textCopy);
    std::memset(w.textCopyLength, 0, sizeof w.textCopyLength);
    NV_MemWipe(&w.log, sizeof w.log);
    NV_MemWipe(&w.complement, sizeof w.complement);
    w.establishmentIndex = -1;
    NV_MemWipe(m.workArea, sizeof m.workArea);
    return n;
}

// Gives the refusals of this service one common code. The call inside names svc explicitly to
// reach the general version.
int Refuse(char text[kRefusalTextSize], char code[3], const char* why)
{
    return svc::Refuse(text, code, why, kCodeRefused);
}

// The request's document (up to 9 characters, the rest cut) right-aligned in 9 '0'-filled
// characters, and its date DDMM (today when absent).
void ReprintKeys(const uint8_t* request, size_t length, char key[10], char ddmm[5])
{
    // The document is the third field and the date the fourth; the first two are stepped over. A
    // document "4711" becomes "000004711".
    svc::FieldCursor fields(request, length);
    size_t n = 0;
    fields.Next(&n);
    fields.Next(&n);
    const char* f = fields.Next(&n);
    if (n > 9) n = 9;
    std::memset(key, '0', 9);
    std::memcpy(key + 9 - n, f, n);
    key[9] = '\0';
    f = fields.Next(&n);
    if (n == 0) {
        char mmdd[5];
        FormatTodayMmdd(mmdd);
        // Today comes as MMDD and the key is DDMM, so the pairs change places: "1231" becomes
        // "3112".
        const char today[5] = {mmdd[2], mmdd[3], mmdd[0], mmdd[1], '\0'};
        std::memcpy(ddmm, today, 5);
    } else {
        // Cut at four characters by the buffer. A shorter text is passed on as it is and fails the
        // age check of the caller.
        svc::CopyText(ddmm, 5, f, n);
    }
}

// The record buffers of the reprint wiped on every path.
struct ReprintRecords {
    TransactionLogRecord record = {};
    TransactionLogComplement complement = {};
    ~ReprintRecords()
    {
        NV_MemWipe(this, sizeof *this);
        NV_MemWipe(Module().logRecord[1], sizeof Module().logRecord[1]);
        NV_MemWipe(Module().logComplement[1], sizeof Module().logComplement[1]);
    }
};

// ----- the clean-up thread ----------------------------------------------------------------------

NV_THREAD g_cleanUp = nullptr;
// Set by StartReceiptCleanUp before the thread exists, and cleared by the thread at its end or by
// the starter when the thread could not be created.
std::atomic<bool> g_cleanUpRunning{false};

// Files of dir whose names match pattern and have 12 characters, with the MMDD at offset 4
// before the cut-off: each handed to drop, then a pause.
template <typename Drop>
int DropOldFiles(const char* dir, const char* pattern, int64_t now, int days, Drop drop)
{
    int dropped = 0;
    NV_DIR_ITERATOR* it = nullptr;
    // A directory that cannot be opened counts as nothing to drop.
    if (NV_PathDirOpen(&it, dir) != NV_SUCCESS) return 0;
    NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD, pattern);
    while (!IsStopRequested() && NV_PathDirRead(&it) == NV_SUCCESS) {
        const char* name = it->entryName;
        // The wildcard also lets through longer names such as tck_12310.005. The length test makes
        // sure that the four characters at offset 4 are the whole variable part.
        if (std::strlen(name) != 12) continue;
        char mmdd[5];
        std::memcpy(mmdd, name + 4, 4);
        mmdd[4] = '\0';
        if (!IsBefore(now, mmdd, days)) continue;
        const std::string path = std::string(dir) + "/" + name;
        if (drop(path.c_str(), mmdd)) ++dropped;
        // The pause follows files handed to drop, whether or not they were removed; names passed
        // over cost no wait.
        NV_Sleep(kPauseMs);
    }
    NV_PathDirClose(&it);
    return dropped;
}

int32_t ApagaLogReimpressao(void*)
{
    CleanUpReceiptFiles(NowSeconds());
    // Cleared as the last step, since from this moment a new pass may join this thread and start.
    g_cleanUpRunning = false;
    return 0;
}

}  // namespace

// ----- the reprint ----------------------------------------------------------------------------------

int TrataReimpressaoCupom(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3])
{
    CorvanetModule& m = Module();
    // Set before the checks, so that refused requests carry the code too.
    Context().TrnCode = kTrnEnds;
    char key[10], ddmm[5];
    ReprintKeys(request, length, key, ddmm);
    const ModuleConfig& cfg = Config();
    if (cfg.reprintEnabled != 1) {
        WriteAuditText('E', "Reimpressao nao habilitada", kAuditId, "TrataReimpressaoCupom", __FILE__, __LINE__);
        return Refuse(text, code, kTextNotAllowed);
    }
    // The age is checked before the establishment and the log are searched.
    if (!IsWithinDays(cfg.reprintDays, ddmm)) return Refuse(text, code, kTextExpired);
    char company[9];
    std::memcpy(company, request + kPosHdrCompanyCode, 8);
    company[8] = '\0';
    int32_t index = -1;
    if (!FindOrOpenEstablishment(company, &index)) return Refuse(text, code, kTextNoConfig);

    // Declared before the search, so that each return from here on wipes the log buffers it fills.
    ReprintRecords found;
    if (!FindOriginalInLog(company, m.logRecord[1], m.logComplement[1], key, ddmm, kFindByDocument))
        return Refuse(text, code, kTextDocumentMissing);
    DecodeLogRecord(m.logRecord[1], &found.record);
    DecodeLogComplement(m.logComplement[1], &found.complement);
    const TransactionLogRecord& r = found.record;
    const uint8_t s = r.state;
    // Being found is not enough: the record must be of the same company, approved ("00") and in a
    // finished or confirmed state. State 135 passes only where the rules of the module allow it.
    // All of these failures are answered like a missing document.
    if (std::memcmp(r.company, company, 8) != 0 ||
        (s != kLogStateFinished && s != kLogStatePendingConfirmed &&
         (s != kStateNotConfirmedAnswered || !ModuleServiceRules().reprintsState135)) ||
        std::memcmp(r.responseCode, "00", 2) != 0)
        return Refuse(text, code, kTextDocumentMissing);

    uint8_t lines[kPosRequestMax];
    size_t n = 0;
    // These codes have their receipt in the copy file and are not rebuilt when it is missing.
    if (r.code == 99 || r.code == 100 || r.code == 107) {
        n = ReadReceiptCopy(r, found.complement, lines, sizeof lines);
        if (n == 0) return Refuse(text, code, kTextNoReceipt);
    } else {
        // Rebuilt receipts have a second limit on top of the configured one. With 60 days
        // configured, a transaction 40 days old is refused here, while one with a file copy can
        // still be printed.
        if (!IsWithinDays(kRebuiltReceiptDays, ddmm)) return Refuse(text, code, kTextExpired);
        n = RebuildReceipt(r, found.complement, index, lines, sizeof lines);
    }
    SendReprint(lines, n, r);
    NV_MemWipe(lines, sizeof lines);
    return 1;
}

// Copies the items and adds the mark after the nth 'I' item of an unbroken run. Other items reset
// the count. With n = 4, a run of six gets one mark, after its fourth item, and a later run of
// four gets another. Returns the bytes written; null pointers give 0.
size_t MarkReceiptReprint(const uint8_t* lines, size_t length, int n, uint8_t* out, size_t outSize)
{
    // The mark is an item itself: 0x27 is 39, the letter 'I' and 38 characters.
    static const char kMark[kReprintMarkSize + 1] = "\x27I              REIMPRESSO              ";
    size_t used = 0;
    int run = 0;
    for (size_t at = 0; lines && out && at < length;) {
        const size_t item = size_t(lines[at]) + 1;
        // A zero length byte or an item reaching past the input ends the copy; what was copied so
        // far is kept.
        if (lines[at] == 0 || at + item > length) break;
        if (used + item > outSize) break;
        std::memcpy(out + used, lines + at, item);
        used += item;
        run = lines[at + 1] == 'I' ? run + 1 : 0;
        at += item;
        // The mark is left out when it does not fit, and the lines after it are still tried.
        if (run == n && used + kReprintMarkSize <= outSize) {
            std::memcpy(out + used, kMark, kReprintMarkSize);
            used += kReprintMarkSize;
        }
    }
    return used;
}

// The cut-off day still counts as within, which matches IsBefore: a file is not dropped on a day
// that can still be reprinted under the same number of days. Malformed dates give 0. A day later
// than today is read as one of last year.
int IsWithinDaysAt(int64_t now, int days, const char* ddmm)
{
    if (!ddmm || strnlen(ddmm, 4) != 4) return 0;
    const char mmdd[5] = {ddmm[2], ddmm[3], ddmm[0], ddmm[1], '\0'};
    char date[9], cutOff[9];
    if (!CompleteMmdd(now, mmdd, date)) return 0;
    DateDaysAgoAt(now, days, cutOff);
    return std::strcmp(date, cutOff) >= 0 ? 1 : 0;
}

int IsWithinDays(int days, const char* ddmm)
{
    return IsWithinDaysAt(NowSeconds(), days, ddmm);
}

int WipeFile(const char* path)
{
    if (!path) return -1;
    // Opened without truncating, so that the zeros go over the existing content. O_NOFOLLOW makes
    // the call fail when the path is a symbolic link.
    const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    const off_t size = lseek(fd, 0, SEEK_END);
    int rc = size < 0 || lseek(fd, 0, SEEK_SET) != 0 ? -1 : 0;
    static const uint8_t kZeros[4096] = {};
    // 10000 bytes are written as 4096, 4096 and 1808, with a short pause between blocks. A write
    // that takes fewer bytes than asked ends the loop as a failure.
    for (off_t left = size; rc == 0 && left > 0;) {
        const size_t chunk = left < off_t(sizeof kZeros) ? size_t(left) : sizeof kZeros;
        if (write(fd, kZeros, chunk) != ssize_t(chunk)) rc = -1;
        left -= off_t(chunk);
        if (left > 0) NV_Sleep(10);
    }
    // Forces the zeros out to the file before the caller removes it.
    if (rc == 0 && fsync(fd) != 0) rc = -1;
    close(fd);
    return rc;
}

int CleanUpReceiptFiles(int64_t now)
{
    const ModuleConfig& cfg = Config();
    int dropped = 0;
    char controls[4096];
    std::snprintf(controls, sizeof controls, "%s", ResolveBasePath("/tarvo/./log/controles"));
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, controls) == NV_SUCCESS) {
        while (NV_PathDirRead(&it) == NV_SUCCESS) {
            const char* company = it->entryName;
            // Company directories have 8 alphanumeric characters; other entries, "." and ".."
            // among them, are passed over.
            if (std::strlen(company) != 8 || !IsAlphanumeric(company, 8)) continue;
            const std::string dir = std::string(controls) + "/" + company;
            char code[9];
            std::memcpy(code, company, 9);
            dropped += DropOldFiles(dir.c_str(), "rsf_*.005", now, cfg.controlFileDays, [&](const char* path, const char* mmdd) {
                // The mutex is held for one file at a time, and the pause between files falls
                // outside it, so other work of the module can go on. The control file is closed
                // before it is removed.
                ModuleMutexHold hold;
                CloseControlFile(code, mmdd);
                return NV_PathRemove(path) == NV_SUCCESS;
            });
        }
        NV_PathDirClose(&it);
    }
    // Copy files are cleared only while reprinting is enabled, by the same number of days that
    // limits a request.
    if (cfg.reprintEnabled == 1) {
        char logs[4096];
        std::snprintf(logs, sizeof logs, "%s", ResolveBasePath("/tarvo/./log"));
        dropped += DropOldFiles(logs, "tck_*.005", now, cfg.reprintDays, [](const char* path, const char*) {
            // The count depends on the removal, not on the result of the wipe.
            WipeFile(path);
            return NV_PathRemove(path) == NV_SUCCESS;
        });
    }
    return dropped;
}

void StartReceiptCleanUp()
{
    // One pass at a time: a pass still running when the next is due does that one's work.
    bool idle = false;
    // Testing and setting the flag is one atomic step, so two callers cannot both start a pass.
    if (!g_cleanUpRunning.compare_exchange_strong(idle, true)) return;
    // The previous thread has finished its work by now but still has to be joined before its
    // handle is used again.
    if (g_cleanUp) NV_ThreadJoin(&g_cleanUp, nullptr);
    const NV_RESULT rc = NV_ThreadInit(&g_cleanUp, ApagaLogReimpressao, nullptr, nullptr);
    if (rc != NV_SUCCESS) {
        g_cleanUp = nullptr;
        // Without this reset no later call could start a pass.
        g_cleanUpRunning = false;
        erro_cria_thread("ApagaLogReimpressao", rc, 0);
    }
}

// Waits for the current pass to end; the stop request that DropOldFiles checks shortens this wait.
// The cleared handle makes a second call do nothing.
void JoinReceiptCleanUp()
{
    if (g_cleanUp) NV_ThreadJoin(&g_cleanUp, nullptr);
    g_cleanUp = nullptr;
}
