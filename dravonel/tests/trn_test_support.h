// A bank-module tree with one company in the company table (EMP00001: configuration record,
// establishment, BIN table), the transaction log defined, and helpers for requests and logged
// originals. For the parameter services and the transaction-request tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bank_test_support.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "trn_parameters.h"

namespace trntest {

// BIN ranges of the company: credit, debit (group "001"), debit 'A', debit 'B', credit 'L'.
inline const char kCredit[] = "5500000000000004";
inline const char kDebit[] = "5100000000000001";
inline const char kDebitA[] = "5200000000000002";
inline const char kDebitB[] = "5300000000000003";
inline const char kCreditL[] = "5400000000000005";

inline BinRangeEntry Range(const char* low, const char* high, char type, char flag, const char* brand)
{
    BinRangeEntry e;
    std::memcpy(e.low, low, 6);
    e.dash = '-';
    std::memcpy(e.high, high, 6);
    e.type = type;
    e.flag = flag;
    std::memcpy(e.brand, brand, 3);
    SetBinRangeWeight(&e);
    return e;
}

// Logs a settled original of the code, dated today (DDMMYYYY); returns its NSU.
inline std::string LogSettledOriginal(uint8_t code, const char* amount, const char* card, const char* authorisation,
                                      const char* today)
{
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    std::memcpy(main + kLogTerminalId, "TERM0001", 8);
    std::memcpy(main + kLogCompany, "EMP00001", 8);
    main[kLogState] = kTrnFinished;
    main[kLogTrnCode] = code;
    main[kLogModuleId] = kBankModuleId;
    std::memcpy(main + kLogResponseCode, "00", 2);
    std::strcpy(reinterpret_cast<char*>(main + kLogAmount), amount);
    std::strcpy(reinterpret_cast<char*>(main + kLogDate), today);
    std::strcpy(reinterpret_cast<char*>(main + kLogTime), "101112");
    std::strcpy(reinterpret_cast<char*>(main + kLogAuthorisation), authorisation);
    std::strcpy(reinterpret_cast<char*>(main + kLogProcessingCode), "002000");
    std::strcpy(reinterpret_cast<char*>(main + kLogEntryMode), "021");
    std::snprintf(reinterpret_cast<char*>(main + kLogCard), 20, "%s", card);
    EXPECT_EQ(protect_card_for_insert(main, complement), 0);
    char mmdd[5] = {};
    EXPECT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsu, main + kLogNsu,
                                kLogFieldMmddText, mmdd, 0),
              0);
    return std::string(reinterpret_cast<const char*>(main + kLogNsu), 6);
}

class TrnTree : public banktest::BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineBankLog(), 0);
        BankModule& b = Bank();
        b.companies = static_cast<CompanyTableEntry*>(NV_MemMallocZero(4 * sizeof(CompanyTableEntry)));
        b.companyLimit = 4;
        b.companyCount = 1;
        CompanyTableEntry& e = b.companies[0];
        std::memcpy(e.companyCode, "EMP00001", 8);
        e.state = kCompanyReady;
        std::strcpy(e.establishment, "000001234567890");
        std::strcpy(e.networkCode, "123456");
        e.mkUsed = 2;
        e.cnf = static_cast<uint8_t*>(NV_MemMallocZero(kCompanyCnfSize));
        e.cnf[0] = 0x10;
        e.cnf[1] = 0x01;
        std::memcpy(e.cnf + 4, "K1234567", 8);
        e.cnf[16] = 30;
        std::memcpy(e.cnf + 18, "0A0B0C0D", 8);
        const BinRangeEntry ranges[] = {Range("550000", "559999", 'C', ' ', "010"),
                                        Range("510000", "519999", 'D', ' ', "001"),
                                        Range("520000", "520999", 'D', 'A', "002"),
                                        Range("530000", "530999", 'D', 'B', "003"),
                                        Range("540000", "540999", 'C', 'L', "004")};
        e.tables.bins = static_cast<BinRangeEntry*>(NV_MemMalloc(sizeof ranges));
        std::memcpy(e.tables.bins, ranges, sizeof ranges);
        e.tables.bin_count = uint16_t(sizeof ranges / sizeof ranges[0]);
        b.currentCompany = &e;
        std::memcpy(b.currentCnf, e.cnf, kCompanyCnfSize);
        b.versionText = "4.0.0.21";
        const time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        std::snprintf(today_, sizeof today_, "%02d%02d%04d", t.tm_mday % 100, (t.tm_mon + 1) % 100,
                      (t.tm_year + 1900) % 10000);
    }

    // Audit records of one kind ('1' replies to the terminal, '3' host requests), in order; those
    // before the last ForgetAudited() left out.
    std::vector<std::string> Audited(char kind)
    {
        std::vector<std::string> out;
        for (const std::string& name : fwtest::ListDir("audit"))
            for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
                if (r.kind == kind) out.push_back(r.data);
        const size_t skip = std::min(out.size(), kind == '1' ? forgotten_[0] : kind == '3' ? forgotten_[1] : 0);
        out.erase(out.begin(), out.begin() + std::ptrdiff_t(skip));
        return out;
    }
    // What was audited so far (an original made for the test) is left out of Audited().
    void ForgetAudited()
    {
        forgotten_[0] = forgotten_[1] = 0;
        const size_t replies = Audited('1').size(), requests = Audited('3').size();
        forgotten_[0] = replies;
        forgotten_[1] = requests;
    }
    size_t forgotten_[2] = {};

    // The request into the request buffer.
    void SetRequest(const std::vector<uint8_t>& request)
    {
        BankModule& b = Bank();
        std::memset(b.request, 0, sizeof b.request);
        std::memcpy(b.request, request.data(), request.size());
        b.requestLength = uint16_t(request.size());
    }

    // Logs the request-side record of a card-refused chip transaction (its NSU and time into the
    // record); returns its NSU.
    std::string LogChipRefused()
    {
        uint8_t* main = Bank().requestLog.main;
        std::memcpy(main + kLogTerminalId, "TERM0001", 8);
        std::memcpy(main + kLogCompany, "EMP00001", 8);
        main[kLogState] = kTrnSent;
        main[kLogTrnCode] = kTrnChipRefused;
        main[kLogModuleId] = kBankModuleId;
        // Dated the day it is logged under, as the module logs its requests.
        std::strcpy(reinterpret_cast<char*>(main + kLogDate), today_);
        EXPECT_EQ(InsertTerminalLog("EMP00001", main, Bank().requestLog.complement, nullptr, kLogFieldNsuText,
                                    main + kLogNsu, kLogFieldHhmmss, main + kLogTime, 0),
                  0);
        return std::string(reinterpret_cast<const char*>(main + kLogNsu), 6);
    }

    // Logs a settled original of the code; returns its NSU.
    std::string InsertOriginal(uint8_t code, const char* amount, const char* card, const char* authorisation)
    {
        return LogSettledOriginal(code, amount, card, authorisation, today_);
    }

    char today_[16] = {};
};

}  // namespace trntest
