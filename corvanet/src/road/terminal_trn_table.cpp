// terminal_trn_table.cpp - the terminal transaction table, the cash-back table with its time-out
// scan, and the "TRAT:" token helpers.
#include "terminal_trn_table.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "audit.h"
#include "aux_routines.h"
#include "host_answer_hooks.h"
#include "kill_points.h"
#include "module_config.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "service_utilities.h"
#include "transaction_log_record.h"

namespace {

const char kAuditId[] = "corvanet/cashback";
constexpr size_t kLogOffsetCompany = 185;
constexpr size_t kLogOffsetCashBack = 213;
constexpr uint8_t kLogCodeDebitSale = 0x20;

TerminalTrnEntry g_terminals[kTerminalTrnCapacity];
int g_terminalCount = 0;
// Index of the used entries by terminal id and company code (16 characters).
std::unordered_map<std::string, int> g_terminalIndex;

std::string TerminalKey(const char* terminalId, const char* companyCode)
{
    std::string key(terminalId, 8);
    key.append(companyCode, 8);
    return key;
}
CashBackEntry g_cashBack[kCashBackCapacity];
int g_cashBackCount = 0;

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// An 8-character field of a table entry as a terminated text.
void FieldText(const char* field, size_t width, char* out)
{
    std::memcpy(out, field, width);
    out[width] = '\0';
}

}  // namespace

// ----- terminal transaction table -----------------------------------------------------------------

// Entries from the count on are always zero (a removal clears the place it leaves), so that a
// fresh table clears only the entries in use: a start-up touches none of the table's pages.
void InitTerminalTrnTable()
{
    std::memset(g_terminals, 0, sizeof(TerminalTrnEntry) * size_t(g_terminalCount));
    g_terminalCount = 0;
    g_terminalIndex.clear();
}

void InitTerminalTables()
{
    InitTerminalTrnTable();
    InitCashBackTable();
}

int FindTerminalTrn(const char* terminalId, const char* companyCode)
{
    if (!terminalId || !companyCode) return -1;
    const auto it = g_terminalIndex.find(TerminalKey(terminalId, companyCode));
    return it == g_terminalIndex.end() ? -1 : it->second;
}

const char* RecordTerminalTrn(const uint8_t* logRecord, const int32_t* nid)
{
    const char* terminal = reinterpret_cast<const char*>(logRecord);
    const char* company = reinterpret_cast<const char*>(logRecord + kLogOffsetCompany);
    const char* mmdd = reinterpret_cast<const char*>(logRecord + kLogOffsetDate);
    const int32_t newNid = nid ? *nid : 0;
    int at = FindTerminalTrn(terminal, company);
    bool replaced = false;  // another terminal's entry gives way
    if (at < 0 && g_terminalCount < kTerminalTrnCapacity) {
        at = g_terminalCount++;
    } else if (at < 0) {
        replaced = true;
        // Full: the first entry of another NID or date gives way; the last when none does.
        at = kTerminalTrnCapacity - 1;
        for (int i = 0; i < g_terminalCount; ++i)
            if (g_terminals[i].nid != newNid || std::memcmp(g_terminals[i].mmdd, mmdd, 4) != 0) {
                at = i;
                break;
            }
    }
    TerminalTrnEntry& e = g_terminals[at];
    const std::string key = TerminalKey(terminal, company);
    if (replaced) g_terminalIndex.erase(TerminalKey(e.terminalId, e.companyCode));
    g_terminalIndex[key] = at;
    std::memcpy(e.terminalId, terminal, 8);
    std::memcpy(e.companyCode, company, 8);
    e.nid = newNid;
    std::memcpy(e.mmdd, mmdd, 4);
    std::memcpy(e.nsu, logRecord + kLogOffsetNsu, 6);
    e.flag = logRecord[kLogOffsetCashBack];
    return e.nsu;
}

const TerminalTrnEntry& TerminalTrnAt(int index)
{
    static const TerminalTrnEntry kNone = {};
    return index >= 0 && index < g_terminalCount ? g_terminals[index] : kNone;
}

int TerminalTrnCount()
{
    return g_terminalCount;
}

// ----- cash-back table ----------------------------------------------------------------------------

void InitCashBackTable()
{
    for (int i = 0; i < g_cashBackCount; ++i) FreeWipedPtr(&g_cashBack[i].saved);
    std::memset(g_cashBack, 0, sizeof(CashBackEntry) * size_t(g_cashBackCount));
    g_cashBackCount = 0;
}

int AddCashBackEntry(const char* terminalId, const char* companyCode, const char* mmdd, const char* nsu,
                     int64_t created, const void* saved, size_t savedLength)
{
    if (g_cashBackCount >= kCashBackCapacity || !terminalId || !companyCode || !mmdd || !nsu) return 0;
    void* copy = nullptr;
    if (saved && savedLength > 0) {
        copy = NV_MemMalloc(savedLength);
        if (!copy) return 0;
        std::memcpy(copy, saved, savedLength);
    }
    CashBackEntry& e = g_cashBack[g_cashBackCount++];
    std::memcpy(e.terminalId, terminalId, 8);
    std::memcpy(e.companyCode, companyCode, 8);
    std::memcpy(e.mmdd, mmdd, 4);
    std::memcpy(e.nsu, nsu, 6);
    e.created = created;
    e.saved = copy;
    return 1;
}

void RemoveCashBackEntry(int index)
{
    if (index < 0 || index >= g_cashBackCount) return;
    FreeWipedPtr(&g_cashBack[index].saved);
    std::memmove(&g_cashBack[index], &g_cashBack[index + 1], sizeof(CashBackEntry) * size_t(g_cashBackCount - index - 1));
    --g_cashBackCount;
    std::memset(&g_cashBack[g_cashBackCount], 0, sizeof(CashBackEntry));
}

const CashBackEntry& CashBackAt(int index)
{
    static const CashBackEntry kNone = {};
    return index >= 0 && index < g_cashBackCount ? g_cashBack[index] : kNone;
}

int CashBackCount()
{
    return g_cashBackCount;
}

void TrataTimeoutCashBack()
{
    const int64_t now = NowSeconds();
    for (int i = 0; i < g_cashBackCount;) {
        if (now - g_cashBack[i].created <= kCashBackTimeoutSeconds) {
            ++i;
            continue;
        }
        char line[64];
        char terminal[9], nsu[7];
        FieldText(g_cashBack[i].terminalId, 8, terminal);
        FieldText(g_cashBack[i].nsu, 6, nsu);
        std::snprintf(line, sizeof line, "TrataTimeoutCashBack T:%s N:%s", terminal, nsu);
        Audit("TrataTimeoutCashBack", __LINE__, line);
        // An entry whose record the log could not read is kept for the next scan.
        if (DesfazTrnCaskBack(i)) RemoveCashBackEntry(i);
        else ++i;
    }
}

// The log is kept per company: the entry's company code is the key of the read (its terminal id
// names no log). The reversal goes on record before the withdrawal is rewritten as undone: a
// module stopped in between leaves the withdrawal waiting with its reversal in the log, which the
// start-up recovery marks undone.
bool DesfazTrnCaskBack(int index)
{
    if (index < 0 || index >= g_cashBackCount) return true;
    const CashBackEntry& e = g_cashBack[index];
    char company[9], nsu[7], mmdd[5];
    FieldText(e.companyCode, 8, company);
    FieldText(e.nsu, 6, nsu);
    FieldText(e.mmdd, 4, mmdd);
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    bool done = true;
    const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
    if (rc != 0) {
        Audit("DesfazTrnCaskBack", __LINE__, "DesfazTrnCaskBack[1]");
        done = LogReadNotFound(rc);
    } else if (main[kLogOffsetCode] != kLogCodeDebitSale || main[kLogOffsetState] != kLogStateAnswered) {
        Audit("DesfazTrnCaskBack", __LINE__, "DesfazTrnCaskBack[2]");
    } else if (std::memcmp(main + 38, "87", 2) != 0) {
        Audit("DesfazTrnCaskBack", __LINE__, "DesfazTrnCaskBack[3]");
    } else {
        main[kLogOffsetState] = kLogStateUndone;
        const bool hasComplement = LogRecordHasComplement(main) != 0;
        Reversals().record(nsu, company, mmdd, main, hasComplement ? complement : nullptr);
        CrashPoint(kKillCashBackReversalRecorded);
        if (WriteTerminalLog(company, main, hasComplement ? complement : nullptr, nsu, mmdd) != 0) {
            Audit("DesfazTrnCaskBack", __LINE__, "Erro regrava nao-confirmacao");
            KeepUnwrittenUndo(company, nsu, mmdd);  // its reversal stands against a later confirmation
        }
        char time[7];
        FieldText(reinterpret_cast<const char*>(main + kLogOffsetTime), 6, time);
        AnswerHooks().statistics("0420", nsu, mmdd, time, '0');
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return done;
}

// ----- "TRAT:" ----------------------------------------------------------------------------------------

size_t NextSemicolonToken(const char* text, char* out, size_t capacity)
{
    return TakeTokenUntilEither(text, out, capacity, ';', ';', nullptr);
}

size_t TakeTokenUntilEither(const char* text, char* out, size_t capacity, char separator1, char separator2,
                            char* met)
{
    if (met) *met = 0;
    if (!text) {
        if (out) out[0] = '\0';
        return 0;
    }
    size_t i = 0, n = 0;
    while (text[i] && text[i] != separator1 && text[i] != separator2) {
        if (out && n < capacity) out[n++] = text[i];
        ++i;
    }
    if (out) out[n] = '\0';
    if (text[i]) {
        if (met) *met = text[i];
        ++i;
    }
    return i;
}

int HasTratOption1(const uint8_t* request, size_t length)
{
    const char* value = FindRequestField(request, length, "TRAT:", kPosHeaderSize);
    if (!value) return 0;
    // The value ends at its NUL or at the end of the message, whichever comes first.
    const size_t room = length - size_t(reinterpret_cast<const uint8_t*>(value) - request);
    char copy[64];
    const size_t n = strnlen(value, room < sizeof copy - 1 ? room : sizeof copy - 1);
    std::memcpy(copy, value, n);
    copy[n] = '\0';
    for (const char* p = copy; *p;) {
        char token[3];
        p += NextSemicolonToken(p, token, 2);
        if (AtoiN(token, 2) == 1) return 1;
    }
    return 0;
}
