// Tests of the process table (process-list records, classification, module states, lookups,
// sort, refusals of malformed lists) and of the process manager window.
#include <gtest/gtest.h>

#include <QTableWidget>

#include <map>
#include <string>
#include <vector>

#include "gerenciamento_processos.h"
#include "operacao_test_support.h"

namespace {

// The module table's side: a few names with IF codes, and the states it was told.
class ModulosFalsos : public ModulosDosProcessos {
public:
    // The name is logged exactly as it was asked for, before the search, so that misses appear in
    // consultas too. The search ignores case, and *codigo is left alone on a miss.
    bool NomeParaIFExato(const QString& nome, int32_t* codigo) override
    {
        consultas.push_back(nome.toStdString());
        const auto it = codigos.find(nome.toLower().toStdString());
        if (it == codigos.end()) return false;
        *codigo = it->second;
        return true;
    }
    void MarcaEstadoDoProcesso(int32_t codigoIF, bool drvCom, uint8_t estado) override
    {
        // One line of text per call, such as "1 drvcom 1": IF code, driver or module, state.
        marcas.push_back(std::to_string(codigoIF) + (drvCom ? " drvcom " : " modulo ") + std::to_string(estado));
    }
    bool ProcessoSemIF(const QString& nomeModulo, QString* processo) override
    {
        const auto it = semIF.find(nomeModulo.toLower().toStdString());
        if (it == semIF.end()) return false;
        *processo = QString::fromStdString(it->second);
        return true;
    }

    // Keys must be in lower case, because the lookups lower the name before they search.
    std::map<std::string, int32_t> codigos = {{"corvanet", 1}, {"dravonel", 2}, {"tcpip-rt", 7}};
    std::map<std::string, std::string> semIF = {{"servico", "tarvoservice"}};
    std::vector<std::string> consultas;
    std::vector<std::string> marcas;
};

// Latin-1 maps each byte to one character, so "\xe9" in the sort test becomes a single accented
// letter.
QString L(const char* s)
{
    return QString::fromLatin1(s);
}

TEST(ProcessTable, RunningThenDeactivatedListsMakeOneTable)
{
    ModulosFalsos mod;
    TabelaProcessos t(&mod);
    int fins = 0;
    t.DefineFimDaLista([&] { ++fins; });
    t.TrataListaProcessos(L("I"), QString(), 0);
    t.TrataListaProcessos(L("P 12"), L("corvanet"), 0);
    t.TrataListaProcessos(L("P 13"), L("DrvCom corvanet"), 0);
    t.TrataListaProcessos(L("F"), QString(), 0);
    t.TrataListaProcessos(L("I"), QString(), 1);  // does not empty the table
    t.TrataListaProcessos(L("P 7"), L("dravonel"), 1);
    t.TrataListaProcessos(L("F"), QString(), 1);
    // The callback ran once for each "F", the running list's and the deactivated list's.
    EXPECT_EQ(fins, 2);
    ASSERT_EQ(t.QtdProcessos(), 3);
    EXPECT_EQ(t.Processo(1)->Numero, 12);
    EXPECT_EQ(t.Processo(1)->Ativo, 1);
    EXPECT_EQ(t.Processo(2)->Ativo, 1);
    EXPECT_EQ(t.Processo(3)->Numero, 7);
    EXPECT_EQ(t.Processo(3)->Ativo, 0);
    // Processes of list 0 are reported with state 1 and those of list 1 with state 2, while Ativo
    // holds 1 and 0 for the same lists.
    EXPECT_EQ(mod.marcas, (std::vector<std::string>{"1 modulo 1", "1 drvcom 1", "2 modulo 2"}));
    // A new running list starts over.
    t.TrataListaProcessos(L("I"), QString(), 0);
    EXPECT_EQ(t.QtdProcessos(), 0);
}

TEST(ProcessTable, NamesAreClassifiedAsTheServerWritesThem)
{
    // The stored name and the name looked up can differ: "DrvCom corvanet" is kept whole but
    // searched as "corvanet", while "Host dravonel" loses its prefix in both. A lower-case "drvcom
    // " still counts as a driver, yet its full name is searched, so it gets no IF code.
    struct Caso {
        const char* nome;
        const char* nomeGuardado;
        int drvCom;
        int codigoIF;
        const char* consultado;  // the name looked up for the IF code
    } casos[] = {
        {"DrvCom corvanet", "DrvCom corvanet", 1, 1, "corvanet"},  // whole name kept
        {"Host dravonel", "dravonel", 0, 2, "dravonel"},
        {"HOST dravonel", "HOST dravonel", 0, -1, "HOST dravonel"},  // "Host " not found: kept
        {"drvcom corvanet", "drvcom corvanet", 1, -1, "drvcom corvanet"},  // prefix not removed
        {"DrvCom TcpIpRt", "DrvCom TcpIpRt", 1, 7, "tcpip-rt"},   // the driver alias
        {"DrvCom Monitor 2", "Monitor 2", 0, -1, "Monitor 2"},    // auxiliary, not a driver
        {"Host Agendador", "Agendador", 0, -1, "Agendador"},
        {"desconhecido", "desconhecido", 0, -1, "desconhecido"},
        {"", "", 0, -1, ""},
    };
    for (const Caso& c : casos) {
        // A new fake and a new table for each case, so that position 1 and the single logged
        // lookup belong to this name alone.
        ModulosFalsos mod;
        TabelaProcessos t(&mod);
        ASSERT_TRUE(t.AdicionaProcesso(L("5"), L(c.nome), 0)) << c.nome;
        const T_PROCESSO* p = t.Processo(1);
        EXPECT_EQ(p->Nome, L(c.nomeGuardado)) << c.nome;
        EXPECT_EQ(p->DrvCom, c.drvCom) << c.nome;
        EXPECT_EQ(p->CodigoIF, c.codigoIF) << c.nome;
        ASSERT_EQ(mod.consultas.size(), 1u) << c.nome;
        EXPECT_EQ(mod.consultas[0], c.consultado) << c.nome;
        // A process without an IF code (-1) reports no state.
        EXPECT_EQ(mod.marcas.size(), c.codigoIF == -1 ? 0u : 1u) << c.nome;
    }
}

TEST(ProcessTable, MalformedRecordsAreRefusedWithoutHarm)
{
    ModulosFalsos mod;
    TabelaProcessos t(&mod);
    // One good record goes in first: a count still at 1 after the bad ones shows that they neither
    // add a process nor empty the table, as a lower-case "i" would if it were taken for "I".
    t.TrataListaProcessos(L("P 3"), L("corvanet"), 0);
    const char* registros[] = {"", "P", "P ", "P x1", "P -1", "P 1a", "P +2", "X 4", "i", "f", "p 5", "P 1.5"};
    for (const char* r : registros) t.TrataListaProcessos(L(r), L("dravonel"), 0);
    ASSERT_EQ(t.QtdProcessos(), 1);
    // Only characters 3 to 5 carry the number; blanks around it are allowed.
    t.TrataListaProcessos(L("P  42"), L("a"), 0);
    t.TrataListaProcessos(L("P 9999"), L("b"), 0);
    t.TrataListaProcessos(L("P 007xyz"), L("c"), 0);
    ASSERT_EQ(t.QtdProcessos(), 4);
    EXPECT_EQ(t.Processo(2)->Numero, 42);
    // "P 9999" has "999" in characters 3 to 5; the fourth 9 lies outside the field. In the same
    // way "P 007xyz" gives 7.
    EXPECT_EQ(t.Processo(3)->Numero, 999);
    EXPECT_EQ(t.Processo(4)->Numero, 7);
    // Positions outside the table give nothing.
    for (int p : {-1, 0, 5, 501, 1 << 30}) EXPECT_EQ(t.Processo(p), nullptr) << p;
    // A very long name is kept as it came.
    t.TrataListaProcessos(L("P 8"), QString(4000, QLatin1Char('n')), 0);
    EXPECT_EQ(t.Processo(5)->Nome.size(), 4000);
}

TEST(ProcessTable, KeepsTheFirst500ProcessesOfAList)
{
    // Without a module side the table still takes records; they just have nobody to ask for IF
    // codes.
    TabelaProcessos t;
    t.TrataListaProcessos(L("I"), QString(), 0);
    for (int i = 0; i < 520; ++i) t.TrataListaProcessos(L("P ") + QString::number(i % 1000), L("proc%1").arg(i), 0);
    ASSERT_EQ(t.QtdProcessos(), 500);
    // Positions start at 1, so position 500 holds the process added with i = 499, and the last 20
    // records were dropped.
    EXPECT_EQ(t.Processo(500)->Nome, L("proc499"));
    t.TrataListaProcessos(L("I"), QString(), 1);
    t.TrataListaProcessos(L("P 1"), L("mais"), 1);
    // The "I" of list 1 keeps what is there, so the table is still full and "mais" finds no room.
    // Only the "I" of list 0 makes room again.
    EXPECT_EQ(t.QtdProcessos(), 500);
    t.TrataListaProcessos(L("I"), QString(), 0);
    t.TrataListaProcessos(L("P 1"), L("depois"), 0);
    EXPECT_EQ(t.QtdProcessos(), 1);
}

TEST(ProcessTable, LookupsReturnTheFirstMatchingPosition)
{
    ModulosFalsos mod;
    TabelaProcessos t(&mod);
    t.AdicionaProcesso(L("1"), L("dravonel"), 0);
    t.AdicionaProcesso(L("2"), L("DrvCom corvanet"), 0);
    t.AdicionaProcesso(L("3"), L("corvanet"), 0);
    t.AdicionaProcesso(L("4"), L("corvanet"), 1);
    // Code 1 belongs to positions 2, 3 and 4. The second argument picks modules (0) or drivers
    // (1), so the answers are 3 and 2; the equal process at position 4 is never reached.
    EXPECT_EQ(t.ProcuraProcessoPorIF(1, 0), 3);
    EXPECT_EQ(t.ProcuraProcessoPorIF(1, 1), 2);
    EXPECT_EQ(t.ProcuraProcessoPorIF(2, 1), -1);
    EXPECT_EQ(t.ProcuraProcessoPorNome(L("corvanet")), 3);
    EXPECT_EQ(t.ProcuraProcessoPorNome(L("Corvanet")), -1);  // case-sensitive
    // A known text in the output shows whether the lookup wrote to it: it must change on a hit and
    // stay on a miss.
    QString processo = L("intocado");
    EXPECT_TRUE(t.ProcuraNomeProcessoSemIF(L("SERVICO"), &processo));
    EXPECT_EQ(processo, L("tarvoservice"));
    processo = L("intocado");
    EXPECT_FALSE(t.ProcuraNomeProcessoSemIF(L("outro"), &processo));
    EXPECT_EQ(processo, L("intocado"));
    EXPECT_EQ(TabelaProcessos::ApelidoDrvCom(L("TcpIpRt")), L("tcpip-rt"));
    EXPECT_EQ(TabelaProcessos::ApelidoDrvCom(L("tcpiprt")), QString());
}

TEST(ProcessTable, SortIsByteOrderOfTheNames)
{
    TabelaProcessos t;
    // Upper case sorts before lower case ('Z' is 0x5A, 'a' is 0x61) and the accented letter, 0xE9,
    // comes last. A locale-aware or case-insensitive sort would put "Alfa" beside "alfa" and fail
    // here.
    const char* nomes[] = {"beta", "Zeta", "alfa", "\xe9tica", "Alfa", "beta"};
    for (int i = 0; i < 6; ++i) t.AdicionaProcesso(QString::number(i), L(nomes[i]), 0);
    t.Ordena();
    std::vector<std::string> ordem;
    for (int i = 1; i <= t.QtdProcessos(); ++i) ordem.push_back(t.Processo(i)->Nome.toLatin1().toStdString());
    EXPECT_EQ(ordem, (std::vector<std::string>{"Alfa", "Zeta", "alfa", "beta", "beta", "\xe9tica"}));
}

class ProcessManager : public ::testing::Test {
protected:
    // Qt widgets can only be built once a QApplication exists.
    void SetUp() override { contest::EnsureQtApp(); }
};

TEST_F(ProcessManager, EachEndRecordRefillsTheGridSorted)
{
    TabelaProcessos t;
    FrmGerenciaProcessos f(t);
    EXPECT_EQ(f.windowTitle(), L("Gerenciamento de Processos"));
    f.resize(276, 233);
    t.TrataListaProcessos(L("I"), QString(), 0);
    t.TrataListaProcessos(L("P 2"), L("zeta"), 0);
    t.TrataListaProcessos(L("P 1"), L("alfa"), 0);
    t.TrataListaProcessos(L("F"), QString(), 0);
    // The test calls nothing on the window: the "F" record alone fills the grid.
    ASSERT_EQ(f.StrGridProcessos->rowCount(), 2);
    t.TrataListaProcessos(L("I"), QString(), 1);
    t.TrataListaProcessos(L("P 3"), L("meio"), 1);
    t.TrataListaProcessos(L("F"), QString(), 1);
    ASSERT_EQ(f.StrGridProcessos->rowCount(), 3);
    const char* esperado[] = {"alfa", "meio", "zeta"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.StrGridProcessos->item(i, 0)->text(), L(esperado[i]));
    // Grid row 1 and table position 2 are the same process, "meio", although it arrived last.
    EXPECT_EQ(t.Processo(2)->Numero, 3);  // the table itself is sorted
    EXPECT_EQ(f.StrGridProcessos->columnWidth(0), f.width() - 20);
}

TEST_F(ProcessManager, DoubleClickAsksForTheRestartOfTheSelectedProcess)
{
    TabelaProcessos t;
    FrmGerenciaProcessos f(t);
    std::vector<int> pedidos;
    f.DefinePedidoReinicio([&](int p) { pedidos.push_back(p); });
    // With nothing selected the request is still made, with position -1, and whoever handles it
    // must refuse it.
    f.StrGridProcessosDblClick();  // empty grid
    t.TrataListaProcessos(L("I"), QString(), 0);
    t.TrataListaProcessos(L("P 20"), L("b"), 0);
    t.TrataListaProcessos(L("P 10"), L("a"), 0);
    t.TrataListaProcessos(L("F"), QString(), 0);
    // Row 1 is "b" after the sort, so the request carries position 2, although "b" arrived first.
    f.StrGridProcessos->setCurrentCell(1, 0);
    f.StrGridProcessosDblClick();
    // The name has gone from the table since the grid was filled.
    t.TrataListaProcessos(L("I"), QString(), 0);
    // No "F" follows, so the grid still shows the old names. The selected "b" is no longer in the
    // table and the request carries -1.
    t.TrataListaProcessos(L("P 30"), L("c"), 0);
    f.StrGridProcessosDblClick();
    EXPECT_EQ(pedidos, (std::vector<int>{-1, 2, -1}));
}

}  // namespace
