// An establishment with parameter tables built in memory for the card-data checks and the
// dispatcher: issuer, range, private-label and special-BIN tables and a Terminal record, a
// request in the module's request buffer, and every trace and audit record caught (so that
// tests can see what was audited and that no card data was traced).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "audit.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "nv_test_support.h"
#include "nv_trace.h"
#include "pos_message.h"
#include "request_routing.h"
#include "trace_routing.h"
#include "transaction_context.h"
#include "transaction_dispatcher.h"

namespace cardtest {

struct Caught {
    char kind;         // audit kind, or 'T' for a trace record
    std::string text;
};
inline std::vector<Caught> g_caught;

inline NV_RESULT Catch(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER*)
{
    if (msg->first && NV_TracePartIs(msg->first, kTracePartAudit)) {
        const auto* part = reinterpret_cast<const TraceAuditPart*>(msg->first);
        g_caught.push_back({part->kind, std::string(static_cast<const char*>(part->data), part->length)});
    } else {
        g_caught.push_back({'T', msg->text ? msg->text : ""});
    }
    return NV_SUCCESS;
}
inline NV_TRACE_HANDLER g_catcher = {&Catch};

// An issuer record: the code, a 20-character name, every other position '0' except those given.
inline std::string Issuer(const std::string& code, std::initializer_list<std::pair<int, char>> positions = {})
{
    std::string r(kIssuerRecordWidth, '0');
    r.replace(0, 2, code.substr(0, 2));
    r.replace(2, 20, std::string("EMISSOR ") + code + std::string(10, ' '));
    for (const auto& p : positions) r[size_t(p.first)] = p.second;
    return r;
}
// A range record: 16-digit limits and the issuer code.
inline std::string Range(const std::string& low, const std::string& high, const std::string& issuer)
{
    std::string r = low + high + issuer;
    r.resize(kRangeRecordWidth, '0');
    return r;
}

// Request fields of a transaction request of the given code.
inline std::vector<uint8_t> Request(uint8_t code, const std::vector<std::string>& fields, uint16_t version = 768)
{
    std::vector<uint8_t> m(30, 0);
    StoreLe16(&m[0], version);
    m[2] = kPosMsgTransaction;
    m[3] = code;
    std::memcpy(&m[4], "TERM0001", 8);
    std::memcpy(&m[12], "012", 3);
    std::memcpy(&m[20], "EMP00001", 8);
    for (const std::string& f : fields) {
        m.insert(m.end(), f.begin(), f.end());
        m.push_back(0);
    }
    StoreLe16(&m[28], uint16_t(m.size() - 30));
    return m;
}

class CardTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // What the services write on the way (operator messages, audit) goes into a scratch
        // directory, never into the directory the tests run in.
        ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
        scratch_ = nvtest::MakeScratchDir("cardtables");
        ASSERT_FALSE(scratch_.empty());
        ASSERT_EQ(chdir(scratch_.c_str()), 0);
        ResetModuleForTest(CorvanetL0503Traits());
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
        ASSERT_NE(e, nullptr);
        Establishments().count += 1;
        e->state = kEstabOpen;
        SetCurrentEstablishment(0);
        g_caught.clear();
        NV_TraceInstallHandler(&g_catcher);
    }
    void TearDown() override
    {
        NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_RESET);
        ResetRoutingForTest();
        ResetEstablishmentsForTest();
        ClearTransactionContext();
        EXPECT_EQ(chdir(savedCwd_), 0);
        nvtest::RemoveTree(scratch_);
    }
    CompanyTableEntry& Entry() { return Establishments().entries[0]; }

    char savedCwd_[4096] = {};
    std::string scratch_;

    static char* Table(const std::vector<std::string>& records, int width)
    {
        const size_t stride = size_t(width) + 1;
        char* t = static_cast<char*>(NV_MemMalloc(records.size() * stride + 1));
        std::memset(t, 0, records.size() * stride + 1);
        for (size_t i = 0; i < records.size(); ++i) std::memcpy(t + i * stride, records[i].data(), records[i].size());
        return t;
    }
    void SetIssuers(const std::vector<std::string>& records)
    {
        NV_MemFree(Entry().tables.issuers);
        Entry().tables.issuers = Table(records, kIssuerRecordWidth);
        Entry().tables.issuerCount = int32_t(records.size());
    }
    void SetRanges(const std::vector<std::string>& records)
    {
        NV_MemFree(Entry().tables.ranges);
        Entry().tables.ranges = Table(records, kRangeRecordWidth);
        Entry().tables.rangeCount = int32_t(records.size());
    }
    void SetPrivateLabel(const std::vector<std::string>& records)
    {
        NV_MemFree(Entry().tables.privateLabelBins);
        Entry().tables.privateLabelBins = Table(records, kPrivateLabelRecordWidth);
        Entry().tables.privateLabelCount = int32_t(records.size());
    }
    void SetSpecialBins(const std::string& bins)
    {
        NV_MemFree(Entry().tables.specialBins);
        char* t = static_cast<char*>(NV_MemMalloc(bins.size() + 1));
        std::memcpy(t, bins.c_str(), bins.size() + 1);
        Entry().tables.specialBins = t;
        Entry().tables.specialBinCount = int32_t(bins.size() / kSpecialBinWidth);
    }
    void SetTerminal(char position52)
    {
        std::string r(kTerminalRecordWidth, '0');
        r[52] = position52;
        NV_MemFree(Entry().tables.terminal);
        Entry().tables.terminal = Table({r}, kTerminalRecordWidth);
    }
    // A single issuer "01" with the given positions, current, for the rule checks.
    void UseIssuer(std::initializer_list<std::pair<int, char>> positions)
    {
        SetIssuers({Issuer("01", positions)});
        SetCurrentIssuer(FindIssuerEntry("01"));
        ASSERT_NE(CurrentIssuer(), nullptr);
    }
    static void PutRequest(const std::vector<uint8_t>& m)
    {
        CorvanetModule& mod = Module();
        std::memset(mod.exchange.request, 0, sizeof mod.exchange.request);
        std::memcpy(mod.exchange.request, m.data(), m.size());
        mod.exchange.requestLength = m.size();
    }
    static std::vector<std::string> Audited(char kind)
    {
        std::vector<std::string> out;
        for (const Caught& c : g_caught)
            if (c.kind == kind) out.push_back(c.text);
        return out;
    }
    static bool AnythingCaughtHolds(const std::string& needle)
    {
        for (const Caught& c : g_caught)
            if (c.text.find(needle) != std::string::npos) return true;
        return false;
    }
    static void SetEntryMode(const char* mode) { std::memcpy(Module().logRecord[0] + 194, mode, 3); }
};

}  // namespace cardtest
