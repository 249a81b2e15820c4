// A scratch installation with one configured establishment made current, its Terminal,
// Acquirer and cipher parameters in memory, a card issuer selected, and a terminal request in the
// module's request buffer: what the field builders read while a host request is built.
//
// Field(builder, bit) runs one builder inside a real build (a one-field definition of the test,
// MTI "0610" so that no header is needed) and gives its result and the text it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audit.h"
#include "card_protection.h"
#include "config_fixture.h"
#include "corvanet_module.h"
#include "field_builder_sources.h"
#include "montamsg.h"
#include "montamsg_tables.h"
#include "nv_memory.h"
#include "request_routing.h"
#include "transaction_context.h"
#include "transaction_log_record.h"

namespace fbtest {

struct Built {
    uint16_t rc = 0;
    bool present = false;
    std::string text;     // the field as written (length prefix included)
    std::string printed;  // standard output of the build
};

class BuilderTest : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        unsetenv("IATA");
        unsetenv("NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL");
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
        ResetHostBuildForTest();
        ResetRoutingForTest();
        ResetFieldBuilderSourcesForTest();
        ClearTransactionContext();
        WriteCompany("EMP00001");
        int32_t index = -1;
        entry_ = AddEntry("EMP00001", &index);
        ASSERT_NE(entry_, nullptr);
        terminal_ = static_cast<char*>(NV_MemMallocZero(kTerminalRecordWidth + 1));
        std::memset(terminal_, '0', kTerminalRecordWidth);
        entry_->tables.terminal = terminal_;
        acquirer_ = static_cast<char*>(NV_MemMallocZero(kAcquirerRecordWidth + 1));
        std::memset(acquirer_, '0', kAcquirerRecordWidth);
        std::memcpy(acquirer_ + 80, "000123", 6);
        entry_->tables.acquirers = acquirer_;
        entry_->tables.acquirerCount = 1;
        SetCurrentEstablishment(index);
        issuer_ = std::string(kIssuerRecordWidth, '0');
        issuer_.replace(0, 2, "07");
        issuer_[25] = '1';
        issuer_[26] = '1';
        BuilderSources().issuer = issuer_.c_str();
        SetRequest({"TRN:48"});
        SetLog("021");
    }
    void TearDown() override
    {
        SetHostMessageTables(nullptr);
        ResetHostBuildForTest();
        ResetFieldBuilderSourcesForTest();
        ClearTransactionContext();
        ResetRoutingForTest();
        unsetenv("IATA");
        unsetenv("NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL");
        ConfigTree::TearDown();
    }

    // The terminal's request (terminal id TERM0001, company EMP00001) with the given fields.
    void SetRequest(const std::vector<std::string>& fields, const char* terminal = "TERM0001")
    {
        std::vector<uint8_t> m(30, 0);
        m[1] = 0x03;
        m[2] = 1;
        m[3] = 48;
        std::memcpy(&m[4], terminal, 8);
        std::memcpy(&m[12], "012", 3);
        std::memcpy(&m[20], "EMP00001", 8);
        for (const std::string& f : fields) {
            m.insert(m.end(), f.begin(), f.end());
            m.push_back(0);
        }
        m[28] = uint8_t((m.size() - 30) & 0xFF);
        m[29] = uint8_t((m.size() - 30) >> 8);
        CorvanetModule& mod = Module();
        std::memcpy(mod.exchange.request, m.data(), m.size());
        mod.exchange.requestLength = m.size();
        request_ = m;
    }
    // The log record in preparation as the request road starts it, with the service's entry mode.
    void SetLog(const char* entryMode, uint8_t code = 48, const char* terminal = "TERM0001")
    {
        TransactionLogRecord r = {};
        std::memcpy(r.terminalId, terminal, 8);
        r.state = kLogStateSent;
        r.code = code;
        r.moduleId = 5;
        std::memcpy(r.company, "EMP00001", 8);
        SetLogText(r.entryMode, sizeof r.entryMode, entryMode);
        EncodeLogRecord(r, Module().logRecord[0]);
        std::memset(Module().logComplement[0], 0, kLogComplementSize);
    }
    TransactionLogRecord Log()
    {
        TransactionLogRecord r;
        DecodeLogRecord(Module().logRecord[0], &r);
        return r;
    }
    TransactionLogComplement Complement()
    {
        TransactionLogComplement c;
        DecodeLogComplement(Module().logComplement[0], &c);
        return c;
    }
    static std::string F(const char* field, size_t width)
    {
        return std::string(field, strnlen(field, width));
    }

    // Runs builder for bit in a build of its own.
    Built Field(IsoFieldBuilderFn builder, int bit, const char* processingCode = "003000")
    {
        def_ = IsoRequestDefinition{};
        def_.code = 200;
        def_.mti = "0610";
        def_.processingCode = processingCode;
        def_.fieldCount = 2;
        def_.fields[0] = IsoFieldBuilder{1, kIsoNoValue, BuildBit1};
        def_.fields[1] = IsoFieldBuilder{uint8_t(bit), kIsoNoValue, builder};
        tables_ = HostMessageTables{"TEST", IsoFieldDefinitions(), kIsoFieldCount, &def_, 1, nullptr, 0};
        SetHostMessageTables(&tables_);
        TransactionLogRecord log = Log();
        PrepareHostBuildInputs(Module().exchange.request, Module().exchange.requestLength, log, CurrentEstablishment());
        PrepareCardDataInputs(CurrentHostBuildInputs());
        Built b;
        fwtest::FdCapture quiet(1);
        b.rc = monta_msg_host(0, "\xc8", out_, sizeof out_, nullptr);
        b.printed = quiet.Finish();
        SetHostMessageTables(nullptr);
        if (b.rc != 0) return b;
        const size_t length = HostMessageLength();
        b.present = BitmapBitIsSet(CurrentHostBuild().bitmap, bit);
        b.text.assign(reinterpret_cast<const char*>(out_) + 36, length - 36);
        return b;
    }
    // The whole host request of the internal code, built with stdout kept quiet: its result, and
    // the message (out_ up to the length built) in *built.
    uint16_t BuildHostRequest(uint8_t internalCode, std::string* built)
    {
        uint16_t length = 0;
        fwtest::FdCapture quiet(1);
        const uint16_t rc = Routing().buildHostRequest(internalCode, nullptr, out_, sizeof out_, &length);
        quiet.Finish();
        built->assign(reinterpret_cast<const char*>(out_), length);
        return rc;
    }
    // The message offset where the field of the last Field() begins.
    static constexpr size_t kFieldOffset = 36;

    std::vector<std::string> SensitiveRegions()
    {
        MessageFieldList list;
        GetMessageFieldList(1, &list);
        std::vector<std::string> out;
        for (int i = 0; i < list.count; ++i)
            out.emplace_back(reinterpret_cast<const char*>(out_) + list.fields[i].offset, list.fields[i].length);
        return out;
    }

    void SetCipherKey(const char* key) { std::snprintf(entry_->cryptoA.key, sizeof entry_->cryptoA.key, "%s", key); }
    static void Set(char* field, size_t size, const std::string& text) { std::snprintf(field, size, "%s", text.c_str()); }
#define FBSET(field, text) Set(field, sizeof field, text)

    CompanyTableEntry* entry_ = nullptr;
    char* terminal_ = nullptr;
    char* acquirer_ = nullptr;
    std::string issuer_;
    std::vector<uint8_t> request_;
    IsoRequestDefinition def_{};
    HostMessageTables tables_{};
    uint8_t out_[4096];
};

}  // namespace fbtest
