// Audit cipher schedules kept between records: a schedule prepared once gives the same bytes as
// the one-shot cipher for every length and both schemes, and the writer never enciphers a record
// with a schedule left over from another second or from the key material it had before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit.h"
#include "audit_parts.h"
#include "audit_records.h"
#include "framework_test_support.h"
#include "nv_crypto.h"
#include "scramblers.h"

namespace {

using Bytes = std::vector<uint8_t>;

using audittest::TestConstants;

TEST(AuditRecordKeys, PreparedSchedulesMatchTheOneShotCipher)
{
    const uint8_t first[8] = {'1', '4', ':', '0', '7', ':', '0', '9'};
    const uint8_t second[8] = {'1', '4', ':', '0', '7', ':', '1', '0'};
    for (bool withKey : {true, false}) {
        const ScramblerConstants k = TestConstants(withKey);
        AuditRecordKeys keys{};
        EXPECT_FALSE(AuditRecordKeysMatch(keys, first));
        for (const uint8_t* recordKey : {first, second}) {
            PrepareAuditRecordKeys(k, &keys, recordKey);
            EXPECT_TRUE(AuditRecordKeysMatch(keys, recordKey));
            EXPECT_FALSE(AuditRecordKeysMatch(keys, recordKey == first ? second : first));
            // One schedule serves many records of every length, as the writer uses it.
            for (size_t n = 0; n <= 60; ++n) {
                Bytes plain(n);
                NV_CryptoRandom(plain.data(), n);
                Bytes oneShot = plain, reused = plain;
                CipherAuditRecord(k, oneShot.data(), n, recordKey);
                CipherAuditRecordWithKeys(k, keys, reused.data(), n);
                ASSERT_EQ(reused, oneShot) << (withKey ? "block" : "chain") << " scheme, length " << n;
            }
        }
        WipeAuditRecordKeys(&keys);
        EXPECT_FALSE(AuditRecordKeysMatch(keys, second));
    }
}

class AuditKeySchedules : public fwtest::InstallTree {
protected:
    NV_RESULT Record(char kind, const std::string& data) { return audittest::WriteAuditPart(kind, data); }
};

// Records of one second, of the next second and after new key material, all in one file: each
// reads back with the key material and time text it was written under.
TEST_F(AuditKeySchedules, EveryRecordTakesItsOwnSecondAndTheCurrentKeys)
{
    const int64_t start = fwtest::LocalSeconds(2024, 3, 5, 14, 7, 9);
    UseFakeClock(start);
    ASSERT_EQ(Record('2', "primeiro registro do segundo"), NV_SUCCESS);
    ASSERT_EQ(Record('1', "segundo registro do mesmo segundo"), NV_SUCCESS);
    UseFakeClock(start + 1);
    ASSERT_EQ(Record('3', "registro do segundo seguinte"), NV_SUCCESS);
    const std::string path = AuditCurrentFile();
    auto before = fwtest::ReadAuditFile(path, constants_);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].data, "primeiro registro do segundo");
    EXPECT_EQ(before[1].data, "segundo registro do mesmo segundo");
    EXPECT_EQ(before[2].time, "14:07:10");
    EXPECT_EQ(before[2].data, "registro do segundo seguinte");

    // New key material within the same second: the next record is enciphered with it.
    const ScramblerConstants renewed = TestConstants(true);
    SetAuditScramblers(renewed);
    ASSERT_EQ(Record('4', "registro com as chaves novas"), NV_SUCCESS);
    auto after = fwtest::ReadAuditFile(path, renewed);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].time, "14:07:10");
    EXPECT_EQ(after[3].data, "registro com as chaves novas");
}

}  // namespace
