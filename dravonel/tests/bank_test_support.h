// A scratch installation for the bank module's in-process tests: the framework's tree (base
// directory current, state reset around the test) with the record-key bootstrap file, the bank
// module's areas reset, and helpers for config files and POS requests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "context.h"
#include "transaction_log.h"
#include "utilities.h"
#include "kept_outcomes.h"
#include "kept_requests.h"
#include "owed_journal.h"
#include "framework_test_support.h"
#include "fuel_control.h"
#include "nv_crypto.h"
#include "nv_inifile.h"
#include "record_cipher.h"
#include "server_core.h"

namespace banktest {

class BankTree : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        mkdir("etc", 0700);
        RecordKeySecret secret;
        NV_CryptoRandom(&secret, sizeof secret);
        char text[512];
        ASSERT_EQ(FormatRecordKeySecret(secret, text, sizeof text), 0);
        WriteConfig(kRecordKeySecretFile, text);
        ASSERT_EQ(chmod(kRecordKeySecretFile, 0600), 0);
        ResetBankModuleForTest();
        ClearPendingReversalsForTest();
        ClearKeptRequestsForTest();
        ClearKeptOutcomesForTest();
        ForgetJournalForTest();
        ClearUnreadLogFilesForTest();
        ResetFuelControlForTest();
        set_debug_switch(0);
    }
    void TearDown() override
    {
        ResetBankModuleForTest();
        ClearPendingReversalsForTest();
        ClearKeptRequestsForTest();
        ClearKeptOutcomesForTest();
        ForgetJournalForTest();
        ClearUnreadLogFilesForTest();
        ResetFuelControlForTest();
        InstallTree::TearDown();
    }
};

// A POS request: the 30-byte header (message type, code, terminal, company) and the fields.
inline std::vector<uint8_t> Request(const std::vector<std::string>& fields, uint8_t type = 1, uint8_t code = 32,
                                    const char* company = "EMP00001")
{
    std::vector<uint8_t> r(30, 0);
    r[2] = type;
    r[3] = code;
    std::memcpy(&r[4], "TERM0001", 8);
    std::memcpy(&r[12], "012", 3);
    std::memcpy(&r[20], company, 8);
    for (const std::string& f : fields) {
        r.insert(r.end(), f.begin(), f.end());
        r.push_back(0);
    }
    const size_t n = r.size() - 30;
    r[28] = uint8_t(n & 0xff);
    r[29] = uint8_t(n >> 8);
    return r;
}

// The operator messages of the tree (tmp/arq_*.msg) whose text holds the text.
inline size_t OperatorMessagesHolding(const std::string& text)
{
    size_t n = 0;
    for (const std::string& message : fwtest::OperatorMessageTexts()) n += message.find(text) != std::string::npos;
    return n;
}

// Takes every free operator-message slot (tmp/arq_*.msg), so that no message can be written;
// returns the names taken, for the caller to free.
inline std::vector<std::string> TakeOperatorMessageSlots()
{
    mkdir("tmp", 0700);
    std::vector<std::string> taken;
    for (int i = 0; i < kOperatorMessageSlots; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, kOperatorMessagePathFormat, i);
        if (fwtest::Exists(name)) continue;
        fwtest::WriteFile(name, "x");
        taken.push_back(name);
    }
    return taken;
}

// The audit records of the tree (audit/) whose data holds the text.
inline size_t AuditRecordsHolding(const std::string& text, const ScramblerConstants& k)
{
    size_t n = 0;
    for (const std::string& name : fwtest::ListDir("audit"))
        for (const auto& r : fwtest::ReadAuditFile("audit/" + name, k)) n += r.data.find(text) != std::string::npos;
    return n;
}

}  // namespace banktest
