// Windows-style ini document of the console (see ini_file.h).
#include "ini_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace mirante {

namespace {

// A line that begins with "[" opens a section, as for every other reader of the file (the
// installation settings among them): its name is the text up to the first "]", and what follows
// the "]" (a comment, say) is ignored. A "[" line without "]" still ends the section before it,
// under a name that matches none. Anything else: false.
bool NomeSecaoDaLinha(const QString& linha, QString* nome)
{
    const QString t = linha.trimmed();
    if (!t.startsWith(QLatin1Char('['))) return false;
    const qsizetype fecha = t.indexOf(QLatin1Char(']'));
    *nome = fecha < 0 ? QString() : t.mid(1, fecha - 1).trimmed();
    return true;
}

bool EhComentarioOuVazia(const QString& linha)
{
    const QString t = linha.trimmed();
    return t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#'));
}

QString ChaveDaLinha(const QString& linha)
{
    const qsizetype igual = linha.indexOf(QLatin1Char('='));
    return (igual < 0 ? linha : linha.left(igual)).trimmed();
}

}  // namespace

bool ArquivoIni::Carrega(const QString& caminho)
{
    linhas_.clear();
    incompleto_ = false;
    QFile f(caminho);
    if (!f.open(QIODevice::ReadOnly)) {
        // A file that is there but cannot be read is never written over: its other sections
        // (the installation's settings among them) would be lost.
        incompleto_ = QFileInfo::exists(caminho);
        return false;
    }
    // The settings file is a few hundred bytes; a huge one is not ours: not read, not written.
    constexpr qint64 kMaxIni = 1 << 20;
    const QByteArray bytes = f.read(kMaxIni + 1);
    if (bytes.size() > kMaxIni || f.error() != QFileDevice::NoError) {
        incompleto_ = true;
        return false;
    }
    const QString texto = QString::fromLatin1(bytes);
    linhas_ = texto.split(QLatin1Char('\n'));
    for (QString& l : linhas_)
        if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
    if (!linhas_.isEmpty() && linhas_.back().isEmpty()) linhas_.removeLast();
    return true;
}

bool ArquivoIni::Salva(const QString& caminho) const
{
    if (incompleto_) return false;
    QSaveFile f(caminho);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QByteArray bytes;
    for (const QString& l : linhas_) {
        bytes += l.toLatin1();
        bytes += "\r\n";
    }
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

int ArquivoIni::InicioSecao(const QString& secao) const
{
    for (int i = 0; i < linhas_.size(); ++i) {
        QString nome;
        if (NomeSecaoDaLinha(linhas_[i], &nome) && !nome.isEmpty() &&
            nome.compare(secao, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

int ArquivoIni::FimSecao(int inicio) const
{
    int i = inicio + 1;
    QString nome;
    while (i < linhas_.size() && !NomeSecaoDaLinha(linhas_[i], &nome)) ++i;
    return i;
}

QString ArquivoIni::Le(const QString& secao, const QString& chave, const QString& padrao) const
{
    const int ini = InicioSecao(secao);
    if (ini < 0) return padrao;
    const int fim = FimSecao(ini);
    for (int i = ini + 1; i < fim; ++i) {
        const QString& l = linhas_[i];
        if (EhComentarioOuVazia(l)) continue;
        const qsizetype igual = l.indexOf(QLatin1Char('='));
        if (igual < 0) continue;
        if (ChaveDaLinha(l).compare(chave, Qt::CaseInsensitive) == 0) return l.mid(igual + 1).trimmed();
    }
    return padrao;
}

QStringList ArquivoIni::LinhasSecao(const QString& secao) const
{
    QStringList r;
    const int ini = InicioSecao(secao);
    if (ini < 0) return r;
    const int fim = FimSecao(ini);
    for (int i = ini + 1; i < fim; ++i)
        if (!EhComentarioOuVazia(linhas_[i])) r.append(linhas_[i].trimmed());
    return r;
}

bool ArquivoIni::NomeAceitavel(const QString& nome)
{
    const QString t = nome.trimmed();
    if (t.isEmpty() || t != nome || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#'))) return false;
    for (QChar c : nome) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || u == '[' || u == ']' || u == '=' || u > 0xFF) return false;
    }
    return true;
}

bool ArquivoIni::ValorAceitavel(const QString& valor)
{
    for (QChar c : valor) {
        const char16_t u = c.unicode();
        if (u == '\r' || u == '\n' || u == 0 || u > 0xFF) return false;
    }
    return true;
}

bool ArquivoIni::Escreve(const QString& secao, const QString& chave, const QString& valor)
{
    if (!NomeAceitavel(secao) || !NomeAceitavel(chave) || !ValorAceitavel(valor)) return false;
    const QString linhaNova = chave + QLatin1Char('=') + valor;
    int ini = InicioSecao(secao);
    if (ini < 0) {
        linhas_.append(QLatin1Char('[') + secao + QLatin1Char(']'));
        linhas_.append(linhaNova);
        return true;
    }
    const int fim = FimSecao(ini);
    int ultimaUtil = ini;
    for (int i = ini + 1; i < fim; ++i) {
        if (EhComentarioOuVazia(linhas_[i])) continue;
        ultimaUtil = i;
        if (linhas_[i].contains(QLatin1Char('=')) &&
            ChaveDaLinha(linhas_[i]).compare(chave, Qt::CaseInsensitive) == 0) {
            linhas_[i] = linhaNova;
            return true;
        }
    }
    linhas_.insert(ultimaUtil + 1, linhaNova);
    return true;
}

void ArquivoIni::ApagaSecao(const QString& secao)
{
    const int ini = InicioSecao(secao);
    if (ini < 0) return;
    const int fim = FimSecao(ini);
    linhas_.erase(linhas_.begin() + ini, linhas_.begin() + fim);
}

}  // namespace mirante
