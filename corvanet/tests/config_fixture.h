// A module installation for the configuration tests: a scratch base directory, the module state
// reset, the establishment table fresh, a POS link that keeps what the module sends, company
// records written by the core simulator, and table files written with their table hash as the
// table load writes them.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "audit.h"
#include "core_sim.h"
#include "corvanet_module.h"
#include "framework_test_support.h"
#include "module_config.h"
#include "nv_inifile.h"
#include "parameter_tables.h"
#include "pos_intake.h"
#include "pos_link_recorder.h"
#include "prodtarvo.h"
#include "table_hash.h"

namespace cfgtest {

// What the module sends over the POS link.
inline auto& g_sent = corvatest::g_posSent;
inline const PosLinkOps& kKeepingLink = corvatest::kKeepingPosLink;

// A parameter-table file: entries in writing order, folded into the hash as the table load does.
class TableFile {
public:
    void Add(const std::string& section, const std::string& key, const std::string& value)
    {
        entries_.push_back({section, key, value});
    }
    void Record(const std::string& key, const std::string& value) { Add("DadosDoEstabelecimento", key, value); }
    void Count(const std::string& key, int n) { Add("Geral", key, std::to_string(n)); }
    // The file text; hashText empty: the right hash; "-": no HT at all.
    std::string Text(const std::string& hashText = "") const
    {
        uint8_t acc[kTableHashSize];
        InitTableHash(acc);
        for (const auto& e : entries_) AddTableHashEntry(acc, e.section.c_str(), e.key.c_str(), e.value.c_str());
        char ht[kTableHashTextSize];
        TableHashToText(acc, ht);
        std::string out;
        for (const char* section : {"DadosDoEstabelecimento", "Geral"}) {
            out += std::string("[") + section + "]\n";
            for (const auto& e : entries_)
                if (e.section == section) out += e.key + "=" + e.value + "\n";
            if (std::string(section) == "Geral" && hashText != "-")
                out += "HT=" + (hashText.empty() ? std::string(ht) : hashText) + "\n";
        }
        return out;
    }

private:
    struct Entry {
        std::string section, key, value;
    };
    std::vector<Entry> entries_;
};

inline std::string Padded(std::string text, size_t width, char fill = ' ')
{
    text.resize(width, fill);
    return text;
}

// A minimal complete table set: one Terminal, acquirer, range, issuer, ICC and AID. The acquirer
// record is "ACQ" and blanks unless given (its network ids, hex digits, are needed to reach the
// host).
inline TableFile MinimalTables(const std::string& version = "V000000001", const std::string& issuerFlags = "",
                               const std::string& acquirer = "", int extraRanges = 0)
{
    TableFile t;
    std::string terminal(kTerminalRecordWidth, '0');
    terminal[549] = '1';
    terminal[550] = '5';  // 15 days of pre-dated limit
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", acquirer.empty() ? Padded("ACQ", kAcquirerRecordWidth) : Padded(acquirer, kAcquirerRecordWidth));
    t.Count("NumeroTabCripto", 0);
    t.Count("NumeroRanges", 2 + extraRanges);
    t.Record("Range_001", Padded("4111110000000000411111999999999907", kRangeRecordWidth));
    t.Record("Range_002", Padded("5500000000000000550000999999999935", kRangeRecordWidth));
    for (int i = 0; i < extraRanges; ++i) {  // more credit ranges of issuer "07": 42000000.., 42001000..
        std::string n = std::to_string(10000 + i % 10000).substr(1);  // four digits
        std::string key = std::to_string(1000 + 3 + i).substr(1);      // three digits
        t.Record("Range_" + key, Padded("42" + n + "0000000000" + "42" + n + "9999999999" + "07", kRangeRecordWidth));
    }
    std::string issuer = Padded("07VISA CREDITO", kIssuerRecordWidth, '0');
    issuer[43] = '1';
    for (size_t i = 0; i < issuerFlags.size(); ++i)
        if (issuerFlags[i] != '.') issuer[39 + i] = issuerFlags[i];
    std::string issuer35 = Padded("35OUTRO", kIssuerRecordWidth, '0');
    issuer35[43] = '1';
    t.Count("NumeroIssuers", 2);
    t.Record("Issuer_01", issuer);
    t.Record("Issuer_02", issuer35);
    t.Count("NumeroIcc", 1);
    t.Record("Icc_001", Padded("01ICC", kIccRecordWidth));
    t.Count("NumeroAid", 1);
    t.Record("Aid_001", std::string(200, '1'));
    t.Count("NumeroCaKey", 1);
    t.Record("CaKey_001", Padded("KEY", kCaKeyRecordWidth));
    t.Count("NumeroBinsEspeciais", 2);
    t.Record("BinsEspeciais", "123456654321");
    t.Count("NumeroGrupo", 0);
    t.Count("NumeroPrompt", 0);
    t.Add("Geral", "DataUltimaInicializacao", "20240105");
    t.Add("Geral", "HorarioUltimaInicializacao", "93000");
    t.Add("Geral", "VersaoTabela", version);
    return t;
}

class ConfigTree : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        NV_InifileCacheClear();
        ResetModuleForTest(CorvanetL0503Traits());
        ResetModuleConfigForTest();
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        SetPosLinkOps(&kKeepingLink);
        g_sent.clear();
    }
    void TearDown() override
    {
        SetPosLinkOps(nullptr);
        ResetEstablishmentsForTest();
        ResetModuleConfigForTest();
        NV_InifileCacheClear();
        InstallTree::TearDown();
    }

    static void WriteCompany(const std::string& code, const std::string& block = "123456789012345",
                             uint16_t version = kCompanyRecordMinVersion, const std::string& preDated = "")
    {
        coresim::CompanyRecord r;
        r.code = code;
        r.version = version;
        r.moduleId = 5;
        r.moduleBlock = block;
        r.preDatedLimit = preDated;
        ASSERT_EQ(coresim::WriteCompanyRecord(r), NV_SUCCESS) << code;
    }

    // A counted entry for the company with its configuration loaded (index out).
    CompanyTableEntry* AddEntry(const char* code, int32_t* index = nullptr)
    {
        CompanyTableEntry* e = PrepareNewEstablishment(code);
        if (!e) return nullptr;
        if (!ReloadCompanyConfig(*e)) return nullptr;
        if (index) *index = Establishments().count;
        ++Establishments().count;
        return e;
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

}  // namespace cfgtest
