// Console-line analysis: each kind of line updates the module table, the message lists and the
// server's displays as the console's keyword rules say.
#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <functional>

#include "console_test_support.h"
#include "console_text.h"

using namespace mirante;
using mirante_test::VisaoGravada;

namespace {

// Feeds console lines to a ConsoleMirante and checks the module table, the message lists and what
// the recording view was told. Most tests call AnalisaMensagem with lines that already carry this
// stamp and its colon; the live-line tests go through TrataLinhaConsole, which also prepares the
// line, starts the replay of the log and drops repeats. The console keeps its state from line to
// line, so within a test the order of the lines matters and the expected counts add up.
const char* const kCarimbo = "05/03/2024-10:00:00:";

// The text is read as UTF-8 because many cases hold accented words; the stamp is plain ASCII.
// "Tarvo ativado" becomes "05/03/2024-10:00:00: Tarvo ativado".
QString Linha(const char* texto)
{
    return QString::fromLatin1(kCarimbo) + QLatin1Char(' ') + QString::fromUtf8(texto);
}

}  // namespace

// Gives each test a fresh installation folder, name tables, console and recording view, so no
// state passes from one test to another.
class AnaliseTeste : public ::testing::Test {
protected:
    void SetUp() override
    {
        console.SetDiretorioCorrente(inst.Aplic());
        console.SetRelogio(mirante_test::Momento);
        console.SetVisao(&visao);
    }

    // The module with this name, or -1.
    int Mod(const char* nome)
    {
        // The comparison is exact, case included, so tests look a module up by the name the
        // console stores, such as "Dravonel", not by the spelling used in the line.
        for (int m = 0; m < console.Modulos.Tamanho(); ++m)
            if (console.Modulos[m].Nome == QString::fromUtf8(nome)) return m;
        return -1;
    }
    // Clears nothing first: a second call in the same test continues from the state the first one
    // left.
    void Analisa(std::initializer_list<const char*> linhas)
    {
        for (const char* l : linhas) console.AnalisaMensagem(Linha(l));
    }

    // Members are built in this order and destroyed in reverse: the console needs the name tables,
    // and the view needs the console's address.
    mirante_test::Instalacao inst;
    TabelasNomes nomes{mirante_test::DadosTeste()};
    ConsoleMirante console{nomes};
    VisaoGravada visao{&console};
};

TEST_F(AnaliseTeste, EachLineKindUpdatesTheModuleTable)
{
    struct Caso {
        const char* nome;
        std::vector<const char*> linhas;
        const char* modulo;  // nullptr: no module at all
        std::function<void(const TModulo&)> confere;
    };
    // The form of the "since" texts: date and time of the line's stamp, with four spaces in place
    // of the hyphen.
    const char* const desde = "05/03/2024    10:00:00";
    const Caso casos[] = {
        {"module activated", {"Modulo Dravonel foi ativado corretamente"}, "Dravonel",
         [&](const TModulo& m) {
             // An activation line is stored twice, in the module's own list and in its list of all
             // messages, and leaves the DrvCom list alone.
             EXPECT_EQ(m.EstadoModulo, kEstadoNoAr);
             EXPECT_EQ(m.DesdeModulo, QString::fromLatin1(desde));
             EXPECT_EQ(m.MsgsModulo.Qtd, 1);
             EXPECT_EQ(m.MsgsDrvCom.Qtd, 0);
             EXPECT_EQ(m.MsgsTodas.Qtd, 1);
         }},
        {"drvcom side", {"DrvCom Dravonel foi ativado corretamente"}, "Dravonel",
         [&](const TModulo& m) {
             // The leading word picks the side: "DrvCom" fills the DrvCom state, time and list,
             // while the module's own state stays uninformed.
             EXPECT_EQ(m.EstadoDrvCom, kEstadoNoAr);
             EXPECT_EQ(m.EstadoModulo, kEstadoNaoInformado);
             EXPECT_EQ(m.DesdeDrvCom, QString::fromLatin1(desde));
             EXPECT_EQ(m.DesdeModulo, QString());
             EXPECT_EQ(m.MsgsDrvCom.Qtd, 1);
             EXPECT_EQ(m.MsgsModulo.Qtd, 0);
             EXPECT_EQ(m.MsgsTodas.Qtd, 1);
         }},
        {"module version ending in /500k", {"Modulo Dravonel versao 3.1.0/500k ativado"}, "Dravonel",
         [](const TModulo& m) {
             // The whole word is kept as the version, and its ending also sets the log kind.
             EXPECT_EQ(m.VersaoModulo, QStringLiteral("3.1.0/500k"));
             EXPECT_EQ(m.TipoLog, QStringLiteral("500k"));
         }},
        {"module version ending in .500K", {"Modulo Dravonel versão 3.1.500K deve ser substituída"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.TipoLog, QStringLiteral("500k")); }},
        {"drvcom version", {"DrvCom Dravonel versao 2.0 ativado"}, "Dravonel",
         [](const TModulo& m) {
             EXPECT_EQ(m.VersaoDrvCom, QStringLiteral("2.0"));
             EXPECT_EQ(m.VersaoModulo, QString());
         }},
        {"log por empresa", {"Modulo Dravonel log por empresa"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.TipoLog, QStringLiteral("por Empresa")); }},
        {"log por empresa/vevo on an empty kind", {"Modulo Dravonel log por empresa/vevo"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.TipoLog, QStringLiteral("por Emp/Vevo")); }},
        {"log por empresa/vevo keeps a kind already set",
         {"Modulo Dravonel tratando log 500k", "Modulo Dravonel log por empresa/vevo"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.TipoLog, QStringLiteral("500k")); }},
        {"router active", {"DrvCom Dravonel roteador Ativo"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.EstadoDrvCom, kEstadoAtivoRoteador); }},
        {"router inactive", {"DrvCom Dravonel roteador Inativo primario"}, "Dravonel",
         [](const TModulo& m) {
             // "Inativo" leaves the DrvCom on the air without the active-router state.
             EXPECT_EQ(m.EstadoDrvCom, kEstadoNoAr);
             EXPECT_EQ(m.Rota, QString());  // the scan ends at the state
         }},
        {"router route and port", {"DrvCom Dravonel roteador Sec:4001"}, "Dravonel",
         [](const TModulo& m) {
             // "Sec:4001" is split at the colon: the left part becomes the route with " - " before
             // it, the right part the port.
             EXPECT_EQ(m.Rota, QStringLiteral(" - Sec"));
             EXPECT_EQ(m.PortaDrvCom, QStringLiteral("4001"));
         }},
        {"signed module", {"Modulo Dravonel assinado eletronicamente"}, "Dravonel",
         [](const TModulo& m) {
             EXPECT_EQ(m.AssinadoModulo, 1);
             EXPECT_EQ(m.AssinadoDrvCom, 0);
         }},
        {"signed drvcom", {"DrvCom Dravonel assinado eletronicamente"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.AssinadoDrvCom, 1); }},
        {"program name finished", {"tvodrav4.exe foi finalizado"}, "Dravonel",
         [&](const TModulo& m) {
             // The line names only a program, tvodrav4.exe; the module name comes from the name
             // tables.
             EXPECT_EQ(m.EstadoModulo, kEstadoFora);
             EXPECT_EQ(m.DesdeModulo, QString::fromLatin1(desde));
         }},
        {"file not found", {"Arquivo Corvanet nao encontrado"}, "Corvanet",
         [](const TModulo& m) { EXPECT_EQ(m.EstadoModulo, kEstadoFora); }},
        {"activation error", {"Modulo Dravonel erro na ativação"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.EstadoModulo, kEstadoFora); }},
        {"will not be run", {"Modulo Dravonel não será executado"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.EstadoModulo, kEstadoFora); }},
        {"interface activated", {"Modulo Dravonel Interface ativada"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.EstadoModulo, kEstadoNoAr); }},
        {"version taken from the activated word", {"Modulo Dravonel 4.2/ativado corretamente"}, "Dravonel",
         [](const TModulo& m) {
             // One word carries both facts: "4.2/ativado" gives the version before the slash and
             // the activation after it.
             EXPECT_EQ(m.EstadoModulo, kEstadoNoAr);
             EXPECT_EQ(m.VersaoModulo, QStringLiteral("4.2"));
         }},
        {"reactivating a process names it", {"Reativando processo Corvanet"}, "Corvanet",
         [](const TModulo& m) { EXPECT_EQ(m.MsgsModulo.Qtd, 1); }},
        {"drvcom alias", {"DrvCom DRV9 foi ativado corretamente"}, "Dravonel",
         [](const TModulo& m) { EXPECT_EQ(m.EstadoDrvCom, kEstadoNoAr); }},
        {"multi-word name up to the delimiter", {"Modulo Gerenciador PDV foi ativado corretamente"}, "Gerenciador PDV",
         [](const TModulo& m) { EXPECT_EQ(m.EstadoModulo, kEstadoNoAr); }},
        {"unknown router word is itself a module name", {"roteador xyz"}, "Roteador",
         [](const TModulo& m) { EXPECT_EQ(m.MsgsModulo.Qtd, 1); }},
        {"words missing after the keywords change nothing", {"Modulo Dravonel log", "Modulo Dravonel versão"},
         "Dravonel",
         [](const TModulo& m) {
             // The keyword is the last word, so there is no value to take. The fields stay empty,
             // yet both lines are still stored, hence the count of 2.
             EXPECT_EQ(m.TipoLog, QString());
             EXPECT_EQ(m.VersaoModulo, QString());
             EXPECT_EQ(m.MsgsModulo.Qtd, 2);
         }},
        {"an unknown name in a plain line adds nothing", {"Iniciando processamento de lotes"}, nullptr, nullptr},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Modules and general messages are emptied before each case; otherwise exact counts such
        // as MsgsModulo.Qtd == 1 would include the lines of earlier cases.
        console.FreeConsole();
        console.MsgsGerais.Limpa();
        for (const char* l : c.linhas) console.AnalisaMensagem(Linha(l));
        // Without a module, each line of the case must be found in the general list instead.
        if (!c.modulo) {
            EXPECT_EQ(console.Modulos.Tamanho(), 0);
            EXPECT_EQ(console.MsgsGerais.Qtd, static_cast<int>(c.linhas.size()));
            continue;
        }
        const int m = Mod(c.modulo);
        // Stops the test before -1 is used as an index; the remaining cases are then not run.
        ASSERT_GE(m, 0);
        c.confere(console.Modulos[m]);
        // A line credited to a module must not appear among the general messages too.
        EXPECT_EQ(console.MsgsGerais.Qtd, 0);
    }
}

TEST_F(AnaliseTeste, ProgramAndBareNamesMeetInOneModule)
{
    // The first line gives a full path with ".exe", the second a bare lower-case name. Both must
    // resolve to the same entry, which then holds the state from one line, the version from the
    // other and 2 messages.
    Analisa({"C:\\tarvo\\aplic.win\\corvanet.exe foi ativado corretamente", "Modulo corvanet versao 1.2 ativado"});
    ASSERT_EQ(console.Modulos.Tamanho(), 1);
    EXPECT_EQ(console.Modulos[0].CodigoIF, 1);
    EXPECT_EQ(console.Modulos[0].EstadoModulo, kEstadoNoAr);
    EXPECT_EQ(console.Modulos[0].VersaoModulo, QStringLiteral("1.2"));
    EXPECT_EQ(console.Modulos[0].MsgsModulo.Qtd, 2);
}

TEST_F(AnaliseTeste, GeneralAndAlertLists)
{
    Analisa({"Iniciando processamento"});
    EXPECT_EQ(console.MsgsGerais.Qtd, 1);
    EXPECT_EQ(console.MsgsAlerta.Qtd, 0);
    EXPECT_EQ(visao.gerais, 1);

    // An alert that names no module goes to both lists: the general count rises from 1 to 2 and
    // the alert count from 0 to 1.
    Analisa({"Atenção: espaço em disco baixo"});
    EXPECT_EQ(console.MsgsGerais.Qtd, 2);
    EXPECT_EQ(console.MsgsAlerta.Qtd, 1);
    EXPECT_EQ(visao.alertas, 1);

    // A line about a module can be an alert as well.
    Analisa({"Modulo Dravonel foi finalizado"});
    const int m = Mod("Dravonel");
    ASSERT_GE(m, 0);
    // Here the alert belongs to a module, so it joins the alert list (2) and the module's list
    // (1), while the general list stays at 2.
    EXPECT_EQ(console.MsgsAlerta.Qtd, 2);
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 1);
    EXPECT_EQ(console.MsgsGerais.Qtd, 2);
    ASSERT_EQ(visao.destaques.size(), 1u);
    // The first half of the pair is the module's index in the table.
    EXPECT_EQ(visao.destaques[0], std::make_pair(m, false));
    // The date is dropped from this copy of the line, but the time stays.
    EXPECT_EQ(console.UltimaLinhaSemData, QStringLiteral("10:00:00: Modulo Dravonel foi finalizado"));
    // The clock display shows 12:00:00 although the line is stamped 10:00:00, so it is not taken
    // from the stamp.
    EXPECT_EQ(visao.relogio, QStringLiteral("Terça-feira, 5 de Março 2024 - 12:00:00"));
}

TEST_F(AnaliseTeste, ServerVersionAndServiceVersion)
{
    Analisa({"Versão 6.2 em execução"});
    // The display text has two spaces before the number. The service's version still has its
    // starting value, as this line does not mention the service.
    EXPECT_EQ(visao.versaoTarvo, QStringLiteral("  6.2"));
    EXPECT_EQ(console.VersaoServico, QStringLiteral("0.0.0.0"));

    // Emptied so that the next check shows the service's line leaves the display alone; the old "
    // 6.2" would hide the difference.
    visao.versaoTarvo.clear();
    Analisa({"TarvoService versão 6.3 em execução"});
    EXPECT_EQ(visao.versaoTarvo, QString());
    EXPECT_EQ(console.VersaoServico, QStringLiteral("6.3"));
    EXPECT_EQ(console.Modulos.Tamanho(), 0);
}

TEST_F(AnaliseTeste, ServerSinceText)
{
    // The time comes from the line's stamp, not from the console's clock.
    Analisa({"Tarvo ativado"});
    EXPECT_EQ(visao.desdeTarvo, QStringLiteral("05/03/2024    10:00:00"));
}

TEST_F(AnaliseTeste, FollowUpLinesBelongToThePreviousLinesModule)
{
    // The second line names no module, so it is credited to Dravonel, the module of the line
    // before. Both lines are alerts, which gives 2 and 2.
    Analisa({"Modulo Dravonel foi finalizado", "Favor entrar em contato com o suporte"});
    const int m = Mod("Dravonel");
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 2);
    EXPECT_EQ(console.MsgsAlerta.Qtd, 2);

    // This line also goes to the previous module, raising its count to 3, but it is no alert. The
    // word "modulo" inside it must not start a new module.
    Analisa({"Executar o novo configurador para que o modulo funcione"});
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 3);
    EXPECT_EQ(console.MsgsAlerta.Qtd, 2);

    // Without a previous module the line is a general alert.
    console.ModuloLinhaAnterior = -1;
    // With -1 there is no module to credit, so the line goes to the general list (1) and still
    // counts as an alert (3).
    Analisa({"Favor entrar em contato com o suporte"});
    EXPECT_EQ(console.MsgsGerais.Qtd, 1);
    EXPECT_EQ(console.MsgsAlerta.Qtd, 3);
}

TEST_F(AnaliseTeste, UserFinishedProgramIsOnlyFoundNeverAdded)
{
    // The table is still empty, so the line finds no module and stays general. "tvodrav4.exe foi
    // finalizado" in the table of cases above differs: it does add Dravonel.
    Analisa({"Programa finalizado pelo usuário: tvodrav4"});
    EXPECT_EQ(console.Modulos.Tamanho(), 0);
    EXPECT_EQ(console.MsgsGerais.Qtd, 1);
    // Now Dravonel exists and the same line is credited to it: one message for the activation and
    // one for the end of the program make 2.
    Analisa({"Modulo Dravonel foi ativado corretamente", "Programa finalizado pelo usuário: tvodrav4"});
    EXPECT_EQ(console.Modulos[Mod("Dravonel")].MsgsModulo.Qtd, 2);
}

TEST_F(AnaliseTeste, SentinelActivationSavesTheOrder)
{
    // An ordinary module's activation neither marks the sentinel active nor is expected to save
    // the order.
    Analisa({"Modulo Dravonel foi ativado corretamente"});
    EXPECT_FALSE(console.SentinelaAtiva);
    Analisa({"Modulo Gerenciador PDV foi ativado corretamente"});
    EXPECT_TRUE(console.SentinelaAtiva);
    // Compared byte for byte: numbering starts at 1, modules follow the order in which they were
    // activated here, and lines end in CR LF.
    EXPECT_EQ(inst.Le(QStringLiteral("config/console.ini")),
              QByteArray("[OrdemModulos]\r\n1=Dravonel\r\n2=Gerenciador PDV\r\n"));
}

TEST_F(AnaliseTeste, ObtemStringEntreDelimitadores)
{
    // Indexes run from 0 to 6, with "FOI" at 3 and the empty word at 5. The result pairs the
    // joined words with the index of the last word taken.
    const QStringList w = {"s", "a", "b", "FOI", "c", "", "d"};
    using R = std::pair<QString, int>;
    // Starts at 1 and stops before "FOI", which matches "foi" whatever the case: words 1 and 2
    // give "a b" and index 2.
    EXPECT_EQ(ConsoleMirante::ObtemStringEntreDelimitadores(w, 1, {"foi"}), R("a b", 2));
    // No "foi" follows index 4, so nothing is returned, not even the words passed on the way; -1
    // marks the failure.
    EXPECT_EQ(ConsoleMirante::ObtemStringEntreDelimitadores(w, 4, {"foi"}), R(QString(), -1));
    EXPECT_EQ(ConsoleMirante::ObtemStringEntreDelimitadores(w, 4, {QString(), "x"}), R("c", 4));
    // No word follows index 6, yet the search succeeds: an empty delimiter lets the end of the
    // list close the text, unlike the call with "foi" alone.
    EXPECT_EQ(ConsoleMirante::ObtemStringEntreDelimitadores(w, 6, {QString()}), R("d", 6));
    // A start beyond the last index answers like a missing delimiter instead of reading outside
    // the list.
    EXPECT_EQ(ConsoleMirante::ObtemStringEntreDelimitadores(w, 9, {QString()}), R(QString(), -1));
}

TEST_F(AnaliseTeste, MalformedLinesNeverCrashAndNeverShowCardNumbers)
{
    // Mostly blank lines and lines that end right after a keyword, where the analysis looks for a
    // word that is not there. Nothing is asserted: getting past them is the check.
    Analisa({"", "   ", "\"", "Modulo", "versão", "roteador", "Reativando processo", "favor", "para utilizar a"});
    // These two have no stamp and are shorter than the 20 characters of one, so code that cuts the
    // stamp off must cope with less text.
    console.AnalisaMensagem(QString());
    console.AnalisaMensagem(QStringLiteral("x"));
    console.AnalisaMensagem(QString(20000, QLatin1Char('a')) + QStringLiteral(" modulo"));
    // The first 12 of the 16 digits must be stored as asterisks, leaving only 1111 readable.
    console.AnalisaMensagem(Linha("Modulo Dravonel cartao 4111111111111111 recusado"));
    const int m = Mod("Dravonel");
    ASSERT_GE(m, 0);
    EXPECT_TRUE(console.Modulos[m].MsgsModulo.Ultima().contains(QStringLiteral("************1111")));
    EXPECT_FALSE(console.Modulos[m].MsgsModulo.Ultima().contains(QStringLiteral("4111111111111111")));

    // The fixed seed makes every run produce the same 2000 lines, so a failure can be repeated.
    QRandomGenerator gerador(1234);
    const char alfabeto[] = "ab -:\"()/.\\tvo_exe0123456789 modulo drvcom versao roteador";
    for (int n = 0; n < 2000; ++n) {
        QString l = QString::fromLatin1(kCarimbo);
        const int tam = static_cast<int>(gerador.bounded(60));
        // Picks single characters, not words; the -1 leaves out the array's terminating zero.
        // bounded excludes its limit, so a line gets 0 to 59 characters after the stamp.
        for (int i = 0; i < tam; ++i) l += QLatin1Char(alfabeto[gerador.bounded(static_cast<int>(sizeof alfabeto - 1))]);
        console.AnalisaMensagem(l);
    }
    // However long the input was, a stored line may not exceed kMaxLinhaConsole.
    for (int i = 0; i < console.MsgsGerais.Usados; ++i) EXPECT_LE(console.MsgsGerais.Slots[i].size(), kMaxLinhaConsole);
}

// Live lines: preparation, the replay at the first line and the suppression of replayed lines.
TEST_F(AnaliseTeste, LiveLinesArePreparedAndReplayedLinesAreNotCountedTwice)
{
    // The log must exist before the first live line, since that line triggers its reading.
    inst.Escreve(QStringLiteral("etc/Console.tvo"),
                 "05/03/2024-09:59:58: Iniciando Tarvo com 3 modulos\r\n"
                 "05/03/2024-09:59:59: Modulo Dravonel foi ativado corretamente\r\n");
    console.IniciaConversa();
    // The first live line starts the replay, and is itself one of the replayed lines.
    console.TrataLinhaConsole(QStringLiteral("05/03/2024-09:59:59 - Modulo Dravonel foi ativado corretamente"));
    EXPECT_EQ(visao.leituras, 1);
    const int m = Mod("Dravonel");
    ASSERT_GE(m, 0);
    // The count of 1 comes from the log; the live copy is dropped and counted as a repeat,
    // although it has " - " where the log has ": ".
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 1);
    EXPECT_EQ(console.QtdLinhasRepetidas, 1);

    // One second later counts as the same line.
    console.TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:00 - Modulo Dravonel foi ativado corretamente"));
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 1);
    EXPECT_EQ(console.QtdLinhasRepetidas, 2);
    // Two seconds later does not.
    console.TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:01 - Modulo Dravonel foi ativado corretamente"));
    // 10:00:01 is two seconds after the logged 09:59:59, so the line is taken as new and the count
    // rises to 2.
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 2);

    // After 51 dropped lines every line is analysed.
    for (int i = 0; i < 60; ++i)
        console.TrataLinhaConsole(QStringLiteral("05/03/2024-09:59:59 - Modulo Dravonel foi ativado corretamente"));
    // Two repeats were already counted, so 49 of the 60 lines are dropped before the counter stops
    // at 51. The other 11 are analysed, giving 2 + 60 - 49 = 13.
    EXPECT_EQ(console.QtdLinhasRepetidas, 51);
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 2 + 60 - 49);
}

// The server's console log holds its lines as it sends them ("stamp - text"); a live line that
// repeats a replayed one is dropped although only the live line passes the preparation.
TEST_F(AnaliseTeste, LiveLinesMatchReplayedLinesInTheLogsOwnForm)
{
    // Here the log itself uses " - ", and its DRVCOM line has that separator twice.
    inst.Escreve(QStringLiteral("etc/Console.tvo"),
                 "05/03/2024-09:59:57 - Iniciando Tarvo com 3 modulos\r\n"
                 "05/03/2024-09:59:58 - DRVCOM - Dravonel foi ativado corretamente\r\n"
                 "05/03/2024-09:59:59 - Modulo Dravonel foi ativado corretamente\r\n");
    console.IniciaConversa();
    console.TrataLinhaConsole(QStringLiteral("05/03/2024-09:59:59 - Modulo Dravonel foi ativado corretamente"));
    const int m = Mod("Dravonel");
    ASSERT_GE(m, 0);
    EXPECT_EQ(console.QtdLinhasRepetidas, 1);
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 1);

    // Again one second later, and the DrvCom line with its second separator.
    console.TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:00 - Modulo Dravonel foi ativado corretamente"));
    console.TrataLinhaConsole(QStringLiteral("05/03/2024-09:59:58 - DRVCOM - Dravonel foi ativado corretamente"));
    // One repeat from before, the module line a second later and the DRVCOM line make 3. The
    // message counts stay at 1 each, because those messages came from the replay.
    EXPECT_EQ(console.QtdLinhasRepetidas, 3);
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 1);
    EXPECT_EQ(console.Modulos[m].MsgsDrvCom.Qtd, 1);

    // A new line is analysed.
    console.TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:05 - Modulo Dravonel foi ativado corretamente"));
    // 10:00:05 is six seconds after the logged line, too far to be a repeat.
    EXPECT_EQ(console.Modulos[m].MsgsModulo.Qtd, 2);
}

TEST_F(AnaliseTeste, PreparationTurnsTheFirstSeparatorIntoAColon)
{
    // Set by hand to skip the replay; with the repeat counter at 51, where dropping ends, the line
    // goes straight to the analysis.
    console.PrimeiraLinhaPendente = false;
    console.QtdLinhasRepetidas = 51;
    console.TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:00 - DRVCOM - Dravonel foi ativado corretamente"));
    const int m = Mod("Dravonel");
    ASSERT_GE(m, 0);
    // Only the first " - " becomes ": "; the one after DRVCOM shrinks to a space, so the name
    // directly follows its keyword.
    EXPECT_EQ(console.Modulos[m].MsgsDrvCom.Ultima(),
              QStringLiteral("05/03/2024-10:00:00: DRVCOM Dravonel foi ativado corretamente"));
    // An empty live line must leave no message behind.
    console.TrataLinhaConsole(QString());
    EXPECT_EQ(console.MsgsGerais.Qtd, 0);
}
