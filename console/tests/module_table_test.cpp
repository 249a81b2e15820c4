// Module table: find or add by IF code and by name, and what a new record holds.
#include <gtest/gtest.h>

#include "console_test_support.h"
#include "module_table.h"

using namespace mirante;

class TabelaModulosTeste : public ::testing::Test {
protected:
    // Declared before tabela because members are built in declaration order and tabela's
    // initializer uses nomes.
    TabelasNomes nomes{mirante_test::DadosTeste()};
    TabelaModulos tabela{nomes};
    std::vector<int> adicionados;

    void SetUp() override
    {
        tabela.SetAoAdicionar([this](int m) { adicionados.push_back(m); });
    }
};

TEST_F(TabelaModulosTeste, ByCodeAddsOnceWithTheTableName)
{
    // With true the call only searches: it returns -1 and adds nothing, which is why the next
    // call, with false, still gets index 0.
    EXPECT_EQ(tabela.ProcuraModuloPorIF(2, true), -1);
    EXPECT_EQ(tabela.ProcuraModuloPorIF(2, false), 0);
    EXPECT_EQ(tabela.ProcuraModuloPorIF(2, false), 0);
    ASSERT_EQ(tabela.Tamanho(), 1);
    const TModulo& m = tabela[0];
    EXPECT_EQ(m.Nome, QStringLiteral("Dravonel"));
    EXPECT_EQ(m.CodigoIF, 2);
    EXPECT_EQ(m.TemDrvCom, 1);
    EXPECT_EQ(m.EstadoModulo, kEstadoNaoInformado);
    EXPECT_EQ(m.EstadoDrvCom, kEstadoNaoInformado);
    EXPECT_EQ(m.Posicao, -1);
    EXPECT_EQ(m.MsgsTodas.Qtd, 0);
    // Four calls were made but only one index was reported: neither a plain search nor a repeated
    // find runs the callback.
    EXPECT_EQ(adicionados, std::vector<int>{0});
}

TEST_F(TabelaModulosTeste, AuxiliaryModulesHaveNoDrvComAndUnknownCodesNoName)
{
    EXPECT_EQ(tabela[tabela.ProcuraModuloPorIF(4, false)].TemDrvCom, 0);
    // Code 55 has no row in the name table, yet a record is still added; it just has an empty
    // Nome.
    const int m = tabela.ProcuraModuloPorIF(55, false);
    EXPECT_EQ(tabela[m].Nome, QString());
    EXPECT_EQ(tabela[tabela.ProcuraModuloPorNome(QStringLiteral("auditoria"), false)].TemDrvCom, 0);
}

TEST_F(TabelaModulosTeste, ByNameCutsAtBlankHyphenAndIsNotMergedWithCodes)
{
    const int porNome = tabela.ProcuraModuloPorNome(QStringLiteral("Dravonel - primario"), false);
    EXPECT_EQ(tabela[porNome].Nome, QStringLiteral("Dravonel"));
    // A record added by name keeps CodigoIF -1 even though "Dravonel" has code 2 in the name
    // table. The search by code below therefore misses it and adds a second record.
    EXPECT_EQ(tabela[porNome].CodigoIF, -1);
    const int porCodigo = tabela.ProcuraModuloPorIF(2, false);
    EXPECT_NE(porCodigo, porNome);
    // The name search returns the first module with the name.
    EXPECT_EQ(tabela.ProcuraModuloPorNome(QStringLiteral("DRAVONEL"), true), porNome);
    EXPECT_EQ(tabela.ProcuraModuloPorNome(QStringLiteral("Outro"), true), -1);
}

TEST_F(TabelaModulosTeste, RefusesEmptyAndControlCharacterNamesAndBoundsTheTable)
{
    EXPECT_EQ(tabela.ProcuraModuloPorNome(QString(), false), -1);
    // The cut at " - " leaves an empty name here, so this is refused like the empty string above.
    EXPECT_EQ(tabela.ProcuraModuloPorNome(QStringLiteral(" - x"), false), -1);
    EXPECT_EQ(tabela.ProcuraModuloPorNome(QStringLiteral("a\rb"), false), -1);
    EXPECT_EQ(tabela.Tamanho(), 0);
    // A module with an empty display name (code without a row) is not found by an empty name.
    tabela.ProcuraModuloPorIF(55, false);
    EXPECT_EQ(tabela.ProcuraModuloPorNome(QString(), true), -1);

    // Starts at the current size, 1 after code 55, so each new name must get index i. ASSERT stops
    // at the first mismatch.
    for (int i = tabela.Tamanho(); i < TabelaModulos::kMaxModulos; ++i)
        ASSERT_EQ(tabela.ProcuraModuloPorNome(QStringLiteral("m%1").arg(i), false), i);
    EXPECT_EQ(tabela.ProcuraModuloPorNome(QStringLiteral("mais um"), false), -1);
    EXPECT_EQ(tabela.ProcuraModuloPorIF(1, false), -1);
    EXPECT_EQ(tabela.Tamanho(), TabelaModulos::kMaxModulos);
}

TEST_F(TabelaModulosTeste, AddAtAnyOtherNumberIsRefused)
{
    // A record can only be added at the index equal to the current size: 3 is refused in an empty
    // table, 0 is accepted.
    tabela.AdicionaModuloIF(3, 1);
    EXPECT_EQ(tabela.Tamanho(), 0);
    tabela.AdicionaModuloNome(0, QStringLiteral("x"));
    EXPECT_EQ(tabela.Tamanho(), 1);
}

TEST(BufferMensagens, KeepsTheNewestLinesAndCountsEveryLine)
{
    BufferMensagens<100> gerais;
    // 101 lines go into 100 slots: "linha 1" drops out and the rest move down, so slot 0 holds the
    // oldest line kept. Qtd goes on counting past the capacity.
    for (int i = 1; i <= 101; ++i) AddMsgBuffer(gerais, QStringLiteral("linha %1").arg(i));
    EXPECT_EQ(gerais.Qtd, 101);
    EXPECT_EQ(gerais.Slots[0], QStringLiteral("linha 2"));
    EXPECT_EQ(gerais.Slots[99], QStringLiteral("linha 101"));
    EXPECT_EQ(gerais.Ultima(), QStringLiteral("linha 101"));

    BufferMensagens<50> pouco;
    AddMsgBuffer(pouco, QStringLiteral("um"));
    EXPECT_EQ(pouco.Slots[0], QStringLiteral("um"));
    EXPECT_EQ(pouco.Slots[1], QString());
    pouco.Limpa();
    EXPECT_EQ(pouco.Qtd, 0);
    EXPECT_EQ(pouco.Ultima(), QString());

    // The count stops at the int32_t maximum; one more increment would be signed overflow.
    pouco.Qtd = std::numeric_limits<int32_t>::max();
    AddMsgBuffer(pouco, QStringLiteral("x"));
    EXPECT_EQ(pouco.Qtd, std::numeric_limits<int32_t>::max());
}
