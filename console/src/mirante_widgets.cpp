// Small widgets of the console's forms (see mirante_widgets.h).
#include "mirante_widgets.h"

#include <QMouseEvent>

namespace mirante {

void PintaFundo(QWidget* w, const QColor& cor)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, cor);
    w->setPalette(p);
    w->setAutoFillBackground(true);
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
    pressionado_ = ev->button() == Qt::LeftButton;
    QLabel::mousePressEvent(ev);
    ev->accept();
}

void RotuloMirante::mouseReleaseEvent(QMouseEvent* ev)
{
    const bool clique = pressionado_ && ev->button() == Qt::LeftButton && rect().contains(ev->position().toPoint());
    pressionado_ = false;
    emit mouseSolto(ev->button(), ev->position().toPoint());
    if (clique && acao_) emit clicado();
    QLabel::mouseReleaseEvent(ev);
    ev->accept();
}

TScrollBox::TScrollBox(QWidget* pai) : QScrollArea(pai) {}

void TScrollBox::scrollContentsBy(int dx, int dy)
{
    QScrollArea::scrollContentsBy(dx, dy);
    if (dy != 0) emit roladoVertical();
}

}  // namespace mirante
