// Small widgets of the console's forms: the opaque label that acts as a button, the module scroll
// box that reports vertical scrolls, and the colour helpers shared by every form.
//
// The forms keep the original's bounds (and so the order and proportions of every view mode);
// the fonts of the platform are not the original's, so a label whose text does not fit its
// bounds with its font draws it with the largest smaller size that fits (FonteQueCabe), measured
// with the font's metrics, never below kMenorFonteRotulo pixels.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QScrollArea>
#include <QSize>

namespace mirante {

// Colours of the console (RGB).
namespace cores {
inline const QColor kVermelho(0xD9, 0x97, 0x95);  // "Fora", alerts
inline const QColor kVerde(0xD7, 0xE4, 0xBC);     // "No Ar"
inline const QColor kPrata(0xC0, 0xC0, 0xC0);     // inactive captions
inline const QColor kAzulClaro(0xC5, 0xD9, 0xF1); // active buttons
inline const QColor kBranco(0xFF, 0xFF, 0xFF);
inline const QColor kLaranjaClaro(0xFC, 0xD5, 0xB5);
inline const QColor kAmareloPalido(0xFC, 0xFD, 0xD0);  // newest line
inline const QColor kAmareloModo(0xFB, 0xFD, 0x9D);    // current view mode
inline const QColor kAssinado(0xA9, 0x98, 0xC0);
inline const QColor kOrdenar(0xD4, 0x8A, 0x54);
inline const QColor kCinzaDialogo(0xF0, 0xF0, 0xF0);  // face of the message boxes
}  // namespace cores

// The message boxes' own colours (dark text on the dialog face, white fields), in every colour
// group, with the background filled by the box itself: what the platform, the style or the
// windows around it paint never makes a box unreadable.
void CoresCaixaMensagem(QWidget* caixa);

// Opaque background colour of a widget.
void PintaFundo(QWidget* w, const QColor& cor);
QColor CorDeFundo(const QWidget* w);
void PintaTexto(QWidget* w, const QColor& cor);

inline constexpr int kMenorFonteRotulo = 6;  // pixels

// Whether the text fits `espaco` in font f: every line within the width, or, wrapped at words,
// within the height with no word wider than the width.
bool TextoCabe(const QFont& f, const QString& texto, QSize espaco, bool quebraLinha);
// base when the text fits; otherwise base at the largest smaller size that fits (pixel sizes, or
// half points for a font given in points), down to the smallest size.
QFont FonteQueCabe(const QFont& base, const QString& texto, QSize espaco, bool quebraLinha);

// A label that reports clicks (a press and release of the left button inside it) while its
// action is on, and every mouse release (any button) for the right-click handlers.
class RotuloMirante : public QLabel {
    Q_OBJECT
public:
    explicit RotuloMirante(QWidget* pai = nullptr);
    void SetAcao(bool ativa);
    bool Acao() const { return acao_; }
    // The font its text is drawn with (FonteQueCabe of its font, text and contents rectangle).
    QFont FonteAjustada() const;

signals:
    void clicado();
    void mouseSolto(Qt::MouseButton botao, QPoint posicao);

protected:
    void mousePressEvent(QMouseEvent* ev) override;
    void mouseReleaseEvent(QMouseEvent* ev) override;
    void paintEvent(QPaintEvent* ev) override;

private:
    bool acao_ = true;
    bool pressionado_ = false;
};

// One wheel event scrolls a scroll area by one line of its vertical bar, and only while the cursor
// (global position) lies over its client area. Answers whether it scrolled.
bool RolaUmaLinha(QAbstractScrollArea* area, bool paraBaixo, QPoint global);

// The scroll box of the module panels: after a vertical scroll it reports it, so that the order
// panel and the pop-up windows close.
class TScrollBox : public QScrollArea {
    Q_OBJECT
public:
    explicit TScrollBox(QWidget* pai = nullptr);

signals:
    void roladoVertical();

protected:
    void scrollContentsBy(int dx, int dy) override;
};

}  // namespace mirante
