// reiniciar_modulo.h - restart, activate and deactivate a module's processes (UnReiniciarModulo).
//
// A click on the refresh image of a module panel (or of the details panel) finds the module's
// process and its driver's process in the process table and opens the popup FrmReiniciarModulo
// with nine buttons: restart, deactivate (request 21) or activate (request 22) the module, its
// driver ("DrvCom") or both. Each command is confirmed with "Sim"/"Não" and then queued for the
// server (requisicoes.h); nothing is sent before the server's next token. Servers older than
// 5.0.1.25 get the three restart buttons only. A module known by name only whose name is listed
// in ListaProcessosSemIF goes straight to a restart confirmation of the process named there.
//
// The popup remembers the positions of the two processes in the table and their names. The table
// is re-sorted by every process list that arrives while the popup is open, so at a click the
// remembered position is used only while it still holds the same process; otherwise the process
// is looked up again by its name (and reported as not found when it has gone). A request never
// goes to a process other than the one the popup showed.
//
// The dialogs go through DialogosConsole: the main form supplies its own (MyMessageDialog,
// EscreveMensagemErroPopUp); DialogosPadrao is a plain QMessageBox version.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "gerenciamento_processos.h"
#include "requisicoes.h"

class DialogosConsole {
public:
    virtual ~DialogosConsole() = default;
    // Confirmation dialog with the buttons "Sim" and "Não"; true for "Sim".
    virtual bool Confirma(const QString& texto, const QString& titulo) = 0;
    // Error box with one "OK" button.
    virtual void Erro(const QString& texto) = 0;
};

class DialogosPadrao : public DialogosConsole {
public:
    explicit DialogosPadrao(QWidget* parent = nullptr) : parent_(parent) {}
    bool Confirma(const QString& texto, const QString& titulo) override;
    void Erro(const QString& texto) override;

private:
    QWidget* parent_;
};

// An opaque label that acts as a button (hand cursor, light blue, text centred).
class BotaoRotulo : public QLabel {
    Q_OBJECT

public:
    BotaoRotulo(const QString& texto, QWidget* parent);

signals:
    void clicado();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// Where the popup appears and which server it talks to.
struct ContextoPopup {
    QString versaoServico = QStringLiteral("0.0.0.0");  // VersaoServico of the main form
    QPoint mouse;                                       // screen position of the click
    int topoForm = 0;                                   // main form's top
    int alturaForm = 0;                                 // main form's outer height
};

// The confirmations and the queueing of the requests (TFrmMirante's Confirma* operations).
class ComandosProcesso {
public:
    ComandosProcesso(TabelaProcessos& tabela, DialogosConsole& dialogos, ListaRequisicoes* requisicoes = nullptr);

    // The conversation's queue (null: nothing is queued, as while no conversation runs).
    void DefineRequisicoes(ListaRequisicoes* requisicoes) { requisicoes_ = requisicoes; }
    // The popup to close after a command that closes it.
    void DefinePopup(QWidget* popup) { popup_ = popup; }

    void ConfirmaReinicioProcesso(int posicao);
    void ConfirmaReinicioAmbos(int posicaoA, int posicaoB);
    // codigo 21 (deactivate) or 22 (activate); posicaoB -1 for one process.
    void ConfirmaAtivacao(int32_t codigo, int posicaoA, int posicaoB);

    TabelaProcessos& Tabela() { return tabela_; }
    DialogosConsole& Dialogos() { return dialogos_; }

private:
    void FechaPopup();
    // The conversation whose process numbers a confirmation carries; the refusal when another
    // conversation has begun while the question was open.
    uint64_t ConversaAtual() const;
    void AvisaConversaNova();

    TabelaProcessos& tabela_;
    DialogosConsole& dialogos_;
    ListaRequisicoes* requisicoes_;
    QWidget* popup_ = nullptr;
};

// Version of the server from which activation and deactivation exist.
bool AtivacaoDisponivel(const QString& versaoServico);
// Top-left of the popup's frame for a click at mouse (see the module).
QPoint PosicaoPopup(QPoint mouse, int topoForm, int alturaForm, int alturaPopup, int larguraPopup);

class FrmReiniciarModulo : public QWidget {
    Q_OBJECT

public:
    static constexpr int kLarguraCliente = 233;
    static constexpr int kAlturaCliente = 305;
    static constexpr int kMoldura = 28;  // title bar and borders of the dialog frame
    static constexpr int kAlturaExternaCompleta = 333;
    static constexpr int kAlturaExternaReduzida = 146;
    static constexpr int kLarguraExterna = kLarguraCliente + 6;

    FrmReiniciarModulo(ComandosProcesso& comandos, QWidget* parent = nullptr);

    // Click on a module's refresh image: the module's name and IF code (as the panel's texts).
    void CliqueRefresh(const QString& nomeModulo, const QString& textoIF, const ContextoPopup& contexto);
    // Fills and shows the popup for the module's process and driver positions (-1: none).
    void ReiniciaModuloPopUp(int posicaoModulo, int posicaoDrvCom, const ContextoPopup& contexto);

    void ReiniciarModuloBtnClick();
    void ReiniciarDrvComBtnClick();
    void ReiniciarAmbosBtnClick();
    void PararModuloBtnClick();
    void PararDrvComBtnClick();
    void PararAmbosBtnClick();
    void AtivarModuloBtnClick();
    void AtivarDrvComBtnClick();
    void AtivarAmbosBtnClick();

    int AlturaExterna() const { return alturaExterna_; }

    BotaoRotulo* ReiniciarModuloBtn;
    BotaoRotulo* ReiniciarDrvComBtn;
    BotaoRotulo* ReiniciarAmbosBtn;
    BotaoRotulo* PararModuloBtn;
    BotaoRotulo* PararDrvComBtn;
    BotaoRotulo* PararAmbosBtn;
    BotaoRotulo* AtivarModuloBtn;
    BotaoRotulo* AtivarDrvComBtn;
    BotaoRotulo* AtivarAmbosBtn;
    QLabel* NumProcessoModulo;
    QLabel* NumProcessoDrvCom;

private:
    // The remembered position, checked against the remembered name (see the module comment).
    int PosicaoAtual(const QLabel* rotulo, const QString& nome) const;
    int PosicaoModulo() const { return PosicaoAtual(NumProcessoModulo, nomeModulo_); }
    int PosicaoDrvCom() const { return PosicaoAtual(NumProcessoDrvCom, nomeDrvCom_); }
    int SegundaPosicao() const;
    void DefineAlturaExterna(int altura);

    ComandosProcesso& comandos_;
    QString nomeModulo_;
    QString nomeDrvCom_;
    int alturaExterna_ = kAlturaExternaCompleta;
};
