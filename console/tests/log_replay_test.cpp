// Replay of the console log: the two line readers and the replay from the server's last start.
#include <gtest/gtest.h>

#include "console_log_reader.h"
#include "console_test_support.h"

using namespace mirante;

// Writes small logs into a test installation and checks two layers on them: the line reader alone,
// and the console's replay built on such files. LeTudo runs both passes on one reader object,
// because the forward pass starts where the backward one stopped. The replay looks for the last
// start marker and feeds the lines from there on to the console. Its tests share a console with a
// fixed clock and a recording view, write any log before the call, and then compare the replayed
// lines, the module table and the view's counters.
class LeitorTvoTeste : public ::testing::Test {
protected:
    // Reads the whole file backwards, then forwards from where the backward pass ended.
    std::pair<QList<QByteArray>, QList<QByteArray>> LeTudo(const QByteArray& conteudo)
    {
        inst.Escreve(QStringLiteral("f.tvo"), conteudo);
        QFile f(inst.Caminho(QStringLiteral("f.tvo")));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        LeitorTvo r(f);
        r.SetPosicao(f.size());
        QList<QByteArray> tras, frente;
        QByteArray l;
        // The bound of 1000 ends the loop even if the reader never reports the start of the file.
        for (int guarda = 0; guarda < 1000; ++guarda) {
            // The line delivered together with the start flag still counts, so it is appended
            // before the loop stops.
            const bool inicio = r.Readback(l);
            tras.append(l);
            if (inicio) break;
        }
        // This holds even when an overlong line stops the backward pass, so the forward pass
        // begins at the top of the file.
        EXPECT_EQ(r.Posicao(), 0);
        // Forwards, true means that no further line was delivered, so l is dropped then, unlike in
        // the backward pass.
        for (int guarda = 0; guarda < 1000 && !r.Readforward(l); ++guarda) frente.append(l);
        return {tras, frente};
    }
    mirante_test::Instalacao inst;
};

TEST_F(LeitorTvoTeste, ReadsLinesBothWays)
{
    auto [tras, frente] = LeTudo("um\r\ndois\ntres\r\n");
    // Backwards, the empty text after the last line feed comes first. The carriage returns are
    // gone in both directions.
    EXPECT_EQ(tras, (QList<QByteArray>{"", "tres", "dois", "um"}));
    EXPECT_EQ(frente, (QList<QByteArray>{"um", "dois", "tres"}));
}

TEST_F(LeitorTvoTeste, LastLineWithoutLineFeedIsNotReadForwards)
{
    auto [tras, frente] = LeTudo("um\ndois");
    // Without a final line feed there is no empty entry, and the open line "dois" appears in the
    // backward pass only.
    EXPECT_EQ(tras, (QList<QByteArray>{"dois", "um"}));
    EXPECT_EQ(frente, (QList<QByteArray>{"um"}));
}

TEST_F(LeitorTvoTeste, LineLongerThanTheWindowEndsBothPasses)
{
    const QByteArray longa(400, 'x');
    auto [tras, frente] = LeTudo("um\n" + longa + "\ntres\n");
    ASSERT_EQ(tras.size(), 3);
    EXPECT_EQ(tras[1], "tres");
    EXPECT_EQ(tras[2].size(), LeitorTvo::kJanela);  // the window, reported as the start
    // Backwards, "um" is not reached, since the window of the long line already counts as the
    // start. Forwards, the pass ends at the long line, so "tres" is missing.
    EXPECT_EQ(frente, (QList<QByteArray>{"um"}));
}

TEST_F(LeitorTvoTeste, EmptyFile)
{
    auto [tras, frente] = LeTudo("");
    // An empty file still gives one empty line, which carries the start flag.
    EXPECT_EQ(tras, (QList<QByteArray>{""}));
    EXPECT_TRUE(frente.isEmpty());
}

class ReplayTeste : public ::testing::Test {
protected:
    void SetUp() override
    {
        console.SetDiretorioCorrente(inst.Aplic());
        console.SetRelogio(mirante_test::Momento);
        console.SetVisao(&visao);
        console.IniciaConversa();
    }
    QStringList Reproduzidas() const
    {
        // The slots are read from index 0 up to Usados, which gives the lines in file order,
        // oldest first.
        QStringList r;
        for (int i = 0; i < console.LinhasReproduzidas.Usados; ++i) r << console.LinhasReproduzidas.Slots[i];
        return r;
    }
    int Mod(const char* nome)
    {
        for (int m = 0; m < console.Modulos.Tamanho(); ++m)
            if (console.Modulos[m].Nome == QLatin1String(nome)) return m;
        // A return of -1 means the console has not met the module, so callers check the index
        // before they use it.
        return -1;
    }

    mirante_test::Instalacao inst;
    // The order of these members matters: console is built from nomes, and visao takes the address
    // of console.
    TabelasNomes nomes{mirante_test::DadosTeste()};
    ConsoleMirante console{nomes};
    mirante_test::VisaoGravada visao{&console};
};

TEST_F(ReplayTeste, ReplaysFromTheLastStartMarkerOn)
{
    inst.Escreve(QStringLiteral("etc/Console.tvo"),
                 "04/03/2024-09:00:00: Iniciando Tarvo com 2 modulos\r\n"
                 "04/03/2024-09:00:01: Modulo Corvanet foi ativado corretamente\r\n"
                 "05/03/2024-08:00:00: INICIANDO TARVO COM 2 modulos\r\n"
                 "\r\n"
                 "05/03/2024-08:00:01: Modulo Dravonel foi ativado corretamente\r\n");
    console.AnalisaArquivoTvo(QStringLiteral("05/03/2024-08:00:02: Modulo Dravonel versao 1"));
    // The second marker is found although it is in capitals. The blank line is dropped, and the
    // line handed to the call is not among the replayed ones.
    EXPECT_EQ(Reproduzidas(), (QStringList{"05/03/2024-08:00:00: INICIANDO TARVO COM 2 modulos",
                                           "05/03/2024-08:00:01: Modulo Dravonel foi ativado corretamente"}));
    EXPECT_EQ(Mod("Corvanet"), -1);
    ASSERT_GE(Mod("Dravonel"), 0);
    EXPECT_EQ(console.Modulos[Mod("Dravonel")].EstadoModulo, kEstadoNoAr);
    // Only the start line counts as a general message; the module's activation does not.
    EXPECT_EQ(console.MsgsGerais.Qtd, 1);
    EXPECT_EQ(visao.leituras, 1);
    EXPECT_EQ(visao.mostrou, 1);
}

TEST_F(ReplayTeste, WithoutMarkerReplaysFromTheFirstLineAndKeepsTheLast51)
{
    QByteArray conteudo;
    // The lines end in a lone line feed, so a line's length plus 1 is exactly its share of the
    // file: 9 lines of 29 bytes and 51 of 30 make 1791.
    for (int i = 1; i <= 60; ++i) conteudo += QStringLiteral("05/03/2024-08:00:00: linha %1\n").arg(i).toLatin1();
    inst.Escreve(QStringLiteral("etc/Console.tvo"), conteudo);
    console.AnalisaArquivoTvo(QStringLiteral("05/03/2024-08:00:02: qualquer"));
    const QStringList r = Reproduzidas();
    ASSERT_EQ(r.size(), 51);
    EXPECT_EQ(r.front(), QStringLiteral("05/03/2024-08:00:00: linha 10"));
    EXPECT_EQ(r.back(), QStringLiteral("05/03/2024-08:00:00: linha 60"));
    EXPECT_EQ(console.MsgsGerais.Qtd, 60);
    EXPECT_EQ(visao.tamanhoLido, conteudo.size());
    EXPECT_EQ(visao.progresso, conteudo.size() * 2 + 1);  // each line + 1 in both passes, and the empty text after the last LF
}

TEST_F(ReplayTeste, FirstLineThatReportsTheStartReplaysNothing)
{
    inst.Escreve(QStringLiteral("etc/Console.tvo"), "05/03/2024-08:00:01: Modulo Dravonel foi ativado corretamente\n");
    // A first line that itself announces the start leaves the log unread, though it holds a module
    // line; the console is shown for each call all the same.
    console.AnalisaArquivoTvo(QStringLiteral("05/03/2024-08:00:00: Iniciando Tarvo com 2 modulos"));
    console.AnalisaArquivoTvo(QStringLiteral("05/03/2024-08:00:00: Ativação do Tarvo"));
    EXPECT_EQ(visao.leituras, 0);
    EXPECT_EQ(console.Modulos.Tamanho(), 0);
    EXPECT_EQ(visao.mostrou, 2);
}

TEST_F(ReplayTeste, DayAuditFileLinesGetTodaysDate)
{
    // There is no etc/Console.tvo here, so the day's audit file is read. Its name starts with
    // month and day, 0305 for the clock's 5 March.
    inst.Escreve(QStringLiteral("audit/03050000.Tvo"),
                 "07:59:59: Iniciando Tarvo com 1 modulo\r\n"
                 "08:00:01: Modulo Dravonel foi ativado corretamente\r\n"
                 "08:00:02: sem fim de linha");
    console.AnalisaArquivoTvo(QStringLiteral("05/03/2024-08:00:02: x"));
    // The third line has no line feed, so the forward pass does not deliver it.
    EXPECT_EQ(Reproduzidas(), (QStringList{"05/03/2024-07:59:59: Iniciando Tarvo com 1 modulo",
                                           "05/03/2024-08:00:01: Modulo Dravonel foi ativado corretamente"}));
    ASSERT_GE(Mod("Dravonel"), 0);
    EXPECT_EQ(console.Modulos[Mod("Dravonel")].DesdeModulo, QStringLiteral("05/03/2024    08:00:01"));
}

TEST_F(ReplayTeste, MissingLogReplaysNothingButShowsTheConsole)
{
    console.AnalisaArquivoTvo(QStringLiteral("05/03/2024-08:00:02: x"));
    EXPECT_EQ(visao.leituras, 0);
    EXPECT_EQ(visao.mostrou, 1);
}

TEST_F(ReplayTeste, AConsoleLineIsNeverTakenForAFileName)
{
    // The file exists and holds a line that would create a module, so an empty table shows that
    // the path was treated as text.
    inst.Escreve(QStringLiteral("aplic/segredo"), "05/03/2024-08:00:01: Modulo Dravonel foi ativado corretamente\n");
    console.AnalisaArquivoTvo(inst.Caminho(QStringLiteral("aplic/segredo")));
    EXPECT_EQ(console.Modulos.Tamanho(), 0);
    // File mode does read the chosen file.
    console.AnalisaArquivoEscolhido(inst.Caminho(QStringLiteral("aplic/segredo")));
    EXPECT_GE(Mod("Dravonel"), 0);
}

TEST_F(ReplayTeste, ReplayedLinesDoNotShowCardNumbers)
{
    inst.Escreve(QStringLiteral("etc/Console.tvo"), "05/03/2024-08:00:01: recusado 4111111111111111\n");
    console.AnalisaArquivoTvo(QStringLiteral("05/03/2024-08:00:02: x"));
    EXPECT_EQ(Reproduzidas(), QStringList{"05/03/2024-08:00:01: recusado ************1111"});
    // The masked text is checked in both places that keep it, the replayed lines and the general
    // messages.
    EXPECT_EQ(console.MsgsGerais.Ultima(), QStringLiteral("05/03/2024-08:00:01: recusado ************1111"));
}

// File mode may open a day's audit copy: its lines start with the time, and get the copy's date.
TEST_F(ReplayTeste, AChosenAuditCopyIsReplayedWithItsOwnDate)
{
    // The clock stands at 5 March 2024. Names that are not a valid month and day followed by 0000
    // fall back to that date, such as 0230, month 13 or a leading x; 0229 is valid because 2024 is
    // a leap year.
    const struct {
        const char* nome;
        QDate data;
    } casos[] = {
        {"03040000.Tvo", QDate(2024, 3, 4)},   {"03050000.TVO", QDate(2024, 3, 5)},
        {"12310000.tvo", QDate(2023, 12, 31)},  // later this year: last year's copy
        {"02290000.Tvo", QDate(2024, 2, 29)},  {"02300000.Tvo", QDate(2024, 3, 5)},
        {"13010000.Tvo", QDate(2024, 3, 5)},   {"ab040000.Tvo", QDate(2024, 3, 5)},
        {"salvo.Tvo", QDate(2024, 3, 5)},      {"x03040000.Tvo", QDate(2024, 3, 5)},
        {"1 040000.Tvo", QDate(2024, 3, 5)},
    };
    for (const auto& c : casos)
        EXPECT_EQ(console.DataDoArquivoTvo(inst.Caminho(QStringLiteral("audit/")) + QLatin1String(c.nome)), c.data)
            << c.nome;

    // The third line already carries its date and must not get a second one.
    inst.Escreve(QStringLiteral("audit/03040000.Tvo"),
                 "08:59:59 - Iniciando Tarvo com 1 modulo\r\n"
                 "09:00:01 - Modulo Dravonel foi ativado corretamente\r\n"
                 "04/03/2024-09:00:02 - Modulo Dravonel versao 1.2 ativado\r\n");
    console.AnalisaArquivoEscolhido(inst.Caminho(QStringLiteral("audit/03040000.Tvo")));
    EXPECT_EQ(Reproduzidas(), (QStringList{"04/03/2024-08:59:59 - Iniciando Tarvo com 1 modulo",
                                           "04/03/2024-09:00:01 - Modulo Dravonel foi ativado corretamente",
                                           "04/03/2024-09:00:02 - Modulo Dravonel versao 1.2 ativado"}));
    const int m = Mod("Dravonel");
    ASSERT_GE(m, 0);
    // The later activation at 09:00:02 replaces the time of the one at 09:00:01.
    EXPECT_EQ(console.Modulos[m].DesdeModulo, QStringLiteral("04/03/2024    09:00:02"));
    EXPECT_EQ(console.Modulos[m].VersaoModulo, QStringLiteral("1.2"));
    // mid(11) cuts off "04/03/2024-", which is 11 characters long.
    EXPECT_EQ(console.MsgsGerais.Ultima().mid(11), QStringLiteral("08:59:59 - Iniciando Tarvo com 1 modulo"));
}
