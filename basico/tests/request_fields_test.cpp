// Tagged fields of POS requests as the bank module reads them: questions, product lists and their
// bounds, the product extras, the "Adm:" value, client versions and the slow-processing alert;
// every parser stays inside the bytes received.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aux_routines.h"
#include "framework_test_support.h"
#include "request_fields.h"

namespace {

// A request: the 30-byte header with the length word, then the fields, each NUL-terminated
// unless the last is given open.
std::vector<char> Request(const std::vector<std::string>& fields, bool lastOpen = false)
{
    // The body is built first because the header carries its length, each terminating NUL
    // included. The length word sits in bytes 28 and 29, low byte first, so a body of 300 bytes is
    // stored as 0x2C, 0x01. Two bytes cap the body at 65535.
    std::string body;
    for (size_t i = 0; i < fields.size(); ++i) {
        body += fields[i];
        if (!(lastOpen && i + 1 == fields.size())) body.push_back('\0');
    }
    std::string msg(kPosHeaderSize, 'H');
    msg[28] = char(body.size() & 0xFF);
    msg[29] = char(body.size() >> 8);
    msg += body;
    return std::vector<char>(msg.begin(), msg.end());
}

TEST(RequestFields, FromStartFindsTheFirstFieldCaseBlind)
{
    // Both PERG fields match the tag when case is ignored, so getting "x" proves that the first in
    // message order wins, not the one with the exact spelling.
    const auto msg = Request({"ABC:1", "perg:x", "PERG:y"});
    const char* v = FindRequestFieldFromStart(msg.data(), msg.size(), "PERG:");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "x");
    EXPECT_EQ(FindRequestFieldFromStart(msg.data(), msg.size(), "NONE:"), nullptr);
}

TEST(RequestFields, Questions)
{
    // Each PERG field gives one question: what follows the first ';' in the field is passed over,
    // so C3 is not returned, while the search goes on to the next PERG field behind Y:2.
    const auto msg = Request({"X:1", "PERG:C1,Qual o valor?,N5;", "Y:2", "PERG:C2,Parcelas,N2;C3,ignored,x;"});
    QuestionEntry q[4];
    ASSERT_EQ(ParseQuestionsField(msg.data(), msg.size(), q, 4), 2);
    EXPECT_STREQ(q[0].code, "C1");
    EXPECT_STREQ(q[0].text, "Qual o valor?");
    EXPECT_STREQ(q[0].item, "N5");
    EXPECT_STREQ(q[1].code, "C2");
    EXPECT_STREQ(q[1].text, "Parcelas");
    EXPECT_EQ(ParseQuestionsField(msg.data(), msg.size(), q, 1), 1);  // capacity

    // The count is what the field under test yields by itself; the loop below adds a good C9
    // question behind it to show whether parsing went on.
    struct Case {
        const char* field;
        int count;
    } cases[] = {
        {"NADA:1", 0},
        {"PERG:C1234,texto,N;", 0},  // a five-character code stops the parsing
        {"PERG:,texto,N;", 0},
        {"PERG:C1,,N;", 0},
        {"PERG:C1,texto,123456;", 0},  // third item over 5
        {"PERG:C1,texto,N", 1},        // the last item may end with the field
    };
    for (const Case& c : cases) {
        const auto m = Request({c.field, "PERG:C9,outra,N;"});
        // Three outcomes are told apart. A good first field gives 1 + 1 = 2. NADA is no question
        // field and is skipped, so C9 alone gives 1. A malformed PERG field ends the parsing, so
        // C9 is not reached and the result is 0.
        EXPECT_EQ(ParseQuestionsField(m.data(), m.size(), q, 4), c.count ? c.count + 1 : (c.field[0] == 'N' ? 1 : 0))
            << c.field;
    }
    // A text of 41 characters is refused outright, not cut as a product name is.
    const std::string text41(41, 't');
    const auto longText = Request({"PERG:C1," + text41 + ",N;"});
    EXPECT_EQ(ParseQuestionsField(longText.data(), longText.size(), q, 4), 0);
}

TEST(RequestFields, ProductList)
{
    // The third entry has a number of seven digits, one more than the second, which is accepted.
    // The fault ends the list but keeps the entries read before it.
    const auto msg = Request({"PRODC:007,ABC,,;123456,Nome de produto muito longo,ITEM3,ITEM4;1234567,X,,;"});
    ProductListEntry p[4];
    ASSERT_EQ(ReadProductListField(msg.data(), msg.size(), p, 4), 2);  // a 7-digit number stops
    // Leading zeros are dropped: "007" comes back as "7".
    EXPECT_STREQ(p[0].number, "7");
    EXPECT_STREQ(p[0].name, "ABC");
    EXPECT_STREQ(p[0].item3, "");
    EXPECT_STREQ(p[0].item4, "");
    EXPECT_STREQ(p[1].number, "123456");
    EXPECT_STREQ(p[1].name, "Nome de produto muit");  // 25 characters cut to 20
    EXPECT_STREQ(p[1].item3, "ITEM3");
    EXPECT_EQ(ReadProductListField(msg.data(), msg.size(), p, 1), 1);

    // The third item has 13 characters here. Unlike the name, it is not shortened: the entry is
    // refused and the count stays 0.
    const auto tooLong = Request({"PRODC:1,A,1234567890123,;"});
    EXPECT_EQ(ReadProductListField(tooLong.data(), tooLong.size(), p, 4), 0);
    // PROD: is a different tag from PRODC:, so a shorter look-alike must not be taken for the
    // list.
    const auto none = Request({"PROD:1,A,,;"});
    EXPECT_EQ(ReadProductListField(none.data(), none.size(), p, 4), 0);
}

TEST(RequestFields, ParsersStopAtTheBytesReceived)
{
    // The length word claims more than was received, and the last field has no terminator: the
    // value ends with the buffer.
    auto msg = Request({"PRODC:1,AB,,;2,CD"}, true);
    // Low byte 0xFF and high byte 0x7F claim a body of 32767 bytes, while 17 are there. A parser
    // trusting the word would read far past the buffer.
    msg[28] = char(0xFF);
    msg[29] = char(0x7F);
    std::vector<char> exact(msg.begin(), msg.end());  // no spare byte behind the data
    ProductListEntry p[4];
    // The second product has neither its two items nor a closing ';', and still counts.
    EXPECT_EQ(ReadProductListField(exact.data(), exact.size(), p, 4), 2);
    EXPECT_STREQ(p[1].name, "CD");
    const auto q = Request({"PERG:C1,texto"}, true);
    QuestionEntry e[2];
    EXPECT_EQ(ParseQuestionsField(q.data(), q.size(), e, 2), 0);  // the item is missing
    EXPECT_EQ(ParseQuestionsField(q.data(), 10, e, 2), 0);         // shorter than a header
}

TEST(ProductExtras, GroupsKeysAndDefaults)
{
    // "<#>" separates the groups, which count from 1. Group 2 has blanks around key and value,
    // quotes around the value and a key without '=', so one text serves several cases.
    const std::string text = "PRODX:a=1,b=2<#> b= \"x y\" ,c<#>d=4";
    char out[16];
    // The key matches whatever its case, and only group 2 is searched: b=2 in group 1 would give
    // "2". The outer blanks and the quotes are removed, the blank inside the quotes stays.
    EXPECT_EQ(GetProductExtraValue(text.c_str(), kOwnLength, 2, "B", "def", out, sizeof out), 1);
    EXPECT_STREQ(out, "x y");
    EXPECT_EQ(GetProductExtraValue(text.c_str(), kOwnLength, 2, "c", "def", out, sizeof out), 0);  // no '='
    EXPECT_STREQ(out, "def");
    EXPECT_EQ(GetProductExtraValue(text.c_str(), kOwnLength, 2, "z", "def", out, sizeof out), 0);
    EXPECT_STREQ(out, "def");
    // Group 0 is read as group 1, and blanks around the key asked for are ignored.
    EXPECT_EQ(GetProductExtraValue(text.c_str(), kOwnLength, 0, " a ", "", out, sizeof out), 1);  // group 1
    EXPECT_STREQ(out, "1");
    EXPECT_EQ(GetProductExtraValue(text.c_str(), kOwnLength, 3, "D", "", out, sizeof out), 1);
    EXPECT_STREQ(out, "4");
    // The text has three groups, so a fourth gives the default even though the key exists in group
    // 1.
    EXPECT_EQ(GetProductExtraValue(text.c_str(), kOwnLength, 4, "a", "def", out, sizeof out), 0);
    EXPECT_STREQ(out, "def");
    EXPECT_EQ(GetProductExtraValue("sem extras", kOwnLength, 1, "a", "def", out, sizeof out), 0);
    EXPECT_STREQ(out, "def");
    // Line ends, tabs and ';' read as blanks.
    EXPECT_EQ(GetProductExtraValue("PRODX:k=\tv;\r\n", kOwnLength, 1, "k", "", out, sizeof out), 1);
    EXPECT_STREQ(out, "v");
    // A value that does not fit is cut and reported as not found.
    EXPECT_EQ(GetProductExtraValue("PRODX:k=123456", kOwnLength, 1, "k", "", out, 4), 0);
    // A size of 4 leaves room for three characters and the NUL. The return value is 0 as for a
    // missing key, but the buffer holds the cut value and not the default, so callers must check
    // the result.
    EXPECT_STREQ(out, "123");
    // With a size of 1 the buffer is not touched at all, not even with a NUL; the 'q' placed here
    // would show any write.
    out[0] = 'q';
    EXPECT_EQ(GetProductExtraValue(text.c_str(), kOwnLength, 1, "a", "", out, 1), 0);
    EXPECT_EQ(out[0], 'q');
    // The given length bounds the search.
    EXPECT_EQ(GetProductExtraValue(text.c_str(), 7, 1, "a", "def", out, sizeof out), 0);  // "PRODX:a"
    EXPECT_STREQ(out, "def");
}

TEST(AdmField, FieldsInOrderAndWhatWasWrittenOnAFault)
{
    // The parser is given no sizes, so each array must fit its field: 8, 6, 12, 20 and 20
    // characters, plus the NUL.
    char o1[9] = {}, o2[7] = {}, o3[13] = {}, o4[21] = {}, o5[21] = {};
    // The fourth field is passed over: o4 receives the fifth one and o5 the sixth.
    EXPECT_TRUE(ParseAdmField("Adm:12345678;ABCDEF;TERM01;skip;Operador;Supervisor", kOwnLength, o1, o2, o3, o4, o5));
    EXPECT_STREQ(o1, "12345678");
    EXPECT_STREQ(o2, "ABCDEF");
    EXPECT_STREQ(o3, "TERM01");
    EXPECT_STREQ(o4, "Operador");
    EXPECT_STREQ(o5, "Supervisor");

    // Fresh outputs, so the empty p2 below is not left over from an earlier call. Outputs the
    // caller does not want may be null.
    char p1[9] = {}, p2[7] = {};
    EXPECT_TRUE(ParseAdmField("adm:87654321;ABC;", kOwnLength, p1, p2, nullptr, nullptr, nullptr));
    EXPECT_STREQ(p1, "87654321");
    EXPECT_STREQ(p2, "");  // its ';' is not 6 characters on
    // Seven characters before the ';' fail the whole parse, whereas a second field of the wrong
    // length only leaves its output empty.
    EXPECT_FALSE(ParseAdmField("Adm:1234567;x", kOwnLength, p1, p2, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ParseAdmField("Adm:123456", kOwnLength, p1, p2, nullptr, nullptr, nullptr));  // 10 characters
    EXPECT_FALSE(ParseAdmField("Xdm:12345678;", kOwnLength, p1, p2, nullptr, nullptr, nullptr));
}

TEST(ClientVersion, Rules)
{
    // The M parts compare as numbers: 37.10 passes where 37.3 fails, though as text "10" sorts
    // before "3". All four parts are needed, so M1.0.38 is refused despite its higher third part.
    // Text behind a ';' is ignored.
    struct Case {
        const char* value;
        int supported;
    } cases[] = {
        {"M1.0.37.4", 1}, {"M1.0.37.3", 0}, {"M1.0.37.10;extra", 1}, {"M2.0.0.0", 1},
        {"M0.9.99.99", 0}, {"M1.0.38", 0},   {"Mabc", 0},           {"Q01.00", 1},
        {"P09.99", 0},    {"CC088", 1},     {"Cc087", 0},          {"CD00", 1},
        {"C088", 0},
    };
    // Neither 0 nor 1, so the first check also proves that the result was written.
    uint8_t result = 9;
    for (const Case& c : cases) {
        const auto msg = Request({"A:1", std::string("VRSCLI:") + c.value});
        EXPECT_EQ(IsClientVersionSupported(kPosHeaderSize, &result, msg.data(), msg.size()), c.supported) << c.value;
        EXPECT_EQ(result, c.supported) << c.value;
    }
    // A request without a version field counts as unsupported, in the return value and in the
    // result alike.
    const auto none = Request({"A:1"});
    EXPECT_EQ(IsClientVersionSupported(0, &result, none.data(), none.size()), 0);
    EXPECT_EQ(result, 0);
}

// The armed flag outlives a call, so the module state is reset on both sides of a test. The
// install tree supplies the tmp directory where the alert record is looked for.
class SlowAlert : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        ResetRequestFieldsForTest();
    }
    void TearDown() override
    {
        ResetRequestFieldsForTest();
        fwtest::InstallTree::TearDown();
    }
};

// A global, since the print hook below is a lambda without captures.
std::vector<std::string> g_debugLines;

TEST_F(SlowAlert, OneAlertPerArming)
{
    g_debugLines.clear();
    SetRequestDebugPrint([](const char* text) { g_debugLines.push_back(text); });
    const auto msg = Request({"TimeStamp: 1000"});
    EXPECT_EQ(VerificaTempoMsgAt(0, msg.data(), msg.size(), 2000), 1);  // not armed
    // The arming call raises no alert itself, although the stamp is already 1000 s old at that
    // moment.
    EXPECT_EQ(VerificaTempoMsgAt(1, msg.data(), msg.size(), 2000), 1);  // arms
    EXPECT_EQ(VerificaTempoMsgAt(0, msg.data(), msg.size(), 1009), 1);  // 9 s: not yet
    const auto noStamp = Request({"A:1"});
    EXPECT_EQ(VerificaTempoMsgAt(0, noStamp.data(), noStamp.size(), 5000), 1);  // keeps the flag
    // The stamp is 1000, so 1010 makes exactly 10 s and triggers the alert, reported by 0. The
    // flag was still set because a request without a stamp does not use it up.
    EXPECT_EQ(VerificaTempoMsgAt(0, msg.data(), msg.size(), 1010), 0);
    EXPECT_EQ(VerificaTempoMsgAt(0, msg.data(), msg.size(), 1010), 1);  // disarmed
    // Six calls, one line: only the call that returned 0 printed.
    EXPECT_EQ(g_debugLines, std::vector<std::string>{"ALERTA: Processamento lento."});
    const auto files = fwtest::ListDir("tmp");
    ASSERT_EQ(files.size(), 1u);
    // The record has 8 characters ahead of the text; the text itself is 28 long.
    const std::string rec = fwtest::ReadFile("tmp/" + files[0]);
    EXPECT_EQ(rec.substr(8, 28), "ALERTA: Processamento lento.");
}

}  // namespace
