// Host simulator: its ISO codec over the field table, the rules and the answers they give, and
// the program itself against the host link running in this process, and its help against its
// parser's table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "aux_routines.h"
#include "base_directory.h"
#include "host_sim.h"
#include "host_sim_help.h"
#include "intercom.h"
#include "ipc_cipher.h"
#include "libcomdrivers.h"
#include "nv_crypto.h"
#include "help_lines.h"
#include "nv_pipe_wait.h"
#include "nv_program_run.h"
#include "nv_test_support.h"

namespace {

using hostsim::IsoMessage;

// Builds in the default layout, L0503. A refusal is recorded with its reason but does not stop the
// test, which goes on with an empty string.
std::string Build(const IsoMessage& m)
{
    std::string out, why;
    EXPECT_TRUE(hostsim::BuildIso(m, &out, &why)) << why;
    return out;
}

// The counterpart of Build, also for L0503. After a refusal the caller gets whatever was read
// before the error, so later field checks may fail as a consequence of this one.
IsoMessage Parse(const std::string& wire)
{
    IsoMessage m;
    std::string why;
    EXPECT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &m, &why)) << why;
    return m;
}

// A request as the module builds it: NII header, MTI, 32-character bitmap, fields.
IsoMessage Request(const std::string& mti)
{
    IsoMessage m;
    // The explicit length is needed because the header contains zero bytes; a plain literal would
    // end at the first and leave the header empty. None of the three bytes is an ASCII digit,
    // which is how ParseIso recognises them as a header.
    m.header = std::string("\x00\x00\x50", 3);
    m.mti = mti;
    // Fixed fields are given at their full width, so building adds no fill and a parsed copy
    // compares equal to this message.
    m.fields[3] = "003000";
    m.fields[4] = "000000001000";
    m.fields[7] = "0612153000";
    m.fields[11] = "000123";
    m.fields[35] = "4111111111111111=2912";
    m.fields[41] = "TERM0001";
    m.fields[42] = "000000000012345";
    m.fields[61] = "ABC 123";
    // A field above 64, so the tests also pass through the second half of the bitmap.
    m.fields[123] = "X";
    return m;
}

// ----- codec ---------------------------------------------------------------------------------

TEST(HostSimCodec, FieldTableOfTheLayout)
{
    // The last column is compared for fixed fields only; its 0 for a variable field is a filler.
    // For bit 65 it is a real expectation: one bit rounds down to no characters.
    struct Case { int bit; hostsim::FieldKind kind; hostsim::DataType type; int max; size_t wire; } cases[] = {
        {1, hostsim::FieldKind::Fixed, hostsim::DataType::Binary, 64, 16},
        {2, hostsim::FieldKind::LLVar, hostsim::DataType::AlphaNumeric, 24, 0},
        {7, hostsim::FieldKind::Fixed, hostsim::DataType::Numeric, 10, 10},
        {14, hostsim::FieldKind::Fixed, hostsim::DataType::Numeric, 4, 4},
        {35, hostsim::FieldKind::LLVar, hostsim::DataType::Track, 37, 0},
        {39, hostsim::FieldKind::Fixed, hostsim::DataType::AlphaNumeric, 2, 2},
        {42, hostsim::FieldKind::Fixed, hostsim::DataType::AnyPrintable, 15, 15},
        {52, hostsim::FieldKind::Fixed, hostsim::DataType::Binary, 64, 16},
        {61, hostsim::FieldKind::LLLVar, hostsim::DataType::AlphaNumeric, 999, 0},
        {65, hostsim::FieldKind::Fixed, hostsim::DataType::Binary, 1, 0},
        {90, hostsim::FieldKind::Fixed, hostsim::DataType::Numeric, 42, 42},
        {104, hostsim::FieldKind::LLLVar, hostsim::DataType::AnyPrintable, 100, 0},
        {127, hostsim::FieldKind::LLLVar, hostsim::DataType::AnyPrintable, 999, 0},
        {128, hostsim::FieldKind::Fixed, hostsim::DataType::Binary, 64, 16},
    };
    for (const auto& c : cases) {
        const hostsim::FieldDef d = hostsim::FieldDefinition(c.bit);
        EXPECT_EQ(d.bit, c.bit);
        EXPECT_EQ(d.kind, c.kind) << c.bit;
        EXPECT_EQ(d.type, c.type) << c.bit;
        EXPECT_EQ(d.max, c.max) << c.bit;
        if (d.kind == hostsim::FieldKind::Fixed) {
            EXPECT_EQ(hostsim::FixedWireLength(d), c.wire) << c.bit;
        }
    }
    for (int bit = 1; bit <= 128; ++bit) EXPECT_EQ(hostsim::FieldDefinition(bit).bit, bit) << "every bit is defined";
    // Numbers just outside the range must give the undefined definition, which the codec
    // recognises by bit 0.
    EXPECT_EQ(hostsim::FieldDefinition(0).bit, 0);
    EXPECT_EQ(hostsim::FieldDefinition(129).bit, 0);
}

TEST(HostSimCodec, BuildsTheWireFormAndParsesItBack)
{
    IsoMessage m;
    m.mti = "0800";
    // Values shorter than their fields, to show on which side each data type is filled.
    m.fields[11] = "123";       // numeric: '0' on the left
    m.fields[41] = "AB";        // ans: blanks on the right
    m.fields[48] = "HELLO";     // LLLVAR
    m.fields[70] = "1";
    const std::string wire = Build(m);
    // Bits 1, 11, 41, 48 and 70 are set. Bit 11 is 0x20 in byte 1, bits 41 and 48 together make
    // 0x81 in byte 5, and bit 70 is 0x04 in byte 8, which opens the second half.
    EXPECT_EQ(wire,
              "0800"
              "80200000008100000400000000000000"
              "000123"
              "AB      "
              "005HELLO"
              "001");
    const IsoMessage back = Parse(wire);
    EXPECT_TRUE(back.header.empty()) << "three ASCII digits first: no header";
    EXPECT_EQ(back.mti, "0800");
    // The fill belongs to the parsed value: the "123" put in comes back as "000123", and the
    // terminal keeps its blanks.
    EXPECT_EQ(back.fields.at(11), "000123");
    EXPECT_EQ(back.fields.at(41), "AB      ");
    EXPECT_EQ(back.fields.at(48), "HELLO");
    EXPECT_EQ(hostsim::BitList(back), "11,41,48,70");

    // With the module's binary header, and every kind of field.
    const IsoMessage request = Request("0200");
    const IsoMessage parsed = Parse(Build(request));
    EXPECT_EQ(parsed.header, request.header);
    // Whole maps are compared, so a field lost, added or altered by padding would show.
    EXPECT_EQ(parsed.fields, request.fields);

    // Only bit 1: the secondary bitmap is still written.
    IsoMessage bare;
    bare.mti = "0800";
    EXPECT_EQ(Build(bare), "0800" "8000000000000000" "0000000000000000");
}

// Each wire is broken in one place, and the reason is compared as well as the refusal, so that a
// case cannot pass by failing at some earlier check.
TEST(HostSimCodec, RefusesMalformedMessagesWithAReason)
{
    const std::string head = "0200" "80200000000000000000000000000000";  // bits 1 and 11
    // The all-zero bitmap has bit 1 clear, so its second 16 characters are not read as a bitmap
    // and count with the 16 after them as 32 leftover bytes. The cases with 4000000000000000 set
    // bit 2 alone, whose two-digit prefix is then non-decimal, over the limit of 24, or cut off.
    struct Case { std::string wire; const char* reason; } cases[] = {
        {"0200" "8020", "shorter than an MTI and a bitmap"},
        {"020X" + head.substr(4) + "000123", "MTI is not 4 digits"},
        {"0200" "8G200000000000000000000000000000" "000123", "bitmap is not hexadecimal"},
        {"0200" "8020000000000000" "0000", "secondary bitmap cut short"},
        {head + "0001", "bit 11: field runs past the end"},
        {head + "000123X", "1 bytes after the last field"},
        {"0200" "00000000000000000000000000000000" "0000000000000000", "32 bytes after the last field"},
        {"0200" "4000000000000000" "1a" "4111", "bit 2: length prefix is not decimal"},
        {"0200" "4000000000000000" "25" "4111111111111111111111111", "bit 2: length 25 over 24"},
        {"0200" "4000000000000000" "1", "bit 2: length prefix cut short"},
    };
    for (const auto& c : cases) {
        IsoMessage m;
        std::string why;
        EXPECT_FALSE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size(), &m, &why))
            << c.wire;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.wire << " gave: " << why;
    }
    IsoMessage m;
    std::string why;
    // A null buffer with a length of 10 must be refused without being read.
    EXPECT_FALSE(hostsim::ParseIso(nullptr, 10, &m, &why));

    // One field per case: too long for a fixed or a variable field, a character its type does not
    // take, and the two bit numbers next to the valid range 2 to 128. Bit 1 is among the refused
    // because the builder sets it itself.
    struct Bad { int bit; std::string value; const char* reason; } bad[] = {
        {11, "1234567", "longer than 6"},
        {11, "12a", "character outside its data type"},
        {61, "a_b", "character outside its data type"},
        {2, std::string(25, '1'), "longer than 24"},
        {1, "x", "does not exist"},
        {129, "x", "does not exist"},
    };
    for (const auto& b : bad) {
        IsoMessage msg;
        msg.mti = "0200";
        msg.fields[b.bit] = b.value;
        std::string out;
        EXPECT_FALSE(hostsim::BuildIso(msg, &out, &why)) << b.bit;
        EXPECT_NE(why.find(b.reason), std::string::npos) << why;
    }
    // An empty MTI fails the size test before its characters are looked at.
    IsoMessage noMti;
    std::string out;
    EXPECT_FALSE(hostsim::BuildIso(noMti, &out, &why));
}

TEST(HostSimCodec, AnswerMtiIsTheRequestMtiPlusTen)
{
    // "9990" would pass four digits once 10 is added; the last two are refused for a letter and
    // for their length. A refusal is an empty string.
    struct Case { const char* request; const char* answer; } cases[] = {
        {"0200", "0210"}, {"0800", "0810"}, {"0420", "0430"}, {"9300", "9310"},
        {"0100", "0110"}, {"9990", ""},     {"02a0", ""},     {"020", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hostsim::AnswerMti(c.request), c.answer) << c.request;
}

// ----- rules and answers ---------------------------------------------------------------------

TEST(HostSimScript, RulesParseOrSayWhyNot)
{
    hostsim::Rule r;
    std::string why;
    // Uses each kind of option in one rule, so the test also shows that they combine. %20 in a set
    // value stands for a blank, which would otherwise end the word.
    ASSERT_TRUE(hostsim::ParseRule("0200 decline 05 late=300 copies=3 times=2 proc=003000 set=62:T%20ok unset=38 kind=1 scramble",
                                   &r, &why))
        << why;
    EXPECT_EQ(r.mti, "0200");
    EXPECT_EQ(r.action, hostsim::Action::Decline);
    EXPECT_EQ(r.code, "05");
    EXPECT_EQ(r.delayMs, 300);
    EXPECT_EQ(r.copies, 3);
    EXPECT_EQ(r.times, 2);
    EXPECT_EQ(r.processingCode, "003000");
    ASSERT_EQ(r.set.size(), 1u);
    EXPECT_EQ(r.set[0], std::make_pair(62, std::string("T ok")));
    EXPECT_EQ(r.unset, std::vector<int>{38});
    EXPECT_EQ(r.kind, 1);
    // 1 asks for scrambling and 0, from the word plain below, forbids it; a rule with neither word
    // leaves the choice to the request, as the decisions further down show.
    EXPECT_EQ(r.scramble, 1);
    ASSERT_TRUE(hostsim::ParseRule("* late 1500", &r, &why));
    // As an action, late is an approval with a delay; as the option late=300 above it only adds
    // the delay to another action.
    EXPECT_EQ(r.action, hostsim::Action::Approve);
    EXPECT_EQ(r.delayMs, 1500);
    ASSERT_TRUE(hostsim::ParseRule("0800 twice plain", &r, &why));
    EXPECT_EQ(r.copies, 2);
    EXPECT_EQ(r.scramble, 0);

    // Among these are a missing action, a short MTI, a code that is absent, too long or not
    // alphanumeric, numbers outside their range, a set without a value, a percent sign with a
    // single digit, and an unknown word.
    const char* bad[] = {"0200", "200 approve", "0200 refuse", "0200 decline", "0200 decline 123",
                         "0200 decline 0!", "0200 late", "0200 approve copies=0", "0200 approve kind=128",
                         "0200 approve proc=12", "0200 approve set=62", "0200 approve set=1:x",
                         "0200 approve set=62:%4", "0200 approve unset=129", "0200 approve loud"};
    for (const char* text : bad) {
        EXPECT_FALSE(hostsim::ParseRule(text, &r, &why)) << text;
        // The reason quotes the rule, so that the faulty one can be found among several.
        EXPECT_NE(why.find(text), std::string::npos) << why;
    }
}

TEST(HostSimScript, ApprovalEchoesTheHostsFieldsAndAddsItsOwn)
{
    const IsoMessage request = Request("0200");
    hostsim::Frame frame;
    frame.kind = 1;
    frame.routing = "00000002";
    hostsim::Rule rule;
    // The counter is raised before it is used: starting from 41, the approval carries 42 in bit 38
    // as "A00042" and in bit 127 as "000000042".
    uint32_t reference = 41;
    const hostsim::Answer a = hostsim::BuildAnswer(request, frame, rule, &reference);
    EXPECT_EQ(a.message.header, request.header);
    EXPECT_EQ(a.message.mti, "0210");
    // These identify the transaction and come back unchanged, while the track data and the
    // request's own bits 61 and 123 must stay out of the answer.
    for (int bit : {3, 4, 7, 11, 41, 42}) EXPECT_EQ(a.message.fields.at(bit), request.fields.at(bit)) << bit;
    for (int bit : {35, 61, 123}) EXPECT_EQ(a.message.fields.count(bit), 0u) << "not echoed: " << bit;
    // The request has neither bit 12 nor 13, so the answer supplies them itself; only their widths
    // can be checked, since the values change from run to run.
    EXPECT_EQ(a.message.fields.at(12).size(), 6u);
    EXPECT_EQ(a.message.fields.at(13).size(), 4u);
    EXPECT_EQ(a.message.fields.at(39), "00");
    EXPECT_EQ(a.message.fields.at(38), "A00042");
    EXPECT_EQ(a.message.fields.at(127), "000000042");
    EXPECT_EQ(a.message.fields.at(62)[0], 'F');
    EXPECT_GE(a.message.fields.at(62).size(), 100u);
    // Receipt lines end with the separator 0x40; the card number is the module's to fill in.
    EXPECT_NE(a.message.fields.at(62).find("CARTAO: [CARTAO]\x40"), std::string::npos);
    // A request without a PIN block (bit 52) was not authorised by the cardholder's PIN; one with it was.
    EXPECT_NE(a.message.fields.at(62).find("   TRANSACAO APROVADA PELO EMISSOR\x40"), std::string::npos);
    EXPECT_EQ(a.message.fields.at(62).find("MEDIANTE SENHA"), std::string::npos);
    IsoMessage withPin = request;
    withPin.fields[52] = "0123456789ABCDEF";
    // A counter of its own, so that this extra approval leaves the first one at 42 for the checks
    // that follow.
    uint32_t otherReference = 41;
    const hostsim::Answer p = hostsim::BuildAnswer(withPin, frame, rule, &otherReference);
    EXPECT_NE(p.message.fields.at(62).find("   TRANSACAO AUTORIZADA MEDIANTE SENHA\x40"), std::string::npos);
    EXPECT_GE(p.message.fields.at(62).size(), 100u);
    EXPECT_EQ(a.kind, 1);
    EXPECT_EQ(a.routing, "00000002");
    EXPECT_EQ(reference, 42u);
    std::string wire, why;
    // The codec must accept what the script builds: every value has to suit the length and data
    // type of its field.
    EXPECT_TRUE(hostsim::BuildIso(a.message, &wire, &why)) << why;

    // A decline carries the code and none of the approval's fields.
    ASSERT_TRUE(hostsim::ParseRule("* decline 51 set=62:T%53aldo unset=12", &rule, &why));
    // The set value holds %53, the letter S, so bit 62 arrives as "TSaldo". The unset of bit 12 is
    // harmless on a decline, which does not carry that bit anyway.
    const hostsim::Answer d = hostsim::BuildAnswer(request, frame, rule, &reference);
    EXPECT_EQ(d.message.fields.at(39), "51");
    for (int bit : {12, 38, 127}) EXPECT_EQ(d.message.fields.count(bit), 0u) << bit;
    EXPECT_EQ(d.message.fields.at(62), "TSaldo");
    // A decline takes no number from the counter, so the next approval would still follow directly
    // on 42.
    EXPECT_EQ(reference, 42u);

    // An answer of another MTI keeps what was built for the request (its bits 11 and 42 echoed).
    ASSERT_TRUE(hostsim::ParseRule("0200 approve mti=9010", &rule, &why)) << why;
    // The mti option replaces the MTI that would otherwise be the request's plus 10, here "0210".
    EXPECT_EQ(rule.answerMti, "9010");
    const hostsim::Answer w = hostsim::BuildAnswer(request, frame, rule, &reference);
    EXPECT_EQ(w.message.mti, "9010");
    for (int bit : {11, 42}) EXPECT_EQ(w.message.fields.at(bit), request.fields.at(bit)) << bit;
    EXPECT_EQ(w.message.fields.at(39), "00");
    // The replacement must itself be four digits.
    for (const char* bad : {"0200 approve mti=210", "0200 approve mti=02x0"})
        EXPECT_FALSE(hostsim::ParseRule(bad, &rule, &why)) << bad;
}

TEST(HostSimScript, RulesAreTriedInOrderAndSpentByTheirUses)
{
    hostsim::Script script;
    std::string why;
    // Rule order is part of the test: for 0200 the narrow rule with proc stands before the general
    // one, which would otherwise take its requests.
    for (const char* rule : {"0800 approve times=1", "0800 silent times=1", "0200 decline 05 proc=003800",
                             "0200 late 2500", "0400 twice", "9300 approve scramble", "0420 approve kind=127"})
        ASSERT_TRUE(script.AddRule(rule, &why)) << why;
    // The default is written without an MTI, as it applies to whatever no usable rule matches.
    ASSERT_TRUE(script.SetDefault("decline 96", &why)) << why;
    hostsim::Frame plain;
    plain.routing = "00000001";

    // The steps depend on each other, because a rule with times=1 is used up by its first match.
    // The first 0800 is approved, the second meets the silent rule, and the third finds both spent
    // and gets code 96. Do not reorder them.
    struct Step { std::string mti; std::string proc; bool silent; std::string code; int delay; int copies; uint8_t kind; } steps[] = {
        {"0800", "", false, "00", 0, 1, 0},
        {"0800", "", true, "", 0, 0, 0},
        {"0800", "", false, "96", 0, 1, 0},      // both 0800 rules spent: the default
        {"0200", "003800", false, "05", 0, 1, 0},
        {"0200", "003000", false, "00", 2500, 1, 0},
        {"0400", "003000", false, "00", 0, 2, 0},
        {"9300", "003000", false, "00", 0, 1, 0x80},
        {"0420", "003000", false, "00", 0, 1, 127},
        {"0100", "003000", false, "96", 0, 1, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.mti + " " + s.proc);
        IsoMessage request = Request(s.mti);
        // An empty proc leaves bit 3 as Request sets it, "003000".
        if (!s.proc.empty()) request.fields[3] = s.proc;
        const hostsim::Decision d = script.Decide(request, plain);
        EXPECT_EQ(d.silent, s.silent);
        // A silent decision has no answer whose fields could be checked.
        if (s.silent) continue;
        EXPECT_EQ(d.answer.message.fields.at(39), s.code);
        EXPECT_EQ(d.answer.delayMs, s.delay);
        EXPECT_EQ(d.answer.copies, s.copies);
        EXPECT_EQ(d.answer.kind, s.kind);
    }
    // An answer follows the request's scrambling unless its rule says otherwise.
    hostsim::Frame scrambled = plain;
    // In the kind byte 0x80 is the scrambling flag and the low bits hold the kind. The default
    // rule says nothing about scrambling, so the answer repeats the flag.
    scrambled.kind = 0x80;
    EXPECT_EQ(script.Decide(Request("0100"), scrambled).answer.kind, 0x80);
    // A confirmation (kind 1) is left unanswered unless a rule names it.
    hostsim::Frame confirmation = plain;
    // 0x81 is kind 1 with the scrambling flag, so the confirmation has to be recognised with the
    // flag set.
    confirmation.kind = 0x81;
    const hostsim::Decision quiet = script.Decide(Request("0202"), confirmation);
    EXPECT_TRUE(quiet.silent);
    // The default rule would have declined with 96; the confirmation check comes before it and
    // gives its own name in place of a rule.
    EXPECT_EQ(quiet.rule, "confirmation");
    ASSERT_TRUE(script.AddRule("0202 approve", &why)) << why;
    const hostsim::Decision answered = script.Decide(Request("0202"), confirmation);
    EXPECT_FALSE(answered.silent);
    // Once a rule names the MTI, the answer keeps both the kind and the flag of the request.
    EXPECT_EQ(answered.answer.kind, 0x81);
}

TEST(HostSimScript, AProbeRuleAsksAboutTheTransactionOfTheRequest)
{
    hostsim::Script script;
    std::string why;
    // Three forms of probe: after an answer with its own delay, without a value, and together with
    // a silent rule.
    for (const char* rule : {"0200 approve late=100 probe=250", "0420 approve probe", "9300 silent probe=40"})
        ASSERT_TRUE(script.AddRule(rule, &why)) << why;
    hostsim::Frame frame;
    frame.routing = "00000002";

    // After the answer's own delay.
    IsoMessage sale = Request("0200");
    // Request leaves bit 13 out; the probe needs a date for the transaction and takes it from
    // here.
    sale.fields[13] = "0305";
    const hostsim::Decision d = script.Decide(sale, frame);
    ASSERT_TRUE(d.probe);
    const IsoMessage& p = d.probeMessage.message;
    EXPECT_EQ(p.mti, "0600");
    EXPECT_EQ(p.header, "");
    // The number of the transaction asked about travels in bit 125, because bit 11 holds the
    // probe's own number, counted from 1.
    EXPECT_EQ(p.fields.at(125), sale.fields.at(11));
    EXPECT_EQ(p.fields.at(13), sale.fields.at(13));
    EXPECT_EQ(p.fields.at(42), sale.fields.at(42));
    EXPECT_EQ(p.fields.at(41), sale.fields.at(41));
    EXPECT_EQ(p.fields.at(11), "000001");
    // The two delays add up: late=100 and probe=250 make 350.
    EXPECT_EQ(d.probeMessage.delayMs, 350);
    EXPECT_EQ(d.probeMessage.kind, 0);
    // The routing is the six-digit number of the transaction, widened to eight digits with zeros.
    EXPECT_EQ(d.probeMessage.routing, "00" + sale.fields.at(11));
    std::string wire;
    EXPECT_TRUE(hostsim::BuildIso(p, &wire, &why)) << why;

    // A reversal: the original of bit 90.
    IsoMessage reversal = Request("0420");
    // The parts are 4 + 6 + 4 + 6 + 22 = 42 characters, the fixed width of bit 90. The probe takes
    // the number 000321 and the date 0304 from here instead of the reversal's own bit 11.
    reversal.fields[90] = "0200" "000321" "0304" "101010" + std::string(22, '0');
    const hostsim::Decision r = script.Decide(reversal, frame);
    ASSERT_TRUE(r.probe);
    EXPECT_EQ(r.probeMessage.message.fields.at(125), "000321");
    EXPECT_EQ(r.probeMessage.message.fields.at(13), "0304");
    // The probe number runs on across rules: this is the script's second probe.
    EXPECT_EQ(r.probeMessage.message.fields.at(11), "000002");
    // A silent rule probes all the same.
    const hostsim::Decision s = script.Decide(Request("9300"), frame);
    EXPECT_TRUE(s.silent);
    EXPECT_TRUE(s.probe);
    // With no answer to wait for, the probe's own delay stands alone.
    EXPECT_EQ(s.probeMessage.delayMs, 40);
    EXPECT_FALSE(script.Decide(Request("0100"), frame).probe);

    hostsim::ProbeTarget t;
    // A target given by hand is separated by colons: the 15 characters of bit 42, the transaction
    // number, the date, then optionally the terminal and the host reference.
    ASSERT_TRUE(hostsim::ParseProbeTarget("123456789012345:4711:0305:TERM0001", &t, &why)) << why;
    const hostsim::Answer byHand = hostsim::BuildProbe(t, nullptr);
    // The number is widened to eight digits for the routing, while bit 125 keeps it as typed.
    EXPECT_EQ(byHand.routing, "00004711");
    EXPECT_EQ(byHand.message.fields.at(125), "4711");
    EXPECT_EQ(byHand.message.fields.count(127), 0u);
    // With the host reference the answer gave (the terminal left empty): bit 127 carries it.
    ASSERT_TRUE(hostsim::ParseProbeTarget("123456789012345:160002:1216::000000002", &t, &why)) << why;
    const hostsim::Answer withReference = hostsim::BuildProbe(t, nullptr);
    EXPECT_EQ(withReference.message.fields.at(127), "000000002");
    EXPECT_EQ(withReference.message.fields.at(125), "160002");
    EXPECT_EQ(withReference.message.fields.at(13), "1216");
    // An empty terminal leaves bit 41 out altogether instead of sending blanks.
    EXPECT_EQ(withReference.message.fields.count(41), 0u);
    // In turn: a short first part, a letter in the number, a three-digit date, a number of ten
    // digits, no date, then a reference that is empty, not numeric or ten digits long, and one
    // part too many.
    for (const char* bad : {"12345:1:0305", "123456789012345:x1:0305", "123456789012345:1:305",
                            "123456789012345:1234567890:0305", "123456789012345:1",
                            "123456789012345:1:0305::", "123456789012345:1:0305::12a", "123456789012345:1:0305::1234567890",
                            "123456789012345:1:0305:T:1:2"})
        EXPECT_FALSE(hostsim::ParseProbeTarget(bad, &t, &why)) << bad;
    // A null rule is passed because the bad value must be refused before there is anything to
    // store.
    EXPECT_FALSE(hostsim::ParseRule("0200 approve probe=x", nullptr, &why));
}

// probe-ref: the probe carries the host reference the answer gave (bit 127); without it, none.
TEST(HostSimScript, AProbeRuleCanCarryTheAnswersHostReference)
{
    hostsim::Script script;
    std::string why;
    // The first rule is spent after one use, so two equal requests meet the two forms in turn and
    // differ in nothing but the option.
    for (const char* rule : {"0200 approve probe probe-ref times=1", "0200 approve probe"})
        ASSERT_TRUE(script.AddRule(rule, &why)) << why;
    hostsim::Frame frame;
    frame.routing = "00000002";
    const hostsim::Decision with = script.Decide(Request("0200"), frame);
    ASSERT_TRUE(with.probe);
    ASSERT_EQ(with.answer.message.fields.count(127), 1u);
    // Compared with the answer of the same decision, since the reference is assigned while the
    // answer is built and is not known beforehand.
    EXPECT_EQ(with.probeMessage.message.fields.at(127), with.answer.message.fields.at(127));
    std::string wire;
    EXPECT_TRUE(hostsim::BuildIso(with.probeMessage.message, &wire, &why)) << why;
    const hostsim::Decision without = script.Decide(Request("0200"), frame);
    ASSERT_TRUE(without.probe);
    EXPECT_EQ(without.probeMessage.message.fields.count(127), 0u);
    // The option is a bare word, so giving it a value is an error.
    EXPECT_FALSE(hostsim::ParseRule("0200 approve probe-ref=1", nullptr, &why));
}

TEST(HostSimScript, ScriptFileSkipsCommentsAndNamesTheBadLine)
{
    const std::string dir = nvtest::MakeScratchDir("hostsim");
    ASSERT_FALSE(dir.empty());
    // Holds what the loader has to pass over: a comment, an empty line, leading blanks and a
    // carriage return before the line end. Two rules remain.
    ASSERT_TRUE(nvtest::WriteFile(dir + "/good", "# answers\n\n0800 approve\n  0200 decline 05\r\n"));
    ASSERT_TRUE(nvtest::WriteFile(dir + "/bad", "0800 approve\n0200 shout\n"));
    hostsim::Script script;
    std::string why;
    EXPECT_TRUE(script.LoadFile(dir + "/good", &why)) << why;
    EXPECT_EQ(script.RuleCount(), 2u);
    EXPECT_FALSE(script.LoadFile(dir + "/bad", &why));
    // The line number counts from 1, and the text after it is the reason ParseRule gives.
    EXPECT_NE(why.find("/bad:2: rule \"0200 shout\": unknown action shout"), std::string::npos) << why;
    EXPECT_FALSE(script.LoadFile(dir + "/missing", &why));
    nvtest::RemoveTree(dir);
}

TEST(HostSimScript, TablesAnswerTheSignOnAndHandOutTheBlocksInTurn)
{
    const std::string dir = nvtest::MakeScratchDir("hostsim");
    ASSERT_FALSE(dir.empty());
    // The first line is the version; after it come entries of a two-digit code and a value in
    // percent notation, and a line of two dashes starts the next block. The comment line is not
    // part of any block.
    ASSERT_TRUE(nvtest::WriteFile(dir + "/tables", "V000000002\n# first block\n01 T%20T\n04 01ACQ\n--\n30 SENHA\n"));
    ASSERT_TRUE(nvtest::WriteFile(dir + "/bad", "V000000002\nxx DATA\n"));
    hostsim::TableSet tables;
    std::string why;
    ASSERT_TRUE(hostsim::LoadTableFile(dir + "/tables", &tables, &why)) << why;
    ASSERT_EQ(tables.blocks.size(), 2u);
    // Put together from "IN ", the block number 001, the version, then for each entry its code, a
    // three-digit length and the value: 01 003 "T T" and 04 005 "01ACQ". The last block starts
    // with "INF" instead, which marks the end of the series.
    EXPECT_EQ(hostsim::TableBlock(tables, 0), "IN 001V00000000201003T T0400501ACQ");
    EXPECT_EQ(hostsim::TableBlock(tables, 1), "INF002V00000000230005SENHA");
    EXPECT_FALSE(hostsim::LoadTableFile(dir + "/bad", &tables, &why));
    EXPECT_NE(why.find("/bad:2:"), std::string::npos) << why;

    hostsim::Script script;
    // The second argument decides the last letter of the sign-on answer: S when true, N when
    // false, as checked further down.
    script.SetTables(tables, true);
    hostsim::Frame frame;
    frame.routing = "00000001";
    IsoMessage signOn = Request("0800");
    signOn.fields[48] = "LGV000000001 ";
    // The index operator yields an empty string for a missing field, so an answer without bit 48
    // fails the comparison here instead of throwing.
    EXPECT_EQ(script.Decide(signOn, frame).answer.message.fields[48], "LGV000000002S");
    IsoMessage next = Request("0800");
    next.fields[48] = "INA000000001";
    // The same request is put three times: the script itself keeps the place in the series and
    // goes back to the first block after the last.
    EXPECT_EQ(script.Decide(next, frame).answer.message.fields[48], hostsim::TableBlock(tables, 0));
    EXPECT_EQ(script.Decide(next, frame).answer.message.fields[48], hostsim::TableBlock(tables, 1));
    EXPECT_EQ(script.Decide(next, frame).answer.message.fields[48], hostsim::TableBlock(tables, 0));
    script.SetTables(tables, false);
    EXPECT_EQ(script.Decide(signOn, frame).answer.message.fields[48], "LGV000000002N");
    // A declined sign-on carries no tables.
    ASSERT_TRUE(script.AddRule("0800 decline 05", &why));
    // The new rule now matches the sign-on that was approved before, so only the refusal can
    // account for the missing bit 48.
    EXPECT_EQ(script.Decide(signOn, frame).answer.message.fields.count(48), 0u);
    nvtest::RemoveTree(dir);
}

// ----- the program against the host link in this process -------------------------------------

const char kKeyVar[] = "TVHSIMTSKEY";
// Passed to both sides through the environment: the fixture sets it under the name above, which
// the key file also carries, and the program inherits it when it is started.
const char kKeyValue[] = "valor-da-chave-do-simulador-host";

// Runs the module's host link inside the test process and the simulator as a child, both on one
// scratch installation. They agree on keys through the two files under etc and the environment
// variable written in SetUp. A test launches the child, starts the link, exchanges messages, and
// calls Finish for the exit code and the output.
class HostSimProgram : public nvtest::ScratchDirTest {
protected:
    HostSimProgram() : nvtest::ScratchDirTest("hostsim") {}
    void SetUp() override
    {
        nvtest::ScratchDirTest::SetUp();
        // Saved before the base directory is set, so that TearDown can go back to it.
        ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
        ASSERT_EQ(SetBaseDirectory(dir_.c_str()), NV_OK);
        ASSERT_EQ(mkdir("etc", 0700), 0);
        ASSERT_EQ(mkdir("tmp", 0700), 0);
        IpcCipherKeys keys = {};
        std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", kKeyVar);
        // A fixed pattern is enough, as both processes read the material from the same file.
        for (size_t i = 0; i < sizeof keys.keyMaterial; ++i) keys.keyMaterial[i] = uint8_t(i * 13 + 1);
        char text[512];
        ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
        ASSERT_TRUE(nvtest::WriteFile("etc/ipccipher.key", text));
        ScramblerConstants k;
        // The random fill covers the whole structure, so the three members below are set after it.
        // A bool in particular must not be left with an arbitrary byte.
        NV_CryptoRandom(&k, sizeof k);
        k.permuteModulus = 5;
        k.digitPermuteModulus = 3;
        k.hasAuditKey = false;
        ASSERT_EQ(FormatScramblerConstants(k, text, sizeof text), 0);
        ASSERT_TRUE(nvtest::WriteFile("etc/scramblers.key", text));
        setenv(kKeyVar, kKeyValue, 1);
        // The tests share one process, so state left by an earlier one is cleared once the new key
        // files and the variable are in place.
        CemResetForTest();
        ResetCommDriversForTest();
        ResetHostLinkForTest();
    }
    void TearDown() override
    {
        ResetCommDriversForTest();
        ResetHostLinkForTest();
        CemResetForTest();
        unsetenv(kKeyVar);
        ResetBaseDirectoryForTest();
        // Leaves the scratch tree before the base class cleans up after the test.
        EXPECT_EQ(chdir(savedCwd_), 0);
        nvtest::ScratchDirTest::TearDown();
    }

    // Starts the program with the arguments; its standard output comes through out_ (and with
    // errors its standard error through err_).
    void Launch(const std::vector<std::string>& extra, bool errors = false)
    {
        std::vector<std::string> args = {"tarvo_host_sim", "--base", dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers refer into the strings of args, which must not change or grow from here
        // until execv.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2] = {-1, -1};
        // An assertion in a helper leaves only the helper. If it fails, pid_ stays at -1 or keeps
        // the failed result, and the destructor does not signal anything.
        ASSERT_EQ(pipe(out), 0);
        if (errors) {
            ASSERT_EQ(pipe(err), 0);
        }
        fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(out[1], 1);
            // Once duplicated, the original ends are closed; a spare write end would keep the pipe
            // open, and the reader would not see its end.
            close(out[0]);
            close(out[1]);
            if (errors) {
                dup2(err[1], 2);
                close(err[0]);
                close(err[1]);
            }
            execv(TARVO_HOST_SIM_PATH, argv.data());
            // Reached only when execv fails. Unlike exit, it does not run the handlers or flush
            // the buffers copied from the test process; 99 then shows up as the exit code.
            _exit(99);
        }
        // The parent must give up its write end, or the read loop in Finish would wait forever
        // after the child has ended.
        close(out[1]);
        out_ = out[0];
        if (errors) {
            close(err[1]);
            err_ = err[0];
        }
    }
    // Waits for the program: its exit code and everything it printed.
    int Finish(std::string* printed)
    {
        // The output is read to its end before waiting, because a child blocked on a full pipe
        // would never exit.
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        close(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Tells the destructor that the child has been collected; its number may by now belong to
        // another process.
        pid_ = -1;
        *printed = text;
        // A child ended by a signal has no exit code and is reported as -1, which no expected code
        // equals.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Ends a child that is still running when a failed assertion has cut the test short. Killing
    // it first keeps waitpid from waiting for the child's own end.
    ~HostSimProgram() override
    {
        if (err_ >= 0) close(err_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Sends the message through the host link and returns the next answer, parsed.
    IsoMessage Exchange(const IsoMessage& request, const char* routing)
    {
        const std::string wire = Build(request);
        envia_msg_host(0, routing, wire.data(), wire.size());
        return Receive();
    }
    IsoMessage Receive()
    {
        char buf[kRxHostBufferSize];
        const uint16_t n = RecebeMsgHostCfgTimed(buf, sizeof buf, kHostReceiveAudit, 20000);
        // After a timeout the test continues with an empty message, so Parse adds a failure of its
        // own.
        EXPECT_GT(n, 0) << "no answer";
        return Parse(std::string(buf, n));
    }

    char savedCwd_[4096];
    // The value -1 means no child. It must not reach kill, where -1 addresses every process the
    // user may signal, hence the test for a positive number.
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

TEST_F(HostSimProgram, AnswersTheModulesRequestsAsTheRulesSay)
{
    // The program is started before the link exists and has to wait for it. The four frames are
    // the 0800, two 0200 and the 0400, the silent one included, so the run ends by itself.
    Launch({"--network", "12", "--rule", "0800 approve", "--rule", "0200 decline 05 times=1", "--rule", "0200 silent",
            "--rule", "0400 late 200 twice", "--frames", "4", "--duration", "20000"});
    ASSERT_EQ(StartHostCommunication(12, 1), 0);

    IsoMessage a = Exchange(Request("0800"), "00000001");
    EXPECT_EQ(a.header, std::string("\x00\x00\x50", 3));
    EXPECT_EQ(a.mti, "0810");
    EXPECT_EQ(a.fields.at(39), "00");
    EXPECT_EQ(a.fields.at(11), "000123");
    // The first approval of a run carries reference 1.
    EXPECT_EQ(a.fields.at(127), "000000001");

    a = Exchange(Request("0200"), "00000001");
    EXPECT_EQ(a.mti, "0210");
    EXPECT_EQ(a.fields.at(39), "05");

    // The second 0200 meets the silent rule: the next answer is the 0400's, twice.
    std::string wire = Build(Request("0200"));
    // Sent without Exchange, which would wait for an answer that the silent rule does not give.
    envia_msg_host(0, "00000001", wire.data(), wire.size());
    IsoMessage reversal = Request("0400");
    reversal.fields[90] = std::string(42, '0');
    wire = Build(reversal);
    envia_msg_host(0, "00000001", wire.data(), wire.size());
    // Both copies come from one request, so nothing is sent between the two receives.
    for (int copy = 0; copy < 2; ++copy) {
        a = Receive();
        EXPECT_EQ(a.mti, "0410") << copy;
        EXPECT_EQ(a.fields.at(90), std::string(42, '0'));
    }

    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    // The frame line is cut off before its length, and the bit list starts again in a separate
    // piece, so the test does not depend on the number of bytes. Bit 1 is absent from the list
    // because it is no field.
    const char* expectedLines[] = {
        "ready network=12 receive=Tarvo/Drivers/TX-c send=Tarvo/Drivers/RX-c\n",
        "frame kind=0 scrambled=no routing=\"00000001\" length=",
        " mti=0800 fields=3,4,7,11,35,41,42,61,123\n",
        "answer mti=0810 code=00 kind=0 scrambled=no delay=0 copies=1 rule=\"0800 approve\"\n",
        "answer mti=0210 code=05 kind=0 scrambled=no delay=0 copies=1 rule=\"0200 decline 05 times=1\"\n",
        "silent mti=0200 rule=\"0200 silent\"\n",
        "answer mti=0410 code=00 kind=0 scrambled=no delay=200 copies=2 rule=\"0400 late 200 twice\"\n",
        "control 4096 received\n",
    };
    for (const char* line : expectedLines) EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    size_t sent = 0;
    for (size_t p = printed.find("sent mti="); p != std::string::npos; p = printed.find("sent mti=", p + 1)) ++sent;
    // One each for 0810 and 0210 and two copies of 0410; the silent request adds none.
    EXPECT_EQ(sent, 4u);
}

// The module stops and starts again while the simulator runs: its new queue has the old name, and
// the next answer still reaches it (the simulator opens the queue again instead of dropping it).
TEST_F(HostSimProgram, AModuleRestartedUnderTheSimulatorGetsItsNextAnswer)
{
    // One frame before the restarts and one after each of the two make three.
    Launch({"--network", "12", "--approve", "--frames", "3", "--duration", "30000"});
    ASSERT_EQ(StartHostCommunication(12, 1), 0);
    EXPECT_EQ(Exchange(Request("0800"), "00000001").mti, "0810");
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        StopHostCommunication(12);
        // Both resets come between stop and start, so the link begins anew as in a freshly started
        // module.
        ResetCommDriversForTest();
        ResetHostLinkForTest();
        ASSERT_EQ(StartHostCommunication(12, 1), 0);
        EXPECT_EQ(Exchange(Request("0200"), "00000001").mti, "0210");
    }
    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    // An answer sent to the old queue would be reported as discarded.
    EXPECT_EQ(printed.find("discarded"), std::string::npos) << printed;
    size_t sent = 0;
    for (size_t p = printed.find("sent mti="); p != std::string::npos; p = printed.find("sent mti=", p + 1)) ++sent;
    EXPECT_EQ(sent, 3u) << printed;
}

// --until ends the run at the first request of its MTI, once that request's answer went out; the
// requests before it do not end it, and without one the duration ends the run with exit 2.
TEST_F(HostSimProgram, UntilEndsAfterTheNamedRequestAndItsAnswer)
{
    Launch({"--network", "12", "--approve", "--until", "0200", "--duration", "30000"});
    ASSERT_EQ(StartHostCommunication(12, 1), 0);
    // Passes by without ending the run, since its MTI is not the one named.
    EXPECT_EQ(Exchange(Request("0800"), "00000001").mti, "0810");
    EXPECT_EQ(Exchange(Request("0200"), "00000001").mti, "0210");
    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    EXPECT_NE(printed.find(" mti=0200 "), std::string::npos) << printed;
    // The answer has to be sent before the program ends, not just decided.
    EXPECT_NE(printed.find("sent mti=0210 "), std::string::npos) << printed;

    // The second run gets a new link, so nothing of the first can reach it.
    StopHostCommunication(12);
    ResetCommDriversForTest();
    ResetHostLinkForTest();
    // No 0202 is sent, so the limit of 1500 ends this run, with exit 2 even though a request was
    // answered.
    Launch({"--network", "12", "--approve", "--until", "0202", "--duration", "1500"});
    ASSERT_EQ(StartHostCommunication(12, 1), 0);
    EXPECT_EQ(Exchange(Request("0800"), "00000001").mti, "0810");
    EXPECT_EQ(Finish(&printed), 2) << printed;
}

// --quiet answers as before but prints only the ready line: no line per frame, answer or send.
TEST_F(HostSimProgram, QuietAnswersWithoutALinePerFrame)
{
    Launch({"--network", "12", "--approve", "--quiet", "--frames", "2", "--duration", "20000"});
    ASSERT_EQ(StartHostCommunication(12, 1), 0);
    EXPECT_EQ(Exchange(Request("0800"), "00000001").mti, "0810");
    EXPECT_EQ(Exchange(Request("0200"), "00000001").fields.at(39), "00");
    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    // The whole output is compared, not searched, so one extra line of any kind fails the test.
    EXPECT_EQ(printed, "ready network=12 receive=Tarvo/Drivers/TX-c send=Tarvo/Drivers/RX-c\n");
}

// Frames enciphered with another key: the simulator says so instead of a parse error.
TEST_F(HostSimProgram, AFrameOfAnotherKeySaysTheKeysDiffer)
{
    Launch({"--network", "12", "--approve", "--frames", "1", "--duration", "20000"});
    // Changed after the launch: the child has already inherited the first value, and the reset
    // makes this process use the new one. Setting it before Launch would give both the same key.
    setenv(kKeyVar, "um-valor-de-chave-que-o-simulador-nao-tem", 1);
    CemResetForTest();
    ASSERT_EQ(StartHostCommunication(12, 1), 0);
    const std::string wire = Build(Request("0800"));
    // Only sent: the simulator cannot read the frame, so there is no answer to wait for. The frame
    // still counts towards --frames, which is why the run ends with 0.
    envia_msg_host(0, "00000001", wire.data(), wire.size());
    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    EXPECT_NE(printed.find("discarded keys differ: "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("answer mti="), std::string::npos) << printed;
}

TEST_F(HostSimProgram, BankLayoutPrintsTheRequestFieldByFieldWithCardDataMasked)
{
    Launch({"--network", "21", "--layout", "bank", "--approve", "--frames", "1", "--duration", "20000"});
    ASSERT_EQ(StartHostCommunication(21, 1), 0);
    // Built by hand because Request adds a header, which this layout does not have.
    IsoMessage sale;
    sale.mti = "0200";
    sale.fields[3] = "003000";
    sale.fields[11] = "000123";
    sale.fields[35] = "5500000000000004=2912";
    sale.fields[52] = "0123456789ABCDEF";
    sale.fields[122] = "123";
    std::string wire, why;
    ASSERT_TRUE(hostsim::BuildIso(sale, &wire, &why, hostsim::Layout::Bank)) << why;
    envia_msg_host(0, "00000123", wire.data(), wire.size());
    char buf[kRxHostBufferSize];
    // Received here and not through Receive, which parses with the L0503 table.
    const uint16_t n = RecebeMsgHostCfgTimed(buf, sizeof buf, kHostReceiveAudit, 20000);
    ASSERT_GT(n, 0) << "no answer";
    IsoMessage answer;
    ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(buf), n, &answer, &why, hostsim::Layout::Bank)) << why;
    EXPECT_EQ(answer.header, "");
    EXPECT_EQ(answer.mti, "0210");
    EXPECT_EQ(answer.fields.at(39), "00");
    EXPECT_EQ(answer.fields.at(11), "000123");

    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    // The mask keeps the length: 21 asterisks for the track, 16 for the PIN block and 3 for bit
    // 122. Bit 3 is printed in clear.
    const char* expectedLines[] = {
        " mti=0200 fields=3,11,35,52,122\n",
        "  field 3 \"003000\"\n",
        "  field 35 \"*********************\"\n",
        "  field 52 \"****************\"\n",
        "  field 122 \"***\"\n",
    };
    for (const char* line : expectedLines) EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    // Searches the complete output, so the number may not appear in the frame or answer lines
    // either.
    EXPECT_EQ(printed.find("5500000000000004"), std::string::npos) << printed;
}

// The bank layout answers its company's sign-on (bit 70 "001") with the bit 62 the module needs
// (a 32-character session key and "00", no changed tables), never printing the key; a rule of the
// command line that answers the sign-on comes first, and another 0800 gets no bit 62.
TEST_F(HostSimProgram, BankLayoutSignOnCarriesASessionKeyUnlessARuleAnswersIt)
{
    Launch({"--network", "21", "--layout", "bank", "--rule", "0800 approve match=70:001 times=1 set=62:OWN",
            "--approve", "--frames", "3", "--duration", "20000"});
    ASSERT_EQ(StartHostCommunication(21, 1), 0);
    // Sends an 0800 with the given bit 70 and returns the answer parsed in the bank layout; the
    // three calls make up the three frames of the run.
    auto signOn = [&](const char* code70) {
        IsoMessage m;
        m.mti = "0800";
        m.fields[7] = "0102030405";
        m.fields[11] = "000001";
        m.fields[70] = code70;
        std::string wire, why;
        EXPECT_TRUE(hostsim::BuildIso(m, &wire, &why, hostsim::Layout::Bank)) << why;
        envia_msg_host(0, "00000001", wire.data(), wire.size());
        char buf[kRxHostBufferSize];
        const uint16_t n = RecebeMsgHostCfgTimed(buf, sizeof buf, kHostReceiveAudit, 20000);
        IsoMessage answer;
        EXPECT_GT(n, 0) << "no answer";
        EXPECT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(buf), n, &answer, &why, hostsim::Layout::Bank))
            << why;
        return answer;
    };
    // The command line rule matches first and, with times=1, is spent by it.
    const IsoMessage first = signOn("001");
    EXPECT_EQ(first.fields.at(62), "OWN");
    // The same request again now falls to the built-in sign-on, although --approve would match it
    // too; a plain approval would have no bit 62.
    const IsoMessage second = signOn("001");
    ASSERT_EQ(second.fields.count(62), 1u);
    const std::string key = second.fields.at(62);
    ASSERT_EQ(key.size(), 34u) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
    EXPECT_EQ(key.substr(32), "00");
    const IsoMessage other = signOn("301");
    EXPECT_EQ(other.fields.count(62), 0u);
    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    // Only the 32 characters of the key are searched for, as the two zeros after them could appear
    // anywhere.
    EXPECT_EQ(printed.find(key.substr(0, 32)), std::string::npos) << printed;
}

TEST_F(HostSimProgram, UsageErrorsAndAMissingModule)
{
    // Exit code 1 stands for a command line or script that cannot be used, 2 for a module queue
    // that did not open in time. 65536 is the first number past 16 bits.
    struct Case { std::vector<std::string> args; int code; const char* error; } cases[] = {
        {{"--bogus"}, 1, "unknown argument --bogus"},
        {{"--rule", "0800 approve"}, 1, "--network is required"},
        {{"--network", "65536"}, 1, "--network needs a number"},
        {{"--network", "3", "--rule", "0800 shout"}, 1, "unknown action shout"},
        {{"--network", "3", "--script", "missing.txt"}, 1, "cannot read"},
        {{"--network", "3", "--open-timeout", "200"}, 2, "did not appear"},
        {{"--network", "3", "--layout", "L0502"}, 1, "--layout needs L0503 or bank"},
        {{"--network", "3", "--until", "202"}, 1, "--until needs an MTI of 4 digits"},
        {{"--network", "3", "--until", "02x2"}, 1, "--until needs an MTI of 4 digits"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"tarvo_host_sim", "--base", dir_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            // The standard output is thrown away so that the single pipe carries the error text
            // alone.
            dup2(null, 1);
            dup2(err[1], 2);
            close(err[0]);
            execv(TARVO_HOST_SIM_PATH, argv.data());
            _exit(99);
        }
        close(err[1]);
        std::string text;
        char buf[1024];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        close(err[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Without a normal exit there is no code to compare, so the test stops here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args[0];
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
}

// --duration bounds the whole run: with no module to open, the run still ends once the duration
// is over, not after the (much longer) wait for the module's queue.
// With no module running the simulator says within a few seconds which queue it waits for and
// what to start. A stop signal while it waits for something (the module's queue, the request of
// --until) is said as an interrupt, with its own exit code; serving without an end of its own, a
// stop ends it as done.
TEST_F(HostSimProgram, SaysWhatItWaitsForAndReportsAnInterruptedWait)
{
    // The full text is spelled out because the errors are compared whole further down; the scratch
    // directory is part of it.
    const std::string notice =
        "tarvo_host_sim: waiting for the module: its host queue Tarvo/Drivers/RX-c is not open yet; start the module "
        "program of id 12 on the installation " + dir_ +
        ", the tree's environment loaded, and the core (tarvo_core_sim) for it: the module opens its host link once "
        "its core is there\n";
    // Each case gives the signal, the exit code and the complete error output. Code 4 is a wait
    // cut short; 0 goes with the case that has nothing to wait for. The two cases without a module
    // also expect the notice, the others must not print it.
    struct Case {
        const char* name;
        bool moduleThere;
        std::vector<std::string> args;
        int sig;
        int code;
        std::string errors;
    } const cases[] = {
        {"no module, Ctrl-C", false, {}, SIGINT, 4,
         notice + "tarvo_host_sim: interrupted (SIGINT) while waiting for the module's host queue Tarvo/Drivers/RX-c\n"},
        {"no module, stopped", false, {}, SIGTERM, 4,
         notice + "tarvo_host_sim: interrupted (SIGTERM) while waiting for the module's host queue Tarvo/Drivers/RX-c\n"},
        {"--until not reached", true, {"--until", "0202"}, SIGINT, 4,
         "tarvo_host_sim: interrupted (SIGINT) while waiting for a request 0202\n"},
        {"--frames not reached", true, {"--frames", "2"}, SIGTERM, 4,
         "tarvo_host_sim: interrupted (SIGTERM) while waiting for request frames (0 of 2 handled)\n"},
        {"serving without an end", true, {}, SIGINT, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The long limit keeps the wait for the queue from running out before the signal is sent.
        std::vector<std::string> args = {"--network", "12", "--open-timeout", "120000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Launch(args, true);
        if (c.moduleThere) {
            ASSERT_EQ(StartHostCommunication(12, 1), 0);
        }
        std::string printed, errors;
        // The signal may go out only after the program has said where it stands: ready when there
        // is a module, the notice when there is none. Sent earlier, it would meet the start of the
        // program and not the wait under test.
        if (c.moduleThere) EXPECT_TRUE(nvtest::ReadPipeUntil(out_, &printed, "ready network=12", 60000)) << printed;
        else EXPECT_TRUE(nvtest::ReadPipeUntil(err_, &errors, notice, 60000)) << errors;
        ASSERT_EQ(kill(pid_, c.sig), 0);
        std::string rest;
        // Only what ReadPipeUntil has not taken yet arrives here, so a failure prints both parts.
        EXPECT_EQ(Finish(&rest), c.code) << printed << rest;
        char buf[1024];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0) errors.append(buf, size_t(n));
        close(err_);
        // Marks the descriptor as closed, or the destructor would close the number a second time.
        err_ = -1;
        EXPECT_EQ(errors, c.errors);
        // Gives the next round a link of its own instead of the one started in this round.
        ResetCommDriversForTest();
        ResetHostLinkForTest();
    }
}

TEST_F(HostSimProgram, DurationBoundsTheWaitForAModuleThatNeverComes)
{
    // Taken before the launch, so the measured time includes the program's whole run and cannot
    // come out shorter than its duration.
    const auto started = std::chrono::steady_clock::now();
    Launch({"--network", "3", "--open-timeout", "120000", "--duration", "2000"});
    std::string printed;
    EXPECT_EQ(Finish(&printed), 2) << printed;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(took.count(), 2000) << "the duration ends the run, nothing earlier";
    // The bound lies well above the duration of 2000, to allow for a slow machine, and well below
    // the 120000 of --open-timeout, so it tells which of the two limits ended the run.
    EXPECT_LT(took.count(), 60000) << "the run waited for the module's queue past its duration";
    EXPECT_EQ(printed.find("ready "), std::string::npos) << printed;
}

}  // namespace

namespace {

// The bank layout: no header, its own field table; a sale as the bank module sends it.
TEST(HostSimBankLayout, ParsesTheBankModulesSaleAndRefusesWhatItDoesNotDefine)
{
    using hostsim::Layout;
    // A selection of bits, several of which differ from L0503: bit 2 takes 19 characters instead
    // of 24, bit 48 takes 17 instead of 999.
    struct Def {
        int bit;
        hostsim::FieldKind kind;
        int max;
    } defs[] = {{2, hostsim::FieldKind::LLVar, 19},   {35, hostsim::FieldKind::LLVar, 37},
                {45, hostsim::FieldKind::LLVar, 76},  {48, hostsim::FieldKind::LLLVar, 17},
                {52, hostsim::FieldKind::Fixed, 64},  {53, hostsim::FieldKind::Fixed, 16},
                {61, hostsim::FieldKind::LLLVar, 32}, {127, hostsim::FieldKind::LLLVar, 11}};
    for (const Def& d : defs) {
        const hostsim::FieldDef f = hostsim::FieldDefinition(d.bit, Layout::Bank);
        EXPECT_EQ(f.kind, d.kind) << d.bit;
        EXPECT_EQ(f.max, d.max) << d.bit;
    }
    EXPECT_EQ(hostsim::FieldDefinition(5, Layout::Bank).bit, 0);
    EXPECT_EQ(hostsim::FieldDefinition(5).bit, 5) << "L0503 defines every bit";

    // Bits 1, 3, 4, 7, 11, 12, 13, 22, 32, 35, 41, 42, 49, 52, 63.
    const std::string wire = std::string("0200") + "B238040120C09002" + "0000000000000000" + "003000" +
                             "000000001000" + "1214101112" + "000123" + "101112" + "1214" + "021" + "0855000000" +
                             "215500000000000004=2912" + "TERM0001" + "000001234567890" + "986" +
                             "0123456789ABCDEF" + "003abc";
    IsoMessage m;
    std::string why;
    ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &m, &why, Layout::Bank))
        << why;
    EXPECT_EQ(m.header, "");
    EXPECT_EQ(m.mti, "0200");
    // The list has no bit 1, although the bitmap sets it. The first half reads B = bits 1, 3 and
    // 4, 2 = bit 7, 3 = bits 11 and 12, and so on.
    EXPECT_EQ(hostsim::BitList(m), "3,4,7,11,12,13,22,32,35,41,42,49,52,63");
    EXPECT_EQ(m.fields[35], "5500000000000004=2912");
    EXPECT_EQ(m.fields[52], "0123456789ABCDEF");
    // A card number of 20 digits fits field 2 of L0503, not of the bank layout.
    const std::string pan = std::string("0200") + "C000000000000000" + "0000000000000000" + "20" + std::string(20, '4');
    IsoMessage other;
    // Only the table differs between the two calls: a prefix of 20 is within 24 but over 19.
    EXPECT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(pan.data()), pan.size(), &other, &why)) << why;
    EXPECT_FALSE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(pan.data()), pan.size(), &other, &why, Layout::Bank));

    // A bank message never has a header: three non-digits are no header but a bad MTI.
    const std::string headed = "ABC" + wire;
    // L0503 would take "ABC" for the header and go on; here "ABC0" is read as the MTI and refused.
    EXPECT_FALSE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(headed.data()), headed.size(), &m, &why, Layout::Bank));
    // Bit 5 set: undefined in the layout.
    std::string bit5 = wire;
    bit5[4] = 'B';
    // Characters 4 and 5 are the first byte of the bitmap. It goes from B2 to BA, which adds 0x08,
    // the mask of bit 5.
    bit5[5] = 'A';
    EXPECT_FALSE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(bit5.data()), bit5.size(), &m, &why, Layout::Bank));
    EXPECT_NE(why.find("bit 5"), std::string::npos) << why;

    // An answer built in the bank layout parses back.
    IsoMessage answer;
    answer.mti = "0210";
    answer.fields[11] = "000123";
    answer.fields[39] = "00";
    answer.fields[127] = "123456789";
    std::string built;
    ASSERT_TRUE(hostsim::BuildIso(answer, &built, &why, Layout::Bank)) << why;
    IsoMessage back;
    ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(built.data()), built.size(), &back, &why, Layout::Bank))
        << why;
    // Equal without any fill: the values have the exact width of their fixed fields, and bit 127
    // is variable.
    EXPECT_EQ(back.fields, answer.fields);
    // Building refuses an undefined bit just as parsing does.
    answer.fields[6] = "1";
    EXPECT_FALSE(hostsim::BuildIso(answer, &built, &why, Layout::Bank));
}

}  // namespace

namespace {

TEST(HostSimBankLayout, ScriptAnswersSignOnsByFieldAndLeavesConfirmationsUnanswered)
{
    hostsim::Script script;
    script.SetLayout(hostsim::Layout::Bank);
    std::string why;
    // The second and third rule share a match: the block goes out once, after which the same
    // request is declined. The catch-all stands last, since it would take every request from the
    // rules after it.
    for (const char* rule : {"0800 approve match=70:001 set=62:KEY", "0800 approve match=70:065 set=62:BLOCK times=1",
                             "0800 decline 05 match=70:065", "9820 approve", "* approve"})
        ASSERT_TRUE(script.AddRule(rule, &why)) << why;
    // A match needs both the bit and the value it is compared with.
    EXPECT_FALSE(hostsim::ParseRule("0800 approve match=70", nullptr, &why));
    hostsim::Frame frame;
    frame.routing = "00000001";
    // The steps run in order against one script, so the second 065 depends on the first having
    // spent its rule.
    struct Step {
        std::string mti;
        std::string bit70;  // empty: none
        bool silent;
        std::string code;
        std::string bit62;  // "-": none
    } steps[] = {
        {"0800", "001", false, "00", "KEY"},
        {"0800", "065", false, "00", "BLOCK"},
        {"0800", "065", false, "05", "-"},  // the block rule is spent
        {"0800", "063", false, "00", "-"},  // no 0800 rule matches: the catch-all
        {"0200", "", false, "00", "-"},     // an approval carries 38 and 127, no receipt
        {"0202", "", true, "", ""},
        {"9202", "", true, "", ""},
        {"9002", "", true, "", ""},
        {"9820", "", false, "00", "-"},     // a rule names it
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mti + " " + s.bit70);
        IsoMessage request = Request(s.mti);
        // Request sets no bit 70, so an empty entry tests a message without it.
        if (!s.bit70.empty()) request.fields[70] = s.bit70;
        const hostsim::Decision d = script.Decide(request, frame);
        EXPECT_EQ(d.silent, s.silent);
        if (s.silent) continue;
        EXPECT_EQ(d.answer.message.fields.at(39), s.code);
        const auto b62 = d.answer.message.fields.find(62);
        // An absent field is turned into "-" so that it can be told from one that is present but
        // empty.
        EXPECT_EQ(b62 == d.answer.message.fields.end() ? std::string("-") : b62->second, s.bit62);
        if (s.mti == "0200") {
            EXPECT_EQ(d.answer.message.fields.count(38), 1u);
            EXPECT_EQ(d.answer.message.fields.count(127), 1u);
        }
    }
    // The L0503 layout still answers a confirmation that a catch-all rule matches.
    hostsim::Script l0503;
    ASSERT_TRUE(l0503.AddRule("* approve", &why)) << why;
    EXPECT_FALSE(l0503.Decide(Request("0202"), frame).silent);
}

// --help lists every option the parser takes, each on a line of its own with its text, and the
// rule actions; each option is taken by the parser (given alone it is refused for its missing
// value or network, never as unknown), and what the help does not list is refused.
TEST(HostSimProgramHelp, ListsEveryOptionTheParserTakes)
{
    for (const char* flag : {"--help", "-h"}) {
        const nvtest::ProgramRun help = nvtest::RunProgram(TARVO_HOST_SIM_PATH, {flag});
        ASSERT_EQ(help.code, 0) << help.err;
        EXPECT_NE(help.out.find("Options may come in any order and apply to the whole run"), std::string::npos)
            << help.out;
        // The wrapper is needed because a fatal failure inside the helper would end the helper
        // alone and let the loop go on.
        for (const simcommon::CommandItem& item : hostsim::HostSimOptions())
            ASSERT_NO_FATAL_FAILURE(nvtest::ExpectHelpLine(help.out, item.name, item.value, item.text));
        for (const char* action : {"\n  approve ", "\n  decline CODE ", "\n  silent ", "\n  late MS ", "\n  twice "})
            EXPECT_NE(help.out.find(action), std::string::npos) << action << help.out;
    }
    // Guards the loops over the table: with an empty one they would pass without checking
    // anything.
    EXPECT_GE(hostsim::HostSimOptions().size(), 20u);
    for (const simcommon::CommandItem& item : hostsim::HostSimOptions()) {
        // The base directory does not exist and no network is given, so no option can start a run;
        // the exit code 1 then comes from the command line itself.
        const nvtest::ProgramRun alone = nvtest::RunProgram(TARVO_HOST_SIM_PATH, {"--base", "/nonexistent/tarvo", item.name});
        EXPECT_EQ(alone.code, 1) << item.name;
        EXPECT_EQ(alone.err.find("unknown argument"), std::string::npos) << item.name << ": " << alone.err;
        EXPECT_EQ(alone.err.find("not handled"), std::string::npos) << item.name << ": " << alone.err;
    }
    // A misspelled option next to a valid network, so the spelling is the only thing to refuse.
    const nvtest::ProgramRun bogus = nvtest::RunProgram(TARVO_HOST_SIM_PATH, {"--network", "5", "--aprove"});
    EXPECT_EQ(bogus.code, 1);
    EXPECT_NE(bogus.err.find("unknown argument --aprove"), std::string::npos) << bogus.err;
}

}  // namespace

// What the module's probe answer says, by its code: the Corvanet modules' meanings (undone "86",
// cancelled "78") and the bank module's (undone "78"), and the codes both share.
TEST(HostSimScript, ProbeAnswerCodesSayWhatBecameOfTheTransaction)
{
    using hostsim::Layout;
    // The same code can differ by layout: 78 is undone for the bank and cancelled for L0503, and
    // 86, undone for L0503, has no meaning of its own for the bank and is reported as the host's
    // answer, like 51.
    const struct {
        const char* code;
        Layout layout;
        const char* starts;
    } cases[] = {
        {"00", Layout::L0503, "approved and confirmed"},
        {"00", Layout::Bank, "approved and confirmed, or cancelled since"},
        {"86", Layout::L0503, "undone"},
        {"78", Layout::Bank, "undone"},
        {"78", Layout::L0503, "cancelled"},
        {"05", Layout::L0503, "undone"},
        {"77", Layout::L0503, "approved, the terminal's confirmation still awaited"},
        {"77", Layout::Bank, "approved, the terminal's confirmation still awaited"},
        {"09", Layout::Bank, "sent to the host"},
        {"80", Layout::L0503, "not in the module's log"},
        {"51", Layout::L0503, "the host's answer"},
        {"86", Layout::Bank, "the host's answer"},
    };
    for (const auto& c : cases) {
        const std::string meaning = hostsim::ProbeAnswerMeaning(c.code, c.layout);
        // Searching backwards from position 0 can only match at the start, so this tests the
        // beginning of the text and leaves its ending free.
        EXPECT_EQ(meaning.rfind(c.starts, 0), 0u) << c.code << " " << (c.layout == Layout::Bank ? "bank" : "L0503") << ": " << meaning;
    }
}
