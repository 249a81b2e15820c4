// Tests of the restart/activate/deactivate popup: which buttons it offers, what each queues after
// the confirmation, its refusals, placement and version rule, and positions that move under it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <map>
#include <string>
#include <vector>

#include "conversa_pipe.h"
#include "gerenciamento_processos.h"
#include "operacao_test_support.h"
#include "reiniciar_modulo.h"

namespace {

// UTF-8 here, because the expected messages carry accents, as in "Não".
QString L(const char* s)
{
    return QString::fromUtf8(s);
}

// The module side for the popup: two modules with IF codes and one name, "Servico", that stands
// for a process without one. Case is ignored in both lookups.
class Modulos : public ModulosDosProcessos {
public:
    bool NomeParaIFExato(const QString& nome, int32_t* codigo) override
    {
        const auto it = codigos.find(nome.toLower().toStdString());
        if (it == codigos.end()) return false;
        *codigo = it->second;
        return true;
    }
    // These tests look only at requests and dialogs, so the states are dropped.
    void MarcaEstadoDoProcesso(int32_t, bool, uint8_t) override {}
    bool ProcessoSemIF(const QString& nomeModulo, QString* processo) override
    {
        if (nomeModulo.compare(L("Servico"), Qt::CaseInsensitive) != 0) return false;
        *processo = L("tarvoservice");
        return true;
    }
    // Lower-case keys, to match the lowered name in the search.
    std::map<std::string, int32_t> codigos = {{"corvanet", 1}, {"dravonel", 2}};
};

class Popup : public ::testing::Test {
protected:
    // The command object is given the table, the dialogs and the queue, so those members must stay
    // declared before it. The popup is a widget and waits for SetUp, because the application is
    // only ensured here, after the members are built.
    Popup() : comandos_(tabela_, dialogos_, &fila_) { contest::EnsureQtApp(); }
    void SetUp() override
    {
        popup_ = std::make_unique<FrmReiniciarModulo>(comandos_);
        // The module side must be in place before the list, because IF codes are looked up as each
        // record enters the table.
        tabela_.DefineModulos(&modulos_);
        // Numbers and positions differ on purpose of the checks: corvanet is number 12 at position
        // 1, its driver number 13 at position 2, dravonel number 20 at position 3. Requests must
        // carry the number.
        Lista({{12, "corvanet"}, {13, "DrvCom corvanet"}, {20, "dravonel"}, {30, "tarvoservice"}, {40, "avulso"}});
        // The lowest version in these tests that gets all nine buttons.
        contexto_.versaoServico = L("5.0.1.25");
        contexto_.mouse = QPoint(600, 300);
        contexto_.topoForm = 50;
        contexto_.alturaForm = 730;
    }
    void Lista(const std::vector<std::pair<int, const char*>>& processos)
    {
        // A whole running list, from "I" to "F", so each call replaces the table's content.
        tabela_.TrataListaProcessos(L("I"), QString(), 0);
        for (const auto& p : processos) tabela_.TrataListaProcessos(L("P ") + QString::number(p.first), L(p.second), 0);
        tabela_.TrataListaProcessos(L("F"), QString(), 0);
    }
    std::vector<RequisicaoPendente> Fila() const { return fila_.Copia(); }
    std::vector<BotaoRotulo*> Botoes() const
    {
        FrmReiniciarModulo& p = *popup_;
        return {p.ReiniciarModuloBtn, p.ReiniciarDrvComBtn, p.ReiniciarAmbosBtn, p.PararModuloBtn, p.PararDrvComBtn,
                p.PararAmbosBtn,      p.AtivarModuloBtn,    p.AtivarDrvComBtn,   p.AtivarAmbosBtn};
    }
    int Visiveis() const
    {
        int n = 0;
        // isHidden() reads the button's own state, so a button counts as shown even when the popup
        // around it is closed.
        for (BotaoRotulo* b : Botoes()) n += !b->isHidden();
        return n;
    }

    Modulos modulos_;
    TabelaProcessos tabela_;
    contest::DialogosRoteiro dialogos_;
    ListaRequisicoes fila_;
    ComandosProcesso comandos_;
    std::unique_ptr<FrmReiniciarModulo> popup_;
    ContextoPopup contexto_;
};

TEST_F(Popup, EachButtonQueuesItsRequestAfterSim)
{
    // Each queued pair is a request code and a process number: 20 restarts, 21 deactivates, 22
    // activates. The "both" commands queue the module first and then its driver, after a single
    // question. Restarting both is the one command here that leaves the popup open.
    struct Caso {
        void (FrmReiniciarModulo::*botao)();
        std::vector<RequisicaoPendente> fila;
        const char* pergunta;
        const char* titulo;
        bool fecha;
    } casos[] = {
        {&FrmReiniciarModulo::ReiniciarModuloBtnClick, {{20, 12}}, "Confirma o restart de corvanet?", "Restart de processo", true},
        {&FrmReiniciarModulo::ReiniciarDrvComBtnClick, {{20, 13}}, "Confirma o restart de DrvCom corvanet?", "Restart de processo", true},
        {&FrmReiniciarModulo::ReiniciarAmbosBtnClick, {{20, 12}, {20, 13}}, "Confirma o restart de corvanet e DrvCom corvanet?", "Restart de processo", false},
        {&FrmReiniciarModulo::PararModuloBtnClick, {{21, 12}}, "Confirma o desativamento de corvanet?", "Desativar processo", true},
        {&FrmReiniciarModulo::PararDrvComBtnClick, {{21, 13}}, "Confirma o desativamento de DrvCom corvanet?", "Desativar processo", true},
        {&FrmReiniciarModulo::PararAmbosBtnClick, {{21, 12}, {21, 13}}, "Confirma o desativamento de corvanet e DrvCom corvanet?", "Desativar processo", true},
        {&FrmReiniciarModulo::AtivarModuloBtnClick, {{22, 12}}, "Confirma o ativamento de corvanet?", "Ativar processo", true},
        {&FrmReiniciarModulo::AtivarDrvComBtnClick, {{22, 13}}, "Confirma o ativamento de DrvCom corvanet?", "Ativar processo", true},
        {&FrmReiniciarModulo::AtivarAmbosBtnClick, {{22, 12}, {22, 13}}, "Confirma o ativamento de corvanet e DrvCom corvanet?", "Ativar processo", true},
    };
    for (const Caso& c : casos) {
        // Queue and questions are emptied for each case, so the counts below belong to one click.
        // The popup is opened again because most commands close it.
        fila_.Esvazia();
        dialogos_.perguntas.clear();
        // The module is given as "Corvanet", but the question shows "corvanet", the name held in
        // the process table.
        popup_->CliqueRefresh(L("Corvanet"), L("1"), contexto_);
        ASSERT_TRUE(popup_->isVisible());
        EXPECT_EQ(Visiveis(), 9);
        ((*popup_).*c.botao)();
        EXPECT_EQ(Fila(), c.fila) << c.pergunta;
        ASSERT_EQ(dialogos_.perguntas.size(), 1u);
        EXPECT_EQ(dialogos_.perguntas[0].texto, L(c.pergunta));
        EXPECT_EQ(dialogos_.perguntas[0].titulo, L(c.titulo));
        EXPECT_EQ(popup_->isVisible(), !c.fecha) << c.pergunta;
    }
    EXPECT_TRUE(dialogos_.erros.empty());
}

TEST_F(Popup, NaoQueuesNothingAndLeavesThePopupOpen)
{
    popup_->CliqueRefresh(L("Corvanet"), L("1"), contexto_);
    for (auto botao : {&FrmReiniciarModulo::ReiniciarModuloBtnClick, &FrmReiniciarModulo::ReiniciarAmbosBtnClick,
                       &FrmReiniciarModulo::PararAmbosBtnClick, &FrmReiniciarModulo::AtivarDrvComBtnClick}) {
        // One scripted answer per question, false for Não. With no answer scripted the dialogs
        // answer Sim, which is what the other tests rely on.
        dialogos_.respostas.push_back(false);
        ((*popup_).*botao)();
    }
    EXPECT_TRUE(Fila().empty());
    EXPECT_TRUE(popup_->isVisible());
}

TEST_F(Popup, ButtonsShownFollowTheServerVersion)
{
    struct {
        const char* versao;
        int botoes;
        int altura;
    } casos[] = {
        {"5.0.1.24", 3, 146}, {"5.0.1.25", 9, 333}, {"5.0.2.0", 9, 333}, {"6.0.0.0", 9, 333},
        {"0.0.0.0", 3, 146},  {"5.0.1", 3, 146},    {"5.1", 9, 333},     {"5.0.1.25b", 9, 333},
        {"x.y", 3, 146},      {"", 3, 146},
    };
    for (const auto& c : casos) {
        contexto_.versaoServico = L(c.versao);
        // The same popup serves all versions, so going from 3 buttons to 9 and back shows that
        // each opening sets both the buttons and the height anew.
        popup_->CliqueRefresh(L("Corvanet"), L("1"), contexto_);
        EXPECT_EQ(Visiveis(), c.botoes) << c.versao;
        EXPECT_EQ(popup_->AlturaExterna(), c.altura) << c.versao;
        // The expected heights include the window frame; height() does not, hence the difference
        // of kMoldura.
        EXPECT_EQ(popup_->height(), c.altura - FrmReiniciarModulo::kMoldura) << c.versao;
        EXPECT_FALSE(popup_->ReiniciarModuloBtn->isHidden());
    }
}

TEST_F(Popup, ModuleWithoutDriverGetsItsDriverAndBothRowsDisabled)
{
    // Dravonel has an IF code, but the list holds no "DrvCom dravonel". The driver's name in the
    // labels is therefore put together from the module's name.
    popup_->CliqueRefresh(L("Dravonel"), L("2"), contexto_);
    EXPECT_EQ(popup_->ReiniciarDrvComBtn->text(), L("Reiniciar DrvCom dravonel"));
    EXPECT_EQ(popup_->AtivarDrvComBtn->text(), L("Ativar DrvCom dravonel"));
    EXPECT_EQ(popup_->PararDrvComBtn->text(), L("Desativar DrvCom dravonel"));
    for (BotaoRotulo* b : {popup_->ReiniciarDrvComBtn, popup_->PararDrvComBtn, popup_->AtivarDrvComBtn,
                           popup_->ReiniciarAmbosBtn, popup_->PararAmbosBtn, popup_->AtivarAmbosBtn})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(popup_->ReiniciarModuloBtn->isEnabled());
    EXPECT_EQ(popup_->ReiniciarModuloBtn->text(), L("Reiniciar dravonel"));
    // A driver known by name alone: "DrvCom " + the module's name.
    Lista({{50, "DrvCom solto"}});
    // An IF of -1 leaves only the name to search by. Module "solto" is not in the list and its
    // button is disabled, but "DrvCom solto" is found and its restart carries number 50.
    popup_->CliqueRefresh(L("solto"), L("-1"), contexto_);
    EXPECT_FALSE(popup_->ReiniciarModuloBtn->isEnabled());
    EXPECT_EQ(popup_->ReiniciarModuloBtn->text(), L("Reiniciar solto"));
    popup_->ReiniciarDrvComBtnClick();
    EXPECT_EQ(Fila(), (std::vector<RequisicaoPendente>{{20, 50}}));
}

TEST_F(Popup, ProcessWithoutIfGoesStraightToTheRestartQuestion)
{
    // "Servico" is no process name in the list; the module side turns it into "tarvoservice",
    // number 30. With a single process to act on, the question comes at once and the popup never
    // opens.
    popup_->CliqueRefresh(L("Servico"), L("-1"), contexto_);
    EXPECT_FALSE(popup_->isVisible());
    ASSERT_EQ(dialogos_.perguntas.size(), 1u);
    EXPECT_EQ(dialogos_.perguntas[0].texto, L("Confirma o restart de tarvoservice?"));
    EXPECT_EQ(Fila(), (std::vector<RequisicaoPendente>{{20, 30}}));
}

TEST_F(Popup, RefusalsNameWhatIsMissing)
{
    // Neither the name nor code 77 leads to a process, so the first error comes from the popup and
    // the other five from the commands below, in the order of the calls.
    popup_->CliqueRefresh(L("Nenhum"), L("77"), contexto_);
    EXPECT_FALSE(popup_->isVisible());
    comandos_.ConfirmaReinicioProcesso(-1);
    comandos_.ConfirmaReinicioAmbos(1, -1);
    // One missing position of the two is enough to refuse; the valid one is not sent alone.
    comandos_.ConfirmaAtivacao(conversa::kReqAtivar, -1, 2);
    // A position beyond the end of the table is refused like -1.
    comandos_.ConfirmaAtivacao(conversa::kReqDesativar, 999, -1);
    comandos_.ConfirmaAtivacao(conversa::kReqReiniciar, 1, -1);  // not an activation code
    const std::vector<QString> esperado = {L("ERRO!\r\nNenhum processo encontrado para ser reinicializado"),
                                           L("ERRO!\r\nProcesso não encontrado."),
                                           L("ERRO!\r\nNão foi possível reiniciar os processos."),
                                           L("ERRO!\r\nNão foi possível reiniciar."),
                                           L("ERRO!\r\nNão foi possível reiniciar."),
                                           L("ERRO!\r\nNão foi possível reiniciar.")};
    EXPECT_EQ(dialogos_.erros, esperado);
    EXPECT_TRUE(dialogos_.perguntas.empty());
    EXPECT_TRUE(Fila().empty());
}

TEST_F(Popup, ARequestGoesToTheProcessThePopupShowedEvenAfterTheTableMoved)
{
    // The popup opens with corvanet at position 1. The new list puts "aaa" there and moves
    // corvanet to position 3, so a popup that remembered positions would restart process 5 instead
    // of 12.
    popup_->CliqueRefresh(L("Corvanet"), L("1"), contexto_);
    // A new list arrives while the popup is open: positions change.
    Lista({{5, "aaa"}, {6, "bbb"}, {12, "corvanet"}, {13, "DrvCom corvanet"}});
    popup_->ReiniciarModuloBtnClick();
    EXPECT_EQ(Fila(), (std::vector<RequisicaoPendente>{{20, 12}}));
    // The driver has gone: a "both" command is refused rather than sent for the module alone.
    fila_.Esvazia();
    popup_->CliqueRefresh(L("Corvanet"), L("1"), contexto_);
    Lista({{12, "corvanet"}});
    // Each click is refused with its own message: the first needs both processes, the second only
    // the missing driver.
    popup_->PararAmbosBtnClick();
    popup_->ReiniciarDrvComBtnClick();
    EXPECT_TRUE(Fila().empty());
    EXPECT_EQ(dialogos_.erros,
              (std::vector<QString>{L("ERRO!\r\nNão foi possível reiniciar."), L("ERRO!\r\nProcesso não encontrado.")}));
}

// The confirmation runs an event loop: the server may go and come back while it is open. The
// numbers the question was asked with are the old conversation's; in the new one they may name
// other processes, so nothing is queued and the operator is told to repeat the command.
TEST_F(Popup, ACommandConfirmedAfterANewConversationBeganIsNotQueued)
{
    const QString aviso = L("A conexão com o Tarvo foi refeita durante a confirmação: o comando não foi enviado.\r\n"
                            "Repita o comando.");
    for (auto botao : {&FrmReiniciarModulo::ReiniciarModuloBtnClick, &FrmReiniciarModulo::ReiniciarAmbosBtnClick,
                       &FrmReiniciarModulo::PararDrvComBtnClick, &FrmReiniciarModulo::AtivarAmbosBtnClick}) {
        dialogos_.erros.clear();
        popup_->CliqueRefresh(L("Corvanet"), L("1"), contexto_);
        // Runs while the question is open. The new list gives number 12 to dravonel, so sending
        // the confirmed {20, 12} would restart the wrong module.
        dialogos_.enquantoPergunta = [this] {
            fila_.Esvazia();  // a conversation begins
            Lista({{12, "dravonel"}, {13, "corvanet"}, {14, "DrvCom corvanet"}});
        };
        ((*popup_).*botao)();
        EXPECT_TRUE(Fila().empty());
        EXPECT_EQ(dialogos_.erros, std::vector<QString>{aviso});
        // The popup stays open so that the operator can repeat the command.
        EXPECT_TRUE(popup_->isVisible());
        popup_->close();
        // Puts the first numbers back for the next button, since the hook has just replaced the
        // list.
        Lista({{12, "corvanet"}, {13, "DrvCom corvanet"}});
    }
    // Within one conversation the command goes as before.
    dialogos_.enquantoPergunta = nullptr;
    // The notices of the loop must go, or the check for no errors at the end would fail.
    dialogos_.erros.clear();
    popup_->CliqueRefresh(L("Corvanet"), L("1"), contexto_);
    popup_->ReiniciarModuloBtnClick();
    EXPECT_EQ(Fila(), (std::vector<RequisicaoPendente>{{20, 12}}));
    EXPECT_TRUE(dialogos_.erros.empty());
}

// The arguments are the mouse, the form's top and height, and the popup's height and width. The
// popup goes 30 pixels to the left of the mouse: 600 - 239 - 30 = 331. With the mouse at 700,
// centring would give 700 - 166 = 534, but the form's bottom limits it to 50 + 730 - 333 - 20 =
// 427.
TEST(PopupPlacement, NearTheMouseAndNeverBelowTheForm)
{
    // Mouse well inside: centred on the mouse's height (half of 333 rounds to 166).
    EXPECT_EQ(PosicaoPopup(QPoint(600, 300), 50, 730, 333, 239), QPoint(600 - 239 - 30, 300 - 166));
    // Near the bottom: its bottom 20 pixels above the form's bottom.
    EXPECT_EQ(PosicaoPopup(QPoint(600, 700), 50, 730, 333, 239), QPoint(331, 50 + 730 - 333 - 20));
    // Half of an even height, and of 147 (73.5 rounds to 74, ties to even).
    EXPECT_EQ(PosicaoPopup(QPoint(100, 300), 0, 2000, 146, 10).y(), 300 - 73);
    EXPECT_EQ(PosicaoPopup(QPoint(100, 300), 0, 2000, 147, 10).y(), 300 - 74);
}

TEST(PopupDialogs, TheRealConfirmationAnswersSimAndNao)
{
    // This test has no fixture, so it makes sure of the application itself before any message box
    // is built.
    contest::EnsureQtApp();
    TabelaProcessos t;
    t.AdicionaProcesso(QStringLiteral("9"), QStringLiteral("corvanet"), 0);
    // The real message box this time: the call blocks in the box's own event loop until a button
    // is pressed.
    DialogosPadrao dialogos;
    ListaRequisicoes fila;
    ComandosProcesso comandos(t, dialogos, &fila);
    QString visto;
    auto responde = [&](const char* botao) {
        // The zero timer fires only once an event loop runs, which here is the box's. So
        // responde() must be called before the command that opens the box. The label is captured
        // by value because the parameter is gone by the time the timer fires.
        QTimer::singleShot(0, [&visto, botao] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            visto = box->text();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QString::fromUtf8(botao)) b->click();
        });
    };
    // Não comes first, while the queue is still empty, so the one request found at the end can
    // only come from the Sim.
    responde("Não");
    comandos.ConfirmaReinicioProcesso(1);
    EXPECT_TRUE(fila.Copia().empty());
    responde("Sim");
    comandos.ConfirmaReinicioProcesso(1);
    // The command was given position 1 and the queue holds number 9, that of the process there.
    EXPECT_EQ(fila.Copia(), (std::vector<RequisicaoPendente>{{20, 9}}));
    EXPECT_EQ(visto, QStringLiteral("Confirma o restart de corvanet?"));
}

}  // namespace
