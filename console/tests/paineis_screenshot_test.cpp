// The main form with a few modules, drawn in Estendida and in Super Compacta: the grabbed
// pictures show each panel's colours where its controls lie. With MIRANTE_SCREENSHOT naming a
// PNG file, the two pictures are also saved beside it ("-estendida.png", "-supercompacta.png").
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>

#include "paineis_test_support.h"

using namespace mirante;
using namespace mirante_test;

namespace {

QString Linha(int segundo, const char* texto)
{
    return QStringLiteral("05/03/2024-10:00:%1 - ").arg(segundo, 2, 10, QLatin1Char('0')) + QString::fromUtf8(texto);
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
