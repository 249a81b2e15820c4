// The main form on the offscreen platform: server states, the console after the first line,
// teardown, file mode, dialogs, the order panel, the view modes and the file of "Ver Todas as
// Mensagens da Console". One test also grabs the form to a PNG when MIRANTE_SCREENSHOT names one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWheelEvent>

#include "console_test_support.h"
#include "console_text.h"
#include "mirante_form.h"

using namespace mirante;

namespace {

// Drives the main form through its slots and checks the labels, panels, signals and files that
// result. A recording painter stands in for the module panels, and the fixture also replaces the
// clock, the dialog answers and the opening of files, so no test waits for an operator. Most tests
// follow the life of a conversation: ConversaIniciada, then a first console line that reveals the
// console, then ServidorInacessivel, which takes it down again. The functions that compute
// positions are tested on plain numbers, and the order panel has a fixture of its own with eight
// modules.
class PintorContador : public PintorPaineisModulos {
public:
    void CriaControlesModulo(int m) override { criados.push_back(m); }
    void PosicionaPainelModulo(int m) override { posicionados.push_back(m); }
    void AtualizaPainelModulo(int) override { ++atualizados; }
    void MostraDetalhesModulo(int m) override { detalhado = m; }
    void DestacaMensagemModulo(int m, bool drvcom) override { destaques.push_back({m, drvcom}); }
    void LimpaDestaquesPaineis() override { ++limpezas; }
    void CoresFortesTodos() override { ++coresFortes; }
    void RedesenhaConsole() override { ++redesenhos; }
    void FreePaineisModulos() override { ++liberacoes; }
    QWidget* PainelExterno(int) override { return nullptr; }

    // The vectors keep order and repeats, so comparing one with {0} also proves that there was
    // exactly one call.
    std::vector<int> criados, posicionados;
    std::vector<std::pair<int, bool>> destaques;
    int atualizados = 0, detalhado = -1, limpezas = 0, coresFortes = 0, redesenhos = 0, liberacoes = 0;
};

}  // namespace

// Each test gets a new form over its own installation. Dialogs are answered from respostas and
// recorded in dialogos, and files to be opened are only noted in abertos.
class FormTeste : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<TFrmMirante>(&nomes, inst.Aplic());
        auto p = std::make_unique<PintorContador>();
        // The form takes ownership of the painter, so the raw pointer is fetched before the move.
        // It is valid only while the form lives.
        pintor = p.get();
        form->SetPintorPaineis(std::move(p));
        form->Console().SetRelogio(mirante_test::Momento);
        form->SetRespondedor([this](const PedidoDialogo& d) {
            dialogos.push_back(d);
            // Answers are used up from the front. With none left the dialog is cancelled, so an
            // unplanned question is declined but still shows up in dialogos.
            const int r = respostas.empty() ? kMrCancel : respostas.front();
            if (!respostas.empty()) respostas.erase(respostas.begin());
            return r;
        });
        form->SetAbridorArquivo([this](const QString& f) { abertos << f; });
    }
    // The form goes first because its callbacks capture this fixture, and the lists they use are
    // declared after form, so they would otherwise be destroyed before it.
    void TearDown() override { form.reset(); }

    QString Texto(const char* nome) const { return form->Controle<QLabel>(nome)->text(); }
    // Many tests never show the form, and isVisible would then be false for every control.
    // isVisibleTo tells whether the control would appear if the form were shown.
    bool Visivel(const char* nome) const { return form->Controle(nome)->isVisibleTo(form.get()); }
    QColor Fundo(const char* nome) const { return CorDeFundo(form->Controle(nome)); }
    void Conecta()
    {
        form->ConversaIniciada();
    }

    mirante_test::Instalacao inst;
    // Declared before form, which is given a pointer to it, so that it also outlives the form.
    TabelasNomes nomes{mirante_test::DadosTeste()};
    std::unique_ptr<TFrmMirante> form;
    PintorContador* pintor = nullptr;
    std::vector<PedidoDialogo> dialogos;
    std::vector<int> respostas;
    QStringList abertos;
};

TEST_F(FormTeste, BuildsWithItsFixedControls)
{
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Tarvo - Mirante"));
    EXPECT_EQ(form->centralWidget()->size(), QSize(1246, 702));
    EXPECT_EQ(Texto("TarvoNoArLabel"), QStringLiteral("Fora"));
    EXPECT_EQ(Fundo("TarvoNoArLabel"), cores::kVermelho);
    EXPECT_EQ(Texto("TodasMsgsBtn"), QStringLiteral("Ver Todas as Mensagens da Console"));
    EXPECT_EQ(Texto("MsgsGeraisLabel"), QStringLiteral("Última Mensagem Geral:"));
    EXPECT_FALSE(Visivel("MsgAlertaLbl"));
    EXPECT_FALSE(Visivel("ScrollBoxContainer"));
    EXPECT_FALSE(Visivel("VersaoTarvoField"));
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    // The details panel: name, IF code and module number are its first three children.
    QWidget* det = form->Controle("DetalhesModuloPanel");
    ASSERT_NE(det, nullptr);
    // Qt lists children in the order they were created, and raising or lowering one changes that
    // order. Both are therefore fixed for these three labels.
    const QObjectList filhos = det->children();
    ASSERT_GE(filhos.size(), 3);
    EXPECT_EQ(filhos[0]->objectName(), QStringLiteral("DetalhesModuloNome"));
    EXPECT_EQ(filhos[1]->objectName(), QStringLiteral("DetalhesModuloNumIF"));
    EXPECT_EQ(filhos[2]->objectName(), QStringLiteral("DetalhesModuloNumModulo"));
    EXPECT_FALSE(form->SplashEncerrado());
}

TEST_F(FormTeste, SplashFirstThenTheMainForm)
{
    bool fechou = false;
    QObject::connect(form.get(), &TFrmMirante::splashFechado, [&] { fechou = true; });
    form->Inicia();
    EXPECT_FALSE(form->isVisible());
    // The timer's slot is called directly, so the test does not wait for the splash time to pass.
    form->tmrSplashMiranteTimer();
    EXPECT_TRUE(form->SplashEncerrado());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(fechou);
}

// The splash is the program's only visible window during its first second (the main form waits):
// closing it then, with Escape or the window manager, would end the program. Only its timer ends it.
TEST_F(FormTeste, TheSplashCannotBeClosedByTheOperator)
{
    form->Inicia();
    QWidget* splash = nullptr;
    // The splash is a window of its own and not a control of the form, so it is looked up among
    // the application's top-level windows.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("frmSplashMirante") && w->isVisible()) splash = w;
    ASSERT_NE(splash, nullptr);
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(splash, &esc);
    EXPECT_TRUE(splash->isVisible());
    // close() returns false when the window refuses the close event. Escape is tried separately
    // above because it reaches the window as a key press.
    EXPECT_FALSE(splash->close());
    EXPECT_TRUE(splash->isVisible());
    form->tmrSplashMiranteTimer();
    EXPECT_TRUE(form->isVisible());
}

TEST_F(FormTeste, ServerDownThenUpThenConsoleLines)
{
    // A server that is down hides the security menu and the messages and offers the start button
    // in green.
    form->ServidorInacessivel();
    EXPECT_EQ(Texto("TarvoNoArLabel"), QStringLiteral("Fora"));
    EXPECT_EQ(Texto("ToggleTarvoBtn"), QStringLiteral("Iniciar Tarvo"));
    EXPECT_EQ(Fundo("ToggleTarvoBtn"), cores::kVerde);
    EXPECT_TRUE(Visivel("ErrorPanel"));
    EXPECT_TRUE(Texto("ErrorLabel").startsWith(QStringLiteral("Tarvo não ativo\r\nPara ativar o Tarvo, aperte o botão 'Iniciar Tarvo'.Caso")));
    EXPECT_FALSE(Visivel("MsgsGeraisPanel"));
    EXPECT_FALSE(form->Controle<QMenu>("mnuSeguranca")->menuAction()->isVisible());

    Conecta();
    EXPECT_EQ(Texto("TarvoNoArLabel"), QStringLiteral("No Ar"));
    EXPECT_EQ(Fundo("TarvoNoArLabel"), cores::kVerde);
    EXPECT_EQ(Texto("ToggleTarvoBtn"), QStringLiteral("Parar Tarvo"));
    // A conversation alone does not reveal the console. Until the first line arrives the form
    // reports that it is synchronising, and the message panel stays hidden.
    EXPECT_EQ(Texto("TarvoServiceLabel"), QStringLiteral("Sincronizando..."));
    EXPECT_FALSE(Visivel("ErrorPanel"));
    EXPECT_FALSE(Visivel("MsgsGeraisPanel"));
    EXPECT_TRUE(form->Controle<QMenu>("mnuSeguranca")->menuAction()->isVisible());

    // The first line ends the synchronising state. This one also carries the version, which is
    // taken out of its text into the header field.
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:00 - Versão 6.2 em execução"));
    EXPECT_TRUE(Visivel("ScrollBoxContainer"));
    EXPECT_TRUE(Visivel("MsgsGeraisPanel"));
    EXPECT_EQ(Texto("TarvoServiceLabel"), QString());
    EXPECT_TRUE(Visivel("VersaoTarvoField"));
    EXPECT_EQ(Texto("VersaoTarvoField"), QStringLiteral("  6.2"));
    EXPECT_EQ(Texto("MsgsGeraisLabel"), QStringLiteral("Última Mensagem Geral (1):"));
    // The field drops the date, puts two spaces in front and turns the " - " after the time into
    // ": ".
    EXPECT_EQ(Texto("MsgsGeraisField"), QStringLiteral("  10:00:00: Versão 6.2 em execução"));
    EXPECT_EQ(Fundo("MsgsGeraisField"), cores::kAmareloPalido);
    EXPECT_TRUE(form->Controle<RotuloMirante>("MaisMsgsGeraisBtn")->Acao());
    EXPECT_TRUE(Visivel("ConsoleTime"));

    form->TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:01 - Modulo Dravonel foi finalizado"));
    // The pale yellow marks the newest message, so the general field goes back to white once an
    // alert arrives.
    EXPECT_EQ(Fundo("MsgsGeraisField"), cores::kBranco);
    EXPECT_TRUE(Visivel("MsgAlertaField"));
    EXPECT_EQ(Texto("MsgAlertaLbl"), QStringLiteral("Última Mensagem de Alerta (1):"));
    // The same line names a module for the first time, so its controls are created and placed
    // once, its message is highlighted and the order list gets its entry.
    EXPECT_EQ(pintor->criados, std::vector<int>{0});
    EXPECT_EQ(pintor->posicionados, std::vector<int>{0});
    ASSERT_EQ(pintor->destaques.size(), 1u);
    EXPECT_EQ(form->Controle<QComboBox>("OrdemMovAntesDeCombo")->count(), 1);

    QStringList recebidas;
    // Starts at -1 so that a signal that is never emitted fails the count check below.
    int qtd = -1;
    QObject::connect(form.get(), &TFrmMirante::pedidoMaisMensagens,
                     [&](const QString& t, const QStringList& l, int q, int u) {
                         recebidas = l;
                         qtd = q;
                         EXPECT_EQ(t, QStringLiteral("Mensagens de Alerta"));
                         EXPECT_EQ(u, 99);
                     });
    form->MaisMsgsAlertaClick();
    EXPECT_EQ(qtd, 1);
    // The signal hands over the whole list of 100 entries; the quantity, 1 here, tells how many of
    // them hold messages.
    ASSERT_EQ(recebidas.size(), 100);
    EXPECT_EQ(recebidas[0], QStringLiteral("05/03/2024-10:00:01: Modulo Dravonel foi finalizado"));
}

// The example line of the core simulator's guide, stamped with a two-digit year, shows from its
// time on, as a line with a four-digit year does.
TEST_F(FormTeste, ALineWithATwoDigitYearShowsItsTime)
{
    Conecta();
    // The date part is 9 characters long here ("02/01/24-") and 11 with a four-digit year, so a
    // cut at a fixed column would spoil the time.
    form->TrataLinhaConsole(QStringLiteral("02/01/24-10:00:00: Servidor de relatórios iniciado"));
    EXPECT_EQ(Texto("MsgsGeraisField"), QStringLiteral("  10:00:00: Servidor de relatórios iniciado"));
    form->TrataLinhaConsole(QStringLiteral("02/01/24-10:00:05 - Atenção: espaço em disco abaixo de 10%"));
    EXPECT_EQ(Texto("MsgAlertaField"), QStringLiteral("  10:00:05: Atenção: espaço em disco abaixo de 10%"));
    form->TrataLinhaConsole(QStringLiteral("02/01/24-10:00:00: Modulo Corvanet foi ativado corretamente"));
    // A module's activation goes to neither message field, so the console's own copy of the line
    // without its date is checked.
    EXPECT_EQ(form->Console().UltimaLinhaSemData, QStringLiteral("10:00:00: Modulo Corvanet foi ativado corretamente"));
}

// The header clock moves every second from the first console line on, not only when a line
// arrives; it stops with the console.
TEST_F(FormTeste, TheHeaderClockTicksEverySecond)
{
    QDateTime agora = mirante_test::Momento();
    // The clock reads agora by reference, so changing the variable moves the form's time.
    form->Console().SetRelogio([&agora] { return agora; });
    Conecta();
    auto* relogio = form->findChild<QTimer*>(QStringLiteral("tmrRelogio"));
    ASSERT_NE(relogio, nullptr);
    // The conversation has begun, but the clock waits for the first console line.
    EXPECT_FALSE(relogio->isActive());
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:00 - Versão 6.2 em execução"));
    EXPECT_EQ(Texto("ConsoleTime"), TextoRelogio(agora));
    EXPECT_TRUE(relogio->isActive());
    EXPECT_EQ(relogio->interval(), 1000);
    // No line comes; the clock's tick shows the new second.
    agora = agora.addSecs(1);
    form->tmrRelogioTimer();
    EXPECT_EQ(Texto("ConsoleTime"), TextoRelogio(agora));
    // With this step a full minute has passed since the first line, so the minutes must change as
    // well as the seconds.
    agora = agora.addSecs(59);
    form->tmrRelogioTimer();
    EXPECT_EQ(Texto("ConsoleTime"), TextoRelogio(agora));
    // Driven by the timer itself: the text changes without any console line (bounded wait).
    agora = agora.addSecs(1);
    const QString esperado = TextoRelogio(agora);
    // The timer needs about one second; ten leave room for a slow machine, and the loop ends as
    // soon as the text changes.
    QDeadlineTimer limite(10000);
    while (Texto("ConsoleTime") != esperado && !limite.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(Texto("ConsoleTime"), esperado);
    // Losing the server stops the timer as well as hiding the label; otherwise it would go on
    // ticking behind the error panel.
    form->ServidorInacessivel();
    EXPECT_FALSE(relogio->isActive());
    EXPECT_FALSE(Visivel("ConsoleTime"));
}

// A message of the server for the operator is a box that shows its text: dark on light, also
// when the platform's own palette would paint a dark window with dark text.
TEST_F(FormTeste, AMessageForTheOperatorIsReadable)
{
    form->tmrSplashMiranteTimer();
    const QPalette original = QApplication::palette();
    // With every one of these roles black, a box that simply took over the palette would paint
    // black text on black.
    QPalette escura = original;
    for (QPalette::ColorRole r : {QPalette::Window, QPalette::WindowText, QPalette::Button, QPalette::ButtonText,
                                  QPalette::Base, QPalette::Text})
        escura.setColor(r, Qt::black);
    struct Caso {
        const char* nome;
        QPalette paleta;
    } casos[] = {{"platform palette", original}, {"dark palette", escura}};
    for (const Caso& c : casos) {
        QApplication::setPalette(c.paleta);
        const QString texto = QStringLiteral("Bom dia, operador: fechamento às 18h");
        QMessageBox* caixa = form->MostraMensagemOperador(texto, QStringLiteral("Tarvo"));
        // Lets the box be shown and laid out before it is examined.
        QCoreApplication::processEvents();
        ASSERT_NE(caixa, nullptr);
        // The box must not be modal, or it would block the console until the operator answers it.
        EXPECT_FALSE(caixa->isModal()) << c.nome;
        EXPECT_EQ(caixa->windowTitle(), QStringLiteral("Tarvo"));
        EXPECT_EQ(mirante_test::CaixaIlegivel(caixa, texto), "") << c.nome;
        caixa->close();
    }
    // The palette belongs to the whole application, so it is put back for the tests that follow.
    QApplication::setPalette(original);
}

TEST_F(FormTeste, TwoDownReportsTearTheConsoleDownOnce)
{
    Conecta();
    // The count so far is taken as the base, so releases made before this point do not matter.
    const int antes = pintor->liberacoes;
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:00 - Modulo Dravonel foi ativado corretamente"));
    form->ServidorInacessivel();
    EXPECT_EQ(pintor->liberacoes, antes + 1);
    EXPECT_EQ(form->Console().Modulos.Tamanho(), 0);
    EXPECT_FALSE(Visivel("ConsoleTime"));
    EXPECT_FALSE(Visivel("MsgAlertaLbl"));
    // Without messages the count in brackets disappears from the label, and the button for more
    // messages loses its action.
    EXPECT_EQ(Texto("MsgsGeraisLabel"), QStringLiteral("Última Mensagem Geral:"));
    EXPECT_FALSE(form->Controle<RotuloMirante>("MaisMsgsGeraisBtn")->Acao());
    // Taking the console down saves the view mode. The comparison is byte for byte, CRLF line ends
    // included.
    EXPECT_EQ(inst.Le(QStringLiteral("config/console.ini")), QByteArray("[UltimaExecucao]\r\nTipoVisualizacao=Compacta\r\n"));
    form->ServidorInacessivel();
    // The second report finds nothing left to release, but the error panel must stay up.
    EXPECT_EQ(pintor->liberacoes, antes + 1);
    EXPECT_TRUE(Visivel("ErrorPanel"));
}

TEST_F(FormTeste, FileModeReplaysTheChosenFileAndIgnoresServerDownReports)
{
    inst.Escreve(QStringLiteral("salvo.TVO"),
                 "05/03/2024-09:00:00: Iniciando Tarvo com 1 modulo\r\n"
                 "05/03/2024-09:00:01: Modulo Dravonel foi ativado corretamente\r\n");
    form->ServidorInacessivel();
    // This file does not exist, yet the complaint is about its extension, so the name is checked
    // before the file is opened.
    form->SetEscolhedorArquivo([this] { return inst.Caminho(QStringLiteral("outro.txt")); });
    form->AbrirArquivoTvo();
    ASSERT_EQ(dialogos.size(), 1u);
    EXPECT_EQ(dialogos[0].texto, QStringLiteral("Um arquivo com a extensão '.Tvo' deve ser selecionado."));
    EXPECT_FALSE(form->Console().ModoArquivo);
    EXPECT_EQ(Texto("TarvoNoArLabel"), QStringLiteral("Fora"));

    // The extension is accepted in capitals too.
    form->SetEscolhedorArquivo([this] { return inst.Caminho(QStringLiteral("salvo.TVO")); });
    form->AbrirArquivoTvo();
    EXPECT_TRUE(form->Console().ModoArquivo);
    EXPECT_EQ(Texto("ToggleTarvoBtn"), QStringLiteral("Modo Arquivo"));
    EXPECT_FALSE(form->Controle("ToggleTarvoBtn")->isEnabled());
    EXPECT_EQ(form->Console().Modulos.Tamanho(), 1);
    EXPECT_TRUE(Visivel("ScrollBoxContainer"));

    // In file mode this report must change nothing, since the usual teardown would empty the
    // module table just filled from the file.
    form->ServidorInacessivel();
    EXPECT_EQ(Texto("TarvoNoArLabel"), QStringLiteral("No Ar"));
    EXPECT_FALSE(Visivel("ErrorPanel"));
    EXPECT_EQ(form->Console().Modulos.Tamanho(), 1);

    // In file mode the button opens the chosen file and not the installation's own log.
    form->TodasMsgsBtnClick();
    EXPECT_EQ(abertos, QStringList{inst.Caminho(QStringLiteral("salvo.TVO"))});

    // Ctrl+T again does nothing while the button shows "Modo Arquivo".
    form->SetEscolhedorArquivo([] { ADD_FAILURE() << "file dialog opened"; return QString(); });
    form->AbrirArquivoTvo();

    // A conversation ends file mode and gives the button back.
    Conecta();
    EXPECT_FALSE(form->Console().ModoArquivo);
    EXPECT_TRUE(form->Controle("ToggleTarvoBtn")->isEnabled());
    EXPECT_EQ(Texto("ToggleTarvoBtn"), QStringLiteral("Parar Tarvo"));
}

// The file dialog has its own event loop, in which the conversation thread's hand-overs run: a
// server that comes up while the operator browses keeps its live console.
TEST_F(FormTeste, AConversationThatBeginsWhileTheFileDialogIsOpenIsNotReplacedByFileMode)
{
    inst.Escreve(QStringLiteral("salvo.Tvo"),
                 "05/03/2024-09:00:00: Iniciando Tarvo com 1 modulo\r\n"
                 "05/03/2024-09:00:01: Modulo Dravonel foi ativado corretamente\r\n");
    form->ServidorInacessivel();
    // The chooser starts the conversation and delivers its first line before it returns a valid
    // path. AbrirArquivoTvo therefore has to look at the state again after the dialog, not only
    // before it.
    form->SetEscolhedorArquivo([this] {
        Conecta();
        form->TrataLinhaConsole(QStringLiteral("05/03/2024-12:00:00 - Iniciando Tarvo com 1 modulo"));
        return inst.Caminho(QStringLiteral("salvo.Tvo"));
    });
    form->AbrirArquivoTvo();
    EXPECT_FALSE(form->Console().ModoArquivo);
    EXPECT_TRUE(form->Console().ArquivoModoArquivo.isEmpty());
    EXPECT_TRUE(form->Controle("ToggleTarvoBtn")->isEnabled());
    EXPECT_EQ(Texto("ToggleTarvoBtn"), QStringLiteral("Parar Tarvo"));
    // The live console stands: its first line was handled and no old module came back.
    EXPECT_FALSE(form->Console().PrimeiraLinhaPendente);
    // The file would have brought one module, so an empty table shows that it was not replayed.
    EXPECT_EQ(form->Console().Modulos.Tamanho(), 0);
    EXPECT_EQ(form->Console().MsgsGerais.Qtd, 1);
}

TEST_F(FormTeste, KeyClearingNeedsTwoConfirmations)
{
    int pedidos = 0, valor = 0;
    QObject::connect(form.get(), &TFrmMirante::pedidoLimpezaChaves, [&](int v) { ++pedidos; valor = v; });
    // Three rounds: cancelled at the first question, cancelled at the second, confirmed twice.
    // That makes 1 + 2 + 2 = 5 dialogs and a single request.
    respostas = {kMrCancel};
    form->LimpaChavesCriptografia1Click();
    respostas = {kMrOk, kMrCancel};
    form->LimpaChavesCriptografia1Click();
    EXPECT_EQ(pedidos, 0);
    respostas = {kMrOk, kMrOk};
    form->LimpaChavesCriptografia1Click();
    EXPECT_EQ(pedidos, 1);
    EXPECT_EQ(valor, -1);
    ASSERT_EQ(dialogos.size(), 5u);
    EXPECT_EQ(dialogos[0].titulo, QStringLiteral("Limpeza das chaves de criptografia"));
    EXPECT_TRUE(dialogos[0].texto.startsWith(QStringLiteral("Atenção: a execução desse comando")));
    EXPECT_TRUE(dialogos[0].texto.endsWith(QStringLiteral("\r\rEm caso de dúvida, ligue para a Norvale Systems")));
    // Index 4 is the second question of the third round.
    EXPECT_EQ(dialogos[4].texto, QStringLiteral("Você realmente confirma a limpeza das chaves?"));
}

TEST_F(FormTeste, ConfirmationsUseSimAndNao)
{
    respostas = {kMrYes, kMrNo};
    EXPECT_TRUE(form->Confirma(QStringLiteral("O Tarvo será parado."), QStringLiteral("Confirmação")));
    EXPECT_FALSE(form->Confirma(QStringLiteral("O Tarvo será parado."), QStringLiteral("Confirmação")));
    ASSERT_EQ(dialogos.size(), 2u);
    EXPECT_EQ(dialogos[0].legendas, (QStringList{"Sim", "Não"}));
    EXPECT_EQ(dialogos[0].botoes, QMessageBox::Yes | QMessageBox::No);
}

TEST(PosicaoDialogo, StaysTwentyPixelsInsideTheForm)
{
    const QRect forma(100, 50, 1000, 700);  // right edge 1100, bottom 750
    const QSize d(301, 120);                 // half of 301 rounds to 150 (ties to even)
    // The dialog is centred on the point across, 500 - 150 = 350, and is placed 50 below it.
    EXPECT_EQ(PosicaoDialogo({500, 300}, forma, d), QPoint(350, 350));
    // 650 would put the bottom edge at 770, below the form's 750, so y becomes 610.
    EXPECT_EQ(PosicaoDialogo({500, 600}, forma, d), QPoint(350, 750 - 120 - 20));
    // Centring would give 130 - 150 = -20, so x is raised to the left edge plus 20.
    EXPECT_EQ(PosicaoDialogo({130, 300}, forma, d), QPoint(120, 350));
    // Centring would give 940 and a right edge of 1241, so x is held at 779.
    EXPECT_EQ(PosicaoDialogo({1090, 300}, forma, d), QPoint(1100 - 301 - 20, 350));
    EXPECT_EQ(PosicaoDialogo({500, 300}, forma, QSize(301, 120)).x(), 350);
    // Half of 303 is 151.5, which rounds to the even 152, whereas 150.5 rounds down to 150.
    EXPECT_EQ(PosicaoDialogo({500, 300}, forma, QSize(303, 120)).x(), 500 - 152);
}

TEST(PosicaoPainelOrdem, KeepsThePanelInsideTheForm)
{
    // Normally the panel opens 10 pixels right of and below the point.
    EXPECT_EQ(PosicaoPainelOrdem({100, 100}, {1246, 722}, {268, 118}), QPoint(110, 110));
    // At (1210, 710) the panel would leave the form on both sides, so it is pulled back to (908,
    // 534), 70 pixels clear of the far edges.
    EXPECT_EQ(PosicaoPainelOrdem({1200, 700}, {1246, 722}, {268, 118}), QPoint(1246 - 268 - 70, 722 - 118 - 70));
}

// The result is the final position, counted after the module has left its old place. Moving 2
// before 5 gives 4, because the modules in between slide down by one; moving 5 before 2 needs no
// such correction.
TEST(AlvoReordenacao, BeforeAndAfter)
{
    EXPECT_EQ(AlvoReordenacao(2, 5, true), 4);
    EXPECT_EQ(AlvoReordenacao(2, 3, true), 2);
    // A module moved before itself stays where it is.
    EXPECT_EQ(AlvoReordenacao(2, 2, true), 2);
    EXPECT_EQ(AlvoReordenacao(5, 2, true), 2);
    EXPECT_EQ(AlvoReordenacao(5, 2, false), 3);
    EXPECT_EQ(AlvoReordenacao(5, 4, false), 5);
    EXPECT_EQ(AlvoReordenacao(2, 5, false), 5);
}

class PainelOrdemTeste : public FormTeste {
protected:
    void SetUp() override
    {
        FormTeste::SetUp();
        Conecta();
        // Looking up an unknown name adds it, so the table holds m0 to m7, each at the position
        // equal to its index.
        for (int i = 0; i < 8; ++i) form->Console().Modulos.ProcuraModuloPorNome(QStringLiteral("m%1").arg(i), false);
    }
    QWidget* Painel() const { return form->Controle("OrdemPanel"); }
    // The index m stays with the module for good, while Posicao changes with every move.
    int Pos(int m) { return form->Console().Modulos[m].Posicao; }
};

TEST_F(PainelOrdemTeste, ArrangementDependsOnThePosition)
{
    struct Caso {
        int modulo;
        int altura;
        bool inicio, fim;
    };
    // The first module has no way to the front and the last none to the end, so each shows one
    // button less and a panel 28 pixels lower than a module in the middle.
    const Caso casos[] = {{0, 90, false, true}, {7, 90, true, false}, {3, 118, true, true}};
    for (const Caso& c : casos) {
        form->MostraPainelOrdem(c.modulo, Qt::RightButton, QPoint(100, 200));
        EXPECT_TRUE(Painel()->isVisibleTo(form.get()));
        EXPECT_EQ(Painel()->height(), c.altura) << c.modulo;
        EXPECT_EQ(Visivel("OrdemMoverPrimPos"), c.inicio) << c.modulo;
        EXPECT_EQ(Visivel("OrdemMoverUltPos"), c.fim) << c.modulo;
        EXPECT_EQ(form->Controle<QComboBox>("OrdemMovAntesDeCombo")->currentIndex(), Pos(c.modulo));
        EXPECT_EQ(Painel()->pos(), QPoint(110, 210));
        // Hidden again so that the next round proves that the call itself shows the panel.
        Painel()->hide();
    }
    // Only the right button opens the panel.
    form->MostraPainelOrdem(3, Qt::LeftButton, QPoint(100, 200));
    EXPECT_FALSE(Painel()->isVisibleTo(form.get()));
}

TEST_F(PainelOrdemTeste, ListChoicesMoveHideOrKeepThePanel)
{
    form->MostraPainelOrdem(2, Qt::RightButton, QPoint(10, 10));
    form->OrdemMovAntesDeComboChange(2);  // itself: the panel stays open
    EXPECT_TRUE(Painel()->isVisibleTo(form.get()));
    EXPECT_EQ(Pos(2), 2);
    // Before position 3 is where module 2 already sits: nothing moves, but the choice counts as
    // made and closes the panel.
    form->OrdemMovAntesDeComboChange(3);  // already there
    EXPECT_FALSE(Painel()->isVisibleTo(form.get()));
    EXPECT_EQ(Pos(2), 2);
    form->MostraPainelOrdem(2, Qt::RightButton, QPoint(10, 10));
    // The target 5 becomes position 4, since module 2 leaves a gap in front of it. The order is
    // now m0 m1 m3 m4 m2 m5 m6 m7.
    form->OrdemMovAntesDeComboChange(5);
    EXPECT_EQ(Pos(2), 4);
    EXPECT_FALSE(Painel()->isVisibleTo(form.get()));
    EXPECT_EQ(form->Controle<QComboBox>("OrdemMovDepoisDeCombo")->itemText(4), QStringLiteral("m2"));
    // The saved order counts from 1, so position 4 is stored under key 5.
    EXPECT_TRUE(inst.Le(QStringLiteral("config/console.ini")).contains("5=m2\r\n"));

    form->MostraPainelOrdem(5, Qt::RightButton, QPoint(10, 10));
    form->OrdemMovDepoisDeComboChange(4);  // module 5 sits at 5, just after position 4
    EXPECT_EQ(Pos(5), 5);
    EXPECT_FALSE(Painel()->isVisibleTo(form.get()));
    form->MostraPainelOrdem(5, Qt::RightButton, QPoint(10, 10));
    // After position 1 means position 2. Moving towards the front needs no correction for the gap
    // left behind.
    form->OrdemMovDepoisDeComboChange(1);
    EXPECT_EQ(Pos(5), 2);

    // Module 6 is still at position 6 here, so both moves to the ends really change something.
    form->MostraPainelOrdem(6, Qt::RightButton, QPoint(10, 10));
    form->OrdemMoverPrimPosClick();
    EXPECT_EQ(Pos(6), 0);
    form->MostraPainelOrdem(6, Qt::RightButton, QPoint(10, 10));
    form->OrdemMoverUltPosClick();
    EXPECT_EQ(Pos(6), 7);
}

TEST_F(FormTeste, ViewModesMoveThePanelAreaAndShowTheDetails)
{
    Conecta();
    ASSERT_EQ(form->Console().ModoVisualizacao, kModoCompacta);
    EXPECT_EQ(Fundo("DesignCompactoLbl"), cores::kAmareloModo);
    const int redesenhos = pintor->redesenhos;
    // Choosing the mode already in use must not redraw the console.
    form->SelecionaModo(kModoCompacta);
    EXPECT_EQ(pintor->redesenhos, redesenhos);
    form->SelecionaModo(kModoSuperCompacta);
    EXPECT_EQ(pintor->redesenhos, redesenhos + 1);
    // The panel area starts lower in this mode, leaving room for the details panel that is shown
    // outside it; the extended mode hides that panel and starts at 160.
    EXPECT_EQ(form->Controle("ScrollBoxContainer")->geometry().top(), 250);
    EXPECT_EQ(form->Controle("ScrollBoxContainer")->height(), 430);
    EXPECT_TRUE(Visivel("DetalhesModuloPanelOutsideContainer"));
    EXPECT_EQ(Fundo("DesignSuperCompactoLbl"), cores::kAmareloModo);
    EXPECT_EQ(Fundo("DesignCompactoLbl"), cores::kPrata);
    form->SelecionaModo(kModoEstendida);
    EXPECT_EQ(form->Controle("ScrollBoxContainer")->geometry().top(), 160);
    EXPECT_FALSE(Visivel("DetalhesModuloPanelOutsideContainer"));
    // The painter dies with the form, so pintor must not be used after this line. The reset in
    // TearDown then finds an empty pointer and does nothing.
    form.reset();  // closing the program saves the mode
    EXPECT_EQ(inst.Le(QStringLiteral("config/console.ini")), QByteArray("[UltimaExecucao]\r\nTipoVisualizacao=Estendida\r\n"));
}

TEST_F(FormTeste, SortByNameFromTheModePanel)
{
    Conecta();
    // Passing the current size as the index appends each name, so the table starts out unsorted.
    for (const char* n : {"beta", "Alfa", "alfa"})
        form->Console().Modulos.AdicionaModuloNome(form->Console().Modulos.Tamanho(), QString::fromLatin1(n));
    form->DesignOrdenarLblClick();
    QComboBox* c = form->Controle<QComboBox>("OrdemMovAntesDeCombo");
    ASSERT_EQ(c->count(), 3);
    EXPECT_EQ(c->itemText(0), QStringLiteral("Alfa"));
    EXPECT_EQ(c->itemText(2), QStringLiteral("beta"));
    // Sorting leaves neither the progress bar nor a service text behind.
    EXPECT_FALSE(form->Controle("ProgressBarTarvo")->isVisibleTo(form.get()));
    EXPECT_EQ(Texto("TarvoServiceLabel"), QString());
}

TEST_F(FormTeste, AllMessagesFileFollowsTheDosStamps)
{
    const QString console = QStringLiteral("etc/Console.tvo");
    const QString auditoria = QStringLiteral("audit/") + QDate::currentDate().toString(QStringLiteral("MMdd")) +
                              QStringLiteral("0000.Tvo");
    // The file name above is built from today's date, so the form must look for it with the real
    // clock instead of the fixed one.
    form->Console().SetRelogio([] { return QDateTime::currentDateTime(); });
    auto marca = [&](const QString& rel, QTime t) {
        QFile f(inst.Caminho(rel));
        // ReadWrite opens the file without emptying it and allows its time to be set.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2024, 3, 5), t), QFileDevice::FileModificationTime));
    };
    // Without Console.tvo, the day's audit file; when that does not exist either, an error that
    // names the file and the installation instead of nothing at all.
    form->TodasMsgsBtnClick();
    EXPECT_TRUE(abertos.isEmpty());
    ASSERT_EQ(dialogos.size(), 1u);
    EXPECT_EQ(dialogos[0].tipo, QMessageBox::Critical);
    EXPECT_TRUE(dialogos[0].texto.contains(inst.Caminho(auditoria))) << dialogos[0].texto.toStdString();
    EXPECT_TRUE(dialogos[0].texto.contains(QStringLiteral("TARVO_DIR"))) << dialogos[0].texto.toStdString();
    // With the audit file alone present, that one is opened.
    inst.Escreve(auditoria, "y");
    form->TodasMsgsBtnClick();
    // Both files are written before their times are set, because writing would renew the
    // modification time.
    inst.Escreve(console, "x");
    inst.Escreve(auditoria, "y");
    marca(console, QTime(10, 0, 0));
    // DOS stamps count in steps of two seconds. An audit file 8 seconds newer, 4 steps, still
    // leaves Console.tvo as the choice; 10 seconds, 5 steps, switches to the audit file.
    marca(auditoria, QTime(10, 0, 8));
    form->TodasMsgsBtnClick();
    marca(auditoria, QTime(10, 0, 10));
    form->TodasMsgsBtnClick();
    EXPECT_EQ(abertos, (QStringList{inst.Caminho(auditoria), inst.Caminho(console), inst.Caminho(auditoria)}));
    // The only dialog is still the error from the first click.
    EXPECT_EQ(dialogos.size(), 1u);
}

TEST_F(FormTeste, ScreenshotOfTheConsole)
{
    // The log is written before the conversation begins, so that it is there when the first
    // console line arrives.
    inst.Escreve(QStringLiteral("etc/Console.tvo"),
                 "05/03/2024-08:00:00: Iniciando Tarvo com 3 modulos\r\n"
                 "05/03/2024-08:00:00: Tarvo ativado\r\n"
                 "05/03/2024-08:00:01: Modulo Dravonel foi ativado corretamente\r\n");
    Conecta();
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-08:00:02 - Versão 6.2 em execução"));
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-08:00:03 - Atenção: espaço em disco abaixo de 10%"));
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-08:00:04 - Servidor de relatórios iniciado"));
    form->show();
    const QPixmap imagem = form->grab();
    EXPECT_FALSE(imagem.isNull());
    EXPECT_GE(imagem.width(), 1246);
    // Without the variable the test only checks that the form can be drawn, and writes nothing.
    const QByteArray destino = qgetenv("MIRANTE_SCREENSHOT");
    if (!destino.isEmpty()) {
        EXPECT_TRUE(imagem.save(QString::fromLocal8Bit(destino), "PNG"));
        form->ServidorInacessivel();
        QString fora = QString::fromLocal8Bit(destino);
        // The picture of the stopped server goes beside the first: console.png gives
        // console-fora.png.
        fora.replace(QStringLiteral(".png"), QStringLiteral("-fora.png"));
        EXPECT_TRUE(form->grab().save(fora, "PNG"));
    }
}

TEST_F(PainelOrdemTeste, AClickOutsideClosesTheOrderPanelAndThePopups)
{
    QWidget popup;
    popup.resize(50, 50);
    popup.move(2000, 2000);
    popup.show();
    // Registering the window is what lets the form close it on a click elsewhere.
    form->RegistraJanelaPopup(&popup);
    // The form is really shown here, so the checks can use isVisible.
    form->show();
    form->MostraPainelOrdem(3, Qt::RightButton, QPoint(100, 200));
    ASSERT_TRUE(Painel()->isVisible());

    auto clica = [&](QWidget* alvo, QPoint local) {
        const QPointF global = alvo->mapToGlobal(QPointF(local));
        QMouseEvent ev(QEvent::MouseButtonPress, QPointF(local), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers at once and passes through the application's event filters, so the
        // result can be checked on the next line.
        QApplication::sendEvent(alvo, &ev);
    };
    clica(Painel(), QPoint(5, 5));  // inside the order panel: it stays, the pop-up closes
    EXPECT_TRUE(Painel()->isVisible());
    EXPECT_FALSE(popup.isVisible());
    popup.show();
    clica(&popup, QPoint(5, 5));  // inside the pop-up: it stays, the order panel goes
    EXPECT_TRUE(popup.isVisible());
    EXPECT_FALSE(Painel()->isVisible());
    form->MostraPainelOrdem(3, Qt::RightButton, QPoint(100, 200));
    // The pop-up is still open from the step before, so a click on neither window has to close
    // both.
    clica(form->centralWidget(), QPoint(1000, 600));
    EXPECT_FALSE(Painel()->isVisible());
    EXPECT_FALSE(popup.isVisible());
}

// The wheel over the module panels moves them one line of the scroll bar per event, only while
// the cursor is over the panel area, and the scroll closes the pop-up windows.
TEST_F(FormTeste, WheelOverThePanelsScrollsOneLineAndClosesThePopups)
{
    form->show();
    // The container stays hidden until a first console line, and this test sends none.
    form->Controle("ScrollBoxContainer")->show();
    form->AreaPaineis()->resize(form->AreaPaineis()->width(), 3000);
    auto* area = form->Controle<QScrollArea>("ScrollBox1");
    QScrollBar* barra = area->verticalScrollBar();
    // The range must exceed three steps, or the end of the bar could hide a wrong distance.
    ASSERT_GT(barra->maximum(), 3 * barra->singleStep());
    QWidget popup;
    popup.resize(50, 50);
    popup.show();
    form->RegistraJanelaPopup(&popup);

    QWidget* cliente = area->viewport();
    auto roda = [&](int delta, QPoint local) {
        QWheelEvent ev(QPointF(local), cliente->mapToGlobal(QPointF(local)), QPoint(), QPoint(0, delta), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(cliente, &ev);
    };
    roda(-120, QPoint(20, 20));
    // One notch of 120 moves exactly one step, where Qt by itself would use the system's number of
    // wheel lines.
    EXPECT_EQ(barra->value(), barra->singleStep());
    EXPECT_FALSE(popup.isVisible());
    roda(-120, QPoint(20, 20));
    EXPECT_EQ(barra->value(), 2 * barra->singleStep());
    roda(120, QPoint(20, 20));
    EXPECT_EQ(barra->value(), barra->singleStep());
    // The event goes to the same widget, but its position lies 30 pixels left of the area, so it
    // must be ignored.
    roda(-120, QPoint(-30, 20));  // the cursor is not over the panels
    EXPECT_EQ(barra->value(), barra->singleStep());
}

// Hints stay up five seconds in every window; a widget that chose its own time keeps it.
TEST_F(FormTeste, HintsStayUpFiveSeconds)
{
    QWidget* refresh = form->Controle("DetalhesRefreshBtn");
    // This window has no tie to the form, so the longer time has to be applied to the whole
    // application.
    QWidget outra;
    outra.setToolTip(QStringLiteral("dica"));
    QWidget propria;
    propria.setToolTip(QStringLiteral("dica"));
    propria.setToolTipDuration(1000);
    for (QWidget* w : {refresh, &outra, &propria}) {
        QHelpEvent ev(QEvent::ToolTip, QPoint(1, 1), w->mapToGlobal(QPoint(1, 1)));
        // The duration is read after the hint event, which is when the form's time has to be in
        // place.
        QApplication::sendEvent(w, &ev);
    }
    EXPECT_EQ(refresh->toolTipDuration(), kPausaDicaMs);
    EXPECT_EQ(outra.toolTipDuration(), kPausaDicaMs);
    EXPECT_EQ(propria.toolTipDuration(), 1000);
    // The hint is a window shared by the whole application and would otherwise remain after the
    // test.
    QToolTip::hideText();
}
