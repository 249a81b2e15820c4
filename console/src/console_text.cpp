// Text helpers of the console-line analysis (see console_text.h).
#include "console_text.h"

#include <QLocale>

namespace mirante {

namespace {

// Cleans, splits, dates and masks console text without keeping state, so a result depends on the
// arguments alone. TrimUnwantedChars trims before and after its cuts, LinhaSemData drops the
// length InicioHoraLinha measures, and MascaraNumerosCartao finds digit runs and lets PassaLuhn
// decide which to hide. Results come back as new strings, except in Split, which refills the
// caller's list.
bool EhBrancoOuControle(QChar c)
{
    return c.unicode() <= 0x20 || c.unicode() == 0x7F;
}

QString TrimBrancos(const QString& texto)
{
    qsizetype ini = 0;
    qsizetype fim = texto.size();
    while (ini < fim && EhBrancoOuControle(texto[ini])) ++ini;
    while (fim > ini && EhBrancoOuControle(texto[fim - 1])) --fim;
    return texto.mid(ini, fim - ini);
}

QString PrimeiraMaiuscula(const QString& nome)
{
    if (nome.isEmpty()) return nome;
    QString r = nome;
    r[0] = r[0].toUpper();
    return r;
}

}  // namespace

QString TrimUnwantedChars(const QString& texto)
{
    QString t = TrimBrancos(texto);
    if (t.size() >= 2 && t.startsWith(QLatin1Char('(')) && t.endsWith(QLatin1Char(')')))
        t = t.mid(1, t.size() - 2);
    // The order matters because the list is walked once: "fim?!" loses "!" and then "?", giving
    // "fim", while "fim!?" loses just "?" and stays "fim!".
    static const char* const kFinais[] = {"...", ":", "!", "?", ",", "."};
    for (const char* f : kFinais) {
        const QLatin1String sufixo(f);
        if (t.endsWith(sufixo)) t.chop(sufixo.size());
    }
    return TrimBrancos(t);
}

void Split(QChar delimitador, const QString& texto, QStringList& lista)
{
    lista.clear();
    const qsizetype n = texto.size();
    qsizetype p = 0;
    while (p < n) {
        QString parte;
        if (texto[p] == QLatin1Char('"')) {
            ++p;
            while (p < n) {
                if (texto[p] == QLatin1Char('"')) {
                    if (p + 1 < n && texto[p + 1] == QLatin1Char('"')) {
                        parte += QLatin1Char('"');
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                parte += texto[p++];
            }
        } else {
            const qsizetype ini = p;
            while (p < n && texto[p] != delimitador) ++p;
            parte = texto.mid(ini, p - ini);
        }
        lista.append(parte);
        if (p < n && texto[p] == delimitador) {
            ++p;
            // Without this the loop would end at the final delimiter and lose the empty part after
            // it: "a;b;" split at ";" gives "a", "b" and "".
            if (p == n) lista.append(QString());
        }
    }
}

QString TextoDesdeCarimbo(const QString& carimbo)
{
    QString t = carimbo;
    t.replace(QLatin1Char('-'), QLatin1String("    "));
    if (t.endsWith(QLatin1Char(':'))) t.chop(1);
    return t;
}

qsizetype InicioHoraLinha(const QString& linha)
{
    constexpr qsizetype kInicioHoraPadrao = 11;
    // Day and month of one or two digits, year of two to four, then "-".
    auto digitos = [&](qsizetype& i, int menos, int mais) {
        // Advances the caller's index past at most mais digits, so a longer number fails at the
        // separator test that follows, not here.
        int n = 0;
        while (i < linha.size() && n < mais && linha[i] >= QLatin1Char('0') && linha[i] <= QLatin1Char('9')) {
            ++i;
            ++n;
        }
        return n >= menos;
    };
    qsizetype i = 0;
    if (!digitos(i, 1, 2) || i >= linha.size() || linha[i++] != QLatin1Char('/')) return kInicioHoraPadrao;
    if (!digitos(i, 1, 2) || i >= linha.size() || linha[i++] != QLatin1Char('/')) return kInicioHoraPadrao;
    if (!digitos(i, 2, 4) || i >= linha.size() || linha[i++] != QLatin1Char('-')) return kInicioHoraPadrao;
    // The index is now just past the "-": "05/03/24-13:04:05" gives 9, and "5/3/24-13:04:05" gives
    // 7.
    return i;
}

QString LinhaSemData(const QString& linha)
{
    // A line with no date and no more than 11 characters gives an empty text, since mid starts at
    // or past its end.
    return linha.mid(InicioHoraLinha(linha));
}

QString TextoRelogio(const QDateTime& momento)
{
    const QLocale br(QLocale::Portuguese, QLocale::Brazil);
    const QDate d = momento.date();
    return PrimeiraMaiuscula(br.dayName(d.dayOfWeek(), QLocale::LongFormat)) + QLatin1String(", ") +
           QString::number(d.day()) + QLatin1String(" de ") +
           PrimeiraMaiuscula(br.monthName(d.month(), QLocale::LongFormat)) + QLatin1Char(' ') +
           QString::number(d.year()) + QLatin1String(" - ") +
           momento.time().toString(QStringLiteral("HH:mm:ss"));
}

bool PassaLuhn(const QString& digitos)
{
    // An empty text would otherwise sum to 0 and pass.
    if (digitos.isEmpty()) return false;
    int soma = 0;
    bool dobra = false;
    for (qsizetype i = digitos.size() - 1; i >= 0; --i) {
        const int c = digitos[i].unicode();
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        if (dobra) {
            d *= 2;
            // Taking 9 off equals adding the two digits of the product: 8 doubles to 16, and both
            // 1 + 6 and 16 - 9 give 7.
            if (d > 9) d -= 9;
        }
        soma += d;
        dobra = !dobra;
    }
    return soma % 10 == 0;
}

QString MascaraNumerosCartao(const QString& texto)
{
    QString r = texto;
    const qsizetype n = r.size();
    qsizetype i = 0;
    while (i < n) {
        if (r[i].unicode() < '0' || r[i].unicode() > '9') {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < n && r[j].unicode() >= '0' && r[j].unicode() <= '9') ++j;
        const qsizetype tam = j - i;
        // The run is judged as a whole, so 20 digits in a row stay as they are even if a shorter
        // stretch inside would pass. The lower bound also keeps j - 4 above i in the loop below.
        if (tam >= 13 && tam <= 19 && PassaLuhn(r.mid(i, tam))) {
            for (qsizetype k = i; k < j - 4; ++k) r[k] = QLatin1Char('*');
        }
        i = j;
    }
    return r;
}

}  // namespace mirante
