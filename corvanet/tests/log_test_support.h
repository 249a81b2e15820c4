// A scratch installation with the module's transaction log defined (module 5, the clock on
// 2024-03-05 10:00), a POS link that records the replies, reversal hooks that record their calls
// with a retry table of their own, and helpers to insert and read the module's records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "audit.h"
#include "console_status.h"
#include "corvanet_module.h"
#include "fault_places.h"
#include "framework_test_support.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "pos_intake.h"
#include "pos_link_recorder.h"
#include "pos_message.h"
#include "reversal_hooks.h"
#include "service_utilities.h"
#include "transaction_log_record.h"

namespace logtest {

// Whether the descriptor is open on one of the transaction log's day files ("LOG_...").
// While set (a day MMDD), the log's failing hooks take only that day's file as the log's: one day
// file that keeps failing while the others go.
inline char g_failingDay[5] = "";
// Whether fd is open on a main day file of the log ("LOG_..."), or on that of day MMDD when one is named.
inline bool IsMainDayFile(int fd, const char* mmdd = "")
{
    char link[64], target[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    return std::strstr(target, (std::string("/LOG_") + (mmdd[0] ? std::string(mmdd) + "." : "")).c_str()) != nullptr;
}
inline bool IsLogDayFile(int fd)
{
    return IsMainDayFile(fd, g_failingDay);
}

// While set, the failing hooks of the log (here and in the tests) fail only the calls it aims
// at - one place of the code at a time - and ask it about each call of a day file they see; unset,
// they fail every such call.
inline faultplaces::Aim* g_aim = nullptr;
inline bool Fails(faultplaces::Op op)
{
    return g_aim == nullptr || g_aim->Hit(op);
}

// A read for the system-call table (nv_sys.pread): reads of the transaction log's day files
// ("LOG_...") fail with an I/O error; other files (the audit trail) are read as usual.
inline ssize_t FailingLogRead(int fd, void* buffer, size_t n, off_t offset)
{
    if (IsLogDayFile(fd) && Fails(faultplaces::Op::kRead)) {
        errno = EIO;
        return -1;
    }
    return pread(fd, buffer, n, offset);
}

// The replies the module sends over the POS link.
inline auto& g_replies = corvatest::g_posSent;
inline const PosLinkOps& kRecordingLink = corvatest::kKeepingPosLink;

struct ReversalCall {
    std::string nsu, company, mmdd;
    bool withRecord;
};
inline std::vector<ReversalCall> g_reversals;
inline std::set<std::string> g_retryTable;  // "NSU/MMDD"
struct RetryAdd {
    std::string nsu, mmdd, establishment;
    int dueNow;
};
inline std::vector<RetryAdd> g_retryAdds;

inline int RecordReversal(const char* nsu, const char* company, const char* mmdd, const uint8_t* main,
                          const uint8_t*)
{
    g_reversals.push_back({nsu, company, mmdd, main != nullptr});
    return 0;
}
inline int FindRetry(const char* nsu, const char* mmdd, const char*, int* index)
{
    *index = 0;
    return g_retryTable.count(std::string(nsu) + "/" + mmdd) ? 1 : 0;
}
inline int AddRetry(const char* nsu, const char* mmdd, const char* establishment, int dueNow)
{
    g_retryAdds.push_back({nsu, mmdd, establishment, dueNow});
    g_retryTable.insert(std::string(nsu) + "/" + mmdd);
    return 1;
}
inline const ReversalHooks kRecordingReversals = {RecordReversal, FindRetry, AddRetry};

// What a test record is made of.
struct Rec {
    const char* terminal = "TERM0001";
    const char* company = "EMP00001";
    uint8_t code = 17;
    uint8_t state = kLogStateAnswered;
    uint8_t nid = 7;
    uint8_t moduleId = 5;
    const char* reference = "";
    const char* card = "4111111111111111";
    // Cancellations: the day (MMDD) of the cancelled transaction, kept in the complement.
    const char* originalDate = "";
    // Reversals: the NSU of the reversed original.
    const char* authorisation = "";
    // The host's response code (null: none written).
    const char* response = nullptr;
};

// Every record of the company's day file, in order.
inline std::vector<TransactionLogRecord> DayRecords(const char* mmdd, const char* company)
{
    std::vector<TransactionLogRecord> out;
    LogSearchHandle* h = nullptr;
    if (IniciaProcuraRegistroLog(&h, mmdd, company, 0) != 0) return out;
    uint8_t main[kLogRecordSize];
    for (;;) {
        const int rc = LeProcuraRegistroLog(h, main, nullptr);
        if (rc == 2 || (rc == 1 && !h->mainFile && !h->pending)) break;
        if (rc != 0) continue;
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        out.push_back(r);
    }
    FinalizaProcuraRegistroLog(&h);
    return out;
}

// The reversal records of the transaction (NSU of day mmdd; code 8, its NSU in the authorisation
// field) in every day file of the company from its day to today.
inline int ReversalRecordsSince(const std::string& nsu, const std::string& mmdd, const char* company = "EMP00001")
{
    int n = 0;
    for (int back = 0; back < 366; ++back) {
        char date[9] = "";
        DateDaysAgo(back, date);
        const std::string day(date + 4, 4);
        for (const TransactionLogRecord& r : DayRecords(day.c_str(), company)) {
            char original[10];
            LogTextOf(r.authorisation, sizeof r.authorisation, original);
            if (r.code == kLogCodeReversal && original == nsu) ++n;
        }
        if (day == mmdd) break;
    }
    return n;
}

class LogFixture : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        ResetModuleForTest(CorvanetL0503Traits());
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        NV_InifileCacheClear();
        SetTransactionLogScramblers(constants_);
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
        std::memcpy(Module().currentDate, "03/05/24", 9);
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        SetPosLinkOps(&kRecordingLink);
        SetReversalHooks(&kRecordingReversals);
        g_replies.clear();
        g_reversals.clear();
        g_retryTable.clear();
        g_retryAdds.clear();
        ClearStopRequestForTest();
    }
    void TearDown() override
    {
        SetReversalHooks(nullptr);
        SetPosLinkOps(nullptr);
        ResetTransactionLogForTest();
        NV_InifileCacheClear();
        ClearStopRequestForTest();
        InstallTree::TearDown();
    }

    static void Build(const Rec& s, uint8_t* main, uint8_t* complement)
    {
        TransactionLogRecord r = {};
        SetLogText(r.terminalId, sizeof r.terminalId, s.terminal);
        SetLogText(r.terminalNumber, sizeof r.terminalNumber, "012");
        r.state = s.state;
        r.code = s.code;
        SetLogText(r.processingCode, sizeof r.processingCode, "003000");
        SetLogCardNumber(&r, s.card, nullptr);
        SetLogText(r.amount, sizeof r.amount, "000000001000");
        r.moduleId = s.moduleId;
        r.nid = s.nid;
        SetLogText(r.company, sizeof r.company, s.company);
        SetLogText(r.referenceNsu, sizeof r.referenceNsu, s.reference);
        SetLogText(r.authorisation, sizeof r.authorisation, s.authorisation);
        if (s.response) SetLogText(r.responseCode, sizeof r.responseCode, s.response);
        r.interfaceVersion = 768;
        EncodeLogRecord(r, main);
        TransactionLogComplement c = {};
        SetLogText(c.issuerName, sizeof c.issuerName, "EMISSOR TESTE");
        SetLogText(c.operatorCode, sizeof c.operatorCode, "OPR1");
        std::memcpy(c.originalDateTime, s.originalDate, std::strlen(s.originalDate));
        EncodeLogComplement(c, complement);
    }

    // Inserts the record (with a complement when the filter wants one) on the day (null: today);
    // returns its NSU.
    static std::string Insert(const Rec& s, const char* mmdd = nullptr)
    {
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        Build(s, main, complement);
        char nsu[7] = "";
        const bool withComplement = LogRecordHasComplement(main) != 0;
        // As the module inserts: the NSU, date and time go into the record itself.
        EXPECT_EQ(InsertTerminalLog(s.company, main, withComplement ? complement : nullptr, mmdd, kLogFieldNsuText, nsu,
                                    kLogFieldNsu, main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate,
                                    kLogFieldHhmmss, main + kLogOffsetTime, 0),
                  0);
        return nsu;
    }

    struct Read {
        int rc = -1;
        TransactionLogRecord main = {};
        TransactionLogComplement complement = {};
    };
    static Read ReadBack(const std::string& nsu, const char* mmdd = "0305", const char* company = "EMP00001")
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        Read r;
        r.rc = ReadTerminalLog(company, main, complement, nsu.c_str(), mmdd);
        DecodeLogRecord(main, &r.main);
        DecodeLogComplement(complement, &r.complement);
        return r;
    }

    // Every record of the company's day file, in order.
    static std::vector<TransactionLogRecord> AllRecords(const char* mmdd = "0305", const char* company = "EMP00001")
    {
        return DayRecords(mmdd, company);
    }

    std::vector<std::string> AuditTexts()
    {
        const std::string file = AuditCurrentFile();
        CloseAudit();
        std::vector<std::string> out;
        if (file.empty()) return out;
        for (const auto& r : fwtest::ReadAuditFile(file, constants_)) out.push_back(r.data);
        return out;
    }
    static bool Holds(const std::vector<std::string>& texts, const std::string& what)
    {
        for (const auto& t : texts)
            if (t.find(what) != std::string::npos) return true;
        return false;
    }
};

inline std::string Text(const char* field, size_t width)
{
    char out[64];
    LogTextOf(field, width, out);
    return out;
}
#define LOGTEXT(field) logtest::Text(field, sizeof(field))

// A terminal's undo (message type 2) as the core hands it over: the request header of the terminal,
// its company and the NID it gives.
inline std::vector<uint8_t> UndoHeader(uint8_t nid, const char* terminal = "TERM0001", const char* company = "EMP00001")
{
    std::vector<uint8_t> h(kPosHeaderSize, 0);
    h[0] = 0x00, h[1] = 0x03;
    h[2] = kPosMsgUndo;
    h[3] = 17;
    std::memcpy(&h[4], terminal, 8);
    std::memcpy(&h[12], "012", 3);
    h[15] = nid;
    std::memcpy(&h[20], company, 8);
    return h;
}

}  // namespace logtest
