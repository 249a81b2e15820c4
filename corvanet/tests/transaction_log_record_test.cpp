// The module's transaction-log records: their byte layouts, the text rules of their fields, the
// log definition given to the library, and a record's way through the library and back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "installation_fixture.h"
#include "log_test_support.h"
#include "transaction_log_record.h"

namespace {

// Each row is one expected field, typed as plain numbers and not taken from the module's
// constants, so a moved field in the module's table shows up against an independent value. Bytes
// between rows belong to no named field: terminalId covers bytes 0 to 7 and terminalNumber starts
// at 9, which leaves byte 8 unnamed.
struct Field {
    const char* name;
    size_t offset, width;
};

// The file layout, field by field.
const Field kMainLayout[] = {
    {"terminalId", 0, 8},       {"terminalNumber", 9, 3},  {"nsu", 12, 6},          {"hostNsu", 19, 9},
    {"state", 29, 1},           {"code", 30, 1},           {"processingCode", 31, 6}, {"responseCode", 38, 2},
    {"originalCode", 40, 1},    {"originalMti", 41, 4},    {"date", 45, 4},         {"time", 50, 6},
    {"cardNumber", 57, 20},     {"cashAmount", 80, 12},    {"fee", 93, 9},          {"amount", 112, 12},
    {"expiry", 125, 4},         {"instalments", 130, 2},   {"document", 133, 6},    {"moduleId", 140, 1},
    {"preDated", 141, 4},       {"nid", 146, 1},           {"authorisation", 147, 9}, {"firstSix", 157, 6},
    {"establishment", 169, 15}, {"company", 185, 8},       {"entryMode", 194, 3},   {"complementLink", 197, 4},
    {"referenceNsu", 201, 6},   {"interfaceVersion", 207, 2}, {"billPayment", 209, 1}, {"partialVoucher", 212, 1},
    {"cashBack", 213, 1},
};

// The last row ends at 321 + 1 = 322, short of the 324-byte record, so the complement has unnamed
// bytes at its tail as well as between fields. The main record has no such tail: cashBack at 213
// is its last byte.
const Field kComplementLayout[] = {
    {"issuerName", 0, 20},         {"cancelledCode", 21, 1},       {"originalDateTime", 22, 10},
    {"pinpadSerial", 32, 20},      {"issuerCode", 53, 2},          {"deviceData4", 55, 20},
    {"planData", 82, 20},          {"operatorCode", 103, 20},      {"billKind", 123, 1},
    {"billBarCode", 124, 25},      {"receiptPosition", 174, 4},
    {"currency", 210, 3},          {"hostAmount", 214, 12},        {"cashBit54", 227, 20},
    {"bit47Sub003First", 248, 9},  {"bit47Sub003Second", 258, 9}, {"offlineOriginalCode", 268, 1},
    {"chipResult", 269, 4},        {"chipExtraCodes", 278, 2},     {"cardSequence", 307, 3},
    {"debitBlock", 310, 2},        {"emvPending", 321, 1},
};

// N is deduced from the expected array, so a row added to a table above raises the expected count
// with no other edit.
template <size_t N>
void ExpectLayout(const LogFieldPosition* got, size_t count, const Field (&want)[N], size_t recordSize)
{
    // This has to stop the helper before the loop, which indexes the module's table by the length
    // of the expected one. The ASSERT returns from this helper only; the calling test carries on
    // with the next layout.
    ASSERT_EQ(count, N);
    size_t end = 0;
    for (size_t i = 0; i < N; ++i) {
        EXPECT_STREQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].offset, want[i].offset) << want[i].name;
        EXPECT_EQ(got[i].width, want[i].width) << want[i].name;
        // Rows must be in ascending order. A gap passes, an overlap or a row out of order fails:
        // after terminalId, end is 8, so terminalNumber at 9 is accepted and at 7 would not be.
        EXPECT_GE(got[i].offset, end) << want[i].name << " overlaps the field before";
        end = got[i].offset + got[i].width;
    }
    EXPECT_LE(end, recordSize);
}

// The step of 7 is odd, so values repeat only after 256 bytes: index 0 gives 3, index 1 gives 10,
// index 36 gives 255 and index 37 wraps to 6. Every byte of a main record is therefore different,
// and a field read from a wrong offset cannot match by chance.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

TEST(LogRecordLayout, FieldOffsetsOfBothRecords)
{
    size_t count = 0;
    const LogFieldPosition* main = LogRecordFields(&count);
    ExpectLayout(main, count, kMainLayout, kLogRecordSize);
    const LogFieldPosition* complement = LogComplementFields(&count);
    ExpectLayout(complement, count, kComplementLayout, kLogComplementSize);
}

// The whole image has to come back, gaps included, so the decoded struct must also carry the bytes
// no field names. A decode that dropped byte 8, for instance, would fail the comparison although
// each named field was right.
TEST(LogRecordLayout, DecodeReadsEachFieldAtItsOffsetAndEncodeGivesTheSameBytes)
{
    const std::vector<uint8_t> image = Pattern(kLogRecordSize);
    TransactionLogRecord r;
    DecodeLogRecord(image.data(), &r);
    EXPECT_EQ(0, std::memcmp(r.terminalId, &image[0], 8));
    EXPECT_EQ(0, std::memcmp(r.nsu, &image[12], 6));
    EXPECT_EQ(r.state, image[29]);
    EXPECT_EQ(r.code, image[30]);
    EXPECT_EQ(0, std::memcmp(r.cardNumber, &image[57], 20));
    EXPECT_EQ(r.moduleId, image[140]);
    EXPECT_EQ(r.nid, image[146]);
    EXPECT_EQ(0, std::memcmp(r.company, &image[185], 8));
    // The top byte is widened before the shift because a uint8_t promotes to int, where a value of
    // 128 or more shifted by 24 does not fit. Here the bytes are 0x66, 0x6D, 0x74 and 0x7B, lowest
    // first, so the link reads 0x7B746D66.
    EXPECT_EQ(r.complementLink, uint32_t(image[197] | image[198] << 8 | image[199] << 16 | uint32_t(image[200]) << 24));
    EXPECT_EQ(r.interfaceVersion, uint16_t(image[207] | image[208] << 8));
    EXPECT_EQ(r.cashBack, image[213]);
    uint8_t out[kLogRecordSize];
    EncodeLogRecord(r, out);
    EXPECT_EQ(0, std::memcmp(out, image.data(), kLogRecordSize));

    const std::vector<uint8_t> cimage = Pattern(kLogComplementSize);
    TransactionLogComplement c;
    DecodeLogComplement(cimage.data(), &c);
    EXPECT_EQ(c.cancelledCode, cimage[21]);
    EXPECT_EQ(c.receiptPosition,
              uint32_t(cimage[174] | cimage[175] << 8 | cimage[176] << 16 | uint32_t(cimage[177]) << 24));
    EXPECT_EQ(c.emvPending, cimage[321]);
    uint8_t cout[kLogComplementSize];
    EncodeLogComplement(c, cout);
    EXPECT_EQ(0, std::memcmp(cout, cimage.data(), kLogComplementSize));
}

TEST(LogRecordLayout, EncodeWritesNumbersLittleEndianAndChangesOnlyTheFieldsSet)
{
    const std::vector<uint8_t> image = Pattern(kLogRecordSize);
    TransactionLogRecord r;
    DecodeLogRecord(image.data(), &r);
    r.state = kLogStateUndone;
    // Four different byte values make the order visible: 4 lands at offset 197 and 1 at offset
    // 200.
    r.complementLink = 0x01020304;
    // 768 is 0x0300, so the low byte 0x00 comes first, at 207, and 0x03 follows at 208.
    r.interfaceVersion = 768;
    SetLogText(r.responseCode, sizeof r.responseCode, "00");
    SetLogText(r.hostNsu, sizeof r.hostNsu, "123");  // shorter than the field: zero bytes follow
    uint8_t out[kLogRecordSize];
    EncodeLogRecord(r, out);
    std::vector<uint8_t> want = image;
    want[29] = 6;
    want[197] = 4, want[198] = 3, want[199] = 2, want[200] = 1;
    want[207] = 0x00, want[208] = 0x03;
    want[38] = '0', want[39] = '0';
    // The pattern left non-zero bytes in this field, so the six zeros prove that setting a shorter
    // text clears the old tail.
    const uint8_t hostNsu[9] = {'1', '2', '3', 0, 0, 0, 0, 0, 0};
    std::memcpy(&want[19], hostNsu, 9);
    // Comparing byte by byte names the offset that differs, which a single memcmp would not.
    for (size_t i = 0; i < kLogRecordSize; ++i) EXPECT_EQ(out[i], want[i]) << "offset " << i;

    // A fresh record: every byte no field names is zero.
    TransactionLogRecord fresh = {};
    SetLogText(fresh.terminalId, sizeof fresh.terminalId, "TERM0001");
    EncodeLogRecord(fresh, out);
    // Both strings are built with an explicit length of 9 so that the zero at byte 8 takes part in
    // the comparison. The buffer still holds the previous encode, so the zeros checked here and
    // below must really have been written.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), std::string("TERM0001\0", 9));
    for (size_t i = 9; i < kLogRecordSize; ++i) EXPECT_EQ(out[i], 0) << "offset " << i;
}

// Short input is padded with zeros on the left, and long input keeps its last six digits even when
// a significant one is lost: "1234567" becomes "234567". The output buffer needs 7 bytes, six
// digits and the terminator.
TEST(LogRecordRules, ToSixDigits)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"123", "000123"}, {"000123", "000123"}, {"0000000042", "000042"}, {"1234567", "234567"},
        {"", "000000"},    {"000", "000000"},    {"987654", "987654"},
    };
    for (const auto& c : cases) {
        char out[7];
        ToSixDigits(c.in, out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// The first six and last four digits stay and the length never changes: 16 digits get 6 asterisks,
// 19 digits get 9, and 11 digits get just one. Issuer 19 with a number ending in 000 keeps the
// last seven instead, so 19 digits get 6 asterisks; both conditions must hold.
TEST(LogRecordRules, MaskCardNumber)
{
    const struct {
        const char* card;
        const char* issuer;
        const char* masked;
    } cases[] = {
        {"4111111111111111", nullptr, "411111******1111"},
        {"5555666677778888999", "05", "555566*********8999"},
        {"6064001234567890000", "19", "606400******7890000"},  // issuer 19, ends in 000
        {"6064001234567890000", "20", "606400*********0000"},
        {"6064001234567890001", "19", "606400*********0001"},
        {"12345678901", nullptr, "123456*8901"},
        {"1234567890", nullptr, "1234567890"},  // 10 or fewer stay
        {"", nullptr, ""},
    };
    for (const auto& c : cases) {
        std::string s = c.card;
        MaskCardNumber(s.data(), s.size(), c.issuer);
        EXPECT_EQ(s, c.masked) << c.card;
    }
    TransactionLogRecord r = {};
    SetLogCardNumber(&r, "4111111111111111=2512101", nullptr);  // a track: the number before '='
    EXPECT_EQ(LOGTEXT(r.cardNumber), "411111******1111");

    // In a record image in place: the bytes of a decode, set and encode, and no other byte moved.
    uint8_t filled[kLogRecordSize];
    // The background is letters, never zero, so card bytes left over or cleared differently by the
    // two paths show up. This matters for numbers shorter than the 20-byte field.
    for (size_t i = 0; i < sizeof filled; ++i) filled[i] = uint8_t(0x41 + i % 26);
    for (const auto& c : cases) {
        for (const char* text : {c.card, "4111111111111111=2512101"}) {
            uint8_t viaRecord[kLogRecordSize], inPlace[kLogRecordSize];
            std::memcpy(inPlace, filled, sizeof filled);
            TransactionLogRecord d = {};
            DecodeLogRecord(filled, &d);
            SetLogCardNumber(&d, text, c.issuer);
            EncodeLogRecord(d, viaRecord);
            SetLogCardNumberInImage(inPlace, text, c.issuer);
            EXPECT_EQ(0, std::memcmp(viaRecord, inPlace, sizeof inPlace)) << text;
        }
    }
}

// The kinds that mark an original are the 0400 cancellations: the pre-authorisation's (26), the
// capture's (27), the debit (35), credit (54, 55, 58), bill-payment (65) and consumer-credit (175)
// ones; with the pre-authorisation they are finished at their answer and undone by their terminal.
// Each gives its original back once it ends undone (6, 134, 137), in no other state.
TEST(LogRecordRules, CreditAndCancellationCodes)
{
    // Codes 16 and 17 are added to the credit set only, so they count as credit but never as
    // cancellations and never give an original back.
    const std::set<int> cancellations = {26, 27, 35, 54, 55, 58, 65, 175};
    std::set<int> credit = cancellations;
    credit.insert({16, 17});
    // The counters are int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int code = 0; code < 256; ++code) {
        EXPECT_EQ(IsCreditOrCancellationCode(uint8_t(code)), credit.count(code) == 1) << code;
        EXPECT_EQ(IsCancellationCode(uint8_t(code)), cancellations.count(code) == 1) << code;
        for (int state = 0; state < 256; ++state) {
            const bool endedUndone = state == 6 || state == 134 || state == 137;
            // ASSERT stops at the first wrong pair; with 65,536 pairs, an EXPECT could flood the
            // output.
            ASSERT_EQ(GivesOriginalBack(uint8_t(state), uint8_t(code)), endedUndone && cancellations.count(code) == 1)
                << code << " in " << state;
        }
    }
}

// The base fixture has the log defined before a test body runs, so tests use it directly. The
// definition outlives a single call, and a test that wants another must reset it first.
class LogDefinition : public logtest::LogFixture {};

TEST_F(LogDefinition, TheModulesDefinitionAsTheLibraryKeepsIt)
{
    const TransactionLogDefinition* d = GetTransactionLogDefinition();
    EXPECT_STREQ(d->mainExtension, "dat");
    EXPECT_EQ(d->mainRecordSize, 214);
    EXPECT_STREQ(d->complementExtension, "005");
    EXPECT_EQ(d->complementRecordSize, 324);
    // These offsets repeat the main layout: 197 is complementLink, and the protected range 57 to
    // 76 is exactly cardNumber. Moving either field means changing the definition with it.
    EXPECT_EQ(d->linkOffset, 197);
    EXPECT_EQ(d->recordFilter, &LogRecordHasComplement);
    EXPECT_EQ(d->moduleId, 5);
    EXPECT_EQ(d->mainProtected.offset, 57);
    EXPECT_EQ(d->mainProtected.length, 20);
    EXPECT_EQ(d->complementProtected.length, 0);
    ASSERT_EQ(d->mirrorAreaCount, 2);
    EXPECT_EQ(d->mirrorAreas[0].offset, 0);
    // Mirror areas do not follow field borders. The first, bytes 0 to 81, ends two bytes into
    // cashAmount; the second, 150 to 159, runs from the fourth byte of authorisation to the third
    // of firstSix.
    EXPECT_EQ(d->mirrorAreas[0].length, 82);
    EXPECT_EQ(d->mirrorAreas[1].offset, 150);
    EXPECT_EQ(d->mirrorAreas[1].length, 10);

    // A build without the second area.
    ResetTransactionLogForTest();
    const TransactionLogTraits firstOnly = {82, 0, 0};
    // Without the reset above, this would be a second definition, which the library refuses. The
    // zero length in the traits drops the second area, so the count falls to 1.
    ASSERT_EQ(DefineModuleLog(5, firstOnly), 0);
    EXPECT_EQ(GetTransactionLogDefinition()->mirrorAreaCount, 1);
}

// The filter works on the raw image and needs both bytes to agree: module 5 at offset 140 and a
// suitable code at offset 30. Code 0x83 wants a complement and 0x81 does not, so the high bit
// alone decides nothing.
TEST_F(LogDefinition, RecordFilterWantsAComplementForThisModulesTransactionsOnly)
{
    const struct {
        uint8_t module, code;
        int want;
    } cases[] = {
        {5, 17, 1}, {5, 8, 1}, {5, 0x83, 1}, {5, 1, 0}, {5, 12, 0}, {5, 0x81, 0}, {6, 17, 0}, {0, 17, 0},
    };
    for (const auto& c : cases) {
        uint8_t main[kLogRecordSize] = {};
        main[140] = c.module;
        main[30] = c.code;
        EXPECT_EQ(LogRecordHasComplement(main), c.want) << int(c.module) << "/" << int(c.code);
    }
}

// The refusal ends the whole process, so it is provoked in a child; called directly it would take
// the test run down with it.
TEST_F(LogDefinition, ARefusedDefinitionEndsTheModuleWithExitCode1)
{
    // The log is defined already: the library refuses a second definition.
    const testinst::ChildResult r = testinst::RunChild([] { DefineLog(CorvanetL0503Traits()); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Erro na definicao da Log"), std::string::npos) << r.err;
}

TEST_F(LogDefinition, InsertAndReadBackThroughTheLibrary)
{
    logtest::Rec wanted;
    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    Build(wanted, main, complement);
    TransactionLogComplement c;
    DecodeLogComplement(complement, &c);
    // 70000 does not fit in 16 bits: a position cut to two bytes would come back as 4464.
    c.receiptPosition = 70000;
    c.emvPending = 1;
    SetLogText(c.planData, sizeof c.planData, "PLANO");
    EncodeLogComplement(c, complement);

    char nsu[7] = "", mmdd[5] = "", hhmmss[7] = "";
    // After the nullptr the arguments go in pairs, a field tag and the place for that field, and a
    // 0 closes the list. The text buffers start empty, so the values checked next come from the
    // insert.
    ASSERT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsu, main + kLogOffsetNsu,
                                kLogFieldNsuText, nsu, kLogFieldMmdd, main + kLogOffsetDate, kLogFieldHhmmssText,
                                hhmmss, kLogFieldMmddText, mmdd, 0),
              0);
    EXPECT_STREQ(nsu, "050001");
    EXPECT_STREQ(mmdd, "0305");
    EXPECT_STREQ(hhmmss, "100000");

    const Read got = ReadBack(nsu);
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(LOGTEXT(got.main.terminalId), "TERM0001");
    EXPECT_EQ(LOGTEXT(got.main.nsu), "050001");
    EXPECT_EQ(LOGTEXT(got.main.date), "0305");
    EXPECT_EQ(LOGTEXT(got.main.cardNumber), "411111******1111");
    EXPECT_EQ(got.main.code, 17);
    EXPECT_EQ(got.main.state, kLogStateAnswered);
    EXPECT_EQ(got.main.interfaceVersion, 768);
    EXPECT_EQ(got.main.complementLink, 1u);
    // This name was not set in the test: it comes from Build and shows that decoding, changing and
    // encoding the complement kept its other fields.
    EXPECT_EQ(LOGTEXT(got.complement.issuerName), "EMISSOR TESTE");
    EXPECT_EQ(LOGTEXT(got.complement.planData), "PLANO");
    EXPECT_EQ(got.complement.receiptPosition, 70000u);
    EXPECT_EQ(got.complement.emvPending, 1);

    // On disk the card field is scrambled, and the day files are owner-only.
    const std::string path = dir_ + "/log/LOG_0305.dat";
    const std::string raw = fwtest::ReadFile(path);
    // The inserted record is the second slot of the file, at byte 214, so at least 428 bytes are
    // needed before the substrings below are taken.
    ASSERT_GE(raw.size(), 2 * kLogRecordSize);
    // The expected text is given its full 20 bytes, 16 characters and four zeros. As a plain
    // 16-character string it would differ from the field whatever the file held, and the check
    // would prove nothing.
    EXPECT_NE(raw.substr(kLogRecordSize + 57, 20), std::string("411111******1111\0\0\0\0", 20));
    // The terminal is readable at the same slot, which shows that the card check looked at the
    // right record.
    EXPECT_EQ(raw.substr(kLogRecordSize, 8), "TERM0001");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/log/EXT_0305.005").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An opening has no complement: its link is 0 and a read leaves the complement buffer alone.
    logtest::Rec opening;
    opening.code = kLogCodeOpening;
    const std::string openingNsu = Insert(opening);
    uint8_t readMain[kLogRecordSize], readComplement[kLogComplementSize];
    // The fill value makes a write to the buffer visible, since a complement stored there would
    // begin with the issuer name.
    std::memset(readComplement, 0xEE, sizeof readComplement);
    ASSERT_EQ(ReadTerminalLog("EMP00001", readMain, readComplement, openingNsu.c_str(), "0305"), 0);
    TransactionLogRecord o;
    DecodeLogRecord(readMain, &o);
    EXPECT_EQ(o.complementLink, 0u);
    EXPECT_EQ(readComplement[0], 0xEE);
}

}  // namespace
