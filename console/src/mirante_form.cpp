// The console's main form (see mirante_form.h).
#include "mirante_form.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLayout>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <cmath>

#include "console_text.h"
#include "ini_file.h"
#include "splash_form.h"

namespace mirante {

namespace {

// MostraPainelErro compares its argument with this exact text to decide whether to append the
// start-up instructions, so the wording acts as a key as well as a message.
const QString kTarvoNaoAtivo = QStringLiteral("Tarvo não ativo");
// This caption doubles as state: AbrirArquivoTvo opens a file only while the toggle button shows
// it, and ServidorFora is what puts it there.
const QString kIniciarTarvo = QStringLiteral("Iniciar Tarvo");

// Draws the refresh icon in code: an open circle with an arrow head at one end. Qt counts arc
// angles in sixteenths of a degree, counter-clockwise from three o'clock, so the arc starts at 60
// degrees and spans 280, which leaves an 80 degree gap.
QPixmap ImagemRefresh(QSize tamanho)
{
    QPixmap p(tamanho);
    p.fill(Qt::white);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    QPen caneta(QColor(0x1F, 0x3A, 0x5F), 2.5);
    g.setPen(caneta);
    const QRectF r = QRectF(p.rect()).adjusted(5, 5, -5, -5);
    g.drawArc(r, 60 * 16, 280 * 16);
    // The arrow tip sits where the arc starts, at 60 degrees (pi/3). The sine is subtracted
    // because y grows downwards in widget coordinates.
    const QPointF ponta(r.center().x() + r.width() / 2 * std::cos(M_PI / 3),
                        r.center().y() - r.height() / 2 * std::sin(M_PI / 3));
    g.drawLine(ponta, ponta + QPointF(-5, -1));
    g.drawLine(ponta, ponta + QPointF(0, 5));
    return p;
}

}  // namespace

// Places a dialog under the mouse, centred on it horizontally and 50 pixels below it, while
// keeping it 20 pixels inside the form's left, right and bottom edges. All coordinates are global.
// The left edge is tested first, so a dialog too wide for the form keeps its left margin and
// overflows to the right.
QPoint PosicaoDialogo(QPoint mouse, QRect forma, QSize dialogo)
{
    const int L = forma.left(), T = forma.top(), W = forma.width(), H = forma.height();
    const int w = dialogo.width(), h = dialogo.height();
    // With the default rounding mode a width of 301 gives 150 and a width of 303 gives 152,
    // because halves go to the even neighbour.
    const int metade = static_cast<int>(std::nearbyint(w / 2.0));  // ties to even
    // With a form from y 50 to 800 (T 50, H 750), a dialog 200 high and the mouse at 600, the test
    // is 780 < 850, so the top becomes 800 - 200 - 20 = 580 instead of 650.
    const int topo = (T + H - 20 < mouse.y() + 50 + h) ? T + H - h - 20 : mouse.y() + 50;
    int esquerda;
    if (mouse.x() - metade < L + 20)
        esquerda = L + 20;
    else if (mouse.x() + w - metade > L + W - 20)
        esquerda = L + W - w - 20;
    else
        esquerda = mouse.x() - metade;
    return QPoint(esquerda, topo);
}

// Turns "before" or "after" the item at position k into the final position of the module now at p.
// Taking the module out of the list shifts everything behind it one place forward, which is why
// the direction of the move matters.
int AlvoReordenacao(int p, int k, bool antesDe)
{
    // Moving from 1 to before 4 gives 3, since the item at 4 slides to 3 and ends at 4 again
    // behind the module. Moving from 5 to before 2 gives 2.
    if (antesDe) return p < k ? k - 1 : k;
    // Moving from 5 to after 2 gives 3. Moving from 1 to after 4 gives 4, because the reference
    // item itself slides back to 3.
    return p > k ? k + 1 : k;
}

// Opens the order panel 10 pixels right of and below the click, or pins it 70 pixels from the far
// edge of the form when it would come too close. The two axes are decided separately.
QPoint PosicaoPainelOrdem(QPoint ponto, QSize forma, QSize painel)
{
    // With a form 760 high and a panel 118 high, a click at y 600 needs 118 + 600 + 60 = 778, more
    // than 760, so the top is 760 - 118 - 70 = 572. A click at y 300 simply gives 310.
    const int topo = forma.height() < painel.height() + ponto.y() + 60 ? forma.height() - painel.height() - 70
                                                                        : ponto.y() + 10;
    const int esquerda = forma.width() < painel.width() + ponto.x() + 60 ? forma.width() - painel.width() - 70
                                                                          : ponto.x() + 10;
    return QPoint(esquerda, topo);
}

// ---------------------------------------------------------------------------------------------
// Creation

TFrmMirante::TFrmMirante(const TabelasNomes* nomes, const QString& diretorioCorrente, QWidget* pai)
    : QMainWindow(pai),
      nomesProprios_(nomes ? nullptr : std::make_unique<TabelasNomes>()),
      nomes_(nomes ? nomes : nomesProprios_.get()),
      console_(*nomes_)
{
    console_.SetDiretorioCorrente(diretorioCorrente);
    // The form is the console's view: the analysis of lines calls back into the Mostra, Destaca
    // and Cria methods below.
    console_.SetVisao(this);
    setObjectName(QStringLiteral("FrmMirante"));
    setWindowTitle(QStringLiteral("Tarvo - Mirante"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // The font must be set before CriaControles, which derives the larger and bold label fonts
    // from font().
    QFont fonte = font();
    fonte.setPixelSize(11);
    setFont(fonte);
    CriaControles();
    // The window takes the size its layout asks for and can't be resized by hand. The client area
    // has a fixed size and every control in it has absolute coordinates, so there is nothing to
    // stretch.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    layout()->activate();
    move(15, 50);

    // Installed on the application, not on the form, so that eventFilter sees clicks in any window
    // of the process. It comes after CriaControles because the filter uses the controls, and
    // FormDestroy has to take it off again.
    QApplication::instance()->installEventFilter(this);
    auto* atalho = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    connect(atalho, &QShortcut::activated, this, [this] { AbrirArquivoTvo(); });

    tmrSplashMirante_ = new QTimer(this);
    tmrSplashMirante_->setObjectName(QStringLiteral("tmrSplashMirante"));
    // The timer repeats by default; its handler stops it, so the splash ends once, one second
    // after Inicia.
    tmrSplashMirante_->setInterval(1000);
    connect(tmrSplashMirante_, &QTimer::timeout, this, [this] { tmrSplashMiranteTimer(); });

    // The header clock moves every second, not only when a console line arrives.
    tmrRelogio_ = new QTimer(this);
    tmrRelogio_->setObjectName(QStringLiteral("tmrRelogio"));
    tmrRelogio_->setInterval(1000);
    connect(tmrRelogio_, &QTimer::timeout, this, [this] { tmrRelogioTimer(); });

    // The view mode is known before any conversation, so that closing a console that never met
    // the server writes back the mode it found rather than a default.
    console_.ReadVisualizacaoIniFile();
}

TFrmMirante::~TFrmMirante()
{
    FormDestroy();
}

// Tears the form down once, however often it is called; the destructor calls it too. The event
// filter goes first so that no event reaches eventFilter while the objects it reads are being
// released.
void TFrmMirante::FormDestroy()
{
    if (destruido_) return;
    destruido_ = true;
    QApplication::instance()->removeEventFilter(this);
    // FreeConsole asks the painter to free the module panels, so it has to run before the painter
    // is destroyed on the next line.
    FreeConsole();
    pintor_.reset();
    console_.WriteVisualizacaoIniFile();
    // The override cursor belongs to the whole application and would outlive the form if it
    // weren't popped here.
    if (cursorEspera_) CursorEspera(false);
    // The splash is created without a parent, so no Qt owner deletes it. It is still alive here if
    // the form goes away before the splash timer fires.
    delete splash_;
    splash_ = nullptr;
}

// Makes a label owned by its parent widget. An invalid colour, such as QColor(), leaves the
// background unpainted. Labels start as not clickable, and callers that want a button turn that on
// with SetAcao(true).
RotuloMirante* TFrmMirante::Rotulo(QWidget* pai, const char* nome, QRect r, const QString& texto, const QColor& fundo,
                                   Qt::Alignment alinhamento)
{
    auto* l = new RotuloMirante(pai);
    l->setObjectName(QString::fromLatin1(nome));
    l->setGeometry(r);
    l->setText(texto);
    l->setAlignment(alinhamento);
    l->SetAcao(false);
    if (fundo.isValid()) PintaFundo(l, fundo);
    return l;
}

// Builds all controls once, at fixed positions in a 1246 by 702 client area. Several panels share
// the same space, and the state methods decide which are visible: the error panel at y 79 overlaps
// the message lines, and the details panel lies where the module list starts in the larger view
// modes.
void TFrmMirante::CriaControles()
{
    cliente_ = new QWidget(this);
    cliente_->setObjectName(QStringLiteral("ClienteMirante"));
    cliente_->setFixedSize(1246, 702);
    PintaFundo(cliente_, cores::kBranco);
    setCentralWidget(cliente_);
    const Qt::Alignment centro = Qt::AlignCenter;

    auto* logo = new QLabel(cliente_);
    logo->setObjectName(QStringLiteral("ImgLogoTarvo"));
    logo->setGeometry(20, 8, 121, 65);
    logo->setPixmap(ImagemLogoTarvo(QSize(121, 65)));

    TarvoNoArLabel = Rotulo(cliente_, "TarvoNoArLabel", {156, 16, 89, 25}, QStringLiteral("Fora"), cores::kVermelho, centro);
    QFont f13 = font();
    f13.setPixelSize(13);
    TarvoNoArLabel->setFont(f13);
    // The caption stays empty until ServidorFora or ServidorNoAr sets it, and until then
    // AbrirArquivoTvo refuses to open a file.
    ToggleTarvoBtn = Rotulo(cliente_, "ToggleTarvoBtn", {156, 47, 89, 26}, QString(), cores::kAzulClaro, centro);
    ToggleTarvoBtn->SetAcao(true);
    connect(ToggleTarvoBtn, &RotuloMirante::clicado, this, &TFrmMirante::toggleTarvoClicado);

    DesdeTarvoLbl = Rotulo(cliente_, "DesdeTarvoLbl", {264, 16, 73, 25}, QStringLiteral("Desde"), cores::kPrata, centro);
    DesdeTarvoField = Rotulo(cliente_, "DesdeTarvoField", {337, 16, 150, 23}, QString(), cores::kBranco);
    DesdeTarvoUnderline = Rotulo(cliente_, "DesdeTarvoUnderline", {337, 39, 150, 2}, QString(), cores::kPrata);
    TarvoServiceLabel = Rotulo(cliente_, "TarvoServiceLabel", {264, 47, 98, 26}, QString(), cores::kBranco, centro);
    ProgressBarTarvo = new QProgressBar(cliente_);
    ProgressBarTarvo->setObjectName(QStringLiteral("ProgressBarTarvo"));
    ProgressBarTarvo->setGeometry(368, 48, 161, 25);
    ProgressBarTarvo->setTextVisible(false);
    ProgressBarTarvo->hide();

    VersaoTarvoLbl = Rotulo(cliente_, "VersaoTarvoLbl", {505, 15, 73, 25}, QStringLiteral("Versão"), cores::kLaranjaClaro, centro);
    VersaoTarvoField = Rotulo(cliente_, "VersaoTarvoField", {578, 15, 55, 23}, QString(), cores::kBranco);
    VersaoTarvoUnderline = Rotulo(cliente_, "VersaoTarvoUnderline", {578, 38, 55, 2}, QString(), cores::kLaranjaClaro);
    VersaoTarvoLbl->hide();
    VersaoTarvoField->hide();
    VersaoTarvoUnderline->hide();

    TodasMsgsBtn = Rotulo(cliente_, "TodasMsgsBtn", {767, 16, 153, 41}, QStringLiteral("Ver Todas as Mensagens da Console"),
                          cores::kAzulClaro, centro);
    TodasMsgsBtn->setWordWrap(true);
    TodasMsgsBtn->SetAcao(true);
    connect(TodasMsgsBtn, &RotuloMirante::clicado, this, [this] { TodasMsgsBtnClick(); });
    ConsoleTime = Rotulo(cliente_, "ConsoleTime", {930, 16, 303, 41}, QString(), cores::kLaranjaClaro, centro);
    ConsoleTime->hide();

    ErrorPanel = new QWidget(cliente_);
    ErrorPanel->setObjectName(QStringLiteral("ErrorPanel"));
    ErrorPanel->setGeometry(8, 79, 1220, 44);
    PintaFundo(ErrorPanel, cores::kVermelho);
    ErrorLabel = Rotulo(ErrorPanel, "ErrorLabel", {10, 10, 1200, 24}, QString(), cores::kVermelho,
                        Qt::AlignLeft | Qt::AlignTop);
    ErrorLabel->setWordWrap(true);
    QFont f21 = font();
    f21.setPixelSize(21);
    ErrorLabel->setFont(f21);
    ErrorPanel->hide();

    MsgsGeraisPanel = new QWidget(cliente_);
    MsgsGeraisPanel->setObjectName(QStringLiteral("MsgsGeraisPanel"));
    MsgsGeraisPanel->setGeometry(8, 84, 856, 25);
    PintaFundo(MsgsGeraisPanel, cores::kBranco);
    MsgsGeraisLabel = Rotulo(MsgsGeraisPanel, "MsgsGeraisLabel", {0, 0, 201, 25}, QStringLiteral("Última Mensagem Geral:"),
                             cores::kPrata, centro);
    MsgsGeraisField = Rotulo(MsgsGeraisPanel, "MsgsGeraisField", {207, 2, 553, 23}, QString(), cores::kBranco);
    MsgsGeraisUnderline = Rotulo(MsgsGeraisPanel, "MsgsGeraisUnderline", {207, 23, 553, 2}, QString(), cores::kPrata);
    // The button starts in grey and without action; DrawMsgsGeraisBox enables it once there is a
    // message to list, and ServidorFora disables it again.
    MaisMsgsGeraisBtn = Rotulo(MsgsGeraisPanel, "MaisMsgsGeraisBtn", {766, 0, 93, 25}, QStringLiteral("+ Mensagens"),
                               cores::kPrata, centro);
    connect(MaisMsgsGeraisBtn, &RotuloMirante::clicado, this, [this] { MaisMsgsGeraisBtnClick(); });

    MsgAlertaPanel = new QWidget(cliente_);
    MsgAlertaPanel->setObjectName(QStringLiteral("MsgAlertaPanel"));
    MsgAlertaPanel->setGeometry(8, 115, 856, 25);
    PintaFundo(MsgAlertaPanel, cores::kBranco);
    MsgAlertaLbl = Rotulo(MsgAlertaPanel, "MsgAlertaLbl", {0, 0, 201, 25}, QStringLiteral("Última Mensagem de Alerta:"),
                          cores::kVermelho, centro);
    MsgAlertaField = Rotulo(MsgAlertaPanel, "MsgAlertaField", {207, 2, 553, 23}, QString(), cores::kBranco);
    MsgAlertaUnderline = Rotulo(MsgAlertaPanel, "MsgAlertaUnderline", {207, 23, 553, 2}, QString(), cores::kVermelho);
    MaisMsgsAlerta = Rotulo(MsgAlertaPanel, "MaisMsgsAlerta", {766, 0, 93, 25}, QStringLiteral("+ Mensagens"),
                            cores::kVermelho, centro);
    connect(MaisMsgsAlerta, &RotuloMirante::clicado, this, [this] { MaisMsgsAlertaClick(); });
    // The alert controls are hidden one by one, apart from their panel. MostraConsole shows the
    // panel even without alerts, and DrawMsgsAlertaBox brings out the controls with the first one.
    for (QWidget* w : {static_cast<QWidget*>(MsgAlertaLbl), static_cast<QWidget*>(MsgAlertaField),
                       static_cast<QWidget*>(MsgAlertaUnderline), static_cast<QWidget*>(MaisMsgsAlerta)})
        w->hide();

    ScrollBoxContainer = new QWidget(cliente_);
    ScrollBoxContainer->setObjectName(QStringLiteral("ScrollBoxContainer"));
    ScrollBoxContainer->setGeometry(8, 160, 1225, 500);
    PintaFundo(ScrollBoxContainer, cores::kBranco);
    ScrollBox1 = new TScrollBox(ScrollBoxContainer);
    ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
    ScrollBox1->setGeometry(ScrollBoxContainer->rect());
    ScrollBox1->setFrameShape(QFrame::NoFrame);
    ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content widget keeps the size it is given, so the scroll range changes only when that
    // widget is resized.
    ScrollBox1->setWidgetResizable(false);
    ScrollBox1->setFocusPolicy(Qt::StrongFocus);
    auto* conteudo = new QWidget;
    conteudo->setObjectName(QStringLiteral("ScrollBox1Conteudo"));
    // The vertical bar's width is taken off because the horizontal bar is switched off: content
    // any wider would be cut with no way to reach it. The height starts at zero, as there are no
    // module panels yet.
    conteudo->resize(1225 - ScrollBox1->verticalScrollBar()->sizeHint().width(), 0);
    PintaFundo(conteudo, cores::kBranco);
    ScrollBox1->setWidget(conteudo);
    PintaFundo(ScrollBox1->viewport(), cores::kBranco);
    // The order panel and the pop-ups are placed in relation to a module panel, so they are closed
    // when the list moves under them. The lambda reads OrdemPanel when a scroll happens, which
    // lets it be connected before CriaPainelOrdem has created the panel.
    connect(ScrollBox1, &TScrollBox::roladoVertical, this, [this] {
        if (OrdemPanel->isVisible()) OrdemPanel->hide();
        for (auto& p : popups_)
            if (p && p->isVisible()) p->close();
    });
    ScrollBoxContainer->hide();

    CriaPainelDetalhes(cliente_);
    CriaPainelModos(cliente_);
    CriaPainelOrdem(cliente_);

    mnuAplicativos_ = menuBar()->addMenu(QStringLiteral("Aplicativos"));
    mnuAplicativos_->setObjectName(QStringLiteral("mnuAplicativos"));
    QAction* gerencia = mnuAplicativos_->addAction(QStringLiteral("Gerencia"));
    gerencia->setObjectName(QStringLiteral("mnuGerencia"));
    connect(gerencia, &QAction::triggered, this, [this] { mnuGerenciaClick(); });
    mnuSeguranca_ = menuBar()->addMenu(QStringLiteral("Segurança"));
    mnuSeguranca_->setObjectName(QStringLiteral("mnuSeguranca"));
    QAction* limpa = mnuSeguranca_->addAction(QStringLiteral("Limpa Chaves Criptografia"));
    limpa->setObjectName(QStringLiteral("LimpaChavesCriptografia1"));
    connect(limpa, &QAction::triggered, this, [this] { LimpaChavesCriptografia1Click(); });
    // Both menus stay out of the bar until a conversation or a file analysis starts;
    // MostraSincronizando shows them and MostraPainelErro hides them. The menu actions are hidden
    // rather than the menus, since the action is what the bar displays.
    mnuAplicativos_->menuAction()->setVisible(false);
    mnuSeguranca_->menuAction()->setVisible(false);
}

// Builds the strip that shows one module in detail in the two most compact view modes. The labels
// come from a table, and apart from the module name they are not kept in members, so code that
// needs another one has to find it by its object name or child order.
void TFrmMirante::CriaPainelDetalhes(QWidget* cliente)
{
    DetalhesModuloPanelOutsideContainer = new QWidget(cliente);
    DetalhesModuloPanelOutsideContainer->setObjectName(QStringLiteral("DetalhesModuloPanelOutsideContainer"));
    DetalhesModuloPanelOutsideContainer->setGeometry(8, 160, 1216, 88);
    auto* fora = new QWidget(DetalhesModuloPanelOutsideContainer);
    fora->setObjectName(QStringLiteral("DetalhesModuloPanelOutside"));
    fora->setGeometry(0, 0, 1216, 88);
    PintaFundo(fora, cores::kBranco);
    auto* painel = new QWidget(fora);
    painel->setObjectName(QStringLiteral("DetalhesModuloPanel"));
    painel->setGeometry(0, 0, 1220, 74);
    PintaFundo(painel, cores::kBranco);
    auto* regua = Rotulo(fora, "DetalhesModuloPanelUnderline", {0, 86, 1216, 2}, QString(), Qt::black);
    (void)regua;

    // The kind of an item picks its colours, alignment and font in the switch below. Estado and
    // Assinado differ from Legenda only in their background, and Oculto carries data without being
    // shown.
    enum Tipo { Legenda, Valor, Regua, Nome, Estado, Assinado, Oculto };
    struct Item {
        const char* nome;
        QRect r;
        const char* texto;
        Tipo tipo;
    };
    // The first three children (name, IF code, module number) are the ones the label handlers of
    // the panels read, here as on every module panel.
    static const Item itens[] = {
        {"DetalhesModuloNome", {0, 0, 95, 49}, "", Nome},
        {"DetalhesModuloNumIF", {80, 0, 11, 13}, "", Oculto},
        {"DetalhesModuloNumModulo", {40, 8, 11, 13}, "", Oculto},
        {"DetalhesModuloStatus", {97, 0, 58, 25}, "No Ar", Estado},
        {"DetalhesModuloDesdeLabel", {154, 0, 60, 25}, "Desde", Legenda},
        {"DetalhesModuloDesdeField", {220, -4, 162, 23}, "", Valor},
        {"DetalhesModuloDesdeUnderline", {214, 23, 162, 2}, "", Regua},
        {"DetalhesModuloVersaoLabel", {392, 0, 60, 25}, "Versão", Legenda},
        {"DetalhesModuloVersaoField", {452, 0, 220, 23}, "", Valor},
        {"DetalhesModuloVersaoUnderline", {452, 23, 220, 2}, "", Regua},
        {"DetalhesModuloLogLabel", {683, 1, 60, 25}, "Log", Legenda},
        {"DetalhesModuloLogField", {744, 1, 136, 23}, "", Valor},
        {"DetalhesModuloLogUnderline", {742, 24, 141, 2}, "", Regua},
        {"DetalhesModuloAssinado", {1126, 0, 90, 25}, "Assinado", Assinado},
        {"DetalhesModuloMsgLbl", {96, 25, 118, 25}, "Última Mensagem:", Legenda},
        {"DetalhesModuloMsgField", {214, 25, 870, 23}, "", Valor},
        {"DetalhesModuloMsgUnderline", {214, 48, 870, 2}, "", Regua},
        {"DetalhesModuloMaisMsgs", {1084, 25, 102, 25}, "+ Mensagens", Legenda},
        {"DetalhesModuloNomeSquare", {0, 49, 19, 25}, "", Regua},
        {"DetalhesModuloDrvCom", {20, 50, 75, 24}, "DrvCom", Nome},
        {"DetalhesModuloDrvComStatus", {96, 50, 58, 24}, "No Ar", Estado},
        {"DetalhesModuloDrvComDesdeLbl", {154, 50, 60, 24}, "Desde", Legenda},
        {"DetalhesModuloDrvComDesdeField", {214, 50, 162, 22}, "", Valor},
        {"DetalhesModuloDrvComDesdeUnderline", {214, 72, 162, 2}, "", Regua},
        {"DetalhesModuloDrvComVersaoLbl", {392, 50, 58, 24}, "Versão", Legenda},
        {"DetalhesModuloDrvComVersaoField", {450, 50, 120, 22}, "", Valor},
        {"DetalhesModuloDrvComVersaoUnderline", {450, 72, 120, 2}, "", Regua},
        {"DetalhesModuloDrvComPortaLbl", {585, 50, 58, 24}, "Porta", Legenda},
        {"DetalhesModuloDrvComPortaField", {643, 50, 50, 22}, "", Valor},
        {"DetalhesModuloDrvComPortaUnderline", {643, 72, 50, 2}, "", Regua},
        {"DetalhesModuloDrvComAssinado", {1126, 50, 90, 24}, "Assinado", Assinado},
    };
    // Children are created in table order, so adding an entry before the first three changes which
    // labels the panel handlers read.
    for (const Item& it : itens) {
        // The captions are UTF-8 literals with accents, such as "Versão", so they can't go through
        // fromLatin1 as the object names do.
        const QString texto = QString::fromUtf8(it.texto);
        RotuloMirante* l = nullptr;
        switch (it.tipo) {
        case Legenda: l = Rotulo(painel, it.nome, it.r, texto, cores::kPrata, Qt::AlignCenter); break;
        case Valor: l = Rotulo(painel, it.nome, it.r, texto, cores::kBranco); break;
        case Regua: l = Rotulo(painel, it.nome, it.r, texto, cores::kPrata); break;
        case Estado: l = Rotulo(painel, it.nome, it.r, texto, cores::kVerde, Qt::AlignCenter); break;
        case Assinado: l = Rotulo(painel, it.nome, it.r, texto, cores::kAssinado, Qt::AlignCenter); break;
        // The invalid colour leaves the background unpainted, which doesn't matter on a label that
        // is hidden at once.
        case Oculto: l = Rotulo(painel, it.nome, it.r, texto, QColor()); l->hide(); break;
        case Nome: {
            l = Rotulo(painel, it.nome, it.r, texto, cores::kPrata, Qt::AlignCenter);
            l->setWordWrap(true);
            QFont f = font();
            f.setBold(true);
            // The height tells the two name labels apart: the module name is 49 high and gets 16
            // pixel text, and DrvCom is 24 high and gets 13.
            f.setPixelSize(it.r.height() > 30 ? 16 : 13);
            l->setFont(f);
            PintaTexto(l, Qt::white);
            break;
        }
        }
        // This label becomes a member because ServidorNoAr clears it at the start of each
        // conversation.
        if (qstrcmp(it.nome, "DetalhesModuloNome") == 0) DetalhesModuloNome = l;
        if (qstrcmp(it.nome, "DetalhesModuloDrvComPortaField") == 0) PintaTexto(l, Qt::white);
    }
    auto* refresh = Rotulo(painel, "DetalhesRefreshBtn", {1191, 25, 25, 25}, QString(), cores::kBranco, Qt::AlignCenter);
    refresh->setPixmap(ImagemRefresh(QSize(25, 25)));
    refresh->setToolTip(QStringLiteral("Clique para desativar, ativar ou reiniciar o módulo."));
    refresh->SetAcao(true);
    connect(refresh, &RotuloMirante::clicado, this, &TFrmMirante::detalhesRefreshClicado);
    DetalhesModuloPanelOutsideContainer->hide();
}

void TFrmMirante::CriaPainelModos(QWidget* cliente)
{
    modoVisualizacaoPanel = new QWidget(cliente);
    modoVisualizacaoPanel->setObjectName(QStringLiteral("modoVisualizacaoPanel"));
    modoVisualizacaoPanel->setGeometry(870, 77, 368, 77);
    PintaFundo(modoVisualizacaoPanel, cores::kBranco);
    ModoVisualizacaoLbl = Rotulo(modoVisualizacaoPanel, "ModoVisualizacaoLbl", {119, 0, 130, 13},
                                 QStringLiteral("Modo de Visualização:"), QColor(), Qt::AlignCenter);
    struct Modo {
        const char* nome;
        const char* texto;
        QRect r;
    };
    // The index in this table is the view mode itself: SelecionaModo receives it and
    // InicializaModoVisualizacao compares it with ModoVisualizacao. The entries therefore have to
    // stay in the order of the kModo values.
    static const Modo modos[5] = {
        {"DesignEstendidoLbl", "Estendida", {13, 19, 56, 21}},
        {"DesignPadraoLbl", "Padrão", {75, 19, 50, 21}},
        {"DesignCompactoLbl", "Compacta", {131, 19, 56, 21}},
        {"DesignSuperCompactoLbl", "Super Compacta", {193, 19, 89, 21}},
        {"DesignUltraCompactoLbl", "Ultra Compacta", {288, 19, 78, 21}},
    };
    for (int i = 0; i < 5; ++i) {
        RotulosModo[i] = Rotulo(modoVisualizacaoPanel, modos[i].nome, modos[i].r, QString::fromUtf8(modos[i].texto),
                                cores::kPrata, Qt::AlignCenter);
        RotulosModo[i]->SetAcao(true);
        // The index is captured by value, because the loop variable is gone by the time a label is
        // clicked.
        connect(RotulosModo[i], &RotuloMirante::clicado, this, [this, i] { SelecionaModo(static_cast<uint8_t>(i)); });
    }
    DesignOrdenarLbl = Rotulo(modoVisualizacaoPanel, "DesignOrdenarLbl", {78, 46, 204, 21},
                              QStringLiteral("Ordernar módulos em ordem alfabética"), cores::kOrdenar, Qt::AlignCenter);
    DesignOrdenarLbl->SetAcao(true);
    connect(DesignOrdenarLbl, &RotuloMirante::clicado, this, [this] { DesignOrdenarLblClick(); });
}

// Builds the panel that moves a module within the display order, with four rows: to the start,
// before another, after another, to the end. MostraPainelOrdem rearranges the rows for each click,
// so the positions given here are only those of a module in the middle of the list.
void TFrmMirante::CriaPainelOrdem(QWidget* cliente)
{
    OrdemPanel = new QWidget(cliente);
    OrdemPanel->setObjectName(QStringLiteral("OrdemPanel"));
    OrdemPanel->setGeometry(28, 455, 268, 118);
    PintaFundo(OrdemPanel, cores::kPrata);
    // A plain widget takes no focus from the mouse or keyboard by default; this policy goes with
    // the setFocus call in MostraPainelOrdem.
    OrdemPanel->setFocusPolicy(Qt::StrongFocus);
    // This hidden label stores the number of the module the panel was opened for, as text.
    // ModuloClicado reads it back when a row is used.
    OrdemNumModuloClicado = Rotulo(OrdemPanel, "OrdemNumModuloClicado", {3, 3, 20, 13}, QString(), QColor());
    OrdemNumModuloClicado->hide();
    OrdemMovAntesDeLbl = Rotulo(OrdemPanel, "OrdemMovAntesDeLbl", {3, 32, 262, 25}, QStringLiteral("  Mover para antes de:"),
                                cores::kAzulClaro);
    OrdemMovDepoisDeLbl = Rotulo(OrdemPanel, "OrdemMovDepoisDeLbl", {3, 61, 262, 25},
                                 QStringLiteral("  Mover para depois de:"), cores::kAzulClaro);
    OrdemMoverPrimPos = Rotulo(OrdemPanel, "OrdemMoverPrimPos", {3, 3, 262, 25}, QStringLiteral("Mover para o início"),
                               cores::kAzulClaro, Qt::AlignCenter);
    OrdemMoverPrimPos->SetAcao(true);
    connect(OrdemMoverPrimPos, &RotuloMirante::clicado, this, [this] { OrdemMoverPrimPosClick(); });
    OrdemMoverUltPos = Rotulo(OrdemPanel, "OrdemMoverUltPos", {3, 90, 262, 25}, QStringLiteral("Mover para o final"),
                              cores::kAzulClaro, Qt::AlignCenter);
    OrdemMoverUltPos->SetAcao(true);
    connect(OrdemMoverUltPos, &RotuloMirante::clicado, this, [this] { OrdemMoverUltPosClick(); });
    // The combo box overlaps its caption label. Siblings created later are stacked on top, so both
    // combo boxes have to be created after their labels.
    OrdemMovAntesDeCombo = new QComboBox(OrdemPanel);
    OrdemMovAntesDeCombo->setObjectName(QStringLiteral("OrdemMovAntesDeCombo"));
    OrdemMovAntesDeCombo->setGeometry(120, 34, 145, 21);
    OrdemMovAntesDeCombo->setMaxVisibleItems(6);
    // The activated signal comes only from a choice by the user. The clear, addItem and
    // setCurrentIndex calls made while filling and opening the panel therefore don't move any
    // module. It also fires when the current item is chosen again, and the handler allows for
    // that.
    connect(OrdemMovAntesDeCombo, &QComboBox::activated, this, [this](int i) { OrdemMovAntesDeComboChange(i); });
    OrdemMovDepoisDeCombo = new QComboBox(OrdemPanel);
    OrdemMovDepoisDeCombo->setObjectName(QStringLiteral("OrdemMovDepoisDeCombo"));
    OrdemMovDepoisDeCombo->setGeometry(120, 63, 145, 21);
    OrdemMovDepoisDeCombo->setMaxVisibleItems(6);
    connect(OrdemMovDepoisDeCombo, &QComboBox::activated, this, [this](int i) { OrdemMovDepoisDeComboChange(i); });
    OrdemPanel->hide();
}

// ---------------------------------------------------------------------------------------------
// Splash and plug-ins

void TFrmMirante::Inicia()
{
    splashEncerrado_ = false;
    if (!splash_) splash_ = new TfrmSplashMirante;
    splash_->show();
    tmrSplashMirante_->start();
}

// Replaces the splash with the main form. The flag is set before the signal is emitted, so a slot
// connected to splashFechado already finds the splash marked as finished.
void TFrmMirante::tmrSplashMiranteTimer()
{
    tmrSplashMirante_->stop();
    delete splash_;
    splash_ = nullptr;
    splashEncerrado_ = true;
    show();
    emit splashFechado();
}

// Takes ownership and destroys any painter set before. The painter is optional: each use in this
// form tests it first, and without one the console state is kept but no module panels are drawn.
void TFrmMirante::SetPintorPaineis(std::unique_ptr<PintorPaineisModulos> pintor)
{
    pintor_ = std::move(pintor);
}

// A registered window is closed by a click outside it or by scrolling the module list. Null is
// ignored, and the entries are tested for null again before each use.
void TFrmMirante::RegistraJanelaPopup(QWidget* janela)
{
    if (janela) popups_.emplace_back(janela);
}

QWidget* TFrmMirante::AreaPaineis() const
{
    return ScrollBox1->widget();
}

// ---------------------------------------------------------------------------------------------
// Dialogs

int TFrmMirante::MyMessageDialog(const QString& texto, QMessageBox::Icon tipo, const QString& titulo,
                                 const QStringList& legendas, QMessageBox::StandardButtons botoes)
{
    if (respondedor_) return respondedor_(PedidoDialogo{texto, tipo, titulo, legendas, botoes});
    QMessageBox caixa(tipo, titulo, texto, botoes, this);
    const QList<QAbstractButton*> lista = caixa.buttons();
    // Captions are matched to buttons by position, and the loop ends with the shorter list, so
    // buttons beyond the last caption keep their standard text.
    for (int i = 0; i < lista.size() && i < legendas.size(); ++i) lista[i]->setText(legendas[i]);
    // The captions change the width of the box, so layout and size are settled before
    // PosicaoDialogo works with that size.
    if (caixa.layout()) caixa.layout()->activate();
    caixa.adjustSize();
    caixa.move(PosicaoDialogo(QCursor::pos(), frameGeometry(), caixa.frameGeometry().size()));
    caixa.exec();
    // A result other than these four buttons becomes kMrNenhum, which callers must not take for
    // consent.
    switch (caixa.standardButton(caixa.clickedButton())) {
    case QMessageBox::Ok: return kMrOk;
    case QMessageBox::Cancel: return kMrCancel;
    case QMessageBox::Yes: return kMrYes;
    case QMessageBox::No: return kMrNo;
    default: return kMrNenhum;
    }
}

// Unlike MyMessageDialog this returns at once and leaves the form usable. The box deletes itself
// when closed, so the returned pointer is valid only until then.
QMessageBox* TFrmMirante::MostraMensagemOperador(const QString& texto, const QString& titulo)
{
    // A dialog window of the form: the window manager keeps it above the form, and it opens
    // centred on it rather than wherever a window without owner lands.
    auto* caixa = new QMessageBox(QMessageBox::Information, titulo, texto, QMessageBox::Ok, this);
    caixa->setObjectName(QStringLiteral("CaixaMensagemOperador"));
    caixa->setAttribute(Qt::WA_DeleteOnClose);
    caixa->setModal(false);
    // Plain text keeps Qt from reading angle brackets in the message as rich text markup.
    caixa->setTextFormat(Qt::PlainText);
    CoresCaixaMensagem(caixa);
    caixa->adjustSize();
    caixa->show();
    caixa->raise();
    return caixa;
}

void TFrmMirante::EscreveMensagemErroPopUp(const QString& texto)
{
    if (respondedor_) {
        respondedor_(PedidoDialogo{texto, QMessageBox::Critical, QString(), {}, QMessageBox::Ok});
        return;
    }
    QMessageBox::critical(this, windowTitle(), texto, QMessageBox::Ok);
}

// Only an explicit Yes counts as confirmation; No and a dialog that ends with no known button both
// give false.
bool TFrmMirante::Confirma(const QString& texto, const QString& titulo)
{
    return MyMessageDialog(texto, QMessageBox::Question, titulo, {QStringLiteral("Sim"), QStringLiteral("Não")},
                           QMessageBox::Yes | QMessageBox::No) == kMrYes;
}

// Asks twice before emitting the request, and stops at the first answer other than Ok. The form
// clears no keys itself; that is left to whoever is connected to the signal.
void TFrmMirante::LimpaChavesCriptografia1Click()
{
    const QString titulo = QStringLiteral("Limpeza das chaves de criptografia");
    const QString aviso = QStringLiteral(
        "Atenção: a execução desse comando fará com que o Tarvo seja interrompido\r"
        "e re-ativado, além do que eventuais transações não completadas sejam\r"
        " perdidas!\r"
        "\r"
        "Não utilize esse comando sem orientação\r"
        "\r"
        "Em caso de dúvida, ligue para a Norvale Systems");
    // Both questions go through this lambda. The answering function receives the text unchanged,
    // with its carriage returns, while the box on screen gets line feeds so that the lines break.
    auto pergunta = [&](const QString& texto, QMessageBox::Icon icone) {
        if (respondedor_)
            return respondedor_(PedidoDialogo{texto, icone, titulo, {}, QMessageBox::Ok | QMessageBox::Cancel});
        QString exibido = texto;
        exibido.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        QMessageBox caixa(icone, titulo, exibido, QMessageBox::Ok | QMessageBox::Cancel, this);
        return caixa.exec() == QMessageBox::Ok ? static_cast<int>(kMrOk) : static_cast<int>(kMrCancel);
    };
    if (pergunta(aviso, QMessageBox::Warning) != kMrOk) return;
    // A stop icon: the strongest the toolkit offers.
    if (pergunta(QStringLiteral("Você realmente confirma a limpeza das chaves?"), QMessageBox::Critical) != kMrOk) return;
    emit pedidoLimpezaChaves(-1);
}

void TFrmMirante::mnuGerenciaClick()
{
    emit pedidoGerencia();
}

// ---------------------------------------------------------------------------------------------
// Server states

void TFrmMirante::CursorEspera(bool espera)
{
    if (espera == cursorEspera_) return;
    cursorEspera_ = espera;
    if (espera)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TFrmMirante::FocaScrollBox()
{
    ScrollBox1->setFocus();
}

// The order matters: ServidorNoAr resets the console and applies the view mode, which may show
// areas, and MostraSincronizando then hides them until MostraConsole.
void TFrmMirante::ConversaIniciada()
{
    ServidorNoAr();
    MostraSincronizando();
}

void TFrmMirante::ServidorInacessivel()
{
    // A console showing a log file doesn't depend on the server, so failed connections must not
    // wipe what it displays.
    if (console_.ModoArquivo) return;
    ServidorFora();
    MostraPainelErro(kTarvoNaoAtivo);
}

// Empties the console data together with everything on screen that refers to it. The painter goes
// first, while the module data behind its panels still exists. The order lists are cleared because
// their indexes are positions in the order being dropped.
void TFrmMirante::FreeConsole()
{
    if (pintor_) pintor_->FreePaineisModulos();
    console_.FreeConsole();
    OrdemMovAntesDeCombo->clear();
    OrdemMovDepoisDeCombo->clear();
    OrdemPanel->hide();
}

void TFrmMirante::ServidorNoAr()
{
    ToggleTarvoBtn->setText(QStringLiteral("Parar Tarvo"));
    PintaFundo(ToggleTarvoBtn, cores::kVermelho);
    // File mode leaves the button disabled; a conversation ends file mode and gives it back.
    ToggleTarvoBtn->setEnabled(true);
    TarvoNoArLabel->setText(QStringLiteral("No Ar"));
    PintaFundo(TarvoNoArLabel, cores::kVerde);
    // The old state is dropped before the new conversation starts, so modules and messages from an
    // earlier server run or log file don't mix with the new ones.
    FreeConsole();
    console_.IniciaConversa();
    DetalhesModuloNome->clear();
    InicializaModoVisualizacao();
    // In the two most compact modes InicializaModoVisualizacao has just shown this strip; it is
    // hidden again because there is no module to describe yet.
    DetalhesModuloPanelOutsideContainer->hide();
}

// Shows the server as stopped. The button and status label are updated on every call, but the
// console is dismantled only if it was mounted, so repeated calls during a long outage cost
// little.
void TFrmMirante::ServidorFora()
{
    TarvoServiceLabel->clear();
    CursorEspera(false);
    ToggleTarvoBtn->setText(kIniciarTarvo);
    PintaFundo(ToggleTarvoBtn, cores::kVerde);
    TarvoNoArLabel->setText(QStringLiteral("Fora"));
    PintaFundo(TarvoNoArLabel, cores::kVermelho);
    if (!console_.ConsoleMontada) return;
    // Clearing the flag first makes the next call return above instead of writing the view mode
    // and freeing everything again.
    console_.ConsoleMontada = false;
    console_.WriteVisualizacaoIniFile();
    FreeConsole();
    ConsoleTime->hide();
    // MostraRelogio starts the timer again with the next clock text.
    tmrRelogio_->stop();
    ScrollBoxContainer->hide();
    DetalhesModuloPanelOutsideContainer->hide();
    MsgsGeraisField->clear();
    PintaFundo(MsgsGeraisField, cores::kBranco);
    MsgsGeraisLabel->setText(QStringLiteral("Última Mensagem Geral:"));
    PintaFundo(MsgsGeraisLabel, cores::kPrata);
    PintaFundo(MsgsGeraisUnderline, cores::kPrata);
    PintaFundo(MaisMsgsGeraisBtn, cores::kPrata);
    // The buffers have been emptied by FreeConsole, so the button loses its action along with its
    // colour.
    MaisMsgsGeraisBtn->SetAcao(false);
    for (QWidget* w : {static_cast<QWidget*>(MsgAlertaField), static_cast<QWidget*>(MsgAlertaLbl),
                       static_cast<QWidget*>(MsgAlertaUnderline), static_cast<QWidget*>(MaisMsgsAlerta)})
        w->hide();
    MsgAlertaField->clear();
    PintaFundo(MsgAlertaField, cores::kBranco);
    MsgAlertaLbl->setText(QStringLiteral("Última Mensagem de Alerta:"));
    MaisMsgsAlerta->SetAcao(false);
    console_.UltimaLinhaSemData.clear();
    VersaoTarvoLbl->hide();
    VersaoTarvoField->hide();
    VersaoTarvoUnderline->hide();
    VersaoTarvoField->clear();
}

// Clears the screen down to the header while the existing lines are being analysed. The wait
// cursor set here stays until MostraConsole or ServidorFora removes it.
void TFrmMirante::MostraSincronizando()
{
    ErrorLabel->clear();
    ErrorPanel->hide();
    // MostraPainelErro hides these labels one by one, and MostraConsole shows only their panel.
    // Without this step the panel would come back empty after an error.
    ModoVisualizacaoLbl->show();
    for (RotuloMirante* r : RotulosModo) r->show();
    ScrollBoxContainer->hide();
    DetalhesModuloPanelOutsideContainer->hide();
    modoVisualizacaoPanel->hide();
    MsgsGeraisPanel->hide();
    MsgAlertaPanel->hide();
    TodasMsgsBtn->hide();
    TarvoServiceLabel->setText(QStringLiteral("Sincronizando..."));
    // repaint draws immediately instead of waiting for the event loop, which a file analysis
    // started by AbrirArquivoTvo doesn't return to until it is done.
    TarvoServiceLabel->repaint();
    CursorEspera(true);
    mnuAplicativos_->menuAction()->setVisible(true);
    mnuSeguranca_->menuAction()->setVisible(true);
}

// Replaces the whole console area with a red message. The menus are hidden as well, and
// MostraSincronizando undoes all of this.
void TFrmMirante::MostraPainelErro(const QString& texto)
{
    MsgsGeraisPanel->hide();
    MsgAlertaPanel->hide();
    modoVisualizacaoPanel->hide();
    ScrollBoxContainer->hide();
    DetalhesModuloPanelOutsideContainer->hide();
    ModoVisualizacaoLbl->hide();
    for (RotuloMirante* r : RotulosModo) r->hide();
    QString t = texto;
    if (texto == kTarvoNaoAtivo)
        t += QStringLiteral("\r\nPara ativar o Tarvo, aperte o botão 'Iniciar Tarvo'."
                            "Caso o Tarvo não inicie por algum motivo, clique no botão 'Ver Todas as Mensagens "
                            "da Console' e verifique o erro.");
    ErrorLabel->setText(t);
    // The panel grows with its text, which may wrap over several lines.
    const int altura = ErrorLabel->heightForWidth(ErrorLabel->width());
    // The width is fixed and the height follows the wrapped text, never under one line of 24. If
    // the text needs 75 pixels, the label becomes 75 high and the panel 95, with 10 pixels of
    // margin above and below.
    ErrorLabel->resize(ErrorLabel->width(), qMax(24, altura));
    ErrorPanel->resize(ErrorPanel->width(), qMax(44, ErrorLabel->height() + 20));
    ErrorPanel->show();
    // The panel overlaps sibling widgets created after it, which would otherwise be drawn over it.
    ErrorPanel->raise();
    mnuAplicativos_->menuAction()->setVisible(false);
    mnuSeguranca_->menuAction()->setVisible(false);
}

void TFrmMirante::TrataLinhaConsole(const QString& linha)
{
    console_.TrataLinhaConsole(linha);
}

void TFrmMirante::TrataListaProcessos(const QString& registro, const QString& nome, int flag)
{
    if (processos_) processos_->TrataListaProcessos(registro, nome, flag);
}

// ---------------------------------------------------------------------------------------------
// What the line analysis shows

void TFrmMirante::CriaPainelModulo(int modulo)
{
    if (pintor_) pintor_->CriaControlesModulo(modulo);
    console_.ColocaNaOrdemExibicao(modulo);
    PreencheListasOrdem();
    // The order file is written only while SentinelaAtiva is set; otherwise the new place exists
    // in memory alone.
    if (console_.SentinelaAtiva) console_.WriteOrdemIniFile();
    if (!pintor_ || !console_.Modulos.Valido(modulo)) return;
    const int p = console_.Modulos[modulo].Posicao;
    const int ultimo = static_cast<int>(console_.OrdemExibicao.size()) - 1;
    // A module outside the display order shifts no other panel, so it is the only one to place and
    // refresh.
    if (p < 0 || p > ultimo) {
        pintor_->PosicionaPainelModulo(modulo);
        pintor_->AtualizaPainelModulo(modulo);
    } else {
        // Inserting a module pushes all later ones back a place. With six modules and the new one
        // at position 2, positions 2 to 5 are placed again and 0 and 1 are left alone.
        for (int q = p; q <= ultimo; ++q) {
            const int k = console_.ModuloNaPosicao(q);
            pintor_->PosicionaPainelModulo(k);
            pintor_->AtualizaPainelModulo(k);
        }
    }
    // These two modes show a single module in the details strip, and the newest one is put there.
    if (console_.ModoVisualizacao == kModoSuperCompacta || console_.ModoVisualizacao == kModoUltraCompacta)
        pintor_->MostraDetalhesModulo(modulo);
}

void TFrmMirante::MostraVersaoTarvo(const QString& campo)
{
    VersaoTarvoLbl->show();
    VersaoTarvoField->show();
    VersaoTarvoUnderline->show();
    VersaoTarvoField->setText(campo);
}

void TFrmMirante::MostraDesdeTarvo(const QString& texto)
{
    DesdeTarvoField->setText(texto);
    PintaFundo(DesdeTarvoLbl, cores::kLaranjaClaro);
    PintaFundo(DesdeTarvoUnderline, cores::kLaranjaClaro);
}

void TFrmMirante::MostraRelogio(const QString& texto)
{
    ConsoleTime->setText(texto);
    ConsoleTime->show();
    // An active timer is left alone, since calling start again would reset its second, and lines
    // arriving quickly could keep it from ever firing.
    if (!tmrRelogio_->isActive()) tmrRelogio_->start();
}

void TFrmMirante::tmrRelogioTimer()
{
    // isHidden reports only an explicit hide of the label itself, so the clock goes on while the
    // form as a whole is hidden or minimised.
    if (ConsoleTime->isHidden()) {
        tmrRelogio_->stop();
        return;
    }
    ConsoleTime->setText(TextoRelogio(console_.Agora()));
}

// Removes the pale yellow that marks the latest message, from both message lines and from the
// module panels.
void TFrmMirante::LimpaDestaques()
{
    PintaFundo(MsgsGeraisField, cores::kBranco);
    PintaFundo(MsgAlertaField, cores::kBranco);
    if (pintor_) pintor_->LimpaDestaquesPaineis();
}

void TFrmMirante::DestacaLinhaModulo(int modulo, bool drvcom)
{
    // Without a painter there is no panel to highlight, and the message itself is already held by
    // the console.
    if (!pintor_) return;
    pintor_->DestacaMensagemModulo(modulo, drvcom);
    pintor_->AtualizaPainelModulo(modulo);
}

// The field keeps this colour until LimpaDestaques, because DrawMsgsGeraisBox recolours the label,
// line and button but not the field.
void TFrmMirante::DestacaMsgsGerais()
{
    PintaFundo(MsgsGeraisField, cores::kAmareloPalido);
    DrawMsgsGeraisBox();
}

void TFrmMirante::DestacaMsgsAlerta()
{
    PintaFundo(MsgAlertaField, cores::kAmareloPalido);
    DrawMsgsAlertaBox();
}

void TFrmMirante::FocaListaModulos()
{
    FocaScrollBox();
}

// Without a process list the answer is an empty string, as for a name with no alias to offer.
QString TFrmMirante::ApelidoDrvCom(const QString& nome)
{
    return processos_ ? processos_->ApelidoDrvCom(nome) : QString();
}

// Shows a progress text in the header, with an optional bar to its right. The value maximo matters
// only when the bar is requested.
void TFrmMirante::MostraTexto(const QString& texto, bool comBarra, int maximo)
{
    TarvoServiceLabel->setText(texto);
    PintaTexto(TarvoServiceLabel, Qt::black);
    TarvoServiceLabel->resize(TarvoServiceLabel->fontMetrics().horizontalAdvance(texto) + 5, TarvoServiceLabel->height());
    TarvoServiceLabel->repaint();
    if (!comBarra) return;
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1. A text 95 wide
    // makes the label 100 wide; starting at x 264 its right() is 363, and the bar goes to 374,
    // leaving 10 pixels free.
    ProgressBarTarvo->move(TarvoServiceLabel->geometry().right() + 1 + 10, ProgressBarTarvo->y());
    ProgressBarTarvo->setRange(0, maximo);
    ProgressBarTarvo->setValue(0);
    ProgressBarTarvo->show();
}

// MostraConsole is the counterpart that brings these areas back.
void TFrmMirante::EscondeAreas()
{
    ScrollBoxContainer->hide();
    DetalhesModuloPanelOutsideContainer->hide();
    modoVisualizacaoPanel->hide();
    MsgsGeraisPanel->hide();
    MsgAlertaPanel->hide();
    TodasMsgsBtn->hide();
}

void TFrmMirante::InicioLeituraTvo(qint64 tamanho)
{
    EscondeAreas();
    // The bar counts in thousandths of the file, whatever its size.
    leituraTamanho_ = tamanho;
    leituraPosicao_ = 0;
    MostraTexto(QStringLiteral("Lendo arquivo Tvo, aguarde..."), true, 1000);
    repaint();
}

// Adds the bytes just read and moves the bar. The step is an increment, not an absolute position.
void TFrmMirante::AvancaLeituraTvo(qint64 passo)
{
    leituraPosicao_ += passo;
    // An empty file or unknown size would mean a division by zero below, so the bar simply stays
    // at 0.
    if (leituraTamanho_ <= 0) return;
    // After 750,000 of 3,000,000 bytes this gives 250. Multiplying first in 64 bits keeps the
    // precision, and the cap covers steps that add up to more than the announced size.
    const int valor = static_cast<int>(qMin<qint64>(1000, leituraPosicao_ * 1000 / leituraTamanho_));
    // Redrawing only when the thousandth changes limits a file to about a thousand repaints,
    // however many lines it has.
    if (valor != ProgressBarTarvo->value()) {
        ProgressBarTarvo->setValue(valor);
        repaint();
    }
}

void TFrmMirante::FimLeituraTvo()
{
    ProgressBarTarvo->setValue(ProgressBarTarvo->maximum());
    ProgressBarTarvo->hide();
}

// Ends the synchronising phase started by MostraSincronizando: the areas appear together, already
// filled, and the wait cursor goes last.
void TFrmMirante::MostraConsole()
{
    ScrollBoxContainer->show();
    if (console_.ModoVisualizacao == kModoSuperCompacta || console_.ModoVisualizacao == kModoUltraCompacta)
        DetalhesModuloPanelOutsideContainer->show();
    TarvoServiceLabel->clear();
    modoVisualizacaoPanel->show();
    MsgsGeraisPanel->show();
    MsgAlertaPanel->show();
    TodasMsgsBtn->show();
    repaint();
    CursorEspera(false);
}

// ---------------------------------------------------------------------------------------------
// Message lines

void TFrmMirante::DrawMsgsGeraisBox()
{
    const auto& b = console_.MsgsGerais;
    if (b.Qtd == 0) return;
    PintaFundo(MsgsGeraisLabel, cores::kAzulClaro);
    PintaFundo(MsgsGeraisUnderline, cores::kAzulClaro);
    PintaFundo(MaisMsgsGeraisBtn, cores::kAzulClaro);
    MaisMsgsGeraisBtn->SetAcao(true);
    MsgsGeraisLabel->setText(QStringLiteral("Última Mensagem Geral (") + QString::number(b.Qtd) + QStringLiteral("):"));
    MsgsGeraisField->setText(QStringLiteral("  ") + LinhaSemData(b.Ultima()));
}

// Works like DrawMsgsGeraisBox, but also has to show its controls, which stay hidden until the
// first alert.
void TFrmMirante::DrawMsgsAlertaBox()
{
    const auto& b = console_.MsgsAlerta;
    if (b.Qtd == 0) return;
    MsgAlertaLbl->show();
    MsgAlertaUnderline->show();
    MsgAlertaField->show();
    MaisMsgsAlerta->show();
    MaisMsgsAlerta->SetAcao(true);
    MsgAlertaLbl->setText(QStringLiteral("Última Mensagem de Alerta (") + QString::number(b.Qtd) + QStringLiteral("):"));
    MsgAlertaField->setText(QStringLiteral("  ") + LinhaSemData(b.Ultima()));
}

namespace {

// Copies every slot in storage order, used or not, so the list alone tells neither how many
// messages there are nor which is the latest. The count sent with it in pedidoMaisMensagens is
// needed for that.
template <int N>
QStringList Linhas(const BufferMensagens<N>& b)
{
    QStringList r;
    for (const QString& s : b.Slots) r.append(s);
    return r;
}

}  // namespace

void TFrmMirante::MaisMsgsGeraisBtnClick()
{
    emit pedidoMaisMensagens(QStringLiteral("Mensagens Gerais"), Linhas(console_.MsgsGerais), console_.MsgsGerais.Qtd, 99);
}

void TFrmMirante::MaisMsgsAlertaClick()
{
    emit pedidoMaisMensagens(QStringLiteral("Mensagens de Alerta"), Linhas(console_.MsgsAlerta), console_.MsgsAlerta.Qtd,
                             99);
}

// Opens the full message file outside the form. An opener function, if set, comes first, then the
// configured viewer, then the desktop's default program.
void TFrmMirante::TodasMsgsBtnClick()
{
    const QString arquivo = console_.EscolheArquivoTodasMsgs();
    if (!QFileInfo(arquivo).isFile()) {
        // Nothing to open: say where the console looked and how to point it at the installation.
        const QString origem = console_.RaizDeTarvoDir()
                                   ? QStringLiteral("a pasta indicada por TARVO_DIR")
                                   : QStringLiteral("a pasta acima da pasta de trabalho do Mirante; defina TARVO_DIR "
                                                    "com a pasta da instalação");
        EscreveMensagemErroPopUp(QStringLiteral("Arquivo de mensagens da console não encontrado: %1\n"
                                                "A instalação procurada é %2 (%3), que deve conter "
                                                "etc/Console.tvo ou audit/.")
                                     .arg(arquivo, console_.RaizInstalacao(), origem));
        return;
    }
    if (abridorArquivo_) {
        abridorArquivo_(arquivo);
        return;
    }
    // A viewer named in console.ini ([Visualizador] Programa) gets the file as its one argument;
    // otherwise the desktop's viewer for text files opens it. No shell is involved either way.
    ArquivoIni ini;
    // The file is read at each click, so a change of viewer takes effect without restarting the
    // console.
    ini.Carrega(console_.CaminhoConsoleIni());
    const QString programa = ini.Le(QStringLiteral("Visualizador"), QStringLiteral("Programa"));
    // A viewer that is missing, is a directory or can't be executed is passed over without a
    // message, and the desktop's program is used.
    if (!programa.isEmpty() && QFileInfo(programa).isFile() && QFileInfo(programa).isExecutable()) {
        // The path is passed as a separate list element, so spaces in it need no quoting. The
        // viewer runs detached and may outlive the console.
        QProcess::startDetached(programa, {arquivo});
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(arquivo));
}

// Switches the console to showing a chosen log file, which is allowed only while the server is
// stopped. Since file mode changes the button caption too, a second file is refused until
// ServidorFora has restored it.
void TFrmMirante::AbrirArquivoTvo()
{
    console_.DiretorioTrabalho = console_.DiretorioCorrente();
    if (ToggleTarvoBtn->text() != kIniciarTarvo) return;
    QString arquivo;
    if (escolhedorArquivo_)
        arquivo = escolhedorArquivo_();
    else
        arquivo = QFileDialog::getOpenFileName(this, QStringLiteral("Abrir"), console_.DiretorioTrabalho,
                                               QStringLiteral("Arquivos Tvo (*.tvo *.Tvo *.TVO);;Todos (*)"));
    // An empty name means the choice was cancelled.
    if (arquivo.isEmpty()) return;
    // The file dialog runs its own event loop: a conversation that began while it was open owns
    // the console now, and file mode would hide the live server behind an old log.
    if (ToggleTarvoBtn->text() != kIniciarTarvo) return;
    // The dialog also offers a filter for all files, so the extension is checked here, ignoring
    // case.
    if (!arquivo.endsWith(QLatin1String(".Tvo"), Qt::CaseInsensitive)) {
        EscreveMensagemErroPopUp(QStringLiteral("Um arquivo com a extensão '.Tvo' deve ser selecionado."));
        return;
    }
    // A file is treated as a conversation with a server, so the same two steps as in
    // ConversaIniciada prepare the screen. The file mode settings come after them because starting
    // a conversation ends file mode.
    ServidorNoAr();
    MostraSincronizando();
    console_.ArquivoModoArquivo = arquivo;
    console_.AnalisaArquivoEscolhido(arquivo);
    console_.ModoArquivo = true;
    // This has to follow ServidorNoAr, which enables the button and sets its caption to stop the
    // server.
    ToggleTarvoBtn->setEnabled(false);
    ToggleTarvoBtn->setText(QStringLiteral("Modo Arquivo"));
}

// ---------------------------------------------------------------------------------------------
// View modes and order

void TFrmMirante::InicializaModoVisualizacao()
{
    const uint8_t modo = console_.ModoVisualizacao;
    // A value outside the five modes leaves the screen as it is, with no label marked.
    if (modo > kModoUltraCompacta) return;
    for (int i = 0; i < 5; ++i) PintaFundo(RotulosModo[i], i == modo ? cores::kAmareloModo : cores::kPrata);
    // The list ends at y 680 in both layouts: 160 + 520 or 250 + 430. The two most compact modes
    // give up the top 90 pixels to the details strip, which occupies y 160 to 248.
    if (modo <= kModoCompacta) {
        ScrollBoxContainer->setGeometry(ScrollBoxContainer->x(), 160, ScrollBoxContainer->width(), 520);
        DetalhesModuloPanelOutsideContainer->hide();
    } else {
        ScrollBoxContainer->setGeometry(ScrollBoxContainer->x(), 250, ScrollBoxContainer->width(), 430);
        DetalhesModuloPanelOutsideContainer->show();
    }
    // No layout manages the container, so the scroll area has to be resized by hand each time.
    ScrollBox1->setGeometry(ScrollBoxContainer->rect());
    if (pintor_) pintor_->CoresFortesTodos();
}

// Choosing the current mode again does nothing, which avoids a full redraw.
void TFrmMirante::SelecionaModo(uint8_t modo)
{
    if (modo == console_.ModoVisualizacao || modo > kModoUltraCompacta) return;
    console_.ModoVisualizacao = modo;
    InicializaModoVisualizacao();
    if (pintor_) pintor_->RedesenhaConsole();
}

// Rebuilds both lists so that an item's index equals its display position; the combo handlers and
// MostraPainelOrdem rely on that. An invalid module still gets an item, with an empty name,
// because skipping it would shift all later indexes.
void TFrmMirante::PreencheListasOrdem()
{
    OrdemMovAntesDeCombo->clear();
    OrdemMovDepoisDeCombo->clear();
    for (size_t p = 0; p < console_.OrdemExibicao.size(); ++p) {
        const int m = console_.OrdemExibicao[p];
        const QString nome = console_.Modulos.Valido(m) ? console_.Modulos[m].Nome : QString();
        OrdemMovAntesDeCombo->addItem(nome);
        OrdemMovDepoisDeCombo->addItem(nome);
    }
}

// Carries a changed order to the lists, the panels and the order file. Call it after OrdemExibicao
// has changed.
void TFrmMirante::RedesenhaTodosModulos()
{
    PreencheListasOrdem();
    if (pintor_)
        for (size_t p = 0; p < console_.OrdemExibicao.size(); ++p)
            pintor_->PosicionaPainelModulo(console_.OrdemExibicao[p]);
    console_.WriteOrdemIniFile();
}

// Moves a module to its final position in the order. With redesenha false only the data changes
// and the caller has to call RedesenhaTodosModulos itself, which allows several moves with one
// redraw.
void TFrmMirante::ReordenaModulos(int modulo, int novaPosicao, bool redesenha)
{
    console_.ReordenaModulos(modulo, novaPosicao);
    OrdemPanel->hide();
    if (!redesenha) return;
    // The list is rewound before the panels are placed; ensureWidgetVisible then scrolls only as
    // far as the moved module requires.
    ScrollBox1->verticalScrollBar()->setValue(0);
    RedesenhaTodosModulos();
    if (pintor_)
        if (QWidget* p = pintor_->PainelExterno(modulo)) {
            p->setFocus();
            ScrollBox1->ensureWidgetVisible(p);
        }
    // The focus ends on the scroll box, so the keyboard scrolls the list again.
    FocaScrollBox();
}

void TFrmMirante::DesignOrdenarLblClick()
{
    const int n = static_cast<int>(console_.OrdemExibicao.size());
    // Besides having nothing to sort, n equal to zero would cause a division by zero in the
    // progress step below.
    if (console_.Modulos.Tamanho() == 0 || n == 0) return;
    MostraTexto(QStringLiteral("Ordenando lista de módulos, aguarde..."), true, 100);
    ScrollBoxContainer->hide();
    DetalhesModuloPanelOutsideContainer->hide();
    console_.OrdenaPorNome([this, n] {
        // The added 1 makes up for the truncated division. With 30 modules each step adds 100 / 30
        // + 1 = 4, and with 200 modules it adds 1; the result is capped at 100.
        ProgressBarTarvo->setValue(qMin(100, ProgressBarTarvo->value() + 100 / n + 1));
        repaint();
    });
    OrdemPanel->hide();
    RedesenhaTodosModulos();
    TarvoServiceLabel->clear();
    ProgressBarTarvo->hide();
    ScrollBoxContainer->show();
    // The strip was hidden for the sort whatever the mode, but it belongs on screen only in these
    // two.
    if (console_.ModoVisualizacao == kModoSuperCompacta || console_.ModoVisualizacao == kModoUltraCompacta)
        DetalhesModuloPanelOutsideContainer->show();
}

// Gives the module the order panel was opened for, or -1 if the label is empty or the number is no
// longer valid, for instance after the console was freed.
int TFrmMirante::ModuloClicado() const
{
    bool ok = false;
    const int m = OrdemNumModuloClicado->text().toInt(&ok);
    return ok && console_.Modulos.Valido(m) ? m : -1;
}

// Opens the order panel for a module clicked with the right button. Moves that make no sense are
// left out: the first module has no row to the start, and the last has none to the end.
void TFrmMirante::MostraPainelOrdem(int modulo, Qt::MouseButton botao, QPoint pontoNaForma)
{
    if (botao != Qt::RightButton || !console_.Modulos.Valido(modulo)) return;
    const int p = console_.Modulos[modulo].Posicao;
    const int n = static_cast<int>(console_.OrdemExibicao.size());
    if (p < 0 || p >= n) return;
    auto topo = [](QWidget* w, int y) { w->move(w->x(), y); };
    // The remaining rows move up 29 pixels to close the gap, and the panel shrinks from 118 to 90.
    // Each branch sets every row it shows, because the panel still has the layout of the previous
    // click.
    if (p == 0) {
        OrdemMoverPrimPos->hide();
        OrdemMoverUltPos->show();
        OrdemPanel->resize(OrdemPanel->width(), 90);
        topo(OrdemMovAntesDeLbl, 3);
        topo(OrdemMovAntesDeCombo, 5);
        topo(OrdemMovDepoisDeLbl, 32);
        topo(OrdemMovDepoisDeCombo, 34);
        topo(OrdemMoverUltPos, 61);
    } else {
        OrdemMoverPrimPos->show();
        topo(OrdemMoverPrimPos, 3);
        topo(OrdemMovAntesDeLbl, 32);
        topo(OrdemMovAntesDeCombo, 34);
        topo(OrdemMovDepoisDeLbl, 61);
        topo(OrdemMovDepoisDeCombo, 63);
        if (p == n - 1) {
            OrdemMoverUltPos->hide();
            OrdemPanel->resize(OrdemPanel->width(), 90);
        } else {
            OrdemMoverUltPos->show();
            topo(OrdemMoverUltPos, 90);
            OrdemPanel->resize(OrdemPanel->width(), 118);
        }
    }
    OrdemNumModuloClicado->setText(QString::number(modulo));
    // Both lists start on the module itself, which is its own position and therefore a neutral
    // choice.
    OrdemMovAntesDeCombo->setCurrentIndex(p);
    OrdemMovDepoisDeCombo->setCurrentIndex(p);
    // The panel must have its final height by now, because the position depends on it.
    OrdemPanel->move(PosicaoPainelOrdem(pontoNaForma, frameGeometry().size(), OrdemPanel->size()));
    OrdemPanel->show();
    OrdemPanel->raise();
    OrdemPanel->setFocus();
}

// A click on a panel whose module has become invalid is ignored.
void TFrmMirante::OrdemMoverPrimPosClick()
{
    const int m = ModuloClicado();
    if (m >= 0) ReordenaModulos(m, 0, true);
}

void TFrmMirante::OrdemMoverUltPosClick()
{
    const int m = ModuloClicado();
    const int n = static_cast<int>(console_.OrdemExibicao.size());
    // Positions count from zero, so the last one is n - 1.
    if (m >= 0 && n > 0) ReordenaModulos(m, n - 1, true);
}

// Moves the clicked module to just before the chosen item, whose index is its display position.
void TFrmMirante::OrdemMovAntesDeComboChange(int item)
{
    FocaScrollBox();
    const int m = ModuloClicado();
    // This covers both a module that is no longer valid and an index with no module at that
    // position.
    if (m < 0 || console_.ModuloNaPosicao(item) < 0) return;
    const int p = console_.Modulos[m].Posicao;
    const int alvo = AlvoReordenacao(p, item, true);
    // An unchanged target has two causes. A module at 2 asked to go before 3 is already there, so
    // the panel just closes. If the module chose itself, nothing was decided and the panel stays
    // open.
    if (alvo != p)
        ReordenaModulos(m, alvo, true);
    else if (console_.ModuloNaPosicao(item) != m)
        OrdemPanel->hide();
}

// The mirror of OrdemMovAntesDeComboChange: a module at 3 asked to go after 2 gets target 3, so
// nothing moves and the panel closes.
void TFrmMirante::OrdemMovDepoisDeComboChange(int item)
{
    FocaScrollBox();
    const int m = ModuloClicado();
    if (m < 0 || console_.ModuloNaPosicao(item) < 0) return;
    const int p = console_.Modulos[m].Posicao;
    const int alvo = AlvoReordenacao(p, item, false);
    if (alvo != p)
        ReordenaModulos(m, alvo, true);
    else if (console_.ModuloNaPosicao(item) != m)
        OrdemPanel->hide();
}

// ---------------------------------------------------------------------------------------------
// Application-wide click hook

bool TFrmMirante::eventFilter(QObject* alvo, QEvent* ev)
{
    const QEvent::Type t = ev->type();
    // Hints of every window of the console stay up five seconds (unless a widget chose its own).
    if (t == QEvent::ToolTip && alvo->isWidgetType()) {
        auto* w = static_cast<QWidget*>(alvo);
        // A negative duration is Qt's default, meaning that the widget has set none. Changing it
        // here is early enough, because the tip is shown only after this filter returns.
        if (w->toolTipDuration() < 0) w->setToolTipDuration(kPausaDicaMs);
        return QMainWindow::eventFilter(alvo, ev);
    }
    // The wheel over the module panels moves them one line per event, as the scroll bar's arrows do
    // (the scroll then closes the order panel and the pop-up windows).
    if (t == QEvent::Wheel && ScrollBox1 && alvo == ScrollBox1->viewport()) {
        auto* roda = static_cast<QWheelEvent*>(ev);
        const int delta = roda->angleDelta().y();
        // A negative delta means the wheel was turned towards the user, which scrolls down. A
        // purely horizontal movement has a zero y delta and scrolls nothing, but is still
        // consumed.
        if (delta != 0) RolaUmaLinha(ScrollBox1, delta < 0, roda->globalPosition().toPoint());
        roda->accept();
        // Returning true keeps the scroll area from adding its own wheel step to this one.
        return true;
    }
    if (t != QEvent::MouseButtonPress && t != QEvent::MouseButtonRelease && t != QEvent::MouseButtonDblClick)
        return QMainWindow::eventFilter(alvo, ev);
    // The target may be any widget in any window, so the point is taken in global coordinates and
    // converted for each panel tested.
    const QPoint ponto = static_cast<QMouseEvent*>(ev)->globalPosition().toPoint();
    if (OrdemPanel && OrdemPanel->isVisible() && !OrdemPanel->rect().contains(OrdemPanel->mapFromGlobal(ponto))) {
        // An open drop-down list is a separate top-level window that can reach beyond the order
        // panel. Without this test, picking an item there would count as a click outside and hide
        // the panel before the choice arrived.
        auto listaAberta = [](QComboBox* c) -> QWidget* {
            QWidget* v = c->view() ? c->view()->window() : nullptr;
            return v && v->isVisible() ? v : nullptr;
        };
        bool esconde = true;
        if (QWidget* v = listaAberta(OrdemMovAntesDeCombo))
            esconde = !v->frameGeometry().contains(ponto);
        else if (QWidget* v2 = listaAberta(OrdemMovDepoisDeCombo))
            esconde = !v2->frameGeometry().contains(ponto);
        if (esconde) {
            OrdemPanel->hide();
            // The panel may have held the focus, so it is handed to the module list instead of
            // being left to chance.
            FocaScrollBox();
        }
    }
    // Each open pop-up is tested by itself, so a click inside one closes only the others.
    for (auto& p : popups_) {
        if (p && p->isVisible() && !p->rect().contains(p->mapFromGlobal(ponto))) {
            p->close();
            FocaScrollBox();
        }
    }
    return QMainWindow::eventFilter(alvo, ev);
}

}  // namespace mirante
