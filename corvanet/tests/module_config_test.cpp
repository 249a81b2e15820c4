// Module configuration: switch parsing, company-first lookups, module-wide settings, product
// blocks, company records (good and malformed), two companies with their own overrides, the
// refresh of the acquirer file and of the slow-pass switches, the company scan, pre-dated
// limits, private-label BINs, the issuer check and the refusal of a terminal opening.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "aux_routines.h"
#include "bin_query.h"
#include "config_fixture.h"
#include "installation_refusals.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "server_core.h"

namespace {

using cfgtest::ConfigTree;

// Gives n bytes from offset at as a string of fixed length. NUL bytes inside the field are
// compared too, where a C string comparison would stop at the first one.
std::string Bytes(const uint8_t* p, size_t at, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p) + at, n);
}

// The whole value has to match: "Si", "Simm", "01" and "1 " with its trailing blank are off. A
// null pointer is off as well, and the failure text replaces it because a null char pointer must
// not be streamed.
TEST(Switches, SimInAnyCaseOrExactly1)
{
    struct Case {
        const char* value;
        bool on;
    } cases[] = {
        {"Sim", true}, {"SIM", true}, {"sim", true}, {"sIm", true}, {"1", true},
        {"yes", false}, {"", false}, {"0", false}, {"Si", false}, {"Simm", false}, {"01", false}, {"1 ", false},
        {"Nao", false}, {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSwitchOn(c.value), c.on) << (c.value ? c.value : "(null)");
}

// In the fifth row the escape \000 takes three digits, so the field is seven zeros, a NUL byte and
// 0000001, 15 bytes in all. The NUL refuses it although a 1 follows.
TEST(Switches, HasValueRefusesEmptyZerosBlanksAndZeroBytes)
{
    struct Case {
        std::string field;
        int want;
    } cases[] = {
        {"000000000000001", 1}, {"ABC            ", 1}, {"000000000000000", 0}, {"               ", 0},
        {std::string("0000000\0000000001", 15), 0}, {std::string(15, '\0'), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(HasValue(c.field.data(), c.field.size()), c.want) << c.field;
    // With length 0 the field has no value, even though the pointer stands on a 1.
    EXPECT_EQ(HasValue("1", 0), 0);
}

TEST(CashBack, PatternsAreSplitSkippedAndCapped)
{
    char patterns[kCashBackPatternMax][kCashBackPatternSize];
    EXPECT_EQ(SplitPatternList(kDefaultCashBackBins, patterns, kCashBackPatternMax), 14);
    EXPECT_STREQ(patterns[0], "518759");
    EXPECT_STREQ(patterns[13], "589916");
    // A pattern longer than 15 characters is skipped, never cut (a cut one would match other cards).
    EXPECT_EQ(SplitPatternList("1234567890123456789;;400000-400099;123456789012345", patterns, kCashBackPatternMax), 2);
    // Skipped items leave no gap: the 19-digit item and the empty one take no slot, so the
    // 13-character range lands in slot 0 and the 15-digit pattern, the longest that fits, in slot
    // 1.
    EXPECT_STREQ(patterns[0], "400000-400099");
    EXPECT_STREQ(patterns[1], "123456789012345");
    std::string many;
    // 150 items from 100000 to 100149 are more than the array takes. The first ones are kept in
    // order, so slot 99 holds 100099, and the count returned is the cap, not 150.
    for (int i = 0; i < 150; ++i) many += std::to_string(100000 + i) + ";";
    EXPECT_EQ(SplitPatternList(many.c_str(), patterns, kCashBackPatternMax), kCashBackPatternMax);
    EXPECT_STREQ(patterns[99], "100099");
}

// The integer lookup goes from the company's section to [Geral] and then to the caller's default.
// A malformed company code merely skips the first step there, while CompanyOrGlobalFile returns
// null for one, because the code would become part of a path.
TEST_F(ConfigTree, CompanyFirstThenGlobal)
{
    WriteConfig("config/tarvocfg.ini",
                "[EMP00001]\nBandeiraPadraoHabilitada=3\nAmbienteRecargaPOS=-1\n"
                "[Geral]\nBandeiraPadraoHabilitada=7\nAmbienteRecargaPOS=2\n");
    const char* cfg = "./config/tarvocfg.ini";
    struct Case {
        const char* company;
        const char* key;
        int def;
        int want;
    } cases[] = {
        {"EMP00001", "BandeiraPadraoHabilitada", 0, 3},  // the company's own value
        {"EMP00002", "BandeiraPadraoHabilitada", 0, 7},  // no section: the global one
        {"EMP00001", "AmbienteRecargaPOS", 0, 2},        // -1 counts as absent
        {"EMP00001", "Inexistente", 9, 9},               // neither: the default
        {"../x/abc", "BandeiraPadraoHabilitada", 0, 7},  // not a company code: never a section
        {"EMP0001", "BandeiraPadraoHabilitada", 0, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadCompanyFirstInt(c.company, c.key, "Geral", c.def, cfg), c.want) << c.company << " " << c.key;

    WriteConfig("config/empresas/EMP00001/corvanet.ini", "[Geral]\nX=1\n");
    char buf[300];
    // Starts at -1, so that both answers, 1 for the company's own file and 0 for the global one,
    // are seen to be written.
    int own = -1;
    EXPECT_NE(std::string(CompanyOrGlobalFile(buf, sizeof buf, "EMP00001", "corvanet.ini", &own))
                  .find("config/empresas/EMP00001/corvanet.ini"),
              std::string::npos);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(std::string(CompanyOrGlobalFile(buf, sizeof buf, "EMP00002", "corvanet.ini", &own)), "./config/corvanet.ini");
    EXPECT_EQ(own, 0);
    // Slashes, dots, blanks and any length other than eight are refused. The global file is not
    // offered as a substitute.
    for (const char* bad : {"..%2fabcd", "EMP/0001", "EMP00001x", "", "EMP 0001"})
        EXPECT_EQ(CompanyOrGlobalFile(buf, sizeof buf, bad, "corvanet.ini", &own), nullptr) << bad;
}

TEST_F(ConfigTree, ModuleWideSettingsAndTheirDefaults)
{
    // No configuration file has been written yet, so this load shows the defaults. The 14
    // cash-back patterns are the number the built-in list gives in the test above.
    EXPECT_EQ(CarregaConfigGeral(), 1);
    // The reference is taken once. The later loads fill the same object, and the checks further
    // down read the new values through it.
    const ModuleConfig& c = Config();
    EXPECT_EQ(c.localConfigEnabled, 0);
    EXPECT_EQ(c.localConfigInterval, 24 * 3600);
    EXPECT_EQ(c.controlFileDays, 7);
    EXPECT_EQ(c.cashBackPatternCount, 14);
    EXPECT_EQ(c.blockingEnabled, 0);
    EXPECT_STREQ(Module().transitionTime, "060000");

    // IntervaloConfigLocal is given in hours and kept in seconds: 2 becomes 7200, as the missing
    // key above became 24 * 3600.
    WriteConfig("config/tarvocfg.ini",
                "[Corvanet]\nHoraTransicao=043000\nHabilitaConfigLocal=1\nIntervaloConfigLocal=2\n"
                "HabilitaReimpressao=1\nDiasReimpressao=30\nDiasArqEmv=3\nConverteCreditoEmFininvest=1\n"
                "BloqueioDaCargaTabela=1\nHabilitaGravacaoTrace=1\n");
    // The blocks stand in one section per product with the company code as the key, so EMP00001
    // can have 1 for voucher and 2 for debit.
    WriteConfig("config/BloqueioCorvanet.ini", "[Geral]\nHabilitaBloqueio=1\n[Voucher]\nEMP00001=1\n[Debito]\nEMP00001=2\n");
    WriteConfig("config/CorvanetCashBack.ini", "[CashBack]\nBinsEspeciais=400000-400099;511111\n");
    CarregaConfigGeral();
    EXPECT_STREQ(Module().transitionTime, "043000");
    EXPECT_EQ(Module().tableLoadBlock, 1);
    EXPECT_EQ(c.localConfigInterval, 2 * 3600);
    EXPECT_EQ(c.reprintEnabled, 1);
    EXPECT_EQ(c.reprintDays, 30);
    EXPECT_EQ(c.controlFileDays, 3);
    EXPECT_EQ(c.creditConversion, 1);
    EXPECT_EQ(c.traceRecording, 1);
    EXPECT_EQ(c.blockingEnabled, 1);
    ASSERT_EQ(c.cashBackPatternCount, 2);
    EXPECT_STREQ(c.cashBackPatterns[0], "400000-400099");
    int32_t voucher = -1, debit = -1;
    ReadCompanyBlocks("EMP00001", &voucher, &debit);
    EXPECT_EQ(voucher, 1);
    EXPECT_EQ(debit, 2);
    ReadCompanyBlocks("EMP00002", &voucher, &debit);
    // After the first call the two hold 1 and 2. A company without a line has to get both set to
    // 0, not keep the values of the company asked before.
    EXPECT_EQ(voucher + debit, 0);
    EXPECT_TRUE(Holds(AuditTexts(), "Reimpressao habilitada, 30 dias"));

    // A transition time that is not six digits, or not a time the clock reaches, keeps the default.
    for (const char* bad : {"25:00", "250000", "236000", "235960", "0600", "0600000"}) {
        // A good 043000 is loaded first in each round. The bad value then has to bring back
        // 060000, not just leave the last time that was loaded.
        WriteConfig("config/tarvocfg.ini", std::string("[Corvanet]\nHoraTransicao=043000\n").c_str());
        CarregaConfigGeral();
        WriteConfig("config/tarvocfg.ini", (std::string("[Corvanet]\nHoraTransicao=") + bad + "\n").c_str());
        CarregaConfigGeral();
        EXPECT_STREQ(Module().transitionTime, "060000") << bad;
    }
    // The last second of the day is the upper bound: 235959 is taken, while 235960 and 236000 were
    // refused above.
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHoraTransicao=235959\n");
    CarregaConfigGeral();
    EXPECT_STREQ(Module().transitionTime, "235959");
}

TEST_F(ConfigTree, CreditBlock)
{
    // The clock is fixed because the block carries today's date where the file gives no
    // DataLimitePrimParcela, here 09032024 as day, month and year.
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 9, 10, 0, 0));
    WriteConfig("config/corvanet.ini",
                "[Credito]\nCreditoVista=sim\nParceladoJurosEstabelecimento=1\nParceladoJurosEmissor=yes\n"
                "ConsultaAvs=SIM\nCapturaTaxaDeServico=1\nTaxaServico=250\n"
                "MaximoParcelasSemJuros=0\nMinimoParcelasSemJuros=2\nMaximoParcelasComJuros=24\n"
                "ValorMaximoCreditoParcComJuros=150000\nValorMinimoCreditoParcSemJuros=1234567890123\n"
                "PercentualTaxaEmbarque=5\nConsisteLimiteTaxaEmbarque=0\n"
                "[PrivateLabel]\nNumeroParcelas=0\nCodPlanoComJuros=7\n");
    uint8_t b[kCreditBlockSize];
    // Starts at 9, so that the 0 checked below must have been written by the load from
    // ConsisteLimiteTaxaEmbarque=0.
    int32_t check = 9;
    LoadCreditProductSwitches("./config/corvanet.ini", b, &check);
    // The switches are kept as the characters '0' and '1'. Three of those set in the file count as
    // on; ParceladoJurosEmissor=yes does not, since only Sim or 1 switches something on.
    EXPECT_EQ(Bytes(b, 0, 11), "11000000001");
    EXPECT_EQ(b[11], '1');
    EXPECT_EQ(Bytes(b, 12, 4), "0250");
    // Four counts of two digits: maximum and minimum without interest, then maximum and minimum
    // with interest. The file gives 0, 2 and 24 and leaves out the last, which makes 01, 02, 24
    // and 01.
    EXPECT_EQ(Bytes(b, 16, 8), "01022401");  // 0 counts as 1; defaults 99 and 1 where given
    // An amount takes 13 bytes: twelve digits filled with zeros on the left, then a NUL. The
    // 13-digit amount of this file does not fit and leaves its field at NUL bytes instead of being
    // cut.
    EXPECT_EQ(Bytes(b, 24, 13), std::string("000000150000") + '\0');
    EXPECT_EQ(Bytes(b, 37, 13), std::string(13, '\0'));  // absent
    EXPECT_EQ(Bytes(b, 63, 13), std::string(13, '\0'));  // longer than 12
    EXPECT_EQ(b[76], '1');
    EXPECT_EQ(Bytes(b, 77, 8), "09032024");                // today
    EXPECT_EQ(Bytes(b, 85, 3), std::string("05") + '\0');
    EXPECT_EQ(Bytes(b, 88, 3), std::string("01") + '\0');
    // An amount that is not given is filled with twelve nines here, unlike the absent one at byte
    // 37, which stays at NUL bytes.
    EXPECT_EQ(Bytes(b, 91, 13), std::string(12, '9') + '\0');
    EXPECT_EQ(Bytes(b, 104, 3), std::string("07") + '\0');
    EXPECT_EQ(Bytes(b, 107, 3), std::string(3, '\0'));
    // These four bytes hold a binary number, not digits: the OR is 0 only when each of them is 0.
    EXPECT_EQ(b[110] | b[111] | b[112] | b[113], 0);
    EXPECT_EQ(check, 0);

    // NumeroParcelas given: both maxima from it (0 counts as 1), both minima MinimoParcelas, values empty.
    WriteConfig("config/corvanet.ini",
                "[Credito]\nNumeroParcelas=0\nMinimoParcelas=3\nValorMaximoCreditoParcComJuros=150000\n"
                "DataLimitePrimParcela=31122024\n");
    // The last argument may be null. The limit check is then still found in the block, at byte
    // 110.
    LoadCreditProductSwitches("./config/corvanet.ini", b, nullptr);
    EXPECT_EQ(Bytes(b, 0, 11), std::string(11, '0'));
    EXPECT_EQ(Bytes(b, 11, 5), "00000");  // no capture: no fee
    EXPECT_EQ(Bytes(b, 16, 8), "01030103");
    EXPECT_EQ(Bytes(b, 24, 13), std::string(13, '\0'));
    EXPECT_EQ(Bytes(b, 77, 8), "31122024");
    EXPECT_EQ(b[110], 1);  // ConsisteLimiteTaxaEmbarque defaults to 1
}

TEST_F(ConfigTree, DebitBlockAndItsTerminalDefaults)
{
    WriteConfig("config/corvanet.ini",
                "[Debito]\nDebitoVista=Sim\nPreDatado=1\nCompreSaque=nao\nNumeroParcelas=12\nMinimoParcelas=0\n"
                "ValorMaximoCDC=500000\n");
    uint8_t b[kDebitBlockSize];
    LoadDebitProductSwitches("./config/corvanet.ini", b);
    EXPECT_EQ(Bytes(b, 0, 11), "11000000001");  // Voucher defaults to Sim
    // Maximum 12, then the minimum: MinimoParcelas=0 counts as 1, as in the credit block.
    EXPECT_EQ(Bytes(b, 16, 4), "1201");
    EXPECT_EQ(b[37], '0');
    EXPECT_EQ(Bytes(b, 47, 13), std::string(13, '\0'));
    EXPECT_EQ(Bytes(b, 60, 13), std::string("000000500000") + '\0');
    // The buffer is used again without clearing. The load from a missing file has to write the
    // defaults over it, which turns byte 37 from '0' to '1'.
    LoadDebitProductSwitches("./config/missing.ini", b);
    EXPECT_EQ(b[10], '1');
    EXPECT_EQ(b[37], '1');

    // A terminal record of '0' characters in which the test sets single columns, so that the ones
    // in the derived block come from known places or from fixed defaults.
    std::string t(kTerminalRecordWidth, '0');
    t[41] = '1';
    t[70] = '1';
    t[45] = '1';
    t[57] = '1';
    t.replace(203, 8, "02060312");  // minima 02 / 03, maxima 06 / 12
    DeriveDebitBlockFromTerminal(t.c_str(), b);
    EXPECT_EQ(Bytes(b, 0, 11), "11000110011");
    // The block has one pair of counts for two pairs in the record and takes the widest range: the
    // larger maximum of 06 and 12, then the smaller minimum of 02 and 03.
    EXPECT_EQ(Bytes(b, 16, 4), "1202");
    EXPECT_EQ(b[37], '1');
}

// Both companies are loaded from the same set of files, and each check pairs the one that has an
// own value with the one that falls back. Values must neither leak from one entry to the other nor
// be taken from the wrong level.
TEST_F(ConfigTree, TwoCompaniesWithTheirOwnOverrides)
{
    WriteCompany("AAAA0001");
    WriteCompany("BBBB0002", "BLOCOB000000002");
    // CodigoMoeda=-1 counts as absent, so BBBB0002 gets no currency from the global file and falls
    // through to the environment variable.
    WriteConfig("config/corvanet.ini",
                "[Geral]\nCodigoMoeda=-1\nModoBilingue=0\n[Credito]\nCreditoVista=Nao\n[Debito]\nVoucher=Nao\n");
    WriteConfig("config/empresas/AAAA0001/corvanet.ini",
                "[Credito]\nCreditoVista=Sim\nCodigoMoeda=986\n[Geral]\nModoBilingue=1\n");
    WriteConfig("config/tarvocfg.ini",
                "[AAAA0001]\nBandeiraPadraoHabilitada=1\nImprimeTicketCliente=0\nHabilitaTicketReduzido=1\n"
                "[Geral]\nBandeiraPadraoHabilitada=0\nAmbienteRecargaPOS=4\n[Config]\nHabilitaTicketReduzido=0\n");
    WriteConfig("config/extracorvanet.ini",
                "[BBBB0002]\nTipoTermDigitado=internet\nEstabelecimentoCarne=000000000012345\n"
                "[Geral]\nTipoTermDigitado=TELEVENDA\nColetaCodigoVoucher=1\n");
    WriteConfig("config/cadastroestab.ini", "[AAAA0001]\nNome=LOJA A\n");
    WriteConfig("config/tabusomk.ini", "[5]\nBBBB0002=2\n");
    // The variable is needed only while the two entries are loaded. It is removed right after
    // that, before an assertion can end the test and leave it set for others.
    setenv("TVOMOEDA", "DOLAR", 1);
    CarregaConfigGeral();

    CompanyTableEntry* a = AddEntry("AAAA0001");
    CompanyTableEntry* b = AddEntry("BBBB0002");
    unsetenv("TVOMOEDA");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The first pointer was taken before the table grew. It is fetched again from the table, so
    // the checks do not rest on an address that the second AddEntry may have left behind.
    a = &Establishments().entries[0];
    const AcquirerConfig& ca = *a->acquirerConfig;
    const AcquirerConfig& cb = *b->acquirerConfig;
    // A company's corvanet.ini stands in for the global file as a whole and is not laid over it.
    // AAAA0001 therefore has Voucher on by default although the global file says Nao, while
    // BBBB0002 without an own file gets that Nao.
    EXPECT_EQ(ca.credit[0], '1');
    EXPECT_EQ(cb.credit[0], '0');
    EXPECT_EQ(ca.debit[10], '1');  // the company file has no [Debito]: the default
    EXPECT_EQ(cb.debit[10], '0');
    EXPECT_EQ(ca.currencyCode, 986);
    EXPECT_EQ(cb.currencyCode, 1);  // no code anywhere: TVOMOEDA=DOLAR
    EXPECT_EQ(ca.bilingualMode, 1);
    EXPECT_EQ(cb.bilingualMode, 0);
    EXPECT_EQ(a->defaultBrandEnabled, 1);
    EXPECT_EQ(b->defaultBrandEnabled, 0);
    EXPECT_EQ(a->topUpEnvironment, 4);
    EXPECT_EQ(a->printCustomerReceipt, 0);
    // Neither a section of BBBB0002 nor [Geral] gives ImprimeTicketCliente, so the customer
    // receipt is on by default.
    EXPECT_EQ(b->printCustomerReceipt, 1);
    EXPECT_EQ(ca.reducedTicket, 1);
    EXPECT_EQ(cb.reducedTicket, 0);
    // TELEVENDA from [Geral] gives '2' and the company's own internet gives '1'; the lower-case
    // spelling is accepted.
    EXPECT_EQ(ca.typedTerminalKind, '2');
    EXPECT_EQ(cb.typedTerminalKind, '1');
    EXPECT_EQ(ca.voucherCodeCollection, 1);
    EXPECT_STREQ(ca.name, "LOJA A");
    // The file lists company codes under [5]. A company that is not listed there gets 0.
    EXPECT_EQ(cb.mkUsage, 2);
    EXPECT_EQ(ca.mkUsage, 0);
    EXPECT_EQ(ca.boardingFeeLimitCheck, 1);
    char company[9];
    // The number from EstabelecimentoCarne leads to its company as well, although it is not the
    // one in that company's record.
    ASSERT_EQ(ObtemEmpresaViaEstab(company, "000000000012345"), 1);
    EXPECT_STREQ(company, "BBBB0002");
    EXPECT_TRUE(fwtest::Exists("estatist"));

    int32_t index = -1;
    // The return value is the state of the establishment, not a sign that it was found. Its place
    // in the table comes back through the pointer, here 1 for the second entry.
    EXPECT_EQ(FindEstablishment("BBBB0002", &index), kEstabNone);  // counted, state still none
    EXPECT_EQ(index, 1);
}

namespace {

// The operator messages the module left in the tree (tmp/arq_*.msg), oldest name first.
std::vector<std::string> OperatorMessages()
{
    return fwtest::OperatorMessageTexts();
}

size_t CountHolding(const std::vector<std::string>& texts, const std::string& what)
{
    size_t n = 0;
    // Adds one for each text that holds the phrase, however often it occurs inside, so the counts
    // in the tests stand for messages.
    for (const auto& t : texts) n += t.find(what) != std::string::npos;
    return n;
}

// 688 bytes of a fixed pseudo-random sequence (a linear congruential generator).
std::string JunkRecord(uint32_t seed)
{
    std::string bytes(kCompanyRecordSize, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the generator's state. The same seed gives the same record in
        // each run, so a failure can be repeated.
        c = char(seed >> 16);
    }
    // A version word the module would take, so that the contents are what refuse it.
    bytes[0] = char(0x10);
    // The two bytes read low byte first as 0x0110, which is 272. The test of malformed records
    // shows 271 being refused.
    bytes[1] = char(0x01);
    return bytes;
}

}  // namespace

// Records that cannot be what the server core writes are refused like a missing one, and each
// refusal is told once per file and state: one audit line and one operator message naming the
// file and the reason, however many requests meet it; a file written again is told again.
TEST_F(ConfigTree, CompanyRecordsThatAreNotTextAreRefusedAndToldOnce)
{
    uint8_t record[kCompanyRecordSize];
    WriteCompany("GOOD0001");
    const std::string good = fwtest::ReadFile("config/GOOD0001.cnf");
    ASSERT_EQ(good.size(), kCompanyRecordSize);
    // Overwrites bytes in place, so the record keeps its 688 bytes and the changed content is the
    // one thing left to refuse.
    auto with = [&](size_t at, const std::string& bytes) {
        std::string r = good;
        r.replace(at, bytes.size(), bytes);
        return r;
    };
    // The rows with an empty reason accept whatever reason is told, since random bytes may fail
    // more than one check. Some literals are split after a hex escape because the escape would
    // otherwise swallow the digits that follow it.
    struct Case {
        const char* code;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"JUNK0001", JunkRecord(1), ""},
        {"JUNK0002", JunkRecord(2), ""},
        {"CTRL0001", with(180, std::string("12345\x01" "789012345", 15)), "dados do modulo 5 nao sao texto"},
        {"FLAG0001", with(18, "0000G000"), "colunas da impressora nao sao hexadecimais"},
        {"PRED0001", with(88, std::string("1\x02" "3\0", 4)), "limite de pre-datado nao e texto"},
        {"HEAD0001", with(260, std::string("\x09\x00", 2)), "9 linhas de cabecalho (no maximo 8)"},
        {"HEAD0002", with(260, std::string("\x02\x00" "LOJA 1", 8)) .replace(312, 4, std::string("A\x1b[2", 4)),
         "linha de cabecalho 2 nao e texto"},
        {"SHORT002", good.substr(0, 400), "400 bytes em vez de 688"},
    };
    for (const Case& c : cases) {
        WriteConfig(std::string("config/") + c.code + ".cnf", c.bytes);
        // Three requests meet the same refused file. The counts of exactly one below show that the
        // second and third stayed silent.
        for (int request = 0; request < 3; ++request)
            EXPECT_EQ(ReadCompanyRecord(c.code, 5, record), 0) << c.code;
    }
    EXPECT_EQ(ReadCompanyRecord("MISSING2", 5, record), 0);
    EXPECT_EQ(ReadCompanyRecord("MISSING2", 5, record), 0);
    // Header lines that are text, and the room of module 10's block, are no refusal.
    WriteConfig("config/HEAD0003.cnf", with(260, std::string("\x02\x00" "LOJA \xC9 1", 9)));
    EXPECT_EQ(ReadCompanyRecord("HEAD0003", 5, record), 1);
    // Digits at offset 260 would read as 0x3030, that is 12336 header lines, far over the limit of
    // 8. The record is accepted all the same, because these bytes can be the block of module 10.
    WriteConfig("config/MOD10001.cnf", with(260, "000000000054321"));
    EXPECT_EQ(ReadCompanyRecord("MOD10001", 5, record), 1);

    // The texts are collected once, after the reads above, so the checks below see the whole
    // output of the loop.
    const auto messages = OperatorMessages();
    const auto audit = AuditTexts();
    for (const Case& c : cases) {
        const std::string file = std::string("config/") + c.code + ".cnf";
        EXPECT_EQ(CountHolding(messages, file), 1u) << c.code;
        EXPECT_EQ(CountHolding(messages, file + ": Conf. da empresa " + c.code + " recusada: " + c.reason), 1u) << c.code;
        EXPECT_EQ(CountHolding(audit, file + ": Conf. da empresa " + c.code + " recusada"), 1u) << c.code;
    }
    EXPECT_EQ(CountHolding(messages, "config/MISSING2.cnf: Nao existe conf. da empresa MISSING2"), 1u);
    EXPECT_EQ(CountHolding(audit, "Nao existe conf. da empresa MISSING2"), 1u);
    EXPECT_EQ(CountHolding(messages, "HEAD0003"), 0u);

    // The file written again (another state) is told again; once accepted, its next refusal too.
    WriteConfig("config/CTRL0001.cnf", good.substr(0, 100));
    EXPECT_EQ(ReadCompanyRecord("CTRL0001", 5, record), 0);
    WriteConfig("config/CTRL0001.cnf", good);
    EXPECT_EQ(ReadCompanyRecord("CTRL0001", 5, record), 1);
    // The same 100 bytes as in the refusal before. The accepted read in between is what makes this
    // one worth telling again.
    WriteConfig("config/CTRL0001.cnf", good.substr(0, 100));
    EXPECT_EQ(ReadCompanyRecord("CTRL0001", 5, record), 0);
    // The phrase includes the reason, so the earlier refusal of this file for its control
    // character is not counted: two messages, not three.
    EXPECT_EQ(CountHolding(OperatorMessages(), "config/CTRL0001.cnf: Conf. da empresa CTRL0001 recusada: 100 bytes"), 2u);
}

TEST_F(ConfigTree, MalformedCompanyRecordsAreRefused)
{
    uint8_t record[kCompanyRecordSize];
    WriteCompany("GOOD0001");
    EXPECT_EQ(ReadCompanyRecord("GOOD0001", 5, record), 1);

    const std::string good = fwtest::ReadFile("config/GOOD0001.cnf");
    ASSERT_EQ(good.size(), kCompanyRecordSize);
    struct Case {
        const char* code;
        std::string bytes;
    } cases[] = {
        {"SHORT001", good.substr(0, 687)},
        {"EMPTY001", ""},
    };
    for (const Case& c : cases) {
        WriteConfig(std::string("config/") + c.code + ".cnf", c.bytes);
        EXPECT_EQ(ReadCompanyRecord(c.code, 5, record), 0) << c.code;
    }
    // A record with a usable block but version 271, so the version is what refuses it.
    WriteCompany("VERS0001", "123456789012345", 271);
    // The next three records fail on the module's block, which must hold a value: zeros, blanks,
    // and digits with a NUL among them. These are the kinds of field HasValue turns down.
    WriteCompany("ZERO0001", "000000000000000");
    WriteCompany("BLNK0001", "               ");
    WriteCompany("NULB0001", std::string("1234567\0" "1234567", 15));
    for (const char* code : {"VERS0001", "ZERO0001", "BLNK0001", "NULB0001", "MISSING1"})
        EXPECT_EQ(ReadCompanyRecord(code, 5, record), 0) << code;
    // A longer file gives its first 688 bytes.
    WriteConfig("config/LONGR001.cnf", good + "x");
    EXPECT_EQ(ReadCompanyRecord("LONGR001", 5, record), 1);
    // A code must have eight characters of the permitted kind. Path parts, seven or nine
    // characters and a dot are refused although GOOD0001.cnf itself is fine.
    for (const char* code : {"../GOOD0", "GOOD000", "GOOD00011", "GOOD.001"})
        EXPECT_EQ(ReadCompanyRecord(code, 5, record), 0) << code;
    EXPECT_EQ(ReadCompanyRecord("GOOD0001", 37, record), 0);  // no block for that module id
    const auto texts = AuditTexts();
    EXPECT_TRUE(Holds(texts, "Conf. da empresa SHORT001 recusada: 687 bytes"));
    EXPECT_TRUE(Holds(texts, "Conf. da empresa VERS0001 recusada: versao 271"));
    EXPECT_TRUE(Holds(texts, "Conf. da empresa ZERO0001 recusada"));

    // A loaded company whose record breaks keeps what it had.
    CompanyTableEntry* e = AddEntry("GOOD0001");
    ASSERT_NE(e, nullptr);
    // The address is kept to show that a failed reload leaves the entry with the very record it
    // had, not with a fresh copy.
    const uint8_t* before = e->companyRecord;
    WriteConfig("config/GOOD0001.cnf", good.substr(0, 100));
    EXPECT_EQ(ReloadCompanyConfig(*e), 0);
    EXPECT_EQ(e->companyRecord, before);
    EXPECT_NE(e->acquirerConfig, nullptr);
}

// A reload compares the module's block in the company record with the one already loaded. The same
// block leaves tables and state alone; another one drops the tables, empties the loaded version
// and turns an open establishment into one that asks for an opening.
TEST_F(ConfigTree, ChangedModuleBlockDropsTheTablesAndAsksForAnOpening)
{
    WriteCompany("EMP00001");
    WriteConfig("config/corvanet/EMP00001/corvanet0503.ini", cfgtest::MinimalTables().Text());
    int32_t index = -1;
    CompanyTableEntry* e = AddEntry("EMP00001", &index);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(CarregaTabelaControle(index), 1);
    // The state is set by hand, since no opening takes place here. An open establishment is needed
    // to see the reload change the state.
    e->state = kEstabOpen;
    ASSERT_EQ(ReloadCompanyConfig(*e), 1);  // same block: nothing changes
    EXPECT_TRUE(TablesLoaded(*e));
    EXPECT_EQ(e->state, kEstabOpen);
    WriteCompany("EMP00001", "OUTROBLOCO00001");
    ASSERT_EQ(ReloadCompanyConfig(*e), 1);
    EXPECT_FALSE(TablesLoaded(*e));
    EXPECT_EQ(e->tables.rangeCount, 0);
    EXPECT_EQ(e->state, kEstabOpenRequested);
    EXPECT_EQ(e->loadedTableVersion[0], '\0');
}

TEST_F(ConfigTree, LocalConfigurationRefreshPicksUpAChangeAfterTheInterval)
{
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHabilitaConfigLocal=1\nIntervaloConfigLocal=1\n");
    WriteConfig("config/empresas/EMP00001/corvanet.ini", "[Credito]\nCreditoVista=Nao\n");
    WriteCompany("EMP00001");
    CarregaConfigGeral();
    CompanyTableEntry* e = AddEntry("EMP00001");
    ASSERT_NE(e, nullptr);
    // The time is passed to each check as an argument, so the test can step over the interval
    // without waiting.
    const int64_t t0 = 1700000000;
    VerificaConfigLocal(*e, t0);  // first check: the stamp is taken
    EXPECT_EQ(e->acquirerConfig->credit[0], '0');
    EXPECT_EQ(e->lastLocalCheck, t0);

    WriteConfig("config/empresas/EMP00001/corvanet.ini", "[Credito]\nCreditoVista=Sim\n");
    // The file time is set explicitly to five seconds after t0, so the change shows however fast
    // the test runs. UTIME_OMIT leaves the access time as it is.
    struct timespec times[2] = {{0, UTIME_OMIT}, {t0 + 5, 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, "config/empresas/EMP00001/corvanet.ini", times, 0), 0);
    VerificaConfigLocal(*e, t0 + 3600);  // not more than the interval: not looked at
    EXPECT_EQ(e->acquirerConfig->credit[0], '0');
    // One second past the interval of 3600 is enough: the limit itself was still too early.
    VerificaConfigLocal(*e, t0 + 3601);
    EXPECT_EQ(e->acquirerConfig->credit[0], '1');
    EXPECT_TRUE(Holds(AuditTexts(), "leu config:"));

    // Unchanged file: nothing is read again.
    e->acquirerConfig->credit[0] = 'X';
    // This is 3601 seconds after the last check, so the interval has passed and the unchanged file
    // is what prevents the read.
    VerificaConfigLocal(*e, t0 + 2 * 3601);
    EXPECT_EQ(e->acquirerConfig->credit[0], 'X');
}

TEST_F(ConfigTree, SlowPassPicksUpChangedBlockSwitches)
{
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nBloqueioDaCargaTabela=0\nBloqueioLocalAprovaParcialVoucher=0\n");
    CarregaConfigGeral();
    EXPECT_EQ(Module().tableLoadBlock, 0);
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nBloqueioDaCargaTabela=1\nBloqueioLocalAprovaParcialVoucher=1\n");
    // One tick short of the slow pass the old value still holds. passCounter must start at 0 here,
    // otherwise the pass would come inside the loop.
    for (int i = 0; i < kSlowPassEvery - 1; ++i) MainLoopTick();
    EXPECT_EQ(Module().tableLoadBlock, 0);
    MainLoopTick();
    EXPECT_EQ(Module().tableLoadBlock, 1);
    EXPECT_EQ(Module().voucherPartialBlock, 1);
}

TEST_F(ConfigTree, DailyTransitionRereadsTheIntervalAndMarksOpenEstablishments)
{
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHabilitaConfigLocal=1\nIntervaloConfigLocal=5\n");
    WriteCompany("EMP00001");
    WriteCompany("EMP00002");
    CarregaConfigGeral();
    ASSERT_NE(AddEntry("EMP00001"), nullptr);
    ASSERT_NE(AddEntry("EMP00002"), nullptr);
    // The states are set through the table after both entries exist. One open and one closed
    // establishment show that the mark is given to the open one alone.
    Establishments().entries[0].state = kEstabOpen;
    Establishments().entries[1].state = kEstabClosed;
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHabilitaConfigLocal=1\nIntervaloConfigLocal=1\n");
    // The interval is written anew without a call of CarregaConfigGeral, so the change from 5
    // hours to 3600 seconds has to come from the transition work itself.
    DailyTransitionWork();
    EXPECT_EQ(Config().localConfigInterval, 3600);
    EXPECT_EQ(Establishments().entries[0].reopenMark, 1);
    EXPECT_EQ(Establishments().entries[1].reopenMark, 0);
}

// The scan takes a record when both its name and its contents hold up. CCCC0003 has a block of
// zeros and DDDD0004 is too short; the copies of AAAA0001 have good contents under names that are
// no company code. Two of the seven files remain.
TEST_F(ConfigTree, CompanyScanEntersEveryUsableRecord)
{
    WriteCompany("AAAA0001", "BLOCOA000000001");
    WriteCompany("BBBB0002", "BLOCOB000000002");
    WriteCompany("CCCC0003", "000000000000000");
    WriteConfig("config/DDDD0004.cnf", std::string(100, '1'));
    WriteConfig("config/EE-E0005.cnf", fwtest::ReadFile("config/AAAA0001.cnf"));
    WriteConfig("config/x.cnf", fwtest::ReadFile("config/AAAA0001.cnf"));
    WriteConfig("config/AAAA00011.cnf", fwtest::ReadFile("config/AAAA0001.cnf"));
    EXPECT_FALSE(CompanyRecordsLoaded());
    EXPECT_EQ(ScanCompanyRecords(), 2);
    EXPECT_TRUE(CompanyRecordsLoaded());
    char company[9];
    ASSERT_EQ(ObtemEmpresaViaEstab(company, "BLOCOA000000001"), 1);
    EXPECT_STREQ(company, "AAAA0001");
    ASSERT_EQ(ObtemEmpresaViaEstab(company, "BLOCOB000000002"), 1);
    EXPECT_STREQ(company, "BBBB0002");
    // The code and the file name must belong together: both companies exist here, yet the pair is
    // refused.
    EXPECT_EQ(RegisterCompanyFromCnf("AAAA0001", "BBBB0002.cnf"), 0);
    EXPECT_EQ(RegisterCompanyFromCnf("../AAAA0", "../AAAA0.cnf"), 0);
}

// The field has two forms. Three digits and a NUL are a number of days from today, so 010 on 9
// March gives 19 March; four digits are month and day of this year. Where neither gives a usable
// date, the days of the terminal record count, 15 giving 24 March, and without tables the limit is
// today.
TEST_F(ConfigTree, PreDatedLimits)
{
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 9, 10, 0, 0));
    struct Case {
        std::string field;
        bool terminal;
        const char* want;
    } cases[] = {
        {std::string("010", 4), false, "19032024"},  // ten days ahead
        {std::string("000", 4), true, "24032024"},   // 0 days: the Terminal's 15
        {std::string("000", 4), false, "09032024"},  // 0 days and no tables
        {"1225", false, "25122024"},                 // a date later this year
        {"0309", false, "09032024"},                 // today is not earlier
        {"0101", true, "24032024"},                  // passed: the Terminal's days
        {"0631", true, "24032024"},                  // no such day: the Terminal's days
        {"1301", true, "24032024"},                  // no such month
        {"0431", false, "09032024"},
        {"", true, "24032024"},                      // nothing set
    };
    for (const Case& c : cases) {
        uint8_t record[kCompanyRecordSize] = {};
        // The record is zeroed first, so the row with an empty field leaves four NUL bytes there.
        std::memcpy(record + kCompanyRecordPreDatedLimitOffset, c.field.data(), c.field.size());
        std::string terminal(kTerminalRecordWidth, '0');
        // Columns 549 and 550 hold the terminal's number of days.
        terminal.replace(549, 2, "15");
        // The entry only borrows the record and the terminal text. Both are declared before it in
        // the same round and so outlive the call.
        CompanyTableEntry e{};
        e.companyRecord = record;
        e.tables.terminal = c.terminal ? terminal.data() : nullptr;
        char out[9];
        ComputePreDatedLimits(e, out);
        EXPECT_STREQ(out, c.want) << c.field << " " << c.terminal;
    }
}

TEST_F(ConfigTree, PrivateLabelBins)
{
    WriteConfig("config/privatecorvanet.ini", "[Geral]\nNumeroBins=9\nBins=606282;60000001-60000099;;6x1;-;6062-;-6062;1-2-3;777777\n");
    int32_t n = -1;
    char* table = LoadPrivateLabelBins("EMP00001", &n);
    ASSERT_NE(table, nullptr);
    // The empty, non-digit and open-ended items are skipped; the last one has no ';'.
    ASSERT_EQ(n, 2);
    // A record starts with the lower bound filled with zeros to 16 digits, the upper bound filled
    // with nines to 16 digits, and the two digits of NumeroBins: 34 characters. A single BIN such
    // as 606282 serves as both bounds.
    EXPECT_EQ(std::string(TableRecord(table, kPrivateLabelRecordWidth, 0), 34),
              "6062820000000000" "6062829999999999" "09");
    EXPECT_EQ(std::string(TableRecord(table, kPrivateLabelRecordWidth, 1), 34),
              "6000000100000000" "6000009999999999" "09");
    // The table belongs to the caller, who gives it back with NV_MemFree after each load.
    NV_MemFree(table);

    // The company's own file wins when it names a count; NumeroBins caps the items.
    WriteConfig("config/empresas/EMP00001/privatecorvanet.ini", "[Geral]\nNumeroBins=1\nBins=111111;222222;\n");
    table = LoadPrivateLabelBins("EMP00001", &n);
    // The own file lists two BINs, but NumeroBins=1 stops after the first.
    ASSERT_EQ(n, 1);
    EXPECT_EQ(std::string(table, 6), "111111");
    NV_MemFree(table);
    table = LoadPrivateLabelBins("EMP00002", &n);  // no company file: the global one
    EXPECT_EQ(n, 2);
    NV_MemFree(table);
    WriteConfig("config/privatecorvanet.ini", "[Geral]\nNumeroBins=0\nBins=606282;\n");
    // NumeroBins=0 gives no table at all, even with a usable item in the list, and sets the count
    // to 0.
    EXPECT_EQ(LoadPrivateLabelBins("EMP00002", &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(LoadPrivateLabelBins("EMP/0002", &n), nullptr);
}

TEST_F(ConfigTree, IssuerCheckWithoutMultiBrand)
{
    CompanyTableEntry e{};
    std::memcpy(e.companyCode, "EMP00001", 8);
    // The entry holds the answer about the file in a field that the caller fills. IsIssuerEnabled
    // is then asked with that field at 0: codes 35 and 36 are off and 07 is on.
    e.multiBrandFile = HasMultiBrandFile("EMP00001");
    EXPECT_EQ(e.multiBrandFile, 0);
    EXPECT_EQ(IsIssuerEnabled(e, "35"), 0);
    EXPECT_EQ(IsIssuerEnabled(e, "36"), 0);
    EXPECT_EQ(IsIssuerEnabled(e, "07"), 1);
    // The section is empty: the presence of the file is what counts, and it counts for its own
    // company alone.
    WriteConfig("config/empresas/EMP00001/multibandeira.ini", "[Bandeiras]\n");
    EXPECT_EQ(HasMultiBrandFile("EMP00001"), 1);
    EXPECT_EQ(HasMultiBrandFile("EMP00002"), 0);
}

TEST_F(ConfigTree, TerminalOpeningOfACompanyWithoutConfigurationIsRefused)
{
    // Builds the 30-byte request: message type at byte 2, transaction code at 3, terminal at 4 to
    // 11 and company code at 20 to 27. Bytes that are not set stay 0.
    auto request = [](uint8_t code, const char* company) {
        std::vector<uint8_t> m(30, 0);
        m[1] = 0x03;
        m[2] = kPosMsgTransaction;
        m[3] = code;
        std::memcpy(&m[4], "TERM0001", 8);
        std::memcpy(&m[12], "001", 3);
        std::memcpy(&m[20], company, 8);
        return m;
    };
    WriteCompany("EMP00001");
    struct Case {
        uint8_t code;
        const char* company;
        bool refused;
        bool answered;
    } cases[] = {
        {kPosTrnTerminalOpen, "EMP00009", true, true},    // no record
        {kPosTrnTerminalOpen, "EMP/.._0", true, true},    // not a company code
        {kPosTrnTerminalLoad, "EMP00009", false, false},  // code 3 gets no reply
        {kPosTrnTerminalOpen, "EMP00001", false, true},   // configured: "Terminal Aberto"
    };
    for (const Case& c : cases) {
        // The replies of the module collect in this shared list. It is emptied for each case, so
        // that its size is the number of replies to this request.
        cfgtest::g_sent.clear();
        const auto m = request(c.code, c.company);
        HandlePosMessage(m.data(), m.size());
        ASSERT_EQ(cfgtest::g_sent.size(), c.answered ? 1u : 0u) << c.company;
        // Without a reply there is nothing to look at, so the refused column of such a row is not
        // used.
        if (!c.answered) continue;
        const auto& r = cfgtest::g_sent[0];
        const std::string text(r.begin(), r.end());
        if (!c.refused) {
            EXPECT_EQ(r[2], kReplyDone);
            EXPECT_NE(text.find("Terminal Aberto"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r[2], kReplyRefused);
        EXPECT_NE(text.find("Nao existe conf."), std::string::npos);
        EXPECT_NE(text.find("S5"), std::string::npos);
    }
}

}  // namespace

namespace {

using cfgtest::ConfigTree;

// The debit block's dates (DataPreDatado and its kin) come from the same file as the blocks: the
// periodic re-read before a BIN query picks a changed date up with them, so the query announces
// what the file says now.
TEST_F(ConfigTree, LocalConfigurationRefreshAlsoRereadsThePreDatedDates)
{
    // DataPreDatado is a number of days from today, so the clock has to stand still: 2 days after
    // 20 December give 22122026 and 5 days give 25122026.
    UseFakeClock(fwtest::LocalSeconds(2026, 12, 20, 12, 0, 0));
    const char* file = "config/empresas/EMP00001/corvanet.ini";
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHabilitaConfigLocal=1\nIntervaloConfigLocal=1\n");
    WriteConfig(file, "[Debito]\nDataPreDatado=2\n");
    WriteCompany("EMP00001");
    NV_InifileCacheClear();
    CarregaConfigGeral();
    CompanyTableEntry* e = AddEntry("EMP00001");
    ASSERT_NE(e, nullptr);
    // The start time comes from the fixed clock, so the time handed to the checks and the date the
    // module counts from agree.
    const int64_t t0 = NowSeconds();
    VerificaConfigLocal(*e, t0);
    EXPECT_STREQ(e->acquirerConfig->preDated.earliest, "22122026");

    WriteConfig(file, "[Debito]\nDataPreDatado=5\n");
    // The file time is moved past the first check, and the cache is cleared below, so the second
    // check finds a changed file and reads its new text.
    struct timespec times[2] = {{0, UTIME_OMIT}, {t0 + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file, times, 0), 0);
    NV_InifileCacheClear();
    VerificaConfigLocal(*e, t0 + 3601);
    EXPECT_STREQ(e->acquirerConfig->preDated.earliest, "25122026");
}

// HabilitaGravacaoTrace belongs to the company's acquirer configuration and is kept module-wide:
// every company load reads it again, so it can be switched without a restart.
TEST_F(ConfigTree, TraceRecordingIsReadAgainWithEveryCompanyLoad)
{
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHabilitaGravacaoTrace=0\n");
    WriteCompany("EMP00001");
    NV_InifileCacheClear();
    CarregaConfigGeral();
    EXPECT_EQ(Config().traceRecording, 0);
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHabilitaGravacaoTrace=1\n");
    NV_InifileCacheClear();
    // CarregaConfigGeral is not called again after the file changed; adding the company is what
    // brings the new value into the module-wide configuration.
    CompanyTableEntry* e = AddEntry("EMP00001");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Config().traceRecording, 1);
    // The key is gone, not set to 0. The reload has to go back to the default, off, and must not
    // keep the 1 from the load before.
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\n");
    NV_InifileCacheClear();
    ASSERT_EQ(ReloadCompanyConfig(*e), 1);
    EXPECT_EQ(Config().traceRecording, 0);
}

}  // namespace
