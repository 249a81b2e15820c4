// Shared pieces of the console tests: small name tables, a recording view that places modules in
// the display order as the panel unit does, and an installation tree in a scratch directory
// (aplic/ as the working directory beside etc/, audit/ and config/).
#pragma once

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QSet>
#include <QTemporaryDir>

#include "mirante_console.h"
#include "name_tables.h"

namespace mirante_test {

inline const mirante::DadosTabelasNomes& DadosTeste()
{
    static const mirante::DadosTabelasNomes d{
        {
            {"Gerenciador PDV", "0"},
            {"Corvanet", "1"},
            {"Dravonel", "2"},
            {"Roteador", "3"},
            {"Auditoria", "4"},
            {"Sem Nomes", "9"},
        },
        {
            {"gerpdv", "0"},
            {"gerenciador pdv", "0"},
            {"corvanet", "1"},
            {"dravonel", "2"},
            {"drav4", "2"},
            {"roteador", "3"},
            {"auditoria", "4"},
            {"gerpdv01", "0"},
            {"corvanet01", "1"},
            {"corvanet02", "2"},
            {"xpto", "3"},
            {"XPTO", "4"},
        },
        {
            {"drav", "Dravonel"},
            {"corv", "Corvanet"},
        },
        {
            {"Servico", "tarvoservice"},
        },
        {"Auditoria"},
        "Gerenciador PDV",
        "Exportador Clientes",
    };
    return d;
}

// Records what the analysis shows; places each new module in the display order.
class VisaoGravada : public mirante::VisaoConsole {
public:
    explicit VisaoGravada(mirante::ConsoleMirante* c = nullptr) : console(c) {}
    void CriaPainelModulo(int m) override
    {
        criados.push_back(m);
        if (console) console->ColocaNaOrdemExibicao(m);
    }
    void MostraVersaoTarvo(const QString& campo) override { versaoTarvo = campo; }
    void MostraDesdeTarvo(const QString& texto) override { desdeTarvo = texto; }
    void MostraRelogio(const QString& texto) override { relogio = texto; }
    void DestacaLinhaModulo(int m, bool drvcom) override { destaques.push_back({m, drvcom}); }
    void DestacaMsgsGerais() override { ++gerais; }
    void DestacaMsgsAlerta() override { ++alertas; }
    QString ApelidoDrvCom(const QString& nome) override { return nome == QLatin1String("DRV9") ? QStringLiteral("dravonel") : QString(); }
    void InicioLeituraTvo(qint64 t) override { tamanhoLido = t; ++leituras; }
    void AvancaLeituraTvo(qint64 p) override { progresso += p; }
    void MostraConsole() override { ++mostrou; }

    mirante::ConsoleMirante* console;
    std::vector<int> criados;
    std::vector<std::pair<int, bool>> destaques;
    QString versaoTarvo, desdeTarvo, relogio;
    int gerais = 0, alertas = 0, leituras = 0, mostrou = 0;
    qint64 tamanhoLido = -1, progresso = 0;
};

// A scratch installation: <tmp>/aplic is the console's working directory.
class Instalacao {
public:
    Instalacao()
    {
        QDir d(dir.path());
        d.mkpath(QStringLiteral("aplic"));
        d.mkpath(QStringLiteral("etc"));
        d.mkpath(QStringLiteral("audit"));
        d.mkpath(QStringLiteral("config"));
    }
    QString Aplic() const { return dir.path() + QStringLiteral("/aplic"); }
    QString Caminho(const QString& rel) const { return dir.path() + QLatin1Char('/') + rel; }
    void Escreve(const QString& rel, const QByteArray& bytes) const
    {
        QFile f(Caminho(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    QByteArray Le(const QString& rel) const
    {
        QFile f(Caminho(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir;
};

// A fixed clock: 5 March 2024, 12:00:00 local time.
inline QDateTime Momento()
{
    return QDateTime(QDate(2024, 3, 5), QTime(12, 0, 0));
}

// Why a message box is not readable as the operator sees it (empty when it is): its picture
// (grabbed from the widget) must hold more than one colour, its text must be on a shown label,
// and inside that label the background must be light and the text's pixels dark.
inline std::string CaixaIlegivel(QMessageBox* caixa, const QString& texto)
{
    if (caixa == nullptr || !caixa->isVisible()) return "no box shown";
    const QImage imagem = caixa->grab().toImage();
    if (imagem.isNull()) return "no picture";
    QSet<QRgb> cores;
    for (int y = 0; y < imagem.height(); y += 2)
        for (int x = 0; x < imagem.width(); x += 2) cores.insert(imagem.pixel(x, y));
    if (cores.size() < 3) return "the picture is all one colour";
    QLabel* rotulo = nullptr;
    for (QLabel* l : caixa->findChildren<QLabel*>())
        if (l->isVisible() && l->text() == texto) rotulo = l;
    if (rotulo == nullptr) return "the text is on no label shown";
    const QRect area(rotulo->mapTo(caixa, QPoint(0, 0)), rotulo->size());
    const QColor fundo = imagem.pixelColor(area.topLeft());
    if (fundo.lightness() < 180) return "dark background behind the text";
    int escuros = 0;
    for (int y = area.top(); y <= area.bottom() && y < imagem.height(); ++y)
        for (int x = area.left(); x <= area.right() && x < imagem.width(); ++x)
            escuros += imagem.pixelColor(x, y).lightness() < 100;
    if (escuros < 10) return "no dark text pixels on the label";
    return std::string();
}

}  // namespace mirante_test
