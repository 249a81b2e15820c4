// The module panels: controls, layout per view mode, painting and the details panel
// (see paineis_modulos.h).
#include "paineis_modulos.h"

#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include "console_text.h"
#include "mais_mensagens.h"
#include "mirante_form.h"

namespace mirante {

// Keeps one tree of widgets per module, indexed like the module table, and repaints it from the
// module's record. CriaControlesModulo builds the labels once; PosicionaPainelModulo sets bounds,
// fonts and visibility for the view mode, and AtualizaPainelModulo has to follow it, since it
// narrows underlines and hides labels that positioning has just reset. Background colours double
// as state and are read back from the widgets. Clicks find their module through the order of the
// panel's children. Dropped panels wait in antigos_ while a nested event loop runs.
const char* const kDicaReordenar = "Clique com o botão direito para reordenar o módulo.";
const char* const kDicaRefresh = "Clique para desativar, ativar ou reiniciar o módulo.";

namespace {

// Colours of the panels (RGB) besides the shared ones of mirante_widgets.h.
const QColor kVerdeForte(0x00, 0xB0, 0x50);
// The strong and light shades form pairs and must stay distinct: CoresSuaves and CoresFortes
// recognise a block by its present colour and swap it for its partner.
const QColor kVermelhoForte(0xFF, 0x00, 0x00);
const QColor kVerdeClaro = cores::kVerde;        // D7 E4 BC
const QColor kVermelhoClaro = cores::kVermelho;  // D9 97 95
const QColor kPrata = cores::kPrata;
const QColor kPessego = cores::kLaranjaClaro;    // FC D5 B5
const QColor kAzulClaro = cores::kAzulClaro;
const QColor kDestaque = cores::kAmareloPalido;  // FC FD D0
const QColor kBranco = cores::kBranco;

// Dynamic property with the label's current Acao as an integer. Clique reads it when the click
// arrives, so one connection made at creation serves all view modes.
const char* const kPropAcao = "miranteAcao";
// Dynamic property that says whether a release of the right button on the label may open the order
// panel.
const char* const kPropOrdem = "miranteOrdem";

struct Caixa {
    int x, y, w, h;
    QRect Rect() const { return QRect(x, y, w, h); }
};

using Membro = RotuloMirante* ControlesPainel::*;

// Bounds in the three list modes (Estendida, Padrao, Compacta) of a module with a DrvCom. The
// filler has no place of its own in Compacta: it is given no height there, so that nothing of
// it covers the name block.
struct ItemLista {
    // A pointer to member, so that one static table serves all panels: c.*controle picks this
    // label in panel c.
    Membro controle;
    Caixa modo[3];
};

// For controls with the same bounds in all three list modes; whether such a control is seen in a
// mode is decided in PosicionaPainelModulo.
#define MESMO3(x, y, w, h) {{x, y, w, h}, {x, y, w, h}, {x, y, w, h}}
// The columns are indexed with the view mode itself, so their order must follow the mode
// constants. Coordinates are relative to the inner panel, 1190 pixels wide. A label added to the
// panel for the list modes needs a row here, or it keeps whatever bounds it had before.
const ItemLista kItensLista[] = {
    {&ControlesPainel::ModuloNome, {{0, 0, 96, 49}, {0, 0, 96, 49}, {0, 0, 96, 50}}},
    {&ControlesPainel::ModuloNomeSquare, {{0, 49, 30, 49}, {0, 49, 19, 25}, {0, 50, 96, 0}}},
    {&ControlesPainel::ModuloStatus, {{97, 0, 90, 25}, {97, 0, 90, 25}, {97, 0, 40, 25}}},
    {&ControlesPainel::ModuloDesdeLabel, {{187, 0, 71, 25}, {187, 0, 71, 25}, {137, 0, 45, 25}}},
    {&ControlesPainel::ModuloDesdeField, {{258, 0, 150, 25}, {258, 0, 150, 25}, {182, 0, 125, 25}}},
    {&ControlesPainel::ModuloDesdeUnderline, {{258, 23, 150, 2}, {258, 23, 150, 2}, {182, 23, 125, 2}}},
    {&ControlesPainel::ModuloVersaoLabel, {{428, 0, 73, 25}, {428, 0, 73, 25}, {307, 0, 45, 25}}},
    {&ControlesPainel::ModuloVersaoField, {{501, 0, 170, 25}, {501, 0, 170, 25}, {352, 0, 160, 25}}},
    {&ControlesPainel::ModuloVersaoUnderline, {{501, 23, 170, 2}, {501, 23, 170, 2}, {352, 23, 160, 2}}},
    {&ControlesPainel::ModuloLogLabel, {{691, 0, 73, 25}, {691, 0, 73, 25}, {512, 0, 25, 25}}},
    {&ControlesPainel::ModuloLogField, {{764, 0, 100, 25}, {764, 0, 100, 25}, {537, 0, 80, 25}}},
    {&ControlesPainel::ModuloLogUnderline, {{764, 23, 100, 2}, {764, 23, 100, 2}, {537, 23, 80, 2}}},
    {&ControlesPainel::ModuloAssinado, {{1080, 0, 110, 25}, {1080, 0, 110, 25}, {622, 0, 50, 25}}},
    {&ControlesPainel::ModuloDrvCom, {{31, 50, 65, 48}, {20, 50, 76, 24}, {677, 0, 70, 25}}},
    {&ControlesPainel::ModuloDrvComStatus, {{97, 50, 90, 24}, {96, 50, 90, 24}, {748, 0, 40, 25}}},
    {&ControlesPainel::ModuloDrvComDesdeLbl, {{187, 50, 71, 24}, {186, 50, 71, 24}, {788, 0, 45, 25}}},
    {&ControlesPainel::ModuloDrvComDesdeField, {{258, 50, 150, 24}, {257, 50, 150, 24}, {833, 0, 125, 25}}},
    {&ControlesPainel::ModuloDrvComDesdeUnderline, {{258, 72, 150, 2}, {257, 72, 150, 2}, {833, 23, 125, 2}}},
    {&ControlesPainel::ModuloDrvComVersaoLbl, {{428, 50, 73, 24}, {427, 50, 73, 24}, {958, 0, 45, 25}}},
    {&ControlesPainel::ModuloDrvComVersaoField, {{501, 50, 102, 24}, {500, 50, 102, 24}, {1003, 0, 50, 25}}},
    {&ControlesPainel::ModuloDrvComVersaoUnderline, {{501, 72, 102, 2}, {500, 72, 102, 2}, {1003, 23, 50, 2}}},
    {&ControlesPainel::ModuloDrvComPortaLbl, {{623, 50, 73, 24}, {622, 50, 73, 24}, {1053, 0, 45, 25}}},
    {&ControlesPainel::ModuloDrvComPortaField, {{696, 50, 40, 24}, {695, 50, 40, 24}, {1098, 0, 35, 25}}},
    {&ControlesPainel::ModuloDrvComPortaUnderline, {{696, 72, 40, 2}, {695, 72, 40, 2}, {1098, 23, 35, 2}}},
    {&ControlesPainel::ModuloDrvComAssinado, {{1080, 50, 110, 24}, {1080, 50, 110, 24}, {1140, 0, 50, 25}}},
    {&ControlesPainel::ModuloMsgLbl, MESMO3(97, 25, 121, 25)},
    {&ControlesPainel::ModuloMsgField, MESMO3(218, 25, 843, 25)},
    {&ControlesPainel::ModuloMsgUnderline, MESMO3(218, 48, 843, 2)},
    {&ControlesPainel::ModuloMaisMsgs, MESMO3(1061, 25, 99, 25)},
    {&ControlesPainel::ModuloRefreshBtn, MESMO3(1165, 25, 25, 25)},
    // The DrvCom's message line shows in Estendida only.
    {&ControlesPainel::ModuloDrvComMsgLbl, MESMO3(97, 74, 121, 24)},
    {&ControlesPainel::ModuloDrvComMsgField, MESMO3(218, 74, 843, 24)},
    {&ControlesPainel::ModuloDrvComMsgUnderline, MESMO3(218, 96, 843, 2)},
    {&ControlesPainel::ModuloDrvComMaisMsgs, MESMO3(1061, 74, 99, 24)},
};
#undef MESMO3

// The tile modes: name block (with and without a DrvCom), filler, DrvCom box, port box and the
// message caption; the other controls are hidden there.
struct Ladrilho {
    // largura and altura are both the size of a tile's frame and the step to the next tile. The
    // two SemDrvCom values let the name block grow over the room that the hidden DrvCom and port
    // boxes leave free.
    int porLinha, largura, altura, margemEsquerda;
    Caixa interno;
    Caixa nome;
    int alturaNomeSemDrvCom;
    Caixa filler;
    int topoFillerSemDrvCom;
    Caixa drvCom, porta, msgLbl;
};

// Eleven tiles of 108 pixels after a left margin of 8 reach 8 + 11 * 108 = 1196 pixels, the frame
// width of the Estendida and Padrao lists.
const Ladrilho kSuperCompacta = {11, 108, 135, 8, {6, 6, 96, 129}, {0, 0, 96, 49}, 98, {0, 49, 19, 25}, 49,
                                 {20, 50, 76, 24}, {0, 75, 96, 24}, {0, 98, 96, 24}};
// Ultra Compacta is Super Compacta scaled by 0.7; the inner panel is taller than the tile, which
// clips it, and the filler has no width left.
const Ladrilho kUltraCompacta = {16, 76, 94, 0, {4, 4, 67, 119}, {0, 0, 67, 34}, 69, {0, 24, 0, 13}, 48,
                                 {0, 35, 67, 17}, {0, 53, 67, 17}, {0, 69, 67, 17}};

QFont Fonte(const QFont& base, int pontos, bool negrito)
{
    QFont f = base;
    f.setPointSize(pontos);
    f.setBold(negrito);
    return f;
}

void Bloco(QWidget* w, const QColor& fundo, const QColor& texto)
{
    PintaFundo(w, fundo);
    PintaTexto(w, texto);
}

// Compares the 8-bit RGB values, because QColor's own comparison also looks at how a colour is
// stored. Blocks in a shade other than the expected one are passed over by the callers.
bool MesmaCor(const QWidget* w, const QColor& cor)
{
    return CorDeFundo(w).rgb() == cor.rgb();
}

// A list holds a line when its first slot is not empty; the newest is its last line.
template <int N>
bool TemLinha(const BufferMensagens<N>& b)
{
    return !b.Slots[0].isEmpty();
}

// Underline rule: a known value turns caption and underline peach; the underline follows the
// text when the text is clearly narrower than the value label, else it keeps the given width.
void RegraSublinhado(QLabel* legenda, QLabel* valor, QLabel* regua, const QString& v, int larguraBase)
{
    // An empty value leaves caption, underline and text as they are. MostraDetalhesModulo, whose
    // panel is shared by all modules, therefore handles the empty case itself.
    if (v.isEmpty()) return;
    PintaFundo(legenda, kPessego);
    PintaFundo(regua, kPessego);
    const int largura = valor->fontMetrics().horizontalAdvance(v);
    // A 60 pixel text in a 150 pixel field gives 60 + 15 = 75, so the underline becomes 75 wide; a
    // 140 pixel text gives 155, which is not below 150, and the underline takes larguraBase. The
    // measured text lacks the two blanks put in front of it below.
    regua->resize(largura + 15 < valor->width() ? largura + 15 : larguraBase, regua->height());
    valor->setText(QStringLiteral("  ") + v);
}

// Message field rule: the line without its date and time; a hint when it does not fit.
void RegraMensagem(QLabel* campo, const QString& linha, bool medeCurta)
{
    const QString curta = LinhaSemData(linha);
    const QString medida = medeCurta ? curta : linha;
    // The hint holds the text that was measured. With medeCurta false that is the whole line with
    // its date and time, so the hint can appear although the shorter text in the field fits.
    if (campo->fontMetrics().horizontalAdvance(medida) + 5 < campo->width())
        campo->setToolTip(QString());
    else
        campo->setToolTip(DicaTextoSimples(medida));
    campo->setText(QStringLiteral("  ") + curta);
}

bool EhNomeSemRefresh(const QString& nome, const TabelasNomes& nomes)
{
    if (IgualSemCaixa(nome, QStringLiteral("drvcom"))) return true;
    const QString& exportador = nomes.NomeExportadorClientes();
    // The exporter's name may be unset. Without the first test it would be compared as an empty
    // text with modules whose name is empty, which happens when a module is added by a code that
    // has no display name.
    return !exportador.isEmpty() && IgualSemCaixa(nome, exportador);
}

}  // namespace

QString DicaTextoSimples(const QString& texto)
{
    // Qt tooltips detect rich text by themselves, so a console line containing markup would be
    // rendered instead of shown. Such a line is escaped and wrapped in a paragraph that keeps its
    // blanks; other text passes unchanged.
    if (!Qt::mightBeRichText(texto)) return texto;
    return QStringLiteral("<p style=\"white-space:pre\">") + texto.toHtmlEscaped() + QStringLiteral("</p>");
}

// Takes the place of the shrinking font of RotuloMirante: a long message keeps its size and ends
// in an ellipsis. Only the drawn text is cut; text() stays whole, which RedesenhaConsole needs
// when it compares the field with the newest line.
void RotuloReticencias::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QString t = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
    style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), t, foregroundRole());
}

// The details panel's controls (the main form's), looked up once.
struct TDesignGraficoModulos::Detalhes {
    QWidget* Container = nullptr;
    QWidget* Panel = nullptr;
    // These pointers have no initial value; the constructor of the painter sets every one of them
    // before the first use.
    RotuloMirante *Nome, *NumIF, *NumModulo, *NomeSquare, *Status;
    RotuloMirante *DesdeLabel, *DesdeField, *DesdeUnderline;
    RotuloMirante *VersaoLabel, *VersaoField, *VersaoUnderline;
    RotuloMirante *LogLabel, *LogField, *LogUnderline, *Assinado;
    RotuloMirante *MsgLbl, *MsgField, *MsgUnderline, *MaisMsgs;
    RotuloMirante *DrvCom, *DrvComStatus;
    RotuloMirante *DrvComDesdeLbl, *DrvComDesdeField, *DrvComDesdeUnderline;
    RotuloMirante *DrvComVersaoLbl, *DrvComVersaoField, *DrvComVersaoUnderline;
    RotuloMirante *DrvComPortaLbl, *DrvComPortaField, *DrvComPortaUnderline, *DrvComAssinado;
    RotuloMirante* RefreshBtn;
    // Underline widths as the form built them (the rule narrows them to the text).
    int larguraDesde = 0, larguraVersao = 0, larguraLog = 0, larguraDrvDesde = 0, larguraDrvVersao = 0,
        larguraPorta = 0;
};

TDesignGraficoModulos::TDesignGraficoModulos(TFrmMirante& form, TFrmDisplayMaisMsgs* maisMsgs)
    : form_(form), det_(std::make_unique<Detalhes>()), maisMsgs_(maisMsgs)
{
    Detalhes& d = *det_;
    // Q_ASSERT is gone from release builds, and the pointers are dereferenced further down without
    // another test, so the names used here must match the object names the form gives its labels.
    auto r = [&](const char* nome) {
        auto* w = form_.Controle<RotuloMirante>(nome);
        Q_ASSERT(w != nullptr);
        return w;
    };
    d.Container = form_.Controle("DetalhesModuloPanelOutsideContainer");
    d.Panel = form_.Controle("DetalhesModuloPanel");
    d.Nome = r("DetalhesModuloNome");
    d.NumIF = r("DetalhesModuloNumIF");
    d.NumModulo = r("DetalhesModuloNumModulo");
    d.NomeSquare = r("DetalhesModuloNomeSquare");
    d.Status = r("DetalhesModuloStatus");
    d.DesdeLabel = r("DetalhesModuloDesdeLabel");
    d.DesdeField = r("DetalhesModuloDesdeField");
    d.DesdeUnderline = r("DetalhesModuloDesdeUnderline");
    d.VersaoLabel = r("DetalhesModuloVersaoLabel");
    d.VersaoField = r("DetalhesModuloVersaoField");
    d.VersaoUnderline = r("DetalhesModuloVersaoUnderline");
    d.LogLabel = r("DetalhesModuloLogLabel");
    d.LogField = r("DetalhesModuloLogField");
    d.LogUnderline = r("DetalhesModuloLogUnderline");
    d.Assinado = r("DetalhesModuloAssinado");
    d.MsgLbl = r("DetalhesModuloMsgLbl");
    d.MsgField = r("DetalhesModuloMsgField");
    d.MsgUnderline = r("DetalhesModuloMsgUnderline");
    d.MaisMsgs = r("DetalhesModuloMaisMsgs");
    d.DrvCom = r("DetalhesModuloDrvCom");
    d.DrvComStatus = r("DetalhesModuloDrvComStatus");
    d.DrvComDesdeLbl = r("DetalhesModuloDrvComDesdeLbl");
    d.DrvComDesdeField = r("DetalhesModuloDrvComDesdeField");
    d.DrvComDesdeUnderline = r("DetalhesModuloDrvComDesdeUnderline");
    d.DrvComVersaoLbl = r("DetalhesModuloDrvComVersaoLbl");
    d.DrvComVersaoField = r("DetalhesModuloDrvComVersaoField");
    d.DrvComVersaoUnderline = r("DetalhesModuloDrvComVersaoUnderline");
    d.DrvComPortaLbl = r("DetalhesModuloDrvComPortaLbl");
    d.DrvComPortaField = r("DetalhesModuloDrvComPortaField");
    d.DrvComPortaUnderline = r("DetalhesModuloDrvComPortaUnderline");
    d.DrvComAssinado = r("DetalhesModuloDrvComAssinado");
    d.RefreshBtn = r("DetalhesRefreshBtn");
    // The widths must be read before any painting, because RegraSublinhado resizes the underlines.
    // MostraDetalhesModulo goes back to them for each module it shows.
    d.larguraDesde = d.DesdeUnderline->width();
    d.larguraVersao = d.VersaoUnderline->width();
    d.larguraLog = d.LogUnderline->width();
    d.larguraDrvDesde = d.DrvComDesdeUnderline->width();
    d.larguraDrvVersao = d.DrvComVersaoUnderline->width();
    d.larguraPorta = d.DrvComPortaUnderline->width();
    d.MsgField->setTextFormat(Qt::PlainText);
    // The button of the details panel uses the handler of the module panels, which looks for the
    // module number in the third child of the button's parent. The details panel has to keep its
    // number label in that place too.
    connect(d.MaisMsgs, &RotuloMirante::clicado, this, [this] { CliqueMaisMsgsModulo(det_->MaisMsgs); });
}

TDesignGraficoModulos::~TDesignGraficoModulos()
{
    // Inside a nested loop this call only moves the panels to antigos_ and starts a timer. The
    // timer is tied to this object and will not fire once it is gone, so the remaining panels are
    // handed over right here; those already deleted read as null.
    FreePaineisModulos();
    // The painter goes with its form: what still waits is left to the event loop.
    for (const QPointer<QWidget>& p : antigos_)
        if (p) p->deleteLater();
}

// The vector grows to the highest module number created, so a slot can exist before its panel
// does. A null ModuloPanel marks such a slot.
bool TDesignGraficoModulos::TemPainel(int modulo) const
{
    return modulo >= 0 && modulo < QtdPaineis() && paineis_[static_cast<size_t>(modulo)].ModuloPanel != nullptr;
}

// The pointer leads into the vector: it is good only until another panel is created or the panels
// are dropped.
const ControlesPainel* TDesignGraficoModulos::Painel(int modulo) const
{
    return TemPainel(modulo) ? &paineis_[static_cast<size_t>(modulo)] : nullptr;
}

QWidget* TDesignGraficoModulos::PainelExterno(int modulo)
{
    return TemPainel(modulo) ? paineis_[static_cast<size_t>(modulo)].ModuloPanelOutside : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Creation

RotuloMirante* TDesignGraficoModulos::CriaRotulo(QWidget* pai, const char* nome)
{
    // The parent widget owns the label. The action is switched off because RotuloMirante starts
    // with it on, which would show the hand cursor on plain captions.
    auto* r = new RotuloMirante(pai);
    r->setObjectName(QString::fromLatin1(nome));
    r->SetAcao(false);
    return r;
}

void TDesignGraficoModulos::DefineAcao(RotuloMirante* r, Acao acao)
{
    // The property and the label's own switch change together, so the hand cursor appears just
    // where Clique has something to do.
    r->setProperty(kPropAcao, static_cast<int>(acao));
    r->SetAcao(acao != Acao::Nenhuma);
}

void TDesignGraficoModulos::DefineOrdem(RotuloMirante* r, bool ativa)
{
    // The hint goes with the switch: a label that does not open the order panel must not promise
    // it.
    r->setProperty(kPropOrdem, ativa);
    r->setToolTip(ativa ? QString::fromUtf8(kDicaReordenar) : QString());
}

void TDesignGraficoModulos::Clique(RotuloMirante* r)
{
    switch (static_cast<Acao>(r->property(kPropAcao).toInt())) {
    case Acao::Modulo: CliqueModulo(r); break;
    case Acao::MaisMsgsModulo: CliqueMaisMsgsModulo(r); break;
    case Acao::MaisMsgsDrvCom: CliqueMaisMsgsDrvCom(r); break;
    case Acao::Nenhuma: break;
    }
}

void TDesignGraficoModulos::CriaControlesModulo(int modulo)
{
    ConsoleMirante& console = form_.Console();
    // A second call for the same module does nothing, so its labels and connections are not
    // doubled.
    if (!console.Modulos.Valido(modulo) || TemPainel(modulo)) return;
    const TModulo& mod = console.Modulos[modulo];
    const int32_t codigoIF = mod.CodigoIF;
    // Growing moves the ControlesPainel records, which is why c is taken only after it. For the
    // same reason the click handlers below capture label pointers and not references into the
    // vector: the widgets stay where they are when the records move.
    if (QtdPaineis() < modulo + 1) paineis_.resize(static_cast<size_t>(modulo) + 1);
    ControlesPainel& c = paineis_[static_cast<size_t>(modulo)];
    const QFont base = form_.font();

    // Two nested widgets per module: the outer one is the frame, placed in the scroll area and
    // coloured as the highlight in the tile modes, and the inner one carries the labels and clips
    // them.
    c.ModuloPanelOutside = new QWidget(form_.AreaPaineis());
    c.ModuloPanelOutside->setObjectName(QStringLiteral("ModuloPanelOutside"));
    PintaFundo(c.ModuloPanelOutside, kBranco);
    c.ModuloPanel = new QWidget(c.ModuloPanelOutside);
    c.ModuloPanel->setObjectName(QStringLiteral("ModuloPanel"));
    PintaFundo(c.ModuloPanel, kBranco);
    QWidget* p = c.ModuloPanel;

    const Qt::Alignment centro = Qt::AlignCenter;
    const Qt::Alignment esquerda = Qt::AlignLeft | Qt::AlignVCenter;
    const QFont f8 = Fonte(base, 8, false);
    const QColor textoJanela = form_.palette().color(QPalette::WindowText);
    // The kinds of label of the panel.
    auto legenda = [&](const char* nome, const char* texto) {
        RotuloMirante* r = CriaRotulo(p, nome);
        r->setText(QString::fromUtf8(texto));
        r->setAlignment(centro);
        r->setFont(f8);
        Bloco(r, kPrata, textoJanela);
        return r;
    };
    auto valor = [&](const char* nome) {
        RotuloMirante* r = CriaRotulo(p, nome);
        r->setAlignment(esquerda);
        r->setFont(f8);
        Bloco(r, kBranco, textoJanela);
        return r;
    };
    auto regua = [&](const char* nome) {
        RotuloMirante* r = CriaRotulo(p, nome);
        PintaFundo(r, kPrata);
        return r;
    };
    // White on silver is also how a state not yet reported is painted, so the block looks right
    // before its first update. The order switch starts off and is set by AtualizaPainelModulo.
    auto caixa = [&](const char* nome, const char* texto, int pontos) {
        RotuloMirante* r = CriaRotulo(p, nome);
        r->setText(QString::fromUtf8(texto));
        r->setAlignment(centro);
        r->setWordWrap(true);
        r->setFont(Fonte(base, pontos, true));
        Bloco(r, kPrata, Qt::white);
        r->setProperty(kPropOrdem, false);
        return r;
    };
    auto estado = [&](const char* nome) {
        RotuloMirante* r = CriaRotulo(p, nome);
        r->setText(QStringLiteral("Fora"));
        r->setAlignment(centro);
        PintaFundo(r, kBranco);
        return r;
    };
    // Repeats the steps of CriaRotulo because the label has to be a RotuloReticencias. It is
    // returned as its base type, so that the message fields fit the member pointers of kItensLista
    // like the other labels.
    auto mensagem = [&](const char* nome) {
        auto* r = new RotuloReticencias(p);
        r->setObjectName(QString::fromLatin1(nome));
        r->SetAcao(false);
        r->setAlignment(esquerda);
        r->setFont(f8);
        Bloco(r, kBranco, textoJanela);
        return static_cast<RotuloMirante*>(r);
    };
    auto assinado = [&](const char* nome) {
        RotuloMirante* r = CriaRotulo(p, nome);
        r->setText(QStringLiteral("Assinado"));
        r->setAlignment(centro);
        r->setFont(f8);
        Bloco(r, cores::kAssinado, textoJanela);
        r->hide();
        return r;
    };
    auto mais = [&](const char* nome) {
        RotuloMirante* r = legenda(nome, "+ Mensagens");
        r->setWordWrap(true);
        return r;
    };

    // Children of the inner panel, in this order (0, 1 and 2 are fixed: name, IF code, number).
    c.ModuloNome = caixa("ModuloNome", "", 12);
    // Code -1 means that the module was met by name only, so its own name is shown; otherwise the
    // text comes from the code table and may be empty.
    c.ModuloNome->setText(codigoIF == -1 ? mod.Nome : form_.Nomes().IFParaNome(codigoIF));
    c.ModuloNumIF = CriaRotulo(p, "ModuloNumIF");
    // Never visible, but read: CliqueRefresh sends this text as the module's code.
    c.ModuloNumIF->setText(QString::number(codigoIF));
    c.ModuloNumIF->hide();
    c.ModuloNumModulo = CriaRotulo(p, "ModuloNumModulo");
    // ModuloDoRemetente turns this text back into the module number. It is written once, so a
    // panel must be dropped when the numbering of the table starts anew.
    c.ModuloNumModulo->setText(QString::number(modulo));
    c.ModuloNumModulo->hide();
    c.ModuloNomeSquare = CriaRotulo(p, "ModuloNomeSquare");
    PintaFundo(c.ModuloNomeSquare, kPrata);
    c.ModuloNomeSquare->setProperty(kPropOrdem, false);
    c.ModuloStatus = estado("ModuloStatus");
    c.ModuloDrvCom = caixa("ModuloDrvCom", "DrvCom", 10);
    c.ModuloDrvComPorta = caixa("ModuloDrvComPorta", "Porta", 10);
    c.ModuloDrvComStatus = estado("ModuloDrvComStatus");
    c.ModuloDesdeLabel = legenda("ModuloDesdeLabel", "Desde");
    c.ModuloDesdeField = valor("ModuloDesdeField");
    c.ModuloDesdeUnderline = regua("ModuloDesdeUnderline");
    c.ModuloDrvComDesdeLbl = legenda("ModuloDrvComDesdeLbl", "Desde");
    c.ModuloDrvComDesdeField = valor("ModuloDrvComDesdeField");
    c.ModuloDrvComDesdeUnderline = regua("ModuloDrvComDesdeUnderline");
    c.ModuloVersaoLabel = legenda("ModuloVersaoLabel", "Versão");
    c.ModuloVersaoField = valor("ModuloVersaoField");
    c.ModuloVersaoUnderline = regua("ModuloVersaoUnderline");
    c.ModuloDrvComVersaoLbl = legenda("ModuloDrvComVersaoLbl", "Versão");
    c.ModuloDrvComVersaoField = valor("ModuloDrvComVersaoField");
    c.ModuloDrvComVersaoUnderline = regua("ModuloDrvComVersaoUnderline");
    c.ModuloDrvComPortaLbl = legenda("ModuloDrvComPortaLbl", "Porta");
    c.ModuloDrvComPortaField = valor("ModuloDrvComPortaField");
    c.ModuloDrvComPortaField->setAlignment(centro);
    // The port value stands on a strong green or red background once a port is known, hence the
    // white text.
    PintaTexto(c.ModuloDrvComPortaField, Qt::white);
    c.ModuloDrvComPortaUnderline = regua("ModuloDrvComPortaUnderline");
    c.ModuloAssinado = assinado("ModuloAssinado");
    c.ModuloDrvComAssinado = assinado("ModuloDrvComAssinado");
    c.ModuloLogLabel = legenda("ModuloLogLabel", "Log");
    c.ModuloLogField = valor("ModuloLogField");
    c.ModuloLogUnderline = regua("ModuloLogUnderline");
    c.ModuloMaisMsgs = mais("ModuloMaisMsgs");
    c.ModuloMsgLbl = legenda("ModuloMsgLbl", "Última Mensagem");
    c.ModuloMsgField = mensagem("ModuloMsgField");
    c.ModuloMsgUnderline = regua("ModuloMsgUnderline");
    c.ModuloDrvComMaisMsgs = mais("ModuloDrvComMaisMsgs");
    c.ModuloDrvComMsgLbl = legenda("ModuloDrvComMsgLbl", "Última Mensagem");
    c.ModuloDrvComMsgField = mensagem("ModuloDrvComMsgField");
    c.ModuloDrvComMsgUnderline = regua("ModuloDrvComMsgUnderline");
    c.ModuloRefreshBtn = CriaRotulo(p, "ModuloRefreshBtn");
    c.ModuloRefreshBtn->setAlignment(centro);
    PintaFundo(c.ModuloRefreshBtn, kBranco);
    // The picture comes from the button of the details panel, so both buttons look alike; if that
    // one has no picture, this label stays blank.
    if (det_->RefreshBtn->pixmap().isNull() == false) c.ModuloRefreshBtn->setPixmap(det_->RefreshBtn->pixmap());
    c.ModuloRefreshBtn->setToolTip(QString::fromUtf8(kDicaRefresh));
    // This label has a handler of its own and no Acao property, so its click does not depend on
    // view mode or state, only on the button being visible.
    c.ModuloRefreshBtn->SetAcao(true);

    // Hints of the name block, the filler and the boxes wait for the painter to switch them on.
    for (RotuloMirante* r : {c.ModuloNome, c.ModuloNomeSquare, c.ModuloDrvCom, c.ModuloDrvComPorta})
        r->setToolTip(QString());

    // Clicks: one dispatcher per label; the painter sets the action of the mode and state.
    for (RotuloMirante* r : {c.ModuloNome, c.ModuloNomeSquare, c.ModuloDrvCom, c.ModuloDrvComPorta, c.ModuloMsgLbl,
                             c.ModuloMaisMsgs, c.ModuloDrvComMaisMsgs}) {
        DefineAcao(r, Acao::Nenhuma);
        connect(r, &RotuloMirante::clicado, this, [this, r] { Clique(r); });
    }
    for (RotuloMirante* r : {c.ModuloNome, c.ModuloNomeSquare, c.ModuloDrvCom}) {
        // mouseSolto reports each button, and MostraPainelOrdem lets only the right one through.
        // The switch is read at the moment of the release, so Compacta can turn it off without
        // touching the connection.
        connect(r, &RotuloMirante::mouseSolto, this, [this, r](Qt::MouseButton botao, QPoint ponto) {
            if (r->property(kPropOrdem).toBool()) MostraPainelOrdem(r, botao, ponto);
        });
    }
    RotuloMirante* refresh = c.ModuloRefreshBtn;
    connect(refresh, &RotuloMirante::clicado, this, [this, refresh] { CliqueRefresh(refresh); });

    // A widget added to a parent already on screen stays hidden until it is shown. The labels
    // appear with the panel, apart from those hidden explicitly above.
    c.ModuloPanel->show();
    c.ModuloPanelOutside->show();
}

void TDesignGraficoModulos::FreePaineisModulos()
{
    // A panel may be the sender of the click being handled: a click can open a modal box, and the
    // conversation's hand-overs run in the box's loop, where the server may be found gone. The
    // panels are hidden and dropped at once and freed later (LiberaPaineisAntigos).
    if (paineis_.empty()) return;
    for (ControlesPainel& c : paineis_) {
        if (c.ModuloPanelOutside == nullptr) continue;
        c.ModuloPanelOutside->hide();
        antigos_.emplace_back(c.ModuloPanelOutside);
    }
    // From here on TemPainel answers false for every module, so a late repaint or highlight with
    // an old number does nothing.
    paineis_.clear();
    QWidget* area = form_.AreaPaineis();
    // The scroll range follows the height of this area. Without the reset the box could still be
    // scrolled over the place of the dropped panels.
    area->resize(area->width(), 0);
    LiberaPaineisAntigos();
}

void TDesignGraficoModulos::LiberaPaineisAntigos()
{
    // deleteLater inside a nested loop (a modal box) frees as soon as control is back in that
    // loop, while the click that opened the box may still be running on a panel's control: the
    // panels wait until the thread is back in its main loop.
    if (QThread::currentThread()->loopLevel() > 1) {
        // One pending timer is enough: when it fires it takes everything gathered in antigos_ by
        // then, and if a nested loop is still running it schedules the next attempt.
        if (!liberacaoAgendada_) {
            liberacaoAgendada_ = true;
            QTimer::singleShot(kEsperaLiberacaoMs, this, [this] {
                // Must be cleared before the call, which otherwise could not start another timer
                // and would leave the panels waiting.
                liberacaoAgendada_ = false;
                LiberaPaineisAntigos();
            });
        }
        return;
    }
    // A widget may have been deleted meanwhile together with its parent; its QPointer is null
    // then.
    for (const QPointer<QWidget>& p : antigos_)
        if (p) p->deleteLater();
    antigos_.clear();
}

// ---------------------------------------------------------------------------------------------
// Layout

void TDesignGraficoModulos::AjustaAreaRolagem()
{
    QWidget* area = form_.AreaPaineis();
    int fundo = 0;
    const ConsoleMirante& console = form_.Console();
    for (int m = 0; m < QtdPaineis(); ++m) {
        // Panels without a display position have not been placed, so their geometry must not
        // count.
        if (!TemPainel(m) || !console.Modulos.Valido(m) || console.Modulos[m].Posicao < 0) continue;
        // QRect::bottom() is top + height - 1, hence the + 1: a panel at 104 with height 80 ends
        // at 184. Taking the largest value also suits the tiles, where several panels share a row.
        fundo = std::max(fundo, paineis_[static_cast<size_t>(m)].ModuloPanelOutside->geometry().bottom() + 1);
    }
    if (area->height() != fundo) area->resize(area->width(), fundo);
}

void TDesignGraficoModulos::PosicionaPainelModulo(int modulo)
{
    ConsoleMirante& console = form_.Console();
    const uint8_t modo = console.ModoVisualizacao;
    // The mode is tested first because it indexes tables of three and five entries below.
    if (modo > kModoUltraCompacta || !TemPainel(modulo) || !console.Modulos.Valido(modulo)) return;
    const TModulo& mod = console.Modulos[modulo];
    const int p = mod.Posicao;
    // A new module has position -1 until the form puts it in the display order.
    if (p < 0) return;
    ControlesPainel& c = paineis_[static_cast<size_t>(modulo)];
    const bool drv = mod.TemDrvCom != 0;
    const bool lista = modo <= kModoCompacta;
    const QFont base = form_.font();

    // The frame.
    if (lista) {
        int topo = 0;
        // In the lists the heights differ with and without a DrvCom, so a panel starts where the
        // one before it ends. Positions therefore have to be laid out in ascending order, and a
        // change of one panel's height or place makes the tops of all later ones stale. For
        // position 0 the answer is ignored and the top stays 0.
        const int anterior = console.ModuloNaPosicao(p - 1);
        if (p > 0 && TemPainel(anterior)) {
            const QRect r = paineis_[static_cast<size_t>(anterior)].ModuloPanelOutside->geometry();
            topo = r.top() + r.height();
        }
        // The frame is higher than the inner panel by the margin on both sides: 104 - 98 = 2 * 3
        // in Estendida, 58 - 50 = 2 * 4 in Compacta. The widths follow the same rule, 1190 + 6 =
        // 1196 and 1190 + 8 = 1198. A change of one value needs its counterpart changed too.
        static const int kAlturaCom[3] = {104, 80, 58};
        static const int kAlturaSem[3] = {56, 56, 58};
        static const int kInternoCom[3] = {98, 74, 50};
        const int margem = modo == kModoCompacta ? 4 : 3;
        c.ModuloPanelOutside->setGeometry(0, topo, modo == kModoCompacta ? 1198 : 1196,
                                          drv ? kAlturaCom[modo] : kAlturaSem[modo]);
        c.ModuloPanel->setGeometry(margem, margem, 1190, drv ? kInternoCom[modo] : 50);
    } else {
        const Ladrilho& t = modo == kModoSuperCompacta ? kSuperCompacta : kUltraCompacta;
        // Tiles have one size, so the place follows from the position alone: position 25 in Super
        // Compacta is column 25 % 11 = 3 of row 25 / 11 = 2, at x = 8 + 108 * 3 = 332 and y = 135
        // * 2 = 270.
        const int coluna = p % t.porLinha, linha = p / t.porLinha;
        c.ModuloPanelOutside->setGeometry(t.margemEsquerda + t.largura * coluna, t.altura * linha, t.largura, t.altura);
        c.ModuloPanel->setGeometry(t.interno.Rect());
    }

    // The controls.
    if (lista) {
        // This also undoes the tile bounds and gives the underlines their full width again, so the
        // panel has to be painted afterwards to fit the underlines to their texts.
        for (const ItemLista& it : kItensLista) (c.*it.controle)->setGeometry(it.modo[modo].Rect());
        // Without a DrvCom the filler below is hidden and the inner panel is 50 pixels high, so
        // the name block takes the full height instead of 49.
        if (!drv && modo != kModoCompacta) c.ModuloNome->resize(96, 50);
        c.ModuloMaisMsgs->setText(QStringLiteral("+ Mensagens"));
    } else {
        const Ladrilho& t = modo == kModoSuperCompacta ? kSuperCompacta : kUltraCompacta;
        // In Super Compacta the name block is 49 high above the DrvCom box, or 98 when there is no
        // box and it reaches down to the message caption.
        c.ModuloNome->setGeometry(t.nome.x, t.nome.y, t.nome.w, drv ? t.nome.h : t.alturaNomeSemDrvCom);
        c.ModuloNomeSquare->setGeometry(t.filler.x, drv ? t.filler.y : t.topoFillerSemDrvCom, t.filler.w, t.filler.h);
        c.ModuloDrvCom->setGeometry(t.drvCom.Rect());
        c.ModuloDrvComPorta->setGeometry(t.porta.Rect());
        // The port box ends at 75 + 24 = 99 while the message caption starts at 98; raised, the
        // port box wins the shared row of pixels. raise() also moves a widget to the end of its
        // parent's child list, so it must not be used on the first three labels, whose places the
        // click handlers rely on.
        c.ModuloDrvComPorta->raise();
        c.ModuloMsgLbl->setGeometry(t.msgLbl.Rect());
    }

    // The fonts.
    static const int kPontosDrvCom[5] = {10, 10, 8, 10, 5};
    // This is the size asked for, not always the size seen: when painting, the label goes down to
    // a smaller one if the name does not fit its block.
    c.ModuloNome->setFont(Fonte(base, modo == kModoUltraCompacta ? 8 : 12, true));
    c.ModuloDrvCom->setFont(Fonte(base, kPontosDrvCom[modo], true));
    if (!lista) c.ModuloDrvComPorta->setFont(Fonte(base, modo == kModoUltraCompacta ? 5 : 10, true));
    c.ModuloMsgLbl->setFont(Fonte(base, modo == kModoUltraCompacta ? 5 : 8, false));
    c.ModuloMsgLbl->setAlignment(modo == kModoUltraCompacta ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);

    // The visibility.
    const TabelasNomes& nomes = form_.Nomes();
    const bool auxiliar = nomes.EhNomeAuxiliar(mod.Nome);
    c.ModuloNome->show();
    c.ModuloMsgLbl->show();
    // Decides by view mode only. AtualizaPainelModulo runs later and hides the status again when
    // the module's state has not been reported.
    for (QWidget* w : {c.ModuloStatus, c.ModuloDesdeLabel, c.ModuloDesdeField, c.ModuloDesdeUnderline,
                       c.ModuloVersaoLabel, c.ModuloVersaoField, c.ModuloVersaoUnderline, c.ModuloMsgField,
                       c.ModuloMsgUnderline, c.ModuloMaisMsgs})
        w->setVisible(lista);
    // Auxiliary modules have no log row in the lists, even if a log kind was recorded for them.
    for (QWidget* w : {c.ModuloLogLabel, c.ModuloLogField, c.ModuloLogUnderline}) w->setVisible(lista && !auxiliar);
    c.ModuloRefreshBtn->setVisible(lista && !EhNomeSemRefresh(mod.Nome, nomes));
    // Only the hiding is done here; in the lists AtualizaPainelModulo shows the signed marks,
    // since they depend on the record and not on the mode.
    if (!lista) {
        c.ModuloAssinado->hide();
        c.ModuloDrvComAssinado->hide();
    }
    c.ModuloNomeSquare->setVisible(drv);
    c.ModuloDrvCom->setVisible(drv);
    // The port box belongs to the tiles. The lists show the port with a caption, a field and an
    // underline instead, which are switched just below.
    c.ModuloDrvComPorta->setVisible(!lista && drv);
    for (QWidget* w : {c.ModuloDrvComStatus, c.ModuloDrvComDesdeLbl, c.ModuloDrvComDesdeField,
                       c.ModuloDrvComDesdeUnderline, c.ModuloDrvComVersaoLbl, c.ModuloDrvComVersaoField,
                       c.ModuloDrvComVersaoUnderline, c.ModuloDrvComPortaLbl, c.ModuloDrvComPortaField,
                       c.ModuloDrvComPortaUnderline})
        w->setVisible(lista && drv);
    for (QWidget* w : {c.ModuloDrvComMsgLbl, c.ModuloDrvComMsgField, c.ModuloDrvComMsgUnderline,
                       c.ModuloDrvComMaisMsgs})
        w->setVisible(modo == kModoEstendida && drv);
    c.ModuloNumIF->hide();
    c.ModuloNumModulo->hide();

    // Comes last because it reads the frame geometry set above.
    AjustaAreaRolagem();
}

// ---------------------------------------------------------------------------------------------
// Painting

void TDesignGraficoModulos::PintaMensagensModo0(ControlesPainel& c, const TModulo& mod)
{
    // Estendida has a row for each of the two sides, so it reads the separate lists of the module
    // and its DrvCom, while the other modes read MsgsTodas.
    if (TemLinha(mod.MsgsModulo)) {
        PintaFundo(c.ModuloMsgLbl, kAzulClaro);
        c.ModuloMsgLbl->setText(QStringLiteral("Última Mensagem (") + QString::number(mod.MsgsModulo.Qtd) +
                                QStringLiteral("):"));
        DefineAcao(c.ModuloMsgLbl, Acao::Nenhuma);
        PintaFundo(c.ModuloMaisMsgs, kAzulClaro);
        PintaFundo(c.ModuloMsgUnderline, kAzulClaro);
        DefineAcao(c.ModuloMaisMsgs, Acao::MaisMsgsModulo);
        c.ModuloMaisMsgs->show();
        RegraMensagem(c.ModuloMsgField, mod.MsgsModulo.Ultima(), false);
    } else {
        // The other modes show all of the module's lines on this row: a module that has heard
        // only from its DrvCom must not keep the DrvCom's line (or its count) as its own here.
        c.ModuloMsgLbl->setText(QStringLiteral("Última Mensagem"));
        DefineAcao(c.ModuloMsgLbl, Acao::Nenhuma);
        for (QWidget* w : {static_cast<QWidget*>(c.ModuloMsgLbl), static_cast<QWidget*>(c.ModuloMaisMsgs),
                           static_cast<QWidget*>(c.ModuloMsgUnderline)})
            PintaFundo(w, kPrata);
        DefineAcao(c.ModuloMaisMsgs, Acao::Nenhuma);
        c.ModuloMsgField->clear();
        c.ModuloMsgField->setToolTip(QString());
    }
    // There is no branch for an empty list: the field of this row is written only here, so no text
    // from another mode can be left in it.
    if (TemLinha(mod.MsgsDrvCom)) {
        PintaFundo(c.ModuloDrvComMsgLbl, kAzulClaro);
        c.ModuloDrvComMsgLbl->setText(QStringLiteral("Última Mensagem (") + QString::number(mod.MsgsDrvCom.Qtd) +
                                      QStringLiteral("):"));
        PintaFundo(c.ModuloDrvComMaisMsgs, kAzulClaro);
        PintaFundo(c.ModuloDrvComMsgUnderline, kAzulClaro);
        DefineAcao(c.ModuloDrvComMaisMsgs, Acao::MaisMsgsDrvCom);
        // A module without a DrvCom keeps the DrvCom's line hidden, whatever a line reported.
        if (mod.TemDrvCom) c.ModuloDrvComMaisMsgs->show();
        RegraMensagem(c.ModuloDrvComMsgField, mod.MsgsDrvCom.Ultima(), false);
    }
}

void TDesignGraficoModulos::PintaMensagensTodas(ControlesPainel& c, const TModulo& mod, bool compacta)
{
    // With no line at all the row keeps its present look, which for a new panel is silver and
    // empty.
    if (!TemLinha(mod.MsgsTodas)) return;
    PintaFundo(c.ModuloMsgLbl, kAzulClaro);
    c.ModuloMsgLbl->setText(QStringLiteral("Última Mensagem (") + QString::number(mod.MsgsTodas.Qtd) +
                            QStringLiteral("):"));
    DefineAcao(c.ModuloMsgLbl, Acao::Nenhuma);
    PintaFundo(c.ModuloMaisMsgs, kAzulClaro);
    PintaFundo(c.ModuloMsgUnderline, kAzulClaro);
    DefineAcao(c.ModuloMaisMsgs, Acao::MaisMsgsModulo);
    // In Compacta the fit is measured on the short text and the hint shows that; Padrao measures
    // and shows the whole line.
    RegraMensagem(c.ModuloMsgField, mod.MsgsTodas.Ultima(), compacta);
}

void TDesignGraficoModulos::AtualizaPainelModulo(int modulo)
{
    ConsoleMirante& console = form_.Console();
    if (!TemPainel(modulo) || !console.Modulos.Valido(modulo)) return;
    ControlesPainel& c = paineis_[static_cast<size_t>(modulo)];
    const TModulo& mod = console.Modulos[modulo];
    const uint8_t modo = console.ModoVisualizacao;
    const bool drv = mod.TemDrvCom != 0;

    // 1. The two sides by state.
    switch (mod.EstadoModulo) {
    case kEstadoNoAr:
    case kEstadoFora: {
        // The name block and its filler are painted alike, so that together they look like one
        // L-shaped block around the DrvCom box.
        const bool noAr = mod.EstadoModulo == kEstadoNoAr;
        Bloco(c.ModuloNome, noAr ? kVerdeForte : kVermelhoForte, Qt::white);
        Bloco(c.ModuloNomeSquare, noAr ? kVerdeForte : kVermelhoForte, Qt::white);
        c.ModuloStatus->setText(noAr ? QStringLiteral("No Ar") : QStringLiteral("Fora"));
        PintaFundo(c.ModuloStatus, noAr ? kVerdeClaro : kVermelhoClaro);
        c.ModuloStatus->show();
        break;
    }
    case kEstadoNaoInformado:
        Bloco(c.ModuloNome, kPrata, Qt::white);
        Bloco(c.ModuloNomeSquare, kPrata, Qt::white);
        DefineAcao(c.ModuloNome, Acao::Nenhuma);
        DefineAcao(c.ModuloNomeSquare, Acao::Nenhuma);
        c.ModuloStatus->hide();
        break;
    // A value outside the handled states leaves the colours and the status of the last painting.
    default:
        break;
    }
    switch (mod.EstadoDrvCom) {
    case kEstadoAtivoRoteador:
    case kEstadoNoAr:
    case kEstadoFora: {
        // A DrvCom counts as on the air with or without an active router; the difference shows
        // only in the colour of the port.
        const bool noAr = mod.EstadoDrvCom != kEstadoFora;
        Bloco(c.ModuloDrvCom, noAr ? kVerdeForte : kVermelhoForte, Qt::white);
        c.ModuloDrvComStatus->setText(noAr ? QStringLiteral("No Ar") : QStringLiteral("Fora"));
        PintaFundo(c.ModuloDrvComStatus, noAr ? kVerdeClaro : kVermelhoClaro);
        // The DrvCom's state shows only on a panel that has a DrvCom line.
        c.ModuloDrvComStatus->setVisible(drv);
        break;
    }
    case kEstadoNaoInformado:
        Bloco(c.ModuloDrvCom, kPrata, Qt::white);
        DefineAcao(c.ModuloDrvCom, Acao::Nenhuma);
        c.ModuloDrvComStatus->hide();
        break;
    default:
        break;
    }

    // 2. A right click on the name block, the filler or the DrvCom box opens the order panel.
    DefineOrdem(c.ModuloNome, true);
    DefineOrdem(c.ModuloNomeSquare, true);
    DefineOrdem(c.ModuloDrvCom, true);

    // 3. Fields with their underlines.
    RegraSublinhado(c.ModuloVersaoLabel, c.ModuloVersaoField, c.ModuloVersaoUnderline, mod.VersaoModulo,
                    c.ModuloVersaoField->width());
    // The field's own width is the widest an underline gets, and it equals the underline's width
    // in the bounds table, so a long value simply keeps the full line.
    RegraSublinhado(c.ModuloDesdeLabel, c.ModuloDesdeField, c.ModuloDesdeUnderline, mod.DesdeModulo,
                    c.ModuloDesdeField->width());
    RegraSublinhado(c.ModuloDrvComDesdeLbl, c.ModuloDrvComDesdeField, c.ModuloDrvComDesdeUnderline, mod.DesdeDrvCom,
                    c.ModuloDrvComDesdeField->width());
    RegraSublinhado(c.ModuloDrvComVersaoLbl, c.ModuloDrvComVersaoField, c.ModuloDrvComVersaoUnderline,
                    mod.VersaoDrvCom, c.ModuloDrvComVersaoField->width());
    RegraSublinhado(c.ModuloLogLabel, c.ModuloLogField, c.ModuloLogUnderline, mod.TipoLog, c.ModuloLogField->width());

    // 4. The port: green while the driver's router is active, red otherwise.
    PintaFundo(c.ModuloDrvComPortaField, kBranco);
    // With no port known, the field was just set back to white and its text is emptied below,
    // while caption, underline and tile box are not repainted.
    if (!mod.PortaDrvCom.isEmpty()) {
        const QColor cor = mod.EstadoDrvCom == kEstadoAtivoRoteador ? kVerdeForte : kVermelhoForte;
        PintaFundo(c.ModuloDrvComPortaLbl, kPessego);
        PintaFundo(c.ModuloDrvComPortaUnderline, kPessego);
        PintaFundo(c.ModuloDrvComPortaField, cor);
        Bloco(c.ModuloDrvComPorta, cor, Qt::white);
    }
    c.ModuloDrvComPortaField->setText(mod.PortaDrvCom);

    // 5. Signed builds.
    c.ModuloAssinado->setVisible(mod.AssinadoModulo != 0);
    // Shown here whatever the view mode; the tile branch below hides both marks again, which is
    // why the mode is handled last.
    c.ModuloDrvComAssinado->setVisible(mod.AssinadoDrvCom != 0 && drv);

    // 6. By view mode.
    switch (modo) {
    case kModoEstendida:
    case kModoPadrao:
    case kModoCompacta:
        for (RotuloMirante* r : {c.ModuloNome, c.ModuloNomeSquare, c.ModuloDrvCom, c.ModuloDrvComPorta, c.ModuloMsgLbl})
            DefineAcao(r, Acao::Nenhuma);
        if (modo == kModoEstendida) {
            PintaMensagensModo0(c, mod);
        } else {
            PintaMensagensTodas(c, mod, modo == kModoCompacta);
            // Compacta puts everything on one short row. The switches set in step 2 are taken back
            // here, so this has to come after them.
            if (modo == kModoCompacta) {
                // Only the name block opens the order panel in Compacta.
                DefineOrdem(c.ModuloNomeSquare, false);
                DefineOrdem(c.ModuloDrvCom, false);
            }
        }
        break;
    case kModoSuperCompacta:
    case kModoUltraCompacta:
        // Steps 1 and 5 may just have shown some of these labels, which have no place in a tile.
        for (QWidget* w : {c.ModuloAssinado, c.ModuloLogLabel, c.ModuloLogField, c.ModuloLogUnderline,
                           c.ModuloDrvComAssinado, c.ModuloDrvComStatus, c.ModuloStatus})
            w->hide();
        // Replaces the actions switched off in step 1, so a tile opens its details in any state,
        // including a state not yet reported.
        for (RotuloMirante* r : {c.ModuloDrvCom, c.ModuloNome, c.ModuloNomeSquare, c.ModuloDrvComPorta})
            DefineAcao(r, Acao::Modulo);
        // The Super Compacta box has room for the caption, "Porta " and the number; in Ultra
        // Compacta the number stands alone, and without a port the box is empty.
        c.ModuloDrvComPorta->setText(modo == kModoSuperCompacta ? QStringLiteral("Porta ") + mod.PortaDrvCom
                                                                : mod.PortaDrvCom);
        if (TemLinha(mod.MsgsTodas)) {
            PintaFundo(c.ModuloMsgLbl, kAzulClaro);
            c.ModuloMsgLbl->setText(QString::number(mod.MsgsTodas.Qtd) + QStringLiteral(" Mensagens"));
            DefineAcao(c.ModuloMsgLbl, Acao::Modulo);
        }
        // Step 1 has just given the tile its strong colours. If its module is the one in the
        // details panel, this call makes them light again and refreshes the panel with the new
        // data. It does not lead back here, as MostraDetalhesModulo only changes colours on the
        // tiles.
        if (!console.OrdemExibicao.empty() && modulo == moduloDetalhado_) MostraDetalhesModulo(modulo);
        break;
    default:
        break;
    }
}

// Calls f for the coloured blocks of a panel. The second argument is a widget that takes on the
// colour of the first, or null: the filler follows the name block and is not examined itself.
template <typename F>
void TDesignGraficoModulos::ParaBlocos(int modulo, F&& f)
{
    if (!TemPainel(modulo)) return;
    ControlesPainel& c = paineis_[static_cast<size_t>(modulo)];
    f(c.ModuloNome, c.ModuloNomeSquare);
    f(c.ModuloDrvCom, nullptr);
    f(c.ModuloDrvComPorta, nullptr);
}

// Turns strong shades into light ones with black text. Blocks that are silver or already light are
// left alone, so a repeated call changes nothing.
void TDesignGraficoModulos::CoresSuaves(int modulo)
{
    ParaBlocos(modulo, [](QWidget* bloco, QWidget* junto) {
        QColor cor;
        if (MesmaCor(bloco, kVerdeForte))
            cor = kVerdeClaro;
        else if (MesmaCor(bloco, kVermelhoForte))
            cor = kVermelhoClaro;
        else
            return;
        Bloco(bloco, cor, Qt::black);
        if (junto) Bloco(junto, cor, Qt::black);
    });
}

// The way back from CoresSuaves: light shades become strong again and the text white. As the old
// colour decides, the state in the module's record is not consulted.
void TDesignGraficoModulos::CoresFortes(int modulo)
{
    ParaBlocos(modulo, [](QWidget* bloco, QWidget* junto) {
        QColor cor;
        if (MesmaCor(bloco, kVerdeClaro))
            cor = kVerdeForte;
        else if (MesmaCor(bloco, kVermelhoClaro))
            cor = kVermelhoForte;
        else
            return;
        Bloco(bloco, cor, Qt::white);
        if (junto) Bloco(junto, cor, Qt::white);
    });
}

void TDesignGraficoModulos::CoresFortesTodos()
{
    // Counts by the module table; numbers that have no panel yet are skipped in ParaBlocos.
    const int n = form_.Console().Modulos.Tamanho();
    for (int m = 0; m < n; ++m) CoresFortes(m);
}

void TDesignGraficoModulos::LimpaDestaquesPaineis()
{
    // Clears all three places that can carry a highlight, whatever the current mode: hidden fields
    // keep theirs for the next change of mode and would bring an old mark back.
    for (ControlesPainel& c : paineis_) {
        if (c.ModuloPanel == nullptr) continue;
        PintaFundo(c.ModuloMsgField, kBranco);
        PintaFundo(c.ModuloDrvComMsgField, kBranco);
        PintaFundo(c.ModuloPanelOutside, kBranco);
    }
}

void TDesignGraficoModulos::DestacaMensagemModulo(int modulo, bool drvcom)
{
    if (!TemPainel(modulo)) return;
    ControlesPainel& c = paineis_[static_cast<size_t>(modulo)];
    switch (form_.Console().ModoVisualizacao) {
    case kModoEstendida:
        PintaFundo(drvcom ? c.ModuloDrvComMsgField : c.ModuloMsgField, kDestaque);
        break;
    case kModoPadrao:
    case kModoCompacta:
        // These modes have a single message row for both sides, so a line of the DrvCom is marked
        // there as well.
        PintaFundo(c.ModuloMsgField, kDestaque);
        break;
    case kModoSuperCompacta:
    case kModoUltraCompacta:
        PintaFundo(c.ModuloPanelOutside, kDestaque);
        // The field is not visible in a tile, but its colour records which side the newest line
        // came from. RedesenhaConsole reads it to put the mark in the right place when the mode
        // changes.
        PintaFundo(drvcom ? c.ModuloDrvComMsgField : c.ModuloMsgField, kDestaque);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Details panel

void TDesignGraficoModulos::MostraDetalhesModulo(int modulo)
{
    ConsoleMirante& console = form_.Console();
    if (!console.Modulos.Valido(modulo)) return;
    const TModulo& mod = console.Modulos[modulo];
    Detalhes& d = *det_;
    const TabelasNomes& nomes = form_.Nomes();

    // 1. Only the detailed module's tile shows light colours.
    CoresFortesTodos();
    // Remembered so that AtualizaPainelModulo knows which module's changes have to reach this
    // panel. The tiles were all made strong before, so the tile shown until now does not stay
    // light next to the new one.
    moduloDetalhado_ = modulo;
    CoresSuaves(modulo);

    // 2 and 3.
    d.NumIF->setText(QString::number(mod.CodigoIF));
    // The "+ Mensagens" button of this panel finds its module through this text, so it must change
    // with each module shown.
    d.NumModulo->setText(QString::number(modulo));
    d.RefreshBtn->setVisible(!EhNomeSemRefresh(mod.Nome, nomes));

    // 4. With or without the DrvCom row.
    const bool drv = mod.TemDrvCom != 0;
    d.Panel->move(d.Panel->x(), drv ? 0 : 12);
    d.Nome->resize(d.Nome->width(), drv ? 49 : 50);
    for (QWidget* w : {d.NomeSquare, d.DrvCom, d.DrvComStatus, d.DrvComDesdeLbl, d.DrvComDesdeField,
                       d.DrvComDesdeUnderline, d.DrvComVersaoLbl, d.DrvComVersaoField, d.DrvComVersaoUnderline,
                       d.DrvComPortaLbl, d.DrvComPortaField, d.DrvComPortaUnderline, d.DrvComAssinado})
        w->setVisible(drv);

    // 5. The module's side.
    auto silencia = [](QLabel* legenda, QLabel* valor, QLabel* regua) {
        // Clears text and colours but not the width of the underline, which campo resets
        // separately.
        PintaFundo(legenda, kPrata);
        PintaFundo(regua, kPrata);
        valor->clear();
    };
    switch (mod.EstadoModulo) {
    case kEstadoNoAr:
    case kEstadoFora: {
        const bool noAr = mod.EstadoModulo == kEstadoNoAr;
        Bloco(d.Nome, noAr ? kVerdeForte : kVermelhoForte, Qt::white);
        PintaFundo(d.NomeSquare, noAr ? kVerdeForte : kVermelhoForte);
        d.Status->setText(noAr ? QStringLiteral("No Ar") : QStringLiteral("Fora"));
        PintaFundo(d.Status, noAr ? kVerdeClaro : kVermelhoClaro);
        d.Status->show();
        break;
    }
    case kEstadoNaoInformado:
        Bloco(d.Nome, kPrata, Qt::white);
        PintaFundo(d.NomeSquare, kPrata);
        d.Status->hide();
        // Not final: campo runs further down and fills a field again if the record still holds a
        // value for it, even when the state is unknown.
        silencia(d.DesdeLabel, d.DesdeField, d.DesdeUnderline);
        silencia(d.VersaoLabel, d.VersaoField, d.VersaoUnderline);
        silencia(d.LogLabel, d.LogField, d.LogUnderline);
        break;
    default:
        break;
    }

    // 6. The driver's side.
    switch (mod.EstadoDrvCom) {
    case kEstadoAtivoRoteador:
    case kEstadoNoAr:
    case kEstadoFora: {
        const bool noAr = mod.EstadoDrvCom != kEstadoFora;
        Bloco(d.DrvCom, noAr ? kVerdeForte : kVermelhoForte, Qt::white);
        d.DrvComStatus->setText(noAr ? QStringLiteral("No Ar") : QStringLiteral("Fora"));
        PintaFundo(d.DrvComStatus, noAr ? kVerdeClaro : kVermelhoClaro);
        // A state can be on record for a module without a DrvCom; its row stays hidden all the
        // same.
        d.DrvComStatus->setVisible(drv);
        d.DrvCom->setCursor(Qt::PointingHandCursor);
        break;
    }
    case kEstadoNaoInformado:
        Bloco(d.DrvCom, kPrata, Qt::white);
        d.DrvComStatus->hide();
        d.DrvCom->setCursor(Qt::ArrowCursor);
        silencia(d.DrvComDesdeLbl, d.DrvComDesdeField, d.DrvComDesdeUnderline);
        silencia(d.DrvComVersaoLbl, d.DrvComVersaoField, d.DrvComVersaoUnderline);
        silencia(d.DrvComPortaLbl, d.DrvComPortaField, d.DrvComPortaUnderline);
        break;
    default:
        break;
    }

    // 7.
    d.Nome->setText(mod.Nome);

    // 8. Version and since-times: an unknown value shows silver and empty.
    auto campo = [&](QLabel* legenda, QLabel* valor, QLabel* regua, const QString& v, int largura) {
        // The panel is shared, so an unknown value has to erase what the previous module left. The
        // underline, perhaps narrowed to that module's text, returns to the width it was built
        // with.
        if (v.isEmpty()) {
            silencia(legenda, valor, regua);
            regua->resize(largura, regua->height());
        } else {
            RegraSublinhado(legenda, valor, regua, v, largura);
        }
    };
    campo(d.VersaoLabel, d.VersaoField, d.VersaoUnderline, mod.VersaoModulo, d.larguraVersao);
    campo(d.DesdeLabel, d.DesdeField, d.DesdeUnderline, mod.DesdeModulo, d.larguraDesde);
    campo(d.DrvComDesdeLbl, d.DrvComDesdeField, d.DrvComDesdeUnderline, mod.DesdeDrvCom, d.larguraDrvDesde);
    campo(d.DrvComVersaoLbl, d.DrvComVersaoField, d.DrvComVersaoUnderline, mod.VersaoDrvCom, d.larguraDrvVersao);

    // 9. Log kind: hidden when unknown for an auxiliary module.
    campo(d.LogLabel, d.LogField, d.LogUnderline, mod.TipoLog, d.larguraLog);
    // An auxiliary module whose log kind is known still shows caption and underline. In the hidden
    // case the field needs no hiding, as campo has emptied it.
    const bool semLog = mod.TipoLog.isEmpty() && nomes.EhNomeAuxiliar(mod.Nome);
    d.LogLabel->setVisible(!semLog);
    d.LogUnderline->setVisible(!semLog);

    // 10. Port.
    d.DrvComPortaField->setText(mod.PortaDrvCom);
    d.DrvComPortaField->setAlignment(Qt::AlignCenter);
    d.DrvComPortaUnderline->resize(d.larguraPorta, d.DrvComPortaUnderline->height());
    if (!mod.PortaDrvCom.isEmpty()) {
        // The same rule as on the module's own panel: green needs an active router, and a DrvCom
        // merely on the air is shown in red.
        PintaFundo(d.DrvComPortaField, mod.EstadoDrvCom == kEstadoAtivoRoteador ? kVerdeForte : kVermelhoForte);
        PintaFundo(d.DrvComPortaLbl, kPessego);
        PintaFundo(d.DrvComPortaUnderline, kPessego);
    } else {
        PintaFundo(d.DrvComPortaLbl, kPrata);
        PintaFundo(d.DrvComPortaUnderline, kPrata);
        PintaFundo(d.DrvComPortaField, kBranco);
    }

    // 11.
    d.Assinado->setVisible(mod.AssinadoModulo != 0);
    d.DrvComAssinado->setVisible(mod.AssinadoDrvCom != 0 && drv);

    // 12 and 13. The newest of all the module's lines. A module without lines shows none (the
    // panel is reused: the previous module's line must not stay on it).
    if (!TemLinha(mod.MsgsTodas)) {
        for (QWidget* w : {static_cast<QWidget*>(d.MsgLbl), static_cast<QWidget*>(d.MaisMsgs),
                           static_cast<QWidget*>(d.MsgUnderline)})
            PintaFundo(w, kPrata);
        d.MaisMsgs->SetAcao(false);
        d.MsgField->clear();
        d.MsgField->setToolTip(QString());
        return;
    }
    PintaFundo(d.MsgLbl, kAzulClaro);
    PintaFundo(d.MaisMsgs, kAzulClaro);
    PintaFundo(d.MsgUnderline, kAzulClaro);
    d.MaisMsgs->SetAcao(true);
    const QString& linha = mod.MsgsTodas.Ultima();
    // Without a panel the limit is 0, so a line that has any width gets the hint.
    const int larguraPainel = TemPainel(modulo) ? paineis_[static_cast<size_t>(modulo)].ModuloMsgField->width() : 0;
    if (d.MsgField->fontMetrics().horizontalAdvance(linha) > larguraPainel)
        d.MsgField->setToolTip(DicaTextoSimples(linha));
    else
        d.MsgField->setToolTip(QString());
    d.MsgField->setText(QStringLiteral("  ") + LinhaSemData(linha));
}

// ---------------------------------------------------------------------------------------------
// Clicks

int TDesignGraficoModulos::ModuloDoRemetente(QWidget* sender) const
{
    QWidget* pai = sender ? sender->parentWidget() : nullptr;
    if (pai == nullptr) return -1;
    const QObjectList& filhos = pai->children();
    // Children keep the order of their creation: name, code and number come first, and index 2 is
    // the number. Creating another child before them, or raising or lowering one of them, would
    // make clicks find the wrong label.
    if (filhos.size() < 3) return -1;
    const auto* rotulo = qobject_cast<const QLabel*>(filhos.at(2));
    if (rotulo == nullptr) return -1;
    bool ok = false;
    const int m = rotulo->text().toInt(&ok);
    // The number is checked against the table as it is now, because a click can come from a panel
    // whose module is gone. Callers take -1 as a reason to do nothing.
    return ok && form_.Console().Modulos.Valido(m) ? m : -1;
}

void TDesignGraficoModulos::CliqueModulo(QWidget* sender)
{
    const int m = ModuloDoRemetente(sender);
    if (m != -1) MostraDetalhesModulo(m);
}

void TDesignGraficoModulos::CliqueMaisMsgsModulo(QWidget* sender)
{
    const int m = ModuloDoRemetente(sender);
    if (m == -1) return;
    const TModulo& mod = form_.Console().Modulos[m];
    const QString titulo = QStringLiteral("Mensagens ") + mod.Nome;
    // The list has to match the row that was clicked: Estendida shows the module's own lines with
    // their count, while the other modes and the details panel show those of both sides.
    if (form_.Console().ModoVisualizacao == kModoEstendida) {
        // Buffers of 50 and of 100 lines are different types. Copied into a string list, with the
        // last index and the count passed along, they can go to the same window method.
        QStringList vagas;
        for (const QString& s : mod.MsgsModulo.Slots) vagas.append(s);
        MostraMaisMensagens(titulo, vagas, mod.MsgsModulo.kUltimoIndice, mod.MsgsModulo.Qtd);
    } else {
        QStringList vagas;
        for (const QString& s : mod.MsgsTodas.Slots) vagas.append(s);
        MostraMaisMensagens(titulo, vagas, mod.MsgsTodas.kUltimoIndice, mod.MsgsTodas.Qtd);
    }
}

void TDesignGraficoModulos::CliqueMaisMsgsDrvCom(QWidget* sender)
{
    const int m = ModuloDoRemetente(sender);
    if (m == -1) return;
    const TModulo& mod = form_.Console().Modulos[m];
    QStringList vagas;
    for (const QString& s : mod.MsgsDrvCom.Slots) vagas.append(s);
    MostraMaisMensagens(QStringLiteral("Mensagens ") + mod.Nome + QStringLiteral(" DrvCom"), vagas,
                        mod.MsgsDrvCom.kUltimoIndice, mod.MsgsDrvCom.Qtd);
}

void TDesignGraficoModulos::CliqueRefresh(QWidget* sender)
{
    QWidget* pai = sender ? sender->parentWidget() : nullptr;
    // Name and code are children 0 and 1 of the panel. The texts are sent as displayed, without
    // asking the module table, so a handler gets "-1" as the code of a module known by name only.
    if (pai == nullptr || pai->children().size() < 2) return;
    const auto* nome = qobject_cast<const QLabel*>(pai->children().at(0));
    const auto* codigo = qobject_cast<const QLabel*>(pai->children().at(1));
    if (nome == nullptr || codigo == nullptr) return;
    emit refreshClicado(nome->text(), codigo->text());
}

void TDesignGraficoModulos::MostraPainelOrdem(QWidget* sender, Qt::MouseButton botao, QPoint ponto)
{
    if (botao != Qt::RightButton) return;
    const int m = ModuloDoRemetente(sender);
    if (m == -1) return;
    // The order panel is placed relative to the form's central widget, or to the form if it has
    // none. The point arrives relative to the label, so it goes through screen coordinates to get
    // there.
    QWidget* cliente = form_.centralWidget() ? form_.centralWidget() : static_cast<QWidget*>(&form_);
    form_.MostraPainelOrdem(m, botao, cliente->mapFromGlobal(sender->mapToGlobal(ponto)));
}

void TDesignGraficoModulos::MostraMaisMensagens(const QString& titulo, const QStringList& vagas, int ultimoIndice,
                                                int32_t qtd)
{
    // The window may be absent, and the click then has no effect.
    if (maisMsgs_) maisMsgs_->MostraMaisMensagens(titulo, vagas, ultimoIndice, qtd);
}

// ---------------------------------------------------------------------------------------------
// Whole console

void TDesignGraficoModulos::RedesenhaConsole()
{
    ConsoleMirante& console = form_.Console();
    const uint8_t modo = console.ModoVisualizacao;
    auto* container = form_.Controle("ScrollBoxContainer");
    auto* caixa = form_.Controle<TScrollBox>("ScrollBox1");
    auto* rotulo = form_.Controle<QLabel>("TarvoServiceLabel");
    auto* noAr = form_.Controle("TarvoNoArLabel");
    auto* barra = form_.Controle<QProgressBar>("ProgressBarTarvo");
    // Tested before anything is hidden, so a missing control leaves the console as it was.
    if (!container || !caixa || !rotulo || !noAr || !barra) return;

    // 1 and 2.
    container->hide();
    // It returns at the end only in the tile modes; the lists show all details in the panels
    // themselves.
    det_->Container->hide();
    caixa->verticalScrollBar()->setValue(0);
    const QString texto = QStringLiteral("Redesenhando a Console, aguarde...");
    rotulo->setText(texto);
    PintaTexto(rotulo, Qt::black);
    rotulo->resize(rotulo->fontMetrics().horizontalAdvance(texto) + 5, rotulo->height());
    // Paints at once. An update() would wait for the event loop, which does not get its turn
    // before the redraw is over, so the notice would not be seen.
    rotulo->repaint();
    noAr->repaint();
    barra->move(rotulo->geometry().right() + 1 + 10, barra->y());
    const int n = console.Modulos.Tamanho();
    // With 8 modules and 8 panels the bar ends at 8 + 8 - 2 = 14. The two passes below can take up
    // to 16 steps, and avanca stops at the maximum. An empty console would give -2, hence the
    // lower limit of 0.
    barra->setRange(0, std::max(0, n + QtdPaineis() - 2));
    barra->setValue(0);
    barra->show();
    auto avanca = [barra] { barra->setValue(std::min(barra->maximum(), barra->value() + 1)); };

    // 3. Every panel in display order.
    const int posicoes = static_cast<int>(console.OrdemExibicao.size());
    // The ascending order matters: in the lists each panel takes its top from the one placed just
    // before it. Painting follows positioning for each panel, because positioning resets the
    // underlines.
    for (int p = 0; p < posicoes; ++p) {
        const int m = console.ModuloNaPosicao(p);
        PosicionaPainelModulo(m);
        AtualizaPainelModulo(m);
        avanca();
    }

    // 4. The newest line keeps its highlight in the new mode.
    const int paineis = std::min(n, QtdPaineis());
    if (modo == kModoEstendida) {
        // In the other modes a DrvCom line may have been marked on the module's row. Back in
        // Estendida, the text tells whose line it was: the DrvCom field that holds the newest line
        // gets the mark and the module's field loses it. Without a match the colours stay as they
        // are. Both texts are trimmed, since the field's begins with two blanks.
        const QString ultima = TrimUnwantedChars(console.UltimaLinhaSemData);
        for (int m = 0; m < paineis; ++m) {
            avanca();
            if (!TemPainel(m)) continue;
            ControlesPainel& c = paineis_[static_cast<size_t>(m)];
            PintaFundo(c.ModuloPanelOutside, kBranco);
            if (!ultima.isEmpty() && TrimUnwantedChars(c.ModuloDrvComMsgField->text()) == ultima) {
                PintaFundo(c.ModuloDrvComMsgField, kDestaque);
                PintaFundo(c.ModuloMsgField, kBranco);
                break;
            }
        }
    } else if (modo == kModoPadrao || modo == kModoCompacta) {
        for (int m = 0; m < paineis; ++m) {
            avanca();
            if (!TemPainel(m)) continue;
            ControlesPainel& c = paineis_[static_cast<size_t>(m)];
            PintaFundo(c.ModuloPanelOutside, kBranco);
            // Padrao and Compacta hide the DrvCom's message row, so a mark left there would be
            // invisible; it moves to the row that shows the lines of both sides.
            if (MesmaCor(c.ModuloDrvComMsgField, kDestaque)) {
                PintaFundo(c.ModuloDrvComMsgField, kBranco);
                PintaFundo(c.ModuloMsgField, kDestaque);
                break;
            }
        }
    } else if (modo == kModoSuperCompacta || modo == kModoUltraCompacta) {
        for (int m = 0; m < paineis; ++m) {
            avanca();
            if (!TemPainel(m)) continue;
            ControlesPainel& c = paineis_[static_cast<size_t>(m)];
            // The message fields are hidden in a tile, so the frame shows the mark in their place.
            // The fields keep their colour, from which a later change back to a list restores the
            // mark.
            if (MesmaCor(c.ModuloDrvComMsgField, kDestaque) || MesmaCor(c.ModuloMsgField, kDestaque))
                PintaFundo(c.ModuloPanelOutside, kDestaque);
        }
        // The details panel starts with the module in the first position, whichever module it
        // showed before.
        if (posicoes > 0) MostraDetalhesModulo(console.ModuloNaPosicao(0));
    }

    // 5.
    barra->setValue(barra->maximum());
    barra->hide();
    rotulo->clear();
    container->show();
    // Shown only now, filled by the call above, so the panel does not appear with the data of the
    // old mode.
    if (modo == kModoSuperCompacta || modo == kModoUltraCompacta) det_->Container->show();
    caixa->repaint();
    caixa->setFocus();
}

}  // namespace mirante
