// Fuzz target: a terminal's message as it comes off the module's input queue, through the whole
// intake (HandlePosMessage: the length checks, the dispatch by message type, the request road of
// every transaction code), and the readers under it taken one by one: the field search of the
// variable part (FindRequestField) and the card-track parser (ParseCardTracks and the checks of
// the tracks it keeps).
//
// Input layout: byte 0: bit 0 puts the known establishment and terminal into the header (so that
// the request gets past the establishment look-up), bits 1-3 pick the message type (transaction,
// undo, the confirmations and non-confirmations, the pending ones, and one the module does not
// know); the rest is the message as received, header included. Replies go to a link that keeps
// the last; host requests to a sink. The run happens in a scratch installation with the
// module's log defined. Checks: every reply holds its header and exactly the variable part its
// length word announces; a host request fits the host message limit; after each message the
// module's request buffer is wiped; a field found lies inside the message; the track parser
// keeps terminated texts within their rooms.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "audit_records.h"
#include "aux_routines.h"
#include "base_directory.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_traits.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "request_routing.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "nv_fuzz_check.h"

namespace {

const char kCompany[] = "EMP00001";
char g_scratch[] = "/tmp/pos_intake_fuzz_XXXXXX";
char g_home[4096];

void CheckReply(void* reply, uint16_t length)
{
    const uint8_t* r = static_cast<const uint8_t*>(reply);
    Require(length >= kPosHeaderSize && length <= kPosRequestMax);
    Require(kPosHeaderSize + LoadLe16(r + kPosVariableLengthOffset) == length);
    std::memset(reply, 0, length);
}
void NoOpen(const NV_BASICO_META*, size_t) {}
uint16_t NoReceive(void*, size_t)
{
    return 0;
}
const PosLinkOps kCheckingLink = {NoOpen, NoReceive, CheckReply, nullptr, nullptr};

void HostSink(uint8_t, const char*, const void* message, size_t length)
{
    Require(message != nullptr && length > 0 && length <= kHostMessageMax);
}
const RoutingHooks kSinkHooks = {nullptr, nullptr, nullptr, HostSink};

char* Table(const std::string& record)
{
    char* t = static_cast<char*>(NV_MemMalloc(record.size() + 2));
    std::memcpy(t, record.c_str(), record.size() + 1);
    t[record.size() + 1] = '\0';
    return t;
}

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}

const uint8_t kTypes[8] = {kPosMsgTransaction,         kPosMsgUndo,
                           kPosMsgConfirmation,        kPosMsgNonConfirmation,
                           kPosMsgConfirmationAlt,     kPosMsgPendingConfirmation,
                           kPosMsgPendingNonConfirmation, 77};

void FieldSearch(const uint8_t* message, size_t length)
{
    for (const char* tag : {"TR2:", "DPIN:", "CVV:", "EMV:", "OPR:"}) {
        const char* v = FindRequestField(message, length, tag, kPosHeaderSize);
        if (!v) continue;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
        Require(p > message + kPosHeaderSize && p <= message + length);
    }
}

void TrackParse(const uint8_t* data, size_t size)
{
    ClearTransactionContext();
    std::string field(reinterpret_cast<const char*>(data), size);
    ParseCardTracks(field.data(), field.size());
    const TransactionContext& ctx = Context();
    Terminated(ctx.CardData);
    Terminated(ctx.Track1);
    Terminated(ctx.CardholderName);
    if (ctx.CardData[0]) {
        char code[4] = "xyz";
        GetServiceCode(ctx.CardData, '1', code);
        Terminated(code);
        IsTrack2MonthValid(ctx.CardData);
        if (ctx.Track1[0]) ConsisteTrilha_Pan_Venc_ServCode(ctx.Track1, ctx.CardData);
    }
    ClearTransactionContext();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The module's consistency prints go to standard output; libFuzzer reports on standard error.
    if (!std::freopen("/dev/null", "w", stdout)) Fail();
    if (!getcwd(g_home, sizeof g_home) || !mkdtemp(g_scratch) || SetBaseDirectory(g_scratch) != NV_SUCCESS) Fail();
    atexit(RemoveScratch);
    if (chdir(g_scratch) != 0) Fail();
    ResetModuleForTest(CorvanetL0503Traits());
    ResetTransactionLogForTest();
    SetTransactionLogMirror(nullptr);
    SetTransactionLogScramblers(audittest::TestConstants(false));
    if (DefineModuleLog(5, kL0503LogTraits) != 0) Fail();
    SetPosLinkOps(&kCheckingLink);
    SetRoutingHooks(&kSinkHooks);
    InitEstablishmentTable();
    CompanyTableEntry* e = PrepareNewEstablishment(kCompany);
    if (!e) Fail();
    Establishments().count += 1;
    e->state = kEstabOpen;
    std::string terminal(kTerminalRecordWidth, '0');
    terminal[44] = '1';
    for (size_t at = 211; at < 355; at += 24) std::memcpy(&terminal[at], "000000000001999999999999", 24);
    e->tables.terminal = Table(terminal);
    std::string issuer(kIssuerRecordWidth, '0');
    std::memcpy(&issuer[0], "07", 2);
    issuer[27] = issuer[43] = issuer[47] = issuer[48] = '1';
    e->tables.issuers = Table(issuer);
    e->tables.issuerCount = 1;
    std::string range = "4000000000000000499999999999999907";
    range.resize(kRangeRecordWidth, '0');
    e->tables.ranges = Table(range);
    e->tables.rangeCount = 1;
    if (chdir(g_home) != 0) Fail();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    if (chdir(g_scratch) != 0) Fail();
    std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        if (message.size() < kPosHeaderSize) message.resize(kPosHeaderSize, '\0');
        message[kPosHdrType] = char(kTypes[(data[0] >> 1) & 7]);
        std::memcpy(&message[kPosHdrTerminalId], "TERM0001", 8);
        std::memcpy(&message[kPosHdrCompanyCode], kCompany, 8);
    }
    const uint8_t* m = reinterpret_cast<const uint8_t*>(message.data());
    if (message.size() >= kPosHeaderSize) FieldSearch(m, message.size());
    TrackParse(data + 1, size - 1);

    HandlePosMessage(m, message.size());
    const CorvanetModule& module = Module();
    for (uint8_t b : module.exchange.request) Require(b == 0);
    if (chdir(g_home) != 0) Fail();
    return 0;
}
