// The administrative services of transaction code 240 other than the table load: communication
// test, statistics, PIN-pad registration, the two answers given here, the key-injector load and
// the consumer-credit sale.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_tables_fixture.h"
#include "field_builder_sources.h"
#include "module_config.h"
#include "nv_memory.h"
#include "pos_link_recorder.h"
#include "table_load.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

using cardtest::Issuer;
using cardtest::Range;
using cardtest::Request;

// Fixture for driving ObtemParamAdministrativo directly: SetUp lays down one establishment with
// two card ranges and their issuers, Run builds a code 240 request and calls the service, and the
// tests then read the refusal text, the code, the internal code, the transaction context and the
// replies caught in g_posSent. The recorder keeps adding replies until it is cleared, so a test
// that counts them has to clear it between two answers.
class Admin : public cardtest::CardTables {
protected:
    void SetUp() override
    {
        CardTables::SetUp();
        SetPosLinkOps(&corvatest::kKeepingPosLink);
        corvatest::g_posSent.clear();
        // A terminal record of '0' characters leaves its switches off; a test turns one on by
        // writing '1' at its position and calling Apply.
        terminal_ = std::string(kTerminalRecordWidth, '0');
        Apply();
        // Issuer 09 has positions 39 and 26 on, the pair the accepted consumer-credit sales run
        // with; issuer 01 has neither and serves as the refused card. The ranges below tie cards
        // starting 60 to 09 and cards starting 411111 to 01.
        SetIssuers({Issuer("09", {{39, '1'}, {26, '1'}}), Issuer("01", {{43, '1'}})});
        SetRanges({Range("6000000000000000", "6099999999999999", "09"),
                   Range("4111110000000000", "4111119999999999", "01")});
        Entry().acquirerConfig = static_cast<AcquirerConfig*>(NV_MemMallocZero(sizeof(AcquirerConfig)));
        // The sale cases lean on these two values over a block of '0' characters: with "10" at 88,
        // 2 instalments pass and 11 are refused; with 000000100000 at 91, an amount of 5000 passes
        // and 9999999 is refused.
        std::memset(Entry().acquirerConfig->credit, '0', kCreditBlockSize);
        std::memcpy(Entry().acquirerConfig->credit + 88, "10", 2);
        std::memcpy(Entry().acquirerConfig->credit + 91, "000000100000", 12);
    }
    void TearDown() override
    {
        SetPosLinkOps(nullptr);
        CardTables::TearDown();
    }
    // Swaps the entry's terminal table for one built from terminal_. Changing terminal_ alone does
    // not reach the service, so call this after each change; the former table is freed first
    // because the entry holds only one.
    void Apply()
    {
        NV_MemFree(Entry().tables.terminal);
        Entry().tables.terminal = Table({terminal_}, kTerminalRecordWidth);
    }
    int Run(const std::vector<std::string>& fields)
    {
        // The request stays in a member because the services keep positions into it, not copies of
        // the fields. At therefore reads the latest request only, and has to be called before the
        // next Run replaces it.
        request_ = Request(240, fields);
        PutRequest(request_);
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        // 0xEE is none of the internal codes the tests expect, so a service that forgets to set
        // the code cannot pass on a value left by an earlier call.
        internal_ = 0xEE;
        return ObtemParamAdministrativo(request_.data(), request_.size(), text_, code_, &internal_);
    }
    // The request text at a position a service kept.
    std::string At(uint32_t position) const
    {
        if (position < 30 || position >= request_.size()) return "<none>";
        return std::string(reinterpret_cast<const char*>(request_.data()) + position);
    }

    std::string terminal_;
    std::vector<uint8_t> request_;
    char text_[kRefusalTextSize];
    char code_[3];
    uint8_t internal_ = 0;
};

TEST_F(Admin, HostRequestsKeepTheirFields)
{
    ASSERT_EQ(Run({"38", "0", "SERIAL38"}), 1);
    EXPECT_EQ(internal_, 105);
    EXPECT_EQ(At(Context().AdminFieldRefs[kAdminRefPinpadSerial]), "SERIAL38");

    // Clearing the context drops the references of the previous service, so the next checks can
    // only pass on what this request stored.
    ClearTransactionContext();
    ASSERT_EQ(Run({"40", "0", "SERIAL40", "R1", "R2", "R3", "R4", "R5"}), 1);
    EXPECT_EQ(internal_, 107);
    EXPECT_EQ(At(Context().AdminFieldRefs[kAdminRefPinpadSerial]), "SERIAL40");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(At(Context().AdminFieldRefs[kAdminRefRegistration + i]), "R" + std::to_string(i + 1));

    ClearTransactionContext();
    EXPECT_EQ(Run({"39", "0", "ESTATISTICAS"}), 0);
    EXPECT_STREQ(text_, "Estatistica desabilitada");
    EXPECT_STREQ(code_, "F8");
    // Position 69 of the terminal record is the statistics switch: the same service refuses with
    // "Estatistica desabilitada" while it is '0', and with it on goes as far as complaining about
    // the empty data.
    terminal_[69] = '1';
    Apply();
    EXPECT_EQ(Run({"39", "0", ""}), 0);
    EXPECT_STREQ(text_, "Falta dados da estatistica");
    EXPECT_STREQ(code_, "FF");
    // The PIN-pad serial has no field of its own here: it starts 20 characters into the
    // statistics. Both references point into the same field, one at its start and one at start +
    // 20, which is why the second reads just "PINPAD123".
    const std::string stats = std::string(20, 'E') + "PINPAD123";
    ASSERT_EQ(Run({"39", "0", stats}), 1);
    EXPECT_EQ(internal_, 106);
    EXPECT_EQ(At(Context().AdminFieldRefs[kAdminRefStatistics]), stats);
    EXPECT_EQ(At(Context().AdminFieldRefs[kAdminRefPinpadSerial]), "PINPAD123");
}

TEST_F(Admin, KeyInjectorBlockMustHave263Characters)
{
    // One character short, one too many and an empty block: the length must be exactly 263, not
    // merely at least or at most that.
    for (size_t n : {262u, 264u, 0u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Run({"51", "0", std::string(n, 'K')}), 0);
        EXPECT_STREQ(text_, "Dados do injetor invalido");
        EXPECT_STREQ(code_, "FF");
    }
    // 3 + 260 characters make the 263 required. The long run of one letter lets the search for
    // "ZZZZ" below find any fragment of four or more of them, wherever a trace might have cut the
    // block.
    const std::string block = "KB!" + std::string(260, 'Z');
    ASSERT_EQ(Run({"51", "0", block}), 1);
    EXPECT_EQ(internal_, 103);
    EXPECT_EQ(At(Context().KeyInjectorBlockRef), block);
    EXPECT_FALSE(AnythingCaughtHolds("ZZZZ")) << "no key-block character in a trace or audit record";
}

TEST_F(Admin, ConsumerCreditAvailabilityAnswer)
{
    ASSERT_EQ(Run({"49"}), 1);
    EXPECT_EQ(internal_, 240);
    ASSERT_EQ(corvatest::g_posSent.size(), 1u);
    EXPECT_EQ(corvatest::g_posSent[0].size(), 30u) << "Terminal byte 45 off: no items";
    EXPECT_EQ(corvatest::g_posSent[0][2], 0);

    terminal_[45] = '1';
    Apply();
    corvatest::g_posSent.clear();
    ASSERT_EQ(Run({"49"}), 1);
    ASSERT_EQ(corvatest::g_posSent.size(), 1u);
    const std::vector<uint8_t>& r = corvatest::g_posSent[0];
    ASSERT_EQ(r.size(), 100u);
    // Bytes 28 and 29 of the header hold the body length, low byte first: 100 bytes sent less the
    // 30 of the header is 70.
    EXPECT_EQ(LoadLe16(r.data() + 28), 70);
    const std::string v(r.begin() + 30, r.end());
    // The 70 bytes are two items, each a length followed by a letter and its data: 01 covers "X",
    // then the two-byte length 42 00 (66) covers "O" and the rest, 1 + 16 + 2 + 4 + 2 + 40 + 1.
    // The explicit sizes 5 and 2 are needed because both literals contain a NUL, which would
    // otherwise end the string early.
    const std::string expected = std::string("\x01" "X" "\x42\x00" "O", 5) + std::string(16, '0') +
                                 std::string("\x01\x00", 2) + "0001" "00" "Credito Consumidor" + std::string(22, ' ') +
                                 "0";
    EXPECT_EQ(v, expected);
}

TEST_F(Admin, OptionsAnswer)
{
    ASSERT_EQ(Run({"50"}), 1);
    ASSERT_EQ(corvatest::g_posSent.size(), 1u);
    const std::vector<uint8_t>& r = corvatest::g_posSent[0];
    const std::string body(r.begin() + 30, r.end());
    // Length 0x0d is 13: "D" plus the 12 characters of the text. The literal is split because D is
    // also a hexadecimal digit and would be read as part of the escape.
    EXPECT_EQ(body.substr(0, 14), "\x0d" "DTransacao OK");
    EXPECT_EQ(body.substr(14, 4), "\x56" "H00");
    // The "H" item has length 0x56 (86), so with its length byte it takes 87 bytes and the next
    // item starts at 14 + 87 = 101. That one, length 0x10, holds 16 characters and must end the
    // body, as substr runs to the end.
    EXPECT_EQ(body.substr(14 + 87), "\x10" "Q03902007K102021");
    EXPECT_EQ(LoadLe16(r.data() + 28), r.size() - 30);
}

TEST_F(Admin, ConsumerCreditSale)
{
    const std::string card = "6000001234567890=30121010000000000000";
    // Builds a valid sale and overwrites fields by index; "." keeps the default, while an empty
    // string really empties the field. A case thus lists only the fields up to the one it spoils,
    // such as {".", ".", "9"} for index 2.
    auto sale = [&](std::vector<std::string> changes) {
        std::vector<std::string> f = {"99", "10", "1", "1", card, "5000", "1230", "100", "3", "02", "01", "PIN"};
        for (size_t i = 0; i < changes.size(); ++i)
            if (changes[i] != ".") f[i] = changes[i];
        return f;
    };
    ASSERT_EQ(Run(sale({})), 1) << text_;
    EXPECT_EQ(internal_, 160);
    EXPECT_EQ(Context().TrnCode, 160);
    EXPECT_EQ(Module().logRecord[0][30], 160);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Module().logRecord[0]) + 130, 2), "02");
    // "021" marks the card as swiped, since the field holds a track with '='; the keyed card of
    // the next test gives "011". The expiry checked below is the four digits after that '='.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Module().logRecord[0]) + 194, 3), "021");
    EXPECT_STREQ(Context().Expiry, "3012");
    EXPECT_STREQ(Context().PlanCode, "01");

    struct Case {
        std::vector<std::string> changes;
        const char* text;
        const char* code;
    } const cases[] = {
        {{".", ".", "9"}, "Tipo Trn Invalido", "S4"},
        {{".", ".", ".", "9"}, "Tipo Operacao Invalido", "S4"},
        {{".", ".", ".", ".", ""}, "Trilha 2 Invalida", "S4"},
        {{".", ".", ".", ".", ".", ""}, "Valor Invalido", "S4"},
        {{".", ".", ".", ".", ".", "9999999"}, "Valor fora do limite", "S4"},
        {{".", ".", ".", ".", ".", ".", "12301"}, "Data venc. invalida", "S4"},
        {{".", ".", ".", ".", ".", ".", ".", "123456789012"}, "Item invalido", "S4"},
        {{".", ".", ".", ".", ".", ".", ".", ".", "123"}, "Num Vctos inval.", "S4"},
        {{".", ".", ".", ".", ".", ".", ".", ".", ".", "123"}, "Num Parcelas inval.", "S4"},
        {{".", ".", ".", "3", ".", ".", ".", ".", ".", "11"}, "Excede parcela", "S4"},
        {{".", ".", ".", ".", ".", ".", ".", ".", ".", ".", "123"}, "Cod. Plano inval.", "S4"},
        {{".", ".", ".", ".", "4111111111111111=3012101"}, "Vevo nao habilitada", "FF"},
        {{".", "11"}, "Transacao invalida", "FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ClearTransactionContext();
        EXPECT_EQ(Run(sale(c.changes)), 0);
        EXPECT_STREQ(text_, c.text);
        EXPECT_STREQ(code_, c.code);
    }
}

// A keyed card (no '=') is entered "011" and asks the keyed security-code rule of its issuer; an
// issuer that is not a private-label one takes no consumer-credit sale.
TEST_F(Admin, ConsumerCreditSaleOfAKeyedCard)
{
    auto sale = [](const std::string& card, std::vector<std::string> tagged = {}) {
        std::vector<std::string> f = {"99", "10", "1", "1", card, "5000", "1230", "100", "3", "02", "01", "PIN"};
        f.insert(f.end(), tagged.begin(), tagged.end());
        return f;
    };
    const std::string keyed = "6000001234567890";
    ASSERT_EQ(Run(sale(keyed)), 1) << text_;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Module().logRecord[0]) + 194, 3), "011");
    EXPECT_STREQ(Context().SecurityCode, "") << "the issuer asks no keyed security code";

    // Position 46 is the keyed security-code rule: the sale accepted a moment ago is now refused
    // until the optional "CVV:" field follows the fixed ones.
    SetIssuers({Issuer("09", {{39, '1'}, {26, '1'}, {46, '1'}})});
    ClearTransactionContext();
    EXPECT_EQ(Run(sale(keyed)), 0);
    EXPECT_STREQ(text_, "Cartao exige CVC2");
    EXPECT_STREQ(code_, "S2");
    ClearTransactionContext();
    ASSERT_EQ(Run(sale(keyed, {"CVV:123"})), 1) << text_;
    EXPECT_STREQ(Context().SecurityCode, "123");
    // A swiped card follows the swiped rule (position 48), which is off here.
    ClearTransactionContext();
    ASSERT_EQ(Run(sale(keyed + "=30121010000000000000")), 1) << text_;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Module().logRecord[0]) + 194, 3), "021");

    // Only position 39 is dropped from the issuer, with 26 still on, and the swiped sale that
    // passed before is refused.
    SetIssuers({Issuer("09", {{26, '1'}})});
    ClearTransactionContext();
    EXPECT_EQ(Run(sale(keyed + "=30121010000000000000")), 0);
    EXPECT_STREQ(text_, "Vevo nao habilitada");
    EXPECT_STREQ(code_, "FF");
}

// The table-load request: the block switch holds only for an establishment whose tables are all
// loaded; a load under way is left alone; a request parked during the opening is answered.
TEST_F(Admin, TableLoadRequest)
{
    // The block stays on for the whole test. The first request still starts a load because the
    // fixture has no acquirer, ICC or AID counts yet.
    Module().tableLoadBlock = 1;
    ASSERT_EQ(Run({"31"}), 1) << "tables not all loaded: the load goes on";
    EXPECT_EQ(internal_, kLogCodeTableLoad);
    EXPECT_EQ(Context().TrnCode, kLogCodeTableLoad);
    EXPECT_EQ(Module().logRecord[0][kLogOffsetCode], kLogCodeTableLoad);
    EXPECT_EQ(Entry().tableLoadState, kLoadStarting);
    EXPECT_TRUE(corvatest::g_posSent.empty());

    for (const int state : {kLoadStarting, kLoadReceiving}) {
        SCOPED_TRACE(state);
        Entry().tableLoadState = state;
        // A value that a restart would overwrite: ResetTableLoad sets the sequence to "000", so
        // finding "007" afterwards shows that the running load was not touched.
        std::memcpy(Entry().tableSequence, "007", 4);
        EXPECT_EQ(Run({"31"}), 0);
        EXPECT_STREQ(text_, "Carga de Tabelas em andamento");
        EXPECT_STREQ(code_, "FF");
        EXPECT_EQ(Entry().tableLoadState, state);
        EXPECT_STREQ(Entry().tableSequence, "007") << "the running load is not restarted";
    }

    Entry().tableLoadState = 0;
    Entry().tableLoadRequested = 1;
    ASSERT_EQ(Run({"31"}), 1);
    EXPECT_EQ(Entry().tableLoadRequested, 0);
    ASSERT_EQ(corvatest::g_posSent.size(), 1u);
    const std::vector<uint8_t>& r = corvatest::g_posSent[0];
    EXPECT_EQ(r[2], 0);
    // Byte 30 is the item's length and byte 31 its letter "D", so the compared text starts at 31
    // and takes 1 + 9 characters.
    EXPECT_EQ(std::string(r.begin() + 31, r.begin() + 31 + 10), "DCarga ok!");
    EXPECT_EQ(Entry().tableLoadState, 0) << "no new load";

    // With these three counts the six tables are complete and the block takes effect. It wins over
    // the load marked as starting: the answer is "bloqueada", not "em andamento", and the phase is
    // settled to done.
    Entry().tables.acquirerCount = 1;
    Entry().tables.iccCount = 1;
    Entry().tables.aidCount = 1;
    Entry().tableLoadState = kLoadStarting;
    EXPECT_EQ(Run({"31"}), 0);
    EXPECT_STREQ(text_, "Carga de tabelas bloqueada");
    EXPECT_STREQ(code_, "FF");
    EXPECT_EQ(Entry().tableLoadState, kLoadDone);
}

}  // namespace
