// Backward and forward line readers of the console log (see console_log_reader.h).
#include "console_log_reader.h"

namespace mirante {

namespace {

// Each read method loads one window next to the shared position, looks for a line feed in it and
// moves the position to suit, so a call costs one seek and one read.
void TiraCrFinal(QByteArray& linha)
{
    if (linha.endsWith('\r')) linha.chop(1);
}

}  // namespace

QByteArray LeitorTvo::LeEm(qint64 de, qint64 tamanho)
{
    if (tamanho <= 0 || !arquivo_.seek(de)) return QByteArray();
    return arquivo_.read(tamanho);
}

bool LeitorTvo::Readback(QByteArray& linha)
{
    const qint64 p = posicao_;
    const qint64 de = p > kJanela ? p - kJanela : 0;
    const QByteArray bytes = LeEm(de, p - de);
    const qsizetype lf = bytes.lastIndexOf('\n');
    if (lf >= 0) {
        linha = bytes.mid(lf + 1);
        // The position rests on the line feed itself, so the next window ends before it: for
        // "a\nb" from 3, "b" is returned and the position becomes 1.
        posicao_ = de + lf;
        TiraCrFinal(linha);
        return false;
    }
    linha = bytes;
    posicao_ = 0;
    TiraCrFinal(linha);
    return true;
}

bool LeitorTvo::Readforward(QByteArray& linha)
{
    const QByteArray bytes = LeEm(posicao_, kJanela);
    const qsizetype lf = bytes.indexOf('\n');
    if (lf >= 0) {
        linha = bytes.left(lf);
        posicao_ += lf + 1;
        TiraCrFinal(linha);
        return false;
    }
    linha.clear();
    posicao_ = 0;
    return true;
}

}  // namespace mirante
