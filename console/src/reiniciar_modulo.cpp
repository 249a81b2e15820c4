// reiniciar_modulo.cpp - the restart/activate/deactivate popup and its confirmations.
#include "reiniciar_modulo.h"

#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStringList>

#include <cmath>

#include "conversa_pipe.h"

namespace {

// Lets the user restart, deactivate or activate a module's process, its DrvCom process or both,
// after a confirmation. A refresh click enters at CliqueRefresh, which looks the two processes up
// in the table; ReiniciaModuloPopUp then sets up the nine buttons and shows the popup, and a
// button click goes to a ComandosProcesso confirmation, which asks the question and queues the
// request. The popup remembers table positions as text in two hidden labels, with the process
// names beside them. Table and conversation can change while a window is open, so positions are
// checked again at the click and requests carry the conversation number read before the question.
const QString kTituloRestart = QStringLiteral("Restart de processo");
const QString kTituloDesativar = QStringLiteral("Desativar processo");
const QString kTituloAtivar = QStringLiteral("Ativar processo");

// Leading decimal digits of a version part; 0 when it has none.
int ParteVersao(const QString& parte)
{
    long v = 0;
    for (QChar c : parte) {
        // Stops at the first character that is not an ASCII digit, so "25b" counts as 25 and "b25"
        // as 0.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        v = v * 10 + (c.unicode() - '0');
        if (v > 1000000000L) break;
    }
    return static_cast<int>(v);
}

// An IF code as the panel shows it; -1 when the text is not a number.
int32_t LeCodigoIF(const QString& texto)
{
    bool ok = false;
    // Blanks around the number are accepted. A text of "-1" gives the same result as one that is
    // no number, so callers treat both as having no IF code.
    const int v = texto.trimmed().toInt(&ok);
    return ok ? v : -1;
}

}  // namespace

// ----- dialogs ------------------------------------------------------------------------------

bool DialogosPadrao::Confirma(const QString& texto, const QString& titulo)
{
    QMessageBox box(QMessageBox::Question, titulo, texto, QMessageBox::NoButton, parent_);
    QPushButton* sim = box.addButton(QStringLiteral("Sim"), QMessageBox::YesRole);
    box.addButton(QStringLiteral("Não"), QMessageBox::NoRole);
    box.exec();
    // Only the Sim button confirms. Não is the box's single NoRole button, so Qt also uses it for
    // Escape and the close button, and dismissing the question counts as a refusal.
    return box.clickedButton() == sim;
}

void DialogosPadrao::Erro(const QString& texto)
{
    QMessageBox box(QMessageBox::Critical, QString(), texto, QMessageBox::Ok, parent_);
    box.exec();
}

// ----- label button -------------------------------------------------------------------------

BotaoRotulo::BotaoRotulo(const QString& texto, QWidget* parent) : QLabel(texto, parent)
{
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xC5, 0xD9, 0xF1));
    setPalette(pal);
    // The hand cursor and the filled background are what make a plain label look clickable;
    // autoFillBackground has to be on for the Window colour to be painted.
    setCursor(Qt::PointingHandCursor);
}

void BotaoRotulo::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    // The click counts on release and only inside the label, so the user can cancel by dragging
    // off before letting go. A disabled label gets no mouse events from Qt, which is why
    // setEnabled(false) is enough to block a command.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicado();
}

// ----- confirmations ------------------------------------------------------------------------

ComandosProcesso::ComandosProcesso(TabelaProcessos& tabela, DialogosConsole& dialogos, ListaRequisicoes* requisicoes)
    : tabela_(tabela), dialogos_(dialogos), requisicoes_(requisicoes)
{
}

void ComandosProcesso::FechaPopup()
{
    // popup_ is set by the popup's constructor through DefinePopup. A restart can also be
    // confirmed straight from CliqueRefresh with the popup not on screen, hence the visibility
    // test.
    if (popup_ != nullptr && popup_->isVisible()) popup_->close();
}

uint64_t ComandosProcesso::ConversaAtual() const
{
    // Without a request list the number is 0 and is never used: the confirmations then ask their
    // question but send nothing.
    return requisicoes_ != nullptr ? requisicoes_->Conversa() : 0;
}

void ComandosProcesso::AvisaConversaNova()
{
    // The process numbers came from a conversation that has ended while the question was open:
    // in the new one they may name other processes.
    dialogos_.Erro(QStringLiteral("A conexão com o Tarvo foi refeita durante a confirmação: o comando não foi "
                                  "enviado.\r\nRepita o comando."));
}

void ComandosProcesso::ConfirmaReinicioProcesso(int posicao)
{
    const T_PROCESSO* p = tabela_.Processo(posicao);
    if (p == nullptr) {
        dialogos_.Erro(QStringLiteral("ERRO!\r\nProcesso não encontrado."));
        return;
    }
    // The number and the conversation are copied before the question. Confirma runs a nested event
    // loop, in which the table may be refilled, so p must not be read after it returns.
    const int32_t numero = p->Numero;
    const uint64_t conversa = ConversaAtual();
    if (!dialogos_.Confirma(QStringLiteral("Confirma o restart de ") + p->Nome + QStringLiteral("?"), kTituloRestart)) return;
    // The request list gets the conversation the number belongs to and can refuse it if another
    // has begun since; a refusal leaves the popup open so that the command can be repeated.
    if (requisicoes_ != nullptr && !requisicoes_->PedeReinicioProcesso(numero, conversa)) {
        AvisaConversaNova();
        return;
    }
    FechaPopup();
}

void ComandosProcesso::ConfirmaReinicioAmbos(int posicaoA, int posicaoB)
{
    const T_PROCESSO* a = tabela_.Processo(posicaoA);
    const T_PROCESSO* b = tabela_.Processo(posicaoB);
    // Both processes are required here: unlike ConfirmaAtivacao, this method has no form for a
    // single process.
    if (a == nullptr || b == nullptr) {
        dialogos_.Erro(QStringLiteral("ERRO!\r\nNão foi possível reiniciar os processos."));
        return;
    }
    // Everything needed after the question is copied now, for the same reason as in
    // ConfirmaReinicioProcesso: a and b may be stale once the dialog has run.
    const int32_t numeroA = a->Numero;
    const int32_t numeroB = b->Numero;
    const uint64_t conversa = ConversaAtual();
    if (!dialogos_.Confirma(QStringLiteral("Confirma o restart de ") + a->Nome + QStringLiteral(" e ") + b->Nome +
                                QStringLiteral("?"),
                            kTituloRestart))
        return;
    // The requests go out in order, module first, and the || means the second is not attempted
    // when the first is refused.
    if (requisicoes_ != nullptr && (!requisicoes_->PedeReinicioProcesso(numeroA, conversa) ||
                                    !requisicoes_->PedeReinicioProcesso(numeroB, conversa)))
        AvisaConversaNova();
}

// Serves both directions, chosen by codigo, and one or two processes. posicaoB of -1 means "only
// the first"; any other value must name an existing process or the whole command is refused before
// the question.
void ComandosProcesso::ConfirmaAtivacao(int32_t codigo, int posicaoA, int posicaoB)
{
    const T_PROCESSO* a = tabela_.Processo(posicaoA);
    if (a == nullptr || (codigo != conversa::kReqDesativar && codigo != conversa::kReqAtivar)) {
        dialogos_.Erro(QStringLiteral("ERRO!\r\nNão foi possível reiniciar."));
        return;
    }
    const T_PROCESSO* b = posicaoB == -1 ? nullptr : tabela_.Processo(posicaoB);
    if (posicaoB != -1 && b == nullptr) {
        // The second process has gone since the popup was opened.
        dialogos_.Erro(QStringLiteral("ERRO!\r\nNão foi possível reiniciar."));
        return;
    }
    const bool desativa = codigo == conversa::kReqDesativar;
    QString texto = QStringLiteral("Confirma o ") +
                    (desativa ? QStringLiteral("desativamento") : QStringLiteral("ativamento")) +
                    QStringLiteral(" de ") + a->Nome;
    if (b != nullptr) texto += QStringLiteral(" e ") + b->Nome;
    texto += QStringLiteral("?");
    // After the question b is only compared with null, never dereferenced, since the table may
    // have changed by then. The 0 in numeroB is a filler that is not sent, because the second
    // request is made only when b is set.
    const int32_t numeroA = a->Numero;
    const int32_t numeroB = b != nullptr ? b->Numero : 0;
    const uint64_t conversa = ConversaAtual();
    if (!dialogos_.Confirma(texto, desativa ? kTituloDesativar : kTituloAtivar)) return;
    if (requisicoes_ != nullptr && (!requisicoes_->PedeComandoProcesso(numeroA, codigo, conversa) ||
                                    (b != nullptr && !requisicoes_->PedeComandoProcesso(numeroB, codigo, conversa)))) {
        AvisaConversaNova();
        return;
    }
    FechaPopup();
}

// ----- version and placement ----------------------------------------------------------------

bool AtivacaoDisponivel(const QString& versaoServico)
{
    static const int kMinima[4] = {5, 0, 1, 25};
    const QStringList partes = versaoServico.split(QLatin1Char('.'));
    for (int i = 0; i < 4; ++i) {
        const int v = i < partes.size() ? ParteVersao(partes.at(i)) : 0;
        if (v != kMinima[i]) return v > kMinima[i];
    }
    return true;
}

QPoint PosicaoPopup(QPoint mouse, int topoForm, int alturaForm, int alturaPopup, int larguraPopup)
{
    int topo;
    if (topoForm + alturaForm - 20 < alturaPopup + mouse.y()) {
        topo = topoForm + alturaForm - alturaPopup - 20;
    } else {
        // Half the height rounded to the nearest integer, ties to even.
        topo = mouse.y() - static_cast<int>(std::nearbyint(alturaPopup / 2.0));
    }
    // Places the popup to the left of the mouse with a 30 pixel gap, so that it does not cover the
    // image just clicked.
    return QPoint(mouse.x() - larguraPopup - 30, topo);
}

// ----- the popup ----------------------------------------------------------------------------

FrmReiniciarModulo::FrmReiniciarModulo(ComandosProcesso& comandos, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), comandos_(comandos)
{
    setWindowTitle(QStringLiteral("Reiniciar Módulo"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    QFont fonte(QStringLiteral("Tahoma"));
    fonte.setPixelSize(11);
    setFont(fonte);
    setFixedSize(kLarguraCliente, kAlturaCliente);

    // One row per button: the member that receives it, its object name, its caption, its top and
    // the slot to call. A new button needs a row here and also an entry in the lists of
    // ReiniciaModuloPopUp, which resets, disables and hides buttons by name.
    struct Def {
        BotaoRotulo** botao;
        const char* nome;
        const char* texto;
        int topo;
        void (FrmReiniciarModulo::*acao)();
    };
    // Tops are 31 pixels apart, 25 of button and 6 of gap. The three restart buttons come first so
    // that the popup can be cut short below them when the other six are hidden.
    const Def defs[] = {
        {&ReiniciarModuloBtn, "ReiniciarModuloBtn", "Reiniciar Módulo", 16, &FrmReiniciarModulo::ReiniciarModuloBtnClick},
        {&ReiniciarDrvComBtn, "ReiniciarDrvComBtn", "Reiniciar DrvCom", 47, &FrmReiniciarModulo::ReiniciarDrvComBtnClick},
        {&ReiniciarAmbosBtn, "ReiniciarAmbosBtn", "Reiniciar Ambos", 78, &FrmReiniciarModulo::ReiniciarAmbosBtnClick},
        {&PararModuloBtn, "PararModuloBtn", "Desativar Módulo", 109, &FrmReiniciarModulo::PararModuloBtnClick},
        {&PararDrvComBtn, "PararDrvComBtn", "Desativar DrvCom", 140, &FrmReiniciarModulo::PararDrvComBtnClick},
        {&PararAmbosBtn, "PararAmbosBtn", "Desativar Ambos", 171, &FrmReiniciarModulo::PararAmbosBtnClick},
        {&AtivarModuloBtn, "AtivarModuloBtn", "Ativar Módulo", 202, &FrmReiniciarModulo::AtivarModuloBtnClick},
        {&AtivarDrvComBtn, "AtivarDrvComBtn", "Ativar DrvCom", 233, &FrmReiniciarModulo::AtivarDrvComBtnClick},
        {&AtivarAmbosBtn, "AtivarAmbosBtn", "Ativar Ambos", 264, &FrmReiniciarModulo::AtivarAmbosBtnClick},
    };
    for (const Def& d : defs) {
        auto* b = new BotaoRotulo(QString::fromUtf8(d.texto), this);
        b->setObjectName(QLatin1String(d.nome));
        b->setGeometry(32, d.topo, 169, 25);
        connect(b, &BotaoRotulo::clicado, this, d.acao);
        *d.botao = b;
    }
    // The hidden labels hold the table positions of the two processes as text, with "-1" for none;
    // PosicaoAtual and SegundaPosicao read them back.
    NumProcessoModulo = new QLabel(QStringLiteral("-1"), this);
    NumProcessoModulo->setObjectName(QStringLiteral("NumProcessoModulo"));
    NumProcessoModulo->hide();
    NumProcessoDrvCom = new QLabel(QStringLiteral("-1"), this);
    NumProcessoDrvCom->setObjectName(QStringLiteral("NumProcessoDrvCom"));
    NumProcessoDrvCom->hide();
    // Registers the popup so that FechaPopup can close it after a confirmed command.
    comandos_.DefinePopup(this);
}

// Takes the height including the window frame. Qt's fixed size covers the client area only, so the
// frame's share, kMoldura, is taken off.
void FrmReiniciarModulo::DefineAlturaExterna(int altura)
{
    alturaExterna_ = altura;
    setFixedSize(kLarguraCliente, altura - kMoldura);
}

void FrmReiniciarModulo::CliqueRefresh(const QString& nomeModulo, const QString& textoIF, const ContextoPopup& contexto)
{
    TabelaProcessos& t = comandos_.Tabela();
    const int32_t codigoIF = LeCodigoIF(textoIF);
    const QString nomeDriver = QStringLiteral("DrvCom ") + nomeModulo;
    if (codigoIF == -1) {
        QString processo;
        // A module without an IF code may have a process listed under another name. It is then
        // restarted directly, after the confirmation, without the popup and its driver choices.
        if (t.ProcuraNomeProcessoSemIF(nomeModulo, &processo)) {
            comandos_.ConfirmaReinicioProcesso(t.ProcuraProcessoPorNome(processo));
            return;
        }
        ReiniciaModuloPopUp(t.ProcuraProcessoPorNome(nomeModulo), t.ProcuraProcessoPorNome(nomeDriver), contexto);
        return;
    }
    // The second argument selects the process of the IF: 0 for the module, 1 for its driver. The
    // name is tried only when the code finds nothing, and module and driver fall back
    // independently.
    int m = t.ProcuraProcessoPorIF(codigoIF, 0);
    if (m == -1) m = t.ProcuraProcessoPorNome(nomeModulo);
    int d = t.ProcuraProcessoPorIF(codigoIF, 1);
    if (d == -1) d = t.ProcuraProcessoPorNome(nomeDriver);
    ReiniciaModuloPopUp(m, d, contexto);
}

void FrmReiniciarModulo::ReiniciaModuloPopUp(int m, int d, const ContextoPopup& contexto)
{
    TabelaProcessos& t = comandos_.Tabela();
    const T_PROCESSO* pm = t.Processo(m);
    const T_PROCESSO* pd = t.Processo(d);
    // A position the table no longer holds is reduced to -1, so below this point m != -1
    // guarantees pm and d != -1 guarantees pd.
    if (pm == nullptr) m = -1;
    if (pd == nullptr) d = -1;
    if (m == -1 && d == -1) {
        comandos_.Dialogos().Erro(QStringLiteral("ERRO!\r\nNenhum processo encontrado para ser reinicializado"));
        return;
    }
    BotaoRotulo* todos[] = {ReiniciarModuloBtn, ReiniciarDrvComBtn, ReiniciarAmbosBtn, PararModuloBtn, PararDrvComBtn,
                            PararAmbosBtn,      AtivarModuloBtn,    AtivarDrvComBtn,   AtivarAmbosBtn};
    // The window is reused, so whatever an earlier call hid or disabled has to be restored first,
    // along with the full height; otherwise one module's limits would carry over to the next.
    for (BotaoRotulo* b : todos) {
        b->setVisible(true);
        b->setEnabled(true);
    }
    DefineAlturaExterna(kAlturaExternaCompleta);

    if (m == -1) {
        // pd is valid here, since the case with both missing has already returned. The module's
        // name is derived from the driver's: "DrvCom ABC" gives "ABC", for the captions only.
        QString x = pd->Nome;
        x.replace(QStringLiteral("DrvCom "), QString(), Qt::CaseInsensitive);
        ReiniciarModuloBtn->setText(QStringLiteral("Reiniciar ") + x);
        AtivarModuloBtn->setText(QStringLiteral("Ativar ") + x);
        PararModuloBtn->setText(QStringLiteral("Desativar ") + x);
        // The "both" buttons are disabled together with the module's own, because they need the
        // two processes.
        for (BotaoRotulo* b : {ReiniciarModuloBtn, AtivarModuloBtn, PararModuloBtn, ReiniciarAmbosBtn, AtivarAmbosBtn,
                               PararAmbosBtn})
            b->setEnabled(false);
        NumProcessoModulo->setText(QStringLiteral("-1"));
        nomeModulo_.clear();
    } else {
        NumProcessoModulo->setText(QString::number(m));
        // The name is kept beside the position so that PosicaoAtual can tell whether that position
        // still holds the same process.
        nomeModulo_ = pm->Nome;
        ReiniciarModuloBtn->setText(QStringLiteral("Reiniciar ") + pm->Nome);
        AtivarModuloBtn->setText(QStringLiteral("Ativar ") + pm->Nome);
        PararModuloBtn->setText(QStringLiteral("Desativar ") + pm->Nome);
    }
    if (d == -1) {
        // There is no driver record to take a name from, so the captions of the disabled buttons
        // are built from the module's name.
        ReiniciarDrvComBtn->setText(QStringLiteral("Reiniciar DrvCom ") + pm->Nome);
        AtivarDrvComBtn->setText(QStringLiteral("Ativar DrvCom ") + pm->Nome);
        PararDrvComBtn->setText(QStringLiteral("Desativar DrvCom ") + pm->Nome);
        for (BotaoRotulo* b : {ReiniciarDrvComBtn, AtivarDrvComBtn, PararDrvComBtn, ReiniciarAmbosBtn, AtivarAmbosBtn,
                               PararAmbosBtn})
            b->setEnabled(false);
        NumProcessoDrvCom->setText(QStringLiteral("-1"));
        nomeDrvCom_.clear();
    } else {
        NumProcessoDrvCom->setText(QString::number(d));
        nomeDrvCom_ = pd->Nome;
        ReiniciarDrvComBtn->setText(QStringLiteral("Reiniciar ") + pd->Nome);
        AtivarDrvComBtn->setText(QStringLiteral("Ativar ") + pd->Nome);
        PararDrvComBtn->setText(QStringLiteral("Desativar ") + pd->Nome);
    }

    // The full height is used even when the popup is shortened just below, so its top does not
    // depend on the service version.
    move(PosicaoPopup(contexto.mouse, contexto.topoForm, contexto.alturaForm, kAlturaExternaCompleta, kLarguraExterna));

    // A service older than the minimum leaves only the three restart buttons, and the window
    // shrinks to fit them.
    if (!AtivacaoDisponivel(contexto.versaoServico)) {
        for (BotaoRotulo* b : {PararModuloBtn, PararDrvComBtn, PararAmbosBtn, AtivarModuloBtn, AtivarDrvComBtn, AtivarAmbosBtn})
            b->setVisible(false);
        DefineAlturaExterna(kAlturaExternaReduzida);
    }
    // raise() matters when the popup is already open behind another window, where show() alone
    // changes nothing.
    show();
    raise();
}

// Turns a remembered position into a current one. If the table was reordered while the popup was
// open, the process is looked up again by name, so that a click cannot act on whichever process
// took over the old position.
int FrmReiniciarModulo::PosicaoAtual(const QLabel* rotulo, const QString& nome) const
{
    bool ok = false;
    const int posicao = rotulo->text().toInt(&ok);
    if (!ok || posicao == -1) return -1;
    const TabelaProcessos& t = comandos_.Tabela();
    const T_PROCESSO* p = t.Processo(posicao);
    if (p != nullptr && p->Nome == nome) return posicao;
    return t.ProcuraProcessoPorNome(nome);
}

int FrmReiniciarModulo::SegundaPosicao() const
{
    // The driver of a "both" command: when it has gone since the popup opened, a position that
    // no process holds, so that the command is refused rather than sent for the module alone.
    const int d = PosicaoDrvCom();
    // With the label at "7" and the driver gone, d is -1 and the result is 0, which
    // ConfirmaAtivacao rejects as a missing process. Returning -1 would read there as "module
    // only". A label of "-1" means no driver was found at opening, and -1 is passed on.
    const bool lembrado = NumProcessoDrvCom->text() != QStringLiteral("-1");
    return d == -1 && lembrado ? 0 : d;
}

void FrmReiniciarModulo::ReiniciarModuloBtnClick()
{
    comandos_.ConfirmaReinicioProcesso(PosicaoModulo());
}

void FrmReiniciarModulo::ReiniciarDrvComBtnClick()
{
    comandos_.ConfirmaReinicioProcesso(PosicaoDrvCom());
}

void FrmReiniciarModulo::ReiniciarAmbosBtnClick()
{
    // The plain driver position is enough here, without SegundaPosicao, because
    // ConfirmaReinicioAmbos does not read -1 as a request for one process.
    comandos_.ConfirmaReinicioAmbos(PosicaoModulo(), PosicaoDrvCom());
}

void FrmReiniciarModulo::PararModuloBtnClick()
{
    // The final -1 tells ConfirmaAtivacao that a single process is meant; the other single-process
    // buttons below do the same.
    comandos_.ConfirmaAtivacao(conversa::kReqDesativar, PosicaoModulo(), -1);
}

void FrmReiniciarModulo::PararDrvComBtnClick()
{
    comandos_.ConfirmaAtivacao(conversa::kReqDesativar, PosicaoDrvCom(), -1);
}

void FrmReiniciarModulo::PararAmbosBtnClick()
{
    comandos_.ConfirmaAtivacao(conversa::kReqDesativar, PosicaoModulo(), SegundaPosicao());
}

void FrmReiniciarModulo::AtivarModuloBtnClick()
{
    comandos_.ConfirmaAtivacao(conversa::kReqAtivar, PosicaoModulo(), -1);
}

void FrmReiniciarModulo::AtivarDrvComBtnClick()
{
    comandos_.ConfirmaAtivacao(conversa::kReqAtivar, PosicaoDrvCom(), -1);
}

void FrmReiniciarModulo::AtivarAmbosBtnClick()
{
    comandos_.ConfirmaAtivacao(conversa::kReqAtivar, PosicaoModulo(), SegundaPosicao());
}
