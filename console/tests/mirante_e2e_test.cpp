// The console put together, against the core simulator: the program's parts (MiranteAplicacao)
// on the offscreen platform bind the real conversation library from the installation, the
// simulator sends console lines and a process list, the module panels follow them, and a restart
// asked from a panel's refresh image and confirmed with "Sim" reaches the simulator as request 20.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QTableWidget>

#include <string>
#include <vector>

#include "conversa_tarvo.h"
#include "mirante_app.h"
#include "mirante_form.h"
#include "console_test_support.h"
#include "core_sim_process.h"
#include "nv_test_support.h"
#include "operacao_test_support.h"
#include "paineis_modulos.h"

extern char** environ;

using namespace mirante;

namespace {

void Clica(QWidget* alvo)
{
    const QPointF local(alvo->width() / 2.0, alvo->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, local, alvo->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(alvo, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, alvo->mapToGlobal(local), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(alvo, &release);
}

}  // namespace

class MiranteContraSimulador : public nvtest::ScratchDirTest {
protected:
    MiranteContraSimulador() : nvtest::ScratchDirTest("con-e2e") {}
    void SetUp() override
    {
        nvtest::ScratchDirTest::SetUp();
        contest::EnsureQtApp();
        for (const char* d : {"aplic", "config", "etc", "audit"}) ASSERT_EQ(mkdir(Path(d).c_str(), 0700), 0);
        // The library lies in the installation, beside the program, as console.ini names it.
        QFile origem(QStringLiteral(DLLMIRANTE_PATH));
        ASSERT_TRUE(origem.open(QIODevice::ReadOnly));
        ASSERT_TRUE(nvtest::WriteFile(Path("aplic/libDllMirante.so"), origem.readAll().toStdString(), 0755));
        ASSERT_TRUE(nvtest::WriteFile(Path("config/console.ini"), "[Instalacao]\r\nBibliotecaConversa=libDllMirante.so\r\n"));
        tarvoDir_.emplace("TARVO_DIR", dir_.c_str());
    }
    void TearDown() override
    {
        app_.reset();
        contest::KillCoreSim(pid_);
        tarvoDir_.reset();
        nvtest::ScratchDirTest::TearDown();
    }
    void IniciaSimulador(const std::vector<std::string>& passos)
    {
        ASSERT_EQ(contest::SpawnCoreSim(dir_, "30000", passos, Path("sim.out"), &pid_), 0);
    }
    std::string SaidaSimulador() const { return nvtest::ReadFile(Path("sim.out")); }
    int ModuloDravonel()
    {
        TabelaModulos& t = app_->Form().Console().Modulos;
        for (int m = 0; m < t.Tamanho(); ++m)
            if (t[m].Nome == QStringLiteral("Dravonel")) return m;
        return -1;
    }

    // What the console holds, for a failure message.
    std::string Estado()
    {
        std::string r = "processes=" + std::to_string(app_->Processos().QtdProcessos());
        TabelaModulos& t = app_->Form().Console().Modulos;
        for (int m = 0; m < t.Tamanho(); ++m)
            r += " [" + t[m].Nome.toStdString() + " state=" + std::to_string(t[m].EstadoModulo) + "/" +
                 std::to_string(t[m].EstadoDrvCom) + " port=" + t[m].PortaDrvCom.toStdString() +
                 " lines=" + std::to_string(t[m].MsgsTodas.Qtd) + "]";
        for (const QString& g : app_->Form().Console().MsgsGerais.Slots)
            if (!g.isEmpty()) r += "\n  general: " + g.toStdString();
        return r;
    }

    std::optional<nvtest::ScopedEnv> tarvoDir_;  // the installation for the test's length
    std::unique_ptr<MiranteAplicacao> app_;
    std::vector<PedidoDialogo> dialogos_;
    std::vector<QString> caixas_;
    pid_t pid_ = -1;
};

// The example of the core simulator's guide, as an operator runs it: the line stamped with a
// two-digit year shows from its time on in the module's panel, and the message for the operator
// is the console's own box, readable, while the conversation goes on.
TEST_F(MiranteContraSimulador, TheGuideExampleShowsItsLineAndAReadableMessageBox)
{
    IniciaSimulador({"--console-accept", "--console-line", "02/01/24-10:00:00: Modulo Corvanet foi ativado corretamente",
                     "--console-running", "12:corvanet,13:DrvCom corvanet", "--console-message", "Bom dia",
                     "--console-serve", "0"});
    OpcoesMirante opcoes;
    opcoes.diretorioCorrente = QString::fromStdString(Path("aplic"));
    opcoes.diretorioPrograma = opcoes.diretorioCorrente;
    app_ = std::make_unique<MiranteAplicacao>(opcoes);
    TFrmMirante& form = app_->Form();
    form.Inicia();
    form.tmrSplashMiranteTimer();

    QMessageBox* caixa = nullptr;
    int m = -1;
    auto pronto = [&] {
        caixa = form.findChild<QMessageBox*>(QStringLiteral("CaixaMensagemOperador"));
        TabelaModulos& t = form.Console().Modulos;
        m = -1;
        for (int k = 0; k < t.Tamanho(); ++k)
            if (t[k].Nome.compare(QStringLiteral("Corvanet"), Qt::CaseInsensitive) == 0 && t[k].MsgsTodas.Qtd > 0) m = k;
        return caixa != nullptr && caixa->isVisible() && m >= 0;
    };
    ASSERT_TRUE(contest::PumpUntil(pronto, 60000)) << SaidaSimulador() << Estado();
    const ControlesPainel* c = app_->Pintor()->Painel(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ModuloMsgField->text(), QStringLiteral("  10:00:00: Modulo Corvanet foi ativado corretamente"));
    EXPECT_EQ(caixa->windowTitle(), QStringLiteral("Tarvo"));
    EXPECT_EQ(mirante_test::CaixaIlegivel(caixa, QStringLiteral("Bom dia")), "");
    // The box leaves the token alone: the console's first request reaches the simulator.
    ASSERT_TRUE(contest::PumpUntil([&] { return SaidaSimulador().find("console request code=26") != std::string::npos; },
                                   60000))
        << SaidaSimulador();
    caixa->close();
}

TEST_F(MiranteContraSimulador, LinesUpdateThePanelsAndAConfirmedRestartReachesTheServer)
{
    IniciaSimulador({"--console-accept",
                     "--console-line", "05/03/2024-10:00:00 - Iniciando Tarvo com 2 modulos",
                     "--console-line", "05/03/2024-10:00:01 - Modulo Dravonel foi ativado corretamente",
                     "--console-running", "7:Dravonel,8:DrvCom Dravonel,9:Corvanet",
                     "--console-line", "05/03/2024-10:00:02 - DrvCom Dravonel roteador Ativo",
                     "--console-line", "05/03/2024-10:00:03 - DrvCom Dravonel roteador Pri:4001",
                     "--console-line", "05/03/2024-10:00:04 - Cartao 4111111111111111 recusado",
                     "--console-serve", "0"});

    OpcoesMirante opcoes;
    opcoes.diretorioCorrente = QString::fromStdString(Path("aplic"));
    opcoes.diretorioPrograma = opcoes.diretorioCorrente;
    opcoes.caixaMensagem = [this](const QString& texto, const QString&) { caixas_.push_back(texto); };
    app_ = std::make_unique<MiranteAplicacao>(opcoes);
    ASSERT_FALSE(app_->CaminhoBiblioteca().empty());
    char real[PATH_MAX];
    ASSERT_NE(realpath(Path("aplic/libDllMirante.so").c_str(), real), nullptr);
    EXPECT_EQ(app_->CaminhoBiblioteca(), std::string(real));
    TFrmMirante& form = app_->Form();
    form.SetRespondedor([this](const PedidoDialogo& d) {
        dialogos_.push_back(d);
        return static_cast<int>(d.botoes & QMessageBox::Yes ? kMrYes : kMrOk);
    });
    app_->DefinePosicaoMouse([] { return QPoint(700, 400); });

    // The splash closes: painter and conversation.
    form.Inicia();
    form.tmrSplashMiranteTimer();
    ASSERT_NE(app_->Pintor(), nullptr);
    ASSERT_NE(app_->Conversa(), nullptr);

    // The lines and the process list arrive and the Dravonel panel follows them.
    auto pronto = [&] {
        const int m = ModuloDravonel();
        return m >= 0 && app_->Processos().QtdProcessos() == 3 && form.Console().Modulos[m].MsgsTodas.Qtd == 3 &&
               form.Console().MsgsGerais.Qtd == 2;
    };
    ASSERT_TRUE(contest::PumpUntil(pronto, 60000)) << SaidaSimulador() << Estado();
    const int m = ModuloDravonel();
    const TModulo& mod = form.Console().Modulos[m];
    EXPECT_EQ(mod.EstadoModulo, kEstadoNoAr);
    EXPECT_EQ(mod.EstadoDrvCom, kEstadoAtivoRoteador);
    const ControlesPainel* c = app_->Pintor()->Painel(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CorDeFundo(c->ModuloNome), QColor(0x00, 0xB0, 0x50));
    EXPECT_EQ(c->ModuloStatus->text(), QStringLiteral("No Ar"));
    EXPECT_EQ(CorDeFundo(c->ModuloDrvComPortaField), QColor(0x00, 0xB0, 0x50));
    EXPECT_EQ(c->ModuloDrvComPortaField->text(), QStringLiteral("4001"));
    EXPECT_EQ(c->ModuloMsgField->text(), QStringLiteral("  10:00:03: DrvCom Dravonel roteador Pri:4001"));
    // The card number in the last line never reaches the screen.
    EXPECT_EQ(form.Controle<QLabel>("MsgsGeraisField")->text(), QStringLiteral("  10:00:04: Cartao ************1111 recusado"));
    EXPECT_TRUE(form.Controle("ScrollBoxContainer")->isVisible());
    EXPECT_EQ(c->ModuloPanelOutside->parentWidget(), form.AreaPaineis());

    // The refresh image of the panel opens the popup; "Reiniciar Dravonel" asks and queues.
    ASSERT_TRUE(c->ModuloRefreshBtn->isVisible());
    Clica(c->ModuloRefreshBtn);
    FrmReiniciarModulo& popup = app_->Popup();
    ASSERT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.ReiniciarModuloBtn->text(), QStringLiteral("Reiniciar Dravonel"));
    EXPECT_EQ(popup.ReiniciarDrvComBtn->text(), QStringLiteral("Reiniciar DrvCom Dravonel"));
    Clica(popup.ReiniciarModuloBtn);
    ASSERT_FALSE(dialogos_.empty());
    EXPECT_EQ(dialogos_.back().texto, QStringLiteral("Confirma o restart de Dravonel?"));
    EXPECT_EQ(dialogos_.back().legendas, (QStringList{"Sim", "Não"}));
    EXPECT_FALSE(popup.isVisible());

    auto pedido = [&](const char* linha) {
        return contest::PumpUntil([&] { return SaidaSimulador().find(linha) != std::string::npos; }, 60000);
    };
    ASSERT_TRUE(pedido("console request code=20 value=7\n")) << SaidaSimulador();

    // The details panel's refresh image opens the same popup for the module shown there.
    form.SelecionaModo(kModoSuperCompacta);
    EXPECT_EQ(form.Controle<QLabel>("DetalhesModuloNome")->text(), QStringLiteral("Dravonel"));
    Clica(form.Controle("DetalhesRefreshBtn"));
    ASSERT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.ReiniciarDrvComBtn->text(), QStringLiteral("Reiniciar DrvCom Dravonel"));
    popup.close();

    // The process manager lists the processes; the key clearing goes out as request 25.
    form.mnuGerenciaClick();
    EXPECT_TRUE(app_->Gerencia().isVisible());
    EXPECT_EQ(app_->Gerencia().StrGridProcessos->rowCount(), 3);
    form.LimpaChavesCriptografia1Click();
    ASSERT_TRUE(pedido("console request code=25 value=-1\n")) << SaidaSimulador();

    kill(pid_, SIGTERM);
    int status = -1;
    ASSERT_TRUE(contest::PumpUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 30000));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << SaidaSimulador();
    // Each request was sent once, in the order asked.
    const std::string saida = SaidaSimulador();
    const size_t r20 = saida.find("console request code=20");
    EXPECT_EQ(r20, saida.rfind("console request code=20"));
    EXPECT_EQ(saida.find("console request code=25"), saida.rfind("console request code=25"));
    EXPECT_LT(r20, saida.find("console request code=25"));
    EXPECT_TRUE(caixas_.empty());

    // The server goes away: the console is torn down and says so.
    ASSERT_TRUE(contest::PumpUntil([&] { return form.Controle("ErrorPanel")->isVisible(); }, 30000));
    EXPECT_EQ(form.Console().Modulos.Tamanho(), 0);
    EXPECT_EQ(app_->Pintor()->QtdPaineis(), 0);
    EXPECT_EQ(form.AreaPaineis()->height(), 0);
}
