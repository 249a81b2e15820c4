// The more-messages window (see mais_mensagens.h).
#include "mais_mensagens.h"

#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

#include "mirante_widgets.h"

namespace mirante {

namespace {

// QuebraLinhas ends each line with this, and MostraMaisMensagens cuts off the same length again,
// so both must use this one constant.
const QString kFimLinha = QStringLiteral("\r\n");

// Window bounds: the scroll box at 15, 94, 602 x 369 with a margin of 15 around the contents.
constexpr int kMargem = 15;
constexpr int kCaixaEsquerda = 15, kCaixaTopo = 94, kCaixaLargura = 602, kCaixaAltura = 369;
// The width comes to 15 + 602 + 15 = 632 and the height to 94 + 369 + 15 = 478.
constexpr int kLarguraJanela = kCaixaEsquerda + kCaixaLargura + kMargem;
constexpr int kAlturaJanela = kCaixaTopo + kCaixaAltura + kMargem;
constexpr int kMargemInterna = 10;
// With the inner margin of 10 on both sides this makes 602, exactly the box's width. Anything
// wider would be cut off, as the horizontal scroll bar is switched off.
constexpr int kLarguraTexto = 582;

QFont Tahoma(int pixels)
{
    // The size is in pixels because the window is laid out at fixed pixel positions.
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(pixels);
    return f;
}

}  // namespace

// Wraps one message by character count and appends its lines to linhas, indenting each line after
// the first by recuo blanks. With largura 10 and recuo 2, "aaaa bbbb cccc dddd" becomes "aaaa bbbb
// ", "  cccc " and "  dddd". An empty message adds no line.
void QuebraLinhas(const QString& texto, int largura, int recuo, QStringList& linhas)
{
    const qsizetype L = texto.size();
    if (L == 0) return;
    if (recuo < 0) recuo = 0;
    // A width that leaves no room after the indent cannot wrap: the message stays one line.
    if (largura <= 0 || largura - recuo <= 0) {
        linhas.append(texto + kFimLinha);
        return;
    }
    const QString blancos(recuo, QLatin1Char(' '));
    qsizetype c = 0;  // characters already placed
    // Each pass places at least one character, which is what ends the loop; any change to the cut
    // points must keep d greater than c.
    while (c < L) {
        if (c == 0) {
            // Only a text shorter than largura stays whole. One of exactly that length is broken:
            // with 10 and 2, "aaaa bbbb." gives "aaaa " and "  bbbb.".
            if (L < largura) {
                linhas.append(texto + kFimLinha);
                c = L;
            } else {
                // The last blank among the first `largura` characters ends the line.
                const qsizetype branco = texto.lastIndexOf(QLatin1Char(' '), largura - 1);
                // The blank stays at the end of the line it closes. A text with no blank in reach
                // is cut after largura - recuo characters, which the check above keeps at 1 or
                // more.
                const qsizetype d = branco >= 0 ? branco + 1 : largura - recuo;
                linhas.append(texto.left(d) + kFimLinha);
                c = d;
            }
        } else if (c < L - largura + recuo) {
            // The last blank among the next largura - recuo/2 characters ends the line.
            const qsizetype ultimo = std::min<qsizetype>(c + largura - recuo / 2 - 1, L - 1);
            const qsizetype branco = texto.lastIndexOf(QLatin1Char(' '), ultimo);
            // The backward search can run into text already placed, so a blank before c does not
            // count; accepting it would repeat characters and stop the progress. Without a usable
            // blank, the cut leaves a line of exactly largura characters, indent included.
            const qsizetype d = branco >= c ? branco + 1 : c + largura - recuo;
            linhas.append(blancos + texto.mid(c, d - c) + kFimLinha);
            c = d;
        } else {
            // At most largura - recuo characters remain here, so the last line with its indent
            // does not exceed largura.
            linhas.append(blancos + texto.mid(c) + kFimLinha);
            c = L;
        }
    }
}

TFrmDisplayMaisMsgs::TFrmDisplayMaisMsgs(QWidget* principal)
    : QWidget(principal, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), principal_(principal)
{
    setObjectName(QStringLiteral("FrmDisplayMaisMsgs"));
    setWindowTitle(QStringLiteral("Tarvo Mirante - Mais Mensagens"));
    setFont(Tahoma(11));
    PintaFundo(this, cores::kBranco);
    setFixedSize(kLarguraJanela, kAlturaJanela);

    LabelTitulo = new QLabel(this);
    LabelTitulo->setObjectName(QStringLiteral("LabelTitulo"));
    LabelTitulo->setTextFormat(Qt::PlainText);
    LabelTitulo->setAlignment(Qt::AlignCenter);
    LabelTitulo->setFont(Tahoma(21));
    PintaFundo(LabelTitulo, cores::kAzulClaro);
    LabelTitulo->setGeometry(26, 15, 100, 25);

    ContadorMsgsLbl = new QLabel(this);
    ContadorMsgsLbl->setObjectName(QStringLiteral("ContadorMsgsLbl"));
    ContadorMsgsLbl->setTextFormat(Qt::PlainText);
    ContadorMsgsLbl->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ContadorMsgsLbl->setGeometry(307, 18, 300, 20);

    ScrollBox1 = new QScrollArea(this);
    ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
    ScrollBox1->setGeometry(kCaixaEsquerda, kCaixaTopo, kCaixaLargura, kCaixaAltura);
    ScrollBox1->setFrameShape(QFrame::NoFrame);
    ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScrollBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The contents keep the size given by hand in MostraMaisMensagens; a resizable widget would be
    // fitted to the box by the scroll area instead.
    ScrollBox1->setWidgetResizable(false);
    ScrollBox1->setFocusPolicy(Qt::StrongFocus);
    ScrollBox1->verticalScrollBar()->setSingleStep(kAlturaLinha);
    PintaFundo(ScrollBox1->viewport(), cores::kBranco);
    auto* conteudo = new QWidget;
    conteudo->setObjectName(QStringLiteral("MsgsConteudo"));
    PintaFundo(conteudo, cores::kBranco);
    MsgsDisplay = new QLabel(conteudo);
    MsgsDisplay->setObjectName(QStringLiteral("MsgsDisplay"));
    MsgsDisplay->setTextFormat(Qt::PlainText);
    MsgsDisplay->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    MsgsDisplay->setFont(Tahoma(13));
    MsgsDisplay->setGeometry(kMargemInterna, kMargemInterna, kLarguraTexto, kAlturaInicial);
    conteudo->resize(kLarguraTexto + 2 * kMargemInterna, kAlturaInicial + 2 * kMargemInterna);
    // The scroll area takes ownership of conteudo, which was created without a parent.
    ScrollBox1->setWidget(conteudo);
    // Wheel events over the text pass up to the viewport when the label does not use them, so one
    // filter there covers the whole box.
    ScrollBox1->viewport()->installEventFilter(this);
    hide();
}

// The one window is refilled on each call: title, wrapped messages, contents size, counter and
// position are all set again before it is shown. The messages are slots 0 to ultimoIndice of
// vagas, or fewer when the list is shorter.
void TFrmDisplayMaisMsgs::MostraMaisMensagens(const QString& titulo, const QStringList& vagas, int ultimoIndice,
                                              int32_t qtd)
{
    LabelTitulo->setText(titulo);
    const int larguraTitulo = LabelTitulo->fontMetrics().horizontalAdvance(titulo) + 20;
    // The title grows with its text but stops at 632 - 26 - 15 = 591 pixels, which keeps it inside
    // the right margin.
    LabelTitulo->resize(std::min(larguraTitulo, kLarguraJanela - 26 - kMargem), 25);

    // Every negative index becomes -1, so that the counter below starts from 0 messages and not
    // from a negative number.
    if (ultimoIndice < 0) ultimoIndice = -1;
    QStringList linhas;
    for (int i = 0; i <= ultimoIndice && i < vagas.size(); ++i) QuebraLinhas(vagas.at(i), kLarguraQuebra, kRecuoQuebra, linhas);
    QString texto;
    for (const QString& l : linhas) {
        if (!texto.isEmpty()) texto += QLatin1Char('\n');
        // The CR LF is removed and a single line feed put between the lines, so the label gets no
        // empty line at the end.
        texto += l.chopped(kFimLinha.size());
    }
    MsgsDisplay->setText(texto);
    // The height follows the number of wrapped lines, not of messages, as one message may take
    // several lines.
    const int altura = kAlturaInicial + kAlturaLinha * static_cast<int>(linhas.size());
    MsgsDisplay->resize(kLarguraTexto, altura);
    // The scroll range comes from this widget's size; without the resize it would still fit the
    // previous messages.
    ScrollBox1->widget()->resize(kLarguraTexto + 2 * kMargemInterna, altura + 2 * kMargemInterna);
    // The window is reused, so the bar could still stand where the last reading ended.
    ScrollBox1->verticalScrollBar()->setValue(0);

    // The smaller of the two counts is shown: ultimoIndice 9 with qtd 25 gives 10 of 25, and with
    // qtd 4 it gives 4 of 4.
    const int32_t mostradas = static_cast<int32_t>(ultimoIndice) + 1 < qtd ? ultimoIndice + 1 : qtd;
    ContadorMsgsLbl->setText(QStringLiteral("mostrando %1 de %2 mensagens").arg(mostradas).arg(qtd));

    if (principal_ != nullptr) {
        const QRect g = principal_->frameGeometry();
        move(g.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
    }
    show();
    raise();
    // With the focus on the box, the keyboard scrolls the messages at once.
    ScrollBox1->setFocus();
}

bool TFrmDisplayMaisMsgs::ScrollBox1MouseWheel(bool paraBaixo, QPoint global)
{
    return RolaUmaLinha(ScrollBox1, paraBaixo, global);
}

bool TFrmDisplayMaisMsgs::eventFilter(QObject* alvo, QEvent* ev)
{
    if (alvo == ScrollBox1->viewport() && ev->type() == QEvent::Wheel) {
        auto* roda = static_cast<QWheelEvent*>(ev);
        const int delta = roda->angleDelta().y();
        // A negative delta means the wheel was turned towards the user, which is down. Each event
        // asks for one line, whatever the size of its delta.
        if (delta != 0) ScrollBox1MouseWheel(delta < 0, roda->globalPosition().toPoint());
        // The event is consumed even for a purely sideways turn; passed on, it would make the
        // scroll area scroll by its own step as well.
        return true;
    }
    return QWidget::eventFilter(alvo, ev);
}

}  // namespace mirante
