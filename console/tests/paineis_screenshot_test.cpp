// The main form with a few modules, drawn in Estendida and in Super Compacta: the grabbed
// pictures show each panel's colours where its controls lie. With MIRANTE_SCREENSHOT naming a
// PNG file, the two pictures are also saved beside it ("-estendida.png", "-supercompacta.png").
// In every view mode, the text of every label shown fits its widget with the platform's fonts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "paineis_test_support.h"

using namespace mirante;
using namespace mirante_test;

namespace {

QString Linha(int segundo, const char* texto)
{
    return QStringLiteral("05/03/2024-10:00:%1 - ").arg(segundo, 2, 10, QLatin1Char('0')) + QString::fromUtf8(texto);
}

// Fields that show console lines: a line longer than the field is cut, as on the original.
bool CampoDeMensagem(const QString& nome)
{
    return nome.endsWith(QStringLiteral("MsgField")) || nome == QStringLiteral("MsgsGeraisField") ||
           nome == QStringLiteral("MsgAlertaField");
}

// Labels shown whose text does not fit: "name: text (needed > room)". The text is measured with
// the label's font metrics against its contents rectangle; a drawn size under the smallest size
// the console uses counts as not fitting.
QStringList RotulosCortados(QWidget* raiz)
{
    QStringList cortados;
    for (QLabel* l : raiz->findChildren<QLabel*>()) {
        if (!l->isVisibleTo(raiz) || l->text().isEmpty() || l->textFormat() == Qt::RichText) continue;
        if (CampoDeMensagem(l->objectName())) continue;
        // The console's labels draw with the font that fits them; any other label with its own.
        const auto* rotulo = qobject_cast<const RotuloMirante*>(l);
        const QFontMetrics fm(rotulo ? rotulo->FonteAjustada() : l->font());
        const QRect room = l->contentsRect();
        int needed = 0, have = 0;
        if (l->wordWrap()) {
            needed = fm.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | int(l->alignment()), l->text())
                         .height();
            have = room.height();
            // A single word wider than the label never fits however it wraps.
            for (const QString& palavra : l->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
                if (fm.horizontalAdvance(palavra) > room.width()) needed = have + 1;
        } else {
            for (const QString& linha : l->text().split(QLatin1Char('\n')))
                needed = std::max(needed, fm.horizontalAdvance(linha));
            have = room.width();
        }
        if (fm.height() < kMenorFonteRotulo) needed = have + 1;
        if (needed > have)
            cortados << QStringLiteral("%1: \"%2\" (%3 > %4)").arg(l->objectName(), l->text()).arg(needed).arg(have);
    }
    return cortados;
}

}  // namespace

class TelaTeste : public PaineisTeste {
protected:
    // The colour of the form's picture at a point of a control (offset from its top-left).
    QColor Cor(const QImage& imagem, const QWidget* w, QPoint dentro = QPoint(3, 3)) const
    {
        return imagem.pixelColor(w->mapTo(form.get(), dentro));
    }
    void Salva(const QPixmap& imagem, const char* sufixo)
    {
        const QByteArray destino = qgetenv("MIRANTE_SCREENSHOT");
        if (destino.isEmpty()) return;
        QString nome = QString::fromLocal8Bit(destino);
        if (nome.endsWith(QStringLiteral(".png"))) nome.chop(4);
        EXPECT_TRUE(imagem.save(nome + QString::fromLatin1(sufixo), "PNG"));
    }
};

TEST_F(TelaTeste, PanelsOfAFewModulesInTwoModes)
{
    const char* const linhas[] = {
        "Iniciando Tarvo com 5 modulos",
        "Modulo Dravonel foi ativado corretamente",
        "DrvCom Dravonel foi ativado corretamente",
        "Modulo Dravonel versao 3.1.0/500k ativado",
        "DrvCom Dravonel versao 2.0 ativado",
        "DrvCom Dravonel roteador Ativo",
        "DrvCom Dravonel roteador Pri:4001",
        "Modulo Dravonel assinado eletronicamente",
        "Modulo Corvanet foi ativado corretamente",
        "DrvCom Corvanet versao 1.7 ativado",
        "DrvCom Corvanet roteador Inativo primario",
        "Arquivo Corvanet nao encontrado",
        "Modulo Auditoria foi ativado corretamente",
        "Modulo Roteador log por empresa",
        "Atenção: espaço em disco abaixo de 10%",
        "Servidor de relatórios iniciado",
        "Modulo Dravonel tratando log 500k",
    };
    int s = 0;
    for (const char* l : linhas) form->TrataLinhaConsole(Linha(s++, l));
    form->show();
    QCoreApplication::processEvents();

    auto modulo = [&](const char* nome) {
        for (int m = 0; m < Console().Modulos.Tamanho(); ++m)
            if (Mod(m).Nome == QString::fromUtf8(nome)) return m;
        return -1;
    };
    const int d = modulo("Dravonel"), c = modulo("Corvanet"), a = modulo("Auditoria"), r = modulo("Roteador");
    ASSERT_TRUE(d >= 0 && c >= 0 && a >= 0 && r >= 0);

    Modo(kModoEstendida);
    QCoreApplication::processEvents();
    QPixmap tela = form->grab();
    Salva(tela, "-estendida.png");
    QImage img = tela.toImage();
    EXPECT_EQ(Cor(img, P(d).ModuloNome), kVerdeForte);
    EXPECT_EQ(Cor(img, P(d).ModuloDrvCom), kVerdeForte);
    EXPECT_EQ(Cor(img, P(d).ModuloDrvComPortaField), kVerdeForte);
    EXPECT_EQ(Cor(img, P(d).ModuloVersaoLabel), kPessego);
    EXPECT_EQ(Cor(img, P(d).ModuloAssinado), QColor(0xA9, 0x98, 0xC0));
    EXPECT_EQ(Cor(img, P(c).ModuloNome), kVermelhoForte);
    EXPECT_EQ(Cor(img, P(c).ModuloStatus), kVermelhoClaro);
    EXPECT_EQ(Cor(img, P(a).ModuloNome), kVerdeForte);
    EXPECT_EQ(Cor(img, P(r).ModuloNome), kPrata);
    // The newest line about a module is highlighted in its panel; the alert line is shown.
    EXPECT_EQ(Cor(img, P(d).ModuloMsgField, QPoint(600, 3)), kDestaque);
    EXPECT_TRUE(form->Controle("MsgAlertaField")->isVisible());
    // The panels follow each other down the scroll box without overlapping.
    EXPECT_EQ(P(c).ModuloPanelOutside->y(), P(d).ModuloPanelOutside->geometry().bottom() + 1);

    Modo(kModoSuperCompacta);
    QCoreApplication::processEvents();
    tela = form->grab();
    Salva(tela, "-supercompacta.png");
    img = tela.toImage();
    // The details panel shows the first module, whose tile turns light.
    ASSERT_EQ(pintor->ModuloDetalhado(), Console().ModuloNaPosicao(0));
    EXPECT_EQ(Cor(img, Det("DetalhesModuloNome")), kVerdeForte);
    EXPECT_EQ(Cor(img, P(d).ModuloNome), kVerdeClaro);
    EXPECT_EQ(Cor(img, P(c).ModuloNome), kVermelhoForte);
    EXPECT_EQ(Cor(img, P(d).ModuloDrvComPorta), kVerdeClaro);
    EXPECT_EQ(P(d).ModuloDrvComPorta->text(), QStringLiteral("Porta 4001"));
    EXPECT_EQ(P(c).ModuloPanelOutside->x(), P(d).ModuloPanelOutside->geometry().right() + 1);
    EXPECT_TRUE(form->Controle("DetalhesModuloPanelOutsideContainer")->isVisible());
}

TEST_F(TelaTeste, NoLabelIsClippedInAnyViewMode)
{
    const char* const linhas[] = {
        "Iniciando Tarvo com 3 modulos",
        "Modulo Dravonel foi ativado corretamente",
        "DrvCom Dravonel foi ativado corretamente",
        "Modulo Dravonel versao 3.1.0/500k ativado",
        "DrvCom Dravonel versao 2.0 ativado",
        "DrvCom Dravonel roteador Pri:4001",
        "Modulo Dravonel assinado eletronicamente",
        "Modulo Corvanet foi ativado corretamente",
        "DrvCom Corvanet versao 1.7 ativado",
        "Modulo Auditoria foi ativado corretamente",
        "Atenção: espaço em disco abaixo de 10%",
    };
    int s = 0;
    for (const char* l : linhas) form->TrataLinhaConsole(Linha(s++, l));
    form->show();
    QCoreApplication::processEvents();
    for (uint8_t modo : {kModoEstendida, kModoPadrao, kModoCompacta, kModoSuperCompacta, kModoUltraCompacta}) {
        SCOPED_TRACE(int(modo));
        Modo(modo);
        QCoreApplication::processEvents();
        const QStringList cortados = RotulosCortados(form.get());
        EXPECT_TRUE(cortados.isEmpty()) << cortados.join(QStringLiteral("\n")).toStdString();
        Salva(form->grab(), QStringLiteral("-modo%1.png").arg(modo).toLatin1().constData());
    }
}
