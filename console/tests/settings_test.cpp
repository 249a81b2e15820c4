// console.ini: the ini document, the view mode and the module order; the display order itself
// (placement of new modules, moves and the alphabetical sort).
#include <gtest/gtest.h>

#include <QDir>

#include "ajustes_instalacao.h"
#include "console_test_support.h"
#include "ini_file.h"
#include "mirante_console.h"
#include "nv_test_support.h"

using namespace mirante;

TEST(ArquivoIni, RoundTripKeepsOtherSectionsAndRefusesStructureChanges)
{
    mirante_test::Instalacao inst;
    const QString caminho = inst.Caminho(QStringLiteral("config/console.ini"));
    // The line ends are mixed on purpose: saving writes CRLF everywhere but keeps the comment, the
    // empty line and the blanks around the untouched "Chave = valor ".
    inst.Escreve(QStringLiteral("config/console.ini"),
                 "; comentario\r\n[Outra]\r\nChave = valor \r\n\r\n[UltimaExecucao]\nTipoVisualizacao=Padrao\n");
    ArquivoIni ini;
    ASSERT_TRUE(ini.Carrega(caminho));
    // Section and key are matched without regard to letter case, and the value comes back trimmed.
    EXPECT_EQ(ini.Le(QStringLiteral("outra"), QStringLiteral("CHAVE")), QStringLiteral("valor"));
    EXPECT_EQ(ini.Le(QStringLiteral("Nada"), QStringLiteral("x"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_TRUE(ini.Escreve(QStringLiteral("UltimaExecucao"), QStringLiteral("TipoVisualizacao"), QStringLiteral("Ultra Compacta")));
    // A section that does not exist yet is added at the end. The "=" inside the value is allowed
    // because a line is split at its first one.
    EXPECT_TRUE(ini.Escreve(QStringLiteral("OrdemModulos"), QStringLiteral("1"), QStringLiteral("Módulo = A")));
    // Each of these four would not read back as written: a line break would start a new line, "]"
    // would close the section name early, "=" would cut the key short, and U+263A has no Latin-1
    // byte. A refusal leaves the document as it was, as the saved bytes below show.
    EXPECT_FALSE(ini.Escreve(QStringLiteral("OrdemModulos"), QStringLiteral("2"), QStringLiteral("a\r\n[x]")));
    EXPECT_FALSE(ini.Escreve(QStringLiteral("Ordem]"), QStringLiteral("2"), QStringLiteral("a")));
    EXPECT_FALSE(ini.Escreve(QStringLiteral("OrdemModulos"), QStringLiteral("a=b"), QStringLiteral("a")));
    EXPECT_FALSE(ini.Escreve(QStringLiteral("OrdemModulos"), QStringLiteral("2"), QString(QChar(0x263A))));
    ASSERT_TRUE(ini.Salva(caminho));
    // The file is Latin-1, so "ó" is the single byte F3. The literal is split after it because the
    // "d" that follows is a hex digit and would be taken into the escape.
    EXPECT_EQ(inst.Le(QStringLiteral("config/console.ini")),
              QByteArray("; comentario\r\n[Outra]\r\nChave = valor \r\n\r\n[UltimaExecucao]\r\n"
                         "TipoVisualizacao=Ultra Compacta\r\n[OrdemModulos]\r\n1=M\xF3" "dulo = A\r\n"));
    ArquivoIni outro;
    ASSERT_TRUE(outro.Carrega(caminho));
    EXPECT_EQ(outro.LinhasSecao(QStringLiteral("OrdemModulos")), QStringList{QStringLiteral("1=Módulo = A")});
    outro.ApagaSecao(QStringLiteral("outra"));
    EXPECT_EQ(outro.Le(QStringLiteral("Outra"), QStringLiteral("Chave")), QString());
    // Loading a missing file returns false, so a caller can tell it from an empty one.
    EXPECT_FALSE(ArquivoIni().Carrega(inst.Caminho(QStringLiteral("nao/existe.ini"))));
}

// Joins a console to a scratch installation. Modules are added by looking up their names, and
// Ordem() returns the display order after checking it against the positions stored in the modules.
class OrdemTeste : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The console looks for its files under the folder above this directory, which leads to
        // the same config/console.ini that Ini() reads and writes.
        console.SetDiretorioCorrente(inst.Aplic());
        console.SetVisao(&visao);
    }
    void Ini(const char* texto) { inst.Escreve(QStringLiteral("config/console.ini"), texto); }
    QByteArray Ini() const { return inst.Le(QStringLiteral("config/console.ini")); }
    void Adiciona(std::initializer_list<const char*> nomesModulos)
    {
        // Looking up a name that is not in the table adds it, which is how modules come into being
        // in most of these tests.
        for (const char* n : nomesModulos) console.Modulos.ProcuraModuloPorNome(QString::fromUtf8(n), false);
    }
    // OrdemExibicao maps a place to a module number and Posicao maps a module to its place, so the
    // two must stay inverse after every change. The check is an EXPECT because a fatal ASSERT
    // cannot be used in a function that returns a value.
    QStringList Ordem() const
    {
        QStringList r;
        for (int m : console.OrdemExibicao) r << console.Modulos[m].Nome;
        for (size_t p = 0; p < console.OrdemExibicao.size(); ++p)
            EXPECT_EQ(console.Modulos[console.OrdemExibicao[p]].Posicao, static_cast<int>(p));
        return r;
    }

    // The order of these members matters: console is built from nomes and visao from the address
    // of console, and destruction runs the other way round.
    mirante_test::Instalacao inst;
    TabelasNomes nomes{mirante_test::DadosTeste()};
    ConsoleMirante console{nomes};
    mirante_test::VisaoGravada visao{&console};
};

TEST_F(OrdemTeste, ViewModeTexts)
{
    struct Caso {
        const char* ini;
        uint8_t modo;
    };
    // Letter case is ignored but accents are not: "Padrao" is recognised, while "Padrão", like any
    // unknown text, gives the compact mode.
    const Caso casos[] = {
        {"Estendida", kModoEstendida}, {"Padrao", kModoPadrao}, {"ULTRA COMPACTA", kModoUltraCompacta},
        {"super compacta", kModoSuperCompacta}, {"Padrão", kModoCompacta}, {"", kModoCompacta},
        {"outra", kModoCompacta},
    };
    for (const Caso& c : casos) {
        // The text is turned into Latin-1 first because that is the encoding of the file; "ã" must
        // reach it as one byte.
        Ini((QByteArray("[UltimaExecucao]\r\nTipoVisualizacao=") + QString::fromUtf8(c.ini).toLatin1() + "\r\n").constData());
        // No row expects 99, so a read that left the field untouched would fail.
        console.ModoVisualizacao = 99;
        console.ReadVisualizacaoIniFile();
        EXPECT_EQ(console.ModoVisualizacao, c.modo) << c.ini;
    }
    inst.Escreve(QStringLiteral("config/console.ini"), "");
    console.ModoVisualizacao = kModoSuperCompacta;
    console.WriteVisualizacaoIniFile();
    EXPECT_EQ(Ini(), QByteArray("[UltimaExecucao]\r\nTipoVisualizacao=Super Compacta\r\n"));
    // Writing mirrors reading: a number that is no known mode is saved as "Compacta".
    console.ModoVisualizacao = 42;
    console.WriteVisualizacaoIniFile();
    EXPECT_EQ(Ini(), QByteArray("[UltimaExecucao]\r\nTipoVisualizacao=Compacta\r\n"));
}

TEST_F(OrdemTeste, SavedOrderStopsAtTheFirstKeyOutOfSequence)
{
    // Keys must run 1, 2, 3 without a gap. Key 4 comes where 3 is due, so reading ends there and 5
    // is not taken either.
    Ini("[OrdemModulos]\r\n1=Beta\r\n2=Alfa\r\n4=Gama\r\n5=Delta\r\n");
    console.ReadOrdemIniFile();
    EXPECT_EQ(console.NomesOrdemModulos, (QStringList{"Beta", "Alfa"}));
    Ini("[OrdemModulos]\r\nx=Beta\r\n");
    console.ReadOrdemIniFile();
    // The two names from the read before are gone, so each read replaces the list instead of
    // adding to it.
    EXPECT_TRUE(console.NomesOrdemModulos.isEmpty());
    inst.Escreve(QStringLiteral("config/console.ini"), "");
    console.ReadOrdemIniFile();
    EXPECT_TRUE(console.NomesOrdemModulos.isEmpty());
}

TEST_F(OrdemTeste, NewModulesTakeTheirSavedPlaces)
{
    Ini("[OrdemModulos]\r\n1=B\r\n2=A\r\n");
    console.ReadOrdemIniFile();
    Adiciona({"A"});
    EXPECT_EQ(Ordem(), (QStringList{"A"}));
    Adiciona({"C"});
    // C has no saved place, so it goes to the end and its name is added to the list.
    EXPECT_EQ(Ordem(), (QStringList{"A", "C"}));
    Adiciona({"b"});  // letter case does not matter
    // The saved list has B before A, so the late module goes in ahead of A and moves both others
    // down by one.
    EXPECT_EQ(Ordem(), (QStringList{"b", "A", "C"}));
    // The list keeps the saved spelling "B", although the module itself is shown as "b".
    EXPECT_EQ(console.NomesOrdemModulos, (QStringList{"B", "A", "C"}));
}

TEST_F(OrdemTeste, WithoutSavedOrderModulesAppearInTheOrderMet)
{
    Adiciona({"X", "Y", "Z"});
    EXPECT_EQ(Ordem(), (QStringList{"X", "Y", "Z"}));
    EXPECT_EQ(console.NomesOrdemModulos, (QStringList{"X", "Y", "Z"}));
}

TEST_F(OrdemTeste, MovesShiftTheModulesBetween)
{
    Adiciona({"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"});
    // The first argument is a module number and the second the place it moves to. Module 5 goes up
    // to place 2, and m2, m3 and m4 each move down by one.
    console.ReordenaModulos(5, 2);
    EXPECT_EQ(Ordem(), (QStringList{"m0", "m1", "m5", "m2", "m3", "m4", "m6", "m7"}));
    // This moves m5 again, now from place 2 to 7. Place 5 holds m4 at this point, so reading the
    // first argument as a place would move the wrong module.
    console.ReordenaModulos(5, 7);
    EXPECT_EQ(Ordem(), (QStringList{"m0", "m1", "m2", "m3", "m4", "m6", "m7", "m5"}));
    // Eight modules have places 0 to 7, so 8 is the first place that is refused.
    console.ReordenaModulos(5, 8);  // out of range: nothing
    console.ReordenaModulos(99, 0);
    EXPECT_EQ(Ordem(), (QStringList{"m0", "m1", "m2", "m3", "m4", "m6", "m7", "m5"}));

    console.WriteOrdemIniFile();
    // Keys count from 1 while places count from 0: m5 at place 7 is saved under key 8.
    EXPECT_EQ(Ini(), QByteArray("[OrdemModulos]\r\n1=m0\r\n2=m1\r\n3=m2\r\n4=m3\r\n5=m4\r\n6=m6\r\n7=m7\r\n8=m5\r\n"));
    // These indices run in plain sequence, although the module numbers in display order are now 0,
    // 1, 2, 3, 4, 6, 7, 5.
    EXPECT_EQ(console.IndicesOrdemIni, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    console.ReadOrdemIniFile();
    EXPECT_EQ(console.NomesOrdemModulos, (QStringList{"m0", "m1", "m2", "m3", "m4", "m6", "m7", "m5"}));
}

TEST_F(OrdemTeste, AlphabeticalSortPutsUpperCaseFirst)
{
    // With no modules there is nothing to sort, and the result is false.
    EXPECT_FALSE(console.OrdenaPorNome());
    // Names equal but for case are one module to a name search; modules added by code can differ so.
    for (const char* n : {"beta", "Alfa", "alfa"}) console.Modulos.AdicionaModuloNome(console.Modulos.Tamanho(), QString::fromLatin1(n));
    int passadas = 0;
    EXPECT_TRUE(console.OrdenaPorNome([&] { ++passadas; }));
    EXPECT_EQ(passadas, 3);
    // Names are compared by character code: "A" (65) comes before "a" (97), and "a" before "b"
    // (98).
    EXPECT_EQ(Ordem(), (QStringList{"Alfa", "alfa", "beta"}));
}

TEST_F(OrdemTeste, WriteKeepsTheViewModeAndSurvivesAnUnwritableDirectory)
{
    Ini("[UltimaExecucao]\r\nTipoVisualizacao=Padrao\r\n[OrdemModulos]\r\n1=velho\r\n");
    Adiciona({"novo"});
    console.WriteOrdemIniFile();
    // The order section is replaced as a whole, so the old name goes, while the view mode's
    // section stays as it was.
    EXPECT_EQ(Ini(), QByteArray("[UltimaExecucao]\r\nTipoVisualizacao=Padrao\r\n[OrdemModulos]\r\n1=novo\r\n"));

    // The path now leads into a folder that does not exist. Both writes must give up quietly and
    // leave the list in memory unchanged.
    console.DiretorioTrabalho = inst.Caminho(QStringLiteral("nao/existe"));
    console.WriteOrdemIniFile();
    console.WriteVisualizacaoIniFile();
    EXPECT_EQ(console.NomesOrdemModulos, QStringList{"novo"});
}

// A console.ini the console cannot read whole is not replaced by the part it read: the view mode
// and the order are simply not saved.
TEST_F(OrdemTeste, AFileThatCannotBeReadWholeIsNeverWrittenOver)
{
    QByteArray grande = "[Instalacao]\r\nBibliotecaConversa=libDllMirante.so\r\n;";
    // The filler alone is 1,048,592 bytes, which takes the file past 1 MiB. The view mode comes
    // after it, so a partial read would lose that section.
    grande += QByteArray((1 << 20) + 16, 'x');
    grande += "\r\n[UltimaExecucao]\r\nTipoVisualizacao=Padrao\r\n";
    Ini(grande.constData());
    ArquivoIni ini;
    EXPECT_FALSE(ini.Carrega(inst.Caminho(QStringLiteral("config/console.ini"))));
    // After a failed load the document can still be changed in memory; it is Salva that refuses,
    // and this protects the file on disk.
    EXPECT_TRUE(ini.Escreve(QStringLiteral("UltimaExecucao"), QStringLiteral("TipoVisualizacao"), QStringLiteral("Compacta")));
    EXPECT_FALSE(ini.Salva(inst.Caminho(QStringLiteral("config/console.ini"))));

    console.ModoVisualizacao = kModoUltraCompacta;
    console.WriteVisualizacaoIniFile();
    Adiciona({"novo"});
    console.WriteOrdemIniFile();
    // Compared byte for byte: neither write may touch the file.
    EXPECT_EQ(Ini(), grande);
}

// The installation's own section shares the file: a section line with a comment after its "]"
// (as an installer or an editor may leave it) still ends the saved order, so rewriting the order
// keeps the installation's settings, and both readers of the file find them afterwards.
TEST_F(OrdemTeste, RewritingTheOrderKeepsASectionWithACommentedHeader)
{
    const char* instalacao = "[Instalacao] ; posto pelo instalador\r\nComandoServico=/opt/bin/svc\r\n";
    // The line "[x" has no closing bracket, yet it and the line after it must survive the rewrite
    // too.
    Ini((std::string("[OrdemModulos]\r\n1=velho\r\n") + instalacao + "[x\r\n2=solto\r\n").c_str());
    Adiciona({"novo"});
    console.WriteOrdemIniFile();
    // The old order section is removed up to the next header and the new one is added at the end,
    // so it moves from first to last.
    EXPECT_EQ(Ini(), QByteArray(instalacao) + "[x\r\n2=solto\r\n[OrdemModulos]\r\n1=novo\r\n");
    EXPECT_EQ(LeAjustesInstalacao(inst.Caminho(QStringLiteral("config/console.ini")).toStdString()).servico.comando,
              "/opt/bin/svc");
    ArquivoIni ini;
    ASSERT_TRUE(ini.Carrega(inst.Caminho(QStringLiteral("config/console.ini"))));
    EXPECT_EQ(ini.Le(QStringLiteral("Instalacao"), QStringLiteral("ComandoServico")), QStringLiteral("/opt/bin/svc"));
    console.ReadOrdemIniFile();
    // "2=solto" is not picked up as a second name, because it stands outside the order section.
    EXPECT_EQ(console.NomesOrdemModulos, QStringList{"novo"});
}

// Every reader of console.ini takes a line that begins with '#' as a comment: the saved order
// goes on past one, a commented key is never a value, and the writer refuses such a key.
TEST_F(OrdemTeste, LinesBeginningWithAHashAreCommentsForEveryReader)
{
    // "#2=Velho" stands between keys 1 and 2, so it must neither break the sequence nor supply the
    // second name. One of the commented settings has blanks before its "#" and still counts as a
    // comment.
    Ini("[OrdemModulos]\r\n# ordem gravada pela console\r\n1=Beta\r\n#2=Velho\r\n2=Alfa\r\n"
        "[Instalacao]\r\n#ComandoServico=/opt/bin/velho\r\n  # NomeServico=Outro\r\nComandoServico=/opt/bin/svc\r\n"
        "[UltimaExecucao]\r\n#TipoVisualizacao=Estendida\r\n");
    console.ReadOrdemIniFile();
    EXPECT_EQ(console.NomesOrdemModulos, (QStringList{"Beta", "Alfa"}));
    // Starts from another mode so that the result must come from the read: the only mode in the
    // file is commented out, which gives the compact one.
    console.ModoVisualizacao = kModoUltraCompacta;
    console.ReadVisualizacaoIniFile();
    EXPECT_EQ(console.ModoVisualizacao, kModoCompacta);

    const QString caminho = inst.Caminho(QStringLiteral("config/console.ini"));
    ArquivoIni ini;
    ASSERT_TRUE(ini.Carrega(caminho));
    // Even a caller that asks for the name with its "#" gets the default.
    EXPECT_EQ(ini.Le(QStringLiteral("Instalacao"), QStringLiteral("#ComandoServico"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(ini.LinhasSecao(QStringLiteral("Instalacao")), QStringList{QStringLiteral("ComandoServico=/opt/bin/svc")});
    EXPECT_FALSE(ini.Escreve(QStringLiteral("Instalacao"), QStringLiteral("#Chave"), QStringLiteral("x")));
    EXPECT_FALSE(ini.Escreve(QStringLiteral("#Secao"), QStringLiteral("Chave"), QStringLiteral("x")));

    const AjustesInstalacao a = LeAjustesInstalacao(caminho.toStdString());
    EXPECT_EQ(a.servico.comando, "/opt/bin/svc");
    EXPECT_EQ(a.servico.nome, "Tarvo");
    // The two readers give the same answer for every key of the section.
    for (const char* chave : {"ComandoServico", "NomeServico", "BibliotecaConversa"}) {
        // Marks a key that the file does not set. Such a key is left out of the comparison,
        // because the settings reader then answers with its own default, such as "Tarvo" for the
        // commented-out NomeServico.
        const std::string padrao = "(none)";
        const QString lido = ini.Le(QStringLiteral("Instalacao"), QString::fromLatin1(chave), QString::fromStdString(padrao));
        const std::string ajuste = std::string(chave) == "ComandoServico" ? a.servico.comando
                                   : std::string(chave) == "NomeServico"  ? a.servico.nome
                                                                          : a.bibliotecaConversa;
        if (lido.toStdString() != padrao) {
            EXPECT_EQ(lido.toStdString(), ajuste) << chave;
        }
    }
}

TEST_F(OrdemTeste, ConsoleIniFollowsTheRecordedWorkingDirectory)
{
    EXPECT_EQ(console.CaminhoConsoleIni(), inst.Caminho(QStringLiteral("config/console.ini")));
    // Only the parent of the working directory counts: "etc" lies beside "config" and gives the
    // same path, while "x/y" gives "x/config".
    console.DiretorioTrabalho = inst.Caminho(QStringLiteral("etc"));
    EXPECT_EQ(console.CaminhoConsoleIni(), inst.Caminho(QStringLiteral("config/console.ini")));
    console.DiretorioTrabalho = inst.Caminho(QStringLiteral("x/y"));
    EXPECT_EQ(console.CaminhoConsoleIni(), inst.Caminho(QStringLiteral("x/config/console.ini")));
}

TEST_F(OrdemTeste, ANewConversationRebuildsTheTableFromScratch)
{
    Adiciona({"A", "B"});
    console.IniciaConversa();
    console.IniciaConversa();  // a second start without a server-down report in between
    EXPECT_EQ(console.Modulos.Tamanho(), 0);
    EXPECT_TRUE(console.OrdemExibicao.empty());
    Adiciona({"C"});
    // Only C is shown, in the first place; neither A nor B comes back from the earlier
    // conversation.
    EXPECT_EQ(Ordem(), QStringList{"C"});
}

// The installation's files: under TARVO_DIR when it is set, else under the folder above the
// working directory; a directory given by the caller wins over both. The layout inside is the same.
TEST(CaminhosInstalacao, TakenFromTarvoDirOrTheFolderAboveTheWorkingDirectory)
{
    // Uses a bare console without the fixture, because the fixture sets a working directory and
    // that would hide the environment variable.
    TabelasNomes nomes{mirante_test::DadosTeste()};
    ConsoleMirante console(nomes);
    // The audit file's name contains the day, so the clock is fixed and the expected name is built
    // from the same moment.
    console.SetRelogio(mirante_test::Momento);
    const QString dia = mirante_test::Momento().toString(QStringLiteral("MMdd"));
    {
        // The slash at the end must be dropped, or the paths below would contain a double one. The
        // setting lasts until the block ends.
        nvtest::ScopedEnv tarvoDir("TARVO_DIR", "/srv/tarvo/");
        EXPECT_EQ(console.RaizInstalacao(), QStringLiteral("/srv/tarvo"));
        EXPECT_EQ(console.CaminhoConsoleIni(), QStringLiteral("/srv/tarvo/config/console.ini"));
        EXPECT_EQ(console.CaminhoConsoleTvo(), QStringLiteral("/srv/tarvo/etc/Console.tvo"));
        EXPECT_EQ(console.CaminhoAuditoriaDia(), QStringLiteral("/srv/tarvo/audit/") + dia + QStringLiteral("0000.Tvo"));
    }
    {
        // A null value leaves the variable unset for this block, so the result does not depend on
        // the environment the tests run in.
        nvtest::ScopedEnv tarvoDir("TARVO_DIR", nullptr);
        // The path is cleaned because the console returns it with ".." already resolved.
        const QString acima = QDir::cleanPath(QDir::currentPath() + QStringLiteral("/.."));
        EXPECT_EQ(console.RaizInstalacao(), acima);
        EXPECT_EQ(console.CaminhoConsoleIni(), acima + QStringLiteral("/config/console.ini"));
    }
    // The variable is set again so that the directory given next has something to win over:
    // "/opt/inst/aplic" gives the root "/opt/inst".
    nvtest::ScopedEnv tarvoDir("TARVO_DIR", "/srv/tarvo");
    console.SetDiretorioCorrente(QStringLiteral("/opt/inst/aplic"));
    EXPECT_EQ(console.CaminhoConsoleTvo(), QStringLiteral("/opt/inst/etc/Console.tvo"));
}
