// Splash window and the console's pictures (see splash_form.h).
#include "splash_form.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

namespace mirante {

// Paints the splash and logo pictures in memory and shows the first in a frameless window of fixed
// size. The window's constructor draws the picture at its own size, so setFixedSize must come
// before the label and the centring read rect() and size().
QPixmap ImagemSplashMirante(QSize tamanho)
{
    QPixmap p(tamanho);
    QPainter g(&p);
    QLinearGradient fundo(0, 0, 0, tamanho.height());
    fundo.setColorAt(0, QColor(0x1F, 0x3A, 0x5F));
    fundo.setColorAt(1, QColor(0x4F, 0x81, 0xBD));
    g.fillRect(p.rect(), fundo);
    g.setPen(Qt::white);
    QFont f = g.font();
    f.setPixelSize(64);
    f.setBold(true);
    g.setFont(f);
    // The two text boxes overlap, but the centred lines stay apart: at height 433 this one spans 0
    // to 288 with its middle near 144, the next starts at 216 with its middle near 288.
    g.drawText(QRect(0, 0, tamanho.width(), tamanho.height() * 2 / 3), Qt::AlignCenter, QStringLiteral("Tarvo"));
    f.setPixelSize(28);
    f.setBold(false);
    g.setFont(f);
    g.drawText(QRect(0, tamanho.height() / 2, tamanho.width(), tamanho.height() / 3), Qt::AlignCenter,
               QStringLiteral("Mirante - Console de Controle Geral"));
    return p;
}

QPixmap ImagemLogoTarvo(QSize tamanho)
{
    QPixmap p(tamanho);
    p.fill(Qt::white);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setBrush(QColor(0x1F, 0x3A, 0x5F));
    g.setPen(Qt::NoPen);
    g.drawRoundedRect(QRect(QPoint(0, 0), tamanho).adjusted(2, 2, -2, -2), 8, 8);
    g.setPen(Qt::white);
    QFont f = g.font();
    // Half the height, so the lettering scales with the logo asked for.
    f.setPixelSize(tamanho.height() / 2);
    f.setBold(true);
    g.setFont(f);
    g.drawText(p.rect(), Qt::AlignCenter, QStringLiteral("Tarvo"));
    return p;
}

TfrmSplashMirante::TfrmSplashMirante(QWidget* pai)
    : QDialog(pai, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("frmSplashMirante"));
    setFixedSize(713, 433);
    auto* img = new QLabel(this);
    img->setObjectName(QStringLiteral("ImgSplashMirante"));
    img->setGeometry(rect());
    img->setAlignment(Qt::AlignCenter);
    img->setPixmap(ImagemSplashMirante(size()));
    // Without a screen the window keeps its default position.
    if (QScreen* tela = QGuiApplication::primaryScreen()) {
        const QRect area = tela->availableGeometry();
        // Subtracting the window's own centre, (356, 216), turns the screen's centre into the
        // top-left corner.
        move(area.center() - rect().center());
    }
}

void TfrmSplashMirante::closeEvent(QCloseEvent* e)
{
    e->ignore();
}

}  // namespace mirante
