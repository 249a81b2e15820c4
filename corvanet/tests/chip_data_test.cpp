// Chip data of a request: the "DPCHIP:" items (chip read, decisions, items that do not fit), the
// "EMV:" field, the EMV results of a confirmation, the 529-byte result record with its cuts and
// key, the pending list, the packed card data of the complement and the product key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "card_tables_fixture.h"
#include "chip_data.h"
#include "transaction_dispatcher.h"
#include "transaction_log_record.h"

namespace {

using cardtest::Request;

std::string Item(int type, const std::string& value)
{
    char head[6];
    std::snprintf(head, sizeof head, "%02d%03zu", type, value.size());
    return head + value;
}

class Chip : public cardtest::CardTables {
protected:
    void Take(const std::vector<std::string>& fields)
    {
        ClearTransactionContext();
        SetChipReadFlag(0);
        PutRequest(Request(48, fields));
        found_ = TakeChipData(kPosHeaderSize);
    }
    int found_ = 0;
};

TEST_F(Chip, ChipReadItemSetsEntryModeAndWaiver)
{
    struct Case {
        std::string value;
        const char* mode;
        int waived;
    };
    const Case cases[] = {
        {"002", "801", 0}, {"001", "801", 0}, {"000", "021", 0}, {"991", "791", 0},
        {"03X01XXXX07" + std::string(16, 'V') + "2912XY", "051", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Take({"DPCHIP:" + Item(3, c.value)});
        EXPECT_EQ(found_, 1);
        EXPECT_EQ(ChipReadFlag(), 1);
        EXPECT_EQ(std::string(Context().EntryMode, 3), c.mode);
        EXPECT_EQ(Context().SecurityCodeWaived, c.waived);
    }
    EXPECT_STREQ(Context().ChipApplicationKind, "01");
    EXPECT_STREQ(Context().ChipSequenceNumber, "07");
    EXPECT_EQ(std::string(Context().ChipValues), std::string(16, 'V'));
    // A chip-read item too short for its positions reads only what it has.
    Take({"DPCHIP:" + Item(3, "0301")});
    EXPECT_EQ(std::string(Context().EntryMode, 3), "051");
    EXPECT_STREQ(Context().ChipSequenceNumber, "");
}

// A client with the current interface ("VRSCLI:") gets the two extra values of the chip-read
// item whole: the first is the card's expiry YYMM that the expiry field compares in full.
TEST_F(Chip, ClientValuesOfTheChipReadItemAreKeptWhole)
{
    const std::string read = "03X01XXXX07" + std::string(16, 'V') + "2912XY";
    SetServiceOverrideForTest([](const uint8_t*, size_t, char*, char*, uint8_t*) { return 1; });
    ClearTransactionContext();
    PutRequest(Request(48, {"VRSCLI:Cc106", "DPCHIP:" + Item(3, read)}));
    char text[kRefusalTextSize] = {}, code[3] = {};
    uint8_t internal = 0;
    ObtemParametro(text, code, &internal);
    EXPECT_EQ(ClientInterfaceFlag(), 1);
    ResetDispatcherForTest();
    EXPECT_EQ(std::string(Context().ChipClientValueA, strnlen(Context().ChipClientValueA, 4)), "2912");
    EXPECT_EQ(std::string(Context().ChipClientValueB, strnlen(Context().ChipClientValueB, 3)), "XY");
}

TEST_F(Chip, DecisionsAndChipData)
{
    Take({"DPCHIP:" + Item(1, "9F2608AABBCCDDEEFF0011") + ";" + Item(4, "0AB")});
    EXPECT_STREQ(Context().ChipData, "9F2608AABBCCDDEEFF0011");
    EXPECT_EQ(Context().ChipDataFromTerminal, 1);
    EXPECT_EQ(Context().ChipDecision, '0');
    EXPECT_EQ(std::string(Context().ChipResultCode, 4), "0009");
    EXPECT_EQ(std::string(Context().ChipExtraCodes, 2), "AB");
    Take({"DPCHIP:" + Item(4, "1XY01")});
    EXPECT_EQ(Context().ChipDecision, '1');
    EXPECT_EQ(std::string(Context().ChipResultCode, 4), "0001");
    Take({"DPCHIP:" + Item(5, "11CD")});
    EXPECT_EQ(Context().ChipDecision, '1');
    EXPECT_EQ(Context().ChipDecisionDetail, '1');
    EXPECT_EQ(std::string(Context().ChipResultCode, 4), "0004");
    EXPECT_EQ(std::string(Context().ChipExtraCodes, 2), "CD");
    Take({"DPCHIP:" + Item(5, "10EF")});
    EXPECT_EQ(Context().ChipDecision, '0');
    EXPECT_EQ(std::string(Context().ChipResultCode, 4), "0010");
}

TEST_F(Chip, ItemsThatDoNotFitEndTheWalkAndValuesAreCut)
{
    // The second item claims more than what remains: the walk ends before it.
    Take({"DPCHIP:" + Item(4, "0AB") + ";04999" + "1"});
    EXPECT_EQ(Context().ChipDecision, '0');
    // A length that is no number ends the walk too.
    Take({"DPCHIP:04x031AB"});
    EXPECT_EQ(Context().ChipDecision, 0);
    // Chip data longer than the context field is cut to 400 characters.
    Take({"DPCHIP:" + Item(1, std::string(600, 'A'))});
    EXPECT_EQ(std::strlen(Context().ChipData), 400u);
    // "EMV:" tokens: chip data, entry mode ("059" becomes "051"), sequence number.
    Take({"EMV:9F2701;0591234;05"});
    EXPECT_EQ(found_, 1);
    EXPECT_EQ(Context().SecurityCodeWaived, 1);
    EXPECT_STREQ(Context().ChipData, "9F2701");
    EXPECT_EQ(std::string(Context().EntryMode, 3), "051");
    EXPECT_STREQ(Context().ChipSequenceNumber, "05");
    Take({"TRN:1"});
    EXPECT_EQ(found_, 0);
}

TEST_F(Chip, ConfirmationResultsKeepTheSelectedTags)
{
    const std::string chip = "9F26081122334455667788" "5F340101" "9F270140" "9F370412345678" "95050000000000";
    PutRequest(Request(128, {"DPCHIP:" + Item(2, chip) + ";" + Item(6, "DF31050011223344") + ";" + Item(5, "01")}));
    char data[kEmvScriptMax + 1], script[kEmvScriptMax + 1];
    size_t dataLength = 0, scriptLength = 0;
    ASSERT_EQ(TakeDpchipEmvResults(data, &dataLength, kPosHeaderSize, script, &scriptLength), 1);
    EXPECT_STREQ(data, "9F26081122334455667788" "9F270140" "9F370412345678" "95050000000000");
    EXPECT_EQ(dataLength, std::strlen(data));
    EXPECT_STREQ(script, "DF31050011223344");
    EXPECT_EQ(IsDpchipResult01(kPosHeaderSize), 1);
}

TEST(ChipRecords, ResultRecordCutsAndReadsBack)
{
    TransactionLogRecord r = {};
    SetLogText(r.nsu, sizeof r.nsu, "000123");
    SetLogText(r.hostNsu, sizeof r.hostNsu, "987");
    SetLogText(r.date, sizeof r.date, "1214");
    uint8_t main[kLogRecordSize];
    EncodeLogRecord(r, main);
    const std::string script(1200, 'A'), data(100, 'B');
    uint8_t record[kEmvResultRecordSize];
    BuildEmvResultRecord(main, data.c_str(), data.size(), script.c_str(), script.size(), record);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 6), "000123");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 7, 16), "0000000009871214");
    EXPECT_EQ(record[25] | record[26] << 8, 1000);
    const size_t at = 27 + 500;
    EXPECT_EQ(record[at] | record[at + 1] << 8, 0);  // no room left for the chip data

    BuildEmvResultRecord(main, data.c_str(), data.size(), "DF31", 4, record);
    char outData[1001], outScript[kEmvScriptMax + 1];
    size_t dl = 0, sl = 0;
    ParseEmvResultRecord(record, &dl, outData, &sl, outScript);
    EXPECT_STREQ(outScript, "DF31");
    EXPECT_EQ(std::string(outData), data);
    // The append fails without the control-file unit.
    uint8_t key[kEmvResultKeySize];
    int32_t number = -1;
    EXPECT_EQ(InsereRegResultEmv(main, nullptr, 4, "DF31", 0, "", key, &number), 0);
}

// The record goes to the control file of the day the caller took, the same day its pending entry
// names: a record written at 23:59:59.9 and listed at 00:00:00.1 would otherwise point into a file
// that does not hold it, and the result would be dropped from the list unsent.
std::string g_appendedMmdd;
int AppendInMemory(const char*, const uint8_t*, const char* mmdd, int32_t* recordNumber)
{
    g_appendedMmdd = mmdd ? mmdd : "(today)";
    *recordNumber = 7;
    return 0;
}

TEST(ChipRecords, TheResultGoesToTheControlFileOfTheCallersDay)
{
    TransactionLogRecord r = {};
    SetLogText(r.nsu, sizeof r.nsu, "000123");
    SetLogText(r.company, sizeof r.company, "EMPR0001");
    uint8_t main[kLogRecordSize];
    EncodeLogRecord(r, main);
    EmvControlHooks hooks = {};
    hooks.appendResultRecord = AppendInMemory;
    SetEmvControlHooks(&hooks);
    uint8_t key[kEmvResultKeySize];
    int32_t number = 0;
    EXPECT_EQ(InsereRegResultEmv(main, nullptr, 4, "DF31", 0, "", key, &number, "1231"), 1);
    EXPECT_EQ(g_appendedMmdd, "1231");
    EXPECT_EQ(number, 7);
    EXPECT_EQ(InsereRegResultEmv(main, nullptr, 4, "DF31", 0, "", key, &number), 1);
    EXPECT_EQ(g_appendedMmdd, "(today)");
    SetEmvControlHooks(nullptr);
}

// Script and chip data of odd lengths that together reach the 1000 characters: the packed halves
// round up, and the record must still end within its 529 bytes.
TEST(ChipRecords, OddLengthsStayWithinTheRecord)
{
    TransactionLogRecord r = {};
    SetLogText(r.nsu, sizeof r.nsu, "000123");
    uint8_t main[kLogRecordSize];
    EncodeLogRecord(r, main);
    // script length, chip data kept (800 given)
    const std::pair<size_t, size_t> cases[] = {{1, 800}, {301, 698}, {999, 0}, {400, 600}};
    for (const auto& [scriptLength, kept] : cases) {
        SCOPED_TRACE(scriptLength);
        const std::string script(scriptLength, 'A'), data(800, 'B');
        uint8_t buffer[kEmvResultRecordSize + 8];
        std::memset(buffer, 0xEE, sizeof buffer);
        BuildEmvResultRecord(main, data.c_str(), data.size(), script.c_str(), script.size(), buffer);
        for (size_t i = kEmvResultRecordSize; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
        const size_t at = 27 + (scriptLength + 1) / 2;
        const size_t dataLength = buffer[at] | buffer[at + 1] << 8;
        EXPECT_EQ(dataLength, kept);
    }
}

TEST(ChipRecords, YearOfTheKeyAcrossTheNewYear)
{
    uint8_t key[kEmvResultKeySize];
    CompleteYearOfMmdd("5", 9, "1231", "0101", 2025, key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 18), "000000000005123124");
    CompleteYearOfMmdd("5", 9, "0101", "1231", 2025, key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key) + 16, 2), "26");
    CompleteYearOfMmdd("1234567890123", 13, "0601", "0601", 2025, key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 12), "123456789012");
}

TEST(ChipRecords, PendingListGrowsFindsRemovesAndResets)
{
    CompanyTableEntry e = {};
    for (int i = 0; i < 150; ++i) {
        char nsu[7];
        std::snprintf(nsu, sizeof nsu, "%06u", unsigned(i) % 1000000u);
        ASSERT_EQ(IncluiTabelaEnvioEmvFinish(e, "1214", nsu, i), 1);
    }
    EXPECT_EQ(e.pendingEmvCount, 150);
    EXPECT_EQ(e.pendingEmvLimit, 200);
    const uint8_t key[kEmvPendingKeySize] = {'1', '2', '1', '4', '0', '0', '0', '0', '0', '7', 7, 0, 0, 0};
    int index = -1;
    ASSERT_EQ(FindEmvPendingEntry(e, key, &index), 1);
    EXPECT_EQ(index, 7);
    e.pendingEmv[3].state = 2;
    e.pendingEmv[9].state = 2;
    ResetEmvPendingStates(e);
    EXPECT_EQ(e.pendingEmv[3].state, 1);
    EXPECT_EQ(e.pendingEmv[9].state, 1);
    EXPECT_EQ(RemoveEmvPendingEntry(e, key), 1);
    EXPECT_EQ(e.pendingEmvCount, 149);
    EXPECT_EQ(std::string(e.pendingEmv[7].nsu, 6), "000008");
    EXPECT_EQ(RemoveEmvPendingEntry(e, key), 0);
    FreeEmvPendingList(e);
}

TEST(ChipRecords, PackedCardDataAndProductKey)
{
    for (const char* card : {"4111111111111111", "4111111111111"}) {
        uint8_t complement[kLogComplementSize] = {};
        std::memcpy(complement + kComplementCardText, card, std::strlen(card));
        PackCardDataText(complement);
        EXPECT_EQ(complement[kComplementCardText], 0xFF);
        char out[49];
        UnpackHexPaddedF(out, complement);
        EXPECT_STREQ(out, card);
    }
    char key[4];
    BuildProductKey('0', "07", 0, key);
    EXPECT_STREQ(key, "007");
    BuildProductKey('0', "24", 74, key);
    EXPECT_STREQ(key, "A24");
}

}  // namespace
