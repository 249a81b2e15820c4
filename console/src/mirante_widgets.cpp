// Small widgets of the console's forms (see mirante_widgets.h).
#include "mirante_widgets.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QRegularExpression>
#include <QStyle>

#include <algorithm>

namespace mirante {

// Colours widgets through their palettes, shrinks label text until it fits its bounds, and turns
// labels into click sources. For painting, FonteAjustada hands the label's font, text and inner
// rectangle to FonteQueCabe, which asks TextoCabe about one candidate size after another;
// paintEvent draws with the answer and leaves the label's own font alone. A click is pieced
// together from a press remembered in pressionado_ and the release that follows it. CorDeFundo
// reads back what PintaFundo stored, so a background colour can also serve callers as state.
void PintaFundo(QWidget* w, const QColor& cor)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, cor);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

void CoresCaixaMensagem(QWidget* caixa)
{
    QPalette pal = caixa->palette();
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(g, QPalette::Window, cores::kCinzaDialogo);
        pal.setColor(g, QPalette::Base, cores::kBranco);
        pal.setColor(g, QPalette::Button, cores::kCinzaDialogo);
        pal.setColor(g, QPalette::WindowText, Qt::black);
        pal.setColor(g, QPalette::Text, Qt::black);
        pal.setColor(g, QPalette::ButtonText, Qt::black);
    }
    caixa->setPalette(pal);
    caixa->setAutoFillBackground(true);
}

QColor CorDeFundo(const QWidget* w)
{
    return w->palette().color(QPalette::Window);
}

void PintaTexto(QWidget* w, const QColor& cor)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, cor);
    w->setPalette(p);
}

bool TextoCabe(const QFont& f, const QString& texto, QSize espaco, bool quebraLinha)
{
    const QFontMetrics fm(f);
    if (!quebraLinha) {
        for (const QString& linha : texto.split(QLatin1Char('\n')))
            if (fm.horizontalAdvance(linha) > espaco.width()) return false;
        return true;
    }
    for (const QString& palavra : texto.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        if (fm.horizontalAdvance(palavra) > espaco.width()) return false;
    // The measuring rectangle is 1 << 20 = 1048576 pixels high, so the height does not limit the
    // wrapping and only the result is compared with the space.
    return fm.boundingRect(QRect(0, 0, espaco.width(), 1 << 20), Qt::TextWordWrap, texto).height() <= espaco.height();
}

QFont FonteQueCabe(const QFont& base, const QString& texto, QSize espaco, bool quebraLinha)
{
    if (texto.isEmpty() || TextoCabe(base, texto, espaco, quebraLinha)) return base;
    QFont f = base;
    if (base.pixelSize() > 0) {
        // A 12 pixel base tries 11, 10 and so on down to 6. If none fits, f comes out at 6 pixels
        // although the text still overflows; a base of 6 or less is returned unchanged.
        for (int px = base.pixelSize() - 1; px >= kMenorFonteRotulo; --px) {
            f.setPixelSize(px);
            if (TextoCabe(f, texto, espaco, quebraLinha)) return f;
        }
        return f;
    }
    const QFontMetricsF medida(base);
    // Turns the pixel floor into points by the font's own ratio: 9 points measuring 15 pixels give
    // 9 * 6 / 15 = 3.6, so the last size tried is 4.0.
    const double menorPontos = base.pointSizeF() * kMenorFonteRotulo / std::max(1.0, medida.height());
    for (double pt = base.pointSizeF() - 0.5; pt >= menorPontos && pt > 0; pt -= 0.5) {
        f.setPointSizeF(pt);
        if (TextoCabe(f, texto, espaco, quebraLinha)) return f;
    }
    return f;
}

RotuloMirante::RotuloMirante(QWidget* pai) : QLabel(pai)
{
    // Console lines reach these labels: they are never taken for rich text.
    setTextFormat(Qt::PlainText);
}

void RotuloMirante::SetAcao(bool ativa)
{
    acao_ = ativa;
    setCursor(ativa ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// The label takes its mouse presses and releases: passed on to the parents, a click that has
// just opened a pop-up window would reach the application's click hook again, now outside the
// new window, and close it at once.
void RotuloMirante::mousePressEvent(QMouseEvent* ev)
{
    // Every press overwrites the flag, so a right press made while the left button is held cancels
    // the click.
    pressionado_ = ev->button() == Qt::LeftButton;
    QLabel::mousePressEvent(ev);
    ev->accept();
}

void RotuloMirante::mouseReleaseEvent(QMouseEvent* ev)
{
    const bool clique = pressionado_ && ev->button() == Qt::LeftButton && rect().contains(ev->position().toPoint());
    pressionado_ = false;
    // The label must outlive the handlers of both signals: the base class still works on it
    // afterwards.
    emit mouseSolto(ev->button(), ev->position().toPoint());
    if (clique && acao_) emit clicado();
    QLabel::mouseReleaseEvent(ev);
    ev->accept();
}

QFont RotuloMirante::FonteAjustada() const
{
    if (!pixmap().isNull()) return font();
    const int m = margin();
    const QSize espaco = contentsRect().adjusted(m, m, -m, -m).size();
    return FonteQueCabe(font(), text(), espaco, wordWrap());
}

void RotuloMirante::paintEvent(QPaintEvent* ev)
{
    const QFont f = FonteAjustada();
    // Calling setFont with the smaller size instead would lose the base size and ask for another
    // repaint.
    if (f == font() || text().isEmpty()) {
        QLabel::paintEvent(ev);
        return;
    }
    // The text as the label draws it, in the smaller font.
    QPainter p(this);
    p.setFont(f);
    const int m = margin();
    int flags = int(QStyle::visualAlignment(layoutDirection(), alignment()));
    if (wordWrap()) flags |= Qt::TextWordWrap;
    style()->drawItemText(&p, contentsRect().adjusted(m, m, -m, -m), flags, palette(), isEnabled(), text(),
                          foregroundRole());
}

bool RolaUmaLinha(QAbstractScrollArea* area, bool paraBaixo, QPoint global)
{
    QWidget* cliente = area->viewport();
    if (!cliente->rect().contains(cliente->mapFromGlobal(global))) return false;
    area->verticalScrollBar()->triggerAction(paraBaixo ? QAbstractSlider::SliderSingleStepAdd
                                                       : QAbstractSlider::SliderSingleStepSub);
    return true;
}

TScrollBox::TScrollBox(QWidget* pai) : QScrollArea(pai) {}

void TScrollBox::scrollContentsBy(int dx, int dy)
{
    // The contents move first, so listeners find the new position.
    QScrollArea::scrollContentsBy(dx, dy);
    if (dy != 0) emit roladoVertical();
}

}  // namespace mirante
