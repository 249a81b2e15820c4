// `TFrmMirante`, the console's main form: the server's state ("No Ar"/"Fora", since, version,
// synchronising, errors), the general and alert message lines, the view-mode selectors, the area
// of the module panels with the details panel, the order panel, the menus, the splash, file mode
// (Ctrl+T) and the application-wide click hook that closes the pop-up windows.
//
// It owns the console state (`ConsoleMirante`) and draws it. Everything runs on the GUI thread.
//
// Conversation entry points (called by the conversation thread through a blocking queued call,
// e.g. QMetaObject::invokeMethod(form, "TrataLinhaConsole", Qt::BlockingQueuedConnection,
// Q_ARG(QString, texto))):
//   ConversaIniciada()                       ServidorNoAr + MostraSincronizando
//   ServidorInacessivel()                    unless in file mode: ServidorFora + MostraPainelErro("Tarvo não ativo")
//   ServidorNoAr(), ServidorFora(), MostraSincronizando(), MostraPainelErro(texto)
//   TrataLinhaConsole(linha)                 one console line (code 4)
//   TrataListaProcessos(registro, nome, flag) one process-list record (codes 3 and 6)
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "mirante_console.h"
#include "mirante_plugins.h"
#include "mirante_widgets.h"
#include "name_tables.h"

class QComboBox;
class QProgressBar;
class QTimer;
class QMenu;

namespace mirante {

class TfrmSplashMirante;

// Modal results as the console's dialogs report them.
enum ResultadoModal { kMrNenhum = 0, kMrOk = 1, kMrCancel = 2, kMrYes = 6, kMrNo = 7 };

// How long a hint stays on screen, in every window of the console.
inline constexpr int kPausaDicaMs = 5000;

// A dialog the form wants to show (tests answer them without showing anything).
struct PedidoDialogo {
    QString texto;
    QMessageBox::Icon tipo = QMessageBox::Information;
    QString titulo;
    QStringList legendas;  // captions given to the buttons, in order
    QMessageBox::StandardButtons botoes = QMessageBox::Ok;
};

// Where a dialog of size `dialogo` goes, with the mouse at `mouse` and the main form at `forma`
// (screen coordinates): below the mouse and centred on it, kept 20 pixels inside the form.
QPoint PosicaoDialogo(QPoint mouse, QRect forma, QSize dialogo);

// Target position of a move chosen in the order panel's lists: module at p, list item k.
int AlvoReordenacao(int p, int k, bool antesDe);

// Where the order panel goes (main form of size `forma`, panel of size `painel`, click at `ponto`).
QPoint PosicaoPainelOrdem(QPoint ponto, QSize forma, QSize painel);

class TFrmMirante : public QMainWindow, public VisaoConsole {
    Q_OBJECT
public:
    // `nomes` null: the installation's tables. `diretorioCorrente` empty: the process's working
    // directory is the base of the console's relative paths.
    explicit TFrmMirante(const TabelasNomes* nomes = nullptr, const QString& diretorioCorrente = QString(),
                         QWidget* pai = nullptr);
    ~TFrmMirante() override;

    // Program start: show the splash and start its timer (the form appears when it closes).
    void Inicia();
    // Ends the splash at once (the timer's action).
    void tmrSplashMiranteTimer();
    // The header clock's tick (every second while the clock is shown): the date and time of now.
    void tmrRelogioTimer();
    bool SplashEncerrado() const { return splashEncerrado_; }

    ConsoleMirante& Console() { return console_; }
    const TabelasNomes& Nomes() const { return *nomes_; }

    // Plug-ins.
    void SetPintorPaineis(std::unique_ptr<PintorPaineisModulos> pintor);
    PintorPaineisModulos* Pintor() const { return pintor_.get(); }
    void SetTratadorProcessos(TratadorProcessos* tratador) { processos_ = tratador; }
    // Windows closed by a click outside them and by a scroll of the module list.
    void RegistraJanelaPopup(QWidget* janela);
    QWidget* AreaPaineis() const;

    // Hooks for dialogs, the file dialog and the viewer (tests answer them).
    void SetRespondedor(std::function<int(const PedidoDialogo&)> f) { respondedor_ = std::move(f); }
    void SetEscolhedorArquivo(std::function<QString()> f) { escolhedorArquivo_ = std::move(f); }
    void SetAbridorArquivo(std::function<void(const QString&)> f) { abridorArquivo_ = std::move(f); }

    // Dialogs used by every console unit.
    int MyMessageDialog(const QString& texto, QMessageBox::Icon tipo, const QString& titulo,
                        const QStringList& legendas, QMessageBox::StandardButtons botoes);
    void EscreveMensagemErroPopUp(const QString& texto);
    // A message of the server for the operator: a box over the form, left open while the
    // conversation goes on (it closes with its OK). It paints itself opaque in its own colours
    // (dark text on the light dialog colour), whatever the platform, the style or the form paint
    // around it. Returns the box (deleted when closed).
    QMessageBox* MostraMensagemOperador(const QString& texto, const QString& titulo);
    // "Sim"/"Não" confirmation; true for "Sim".
    bool Confirma(const QString& texto, const QString& titulo);

    // View modes and order.
    void InicializaModoVisualizacao();
    void SelecionaModo(uint8_t modo);  // the five mode labels
    void ReordenaModulos(int modulo, int novaPosicao, bool redesenha);
    void RedesenhaTodosModulos();
    void DesignOrdenarLblClick();
    void MostraPainelOrdem(int modulo, Qt::MouseButton botao, QPoint pontoNaForma);
    void OrdemMoverPrimPosClick();
    void OrdemMoverUltPosClick();
    void OrdemMovAntesDeComboChange(int item);
    void OrdemMovDepoisDeComboChange(int item);
    void PreencheListasOrdem();

    // Message lines and file mode.
    void DrawMsgsGeraisBox();
    void DrawMsgsAlertaBox();
    void MaisMsgsGeraisBtnClick();
    void MaisMsgsAlertaClick();
    void TodasMsgsBtnClick();
    void AbrirArquivoTvo();
    void LimpaChavesCriptografia1Click();
    void mnuGerenciaClick();

    // The form's controls, looked up by the names the console's units use.
    template <typename T = QWidget>
    T* Controle(const char* nome) const { return findChild<T*>(QString::fromLatin1(nome)); }

public slots:
    void ConversaIniciada();
    void ServidorInacessivel();
    void ServidorNoAr();
    void ServidorFora();
    void MostraSincronizando();
    void MostraPainelErro(const QString& texto);
    void TrataLinhaConsole(const QString& linha);
    void TrataListaProcessos(const QString& registro, const QString& nome, int flag);

signals:
    void splashFechado();                 // start the conversation thread here
    void pedidoLimpezaChaves(int valor);  // request 25
    void pedidoGerencia();                // show the process manager
    void toggleTarvoClicado();            // start/stop of the server's service
    void pedidoMaisMensagens(const QString& titulo, const QStringList& linhas, int qtd, int ultimoIndice);
    void detalhesRefreshClicado();

protected:
    bool eventFilter(QObject* alvo, QEvent* ev) override;

    // VisaoConsole
    void CriaPainelModulo(int modulo) override;
    void MostraVersaoTarvo(const QString& campo) override;
    void MostraDesdeTarvo(const QString& texto) override;
    void MostraRelogio(const QString& texto) override;
    void LimpaDestaques() override;
    void DestacaLinhaModulo(int modulo, bool drvcom) override;
    void DestacaMsgsGerais() override;
    void DestacaMsgsAlerta() override;
    void FocaListaModulos() override;
    QString ApelidoDrvCom(const QString& nome) override;
    void InicioLeituraTvo(qint64 tamanho) override;
    void AvancaLeituraTvo(qint64 passo) override;
    void FimLeituraTvo() override;
    void MostraConsole() override;

private:
    void CriaControles();
    void CriaPainelDetalhes(QWidget* cliente);
    void CriaPainelOrdem(QWidget* cliente);
    void CriaPainelModos(QWidget* cliente);
    RotuloMirante* Rotulo(QWidget* pai, const char* nome, QRect r, const QString& texto, const QColor& fundo,
                          Qt::Alignment alinhamento = Qt::AlignLeft | Qt::AlignVCenter);
    void FreeConsole();
    void MostraTexto(const QString& texto, bool comBarra, int maximo);
    void EscondeAreas();
    void MostraAreas();
    void CursorEspera(bool espera);
    void FocaScrollBox();
    int ModuloClicado() const;
    void FormDestroy();

    std::unique_ptr<TabelasNomes> nomesProprios_;
    const TabelasNomes* nomes_;
    ConsoleMirante console_;
    std::unique_ptr<PintorPaineisModulos> pintor_;
    TratadorProcessos* processos_ = nullptr;
    std::vector<QPointer<QWidget>> popups_;
    std::function<int(const PedidoDialogo&)> respondedor_;
    std::function<QString()> escolhedorArquivo_;
    std::function<void(const QString&)> abridorArquivo_;

    bool splashEncerrado_ = false;
    bool cursorEspera_ = false;
    bool destruido_ = false;
    qint64 leituraTamanho_ = 0;
    qint64 leituraPosicao_ = 0;

    QWidget* cliente_ = nullptr;
    QTimer* tmrSplashMirante_ = nullptr;
    QTimer* tmrRelogio_ = nullptr;
    TfrmSplashMirante* splash_ = nullptr;
    QMenu* mnuAplicativos_ = nullptr;
    QMenu* mnuSeguranca_ = nullptr;

    RotuloMirante* TarvoNoArLabel = nullptr;
    RotuloMirante* ToggleTarvoBtn = nullptr;
    RotuloMirante* DesdeTarvoLbl = nullptr;
    RotuloMirante* DesdeTarvoField = nullptr;
    RotuloMirante* DesdeTarvoUnderline = nullptr;
    RotuloMirante* TarvoServiceLabel = nullptr;
    QProgressBar* ProgressBarTarvo = nullptr;
    RotuloMirante* VersaoTarvoLbl = nullptr;
    RotuloMirante* VersaoTarvoField = nullptr;
    RotuloMirante* VersaoTarvoUnderline = nullptr;
    RotuloMirante* TodasMsgsBtn = nullptr;
    RotuloMirante* ConsoleTime = nullptr;
    QWidget* ErrorPanel = nullptr;
    RotuloMirante* ErrorLabel = nullptr;
    QWidget* MsgsGeraisPanel = nullptr;
    RotuloMirante* MsgsGeraisLabel = nullptr;
    RotuloMirante* MsgsGeraisField = nullptr;
    RotuloMirante* MsgsGeraisUnderline = nullptr;
    RotuloMirante* MaisMsgsGeraisBtn = nullptr;
    QWidget* MsgAlertaPanel = nullptr;
    RotuloMirante* MsgAlertaLbl = nullptr;
    RotuloMirante* MsgAlertaField = nullptr;
    RotuloMirante* MsgAlertaUnderline = nullptr;
    RotuloMirante* MaisMsgsAlerta = nullptr;
    QWidget* ScrollBoxContainer = nullptr;
    TScrollBox* ScrollBox1 = nullptr;
    QWidget* DetalhesModuloPanelOutsideContainer = nullptr;
    RotuloMirante* DetalhesModuloNome = nullptr;
    QWidget* OrdemPanel = nullptr;
    RotuloMirante* OrdemNumModuloClicado = nullptr;
    RotuloMirante* OrdemMoverPrimPos = nullptr;
    RotuloMirante* OrdemMoverUltPos = nullptr;
    RotuloMirante* OrdemMovAntesDeLbl = nullptr;
    RotuloMirante* OrdemMovDepoisDeLbl = nullptr;
    QComboBox* OrdemMovAntesDeCombo = nullptr;
    QComboBox* OrdemMovDepoisDeCombo = nullptr;
    QWidget* modoVisualizacaoPanel = nullptr;
    RotuloMirante* ModoVisualizacaoLbl = nullptr;
    RotuloMirante* RotulosModo[5] = {};
    RotuloMirante* DesignOrdenarLbl = nullptr;
};

}  // namespace mirante
