// A bank-module tree with a company that can be opened (its ".cnf" record and acquirer file), the
// transaction log defined, and the module's replies and host messages captured in this process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cerrno>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transaction_log.h"
#include "bank_test_support.h"
#include "company_opening.h"
#include "company_table.h"
#include "last_requests.h"
#include "leresp.h"
#include "core_sim.h"
#include "nv_inifile_cache.h"
#include "pdv_reception.h"
#include "prodtarvo.h"
#include "timeout_table.h"
#include "tvodravo.h"
#include "nv_sync.h"
#include "nv_syscall.h"

namespace banktest {

struct HostMessage {
    uint8_t kind;
    std::string routing;
    std::string message;
};

inline std::vector<std::vector<uint8_t>>& SentReplies()
{
    static std::vector<std::vector<uint8_t>> replies;
    return replies;
}

inline std::vector<HostMessage>& SentHostMessages()
{
    static std::vector<HostMessage> messages;
    return messages;
}

inline void CaptureReply(void* reply, uint16_t length)
{
    auto* p = static_cast<uint8_t*>(reply);
    SentReplies().emplace_back(p, p + length);
    std::memset(reply, 0, length);
}

// While set, the captured host link refuses every frame (as a link that cannot take it).
inline bool& HostLinkRefuses()
{
    static bool refuses = false;
    return refuses;
}

// While set, the captured host link refuses every frame as the real link does once it has waited
// for room on a full send list (about 2 s there; no time passes here): each such refusal is
// counted, and so is each one whose caller held the module mutex through that wait.
inline bool& HostLinkWaitsThenRefuses()
{
    static bool waits = false;
    return waits;
}
inline int& HostLinkRoomWaits()
{
    static int waits = 0;
    return waits;
}
inline int& HostLinkRoomWaitsUnderModuleMutex()
{
    static int waits = 0;
    return waits;
}
// The tries that never wait for room (every send made with the module mutex held) that the link
// refused at once.
inline int& HostLinkRefusedAtOnce()
{
    static int refused = 0;
    return refused;
}

// Called from inside the link's send of each frame it takes, as the host's answer that arrives
// before the send has returned (a test delivers it with DeliverHostAnswer).
inline std::function<void(const std::string& message)>& HostLinkDuringSend()
{
    static std::function<void(const std::string& message)> hook;
    return hook;
}

// Whether some thread holds the module mutex (it is recursive: another thread must try it).
inline bool ModuleMutexHeld()
{
    bool held = false;
    std::thread probe([&held] {
        if (NV_MutexTryLock(&Bank().mutex) == NV_SUCCESS) NV_MutexUnlock(&Bank().mutex);
        else held = true;
    });
    probe.join();
    return held;
}

// One pass of the main loop: the link's waits for room it made.
inline int RoomWaitsOfOnePass()
{
    const int before = HostLinkRoomWaits();
    main_loop_pass();
    return HostLinkRoomWaits() - before;
}

inline int CaptureHost(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    if (HostLinkWaitsThenRefuses()) {
        ++HostLinkRoomWaits();
        if (ModuleMutexHeld()) ++HostLinkRoomWaitsUnderModuleMutex();
        return 0;
    }
    if (HostLinkRefuses()) return 0;
    SentHostMessages().push_back({kind, std::string(routing, 8),
                                  std::string(static_cast<const char*>(message), length)});
    if (const auto hook = HostLinkDuringSend()) hook(SentHostMessages().back().message);
    return 1;
}

// One try that never waits: a link without room refuses it at once.
inline int CaptureHostNow(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    if (HostLinkWaitsThenRefuses() || HostLinkRefuses()) {
        ++HostLinkRefusedAtOnce();
        return 0;
    }
    return CaptureHost(kind, routing, message, length);
}

// A host answer as "RxHost" hands it over: under the module mutex.
inline void DeliverHostAnswer(const std::string& answer)
{
    BankMutexHold hold;
    std::memcpy(Bank().hostReceive, answer.data(), answer.size());
    trata_msg_host(Bank().hostReceive, uint16_t(answer.size()));
}

// A reply as the core reads it (header fields and items).
inline coresim::DecodedReply Decode(const std::vector<uint8_t>& reply)
{
    std::vector<uint8_t> record = {0, 0};
    record.insert(record.end(), reply.begin(), reply.end());
    coresim::DecodedReply d;
    EXPECT_TRUE(coresim::DecodeReply(record.data(), record.size(), &d));
    return d;
}

// A logged transaction: its NSU and log date (MMDD).
struct LoggedTransaction {
    std::string nsu;
    std::string mmdd;
};

// Logs a transaction of the company's terminal as a sale leaves it (amount, entry mode "021", time,
// date, card); extra fills in the main record's other fields before it is logged.
inline LoggedTransaction LogTransaction(const char* terminal, uint8_t state, uint8_t code, const char* processingCode,
                                        const std::function<void(uint8_t* main)>& extra = {})
{
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    std::snprintf(reinterpret_cast<char*>(main + kLogTerminalId), 9, "%s", terminal);
    std::memcpy(main + kLogTerminalNumber, "012", 3);
    std::memcpy(main + kLogCompany, "EMP00001", 8);
    std::memcpy(main + kLogEstablishment, "000001234567890", 15);
    main[kLogState] = state;
    main[kLogTrnCode] = code;
    main[kLogModuleId] = kBankModuleId;
    std::snprintf(reinterpret_cast<char*>(main + kLogProcessingCode), 7, "%s", processingCode);
    std::strcpy(reinterpret_cast<char*>(main + kLogAmount), "000000001000");
    std::strcpy(reinterpret_cast<char*>(main + kLogEntryMode), "021");
    std::strcpy(reinterpret_cast<char*>(main + kLogTime), "101112");
    std::memcpy(main + kLogDate, "01012026", 8);
    std::strcpy(reinterpret_cast<char*>(main + kLogCard), "5512345678901234");
    if (extra) extra(main);
    EXPECT_EQ(protect_card_for_insert(main, complement), 0);
    char nsu[7] = {}, mmdd[5] = {};
    EXPECT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsuText, nsu, kLogFieldNsuText,
                                main + kLogNsu, kLogFieldMmddText, mmdd, 0),
              0);
    // The terminal's last request, as the module's insert of a terminal's request notes it.
    if (!is_terminal_request_record(main)) return {nsu, mmdd};
    uint8_t header[kReqHeaderSize] = {};
    std::memcpy(header + kReqTerminalId, main + kLogTerminalId, 8);
    std::memcpy(header + kReqCompany, main + kLogCompany, 8);
    header[kReqKeyByte] = main[kLogKeyByte];
    header[kReqTrnCode] = code;
    note_request_logged(header, mmdd, nsu);
    return {nsu, mmdd};
}

// A read of the log refused, as a file whose rights were taken away would refuse it.
inline ssize_t RefusedLogRead(int, void*, size_t, off_t)
{
    errno = EPERM;
    return -1;
}

// Whether the descriptor is one of the transaction log's files (LOG_...).
inline bool IsLogFile(int fd)
{
    char link[64], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return std::strstr(path, "LOG_") != nullptr;
}

// While it lives, the log cannot be read (Reads); or its day files cannot be opened anew (Opens:
// a search cannot start); or the files a search opens anew cannot be read (SearchReads: the
// search fails while reading); or no record of it can be written (Writes: a full or failing
// disk; the other files still write). In Opens and SearchReads, the files the module keeps open
// still read. RecordReads (with an NSU): the main record of that NSU cannot be read, wherever it
// is read from (its place or a search); every other record reads.
class LogFault {
public:
    enum Kind { Reads, Opens, SearchReads, Writes, RecordReads };
    explicit LogFault(Kind kind, const char* nsu = nullptr)
        : read_(nv_sys.pread), open_(nv_sys.open), write_(nv_sys.write), pwrite_(nv_sys.pwrite)
    {
        State& s = Current();
        if (kind == RecordReads) {
            // A state of its own: another fault may live inside it.
            Record() = {nv_sys.pread, {}};
            if (nsu) std::snprintf(Record().nsu, sizeof Record().nsu, "%.6s", nsu);
            nv_sys.pread = ReadOfRecord;
            return;
        }
        s = State{kind, nv_sys.open, nv_sys.pread, {}, nv_sys.write, nv_sys.pwrite};
        if (kind == Reads) nv_sys.pread = RefusedLogRead;
        if (kind == Opens || kind == SearchReads) nv_sys.open = Open;
        if (kind == SearchReads) nv_sys.pread = Read;
        if (kind == Writes) {
            nv_sys.write = Write;
            nv_sys.pwrite = WriteAt;
        }
    }
    ~LogFault()
    {
        nv_sys.pread = read_;
        nv_sys.open = open_;
        nv_sys.write = write_;
        nv_sys.pwrite = pwrite_;
    }
    LogFault(const LogFault&) = delete;
    LogFault& operator=(const LogFault&) = delete;

private:
    using OpenFn = int (*)(const char*, int, mode_t);
    using ReadFn = ssize_t (*)(int, void*, size_t, off_t);
    using WriteFn = ssize_t (*)(int, const void*, size_t);
    using WriteAtFn = ssize_t (*)(int, const void*, size_t, off_t);
    struct State {
        Kind kind;
        OpenFn open;
        ReadFn read;
        std::vector<int> opened;  // log files opened while the fault lives
        WriteFn write;
        WriteAtFn writeAt;
    };
    struct RecordState {
        ReadFn read;
        char nsu[7];  // the NSU whose main record cannot be read
    };
    static RecordState& Record()
    {
        static RecordState state;
        return state;
    }
    static ssize_t ReadOfRecord(int fd, void* buffer, size_t n, off_t offset)
    {
        RecordState& s = Record();
        const ssize_t got = s.read(fd, buffer, n, offset);
        if (got == ssize_t(kBankMainRecordSize) &&
            std::memcmp(static_cast<const char*>(buffer) + kLogNsu, s.nsu, 6) == 0 && IsLogFile(fd)) {
            errno = EIO;
            return -1;
        }
        return got;
    }
    static ssize_t Write(int fd, const void* buffer, size_t n)
    {
        if (IsLogFile(fd)) {
            errno = EIO;
            return -1;
        }
        return Current().write(fd, buffer, n);
    }
    static ssize_t WriteAt(int fd, const void* buffer, size_t n, off_t offset)
    {
        if (IsLogFile(fd)) {
            errno = EIO;
            return -1;
        }
        return Current().writeAt(fd, buffer, n, offset);
    }
    static State& Current()
    {
        static State state;
        return state;
    }
    static int Open(const char* path, int flags, mode_t mode)
    {
        State& s = Current();
        if (!std::strstr(path, "LOG_")) return s.open(path, flags, mode);
        if (s.kind == Opens) {
            errno = EACCES;
            return -1;
        }
        const int fd = s.open(path, flags, mode);
        if (fd >= 0) s.opened.push_back(fd);
        return fd;
    }
    static ssize_t Read(int fd, void* buffer, size_t n, off_t offset)
    {
        State& s = Current();
        for (int opened : s.opened)
            if (opened == fd) return RefusedLogRead(fd, buffer, n, offset);
        return s.read(fd, buffer, n, offset);
    }
    ReadFn read_;
    OpenFn open_;
    WriteFn write_;
    WriteAtFn pwrite_;
};

inline std::string Block(const char* code, char fill)
{
    return std::string(code) + std::string(83, fill);
}

class BankLinkTree : public BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineBankLog(), 0);
        ResetProdutoTarvoForTest();
        ProductsUseTraits(ProductsBankTraits());
        InicializaProdutoTarvo(kBankModuleId);
        SetProductOptions(1);  // every brand accepted
        ASSERT_NO_FATAL_FAILURE(MakeCompanyTable());
        ASSERT_NE(Bank().companies, nullptr);
        Bank().versionText = "4.0.0.21";
        Bank().blockGarest = 1;
        format_today_ddmmyyyy(Bank().today);
        SentReplies().clear();
        SentHostMessages().clear();
        HostLinkRefuses() = false;
        HostLinkWaitsThenRefuses() = false;
        HostLinkRoomWaits() = 0;
        HostLinkRoomWaitsUnderModuleMutex() = 0;
        HostLinkRefusedAtOnce() = 0;
        HostLinkDuringSend() = nullptr;
        static const BankLinkOps kCapture = {CaptureReply, CaptureHost, CaptureHostNow};
        SetBankLinkOps(&kCapture);
        WriteConfig("config/dravonel.ini", "[geral]\nCodigoEstabelecimento=000001234567890\nCodigoVevo=V1\n");
        Company("EMP00001");
        NV_InifileCacheClear();
    }
    // The module's company table, as the module makes it.
    virtual void MakeCompanyTable()
    {
        Bank().companies = static_cast<CompanyTableEntry*>(
            InicializaTabEmpresas(&Bank().companyCount, &Bank().companyLimit, int32_t(sizeof(CompanyTableEntry))));
    }
    void TearDown() override
    {
        SetBankLinkOps(nullptr);
        SetProductOptions(0);
        ResetProdutoTarvoForTest();
        ProductsUseTraits(nullptr);
        NV_InifileCacheClear();
        BankTree::TearDown();
    }
    static void Company(const char* code, uint16_t timeout = 30)
    {
        coresim::CompanyRecord r;
        r.code = code;
        r.answerTimeout = timeout;
        r.moduleId = kBankModuleId;
        ASSERT_EQ(coresim::WriteCompanyRecord(r), NV_SUCCESS);
    }
    static void Handle(const std::vector<uint8_t>& request) { handle_pdv_message(request.data(), request.size()); }
    // Whether an audit record holds the text.
    bool AuditHolds(const std::string& text) const
    {
        for (const std::string& name : fwtest::ListDir("audit"))
            for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
                if (r.data.find(text) != std::string::npos) return true;
        return false;
    }
    // Opens the company through a terminal's opening and forgets what it sent.
    int32_t Open(const char* company = "EMP00001")
    {
        Handle(Request({}, 1, 1, company));
        int32_t index = -1;
        EXPECT_NE(find_company_entry(company, &index), 0) << company;
        SentReplies().clear();
        SentHostMessages().clear();
        return index;
    }
};

}  // namespace banktest
