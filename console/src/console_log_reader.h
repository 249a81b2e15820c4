// Line readers over a console log file: backwards from a position (to find the server's last start)
// and forwards from it, through a window of 350 bytes per line. A line longer than the window is
// never read in pieces: it ends the backward pass as if the file's start had been reached, and the
// forward pass as if its end had. Lines are raw bytes (Latin-1); a final CR is removed.
#pragma once

#include <QByteArray>
#include <QFile>

namespace mirante {

class LeitorTvo {
public:
    static constexpr qint64 kJanela = 350;

    explicit LeitorTvo(QFile& arquivo) : arquivo_(arquivo) {}

    qint64 Posicao() const { return posicao_; }
    void SetPosicao(qint64 p) { posicao_ = p; }

    // The line that ends just before the position; the position moves back to the line feed that
    // precedes it. When no line feed lies within the window, the line is all bytes read, the
    // position becomes 0 and the start is reported (returns true).
    bool Readback(QByteArray& linha);

    // The line that starts at the position; the position moves past its line feed. When no line
    // feed lies within the window, the line is empty, the position becomes 0 and the end is
    // reported (returns true).
    bool Readforward(QByteArray& linha);

private:
    QByteArray LeEm(qint64 de, qint64 tamanho);

    QFile& arquivo_;
    qint64 posicao_ = 0;
};

}  // namespace mirante
