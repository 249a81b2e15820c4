// Error texts, debug output and the small helpers of the bank module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bank_test_support.h"
#include "brand_table.h"

namespace {

// Both outputs are compared whole, so spacing counts: error 14 must give "Aprovado" padded with
// eight blanks to 16 characters, and error 11 has two blanks inside its text. Errors 4, 7, 8, 15
// and 65535 share the pair "ERRO" and "FF".
TEST(MapErrorToPdvText, TextsAndCodes)
{
    struct Case {
        uint16_t error;
        const char* text;
        const char* code;
    } cases[] = {
        {2, "Trn. Indefinida", "S2"},   {4, "ERRO", "FF"},
        {7, "ERRO", "FF"},              {8, "ERRO", "FF"},
        {11, "Senha  Invalida", "S8"},  {14, "Aprovado        ", "00"},
        {15, "ERRO", "FF"},             {19, "Term. ja aberto", "00"},
        {28, "Trans negada pelo Cartao", "S4"}, {65535, "ERRO", "FF"},
    };
    for (const Case& c : cases) {
        // The buffers start as "x" so that a call that leaves either one unwritten fails the
        // comparison.
        char text[kPdvTextSize] = "x", code[3] = "x";
        MapErrorToPdvText(c.error, text, code);
        EXPECT_STREQ(text, c.text) << c.error;
        EXPECT_STREQ(code, c.code) << c.error;
    }
}

// The capture has to be open before the first switch call, because turning the switch on itself
// prints "DEBUG ON" while turning it off prints nothing. The 16-digit number comes out as its
// first six digits, six stars and its last four. The last switch call leaves debug off for the
// tests that follow.
TEST(BankDebug, SwitchAndPrintGoToStandardOutputMasked)
{
    std::string out;
    {
        fwtest::FdCapture capture(1);
        set_debug_switch(0);
        DebugPrint("escondido");
        set_debug_switch(1);
        DebugPrint("cartao %s", "4111111111111111");
        set_debug_switch(0);
        DebugPrint("escondido");
        out = capture.Finish();
    }
    EXPECT_EQ(out, "DEBUG ON\ncartao 411111******1111\n");
}

// The cases cross a month end in a leap and in a common year, a year end, a 30-day month and a
// plain day.
TEST(BankDates, PreviousDay)
{
    struct Case {
        uint16_t d, m, y, pd, pm, py;
    } cases[] = {
        {1, 3, 2016, 29, 2, 2016}, {1, 3, 2015, 28, 2, 2015}, {1, 1, 2016, 31, 12, 2015},
        {1, 5, 2016, 30, 4, 2016}, {15, 6, 2016, 14, 6, 2016},
    };
    for (const Case& c : cases) {
        // The date is changed in place, so the call works on copies and the case keeps its input
        // for the failure messages.
        uint16_t d = c.d, m = c.m, y = c.y;
        previous_day(&d, &m, &y);
        EXPECT_EQ(d, c.pd) << c.d << "/" << c.m;
        EXPECT_EQ(m, c.pm) << c.d << "/" << c.m;
        EXPECT_EQ(y, c.py) << c.d << "/" << c.m;
    }
}

class BankClock : public fwtest::InstallTree {};

TEST_F(BankClock, NextYearDatesAndDaysAhead)
{
    // With today fixed at 15 December 2016, "0101" has already passed and moves to 2017, while
    // "1215" is today and stays in 2016.
    UseFakeClock(fwtest::LocalSeconds(2016, 12, 15, 10, 0, 0));
    char out[11];
    EXPECT_EQ(MmddToNextYyyymmdd("0101", out), NV_SUCCESS);
    EXPECT_STREQ(out, "20170101");
    EXPECT_EQ(MmddToNextYyyymmdd("1215", out), NV_SUCCESS);
    EXPECT_STREQ(out, "20161215");
    format_today_ddmmyyyy(out);
    EXPECT_STREQ(out, "15/12/2016");
    // A null start date counts from today: 15 December plus 20 days is 4 January 2017.
    date_plus_days_ddmmyyyy(20, nullptr, out);
    EXPECT_STREQ(out, "04012017");
    date_plus_days_ddmmyyyy(1, "28022016", out);
    EXPECT_STREQ(out, "29022017") << "the year comes from the month and day";
    // Month 13 yields an empty string, and the date left in the buffer by the call before shows
    // that it is really cleared.
    date_plus_days_ddmmyyyy(1, "31132016", out);
    EXPECT_STREQ(out, "");
}

TEST(BankCards, MaskAndCardholderName)
{
    EXPECT_STREQ(MaskCardNumber("4111111111111111"), "411111*********1111");
    // The mask is longer than the 16-digit card: six digits, nine stars and four digits make 19
    // characters.
    EXPECT_EQ(std::strlen(MaskCardNumber("4111111111111111")), 19u);
    EXPECT_STREQ(MaskCardNumber("123456789"), "123456789");
    char name[30];
    // The name is what stands between the two carets, and its length is returned. Without the
    // closing caret the result is 0 and an empty name.
    EXPECT_EQ(track1_cardholder_name("B4111^SILVA/JOAO^2512", name), 10u);
    EXPECT_STREQ(name, "SILVA/JOAO");
    EXPECT_EQ(track1_cardholder_name("B4111^SILVA", name), 0u);
    EXPECT_STREQ(name, "");
}

TEST(BankTexts, CopiesStopAtTheirEnds)
{
    // Each call copies up to the separator and leaves the cursor just after it, so repeated calls
    // walk the list until one returns 0 at the terminator.
    const char* cursor = "abc;def";
    char out[8];
    EXPECT_EQ(copy_to_separator(out, &cursor, ';', 7), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_STREQ(cursor, "def");
    EXPECT_EQ(copy_to_separator(out, &cursor, ';', 7), 3u);
    EXPECT_EQ(*cursor, '\0') << "never past the terminator";
    EXPECT_EQ(copy_to_separator(out, &cursor, ';', 7), 0u);

    cursor = "abcdef,g";
    // Only three characters are kept, but the cursor still skips the rest of the field and its
    // comma, so the next read starts at "g".
    copy_field_until(&cursor, out, 3, ',');
    EXPECT_STREQ(out, "abc");
    EXPECT_STREQ(cursor, "g");

    char nsu[7];
    // The NSU is brought to six digits: the seventh from the right is dropped, and an empty one
    // becomes all zeros.
    normalize_nsu("0001234", nsu);
    EXPECT_STREQ(nsu, "001234");
    normalize_nsu("", nsu);
    EXPECT_STREQ(nsu, "000000");

    // A star matches any digit, and the comparison ends with the shorter text, so "41" equals
    // "4199".
    EXPECT_EQ(wildcard_equal("41**11", "411211"), 1);
    EXPECT_EQ(wildcard_equal("4111", "4211"), 0);
    EXPECT_EQ(wildcard_equal("41", "4199"), 1);

    char item[200];
    // An item is a two-digit number, a two-digit length and its data: "0103abc" is skipped by its
    // length 3, then "0202xy" gives "xy".
    EXPECT_EQ(find_numbered_item("0103abc0202xy", 2, item), 1);
    EXPECT_STREQ(item, "xy");
    EXPECT_EQ(find_numbered_item("0103abc0209xy", 2, item), 0) << "an item running past the list";

    uint8_t bytes[2];
    // An odd count of digits is filled with F in the last low half, so "123" becomes 12 3F.
    EXPECT_EQ(hex_to_bytes_f("123", 3, bytes), NV_SUCCESS);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x3F);
    char hex[5];
    bytes_to_hex(bytes, 2, hex);
    EXPECT_STREQ(hex, "123F");
}

TEST(BankClientVersion, ThresholdsByKind)
{
    struct Case {
        const char* field;
        int ok;
    } cases[] = {
        {"VRSCLI:Cc090", 1}, {"VRSCLI:Cc089", 0}, {"VRSCLI:M1.0.40.0;x", 1}, {"VRSCLI:M1.0.39.9", 0},
        {"VRSCLI:Q01.00", 1}, {"VRSCLI:P99", 0}, {"OUTRO:1", 0},
    };
    for (const Case& c : cases) {
        const auto r = banktest::Request({c.field});
        EXPECT_EQ(client_version_ok(r.data(), r.size()), c.ok) << c.field;
    }
}

class BankFiles : public banktest::BankTree {};

TEST_F(BankFiles, FileSizeAndBrandRecord)
{
    WriteConfig("config/x.txt", "12345");
    EXPECT_EQ(file_exists("config/x.txt"), 1);
    EXPECT_EQ(file_size("config/x.txt"), 5);
    // A missing file reports size 0, not an error value.
    EXPECT_EQ(file_size("config/none"), 0);

    uint8_t record[3] = {};
    EXPECT_EQ(brand_code_record(1, "411111111", record), 0) << "brand table off";
}

TEST_F(BankFiles, FuelAnswersOfAFleetDebit)
{
    // The file must exist before the table is loaded. Product 12 leads to the key GAS, which gives
    // number 07 in the section ending in 21, the number set on the next line, and the name
    // Gasolina.
    WriteConfig("config/fuel-ctrl.ini", "[FUEL-CTRL]\n12=GAS\n[vevo_21]\nGAS=07\n[Produtos]\nGAS=Gasolina\n");
    SetFuelControlSettings(21, "Lumo", 50);
    FuelProductTable table = {};
    ASSERT_EQ(LoadFuelProductTable("EMP00001", &table), 1);
    RequestContext& ctx = Bank().context;

    auto r = banktest::Request({"PERG:01,12345,0;", "PERG:02,MOTORISTA,0;", "PERG:03,ABC1234,0;",
                                "PRODC:12,Gas,100,200;"});
    // Answers 01, 02 and 03 fill the odometer, driver and plate. The product's name comes from the
    // table, "Gasolina", not from the "Gas" in the request.
    ASSERT_EQ(debit_fuel_answers(r.data(), r.size(), &table, &ctx), 1);
    EXPECT_STREQ(ctx.fuelOdometer, "12345");
    EXPECT_STREQ(ctx.fuelDriver, "MOTORISTA");
    EXPECT_STREQ(ctx.fuelPlate, "ABC1234");
    EXPECT_EQ(ctx.fuelProductCount, 1);
    EXPECT_STREQ(ctx.fuelProducts[0].code, "12");
    EXPECT_STREQ(ctx.fuelProducts[0].tableNumber, "07");
    EXPECT_STREQ(ctx.fuelProducts[0].name, "Gasolina");
    EXPECT_STREQ(ctx.processingCode, "932000");

    const std::vector<std::vector<std::string>> refused = {
        {"PRODC:12,Gas,100,200;"},                                  // no answers
        {"PERG:01,12345,1;", "PRODC:12,Gas,100,200;"},              // a refused answer
        {"PERG:01,12345,0;", "PRODC:12,Gas,1,2;13,Gas,1,2;"},       // two products
        {"PERG:01,12345,0;", "PRODC:99,Gas,1,2;"},                  // unknown product
    };
    for (const auto& fields : refused) {
        // The context is the module's shared one, so it is cleared to keep the previous request's
        // answers out of the next case.
        std::memset(&ctx, 0, sizeof ctx);
        r = banktest::Request(fields);
        EXPECT_EQ(debit_fuel_answers(r.data(), r.size(), &table, &ctx), 0) << fields.back();
    }
    FuelTableFree(&table);
}

}  // namespace
