// Small text helpers of the operator's console: the word cleaner and splitter of the console-line
// analysis, the since-text of a stamp, the clock text, the card-number mask applied to everything
// that reaches a message list, and the bounds put on outside input. No state; any thread.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace mirante {

// A console line is at most one conversation payload long; anything longer is cut here so that a
// malformed line never costs more than a bounded amount of work.
inline constexpr int kMaxLinhaConsole = 4096;

// Blanks and control characters at both ends go; then one pair of enclosing parentheses; then, each
// at most once and in this order, a final "...", ":", "!", "?", "," and "."; blanks trimmed again.
QString TrimUnwantedChars(const QString& texto);

// Splits at every occurrence of the character (two in a row give an empty part, a final one gives
// an empty last part). A part that starts with a double quote runs to the closing quote, which goes;
// a doubled quote inside stands for one quote. An empty text gives no parts.
void Split(QChar delimitador, const QString& texto, QStringList& lista);

// The since-text of a stamp word: every "-" becomes four blanks, a final ":" goes.
QString TextoDesdeCarimbo(const QString& carimbo);

// Where the time of a line's stamp begins: the core writes "dd/mm/yyyy-hh:mm:ss", so the time
// is at index 11; a stamp whose date has a shorter year ("dd/mm/yy-hh:mm:ss") is read the same
// way, its time right after the date's "-". A line that opens with no date: 11.
qsizetype InicioHoraLinha(const QString& linha);
// The line from the time of its stamp on (what the message fields show).
QString LinhaSemData(const QString& linha);

// "Segunda-feira, 5 de Março 2024 - 13:04:05": long day and month names of the Brazilian locale
// with the first letter in upper case.
QString TextoRelogio(const QDateTime& momento);

// True when the digits pass the Luhn check.
bool PassaLuhn(const QString& digitos);

// Every run of 13 to 19 digits that passes the Luhn check keeps only its last four digits; the
// others become '*'. The length of the text never changes. Console lines are not meant to carry
// card numbers; this keeps the message lists and windows from ever showing one.
QString MascaraNumerosCartao(const QString& texto);

// Comparison helpers used throughout the analysis (case ignored).
inline bool IgualSemCaixa(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace mirante
